// The member page of the RAID constructor wizard: the disks that can belong to the array, ticked
// when none of their volumes is mounted, in the order the user sorts them, and the number of
// members the array had in all, lost ones included.
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QSpinBox;
class TFileView;

class TfrmRaidSelectDrives : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmRaidSelectDrives(QWidget* AOwner = nullptr);

    void PrepareInfo();
    void PostInfo();
    // False, after telling the user why, while more disks are ticked than the array has.
    bool CanGoNext();
    // The ticked disks in the order the list shows them; with AIncludeEmpty padded with lost
    // members up to the number of members.
    TRaidDisks GetCheckedDisks(bool AIncludeEmpty) const;

    // The drives the list offers, in drive-number order.
    std::vector<int32_t> Candidates() const;
    // False while a volume of the disk (or the disk itself) is mounted.
    bool IsDiskUnused(int32_t ADriveNumber) const;
    std::string GetDiskCaption(int32_t ADriveNumber) const;
    std::string CellText(int32_t ADriveNumber, int32_t AColumn) const;
    int32_t CompareDisks(int32_t A, int32_t B) const;
    void ColumnClick(int32_t AColumn);

    void actHexViewerExecute();
    void actPropertiesExecute();
    void UpdateActions();

    std::function<bool(QObject* Sender)> OnGetIsActive;
    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;
    std::function<void(QObject* Sender)> OnNextClick;
    // The message of CanGoNext (the modal message box when not set).
    std::function<void(const std::string& AText)> OnShowMessage;

    QLabel* lblCount = nullptr;
    QSpinBox* sbCount = nullptr;
    QLabel* lblDisks = nullptr;
    TFileView* fvDisks = nullptr;
    QMenu* pmMain = nullptr;
    QAction* actHexViewer = nullptr;
    QAction* actProperties = nullptr;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void ChangeLanguage();
    void FillDisks();
    bool IsActive();
    // The device numbers of the mounted file systems.
    std::set<uint64_t> MountedDevices() const;
};

// The list's sort lasts while the program runs; tests reset it.
void ResetSelectDrivesSort();
