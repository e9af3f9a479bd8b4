// The engine's start and end: its singletons and readers created in start-up order, with the
// hooks through which the layers reach each other, and freed in the reverse order.
#include "e_uEngine.h"

#include "e_uAPFS.h"
#include "e_uAllFS.h"
#include "e_uBtrfs.h"
#include "e_uDrives.h"
#include "e_uExFAT.h"
#include "e_uExtX.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uHFS.h"
#include "e_uHyperV.h"
#include "e_uLVM.h"
#include "e_uNTFS.h"
#include "e_uParallels.h"
#include "e_uQemu.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "e_uReFS.h"
#include "e_uReiserFS.h"
#include "e_uSignatures.h"
#include "e_uUFS.h"
#include "e_uVM.h"
#include "e_uVMware.h"
#include "e_uVirtualBox.h"
#include "e_uWSS.h"
#include "e_uXFS.h"
#include "e_uXRaid.h"
#include "uSaveAnalysisInfo.h"

namespace {

template <typename T>
void FreeObject(T*& AObject)
{
    delete AObject;
    AObject = nullptr;
}

// The layers that keep drive numbers of other drives renumber them when a drive goes.
template <typename T>
TDriveLayerHooks LayerHooksOf(T*& ALayer)
{
    T** const L = &ALayer;
    return {[L](int32_t ADriveNumber, std::vector<int32_t>& AUpdated) {
                if (*L != nullptr)
                    (*L)->DriveDeleted(ADriveNumber, AUpdated);
            },
            [L](int32_t ADriveNumber) { return *L != nullptr && (*L)->CanDriveBeDeleted(ADriveNumber); }};
}

void ConnectLayers()
{
    Drives->LayerHooks[dlWSS] = LayerHooksOf(WSS);
    Drives->LayerHooks[dlLVM] = LayerHooksOf(LVM);
    Drives->LayerHooks[dlRaid] = LayerHooksOf(Raid);
    // The folder tree follows the found-file list and the drives' captions.
    ConnectFolderModel();
    // The files the signature search carved are read and measured by it, whatever the drive's
    // file system.
    Drives->SignatureSearchHooks.GetFileData = [](PDriveInfo, TBytes& AResult, TFile& AFile, int64_t AStart,
                                                  int64_t ASize, int32_t, int32_t) {
        if (AllFS != nullptr)
            AllFS->GetFileData(AResult, AFile, AStart, ASize);
    };
    Drives->SignatureSearchHooks.GetFileFragments = [](TFile& AFile, TFileFragments& AResult, bool& AResident,
                                                       int32_t) {
        AResident = false;
        if (AllFS != nullptr)
            AllFS->GetFileFragments(AFile, AResult);
    };
    Drives->SignatureSearchHooks.GetSizeOnDisk = [](const TFile& AFile) {
        return AllFS != nullptr ? AllFS->GetSizeOnDisk(AFile) : AFile.FileInfo.aSize;
    };
    // The user's folders are shown on the drives that hold them.
    OnGetDriveOfPath = [](const std::string& APath) { return Drives != nullptr ? Drives->GetDriveOfPath(APath) : -1; };
    // NAS X-RAID sets come first among the containers of the enumeration.
    Drives->ContainerPasses[cpXRaid] = [](TDrives& ADrives, bool CanAddToTreeView) {
        if (XRaid != nullptr)
            XRaid->FillDrives(ADrives, CanAddToTreeView);
    };
    // RAID metadata detection: its enumeration pass, its mount question and vendor names.
    ConnectRaidAutodetect();
    // LVM2 volume groups: the pass after the RAID metadata, and the mount's question.
    ConnectLVM();
    // Storage Spaces pools: the pass after X-RAID, and the mount's first question.
    ConnectWSS();
}

} // namespace

void CreateEngine()
{
    if (General != nullptr)
        return;
    // The thread that creates the engine makes every change of its lists.
    SetEngineThread();
    Drives = new TDrives;
    General = new TGeneral;
    Files = new TFiles;
    Folders = new TFolders;
    Raid = new TRaid;
    XRaid = new TXRaid;
    WSS = new TWSS;
    LVM = new TLVM;
    RaidAutodetect = new TRaidAutodetect;
    VM = new TVM;
    AllFS = new TAllFS;
    FileSignatures = new TFileSignatures;
    SaveAnalysisInfo = new TSaveAnalysisInfo;
    RegisterNTFSReader(*Drives);
    RegisterFATReader(*Drives);
    RegisterXFSReader(*Drives);
    RegisterBtrfsReader(*Drives);
    RegisterReiserFSReader(*Drives);
    ConnectLayers();
    // Virtual disks: the last enumeration pass and the mount's check, and their disk formats.
    RegisterVMLayer(*Drives);
    RegisterVMwareReader(*VM);
    RegisterVirtualBoxReader(*VM);
    RegisterHyperVReader(*VM);
    RegisterParallelsReader(*VM);
    RegisterQemuReader(*VM);
    // The RAID layer asks the drive list which members are present and how big their sectors are.
    Raid->SetIsWrongNumber(
        [](int32_t ADriveNumber) { return Drives == nullptr || Drives->IsWrongNumber(ADriveNumber); });
    Raid->SetDriveBytesPerSector(
        [](int32_t ADriveNumber) { return Drives != nullptr ? Drives->GetBytesPerSector(ADriveNumber) : 0; });
    // The file-system readers.
    RegisterExFATReader(*Drives);
    RegisterExtXReader(*Drives);
    RegisterAPFSReader(*Drives);
    RegisterReFSReader(*Drives);
    RegisterHFSReader(*Drives);
    RegisterUFSReader(*Drives);
}

void FreeEngine()
{
    FreeUFSReader();
    FreeHFSReader();
    FreeReFSReader();
    FreeAPFSReader();
    FreeExtXReader();
    FreeExFATReader();
    FreeQemuReader();
    FreeParallelsReader();
    FreeHyperVReader();
    FreeVirtualBoxReader();
    FreeVMwareReader();
    FreeReiserFSReader();
    FreeBtrfsReader();
    FreeXFSReader();
    FreeFATReader();
    FreeNTFSReader();
    FreeObject(SaveAnalysisInfo);
    FreeObject(FileSignatures);
    FreeObject(AllFS);
    FreeObject(VM);
    FreeObject(RaidAutodetect);
    FreeObject(LVM);
    FreeObject(WSS);
    FreeObject(XRaid);
    FreeObject(Raid);
    FreeObject(Folders);
    FreeObject(Files);
    FreeObject(General);
    FreeObject(Drives);
}
