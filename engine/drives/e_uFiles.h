// The found-file list: every file and folder that an analysis found on any drive, kept by file
// index, with the pseudo-folders (lost and found, the signature search's folder), the passes
// before and after an analysis, the removal of a drive's files, the filter of the file views and
// the extension lists of its kinds; the folder model that keeps the main window's folder tree in
// step with it; and the paths of found files and folder-tree items.
#pragma once

#include "e_uTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Extension lists of the file filter
// ---------------------------------------------------------------------------------------------

enum TExtensionList : uint8_t
{
    elArchive,
    elAudio,
    elDatabase,
    elDocument,
    elImage,
    elVideo
};

// The lower-case extensions, without the dot, of one kind of file, in the list's own order.
std::span<const std::string_view> GetExtensionList(TExtensionList AList);
// True when the extension (lower case, without the dot) is in the list; compared exactly.
bool IsInExtensionList(TExtensionList AList, std::string_view AExtension);

// ---------------------------------------------------------------------------------------------
// The entries and their compaction
// ---------------------------------------------------------------------------------------------

// A run of consecutive file indexes.
struct TFileIndexRun
{
    int64_t Index = 0;
    int64_t Count = 0;
    bool operator==(const TFileIndexRun&) const = default;
};

// What one compaction of the found-file list did: the runs of entries it removed (ascending, not
// touching, in the numbering before it), and so the index every other entry has now.
class TFileCompaction
{
public:
    explicit TFileCompaction(std::vector<TFileIndexRun> ARuns);

    const std::vector<TFileIndexRun>& Runs() const { return FRuns; }
    int64_t RemovedCount() const { return FRemovedBefore.empty() ? 0 : FRemovedBefore.back(); }
    // The index that the entry AOldIndex has now; -1 when it was removed. A negative value (no
    // file, or a mark of the folder tree) comes back as it is.
    int64_t Remap(int64_t AOldIndex) const;

private:
    std::vector<TFileIndexRun> FRuns;
    // FRemovedBefore[i]: the entries removed by the runs up to and including run i.
    std::vector<int64_t> FRemovedBefore;
};

// Called with every compaction, on the engine's thread and under the engine's write lock, before
// any reader can see the new numbering: a holder of file indexes remaps (or drops) its indexes
// here. A handler must not pump messages or wait for another thread.
using TFilesCompactedEvent = std::function<void(const TFileCompaction& ACompaction)>;

// Memory for the chunks of the found-file list. A block of a large page (2 MiB) or more is
// mapped on its own and marked for large pages where the system gives them, so that filling it
// costs a page fault per large page rather than one per 4 KiB page (on some virtual machines
// each costs tens of microseconds); smaller blocks come from the ordinary heap. Throws
// std::bad_alloc when no memory is left.
void* AllocateFileChunk(size_t ABytes);
void FreeFileChunk(void* APointer, size_t ABytes) noexcept;

template <class T>
struct TFileChunkAllocator
{
    using value_type = T;
    TFileChunkAllocator() = default;
    template <class U>
    TFileChunkAllocator(const TFileChunkAllocator<U>&) noexcept
    {}
    T* allocate(size_t ACount)
    {
        if (ACount > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        return static_cast<T*>(AllocateFileChunk(ACount * sizeof(T)));
    }
    void deallocate(T* APointer, size_t ACount) noexcept { FreeFileChunk(APointer, ACount * sizeof(T)); }
    friend bool operator==(const TFileChunkAllocator&, const TFileChunkAllocator&) { return true; }
};

// The entries by file index. They sit in chunks of a fixed size, so the list grows without
// moving what it holds: a list of millions of entries never needs room for twice its size, and
// a reference to an entry stays valid until entries before it are removed.
class TFileList
{
public:
    // A chunk of entries fills one large page.
    static constexpr size_t cChunkShift = 13;
    static constexpr size_t cChunkSize = size_t(1) << cChunkShift;

    template <bool IsConst>
    class TIterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = TFile;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<IsConst, const TFile*, TFile*>;
        using reference = std::conditional_t<IsConst, const TFile&, TFile&>;
        using TOwner = std::conditional_t<IsConst, const TFileList*, TFileList*>;

        TIterator() = default;
        TIterator(TOwner AOwner, size_t AIndex) : FOwner(AOwner), FIndex(AIndex) {}
        operator TIterator<true>() const requires(!IsConst) { return TIterator<true>(FOwner, FIndex); }

        reference operator*() const { return (*FOwner)[FIndex]; }
        pointer operator->() const { return &(*FOwner)[FIndex]; }
        reference operator[](difference_type AOffset) const { return (*FOwner)[FIndex + AOffset]; }
        TIterator& operator++()
        {
            ++FIndex;
            return *this;
        }
        TIterator operator++(int)
        {
            TIterator Result = *this;
            ++FIndex;
            return Result;
        }
        TIterator& operator--()
        {
            --FIndex;
            return *this;
        }
        TIterator operator--(int)
        {
            TIterator Result = *this;
            --FIndex;
            return Result;
        }
        TIterator& operator+=(difference_type AOffset)
        {
            FIndex += AOffset;
            return *this;
        }
        TIterator& operator-=(difference_type AOffset)
        {
            FIndex -= AOffset;
            return *this;
        }
        friend TIterator operator+(TIterator AIterator, difference_type AOffset) { return AIterator += AOffset; }
        friend TIterator operator+(difference_type AOffset, TIterator AIterator) { return AIterator += AOffset; }
        friend TIterator operator-(TIterator AIterator, difference_type AOffset) { return AIterator -= AOffset; }
        friend difference_type operator-(const TIterator& A, const TIterator& B)
        {
            return static_cast<difference_type>(A.FIndex) - static_cast<difference_type>(B.FIndex);
        }
        friend bool operator==(const TIterator& A, const TIterator& B) { return A.FIndex == B.FIndex; }
        friend auto operator<=>(const TIterator& A, const TIterator& B) { return A.FIndex <=> B.FIndex; }

    private:
        TOwner FOwner = nullptr;
        size_t FIndex = 0;
    };
    using iterator = TIterator<false>;
    using const_iterator = TIterator<true>;
    using value_type = TFile;
    using size_type = size_t;

    size_t size() const { return FSize; }
    bool empty() const { return FSize == 0; }
    TFile& operator[](size_t AIndex) { return FChunks[AIndex >> cChunkShift][AIndex & (cChunkSize - 1)]; }
    const TFile& operator[](size_t AIndex) const { return FChunks[AIndex >> cChunkShift][AIndex & (cChunkSize - 1)]; }
    TFile& back() { return (*this)[FSize - 1]; }
    const TFile& back() const { return (*this)[FSize - 1]; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, FSize); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, FSize); }

    // Appends an entry; on lack of memory it throws and the list is as it was.
    TFile& push_back(TFile AFile);
    // The same, with the entry made in its place in the chunk from its parent and its details
    // (taken over, in the second form), without a whole entry made first and moved in.
    TFile& emplace_back(int64_t AParentCluster, const TFileInfo& AFileInfo);
    TFile& emplace_back(int64_t AParentCluster, TFileInfo&& AFileInfo);
    void pop_back();
    // Removes the entries of the runs (ascending, not overlapping, inside the list) and moves the
    // rest down in one pass; the chunks no longer needed are freed.
    void Remove(const std::vector<TFileIndexRun>& ARuns);
    void clear();

private:
    // Every chunk but the last holds cChunkSize entries. The first grows as a vector does up to
    // that size, so that a short list costs little; the later ones are made whole.
    using TChunk = std::vector<TFile, TFileChunkAllocator<TFile>>;
    std::vector<TChunk> FChunks;
    size_t FSize = 0;

    template <class... TArgs>
    TFile& Append(TArgs&&... AArgs);
};

// ---------------------------------------------------------------------------------------------
// The found-file list
// ---------------------------------------------------------------------------------------------

// What the folder model does when the found-file list changes; it fills these when it is
// created, and an empty entry does nothing. The file indexes the model stores follow the
// compactions through the compaction event.
struct TFolderHooks
{
    // A folder was added with counting on: the model's found count goes up.
    std::function<void()> IncFoundCount;
    // A folder of the signature search was added: the model adds its tree node.
    std::function<void(int32_t AFileNumber)> AddDeep;
    // True when the model has a folder entry of the drive whose first cluster is that of the
    // signature search's folder.
    std::function<bool(int32_t ADriveNumber)> HasDeepAnalyseDir;
    // The signature search's folder of a drive was added as the model's last folder: it takes
    // the folder's icon, its siblings are sorted and, with ACanAddNil, it gets a placeholder child.
    std::function<void(int32_t AFileNumber, bool ACanAddNil)> DeepAnalyseDirAdded;
    // The model drops the folder nodes of a drive (with its root node when the drive goes), or
    // only those of its signature search.
    std::function<void(int32_t ADriveNumber, bool ADeleteRoot)> DeleteDriveNodes;
    std::function<void(int32_t ADriveNumber)> DeleteDeepNodes;
    // The position among the model's custom folders of the first that shows the entry, -1 for none.
    std::function<int32_t(int64_t AFileNumber)> GetCustomFolder;
    // A deleted drive may have left a root group of the tree empty (-5 RAID disks, -6 found
    // partitions, -7 mounted images, -8 RAID volumes): the model removes it when it is.
    std::function<void(int32_t AGroup)> DeleteRootGroupNode;
};

class TFiles
{
public:
    // The parent identifiers the running analysis of a drive found no folder for.
    std::vector<int64_t> LostAndFoundNumbers;
    TFileList List;
    // Entries added with counting on since the main window last set it to 0.
    int32_t FoundCount = 0;
    // An optional veto, asked for every entry before it is added.
    std::function<bool(const TFileInfo& AFileInfo)> OnCanBeAdded;
    TFileEvent OnAdded;
    std::function<void(int32_t ADriveNumber, bool ADeleteDrive)> OnBeforeCleared;
    std::function<void(int32_t ADriveNumber)> OnBeforeDeepCleared;
    // A clear touched the drive the main window shows.
    std::function<void()> OnRefreshFileList;
    TFolderHooks Folders;

    // Every holder of file indexes subscribes to the compactions of the list; the number returned
    // ends the subscription.
    int32_t AddCompactedHandler(TFilesCompactedEvent AHandler);
    void RemoveCompactedHandler(int32_t AHandle);

    // ---- Adding

    // Adds a copy of the entry under ParentCluster: the new file index, the index of an equal
    // entry under that parent during a full partition search, or -1 when nothing was added.
    // RamFull comes back True only when the list could not grow for lack of memory.
    int32_t Add(const TFileInfo& AFileInfo, int64_t ParentCluster, bool& RamFull, bool CanIncFoundCount);
    int32_t Add(const TFileInfo& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount);
    // The same, taking the entry's strings and vectors over (AFileInfo is left moved-from).
    int32_t Add(TFileInfo&& AFileInfo, int64_t ParentCluster, bool& RamFull, bool CanIncFoundCount);
    int32_t Add(TFileInfo&& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount);
    // Add, taking the entry over, for a caller that has just looked under ParentCluster for
    // AFileInfo's name with FindListed, taking every entry of AFileInfo's first cluster, and found
    // none, with no change to the list since: the full partition search's lookup of an equal entry
    // is not made again. An entry with a data sector, by which that lookup also matches, is looked
    // up as Add does.
    int32_t AddUnlisted(TFileInfo&& AFileInfo, int64_t ParentCluster, bool CanIncFoundCount);
    // Adds the drive's folder of the signature search, once.
    void AddDeepAnalyseDir(int32_t ADriveNumber, bool CanAddNil);
    // Adds a lost-and-found folder to the drive.
    void AddLostAndFoundDir(int32_t ADriveNumber);
    // The cleared entry of a drive.
    void ClearInfo(TFileInfo& AFile, int32_t ADriveNumber);
    bool IsAdded(const TFileInfo& AFileInfo, int64_t AParentCluster) const;
    int32_t GetAddedNumber(const TFileInfo& AFileInfo, int64_t AParentCluster) const;
    // The first entry of the drive's index under the parent (in the index's order) named AName
    // that AAccept takes; -1 for none. Entries whose number is wrong are passed over.
    int64_t FindListed(int32_t ADriveNumber, int64_t AParentCluster, std::string_view AName,
                       const std::function<bool(const TFileInfo& AListed)>& AAccept) const;
    // Whoever renames a listed entry, or changes a drive's index other than by adding at the end
    // of a parent's list, calls this: the lookups by name forget what they learnt.
    void ListedNamesChanged() const;

    // ---- Around an analysis

    void DoBeforeAnalyse(int32_t ADriveNumber);
    // Gives recycle bins their icon and puts the folders whose parent was never found into a
    // lost-and-found folder.
    void DoAfterAnalyse(int32_t ADriveNumber, bool AShowProgress);

    // ---- Removing

    // Removes the drive's entries (but its pseudo entries of parent -1 unless ADeleteDrive); with
    // ADeleteDrive the later drives' entries are renumbered as the drive list will be.
    void Clear(int32_t ADriveNumber, bool ADeleteDrive);
    // Removes the drive's entries of the signature search, but the search's folder.
    void ClearDeep(int32_t ADriveNumber);
    // Removes Count entries from Index.
    void DeleteFiles(int64_t Index, int64_t Count);

    // ---- Questions (the by-index forms answer False, -1 or empty for a wrong index)

    bool IsWrongNumber(int64_t AFileNumber) const;
    bool IsRootDir(int64_t AFileNumber) const;
    bool IsRootDir(const TFile& AFile) const;
    bool IsLostAndFound(int64_t AFileNumber) const;
    bool IsLostAndFound(const TFile& AFile) const;
    bool IsDeepAnalyse(int64_t AFileNumber) const;
    bool IsDeepAnalyse(const TFile& AFile) const;
    bool IsUnselected(int64_t AFileNumber) const;
    bool IsUnselected(const TFile& AFile) const;
    // The signature search's folder and the lost-and-found folder show in bold.
    bool IsFontBold(int64_t AFileNumber) const;
    bool IsCustomFolder(int64_t AFileNumber) const;
    int32_t GetCustomFolder(int64_t AFileNumber) const;
    bool IsRecycleBin(const TFile& AFile, int64_t ParentCluster) const;
    // Whether a view with the filter shows the entry.
    bool IsFiltered(int64_t AFileNumber, bool AParentDeleted, const TFileFilter& AFilter) const;
    static bool IsFiltered(bool AFileDeleted, bool AParentDeleted, bool AShowExisting, bool AShowDeleted);
    int64_t GetSizeOnDisk(const TFile& AFile) const;
    std::string GetSizeInKB(int64_t AFileNumber) const;
    std::vector<std::string> GetProperties(const TFile& AFile) const;
    std::string GetPropertiesText(const TFile& AFile) const;
    std::string GetMountPath(const TFile& AFile) const;
    // The position (from 1) of the first character a file name may not contain, 0 for none.
    static int32_t RightName(const std::string& AFileName);
    void UpdateIcon(TFileInfo& AFile) const;
    void UpdateIcon(int64_t AFileNumber);
    // Renames the pseudo-folders after a change of language.
    void UpdateLanguage();
    // The name of a lost folder of a drive whose identifier is AFolderNumber.
    std::string GetLostFolderName(int32_t ADriveNumber, int64_t AFolderNumber, bool AIsFolder) const;

private:
    void AddLostParent(int32_t ADriveNumber, int64_t ANumber, const std::vector<int64_t>& ASortedFolders,
                       std::set<int64_t>& ALost);
    void AddLostFolders(int32_t ADriveNumber);
    void ClearLostState(int32_t ADriveNumber);
    // Removes the runs in one compaction and tells the drive index and every holder.
    void RemoveRuns(std::vector<TFileIndexRun> ARuns);
    int32_t AddEntry(const TFileInfo& AFileInfo, TFileInfo* AMovable, int64_t ParentCluster, bool& RamFull,
                     bool CanIncFoundCount, bool ALookUpEqual = true);
    int64_t FindListedByName(int32_t ADriveNumber, int64_t AParentCluster, const TParentFiles& Source,
                             std::string_view AName, const std::function<bool(int64_t AFileIndex)>& Matches) const;

    // The lookups by name of the engine's thread: for each parent list of a drive's index that was
    // asked about, its entries by a hash of the parent list and the name, chained from the last
    // entry of each hash to the first. A list is taken in as it grows at its end; any other change
    // of it, or a change marked by ListedNamesChanged, drops what was taken in. A list that holds a
    // wrong number, or a number another list holds, is searched entry by entry.
    struct TListedNames
    {
        struct TParentList
        {
            const TParentFiles* Source = nullptr;
            size_t Taken = 0;
            int64_t First = -1;
            int64_t Last = -1;
            bool Linear = false;
        };
        struct TSlot
        {
            uint64_t Key = 0;
            int32_t Newest = -1;
        };
        struct TListKey
        {
            int32_t Drive = 0;
            int64_t Parent = 0;
            bool operator==(const TListKey&) const = default;
        };
        struct TListKeyHash
        {
            size_t operator()(const TListKey& AKey) const
            {
                return static_cast<size_t>(static_cast<uint64_t>(AKey.Parent) * 0x9E3779B97F4A7C15ULL +
                                           static_cast<uint32_t>(AKey.Drive));
            }
        };
        std::unordered_map<TListKey, int32_t, TListKeyHash> ListOf;
        // The list looked up last (-1: none).
        TListKey LastKey;
        int32_t LastList = -1;
        std::vector<TParentList> Lists;
        // Open addressing over a power of two; a key of 0 marks a free slot.
        std::vector<TSlot> Slots;
        size_t Used = 0;
        // By file index: the entry before it with the same key, and the list it was taken into
        // (-1 for none).
        std::vector<int32_t> Previous;
        std::vector<int32_t> ListOfFile;
    };
    mutable TListedNames FListedNames;

    std::map<int32_t, TFilesCompactedEvent> FCompactedHandlers;
    int32_t FNextHandle = 1;
};

extern TFiles* Files;

// ---------------------------------------------------------------------------------------------
// The folder model
// ---------------------------------------------------------------------------------------------

// The folder tree as the folder model drives it. An item is a handle that only the tree
// interprets (the main window's tree control, whose items are TTreeViewItem, or a tree of a
// test); nullptr stands for the root. The model never uses the handle of an item it freed.
class TFolderTree
{
public:
    virtual ~TFolderTree() = default;

    // Appends a new item under AParent (at the root without one); nullptr when it cannot.
    virtual TTreeViewItem* AddItem(TTreeViewItem* AParent, const std::string& AText) = 0;
    // Frees the item with its subtree.
    virtual void DeleteItem(TTreeViewItem* AItem) = 0;
    // The children of an item; of the root for nullptr.
    virtual int32_t Count(TTreeViewItem* AParent) const = 0;
    virtual TTreeViewItem* Child(TTreeViewItem* AParent, int32_t AIndex) const = 0;
    // nullptr for a root item.
    virtual TTreeViewItem* Parent(TTreeViewItem* AItem) const = 0;
    // The position of the item among its siblings; -1 for none.
    virtual int32_t IndexOf(TTreeViewItem* AItem) const = 0;
    // Moves the item to position AIndex among its siblings.
    virtual void Move(TTreeViewItem* AItem, int32_t AIndex) = 0;
    // Sorts the children of an item (of the root for nullptr) with the tree's comparison, not
    // recursively.
    virtual void SortChildren(TTreeViewItem* AParent) = 0;

    // An item of a batch: its caption, tag, picture and weight, and whether it gets a placeholder
    // child. The caption is borrowed (the found file's name) and read only during the call.
    struct TNewItem
    {
        std::string_view Text;
        int64_t Tag = 0;
        int32_t ImageIndex = -1;
        bool Bold = false;
        bool Placeholder = false;
    };
    // Appends the items under AParent (at the root for nullptr) and then sorts AParent's children
    // as SortChildren does; a tree may do both in one step. The result holds the new items in the
    // order given, nullptr where one could not be made.
    virtual std::vector<TTreeViewItem*> AddSortedItems(TTreeViewItem* AParent, const std::vector<TNewItem>& AItems);
    // A tree may keep the placeholder of a batch item pending, as a mark on the item, and make it
    // only when the item's children are asked for. True for an item whose only child is such a
    // pending placeholder; dropping it leaves the item without children. Neither makes the
    // placeholder. By default a tree makes every placeholder at once.
    virtual bool PlaceholderPending(TTreeViewItem* /*AItem*/) const { return false; }
    virtual void DropPendingPlaceholder(TTreeViewItem* /*AItem*/) {}

    virtual int64_t Tag(TTreeViewItem* AItem) const = 0;
    virtual void SetTag(TTreeViewItem* AItem, int64_t ATag) = 0;
    virtual std::string Text(TTreeViewItem* AItem) const = 0;
    virtual void SetText(TTreeViewItem* AItem, const std::string& AText) = 0;
    // An index of the program's image list, -1 for none.
    virtual int32_t ImageIndex(TTreeViewItem* AItem) const = 0;
    virtual void SetImageIndex(TTreeViewItem* AItem, int32_t AIndex) = 0;
    virtual void SetBold(TTreeViewItem* AItem, bool ABold) = 0;
    virtual bool IsExpanded(TTreeViewItem* AItem) const = 0;
    // Expands or collapses through the tree's own events, which may refuse.
    virtual void SetExpanded(TTreeViewItem* AItem, bool AExpanded) = 0;

    virtual TTreeViewItem* Selected() const = 0;
    // Bulk changes: no notifications while an update is open.
    virtual void BeginUpdate() = 0;
    virtual void EndUpdate() = 0;
    virtual bool IsUpdating() const = 0;
};

// The folder tree of the main window kept in step with the engine: the root groups of the kinds
// of drives with their separators, the drive roots (pseudo folders that the model adds to the
// found-file list), the drives' folders listed lazily one level ahead of what is open, and the
// custom folders of the user's own computer shown as folders of the drives that hold them.
// Every folder node carries the file index of its entry in its tag. Main thread only.
class TFolders
{
public:
    TFolderTree* FolderTreeView = nullptr;
    // One entry per folder node, in the order in which the nodes were added.
    std::vector<TFolder> List;
    int32_t FoundCount = 0;
    TCustomFolders CustomFolders;
    std::function<void(int32_t ADriveNumber, bool ADeleteRoot)> OnBeforeCleared;
    std::function<void(TTreeViewItem* AItem)> OnBeforeItemDeleted;
    std::function<bool()> OnGetIsAnalyseProgressShowing;
    std::function<void(int32_t ADriveNumber)> OnShowAnalyseProgress;

    // ---- Binding and lookups

    void AssignTreeView(TFolderTree* ATreeView);
    TTreeViewItem* GetRootGroupNode(int64_t ANodeData) const;
    TTreeViewItem* GetRootNode(int32_t ADriveNumber) const;
    TTreeViewItem* GetDriveRootItem(int32_t ADriveNumber) const;
    // The root node of the drive that holds SubDriveNumber among its sub-drives.
    TTreeViewItem* GetSubDriveParentNode(int32_t SubDriveNumber) const;
    // The node's children are not listed yet: its first child is the placeholder.
    bool NodeCanBeAnalysed(TTreeViewItem* Item) const;

    // ---- Groups, separators and placeholders (each group once, followed by a separator)

    TTreeViewItem* AddMyComputer();
    TTreeViewItem* AddPhysicalDrives();
    // The two RAID groups go to the top of the root.
    TTreeViewItem* AddRaidPhysicalDrives();
    TTreeViewItem* AddRaidVolumes();
    TTreeViewItem* AddFoundPartitions();
    TTreeViewItem* AddMountedPartitions();
    void AddUnselectedNode();
    // A separator standing just before Sibling (at the top without one).
    void InsertUnselectedNode(TTreeViewItem* Sibling);
    // Frees an empty group with the separator after it.
    void DeleteRootGroupNode(int64_t ANodeData);
    void AddNil(TTreeViewItem* AParent);
    void DeleteNil(TTreeViewItem* Item);

    // ---- Folders

    // Adds a pseudo folder of the drive to the found-file list (parent -1) and its node under
    // AParent (at the root without one), with a placeholder; nullptr without a tree.
    TTreeViewItem* AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                             int32_t AImageIndex, TTreeViewItem* AParent);
    // Gives the drive's root a new node under AParent; nullptr when it has none.
    TTreeViewItem* UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex,
                                TTreeViewItem* AParent);
    // Adds the node of a found folder; False without a tree or for a wrong file.
    bool Add(TTreeViewItem* AParent, int64_t AFileNumber);
    // Adds the node of a folder of the signature search under its parent's node, when shown.
    void AddDeep(int64_t AFileNumber);
    // True when a folder node of the drive shows its signature-search folder.
    bool HasDeepFolder(int32_t ADriveNumber) const;
    // Lists the sub-folders of a folder node (once) in place of its placeholder.
    void FillChildren(TTreeViewItem* Item);
    // Lists the sub-folders of every child of an opened node, one level ahead.
    void FillNodes(TTreeViewItem* Item);
    // A drive root after an analysis: its folders, one level ahead, and its custom folders.
    void FillDriveNodes(TTreeViewItem* Item);
    // Analyses the drive of a node (with the progress window when CanShowProgress) and fills the
    // node; True when an analysis ran.
    bool AnalyseNode(TTreeViewItem* const Item, bool CanShowProgress);
    void ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName);
    void UpdateLanguage();
    // The tree was emptied: the folders of the drive and its sub-drives go, and no entry keeps
    // an item.
    void FolderListCleared(int32_t ADriveNumber);

    // ---- Custom folders

    // The user's special folders (desktop, documents...) under a new custom-folders group;
    // nullptr when none of them exists.
    TTreeViewItem* AddCustomFolders();
    TTreeViewItem* AddCustomFoldersRoot();
    // Adds a folder of this computer under the custom-folders group: its index in
    // CustomFolders (that of a folder with the same path when there is one), -1 when it cannot
    // be shown (no group, no path, no drive of the list holds it).
    int32_t AddCustomFolder(TTreeViewItem* ParentItem, const std::string& APath, TCustomFolderType AType,
                            int32_t ADriveNumber, const std::string& ACaption, int32_t IconIndex);
    // Makes the nodes of the custom folders on the drive (every drive for a negative number)
    // that have none.
    void UpdateCustomFolders(TTreeViewItem* ParentItem, int32_t DriveNumber);
    int32_t CustomFoldersInDrive(int32_t ADriveNumber) const;
    // The position of the first custom folder that shows the file, -1 for none.
    int32_t GetCustomFolder(int64_t AFileNumber) const;
    static std::string GetCustomFolderCaption(TCustomFolderType AType);
    // The drive that holds a folder of this computer, -1 for none.
    static int32_t GetDriveOfCustomPath(const std::string& APath);
    void RenameCustomFolder(const std::string& APath, const std::string& ACaption);
    void SortCustomFolders();

    // ---- What the found-file list tells the model

    // Before the drive's files go: its folder nodes go (but its pseudo folders unless
    // ADeleteRoot), and so do all nodes below its root.
    void DeleteDriveFolders(int32_t ADriveNumber, bool ADeleteRoot);
    // Before the drive's files of the signature search go.
    void DeleteDeepFolders(int32_t ADriveNumber);
    // After the found-file list removed ACount entries from AIndex.
    void FilesDeleted(int64_t AIndex, int64_t ACount);
    // After any compaction of the found-file list: the stored file indexes take their new
    // numbers; a node whose entry went is freed.
    void FilesCompacted(const TFileCompaction& ACompaction);
    // The signature search's folder of a drive was added: its node takes the folder's icon, its
    // siblings are sorted and, with ACanAddNil, it gets a placeholder.
    void DeepAnalyseDirAdded(int64_t AFileNumber, bool ACanAddNil);

    // What is wrong with the model against its tree (empty when nothing): every folder node has
    // exactly one entry and every entry's node is in the tree with the entry's file index, every
    // placeholder is the first child of its node, each group of a kind of drive exists once at the
    // root and is followed by a separator, and each shown custom folder's node carries its file.
    std::string CheckInvariants() const;

private:
    class TUpdate;
    TTreeViewItem* AddGroup(int64_t ATag, const std::string& ACaption, int32_t AImageIndex, bool AAtTop);
    TTreeViewItem* NewItem(TTreeViewItem* AParent, const std::string& AText, int64_t ATag, int32_t AImageIndex);
    // The item of a found folder's node under AParent.
    TFolderTree::TNewItem FolderItem(TTreeViewItem* AParent, const TFile& AFile, int64_t AFileNumber) const;
    // Frees the item with its subtree; no entry keeps any of the freed items, which are added to
    // AFreed when given.
    void FreeItem(TTreeViewItem* AItem, std::unordered_set<TTreeViewItem*>* AFreed = nullptr);
    void FreeItems(const std::vector<TTreeViewItem*>& AItems, std::unordered_set<TTreeViewItem*>* AFreed = nullptr);
    void FreeChildren(TTreeViewItem* AItem, std::unordered_set<TTreeViewItem*>* AFreed = nullptr);
    void DeleteFolders(int32_t AIndex, int32_t ACount, bool ADeleteItems,
                       std::vector<TTreeViewItem*>* AKeptItems = nullptr);
    int32_t DriveRootEntry(int32_t ADriveNumber) const;
    void AddCustomFolderNode(TTreeViewItem* AParent, size_t AIndex, int32_t ADriveFilter);
    void ResolveCustomFolder(size_t AIndex, int32_t ADriveNumber);
    void ResolveCustomFolders(int32_t ADriveNumber);
    void RefillCustomFolder(size_t AIndex);
    void RefillCustomFolders(int32_t ADriveNumber);
    void ReturnCustomFoldersToParent(int32_t ADriveNumber);
    void UpdateCustomFolderCaptions();
    // Gives a pseudo folder to another drive, with the entries of the drives' indexes.
    void MovePseudoFolder(int64_t AFileNumber, int32_t ADriveNumber);
};

extern TFolders* Folders;

// Connects the folder model to the found-file list and the drive list (the engine's start-up
// calls it once both exist).
void ConnectFolderModel();

// ---------------------------------------------------------------------------------------------
// Paths of found files and folder-tree items
// ---------------------------------------------------------------------------------------------

// Components of the paths shown for found files are joined with the platform's delimiter; a drive
// root shows as its key and a colon ("C:/"), a custom folder as its path on this computer.
constexpr char cPathDelimiter = '/';

// The name a node of the folder tree contributes to a path: its caption, the key and a colon for
// the root of a volume, the folder's path for a custom folder (with ACustomFolders). AIsFileNode
// becomes True for a folder node and False for a group node.
std::string GetTreeItemName(TTreeViewItem* AItem, bool& AIsFileNode, bool ACustomFolders);
// The names of the node and its ancestors up to the drive, joined; a drive root keeps its
// delimiter after the colon.
std::string GetTreeItemPath(TTreeViewItem* AItem, bool ACustomFolders);
// The path of the folder that holds the file (without its own name), through the tree's selected
// node when it shows that folder, else by walking the parents in the found-file list; empty when
// the walk breaks off or loops.
std::string GetFilePath(TFolderTree* ATree, const TFile& AFile);
// The real path of the custom folder shown by the file, else GetFilePath of the file.
std::string GetFolderPath(TFolderTree* ATree, int64_t AFileIndex);
// The folder path of a file, ending with the delimiter, for the status bar: through the tree
// where the parent is shown, else by walking the parents; empty when the parents loop.
std::string GetFileFolderPath(int64_t AFileIndex);
// The file at a path below the drive ("C:/a/b": the first component is the drive part, the rest
// are names matched exactly); False and -1 when a component is not found.
bool FindFileByPath(int32_t ADriveNumber, const std::string& APath, int64_t& AFileIndex);
// The same for the names below the drive's root, already split (none: False).
// With ACaseFallback a component that matches no name exactly matches the first that differs in
// letter case only.
bool FindFileByPath(int32_t ADriveNumber, const std::vector<std::string>& ANames, int64_t& AFileIndex,
                    bool ACaseFallback);

// The folders of many found files of one drive at once (listings of a whole drive): the folders
// of the drive by first cluster are indexed once, so that each path costs its depth. It walks as
// GetFileFolderPath does without a tree, and sees the found-file list as it was when made.
class TFileFolderNames
{
public:
    explicit TFileFolderNames(int32_t ADriveNumber);
    // The names of the folders from below the drive's root down to the folder holding the file;
    // False when the chain of parents breaks off before the root or loops (ANames empty then).
    bool Get(int64_t AFileIndex, std::vector<std::string>& ANames) const;

private:
    int32_t FDriveNumber;
    // The first folder of the drive with each first cluster.
    std::unordered_map<int64_t, int64_t> FFolders;
};
