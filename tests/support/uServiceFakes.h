// In-memory stand-ins of the services, so that every test of the main window and its panels runs
// without disks: plain arrays for the lists, settable answers, a log of the calls made, and
// raisers for the events. Linked by tests and benchmarks only, never by the program.
#pragma once

#include "e_uFiles.h"
#include "uFileListFrame.h"
#include "uProgramInstance.h"
#include "uRecoveryListFrame.h"
#include "uServices.h"

#include <map>
#include <set>

// The log every fake writes its calls to, one line per call ("Mount /x.img 1").
class TCallLog
{
public:
    void Add(const std::string& ALine) { FLines.push_back(ALine); }
    const std::vector<std::string>& Lines() const { return FLines; }
    // How many lines are exactly ALine, or begin with it followed by a blank.
    size_t Count(const std::string& ALine) const;
    void Clear() { FLines.clear(); }

private:
    std::vector<std::string> FLines;
};

// The file list frame as a log of the calls the main window makes ("AddFiles 3 -1 0").
class TRecordingFileList : public TFileListFrame
{
public:
    TCallLog Log;
    std::vector<int64_t> Selected;
    bool Empty = true;

    void Clear() override;
    void FilesCompacted(const TFileCompaction& ACompaction) override;
    void SetViewCategory(TViewCategory ACategory) override;
    void AddDrives(int64_t ASelectIndex) override;
    void AddSubDrives(int64_t AFileIndex, int64_t ASelectIndex) override;
    void AddCustomFolders() override;
    void AddFiles(int64_t AFileIndex, int64_t ASelectIndex, bool AAllDeleted) override;
    void PopupMenu(TFileListMenu AMenu) override;
    bool IsEmpty() override { return Empty; }
    // The items shown: ItemCount, never fewer than are selected while the list is not empty.
    int32_t ItemCount = 0;
    int32_t Count() const override { return Empty ? 0 : std::max(ItemCount, static_cast<int32_t>(Selected.size())); }
    std::vector<int64_t> SelectedItems() override { return Selected; }
    void SetSelectedItems(const std::vector<int64_t>& AItems) override;
    void AddFindFiles(const std::vector<int32_t>& AFiles) override;
    // ImageIndexes[file], else -1.
    std::map<int32_t, int32_t> ImageIndexes;
    int32_t GetImageIndex(int32_t AFileNumber) override;
    void SetFocus() override { Log.Add("SetFocus"); }
    void SelectDrive(int32_t ADriveNumber) override { Log.Add("SelectDrive " + std::to_string(ADriveNumber)); }
};

// The recovery list as a panel that logs what the window asks ("AddFiles 3,4 0"), with the
// list's own commands on the keys it shares with the window ("RecoveryList.HexViewer").
class TRecordingRecoveryList : public TRecoveryListFrame
{
public:
    TRecordingRecoveryList();
    ~TRecordingRecoveryList() override;
    TRecordingRecoveryList(const TRecordingRecoveryList&) = delete;
    TRecordingRecoveryList& operator=(const TRecordingRecoveryList&) = delete;

    TCallLog Log;
    TItems Entries;
    // The list the entries' files are looked up in (none: the bound model's).
    TFilesService* Files = nullptr;

    QWidget* Widget() override;
    void AddFiles(const std::vector<int32_t>& AFiles, bool AllDeleted) override;
    const TItems& Items() const override { return Entries; }
    int32_t Count() const override { return static_cast<int32_t>(Entries.size()); }
    // Drop the entries of the drive ("ClearFiles 2"), keeping the others in order.
    void ClearFiles(int32_t ADriveNumber) override;
    void ClearDeepFiles(int32_t ADriveNumber) override;
    void FilesCompacted(const TFileCompaction& ACompaction) override;
    QWidget* DragDestControl() override;
    // The view inside the panel, which takes the focus.
    QWidget* View();

private:
    struct TWidgets;
    std::unique_ptr<TWidgets> FWidgets;
    void Drop(int32_t ADriveNumber, bool ADeepOnly);
};

class TFakeDrives : public TDrivesService
{
public:
    explicit TFakeDrives(TCallLog& ALog) : FLog(ALog) {}

    TDrivesInfo Drives;
    int32_t CurrentDrive = -1;
    bool Updating = false;
    TPhysicalDrives Physical;
    // What Fill and DeviceInserted do besides their log line (tests change the list there).
    std::function<void()> FillAction;
    std::function<void()> DeviceInsertedAction;
    // The answers of the caption queries, by drive number.
    std::map<int32_t, std::string> DriveTypeCaptions;
    std::map<int32_t, std::string> PartitionTypeCaptions;
    int32_t MountResult = 0;
    // The children of a drive's folder (by its first cluster), as the parent index gives them.
    std::map<std::pair<int32_t, int64_t>, std::vector<int64_t>> Children;

    TDriveEvent OnAdded;
    TDriveEvent OnBeforeDeleted;
    TDriveEvent OnDeleted;
    TDriveEvent OnShowMounted;
    TDriveEvent OnChangedToPhysical;
    std::function<void(int32_t, const std::string&)> OnCaptionChanged;

    // Appends a drive of these kinds and size (512-byte sectors); its number.
    int32_t AddDrive(const std::string& ACaption, TDriveTypes ATypes, int64_t ASectors = 2048);
    void RaiseAdded(int32_t ADriveNumber);
    void RaiseDeleted(int32_t ADriveNumber);

    TDrivesInfo& List() override { return Drives; }
    int32_t Count() const override { return static_cast<int32_t>(Drives.size()); }
    int32_t Current() const override { return CurrentDrive; }
    void SetCurrent(int32_t ADriveNumber) override { CurrentDrive = ADriveNumber; }
    bool IsUpdating() const override { return Updating; }
    const TPhysicalDrives& PhysicalDrives() const override { return Physical; }

    void SetOnAdded(TDriveEvent AHandler) override { OnAdded = std::move(AHandler); }
    void SetOnBeforeDeleted(TDriveEvent AHandler) override { OnBeforeDeleted = std::move(AHandler); }
    void SetOnDeleted(TDriveEvent AHandler) override { OnDeleted = std::move(AHandler); }
    void SetOnShowMounted(TDriveEvent AHandler) override { OnShowMounted = std::move(AHandler); }
    void SetOnChangedToPhysical(TDriveEvent AHandler) override { OnChangedToPhysical = std::move(AHandler); }
    void SetOnCaptionChanged(std::function<void(int32_t, const std::string&)> AHandler) override
    {
        OnCaptionChanged = std::move(AHandler);
    }

    void Fill() override;
    void DeviceInserted() override;
    // Appends a mounted volume of 2048 sectors whose Drive is the file name, and raises OnAdded
    // when asked; MountResult -1 refuses instead.
    int32_t Mount(const std::string& AFileName, bool CanAddToTreeView) override;
    bool Mount(std::vector<std::string>& AFileNames) override;
    // Removes the drives from the last to the first, raising OnDeleted for each.
    void CloseDisks(std::vector<int32_t>& ADriveNumbers) override;
    void UpdateLanguage() override { FLog.Add("Drives.UpdateLanguage"); }
    void GetInfo(PDriveInfo ADriveInfo) override;
    // A fake drive's mount path is its DriveLetter.
    std::string GetMountPath(const TDriveInfo* ADriveInfo) override;
    std::vector<int64_t> GetParentClusters(int32_t ADriveNumber, int64_t AClusterNumber) override;
    std::vector<int32_t> GetParentPhysicalDrives(int32_t ADriveNumber) override;
    std::vector<int32_t> GetPhysicalDriveVolumes(int32_t ADriveNumber, bool AWithSubDrives) override;

    bool IsWrongNumber(int32_t ADriveNumber) override;
    bool IsPhysical(int32_t ADriveNumber) override { return Has(ADriveNumber, dtPhysical); }
    bool IsVolume(int32_t ADriveNumber) override { return Has(ADriveNumber, dtVolume); }
    bool IsRaid(int32_t ADriveNumber) override { return Has(ADriveNumber, dtRaid); }
    bool IsRaidZ(int32_t ADriveNumber) override { return Has(ADriveNumber, dtRaidZ); }
    bool IsLVM(int32_t ADriveNumber) override { return Has(ADriveNumber, dtLVM); }
    bool IsMounted(int32_t ADriveNumber) override { return Has(ADriveNumber, dtMounted); }
    bool IsFound(int32_t ADriveNumber) override { return Has(ADriveNumber, dtFound); }
    bool IsVirtual(int32_t ADriveNumber) override { return Has(ADriveNumber, dtVirtual); }
    bool IsHidden(int32_t ADriveNumber) override { return Has(ADriveNumber, dtHidden); }
    bool IsRaidVolume(int32_t ADriveNumber) override { return IsVolume(ADriveNumber) && IsRaid(ADriveNumber); }
    bool IsRaidPhysical(int32_t ADriveNumber) override { return IsPhysical(ADriveNumber) && IsRaid(ADriveNumber); }
    bool IsSubDrive(int32_t ADriveNumber) override;
    bool HasSubDrives(int32_t ADriveNumber) override;
    bool IsReally(int32_t ADriveNumber) override;
    // The drives that need a full-disk-access grant.
    std::set<int32_t> NeedingAccess;
    bool NeedsFullDiskAccess(int32_t ADriveNumber) override { return NeedingAccess.count(ADriveNumber) > 0; }
    bool CanBeSaved(int32_t ADriveNumber) override;
    bool CanCloseDisk(int32_t ADriveNumber) override;
    bool CanFindPartitions(int32_t ADriveNumber) override;
    int64_t GetSize(int32_t ADriveNumber) override;
    int32_t GetViewGroup(int32_t ADriveNumber) override;
    std::string GetDriveTypeCaption(int32_t ADriveNumber) override;
    std::string GetPartitionTypeCaption(int32_t ADriveNumber) override;
    std::string GetPhysicalPartitionStyle(int32_t ADriveNumber) override;
    std::string GetSystemNameBySystem(int32_t ADriveNumber, bool AUseUnknown) override;
    std::string GetSystemNameBySystem(TFileSystem AFileSystem, bool AUseUnknown) override;

private:
    bool Has(int32_t ADriveNumber, TDriveType AType);
    TCallLog& FLog;
};

class TFakeFiles : public TFilesService
{
public:
    explicit TFakeFiles(TCallLog& ALog) : FLog(ALog) {}
    // The drives whose parent index follows the compactions (none: nothing follows).
    TFakeDrives* Drives = nullptr;

    std::vector<TFile> Files;
    int32_t Found = 0;
    std::set<int64_t> CustomFolderEntries;
    TDriveEvent OnBeforeCleared;
    TDriveEvent OnBeforeDeepCleared;
    std::function<void()> OnRefreshFileList;

    // Appends an entry; its index.
    int64_t AddFile(const std::string& AName, int32_t ADriveNumber, int64_t AParentCluster, bool AFolder,
                    int64_t AFirstCluster = 0, int64_t ASize = 0, bool ADeleted = false);

    int64_t FileCount() override { return static_cast<int64_t>(Files.size()); }
    TFile* File(int64_t AFileIndex) override;
    int32_t FoundCount() override { return Found; }
    void SetFoundCount(int32_t AValue) override { Found = AValue; }
    bool IsWrongNumber(int64_t AFileIndex) override;
    bool IsRootDir(int64_t AFileIndex) override;
    bool IsRootDir(const TFileInfo& AFileInfo) override { return AFileInfo.FirstCluster == cRootCluster; }
    bool IsLostAndFound(int64_t AFileIndex) override;
    bool IsLostAndFound(const TFileInfo& AFileInfo) override { return AFileInfo.FirstCluster == cLostAndFoundCluster; }
    bool IsDeepAnalyse(int64_t AFileIndex) override;
    bool IsDeepAnalyse(const TFileInfo& AFileInfo) override { return AFileInfo.FirstCluster == cDeepAnalyseCluster; }
    bool IsCustomFolder(int64_t AFileIndex) override { return CustomFolderEntries.count(AFileIndex) > 0; }
    bool IsFontBold(int64_t AFileIndex) override { return IsDeepAnalyse(AFileIndex) || IsLostAndFound(AFileIndex); }
    // Existing and deleted entries by the filter's first two flags; the kinds are not looked at.
    bool IsFiltered(int64_t AFileIndex, bool AParentDeleted, const TFileFilter& AFilter) override;
    std::string GetSizeInKB(int64_t AFileIndex) override;
    std::string GetMountPath(const TFile&) override { return {}; }
    void UpdateIcon(int64_t AFileIndex) override { FLog.Add("Files.UpdateIcon " + std::to_string(AFileIndex)); }
    void UpdateLanguage() override { FLog.Add("Files.UpdateLanguage"); }
    void SetOnBeforeCleared(TDriveEvent AHandler) override { OnBeforeCleared = std::move(AHandler); }
    void SetOnBeforeDeepCleared(TDriveEvent AHandler) override { OnBeforeDeepCleared = std::move(AHandler); }
    void SetOnRefreshFileList(std::function<void()> AHandler) override { OnRefreshFileList = std::move(AHandler); }
    int32_t AddCompactedHandler(std::function<void(const TFileCompaction&)> AHandler) override;
    void RemoveCompactedHandler(int32_t AHandle) override;
    size_t CompactedHandlerCount() const { return FCompactedHandlers.size(); }

    // As the engine clears a drive's files: OnBeforeCleared, then the entries of the drive go in
    // one compaction (the drives' parent index and every subscriber follow it).
    void ClearDrive(int32_t ADriveNumber);
    // Removes the entries of the runs (ascending, not touching) in one compaction.
    void Compact(const std::vector<TFileIndexRun>& ARuns);

private:
    TCallLog& FLog;
    std::map<int32_t, std::function<void(const TFileCompaction&)>> FCompactedHandlers;
    int32_t FNextHandle = 1;
};

// The folder model over the tree it is given: group nodes, drive roots with a placeholder child,
// custom folders, and the pairs of file index and item.
class TFakeFolders : public TFoldersService
{
public:
    explicit TFakeFolders(TCallLog& ALog) : FLog(ALog) {}

    TCustomFolders Custom;
    std::vector<TFolder> Folders;
    int32_t Found = 0;
    TTreeView* Tree = nullptr;
    std::function<void(TTreeViewItem*)> OnBeforeItemDeleted;
    std::function<bool()> OnGetIsAnalyseProgressShowing;
    TDriveEvent OnShowAnalyseProgress;

    TCustomFolders& CustomFolders() override { return Custom; }
    std::vector<TFolder>& List() override { return Folders; }
    int32_t FoundCount() override { return Found; }
    void SetFoundCount(int32_t AValue) override { Found = AValue; }
    void AssignTreeView(TTreeView* ATreeView) override { Tree = ATreeView; }
    TTreeViewItem* AddMyComputer() override { return AddGroup(cGroupMyComputer, "My Computer"); }
    TTreeViewItem* AddPhysicalDrives() override { return AddGroup(cGroupPhysicalDrives, "Physical Drives"); }
    TTreeViewItem* AddRaidPhysicalDrives() override { return AddGroup(cGroupRaidDisks, "RAID Disks"); }
    TTreeViewItem* AddRaidVolumes() override { return AddGroup(cGroupRaidVolumes, "RAID Volumes"); }
    TTreeViewItem* AddMountedPartitions() override { return AddGroup(cGroupMountedDisks, "Mounted Disks"); }
    TTreeViewItem* AddFoundPartitions() override { return AddGroup(cGroupFoundPartitions, "Found Partitions"); }
    TTreeViewItem* AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                             int32_t AImageIndex, TTreeViewItem* AParent) override;
    void UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex,
                      TTreeViewItem* AParent) override;
    int32_t AddCustomFolder(TTreeViewItem* AParent, const std::string& APath, TCustomFolderType AFolderType,
                            int32_t ADriveNumber, const std::string& ACaption, int32_t AIconIndex) override;
    TTreeViewItem* GetRootGroupNode(int64_t AGroupCode) override;
    TTreeViewItem* GetRootNode(int32_t ADriveNumber) override { return GetDriveRootItem(ADriveNumber); }
    TTreeViewItem* GetDriveRootItem(int32_t ADriveNumber) override;
    TTreeViewItem* GetSubDriveParentNode(int32_t ASubDriveNumber) override { return GetDriveRootItem(ASubDriveNumber); }
    int32_t GetDriveOfCustomPath(const std::string& APath, std::string& AInnerPath) override;
    bool NodeCanBeAnalysed(TTreeViewItem* ANode) override;
    void FillNodes(TTreeViewItem* ANode) override;
    void ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName) override;
    void UpdateLanguage() override { FLog.Add("Folders.UpdateLanguage"); }
    void SetOnBeforeItemDeleted(std::function<void(TTreeViewItem*)> AHandler) override
    {
        OnBeforeItemDeleted = std::move(AHandler);
    }
    void SetOnGetIsAnalyseProgressShowing(std::function<bool()> AHandler) override
    {
        OnGetIsAnalyseProgressShowing = std::move(AHandler);
    }
    void SetOnShowAnalyseProgress(TDriveEvent AHandler) override { OnShowAnalyseProgress = std::move(AHandler); }

private:
    TTreeViewItem* AddGroup(int64_t ACode, const std::string& ACaption);
    TCallLog& FLog;
    // The drive of each root node added (the item's tag is its file index).
    std::map<TTreeViewItem*, int32_t> FDriveOfNode;
};

class TFakeAnalysis : public TAnalysisService
{
public:
    explicit TFakeAnalysis(TCallLog& ALog) : FLog(ALog) {}

    std::function<void(int32_t, bool)> AnalysingStatusCallback;
    std::function<void(double)> AnalyseProgressCallback;
    double Offset = 0;
    double Scale = 1;
    bool SaveResult = true;
    bool LoadResult = true;
    std::function<void(const std::vector<int32_t>&)> OnLoaded;

    // Raises the start and end callbacks around the log line, then progress 0.
    void AnalyseSystem(int32_t ADriveNumber) override;
    void SetAnalysingStatusCallback(std::function<void(int32_t, bool)> AHandler) override
    {
        AnalysingStatusCallback = std::move(AHandler);
    }
    void SetAnalyseProgressCallback(std::function<void(double)> AHandler) override
    {
        AnalyseProgressCallback = std::move(AHandler);
    }
    double AnalyseProgressOffset() override { return Offset; }
    void SetAnalyseProgressOffset(double AValue) override { Offset = AValue; }
    double AnalyseProgressScale() override { return Scale; }
    void SetAnalyseProgressScale(double AValue) override { Scale = AValue; }
    bool Save(const std::string& AFileName, bool CanSaveThumbnails) override;
    bool Load(const std::string& AFileName, bool WithThumbnailsOnly) override;
    void SetOnLoaded(std::function<void(const std::vector<int32_t>&)> AHandler) override
    {
        OnLoaded = std::move(AHandler);
    }
    std::string GetDefaultFileName(const std::string& AExtension) override;

private:
    TCallLog& FLog;
};

class TFakeDriveModel : public TDriveModelService
{
public:
    TFakeDriveModel() : FakeDrives(Log), FakeFiles(Log), FakeFolders(Log), FakeAnalysis(Log)
    {
        FakeFiles.Drives = &FakeDrives;
    }

    TCallLog Log;
    TFakeDrives FakeDrives;
    TFakeFiles FakeFiles;
    TFakeFolders FakeFolders;
    TFakeAnalysis FakeAnalysis;
    // Whether the folder model and the analysis are bound.
    bool HasFolders = true;
    bool HasAnalysis = true;
    bool Analysing = false;
    bool Recovering = false;
    bool Searching = false;

    TDrivesService& Drives() override { return FakeDrives; }
    TFilesService& Files() override { return FakeFiles; }
    TFoldersService* Folders() override { return HasFolders ? &FakeFolders : nullptr; }
    TAnalysisService* Analysis() override { return HasAnalysis ? &FakeAnalysis : nullptr; }
    bool IsAnalysing() const override { return Analysing; }
    void SetIsAnalysing(bool AValue) override { Analysing = AValue; }
    bool IsRecovering() const override { return Recovering; }
    void SetIsRecovering(bool AValue) override { Recovering = AValue; }
    bool IsSearching() const override { return Searching; }
    void SetIsSearching(bool AValue) override { Searching = AValue; }
};

// The RAID texts: "RAID <ordinal of the level>" and the layout tests by the level.
class TFakeRaid : public TRaidService
{
public:
    TCallLog Log;
    std::function<void()> OnBeforeAddRaids;
    TDriveEvent OnRaidsAdded;

    void SetOnBeforeAddRaids(std::function<void()> AHandler) override { OnBeforeAddRaids = std::move(AHandler); }
    void SetOnRaidsAdded(TDriveEvent AHandler) override { OnRaidsAdded = std::move(AHandler); }
    std::string GetType(TRaidType ARaidType, bool AWithInfo) override;
    std::string GetStatus(TRaidStatus AStatus) override;
    std::string GetBlockSize(const TRaidInfo& ARaidInfo) override;
    std::string GetBlockOrderForProperties(TRaidType ARaidType, TRaidBlockOrder ABlockOrder) override;
    bool HasBlockOrders(TRaidType ARaidType) override;
    bool HasBlockSizes(TRaidType ARaidType) override;
    bool HasDisksInGroup(TRaidType ARaidType) override;
    bool HasRotateParity(TRaidType ARaidType) override;
    bool HasUndetectedFields(const TRaidInfo& ARaidInfo) override;
};

// The pane: an empty widget that logs the calls into its service's log ("Pane.ClearPreview").
class TFakePreviewPane : public TPreviewPane
{
public:
    TFakePreviewPane(QWidget* AOwner, TCallLog& ALog);
    ~TFakePreviewPane() override;

    bool RecoveryListPreview = false;
    std::function<void()> OnClose;
    TOnGetFileLocation OnGetFileLocation;

    QWidget* Widget() override;
    void SetOnClose(std::function<void()> AHandler) override { OnClose = std::move(AHandler); }
    void SetOnGetFileLocation(TOnGetFileLocation AHandler) override { OnGetFileLocation = std::move(AHandler); }
    void SelChanging() override { FLog.Add("Pane.SelChanging"); }
    void DoBeforeModalForm() override { FLog.Add("Pane.DoBeforeModalForm"); }
    void ClearPreview() override { FLog.Add("Pane.ClearPreview"); }
    void PreviewFile(int32_t AFileIndex, bool ARecoveryList) override;
    bool IsRecoveryListPreview() override { return RecoveryListPreview; }
    void ChangeLanguage() override { FLog.Add("Pane.ChangeLanguage"); }

private:
    struct TWidgetHolder;
    std::unique_ptr<TWidgetHolder> FWidget;
    TCallLog& FLog;
};

class TFakePreview : public TPreviewService
{
public:
    TCallLog Log;
    bool FullScreenVisible = false;
    std::function<void()> OnThumbnailsUpdated;
    // The pane made last (owned by its caller).
    TFakePreviewPane* Pane = nullptr;
    // The clock AddThumbnails reads (none: -1), and its reading at each call.
    std::function<int64_t()> Clock;
    std::vector<int64_t> AddThumbnailsTimes;

    std::unique_ptr<TPreviewPane> CreatePreviewPane(QWidget* AOwner) override;
    void PausePreview() override { Log.Add("PausePreview"); }
    void PauseThumbnails() override { Log.Add("PauseThumbnails"); }
    void ResumePreview() override { Log.Add("ResumePreview"); }
    void ResumeThumbnails() override { Log.Add("ResumeThumbnails"); }
    void AddThumbnails(const std::vector<int32_t>& AFileIndexes, bool AToBegin) override;
    void ClearThumbnails() override { Log.Add("ClearThumbnails"); }
    void SetOnThumbnailsUpdated(std::function<void()> AHandler) override { OnThumbnailsUpdated = std::move(AHandler); }
    void ShowPreviewFullScreen(int32_t AFileIndex, TOnGetFileLocation) override
    {
        Log.Add("ShowPreviewFullScreen " + std::to_string(AFileIndex));
    }
    bool IsPreviewFullScreenVisible() override { return FullScreenVisible; }
    void UpdatePreviewFullScreen() override { Log.Add("UpdatePreviewFullScreen"); }
    void RefreshPreviewFullScreenIcons() override { Log.Add("RefreshPreviewFullScreenIcons"); }
};

class TFakeWizards : public TWizardsService
{
public:
    TCallLog Log;
    bool AnalyseMasterVisible = false;
    bool DeepAnalyseMasterVisible = false;
    bool RecoveryMasterVisible = false;
    bool AnalyseMasterResult = false;
    TAnalyseChosenObject AnalyseMasterObject;
    // What the analysis wizard does with the item before it returns (tests read the node there).
    std::function<void(TTreeViewItem* AItem)> AnalyseMasterAction;

    bool ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject, TAnalyseMasterAddCustomFolder,
                           TAnalyseMasterSelectMyComputer, TAnalyseMasterGetSelectedDrive, TAnalyseMasterMountImage,
                           bool ASelectFullAnalyse) override;
    bool IsAnalyseMasterVisible() override { return AnalyseMasterVisible; }
    void AnalyseMasterDriveAdded(int32_t ADriveNumber) override
    {
        Log.Add("AnalyseMasterDriveAdded " + std::to_string(ADriveNumber));
    }
    void AnalyseMasterDriveDeleted(int32_t ADriveNumber) override
    {
        Log.Add("AnalyseMasterDriveDeleted " + std::to_string(ADriveNumber));
    }
    bool ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus) override;
    bool IsDeepAnalyseMasterVisible() override { return DeepAnalyseMasterVisible; }
    void ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetRecoveryFiles) override;
    bool IsRecoveryMasterVisible() override { return RecoveryMasterVisible; }
    void RecoveryMasterSystemIconsRefresh() override { Log.Add("RecoveryMasterSystemIconsRefresh"); }
    // The files the recovery wizard was given last.
    TRecoveryFiles RecoveryFiles;
    // What the recovery wizard does after taking the files (a test may throw there).
    std::function<void()> RecoveryMasterAction;
};

class TFakeRaidMaster : public TRaidMasterService
{
public:
    TCallLog Log;
    bool RaidMasterVisible = false;
    std::function<int32_t()> OnGetSelectedDrive;

    void ShowRaidMaster(int32_t AEditDrive) override { Log.Add("ShowRaidMaster " + std::to_string(AEditDrive)); }
    bool IsRaidMasterVisible() override { return RaidMasterVisible; }
    void SetEngineerOnGetSelectedDrive(std::function<int32_t()> AHandler) override
    {
        OnGetSelectedDrive = std::move(AHandler);
    }
    void RaidReadBlocks(int32_t ADriveNumber) override { Log.Add("RaidReadBlocks " + std::to_string(ADriveNumber)); }
    void RaidShowInfo() override { Log.Add("RaidShowInfo"); }
    // Two strides, 64 KB and JBOD; choosing one logs "RaidWriteBlocks <drive> <code>".
    void RaidWriteBlocksCreateMenu(QMenu* AParentItem) override;
    void RaidWriteBlocksDestroyMenu(QMenu* AParentItem) override;
};

class TFakeDiskTools : public TDiskToolsService
{
public:
    TCallLog Log;
    bool SaveImageVisible = false;
    bool PropertiesResult = false;
    int32_t FindPartitionsResult = -1;
    int32_t CreateVirtualPartitionResult = -1;
    std::vector<std::string> MountImageResult;
    std::set<int32_t> FirstClusterFiles;
    int32_t ChangeFirstClusterResult = 2;
    std::function<std::string(const TFile&)> FileLocationCallback;
    std::function<void()> FirstClusterChangedCallback;
    // The requests the viewer and the properties dialog were given last.
    THexViewerInfo LastHexViewer;
    TPropertiesInfo LastProperties;
    // The tools that answer that they are not built.
    std::set<TDiskToolKind> Missing;
    bool HasTool(TDiskToolKind AKind) const override { return Missing.count(AKind) == 0; }

    void ShowHexViewer(const THexViewerInfo& AInfo, int64_t AOffset) override;
    void SetFileLocationCallback(std::function<std::string(const TFile&)> AHandler) override
    {
        FileLocationCallback = std::move(AHandler);
    }
    bool ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit) override;
    int32_t ShowFindPartitions(int32_t ADriveNumber) override;
    int32_t ShowCreateVirtualPartition(int32_t AParentDriveNumber) override;
    void ShowSaveImage(const std::vector<int32_t>& ADriveNumbers) override;
    bool IsSaveImageVisible() override { return SaveImageVisible; }
    void SaveImageSystemIconsRefresh() override { Log.Add("SaveImageSystemIconsRefresh"); }
    std::vector<std::string> ShowMountImage() override;
    bool CanChangeFirstCluster(int32_t AFileIndex) override { return FirstClusterFiles.count(AFileIndex) > 0; }
    int32_t ShowChangeFirstCluster(TFile& AFile, bool ADontShow, bool AChangePreview) override;
    void SetFirstClusterChangedCallback(std::function<void()> AHandler) override
    {
        FirstClusterChangedCallback = std::move(AHandler);
    }
    std::unique_ptr<TImageSearchFrame> CreateImageSearch(QWidget* AOwner) override;
};

// Every fake service, bound to Services while the object lives.
class TFakeServices
{
public:
    TFakeServices();
    ~TFakeServices();
    TFakeServices(const TFakeServices&) = delete;
    TFakeServices& operator=(const TFakeServices&) = delete;

    TFakeDriveModel DriveModel;
    TFakeRaid Raid;
    TFakePreview Preview;
    TFakeWizards Wizards;
    TFakeRaidMaster RaidMaster;
    TFakeDiskTools DiskTools;
};

// Device events written by the test, read by the program instance's listener: lines of
// "<action> <device> <size>" through a pipe.
class TFakeDeviceEventSource : public TDeviceEventSource
{
public:
    // AWriteEnd receives the descriptor the test writes its lines to.
    explicit TFakeDeviceEventSource(int& AWriteEnd);
    ~TFakeDeviceEventSource() override;
    TFakeDeviceEventSource(const TFakeDeviceEventSource&) = delete;
    TFakeDeviceEventSource& operator=(const TFakeDeviceEventSource&) = delete;

    int Descriptor() const override { return FReadEnd; }
    std::vector<TDeviceEvent> CurrentDevices() override { return {}; }
    std::vector<TDeviceEvent> ReadEvents() override;

private:
    int FReadEnd = -1;
    std::string FPending;
};
