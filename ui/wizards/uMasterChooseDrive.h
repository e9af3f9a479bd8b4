// The choose-drive page of the analysis wizard: a grouped details list of the drives the program
// knows and of the user's custom folders, the drive tools behind its "Options" link, and a list
// that follows drives as they come and go.
#pragma once

#include "e_uTypes.h"
#include "uServices.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QAction;
class QLabel;
class QMenu;
class TFileView;

class TfrmMasterChooseDrive : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmMasterChooseDrive(QWidget* AOwner = nullptr);
    ~TfrmMasterChooseDrive() override;

    void PrepareInfo(TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive);
    // Selects the main window's current item, refreshes the actions and focuses the list.
    void PostInfo();
    void DriveAdded(int32_t ADriveNumber);
    void DriveDeleted(int32_t ADriveNumber);
    void SetFocus();

    bool IsSelected() const;
    TAnalyseChosenObject ChosenObject() const;

    // The file indexes the list shows, in their order.
    std::vector<int32_t> Items() const;
    // The drive-list ranks of two drives (greater than 0 when the first belongs after the second).
    int32_t CompareDrives(int32_t ADrive1, int32_t ADrive2) const;
    void SortByColumn(int32_t AColumn);
    void SelectDrive(int32_t ADriveNumber);

    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;
    std::function<void(QObject* Sender)> OnNextClick;
    std::function<int32_t(const std::string& APath)> OnAddCustomFolder;
    std::function<void(QObject* Sender)> OnMountImage;

    TFileView* FFileView;
    QLabel* lblOptions;
    QMenu* pmMain;
    QAction* actCreateImage;
    QAction* actMountImage;
    QAction* actFindPartitions;
    QAction* actCreateVirtualPartition;
    QAction* actCloseDisk;
    QAction* actAddCustomFolder;

    void actAddCustomFolderExecute();
    void actCloseDiskExecute();
    void actCreateImageExecute();
    void actCreateVirtualPartitionExecute();
    void actFindPartitionsExecute();
    void actMountImageExecute();
    void UpdateActions();

private:
    void ChangeLanguage();
    void FillList();
    void AddDriveItem(int32_t AFileIndex);
    void AddCustomFolderItem(int32_t AFileIndex);
    void SelectCustomFolder(int32_t AIndex);
    void SelectDefaultDrive();
    int32_t CompareItems(int32_t A, int32_t B) const;
    int32_t CompareCustomFolders(int32_t I, int32_t J) const;
    std::string GetItemText(int32_t AFileIndex, int32_t AColumn) const;
    int32_t GetItemImageIndex(int32_t AFileIndex) const;
    int32_t DriveOf(int32_t AFileIndex) const;

    TAnalyseMasterGetSelectedDrive FOnGetSelectedDrive;
    bool FUpdating = false;
};

// The sort column and direction the page keeps while the program runs (tests put them back).
void ResetChooseDriveSort();
