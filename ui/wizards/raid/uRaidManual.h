// The manual RAID editor, page 4 of the RAID constructor wizard: the layout's parameters (each but
// the rotation count may be left to detection), the members in their order beside the drives that
// can become members, the layout grid of the current parameters, and a tree of what the RAID would
// hold (its volumes and their root entries), rebuilt shortly after every change of a decided layout.
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QMenu;
class QRadioButton;
class QTimer;
class QToolButton;
class TComboBox;
class TFileView;
class TfrmRaidGraphics;
class TSpinBox;
class TSplitter;
class TTreeView;
class TTreeViewItem;
struct TRaidChoiceList;
struct TRaidManualState;

class TfrmRaidManual : public QWidget
{
    Q_OBJECT

public:
    // A RAID of the result: its whole-array drive and the volumes found on it. Neither is in the
    // drive list.
    struct TResultDrive
    {
        TDriveInfo Physical;
        TDrivesInfo Logicals;
    };
    using TResultDrives = std::vector<TResultDrive>;

    static constexpr int cResultDelayMs = 100;
    static constexpr QRgb cEmptyTextColor = 0xFF6D6D6D;
    // Group tags of the available list.
    static constexpr int32_t cGroupDisks = 7;
    static constexpr int32_t cGroupMounted = 8;
    static constexpr int32_t cGroupLVM = 9;

    explicit TfrmRaidManual(QWidget* AOwner = nullptr);
    ~TfrmRaidManual() override;

    // Fills the page: an empty layout for nil, else that layout with its members.
    void PrepareInfo(const TRaidInfo* ARaidInfo);
    // After the page is shown: schedules a result update, reports Next, redraws the grid.
    void PostInfo();
    bool HasAutomaticMode() const;
    TRaidsInfo GetRaidsInfo(bool& ADetectDisksOrder, bool& ADetectParityGroupOffset) const;
    // The volumes that the last update found on RAID APhysicalNumber of GetRaidsInfo: only when
    // that update ran to its end for exactly the layout the page shows now; empty otherwise.
    TDrivesInfo GetDrives(int32_t APhysicalNumber) const;

    // The result: rebuilt now, emptied, or rebuilt 100 ms after the last change.
    void UpdateResult();
    void ClearResult();
    void StartUpdateResult();
    // Stops a running update and drops its result (before the wizard adds the RAID or leaves the
    // page); the update unwinds without touching the result or the tree.
    void StopResultUpdate();
    bool IsResultUpdating() const { return FResultUpdating; }
    bool IsResultComplete() const { return FResultComplete; }
    const TResultDrives& ResultDrives() const { return FResultDrives; }
    const TRaidDisks& SelectedDisks() const { return FSelectedDisks; }
    // The result tree item's RAID index and volume index (-1 for the RAID item); False for a root
    // entry or none.
    bool ResultItemTarget(const TTreeViewItem* AItem, int32_t& ARaid, int32_t& AVolume) const;

    // The captions of the lists and the order of the available list.
    std::string GetDiskCaption(int32_t ADriveNumber, bool ASelected) const;
    std::string SelectedCellText(int32_t ATag, int32_t AColumn) const;
    std::string AvailableCellText(int32_t ATag, int32_t AColumn) const;
    int32_t CompareAvailable(int32_t A, int32_t B) const;
    void AvailableColumnClick(int32_t AColumn);

    // The member lists' operations.
    void FillDisks();
    void AddDisk(int32_t ADriveNumber, int64_t AOffset, int64_t ASize);
    void AddAvailableDisks();
    void RemoveSelectedDisks();

    void actSelectedAddExecute();
    void actSelectedRemoveExecute();
    void actSelectedEditExecute();
    void actSelectedUpExecute();
    void actSelectedDownExecute();
    void actSelectedHexViewerExecute();
    void actSelectedPropertiesExecute();
    void actAvailableAddExecute();
    void actAvailableRemoveExecute();
    void actAvailableHexViewerExecute();
    void actAvailablePropertiesExecute();
    void actResultUpdateExecute();
    void actResultHexViewerExecute();
    void actResultPropertiesExecute();
    void UpdateActions();

    // Events the wizard sets.
    std::function<bool(QObject* Sender)> OnGetIsActive;
    std::function<void(QObject* Sender, bool AEnabled)> OnSetNextEnabled;
    std::function<void(QObject* Sender, const std::string& AText)> OnSetNextText;
    // The member options dialog (the modal one when not set): True when the values were changed.
    std::function<bool(int32_t ADriveNumber, int64_t& AOffset, int64_t& ASize)> OnRaidDiskOptions;

    // Parameters.
    QWidget* laTop = nullptr;
    QWidget* laRaidType = nullptr;
    QWidget* laBlockOrder = nullptr;
    QWidget* laBlockSize = nullptr;
    QWidget* laDisksInGroup = nullptr;
    QWidget* laParityGroupOffset = nullptr;
    QWidget* laRotateParity = nullptr;
    QWidget* laBytesPerSector = nullptr;
    QWidget* laByteOrder = nullptr;
    QLabel* lblRaidType = nullptr;
    QLabel* lblBlockOrder = nullptr;
    QLabel* lblBlockSize = nullptr;
    QLabel* lblDisksInGroup = nullptr;
    QLabel* lblParityGroupOffset = nullptr;
    QLabel* lblRotateParity = nullptr;
    QLabel* lblBytesPerSector = nullptr;
    QLabel* lblByteOrder = nullptr;
    TComboBox* cmbRaidType = nullptr;
    TComboBox* cmbBlockOrder = nullptr;
    TComboBox* cmbBlockSize = nullptr;
    TComboBox* cmbDisksInGroup = nullptr;
    TComboBox* cmbParityGroupOffset = nullptr;
    TSpinBox* sbRotateParity = nullptr;
    TComboBox* cmbBytesPerSector = nullptr;
    TComboBox* cmbByteOrder = nullptr;
    QFrame* pnTop = nullptr;
    // Members.
    QLabel* lblRaidDisks = nullptr;
    TSplitter* spRaidDisks = nullptr;
    QLabel* lblSelected = nullptr;
    QLabel* lblAvailable = nullptr;
    TFileView* fvSelected = nullptr;
    TFileView* fvAvailable = nullptr;
    QLabel* lblSelectedEmpty = nullptr;
    QWidget* laSelectedOrder = nullptr;
    QRadioButton* rbOrderManual = nullptr;
    QRadioButton* rbOrderAuto = nullptr;
    QToolButton* btnSelectedAdd = nullptr;
    QToolButton* btnSelectedRemove = nullptr;
    QToolButton* btnSelectedEdit = nullptr;
    QToolButton* btnSelectedUp = nullptr;
    QToolButton* btnSelectedDown = nullptr;
    QToolButton* btnAvailableAdd = nullptr;
    QToolButton* btnAvailableRemove = nullptr;
    // Result and grid.
    TSplitter* spBottom = nullptr;
    TSplitter* spResult = nullptr;
    QWidget* laBottom = nullptr;
    QLabel* lblResult = nullptr;
    QCheckBox* cbUpdate = nullptr;
    QToolButton* btnUpdate = nullptr;
    TTreeView* tvResult = nullptr;
    TfrmRaidGraphics* frmRaidGraphics = nullptr;
    QTimer* tmrUpdateResult = nullptr;
    QMenu* pmSelected = nullptr;
    QMenu* pmAvailable = nullptr;
    QMenu* pmResult = nullptr;
    QAction* actSelectedAdd = nullptr;
    QAction* actSelectedRemove = nullptr;
    QAction* actSelectedEdit = nullptr;
    QAction* actSelectedUp = nullptr;
    QAction* actSelectedDown = nullptr;
    QAction* actSelectedHexViewer = nullptr;
    QAction* actSelectedProperties = nullptr;
    QAction* actAvailableAdd = nullptr;
    QAction* actAvailableRemove = nullptr;
    QAction* actAvailableHexViewer = nullptr;
    QAction* actAvailableProperties = nullptr;
    QAction* actResultUpdate = nullptr;
    QAction* actResultHexViewer = nullptr;
    QAction* actResultProperties = nullptr;

protected:
    void resizeEvent(QResizeEvent* AEvent) override;
    void hideEvent(QHideEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void CreateControls();
    void CreateActions();
    void CreateLists();
    void ChangeLanguage();
    bool IsActive();
    // Boxes.
    void FillCombo(TComboBox* ACombo, QWidget* ARow, const TRaidChoiceList& AList);
    TRaidType RaidType() const;
    void LoadRaidTypes(TRaidType AWanted);
    void LoadBlockOrders(TRaidBlockOrder AWanted);
    void LoadBlockSizes(int32_t AWanted);
    void LoadDisksInGroup(int32_t AWanted);
    void LoadParityGroupOffset(bool AWanted);
    void LoadRotateParity(int32_t AWanted);
    void LoadBytesPerSector(int32_t AWanted);
    void LoadByteOrders(TRaidByteOrder AWanted);
    // The boxes of a new RAID: everything left to detection, 512 bytes per sector, standard byte order.
    void LoadDefaults();
    TRaidManualState State() const;
    void RaidTypeChange();
    void BlockOrderChange();
    void LayoutChange(bool AGraphics);
    void UpdateNextEnabled();
    void UpdateNextText();
    void UpdateGraphics();
    void ApplyLayoutRule();
    // Members.
    void RebuildSelected(int32_t AFocusedRow);
    void AfterMembersChanged(bool AWithActions);
    void MoveSelected(bool AUp);
    bool IsValidDrive(int32_t ADriveNumber) const;
    // The hex viewer (at AOffset) or the properties of a drive of the drive list.
    void ShowMemberTool(int32_t ADriveNumber, bool AHexViewer, int64_t AOffset);
    // Result.
    void tmrUpdateResultTimer();
    void AddResultItems(const std::vector<std::vector<TFileArray>>& ARoots);
    bool SelectedResultDrive(TDriveInfo*& ADrive);

    bool FLoading = false;
    bool FUpdating = false;
    bool FResultUpdating = false;
    // The last update ran to its end for FResultLayout; every change, stop and clearing drops it.
    bool FResultComplete = false;
    TRaidsInfo FResultLayout;
    // Counts the clearings of the result: an update that finds it changed when it unwinds was
    // superseded and leaves the result and the tree alone.
    uint64_t FResultGeneration = 0;
    TRaidDisks FSelectedDisks;
    TResultDrives FResultDrives;
};

// The available list's sort (column and direction) lasts while the program runs; tests reset it.
void ResetAvailableDisksSort();
