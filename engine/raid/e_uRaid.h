// The RAID engine: what every level and block order allows and needs, array capacities and
// states, the parity placement of every order, and the map from array sectors to the pieces of
// the member drives. Everything here is arithmetic over one layout and may run on any thread.
#pragma once

#include "e_uGeneral.h"
#include "e_uTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A list that keeps its first ACapacity entries inside itself, so that filling it needs no heap
// allocation; a longer list moves to the heap. Clearing keeps the heap's capacity for reuse.
template <typename T, size_t ACapacity>
class TInlineList
{
public:
    size_t size() const { return FCount; }
    bool empty() const { return FCount == 0; }
    const T* data() const { return FCount <= ACapacity ? FInline.data() : FHeap.data(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + FCount; }
    const T& operator[](size_t AIndex) const { return data()[AIndex]; }
    const T& front() const { return data()[0]; }

    void clear()
    {
        FCount = 0;
        FHeap.clear();
    }
    void push_back(const T& AItem)
    {
        if (FCount < ACapacity) {
            FInline[FCount++] = AItem;
            return;
        }
        if (FCount == ACapacity)
            FHeap.assign(FInline.begin(), FInline.end());
        FHeap.push_back(AItem);
        ++FCount;
    }

private:
    std::array<T, ACapacity> FInline{};
    std::vector<T> FHeap;
    size_t FCount = 0;
};

// A found array: its score (0 for an array known from metadata), the files listed while it was
// scored, whether the receiver should show it, and its layout; TRaidFound adds the volume drives
// found on it, not yet in the drive list.
struct TRaidFoundInfo
{
    double Recoverability = 0;
    int32_t FilesFound = 0;
    bool CanShow = false;
    TRaidInfo Info;
};

struct TRaidFound
{
    double Recoverability = 0;
    int32_t FilesFound = 0;
    bool CanShow = false;
    TRaidInfo Info;
    TDrivesInfo Drives;
};
using TRaidsFound = std::vector<TRaidFound>;

struct TRaidVendorType;
using TRaidVendorTypes = std::vector<TRaidVendorType>;

// The counters of a layout search: the variants to try and tried, and the volumes and files of
// the variant being scored. Incomplete stays set after the search when a list of member orders
// was cut at its cap, so that not every order was tried.
struct TFindRaids
{
    int64_t TotalVariants = 0;
    int64_t CurrentVariant = 0;
    int64_t DrivesTotal = 0;
    int64_t DriveCurrent = 0;
    int64_t FilesTotal = 0;
    int64_t FilesSignaturesTotal = 0;
    int64_t FilesSignaturesFailed = 0;
    int64_t FilesGeneralTotal = 0;
    int64_t FilesGeneralFailed = 0;
    bool Incomplete = false;
};

using TOnRaidsFound = std::function<void(const TRaidsFound& ARaidsFound)>;
using TProgressOnProgressChanged = std::function<void(double NewPosition)>;

// A member as the equivalence of member orders sees it.
struct TRaidDiskNumber
{
    bool IsParentDrive = false;
    int32_t DriveNumber = -1;
    bool operator==(const TRaidDiskNumber&) const = default;
};
using TRaidDiskNumbers = std::vector<TRaidDiskNumber>;

// Member orders of n members, n bytes each (indexes into the member list), one after the other.
struct TDiskOrders
{
    int32_t Width = 0;
    std::vector<uint8_t> Items;
    size_t Count() const { return Width > 0 ? Items.size() / static_cast<size_t>(Width) : 0; }
    const uint8_t* Order(size_t AIndex) const { return Items.data() + AIndex * static_cast<size_t>(Width); }
};

// Where a layout search gets its volumes, listings and file data; an empty member takes the
// engine's own (tests give their own to score made-up variants). ScoreVariant, when set, stands
// for mounting and scoring both: it fills the found list and the candidate's Recoverability and
// FilesFound, and answers whether the variant scored.
struct TFindRaidsHooks
{
    std::function<bool(TRaidFoundInfo& ACandidate, TRaidsFound& AFound)> ScoreVariant;
    std::function<TDrivesInfo(const TRaidInfo& ARaidInfo)> FindDrives;
    std::function<void(PDriveInfo ADriveInfo, TFileArray& AResult, const TOnFilesGotten& OnFilesGotten)> GetFiles;
    // Appends the bytes read to AResult; answers True when the read lacked data.
    std::function<bool(PDriveInfo ADriveInfo, TBytes& AResult, TFile& AFile, int64_t ASize, int32_t IncDataSector)>
        GetFileData;
};

class TRaidReader;

class TRaid
{
    friend class TRaidReader;

public:
    // One entry of the parity sources of a read block: the member and the piece to read from it.
    struct TRaidReadPiece
    {
        bool IsParentDrive = false;
        int32_t DriveNumber = -1;
        int64_t Offset = 0;
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
        // The member's position in the layout's Disks.
        int32_t DiskIndex = -1;
    };
    using TRaidReadPieces = TInlineList<TRaidReadPiece, 16>;
    using TRaidParityPiece = TInlineList<TRaidReadPiece, 1>;

    // One member read of an array request. StartingSector is in array sectors from Offset on the
    // member; -1 means the piece begins beyond the member's data. For a piece of a missing member
    // ParityData lists the row's data columns (the missing piece itself at DataBlockNumber), and
    // ParityP and ParityQ the present parity pieces.
    struct TRaidReadBlock
    {
        int32_t DataBlockNumber = 0;
        bool IsParentDrive = false;
        int32_t DriveNumber = -1;
        int64_t Offset = 0;
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
        int32_t DrivePosParityP = 0;
        int32_t DrivePosParityQ = 0;
        TRaidReadPieces ParityData;
        TRaidParityPiece ParityP;
        TRaidParityPiece ParityQ;
        // The member's position in the layout's Disks.
        int32_t DiskIndex = -1;

        void Reset();
    };

    // The member reads of one request, in request order. The records and their lists are kept
    // when the list is cleared, so that a caller who reuses one list allocates nothing per read.
    class TRaidReadBlocks
    {
    public:
        size_t size() const { return FCount; }
        bool empty() const { return FCount == 0; }
        const TRaidReadBlock* begin() const { return FItems.data(); }
        const TRaidReadBlock* end() const { return FItems.data() + FCount; }
        const TRaidReadBlock& operator[](size_t AIndex) const { return FItems[AIndex]; }
        const TRaidReadBlock& back() const { return FItems[FCount - 1]; }
        void clear() { FCount = 0; }
        // A fresh block at the end of the list.
        TRaidReadBlock& Add();
        void DropLast()
        {
            if (FCount > 0)
                --FCount;
        }

    private:
        std::vector<TRaidReadBlock> FItems;
        size_t FCount = 0;
    };

    // One item of a block-order chooser; Value -1 marks a separator that cannot be chosen.
    struct TBlockOrderItem
    {
        std::string Text;
        int32_t Value = -1;
    };

    // The items of a block-order chooser and the item chosen (-1 when there are none).
    struct TBlockOrderItems
    {
        std::vector<TBlockOrderItem> Items;
        int32_t ItemIndex = -1;

        // The user picks an item: a separator, or an index outside the list, keeps the choice.
        void Choose(int32_t AIndex);
    };

    using TIsWrongNumber = std::function<bool(int32_t ADriveNumber)>;
    using TDriveBytesPerSector = std::function<int32_t(int32_t ADriveNumber)>;

    TRaid();
    ~TRaid();
    TRaid(const TRaid&) = delete;
    TRaid& operator=(const TRaid&) = delete;

    // Whether a drive number names no drive of the drive list; the drive list binds its own test
    // once, before any read runs. Until then (or after an empty function) every number below 0
    // is wrong.
    void SetIsWrongNumber(TIsWrongNumber AIsWrongNumber);
    // The sector size of a drive of the drive list by number (0 when unknown).
    void SetDriveBytesPerSector(TDriveBytesPerSector ADriveBytesPerSector);
    // A member is present when it is the parent drive itself or names a drive of the list.
    bool IsPresent(const TRaidDisk& ADisk) const;
    bool IsPresent(const TRaidReadPiece& APiece) const;
    bool IsPresent(const TRaidReadBlock& ABlock) const;

    // Reset, texts and the block-order chooser.
    void ClearInfo(TRaidInfo& ARaidInfo) const;
    std::string GetType(TRaidType ARaidType, bool AUseUnknown, bool AWithInfo) const;
    TRaidTypes GetTypes(TRaidType ARaidType) const;
    std::string GetBlockOrder(TRaidBlockOrder ABlockOrder) const;
    std::string GetBlockOrderForProperties(TRaidType ARaidType, TRaidBlockOrder ABlockOrder) const;
    std::string GetBlockSize(const TRaidInfo& ARaidInfo, bool AUseUnknown) const;
    std::string GetByteOrder(TRaidByteOrder AByteOrder) const;
    std::string GetStatus(TRaidStatus AStatus) const;
    TBlockOrderItems FillBlockOrders(const TRaidBlockOrders& ABlockOrders, TRaidBlockOrder ASelectValue,
                                     bool AddUnknown, bool AddDetectAutomatically) const;

    // Per-level facts.
    int32_t GetMinimumDisks(TRaidType ARaidType) const;
    TRaidBlockOrders GetBlockOrders(TRaidType ARaidType, TRaidBlockOrder AddItem, bool AddNone) const;
    bool HasBlockOrders(TRaidType ARaidType) const;
    std::vector<int32_t> GetAllBlockSizes(TRaidType ARaidType, bool IncludeRare, int32_t AddSize) const;
    bool HasBlockSizes(TRaidType ARaidType) const;
    bool HasDisksInGroup(TRaidType ARaidType) const;
    bool HasParityGroupOffset(TRaidType ARaidType) const;
    bool HasRotateParity(TRaidType ARaidType) const;
    std::vector<bool> GetAllParityGroupOffsets(TRaidType ARaidType) const;
    std::vector<int32_t> GetDisksInGroup(TRaidType ARaidType, int32_t ADisksCount) const;
    int32_t GetDisksInGroup(const TRaidInfo& ARaidInfo) const;
    int32_t GetGroupCount(int32_t ADisksCount, int32_t ADisksInGroup) const;
    std::vector<int32_t> GetDiskOffsets(TRaidType ARaidType) const;
    std::vector<int32_t> GetBytesPerSector(int32_t ABytesPerSector) const;
    TRaidByteOrders GetByteOrders(TRaidByteOrder AByteOrder) const;
    int32_t GetMaximumBytesPerSector(const TRaidInfo& ARaidInfo) const;

    // Geometry and state.
    int64_t GetSize(const TRaidInfo& ARaidInfo) const;
    int64_t GetDiskSize(const TRaidInfo& ARaidInfo) const;
    TRaidStatus GetStatus(const TRaidInfo& ARaidInfo) const;
    bool IsRaidBroken(const TRaidInfo& ARaidInfo) const;
    bool HasUndetectedFields(const TRaidInfo& ARaidInfo) const;
    bool Same(const TRaidInfo& ARaidInfo1, const TRaidInfo& ARaidInfo2) const;
    bool UpdateDisksCount(TRaidInfo& ARaidInfo) const;
    // The whole-array drive of a RAID: named after its level, physical and RAID, its sector size
    // (512 when it has none) and its size (computed from the layout when its own is not known).
    TDriveInfo GetRaidPhysical(const TRaidInfo& ARaidInfo) const;

    // A drive of the list goes: in the RaidInfo of every other drive a member naming it becomes
    // -1 (that drive is reported in AUpdatedNumbers) and members above it go one down; the
    // DefaultRaidInfo the drive returns to is renumbered the same way.
    void DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers);
    // True when the drive's member list is empty or every member is -1.
    bool CanDriveBeDeleted(int32_t ADriveNumber) const;
    // The present members among the parity sources of a block.
    int32_t GetPresentParityDataCount(const TRaidReadBlock& ABlock) const;

    // Parity placement. GetParityCol50 gives the parity column of a row, -1 when the width makes
    // the rule divide by zero or the row is negative; GetParityCol60 sets P and Q (an order
    // without a dual-parity rule leaves both as they are) and gives False in those cases.
    int32_t GetParityCol50(int64_t ARow, TRaidBlockOrder ABlockOrder, int32_t AGroups, int32_t AGroup,
                           int32_t ADisksInGroup, int32_t ARotateParity, int32_t ARotateFirstParity,
                           bool AParityGroupOffset) const;
    bool GetParityCol60(int64_t ARow, TRaidBlockOrder ABlockOrder, int32_t AGroups, int32_t AGroup,
                        int32_t ADisksInGroup, int32_t ARotateParity, int32_t ARotateFirstParity,
                        bool AParityGroupOffset, int32_t& AParityP, int32_t& AParityQ) const;

    // Block mapping: the member reads of SectorCount array sectors of BytesPerSector bytes from
    // StartingSector, one block per stripe unit. The first form fills a list the caller keeps.
    void GetReadBlocks(const TRaidInfo& RaidInfo, int64_t StartingSector, int64_t SectorCount, int32_t BytesPerSector,
                       TRaidReadBlocks& AResult) const;
    TRaidReadBlocks GetReadBlocks(const TRaidInfo& RaidInfo, int64_t StartingSector, int64_t SectorCount,
                                  int32_t BytesPerSector) const;

    // ---- Sector reads

    // Reads SectorCount array sectors of BytesPerSector bytes (512 when 0 or less) of the layout from
    // StartingSector into Buffer, which holds SectorCount x that size. DriveInfo is the drive that
    // members marked IsParentDrive stand for. Members are read through the sector read (LVM volumes
    // through their layer); what a member lacks, being missing or unreadable, is rebuilt from the
    // other members where the level's redundancy allows. Answers the bytes placed in Buffer (also
    // the zeros of pieces that could not be had); 0, with Buffer untouched, when the layout maps
    // nothing or the request is 2 GiB or more. AStatus receives the array sectors left as zeros;
    // LastDriveNil tells the calling thread whether its latest read lacked data.
    int32_t ReadSectors(PDriveInfo DriveInfo, const TRaidInfo& RaidInfo, int64_t StartingSector, int64_t SectorCount,
                        void* Buffer, int32_t BytesPerSector, TReadStatus* AStatus = nullptr);
    // The array drive's read: its own layout and sector size; StartingSector is an array sector.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        TReadStatus* AStatus = nullptr);
    // True when the calling thread's latest array read mapped nothing or met a piece it could
    // neither read nor rebuild (each thread has its own answer).
    bool LastDriveNil() const;

    // GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 and generator 2: product and quotient of
    // two byte values; the quotient by 0 is -1 (0 for 0 / 0).
    int32_t GaloisMult(int32_t a, int32_t b) const;
    int32_t GaloisDiv(int32_t a, int32_t b) const;
    // ADest := the XOR of ACount (1 or more) sources of ALength bytes, each of them starting
    // anywhere: the parity of an array read, with the widest words the processor has. The
    // portable form is the same with the words every processor has, what processors without AVX2
    // run.
    static void XorBytes(uint8_t* ADest, const uint8_t* const* ASources, size_t ACount, size_t ALength);
    // The 256 products of the constant AFactor (a row of FGaloisProducts).
    const uint8_t* Products(uint8_t AFactor) const { return FGaloisProducts.data() + size_t(AFactor) * 256; }
    static void XorBytesPortable(uint8_t* ADest, const uint8_t* const* ASources, size_t ACount, size_t ALength);

    // ---- Array and volume drives

    // The volume drives found on the drive (partition tables read through its layer, else a file
    // system over the whole of it), with its unallocated spaces when any was found or when asked.
    // Neither the drive nor the records need be in the drive list.
    TDrivesInfo FindDrives(const TRaidInfo& ARaidInfo, bool AddUnallocatedSpaceToEmptyDisk);
    TDrivesInfo FindDrives(PDriveInfo ADriveInfo, bool AddUnallocatedSpaceToEmptyDisk);
    // Probes the parent drive at sector AOffset for a file system and appends a volume drive record
    // of ASize sectors to AResult; with IfPartitionOnly, only when one was recognised.
    bool AddSubDrive(PDriveInfo AParentDrive, int64_t AOffset, int64_t ASize, TDrivesInfo& AResult,
                     bool IfPartitionOnly, const std::string& ACaption);
    // Adds the array drive of ARaid.Info and its volume drives to ADrives; the array drive's
    // number, -1 when it could not be added.
    int32_t AddRaid(const TRaidFound& ARaid, TDrives& ADrives, bool CanAddToTreeView);
    int32_t AddRaid(const TRaidFound& ARaid);
    // Adds the arrays in order, between OnBeforeAddRaids and OnRaidsAdded (always fired, with the
    // result), with the drive list's IsUpdating set and the busy cursor shown meanwhile; the number
    // of the first array drive added, -1 when none was.
    int32_t AddRaids(const TRaidsFound& ARaids);
    // The caption of a candidate volume in the RAID wizard; AFilesInRoot below 0 when not known.
    std::string GetDriveCaption(const TDriveInfo& ADriveInfo, int32_t AFilesInRoot) const;
    // The root folder's entries of a candidate volume, with icons; adds the volume name to the
    // drive's caption.
    TFileArray FindRootFiles(PDriveInfo ADriveInfo);
    // A fresh member read record.
    static void ClearReadBlock(TRaidReadBlock& ABlock);

    // ---- Layout search

    // Tries every layout the rows allow over the members (every order of them with
    // ADetectDisksOrder) and reports each candidate that scores as a match at once, and the best
    // poor one of a row at the row's end (or, not to be shown, when a better poor one displaces
    // it). Returns when every variant was tried or ContinueAnalyse was cleared.
    void FindRaids(const TRaidVendorTypes& ARaids, const TRaidDisks& ADisks, int32_t ADisksInGroup,
                   bool ADetectDisksOrder, const TOnRaidsFound& OnRaidsFound,
                   const TProgressOnProgressChanged& OnProgressChanged);
    // The levels an automatic search tries for the members (ARaidType itself for any other level).
    TRaidTypes FindRaidsGetRaidVariants(TRaidType ARaidType, const TRaidDisks& ADisks) const;
    // The counters of the running search, or of the last one after it returned.
    const TFindRaids& FindRaidsInfo() const { return FFindRaids; }
    // The orders of the members that the search tries for a level and group width: every
    // permutation (at most the cap, Incomplete set beyond it) less the equivalent ones, or the
    // given order alone.
    TDiskOrders GetDiskOrders(TRaidType ARaidType, int32_t ADisksInGroup, const TRaidDisks& ADisks,
                              bool ADetectDisksOrder, bool& AIncomplete) const;
    TRaidDiskNumbers GetEffectiveMembers(TRaidType ARaidType, int32_t ADisksInGroup, const TRaidDisks& AMembers) const;
    // The score of a variant from its file counters (0 to 1).
    static double ScoreFromCounters(const TFindRaids& ACounters);

    TFindRaidsHooks FindRaidsHooks;

    // While set, the calling thread's array reads read their members (drives of the drive list,
    // not LVM volumes) through AMemberRead, which answers as the sector read does (the layout
    // search's block cache); nullptr restores the plain read. Other threads are not affected.
    using TMemberRead = std::function<int32_t(PDriveInfo AMember, int64_t AStartingSector, int64_t ASectorCount,
                                              void* ABuffer, TReadStatus& AStatus)>;
    static void SetThreadMemberRead(const TMemberRead* AMemberRead);

    std::function<void()> OnBeforeAddRaids;
    std::function<void(int32_t ADriveNumber)> OnRaidsAdded;

private:
    bool IsPresent(bool AIsParentDrive, int32_t ADriveNumber) const;

    class TFindRaidsRun;
    friend class TFindRaidsRun;

    TIsWrongNumber FIsWrongNumber;
    TDriveBytesPerSector FDriveBytesPerSector;
    TFindRaids FFindRaids;
    TProgressOnProgressChanged FFindRaidsOnProgressChanged;
    // Logarithms and powers of 2 in GF(2^8), and every product of two bytes (row a, column b).
    std::vector<uint8_t> FGaloisLog;
    std::vector<uint8_t> FGaloisILog;
    std::vector<uint8_t> FGaloisProducts;
};

extern TRaid* Raid;
