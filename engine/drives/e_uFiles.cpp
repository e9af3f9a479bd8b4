// The found-file list: adding entries and the pseudo-folders, the passes around an analysis,
// removing a drive's entries in one compaction and the questions of the views.
#include "e_uFiles.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <filesystem>
#include <new>
#include <set>
#include <sys/mman.h>
#include <unordered_set>

// Keeps found files of all drives in one chunked list whose positions double as their numbers:
// drive indexes, tree tags and custom folders store them. An entry comes in through AddEntry,
// which also registers it in its drive's ParentClusters, the index that name look-ups and tree
// filling read. Bulk removal goes through RemoveRuns, which closes the gaps and hands the holders
// of positions a TFileCompaction to renumber by. The folder model mirrors folders as tree nodes,
// and the path functions climb either the nodes or the parent clusters. ConnectFolderModel joins
// list and model and needs both globals set first.
TFiles* Files = nullptr;

namespace {

// The lost-folder pass shows its progress only when it compares this many parents and folders.
constexpr double cLostFolderProgressComparisons = 3000000000.0;
// The lost-folder pass pumps messages after this many parents.
constexpr size_t cLostFolderPumpInterval = 100;
// Characters a file name may not contain, in the order they are looked for.
constexpr std::string_view cWrongNameCharacters = "\\/:*?\"<>|";

// Now, as the time stamps of found entries are kept: local time.
TDateTime NowDateTime()
{
    // The clock is read as fractional seconds since the Unix epoch, which is UTC, so the shift to
    // local time has to come after the conversion to a date.
    const double Seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ToLocalTime(UnixTimeToDateTime(Seconds));
}

void SetTimeStampsToNow(TFileInfo& AFile)
{
    // One reading serves the three stamps, so created, modified and accessed are exactly equal;
    // three readings could differ by fractions of a second.
    const TDateTime Now = NowDateTime();
    AFile.TimeStamp.dtCreated = Now;
    AFile.TimeStamp.dtModified = Now;
    AFile.TimeStamp.dtAccessed = Now;
}

// The extension of a name: the text after its last dot, lower-cased; empty without a dot.
std::string ExtensionOf(const std::string& AName)
{
    // The search runs from the end, so "a.tar.GZ" gives "gz". A leading dot counts as well:
    // ".profile" gives "profile", and "name." gives an empty text just as a name without a dot
    // does.
    const size_t Dot = AName.rfind('.');
    if (Dot == std::string::npos)
        return {};
    return LowerCaseAscii(AName.substr(Dot + 1));
}

// Adds the runs of consecutive indexes the predicate picks, ascending.
template <typename TPredicate>
std::vector<TFileIndexRun> CollectRuns(const TFileList& AList, TPredicate APredicate)
{
    std::vector<TFileIndexRun> Runs;
    for (size_t I = 0; I < AList.size(); ++I) {
        if (!APredicate(AList[I]))
            continue;
        const int64_t Index = static_cast<int64_t>(I);
        // An index that directly follows the last run lengthens it, otherwise a new run starts.
        // Picked indexes 2, 3, 4 and 7 become {2, 3} and {7, 1}. The outcome is ascending and free
        // of overlaps, the form that TFileList::Remove accepts and TFileCompaction::Remap
        // searches.
        if (!Runs.empty() && Runs.back().Index + Runs.back().Count == Index)
            ++Runs.back().Count;
        else
            Runs.push_back({Index, 1});
    }
    return Runs;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Compactions
// ---------------------------------------------------------------------------------------------

TFileCompaction::TFileCompaction(std::vector<TFileIndexRun> ARuns) : FRuns(std::move(ARuns))
{
    // FRemovedBefore holds for each run the number of entries removed up to and including it. For
    // the runs {2, 3} and {7, 1} it becomes 3 and 4, so Remap needs one search and one subtraction
    // per index. The runs have to be ascending and apart.
    int64_t Removed = 0;
    FRemovedBefore.reserve(FRuns.size());
    for (const TFileIndexRun& Run : FRuns) {
        Removed += Run.Count;
        FRemovedBefore.push_back(Removed);
    }
}

// Turns a position from before the removal into the one after it, or -1 when the entry itself was
// removed. With the runs {2, 3} and {7, 1}, 1 stays 1, 3 gives -1, 5 gives 5 - 3 = 2 and 8 gives 8
// - 4 = 4.
int64_t TFileCompaction::Remap(int64_t AOldIndex) const
{
    // A negative number stands for "no file" with its holders and passes through unchanged. A
    // caller that must tell it from a removed entry therefore looks at the old number too, as
    // FilesCompacted does.
    if (AOldIndex < 0)
        return AOldIndex;
    // The last run that starts at or before the index.
    const auto After = std::upper_bound(FRuns.begin(), FRuns.end(), AOldIndex,
                                        [](int64_t AIndex, const TFileIndexRun& ARun) { return AIndex < ARun.Index; });
    if (After == FRuns.begin())
        return AOldIndex;
    const size_t Run = static_cast<size_t>(After - FRuns.begin()) - 1;
    if (AOldIndex < FRuns[Run].Index + FRuns[Run].Count)
        return -1;
    return AOldIndex - FRemovedBefore[Run];
}

// ---------------------------------------------------------------------------------------------
// The entries
// ---------------------------------------------------------------------------------------------

namespace {

// Both the size of a large page, 2 MiB, and the limit between the two ways of allocating.
// AllocateFileChunk and FreeFileChunk must use the same limit, or a block would go back to the
// wrong allocator.
constexpr size_t cLargePage = size_t(2) << 20;

} // namespace

// Requests below one large page come from operator new and larger ones from a mapping of their
// own. Failure is reported as std::bad_alloc in both cases, which AddEntry turns into its RamFull
// answer. The block has to be released with FreeFileChunk and the same byte count.
void* AllocateFileChunk(size_t ABytes)
{
    if (ABytes < cLargePage)
        return ::operator new(ABytes);
    // Whole large pages, on a boundary of one: the mapping is made a large page longer and its
    // ends are trimmed.
    const size_t Length = (ABytes + cLargePage - 1) & ~(cLargePage - 1);
    // Rounding up can wrap around for a huge request, which shows as a length below the bytes
    // asked for. The second test keeps Length + cLargePage, the size really mapped, from wrapping
    // as well.
    if (Length < ABytes || Length > SIZE_MAX - cLargePage)
        throw std::bad_alloc();
    void* Mapped = mmap(nullptr, Length + cLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapped == MAP_FAILED)
        throw std::bad_alloc();
    const uintptr_t Begin = reinterpret_cast<uintptr_t>(Mapped);
    // A mapping that begins at 0x300000 is used from 0x400000: 1 MiB is cut off in front and the
    // remaining 1 MiB of the extra large page behind. When the mapping already begins on a
    // boundary, nothing goes in front and the whole extra page goes behind.
    const uintptr_t Aligned = (Begin + cLargePage - 1) & ~(uintptr_t(cLargePage) - 1);
    if (Aligned > Begin)
        munmap(Mapped, Aligned - Begin);
    if (Aligned + Length < Begin + Length + cLargePage)
        munmap(reinterpret_cast<void*>(Aligned + Length), Begin + cLargePage - Aligned);
    void* Result = reinterpret_cast<void*>(Aligned);
    // Without large pages the mapping serves as it is.
    madvise(Result, Length, MADV_HUGEPAGE);
    return Result;
}

// ABytes must be the count given to AllocateFileChunk, since it decides which allocator made the
// block and how long the mapping is. A chunk of 3 MiB was rounded up to a mapping of 4 MiB, and
// the same rounding here unmaps all 4 MiB.
void FreeFileChunk(void* APointer, size_t ABytes) noexcept
{
    if (APointer == nullptr)
        return;
    if (ABytes < cLargePage) {
        ::operator delete(APointer);
        return;
    }
    munmap(APointer, (ABytes + cLargePage - 1) & ~(cLargePage - 1));
}

template <class... TArgs>
TFile& TFileList::Append(TArgs&&... AArgs)
{
    // A chunk that has reached cChunkSize is never grown; the next entry opens a new one. Growth
    // of the list therefore leaves the entries of full chunks where they are in memory.
    if (FChunks.empty() || FChunks.back().size() >= cChunkSize) {
        TChunk Chunk;
        // The first chunk grows step by step like an ordinary vector, so a short list takes little
        // memory, but its entries may move while it grows. Later chunks get their full capacity at
        // once, and appending to them moves nothing.
        if (!FChunks.empty())
            Chunk.reserve(cChunkSize);
        FChunks.push_back(std::move(Chunk));
    }
    try {
        FChunks.back().emplace_back(std::forward<TArgs>(AArgs)...);
    } catch (...) {
        // If making the entry failed in a chunk opened just above, that empty chunk goes again.
        // The last chunk thus holds at least one entry whenever there is a chunk, which pop_back
        // counts on. FSize has not been raised yet, so the list is as it was before the call.
        if (FChunks.back().empty())
            FChunks.pop_back();
        throw;
    }
    ++FSize;
    return FChunks.back().back();
}

TFile& TFileList::push_back(TFile AFile)
{
    return Append(std::move(AFile));
}

TFile& TFileList::emplace_back(int64_t AParentCluster, const TFileInfo& AFileInfo)
{
    return Append(TFile{AParentCluster, AFileInfo});
}

TFile& TFileList::emplace_back(int64_t AParentCluster, TFileInfo&& AFileInfo)
{
    // Made in its place and then given the details: no entry is moved twice.
    TFile& Added = Append();
    Added.ParentCluster = AParentCluster;
    Added.FileInfo = std::move(AFileInfo);
    return Added;
}

void TFileList::pop_back()
{
    if (FSize == 0)
        return;
    FChunks.back().pop_back();
    --FSize;
    // A chunk that has lost its last entry goes with it, so that the next pop_back finds an entry
    // in FChunks.back(). On an empty list the call has already returned above.
    if (FChunks.back().empty())
        FChunks.pop_back();
}

void TFileList::Remove(const std::vector<TFileIndexRun>& ARuns)
{
    // Only runs that are ascending, apart and inside the list are removed.
    int64_t Previous = 0;
    for (const TFileIndexRun& Run : ARuns) {
        // One unfit run refuses the whole request before anything has moved. The limit is written
        // as size minus Count so that a very large Index cannot overflow a sum. Runs that touch
        // pass, because Index may equal the end of the run before.
        if (Run.Index < Previous || Run.Count <= 0 || Run.Index > static_cast<int64_t>(FSize) - Run.Count)
            return;
        Previous = Run.Index + Run.Count;
    }
    if (ARuns.empty())
        return;
    // Everything before the first run stays in place, so both cursors start there. With ten
    // entries and the runs {2, 3} and {7, 1}, Read jumps to 5, entries 5 and 6 move to 2 and 3,
    // Read jumps over 7, entries 8 and 9 move to 4 and 5, and Write ends at 6. Write never passes
    // Read, so no entry is overwritten before it has been moved.
    size_t Write = static_cast<size_t>(ARuns.front().Index);
    size_t Read = Write;
    size_t Next = 0;
    while (Read < FSize) {
        if (Next < ARuns.size() && Read == static_cast<size_t>(ARuns[Next].Index)) {
            Read += static_cast<size_t>(ARuns[Next].Count);
            ++Next;
            continue;
        }
        (*this)[Write++] = std::move((*this)[Read++]);
    }
    // The number of chunks is Write divided by the chunk size, rounded up, and the last one is cut
    // to what remains for it. When Write is a multiple of the chunk size the last chunk stays
    // full, and with nothing left no chunk remains to cut.
    const size_t Chunks = (Write + cChunkSize - 1) >> cChunkShift;
    FChunks.resize(Chunks);
    if (Chunks > 0)
        FChunks.back().resize(Write - ((Chunks - 1) << cChunkShift));
    FSize = Write;
}

void TFileList::clear()
{
    FChunks.clear();
    FSize = 0;
}

// ---------------------------------------------------------------------------------------------
// The found-file list
// ---------------------------------------------------------------------------------------------

int32_t TFiles::AddCompactedHandler(TFilesCompactedEvent AHandler)
try {
    TEngineWriteLock Lock;
    // The handle is also the key in an ordered map, so RemoveRuns tells the handlers in the order
    // of their handles. A failed subscription gives 0.
    const int32_t Handle = FNextHandle++;
    FCompactedHandlers[Handle] = std::move(AHandler);
    return Handle;
} catch (...) {
    return 0;
}

void TFiles::RemoveCompactedHandler(int32_t AHandle)
try {
    TEngineWriteLock Lock;
    FCompactedHandlers.erase(AHandle);
} catch (...) {
}

int32_t TFiles::Add(const TFileInfo& AFileInfo, int64_t ParentCluster, bool& RamFull, bool CanIncFoundCount)
{
    return AddEntry(AFileInfo, nullptr, ParentCluster, RamFull, CanIncFoundCount);
}

// The contents of AFileInfo are taken over only at the moment the entry is made. When the entry is
// refused, or an equal one is found, the caller's details are still intact.
int32_t TFiles::Add(TFileInfo&& AFileInfo, int64_t ParentCluster, bool& RamFull, bool CanIncFoundCount)
{
    return AddEntry(AFileInfo, &AFileInfo, ParentCluster, RamFull, CanIncFoundCount);
}

int32_t TFiles::Add(TFileInfo&& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount)
{
    bool RamFull = false;
    return AddEntry(AFileInfo, &AFileInfo, ParentCluster, RamFull, CanIncFoundCount);
}

// The search for an equal entry is left out only when the details have no starting sector. With
// one, GetAddedNumber can match a listed entry by that sector although its first cluster differs,
// so the search still takes place.
int32_t TFiles::AddUnlisted(TFileInfo&& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount)
{
    bool RamFull = false;
    return AddEntry(AFileInfo, &AFileInfo, ParentCluster, RamFull, CanIncFoundCount, AFileInfo.DataStartingSector >= 0);
}

// AMovable, when given, is AFileInfo itself, and the entry takes its contents over. Without
// ALookUpEqual the caller knows that no equal entry is listed.
int32_t TFiles::AddEntry(const TFileInfo& AFileInfo, TFileInfo* AMovable, int64_t ParentCluster, bool& RamFull,
                         bool CanIncFoundCount, bool ALookUpEqual)
{
    // Returns the position of the entry, which may be one listed before, or -1. A refusal leaves
    // RamFull false; it is true on return only when the list itself could not take the entry.
    // Failure to grow the drive's index also gives -1, with RamFull false, and is noted as a
    // failure of the analysis.
    RamFull = false;
    try {
        // A folder cannot contain itself.
        if (AFileInfo.blnFolder && AFileInfo.FirstCluster == ParentCluster)
            return -1;
        // The handler is asked before this method takes the write lock and before the drive number
        // is checked, so it has to cope with details of a drive that is not in the list.
        if (OnCanBeAdded && !OnCanBeAdded(AFileInfo))
            return -1;
        TEngineWriteLock Lock;
        // Every entry belongs to a drive of the list.
        if (Drives == nullptr || Drives->IsWrongNumber(AFileInfo.aDriveNumber))
            return -1;
        // An equal entry answers with its own position, and nothing else happens: no handler is
        // told and no counter rises. A caller cannot tell from the result whether the entry is
        // new.
        if (ALookUpEqual && IsFullPartRecAnalyse()) {
            const int32_t Existing = GetAddedNumber(AFileInfo, ParentCluster);
            if (Existing >= 0)
                return Existing;
        }
        // Positions are handed out as int32_t, and the tree model and the name look-ups store them
        // that way. The list therefore stops growing while its size still fits that type.
        if (List.size() >= static_cast<size_t>(INT32_MAX))
            return -1;

        // Set before the attempt and taken back after it, so that an exception of any kind on the
        // way out leaves it true.
        RamFull = true;
        try {
            // The entry is made in its place: a found file costs one copy of its details.
            if (AMovable != nullptr)
                List.emplace_back(ParentCluster, std::move(*AMovable));
            else
                List.emplace_back(ParentCluster, AFileInfo);
        } catch (const std::bad_alloc&) {
            // A found file the list cannot hold: the analysis is not complete.
            NoteAnalyseFailure();
            return -1;
        }
        RamFull = false;
        const int32_t Index = static_cast<int32_t>(List.size() - 1);
        TFileInfo& Info = List.back().FileInfo;
        Info.DefaultSize = Info.aSize;
        if (Info.blnFolder && Info.IconIndex < 0)
            Info.IconIndex = Info.blnDeleted ? StandardIcons.FolderDeleted : StandardIcons.FolderNormal;
        const TFileInfo& Added = Info;

        // The drive's bookkeeping; an entry that cannot be indexed does not stay.
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(Added.aDriveNumber)];
        // FolderListed remembers whether the first of the two lists has already taken the folder.
        // If the second one then fails, only what was really added is undone.
        bool FolderListed = false;
        try {
            if (Added.blnFolder) {
                Drive.FileFirstClusters.push_back(Added.FirstCluster);
                FolderListed = true;
            }
            // The drive's index of found files (the work of TDrives::AddParentCluster, which
            // would hide a failure to grow).
            Drive.ParentClusters[ParentCluster].push_back(Index);
        } catch (...) {
            // The undo runs under the same write lock as the additions, so the folder's cluster
            // and the entry are still the last of their lists and popping them shifts no other
            // position. Without it the drive could list a first cluster whose folder is gone, and
            // files below it would not count as lost.
            if (FolderListed)
                Drive.FileFirstClusters.pop_back();
            List.pop_back();
            NoteAnalyseFailure();
            return -1;
        }

        // The handlers come after the bookkeeping, so a handler that looks the entry up through
        // the drive's index finds it there.
        if (OnAdded)
            OnAdded(Index);
        if (CanIncFoundCount) {
            ++FoundCount;
            if (Added.blnFolder && Folders.IncFoundCount)
                Folders.IncFoundCount();
        }
        // A folder of the signature search gets its tree node at once, if its parent is shown.
        // Other folders wait until FillChildren lists their parent.
        if (Added.aDeepAnalyse && Added.blnFolder && Folders.AddDeep)
            Folders.AddDeep(Index);
        return Index;
    } catch (...) {
        NoteAnalyseFailure();
        return -1;
    }
}

int32_t TFiles::Add(const TFileInfo& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount)
{
    bool RamFull = false;
    return Add(AFileInfo, ParentCluster, RamFull, CanIncFoundCount);
}

void TFiles::AddDeepAnalyseDir(int32_t ADriveNumber, bool CanAddNil)
try {
    // A drive gets at most one signature-search folder. The folder model answers when its hook is
    // connected, otherwise the list itself is searched for a folder with the reserved cluster.
    bool Exists = false;
    if (Folders.HasDeepAnalyseDir) {
        Exists = Folders.HasDeepAnalyseDir(ADriveNumber);
    } else {
        TEngineReadLock Lock;
        for (const TFile& Entry : List) {
            if (Entry.FileInfo.aDriveNumber == ADriveNumber && Entry.FileInfo.blnFolder &&
                Entry.FileInfo.FirstCluster == cDeepAnalyseCluster) {
                Exists = true;
                break;
            }
        }
    }
    if (Exists)
        return;
    TFileInfo Folder;
    ClearInfo(Folder, ADriveNumber);
    Folder.blnFolder = true;
    Folder.FirstCluster = cDeepAnalyseCluster;
    // The mark makes AddEntry call the model's AddDeep, which creates the node and puts it last in
    // the model's list. DeepAnalyseDirAdded below looks for it exactly there, so nothing that adds
    // folder nodes may come between the two calls.
    Folder.aDeepAnalyse = true;
    Folder.strName = Lang::e_General[18];
    Folder.IconIndex = StandardIcons.DeepAnalyse;
    SetTimeStampsToNow(Folder);
    const int32_t Index = Add(Folder, cRootCluster, false);
    if (Index >= 0 && Folders.DeepAnalyseDirAdded)
        Folders.DeepAnalyseDirAdded(Index, CanAddNil);
} catch (...) {
    NoteAnalyseFailure();
}

void TFiles::AddLostAndFoundDir(int32_t ADriveNumber)
try {
    TFileInfo Folder;
    ClearInfo(Folder, ADriveNumber);
    Folder.blnFolder = true;
    Folder.blnDeleted = true;
    // The lost folders name this reserved cluster as their parent. That alone links them to this
    // folder, both when the tree is filled and when a path is climbed.
    Folder.FirstCluster = cLostAndFoundCluster;
    Folder.strName = Lang::e_General[17];
    SetTimeStampsToNow(Folder);
    Add(Folder, cRootCluster, false);
} catch (...) {
    NoteAnalyseFailure();
}

void TFiles::ClearInfo(TFileInfo& AFile, int32_t ADriveNumber)
{
    AFile = TFileInfo();
    AFile.aDriveNumber = ADriveNumber;
}

bool TFiles::IsAdded(const TFileInfo& AFileInfo, int64_t AParentCluster) const
{
    return GetAddedNumber(AFileInfo, AParentCluster) >= 0;
}

// Equal means the same drive, parent, name and kind, and the same data: either the first clusters
// agree or both start at the same known sector. A listed file with cluster 50 and sector 8000
// equals a new one with cluster 90 and sector 8000. A negative sector is unknown and matches
// nothing. The narrowing to int32_t fits because AddEntry limits the size of the list.
int32_t TFiles::GetAddedNumber(const TFileInfo& AFileInfo, int64_t AParentCluster) const
{
    const int64_t Found =
        FindListed(AFileInfo.aDriveNumber, AParentCluster, AFileInfo.strName, [&AFileInfo](const TFileInfo& AListed) {
            const bool SameData =
                AListed.FirstCluster == AFileInfo.FirstCluster ||
                (AFileInfo.DataStartingSector >= 0 && AFileInfo.DataStartingSector == AListed.DataStartingSector);
            return SameData && AListed.blnFolder == AFileInfo.blnFolder;
        });
    return static_cast<int32_t>(Found);
}

namespace {

// Mixes the number of the parent list into the hash of the name, so that one name in many folders
// does not pile up in a single chain. The shifts and multiplications spread the bits into the low
// ones, which alone choose the slot. Two names may still get the same key; the search compares the
// real names afterwards.
uint64_t ListedNameKey(int32_t AList, std::string_view AName)
{
    uint64_t Key = static_cast<uint64_t>(std::hash<std::string_view>()(AName));
    // The number is raised by one because list 0 would otherwise contribute nothing to the key.
    Key ^= (static_cast<uint64_t>(AList) + 1) * 0x9E3779B97F4A7C15ULL;
    Key ^= Key >> 29;
    Key *= 0xBF58476D1CE4E5B9ULL;
    Key ^= Key >> 32;
    // 0 marks a free slot.
    return Key == 0 ? 1 : Key;
}

} // namespace

// Drops the look-ups of all lists; the next FindListed builds what it needs anew. They hold hashes
// of names and positions of entries, so whoever renames a listed entry or shifts positions has to
// call this, or later searches miss entries or look at the wrong ones.
void TFiles::ListedNamesChanged() const
{
    FListedNames = TListedNames();
}

// Gives the first entry in the order of the parent's list that has the name and that AAccept
// takes, or -1 when there is none or the search fails. AAccept may be asked about several entries
// and, depending on the way of searching, from either end, so its answer must not depend on the
// order.
int64_t TFiles::FindListed(int32_t ADriveNumber, int64_t AParentCluster, std::string_view AName,
                           const std::function<bool(const TFileInfo& AListed)>& AAccept) const
try {
    TEngineReadLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return -1;
    const TParentClusters& Index = Drives->List[static_cast<size_t>(ADriveNumber)].ParentClusters;
    const auto Entry = Index.find(AParentCluster);
    if (Entry == Index.end())
        return -1;
    const TParentFiles& Source = Entry->second;
    const auto Matches = [&](int64_t AFileIndex) {
        if (IsWrongNumber(AFileIndex))
            return false;
        const TFileInfo& Listed = List[static_cast<size_t>(AFileIndex)].FileInfo;
        return Listed.strName == AName && AAccept(Listed);
    };
    const auto Scan = [&]() -> int64_t {
        for (const int64_t FileIndex : Source) {
            if (Matches(FileIndex))
                return FileIndex;
        }
        return -1;
    };
    // Other threads only read: the lookups are kept by the engine's thread, which alone changes
    // the lists.
    if (!IsEngineThread() || Source.size() < 8)
        return Scan();
    try {
        // Passed by reference: a function object of the whole lambda would be allocated per lookup.
        return FindListedByName(ADriveNumber, AParentCluster, Source, AName, std::cref(Matches));
    } catch (...) {
        // An exception can leave the look-ups half extended, for instance an entry marked as taken
        // but in no chain. They are thrown away as a whole, and the plain scan still gives the
        // right answer.
        ListedNamesChanged();
        return Scan();
    }
} catch (...) {
    return -1;
}

// All parent lists share one hash table. A slot keeps the newest entry of its key, Previous leads
// from each entry to the one taken in before it under that key, and ListOfFile tells which parent
// list an entry belongs to. Each call takes in only what was appended since the last one, so
// filling a folder of n files does not cost n scans.
int64_t TFiles::FindListedByName(int32_t ADriveNumber, int64_t AParentCluster, const TParentFiles& Source,
                                 std::string_view AName, const std::function<bool(int64_t AFileIndex)>& Matches) const
{
    const auto Scan = [&]() -> int64_t {
        for (const int64_t FileIndex : Source) {
            if (Matches(FileIndex))
                return FileIndex;
        }
        return -1;
    };

    TListedNames& Names = FListedNames;
    const TListedNames::TListKey ListKey{ADriveNumber, AParentCluster};
    // The list asked about last is mostly asked about again (the items of one folder).
    int32_t ListNumber = -1;
    if (Names.LastList >= 0 && Names.LastKey == ListKey) {
        ListNumber = Names.LastList;
    } else {
        const auto Known = Names.ListOf.find(ListKey);
        if (Known != Names.ListOf.end())
            ListNumber = Known->second;
    }
    if (ListNumber >= 0) {
        // The check looks at the address of the list, its length and the two ends of the part
        // taken in. Changes that leave these alone, such as a new name, are not noticed here and
        // must be announced through ListedNamesChanged.
        const TListedNames::TParentList& Taken = Names.Lists[static_cast<size_t>(ListNumber)];
        // Anything but growth at the end is a change these lookups cannot follow.
        if (Taken.Source != &Source || Taken.Taken > Source.size() ||
            (Taken.Taken > 0 && (Source.front() != Taken.First || Source[Taken.Taken - 1] != Taken.Last))) {
            // The slots are shared, so one list cannot be taken out alone and everything starts
            // again. Names refers to the member itself and stays valid, while Taken refers into
            // what was just dropped and must not be used after this.
            ListedNamesChanged();
            ListNumber = -1;
        }
    }
    if (ListNumber < 0) {
        if (Names.Lists.size() >= static_cast<size_t>(INT32_MAX))
            return Scan();
        ListNumber = static_cast<int32_t>(Names.Lists.size());
        Names.ListOf.emplace(ListKey, ListNumber);
        Names.Lists.emplace_back().Source = &Source;
    }
    Names.LastKey = ListKey;
    Names.LastList = ListNumber;
    TListedNames::TParentList& Taken = Names.Lists[static_cast<size_t>(ListNumber)];
    // A list marked Linear did not fit the chains and is scanned each time, until the look-ups are
    // dropped as a whole.
    if (Taken.Linear)
        return Scan();

    const auto Insert = [&Names](uint64_t AKey, int32_t AFileIndex) {
        // At most half of the slots are in use, so every probe loop meets a free slot and ends.
        // The size starts at 1024 and doubles, which keeps it a power of two as the mask requires.
        // With 512 of 1024 slots used, the next insertion first moves everything to 2048 slots.
        if ((Names.Used + 1) * 2 > Names.Slots.size()) {
            std::vector<TListedNames::TSlot> Old(std::max<size_t>(1024, Names.Slots.size() * 2));
            Old.swap(Names.Slots);
            const size_t Mask = Names.Slots.size() - 1;
            for (const TListedNames::TSlot& Slot : Old) {
                if (Slot.Key == 0)
                    continue;
                // A slot's place depends on the mask, so each used slot is probed into the larger
                // table from its key. The chains themselves need no change, as they consist of
                // file positions and not of slots.
                size_t At = Slot.Key & Mask;
                while (Names.Slots[At].Key != 0)
                    At = (At + 1) & Mask;
                Names.Slots[At] = Slot;
            }
        }
        const size_t Mask = Names.Slots.size() - 1;
        size_t At = AKey & Mask;
        while (Names.Slots[At].Key != 0 && Names.Slots[At].Key != AKey)
            At = (At + 1) & Mask;
        TListedNames::TSlot& Slot = Names.Slots[At];
        if (Slot.Key == 0) {
            Slot.Key = AKey;
            ++Names.Used;
        }
        // The new entry points to the former newest one and takes its place. After entries 4, 9
        // and 12 under one key the slot names 12, Previous leads from 12 to 9 and from 9 to 4, and
        // the walk ends at the first negative number.
        Names.Previous[static_cast<size_t>(AFileIndex)] = Slot.Newest;
        Slot.Newest = AFileIndex;
    };
    // The entries added to the list since it was last asked about.
    for (; Taken.Taken < Source.size(); ++Taken.Taken) {
        const int64_t FileIndex = Source[Taken.Taken];
        // A position outside the list cannot be put into the arrays that are indexed by position.
        // The plain scan passes over such a number, so this list changes to scanning.
        if (IsWrongNumber(FileIndex) || FileIndex >= INT32_MAX) {
            Taken.Linear = true;
            return Scan();
        }
        const size_t At = static_cast<size_t>(FileIndex);
        if (Names.ListOfFile.size() <= At) {
            // Grown ahead of the list, which mostly grows one entry at a time.
            const size_t Size = std::max({List.size(), At + 1, Names.ListOfFile.size() * 2});
            Names.ListOfFile.resize(Size, -1);
            Names.Previous.resize(Size, -1);
        }
        // An entry has room for one Previous link only. If it was already taken in, through
        // another list or twice through this one, a second link would break the first chain, so
        // this list is scanned instead.
        if (Names.ListOfFile[At] >= 0) {
            Taken.Linear = true;
            return Scan();
        }
        Names.ListOfFile[At] = ListNumber;
        Insert(ListedNameKey(ListNumber, List[At].FileInfo.strName), static_cast<int32_t>(FileIndex));
        if (Taken.Taken == 0)
            Taken.First = FileIndex;
        Taken.Last = FileIndex;
    }

    // The chain runs from the last entry taken in to the first: the first of the list that
    // matches is the last one met.
    if (Names.Slots.empty())
        return -1;
    // The key must be made exactly as at insertion, with the same list number. A probe that ends
    // on a free slot proves that no entry of that key was taken in.
    const uint64_t Key = ListedNameKey(ListNumber, AName);
    const size_t Mask = Names.Slots.size() - 1;
    size_t At = Key & Mask;
    while (Names.Slots[At].Key != 0 && Names.Slots[At].Key != Key)
        At = (At + 1) & Mask;
    int64_t Result = -1;
    for (int32_t FileIndex = Names.Slots[At].Key == 0 ? -1 : Names.Slots[At].Newest; FileIndex >= 0;
         FileIndex = Names.Previous[static_cast<size_t>(FileIndex)]) {
        // Equal keys do not prove equal names or the same parent, so the list number is compared
        // first and Matches then compares the real name. The walk goes on after a match, since an
        // older entry further down the chain takes precedence.
        if (Names.ListOfFile[static_cast<size_t>(FileIndex)] == ListNumber && Matches(FileIndex))
            Result = FileIndex;
    }
    return Result;
}

void TFiles::DoBeforeAnalyse(int32_t ADriveNumber)
try {
    TEngineWriteLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    // Starts the drive's folder list anew with the two clusters that exist without a found folder.
    // Files lying directly below them would otherwise count as lost. This has to come before the
    // first entry is added, because the assignment drops what AddEntry has noted.
    Drives->List[static_cast<size_t>(ADriveNumber)].FileFirstClusters = {cRootCluster, cSystemDataCluster};
} catch (...) {
    NoteAnalyseFailure();
}

void TFiles::ClearLostState(int32_t ADriveNumber)
{
    LostAndFoundNumbers.clear();
    TEngineWriteLock Lock;
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].FileFirstClusters.clear();
}

void TFiles::DoAfterAnalyse(int32_t ADriveNumber, bool AShowProgress)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    {
        // The lock covers only this marking and is released before the search for lost folders,
        // which lets messages run and calls handlers.
        TEngineWriteLock Lock;
        for (TFile& Entry : List) {
            if (Entry.FileInfo.aDriveNumber == ADriveNumber && IsRecycleBin(Entry, cRootCluster))
                Entry.FileInfo.IconIndex = StandardIcons.RecycleBin;
        }
    }
    LostAndFoundNumbers.clear();
    // The lookups by name served the analysis; their memory goes with it.
    ListedNamesChanged();

    // After a cancelled analysis no parents are compared. LostAndFoundNumbers then stays empty and
    // AddLostFolders adds nothing.
    if (ContinueAnalyse) {
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        const std::vector<int64_t> Parents = Drives->GetFoundPosParentClusters(&Drive);
        // The parents are compared with the drive's found folders through a sorted copy: the
        // result is that of comparing each with each, which the progress display still measures.
        std::vector<int64_t> FolderClusters = Drive.FileFirstClusters;
        // The product is formed in double because it can be far larger than the counts. 50,000
        // parents and 50,000 folders make 2.5 thousand million comparisons and show no progress,
        // while 60,000 of each make 3.6 thousand million and do.
        if (!Parents.empty() && static_cast<double>(Parents.size()) * static_cast<double>(FolderClusters.size()) <
                                    cLostFolderProgressComparisons)
            AShowProgress = false;
        if (AShowProgress) {
            if (OnFileListBuilding) {
                OnFileListBuilding();
                ProcessMessages(true);
                if (!ContinueAnalyse) {
                    ClearLostState(ADriveNumber);
                    return;
                }
            }
            DoAnalyseProgressChanged(0);
        }
        // AddLostParent uses a binary search, which needs this order. Sorting a copy leaves the
        // drive's own list in the order of adding, on which the undo in AddEntry relies.
        std::sort(FolderClusters.begin(), FolderClusters.end());
        std::set<int64_t> Lost;
        for (size_t K = 0; K < Parents.size(); ++K) {
            AddLostParent(ADriveNumber, Parents[K], FolderClusters, Lost);
            // The first parent already counts, since 0 is a multiple of 100. With 250 parents the
            // display gets 0.004, 0.404 and 0.804, and the final 1 comes after the loop.
            if (K % cLostFolderPumpInterval == 0) {
                if (AShowProgress)
                    DoAnalyseProgressChanged(static_cast<double>(K + 1) / static_cast<double>(Parents.size()));
                ProcessMessages();
                // Stopping here ends the comparison only. The lost parents met so far still get
                // their folders below, whereas a stop during the list-building notice above
                // returns without adding any.
                if (!ContinueAnalyse)
                    break;
            }
        }
        if (AShowProgress && ContinueAnalyse)
            DoAnalyseProgressChanged(1);
    }
    AddLostFolders(ADriveNumber);
    // This has to come last: AddLostFolders reads LostAndFoundNumbers, and the folders it adds are
    // entered into FileFirstClusters too. Both lists serve the analysis only and are emptied here.
    ClearLostState(ADriveNumber);
} catch (...) {
    // Files whose folders were not found may be left out of the tree: the listing is not complete.
    NoteAnalyseFailure();
}

void TFiles::AddLostParent(int32_t, int64_t ANumber, const std::vector<int64_t>& ASortedFolders,
                           std::set<int64_t>& ALost)
{
    // A parent is lost when it is not the marker for unselected entries, no found folder has it as
    // first cluster and it was not met before. The set answers the last question quickly, while
    // LostAndFoundNumbers keeps the order in which the folders are added.
    if (ANumber == cUnselectedCluster || std::binary_search(ASortedFolders.begin(), ASortedFolders.end(), ANumber) ||
        ALost.count(ANumber) != 0)
        return;
    LostAndFoundNumbers.push_back(ANumber);
    ALost.insert(ANumber);
}

void TFiles::AddLostFolders(int32_t ADriveNumber)
{
    if (LostAndFoundNumbers.empty())
        return;
    AddLostAndFoundDir(ADriveNumber);
    for (const int64_t Number : LostAndFoundNumbers) {
        TFileInfo Folder;
        ClearInfo(Folder, ADriveNumber);
        Folder.blnFolder = true;
        Folder.blnDeleted = true;
        // The made-up folder takes the missing cluster as its own. The files that name this
        // cluster as their parent thereby appear below it without being changed.
        Folder.FirstCluster = Number;
        SetTimeStampsToNow(Folder);
        Folder.strName = GetLostFolderName(ADriveNumber, Number, true);
        Add(Folder, cLostAndFoundCluster, false);
    }
}

std::string TFiles::GetLostFolderName(int32_t ADriveNumber, int64_t AFolderNumber, bool AIsFolder) const
try {
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber)) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        // Only these two file systems let their reader name the folder, and only if it has set the
        // hook. All others get the text of the language with the cluster number in it.
        if (Drive.FileSystem == fsZFS || Drive.FileSystem == fsVMFS) {
            const TReaderHooks& Hooks = Drives->ReaderHooks[Drive.FileSystem];
            if (Hooks.GetLostAndFoundName)
                return Hooks.GetLostAndFoundName(&Drive, AFolderNumber, AIsFolder);
        }
    }
    return FormatText(Lang::e_General[8], {std::to_string(AFolderNumber)});
} catch (...) {
    return {};
}

// The one place where entries leave the list in bulk; the callers hold the write lock. The order
// matters: the list is closed up first, then the drives renumber their indexes, then the handlers
// are told. A handler thus sees the shortened list and has to pass each position it stored through
// Remap before using it.
void TFiles::RemoveRuns(std::vector<TFileIndexRun> ARuns)
{
    if (ARuns.empty())
        return;
    const TFileCompaction Compaction(std::move(ARuns));
    ListedNamesChanged();
    List.Remove(Compaction.Runs());
    if (Drives != nullptr)
        Drives->RemapParentClusters(Compaction);
    // A handler may end its subscription while it is told.
    const std::map<int32_t, TFilesCompactedEvent> Handlers = FCompactedHandlers;
    for (const auto& [Handle, Handler] : Handlers) {
        if (Handler)
            Handler(Compaction);
    }
}

void TFiles::Clear(int32_t ADriveNumber, bool ADeleteDrive)
try {
    TEngineWriteLock Lock;
    if (OnBeforeCleared)
        OnBeforeCleared(ADriveNumber, ADeleteDrive);
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber)) {
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        Drive.Analysed = aiNone;
        Drive.FullAnalysed = aiNone;
        Drives->ClearParentClusters(&Drive);
    }
    // The tree nodes go while the entries are still in the list, because the model recognises the
    // nodes of a drive by looking up the entry behind each one.
    if (Folders.DeleteDriveNodes)
        Folders.DeleteDriveNodes(ADriveNumber, ADeleteDrive);
    // Entries of parent -1 (the folder model's pseudo entries) survive a clear of the drive's
    // files. With the drive deleted, every drive number above it goes one down, the inner drive of
    // a signature-search file too, and one that named the deleted drive names none.
    std::vector<TFileIndexRun> Runs = CollectRuns(List, [ADriveNumber, ADeleteDrive](const TFile& AEntry) {
        return AEntry.FileInfo.aDriveNumber == ADriveNumber &&
               (ADeleteDrive || AEntry.ParentCluster != cPseudoEntryParent);
    });
    // The runs were collected above, before any drive number changes. When drive 3 is deleted, the
    // entries of drive 4 become drive 3 here; collected afterwards they would be removed along
    // with those of the deleted drive.
    if (ADeleteDrive) {
        for (TFile& Entry : List) {
            TFileInfo& Info = Entry.FileInfo;
            if (Info.aDriveNumber > ADriveNumber)
                --Info.aDriveNumber;
            if (Info.InnerDriveNumber == ADriveNumber)
                Info.InnerDriveNumber = -1;
            else if (Info.InnerDriveNumber > ADriveNumber)
                --Info.InnerDriveNumber;
        }
    }
    RemoveRuns(std::move(Runs));
    if (Drives != nullptr && Drives->Current == ADriveNumber && OnRefreshFileList)
        OnRefreshFileList();
} catch (...) {
}

void TFiles::ClearDeep(int32_t ADriveNumber)
try {
    TEngineWriteLock Lock;
    if (OnBeforeDeepCleared)
        OnBeforeDeepCleared(ADriveNumber);
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber))
        Drives->List[static_cast<size_t>(ADriveNumber)].FullAnalysed = aiNone;
    if (Folders.DeleteDeepNodes)
        Folders.DeleteDeepNodes(ADriveNumber);
    // The search's own folder carries the deep mark too, but stays as the place for the next
    // search. Only what lies below it is removed, after the model has dropped its nodes above.
    RemoveRuns(CollectRuns(List, [ADriveNumber](const TFile& AEntry) {
        return AEntry.FileInfo.aDriveNumber == ADriveNumber && AEntry.FileInfo.aDeepAnalyse &&
               AEntry.FileInfo.FirstCluster != cDeepAnalyseCluster;
    }));
    if (Drives != nullptr && Drives->Current == ADriveNumber && OnRefreshFileList)
        OnRefreshFileList();
} catch (...) {
}

void TFiles::DeleteFiles(int64_t Index, int64_t Count)
try {
    TEngineWriteLock Lock;
    // Checking the last position is enough, since the first one lies before it. A range that
    // reaches past the end deletes nothing, not even the part inside the list.
    if (Count <= 0 || Index < 0 || IsWrongNumber(Index + Count - 1))
        return;
    RemoveRuns({{Index, Count}});
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// Questions
// ---------------------------------------------------------------------------------------------

bool TFiles::IsWrongNumber(int64_t AFileNumber) const
{
    return AFileNumber < 0 || AFileNumber >= static_cast<int64_t>(List.size());
}

bool TFiles::IsRootDir(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsRootDir(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

// The special folders are recognised by a reserved first cluster and not by their name. A change
// of language can therefore rename them without affecting these questions.
bool TFiles::IsRootDir(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cRootCluster;
}

bool TFiles::IsLostAndFound(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsLostAndFound(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsLostAndFound(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cLostAndFoundCluster;
}

bool TFiles::IsDeepAnalyse(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsDeepAnalyse(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsDeepAnalyse(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cDeepAnalyseCluster;
}

bool TFiles::IsUnselected(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    return !IsWrongNumber(AFileNumber) && IsUnselected(List[static_cast<size_t>(AFileNumber)]);
} catch (...) {
    return false;
}

bool TFiles::IsUnselected(const TFile& AFile) const
{
    return AFile.FileInfo.FirstCluster == cUnselectedCluster;
}

bool TFiles::IsFontBold(int64_t AFileNumber) const
{
    return IsDeepAnalyse(AFileNumber) || IsLostAndFound(AFileNumber);
}

bool TFiles::IsCustomFolder(int64_t AFileNumber) const
{
    return GetCustomFolder(AFileNumber) >= 0;
}

int32_t TFiles::GetCustomFolder(int64_t AFileNumber) const
try {
    if (IsWrongNumber(AFileNumber) || !Folders.GetCustomFolder)
        return -1;
    return Folders.GetCustomFolder(AFileNumber);
} catch (...) {
    return -1;
}

bool TFiles::IsRecycleBin(const TFile& AFile, int64_t ParentCluster) const
try {
    if (!AFile.FileInfo.blnFolder || AFile.ParentCluster != ParentCluster)
        return false;
    // Upper case makes the comparison independent of the letter case on the disk. The last test
    // looks for a prefix only, as rfind with position 0 matches at the start alone: ".Trash-1000"
    // passes, "my.Trash-1000" does not.
    const std::string Name = UpperCaseAscii(AFile.FileInfo.strName);
    // A deleted FAT entry shows the first letter of its name as "?".
    return Name == "$RECYCLE.BIN" || Name == "RECYCLER" || Name == "?ECYCLER" || Name == ".TRASHES" ||
           Name.rfind(".TRASH-", 0) == 0;
} catch (...) {
    return false;
}

bool TFiles::IsFiltered(int64_t AFileNumber, bool AParentDeleted, const TFileFilter& AFilter) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(AFileNumber))
        return false;
    if (IsCustomFolder(AFileNumber))
        return true;
    const TFileInfo& Info = List[static_cast<size_t>(AFileNumber)].FileInfo;
    bool Result = false;
    // A deleted parent makes everything below it count as deleted. An existing folder passes with
    // either switch, so with only Deleted on, the existing folders remain visible as the way to
    // deleted files inside them, while existing files are hidden.
    if (AParentDeleted || Info.blnDeleted)
        Result = AFilter.Deleted;
    else if (Info.blnFolder)
        Result = AFilter.Existing || AFilter.Deleted;
    else
        Result = AFilter.Existing;
    // Folders pass the kind switches untouched.
    if (Result && !AFilter.AllFiles && !Info.blnFolder) {
        // A file passes when at least one kind that is switched on lists its extension.
        // "photo.JPG" is looked up as "jpg". With AllFiles off and no kind on, no file passes at
        // all, while folders still do.
        const std::string Extension = ExtensionOf(Info.strName);
        Result = (AFilter.Archive && IsInExtensionList(elArchive, Extension)) ||
                 (AFilter.Audio && IsInExtensionList(elAudio, Extension)) ||
                 (AFilter.Database && IsInExtensionList(elDatabase, Extension)) ||
                 (AFilter.Document && IsInExtensionList(elDocument, Extension)) ||
                 (AFilter.Image && IsInExtensionList(elImage, Extension)) ||
                 (AFilter.Video && IsInExtensionList(elVideo, Extension));
    }
    return Result;
} catch (...) {
    return false;
}

bool TFiles::IsFiltered(bool AFileDeleted, bool AParentDeleted, bool AShowExisting, bool AShowDeleted)
{
    return (AFileDeleted || AParentDeleted) ? AShowDeleted : AShowExisting;
}

int64_t TFiles::GetSizeOnDisk(const TFile& AFile) const
try {
    const TFileInfo& Info = AFile.FileInfo;
    if (Drives == nullptr)
        return Info.aSize;
    // Files of the signature search take their size from the search's own hook, whatever file
    // system the drive has. As everywhere in this method, the plain file size stands in when no
    // hook is set.
    if (Info.aDeepAnalyse) {
        const TReaderHooks& Hooks = Drives->SignatureSearchHooks;
        return Hooks.GetSizeOnDisk ? Hooks.GetSizeOnDisk(AFile) : Info.aSize;
    }
    TEngineReadLock Lock;
    if (Drives->IsWrongNumber(Info.aDriveNumber))
        return Info.aSize;
    const TFileSystem FileSystem = Drives->List[static_cast<size_t>(Info.aDriveNumber)].FileSystem;
    // The file system serves as an index into ReaderHooks, so values without a table entry have to
    // be turned away before the access.
    if (FileSystem == fsUnknown || FileSystem >= cFileSystemCount)
        return Info.aSize;
    const TReaderHooks& Hooks = Drives->ReaderHooks[FileSystem];
    return Hooks.GetSizeOnDisk ? Hooks.GetSizeOnDisk(AFile) : Info.aSize;
} catch (...) {
    return AFile.FileInfo.aSize;
}

std::string TFiles::GetSizeInKB(int64_t AFileNumber) const
try {
    TEngineReadLock Lock;
    if (IsWrongNumber(AFileNumber))
        return {};
    const TFileInfo& Info = List[static_cast<size_t>(AFileNumber)].FileInfo;
    if (Info.blnFolder)
        return {};
    // The division is done in floating point, so the fraction still exists when the number is
    // formatted: 1536 bytes reach the formatter as 1.5.
    const std::string Number = TrimText(FormatFloatNumber(static_cast<double>(Info.aSize) / 1024.0, 15, 0, true));
    return Number + " " + Lang::e_General[1];
} catch (...) {
    return {};
}

std::vector<std::string> TFiles::GetProperties(const TFile& AFile) const
try {
    const TAtributes& Atributes = AFile.FileInfo.Atributes;
    // The number beside each flag is the position of its text in Lang::e_Files, and the order of
    // the rows is the order in which the texts appear. Both have to be kept when an attribute is
    // added.
    const std::pair<bool, int32_t> Properties[] = {
        {Atributes.blnReadOnly, 5}, {Atributes.blnHidden, 6},     {Atributes.blnSystem, 7},
        {Atributes.blnArchive, 8},  {Atributes.blnCompressed, 9}, {Atributes.blnEncrypted, 10},
    };
    std::vector<std::string> Result;
    for (const auto& [Set, Text] : Properties) {
        if (Set)
            Result.push_back(Lang::e_Files[Text]);
    }
    return Result;
} catch (...) {
    return {};
}

std::string TFiles::GetPropertiesText(const TFile& AFile) const
try {
    std::string Result;
    for (const std::string& Property : GetProperties(AFile)) {
        if (!Result.empty())
            Result += ", ";
        Result += Property;
    }
    return Result;
} catch (...) {
    return {};
}

std::string TFiles::GetMountPath(const TFile& AFile) const
try {
    const TFileInfo& Info = AFile.FileInfo;
    // Only icon indexes up to 255 are compared.
    if (!Info.blnFolder || Info.IconIndex < 0 || Info.IconIndex > 255 ||
        (Info.IconIndex != StandardIcons.DiskNormal && Info.IconIndex != StandardIcons.DiskDeleted))
        return {};
    TEngineReadLock Lock;
    if (Drives == nullptr || Drives->IsWrongNumber(Info.aDriveNumber) ||
        Drives->List[static_cast<size_t>(Info.aDriveNumber)].FileSystem != fsVMFS)
        return {};
    const TReaderHooks& Hooks = Drives->ReaderHooks[fsVMFS];
    return Hooks.GetDatastoreUUID ? Hooks.GetDatastoreUUID(AFile) : std::string();
} catch (...) {
    return {};
}

// Gives the position of a forbidden character, counted from 1, or 0 when the name has none. The
// characters are tried in the order of the constant, not of the name: "a:b\c" gives 4 for the
// backslash although the colon stands at 2.
int32_t TFiles::RightName(const std::string& AFileName)
try {
    for (const char Character : cWrongNameCharacters) {
        const size_t Position = AFileName.find(Character);
        // The text before the character is counted in characters and not in bytes. In "é?" the
        // question mark is the third byte, but the answer is 2.
        if (Position != std::string::npos)
            return static_cast<int32_t>(Utf8Length(AFileName.substr(0, Position))) + 1;
    }
    return 0;
} catch (...) {
    return 0;
}

void TFiles::UpdateIcon(TFileInfo& AFile) const
try {
    if (AFile.blnFolder) {
        if (AFile.IconIndex < 0)
            AFile.IconIndex = AFile.blnDeleted ? StandardIcons.FolderDeleted : StandardIcons.FolderNormal;
        return;
    }
    // For a file the handler's icon wins over one it already has. Only when the handler gives none
    // is the present icon kept, and only without one does the standard icon follow. A folder never
    // asks the handler.
    const int32_t Icon = OnGetFileIcon ? OnGetFileIcon(AFile.strName, AFile.blnDeleted) : -1;
    if (Icon >= 0)
        AFile.IconIndex = Icon;
    else if (AFile.IconIndex < 0)
        AFile.IconIndex = AFile.blnDeleted ? StandardIcons.FileDeleted : StandardIcons.FileNormal;
} catch (...) {
}

void TFiles::UpdateIcon(int64_t AFileNumber)
try {
    TEngineWriteLock Lock;
    if (!IsWrongNumber(AFileNumber))
        UpdateIcon(List[static_cast<size_t>(AFileNumber)].FileInfo);
} catch (...) {
}

void TFiles::UpdateLanguage()
try {
    TEngineWriteLock Lock;
    // The look-ups are keyed by the names about to change, so they go before the first entry is
    // renamed.
    ListedNamesChanged();
    for (TFile& Entry : List) {
        TFileInfo& Info = Entry.FileInfo;
        // Only the names the program itself gave follow the language; names read from a disk stay.
        // The reserved clusters are tested first, and what remains directly below the
        // lost-and-found folder gets its numbered name anew.
        if (Info.FirstCluster == cSystemDataCluster)
            Info.strName = "$ " + Lang::e_General[19];
        else if (Info.FirstCluster == cLostAndFoundCluster)
            Info.strName = Lang::e_General[17];
        else if (Info.FirstCluster == cDeepAnalyseCluster)
            Info.strName = Lang::e_General[18];
        else if (Entry.ParentCluster == cLostAndFoundCluster)
            Info.strName = GetLostFolderName(Info.aDriveNumber, Info.FirstCluster, Info.blnFolder);
    }
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// The folder model
// ---------------------------------------------------------------------------------------------

TFolders* Folders = nullptr;

namespace {

// Lets pending messages run, unless a change of the engine's lists is under way on this thread.
void PumpMessages()
{
    // The messages may add or remove entries and nodes. After a call, callers have to look up
    // positions and pointers into the lists again.
    if (!IsEngineWriteLocked())
        ProcessMessages();
}

// Negative and too large numbers give null, so a node's tag can be passed in unchecked. The
// pointer leads into the list and must not be kept over anything that adds or removes entries.
const TFile* FileAt(int64_t AFileNumber)
{
    if (Files == nullptr || Files->IsWrongNumber(AFileNumber))
        return nullptr;
    return &Files->List[static_cast<size_t>(AFileNumber)];
}

TFile* MutableFileAt(int64_t AFileNumber)
{
    if (Files == nullptr || Files->IsWrongNumber(AFileNumber))
        return nullptr;
    return &Files->List[static_cast<size_t>(AFileNumber)];
}

bool IsValidDrive(int32_t ADriveNumber)
{
    return Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber);
}

int32_t StandardIcon(TIconType AType)
{
    if (TIconLookup* Lookup = GetIconLookup()) {
        const int32_t Index = Lookup->GetStandardIcon(AType, false);
        if (Index >= 0)
            return Index;
    }
    return AType == itFolder ? StandardIcons.FolderNormal : StandardIcons.DiskNormal;
}

std::vector<std::string> SplitPathText(const std::string& APath)
{
    // Empty components are kept: "/a//b" gives "", "a", "" and "b". FindFileByPath relies on the
    // first component being there to drop it, and ResolveCustomFolder skips the empty ones itself.
    std::vector<std::string> Result;
    size_t Start = 0;
    for (;;) {
        const size_t End = APath.find(cPathDelimiter, Start);
        Result.push_back(APath.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
        if (End == std::string::npos)
            return Result;
        Start = End + 1;
    }
}

// The last component of a path, without trailing delimiters.
std::string LastComponent(std::string APath)
{
    // "/home/me/" gives "me". The loop leaves a lone delimiter standing, so "/" gives an empty
    // text.
    while (APath.size() > 1 && APath.back() == cPathDelimiter)
        APath.pop_back();
    const size_t Slash = APath.find_last_of(cPathDelimiter);
    return Slash == std::string::npos ? APath : APath.substr(Slash + 1);
}

} // namespace

// A bracket of bulk changes, opened only when the tree is not inside one already.
class TFolders::TUpdate
{
public:
    explicit TUpdate(TFolderTree* ATree) : FTree(ATree != nullptr && !ATree->IsUpdating() ? ATree : nullptr)
    {
        if (FTree != nullptr)
            FTree->BeginUpdate();
    }
    ~TUpdate()
    {
        if (FTree != nullptr)
            FTree->EndUpdate();
    }
    // A copy would end the same update a second time when it is destroyed.
    TUpdate(const TUpdate&) = delete;
    TUpdate& operator=(const TUpdate&) = delete;

private:
    TFolderTree* FTree;
};

std::vector<TTreeViewItem*> TFolderTree::AddSortedItems(TTreeViewItem* AParent, const std::vector<TNewItem>& AItems)
{
    std::vector<TTreeViewItem*> Result;
    // The result has one element for each new item, in the order given, and null where the tree
    // refused one. FillChildren pairs it with its file numbers by position, so nothing may be left
    // out. The sorting at the end changes the tree only, not this order.
    Result.reserve(AItems.size());
    for (const TNewItem& New : AItems) {
        TTreeViewItem* Item = AddItem(AParent, std::string(New.Text));
        Result.push_back(Item);
        if (Item == nullptr)
            continue;
        SetTag(Item, New.Tag);
        SetImageIndex(Item, New.ImageIndex);
        if (New.Bold)
            SetBold(Item, true);
        if (New.Placeholder)
            if (TTreeViewItem* Placeholder = AddItem(Item, std::string())) {
                SetTag(Placeholder, cNodePlaceholder);
                SetImageIndex(Placeholder, -1);
            }
    }
    SortChildren(AParent);
    return Result;
}

void TFolders::AssignTreeView(TFolderTree* ATreeView)
{
    FolderTreeView = ATreeView;
}

TTreeViewItem* TFolders::GetRootGroupNode(int64_t ANodeData) const
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    for (int32_t I = 0; I < FolderTreeView->Count(nullptr); ++I) {
        TTreeViewItem* Item = FolderTreeView->Child(nullptr, I);
        if (Item != nullptr && FolderTreeView->Tag(Item) == ANodeData)
            return Item;
    }
    return nullptr;
} catch (...) {
    return nullptr;
}

// Returns a position in the model's own List, not a file number. It stays good only until an entry
// is erased from that list.
int32_t TFolders::DriveRootEntry(int32_t ADriveNumber) const
{
    for (size_t I = 0; I < List.size(); ++I) {
        const TFile* File = FileAt(List[I].Id);
        if (File != nullptr && File->FileInfo.FirstCluster == cRootCluster &&
            File->FileInfo.aDriveNumber == ADriveNumber)
            return static_cast<int32_t>(I);
    }
    return -1;
}

TTreeViewItem* TFolders::GetRootNode(int32_t ADriveNumber) const
{
    return GetDriveRootItem(ADriveNumber);
}

TTreeViewItem* TFolders::GetDriveRootItem(int32_t ADriveNumber) const
try {
    const int32_t Entry = DriveRootEntry(ADriveNumber);
    return Entry < 0 ? nullptr : List[static_cast<size_t>(Entry)].Item;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::GetSubDriveParentNode(int32_t SubDriveNumber) const
try {
    for (const TFolder& Folder : List) {
        const TFile* File = FileAt(Folder.Id);
        if (File == nullptr || File->FileInfo.FirstCluster != cRootCluster ||
            !IsValidDrive(File->FileInfo.aDriveNumber))
            continue;
        const std::vector<int32_t>& SubDrives =
            Drives->List[static_cast<size_t>(File->FileInfo.aDriveNumber)].SubDrives;
        if (std::find(SubDrives.begin(), SubDrives.end(), SubDriveNumber) != SubDrives.end())
            return Folder.Item;
    }
    return nullptr;
} catch (...) {
    return nullptr;
}

// A node can still be analysed while it has its placeholder. The tree either merely remembers that
// one is pending or holds it as a real item, which then is the first child, a rule that
// CheckInvariants verifies.
bool TFolders::NodeCanBeAnalysed(TTreeViewItem* Item) const
try {
    if (FolderTreeView == nullptr || Item == nullptr)
        return false;
    if (FolderTreeView->PlaceholderPending(Item))
        return true;
    if (FolderTreeView->Count(Item) == 0)
        return false;
    TTreeViewItem* First = FolderTreeView->Child(Item, 0);
    return First != nullptr && FolderTreeView->Tag(First) == cNodePlaceholder;
} catch (...) {
    return false;
}

// Uses the tree without testing it, so callers have to make sure that FolderTreeView is set. The
// tag is the file number for folders and a reserved number for groups, separators and
// placeholders.
TTreeViewItem* TFolders::NewItem(TTreeViewItem* AParent, const std::string& AText, int64_t ATag, int32_t AImageIndex)
{
    TTreeViewItem* Item = FolderTreeView->AddItem(AParent, AText);
    if (Item != nullptr) {
        FolderTreeView->SetTag(Item, ATag);
        FolderTreeView->SetImageIndex(Item, AImageIndex);
    }
    return Item;
}

TTreeViewItem* TFolders::AddGroup(int64_t ATag, const std::string& ACaption, int32_t AImageIndex, bool AAtTop)
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    if (TTreeViewItem* Existing = GetRootGroupNode(ATag))
        return Existing;
    TTreeViewItem* Group = NewItem(nullptr, ACaption, ATag, AImageIndex);
    if (Group == nullptr)
        return nullptr;
    // Both ways leave the group directly followed by its separator, as CheckInvariants demands. At
    // the top, the group is first appended, then the separator goes to position 0 and the group is
    // moved in front of it: from "C, separator" to "group, separator, C, separator".
    if (AAtTop) {
        InsertUnselectedNode(nullptr);
        FolderTreeView->Move(Group, 0);
    } else {
        AddUnselectedNode();
    }
    return Group;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::AddMyComputer()
{
    return AddGroup(cNodeMyComputer, Lang::e_General[15], StandardIcons.MyComputer, false);
}

TTreeViewItem* TFolders::AddPhysicalDrives()
{
    return AddGroup(cNodePhysicalDrives, Lang::e_Drives[1], StandardIcon(itDrive), false);
}

TTreeViewItem* TFolders::AddRaidPhysicalDrives()
{
    return AddGroup(cNodeRaidPhysicalDrives, Lang::e_Raid[0], StandardIcon(itDrive), true);
}

TTreeViewItem* TFolders::AddRaidVolumes()
{
    return AddGroup(cNodeRaidVolumes, Lang::e_Raid[1], StandardIcon(itDrive), true);
}

TTreeViewItem* TFolders::AddFoundPartitions()
{
    return AddGroup(cNodeFoundPartitions, Lang::e_Drives[2], StandardIcon(itDrive), false);
}

TTreeViewItem* TFolders::AddMountedPartitions()
{
    return AddGroup(cNodeMountedPartitions, Lang::e_Drives[3], StandardIcons.DiskMounted, false);
}

void TFolders::AddUnselectedNode()
try {
    if (FolderTreeView != nullptr)
        NewItem(nullptr, std::string(), cNodeSeparator, -1);
} catch (...) {
}

void TFolders::InsertUnselectedNode(TTreeViewItem* Sibling)
try {
    if (FolderTreeView == nullptr)
        return;
    const int32_t Index = Sibling != nullptr ? FolderTreeView->IndexOf(Sibling) : 0;
    TTreeViewItem* Separator = NewItem(nullptr, std::string(), cNodeSeparator, -1);
    if (Separator != nullptr)
        FolderTreeView->Move(Separator, std::max(Index, 0));
} catch (...) {
}

void TFolders::DeleteRootGroupNode(int64_t ANodeData)
try {
    TTreeViewItem* Group = GetRootGroupNode(ANodeData);
    if (Group == nullptr || FolderTreeView->Count(Group) > 0)
        return;
    // A group goes only when it is empty, and takes the separator behind it along. The separator
    // is found through the group's position, so it has to be freed before the group.
    const int32_t Index = FolderTreeView->IndexOf(Group);
    if (Index >= 0 && Index + 1 < FolderTreeView->Count(nullptr)) {
        TTreeViewItem* Next = FolderTreeView->Child(nullptr, Index + 1);
        if (Next != nullptr && FolderTreeView->Tag(Next) == cNodeSeparator)
            FreeItem(Next);
    }
    if (OnBeforeItemDeleted)
        OnBeforeItemDeleted(Group);
    FreeItem(Group);
} catch (...) {
}

void TFolders::AddNil(TTreeViewItem* AParent)
try {
    if (FolderTreeView != nullptr && AParent != nullptr)
        NewItem(AParent, std::string(), cNodePlaceholder, -1);
} catch (...) {
}

void TFolders::DeleteNil(TTreeViewItem* Item)
try {
    // A pending placeholder is no item yet, so the tree is just told to forget it. Otherwise the
    // first child is freed, but only after NodeCanBeAnalysed has confirmed that it is the
    // placeholder and not a real folder.
    if (FolderTreeView != nullptr && Item != nullptr && FolderTreeView->PlaceholderPending(Item)) {
        FolderTreeView->DropPendingPlaceholder(Item);
        return;
    }
    if (NodeCanBeAnalysed(Item))
        FreeItem(FolderTreeView->Child(Item, 0));
} catch (...) {
}

void TFolders::FreeItem(TTreeViewItem* AItem, std::unordered_set<TTreeViewItem*>* AFreed)
{
    if (AItem != nullptr)
        FreeItems({AItem}, AFreed);
}

// Deletes the items with all that lies below them and clears the references to them in both lists.
// The entries themselves stay in List, without an item; erasing them is up to the caller. AFreed
// receives the addresses of all freed items, which afterwards may only be compared and no longer
// used.
void TFolders::FreeItems(const std::vector<TTreeViewItem*>& AItems, std::unordered_set<TTreeViewItem*>* AFreed)
{
    if (FolderTreeView == nullptr || AItems.empty())
        return;
    // Every item of the subtrees, so that no entry keeps one of them; an item inside another's
    // subtree goes with that one.
    const std::unordered_set<TTreeViewItem*> Tops(AItems.begin(), AItems.end());
    std::vector<TTreeViewItem*> Outermost;
    // Deleting an item deletes its subtree as well. Given a folder and its grandchild, only the
    // folder is passed to DeleteItem; the grandchild would otherwise be deleted a second time.
    for (TTreeViewItem* Item : AItems) {
        bool Inside = false;
        for (TTreeViewItem* Parent = FolderTreeView->Parent(Item); Parent != nullptr && !Inside;
             Parent = FolderTreeView->Parent(Parent))
            Inside = Tops.count(Parent) != 0;
        if (!Inside && Item != nullptr)
            Outermost.push_back(Item);
    }
    std::unordered_set<TTreeViewItem*> Subtree;
    std::vector<TTreeViewItem*> Pending = Outermost;
    while (!Pending.empty()) {
        TTreeViewItem* Item = Pending.back();
        Pending.pop_back();
        // A pending placeholder is no item yet: nothing below to free.
        if (!Subtree.insert(Item).second || FolderTreeView->PlaceholderPending(Item))
            continue;
        for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I)
            Pending.push_back(FolderTreeView->Child(Item, I));
    }
    for (TFolder& Folder : List) {
        if (Folder.Item != nullptr && Subtree.count(Folder.Item) != 0)
            Folder.Item = nullptr;
    }
    for (TCustomFolder& Folder : CustomFolders) {
        if (Folder.Item != nullptr && Subtree.count(Folder.Item) != 0)
            Folder.Item = nullptr;
    }
    if (AFreed != nullptr)
        AFreed->insert(Subtree.begin(), Subtree.end());
    for (TTreeViewItem* Item : Outermost)
        FolderTreeView->DeleteItem(Item);
}

void TFolders::FreeChildren(TTreeViewItem* AItem, std::unordered_set<TTreeViewItem*>* AFreed)
{
    if (FolderTreeView == nullptr || AItem == nullptr)
        return;
    // The children are collected before any of them is freed, since deleting one shifts the
    // positions of those behind it.
    std::vector<TTreeViewItem*> Children;
    for (int32_t I = FolderTreeView->Count(AItem) - 1; I >= 0; --I)
        Children.push_back(FolderTreeView->Child(AItem, I));
    FreeItems(Children, AFreed);
}

TTreeViewItem* TFolders::AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                                   int32_t AImageIndex, TTreeViewItem* AParent)
try {
    if (FolderTreeView == nullptr || Files == nullptr)
        return nullptr;
    TFileInfo Info;
    Files->ClearInfo(Info, ADriveNumber);
    Info.blnFolder = true;
    Info.FirstCluster = AFirstCluster;
    Info.strName = ACaption;
    Info.IconIndex = AImageIndex;
    // The parent cPseudoEntryParent marks an entry that stands for the tree and not for a file
    // found on the disk. TFiles::Clear and DeleteDriveFolders spare such entries unless the drive
    // itself is deleted.
    const int32_t Index = Files->Add(Info, cPseudoEntryParent, false);
    if (Index < 0)
        return nullptr;
    TTreeViewItem* Item = NewItem(AParent, ACaption, Index, AImageIndex);
    if (Item == nullptr)
        return nullptr;
    // Node, tag and list entry belong together: the tag is the file number, and each node with
    // such a tag has exactly one entry here.
    List.push_back({Index, Item});
    if (AParent != nullptr)
        FolderTreeView->SortChildren(AParent);
    AddNil(Item);
    PumpMessages();
    return Item;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex,
                                      TTreeViewItem* AParent)
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    const int32_t Entry = DriveRootEntry(ADriveNumber);
    if (Entry < 0)
        return nullptr;
    // The drive keeps its file entry and its place in List; only the node is made anew. Freeing it
    // clears references but erases no entry, so the position in Entry is still right on the next
    // lines.
    FreeItem(List[static_cast<size_t>(Entry)].Item);
    TTreeViewItem* Item = NewItem(AParent, ACaption, List[static_cast<size_t>(Entry)].Id, AImageIndex);
    List[static_cast<size_t>(Entry)].Item = Item;
    if (Item == nullptr)
        return nullptr;
    if (AParent != nullptr)
        FolderTreeView->SortChildren(AParent);
    AddNil(Item);
    PumpMessages();
    return Item;
} catch (...) {
    return nullptr;
}

TFolderTree::TNewItem TFolders::FolderItem(TTreeViewItem* AParent, const TFile& AFile, int64_t AFileNumber) const
{
    const TFileInfo& Info = AFile.FileInfo;
    TFolderTree::TNewItem New;
    New.Text = Info.strName;
    New.Tag = AFileNumber;
    New.ImageIndex = Info.IconIndex;
    // A folder inside a deleted folder shows as deleted too.
    if (!Info.blnDeleted && New.ImageIndex == StandardIcons.FolderNormal && AParent != nullptr &&
        FolderTreeView->ImageIndex(AParent) == StandardIcons.FolderDeleted)
        New.ImageIndex = StandardIcons.FolderDeleted;
    New.Bold = Files->IsFontBold(AFileNumber);
    return New;
}

// Puts one folder into the tree and into List, but neither sorts it among its siblings nor gives
// it a placeholder. AddDeep does the sorting after this call.
bool TFolders::Add(TTreeViewItem* AParent, int64_t AFileNumber)
try {
    const TFile* File = FileAt(AFileNumber);
    if (FolderTreeView == nullptr || File == nullptr)
        return false;
    const TFolderTree::TNewItem New = FolderItem(AParent, *File, AFileNumber);
    TTreeViewItem* Item = NewItem(AParent, std::string(New.Text), AFileNumber, New.ImageIndex);
    if (Item == nullptr)
        return false;
    if (New.Bold)
        FolderTreeView->SetBold(Item, true);
    List.push_back({static_cast<int32_t>(AFileNumber), Item});
    return true;
} catch (...) {
    return false;
}

void TFolders::AddDeep(int64_t AFileNumber)
try {
    const TFile* File = FileAt(AFileNumber);
    if (FolderTreeView == nullptr || File == nullptr)
        return;
    // Searches for the shown folder that has the new entry's parent cluster on the same drive, and
    // stops at the first. When the parent is not in the tree nothing is added; FillChildren lists
    // the new folder later from the drive's index.
    for (const TFolder& Folder : List) {
        const TFile* Parent = FileAt(Folder.Id);
        if (Parent == nullptr || Parent->FileInfo.aDriveNumber != File->FileInfo.aDriveNumber ||
            Parent->FileInfo.FirstCluster != File->ParentCluster)
            continue;
        TTreeViewItem* ParentItem = Folder.Item;
        if (ParentItem != nullptr && Add(ParentItem, AFileNumber))
            FolderTreeView->SortChildren(ParentItem);
        return;
    }
} catch (...) {
}

bool TFolders::HasDeepFolder(int32_t ADriveNumber) const
try {
    for (const TFolder& Folder : List) {
        const TFile* File = FileAt(Folder.Id);
        if (File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber &&
            File->FileInfo.FirstCluster == cDeepAnalyseCluster)
            return true;
    }
    return false;
} catch (...) {
    return false;
}

void TFolders::DeepAnalyseDirAdded(int64_t AFileNumber, bool ACanAddNil)
try {
    // Relies on AddDeep having just put the new folder last. If its parent was not shown, the last
    // entry is a different one and there is nothing to finish.
    if (FolderTreeView == nullptr || List.empty() || List.back().Id != AFileNumber || List.back().Item == nullptr)
        return;
    const TFile* File = FileAt(AFileNumber);
    if (File == nullptr)
        return;
    TTreeViewItem* Item = List.back().Item;
    FolderTreeView->SetImageIndex(Item, File->FileInfo.IconIndex);
    if (TTreeViewItem* Parent = FolderTreeView->Parent(Item))
        FolderTreeView->SortChildren(Parent);
    if (ACanAddNil)
        AddNil(Item);
} catch (...) {
}

void TFolders::FillChildren(TTreeViewItem* Item)
try {
    if (FolderTreeView == nullptr || Item == nullptr || Drives == nullptr)
        return;
    const int64_t Tag = FolderTreeView->Tag(Item);
    const TFile* File = FileAt(Tag);
    if (File == nullptr)
        return;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    const std::vector<int64_t> Children = Drives->GetParentClusters(Drive, File->FileInfo.FirstCluster);
    // The signature search's folder keeps its button while the search has found nothing.
    if (!(Files->IsDeepAnalyse(Tag) && Children.empty()))
        DeleteNil(Item);
    if (!Children.empty()) {
        bool Filled = false;
        // A child that is a real sub-folder shows that this node was listed before, and listing it
        // again would double the nodes. Placeholders, the signature-search folder and the roots of
        // drives can stand here earlier and do not count.
        for (int32_t I = 0; I < FolderTreeView->Count(Item) && !Filled; ++I) {
            const int64_t ChildTag = FolderTreeView->Tag(FolderTreeView->Child(Item, I));
            if (ChildTag == cNodePlaceholder || Files->IsDeepAnalyse(ChildTag) || Files->IsRootDir(ChildTag))
                continue;
            Filled = true;
        }
        if (!Filled) {
            // All sub-folders in one batch, sorted once, each with its placeholder.
            std::vector<TFolderTree::TNewItem> Batch;
            std::vector<int64_t> Numbers;
            Batch.reserve(Children.size());
            Numbers.reserve(Children.size());
            // The drive shows one signature-search folder at most.
            bool DeepShown = false;
            for (const int64_t Child : Children) {
                const TFile* ChildFile = FileAt(Child);
                if (ChildFile == nullptr || !ChildFile->FileInfo.blnFolder)
                    continue;
                if (Files->IsDeepAnalyse(*ChildFile)) {
                    if (DeepShown || HasDeepFolder(Drive))
                        continue;
                    DeepShown = true;
                }
                Batch.push_back(FolderItem(Item, *ChildFile, Child));
                Batch.back().Placeholder = true;
                Numbers.push_back(Child);
            }
            if (!Batch.empty()) {
                const std::vector<TTreeViewItem*> Added = FolderTreeView->AddSortedItems(Item, Batch);
                // Both lists run in the same order, so each item gets the file number it was made
                // from. The batch arrives sorted, which is why this branch returns before the
                // sorting below.
                for (size_t I = 0; I < Added.size() && I < Numbers.size(); ++I)
                    if (Added[I] != nullptr)
                        List.push_back({static_cast<int32_t>(Numbers[I]), Added[I]});
                return;
            }
        }
    }
    FolderTreeView->SortChildren(Item);
} catch (...) {
}

void TFolders::FillNodes(TTreeViewItem* Item)
try {
    if (FolderTreeView == nullptr || Item == nullptr || FolderTreeView->Count(Item) == 0)
        return;
    // Every child that still has its placeholder: the first child alone does not tell, since the
    // signature search's folder may stand first without one.
    TUpdate Update(FolderTreeView);
    for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I) {
        TTreeViewItem* Child = FolderTreeView->Child(Item, I);
        // Works one level ahead of what is visible: each child gets its sub-folders now, or loses
        // its placeholder when it has none, so its expand button tells the truth before it is
        // opened.
        if (NodeCanBeAnalysed(Child))
            FillChildren(Child);
    }
} catch (...) {
}

void TFolders::FillDriveNodes(TTreeViewItem* Item)
try {
    if (FolderTreeView == nullptr || Item == nullptr)
        return;
    FillChildren(Item);
    FillNodes(Item);
    const TFile* File = FileAt(FolderTreeView->Tag(Item));
    if (File == nullptr)
        return;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    // Resolving comes before refilling: it gives the folder's entry its real first cluster, and
    // refilling lists the children of that cluster. Both need the entries of a finished analysis.
    ResolveCustomFolders(Drive);
    RefillCustomFolders(Drive);
} catch (...) {
}

bool TFolders::AnalyseNode(TTreeViewItem* const Item, bool CanShowProgress)
try {
    if (FolderTreeView == nullptr || Item == nullptr || Drives == nullptr)
        return false;
    const int64_t Tag = FolderTreeView->Tag(Item);
    const TFile* File = FileAt(Tag);
    if (File == nullptr)
        return false;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    if (Drives->NeedsFullDiskAccess(Drive))
        return false;
    // Asked before the analysis, because a custom folder is treated differently both before and
    // after it.
    const bool IsCustomFolder = GetCustomFolder(Tag) >= 0;
    if (!IsCustomFolder && IsFullPartRecAnalyse()) {
        FolderTreeView->SetExpanded(Item, false);
        DeleteNil(Item);
    }
    if (CanShowProgress && OnGetIsAnalyseProgressShowing && OnGetIsAnalyseProgressShowing())
        return false;
    // The nodes are filled right after this from the drive's index. A handler that returns before
    // its analysis has ended would leave the tree with what was found up to then.
    if (CanShowProgress && OnShowAnalyseProgress)
        OnShowAnalyseProgress(Drive);
    else if (General != nullptr)
        General->AnalyseSystem(Drive);
    // The custom folder's own cluster may still be unresolved at this point. Filling starts at the
    // drive's root instead, and its last steps resolve and refill the custom folders of the drive,
    // this one among them.
    if (IsCustomFolder)
        FillDriveNodes(GetDriveRootItem(Drive));
    else
        FillDriveNodes(Item);
    return true;
} catch (...) {
    return false;
}

void TFolders::ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName)
try {
    const int32_t Entry = DriveRootEntry(ADriveNumber);
    if (Entry < 0)
        return;
    const TFolder& Folder = List[static_cast<size_t>(Entry)];
    {
        // The lock covers the entry only and is released before the tree is touched. Dropping the
        // look-ups belongs to the change of name, since they are keyed by it.
        TEngineWriteLock Lock;
        if (TFile* File = MutableFileAt(Folder.Id)) {
            File->FileInfo.strName = ANewName;
            Files->ListedNamesChanged();
        }
    }
    if (FolderTreeView != nullptr && Folder.Item != nullptr)
        FolderTreeView->SetText(Folder.Item, ANewName);
} catch (...) {
}

void TFolders::UpdateLanguage()
try {
    UpdateCustomFolderCaptions();
    SortCustomFolders();
    if (FolderTreeView == nullptr)
        return;
    // Renames the nodes only; the names in the entries are changed by TFiles::UpdateLanguage. Both
    // are needed, because the tree keeps its own copy of each text.
    for (const TFolder& Folder : List) {
        const TFile* File = FileAt(Folder.Id);
        if (File == nullptr || Folder.Item == nullptr)
            continue;
        std::string Text;
        switch (File->FileInfo.FirstCluster) {
        case cSystemDataCluster:
            Text = "$ " + Lang::e_General[19];
            break;
        case cLostAndFoundCluster:
            Text = Lang::e_General[17];
            break;
        case cDeepAnalyseCluster:
            Text = Lang::e_General[18];
            break;
        // Ordinary folders keep the name from the disk. Those directly below the lost-and-found
        // folder have a name made by the program and get it in the new language.
        default:
            if (File->ParentCluster == cLostAndFoundCluster)
                FolderTreeView->SetText(Folder.Item, Files->GetLostFolderName(File->FileInfo.aDriveNumber,
                                                                              File->FileInfo.FirstCluster, true));
            continue;
        }
        FolderTreeView->SetText(Folder.Item, Text);
        FolderTreeView->SortChildren(FolderTreeView->Parent(Folder.Item));
    }
} catch (...) {
}

void TFolders::FolderListCleared(int32_t ADriveNumber)
try {
    if (IsValidDrive(ADriveNumber)) {
        // A copy, because deleting the folders calls handlers that may change the drives. The
        // found partitions go before the drive that contains them.
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
        for (const int32_t SubDrive : SubDrives)
            DeleteDriveFolders(SubDrive, true);
    }
    DeleteDriveFolders(ADriveNumber, true);
    // Entries of other drives stay in List but no longer point at a node. For the custom folders
    // the missing item is also the sign by which UpdateCustomFolders shows them again.
    for (TFolder& Folder : List)
        Folder.Item = nullptr;
    for (TCustomFolder& Folder : CustomFolders)
        Folder.Item = nullptr;
} catch (...) {
}

// ---- Custom folders

TTreeViewItem* TFolders::AddCustomFolders()
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    TTreeViewItem* Group = nullptr;
    for (int32_t Type = cftDesktop; Type <= cftVideo; ++Type) {
        const TCustomFolderType FolderType = static_cast<TCustomFolderType>(Type);
        int32_t Drive = -1;
        std::string Path;
        GetCustomFolderPath(FolderType, Drive, Path);
        // The user's folders that the desktop names but nobody made are not shown.
        std::error_code Error;
        if (Path.empty() || !std::filesystem::is_directory(Path, Error))
            continue;
        // The group is made when the first existing folder turns up, so that no empty group
        // appears when the user has none of them.
        if (Group == nullptr)
            Group = AddCustomFoldersRoot();
        if (Group == nullptr)
            return nullptr;
        int32_t Icon = -1;
        if (TIconLookup* Lookup = GetIconLookup())
            Icon = Lookup->GetFolderIconByFullPath(Path, false);
        AddCustomFolder(Group, Path, FolderType, Drive, GetCustomFolderCaption(FolderType), Icon);
    }
    return Group;
} catch (...) {
    return nullptr;
}

TTreeViewItem* TFolders::AddCustomFoldersRoot()
try {
    if (FolderTreeView == nullptr)
        return nullptr;
    // In contrast to AddGroup, this makes a new group on each call. CheckInvariants accordingly
    // leaves this tag out of its test for double groups.
    TTreeViewItem* Group = NewItem(nullptr, Lang::e_General[10], cNodeCustomFolders, StandardIcons.FolderNormal);
    if (Group != nullptr)
        AddUnselectedNode();
    return Group;
} catch (...) {
    return nullptr;
}

std::string TFolders::GetCustomFolderCaption(TCustomFolderType AType)
{
    switch (AType) {
    case cftDesktop:
        return Lang::e_General[9];
    case cftDocuments:
        return Lang::e_General[11];
    case cftDownloads:
        return Lang::e_General[23];
    case cftMusic:
        return Lang::e_General[13];
    case cftPictures:
        return Lang::e_General[12];
    case cftVideo:
        return Lang::e_General[14];
    default:
        return {};
    }
}

int32_t TFolders::GetDriveOfCustomPath(const std::string& APath)
try {
    if (Drives == nullptr)
        return -1;
    const int32_t Number = Drives->GetNumberByPath(APath);
    return Number >= 0 ? Number : Drives->GetDriveOfPath(APath);
} catch (...) {
    return -1;
}

int32_t TFolders::AddCustomFolder(TTreeViewItem* ParentItem, const std::string& APath, TCustomFolderType AType,
                                  int32_t ADriveNumber, const std::string& ACaption, int32_t IconIndex)
try {
    if (TrimText(APath).empty())
        return -1;
    // A path is listed once. Asking for it again gives the position it already has, even without a
    // parent node.
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        if (CustomFolders[I].Path == APath)
            return static_cast<int32_t>(I);
    }
    if (ParentItem == nullptr)
        return -1;
    if (!IsValidDrive(ADriveNumber))
        ADriveNumber = GetDriveOfCustomPath(APath);
    if (!IsValidDrive(ADriveNumber))
        return -1;
    TCustomFolder Folder;
    Folder.FolderType = AType;
    Folder.Path = APath;
    Folder.Caption = ACaption.empty() ? LastComponent(APath) : ACaption;
    Folder.IconIndex = IconIndex >= 0 ? IconIndex : StandardIcon(itFolder);
    // These two values mean "not shown". AddCustomFolderNode replaces them when it can make a
    // node; if it cannot, the folder stays listed and UpdateCustomFolders may try again.
    Folder.FileIndex = -1;
    Folder.Item = nullptr;
    CustomFolders.push_back(Folder);
    const size_t Index = CustomFolders.size() - 1;
    AddCustomFolderNode(ParentItem, Index, -1);
    return static_cast<int32_t>(Index);
} catch (...) {
    return -1;
}

void TFolders::AddCustomFolderNode(TTreeViewItem* AParent, size_t AIndex, int32_t ADriveFilter)
try {
    if (FolderTreeView == nullptr || AIndex >= CustomFolders.size() || CustomFolders[AIndex].Path.empty())
        return;
    const int32_t Drive = GetDriveOfCustomPath(CustomFolders[AIndex].Path);
    if (!IsValidDrive(Drive) || (ADriveFilter >= 0 && ADriveFilter != Drive))
        return;
    // Caption and icon are copied because AddParent lets messages run, which may change
    // CustomFolders while the call is under way. A reference into the list could then be dangling.
    const std::string Caption = CustomFolders[AIndex].Caption;
    const int32_t Icon = CustomFolders[AIndex].IconIndex;
    // The cluster inside the file system is known only after an analysis, so the entry starts with
    // a reserved value that ResolveCustomFolder replaces.
    TTreeViewItem* Item = AddParent(Caption, Drive, cUnresolvedCustomFolder, Icon, AParent);
    // Messages ran inside: the folder is looked up again.
    if (Item == nullptr || AIndex >= CustomFolders.size())
        return;
    CustomFolders[AIndex].Item = Item;
    CustomFolders[AIndex].FileIndex = static_cast<int32_t>(FolderTreeView->Tag(Item));
    PumpMessages();
    // When the drive has been analysed before, its entries are there and the folder can be listed
    // at once. Otherwise FillDriveNodes does the same after the analysis.
    if (IsValidDrive(Drive) && Drives->List[static_cast<size_t>(Drive)].Analysed != aiNone) {
        ResolveCustomFolder(AIndex, Drive);
        RefillCustomFolder(AIndex);
    }
} catch (...) {
}

void TFolders::MovePseudoFolder(int64_t AFileNumber, int32_t ADriveNumber)
{
    TEngineWriteLock Lock;
    TFile* File = MutableFileAt(AFileNumber);
    if (File == nullptr || !IsValidDrive(ADriveNumber))
        return;
    const int32_t Old = File->FileInfo.aDriveNumber;
    if (Old == ADriveNumber)
        return;
    // The entry is listed in the index of its drive, so it has to leave the old index and enter
    // the new one together with the change of its number. Otherwise the old drive would go on
    // listing an entry that no longer belongs to it.
    if (IsValidDrive(Old))
        Drives->DeleteParentCluster(&Drives->List[static_cast<size_t>(Old)], File->ParentCluster, AFileNumber);
    Drives->AddParentCluster(&Drives->List[static_cast<size_t>(ADriveNumber)], File->ParentCluster, AFileNumber);
    File->FileInfo.aDriveNumber = ADriveNumber;
}

void TFolders::ResolveCustomFolder(size_t AIndex, int32_t ADriveNumber)
try {
    if (AIndex >= CustomFolders.size() || !IsValidDrive(ADriveNumber))
        return;
    // Only a folder whose entry lies on this drive at the moment is handled. One that was moved to
    // a found partition earlier is passed over when the outer drive is resolved.
    const int64_t FileIndex = CustomFolders[AIndex].FileIndex;
    const TFile* File = FileAt(FileIndex);
    if (File == nullptr || File->FileInfo.aDriveNumber != ADriveNumber)
        return;
    // When the partition search found the volume's own file system again, the folder belongs to
    // the partition it found.
    int32_t Target = ADriveNumber;
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    // Goes backwards, so among several fitting partitions the one added last wins: for sub-drives
    // 5, 6 and 7 the order is 7, 6, 5. File system, first sector and sector size must all agree.
    for (size_t I = Drive.SubDrives.size(); I-- > 0;) {
        const int32_t SubDrive = Drive.SubDrives[I];
        if (!IsValidDrive(SubDrive))
            continue;
        const TDriveInfo& Sub = Drives->List[static_cast<size_t>(SubDrive)];
        if (Sub.FileSystem == Drive.FileSystem && Sub.FirstSector == Drive.FirstSector &&
            Sub.BytesPerSector == Drive.BytesPerSector) {
            Target = SubDrive;
            break;
        }
    }
    MovePseudoFolder(FileIndex, Target);
    // The folder's names inside the file system that holds it.
    std::vector<std::string> Names;
    std::string InnerPath;
    int32_t Holder = -1;
    const std::string& Path = CustomFolders[AIndex].Path;
    if (!Drives->GetDriveOfFolder(Path, Holder, InnerPath))
        InnerPath = Path;
    for (const std::string& Name : SplitPathText(InnerPath)) {
        if (!Name.empty())
            Names.push_back(Name);
    }
    // Several Linux file systems keep the letter case of names but ignore it (vfat shows short
    // names in lower case): an exact match first, a match that ignores case only without one.
    int64_t Found = -1;
    int64_t FirstCluster = 0;
    // No names are left when the custom folder is the root of its file system, and it then gets
    // the root cluster. Otherwise the names are looked up on Target, where the entries are, which
    // need not be the drive passed in.
    if (Names.empty()) {
        FirstCluster = cRootCluster;
    } else if (FindFileByPath(Target, Names, Found, true) && FileAt(Found) != nullptr) {
        FirstCluster = FileAt(Found)->FileInfo.FirstCluster;
    } else {
        // The path is not among the found entries. The entry keeps the cluster it had, which for a
        // folder never resolved is the reserved value.
        return;
    }
    // The entry is looked up again under the lock instead of using the pointer from above, since a
    // write access is needed now.
    TEngineWriteLock Lock;
    if (TFile* Pseudo = MutableFileAt(FileIndex))
        Pseudo->FileInfo.FirstCluster = FirstCluster;
} catch (...) {
}

void TFolders::ResolveCustomFolders(int32_t ADriveNumber)
{
    for (size_t I = 0; I < CustomFolders.size(); ++I)
        ResolveCustomFolder(I, ADriveNumber);
}

void TFolders::RefillCustomFolder(size_t AIndex)
try {
    if (FolderTreeView == nullptr || AIndex >= CustomFolders.size() || CustomFolders[AIndex].Item == nullptr)
        return;
    TTreeViewItem* Item = CustomFolders[AIndex].Item;
    // What the node showed came from an earlier analysis, or from another drive before the folder
    // moved to the partition found on its volume: it is listed anew.
    std::unordered_set<TTreeViewItem*> Going;
    // Collects every item below the node and not just its children, since folders opened further
    // down have entries in List as well.
    for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I) {
        std::vector<TTreeViewItem*> Pending{FolderTreeView->Child(Item, I)};
        while (!Pending.empty()) {
            TTreeViewItem* Next = Pending.back();
            Pending.pop_back();
            Going.insert(Next);
            if (FolderTreeView->PlaceholderPending(Next))
                continue;
            for (int32_t J = 0; J < FolderTreeView->Count(Next); ++J)
                Pending.push_back(FolderTreeView->Child(Next, J));
        }
    }
    // These entries are erased, because FreeChildren alone would only clear their items and leave
    // them behind without a node. Going backwards keeps the positions still to be visited
    // unchanged.
    for (size_t I = List.size(); I-- > 0;) {
        if (List[I].Item != nullptr && Going.count(List[I].Item) != 0) {
            if (OnBeforeItemDeleted)
                OnBeforeItemDeleted(List[I].Item);
            List.erase(List.begin() + static_cast<std::ptrdiff_t>(I));
        }
    }
    // The old children have to go first, or FillChildren would take the node for one already
    // listed and only sort it. The new placeholder is normally removed again by FillChildren; it
    // remains when the entry behind the node cannot be found, so the node can still be opened.
    FreeChildren(Item);
    AddNil(Item);
    FillChildren(Item);
} catch (...) {
}

void TFolders::RefillCustomFolders(int32_t ADriveNumber)
try {
    if (!IsValidDrive(ADriveNumber))
        return;
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        const TFile* File = FileAt(CustomFolders[I].FileIndex);
        if (File == nullptr)
            continue;
        const int32_t Drive = File->FileInfo.aDriveNumber;
        // ResolveCustomFolder may have moved a folder to a partition found on this drive, so the
        // sub-drives count as well.
        if (Drive == ADriveNumber || std::find(SubDrives.begin(), SubDrives.end(), Drive) != SubDrives.end())
            RefillCustomFolder(I);
    }
} catch (...) {
}

void TFolders::ReturnCustomFoldersToParent(int32_t ADriveNumber)
try {
    if (Drives == nullptr || !Drives->IsSubDrive(ADriveNumber))
        return;
    const int32_t Parent = Drives->GetParentDriveForSubDrive(ADriveNumber);
    if (!IsValidDrive(Parent))
        return;
    // The entries would be deleted together with the found partition although the user's folder
    // still exists on the drive around it. DeleteDriveFolders therefore calls this before it
    // decides which entries go.
    for (const TCustomFolder& Folder : CustomFolders) {
        const TFile* File = FileAt(Folder.FileIndex);
        if (File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber)
            MovePseudoFolder(Folder.FileIndex, Parent);
    }
} catch (...) {
}

void TFolders::RenameCustomFolder(const std::string& APath, const std::string& ACaption)
try {
    for (TCustomFolder& Folder : CustomFolders) {
        if (Folder.Path != APath)
            continue;
        Folder.Caption = ACaption;
        if (Folder.Item != nullptr && FolderTreeView != nullptr) {
            FolderTreeView->SetText(Folder.Item, ACaption);
            TEngineWriteLock Lock;
            if (TFile* File = MutableFileAt(Folder.FileIndex)) {
                File->FileInfo.strName = ACaption;
                Files->ListedNamesChanged();
            }
        }
        // AddCustomFolder lists each path once, so no second match can follow.
        return;
    }
} catch (...) {
}

void TFolders::UpdateCustomFolderCaptions()
try {
    for (int32_t Type = cftDesktop; Type <= cftVideo; ++Type) {
        const TCustomFolderType FolderType = static_cast<TCustomFolderType>(Type);
        int32_t Drive = -1;
        std::string Path;
        GetCustomFolderPath(FolderType, Drive, Path);
        if (!Path.empty())
            RenameCustomFolder(Path, GetCustomFolderCaption(FolderType));
    }
} catch (...) {
}

void TFolders::SortCustomFolders()
try {
    if (FolderTreeView == nullptr || CustomFolders.empty() || CustomFolders.front().Item == nullptr)
        return;
    FolderTreeView->SortChildren(FolderTreeView->Parent(CustomFolders.front().Item));
} catch (...) {
}

void TFolders::UpdateCustomFolders(TTreeViewItem* ParentItem, int32_t DriveNumber)
try {
    // Counts with an index because AddCustomFolderNode lets messages run, and a change of the list
    // meanwhile would invalidate an iterator. The size is read again on each turn.
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        // A folder shown already keeps its node.
        if (CustomFolders[I].Item == nullptr)
            AddCustomFolderNode(ParentItem, I, DriveNumber);
    }
} catch (...) {
}

int32_t TFolders::CustomFoldersInDrive(int32_t ADriveNumber) const
try {
    int32_t Result = 0;
    for (const TCustomFolder& Folder : CustomFolders) {
        if (GetDriveOfCustomPath(Folder.Path) == ADriveNumber)
            ++Result;
    }
    return Result;
} catch (...) {
    return 0;
}

int32_t TFolders::GetCustomFolder(int64_t AFileNumber) const
{
    // Folders that are not shown have the file index -1. Without this test any negative tag of -1
    // would be taken for the first of them.
    if (AFileNumber < 0)
        return -1;
    for (size_t I = 0; I < CustomFolders.size(); ++I) {
        if (CustomFolders[I].FileIndex == AFileNumber)
            return static_cast<int32_t>(I);
    }
    return -1;
}

// ---- What the found-file list tells the model

void TFolders::DeleteFolders(int32_t AIndex, int32_t ACount, bool ADeleteItems, std::vector<TTreeViewItem*>* AKeptItems)
{
    // Takes a run of entries out of List. With ADeleteItems their nodes are freed as well; without
    // it the nodes stay in the tree and are handed over in AKeptItems, and the caller has to free
    // them, since no entry refers to them any more.
    if (ACount <= 0 || AIndex < 0 || static_cast<size_t>(AIndex) + static_cast<size_t>(ACount) > List.size())
        return;
    std::vector<TTreeViewItem*> Items;
    for (int32_t I = AIndex + ACount - 1; I >= AIndex; --I) {
        TTreeViewItem* Item = List[static_cast<size_t>(I)].Item;
        if (Item == nullptr)
            continue;
        // The handler is told while the node is still in the tree and its entry still names it, so
        // it can still read both.
        if (OnBeforeItemDeleted)
            OnBeforeItemDeleted(Item);
        Items.push_back(Item);
        List[static_cast<size_t>(I)].Item = nullptr;
    }
    List.erase(List.begin() + AIndex, List.begin() + AIndex + ACount);
    if (ADeleteItems)
        FreeItems(Items);
    else if (AKeptItems != nullptr)
        AKeptItems->insert(AKeptItems->end(), Items.begin(), Items.end());
}

void TFolders::DeleteDriveFolders(int32_t ADriveNumber, bool ADeleteRoot)
try {
    if (List.empty())
        return;
    if (OnBeforeCleared)
        OnBeforeCleared(ADriveNumber, ADeleteRoot);
    TUpdate Update(FolderTreeView);
    // Looked up now, because the root is found through its entry in List and that entry may be
    // erased below.
    TTreeViewItem* Root = GetDriveRootItem(ADriveNumber);
    if (ADeleteRoot)
        ReturnCustomFoldersToParent(ADriveNumber);
    const auto IsGoing = [ADriveNumber, ADeleteRoot](const TFolder& AFolder) {
        const TFile* File = FileAt(AFolder.Id);
        return File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber &&
               (ADeleteRoot || File->ParentCluster != cPseudoEntryParent);
    };
    // Runs of consecutive entries, from the last entry to the first.
    std::vector<TTreeViewItem*> Kept;
    // Entries to remove are gathered into runs so that each run costs one erase. If entries 1, 2
    // and 4 of five go, the first run is {4, 1} and the second {1, 2}. Working from the end leaves
    // the positions before a run untouched.
    for (int32_t End = static_cast<int32_t>(List.size()); End > 0;) {
        if (!IsGoing(List[static_cast<size_t>(End - 1)])) {
            --End;
            continue;
        }
        int32_t Start = End - 1;
        while (Start > 0 && IsGoing(List[static_cast<size_t>(Start - 1)]))
            --Start;
        DeleteFolders(Start, End - Start, false, &Kept);
        End = Start;
    }
    if (FolderTreeView == nullptr)
        return;
    std::unordered_set<TTreeViewItem*> Freed;
    // The entries are gone by now, and only the nodes remain to be freed. Most of them lie below
    // the root, so its subtree goes in one step and Freed notes which items that covered.
    if (Root != nullptr) {
        FreeChildren(Root, &Freed);
        if (ADeleteRoot)
            FreeItem(Root, &Freed);
    }
    // The nodes of the removed entries that lie elsewhere (below a custom folder, or a custom
    // folder of the drive itself) would stand for files that are gone: they go too, outermost first.
    std::vector<TTreeViewItem*> Others;
    // The addresses in Kept may belong to items deleted a moment ago, so they are only compared
    // with Freed. What passes the test is still in the tree.
    for (TTreeViewItem* Item : Kept) {
        if (Freed.count(Item) == 0)
            Others.push_back(Item);
    }
    FreeItems(Others);
} catch (...) {
}

void TFolders::DeleteDeepFolders(int32_t ADriveNumber)
try {
    TUpdate Update(FolderTreeView);
    const auto IsDeep = [ADriveNumber](const TFolder& AFolder) {
        const TFile* File = FileAt(AFolder.Id);
        return File != nullptr && File->FileInfo.aDriveNumber == ADriveNumber && File->FileInfo.aDeepAnalyse;
    };
    const auto IsDeepFolder = [](const TFolder& AFolder) {
        const TFile* File = FileAt(AFolder.Id);
        return File != nullptr && File->FileInfo.FirstCluster == cDeepAnalyseCluster;
    };
    for (int32_t End = static_cast<int32_t>(List.size()); End > 0;) {
        const TFolder& Last = List[static_cast<size_t>(End - 1)];
        if (!IsDeep(Last)) {
            --End;
            continue;
        }
        // The search's folder stays and just loses its placeholder. It also ends a run, which is
        // why the loop that extends a run backwards stops in front of it.
        if (IsDeepFolder(Last)) {
            DeleteNil(Last.Item);
            --End;
            continue;
        }
        int32_t Start = End - 1;
        while (Start > 0 && IsDeep(List[static_cast<size_t>(Start - 1)]) &&
               !IsDeepFolder(List[static_cast<size_t>(Start - 1)]))
            --Start;
        DeleteFolders(Start, End - Start, true);
        End = Start;
    }
} catch (...) {
}

void TFolders::FilesDeleted(int64_t AIndex, int64_t ACount)
try {
    if (AIndex < 0 || ACount <= 0)
        return;
    FilesCompacted(TFileCompaction({{AIndex, ACount}}));
} catch (...) {
}

void TFolders::FilesCompacted(const TFileCompaction& ACompaction)
try {
    for (size_t I = List.size(); I-- > 0;) {
        TFolder& Folder = List[I];
        // The entry and the tag of its node carry the same number and must change together, or a
        // click on the node would lead to a different file. An entry that had a negative number
        // before is kept as it is.
        const int64_t NewIndex = ACompaction.Remap(Folder.Id);
        if (NewIndex >= 0 || Folder.Id < 0) {
            Folder.Id = static_cast<int32_t>(NewIndex);
            if (Folder.Item != nullptr && FolderTreeView != nullptr)
                FolderTreeView->SetTag(Folder.Item, NewIndex);
            continue;
        }
        // The file of the node is gone: so is the node.
        TTreeViewItem* Item = Folder.Item;
        if (Item != nullptr) {
            if (OnBeforeItemDeleted)
                OnBeforeItemDeleted(Item);
            // Freeing the node also clears the item of every entry and custom folder below it, so
            // entries visited later in this loop find no item instead of one already deleted.
            FreeItem(Item);
        }
        List.erase(List.begin() + static_cast<std::ptrdiff_t>(I));
    }
    for (TCustomFolder& Folder : CustomFolders) {
        if (Folder.FileIndex < 0)
            continue;
        Folder.FileIndex = static_cast<int32_t>(ACompaction.Remap(Folder.FileIndex));
        // The custom folder itself remains listed with its path. Its node has often gone already
        // with its entry in the loop above; freeing here covers the case where it has not.
        if (Folder.FileIndex < 0 && Folder.Item != nullptr) {
            FreeItem(Folder.Item);
            Folder.Item = nullptr;
        }
    }
} catch (...) {
}

// Changes nothing and returns a description of the first broken rule, or an empty text when tree,
// List and CustomFolders agree. The rules are a single place in the tree for each item,
// placeholders only as first child, one entry for each file node, and a separator behind each
// group.
std::string TFolders::CheckInvariants() const
try {
    if (FolderTreeView == nullptr)
        return List.empty() ? std::string() : "entries without a tree";
    // The tree is read first into a map from item to tag. The entries are then checked against
    // this map, so an item that is no longer in the tree is only compared and never used.
    std::unordered_map<TTreeViewItem*, int64_t> Items;
    std::vector<TTreeViewItem*> Pending;
    for (int32_t I = 0; I < FolderTreeView->Count(nullptr); ++I)
        Pending.push_back(FolderTreeView->Child(nullptr, I));
    while (!Pending.empty()) {
        TTreeViewItem* Item = Pending.back();
        Pending.pop_back();
        const int64_t Tag = FolderTreeView->Tag(Item);
        if (!Items.emplace(Item, Tag).second)
            return "an item is in the tree twice";
        if (Tag == cNodePlaceholder && (FolderTreeView->Parent(Item) == nullptr || FolderTreeView->IndexOf(Item) != 0))
            return "a placeholder that is not the first child of a node";
        // A pending placeholder is the item's only child by definition.
        if (FolderTreeView->PlaceholderPending(Item))
            continue;
        for (int32_t I = 0; I < FolderTreeView->Count(Item); ++I)
            Pending.push_back(FolderTreeView->Child(Item, I));
    }
    std::unordered_map<TTreeViewItem*, int32_t> Entries;
    for (const TFolder& Folder : List) {
        if (FileAt(Folder.Id) == nullptr)
            return "entry of file " + std::to_string(Folder.Id) + " names no file";
        if (Folder.Item == nullptr)
            continue;
        const auto Found = Items.find(Folder.Item);
        if (Found == Items.end())
            return "entry of file " + std::to_string(Folder.Id) + " keeps an item that is not in the tree";
        if (Found->second != Folder.Id)
            return "entry of file " + std::to_string(Folder.Id) + " has a node tagged " + std::to_string(Found->second);
        ++Entries[Folder.Item];
    }
    for (const auto& [Item, Tag] : Items) {
        // Checks the opposite direction: each node with a file number needs exactly one entry. A
        // missing one counts as 0, since the map creates it on access.
        if (Tag >= 0 && Entries[Item] != 1)
            return "node tagged " + std::to_string(Tag) + " has " + std::to_string(Entries[Item]) + " entries";
    }
    std::set<int64_t> Groups;
    const int32_t RootCount = FolderTreeView->Count(nullptr);
    for (int32_t I = 0; I < RootCount; ++I) {
        const int64_t Tag = FolderTreeView->Tag(FolderTreeView->Child(nullptr, I));
        // The tags of the groups lie between these two constants. Separators, drive roots and
        // other nodes at the top level fall outside and have no separator rule to follow.
        if (Tag > cNodeCustomFolders || Tag < cNodePhysicalDrives)
            continue;
        if (Tag != cNodeCustomFolders && !Groups.insert(Tag).second)
            return "group " + std::to_string(Tag) + " is at the root twice";
        if (I + 1 >= RootCount || FolderTreeView->Tag(FolderTreeView->Child(nullptr, I + 1)) != cNodeSeparator)
            return "group " + std::to_string(Tag) + " is not followed by a separator";
    }
    for (const TCustomFolder& Folder : CustomFolders) {
        if (Folder.Item == nullptr)
            continue;
        const auto Found = Items.find(Folder.Item);
        if (Found == Items.end() || Found->second != Folder.FileIndex)
            return "custom folder " + Folder.Path + " keeps a node that does not show its file";
    }
    return {};
} catch (...) {
    return "the check failed";
}

// ---------------------------------------------------------------------------------------------
// Paths of found files and folder-tree items
// ---------------------------------------------------------------------------------------------

namespace {

// A drive root keeps its delimiter after the colon ("C:/"); any other path has none at its end.
void DropTrailingDelimiter(std::string& APath)
{
    if (APath.size() > 1 && APath.back() == cPathDelimiter && APath[APath.size() - 2] != ':')
        APath.pop_back();
}

std::string TreeItemName(TFolderTree* ATree, TTreeViewItem* AItem, bool& AIsFileNode, bool ACustomFolders)
{
    if (ATree == nullptr || AItem == nullptr)
        return {};
    std::string Name = ATree->Text(AItem);
    const int64_t Tag = ATree->Tag(AItem);
    // A custom folder answers with its full path instead of its caption, but only when the caller
    // asks for that. GetFileFolderPath does not.
    if (ACustomFolders && Folders != nullptr) {
        const int32_t Custom = Folders->GetCustomFolder(Tag);
        if (Custom >= 0) {
            AIsFileNode = true;
            return Folders->CustomFolders[static_cast<size_t>(Custom)].Path;
        }
    }
    // A group or separator is no part of a path on a disk. The flag tells TreeItemPath where to
    // stop climbing.
    if (Tag < 0) {
        AIsFileNode = false;
        return Name;
    }
    const TFile* File = FileAt(Tag);
    if (File == nullptr)
        return Name;
    AIsFileNode = true;
    const int32_t Drive = File->FileInfo.aDriveNumber;
    // The root of a volume that has a drive letter is shown in a path by that letter: the letter C
    // gives "C:" whatever caption the node bears.
    if (File->FileInfo.FirstCluster == cRootCluster && Drives != nullptr && Drives->IsVolume(Drive) &&
        !Drives->List[static_cast<size_t>(Drive)].DriveLetter.empty())
        Name = Drives->List[static_cast<size_t>(Drive)].DriveLetter + ":";
    return Name;
}

std::string TreeItemPath(TFolderTree* ATree, TTreeViewItem* AItem, bool ACustomFolders)
{
    std::string Path;
    bool IsFileNode = false;
    // A broken tree cannot hold the walk: no path is deeper than the tree has items.
    for (int32_t Steps = 0; ATree != nullptr && AItem != nullptr && Steps < INT32_MAX; ++Steps) {
        const std::string Name = TreeItemName(ATree, AItem, IsFileNode, ACustomFolders);
        // The climb ends at the first node above the start that stands for no file. The folder
        // "docs" below drive C: in a group thus gives "C:/docs" without the group's caption, while
        // a group passed in as the start gives its own caption.
        if (Name.empty() || (!Path.empty() && !IsFileNode))
            break;
        Path = Name + cPathDelimiter + Path;
        AItem = ATree->Parent(AItem);
    }
    DropTrailingDelimiter(Path);
    return Path;
}

TFolderTree* ModelTree()
{
    return Folders != nullptr ? Folders->FolderTreeView : nullptr;
}

// The name of the tree item of the first shown root of the drive, with the delimiter; empty when
// none is shown.
std::string DriveRootName(TFolderTree* ATree, int32_t ADriveNumber)
{
    if (Folders == nullptr)
        return {};
    for (const TFolder& Folder : Folders->List) {
        const TFile* File = FileAt(Folder.Id);
        if (File != nullptr && File->FileInfo.FirstCluster == cRootCluster &&
            File->FileInfo.aDriveNumber == ADriveNumber) {
            bool IsFileNode = false;
            const std::string Name = TreeItemName(ATree, Folder.Item, IsFileNode, false);
            return Name.empty() ? std::string() : Name + cPathDelimiter;
        }
    }
    return {};
}

bool SameNameIgnoringCase(const std::string& A, const std::string& B)
{
    return A.size() == B.size() && LowerCaseAscii(A) == LowerCaseAscii(B);
}

} // namespace

std::string GetTreeItemName(TTreeViewItem* AItem, bool& AIsFileNode, bool ACustomFolders)
try {
    return TreeItemName(ModelTree(), AItem, AIsFileNode, ACustomFolders);
} catch (...) {
    return {};
}

std::string GetTreeItemPath(TTreeViewItem* AItem, bool ACustomFolders)
try {
    return TreeItemPath(ModelTree(), AItem, ACustomFolders);
} catch (...) {
    return {};
}

// Gives the path of the folder that contains AFile; the name of AFile is not part of it. It is
// empty when no unbroken way from the file up to a root is found.
std::string GetFilePath(TFolderTree* ATree, const TFile& AFile)
try {
    if (Files == nullptr || Drives == nullptr)
        return {};
    const int32_t Drive = AFile.FileInfo.aDriveNumber;
    // When the selected folder is the file's parent, its path is read straight from the tree,
    // which spares the search through the list below. This also yields the path of a custom folder
    // when the file is viewed through one.
    if (ATree != nullptr) {
        TTreeViewItem* Selected = ATree->Selected();
        const TFile* Shown = Selected != nullptr ? FileAt(ATree->Tag(Selected)) : nullptr;
        // The selected folder of another drive with the same first cluster is not the file's.
        if (Shown != nullptr && Shown->FileInfo.FirstCluster == AFile.ParentCluster &&
            Shown->FileInfo.aDriveNumber == Drive)
            return TreeItemPath(ATree, Selected, true);
    }
    if (Files->List.empty() || Folders == nullptr || Folders->List.empty())
        return {};
    std::string Text;
    int64_t Cluster = AFile.ParentCluster;
    // Two folders that name each other as parents would hold the walk for ever.
    std::unordered_set<int64_t> Visited;
    // Each turn finds the folder whose first cluster is the wanted parent and puts its name in
    // front. For a file with parent 40, folder "b" at 40 with parent 30 and folder "a" at 30 in
    // the root, the text grows from "b" to "a/b". Custom folders are passed over, as their entries
    // repeat the cluster of a real folder.
    while (Cluster != cRootCluster) {
        int64_t Found = -1;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFile& Candidate = Files->List[I];
            const TFileInfo& Info = Candidate.FileInfo;
            if (Info.aDriveNumber == Drive && Info.blnFolder && Info.FirstCluster == Cluster &&
                Candidate.ParentCluster != Cluster && !Files->IsCustomFolder(static_cast<int64_t>(I))) {
                Found = static_cast<int64_t>(I);
                break;
            }
        }
        if (Found < 0)
            break;
        if (!Visited.insert(Found).second)
            return {};
        const TFile& Folder = Files->List[static_cast<size_t>(Found)];
        Text = Text.empty() ? Folder.FileInfo.strName : Folder.FileInfo.strName + cPathDelimiter + Text;
        // The next cluster is read before messages run, because they may change the list and the
        // reference to the folder with it. Only numbers are carried into the next turn.
        Cluster = Folder.ParentCluster;
        PumpMessages();
    }
    std::string Result;
    // Only a climb that reached the root gets the drive's name in front, and on a found partition
    // the name of the drive around it before that. A climb that broke off elsewhere leaves the
    // result empty rather than giving half a path.
    if (Cluster == cRootCluster) {
        Result = DriveRootName(ATree, Drive) + Text;
        if (Drives->IsSubDrive(Drive))
            Result = DriveRootName(ATree, Drives->GetParentDriveForSubDrive(Drive)) + Result;
    } else if (Cluster == cPseudoEntryParent) {
        Result = Text;
    }
    DropTrailingDelimiter(Result);
    return Result;
} catch (...) {
    return {};
}

std::string GetFolderPath(TFolderTree* ATree, int64_t AFileIndex)
try {
    if (Folders != nullptr) {
        const int32_t Custom = Folders->GetCustomFolder(AFileIndex);
        if (Custom >= 0)
            return Folders->CustomFolders[static_cast<size_t>(Custom)].Path;
    }
    const TFile* File = FileAt(AFileIndex);
    return File != nullptr ? GetFilePath(ATree, *File) : std::string();
} catch (...) {
    return {};
}

// Climbs from the file until it meets a folder that is shown in the tree, then puts that folder's
// tree path before the names gathered on the way. A path found this way ends with the delimiter
// and leaves out the file's own name.
std::string GetFileFolderPath(int64_t AFileIndex)
try {
    if (Files == nullptr)
        return {};
    std::string Result;
    std::unordered_set<int64_t> Visited;
    int64_t Current = AFileIndex;
    for (;;) {
        const TFile* File = FileAt(Current);
        // A loop in the chain of parents gives no path at all.
        if (File == nullptr || !Visited.insert(Current).second)
            return {};
        const int32_t Drive = File->FileInfo.aDriveNumber;
        const int64_t Parent = File->ParentCluster;
        if (Folders != nullptr) {
            const TFolder* Shown = nullptr;
            for (const TFolder& Folder : Folders->List) {
                const TFile* Candidate = FileAt(Folder.Id);
                if (Candidate != nullptr && Candidate->FileInfo.aDriveNumber == Drive &&
                    Candidate->FileInfo.FirstCluster == Parent) {
                    Shown = &Folder;
                    break;
                }
            }
            if (Shown != nullptr && Shown->Item != nullptr) {
                std::string Path = TreeItemPath(ModelTree(), Shown->Item, false);
                if (!Path.empty()) {
                    // A drive root's path ends with its delimiter already.
                    if (Path.back() != cPathDelimiter)
                        Path += cPathDelimiter;
                    return Path + Result;
                }
            }
        }
        int64_t Found = -1;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFileInfo& Info = Files->List[I].FileInfo;
            if (Info.aDriveNumber == Drive && Info.blnFolder && Info.FirstCluster == Parent) {
                Found = static_cast<int64_t>(I);
                break;
            }
        }
        // No folder is listed for this parent, so the climb ends and the names gathered so far are
        // returned as they are. For a file directly below an unknown parent that is an empty text.
        if (Found < 0)
            return Result;
        Result = Files->List[static_cast<size_t>(Found)].FileInfo.strName + cPathDelimiter + Result;
        Current = Found;
    }
} catch (...) {
    return {};
}

bool FindFileByPath(int32_t ADriveNumber, const std::string& APath, int64_t& AFileIndex)
try {
    AFileIndex = -1;
    std::vector<std::string> Names = SplitPathText(APath);
    // A text without a delimiter is the drive part alone and names no file. "C:/a/b.txt" has three
    // components, of which "a" and "b.txt" are looked up.
    if (Names.size() < 2)
        return false;
    // The first component is the drive part.
    Names.erase(Names.begin());
    return FindFileByPath(ADriveNumber, Names, AFileIndex, false);
} catch (...) {
    AFileIndex = -1;
    return false;
}

bool FindFileByPath(int32_t ADriveNumber, const std::vector<std::string>& ANames, int64_t& AFileIndex,
                    bool ACaseFallback)
try {
    AFileIndex = -1;
    if (ANames.empty() || Files == nullptr || Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    int64_t Cluster = cRootCluster;
    int64_t Last = -1;
    // Goes down one component at a time: the children of the current cluster are searched by name,
    // and the first cluster of the match becomes the next parent. A component without a match
    // fails the whole search, and AFileIndex remains -1.
    for (const std::string& Name : ANames) {
        const std::vector<int64_t> Children = Drives->GetParentClusters(ADriveNumber, Cluster);
        int64_t Match = -1;
        for (const int64_t Child : Children) {
            const TFile* File = FileAt(Child);
            if (File != nullptr && File->FileInfo.strName == Name) {
                Match = Child;
                break;
            }
        }
        // The looser comparison is made for each level separately and only after all children have
        // failed the exact one. With "Docs" and "docs" side by side, the exact spelling therefore
        // wins.
        if (Match < 0 && ACaseFallback) {
            for (const int64_t Child : Children) {
                const TFile* File = FileAt(Child);
                if (File != nullptr && SameNameIgnoringCase(File->FileInfo.strName, Name)) {
                    Match = Child;
                    break;
                }
            }
        }
        if (Match < 0)
            return false;
        Last = Match;
        Cluster = FileAt(Match)->FileInfo.FirstCluster;
    }
    AFileIndex = Last;
    return true;
} catch (...) {
    AFileIndex = -1;
    return false;
}

TFileFolderNames::TFileFolderNames(int32_t ADriveNumber) : FDriveNumber(ADriveNumber)
{
    // Builds a table from first cluster to folder in one pass, so that Get needs no search through
    // the list for each file. It stores list positions and serves only while the list keeps its
    // numbering. If memory runs out the table is emptied, and Get then fails for files outside the
    // root instead of giving partial names.
    try {
        if (Files == nullptr)
            return;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFileInfo& Info = Files->List[I].FileInfo;
            if (Info.aDriveNumber == ADriveNumber && Info.blnFolder)
                FFolders.emplace(Info.FirstCluster, static_cast<int64_t>(I));
        }
    } catch (...) {
        FFolders.clear();
    }
}

bool TFileFolderNames::Get(int64_t AFileIndex, std::vector<std::string>& ANames) const
try {
    // Gives the names of the folders above the file, outermost first, without the file's own name.
    // A file directly in the root succeeds with an empty result, so the return value and not the
    // length tells success from failure.
    ANames.clear();
    const TFile* File = FileAt(AFileIndex);
    if (File == nullptr || File->FileInfo.aDriveNumber != FDriveNumber)
        return false;
    // The file itself counts as visited, so a folder that turns up among its own ancestors ends
    // the climb with a failure instead of an endless loop.
    std::unordered_set<int64_t> Visited{AFileIndex};
    while (File->ParentCluster != cRootCluster) {
        const auto Found = FFolders.find(File->ParentCluster);
        if (Found == FFolders.end() || !Visited.insert(Found->second).second || FileAt(Found->second) == nullptr) {
            ANames.clear();
            return false;
        }
        File = FileAt(Found->second);
        ANames.push_back(File->FileInfo.strName);
    }
    // The climb met the innermost folder first, so the names are turned round to run from the root
    // downwards.
    std::reverse(ANames.begin(), ANames.end());
    return true;
} catch (...) {
    ANames.clear();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Connecting the folder model
// ---------------------------------------------------------------------------------------------

void ConnectFolderModel()
{
    if (Files == nullptr || Folders == nullptr)
        return;
    // The hooks read the global Folders on each call and do nothing when it is null, so the model
    // may be taken away before the list without disconnecting it.
    TFolderHooks& Hooks = Files->Folders;
    Hooks.IncFoundCount = [] {
        if (Folders != nullptr)
            ++Folders->FoundCount;
    };
    Hooks.AddDeep = [](int32_t AFileNumber) {
        if (Folders != nullptr)
            Folders->AddDeep(AFileNumber);
    };
    Hooks.HasDeepAnalyseDir = [](int32_t ADriveNumber) {
        if (Folders != nullptr && Folders->FolderTreeView != nullptr)
            return Folders->HasDeepFolder(ADriveNumber);
        // Without a tree (tools, tests) the found-file list itself tells.
        for (const TFile& Entry : Files->List) {
            if (Entry.FileInfo.aDriveNumber == ADriveNumber && Entry.FileInfo.blnFolder &&
                Entry.FileInfo.FirstCluster == cDeepAnalyseCluster)
                return true;
        }
        return false;
    };
    Hooks.DeepAnalyseDirAdded = [](int32_t AFileNumber, bool ACanAddNil) {
        if (Folders != nullptr)
            Folders->DeepAnalyseDirAdded(AFileNumber, ACanAddNil);
    };
    Hooks.DeleteDriveNodes = [](int32_t ADriveNumber, bool ADeleteRoot) {
        if (Folders != nullptr)
            Folders->DeleteDriveFolders(ADriveNumber, ADeleteRoot);
    };
    Hooks.DeleteDeepNodes = [](int32_t ADriveNumber) {
        if (Folders != nullptr)
            Folders->DeleteDeepFolders(ADriveNumber);
    };
    Hooks.GetCustomFolder = [](int64_t AFileNumber) {
        return Folders != nullptr ? Folders->GetCustomFolder(AFileNumber) : -1;
    };
    Hooks.DeleteRootGroupNode = [](int32_t AGroup) {
        if (Folders != nullptr)
            Folders->DeleteRootGroupNode(AGroup);
    };
    // The handle is not kept, so this subscription lasts as long as the list does. The function is
    // to be called once: a second call would subscribe again, and each compaction would then
    // renumber the model's entries twice.
    Files->AddCompactedHandler([](const TFileCompaction& ACompaction) {
        if (Folders != nullptr)
            Folders->FilesCompacted(ACompaction);
    });
    // The caption link is made only if the drive list exists by now, so Drives should be created
    // before this call.
    if (Drives != nullptr)
        Drives->OnCaptionChanged = [](int32_t ADriveNumber, const std::string& ANewName) {
            if (Folders != nullptr)
                Folders->ChangeDriveCaption(ADriveNumber, ANewName);
        };
}
