// The services bound to the engine's singletons. Every routine is called directly: one that the
// engine lacks, or whose signature changed, stops the build.
#include "uEngineServices.h"
#include "uPreviewService.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uDiskTools.h"
#include "uFolderTreeAdapter.h"
#include "uRaidMaster.h"
#include "uSaveAnalysisInfo.h"
#include "uWizards.h"

#include <map>
#include <memory>
#include <utility>

namespace {

// ---- The drive list

class TEngineDrives : public TDrivesService
{
public:
    // Hands out the engine's own list by reference, so a change made through it is a change in the
    // engine. It needs a live engine list, while Count() can be asked without one and then answers
    // 0.
    TDrivesInfo& List() override { return Drives->List; }
    int32_t Count() const override { return Drives ? Drives->Count() : 0; }
    // Without an engine list the answer is -1, the same value that stands for no current drive, so
    // a caller needs no separate case for it.
    int32_t Current() const override { return Drives ? Drives->Current : -1; }
    void SetCurrent(int32_t ADriveNumber) override
    {
        // The number is stored as given, with no range test here; without an engine list the call
        // does nothing.
        if (Drives)
            Drives->Current = ADriveNumber;
    }
    bool IsUpdating() const override { return Drives && Drives->IsUpdating; }
    const TPhysicalDrives& PhysicalDrives() const override { return Drives->FPhysicalDrives; }

    // The events are set and cleared also when the engine has gone already (a window that ends
    // after it).
    void SetOnAdded(TDriveEvent AHandler) override
    {
        // The engine has one slot for this event: a new handler replaces the one before, and an
        // empty one ends the event. The other drive events below work the same way.
        if (Drives)
            Drives->OnAdded = std::move(AHandler);
    }
    void SetOnBeforeDeleted(TDriveEvent AHandler) override
    {
        if (Drives)
            Drives->OnBeforeDeleted = std::move(AHandler);
    }
    void SetOnDeleted(TDriveEvent AHandler) override
    {
        if (Drives)
            Drives->OnDeleted = std::move(AHandler);
    }
    void SetOnShowMounted(TDriveEvent AHandler) override
    {
        if (Drives)
            Drives->OnShowMounted = std::move(AHandler);
    }
    void SetOnChangedToPhysical(TDriveEvent AHandler) override
    {
        if (Drives)
            Drives->OnChangedToPhysical = std::move(AHandler);
    }
    void SetOnCaptionChanged(std::function<void(int32_t, const std::string&)> AHandler) override
    {
        if (Drives)
            Drives->OnCaptionChanged = std::move(AHandler);
    }

    // From here on the routines go straight to the engine's list without a null test, so they may
    // be called only while that list exists. Only the counters, the current drive and the event
    // setters above can be used without it.
    void Fill() override { Drives->Fill(); }
    void DeviceInserted() override { Drives->DeviceInserted(); }
    int32_t Mount(const std::string& AFileName, bool CanAddToTreeView) override
    {
        return Drives->Mount(AFileName, CanAddToTreeView);
    }
    bool Mount(std::vector<std::string>& AFileNames) override { return Drives->Mount(AFileNames); }
    void CloseDisks(std::vector<int32_t>& ADriveNumbers) override { Drives->CloseDisks(ADriveNumbers); }
    void UpdateLanguage() override { Drives->UpdateLanguage(); }
    // Reads the drive's file-system information unless it is known already.
    void GetInfo(PDriveInfo ADriveInfo) override { Drives->GetInfo(ADriveInfo, false, false); }
    std::string GetMountPath(const TDriveInfo* ADriveInfo) override { return Drives->GetMountPath(ADriveInfo); }
    std::vector<int64_t> GetParentClusters(int32_t ADriveNumber, int64_t AClusterNumber) override
    {
        return Drives->GetParentClusters(ADriveNumber, AClusterNumber);
    }
    std::vector<int32_t> GetParentPhysicalDrives(int32_t ADriveNumber) override
    {
        return Drives->GetParentPhysicalDrives(ADriveNumber);
    }
    std::vector<int32_t> GetPhysicalDriveVolumes(int32_t ADriveNumber, bool AWithSubDrives) override
    {
        return Drives->GetPhysicalDriveVolumes(ADriveNumber, AWithSubDrives);
    }

    bool IsWrongNumber(int32_t ADriveNumber) override { return Drives->IsWrongNumber(ADriveNumber); }
    bool IsPhysical(int32_t ADriveNumber) override { return Drives->IsPhysical(ADriveNumber); }
    bool IsVolume(int32_t ADriveNumber) override { return Drives->IsVolume(ADriveNumber); }
    bool IsRaid(int32_t ADriveNumber) override { return Drives->IsRaid(ADriveNumber); }
    bool IsRaidZ(int32_t ADriveNumber) override { return Drives->IsRaidZ(ADriveNumber); }
    bool IsLVM(int32_t ADriveNumber) override { return Drives->IsLVM(ADriveNumber); }
    bool IsMounted(int32_t ADriveNumber) override { return Drives->IsMounted(ADriveNumber); }
    bool IsFound(int32_t ADriveNumber) override { return Drives->IsFound(ADriveNumber); }
    bool IsVirtual(int32_t ADriveNumber) override { return Drives->IsVirtual(ADriveNumber); }
    bool IsHidden(int32_t ADriveNumber) override { return Drives->IsHidden(ADriveNumber); }
    bool IsRaidVolume(int32_t ADriveNumber) override { return Drives->IsRaidVolume(ADriveNumber); }
    bool IsRaidPhysical(int32_t ADriveNumber) override { return Drives->IsRaidPhysical(ADriveNumber); }
    bool IsSubDrive(int32_t ADriveNumber) override { return Drives->IsSubDrive(ADriveNumber); }
    bool HasSubDrives(int32_t ADriveNumber) override { return Drives->HasSubDrives(ADriveNumber); }
    bool IsReally(int32_t ADriveNumber) override { return Drives->IsReally(ADriveNumber); }
    bool NeedsFullDiskAccess(int32_t ADriveNumber) override { return Drives->NeedsFullDiskAccess(ADriveNumber); }
    bool CanBeSaved(int32_t ADriveNumber) override { return Drives->CanBeSaved(ADriveNumber); }
    bool CanCloseDisk(int32_t ADriveNumber) override { return Drives->CanCloseDisk(ADriveNumber); }
    bool CanFindPartitions(int32_t ADriveNumber) override { return Drives->CanFindPartitions(ADriveNumber); }
    int64_t GetSize(int32_t ADriveNumber) override { return Drives->GetSize(ADriveNumber); }
    int32_t GetViewGroup(int32_t ADriveNumber) override { return Drives->GetViewGroup(ADriveNumber); }
    std::string GetDriveTypeCaption(int32_t ADriveNumber) override { return Drives->GetDriveTypeCaption(ADriveNumber); }
    std::string GetPartitionTypeCaption(int32_t ADriveNumber) override
    {
        return Drives->GetPartitionTypeCaption(ADriveNumber);
    }
    std::string GetPhysicalPartitionStyle(int32_t ADriveNumber) override
    {
        return Drives->GetPhysicalPartitionStyle(ADriveNumber);
    }
    std::string GetSystemNameBySystem(int32_t ADriveNumber, bool AUseUnknown) override
    {
        return Drives->GetSystemNameBySystem(ADriveNumber, AUseUnknown);
    }
    std::string GetSystemNameBySystem(TFileSystem AFileSystem, bool AUseUnknown) override
    {
        // A static routine of the engine's class: it needs only the file system value, so unlike
        // the overload by drive number it works without a drive list.
        return TDrives::GetSystemNameBySystem(AFileSystem, AUseUnknown);
    }
};

// ---- The found-file list

class TEngineFiles : public TFilesService
{
public:
    // The size is turned into a signed 64-bit number because file indexes are signed throughout
    // the service. Without a list the count is 0, so a loop over the files simply does not run.
    int64_t FileCount() override { return Files ? static_cast<int64_t>(Files->List.size()) : 0; }
    TFile* File(int64_t AFileIndex) override
    {
        // The index is tested before the cast: -1 cast to size_t would become a huge position.
        // With one entry in the list, File(0) gives its record and File(1) gives null. The pointer
        // leads into the engine's list, so don't hold it across a removal, which moves the later
        // entries down.
        return Files && !Files->IsWrongNumber(AFileIndex) ? &Files->List[static_cast<size_t>(AFileIndex)] : nullptr;
    }
    int32_t FoundCount() override { return Files->FoundCount; }
    void SetFoundCount(int32_t AValue) override { Files->FoundCount = AValue; }

    bool IsWrongNumber(int64_t AFileIndex) override { return Files->IsWrongNumber(AFileIndex); }
    bool IsRootDir(int64_t AFileIndex) override { return Files->IsRootDir(AFileIndex); }
    // The overloads that take a record look only at its first cluster, which holds a marker value
    // for the special folders. They need no list, so they also work on a record that is not in it.
    bool IsRootDir(const TFileInfo& AFileInfo) override { return AFileInfo.FirstCluster == cRootCluster; }
    bool IsLostAndFound(int64_t AFileIndex) override { return Files->IsLostAndFound(AFileIndex); }
    bool IsLostAndFound(const TFileInfo& AFileInfo) override { return AFileInfo.FirstCluster == cLostAndFoundCluster; }
    bool IsDeepAnalyse(int64_t AFileIndex) override { return Files->IsDeepAnalyse(AFileIndex); }
    bool IsDeepAnalyse(const TFileInfo& AFileInfo) override { return AFileInfo.FirstCluster == cDeepAnalyseCluster; }
    bool IsCustomFolder(int64_t AFileIndex) override { return Files->IsCustomFolder(AFileIndex); }
    bool IsFontBold(int64_t AFileIndex) override { return Files->IsFontBold(AFileIndex); }
    bool IsFiltered(int64_t AFileIndex, bool AParentDeleted, const TFileFilter& AFilter) override
    {
        return Files->IsFiltered(AFileIndex, AParentDeleted, AFilter);
    }
    std::string GetSizeInKB(int64_t AFileIndex) override { return Files->GetSizeInKB(AFileIndex); }
    std::string GetMountPath(const TFile& AFile) override { return Files->GetMountPath(AFile); }
    void UpdateIcon(int64_t AFileIndex) override { Files->UpdateIcon(AFileIndex); }
    void UpdateLanguage() override { Files->UpdateLanguage(); }

    void SetOnBeforeCleared(TDriveEvent AHandler) override
    {
        // Nothing to set or clear when the engine's list has gone already.
        if (!Files)
            return;
        // An empty handler must reach the engine as an empty one. Wrapped in the lambda below it
        // would look set, and raising the event would then call an empty std::function, which
        // throws std::bad_function_call.
        if (!AHandler) {
            Files->OnBeforeCleared = nullptr;
            return;
        }
        // The engine's event passes a second, boolean argument that the service's event doesn't
        // have, so a lambda takes both and passes on the drive number alone. It owns the handler,
        // which was moved into it.
        Files->OnBeforeCleared = [Handler = std::move(AHandler)](int32_t ADriveNumber, bool) { Handler(ADriveNumber); };
    }
    void SetOnBeforeDeepCleared(TDriveEvent AHandler) override
    {
        if (Files)
            Files->OnBeforeDeepCleared = std::move(AHandler);
    }
    void SetOnRefreshFileList(std::function<void()> AHandler) override
    {
        if (Files)
            Files->OnRefreshFileList = std::move(AHandler);
    }
    // A subscription ends at the list that took it: the engine's list may have been made anew since.
    int32_t AddCompactedHandler(std::function<void(const TFileCompaction&)> AHandler) override
    {
        // 0 tells the caller that no subscription was made, here because there is no list or
        // nothing to call.
        if (!Files || !AHandler)
            return 0;
        // This number belongs to the engine's list and has a meaning only there, so it is kept
        // with the list's address and not given to the caller.
        const int32_t Inner = Files->AddCompactedHandler(std::move(AHandler));
        if (Inner == 0)
            return 0;
        // The service counts its own handles, since two lists that follow each other could give
        // the same inner number. With handles 1 and 2 given out for an old list, the next
        // subscription gets 3, whatever number the new list gave it.
        const int32_t Handle = FNextHandle++;
        FSubscriptions[Handle] = {Files, Inner};
        return Handle;
    }
    void RemoveCompactedHandler(int32_t AHandle) override
    {
        // A handle that isn't in the map is ignored. That covers 0, which is never given out, and
        // a handle that was removed before.
        const auto Found = FSubscriptions.find(AHandle);
        if (Found == FSubscriptions.end())
            return;
        // The engine is told only when its present list is the one that took the subscription;
        // otherwise the inner number could end somebody else's subscription in a newer list. The
        // stored address is only compared here, never followed.
        if (Files && Files == Found->second.first)
            Files->RemoveCompactedHandler(Found->second.second);
        // The entry goes even when the engine was not told, so a second call with the same handle
        // finds nothing and does nothing.
        FSubscriptions.erase(Found);
    }

private:
    // From the service's handle to the list that took the subscription and the number that list
    // gave it.
    std::map<int32_t, std::pair<TFiles*, int32_t>> FSubscriptions;
    // Starts at 1 because 0 means no subscription. The model's Reset doesn't touch it, so the
    // numbers go on rising when the services are bound again.
    int32_t FNextHandle = 1;
};

// ---- The folder model

// The engine's folder model driving the main window's tree control through an adapter that the
// binding keeps while the control is assigned.
class TEngineFolders : public TFoldersService
{
public:
    // Like most calls of this class it needs the engine's folder model.
    // TEngineDriveModel::Folders() gives null while there is none, so a caller that tests that
    // pointer first does not get here without it.
    TCustomFolders& CustomFolders() override { return Folders->CustomFolders; }
    std::vector<TFolder>& List() override { return Folders->List; }
    int32_t FoundCount() override { return Folders->FoundCount; }
    void SetFoundCount(int32_t AValue) override { Folders->FoundCount = AValue; }

    void AssignTreeView(TTreeView* ATreeView) override
    {
        // Null takes the tree away: the engine lets go of the adapter first, then the adapter is
        // freed.
        if (ATreeView == nullptr) {
            // Only the tree that this binding assigned is taken away; if the engine's model has
            // been given another one meanwhile, that one stays.
            if (Folders != nullptr && Folders->FolderTreeView == FAdapter.get())
                Folders->AssignTreeView(nullptr);
            FAdapter.reset();
            return;
        }
        // The order of these three steps matters. The engine gets the new adapter while the old
        // one still exists, and only the last step frees the old one, so the engine is never left
        // holding an adapter that was freed.
        auto Adapter = std::make_unique<TFolderTreeAdapter>(ATreeView);
        Folders->AssignTreeView(Adapter.get());
        FAdapter = std::move(Adapter);
    }
    TTreeViewItem* AddMyComputer() override { return Folders->AddMyComputer(); }
    TTreeViewItem* AddPhysicalDrives() override { return Folders->AddPhysicalDrives(); }
    TTreeViewItem* AddRaidPhysicalDrives() override { return Folders->AddRaidPhysicalDrives(); }
    TTreeViewItem* AddRaidVolumes() override { return Folders->AddRaidVolumes(); }
    TTreeViewItem* AddMountedPartitions() override { return Folders->AddMountedPartitions(); }
    TTreeViewItem* AddFoundPartitions() override { return Folders->AddFoundPartitions(); }
    TTreeViewItem* AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                             int32_t AImageIndex, TTreeViewItem* AParent) override
    {
        return Folders->AddParent(ACaption, ADriveNumber, AFirstCluster, AImageIndex, AParent);
    }
    void UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex,
                      TTreeViewItem* AParent) override
    {
        Folders->UpdateParent(ACaption, ADriveNumber, AImageIndex, AParent);
    }
    int32_t AddCustomFolder(TTreeViewItem* AParent, const std::string& APath, TCustomFolderType AFolderType,
                            int32_t ADriveNumber, const std::string& ACaption, int32_t AIconIndex) override
    {
        return Folders->AddCustomFolder(AParent, APath, AFolderType, ADriveNumber, ACaption, AIconIndex);
    }
    TTreeViewItem* GetRootGroupNode(int64_t AGroupCode) override { return Folders->GetRootGroupNode(AGroupCode); }
    TTreeViewItem* GetRootNode(int32_t ADriveNumber) override { return Folders->GetRootNode(ADriveNumber); }
    TTreeViewItem* GetDriveRootItem(int32_t ADriveNumber) override { return Folders->GetDriveRootItem(ADriveNumber); }
    TTreeViewItem* GetSubDriveParentNode(int32_t ASubDriveNumber) override
    {
        return Folders->GetSubDriveParentNode(ASubDriveNumber);
    }
    int32_t GetDriveOfCustomPath(const std::string& APath, std::string& AInnerPath) override
    {
        int32_t Number = -1;
        // Cleared before the engine is asked, so a text left from an earlier call doesn't remain
        // when there is no drive list.
        AInnerPath.clear();
        // The answer is put together from two results: the engine's success and the number it
        // fills in. Without a list or on failure the number is dropped and -1 returned.
        if (::Drives == nullptr || !::Drives->GetDriveOfFolder(APath, Number, AInnerPath))
            return -1;
        return Number;
    }
    bool NodeCanBeAnalysed(TTreeViewItem* ANode) override { return Folders->NodeCanBeAnalysed(ANode); }
    void FillNodes(TTreeViewItem* ANode) override { Folders->FillNodes(ANode); }
    void ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName) override
    {
        Folders->ChangeDriveCaption(ADriveNumber, ANewName);
    }
    void UpdateLanguage() override { Folders->UpdateLanguage(); }
    void SetOnBeforeItemDeleted(std::function<void(TTreeViewItem* AItem)> AHandler) override
    {
        // The three event setters of the folder model need the model to exist, unlike those of the
        // drive and file lists, which do nothing without an engine.
        Folders->OnBeforeItemDeleted = std::move(AHandler);
    }
    void SetOnGetIsAnalyseProgressShowing(std::function<bool()> AHandler) override
    {
        Folders->OnGetIsAnalyseProgressShowing = std::move(AHandler);
    }
    void SetOnShowAnalyseProgress(TDriveEvent AHandler) override
    {
        Folders->OnShowAnalyseProgress = std::move(AHandler);
    }

    // Does the work of assigning a null tree, but leaves the engine alone when no adapter was ever
    // made. It may be called when the engine's folder model has gone already.
    void Reset()
    {
        if (Folders != nullptr && FAdapter && Folders->FolderTreeView == FAdapter.get())
            Folders->AssignTreeView(nullptr);
        // Only after the engine has let go of the adapter above; the other way round its model
        // would keep a pointer to a freed object for a while.
        FAdapter.reset();
    }

private:
    // The engine's model holds only a plain pointer to this adapter. It is owned here and must
    // live for as long as that pointer is set.
    std::unique_ptr<TFolderTreeAdapter> FAdapter;
};

// ---- The analysis and the analysis-state files

class TEngineAnalysis : public TAnalysisService
{
public:
    void AnalyseSystem(int32_t ADriveNumber) override
    {
        // Without the engine's object the call returns silently: no analysis is made and no result
        // tells the caller so.
        if (General)
            General->AnalyseSystem(ADriveNumber);
    }
    void SetAnalysingStatusCallback(std::function<void(int32_t, bool)> AHandler) override
    {
        // This callback and the progress one are globals of the engine, not members of one of its
        // objects, so they can be set at any time. Each holds one handler, and a new one replaces
        // the last.
        OnAnalyseStateChanged = std::move(AHandler);
    }
    void SetAnalyseProgressCallback(std::function<void(double)> AHandler) override
    {
        OnAnalyseProgressChanged = std::move(AHandler);
    }
    // Offset and scale are the engine's own globals, read and written directly. The model's Reset
    // leaves them alone, so whoever changes them must set them back.
    double AnalyseProgressOffset() override { return ProgressBase; }
    void SetAnalyseProgressOffset(double AValue) override { ProgressBase = AValue; }
    double AnalyseProgressScale() override { return ProgressShare; }
    void SetAnalyseProgressScale(double AValue) override { ProgressShare = AValue; }
    bool Save(const std::string& AFileName, bool CanSaveThumbnails) override
    {
        // Without the engine's object the result is False, which a caller can't tell from a failed
        // save; Load answers the same way.
        return SaveAnalysisInfo && SaveAnalysisInfo->Save(AFileName, CanSaveThumbnails);
    }
    bool Load(const std::string& AFileName, bool WithThumbnailsOnly) override
    {
        return SaveAnalysisInfo && SaveAnalysisInfo->Load(AFileName, WithThumbnailsOnly);
    }
    void SetOnLoaded(std::function<void(const std::vector<int32_t>&)> AHandler) override
    {
        if (SaveAnalysisInfo)
            SaveAnalysisInfo->OnLoaded = std::move(AHandler);
    }
    std::string GetDefaultFileName(const std::string& AExtension) override
    {
        // An empty name is the answer when the engine's object is missing.
        return SaveAnalysisInfo ? SaveAnalysisInfo->GetDefaultFileName(AExtension) : std::string();
    }
};

// ---- The model

class TEngineDriveModel : public TDriveModelService
{
public:
    TDrivesService& Drives() override { return FDrives; }
    TFilesService& Files() override { return FFiles; }
    // The global needs its :: here, because inside this class the plain name means this very
    // method. The test is made at each call, so the answer follows the engine when its folder
    // model comes or goes.
    TFoldersService* Folders() override { return ::Folders != nullptr ? &FFolders : nullptr; }
    TAnalysisService* Analysis() override { return &FAnalysis; }

    // Read from the engine's flag each time and not kept as a copy. When the engine or a Cancel
    // clears the flag, the busy state ends without a call of the setter; the recovery flag works
    // the same way.
    bool IsAnalysing() const override { return ContinueAnalyse; }
    void SetIsAnalysing(bool AValue) override { ContinueAnalyse = AValue; }
    bool IsRecovering() const override { return ContinueRecovery; }
    void SetIsRecovering(bool AValue) override { ContinueRecovery = AValue; }
    // The search has no engine flag behind it: the state is kept in this object, and only the
    // setter and Reset change it.
    bool IsSearching() const override { return FSearching; }
    void SetIsSearching(bool AValue) override { FSearching = AValue; }

    // Brings back the state that this binding itself holds: no search running and no tree adapter.
    // The engine's two continue flags and the subscriptions of the file service stay as they are.
    void Reset()
    {
        FSearching = false;
        FFolders.Reset();
    }

private:
    // The parts are held by value, so the references and pointers given out by the methods above
    // stay good for as long as the model object.
    TEngineDrives FDrives;
    TEngineFiles FFiles;
    TEngineFolders FFolders;
    TEngineAnalysis FAnalysis;
    bool FSearching = false;
};

// ---- RAID

class TEngineRaid : public TRaidService
{
public:
    void SetOnBeforeAddRaids(std::function<void()> AHandler) override
    {
        // As with the drive events, without the engine's object the handler is dropped and nothing
        // is set.
        if (Raid)
            Raid->OnBeforeAddRaids = std::move(AHandler);
    }
    void SetOnRaidsAdded(TDriveEvent AHandler) override
    {
        if (Raid)
            Raid->OnRaidsAdded = std::move(AHandler);
    }
    std::string GetType(TRaidType ARaidType, bool AWithInfo) override
    {
        // The engine's routine has one more switch in the middle, which the service doesn't offer
        // and sets to true; only the choice about the description comes from the caller.
        return Raid->GetType(ARaidType, true, AWithInfo);
    }
    std::string GetStatus(TRaidStatus AStatus) override { return Raid->GetStatus(AStatus); }
    // The second argument is fixed to true here as well. A caller that compares the text with the
    // engine's must pass the same value there.
    std::string GetBlockSize(const TRaidInfo& ARaidInfo) override { return Raid->GetBlockSize(ARaidInfo, true); }
    std::string GetBlockOrderForProperties(TRaidType ARaidType, TRaidBlockOrder ABlockOrder) override
    {
        return Raid->GetBlockOrderForProperties(ARaidType, ABlockOrder);
    }
    bool HasBlockOrders(TRaidType ARaidType) override { return Raid->HasBlockOrders(ARaidType); }
    bool HasBlockSizes(TRaidType ARaidType) override { return Raid->HasBlockSizes(ARaidType); }
    bool HasDisksInGroup(TRaidType ARaidType) override { return Raid->HasDisksInGroup(ARaidType); }
    bool HasRotateParity(TRaidType ARaidType) override { return Raid->HasRotateParity(ARaidType); }
    bool HasUndetectedFields(const TRaidInfo& ARaidInfo) override { return Raid->HasUndetectedFields(ARaidInfo); }
};

// One object of each for the whole run. Services only points to them, and each binding uses the
// same ones again, which is why the model has to be reset and not made anew.
TEngineDriveModel EngineDriveModel;
TEngineRaid EngineRaid;

} // namespace

// May be called again without unbinding first: the model is reset and the whole table is filled
// anew.
void BindEngineServices()
{
    EngineDriveModel.Reset();
    // Empties the table before it is filled, so no pointer from an earlier binding, such as a
    // test's fake, is left in it.
    Services = TServices();
    Services.DriveModel = &EngineDriveModel;
    Services.Raid = &EngineRaid;
    Services.DiskTools = &DiskTools();
    // Being in the table isn't enough for the disk tools and the wizards: the engine calls them
    // through hooks, which each of them sets in a step of its own.
    DiskTools().InstallEngineHooks();
    Services.Preview = &EnginePreviewService();
    Services.Wizards = &Wizards();
    Wizards().InstallEngineHooks();
    Services.RaidMaster = &RaidMaster();
}

// The counterpart of BindEngineServices; it may also run twice in a row, as the tests do.
void UnbindEngineServices()
{
    // The table is emptied first, so that code which tests a service for null finds none while the
    // objects behind it are being taken down.
    ResetServices();
    FreeEnginePreview();
    // Takes the tree adapter away from the engine's folder model if that still exists, and frees
    // it in either case.
    EngineDriveModel.Reset();
}
