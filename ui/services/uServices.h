// How the interface reaches the engine, one rule: the main window and its panels reach it through
// these services, never through the engine's globals; the dialogs, wizards and tools reach it
// through the engine's globals under the engine's read lock (the tools read file systems only
// through the engine's dispatch, never a reader directly); there is no third way.
//
// The services of the other subsystems that the main window and its panels use, as interfaces: the
// drive and file model, the RAID texts and tests, the preview, the wizards, the RAID constructor
// and engineer commands, and the disk tools. The program binds the ones whose subsystem exists to
// the engine; tests give fakes. A service left unbound (null) has its commands disabled.
#pragma once

#include "e_uTypes.h"
#include "uPartitionsInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMenu;
class QWidget;
class TFileCompaction;
class TTreeView;
class TTreeViewItem;

// ---------------------------------------------------------------------------------------------
// The drive and file model
// ---------------------------------------------------------------------------------------------

// The node data of the folder tree (the Tag of a tree item) besides file indexes (0 or more); the
// placeholder's is cNodePlaceholder of the shared records.
constexpr int64_t cGroupCustomFolders = -3;
constexpr int64_t cGroupMyComputer = -4;
constexpr int64_t cGroupRaidDisks = -5;
constexpr int64_t cGroupFoundPartitions = -6;
constexpr int64_t cGroupMountedDisks = -7;
constexpr int64_t cGroupRaidVolumes = -8;
constexpr int64_t cGroupPhysicalDrives = -9;

// The drive list. Drive numbers outside the list are never an error: the queries answer False, 0
// or an empty text for them.
class TDrivesService
{
public:
    virtual ~TDrivesService() = default;

    // The records by drive number.
    virtual TDrivesInfo& List() = 0;
    virtual int32_t Count() const = 0;
    // The drive whose folder the main window opens or shows (-1 for none).
    virtual int32_t Current() const = 0;
    virtual void SetCurrent(int32_t ADriveNumber) = 0;
    // True while the list is being changed.
    virtual bool IsUpdating() const = 0;
    virtual const TPhysicalDrives& PhysicalDrives() const = 0;

    // Events: each passes the drive concerned; OnCaptionChanged also the new name.
    virtual void SetOnAdded(TDriveEvent AHandler) = 0;
    virtual void SetOnBeforeDeleted(TDriveEvent AHandler) = 0;
    virtual void SetOnDeleted(TDriveEvent AHandler) = 0;
    virtual void SetOnShowMounted(TDriveEvent AHandler) = 0;
    virtual void SetOnChangedToPhysical(TDriveEvent AHandler) = 0;
    virtual void
    SetOnCaptionChanged(std::function<void(int32_t ADriveNumber, const std::string& ANewName)> AHandler) = 0;

    // Empties the list and enumerates every drive, raising OnAdded for each.
    virtual void Fill() = 0;
    // Adds the drives of newly arrived devices and removes the vanished ones, with the events.
    virtual void DeviceInserted() = 0;
    // Mounts an image or virtual-disk file as a drive at the end of the list: its number, -1 on
    // failure.
    virtual int32_t Mount(const std::string& AFileName, bool CanAddToTreeView) = 0;
    // Mounts several; True when at least one drive was added.
    virtual bool Mount(std::vector<std::string>& AFileNames) = 0;
    // Asks, then closes the drives from the last to the first, with OnDeleted for each.
    virtual void CloseDisks(std::vector<int32_t>& ADriveNumbers) = 0;
    virtual void UpdateLanguage() = 0;
    // Reads the drive's file-system information unless it is known (this may read the disk).
    virtual void GetInfo(PDriveInfo ADriveInfo) = 0;
    virtual std::string GetMountPath(const TDriveInfo* ADriveInfo) = 0;
    // The file indexes whose parent is that folder of the drive, in the engine's order.
    virtual std::vector<int64_t> GetParentClusters(int32_t ADriveNumber, int64_t AClusterNumber) = 0;
    // The physical drives on which the drive lies.
    virtual std::vector<int32_t> GetParentPhysicalDrives(int32_t ADriveNumber) = 0;
    virtual std::vector<int32_t> GetPhysicalDriveVolumes(int32_t ADriveNumber, bool AWithSubDrives) = 0;

    // Queries by drive number.
    virtual bool IsWrongNumber(int32_t ADriveNumber) = 0;
    virtual bool IsPhysical(int32_t ADriveNumber) = 0;
    virtual bool IsVolume(int32_t ADriveNumber) = 0;
    virtual bool IsRaid(int32_t ADriveNumber) = 0;
    virtual bool IsRaidZ(int32_t ADriveNumber) = 0;
    virtual bool IsLVM(int32_t ADriveNumber) = 0;
    virtual bool IsMounted(int32_t ADriveNumber) = 0;
    virtual bool IsFound(int32_t ADriveNumber) = 0;
    virtual bool IsVirtual(int32_t ADriveNumber) = 0;
    virtual bool IsHidden(int32_t ADriveNumber) = 0;
    virtual bool IsRaidVolume(int32_t ADriveNumber) = 0;
    virtual bool IsRaidPhysical(int32_t ADriveNumber) = 0;
    virtual bool IsSubDrive(int32_t ADriveNumber) = 0;
    virtual bool HasSubDrives(int32_t ADriveNumber) = 0;
    virtual bool IsReally(int32_t ADriveNumber) = 0;
    virtual bool NeedsFullDiskAccess(int32_t ADriveNumber) = 0;
    virtual bool CanBeSaved(int32_t ADriveNumber) = 0;
    virtual bool CanCloseDisk(int32_t ADriveNumber) = 0;
    virtual bool CanFindPartitions(int32_t ADriveNumber) = 0;
    // Bytes; 0 for a wrong number.
    virtual int64_t GetSize(int32_t ADriveNumber) = 0;
    // The drive's group in the views (1 physical RAID drive, 2 RAID volume, 4 system volume, 5
    // removable volume, 6 found partition or other volume, 7 other drive, 8 mounted image).
    virtual int32_t GetViewGroup(int32_t ADriveNumber) = 0;
    virtual std::string GetDriveTypeCaption(int32_t ADriveNumber) = 0;
    virtual std::string GetPartitionTypeCaption(int32_t ADriveNumber) = 0;
    virtual std::string GetPhysicalPartitionStyle(int32_t ADriveNumber) = 0;
    // The file system's name; for fsUnknown the unknown text when AUseUnknown, else empty.
    virtual std::string GetSystemNameBySystem(int32_t ADriveNumber, bool AUseUnknown) = 0;
    virtual std::string GetSystemNameBySystem(TFileSystem AFileSystem, bool AUseUnknown) = 0;
};

// The found-file list, by file index (False or empty for a wrong index).
class TFilesService
{
public:
    virtual ~TFilesService() = default;

    // The number of entries and the record of an index (null for a wrong one).
    virtual int64_t FileCount() = 0;
    virtual TFile* File(int64_t AFileIndex) = 0;
    // Files found by the running analysis; the main window sets it to 0 when an analysis starts.
    virtual int32_t FoundCount() = 0;
    virtual void SetFoundCount(int32_t AValue) = 0;

    virtual bool IsWrongNumber(int64_t AFileIndex) = 0;
    virtual bool IsRootDir(int64_t AFileIndex) = 0;
    virtual bool IsRootDir(const TFileInfo& AFileInfo) = 0;
    virtual bool IsLostAndFound(int64_t AFileIndex) = 0;
    virtual bool IsLostAndFound(const TFileInfo& AFileInfo) = 0;
    virtual bool IsDeepAnalyse(int64_t AFileIndex) = 0;
    virtual bool IsDeepAnalyse(const TFileInfo& AFileInfo) = 0;
    virtual bool IsCustomFolder(int64_t AFileIndex) = 0;
    virtual bool IsFontBold(int64_t AFileIndex) = 0;
    virtual bool IsFiltered(int64_t AFileIndex, bool AParentDeleted, const TFileFilter& AFilter) = 0;
    virtual std::string GetSizeInKB(int64_t AFileIndex) = 0;
    virtual std::string GetMountPath(const TFile& AFile) = 0;
    virtual void UpdateIcon(int64_t AFileIndex) = 0;
    virtual void UpdateLanguage() = 0;

    // Before the engine removes a drive's found files, or its signature-search files; when the
    // shown list is out of date.
    virtual void SetOnBeforeCleared(TDriveEvent AHandler) = 0;
    virtual void SetOnBeforeDeepCleared(TDriveEvent AHandler) = 0;
    virtual void SetOnRefreshFileList(std::function<void()> AHandler) = 0;
    // Every removal of entries compacts the list, and the later entries move down. A holder of file
    // indexes subscribes and remaps (or drops) what it holds when told; the handler runs inside the
    // change, before anything can read the new numbering, and must not pump messages. The number
    // returned ends the subscription (0: none was made).
    virtual int32_t AddCompactedHandler(std::function<void(const TFileCompaction& ACompaction)> AHandler) = 0;
    virtual void RemoveCompactedHandler(int32_t AHandle) = 0;
};

// Walks over found-file numbers in list order reach entries that lie anywhere in the found-file
// list: the entry a few items ahead is fetched, and the name of one a little nearer, so that the
// walk does not wait for memory at every item. Call with the position about to be read.
inline void PrefetchFoundFiles(TFilesService& AFiles, const std::vector<int32_t>& ANumbers, size_t APosition)
{
    constexpr size_t cEntryAhead = 8;
    constexpr size_t cNameAhead = 4;
    if (APosition + cEntryAhead < ANumbers.size()) {
        if (const TFile* File = AFiles.File(ANumbers[APosition + cEntryAhead]))
            __builtin_prefetch(File);
    }
    if (APosition + cNameAhead < ANumbers.size()) {
        if (const TFile* File = AFiles.File(ANumbers[APosition + cNameAhead]))
            __builtin_prefetch(File->FileInfo.strName.data());
    }
}

// The folder model bound to the main window's tree.
class TFoldersService
{
public:
    virtual ~TFoldersService() = default;

    virtual TCustomFolders& CustomFolders() = 0;
    // Pairs of a file index and its tree item.
    virtual std::vector<TFolder>& List() = 0;
    virtual int32_t FoundCount() = 0;
    virtual void SetFoundCount(int32_t AValue) = 0;

    virtual void AssignTreeView(TTreeView* ATreeView) = 0;
    // Each adds its top-level group node once and returns it.
    virtual TTreeViewItem* AddMyComputer() = 0;
    virtual TTreeViewItem* AddPhysicalDrives() = 0;
    virtual TTreeViewItem* AddRaidPhysicalDrives() = 0;
    virtual TTreeViewItem* AddRaidVolumes() = 0;
    virtual TTreeViewItem* AddMountedPartitions() = 0;
    virtual TTreeViewItem* AddFoundPartitions() = 0;
    // A drive root's node with a placeholder child under AParent.
    virtual TTreeViewItem* AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                                     int32_t AImageIndex, TTreeViewItem* AParent) = 0;
    virtual void UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex,
                              TTreeViewItem* AParent) = 0;
    // Its index in CustomFolders.
    virtual int32_t AddCustomFolder(TTreeViewItem* AParent, const std::string& APath, TCustomFolderType AFolderType,
                                    int32_t ADriveNumber, const std::string& ACaption, int32_t AIconIndex) = 0;
    // Null when absent.
    virtual TTreeViewItem* GetRootGroupNode(int64_t AGroupCode) = 0;
    virtual TTreeViewItem* GetRootNode(int32_t ADriveNumber) = 0;
    virtual TTreeViewItem* GetDriveRootItem(int32_t ADriveNumber) = 0;
    virtual TTreeViewItem* GetSubDriveParentNode(int32_t ASubDriveNumber) = 0;
    // The drive that holds a folder of this computer (the file system's mount with the longest
    // mount point above it), -1 for none; AInnerPath: the folder's path inside that drive.
    virtual int32_t GetDriveOfCustomPath(const std::string& APath, std::string& AInnerPath) = 0;
    // True while the node's first child is the placeholder.
    virtual bool NodeCanBeAnalysed(TTreeViewItem* ANode) = 0;
    virtual void FillNodes(TTreeViewItem* ANode) = 0;
    virtual void ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName) = 0;
    virtual void UpdateLanguage() = 0;

    virtual void SetOnBeforeItemDeleted(std::function<void(TTreeViewItem* AItem)> AHandler) = 0;
    virtual void SetOnGetIsAnalyseProgressShowing(std::function<bool()> AHandler) = 0;
    virtual void SetOnShowAnalyseProgress(TDriveEvent AHandler) = 0;
};

// The analysis of a drive and the analysis-state files.
class TAnalysisService
{
public:
    virtual ~TAnalysisService() = default;

    // Analyses a drive with its reader or the partition search.
    virtual void AnalyseSystem(int32_t ADriveNumber) = 0;
    // The engine's analysis events: start and end of an analysis of a drive, and its progress.
    virtual void SetAnalysingStatusCallback(std::function<void(int32_t ADriveNumber, bool AStarted)> AHandler) = 0;
    virtual void SetAnalyseProgressCallback(std::function<void(double APosition)> AHandler) = 0;
    virtual double AnalyseProgressOffset() = 0;
    virtual void SetAnalyseProgressOffset(double AValue) = 0;
    virtual double AnalyseProgressScale() = 0;
    virtual void SetAnalyseProgressScale(double AValue) = 0;

    // The analysis-state file, written and read under the progress dialog; True on success.
    virtual bool Save(const std::string& AFileName, bool CanSaveThumbnails) = 0;
    virtual bool Load(const std::string& AFileName, bool WithThumbnailsOnly) = 0;
    // The new drive numbers of the drives a Load brought.
    virtual void SetOnLoaded(std::function<void(const std::vector<int32_t>& ADriveNumbers)> AHandler) = 0;
    virtual std::string GetDefaultFileName(const std::string& AExtension) = 0;
};

// The model as a whole, with the busy flags of the main window. The folder model and the analysis
// are null while the program has none to bind.
class TDriveModelService
{
public:
    virtual ~TDriveModelService() = default;

    virtual TDrivesService& Drives() = 0;
    virtual TFilesService& Files() = 0;
    virtual TFoldersService* Folders() = 0;
    virtual TAnalysisService* Analysis() = 0;

    // An analysis runs; it is also the continue flag of the engine's analysis loops, which stop
    // when it is cleared.
    virtual bool IsAnalysing() const = 0;
    virtual void SetIsAnalysing(bool AValue) = 0;
    // A recovery runs.
    virtual bool IsRecovering() const = 0;
    virtual void SetIsRecovering(bool AValue) = 0;
    // A file search runs.
    virtual bool IsSearching() const = 0;
    virtual void SetIsSearching(bool AValue) = 0;
};

// ---------------------------------------------------------------------------------------------
// RAID texts and tests
// ---------------------------------------------------------------------------------------------

class TRaidService
{
public:
    virtual ~TRaidService() = default;

    // Raised around the adding of detected or built arrays; the second with the new drive.
    virtual void SetOnBeforeAddRaids(std::function<void()> AHandler) = 0;
    virtual void SetOnRaidsAdded(TDriveEvent AHandler) = 0;

    // The level's name ("RAID 5"), with its description in parentheses when asked; the
    // automatic level gives the unknown text.
    virtual std::string GetType(TRaidType ARaidType, bool AWithInfo) = 0;
    virtual std::string GetStatus(TRaidStatus AStatus) = 0;
    // A size text, or the unknown or none text when it is not set.
    virtual std::string GetBlockSize(const TRaidInfo& ARaidInfo) = 0;
    virtual std::string GetBlockOrderForProperties(TRaidType ARaidType, TRaidBlockOrder ABlockOrder) = 0;
    virtual bool HasBlockOrders(TRaidType ARaidType) = 0;
    virtual bool HasBlockSizes(TRaidType ARaidType) = 0;
    virtual bool HasDisksInGroup(TRaidType ARaidType) = 0;
    virtual bool HasRotateParity(TRaidType ARaidType) = 0;
    // True while the layout lacks its type, a needed block order or a needed block size.
    virtual bool HasUndetectedFields(const TRaidInfo& ARaidInfo) = 0;
};

// ---------------------------------------------------------------------------------------------
// The preview
// ---------------------------------------------------------------------------------------------

// Gives the location text of a found file.
using TOnGetFileLocation = std::function<std::string(int32_t AFileIndex)>;

// The preview pane of the main window.
class TPreviewPane
{
public:
    virtual ~TPreviewPane() = default;

    // The pane's widget, which the main window puts into its preview region.
    virtual QWidget* Widget() = 0;
    // The pane's close button.
    virtual void SetOnClose(std::function<void()> AHandler) = 0;
    virtual void SetOnGetFileLocation(TOnGetFileLocation AHandler) = 0;
    // A selection change is coming.
    virtual void SelChanging() = 0;
    // Stops media playback and the like before a modal window opens.
    virtual void DoBeforeModalForm() = 0;
    // No file, details and full screen hidden.
    virtual void ClearPreview() = 0;
    // ARecoveryList: the preview was started from the recovery list.
    virtual void PreviewFile(int32_t AFileIndex, bool ARecoveryList) = 0;
    virtual bool IsRecoveryListPreview() = 0;
    virtual void ChangeLanguage() = 0;
};

class TPreviewService
{
public:
    virtual ~TPreviewService() = default;

    virtual std::unique_ptr<TPreviewPane> CreatePreviewPane(QWidget* AOwner) = 0;

    // The preview engine: pausing stops the worker from taking jobs of that kind and aborts a
    // running one.
    virtual void PausePreview() = 0;
    virtual void PauseThumbnails() = 0;
    virtual void ResumePreview() = 0;
    virtual void ResumeThumbnails() = 0;
    // Queues the indexes at the front or the end, skipping queued, wrong or finished ones.
    virtual void AddThumbnails(const std::vector<int32_t>& AFileIndexes, bool AToBegin) = 0;
    virtual void ClearThumbnails() = 0;
    // Raised on the main thread after a thumbnail was stored in its entry.
    virtual void SetOnThumbnailsUpdated(std::function<void()> AHandler) = 0;

    // The modal full-screen preview (one instance).
    virtual void ShowPreviewFullScreen(int32_t AFileIndex, TOnGetFileLocation AOnGetFileLocation) = 0;
    virtual bool IsPreviewFullScreenVisible() = 0;
    virtual void UpdatePreviewFullScreen() = 0;
    virtual void RefreshPreviewFullScreenIcons() = 0;

    // The details of a file, asked of the preview worker; the handler assigned last gets every
    // delivery (file index and details) on the main thread. Unbound, nothing is delivered.
    virtual void SetOnDetailsReceived(TOnDetailsReceived AHandler) { (void)AHandler; }
    virtual void GetDetails(int32_t AFileIndex) { (void)AFileIndex; }
};

// ---------------------------------------------------------------------------------------------
// Analysis and recovery wizards
// ---------------------------------------------------------------------------------------------

// The main window's callbacks of the analysis wizard: adding a custom folder (its index, or a
// negative number), moving the tree's selection to the computer node, the drive selected in the
// main window (-1 for none), and the mount action.
using TAnalyseMasterAddCustomFolder = std::function<int32_t(const std::string& APath)>;
using TAnalyseMasterSelectMyComputer = std::function<void()>;
using TAnalyseMasterGetSelectedDrive = std::function<int32_t()>;
using TAnalyseMasterMountImage = std::function<void()>;
using TOnChangeAnalysingStatus = std::function<void(int32_t ADriveNumber, bool AStatus)>;
using TOnGetRecoveryFiles = std::function<TRecoveryFiles()>;

class TWizardsService
{
public:
    virtual ~TWizardsService() = default;

    // The modal analysis wizard; False at once when it is open already. The result says whether
    // an analysis was made, AObject what was analysed.
    virtual bool ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject,
                                   TAnalyseMasterAddCustomFolder AOnAddCustomFolder,
                                   TAnalyseMasterSelectMyComputer AOnSelectMyComputer,
                                   TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive,
                                   TAnalyseMasterMountImage AOnMountImage, bool ASelectFullAnalyse) = 0;
    virtual bool IsAnalyseMasterVisible() = 0;
    // Tell an open analysis wizard's drive page that a drive came or went.
    virtual void AnalyseMasterDriveAdded(int32_t ADriveNumber) = 0;
    virtual void AnalyseMasterDriveDeleted(int32_t ADriveNumber) = 0;
    // The modal signature-search wizard; False when it is open already.
    virtual bool ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus AOnChangeAnalysingStatus) = 0;
    virtual bool IsDeepAnalyseMasterVisible() = 0;
    // The modal recovery wizard (one instance), which takes the files from the callback.
    virtual void ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetRecoveryFiles) = 0;
    // False while the recovery wizard is not built: its commands stay disabled.
    virtual bool HasRecoveryMaster() const { return true; }
    virtual bool IsRecoveryMasterVisible() = 0;
    virtual void RecoveryMasterSystemIconsRefresh() = 0;
};

// ---------------------------------------------------------------------------------------------
// RAID constructor wizard and engineer commands
// ---------------------------------------------------------------------------------------------

class TRaidMasterService
{
public:
    virtual ~TRaidMasterService() = default;

    // The modal RAID constructor wizard (one instance): -1 builds a new array, a drive number
    // edits that RAID's layout.
    virtual void ShowRaidMaster(int32_t AEditDrive) = 0;
    virtual bool IsRaidMasterVisible() = 0;
    // The drive the engineer commands work on (-1 for none).
    virtual void SetEngineerOnGetSelectedDrive(std::function<int32_t()> AHandler) = 0;
    virtual void RaidReadBlocks(int32_t ADriveNumber) = 0;
    virtual void RaidShowInfo() = 0;
    // The strides of the test stamps, as entries added to the menu: each writes the stamps on the
    // drive the engineer commands work on. The destroy call removes the entries again.
    virtual void RaidWriteBlocksCreateMenu(QMenu* AParentItem) = 0;
    virtual void RaidWriteBlocksDestroyMenu(QMenu* AParentItem) = 0;
};

// ---------------------------------------------------------------------------------------------
// Disk tools
// ---------------------------------------------------------------------------------------------

enum THexViewerObject : uint8_t
{
    hvoDrive,
    hvoFile
};

struct THexViewerInfo
{
    THexViewerObject HexViewerObject = hvoDrive;
    PDriveInfo DriveInfo = nullptr;
    std::vector<int32_t> PhysicalVolumes;
    TFile aFile;
    std::string Location;
};

enum TPropertiesObject : uint8_t
{
    poSystem,
    poDrive,
    poFile,
    poFileByBuffer
};

struct TPropertiesInfo
{
    TPropertiesObject PropertiesObject = poSystem;
    PDriveInfo DriveInfo = nullptr;
    std::vector<int32_t> PhysicalVolumes;
    int32_t FileNumber = -1;
    TFile aFile;
    bool IsFileDeleted = false;
    std::string Location;
};

// The animated magnifier of a running search.
class TImageSearchFrame
{
public:
    virtual ~TImageSearchFrame() = default;
    virtual QWidget* Widget() = 0;
    // The picture of the icon cache shown inside the magnifier.
    virtual void SetIconIndex(int32_t AIconIndex) = 0;
    virtual void SetMoving(bool AMoving) = 0;
};

// The tools of the disk-tools service, for asking which of them exist.
enum TDiskToolKind : uint8_t
{
    tkSaveImage,
    tkMountImage,
    tkFindPartitions,
    tkVirtualPartition
};

class TDiskToolsService
{
public:
    virtual ~TDiskToolsService() = default;

    // False while the tool's window is not built: its commands stay disabled.
    virtual bool HasTool(TDiskToolKind AKind) const { return (void)AKind, true; }

    // The modal hex viewer (one instance) on a drive or file at a byte offset.
    virtual void ShowHexViewer(const THexViewerInfo& AInfo, int64_t AOffset) = 0;
    // How the hex viewer asks for the full path of a found file.
    virtual void SetFileLocationCallback(std::function<std::string(const TFile& AFile)> AHandler) = 0;
    // True when the dialog was closed with OK.
    virtual bool ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit) = 0;
    // The drive number of the last partition found, or -1.
    virtual int32_t ShowFindPartitions(int32_t ADriveNumber) = 0;
    // The drive number of the created virtual partition, or -1.
    virtual int32_t ShowCreateVirtualPartition(int32_t AParentDriveNumber) = 0;
    virtual void ShowSaveImage(const std::vector<int32_t>& ADriveNumbers) = 0;
    virtual bool IsSaveImageVisible() = 0;
    virtual void SaveImageSystemIconsRefresh() = 0;
    // The chosen image or virtual-disk files, empty when cancelled.
    virtual std::vector<std::string> ShowMountImage() = 0;
    virtual bool CanChangeFirstCluster(int32_t AFileIndex) = 0;
    // The modal result; skipped with the last result when ADontShow is set and the user chose not
    // to see the dialog again during this run.
    virtual int32_t ShowChangeFirstCluster(TFile& AFile, bool ADontShow, bool AChangePreview) = 0;
    virtual void SetFirstClusterChangedCallback(std::function<void()> AHandler) = 0;
    virtual std::unique_ptr<TImageSearchFrame> CreateImageSearch(QWidget* AOwner) = 0;
};

// ---------------------------------------------------------------------------------------------
// The services the program has
// ---------------------------------------------------------------------------------------------

struct TServices
{
    TDriveModelService* DriveModel = nullptr;
    TRaidService* Raid = nullptr;
    TPreviewService* Preview = nullptr;
    TWizardsService* Wizards = nullptr;
    TRaidMasterService* RaidMaster = nullptr;
    TDiskToolsService* DiskTools = nullptr;
};

// The services the main window is created with: bound to the engine by the program, to fakes by
// tests. The objects stay their binder's.
extern TServices Services;
// Every service unbound (program end, and between tests).
void ResetServices();
