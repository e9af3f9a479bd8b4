// The found-file list: every file and folder that an analysis found on any drive, kept by file
// index, with the pseudo-folders (lost and found, the signature search's folder), the passes
// before and after an analysis, the removal of a drive's files, the filter of the file views and
// the extension lists of its kinds.
#pragma once

#include "e_uTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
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

// The entries by file index. They sit in chunks of a fixed size, so the list grows without
// moving what it holds: a list of millions of entries never needs room for twice its size, and
// a reference to an entry stays valid until entries before it are removed.
class TFileList
{
public:
    static constexpr size_t cChunkShift = 12;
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
    void pop_back();
    // Removes the entries of the runs (ascending, not overlapping, inside the list) and moves the
    // rest down in one pass; the chunks no longer needed are freed.
    void Remove(const std::vector<TFileIndexRun>& ARuns);
    void clear();

private:
    // Every chunk but the last holds cChunkSize entries. The first grows as a vector does up to
    // that size, so that a short list costs little; the later ones are made whole.
    std::vector<std::vector<TFile>> FChunks;
    size_t FSize = 0;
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
    // The model drops the folder nodes of a drive, or only those of its signature search.
    std::function<void(int32_t ADriveNumber)> DeleteDriveNodes;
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
    // Adds the drive's folder of the signature search, once.
    void AddDeepAnalyseDir(int32_t ADriveNumber, bool CanAddNil);
    // Adds a lost-and-found folder to the drive.
    void AddLostAndFoundDir(int32_t ADriveNumber);
    // The cleared entry of a drive.
    void ClearInfo(TFileInfo& AFile, int32_t ADriveNumber);
    bool IsAdded(const TFileInfo& AFileInfo, int64_t AParentCluster) const;
    int32_t GetAddedNumber(const TFileInfo& AFileInfo, int64_t AParentCluster) const;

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

    std::map<int32_t, TFilesCompactedEvent> FCompactedHandlers;
    int32_t FNextHandle = 1;
};

extern TFiles* Files;
