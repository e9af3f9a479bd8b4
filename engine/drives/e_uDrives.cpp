// The drive list: records, deletion with renumbering, queries, the found-file index, the drive RAM,
// the device keys and the engine lock.
#include "e_uDrives.h"

#include "e_uAllFS.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

// The process-wide drive list, null until some code sets it. TDrives objects other than this one
// exist for short times, as in UpdateLanguage and DeviceInserted; they borrow the hooks registered
// here through HookOwner, which falls back to the object itself while this pointer is null.
TDrives* Drives = nullptr;

namespace {

// The drive RAM holds the first 16 and the last 256 sectors of a device, never more at once.
constexpr int64_t cMaxDriveRAMSectors = 256;
constexpr int64_t cDriveRAMHeadSectors = 16;
// AddDriveRAM refuses a range longer than cMaxDriveRAMSectors, so a tail made larger than that
// limit would no longer be stored. The two numbers have to be changed together.
constexpr int64_t cDriveRAMTailSectors = 256;

// Root groups of the folder tree that a deleted drive may leave empty.
constexpr int32_t cGroupRaidPhysical = -5;
constexpr int32_t cGroupFound = -6;
constexpr int32_t cGroupMounted = -7;
// These groups are negative, so DeleteSingleDrive can use 0 to mean that no group is concerned.
constexpr int32_t cGroupRaidVolumes = -8;

// The walk for the uncovered ranges of a disk ends after this many rounds.
constexpr int32_t cMaxUncoveredRounds = 1025;

// std::shared_mutex is not recursive: a thread that locks it twice blocks itself. The guards below
// therefore lock it only at the outermost level and count the nested levels in WriteDepth and
// ReadDepth.
std::shared_mutex GEngineLock;
// Starts as the thread that runs the static initialisation. SetEngineThread moves the role to
// another thread.
std::atomic<std::thread::id> GEngineThread{std::this_thread::get_id()};
// How deep this thread is inside the write and the read guards.
thread_local int32_t WriteDepth = 0;
// Counted per thread, so a guard can tell at once whether its own thread already holds the lock,
// without asking the mutex. WriteDepth also tells Add and AddSubdrive whether they may pump
// messages.
thread_local int32_t ReadDepth = 0;

// Removes every entry equal to N and lowers every entry above it, from the last to the first.
void RenumberAfterRemoval(std::vector<int32_t>& AList, int32_t N)
{
    // Going backwards lets erase shift only entries that were already handled. With N = 3 the list
    // 1, 3, 5, 3 becomes 1, 4: the last 3 goes, 5 turns into 4, the first 3 goes and 1 stays.
    for (size_t I = AList.size(); I-- > 0;) {
        if (AList[I] == N)
            AList.erase(AList.begin() + static_cast<std::ptrdiff_t>(I));
        else if (AList[I] > N)
            --AList[I];
    }
}

bool Contains(const std::vector<int32_t>& AList, int32_t AValue)
{
    return std::find(AList.begin(), AList.end(), AValue) != AList.end();
}

// Tells whether nothing is left of the text after trimming. GetMountPath uses it so that a path
// field holding only blanks counts as no path.
bool IsBlank(const std::string& AText)
{
    return TrimText(AText).empty();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The engine lock
// ---------------------------------------------------------------------------------------------

std::atomic<uint64_t> GEngineChanges{0};

// Hands out the mutex itself. Code that locks it directly does not raise the depth counters, so an
// owning guard created afterwards on the same thread would try to lock it a second time.
std::shared_mutex& EngineLock()
{
    return GEngineLock;
}

// Makes the calling thread the engine thread. From then on its read guards take no shared lock,
// and it is the thread on which GetSize may read a drive's geometry. Call it before the guards of
// that thread are in use, since a guard decides at its creation whether it owns the lock.
void SetEngineThread()
{
    GEngineThread = std::this_thread::get_id();
}

bool IsEngineThread()
{
    return std::this_thread::get_id() == GEngineThread.load();
}

// Answers for the calling thread only: it is false while another thread holds the write lock.
bool IsEngineWriteLocked()
{
    return WriteDepth > 0;
}

// Only the outermost write guard of a thread locks the mutex; inner ones just deepen the count, so
// methods that lock can call each other. ReadDepth is not consulted, so a thread other than the
// engine thread must let go of its read guards first: a shared lock cannot be turned into an
// exclusive one and the thread would wait for itself. DeleteSubdrives shows the pattern.
TEngineWriteLock::TEngineWriteLock() : FOwns(WriteDepth == 0)
{
    if (FOwns) {
        GEngineLock.lock();
        // The counter rises once on entering and once on leaving the outermost guard, for example
        // from 10 to 11 to 12. A value remembered before or during the change therefore differs
        // from the one after it, which caches built on list data can use to notice that they are
        // old. Relaxed order is enough for the count, as the mutex orders the data.
        GEngineChanges.fetch_add(1, std::memory_order_relaxed);
    }
    ++WriteDepth;
}

TEngineWriteLock::~TEngineWriteLock()
{
    --WriteDepth;
    if (FOwns) {
        // Counted while the lock is still held, so the next thread that gets the lock already sees
        // the raised number together with the changed data.
        GEngineChanges.fetch_add(1, std::memory_order_relaxed);
        GEngineLock.unlock();
    }
}

// Takes the shared lock only when this thread holds neither guard and is not the engine thread.
// The engine thread reads without locking, which rests on changes to the list being made on that
// thread. FOwns keeps the decision, because the depths may be different by the time the destructor
// runs.
TEngineReadLock::TEngineReadLock() : FOwns(WriteDepth == 0 && ReadDepth == 0 && !IsEngineThread())
{
    if (FOwns)
        GEngineLock.lock_shared();
    // Raised also by a guard that does not own the lock, so that the destructor can lower it
    // without a case distinction.
    ++ReadDepth;
}

TEngineReadLock::~TEngineReadLock()
{
    --ReadDepth;
    if (FOwns)
        GEngineLock.unlock_shared();
}

// Records a drive number in the numbering that holds after ADeletedNumber has been removed, and
// only once. With drive 4 deleted, holder 7 is stored as 6 and holder 2 stays 2. RunDeletion's
// candidate list is already in that numbering when the DriveDeleted hooks receive it, so numbers
// in the old numbering would name the wrong drives there.
void AddUpdatedNumber(std::vector<int32_t>& AUpdatedNumbers, int32_t AHolder, int32_t ADeletedNumber)
{
    const int32_t After = AHolder > ADeletedNumber ? AHolder - 1 : AHolder;
    if (!Contains(AUpdatedNumbers, After))
        AUpdatedNumbers.push_back(After);
}

// ---------------------------------------------------------------------------------------------
// The list
// ---------------------------------------------------------------------------------------------

int32_t TDrives::AppendDrive(TDriveInfo& ADrive)
{
    // Drive numbers are int32_t indexes into List, so the list must not outgrow that type; -1
    // reports that it is full. The callers hold the write lock around this method, because it
    // takes none itself.
    if (List.size() >= static_cast<size_t>(INT32_MAX))
        return -1;
    AllocateMemory(&ADrive);
    // This may move the whole list to new storage. References and pointers to records taken before
    // the call must not be used after it; look the record up again by number.
    List.push_back(ADrive);
    // The number of a drive is its index, so a new record gets the highest number. Mount and
    // UpdateLogicalDriveToPhysical depend on this when they collect the drives added after a disk
    // as its volumes.
    return Count() - 1;
}

// Appends a copy of the record under the write lock and gives its number, or -1 when that failed.
// The lock is released before messages are pumped and OnAdded is called, unless the caller holds
// one of its own; in that case OnAdded still runs, inside the caller's lock. An error in the pump
// or in the handler does not undo the addition.
int32_t TDrives::Add(TDriveInfo& ADrive, bool CanAddToTreeView)
{
    int32_t Number = -1;
    try {
        // The guard lives only for the append, so that WriteDepth is back at the caller's level
        // when it is tested below.
        TEngineWriteLock Lock;
        Number = AppendDrive(ADrive);
    } catch (...) {
        return -1;
    }
    if (Number < 0)
        return -1;
    try {
        // Never pump while a change holds the engine lock.
        if (WriteDepth == 0)
            ProcessMessages();
        if (CanAddToTreeView && OnAdded)
            OnAdded(Number);
    } catch (...) {
    }
    return Number;
}

// Creates a sub-drive that starts as a view of its parent: same device key, start, length and
// sector size, as a volume instead of a disk. PartRecAddSubdrive builds on it and then narrows the
// record to one file system. OnAdded is raised whenever it is set, as there is no switch for it
// here.
int32_t TDrives::AddSubdrive(int32_t ADriveNumber, int32_t ADriveIcon)
{
    int32_t Number = -1;
    try {
        TEngineWriteLock Lock;
        if (IsWrongNumber(ADriveNumber))
            return -1;
        TDriveInfo Drive;
        ClearInfo(Drive);
        {
            // The reference to the parent ends with this block on purpose: AppendDrive further
            // down may move the list and leave it dangling.
            const TDriveInfo& Parent = List[static_cast<size_t>(ADriveNumber)];
            // The number in the caption is the count of sub-drives before this one joins them, so
            // the first sub-drive gets 0 and the third gets 2.
            Drive.Caption = FormatText(Lang::e_Drives[20], {static_cast<int64_t>(Parent.SubDrives.size())});
            Drive.Drive = Parent.Drive;
            Drive.DriveLetter = Parent.DriveLetter;
            Drive.DriveTypes = Parent.DriveTypes;
            Drive.DriveTypes.Exclude(dtPhysical);
            Drive.DriveTypes.Include(dtVolume);
            Drive.DriveIcon = ADriveIcon;
            Drive.FirstSector = Parent.FirstSector;
            Drive.BytesPerSector = Parent.BytesPerSector;
            Drive.SectorsCount = Parent.SectorsCount;
            Drive.FullAnalysed = aiPartial;
            // The defaults are the values CopyInfo goes back to. Start and length take the
            // parent's current values, while the sector and cluster sizes take the parent's own
            // defaults.
            Drive.DefaultFirstSector = Parent.FirstSector;
            Drive.DefaultBytesPerSector = Parent.DefaultBytesPerSector;
            Drive.DefaultSectorsCount = Parent.SectorsCount;
            Drive.DefaultSectorsPerCluster = Parent.DefaultSectorsPerCluster;
            Drive.IsSubDrive = true;
        }
        std::vector<int32_t>& SubDrives = List[static_cast<size_t>(ADriveNumber)].SubDrives;
        // The number is entered before the record exists: Count() is the index the append will
        // hand out. With five drives in the list, 5 is entered here and AppendDrive returns 5.
        // Both steps are under one write lock, so no other change can take that number in between.
        SubDrives.push_back(Count());
        try {
            Number = AppendDrive(Drive);
        } catch (...) {
            Number = -1;
        }
        if (Number < 0) {
            // Takes the announced number back when the append failed. The parent is looked up anew
            // instead of through the earlier reference.
            List[static_cast<size_t>(ADriveNumber)].SubDrives.pop_back();
            return -1;
        }
    } catch (...) {
        return -1;
    }
    try {
        if (WriteDepth == 0)
            ProcessMessages();
        if (OnAdded)
            OnAdded(Number);
    } catch (...) {
    }
    return Number;
}

void TDrives::AllocateMemory(PDriveInfo)
{
    // Records own their arrays by value: a copy already has storage of its own.
}

void TDrives::ClearInfo(TDriveInfo& aDrive)
{
    // The record's defaults are the cleared state: MFT records of 1024 bytes that may be
    // truncated, no MFT record yet, free space unknown, analysable.
    aDrive = TDriveInfo();
}

// Copies a drive and puts it back to its default state: not analysed, with the file system,
// position and sizes that the Default fields hold, and with the cluster or block size of that file
// system recomputed. With the same record as source and destination it is a reset in place.
void TDrives::CopyInfo(const TDriveInfo& Source, TDriveInfo& Dest)
{
    if (&Source != &Dest)
        Dest = Source;
    Dest.Analysed = aiNone;
    Dest.FullAnalysed = aiNone;
    Dest.FileSystem = Dest.DefaultSystem;
    Dest.FirstSector = Dest.DefaultFirstSector;
    Dest.BytesPerSector = static_cast<int32_t>(static_cast<uint32_t>(Dest.DefaultBytesPerSector & 0xFFFFFFFF));
    Dest.SectorsCount = Dest.DefaultSectorsCount;
    const int64_t S = Dest.DefaultSectorsPerCluster;
    const int64_t B = Dest.BytesPerSector;
    // The block size in bytes: 8 sectors per cluster of 512 bytes give 4096. The product is formed
    // in 64 bits and then cut to the 32 bits the file-system records keep.
    const uint32_t BlockSize = static_cast<uint32_t>(S * B);
    // FAT, exFAT, NTFS and ReFS keep their allocation unit in sectors, the others listed here in
    // bytes. A file system without a case keeps the structure that was copied from the source.
    switch (Dest.DefaultSystem) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        Dest.FATInfo.SectorsPerCluster = static_cast<int32_t>(S);
        break;
    case fsExFAT:
        Dest.exFATInfo.SectorsPerCluster = static_cast<int32_t>(S);
        break;
    case fsNTFS:
        Dest.NTFSInfo.SectorsPerCluster = static_cast<int32_t>(S);
        break;
    case fsReFS:
        Dest.ReFSInfo.SectorsPerCluster = static_cast<int32_t>(S);
        break;
    case fsAPFS:
        Dest.APFSInfo.BlockSize = BlockSize;
        break;
    case fsHFS:
        Dest.HFSInfo.BlockSize = BlockSize;
        break;
    case fsExt2:
    case fsExt3:
    case fsExt4:
        Dest.ExtXInfo.BlockSize = BlockSize;
        break;
    case fsXFS:
        Dest.XFSInfo.BlockSize = BlockSize;
        break;
    case fsReiserFS:
        Dest.ReiserFSInfo.BlockSize = static_cast<uint16_t>((S & 0xFFFF) * (B & 0xFFFF));
        break;
    case fsUFS1:
    case fsUFS2:
        Dest.UFSInfo.BlockSize = BlockSize;
        break;
    default:
        break;
    }
    // The found-file index and the sub-drive numbers describe the source's analysis, so the reset
    // drive starts without them.
    Dest.ParentClusters.clear();
    Dest.FileFirstClusters.clear();
    Dest.SubDrives.clear();
}

// Copies only the structures of the file systems. The FileSystem field, the position and the sizes
// are left alone, so callers that want them set them separately, as
// PartRecApplyFoundDriveInfoToDrive does.
void TDrives::CopySystemsInfo(const TDriveInfo& Source, TDriveInfo& Dest)
{
    if (&Source == &Dest)
        return;
    Dest.FATInfo = Source.FATInfo;
    Dest.exFATInfo = Source.exFATInfo;
    Dest.NTFSInfo = Source.NTFSInfo;
    Dest.ReFSInfo = Source.ReFSInfo;
    Dest.APFSInfo = Source.APFSInfo;
    Dest.HFSInfo = Source.HFSInfo;
    Dest.ExtXInfo = Source.ExtXInfo;
    Dest.XFSInfo = Source.XFSInfo;
    Dest.BtrfsInfo = Source.BtrfsInfo;
    Dest.ReiserFSInfo = Source.ReiserFSInfo;
    Dest.ZFSInfo = Source.ZFSInfo;
    Dest.UFSInfo = Source.UFSInfo;
    Dest.VMFSInfo = Source.VMFSInfo;
    Dest.HikvisionInfo = Source.HikvisionInfo;
}

// Makes the current state the one CopyInfo returns to and Same compares for RAID drives.
// DefaultSectorsPerCluster is not set here.
void TDrives::SetDefaultInfo(TDriveInfo& ADrive)
{
    ADrive.DefaultSystem = ADrive.FileSystem;
    ADrive.DefaultFirstSector = ADrive.FirstSector;
    ADrive.DefaultBytesPerSector = ADrive.BytesPerSector;
    ADrive.DefaultSectorsCount = ADrive.SectorsCount;
    ADrive.DefaultRaidInfo = ADrive.RaidInfo;
}

// Empties the defaults for a drive whose geometry is still to be read. DefaultRaidInfo is not
// touched; CreateVirtual sets it itself right after.
void TDrives::ResetDefaultInfo(TDriveInfo& ADrive)
{
    ADrive.DefaultSystem = fsUnknown;
    ADrive.DefaultFirstSector = 0;
    ADrive.DefaultBytesPerSector = 0;
    ADrive.DefaultSectorsCount = 0;
    ADrive.DefaultSectorsPerCluster = 0;
}

void TDrives::Delete(int32_t Number)
{
    Delete(std::vector<int32_t>{Number});
}

// Deletes several drives under one write lock. The numbers are those valid at the time of the
// call: the pending list is renumbered after each removal, so for 2 and 5 the second entry has
// become 4 once drive 2 is gone. The events OnBeforeDeleted and OnDeleted are raised inside the
// lock.
void TDrives::Delete(const std::vector<int32_t>& Numbers)
try {
    TEngineWriteLock Lock;
    TDeletion Deletion;
    for (int32_t Number : Numbers)
        Deletion.Pending.push_back({Number, false, false});
    RunDeletion(Deletion);
} catch (...) {
    // The drives deleted so far stay deleted, with every number renumbered for them.
}

// Works the pending list off from the front until nothing is left. DeleteSingleDrive may put
// further drives in front of it, so it can grow while the loop runs. The caller holds the write
// lock for the whole run.
void TDrives::RunDeletion(TDeletion& ADeletion)
{
    while (!ADeletion.Pending.empty()) {
        // Copied, because the entry is erased before the deletion starts and the vector changes
        // during it.
        const TPendingDrive Next = ADeletion.Pending.front();
        ADeletion.Pending.erase(ADeletion.Pending.begin());
        // The entry marked First is the drive the caller named first. Its number at the moment of
        // its deletion is what CloseDisks reports at the end.
        if (Next.First)
            ADeletion.FirstNumber = Next.Number;
        DeleteSingleDrive(Next.Number, Next.Closing, ADeletion);
        // Done after each single deletion, before the next pending drive, so that the candidate
        // numbers are used while they are fresh.
        DeleteEmptyContainers(ADeletion);
    }
}

// Asks the layers whose mark the drive carries whether it has lost its members. A layer without a
// CanDriveBeDeleted hook counts as not empty, so its drives stay. ZFS is recognised by the file
// system, the other three by the drive type. The number must be valid, since it is not tested
// here.
bool TDrives::IsEmptyContainer(int32_t ADriveNumber) const
{
    const TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
    const auto Empty = [this, ADriveNumber](TDriveLayer ALayer) {
        const TDriveLayerHooks& Hooks = LayerHooks[ALayer];
        return Hooks.CanDriveBeDeleted && Hooks.CanDriveBeDeleted(ADriveNumber);
    };
    return (Drive.DriveTypes.Contains(dtWSS) && Empty(dlWSS)) || (Drive.DriveTypes.Contains(dtLVM) && Empty(dlLVM)) ||
           (Drive.DriveTypes.Contains(dtRaid) && Empty(dlRaid)) || (Drive.FileSystem == fsZFS && Empty(dlZFS));
}

// Removes one drive and carries the change through everything that stores drive numbers: the
// pending and candidate lists, the found files, the Volumes and SubDrives of the other drives and
// the layers. The record itself is erased near the end, because most steps still read it or hand
// its number to a hook. A number outside the list is ignored.
void TDrives::DeleteSingleDrive(int32_t N, bool AClosing, TDeletion& ADeletion)
{
    if (IsWrongNumber(N))
        return;
    // Read now, because the record no longer exists when the last step needs to know it.
    const bool WasSubDrive = List[static_cast<size_t>(N)].IsSubDrive;

    // The dependants go first: the sub-drives that have none of their own, then the volumes of a
    // physical drive, then what was pending.
    {
        const TDriveInfo& Drive = List[static_cast<size_t>(N)];
        std::vector<TPendingDrive> Front;
        for (int32_t SubDrive : Drive.SubDrives) {
            // A sub-drive that has sub-drives of its own is not taken along here.
            if (!IsWrongNumber(SubDrive) && List[static_cast<size_t>(SubDrive)].SubDrives.empty())
                Front.push_back({SubDrive, false, false});
        }
        if (Drive.DriveTypes.Contains(dtPhysical)) {
            for (int32_t Volume : Drive.Volumes)
                Front.push_back({Volume, false, false});
        }
        // The new entries go in with their old numbers and must be inserted before the loop below,
        // which lowers them with the rest. Deleting disk 0 with the volumes 1 and 2 queues 1 and
        // 2, which turn into 0 and 1; deleting 0 then leaves the last one at 0.
        ADeletion.Pending.insert(ADeletion.Pending.begin(), Front.begin(), Front.end());
    }

    // The pending and candidate lists as they will be numbered after the removal. A pending entry
    // of this drive goes with it (and so does what closing asked of it).
    bool Closing = AClosing;
    // A drive can be pending more than once, for instance as a volume of its disk and as a choice
    // of the user. The duplicates of N are dropped here, but their Closing and First marks are
    // kept, as they would be lost otherwise. Entries above N go down by one: with N = 5, 7 becomes
    // 6 and 2 stays.
    for (size_t I = ADeletion.Pending.size(); I-- > 0;) {
        TPendingDrive& Entry = ADeletion.Pending[I];
        if (Entry.Number == N) {
            Closing = Closing || Entry.Closing;
            if (Entry.First)
                ADeletion.FirstNumber = N;
            ADeletion.Pending.erase(ADeletion.Pending.begin() + static_cast<std::ptrdiff_t>(I));
        } else if (Entry.Number > N) {
            --Entry.Number;
            if (Entry.First)
                ADeletion.FirstNumber = Entry.Number;
        }
    }
    RenumberAfterRemoval(ADeletion.Candidates, N);
    // Only a mounted disk that is being closed gives up its entry among the physical drives; one
    // that is deleted for another reason keeps it. RemovePhysicalDrive itself passes over records
    // that are not physical. The record is read here, so this has to come before the erase.
    if (Closing && List[static_cast<size_t>(N)].DriveTypes.Contains(dtMounted))
        RemovePhysicalDrive(&List[static_cast<size_t>(N)]);

    // The drive's found files go and those of later drives are renumbered.
    if (Files != nullptr)
        Files->Clear(N, true);

    {
        const TDriveTypes Types = List[static_cast<size_t>(N)].DriveTypes;
        // The first matching test names the group, so a drive that was both found and mounted
        // counts as found. 0 stays for ordinary drives and sub-drives without these marks, for
        // which no group node is touched.
        int32_t Group = 0;
        if (Types.Contains(dtFound))
            Group = cGroupFound;
        else if (Types.Contains(dtMounted))
            Group = cGroupMounted;
        else if (Types.Contains(dtVolume) && Types.Contains(dtRaid))
            Group = cGroupRaidVolumes;
        else if (Types.Contains(dtPhysical) && Types.Contains(dtRaid))
            Group = cGroupRaidPhysical;
        if (Group != 0 && Files != nullptr && Files->Folders.DeleteRootGroupNode)
            Files->Folders.DeleteRootGroupNode(Group);
    }

    // Raised while List still holds the drive under number N, so that a handler can read it for
    // the last time.
    if (OnBeforeDeleted)
        OnBeforeDeleted(N);

    // The other drives drop N from their lists and lower what lies above it. The record of N is
    // skipped, as it is about to go.
    for (size_t I = 0; I < List.size(); ++I) {
        if (static_cast<int32_t>(I) == N)
            continue;
        RenumberAfterRemoval(List[I].Volumes, N);
        RenumberAfterRemoval(List[I].SubDrives, N);
    }

    // The layers are told while the record is still in the list, and may add containers that lost
    // a member to the candidates. Those numbers must already be the ones after the removal,
    // because the candidates were renumbered above. The try around each call keeps one layer's
    // error from holding up the others.
    for (const TDriveLayerHooks& Hooks : LayerHooks) {
        if (!Hooks.DriveDeleted)
            continue;
        try {
            Hooks.DriveDeleted(N, ADeletion.Candidates);
        } catch (...) {
            // An error ends that layer's pass.
        }
    }

    // From here on the records above N have moved down by one place. A pointer or reference to one
    // of them now shows its successor.
    List.erase(List.begin() + N);
    // The device handles are cached per drive number.
    if (General != nullptr)
        General->CloseReadSectorInfo();

    // Raised after the removal, so N now belongs to the next drive or to none. Sub-drives go
    // without this event.
    if (!WasSubDrive && OnDeleted)
        OnDeleted(N);
}

void TDrives::DeleteEmptyContainers(TDeletion& ADeletion)
{
    // The containers left without a member go too, lowest number first; each deletion may leave
    // another one empty.
    for (;;) {
        // Only drives that a layer named as candidates are looked at, so a container that was
        // empty for other reasons is left alone. The loop ends, since each round either returns or
        // takes one drive out of the list.
        const int32_t CountAtStart = Count();
        int32_t Empty = -1;
        for (int32_t D = 0; D < CountAtStart && Empty < 0; ++D) {
            if (Contains(ADeletion.Candidates, D) && IsEmptyContainer(D))
                Empty = D;
        }
        if (Empty < 0)
            return;
        // The search cannot fail, as Contains has just found the number. Taking it out first means
        // that the same candidate cannot be picked again.
        ADeletion.Candidates.erase(std::find(ADeletion.Candidates.begin(), ADeletion.Candidates.end(), Empty));
        DeleteSingleDrive(Empty, false, ADeletion);
    }
}

// Deletes the sub-drives that have none of their own, the last one listed first. The numbers are
// collected under a read guard and deleted under a write guard.
void TDrives::DeleteSubdrives(int32_t ADriveNumber)
try {
    std::vector<int32_t> Numbers;
    {
        // The block ends this guard before Delete is called. A shared lock still held by a worker
        // thread would keep its own write guard waiting for ever.
        TEngineReadLock Lock;
        if (IsWrongNumber(ADriveNumber))
            return;
        const std::vector<int32_t>& SubDrives = List[static_cast<size_t>(ADriveNumber)].SubDrives;
        for (size_t I = SubDrives.size(); I-- > 0;) {
            const int32_t SubDrive = SubDrives[I];
            if (!IsWrongNumber(SubDrive) && List[static_cast<size_t>(SubDrive)].SubDrives.empty())
                Numbers.push_back(SubDrive);
        }
    }
    Delete(Numbers);
} catch (...) {
}

// Asks once for the whole selection, with the drive's caption when it is a single one, and then
// deletes the drives as being closed, which also removes the disk records of mounted images. Any
// answer but OK leaves everything as it is.
void TDrives::CloseDisks(const std::vector<int32_t>& DriveNumbers)
{
    if (DriveNumbers.empty())
        return;
    try {
        std::string Question;
        if (DriveNumbers.size() == 1) {
            const int32_t Number = DriveNumbers.front();
            Question = FormatText(Lang::e_Message[11],
                                  {IsWrongNumber(Number) ? std::string() : List[static_cast<size_t>(Number)].Caption});
        } else {
            Question = Lang::e_Message[12];
        }
        // The question is asked before the lock is taken: the message box runs its own loop.
        if (ShowEngineMessage(Question, cDialogConfirmation, cButtonsOKCancel) != mrOk)
            return;
    } catch (...) {
        return;
    }
    // Stays set during the whole deletion. The errors in between are caught, so the line that
    // clears it is reached in every case.
    IsUpdating = true;
    // The whole list goes to one deletion, so that its pending numbers follow every drive that
    // goes, also those that go with another (its volumes, sub-drives and emptied containers).
    TDeletion Deletion;
    Deletion.FirstNumber = DriveNumbers.front();
    try {
        // Queued from the last to the first, so that the first named drive is deleted last. For
        // the selection 3, 8 the pending list is 8 and then 3, and 3 carries the First mark,
        // through which its number is followed until it goes.
        for (size_t I = DriveNumbers.size(); I-- > 0;)
            Deletion.Pending.push_back({DriveNumbers[I], true, I == 0});
        // The guard ends with the try block, so the closing OnDeleted below is raised outside this
        // lock.
        TEngineWriteLock Lock;
        RunDeletion(Deletion);
    } catch (...) {
    }
    IsUpdating = false;
    try {
        if (OnDeleted)
            OnDeleted(Deletion.FirstNumber);
    } catch (...) {
    }
}

// Empties the list, the counters that number the captions and the volume extents. The physical
// drives and the device keys are kept: FillPartitions replaces the former when the list is filled
// again.
void TDrives::Clear()
try {
    TEngineWriteLock Lock;
    List.clear();
    UnallocatedCount = 0;
    VirtualPartitionsCount = 0;
    PhysicalRaidsCount = 0;
    PhysicalJbodsCount = 0;
    if (General != nullptr)
        General->CloseReadSectorInfo();
    FAllPhysicalDrivesByVolume.clear();
} catch (...) {
}

// Decides whether two records mean the same drive, as UpdateLanguage and DeviceInserted need when
// they compare a fresh list with this one. Arrays are compared through their default RAID
// information, other drives through key, letter, types, start and length. An array never equals a
// plain drive, and a null record equals nothing.
bool TDrives::Same(const TDriveInfo* ADrive1, const TDriveInfo* ADrive2) const
try {
    if (ADrive1 == nullptr || ADrive2 == nullptr)
        return false;
    const bool Raid1 = ADrive1->DriveTypes.Contains(dtRaid);
    const bool Raid2 = ADrive2->DriveTypes.Contains(dtRaid);
    if (Raid1 != Raid2)
        return false;
    if (Raid1)
        return Raid != nullptr && Raid->Same(ADrive1->DefaultRaidInfo, ADrive2->DefaultRaidInfo);
    return ADrive1->Drive == ADrive2->Drive && ADrive1->DriveLetter == ADrive2->DriveLetter &&
           ADrive1->DriveTypes == ADrive2->DriveTypes && ADrive1->FirstSector == ADrive2->FirstSector &&
           ADrive1->SectorsCount == ADrive2->SectorsCount;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// The drive RAM
// ---------------------------------------------------------------------------------------------

bool TDrives::GetDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                          uint32_t BytesPerSector) const
try {
    // The buffer is filled only if a single stored range holds the complete request. Parts from
    // several ranges are not put together, and on false the buffer is untouched, so the caller has
    // to read the device.
    if (Buffer == nullptr || SectorCount <= 0 || StartingSector < 0 || BytesPerSector == 0)
        return false;
    std::shared_lock Lock(FLock);
    for (const TDriveRAM& Entry : FDriveRAMs) {
        // Leaving out the requests longer than the entry keeps the subtraction below from going
        // negative. For an entry of 16 sectors from 100, a request for 6 sectors from 110 has
        // offset 10 and fits, as 16 - 6 is 10; one for 7 sectors does not.
        if (Entry.Drive != Drive || Entry.StartingSector > StartingSector || SectorCount > Entry.SectorCount)
            continue;
        const int64_t Offset = StartingSector - Entry.StartingSector;
        if (Offset > Entry.SectorCount - SectorCount)
            continue;
        const int64_t Skip = Offset * BytesPerSector;
        const int64_t Length = SectorCount * BytesPerSector;
        // The entry does not record its sector size. A request in larger sectors than the range
        // was read with could reach behind the stored bytes, so the byte length is checked too.
        if (static_cast<int64_t>(Entry.Data.size()) < Skip + Length)
            continue;
        std::memcpy(Buffer, Entry.Data.data() + Skip, static_cast<size_t>(Length));
        return true;
    }
    return false;
} catch (...) {
    return false;
}

// Compares half-open ranges: an entry of 16 sectors from 100 ends before 116, so a request from
// 116 does not touch it while one from 115 does. After an error the answer is true, because an
// overlap cannot be ruled out then.
bool TDrives::DriveRAMOverlaps(const std::string& Drive, int64_t StartingSector, int64_t SectorCount) const
try {
    std::shared_lock Lock(FLock);
    for (const TDriveRAM& Entry : FDriveRAMs) {
        if (Entry.Drive == Drive && Entry.StartingSector < StartingSector + SectorCount &&
            StartingSector < Entry.StartingSector + Entry.SectorCount)
            return true;
    }
    return false;
} catch (...) {
    return true;
}

bool TDrives::AddDriveRAM(const std::string& Drive, int64_t StartingSector, int64_t SectorCount,
                          uint32_t BytesPerSector)
try {
    // Reads a range from the device and keeps it for GetDriveRAM. False means that nothing was
    // stored, either because the values make no sense, the range is too long, its start is stored
    // already or the read was not complete.
    if (General == nullptr || BytesPerSector == 0 || StartingSector < 0 || SectorCount <= 0 ||
        SectorCount > cMaxDriveRAMSectors)
        return false;
    {
        // The shared lock covers only this look at the entries and is released before the device
        // is read, so that a slow device does not hold up other users of FLock.
        std::shared_lock Lock(FLock);
        for (const TDriveRAM& Entry : FDriveRAMs) {
            // Only the start is compared. That is enough to drop the repeats PreloadDriveRAMs
            // produces when a disk, its volumes and the listed drives begin at the same sector.
            if (Entry.Drive == Drive && Entry.StartingSector <= StartingSector &&
                StartingSector < Entry.StartingSector + Entry.SectorCount)
                return false;
        }
    }
    TDriveRAM Entry;
    Entry.Drive = Drive;
    Entry.StartingSector = StartingSector;
    Entry.SectorCount = SectorCount;
    const int64_t Length = SectorCount * BytesPerSector;
    if (!SetBytesLength(Entry.Data, Length))
        return false;
    // Only a range read whole is kept: a copy of zeros would hide the device from later reads.
    TReadStatus Status;
    const int32_t Read = General->ReadSectors(Drive, StartingSector, SectorCount, Entry.Data.data(),
                                              static_cast<int32_t>(BytesPerSector), &Status);
    if (Read != Length || !Status.Unreadable.empty())
        return false;
    std::unique_lock Lock(FLock);
    FDriveRAMs.push_back(std::move(Entry));
    return true;
} catch (...) {
    return false;
}

void TDrives::ClearDriveRAMs()
{
    std::unique_lock Lock(FLock);
    FDriveRAMs.clear();
}

void TDrives::PreloadDriveRAMs()
{
    PreloadDriveRAMs(*this);
}

// Reads the ranges for the disks and drives of AList into this object's store. RunContainerPasses
// uses it to fill the global list's store from whichever list is being examined. Repeated
// stretches cost no second read, since AddDriveRAM refuses a start it holds already.
void TDrives::PreloadDriveRAMs(const TDrives& AList)
try {
    // The first 16 and the last 256 sectors of a stretch that is longer than each.
    const auto AddRanges = [this](const std::string& AKey, int64_t AStart, int64_t ACount, int32_t ABytesPerSector) {
        // The last test keeps the end of the stretch within int64_t, so that the tail's start can
        // be computed without overflow.
        if (ABytesPerSector <= 0 || AStart < 0 || ACount <= 0 || AStart > INT64_MAX - ACount)
            return;
        // The comparison is strict: a stretch of exactly 16 sectors is not stored. One of 100
        // sectors gets only its head, and one of 300 gets the sectors 0 to 15 and 44 to 299,
        // counted from its start.
        if (ACount > cDriveRAMHeadSectors)
            AddDriveRAM(AKey, AStart, cDriveRAMHeadSectors, static_cast<uint32_t>(ABytesPerSector));
        if (ACount > cDriveRAMTailSectors)
            AddDriveRAM(AKey, AStart + ACount - cDriveRAMTailSectors, cDriveRAMTailSectors,
                        static_cast<uint32_t>(ABytesPerSector));
    };
    for (const TPhysicalDrive& Disk : AList.FPhysicalDrives) {
        if (Disk.BytesPerSector <= 0)
            continue;
        AddRanges(Disk.Drive, 0, Disk.DiskSize / Disk.BytesPerSector, Disk.BytesPerSector);
        for (const TVolume& Volume : Disk.Volumes) {
            // The partition tables give unsigned 64-bit values. What does not fit the signed type
            // would turn negative in the cast, so such an entry is passed over.
            if (Volume.StartingSector > uint64_t(INT64_MAX) || Volume.SectorCount > uint64_t(INT64_MAX))
                continue;
            AddRanges(Disk.Drive, static_cast<int64_t>(Volume.StartingSector), static_cast<int64_t>(Volume.SectorCount),
                      Disk.BytesPerSector);
        }
    }
    for (const TDriveInfo& Drive : AList.List)
        AddRanges(Drive.Drive, Drive.FirstSector, Drive.SectorsCount, AList.GetBytesPerSector(&Drive));
} catch (...) {
}

// Takes out one disk record with the drive's key, the last such entry. Drives that are not
// physical share the key of their disk and are therefore refused, or deleting a partition would
// remove the record of its disk.
void TDrives::RemovePhysicalDrive(const TDriveInfo* ADriveInfo)
try {
    if (ADriveInfo == nullptr || !ADriveInfo->DriveTypes.Contains(dtPhysical))
        return;
    for (size_t I = FPhysicalDrives.size(); I-- > 0;) {
        if (FPhysicalDrives[I].Drive == ADriveInfo->Drive) {
            FPhysicalDrives.erase(FPhysicalDrives.begin() + static_cast<std::ptrdiff_t>(I));
            return;
        }
    }
} catch (...) {
}

// Replaces the numbers in one drive's Volumes by their partners from the pairs. Each entry is
// looked up once, so with the pairs 3 to 4 and 4 to 5 an old 3 becomes 4 and not 5. Numbers
// without a pair stay.
void TDrives::RemapVolumes(int32_t ADriveNumber, const TNumbers& ANumbers)
try {
    TEngineWriteLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return;
    for (int32_t& Volume : List[static_cast<size_t>(ADriveNumber)].Volumes) {
        const auto Pair = std::find_if(ANumbers.begin(), ANumbers.end(),
                                       [Volume](const TNumber& ANumber) { return ANumber.OldNumber == Volume; });
        if (Pair != ANumbers.end())
            Volume = Pair->NewNumber;
    }
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Device keys
// ---------------------------------------------------------------------------------------------

void TDrives::SetPhysicalDriveNode(int32_t ANumber, const std::string& ANode)
try {
    if (ANumber < 0)
        return;
    std::unique_lock Lock(FLock);
    // An empty node is a state of its own: it marks a disk that was known and has gone, which
    // IsForgottenKey looks for.
    FPhysicalDriveNodes[ANumber] = ANode;
} catch (...) {
}

void TDrives::SetVolumeNode(const std::string& ALetter, const std::string& ANode)
try {
    if (ALetter.empty())
        return;
    std::unique_lock Lock(FLock);
    FVolumeNodes[ALetter] = ANode;
} catch (...) {
}

// Admits an image file for reading. The path is kept as it is written, and IsReadablePath compares
// the text, so registration and reading must use the same spelling; Mount uses the canonical path
// for both the record and this call.
bool TDrives::RegisterImagePath(const std::string& APath)
try {
    if (APath.empty())
        return false;
    std::error_code Error;
    const std::filesystem::file_status Status = std::filesystem::status(APath, Error);
    // std::filesystem::status follows links, so a link to an image is accepted while a folder or a
    // path that leads nowhere is not.
    if (Error || !(std::filesystem::is_regular_file(Status) || std::filesystem::is_block_file(Status)))
        return false;
    std::unique_lock Lock(FLock);
    FImagePaths.insert(APath);
    return true;
} catch (...) {
    return false;
}

// Drops the nodes and image paths but not the identities kept by GetDiskNumber and GetVolumeKey. A
// device seen again after this still gets its earlier number or key.
void TDrives::ClearDeviceKeys()
{
    std::unique_lock Lock(FLock);
    FPhysicalDriveNodes.clear();
    FVolumeNodes.clear();
    FImagePaths.clear();
}

// An empty result stands for both a number that was never entered and a disk that has gone.
std::string TDrives::GetPhysicalDriveNode(int32_t ANumber) const
try {
    std::shared_lock Lock(FLock);
    const auto Found = FPhysicalDriveNodes.find(ANumber);
    return Found == FPhysicalDriveNodes.end() ? std::string() : Found->second;
} catch (...) {
    return {};
}

std::string TDrives::GetVolumeNode(const std::string& ALetter) const
try {
    std::shared_lock Lock(FLock);
    const auto Found = FVolumeNodes.find(ALetter);
    return Found == FVolumeNodes.end() ? std::string() : Found->second;
} catch (...) {
    return {};
}

bool TDrives::IsReadablePath(const std::string& APath) const
try {
    // Needed for more than speed: forgotten disks and volumes have empty nodes, so an empty path
    // would match one of them below.
    if (APath.empty())
        return false;
    std::shared_lock Lock(FLock);
    if (FImagePaths.count(APath) != 0)
        return true;
    // The maps are keyed by number and letter, so finding a path means going through the nodes.
    for (const auto& [Number, Node] : FPhysicalDriveNodes) {
        if (Node == APath)
            return true;
    }
    for (const auto& [Letter, Node] : FVolumeNodes) {
        if (Node == APath)
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------

bool TDrives::HasDriveType(int32_t ADriveNumber, TDriveType AType) const
try {
    // The number-based queries below go through here: one read guard, one range check, and false
    // for a number outside the list. The variants that take a record pointer do neither, so their
    // caller has to make sure that the record stays where it is.
    TEngineReadLock Lock;
    return !IsWrongNumber(ADriveNumber) && List[static_cast<size_t>(ADriveNumber)].DriveTypes.Contains(AType);
} catch (...) {
    return false;
}

// Looks for a physical drive that names this number among its volumes. It takes no guard of its
// own; CanCloseDisk and CanFindPartitions call it under theirs.
bool TDrives::IsListedAsVolume(int32_t ADriveNumber) const
{
    for (const TDriveInfo& Drive : List) {
        if (Drive.DriveTypes.Contains(dtPhysical) && Contains(Drive.Volumes, ADriveNumber))
            return true;
    }
    return false;
}

bool TDrives::IsPhysical(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtPhysical);
}

bool TDrives::IsPhysical(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtPhysical);
}

bool TDrives::IsVolume(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtVolume);
}

bool TDrives::IsRemovable(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtRemovable);
}

bool TDrives::IsRemovable(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtRemovable);
}

bool TDrives::IsWSS(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtWSS);
}

bool TDrives::IsWSS(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtWSS);
}

bool TDrives::IsLVM(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtLVM);
}

bool TDrives::IsLVM(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtLVM);
}

bool TDrives::IsRaid(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtRaid);
}

bool TDrives::IsRaid(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtRaid);
}

bool TDrives::IsXRaid(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtXRaid);
}

bool TDrives::IsXRaid(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtXRaid);
}

bool TDrives::IsRaidZ(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtRaidZ);
}

bool TDrives::IsRaidZ(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtRaidZ);
}

bool TDrives::IsFound(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtFound);
}

bool TDrives::IsMounted(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtMounted);
}

bool TDrives::IsMounted(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtMounted);
}

bool TDrives::IsVirtual(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtVirtual);
}

bool TDrives::IsVM(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtVM);
}

bool TDrives::IsVM(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtVM);
}

bool TDrives::IsHidden(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtHidden);
}

bool TDrives::IsHidden(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->DriveTypes.Contains(dtHidden);
}

bool TDrives::IsRaidPhysical(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtPhysical) && HasDriveType(ADriveNumber, dtRaid);
}

bool TDrives::IsRaidVolume(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtVolume) && HasDriveType(ADriveNumber, dtRaid);
}

bool TDrives::IsSubDrive(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(ADriveNumber) && List[static_cast<size_t>(ADriveNumber)].IsSubDrive;
} catch (...) {
    return false;
}

bool TDrives::IsSubDrive(const TDriveInfo* ADriveInfo) const
{
    return ADriveInfo != nullptr && ADriveInfo->IsSubDrive;
}

bool TDrives::IsReally(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(ADriveNumber) && IsReally(&List[static_cast<size_t>(ADriveNumber)]);
} catch (...) {
    return false;
}

bool TDrives::IsReally(const TDriveInfo* ADriveInfo) const
{
    // A real drive is one the system offers by itself, not one assembled, found, mounted or
    // defined here, nor a sub-drive. dtWSS and dtLVM are not in this set, so volumes of those
    // layers without another of these marks count as real.
    constexpr TDriveTypes NotReal = {dtRaid, dtXRaid, dtRaidZ, dtFound, dtMounted, dtVirtual};
    return ADriveInfo != nullptr && !ADriveInfo->IsSubDrive && !ADriveInfo->DriveTypes.Intersects(NotReal);
}

bool TDrives::NeedsFullDiskAccess(int32_t ADriveNumber) const
{
    return FullDiskAccessSupported() && HasDriveType(ADriveNumber, dtNeedsAccess);
}

bool TDrives::HasSubDrives(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(ADriveNumber) && !List[static_cast<size_t>(ADriveNumber)].SubDrives.empty();
} catch (...) {
    return false;
}

bool TDrives::IsParentDriveForSubDrive(int32_t ParentDrive, int32_t SubDrive) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ParentDrive) || IsWrongNumber(SubDrive))
        return false;
    return Contains(List[static_cast<size_t>(ParentDrive)].SubDrives, SubDrive);
} catch (...) {
    return false;
}

// Goes through the whole list, as a sub-drive does not record its parent. The first drive that
// names it is returned, or -1.
int32_t TDrives::GetParentDriveForSubDrive(int32_t SubDrive) const
try {
    TEngineReadLock Lock;
    for (size_t I = 0; I < List.size(); ++I) {
        if (Contains(List[I].SubDrives, SubDrive))
            return static_cast<int32_t>(I);
    }
    return -1;
} catch (...) {
    return -1;
}

// A volume may be named by several disks, so the result is a list. It is in ascending order of the
// drive numbers and empty when no disk names the volume.
std::vector<int32_t> TDrives::GetParentPhysicalDrives(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    std::vector<int32_t> Result;
    if (IsWrongNumber(ADriveNumber))
        return Result;
    for (size_t I = 0; I < List.size(); ++I) {
        if (List[I].DriveTypes.Contains(dtPhysical) && Contains(List[I].Volumes, ADriveNumber))
            Result.push_back(static_cast<int32_t>(I));
    }
    return Result;
} catch (...) {
    return {};
}

// The same search, with pointers to the records as its result. They hold only until the list next
// changes, and no guard is taken, so the caller has to cover both the call and the use of the
// result.
PDrivesInfo TDrives::GetParentPhysicalDrives(const TDriveInfo* VolumeInfo)
try {
    PDrivesInfo Result;
    // The volume is known by the identity of its record, which must then lie in the list.
    if (VolumeInfo == nullptr || List.empty() || VolumeInfo < List.data() || VolumeInfo >= List.data() + List.size())
        return Result;
    const int32_t Number = static_cast<int32_t>(VolumeInfo - List.data());
    for (TDriveInfo& Drive : List) {
        if (Drive.DriveTypes.Contains(dtPhysical) && Contains(Drive.Volumes, Number))
            Result.push_back(&Drive);
    }
    return Result;
} catch (...) {
    return {};
}

std::vector<int32_t> TDrives::GetPhysicalDriveVolumes(int32_t PhysicalDriveNumber, bool CanGetSubDrives) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(PhysicalDriveNumber))
        return {};
    return GetPhysicalDriveVolumes(&List[static_cast<size_t>(PhysicalDriveNumber)], CanGetSubDrives);
} catch (...) {
    return {};
}

// Gives the volumes of a disk and, on request, its sub-drives after them. A drive that is not
// physical gives an empty list, even if it has sub-drives.
std::vector<int32_t> TDrives::GetPhysicalDriveVolumes(const TDriveInfo* PhysicalDrive, bool CanGetSubDrives) const
try {
    std::vector<int32_t> Result;
    if (PhysicalDrive == nullptr || !PhysicalDrive->DriveTypes.Contains(dtPhysical))
        return Result;
    Result = PhysicalDrive->Volumes;
    if (CanGetSubDrives)
        Result.insert(Result.end(), PhysicalDrive->SubDrives.begin(), PhysicalDrive->SubDrives.end());
    return Result;
} catch (...) {
    return {};
}

bool TDrives::IsEmpty(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return true;
    const TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
    // The test is whether the index has entries at all. DeleteParentCluster leaves an entry in
    // place when its last file goes, so a drive can count as not empty although no list in it
    // holds a file.
    return Drive.ParentClusters.empty() && Drive.NTFSInfo.UnknownFirstClusterFiles.empty();
} catch (...) {
    return true;
}

// Counts the partitions to show for a drive, and never gives less than 1. After a full analysis
// the sub-drives without found files are left out and an APFS sub-drive counts its volumes: one
// NTFS sub-drive with files, one APFS with three volumes and files, and one empty one give 4.
// Otherwise it is the plain number of sub-drives.
int32_t TDrives::GetFoundSubDrivesCount(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return 1;
    // An APFS container holds one partition per volume.
    const auto PartitionsOf = [this](int32_t ANumber) -> int64_t {
        const TDriveInfo& Drive = List[static_cast<size_t>(ANumber)];
        if (Drive.FileSystem == fsAPFS)
            return std::max<int64_t>(1, static_cast<int64_t>(Drive.APFSInfo.Volumes.size()));
        return 1;
    };
    const TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
    int64_t Result = 0;
    if (PartRecAnalyseInfo.FullAnalyse) {
        if (Drive.SubDrives.empty()) {
            Result = PartitionsOf(ADriveNumber);
        } else {
            for (int32_t SubDrive : Drive.SubDrives) {
                if (!IsWrongNumber(SubDrive) && !IsEmpty(SubDrive))
                    Result += PartitionsOf(SubDrive);
            }
        }
    } else {
        Result = static_cast<int64_t>(Drive.SubDrives.size());
    }
    return static_cast<int32_t>(std::clamp<int64_t>(Result, 1, INT32_MAX));
} catch (...) {
    return 1;
}

int32_t TDrives::CountRealDrives() const
try {
    TEngineReadLock Lock;
    int32_t Result = 0;
    for (const TDriveInfo& Drive : List) {
        if (IsReally(&Drive))
            ++Result;
    }
    return Result;
} catch (...) {
    return 0;
}

bool TDrives::CanBeAnalysed(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    // Looks at the recognised file system only. The record's CanBeAnalysed field, which the
    // partition search uses to keep sub-drives open, plays no part here.
    return !IsWrongNumber(ADriveNumber) && List[static_cast<size_t>(ADriveNumber)].FileSystem != fsUnknown;
} catch (...) {
    return false;
}

bool TDrives::CanBeSaved(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return false;
    const TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
    return !Drive.DriveTypes.Contains(dtRaidZ) && Drive.SectorsCount > 0;
} catch (...) {
    return false;
}

bool TDrives::CanCloseDisk(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return false;
    const TDriveTypes Types = List[static_cast<size_t>(ADriveNumber)].DriveTypes;
    // A mounted volume goes with the mounted disk that lists it.
    if (Types.Contains(dtMounted))
        return Types.Contains(dtPhysical) || !IsListedAsVolume(ADriveNumber);
    // Besides mounted drives, only what was defined or found here can be closed: virtual
    // partitions, found partitions and assembled arrays. The disks of the system cannot.
    return Types.Contains(dtVirtual) || Types.Contains(dtFound) ||
           (Types.Contains(dtPhysical) && Types.Contains(dtRaid));
} catch (...) {
    return false;
}

bool TDrives::CanFindPartitions(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return false;
    const TDriveTypes Types = List[static_cast<size_t>(ADriveNumber)].DriveTypes;
    // The search can run on a disk or on a partition that a disk names as its volume. Drives of
    // the LVM layer are left out in both cases.
    return !Types.Contains(dtLVM) && (Types.Contains(dtPhysical) || IsListedAsVolume(ADriveNumber));
} catch (...) {
    return false;
}

// ACanEdit is written only for RAID drives and Btrfs, so a caller has to give it a value before
// the call. For Btrfs it is false even when the hook then reports that there is no RAID
// information.
bool TDrives::HasRaidInfo(PDriveInfo ADriveInfo, bool& ACanEdit)
try {
    if (ADriveInfo == nullptr)
        return false;
    if (ADriveInfo->DriveTypes.Contains(dtRaid)) {
        ACanEdit = ADriveInfo->RaidInfo.Manufacturer != rmZFS;
        return true;
    }
    if (ADriveInfo->FileSystem == fsBtrfs) {
        ACanEdit = false;
        const TReaderHooks& Hooks = ReaderHooks[fsBtrfs];
        return Hooks.HasRaidInfo && Hooks.HasRaidInfo(ADriveInfo);
    }
    return false;
} catch (...) {
    return false;
}

bool TDrives::HaveClusters(TFileSystem AFileSystem)
{
    // Relies on the order of the enumeration, in which the file systems that count in clusters
    // come before fsAPFS. A new file system has to be inserted on the proper side of it.
    return AFileSystem < fsAPFS;
}

bool TDrives::HaveBlocks(TFileSystem AFileSystem)
{
    constexpr TFileSystems Blocks = {fsAPFS, fsHFS, fsExt2, fsExt3, fsExt4, fsXFS, fsReiserFS, fsUFS1, fsUFS2};
    return Blocks.Contains(AFileSystem);
}

bool TDrives::HaveClustersOrBlocks(TFileSystem AFileSystem)
{
    return HaveClusters(AFileSystem) || HaveBlocks(AFileSystem);
}

bool TDrives::FilesHaveAttributes(TFileSystem AFileSystem)
{
    constexpr TFileSystems WithAttributes = {fsFAT12, fsFAT16, fsFAT32, fsExFAT, fsNTFS, fsReFS, fsBtrfs, fsZFS};
    return WithAttributes.Contains(AFileSystem);
}

// Finds a sector size that is above zero in every case, so callers may divide by it. The record's
// own value comes first, then the array's, then that of the disk naming the drive as its volume,
// and 512 where none is known. A record outside List, such as one still being built, has no parent
// to ask and gets 512.
int32_t TDrives::GetBytesPerSector(const TDriveInfo* ADriveInfo) const
{
    if (ADriveInfo == nullptr)
        return 512;
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    if (ADriveInfo->DriveTypes.Contains(dtRaid))
        return ADriveInfo->RaidInfo.BytesPerSector > 0 ? ADriveInfo->RaidInfo.BytesPerSector : 512;
    if (ADriveInfo->DriveTypes.Contains(dtPhysical))
        return 512;
    // The parent is found by the identity of the record, which must then lie in the list.
    if (List.empty() || ADriveInfo < List.data() || ADriveInfo >= List.data() + List.size())
        return 512;
    const int32_t Number = static_cast<int32_t>(ADriveInfo - List.data());
    for (const TDriveInfo& Drive : List) {
        if (Drive.DriveTypes.Contains(dtPhysical) && Contains(Drive.Volumes, Number))
            return Drive.BytesPerSector > 0 ? Drive.BytesPerSector : 512;
    }
    return 512;
}

int32_t TDrives::GetBytesPerSector(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return 512;
    return GetBytesPerSector(&List[static_cast<size_t>(ADriveNumber)]);
} catch (...) {
    return 512;
}

// The size in bytes, or 0 when it is unknown or would overflow. If the first attempt gives
// nothing, the geometry is read through GetInfoHook and the product is formed again.
int64_t TDrives::GetSize(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return 0;
    const auto Product = [ADriveInfo]() -> int64_t {
        int64_t Result = 0;
        if (__builtin_mul_overflow(int64_t(ADriveInfo->BytesPerSector), ADriveInfo->SectorsCount, &Result))
            return 0;
        return Result;
    };
    int64_t Result = Product();
    // Reading the geometry changes the record: only the engine's thread does that.
    if (Result <= 0 && GetInfoHook && IsEngineThread()) {
        // When the call comes from the overload with a number, a read guard is still alive here.
        // That works because this branch runs only on the engine thread, whose read guards hold no
        // lock.
        TEngineWriteLock Lock;
        GetInfoHook(ADriveInfo);
        Result = Product();
    }
    return Result > 0 ? Result : 0;
} catch (...) {
    return 0;
}

int64_t TDrives::GetSize(int32_t ADriveNumber)
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return 0;
    return GetSize(&List[static_cast<size_t>(ADriveNumber)]);
} catch (...) {
    return 0;
}

// AResult is written only when the method returns true. Cluster file systems give their stored
// value, block file systems their block size divided by the sector size.
bool TDrives::GetSectorsPerCluster(const TDriveInfo* ADriveInfo, int64_t& AResult) const
try {
    if (ADriveInfo == nullptr)
        return false;
    if (ADriveInfo->DriveTypes.Contains(dtLVM) && ADriveInfo->FileSystem == fsUnknown)
        return false;
    const int64_t B = GetBytesPerSector(ADriveInfo);
    switch (ADriveInfo->FileSystem) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        AResult = ADriveInfo->FATInfo.SectorsPerCluster;
        return true;
    case fsExFAT:
        AResult = ADriveInfo->exFATInfo.SectorsPerCluster;
        return true;
    case fsNTFS:
        AResult = ADriveInfo->NTFSInfo.SectorsPerCluster;
        return true;
    case fsReFS:
        AResult = ADriveInfo->ReFSInfo.SectorsPerCluster;
        return true;
    case fsAPFS:
        // A block of 4096 bytes is 8 sectors of 512. The division drops the rest, so a block
        // smaller than the sector gives 0. B itself cannot be 0, as GetBytesPerSector does not
        // return that.
        AResult = ADriveInfo->APFSInfo.BlockSize / B;
        return true;
    case fsHFS:
        AResult = ADriveInfo->HFSInfo.BlockSize / B;
        return true;
    case fsExt2:
    case fsExt3:
    case fsExt4:
        AResult = ADriveInfo->ExtXInfo.BlockSize / B;
        return true;
    case fsXFS:
        AResult = ADriveInfo->XFSInfo.BlockSize / B;
        return true;
    case fsReiserFS:
        AResult = ADriveInfo->ReiserFSInfo.BlockSize / B;
        return true;
    case fsUFS1:
    case fsUFS2:
        AResult = ADriveInfo->UFSInfo.BlockSize / B;
        return true;
    default:
        return false;
    }
} catch (...) {
    return false;
}

void TDrives::GetSectorsToRead(int64_t AStartingByte, int64_t ABytesCount, uint32_t ABytesPerSector,
                               int64_t& AFirstSector, int64_t& ASectorsCount, uint32_t& AOffset)
{
    // Translates a byte range into whole sectors. 100 bytes from byte 1000 with sectors of 512
    // start in sector 1 at offset 488; 488 + 100 = 588 bytes have to be covered, which takes 2
    // sectors. With a sector size of 0 the three results stay 0.
    AFirstSector = 0;
    ASectorsCount = 0;
    AOffset = 0;
    if (ABytesPerSector == 0)
        return;
    const int64_t S = ABytesPerSector;
    AFirstSector = AStartingByte / S;
    AOffset = static_cast<uint32_t>(AStartingByte % S);
    const int64_t Covered = ABytesCount + static_cast<int64_t>(AOffset);
    ASectorsCount = Covered / S + (Covered % S > 0 ? 1 : 0);
}

int32_t TDrives::GetNumberByPath(const std::string& APath) const
try {
    // The drive part: "c:" of "c:\dir\file", "\\server\share" of a network path.
    std::string DrivePart;
    if (APath.size() >= 2 && APath[1] == ':' && std::isalpha(static_cast<unsigned char>(APath[0])))
        DrivePart = APath.substr(0, 2);
    else if (APath.size() > 2 && (APath.compare(0, 2, "\\\\") == 0 || APath.compare(0, 2, "//") == 0)) {
        // The server name must not be empty, nor the share name. A path that ends with the share
        // has no further separator; substr then takes everything up to the end, so
        // "\\server\share" is found with and without a folder behind it.
        const size_t Server = APath.find_first_of("\\/", 2);
        if (Server != std::string::npos && Server > 2) {
            const size_t Share = APath.find_first_of("\\/", Server + 1);
            if (Share != Server + 1)
                DrivePart = APath.substr(0, Share);
        }
    }
    DrivePart = LowerCaseAscii(DrivePart);
    // DriveLetter is compared without the colon, so "C:\dir" has become "c" by now. A path such as
    // "/home/file" has no drive part and gives -1.
    if (!DrivePart.empty() && DrivePart.back() == ':')
        DrivePart.pop_back();
    if (DrivePart.empty())
        return -1;
    TEngineReadLock Lock;
    for (size_t I = 0; I < List.size(); ++I) {
        if (LowerCaseAscii(List[I].DriveLetter) == DrivePart)
            return static_cast<int32_t>(I);
    }
    return -1;
} catch (...) {
    return -1;
}

std::string TDrives::GetMountPath(const TDriveInfo* ADriveInfo) const
try {
    if (ADriveInfo == nullptr)
        return {};
    // The file system's own record is asked first. Only when it has no usable path does the volume
    // manager's path, further down, get its turn.
    switch (ADriveInfo->FileSystem) {
    case fsExt2:
    case fsExt3:
    case fsExt4:
        if (!IsBlank(ADriveInfo->ExtXInfo.LastMountPath))
            return ADriveInfo->ExtXInfo.LastMountPath;
        break;
    case fsZFS: {
        const TZFSPool& Pool = ADriveInfo->ZFSInfo.Pool;
        if (Pool.Vdevs.empty())
            break;
        // A pool whose first device has no children gives that device's path. With children, the
        // child whose Guid equals that of the pool is the one to name.
        const TZFSVdev& First = Pool.Vdevs.front();
        if (First.Children.empty()) {
            if (!IsBlank(First.Path))
                return First.Path;
        } else if (Pool.Guid != 0) {
            for (const TZFSVdevChild& Child : First.Children) {
                if (Child.Guid == Pool.Guid) {
                    if (!IsBlank(Child.Path))
                        return Child.Path;
                    break;
                }
            }
        }
        break;
    }
    case fsUFS1:
    case fsUFS2:
        if (!IsBlank(ADriveInfo->UFSInfo.Path))
            return ADriveInfo->UFSInfo.Path;
        break;
    case fsVMFS: {
        const TReaderHooks& Hooks = ReaderHooks[fsVMFS];
        if (Hooks.UUIDToString) {
            std::string Path = Hooks.UUIDToString(ADriveInfo->VMFSInfo.VolUUID, false);
            if (!Path.empty())
                return Path;
        }
        break;
    }
    default:
        break;
    }
    if (ADriveInfo->DriveTypes.Contains(dtLVM) && !IsBlank(ADriveInfo->LVMInfo.Path))
        return ADriveInfo->LVMInfo.Path;
    return {};
} catch (...) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// Mounted images
// ---------------------------------------------------------------------------------------------

bool TDrives::CheckMountFile(const std::string& AFileName, std::string& ACanonical)
{
    // Emptied first, so that a refused file leaves no half-set path behind. On success it holds
    // the path under which the image is registered, read and compared.
    ACanonical.clear();
    try {
        // A missing file (links followed) is refused without a word.
        ACanonical = GetCanonicalPath(AFileName);
        if (ACanonical.empty())
            return false;
        const size_t Slash = AFileName.find_last_of('/');
        // Only the last part of the path appears in the messages, taken from the name the user
        // gave and not from the resolved one.
        const std::string Name = Slash == std::string::npos ? AFileName : AFileName.substr(Slash + 1);
        // A folder mounts only when it is a virtual disk's bundle.
        if (MountFileSize(ACanonical) <= 0 && !(MountHooks.IsDiskBundle && MountHooks.IsDiskBundle(ACanonical))) {
            ShowEngineMessage(FormatText(Lang::e_Message[8], {Name}), cDialogWarning, cButtonsOK);
            return false;
        }
        // The same file or device reached by any path is mounted already.
        const int32_t Mounted = GetDriveOfFile(ACanonical);
        if (Mounted >= 0) {
            ShowEngineMessage(FormatText(Lang::e_Message[15], {Name}), cDialogInformation, cButtonsOK);
            if (OnShowMounted)
                OnShowMounted(Mounted);
            return false;
        }
        return true;
    } catch (...) {
        // An error inside the checks lets the mount go on.
        return !ACanonical.empty();
    }
}

// Mounts an image file or device as a drive and returns its number, or -1. The record is built
// outside the list, appended, and, if the image holds a whole disk, followed by its partitions and
// unallocated spaces. An error after the append leaves what was added in the list, and the number
// is still returned.
int32_t TDrives::Mount(const std::string& AFileName, bool CanAddToTreeView)
{
    std::string Path;
    if (!CheckMountFile(AFileName, Path))
        return -1;
    int32_t Number = -1;
    try {
        TDriveInfo Drive;
        ClearInfo(Drive);
        Drive.Drive = Path;
        Drive.Caption = GetMountCaption(AFileName);
        Drive.DriveIcon = StandardIcons.DiskMounted;
        Drive.DriveTypes = {dtMounted};
        // A block device of larger logical sectors counts in those (a disk of 4096-byte sectors
        // places its partitions in them); image files and other devices keep the default.
        const int32_t DeviceBytesPerSector = MountBytesPerSector(Path);
        if (DeviceBytesPerSector > 512 && DeviceBytesPerSector <= 65536 &&
            (DeviceBytesPerSector & (DeviceBytesPerSector - 1)) == 0)
            Drive.BytesPerSector = DeviceBytesPerSector;
        // The size is clamped at 0, because a disk bundle is a folder and passes the check without
        // a positive file size. The virtual-disk hook below gets the record before anything
        // depends on its size.
        Drive.SectorsCount = std::max<int64_t>(0, MountFileSize(Path)) / GetBytesPerSector(&Drive);
        // The device layer reads only the files it was told of.
        RegisterImagePath(Path);
        // Has to follow the registration, since this hook is given the path to look into and the
        // device layer accepts registered files only.
        if (MountHooks.CheckVMDrive)
            MountHooks.CheckVMDrive(Path, &Drive);
        // The check may also read the file system, its volume name and the geometry into the
        // record. The captions and the default values are therefore made after it.
        Drive.DriveTypes.Include(CheckIsPhysical(&Drive) ? dtPhysical : dtVolume);
        const TReaderHooks& Apfs = HookOwner().ReaderHooks[fsAPFS];
        if (Drive.FileSystem == fsAPFS && Apfs.GetCaption)
            Drive.Caption = Apfs.GetCaption(&Drive);
        else if (!Drive.VolumeName.empty() && Drive.Caption.find(Drive.VolumeName) == std::string::npos)
            Drive.Caption = FormatText("%s (%s)", {Drive.Caption, Drive.VolumeName});
        else
            Drive.VolumeName = GetMountCaption(AFileName);
        if (Drive.BytesPerSector < 1)
            Drive.BytesPerSector = 512;
        Drive.DefaultSystem = Drive.FileSystem;
        Drive.DefaultFirstSector = Drive.FirstSector;
        Drive.DefaultBytesPerSector = Drive.BytesPerSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
        {
            // The lock covers the append only. The partitions are added below by methods that lock
            // for themselves and pump messages, which must not happen inside a lock.
            TEngineWriteLock Lock;
            Number = AppendDrive(Drive);
        }
        if (Number < 0)
            return -1;
        // A whole disk: its partitions and unallocated spaces follow it, as for a physical disk.
        TPhysicalDrive Disk;
        if (IsPhysical(Number) && PartitionsInfo != nullptr &&
            PartitionsInfo->GetPhysicalDrive(&List[static_cast<size_t>(Number)], Disk)) {
            // The disk must be in FPhysicalDrives before the gaps are searched, because
            // AddUnallocatedVolumes works with its index there and GetUncoveredRanges gives
            // nothing while the list is empty.
            FPhysicalDrives.push_back(Disk);
            const int32_t DiskIndex = static_cast<int32_t>(FPhysicalDrives.size()) - 1;
            const TDriveTypes Types = List[static_cast<size_t>(Number)].DriveTypes;
            // The partitions are added without a notification. The tree is told about them at the
            // end, when the disk's list of volumes is complete.
            FillDriveByMBR(Disk, Types, false, Number);
            FillDrivesWithoutAccess(Disk, false);
            AddUnallocatedVolumes(Disk, DiskIndex, Types, false, Number);
            TEngineWriteLock Lock;
            // What was appended after the disk belongs to it. With the disk at 4 and a list that
            // has grown to 7 drives, the volumes are 5 and 6.
            for (int32_t Volume = Number + 1; Volume < Count(); ++Volume)
                List[static_cast<size_t>(Number)].Volumes.push_back(Volume);
        }
    } catch (...) {
        // What was added stays.
    }
    if (Number < 0)
        return -1;
    try {
        // The partitions first, the disk last.
        if (CanAddToTreeView && OnAdded) {
            for (int32_t Volume = Number + 1; Volume < Count(); ++Volume)
                OnAdded(Volume);
            OnAdded(Number);
        }
    } catch (...) {
    }
    return Number;
}

// Mounts the files one after another and looks for arrays across them only at the end, since the
// members of one array may come in several images. True means that at least one file was mounted.
bool TDrives::Mount(const std::vector<std::string>& AFileNames)
{
    const int32_t First = Count();
    bool Result = false;
    for (const std::string& FileName : AFileNames) {
        if (Mount(FileName, true) >= 0)
            Result = true;
    }
    RescanMountedContainers(First);
    return Result;
}

// Takes the drives from AFirst on as newly mounted. If one of the layers finds its metadata on
// them, the arrays detected earlier are deleted and the detection runs again over the whole list;
// otherwise nothing is changed.
void TDrives::RescanMountedContainers(int32_t AFirst)
{
    try {
        if (AFirst < 0 || AFirst >= Count())
            return;
        std::vector<int32_t> Mounted;
        for (int32_t Number = AFirst; Number < Count(); ++Number)
            Mounted.push_back(Number);
        // Asked in order; the first that finds metadata ends the questions.
        bool HasMetadata = false;
        for (const auto& Ask : MountHooks.DisksHaveServiceInfo) {
            if (!HasMetadata && Ask)
                HasMetadata = Ask(Mounted);
        }
        if (!HasMetadata)
            return;
    } catch (...) {
        return;
    }
    IsUpdating = true;
    try {
        if (RaidAutodetectHooks.Clear)
            RaidAutodetectHooks.Clear();
        // The arrays that metadata detection found before are found again with the new members.
        std::vector<int32_t> Detected;
        for (int32_t Number = 0; Number < Count(); ++Number) {
            // Collected first and deleted in one call, because deleting inside this loop would
            // shift the numbers it walks through.
            if (List[static_cast<size_t>(Number)].ReceivedType == rtAutodetected)
                Detected.push_back(Number);
        }
        if (!Detected.empty())
            Delete(Detected);
        RunContainerPasses(true);
    } catch (...) {
    }
    ClearDriveRAMs();
    IsUpdating = false;
}

std::string TDrives::GetMountCaption(const std::string& AFileName)
try {
    // The caption is the file name without its folders. "backup.dsk" becomes "backup", while a
    // file named just ".dsk" keeps its name, as nothing would be left of it.
    const size_t Slash = AFileName.find_last_of('/');
    std::string Name = Slash == std::string::npos ? AFileName : AFileName.substr(Slash + 1);
    // The program's own images end in ".dsk", written so; another letter case is kept.
    if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".dsk") == 0)
        Name.resize(Name.size() - 4);
    return Name;
} catch (...) {
    return {};
}

// Gives the path under which the device layer opens a drive, or an empty text when there is none.
// The node of the volume itself is preferred to the key of the disk it lies on.
std::string TDrives::GetDevicePath(const TDriveInfo& ADriveInfo) const
try {
    // A drive assembled from members reads no device of its own.
    constexpr TDriveTypes Assembled = {dtRaid, dtXRaid, dtRaidZ, dtWSS, dtLVM};
    if ((ADriveInfo.DriveTypes & Assembled) != TDriveTypes{})
        return {};
    if (!ADriveInfo.DriveLetter.empty()) {
        std::string Node = GetVolumeNode(ADriveInfo.DriveLetter);
        if (!Node.empty())
            return Node;
    }
    const std::string& Key = ADriveInfo.Drive;
    // The length of the key tells its kind. Four characters or more are a path, accepted only if
    // it starts at the root; shorter ones are a disk number or a volume key. So "12" asks for disk
    // 12, "C" for a volume and "/data/a.dsk" is returned as it stands.
    if (Key.size() >= 4)
        return Key.front() == '/' ? Key : std::string();
    if (!Key.empty() && Key.find_first_not_of("0123456789") == std::string::npos)
        return GetPhysicalDriveNode(std::stoi(Key));
    return GetVolumeNode(Key);
} catch (...) {
    return {};
}

std::string TDrives::GetDriveLetter(const std::string& ADrive)
{
    return ADrive;
}

bool TDrives::IsDiskFAT(const std::string& AFullPath) const
{
    const TFileSystem FileSystem = GetDiskFileSystem(AFullPath);
    return FileSystem == fsFAT12 || FileSystem == fsFAT16 || FileSystem == fsFAT32;
}

// Guesses the file system from the type byte of an MBR entry. The callers use it for partitions
// whose content was not recognised. The values with 1 as their first digit are the hidden variants
// of the FAT types. 0x07 is shared by NTFS and exFAT and is taken as NTFS here.
TFileSystem TDrives::GetFileSystemByPartitionType(uint8_t APartitionType)
{
    switch (APartitionType) {
    case 0x01:
    case 0x11:
        return fsFAT12;
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x14:
    case 0x16:
    case 0x1E:
        return fsFAT16;
    case 0x0B:
    case 0x0C:
    case 0x1B:
    case 0x1C:
        return fsFAT32;
    case 0x07:
        return fsNTFS;
    default:
        return fsUnknown;
    }
}

TPhysicalDrivesByVolume TDrives::GetUncoveredRanges(const TPhysicalDrive& ADrive, int32_t AIndex) const
try {
    // Finds the gaps by repeated passes, without sorting. On a disk of 1000 sectors with volumes
    // at 100 to 299 and 500 to 899, the first round pulls the end to 100, the second takes the gap
    // 0 to 99, the third moves to 300, and so on. The results start at 0, 300 and 900 with 100,
    // 200 and 100 sectors.
    TPhysicalDrivesByVolume Result;
    if (FPhysicalDrives.empty() || ADrive.BytesPerSector <= 0)
        return Result;
    const int64_t Total = ADrive.DiskSize / ADrive.BytesPerSector;
    int64_t Position = 0;
    int64_t End = Total;
    // One round moves the position past a stretch that covers it, or pulls the end of the gap in
    // front of the next stretch, or takes the gap.
    const auto Apply = [&Position, &End, Total](int64_t AFirst, int64_t ACount) {
        int64_t StretchEnd = 0;
        // A damaged record may give a stretch whose end does not fit the type. It then covers
        // everything behind its start.
        if (__builtin_add_overflow(AFirst, ACount, &StretchEnd))
            StretchEnd = INT64_MAX;
        // The position lies inside the stretch, so it jumps to its end. The gap's end goes back to
        // the disk's end, because what was found before belonged to the old position.
        if (AFirst <= Position && Position < StretchEnd) {
            Position = StretchEnd;
            End = Total;
            return true;
        }
        if (Position < AFirst && AFirst < End) {
            End = AFirst;
            return true;
        }
        return false;
    };
    for (int32_t Round = 0; Round < cMaxUncoveredRounds && Position < Total; ++Round) {
        bool Ended = false;
        for (const TDriveInfo& Drive : List) {
            // The physical drive itself spans everything and has to be left out. The other drives
            // count through their device key, whether they came from the system, a partition table
            // or a search.
            if (!Drive.DriveTypes.Contains(dtPhysical) && Drive.Drive == ADrive.Drive &&
                Apply(Drive.FirstSector, Drive.SectorsCount)) {
                Ended = true;
                break;
            }
        }
        // Extents are recorded by the system's disk number. A disk without one, which is marked by
        // a negative number, has none to compare.
        if (!Ended && ADrive.DriveNumber >= 0) {
            for (const TPhysicalDriveByVolume& Extent : FAllPhysicalDrivesByVolume) {
                if (Extent.PhysicalDriveNumber == ADrive.DriveNumber &&
                    Apply(Extent.StartingSector, Extent.SectorsCount)) {
                    Ended = true;
                    break;
                }
            }
        }
        if (!Ended) {
            TPhysicalDriveByVolume Gap;
            // In this result the field holds the index into FPhysicalDrives, not the system's
            // number for the disk as it does in the extents above. AddUnallocatedVolumes relies on
            // that.
            Gap.PhysicalDriveNumber = AIndex;
            Gap.StartingSector = Position;
            Gap.SectorsCount = End - Position;
            Result.push_back(Gap);
            Position = End;
            End = Total;
        }
    }
    return Result;
} catch (...) {
    return {};
}

// ---------------------------------------------------------------------------------------------
// The found-file index of a drive
// ---------------------------------------------------------------------------------------------

void TDrives::AddParentCluster(PDriveInfo ADriveInfo, int64_t Number, int64_t FileIndex)
try {
    if (ADriveInfo == nullptr)
        return;
    TEngineWriteLock Lock;
    // Creates the entry for the cluster on first use. Repeated calls add the file again, as there
    // is no search for duplicates here.
    ADriveInfo->ParentClusters[Number].push_back(FileIndex);
} catch (...) {
}

void TDrives::DeleteParentCluster(PDriveInfo ADriveInfo, int64_t Number, int64_t FileIndex)
try {
    if (ADriveInfo == nullptr)
        return;
    TEngineWriteLock Lock;
    if (Files != nullptr)
        Files->ListedNamesChanged();
    const auto Entry = ADriveInfo->ParentClusters.find(Number);
    if (Entry == ADriveInfo->ParentClusters.end())
        return;
    // From here on the name Files means this entry's list and hides the global object used above.
    TParentFiles& Files = Entry->second;
    const auto Found = std::find(Files.begin(), Files.end(), FileIndex);
    // The entry stays even when its list has become empty. GetFoundPosParentClusters skips such
    // entries.
    if (Found != Files.end())
        Files.erase(Found);
} catch (...) {
}

void TDrives::ClearParentClusters(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return;
    TEngineWriteLock Lock;
    if (Files != nullptr)
        Files->ListedNamesChanged();
    ADriveInfo->ParentClusters.clear();
} catch (...) {
}

// Returns a copy, which stays usable after the index changes. This variant takes no guard, so the
// record must be protected by the caller; the variant with a number does that itself.
std::vector<int64_t> TDrives::GetParentClusters(const TDriveInfo* ADriveInfo, int64_t ANumber) const
try {
    if (ADriveInfo == nullptr)
        return {};
    const auto Entry = ADriveInfo->ParentClusters.find(ANumber);
    if (Entry == ADriveInfo->ParentClusters.end())
        return {};
    return Entry->second;
} catch (...) {
    return {};
}

std::vector<int64_t> TDrives::GetParentClusters(int32_t ADriveNumber, int64_t ANumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return {};
    return GetParentClusters(&List[static_cast<size_t>(ADriveNumber)], ANumber);
} catch (...) {
    return {};
}

std::vector<int64_t> TDrives::GetFoundPosParentClusters(const TDriveInfo* ADriveInfo) const
try {
    std::vector<int64_t> Result;
    if (ADriveInfo == nullptr)
        return Result;
    for (const auto& [Number, Files] : ADriveInfo->ParentClusters) {
        if (!Files.empty())
            Result.push_back(Number);
    }
    return Result;
} catch (...) {
    return {};
}

// Adjusts the index after Count files from aFileNumber on were taken out of the file list. With 10
// and 3, the files 10 to 12 are gone and file 15 becomes 12. Indexes inside the removed range are
// not changed or deleted, so they have to be out of the index before.
void TDrives::MoveParentClusters(int64_t aFileNumber, int32_t Count)
try {
    if (Count <= 0)
        return;
    TEngineWriteLock Lock;
    if (Files != nullptr)
        Files->ListedNamesChanged();
    const int64_t Last = aFileNumber + Count - 1;
    for (TDriveInfo& Drive : List) {
        for (auto& [Number, Files] : Drive.ParentClusters) {
            for (int64_t& Index : Files) {
                if (Index > Last)
                    Index -= Count;
            }
        }
    }
} catch (...) {
}

// Applies a renumbering of the file list to the indexes of the drives. A negative new number means
// that the file is gone, and its entry is dropped.
void TDrives::RemapParentClusters(const TFileCompaction& ACompaction)
try {
    if (ACompaction.Runs().empty())
        return;
    TEngineWriteLock Lock;
    if (Files != nullptr)
        Files->ListedNamesChanged();
    for (TDriveInfo& Drive : List) {
        for (auto& [Number, Files] : Drive.ParentClusters) {
            // The list is compacted in place. Kept never overtakes the reading position, so a
            // value is read before its place is written, and the order of the files stays.
            size_t Kept = 0;
            for (const int64_t Index : Files) {
                const int64_t NewIndex = ACompaction.Remap(Index);
                if (NewIndex >= 0)
                    Files[Kept++] = NewIndex;
            }
            Files.resize(Kept);
        }
    }
} catch (...) {
}

void TDrives::MergeParentClusters(int32_t SourceNumber, int32_t DestNumber)
try {
    TEngineWriteLock Lock;
    if (Files != nullptr)
        Files->ListedNamesChanged();
    if (IsWrongNumber(SourceNumber) || IsWrongNumber(DestNumber) || SourceNumber == DestNumber)
        return;
    const TParentClusters& Source = List[static_cast<size_t>(SourceNumber)].ParentClusters;
    TParentClusters& Dest = List[static_cast<size_t>(DestNumber)].ParentClusters;
    for (const auto& [Number, Files] : Source) {
        if (Files.empty())
            continue;
        TParentFiles& DestFiles = Dest[Number];
        // A sorted copy of what the destination had makes each test a binary search and leaves the
        // order of the real list alone. Merging 9, 12 into 5, 9 gives 5, 9, 12. The copy is not
        // extended meanwhile, so a file the source lists twice is added twice.
        TParentFiles Before = DestFiles;
        std::sort(Before.begin(), Before.end());
        for (const int64_t Index : Files) {
            if (!std::binary_search(Before.begin(), Before.end(), Index))
                DestFiles.push_back(Index);
        }
    }
} catch (...) {
    // The entries merged so far stay merged.
}

// ---------------------------------------------------------------------------------------------
// File-system recognition
// ---------------------------------------------------------------------------------------------

namespace {

// The probe reads 136 sectors: with 512-byte sectors 4 KiB past the largest superblock offset.
constexpr int64_t cProbeSectors = 136;
// Backup locations of the first probe.
constexpr int64_t cFATBackupSector = 6;
constexpr int64_t cExFATBackupSector = 12;
constexpr int64_t cEndSectors = 4;
// The HFS+ alternate volume header lies this many bytes before the volume's end.
constexpr int64_t cHFSAlternateHeaderDistance = 1024;
// VMFS keeps its volume header 1 MiB into the partition.
constexpr int64_t cVMFSHeaderBytes = 1048576;
// Ext's superblock lies 1024 bytes into the volume.
constexpr int64_t cExtSuperblockOffset = 1024;

// One reader may serve a whole family and tell its members apart, which is why the tests below
// work with sets instead of single file systems.
constexpr TFileSystems cFATFamily = {fsFAT12, fsFAT16, fsFAT32};
constexpr TFileSystems cExtFamily = {fsExt2, fsExt3, fsExt4};

// One test of the fixed order: the reader entry that holds it, the family it stands for, the
// superblock offset added when the buffer starts at the drive's start, and the file system found.
struct TRecognitionTest
{
    TFileSystem Entry;
    TFileSystems Family;
    int64_t SuperblockOffset;
};
// The order is part of the result, since the first test that accepts the data ends the search. For
// the ext and FAT families a single row stands for the members.
const TRecognitionTest RecognitionTests[] = {
    {fsAPFS, {fsAPFS}, 0},
    {fsHFS, {fsHFS}, 0},
    {fsExt2, cExtFamily, cExtSuperblockOffset},
    {fsXFS, {fsXFS}, 0},
    {fsBtrfs, {fsBtrfs}, 65536},
    {fsReiserFS, {fsReiserFS}, 65536},
    {fsZFS, {fsZFS}, 16384},
    {fsUFS1, {fsUFS1}, 8192},
    {fsUFS2, {fsUFS2}, 65536},
    {fsVMFS, {fsVMFS}, 0},
    {fsHikvisionFS, {fsHikvisionFS}, 512},
    {fsReFS, {fsReFS}, 0},
    {fsExFAT, {fsExFAT}, 0},
    {fsNTFS, {fsNTFS}, 0},
    {fsFAT12, cFATFamily, 0},
};

constexpr int64_t cMinimumVolumeBytes = 8388608;
constexpr int64_t cMinimumRaidGapSectors = 256;

// At least 8 MiB: sector count times sector size, without overflow.
bool CoversMinimum(int64_t ASectors, int64_t ABytesPerSector)
{
    // The limit is exact: 16384 sectors of 512 bytes pass and 16383 do not. A product too large
    // for the type is certainly above the limit, hence true on overflow.
    int64_t Bytes = 0;
    if (ASectors <= 0 || ABytesPerSector <= 0)
        return false;
    if (__builtin_mul_overflow(ASectors, ABytesPerSector, &Bytes))
        return true;
    return Bytes >= cMinimumVolumeBytes;
}

// Device keys have at most three characters. Longer ones are image paths or the display names of
// arrays, so this length separates the two kinds here and in GetDevicePath.
bool IsShortKey(const std::string& AKey)
{
    return !AKey.empty() && AKey.size() < 4;
}

bool IsDiskKey(const std::string& AKey, int32_t& ANumber)
{
    if (!IsShortKey(AKey) || AKey.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // At most three digits get here, so the conversion cannot overflow.
    ANumber = std::stoi(AKey);
    return true;
}

// The volume keys, one character each while they last: letters from C (A and B read as floppy
// drives), then two characters.
const char cVolumeKeyLetters[] = "CDEFGHIJKLMNOPQRSTUVWXYZcdefghijklmnopqrstuvwxyz";
// The terminating zero is not counted, which leaves 24 capital and 24 small letters, 48 in all.
constexpr int32_t cVolumeKeyLetterCount = sizeof(cVolumeKeyLetters) - 1;
// Disk keys are decimal texts below four characters.
constexpr int32_t cMaxDiskNumber = 999;

} // namespace

// The hook is bound to this object. GetSize calls it for drives whose size is not known, and it
// returns at once for a record that already has a sector size.
TDrives::TDrives()
{
    // A drive of unknown size is read once for its geometry.
    GetInfoHook = [this](PDriveInfo ADriveInfo) { GetInfo(ADriveInfo, false, false); };
}

// Readers register their hooks in the global list. A temporary list has none of its own, so
// recognition and captions ask this owner.
const TDrives& TDrives::HookOwner() const
{
    return Drives != nullptr ? *Drives : *this;
}

// Tests the data at AStart against the known file systems, in the order of the table. AFileSystems
// limits the tests and means no limit when it is empty. AFileSystem is written only when one was
// recognised.
bool TDrives::IsPartition(const TBytes& buf, int64_t AStart, int32_t BytesPerSector, TFileSystem& AFileSystem,
                          bool AddSuperblockOffset, TFileSystems AFileSystems) const
try {
    const TDrives& Owner = HookOwner();
    const int64_t B = BytesPerSector > 0 ? BytesPerSector : 512;
    for (const TRecognitionTest& Test : RecognitionTests) {
        if (!AFileSystems.Empty() && !AFileSystems.Intersects(Test.Family))
            continue;
        // The entry of a family is the first member's that has a test (this runs for every sector
        // of a search: only the family's own bits are looked at).
        const TReaderHooks* Hooks = nullptr;
        TFileSystem Member = Test.Entry;
        // Walks through the set bits from the lowest up: countr_zero gives the number of the file
        // system and Left & (Left - 1) clears its bit. For the ext family Ext2 is tried first,
        // then Ext3 and Ext4, until one has a test.
        for (auto Left = Test.Family.Bits; Left != 0 && Hooks == nullptr; Left &= Left - 1) {
            const auto F = static_cast<uint32_t>(std::countr_zero(Left));
            if (F < cFileSystemCount && Owner.ReaderHooks[F].IsPartition) {
                Hooks = &Owner.ReaderHooks[F];
                Member = static_cast<TFileSystem>(F);
            }
        }
        if (Hooks == nullptr)
            continue;
        // There are two ways to call this. With AddSuperblockOffset the buffer starts at a
        // volume's start, and the distance to the superblock is added. Without it the search has
        // put AStart on the very sector that holds the superblock. Ext then needs the rest inside
        // the sector: 1024 % 512 is 0, but with sectors of 4096 it is 1024.
        int64_t Offset = AStart;
        if (AddSuperblockOffset)
            Offset += Test.SuperblockOffset;
        else if (Test.Entry == fsExt2)
            Offset += cExtSuperblockOffset % B;
        if (!Hooks->IsPartition(buf, Offset))
            continue;
        TFileSystem Found = Member;
        // A shared reader can name the exact member, such as FAT16 instead of FAT12. An answer
        // outside the family is ignored and the member that owned the test stays.
        if (Hooks->GetFileSystem) {
            const TFileSystem Named = Hooks->GetFileSystem(buf, Offset);
            if (Test.Family.Contains(Named))
                Found = Named;
        }
        AFileSystem = Found;
        return true;
    }
    return false;
} catch (...) {
    return false;
}

// Examines the drive S sectors behind its start. With AFirst it treats that place as the volume's
// start and also tries the backup copies. M limits which result is written to the record, but not
// the return value: true means that something was recognised, even if FileSystem stayed as it was.
bool TDrives::ProbeDrive(PDriveInfo ADriveInfo, int64_t S, TFileSystems M, bool AFirst)
{
    const int32_t B = GetBytesPerSector(ADriveInfo);
    TBytes Buffer;
    if (General == nullptr || !SetBytesLength(Buffer, cProbeSectors * B))
        return false;
    int64_t First = 0;
    if (__builtin_add_overflow(ADriveInfo->FirstSector, S, &First))
        return false;
    General->ReadSectors(ADriveInfo, First, cProbeSectors, Buffer.data(), true);
    TFileSystem Found = fsUnknown;
    bool Recognised = IsPartition(Buffer, 0, B, Found, AFirst, {});
    if (!Recognised && AFirst) {
        // The backup locations: each counts only for the file system kept there.
        const auto At = [&](int64_t AOffset, TFileSystems ANamed) {
            // The test is run for all file systems and the result then compared with the expected
            // ones. Data of another file system that happens to lie at a backup location is not
            // counted.
            TFileSystem Named = fsUnknown;
            if (IsPartition(Buffer, AOffset, B, Named, false, {}) && ANamed.Contains(Named)) {
                Found = Named;
                return true;
            }
            return false;
        };
        Recognised = At(cFATBackupSector * B, cFATFamily) || At(cExFATBackupSector * B, {fsExFAT});
        // The buffer is used again for the last four sectors, with its front cleared so that a
        // short read leaves no old data. NTFS and ReFS are looked for in the last sector. For HFS+
        // the test gets the place 2048 bytes before the end, so that a header 1024 bytes further
        // on, as at a volume's start, is the alternate one.
        if (!Recognised && ADriveInfo->SectorsCount >= cEndSectors) {
            std::fill(Buffer.begin(), Buffer.begin() + cEndSectors * B, uint8_t(0));
            General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ADriveInfo->SectorsCount - cEndSectors,
                                 cEndSectors, Buffer.data(), true);
            // The HFS+ alternate header begins 1024 bytes before the end, whatever the sector size.
            Recognised = At((cEndSectors - 1) * B, {fsNTFS, fsReFS}) ||
                         At(cEndSectors * B - 2 * cHFSAlternateHeaderDistance, {fsHFS});
        }
        const TDrives& Owner = HookOwner();
        // These two are asked to look at the drive themselves, as a last attempt when the buffer
        // showed nothing.
        for (TFileSystem OnDrive : {fsBtrfs, fsZFS}) {
            const TReaderHooks& Hooks = Owner.ReaderHooks[OnDrive];
            if (!Recognised && Hooks.IsPartitionOnDrive && Hooks.IsPartitionOnDrive(ADriveInfo, false)) {
                Found = OnDrive;
                Recognised = true;
            }
        }
    }
    if (!Recognised)
        return false;
    // Another file system than the wanted ones is not entered, so a remembered superblock position
    // cannot change the drive to something else.
    if (M.Empty() || M.Contains(Found))
        ADriveInfo->FileSystem = Found;
    return true;
}

// Recognises the file system and lets its reader fill the record. With CanGetIfAnalyzed false a
// record that has a sector size is taken as read, and the answer is true without any access.
// Otherwise true means that a reader accepted the drive.
bool TDrives::GetInfo(PDriveInfo ADriveInfo, bool CanGetIfAnalyzed, bool CanFillClustersUsage)
try {
    if (ADriveInfo == nullptr)
        return false;
    if (!CanGetIfAnalyzed && ADriveInfo->BytesPerSector != 0)
        return true;
    bool Result = false;
    try {
        bool Probed = ProbeDrive(ADriveInfo, 0, {}, true);
        // Places to look at when the normal ones show nothing: superblock positions that the
        // record remembers, and the VMFS header at 1 MiB, which is sector 2048 with sectors of 512
        // bytes. Each counts only for its own file systems. The loop ends at the first hit and
        // passes over positions of 0, which the first probe has covered.
        const struct
        {
            int64_t Sector;
            TFileSystems Accepted;
        } Remembered[] = {
            {ADriveInfo->ExtXInfo.SuperBlockSector, cExtFamily},
            {ADriveInfo->ReiserFSInfo.SuperBlockSector, {fsReiserFS}},
            {ADriveInfo->XFSInfo.SuperBlockSector, {fsXFS}},
            {ADriveInfo->UFSInfo.SuperBlockSector, {fsUFS1, fsUFS2}},
            {cVMFSHeaderBytes / GetBytesPerSector(ADriveInfo), {fsVMFS}},
        };
        for (const auto& Probe : Remembered) {
            if (Probed)
                break;
            if (Probe.Sector > 0)
                Probed = ProbeDrive(ADriveInfo, Probe.Sector, Probe.Accepted, false);
        }
        if (Probed && ADriveInfo->FileSystem != fsUnknown) {
            const TDrives& Owner = HookOwner();
            // The family's reader: the first member's entry that reads drive information.
            const TReaderHooks* Hooks = &Owner.ReaderHooks[ADriveInfo->FileSystem];
            // The request for the cluster usage is passed on for the FAT and ext families only;
            // other readers are called without it.
            bool WithTable = false;
            for (TFileSystems Family : {cFATFamily, cExtFamily}) {
                if (!Family.Contains(ADriveInfo->FileSystem))
                    continue;
                WithTable = CanFillClustersUsage;
                // The reader need not be registered under the exact member that was recognised.
                // The first member of the family with a GetDriveInfo entry serves them all.
                for (uint32_t F = 0; F < cFileSystemCount; ++F) {
                    if (Family.Contains(static_cast<TFileSystem>(F)) && Owner.ReaderHooks[F].GetDriveInfo) {
                        Hooks = &Owner.ReaderHooks[F];
                        break;
                    }
                }
            }
            Result = Hooks->GetDriveInfo && Hooks->GetDriveInfo(ADriveInfo, WithTable);
        }
    } catch (...) {
        Result = false;
    }
    // Done whether or not a reader succeeded. The record then counts as read, and a later call
    // with CanGetIfAnalyzed false does not go to the device again.
    if (ADriveInfo->BytesPerSector <= 0 && ADriveInfo->SectorsCount > 0)
        ADriveInfo->BytesPerSector = GetBytesPerSector(ADriveInfo);
    return Result;
} catch (...) {
    return false;
}

// Decides whether an image holds a whole disk or a single volume. A believable partition table
// makes it a disk. Without one the file system is read from its start, and only when none is
// recognised is it a disk too.
bool TDrives::CheckIsPhysical(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr || PartitionsInfo == nullptr)
        return false;
    const TVolumes Volumes = PartitionsInfo->GetVolumes(ADriveInfo);
    bool Plausible = !Volumes.empty() && ADriveInfo->SectorsCount >= 0;
    uint64_t PreviousEnd = 0;
    for (size_t I = 0; I < Volumes.size() && Plausible; ++I) {
        const TVolume& Volume = Volumes[I];
        // Unsigned addition wraps, and a sum smaller than the start reveals it. The entries must
        // also be in order, not overlap and end within the drive: after one from 2048 with 1000
        // sectors, the next may begin at 3048 but not at 3000.
        const uint64_t End = Volume.StartingSector + Volume.SectorCount;
        Plausible = Volume.StartingSector != 0 && Volume.SectorCount != 0 && End >= Volume.StartingSector &&
                    End <= static_cast<uint64_t>(ADriveInfo->SectorsCount) &&
                    (I == 0 || Volume.StartingSector >= PreviousEnd);
        PreviousEnd = End;
    }
    if (Plausible)
        return true;
    GetInfo(ADriveInfo, false, false);
    return ADriveInfo->FileSystem == fsUnknown;
} catch (...) {
    return false;
}

// Returns iSize bytes from byte iStart of the drive. What lies behind its end is delivered as
// zeros, so the length is as asked for. An empty result means a start outside the drive, a size of
// 0 or a failure.
TBytes TDrives::GetDriveData(PDriveInfo ADriveInfo, int64_t iStart, int64_t iSize)
try {
    if (ADriveInfo == nullptr || General == nullptr)
        return {};
    const int64_t S = ADriveInfo->BytesPerSector;
    if (iStart < 0 || iStart >= GetSize(ADriveInfo) || iSize <= 0 || S <= 0)
        return {};
    const int64_t F = iStart / S;
    // Counts one more sector for an uneven start and one for an uneven length. 100 bytes from byte
    // 1000 give 0 + 1 + 1 = 2 sectors of 512, from sector 1 on. This can be one more than needed
    // but never one too few, whatever the two remainders are.
    int64_t C = iSize / S + (iStart % S > 0 ? 1 : 0) + (iSize % S > 0 ? 1 : 0);
    C = std::min(C, ADriveInfo->SectorsCount - F);
    TBytes Result;
    if (!SetBytesLength(Result, iSize))
        return {};
    std::fill(Result.begin(), Result.end(), uint8_t(0));
    if (C <= 0)
        return Result;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, C * GetBytesPerSector(ADriveInfo)))
        return {};
    General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + F, C, Buffer.data(), true);
    const int64_t Offset = iStart % S;
    // The clamp to the drive's end may leave fewer bytes than asked for, or none behind the
    // offset. Only what is there is copied over the zeros.
    const int64_t Available = std::max<int64_t>(0, static_cast<int64_t>(Buffer.size()) - Offset);
    const int64_t Copied = std::min(iSize, Available);
    if (Copied > 0)
        std::memcpy(Result.data(), Buffer.data() + Offset, static_cast<size_t>(Copied));
    return Result;
} catch (...) {
    return {};
}

TBytes TDrives::GetDriveData(int32_t ADriveNumber, int64_t iStart, int64_t iSize)
{
    if (IsWrongNumber(ADriveNumber))
        return {};
    return GetDriveData(&List[static_cast<size_t>(ADriveNumber)], iStart, iSize);
}

// ---------------------------------------------------------------------------------------------
// Captions
// ---------------------------------------------------------------------------------------------

std::string TDrives::GetDriveTypeCaption(const TDriveInfo* ADriveInfo) const
try {
    if (ADriveInfo == nullptr)
        return {};
    const TDriveTypes Types = ADriveInfo->DriveTypes;
    const bool Jbod = ADriveInfo->RaidInfo.RaidType == rtJbod;
    // A drive may carry several marks, and the first test that fits gives the text. A physical
    // drive that is removable and mounted is called removable, and an array is called an array
    // before anything else.
    if (Types.Contains(dtPhysical)) {
        if (Types.Contains(dtRaid))
            return Jbod ? Lang::e_Raid[5] : Lang::e_Raid[2];
        if (Types.Contains(dtRemovable))
            return Lang::e_Drives[10];
        if (Types.Contains(dtMounted))
            return Lang::e_Drives[11];
        return Lang::e_Drives[9];
    }
    if (!Types.Contains(dtVolume))
        return Lang::e_Drives[12];
    if (ADriveInfo->Drive == "A")
        return Lang::e_Drives[5];
    if (Types.Contains(dtRaid))
        return Jbod ? Lang::e_Raid[7] : Lang::e_Raid[4];
    if (Types.Contains(dtVirtual))
        return Lang::e_Drives[13];
    if (Types.Contains(dtRemovable))
        return Lang::e_Drives[7];
    if (Types.Contains(dtMounted))
        return Lang::e_Drives[8];
    return Lang::e_Drives[6];
} catch (...) {
    return {};
}

std::string TDrives::GetDriveTypeCaption(int32_t ADriveNumber) const
{
    TEngineReadLock Lock;
    return IsWrongNumber(ADriveNumber) ? std::string() : GetDriveTypeCaption(&List[static_cast<size_t>(ADriveNumber)]);
}

std::string TDrives::GetPartitionTypeCaption(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return {};
    const TPartitionTypes Kinds = List[static_cast<size_t>(ADriveNumber)].PartitionType;
    std::string Result;
    // Sets commas only between texts that exist, so a part whose text is empty leaves no gap.
    // Boot, primary and EFI become three parts in that order. LDM, primary and logical exclude
    // each other, with the first one present taken.
    const auto Join = [&Result](const std::string& AText) {
        if (AText.empty())
            return;
        Result = IsBlank(Result) ? AText : FormatText("%s, %s", {Result, AText});
    };
    if (Kinds.Contains(ptBoot))
        Join(Lang::e_Drives[33]);
    if (Kinds.Contains(ptLdmData))
        Join(Lang::e_Drives[24]);
    else if (Kinds.Contains(ptPrimary))
        Join(Lang::e_Drives[34]);
    else if (Kinds.Contains(ptLogical))
        Join(Lang::e_Drives[35]);
    if (Kinds.Contains(ptEFI))
        Join(Lang::e_Drives[36]);
    if (Kinds.Contains(ptRecovery))
        Join(Lang::e_Drives[37]);
    return Result;
} catch (...) {
    return {};
}

std::string TDrives::GetSystemNameBySystem(TFileSystem AFileSystem, bool CanGetUnknown)
try {
    // Indexed by the enumeration's values, so the names have to stay in its order and a new file
    // system needs its entry at the same place.
    static const char* const Names[cFileSystemCount] = {
        "",     "FAT12", "FAT16", "FAT32", "exFAT",    "NTFS", "ReFS", "APFS", "HFS+", "Ext2",
        "Ext3", "Ext4",  "XFS",   "Btrfs", "ReiserFS", "ZFS",  "UFS1", "UFS2", "VMFS", "HikvisionFS"};
    if (AFileSystem == fsUnknown)
        return CanGetUnknown ? Lang::s_Properties[4] : std::string();
    if (static_cast<size_t>(AFileSystem) >= cFileSystemCount)
        return {};
    return Names[AFileSystem];
} catch (...) {
    return {};
}

std::string TDrives::GetSystemNameBySystem(const TDriveInfo* ADriveInfo, bool CanGetUnknown) const
{
    return ADriveInfo == nullptr ? std::string() : GetSystemNameBySystem(ADriveInfo->FileSystem, CanGetUnknown);
}

std::string TDrives::GetSystemNameBySystem(int32_t ADriveNumber, bool CanGetUnknown) const
{
    TEngineReadLock Lock;
    return IsWrongNumber(ADriveNumber) ? std::string()
                                       : GetSystemNameBySystem(&List[static_cast<size_t>(ADriveNumber)], CanGetUnknown);
}

std::string TDrives::GetPhysicalPartitionStyle(const TDriveInfo* ADriveInfo) const
try {
    if (ADriveInfo == nullptr)
        return {};
    // For an array the RAID type is shown in place of a partition style. Other disks are looked up
    // in FPhysicalDrives by their key, and one that has no entry there gets an empty text.
    if (ADriveInfo->DriveTypes.Contains(dtRaid))
        return Raid != nullptr ? Raid->GetType(ADriveInfo->RaidInfo.RaidType, true, false) : std::string();
    for (const TPhysicalDrive& Disk : FPhysicalDrives) {
        if (Disk.Drive != ADriveInfo->Drive)
            continue;
        switch (Disk.PartitionStyle) {
        case cPartitionStyleMBR:
            return "MBR";
        case cPartitionStyleGPT:
            return "GPT";
        case cPartitionStyleAPM:
            return "APM";
        case cPartitionStyleRaw:
            return "RAW";
        default:
            return {};
        }
    }
    return {};
} catch (...) {
    return {};
}

std::string TDrives::GetPhysicalPartitionStyle(int32_t ADriveNumber) const
{
    TEngineReadLock Lock;
    return IsWrongNumber(ADriveNumber) ? std::string()
                                       : GetPhysicalPartitionStyle(&List[static_cast<size_t>(ADriveNumber)]);
}

std::string TDrives::GetRaidName(const TRaidInfo& ARaidInfo, bool AExclusive, int32_t& ARaidCount,
                                 int32_t& AJbodCount) const
try {
    // An array that has a name keeps it. With AExclusive a name already used by a physical array
    // gets a number, as CreateRaidPhysical uses the result as the drive's key. Arrays without a
    // name are numbered by one of the two counters, which go up with each use.
    if (!ARaidInfo.Name.empty()) {
        if (!AExclusive)
            return ARaidInfo.Name;
        const auto Taken = [this](const std::string& AName) {
            return std::any_of(List.begin(), List.end(), [&AName](const TDriveInfo& ADrive) {
                return ADrive.DriveTypes.Contains(dtRaid) && ADrive.DriveTypes.Contains(dtPhysical) &&
                       ADrive.Drive == AName;
            });
        };
        std::string Name = ARaidInfo.Name;
        // If "Array" is taken, "Array 2" and "Array 3" are tried. The list cannot occupy more
        // names than it has drives, so with this bound a free one is reached before the loop gives
        // up.
        for (int64_t Suffix = 2; Taken(Name) && Suffix <= static_cast<int64_t>(List.size()) + 2; ++Suffix)
            Name = FormatText("%s %d", {ARaidInfo.Name, Suffix});
        return Name;
    }
    if (ARaidInfo.RaidType == rtJbod)
        return FormatText(Lang::e_Raid[6], {AJbodCount++});
    return FormatText(Lang::e_Raid[3], {ARaidCount++});
} catch (...) {
    return {};
}

std::string TDrives::AddRaidManufacturer(const TRaidInfo& ARaidInfo, const std::string& AValue) const
try {
    const TRaidAutodetectHooks& Hooks = HookOwner().RaidAutodetectHooks;
    if (ARaidInfo.Manufacturer == rmUnknown || !Hooks.GetName)
        return AValue;
    const std::string Name = Hooks.GetName(ARaidInfo.Manufacturer);
    return Name.empty() ? AValue : FormatText("%s (%s)", {AValue, Name});
} catch (...) {
    return AValue;
}

std::string TDrives::GetVolumeName(const TDriveInfo* ADriveInfo) const
{
    if (ADriveInfo == nullptr)
        return {};
    return ADriveInfo->VolumeName.empty() ? ADriveInfo->Caption : ADriveInfo->VolumeName;
}

std::string TDrives::GetVolumeName(int32_t ADriveNumber) const
{
    TEngineReadLock Lock;
    return IsWrongNumber(ADriveNumber) ? std::string() : GetVolumeName(&List[static_cast<size_t>(ADriveNumber)]);
}

int32_t TDrives::GetViewGroup(int32_t ADriveNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(ADriveNumber))
        return 7;
    const TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
    const TDriveTypes Types = Drive.DriveTypes;
    // The order of the tests sorts a drive with several marks: arrays first, then found, mounted
    // and removable ones. A number outside the list is grouped with the drives that are not
    // volumes.
    if (Types.Contains(dtPhysical) && Types.Contains(dtRaid))
        return 1;
    if (Types.Contains(dtVolume) && Types.Contains(dtRaid))
        return 2;
    if (Types.Contains(dtFound))
        return 6;
    if (Types.Contains(dtMounted))
        return 8;
    if (!Types.Contains(dtVolume))
        return 7;
    if (Types.Contains(dtRemovable))
        return 5;
    if (Drive.ReceivedType == rtBySystem || Drive.ReceivedType == rtBySystemAndMBR)
        return 4;
    return 6;
} catch (...) {
    return 4;
}

// Names the sub-drives of a drive after their file systems. A first pass counts how many there are
// of each group, so that the second can leave the number away where there is only one. Two FAT
// sub-drives and one NTFS sub-drive give FAT with 0, FAT with 1 and NTFS without a number.
void TDrives::UpdateSubDrivesCaptions(int32_t ADriveNumber)
try {
    std::vector<std::pair<int32_t, std::string>> Changed;
    {
        TEngineWriteLock Lock;
        if (IsWrongNumber(ADriveNumber) || List[static_cast<size_t>(ADriveNumber)].SubDrives.empty())
            return;
        struct TCaption
        {
            int32_t Count = 0;
            int32_t Number = 0;
        };
        std::array<TCaption, 20> Captions{};
        // FAT12, FAT16 and FAT32 share one count and one name, and so do the ext and the UFS
        // versions. The value returned is the slot in Captions, for a family the value of one of
        // its members, so no other file system uses it.
        const auto GroupOf = [](TFileSystem AFileSystem, std::string& AName) -> int32_t {
            if (cFATFamily.Contains(AFileSystem)) {
                AName = "FAT";
                return 3;
            }
            if (cExtFamily.Contains(AFileSystem)) {
                AName = "Ext";
                return 9;
            }
            if (AFileSystem == fsUFS1 || AFileSystem == fsUFS2) {
                AName = "UFS";
                return 16;
            }
            AName = GetSystemNameBySystem(AFileSystem, false);
            return static_cast<int32_t>(AFileSystem);
        };
        const std::vector<int32_t> SubDrives = List[static_cast<size_t>(ADriveNumber)].SubDrives;
        for (int32_t SubDrive : SubDrives) {
            if (IsWrongNumber(SubDrive))
                continue;
            std::string Name;
            const int32_t Group = GroupOf(List[static_cast<size_t>(SubDrive)].FileSystem, Name);
            if (Group >= 0 && Group < static_cast<int32_t>(Captions.size()))
                ++Captions[static_cast<size_t>(Group)].Count;
        }
        for (int32_t SubDrive : SubDrives) {
            if (IsWrongNumber(SubDrive))
                continue;
            TDriveInfo& Drive = List[static_cast<size_t>(SubDrive)];
            std::string Name;
            const int32_t Group = GroupOf(Drive.FileSystem, Name);
            std::string Text;
            // A sub-drive without a known file system gets no text. Its DriveLetter becomes empty,
            // and its caption changes only if it has a volume name.
            if (Drive.FileSystem != fsUnknown && Group > 0 && Group < static_cast<int32_t>(Captions.size())) {
                TCaption& Caption = Captions[static_cast<size_t>(Group)];
                if (Drive.FileSystem == fsAPFS)
                    Text = Caption.Count == 1 ? Lang::e_Drives[38] : FormatText(Lang::e_Drives[39], {Caption.Number});
                else if (Caption.Count == 1)
                    Text = FormatText(Lang::e_Drives[14], {Name});
                else
                    Text = FormatText(Lang::e_Drives[15], {Name, std::to_string(Caption.Number)});
                ++Caption.Number;
            }
            Drive.DriveLetter = Text;
            std::string NewCaption = Text;
            if (!Drive.VolumeName.empty())
                NewCaption = Text.empty() ? Drive.VolumeName : FormatText("%s (%s)", {Text, Drive.VolumeName});
            if (!NewCaption.empty()) {
                Drive.Caption = NewCaption;
                // The handlers are called after the lock has been released, with the texts
                // collected here, since a handler may take its time or call back into the list.
                Changed.emplace_back(SubDrive, NewCaption);
            }
        }
    }
    if (OnCaptionChanged) {
        for (const auto& [Number, Caption] : Changed)
            OnCaptionChanged(Number, Caption);
    }
} catch (...) {
}

// Renews the texts after a change of language. The sub-drives are named again in place; for the
// other drives a second list is enumerated, and the captions of matching drives are taken over. A
// drive without a match there keeps its old caption.
void TDrives::UpdateLanguage()
try {
    if (List.empty())
        return;
    for (int32_t I = 0; I < Count(); ++I)
        UpdateSubDrivesCaptions(I);
    ProcessMessages();
    TDrives Fresh;
    try {
        Fresh.Fill();
        for (int32_t I = 0; I < Count(); ++I) {
            for (const TDriveInfo& Candidate : Fresh.List) {
                if (!Same(&List[static_cast<size_t>(I)], &Candidate))
                    continue;
                {
                    // Locked for a single drive at a time. OnCaptionChanged is called after the
                    // guard has gone.
                    TEngineWriteLock Lock;
                    List[static_cast<size_t>(I)].VolumeName = Candidate.VolumeName;
                    List[static_cast<size_t>(I)].Caption = Candidate.Caption;
                }
                if (OnCaptionChanged)
                    OnCaptionChanged(I, Candidate.Caption);
                break;
            }
        }
    } catch (...) {
    }
    Fresh.List.clear();
} catch (...) {
}

std::string TDrives::GetAccessMessage(int32_t ADriveNumber) const
{
    return HasDriveType(ADriveNumber, dtNeedsAccess) ? Lang::e_Message[7] : std::string();
}

// ---------------------------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------------------------

void TDrives::Fill()
try {
    // Builds the list from nothing, in an order the steps depend on. The disks are read first
    // because the volumes are matched with their partitions, the physical drives are added after
    // the volumes because they look up the numbers of these, and the container layers come last
    // because they need the members.
    Clear();
    FillPartitions();
    ProcessMessages();
    const TDrives& Owner = HookOwner();
    if (Owner.RaidAutodetectHooks.Clear)
        Owner.RaidAutodetectHooks.Clear();
    FillVolumes(false);
    AddPhysicalDrives(false);
    RunContainerPasses(false);
    // The steps above add their drives silently. The handlers hear of them only now, when the
    // numbers and the lists of volumes are settled.
    if (!List.empty() && OnAdded) {
        for (int32_t I = 0; I < Count(); ++I)
            OnAdded(I);
    }
} catch (...) {
    // The drives added so far stay.
}

// Runs the container layers over this list. The hooks and the stored sectors belong to the global
// list, also when this list is a temporary one. The first and last sectors of the drives are
// loaded before the passes, so that several layers can look for metadata without reading the
// devices again.
void TDrives::RunContainerPasses(bool CanAddToTreeView)
{
    TDrives& Global = Drives != nullptr ? *Drives : *this;
    try {
        Global.PreloadDriveRAMs(*this);
        // Copied: a pass may change the global list's hooks.
        const std::array<TContainerPassHook, cContainerPassCount> Passes = Global.ContainerPasses;
        for (const TContainerPassHook& Pass : Passes) {
            if (Pass)
                Pass(*this, CanAddToTreeView);
        }
    } catch (...) {
    }
    // Reached after an error as well, because the stored sectors must not outlive the passes: they
    // would hide later changes on the devices.
    Global.ClearDriveRAMs();
}

void TDrives::FillPartitions()
try {
    FPhysicalDrives = PartitionsInfo != nullptr ? PartitionsInfo->GetPhysicalDrives() : TPhysicalDrives();
} catch (...) {
    FPhysicalDrives.clear();
}

void TDrives::FillVolumes(bool CanAddToTreeView)
try {
    FAllPhysicalDrivesByVolume.clear();
    // The numbers in the captions of partitions without a name begin again with each enumeration.
    FNextLocalNumber = 0;
    FNextRemovableNumber = 0;
    FNextSystemNumber = 0;
    if (Drives_Linux == nullptr)
        return;
    TDrivesInfo Volumes = Drives_Linux->GetVolumesBySystem();
    try {
        for (TDriveInfo& Volume : Volumes) {
            PPhysicalDrive Disk = nullptr;
            PVolume Partition = nullptr;
            // A volume that can be traced to a partition of a known disk is described through that
            // disk from now on. One that cannot keeps the system's own description.
            if (Drives_Linux->GetVolumePhysicalDrive(*this, &Volume, Disk, Partition) && Disk != nullptr &&
                Partition != nullptr)
                ApplyPhysicalPartition(Volume, *Disk, *Partition);
            Drives_Linux->UpdateDrive(&Volume);
            // Volumes whose size is still unknown are not listed.
            if (Volume.SectorsCount > 0)
                Add(Volume, CanAddToTreeView);
        }
    } catch (...) {
    }
    // A copy, since the methods called below pump messages and append drives while this loop is
    // running.
    const TPhysicalDrives Disks = FPhysicalDrives;
    for (size_t X = 0; X < Disks.size(); ++X) {
        // The order matters. The gaps are what no listed drive covers, so the partitions from the
        // table and the volumes that cannot be read have to be in the list before the gaps are
        // computed.
        FillDriveByMBR(Disks[X], {}, CanAddToTreeView, -1);
        FillDrivesWithoutAccess(Disks[X], CanAddToTreeView);
        AddUnallocatedVolumes(Disks[X], static_cast<int32_t>(X), {}, CanAddToTreeView, -1);
    }
} catch (...) {
}

void TDrives::ApplyPhysicalPartition(TDriveInfo& AVolume, const TPhysicalDrive& ADrive, const TVolume& APartition)
{
    // From now on the volume is read through its disk, at its own first sector; DriveLetter keeps
    // the volume's key.
    AVolume.Drive = ADrive.Drive;
    AVolume.ReceivedType = rtBySystemAndMBR;
    AVolume.BytesPerSector = ADrive.BytesPerSector;
    AVolume.PartitionType = AVolume.PartitionType | APartition.PartitionType;
    AVolume.FirstSector = static_cast<int64_t>(APartition.StartingSector);
    // The type byte is used only where the content has not been recognised yet. It also becomes
    // the default, before GetInfo reads the partition and may find something better.
    if (ADrive.PartitionStyle == cPartitionStyleMBR && AVolume.FileSystem == fsUnknown) {
        AVolume.FileSystem = GetFileSystemByPartitionType(APartition.MBRRecord.Structure.SystemIndicator);
        AVolume.DefaultSystem = AVolume.FileSystem;
    }
    GetInfo(&AVolume, true, false);
    AdjustVolumeSectorsCount(AVolume, APartition);
    // Set after the correction of the length, so that a reset does not bring the uncorrected
    // values back.
    AVolume.DefaultFirstSector = AVolume.FirstSector;
    AVolume.DefaultBytesPerSector = AVolume.BytesPerSector;
    AVolume.DefaultSectorsCount = AVolume.SectorsCount;
}

// Settles the difference between the length the file system states and that of the partition. An
// unknown length and the ext file systems take the partition's. NTFS takes it only if the backup
// boot sector proves that the volume reaches its end. The others keep their own.
void TDrives::AdjustVolumeSectorsCount(TDriveInfo& AVolume, const TVolume& APartition)
{
    const int64_t PartitionSectors =
        APartition.SectorCount > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(APartition.SectorCount);
    if (AVolume.SectorsCount <= 0) {
        AVolume.SectorsCount = PartitionSectors;
        return;
    }
    if (PartitionSectors == 0)
        return;
    if (cExtFamily.Contains(AVolume.FileSystem)) {
        AVolume.SectorsCount = PartitionSectors;
        return;
    }
    if (AVolume.FileSystem != fsNTFS || General == nullptr)
        return;
    // NTFS counts its sectors without the backup boot sector at the partition's end.
    const TReaderHooks& Ntfs = HookOwner().ReaderHooks[fsNTFS];
    const auto IsBootSector = [&](int64_t ASector) {
        TBytes Sector;
        if (!Ntfs.IsPartition || !SetBytesLength(Sector, GetBytesPerSector(&AVolume)))
            return false;
        General->ReadSectors(&AVolume, ASector, 1, Sector.data(), true);
        return Ntfs.IsPartition(Sector, 0);
    };
    // Suppose a partition of 1000 sectors and an NTFS count of 999. Sector 998, the last one
    // counted, holds no boot sector but sector 999 does, so the length becomes 1000. If neither or
    // both hold one, the count is left alone.
    if (!IsBootSector(AVolume.FirstSector + AVolume.SectorsCount - 1) &&
        IsBootSector(AVolume.FirstSector + PartitionSectors - 1))
        AVolume.SectorsCount = PartitionSectors;
}

void TDrives::AddPhysicalDrives(bool CanAddToTreeView)
try {
    // Numbers only the disks for which no model is known, starting at 1.
    int32_t K = 1;
    const TPhysicalDrives Disks = FPhysicalDrives;
    for (const TPhysicalDrive& Disk : Disks) {
        TDriveInfo Drive;
        ClearInfo(Drive);
        Drive.BytesPerSector = Disk.BytesPerSector;
        Drive.DefaultBytesPerSector = Disk.BytesPerSector;
        if (Disk.BytesPerSector > 0)
            Drive.SectorsCount = Disk.DiskSize / Disk.BytesPerSector;
        std::string Model;
        std::string Serial;
        if (Drives_Linux != nullptr)
            Drives_Linux->GetPhysicalDriveInfo(Disk.Drive, Model, Serial);
        int64_t Size = 0;
        if (__builtin_mul_overflow(int64_t(Drive.BytesPerSector), Drive.SectorsCount, &Size))
            Size = 0;
        // The device node as the user knows it ("/dev/sda") closes the caption.
        int32_t Number = -1;
        std::string Node;
        // Only keys that are disk numbers have a node to show. It is asked of the hook owner, as a
        // temporary list has no nodes of its own.
        if (IsDiskKey(Disk.Drive, Number))
            Node = HookOwner().GetPhysicalDriveNode(Number);
        if (!Model.empty()) {
            Drive.VolumeName = Model;
            Drive.Caption = Node.empty() ? Model : FormatText("%s (%s)", {Model, Node});
        } else {
            Drive.VolumeName = FormatText(Lang::e_Drives[18], {K++});
            const std::string SizeText = GetSizeCaption(Size, 0);
            Drive.Caption = Node.empty() ? FormatText("%s (%s)", {Drive.VolumeName, SizeText})
                                         : FormatText("%s (%s, %s)", {Drive.VolumeName, SizeText, Node});
        }
        Drive.Serial = Serial;
        Drive.Drive = Disk.Drive;
        Drive.DriveLetter = GetDriveLetter(Disk.Drive);
        Drive.DriveTypes = {dtPhysical};
        if (Disk.NeedsAccess)
            Drive.DriveTypes.Include(dtNeedsAccess);
        if (Disk.Removable)
            Drive.DriveTypes.Include(dtRemovable);
        Drive.DriveIcon = Disk.Removable ? StandardIcons.DiskRemovable : StandardIcons.DiskNormal;
        Drive.FileSystem = fsUnknown;
        Drive.DefaultSystem = fsUnknown;
        Drive.FirstSector = 0;
        Drive.DefaultFirstSector = 0;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
        // The volumes of a disk are the drives listed before it with the same key, without
        // physical drives and arrays. That is why the volumes have to be filled in first.
        for (int32_t I = 0; I < Count(); ++I) {
            const TDriveInfo& Other = List[static_cast<size_t>(I)];
            if (Other.Drive == Disk.Drive && !IsPhysical(&Other) && !IsRaid(&Other))
                Drive.Volumes.push_back(I);
        }
        Add(Drive, CanAddToTreeView);
    }
} catch (...) {
}

// Adds the partitions of a disk that may not be read, from what the system knows about them.
// Volumes below 8 MiB and those that start where a drive of this disk is already listed are left
// out.
void TDrives::FillDrivesWithoutAccess(const TPhysicalDrive& ADrive, bool CanAddToTreeView)
try {
    if (!ADrive.NeedsAccess || Drives_Linux == nullptr)
        return;
    for (TDriveInfo& Volume : Drives_Linux->GetKernelVolumes(ADrive)) {
        if (!CoversMinimum(Volume.SectorsCount, ADrive.BytesPerSector))
            continue;
        const bool Listed = std::any_of(List.begin(), List.end(), [&](const TDriveInfo& AOther) {
            return AOther.Drive == ADrive.Drive && AOther.FirstSector == Volume.FirstSector;
        });
        if (!Listed)
            Add(Volume, CanAddToTreeView);
    }
} catch (...) {
}

// Brings the list up to date after a device came or went. A second list is enumerated from scratch
// and compared with this one: drives whose devices have gone are deleted, new ones are added, and
// the drives in both keep their records, their analysis and their found files.
void TDrives::DeviceInserted()
try {
    TDrives Fresh;
    Fresh.FillPartitions();
    ProcessMessages();
    if (RaidAutodetectHooks.Clear)
        RaidAutodetectHooks.Clear();
    Fresh.FillVolumes(true);
    Fresh.AddPhysicalDrives(true);
    Fresh.RunContainerPasses(true);

    // The drives of disks and volumes that went away: their keys name no device any more.
    std::vector<int32_t> Gone;
    for (int32_t I = 0; I < Count(); ++I) {
        // Arrays and volume-manager drives carry a display name, never a device key.
        constexpr TDriveTypes Layered = {dtRaid, dtXRaid, dtRaidZ, dtWSS, dtLVM, dtVM};
        const TDriveInfo& Drive = List[static_cast<size_t>(I)];
        if (!Drive.DriveTypes.Intersects(Layered) && IsForgottenKey(Drive.Drive))
            Gone.push_back(I);
    }
    // The drives go first, in one call that follows the changing numbers. The disk records and
    // extents with forgotten keys come after, by key and not by drive number.
    if (!Gone.empty()) {
        Delete(Gone);
        TEngineWriteLock Lock;
        for (size_t I = FPhysicalDrives.size(); I-- > 0;) {
            if (IsForgottenKey(FPhysicalDrives[I].Drive))
                FPhysicalDrives.erase(FPhysicalDrives.begin() + static_cast<std::ptrdiff_t>(I));
        }
        std::erase_if(FAllPhysicalDrivesByVolume, [this](const TPhysicalDriveByVolume& AExtent) {
            return IsForgottenKey(std::to_string(AExtent.PhysicalDriveNumber));
        });
    }
    // A handle opened before may name a device that has gone, or another one now.
    if (General != nullptr)
        General->CloseReadSectorInfo();

    // The new drives, whatever the count; each real drive of the fresh list is paired with its
    // drive in this list, so that the added drives' Volumes name drives of this list.
    TNumbers Pairs;
    std::vector<int32_t> Added;
    for (int32_t I = 0; I < Fresh.Count(); ++I) {
        TDriveInfo& Candidate = Fresh.List[static_cast<size_t>(I)];
        if (!IsReally(&Candidate))
            continue;
        int32_t Match = -1;
        for (int32_t J = 0; J < Count() && Match < 0; ++J) {
            if (Same(&List[static_cast<size_t>(J)], &Candidate))
                Match = J;
        }
        if (Match < 0) {
            // Match now holds the number in this list. The record still names its volumes by the
            // numbers of the fresh list, which is corrected once all pairs are known.
            Match = Add(Candidate, true);
            if (Match >= 0)
                Added.push_back(Match);
        }
        if (Match >= 0)
            Pairs.push_back({I, Match});
    }
    {
        TEngineWriteLock Lock;
        // Only the drives just added are translated. If the fresh drives 0 and 1 are 7 and 8 here,
        // a new disk with the volumes 0 and 1 gets 7 and 8. Volumes without a partner are dropped,
        // as their numbers would mean other drives in this list.
        for (int32_t Number : Added) {
            std::vector<int32_t> Volumes;
            for (int32_t Volume : List[static_cast<size_t>(Number)].Volumes) {
                const auto Pair = std::find_if(Pairs.begin(), Pairs.end(), [Volume](const TNumber& ANumber) {
                    return ANumber.OldNumber == Volume;
                });
                if (Pair != Pairs.end())
                    Volumes.push_back(Pair->NewNumber);
            }
            List[static_cast<size_t>(Number)].Volumes = Volumes;
        }
        for (const TPhysicalDrive& Disk : Fresh.FPhysicalDrives) {
            if (std::none_of(FPhysicalDrives.begin(), FPhysicalDrives.end(),
                             [&Disk](const TPhysicalDrive& AOld) { return AOld.Drive == Disk.Drive; }))
                FPhysicalDrives.push_back(Disk);
        }
        for (const TPhysicalDriveByVolume& Extent : Fresh.FAllPhysicalDrivesByVolume) {
            const bool Known = std::any_of(FAllPhysicalDrivesByVolume.begin(), FAllPhysicalDrivesByVolume.end(),
                                           [&Extent](const TPhysicalDriveByVolume& AOld) {
                                               return AOld.PhysicalDriveNumber == Extent.PhysicalDriveNumber &&
                                                      AOld.StartingSector == Extent.StartingSector &&
                                                      AOld.SectorsCount == Extent.SectorsCount;
                                           });
            if (!Known)
                FAllPhysicalDrivesByVolume.push_back(Extent);
        }
    }
    Fresh.Clear();
} catch (...) {
}

// Turns a drive listed as a volume into a disk when no file system is recognised at its start but
// a partition table can be read. Its partitions and gaps are appended and become its volumes.
// False leaves the list as it was in the cases tested before the change.
bool TDrives::UpdateLogicalDriveToPhysical(int32_t ADriveNumber, bool CanAddToTreeView)
try {
    if (IsWrongNumber(ADriveNumber) || General == nullptr || PartitionsInfo == nullptr)
        return false;
    TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
    const int32_t B = GetBytesPerSector(&Drive);
    TBytes Buffer;
    if (!SetBytesLength(Buffer, cProbeSectors * B))
        return false;
    General->ReadSectors(&Drive, Drive.FirstSector, cProbeSectors, Buffer.data(), true);
    TFileSystem FileSystem = fsUnknown;
    if (IsPartition(Buffer, 0, B, FileSystem, true, {}))
        return false;
    TPhysicalDrive Disk;
    if (!PartitionsInfo->GetPhysicalDrive(&Drive, Disk))
        return false;
    {
        TEngineWriteLock Lock;
        List[static_cast<size_t>(ADriveNumber)].DriveTypes.Include(dtPhysical);
        List[static_cast<size_t>(ADriveNumber)].DriveTypes.Exclude(dtVolume);
        // As a disk of its own it no longer belongs to the volumes of another drive. Its number
        // stays the same, so the other entries need no correction.
        for (TDriveInfo& Other : List)
            std::erase(Other.Volumes, ADriveNumber);
    }
    if (CanAddToTreeView && OnChangedToPhysical)
        OnChangedToPhysical(ADriveNumber);
    ProcessMessages();
    // The last number before the partitions are added. What comes after it in the list is entered
    // as a volume of this disk below.
    const int32_t Last = Count() - 1;
    const TDriveTypes Types = List[static_cast<size_t>(ADriveNumber)].DriveTypes;
    FPhysicalDrives.push_back(Disk);
    FillDriveByMBR(Disk, Types, CanAddToTreeView, ADriveNumber);
    AddUnallocatedVolumes(Disk, static_cast<int32_t>(FPhysicalDrives.size()) - 1, Types, CanAddToTreeView,
                          ADriveNumber);
    TEngineWriteLock Lock;
    for (int32_t N = Last + 1; N < Count(); ++N)
        List[static_cast<size_t>(ADriveNumber)].Volumes.push_back(N);
    return true;
} catch (...) {
    return false;
}

int32_t TDrives::CreateRaidPhysical(const TRaidInfo& ARaidInfo, bool CanAddToTreeView)
try {
    if (Raid == nullptr)
        return -1;
    TDriveInfo Drive = Raid->GetRaidPhysical(ARaidInfo);
    // The array has no device, so its name serves as its key. It must therefore be unique among
    // the arrays, or the partitions of two arrays would be matched to each other.
    Drive.Drive = GetRaidName(ARaidInfo, true, PhysicalRaidsCount, PhysicalJbodsCount);
    Drive.Caption = AddRaidManufacturer(ARaidInfo, Drive.Drive);
    return Add(Drive, CanAddToTreeView);
} catch (...) {
    return -1;
}

int32_t TDrives::CreateVirtual(int32_t ADriveNumber, int64_t AFirstSector, int64_t ASectorsCount)
try {
    if (IsWrongNumber(ADriveNumber) || NeedsFullDiskAccess(ADriveNumber))
        return -1;
    // A copy of the parent, because Add may move the list while the parent is still needed.
    const TDriveInfo Parent = List[static_cast<size_t>(ADriveNumber)];
    TDriveInfo Drive;
    ClearInfo(Drive);
    Drive.Caption = FormatText(Lang::e_Drives[19], {VirtualPartitionsCount++});
    Drive.Drive = Parent.Drive;
    Drive.DriveTypes = Parent.DriveTypes;
    Drive.DriveTypes.Exclude(dtPhysical);
    Drive.DriveTypes.Include(dtVolume);
    Drive.DriveTypes.Include(dtVirtual);
    Drive.DriveIcon = StandardIcons.DiskNormal;
    Drive.FirstSector = AFirstSector;
    Drive.SectorsCount = ASectorsCount;
    ResetDefaultInfo(Drive);
    // The information of the layers is taken over before GetInfo, since a partition inside an
    // array or a logical volume is read through that layer.
    Drive.WSSInfo = Parent.WSSInfo;
    Drive.LVMInfo = Parent.LVMInfo;
    Drive.VMInfo = Parent.VMInfo;
    Drive.RaidInfo = Parent.RaidInfo;
    Drive.ZFSInfo = Parent.ZFSInfo;
    Drive.VMFSInfo = Parent.VMFSInfo;
    Drive.DefaultRaidInfo = Parent.RaidInfo;
    AllocateMemory(&Drive);
    GetInfo(&Drive, false, false);
    const TReaderHooks& Apfs = HookOwner().ReaderHooks[fsAPFS];
    if (Drive.FileSystem == fsAPFS && Apfs.GetCaption)
        Drive.Caption = Apfs.GetCaption(&Drive);
    else if (!Drive.VolumeName.empty() && Drive.Caption.find(Drive.VolumeName) == std::string::npos)
        Drive.Caption = FormatText("%s (%s)", {Drive.Caption, Drive.VolumeName});
    const int32_t Number = Add(Drive, true);
    // Only a physical parent keeps a list of volumes. Defined inside a volume, the new drive is
    // not entered anywhere.
    if (Number >= 0 && Parent.DriveTypes.Contains(dtPhysical)) {
        TEngineWriteLock Lock;
        List[static_cast<size_t>(ADriveNumber)].Volumes.push_back(Number);
    }
    return Number;
} catch (...) {
    return -1;
}

// Hands the found files of one drive to another and deletes the first. The files and the index
// have to be moved before the deletion, because that takes away the files still assigned to the
// deleted drive.
void TDrives::MoveDriveFiles(int32_t Number, int32_t DestNumber)
try {
    if (IsWrongNumber(Number) || IsWrongNumber(DestNumber) || Number == DestNumber)
        return;
    if (Files != nullptr) {
        TEngineWriteLock Lock;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            TFile& File = Files->List[I];
            if (File.FileInfo.aDriveNumber != Number)
                continue;
            // Entries with a parent cluster of -1 are left behind, unless they are custom folders.
            // They go with the deleted drive.
            if (File.ParentCluster != -1 || Files->IsCustomFolder(static_cast<int64_t>(I)))
                File.FileInfo.aDriveNumber = DestNumber;
        }
    }
    MergeParentClusters(Number, DestNumber);
    Delete(Number);
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Partition volumes and unallocated spaces
// ---------------------------------------------------------------------------------------------

void TDrives::CopyContainerInfo(TDriveInfo& ADrive, int32_t AParentDrive) const
{
    // Parents are optional: the callers pass -1 for a plain disk, and the record then stays as it
    // is.
    if (IsWrongNumber(AParentDrive))
        return;
    const TDriveInfo& Parent = List[static_cast<size_t>(AParentDrive)];
    ADrive.WSSInfo = Parent.WSSInfo;
    ADrive.LVMInfo = Parent.LVMInfo;
    ADrive.VMInfo = Parent.VMInfo;
    ADrive.RaidInfo = Parent.RaidInfo;
    ADrive.DefaultRaidInfo = Parent.RaidInfo;
}

void TDrives::FillDriveByMBR(const TPhysicalDrive& ADrive, TDriveTypes ADriveTypes, bool CanAddToTreeView,
                             int32_t AParentDrive)
try {
    for (const TVolume& Volume : ADrive.Volumes) {
        if (Volume.SectorCount > uint64_t(INT64_MAX) || Volume.StartingSector > uint64_t(INT64_MAX))
            continue;
        const int64_t Start = static_cast<int64_t>(Volume.StartingSector);
        const int64_t Sectors = static_cast<int64_t>(Volume.SectorCount);
        // Partitions below 8 MiB and reserved ones are not shown as drives of their own.
        if (!CoversMinimum(Sectors, ADrive.BytesPerSector) || Volume.PartitionType.Contains(ptReserved))
            continue;
        // A partition may have been listed already as a volume of the system. The match is by disk
        // key and first sector, as the lengths can differ.
        const bool Listed = std::any_of(List.begin(), List.end(), [&](const TDriveInfo& AOther) {
            return AOther.Drive == ADrive.Drive && AOther.FirstSector >= 0 && AOther.FirstSector == Start;
        });
        // A partition that begins where a known extent of a volume begins is part of that volume
        // and gets no entry of its own.
        const bool Extent = std::any_of(FAllPhysicalDrivesByVolume.begin(), FAllPhysicalDrivesByVolume.end(),
                                        [&](const TPhysicalDriveByVolume& AExtent) {
                                            return AExtent.PhysicalDriveNumber >= 0 &&
                                                   AExtent.PhysicalDriveNumber == ADrive.DriveNumber &&
                                                   AExtent.StartingSector >= 0 && AExtent.StartingSector == Start;
                                        });
        if (Listed || Extent) {
            ProcessMessages();
            continue;
        }
        TDriveInfo Drive;
        ClearInfo(Drive);
        Drive.Drive = ADrive.Drive;
        Drive.PartitionType = Volume.PartitionType;
        Drive.ReceivedType = rtByMBR;
        Drive.FirstSector = Start;
        Drive.BytesPerSector = ADrive.BytesPerSector;
        Drive.SectorsCount = Sectors;
        Drive.DriveTypes = ADriveTypes;
        Drive.DriveTypes.Exclude(dtPhysical);
        Drive.DriveTypes.Include(dtVolume);
        // The layer information has to be in place before GetInfo, which reads the partition
        // through its container.
        CopyContainerInfo(Drive, AParentDrive);
        GetInfo(&Drive, true, false);
        const TReaderHooks& Apfs = HookOwner().ReaderHooks[fsAPFS];
        if (Drive.FileSystem == fsAPFS && Apfs.GetCaption)
            Drive.Caption = Apfs.GetCaption(&Drive);
        else if (!Drive.VolumeName.empty())
            Drive.Caption =
                Drive.Caption.empty() ? Drive.VolumeName : FormatText("%s (%s)", {Drive.Caption, Drive.VolumeName});
        SetVolumeCaption(Drive, ADrive, Volume.PartitionType);
        const int32_t Number = Add(Drive, CanAddToTreeView);
        if (Number >= 0) {
            TEngineWriteLock Lock;
            TDriveInfo& Stored = List[static_cast<size_t>(Number)];
            // When no file system could be read, the type byte of an MBR entry decides. The
            // defaults are taken after this, so they include the guess.
            if (Stored.FileSystem == fsUnknown && ADrive.PartitionStyle == cPartitionStyleMBR)
                Stored.FileSystem = GetFileSystemByPartitionType(Volume.MBRRecord.Structure.SystemIndicator);
            Stored.DefaultSystem = Stored.FileSystem;
            Stored.DefaultFirstSector = Stored.FirstSector;
            Stored.DefaultBytesPerSector = Stored.BytesPerSector;
            Stored.DefaultSectorsCount = Stored.SectorsCount;
        }
        ProcessMessages();
    }
} catch (...) {
}

// Gives a partition its icon, its removable mark and, if it has none yet, a caption. Each kind has
// its own counter, which advances only when a caption is made from it, so the numbers shown have
// no holes.
void TDrives::SetVolumeCaption(TDriveInfo& ADriveInfo, const TPhysicalDrive& ADrive, TPartitionTypes AKinds)
{
    const bool Uncaptioned = ADriveInfo.Caption.empty() && !ADriveInfo.DriveTypes.Contains(dtHidden);
    const TReaderHooks& Apfs = HookOwner().ReaderHooks[fsAPFS];
    if (ADrive.Removable) {
        ADriveInfo.DriveTypes.Include(dtRemovable);
        ADriveInfo.DriveIcon = StandardIcons.DiskRemovable;
        if (Uncaptioned)
            ADriveInfo.Caption = FormatText(Lang::e_Drives[17], {FNextRemovableNumber++});
        return;
    }
    ADriveInfo.DriveIcon = StandardIcons.DiskNormal;
    if (!Uncaptioned)
        return;
    if (AKinds.Contains(ptEFI) || AKinds.Contains(ptRecovery))
        ADriveInfo.Caption = FormatText(Lang::e_Drives[32], {FNextSystemNumber++});
    else if (ADriveInfo.FileSystem == fsAPFS && Apfs.GetCaption)
        ADriveInfo.Caption = Apfs.GetCaption(&ADriveInfo);
    else
        ADriveInfo.Caption = FormatText(Lang::e_Drives[16], {FNextLocalNumber++});
}

void TDrives::AddUnallocatedVolumes(const TPhysicalDrive& ADrive, int32_t ADriveIndex, TDriveTypes ADriveTypes,
                                    bool CanAddToTreeView, int32_t AParentDrive)
try {
    for (const TPhysicalDriveByVolume& Gap : GetUncoveredRanges(ADrive, ADriveIndex)) {
        // The field is an index into FPhysicalDrives here. It is tested in each round, because
        // adding a volume pumps messages and the list of disks may be shorter afterwards.
        if (Gap.PhysicalDriveNumber < 0 || Gap.PhysicalDriveNumber >= static_cast<int32_t>(FPhysicalDrives.size()))
            continue;
        const TPhysicalDrive Disk = FPhysicalDrives[static_cast<size_t>(Gap.PhysicalDriveNumber)];
        AddUnallocatedVolume(Disk, Gap.StartingSector, Gap.SectorsCount, ADriveTypes, CanAddToTreeView, AParentDrive);
    }
} catch (...) {
}

// Adds the drive or drives that fill one gap of a disk. If a file system is recognised at its
// start, that volume is added and the rest is examined again; otherwise the whole gap becomes one
// unallocated space. Gaps or rests below 8 MiB are not listed.
void TDrives::AddUnallocatedVolume(const TPhysicalDrive& ADrive, int64_t AStart, int64_t ACount,
                                   TDriveTypes ADriveTypes, bool CanAddToTreeView, int32_t AParentDrive)
try {
    // The rest of a gap after a volume recognised at its start is examined again, in a loop: a
    // gap holds at most as many volumes as it has sectors.
    while (ACount > 0 && CoversMinimum(ACount, ADrive.BytesPerSector)) {
        TDriveInfo Drive;
        ClearInfo(Drive);
        Drive.Drive = ADrive.Drive;
        Drive.DriveTypes = ADriveTypes;
        Drive.DriveTypes.Exclude(dtPhysical);
        Drive.DriveTypes.Include(dtVolume);
        if (ADrive.NeedsAccess)
            Drive.DriveTypes.Include(dtNeedsAccess);
        if (ADrive.Removable)
            Drive.DriveTypes.Include(dtRemovable);
        Drive.DriveIcon = ADrive.Removable ? StandardIcons.DiskRemovable : StandardIcons.DiskNormal;
        Drive.FirstSector = AStart;
        Drive.BytesPerSector = ADrive.BytesPerSector;
        Drive.SectorsCount = ACount;
        CopyContainerInfo(Drive, AParentDrive);
        if (GetInfo(&Drive, true, false)) {
            Drive.ReceivedType = rtByMBR;
            SetVolumeCaption(Drive, ADrive, {});
            if (!Drive.VolumeName.empty())
                Drive.Caption = FormatText("%s (%s)", {Drive.Caption, Drive.VolumeName});
        } else {
            Drive.ReceivedType = rtByUnallocatedSpace;
            Drive.Caption = FormatText(Lang::e_Drives[23], {UnallocatedCount++});
        }
        Drive.DefaultSystem = Drive.FileSystem;
        Drive.DefaultFirstSector = Drive.FirstSector;
        Drive.DefaultBytesPerSector = Drive.BytesPerSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
        // With a gap of 1000000 sectors and a recognised volume of 400000, the next round starts
        // 400000 sectors further with 600000 left. A volume that fills the gap, or one without a
        // length, ends the loop.
        const int64_t Sectors = Drive.SectorsCount;
        Add(Drive, CanAddToTreeView);
        if (Sectors <= 0 || Sectors >= ACount)
            break;
        AStart += Sectors;
        ACount -= Sectors;
    }
} catch (...) {
}

// Completes the partitions of an assembled disk with the spaces between them. APartitions is
// sorted by first sector and the gaps are put in between, so it describes the disk from start to
// end. A gap has to exceed 256 sectors and to reach 8 MiB.
void TDrives::AddUnallocatedSpaces(const TDriveInfo* APhysicalDrive, TDrivesInfo& APartitions)
try {
    if (APhysicalDrive == nullptr)
        return;
    // Equal starts keep their order.
    std::stable_sort(APartitions.begin(), APartitions.end(),
                     [](const TDriveInfo& A, const TDriveInfo& B) { return A.FirstSector < B.FirstSector; });
    int32_t Counter = 0;
    const int64_t B = GetBytesPerSector(APhysicalDrive);
    const auto Insert = [&](int64_t AStart, int64_t ACount, std::ptrdiff_t APosition) {
        if (!CoversMinimum(ACount, B))
            return false;
        TDriveInfo Gap;
        // The gap begins as a copy of the disk in its default state and then gets its own place,
        // length and caption, so it keeps the disk's key and layer information.
        CopyInfo(*APhysicalDrive, Gap);
        Gap.DriveTypes.Exclude(dtPhysical);
        Gap.DriveTypes.Include(dtVolume);
        Gap.DriveIcon = IsRemovable(APhysicalDrive) ? StandardIcons.DiskRemovable : StandardIcons.DiskNormal;
        Gap.Caption = FormatText(Lang::e_Drives[23], {Counter++});
        Gap.ReceivedType = rtByUnallocatedSpace;
        Gap.FirstSector = AStart;
        Gap.SectorsCount = ACount;
        Gap.RaidInfo.Status = rsUnknown;
        SetDefaultInfo(Gap);
        GetInfo(&Gap, false, false);
        Gap.DefaultSystem = Gap.FileSystem;
        if (APosition < 0)
            APartitions.push_back(Gap);
        else
            APartitions.insert(APartitions.begin() + APosition, Gap);
        return true;
    };
    // The end of the previous partition. With partitions of 20000 sectors at 2048 and a second at
    // 50000, sectors of 512 bytes, the first 2048 sectors are too small for an entry. From 22048
    // on there are 27952 sectors, about 14 MB, which are inserted.
    int64_t C = 0;
    for (size_t I = 0; I < APartitions.size(); ++I) {
        const int64_t Difference = APartitions[I].FirstSector - C;
        if (Difference > cMinimumRaidGapSectors && Insert(C, Difference, static_cast<std::ptrdiff_t>(I)))
            ++I;
        C = APartitions[I].FirstSector + APartitions[I].SectorsCount;
    }
    const int64_t Rest = APhysicalDrive->SectorsCount - C;
    if (Rest > cMinimumRaidGapSectors)
        Insert(C, Rest, -1);
} catch (...) {
}

// Adds a partition of an assembled disk and enters it among the parent's volumes. Named partitions
// and unallocated spaces are numbered separately, and only the former advance the caller's
// ADiskNumber.
int32_t TDrives::CreateVolume(TDriveInfo& ADriveInfo, int32_t AParentDriveNumber, int32_t& ADiskNumber,
                              bool CanAddToTreeView)
try {
    if (IsWrongNumber(AParentDriveNumber))
        return -1;
    // Copied as a text, since adding the drive may move the parent's record.
    const std::string ParentDrive = List[static_cast<size_t>(AParentDriveNumber)].Drive;
    if (ADriveInfo.ReceivedType == rtByUnallocatedSpace)
        ADriveInfo.Caption = FormatText(Lang::e_Drives[23], {UnallocatedCount++});
    else
        ADriveInfo.Caption = FormatText(Lang::e_Drives[22], {ParentDrive, std::to_string(ADiskNumber++)});
    ADriveInfo.Drive = ParentDrive;
    GetInfo(&ADriveInfo, true, false);
    SetDefaultInfo(ADriveInfo);
    const TReaderHooks& Apfs = HookOwner().ReaderHooks[fsAPFS];
    if (ADriveInfo.FileSystem == fsAPFS && Apfs.GetCaption)
        ADriveInfo.Caption = Apfs.GetCaption(&ADriveInfo);
    else if (!ADriveInfo.VolumeName.empty())
        ADriveInfo.Caption = FormatText("%s (%s)", {ADriveInfo.Caption, ADriveInfo.VolumeName});
    const int32_t Number = Add(ADriveInfo, CanAddToTreeView);
    if (Number >= 0 && !IsWrongNumber(AParentDriveNumber)) {
        TEngineWriteLock Lock;
        List[static_cast<size_t>(AParentDriveNumber)].Volumes.push_back(Number);
    }
    return Number;
} catch (...) {
    return -1;
}

int32_t TDrives::CreateRaidVolume(TDriveInfo& ADriveInfo, int32_t AParentDriveNumber, int32_t& ADiskNumber,
                                  bool CanAddToTreeView)
try {
    // Set before the call so that the volume already carries it when its content is read. Same
    // later uses it to compare arrays.
    ADriveInfo.DefaultRaidInfo = ADriveInfo.RaidInfo;
    return CreateVolume(ADriveInfo, AParentDriveNumber, ADiskNumber, CanAddToTreeView);
} catch (...) {
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Stable device keys
// ---------------------------------------------------------------------------------------------

int32_t TDrives::GetDiskNumber(const std::string& AIdentity)
try {
    // An exclusive lock, although most calls only look up: a new identity is entered in the same
    // step, and two threads must not get the same number.
    std::unique_lock Lock(FLock);
    const auto Found = FDiskIdentities.find(AIdentity);
    if (Found != FDiskIdentities.end())
        return Found->second;
    // The number becomes the disk's key as text and has to stay below four characters to be told
    // from a path. At the limit new disks are refused, while those already known still get their
    // number.
    if (FNextDiskNumber > cMaxDiskNumber)
        return -1;
    FDiskIdentities[AIdentity] = FNextDiskNumber;
    return FNextDiskNumber++;
} catch (...) {
    return -1;
}

std::string TDrives::GetVolumeKey(const std::string& AIdentity)
try {
    std::unique_lock Lock(FLock);
    const auto Found = FVolumeIdentities.find(AIdentity);
    if (Found != FVolumeIdentities.end())
        return Found->second;
    const int32_t Index = FNextVolumeKey;
    std::string Key;
    // The first 48 volumes get one letter. Index 48 gives 48 / 48 - 1 = 0 and 48 % 48 = 0, hence
    // "CC", and 49 gives "CD". The last possible index is 2351, which is "zz". After that the
    // result is empty and the counter stays.
    if (Index < cVolumeKeyLetterCount)
        Key = std::string(1, cVolumeKeyLetters[Index]);
    else if (Index < cVolumeKeyLetterCount * (cVolumeKeyLetterCount + 1))
        Key = std::string{cVolumeKeyLetters[Index / cVolumeKeyLetterCount - 1],
                          cVolumeKeyLetters[Index % cVolumeKeyLetterCount]};
    else
        return {};
    ++FNextVolumeKey;
    FVolumeIdentities[AIdentity] = Key;
    return Key;
} catch (...) {
    return {};
}

// Marks disks that are no longer present by emptying their nodes. The entries themselves are kept,
// as IsForgottenKey must be able to tell a disk that has gone from a number that was never
// entered.
void TDrives::ForgetDisksExcept(const std::set<int32_t>& ALiveNumbers)
try {
    std::unique_lock Lock(FLock);
    for (auto& [Number, Node] : FPhysicalDriveNodes) {
        if (ALiveNumbers.count(Number) == 0)
            Node.clear();
    }
} catch (...) {
}

void TDrives::ForgetVolumesExcept(const std::set<std::string>& ALiveKeys)
try {
    std::unique_lock Lock(FLock);
    for (auto& [Key, Node] : FVolumeNodes) {
        if (ALiveKeys.count(Key) == 0)
            Node.clear();
    }
} catch (...) {
}

int32_t TDrives::GetPhysicalDriveNumberOfNode(const std::string& ANode) const
try {
    std::shared_lock Lock(FLock);
    for (const auto& [Number, Node] : FPhysicalDriveNodes) {
        // Forgotten disks have empty nodes and are skipped, or an empty ANode would name the first
        // of them.
        if (!Node.empty() && Node == ANode)
            return Number;
    }
    return -1;
} catch (...) {
    return -1;
}

// True only for a key that was once entered and whose node has been emptied since. Unknown keys,
// image paths and other long keys give false, so DeviceInserted does not delete drives that never
// had a node.
bool TDrives::IsForgottenKey(const std::string& AKey) const
try {
    int32_t Number = -1;
    std::shared_lock Lock(FLock);
    if (IsDiskKey(AKey, Number)) {
        const auto Found = FPhysicalDriveNodes.find(Number);
        return Found != FPhysicalDriveNodes.end() && Found->second.empty();
    }
    if (!IsShortKey(AKey))
        return false;
    const auto Found = FVolumeNodes.find(AKey);
    return Found != FVolumeNodes.end() && Found->second.empty();
} catch (...) {
    return false;
}

// ---------------------------------------------------------------------------------------------
// Found-partition bookkeeping of the partition search
// ---------------------------------------------------------------------------------------------

namespace {

// A partition found by a search is at least 10 MiB.
constexpr int64_t cMinimumFoundBytes = 10485760;
// The FAT placeholder is FAT32 on drives above 2 GiB (in KiB).
constexpr double cFAT32DriveKiB = 2097152.0;
// FAT32 keeps a backup boot sector 6 sectors in, exFAT a backup boot region 12 sectors in.
constexpr int64_t cFATBackupDistance = 6;
constexpr int64_t cExFATBackupDistance = 12;
// Boot-sector fields the candidate tests read.
constexpr int64_t cBootBytesPerSector = 11;
constexpr int64_t cBootSectorsPerCluster = 13;
constexpr int64_t cFATTotalSectors16 = 19;
constexpr int64_t cFATTotalSectors32 = 32;
constexpr int64_t cExFATVolumeLength = 72;
constexpr int64_t cExFATBytesPerSectorShift = 108;
constexpr int64_t cExFATSectorsPerClusterShift = 109;
constexpr int64_t cNTFSTotalSectors = 40;
constexpr int64_t cNTFSMFTCluster = 48;
// The sectors of a found volume past the drive that still count as the drive itself.
constexpr int64_t cSameDriveSlack = 1024;
constexpr TFileSystems cPartRecFATFamily = {fsFAT12, fsFAT16, fsFAT32};
constexpr TFileSystems cPartRecExtFamily = {fsExt2, fsExt3, fsExt4};

// The file systems each search type adds to the new-partition test.
TFileSystems FileSystemsOfType(TPartRecAnalyseType AType);

} // namespace

// Gives the type of search that covers a file system, which is also the index of its entry in
// PartRecHooks. Types from atDeep on are not looked at; atDeep is the answer for a file system
// that no type covers.
TPartRecAnalyseType TypeOfFileSystem(TFileSystem AFileSystem)
{
    for (uint32_t T = 0; T < uint32_t(atDeep); ++T) {
        const auto Type = static_cast<TPartRecAnalyseType>(T);
        if (FileSystemsOfType(Type).Contains(AFileSystem))
            return Type;
    }
    return atDeep;
}

namespace {

TFileSystems FileSystemsOfType(TPartRecAnalyseType AType)
{
    switch (AType) {
    case atFAT:
        return cPartRecFATFamily;
    case atExFAT:
        return {fsExFAT};
    case atNTFS:
        return {fsNTFS};
    case atReFS:
        return {fsReFS};
    case atAPFS:
        return {fsAPFS};
    case atHFS:
        return {fsHFS};
    case atExtX:
        return cPartRecExtFamily;
    case atXFS:
        return {fsXFS};
    case atBtrfs:
        return {fsBtrfs};
    case atReiserFS:
        return {fsReiserFS};
    case atZFS:
        return {fsZFS};
    case atUFS:
        return {fsUFS1, fsUFS2};
    case atVMFS:
        return {fsVMFS};
    case atHikvision:
        return {fsHikvisionFS};
    // A type without file systems of its own, such as the deep search, adds nothing to the set.
    default:
        return {};
    }
}

// Sector count times sector size is at least 10 MiB, without overflow.
bool CoversFoundMinimum(int64_t ASectors, int64_t ABytesPerSector)
{
    int64_t Bytes = 0;
    // One test handles three cases: values of 0 or below give false, a product too large gives
    // true, and the rest goes on to the comparison. 20480 sectors of 512 bytes are exactly enough.
    if (ASectors <= 0 || ABytesPerSector <= 0 || __builtin_mul_overflow(ASectors, ABytesPerSector, &Bytes))
        return ASectors > 0 && ABytesPerSector > 0;
    return Bytes >= cMinimumFoundBytes;
}

// Computes the cluster size to be stored as the default, from the file system's structure. Unlike
// GetSectorsPerCluster it takes no part in finding a parent's sector size but falls back to 512,
// and a file system without a case keeps its stored default.
int64_t DefaultSectorsPerClusterOf(const TDriveInfo& ADrive)
{
    const int64_t B = ADrive.BytesPerSector > 0 ? ADrive.BytesPerSector : 512;
    switch (ADrive.FileSystem) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        return ADrive.FATInfo.SectorsPerCluster;
    case fsExFAT:
        return ADrive.exFATInfo.SectorsPerCluster;
    case fsNTFS:
        return ADrive.NTFSInfo.SectorsPerCluster;
    case fsReFS:
        return ADrive.ReFSInfo.SectorsPerCluster;
    case fsAPFS:
        return ADrive.APFSInfo.BlockSize / B;
    case fsHFS:
        return ADrive.HFSInfo.BlockSize / B;
    case fsExt2:
    case fsExt3:
    case fsExt4:
        return ADrive.ExtXInfo.BlockSize / B;
    case fsXFS:
        return ADrive.XFSInfo.BlockSize / B;
    case fsReiserFS:
        return ADrive.ReiserFSInfo.BlockSize / B;
    case fsUFS1:
    case fsUFS2:
        return ADrive.UFSInfo.BlockSize / B;
    default:
        return ADrive.DefaultSectorsPerCluster;
    }
}

} // namespace

// Prepares the record of a new partition search on a drive: its listed volumes, no candidates yet,
// and the kind of FAT to assume where nothing has named one.
void TDrives::PartRecClearInfo(int32_t aDriveNumber)
try {
    PartRecInfo.MainDrive = aDriveNumber;
    PartRecInfo.Volumes = GetPhysicalDriveVolumes(aDriveNumber, false);
    PartRecInfo.FoundDrives.clear();
    const int64_t Size = GetSize(aDriveNumber);
    // The limit is 2 GiB, written in KiB. A drive of 1 GiB has 1048576 KiB and gets FAT16, one of
    // 4 GiB gets FAT32, as does one of unknown size.
    PartRecInfo.DefaultFATSystem =
        (Size == 0 || static_cast<double>(Size) / 1024.0 > cFAT32DriveKiB) ? fsFAT32 : fsFAT16;
    PartRecInfo.LastNTFSFileIsSystem = false;
} catch (...) {
    NoteAnalyseFailure();
}

// Readies the readers of the chosen types and collects their file systems in AFileSystems. FAT,
// exFAT and NTFS also get a placeholder sub-drive at once, into which their finds go until a
// partition is known. For the two that have a hook, it runs before the placeholder is added.
void TDrives::PartRecDoBeforeAnalyse(int32_t ADriveNumber, TFileSystems& AFileSystems)
try {
    AFileSystems = {};
    const TPartRecAnalyseTypes Types = PartRecAnalyseInfo.AnalyseTypes;
    if (Types.Contains(atDeep) && AllFS != nullptr)
        AllFS->DoBeforeDeepAnalyse(ADriveNumber);
    if (Types.Contains(atFAT)) {
        AFileSystems = AFileSystems | FileSystemsOfType(atFAT);
        PartRecAddSubdrive(ADriveNumber, PartRecInfo.DefaultFATSystem);
    }
    if (Types.Contains(atExFAT)) {
        AFileSystems = AFileSystems | FileSystemsOfType(atExFAT);
        if (PartRecHooks[atExFAT].DoBeforeAnalyse)
            PartRecHooks[atExFAT].DoBeforeAnalyse();
        PartRecAddSubdrive(ADriveNumber, fsExFAT);
    }
    if (Types.Contains(atNTFS)) {
        AFileSystems = AFileSystems | FileSystemsOfType(atNTFS);
        if (PartRecHooks[atNTFS].DoBeforeAnalyse)
            PartRecHooks[atNTFS].DoBeforeAnalyse();
        PartRecAddSubdrive(ADriveNumber, fsNTFS);
    }
    // Covers the remaining types by their order in the enumeration. A new type has to lie between
    // these two to be prepared here.
    for (uint32_t T = uint32_t(atReFS); T <= uint32_t(atHikvision); ++T) {
        const auto Type = static_cast<TPartRecAnalyseType>(T);
        if (!Types.Contains(Type))
            continue;
        AFileSystems = AFileSystems | FileSystemsOfType(Type);
        if (PartRecHooks[T].DoBeforeAnalyse)
            PartRecHooks[T].DoBeforeAnalyse();
    }
} catch (...) {
    // A reader not prepared: the search is not complete.
    NoteAnalyseFailure();
}

// Adds a sub-drive set to one file system, open for the search and known to the file list. It
// starts with the parent's extent; the exact position is entered later by
// PartRecCheckForExistPartition or PartRecApplyFoundDriveInfoToDrive. Returns -1 on failure.
int32_t TDrives::PartRecAddSubdrive(int32_t AParentDrive, TFileSystem AFileSystem)
try {
    if (IsWrongNumber(AParentDrive))
        return -1;
    const int32_t N = AddSubdrive(AParentDrive, List[static_cast<size_t>(AParentDrive)].DriveIcon);
    // AddSubdrive pumps messages and calls a handler, either of which may change the list. Both
    // numbers are therefore tested again.
    if (IsWrongNumber(N) || IsWrongNumber(AParentDrive))
        return -1;
    {
        TEngineWriteLock Lock;
        TDriveInfo& Sub = List[static_cast<size_t>(N)];
        const TDriveInfo& Parent = List[static_cast<size_t>(AParentDrive)];
        Sub.FileSystem = AFileSystem;
        Sub.DefaultSystem = AFileSystem;
        Sub.DriveTypes = Parent.DriveTypes;
        Sub.DriveTypes.Exclude(dtPhysical);
        Sub.DriveTypes.Include(dtVolume);
        CopyContainerInfo(Sub, AParentDrive);
        Sub.CanBeAnalysed = true;
    }
    if (Files != nullptr)
        Files->DoBeforeAnalyse(N);
    return N;
} catch (...) {
    NoteAnalyseFailure();
    return -1;
}

// Gives a sub-drive the place and structure of a candidate and removes the candidate, so that it
// cannot be used twice. The defaults are taken from the result.
void TDrives::PartRecApplyFoundDriveInfoToDrive(int32_t ADriveNumber, int32_t AFoundDriveNumber)
try {
    if (IsWrongNumber(ADriveNumber) || AFoundDriveNumber < 0 ||
        AFoundDriveNumber >= static_cast<int32_t>(PartRecInfo.FoundDrives.size()))
        return;
    TEngineWriteLock Lock;
    TDriveInfo& N = List[static_cast<size_t>(ADriveNumber)];
    TDriveInfo& F = PartRecInfo.FoundDrives[static_cast<size_t>(AFoundDriveNumber)];
    N.FileSystem = F.FileSystem;
    N.FirstSector = F.FirstSector;
    N.BytesPerSector = F.BytesPerSector;
    N.SectorsCount = F.SectorsCount;
    N.aFreeSize = F.aFreeSize;
    N.VolumeName = F.VolumeName;
    N.WSSInfo = F.WSSInfo;
    N.LVMInfo = F.LVMInfo;
    N.VMInfo = F.VMInfo;
    N.RaidInfo = F.RaidInfo;
    CopySystemsInfo(F, N);
    N.DefaultSystem = N.FileSystem;
    N.DefaultFirstSector = N.FirstSector;
    N.DefaultBytesPerSector = N.BytesPerSector;
    N.DefaultSectorsCount = N.SectorsCount;
    N.DefaultSectorsPerCluster = DefaultSectorsPerClusterOf(N);
    N.CanBeAnalysed = true;
    // The candidates behind the removed one move down by one, so an index taken before this call
    // may no longer fit.
    PartRecInfo.FoundDrives.erase(PartRecInfo.FoundDrives.begin() + AFoundDriveNumber);
} catch (...) {
    NoteAnalyseFailure();
}

void TDrives::PartRecCheckForExistPartition(int32_t ADriveNumber, int64_t ASectorNumber, const TBytes&, int64_t)
try {
    // Looks whether a known volume begins at the sector being searched, and if so opens FAT, exFAT
    // and NTFS sub-drives for it. Sector 0 is left out, as the drive itself begins there and has
    // its placeholders already.
    if (ASectorNumber == 0 || PartRecInfo.Volumes.empty() || IsWrongNumber(ADriveNumber))
        return;
    const int64_t P = List[static_cast<size_t>(ADriveNumber)].FirstSector + ASectorNumber;
    // The volumes by their first sectors, sorted once per list of volumes: this runs for every
    // sector of the search.
    if (FPartRecVolumesIndexed != PartRecInfo.Volumes) {
        FPartRecVolumesIndexed = PartRecInfo.Volumes;
        FPartRecVolumeStarts.clear();
        for (const int32_t Volume : PartRecInfo.Volumes) {
            // Pairs of first sector and volume number, so that the lookup below is a binary search
            // instead of a walk through the volumes.
            if (!IsWrongNumber(Volume))
                FPartRecVolumeStarts.emplace_back(List[static_cast<size_t>(Volume)].FirstSector, Volume);
        }
        // The first volume of the list wins where two start alike.
        std::stable_sort(FPartRecVolumeStarts.begin(), FPartRecVolumeStarts.end(),
                         [](const auto& A, const auto& B) { return A.first < B.first; });
    }
    const auto Hit = std::lower_bound(FPartRecVolumeStarts.begin(), FPartRecVolumeStarts.end(), P,
                                      [](const auto& A, int64_t B) { return A.first < B; });
    // The index may be older than the records: the list of volumes can be unchanged while a number
    // now belongs to another drive. The start is compared with the record once more before the hit
    // is used.
    if (Hit == FPartRecVolumeStarts.end() || Hit->first != P || IsWrongNumber(Hit->second) ||
        List[static_cast<size_t>(Hit->second)].FirstSector != P)
        return;
    const int32_t V = Hit->second;
    const TPartRecAnalyseTypes Types = PartRecAnalyseInfo.AnalyseTypes;
    // The empty placeholders of the inner drive: FAT (of the default kind), exFAT, NTFS.
    int32_t Picked[3] = {-1, -1, -1};
    const TFileSystem Kinds[3] = {PartRecInfo.DefaultFATSystem, fsExFAT, fsNTFS};
    // Works on a copy of the sub-drive numbers and picks sub-drives without files, which can be
    // given a new position without taking anything away from earlier finds.
    for (const int32_t S : std::vector<int32_t>(List[static_cast<size_t>(ADriveNumber)].SubDrives)) {
        if (IsWrongNumber(S) || !IsEmpty(S))
            continue;
        for (int32_t K = 0; K < 3; ++K) {
            if (List[static_cast<size_t>(S)].FileSystem == Kinds[K])
                Picked[K] = S;
        }
        if (Picked[0] >= 0 && Picked[1] >= 0 && Picked[2] >= 0)
            break;
    }
    const TPartRecAnalyseType TypeOf[3] = {atFAT, atExFAT, atNTFS};
    for (int32_t K = 0; K < 3; ++K) {
        if (!Types.Contains(TypeOf[K]))
            continue;
        int32_t S = Picked[K];
        // There is no unused placeholder of this kind, so a new one is created.
        if (S < 0)
            S = PartRecAddSubdrive(ADriveNumber, Kinds[K]);
        if (IsWrongNumber(S) || IsWrongNumber(V))
            continue;
        {
            TEngineWriteLock Lock;
            TDriveInfo& Sub = List[static_cast<size_t>(S)];
            const TDriveInfo& Volume = List[static_cast<size_t>(V)];
            Sub.FileSystem = Kinds[K];
            Sub.DefaultSystem = Kinds[K];
            Sub.WSSInfo = Volume.WSSInfo;
            Sub.LVMInfo = Volume.LVMInfo;
            Sub.VMInfo = Volume.VMInfo;
            Sub.RaidInfo = Volume.RaidInfo;
            Sub.DefaultRaidInfo = Volume.RaidInfo;
            // The sub-drive now covers exactly the known volume and is read through the volume's
            // layers. What the readers find from here on is placed relative to this start.
            Sub.FirstSector = P;
            Sub.SectorsCount = Volume.SectorsCount;
            Sub.DefaultFirstSector = P;
            Sub.DefaultSectorsCount = Volume.SectorsCount;
        }
        const TPartRecHooks& Hooks = PartRecHooks[TypeOf[K]];
        if (Hooks.DriveAdded)
            Hooks.DriveAdded(S);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Tells whether the search already holds a partition of this file system at this absolute sector,
// as a sub-drive or as a candidate. Both lists are walked from the end, where the latest finds
// are.
bool TDrives::PartRecIsKnown(int32_t AInnerDrive, int64_t AFirstSector, TFileSystem AFileSystem) const
{
    if (!IsWrongNumber(AInnerDrive)) {
        const std::vector<int32_t>& SubDrives = List[static_cast<size_t>(AInnerDrive)].SubDrives;
        for (auto It = SubDrives.rbegin(); It != SubDrives.rend(); ++It) {
            if (IsWrongNumber(*It))
                continue;
            const TDriveInfo& Sub = List[static_cast<size_t>(*It)];
            if (Sub.FirstSector == AFirstSector && Sub.FileSystem == AFileSystem)
                return true;
        }
    }
    for (auto It = PartRecInfo.FoundDrives.rbegin(); It != PartRecInfo.FoundDrives.rend(); ++It) {
        if (It->FirstSector == AFirstSector && It->FileSystem == AFileSystem)
            return true;
    }
    return false;
}

// Starts a candidate from scratch, with the searched drive's key, sector size and layer
// information. It gets no position or length, which the caller and the readers determine.
void TDrives::PartRecSetupCandidate(const TDriveInfo& AInner, TDriveInfo& ACandidate, TFileSystem AFileSystem) const
{
    ACandidate = TDriveInfo();
    ACandidate.Drive = AInner.Drive;
    ACandidate.DriveTypes = AInner.DriveTypes;
    ACandidate.DriveTypes.Exclude(dtPhysical);
    ACandidate.DriveTypes.Include(dtVolume);
    ACandidate.FileSystem = AFileSystem;
    ACandidate.DefaultSystem = AFileSystem;
    ACandidate.BytesPerSector = AInner.BytesPerSector;
    ACandidate.WSSInfo = AInner.WSSInfo;
    ACandidate.LVMInfo = AInner.LVMInfo;
    ACandidate.VMInfo = AInner.VMInfo;
    ACandidate.RaidInfo = AInner.RaidInfo;
    ACandidate.DefaultRaidInfo = AInner.RaidInfo;
}

// The sub-drive of AInner of file system AFileSystem that starts at AFirstSector, from the last.
static int32_t LastKnownSubDrive(const TDrives& ADrives, int32_t AInner, int64_t AFirstSector, TFileSystem AFileSystem)
{
    const std::vector<int32_t>& SubDrives = ADrives.List[static_cast<size_t>(AInner)].SubDrives;
    for (auto It = SubDrives.rbegin(); It != SubDrives.rend(); ++It) {
        if (ADrives.IsWrongNumber(*It))
            continue;
        const TDriveInfo& Sub = ADrives.List[static_cast<size_t>(*It)];
        if (Sub.FirstSector == AFirstSector && Sub.FileSystem == AFileSystem)
            return *It;
    }
    return -1;
}

bool TDrives::PartRecTestCandidate(int32_t I, int64_t R, const TBytes& buf, int64_t AStart, TDriveInfo& C,
                                   const TFileSystems&)
{
    // A copy, because the hooks called below may change the list under a reference.
    const TDriveInfo Inner = List[static_cast<size_t>(I)];
    const TFileSystem FS = C.FileSystem;
    const auto U = [&](int64_t AOffset, int64_t ACount) { return GetUIntFromBytes(buf, AStart + AOffset, ACount); };
    const TPartRecAnalyseType Type = TypeOfFileSystem(FS);
    const TPartRecHooks& Hooks = PartRecHooks[Type];
    // The boot sector of a volume the search holds already: at the drive's start it is that
    // sub-drive's own, which is read now.
    const auto KnownBootSector = [&]() {
        if (!PartRecIsKnown(I, C.FirstSector, FS))
            return false;
        // Only at the drive's own start is the known sub-drive passed to the hook. Elsewhere a
        // repeat is just refused.
        if (R == 0) {
            const int32_t Sub = LastKnownSubDrive(*this, I, C.FirstSector, FS);
            if (Sub >= 0 && Hooks.DriveAdded)
                Hooks.DriveAdded(Sub);
        }
        return true;
    };
    switch (FS) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32: {
        // Six sectors behind a known volume lies its backup boot sector. With a volume at 2048, a
        // hit at 2054 leads back to 2048 and is refused instead of becoming a second partition.
        if (KnownBootSector() || PartRecIsKnown(I, C.FirstSector - cFATBackupDistance, FS))
            return false;
        const uint64_t Small = U(cFATTotalSectors16, 2);
        const uint64_t Large = U(cFATTotalSectors32, 4);
        // The sector count stands in the 16-bit field or in the 32-bit one. Both filled or both
        // empty means that this is no valid boot sector, and for the rest the sum is the one that
        // is set.
        if ((Small != 0) == (Large != 0))
            return false;
        C.SectorsCount = static_cast<int64_t>(Small + Large);
        if (U(cBootBytesPerSector, 2) == 0 || U(cBootSectorsPerCluster, 1) == 0)
            return false;
        const TReaderHooks& Reader = ReaderHooks[FS];
        return Reader.GetDriveInfo && Reader.GetDriveInfo(&C, true);
    }
    case fsExFAT: {
        if (KnownBootSector() || PartRecIsKnown(I, C.FirstSector - cExFATBackupDistance, FS))
            return false;
        const uint64_t Length = U(cExFATVolumeLength, 8);
        // The field is unsigned and could turn negative in SectorsCount.
        if (Length > uint64_t(INT64_MAX))
            return false;
        C.SectorsCount = static_cast<int64_t>(Length);
        if (U(cExFATBytesPerSectorShift, 1) == 0 || U(cExFATSectorsPerClusterShift, 1) == 0)
            return false;
        const TReaderHooks& Reader = ReaderHooks[fsExFAT];
        return Reader.GetDriveInfo && Reader.GetDriveInfo(&C, false);
    }
    case fsNTFS: {
        if (KnownBootSector())
            return false;
        const uint64_t Total = U(cNTFSTotalSectors, 8);
        if (Total > uint64_t(INT64_MAX))
            return false;
        C.SectorsCount = static_cast<int64_t>(Total);
        if (U(cBootBytesPerSector, 2) == 0 || U(cBootSectorsPerCluster, 1) == 0)
            return false;
        // A boot sector whose volume information cannot be read is still a candidate.
        const TReaderHooks& Reader = ReaderHooks[fsNTFS];
        if (Reader.GetDriveInfo)
            Reader.GetDriveInfo(&C, false);
        return true;
    }
    case fsExt2:
    case fsExt3:
    case fsExt4: {
        bool Copy = false;
        if (!Hooks.ReadCandidate || !Hooks.ReadCandidate(C, buf, AStart, false, Copy))
            return false;
        // The reader computes the start from the superblock, which may be a copy further inside. A
        // result before the searched drive cannot belong to it.
        if (C.FirstSector < Inner.FirstSector || PartRecIsKnown(I, C.FirstSector, C.FileSystem))
            return false;
        // A volume carries several copies of its superblock. The hook recognises them as the same
        // volume even when their computed starts differ, and the candidate is dropped if a
        // sub-drive or an earlier candidate matches.
        if (Hooks.IsSameDrives) {
            const std::vector<int32_t> SubDrives = List[static_cast<size_t>(I)].SubDrives;
            for (auto It = SubDrives.rbegin(); It != SubDrives.rend(); ++It) {
                if (!IsWrongNumber(*It) && Hooks.IsSameDrives(&List[static_cast<size_t>(*It)], &C))
                    return false;
            }
            for (auto It = PartRecInfo.FoundDrives.rbegin(); It != PartRecInfo.FoundDrives.rend(); ++It) {
                if (Hooks.IsSameDrives(&*It, &C))
                    return false;
            }
        }
        return true;
    }
    default: {
        // The readers that place their volumes themselves: not at a start held already, then
        // not at the start their structure gives.
        if (PartRecIsKnown(I, C.FirstSector, FS))
            return false;
        bool Copy = false;
        if (!Hooks.ReadCandidate || !Hooks.ReadCandidate(C, buf, AStart, false, Copy))
            return false;
        // Reading may have moved the start or changed the file system, so the question is asked
        // again with the final values.
        return !PartRecIsKnown(I, C.FirstSector, C.FileSystem);
    }
    }
}

// Called with a sector of the search, it recognises a partition that starts or is described there
// and stores it as a candidate. Candidates stay outside the drive list until
// PartRecApplyFoundDriveInfoToDrive takes them over. Finds below 10 MiB are dropped.
void TDrives::PartRecCheckForNewPartition(int32_t ADriveNumber, int64_t ASectorNumber, const TBytes& buf,
                                          int64_t AStart, const TFileSystems& AFileSystems)
try {
    if (IsWrongNumber(ADriveNumber))
        return;
    const TDriveInfo& Inner = List[static_cast<size_t>(ADriveNumber)];
    TFileSystem FS = fsUnknown;
    if (!IsPartition(buf, AStart, GetBytesPerSector(&Inner), FS, false, AFileSystems))
        return;
    TDriveInfo C;
    PartRecSetupCandidate(Inner, C, FS);
    C.FirstSector = Inner.FirstSector + ASectorNumber;
    bool Result = false;
    try {
        // An error in one candidate is noted, as the result may be incomplete, and only this
        // candidate is lost.
        Result = PartRecTestCandidate(ADriveNumber, ASectorNumber, buf, AStart, C, AFileSystems);
    } catch (...) {
        NoteAnalyseFailure();
        Result = false;
    }
    if (!Result || IsWrongNumber(ADriveNumber))
        return;
    if (!CoversFoundMinimum(C.SectorsCount, GetBytesPerSector(&List[static_cast<size_t>(ADriveNumber)])))
        return;
    PartRecInfo.FoundDrives.push_back(std::move(C));
} catch (...) {
    NoteAnalyseFailure();
}

namespace {

// The kinds of sub-drive of which the search keeps one open: bit K stands for cOpenKinds[K].
const TFileSystems cOpenKinds[3] = {cPartRecFATFamily, {fsExFAT}, {fsNTFS}};

// Bit 0 stands for FAT, bit 1 for exFAT and bit 2 for NTFS. Other file systems give 0, since no
// placeholder is kept open for them.
uint32_t OpenKindsOf(const TDriveInfo& ADrive)
{
    uint32_t Bits = 0;
    for (uint32_t K = 0; K < 3; ++K)
        Bits |= cOpenKinds[K].Contains(ADrive.FileSystem) ? 1u << K : 0u;
    return Bits;
}

} // namespace

// Collects the open sub-drives with two summaries: the earliest sector at which one of them ends
// and the kinds that are represented. PartRecCheckSubDrivesForEnd can then decide from two
// comparisons that a sector changes nothing.
const TPartRecOpenSubDrives& TDrives::PartRecBuildOpenSubDrives(int32_t ADriveNumber)
{
    TPartRecOpenSubDrives& Index = FPartRecOpen;
    const size_t SubDriveCount =
        IsWrongNumber(ADriveNumber) ? 0 : List[static_cast<size_t>(ADriveNumber)].SubDrives.size();
    // The drive, the change counter and the number of sub-drives describe the state the index was
    // built from, so that a later difference shows it to be out of date.
    Index.Drive = ADriveNumber;
    Index.Changes = EngineChanges();
    Index.SubDriveCount = SubDriveCount;
    Index.Open.clear();
    Index.FirstEnd = INT64_MAX;
    Index.OpenKinds = 0;
    if (IsWrongNumber(ADriveNumber))
        return Index;
    for (const int32_t S : List[static_cast<size_t>(ADriveNumber)].SubDrives) {
        if (IsWrongNumber(S) || !List[static_cast<size_t>(S)].CanBeAnalysed)
            continue;
        const TDriveInfo& Sub = List[static_cast<size_t>(S)];
        Index.Open.push_back(S);
        Index.OpenKinds |= OpenKindsOf(Sub);
        // A sub-drive whose end does not fit the type cannot be reached by the search and does not
        // lower FirstEnd. With no sub-drive at all FirstEnd stays at the maximum.
        int64_t End = INT64_MAX;
        if (!__builtin_add_overflow(Sub.FirstSector, Sub.SectorsCount, &End))
            Index.FirstEnd = std::min(Index.FirstEnd, End);
    }
    return Index;
}

int32_t TDrives::PartRecFoundCount(TPartRecAnalyseType AType)
{
    const TDrivesInfo& Found = PartRecInfo.FoundDrives;
    // The counts are made again when the candidates changed in number or in storage, or when the
    // engine changed in between. The last test matters when one candidate was removed and another
    // added: size and storage may then be as before, but the removal takes the write lock.
    if (Found.size() != FPartRecFoundCountedSize || Found.data() != FPartRecFoundCountedData ||
        EngineChanges() != FPartRecFoundCountedChanges) {
        FPartRecFoundCounts.fill(0);
        for (const TDriveInfo& Candidate : Found) {
            const TPartRecAnalyseType Type = TypeOfFileSystem(Candidate.FileSystem);
            if (size_t(Type) < cPartRecTypeCount)
                ++FPartRecFoundCounts[size_t(Type)];
        }
        FPartRecFoundCountedSize = Found.size();
        FPartRecFoundCountedData = Found.data();
        FPartRecFoundCountedChanges = EngineChanges();
    }
    return size_t(AType) < cPartRecTypeCount ? FPartRecFoundCounts[size_t(AType)] : 0;
}

// Closes the sub-drives the search has passed and makes sure that one sub-drive of each chosen
// kind stays open. With DeleteNTFSTruncated it closes the NTFS sub-drives marked as truncatable
// instead, whatever their position.
void TDrives::PartRecCheckSubDrivesForEnd(int64_t SectorNumber, bool DeleteNTFSTruncated)
try {
    const int32_t M = PartRecInfo.MainDrive;
    if (IsWrongNumber(M))
        return;
    const int64_t Position = SectorNumber + List[static_cast<size_t>(M)].FirstSector;
    const TPartRecAnalyseTypes Types = PartRecAnalyseInfo.AnalyseTypes;
    const TPartRecAnalyseType TypeOf[3] = {atFAT, atExFAT, atNTFS};
    // The kinds that must stay open, in the bits of OpenKindsOf. A search for FAT and NTFS gives 1
    // + 4 = 5.
    uint32_t Needed = 0;
    for (uint32_t K = 0; K < 3; ++K)
        Needed |= Types.Contains(TypeOf[K]) ? 1u << K : 0u;
    // Most sectors close nothing and every kind stays open: the index of the open sub-drives
    // tells at once.
    if (!DeleteNTFSTruncated) {
        const TPartRecOpenSubDrives& Index = PartRecOpenSubDrives(M);
        // Matches the strict comparison further down. A sub-drive from 2048 with 1000 sectors has
        // the end 3048: at position 3048 it is still open, at 3049 it is closed.
        if (Position <= Index.FirstEnd && (Index.OpenKinds & Needed) == Needed)
            return;
    }
    // Runs for every sector, so one pass finds both the finished sub-drives and the open kinds; no
    // copy of the list, looked up again after each hook.
    uint32_t OpenKinds = 0;
    bool Closed = false;
    for (size_t K = List[static_cast<size_t>(M)].SubDrives.size(); K-- > 0;) {
        // A hook in the round before may have removed the drive or shortened its list, so both are
        // tested before the next access.
        if (IsWrongNumber(M) || K >= List[static_cast<size_t>(M)].SubDrives.size())
            break;
        const int32_t Sub = List[static_cast<size_t>(M)].SubDrives[K];
        if (IsWrongNumber(Sub))
            continue;
        const TDriveInfo& S = List[static_cast<size_t>(Sub)];
        if (!S.CanBeAnalysed)
            continue;
        bool Finished = false;
        if (DeleteNTFSTruncated)
            Finished = S.FileSystem == fsNTFS && S.NTFSInfo.CanBeTruncated;
        else
            Finished = S.FirstSector + S.SectorsCount < Position;
        if (!Finished) {
            OpenKinds |= OpenKindsOf(S);
            continue;
        }
        Closed = true;
        const TPartRecAnalyseType Type = TypeOfFileSystem(S.FileSystem);
        // Only these two readers are told that a sub-drive is finished. This comes before the
        // sub-drive is closed, and the number is tested again afterwards because the hook may have
        // deleted it.
        if ((Type == atExtX || Type == atUFS) && PartRecHooks[Type].DriveAnalysed)
            PartRecHooks[Type].DriveAnalysed(Sub);
        if (!IsWrongNumber(Sub)) {
            TEngineWriteLock Lock;
            List[static_cast<size_t>(Sub)].CanBeAnalysed = false;
        }
    }
    if (IsWrongNumber(M))
        return;
    if (Closed) {
        // The hooks may have opened or added sub-drives: count the open kinds again.
        OpenKinds = 0;
        for (const int32_t S : List[static_cast<size_t>(M)].SubDrives) {
            if (!IsWrongNumber(S) && List[static_cast<size_t>(S)].CanBeAnalysed)
                OpenKinds |= OpenKindsOf(List[static_cast<size_t>(S)]);
        }
    }
    // One open FAT, exFAT and NTFS sub-drive takes what these readers find next.
    const TFileSystem NewKind[3] = {PartRecInfo.DefaultFATSystem, fsExFAT, fsNTFS};
    for (uint32_t K = 0; K < 3; ++K) {
        if ((Needed & (1u << K)) != 0 && (OpenKinds & (1u << K)) == 0 && !IsWrongNumber(M))
            PartRecAddSubdrive(M, NewKind[K]);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Ends a partition search: removes the sub-drives without finds, lets the readers finish, and
// completes the files of the remaining sub-drives. If a single one is left and it equals the
// searched drive, its files are moved there and the sub-drive goes.
void TDrives::PartRecDoAfterAnalyse(int32_t ADriveNumber)
try {
    const TPartRecAnalyseTypes Types = PartRecAnalyseInfo.AnalyseTypes;
    // These two readers run before the empty sub-drives are deleted, the others after it. What
    // they add to a sub-drive here keeps it from being removed.
    for (const TPartRecAnalyseType Type : {atExtX, atBtrfs}) {
        if (Types.Contains(Type) && PartRecHooks[Type].DoAfterAnalyse)
            PartRecHooks[Type].DoAfterAnalyse(ADriveNumber);
    }
    if (IsWrongNumber(ADriveNumber))
        return;
    {
        const std::vector<int32_t> SubDrives = List[static_cast<size_t>(ADriveNumber)].SubDrives;
        std::vector<int32_t> Empty;
        for (auto It = SubDrives.rbegin(); It != SubDrives.rend(); ++It) {
            if (!IsWrongNumber(*It) && IsEmpty(*It))
                Empty.push_back(*It);
        }
        // Deleting from the highest number down keeps the lower numbers valid.
        std::sort(Empty.begin(), Empty.end(), std::greater<>());
        for (const int32_t S : Empty)
            Delete(S);
    }
    for (const TPartRecAnalyseType Type :
         {atNTFS, atReFS, atAPFS, atHFS, atXFS, atReiserFS, atZFS, atUFS, atVMFS, atHikvision}) {
        if (Types.Contains(Type) && PartRecHooks[Type].DoAfterAnalyse)
            PartRecHooks[Type].DoAfterAnalyse(ADriveNumber);
    }
    if (IsWrongNumber(ADriveNumber) || Files == nullptr)
        return;
    // Read again, since the deletions and the hooks have changed the list. It is a copy because
    // the calls below may change it once more.
    const std::vector<int32_t> SubDrives = List[static_cast<size_t>(ADriveNumber)].SubDrives;
    if (SubDrives.empty())
        return;
    if (SubDrives.size() == 1 && !IsWrongNumber(SubDrives[0])) {
        const int32_t S = SubDrives[0];
        const TDriveInfo& Sub = List[static_cast<size_t>(S)];
        const TDriveInfo& Drive = List[static_cast<size_t>(ADriveNumber)];
        // The partition found may state a length slightly above the drive's. Up to 1024 sectors
        // more still count as the drive itself.
        if (Sub.FileSystem == Drive.FileSystem && Sub.FirstSector == Drive.FirstSector &&
            Sub.BytesPerSector == Drive.BytesPerSector && Sub.SectorsCount <= Drive.SectorsCount + cSameDriveSlack) {
            // The partition found is the drive itself.
            if (ContinueAnalyse)
                Files->DoAfterAnalyse(S, true);
            {
                TEngineWriteLock Lock;
                // The structures are saved into the searched drive before MoveDriveFiles, which
                // deletes the sub-drive they come from.
                CopySystemsInfo(List[static_cast<size_t>(S)], List[static_cast<size_t>(ADriveNumber)]);
            }
            MoveDriveFiles(S, ADriveNumber);
            return;
        }
    }
    for (const int32_t S : SubDrives) {
        if (!IsWrongNumber(S) && ContinueAnalyse)
            Files->DoAfterAnalyse(S, false);
    }
} catch (...) {
    // The files of the partitions found may not all be there.
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// The lost-partition search of a sector range
// ---------------------------------------------------------------------------------------------

namespace {

// Phase 1 reads this much at a partition-table entry, and once more 1 MiB further.
constexpr int64_t cFindEntrySectors = 136;
// With sectors of 512 bytes this is 2048 sectors further on.
constexpr int64_t cFindEntryRetryBytes = 1048576;
// Phase 2 looks this far from each position, in reads of 256 sectors; phase 3 reads 128 at a time.
constexpr int64_t cFindWalkSectors = 65536;
// The distance of 65536 sectors is covered in 256 such reads.
constexpr int64_t cFindWalkRead = 256;
constexpr int64_t cFindScanRead = 128;
// A FAT boot sector this close to a known volume's start is one of its copies.
constexpr int64_t cFindFATCopyDistance = 32;

} // namespace

// Compares a find with the listed drives of the same key. There are three answers: AIsNew true
// with -1 is an unknown partition, AIsNew true with a number is a drive already listed at that
// place, and AIsNew false is a copy that belongs to a known volume and should be dropped.
int32_t TDrives::FindExistingPartition(int32_t ADriveNumber, const TBytes&, int64_t, int64_t ASector,
                                       TFileSystem AFileSystem, bool ACopy, bool& AIsNew)
{
    AIsNew = false;
    const std::string Drive = List[static_cast<size_t>(ADriveNumber)].Drive;
    for (int32_t I = 0; I < Count(); ++I) {
        const TDriveInfo& Other = List[static_cast<size_t>(I)];
        if (Other.Drive != Drive || IsPhysical(&Other) || Other.FileSystem == fsUnknown)
            continue;
        if (Other.FirstSector == ASector) {
            // A backup copy at the very start of a known drive is neither added nor reported.
            AIsNew = !ACopy;
            return ACopy ? -1 : I;
        }
        switch (AFileSystem) {
        case fsFAT12:
        case fsFAT16:
        case fsFAT32:
            // The distance counts in both directions: with a known volume at 2048, FAT finds from
            // 2017 to 2079 are taken as its copies.
            if (std::llabs(Other.FirstSector - ASector) < cFindFATCopyDistance)
                return -1;
            break;
        case fsExFAT:
            if (ASector == Other.FirstSector + cExFATBackupDistance)
                return -1;
            break;
        case fsNTFS:
            // The backup boot sector in the last sector of a known volume.
            if (Other.FirstSector + Other.SectorsCount == ASector + 1)
                return -1;
            break;
        default:
            break;
        }
    }
    AIsNew = true;
    return -1;
}

// Tests one place of the searched drive, adds a new partition to the list or reports one that is
// listed already. ASector counts from the drive's start. On success ANextSector is the sector
// behind the partition, also from the drive's start, from which Find goes on.
bool TDrives::FindPartitionAt(int32_t ADriveNumber, const TBytes& buf, int64_t AStart, int64_t ASector,
                              const TFileSystems& ASystems, bool AddSuperblockOffset, int64_t& ANextSector)
try {
    const int32_t BytesPerSector = GetBytesPerSector(ADriveNumber);
    TFileSystem FS = fsUnknown;
    if (!IsPartition(buf, AStart, BytesPerSector, FS, AddSuperblockOffset, {}))
        return false;
    // The recognition runs for all file systems and is filtered afterwards. Data that belongs to
    // another file system is thereby not mistaken for one of the chosen ones.
    if (!ASystems.Empty() && !ASystems.Contains(FS))
        return false;
    ANextSector = 0;
    TDriveInfo C;
    const TDriveInfo& Searched = List[static_cast<size_t>(ADriveNumber)];
    PartRecSetupCandidate(Searched, C, FS);
    C.Caption = FormatText(Lang::e_Drives[21], {static_cast<int64_t>(FoundCount) + 1});
    // A made-up letter, "$0" for the first find. It differs for each partition added, since
    // FoundCount goes up with it.
    C.DriveLetter = "$" + std::to_string(FoundCount);
    C.DriveTypes.Include(dtFound);
    C.ZFSInfo = Searched.ZFSInfo;
    C.VMFSInfo = Searched.VMFSInfo;
    C.DriveIcon = Searched.DriveTypes.Contains(dtRemovable) ? StandardIcons.DiskRemovable : StandardIcons.DiskDeleted;
    C.BytesPerSector = BytesPerSector;
    C.FirstSector = Searched.FirstSector + ASector;
    const int64_t Drive = ADriveNumber;
    const auto U = [&](int64_t AOffset, int64_t ACount) { return GetUIntFromBytes(buf, AStart + AOffset, ACount); };
    bool Copy = false;
    switch (FS) {
    case fsFAT12:
    case fsFAT16:
    case fsFAT32:
        // One of the two fields is normally zero, so the sum is the sector count whichever is
        // used.
        C.SectorsCount = static_cast<int64_t>(U(cFATTotalSectors16, 2) + U(cFATTotalSectors32, 4));
        break;
    case fsExFAT:
        C.SectorsCount = static_cast<int64_t>(std::min<uint64_t>(U(cExFATVolumeLength, 8), INT64_MAX));
        break;
    case fsNTFS:
        C.SectorsCount = static_cast<int64_t>(std::min<uint64_t>(U(cNTFSTotalSectors, 8), INT64_MAX));
        break;
    default: {
        const TPartRecHooks& Hooks = PartRecHooks[TypeOfFileSystem(FS)];
        if (!Hooks.ReadCandidate || !Hooks.ReadCandidate(C, buf, AStart, AddSuperblockOffset, Copy))
            return false;
        break;
    }
    }
    if (IsWrongNumber(Drive))
        return false;
    const TDriveInfo& Again = List[static_cast<size_t>(Drive)];
    int64_t End = 0;
    // The partition has to lie completely inside the searched drive. For a drive of 5000 sectors
    // from 1000, a find at 3000 with 2000 sectors ends at 4000, counted from the drive's start,
    // and is accepted.
    if (C.SectorsCount <= 0 || C.FirstSector < Again.FirstSector ||
        __builtin_add_overflow(C.FirstSector - Again.FirstSector, C.SectorsCount, &End) || End > Again.SectorsCount ||
        !CoversFoundMinimum(C.SectorsCount, BytesPerSector))
        return false;
    bool IsNew = false;
    int32_t E = FindExistingPartition(ADriveNumber, buf, AStart, C.FirstSector, FS, Copy, IsNew);
    if (!IsNew)
        return false;
    // With a number from the search the partition is already in the list. It is then only
    // reported, and neither added nor counted.
    if (E < 0) {
        if (FS != fsAPFS && !GetInfo(&C, false, false))
            return false;
        if (!C.VolumeName.empty())
            C.Caption = FormatText("%s (%s)", {C.Caption, C.VolumeName});
        C.DefaultFirstSector = C.FirstSector;
        C.DefaultSectorsCount = C.SectorsCount;
        C.DefaultBytesPerSector = C.BytesPerSector;
        E = Add(C, true);
        if (E < 0 || IsWrongNumber(ADriveNumber))
            return false;
        {
            TEngineWriteLock Lock;
            List[static_cast<size_t>(ADriveNumber)].Volumes.push_back(E);
        }
        ++FoundCount;
    }
    // The records hold absolute sectors. Taking off the drive's own start gives a position
    // relative to it, as Find uses them.
    if (!IsWrongNumber(E) && List[static_cast<size_t>(E)].SectorsCount > 0)
        ANextSector = List[static_cast<size_t>(E)].FirstSector - List[static_cast<size_t>(ADriveNumber)].FirstSector +
                      List[static_cast<size_t>(E)].SectorsCount;
    if (OnFound)
        OnFound(E);
    return true;
} catch (...) {
    return false;
}

// Searches a range of a drive for lost partitions in three phases, from the most likely places to
// every sector. CanSearch is set for the duration; clearing it from a message handler ends the
// search at the next test. ASystems limits the file systems, and an empty set means all.
void TDrives::Find(int32_t ADriveNumber, int64_t AFirstSector, int64_t ASectorsCount, const TFileSystems& ASystems)
{
    if (IsWrongNumber(ADriveNumber) || NeedsFullDiskAccess(ADriveNumber) || ASectorsCount < 1 || AFirstSector < 0 ||
        General == nullptr)
        return;
    CanSearch = true;
    try {
        const int64_t BytesPerSector = GetBytesPerSector(ADriveNumber);
        // The last sector that belongs to the range: 1000 sectors from 0 end with 999. An overflow
        // is thrown to the handler below, so that the progress and CanSearch are reset in this
        // case too.
        int64_t Last = 0;
        if (BytesPerSector <= 0 || __builtin_add_overflow(AFirstSector, ASectorsCount - 1, &Last))
            throw std::range_error("range");
        // No read goes past the drive's last sector; what lies beyond reads as zeros.
        const auto Read = [&](int64_t ASector, int64_t ACount, TBytes& ABuffer) {
            std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
            // A handler may have deleted the drive while messages were pumped, so it is looked up
            // for each read.
            if (IsWrongNumber(ADriveNumber))
                return 0;
            PDriveInfo Drive = &List[static_cast<size_t>(ADriveNumber)];
            const int64_t Count = std::min(ACount, Drive->SectorsCount - ASector);
            if (ASector < 0 || Count <= 0)
                return 0;
            return General->ReadSectors(Drive, Drive->FirstSector + ASector, Count, ABuffer.data(), true);
        };
        int64_t Next = 0;
        // Sectors that cannot start one of the chosen file systems skip the full test.
        const bool PreFilter = !ASystems.Empty() && (ASystems - cPartRecPreFilteredSystems).Empty();
        // Phase 1: the partitions the drive's tables name, inside the range.
        TBytes Buffer;
        if (PartitionsInfo != nullptr && SetBytesLength(Buffer, cFindEntrySectors * BytesPerSector)) {
            const TVolumes Volumes = PartitionsInfo->GetVolumes(&List[static_cast<size_t>(ADriveNumber)]);
            for (const TVolume& Volume : Volumes) {
                if (Volume.StartingSector > uint64_t(INT64_MAX) || Volume.SectorCount > uint64_t(INT64_MAX))
                    continue;
                const auto Start = static_cast<int64_t>(Volume.StartingSector);
                int64_t End = 0;
                // Only entries that lie completely within the range are examined.
                if (__builtin_add_overflow(Start, static_cast<int64_t>(Volume.SectorCount), &End) ||
                    Start < AFirstSector || End - 1 > Last)
                    continue;
                Read(Start, cFindEntrySectors, Buffer);
                if (!FindPartitionAt(ADriveNumber, Buffer, 0, Start, ASystems, true, Next)) {
                    // A volume 1 MiB into its entry is recorded at the entry's start.
                    Read(Start + cFindEntryRetryBytes / BytesPerSector, cFindEntrySectors, Buffer);
                    FindPartitionAt(ADriveNumber, Buffer, 0, Start, ASystems, true, Next);
                }
                ProcessMessages(false);
                if (!CanSearch)
                    break;
            }
        }
        // Phase 2: from partition to partition.
        if (CanSearch && SetBytesLength(Buffer, cFindWalkRead * BytesPerSector)) {
            // Reads from the position until a partition is found and jumps behind it, because the
            // next one often begins there. After a find at 2048 with 204800 sectors, the walk goes
            // on at 206848. If 65536 sectors pass without a find, the phase ends.
            int64_t Position = AFirstSector;
            bool Going = true;
            while (Going && CanSearch && Position <= Last) {
                Going = false;
                bool Found = false;
                for (int64_t R = 0; R < cFindWalkSectors / cFindWalkRead && !Found && CanSearch; ++R) {
                    const int64_t At = Position + R * cFindWalkRead;
                    if (At > Last || Read(At, cFindWalkRead, Buffer) <= 0)
                        break;
                    for (int64_t J = 0; J < cFindWalkRead && At + J <= Last; ++J) {
                        Next = 0;
                        if ((!PreFilter || MayStartVolume(Buffer, J * BytesPerSector, BytesPerSector)) &&
                            FindPartitionAt(ADriveNumber, Buffer, J * BytesPerSector, At + J, ASystems, false, Next)) {
                            Found = true;
                            // The position only moves forward. A partition that gives no later end
                            // leaves Going false, which ends the walk instead of repeating it at
                            // the same place.
                            if (Next > Position) {
                                Position = Next;
                                Going = true;
                            }
                            break;
                        }
                        if (!CanSearch)
                            break;
                    }
                    ProcessMessages(false);
                }
            }
        }
        // Phase 3: every sector of the range.
        if (CanSearch && SetBytesLength(Buffer, cFindScanRead * BytesPerSector)) {
            for (int64_t I = 0; CanSearch && AFirstSector + I * cFindScanRead <= Last; ++I) {
                const int64_t At = AFirstSector + I * cFindScanRead;
                Read(At, cFindScanRead, Buffer);
                // The last read may reach behind the range; its surplus sectors are not examined.
                for (int64_t J = 0; J < cFindScanRead && At + J <= Last; ++J) {
                    if (!PreFilter || MayStartVolume(Buffer, J * BytesPerSector, BytesPerSector))
                        FindPartitionAt(ADriveNumber, Buffer, J * BytesPerSector, At + J, ASystems, false, Next);
                    // The share of the range examined so far, counting the current sector, so that
                    // the last one gives exactly 1.
                    if (OnFindProgressChanged)
                        OnFindProgressChanged(static_cast<double>(At + J - AFirstSector + 1) /
                                              static_cast<double>(ASectorsCount));
                    if (!CanSearch)
                        break;
                }
                // The pump reads the clock: once a read.
                ProcessMessages(false);
            }
        }
    } catch (...) {
    }
    try {
        // The progress goes back to 0 after a complete search as well as after a stop or an error,
        // which tells the display that the search is over.
        if (OnFindProgressChanged)
            OnFindProgressChanged(0);
    } catch (...) {
    }
    CanSearch = false;
}
