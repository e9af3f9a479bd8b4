// The layout search of the RAID engine: every variant the rows allow is assembled over the
// chosen members, its volumes listed and a sample of its files read, and the variants whose files
// look intact are reported. Member sectors are read once per search through a block cache.
#include "e_uRaid.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaidAutodetect.h"
#include "e_uSignatures.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

// Permutations of the members stop at this many orders (ten or more members reach it), and
// never take more than cMaxDiskOrderBytes.
constexpr size_t cMaxDiskOrders = 1000000;
// Caps the memory of one order list, at one byte per member and order. Up to 67 members the limit
// of a million orders applies first; 256 members get 67108864 / 256 = 262144 orders.
constexpr size_t cMaxDiskOrderBytes = size_t(64) << 20;
// Orders index the member list in one byte each.
constexpr size_t cMaxOrderedMembers = 256;
// A candidate that scores this much or more is a match.
constexpr double cMatchScore = 0.65;
// Files checked per variant: (volume + 1) x this / volumes.
constexpr double cFilesPerVolume = 200;
// The general test looks at this many bytes on each side of the file's first byte.
constexpr int64_t cWindowBytes = 10;
// The member block cache.
constexpr int64_t cCacheBlockBytes = 65536;
// Room for 4096 blocks of 64 KiB.
constexpr int64_t cCacheBytes = int64_t(256) << 20;
// Deduplication pumps the messages after this many orders.
constexpr size_t cDedupStep = 4096;

// The search is stopped by clearing a shared flag. The loops poll it and unwind by returning, so
// after a call that may have stopped early the caller has to ask again before using the result.
bool Cancelled()
{
    return !ContinueAnalyse.load();
}

bool AllZero(const uint8_t* AData, int64_t ACount)
{
    for (int64_t I = 0; I < ACount; ++I) {
        if (AData[I] != 0)
            return false;
    }
    return true;
}

// Member blocks of 64 KiB, the most recently used kept up to 256 MiB. A block remembers which of
// its sectors its read could not deliver, so a hit reports them as the read did.
class TMemberBlockCache
{
public:
    // Serves a request piecewise from cached blocks. The result is the full byte count as soon as
    // one touched block was read, and 0 if none was; sectors that could not be delivered are told
    // through AStatus, so a positive result alone does not mean complete data.
    int32_t Read(PDriveInfo AMember, int64_t AStartingSector, int64_t ASectorCount, void* ABuffer, TReadStatus& AStatus)
    {
        AStatus.Clear();
        const int64_t S = Drives != nullptr ? Drives->GetBytesPerSector(AMember) : 0;
        int64_t Bytes = 0;
        // The order of the tests matters: a sector size of 0 must be caught before the division,
        // and Bytes is set by the multiplication before it is compared. Requests above 64 MiB, a
        // quarter of the cache, go past it so that one large read does not push out the other
        // blocks.
        if (S <= 0 || cCacheBlockBytes % S != 0 || ASectorCount <= 0 || AStartingSector < 0 ||
            __builtin_mul_overflow(ASectorCount, S, &Bytes) || Bytes > cCacheBytes / 4)
            return Plain(AMember, AStartingSector, ASectorCount, ABuffer, AStatus);
        // Blocks are known by the member's number and device, never by its record's address: a
        // drive added while the messages are pumped may move the records. A member outside the
        // drive list is read as it is.
        const int32_t Number = ListIndexOf(AMember);
        if (Number < 0)
            return Plain(AMember, AStartingSector, ASectorCount, ABuffer, AStatus);
        const int64_t PerBlock = cCacheBlockBytes / S;
        uint8_t* Out = static_cast<uint8_t*>(ABuffer);
        bool AnyRead = false;
        // Each step ends at a block border or at the end of the request. With 512-byte sectors a
        // block has 128 of them, so 60 sectors from sector 100 become 28 from block 0 and then 32
        // from block 1.
        for (int64_t Sector = AStartingSector; Sector < AStartingSector + ASectorCount;) {
            const int64_t BlockIndex = Sector / PerBlock;
            const TBlock* Block = Get(AMember, Number, BlockIndex, PerBlock);
            const int64_t InBlock = Sector - BlockIndex * PerBlock;
            const int64_t Count = std::min(PerBlock - InBlock, AStartingSector + ASectorCount - Sector);
            uint8_t* Dest = Out + (Sector - AStartingSector) * S;
            // Get gives null when the block's buffer could not be allocated. The piece is then
            // zeroed and reported unreadable, and the request goes on with the next block.
            if (Block == nullptr) {
                std::memset(Dest, 0, static_cast<size_t>(Count * S));
                AStatus.AddUnreadable(Sector, Count);
            } else {
                std::memcpy(Dest, Block->Data.data() + InBlock * S, static_cast<size_t>(Count * S));
                AnyRead = AnyRead || Block->Read;
                // Unreadable ranges are kept in sectors of the member, not of the block, so they
                // are only cut to the piece asked for: a bad range of 10 sectors from 20, met by a
                // piece of 3 from 25, reports 25 to 27.
                for (const TSectorRange& Range : Block->Unreadable) {
                    const int64_t From = std::max(Range.StartingSector, Sector);
                    const int64_t To = std::min(Range.StartingSector + Range.SectorCount, Sector + Count);
                    if (To > From)
                        AStatus.AddUnreadable(From, To - From);
                }
            }
            Sector += Count;
        }
        // The cast fits, since larger requests than 64 MiB have left above.
        return AnyRead ? static_cast<int32_t>(Bytes) : 0;
    }

    // Member reads of the calling thread go through the cache while this lives.
    class TUse
    {
    public:
        // The thread's hook is given the address of FRead, and FRead refers to the cache, so both
        // this object and the cache must stay in place as long as the hook is set.
        explicit TUse(TMemberBlockCache& ACache)
            : FRead([&ACache](PDriveInfo AMember, int64_t AStart, int64_t ACount, void* ABuffer, TReadStatus& AStatus) {
                  return ACache.Read(AMember, AStart, ACount, ABuffer, AStatus);
              })
        {
            TRaid::SetThreadMemberRead(&FRead);
        }
        // Sets the hook to null and does not bring back an earlier one, so two uses must not be
        // nested on one thread.
        ~TUse() { TRaid::SetThreadMemberRead(nullptr); }
        // A copy would carry its own FRead while the thread still points at the first object's,
        // and its destructor would end the hook early.
        TUse(const TUse&) = delete;
        TUse& operator=(const TUse&) = delete;

    private:
        TRaid::TMemberRead FRead;
    };

private:
    // One cached block. When Read is false the whole block is listed in Unreadable.
    struct TBlock
    {
        TBytes Data;
        std::vector<TSectorRange> Unreadable;
        bool Read = false;
    };
    // The device and first sector stand beside the list number, so a number that comes to mean
    // another drive does not hit the old drive's blocks.
    struct TKey
    {
        int32_t Number = -1;
        std::string Drive;
        int64_t FirstSector = 0;
        int64_t Block = 0;
        bool operator==(const TKey&) const = default;
    };
    struct TKeyHash
    {
        size_t operator()(const TKey& AKey) const
        {
            // Different keys may share a hash, for instance where the first sector and the number
            // have the same sum; the comparison of all fields tells them apart.
            return std::hash<std::string>()(AKey.Drive) ^ (std::hash<int64_t>()(AKey.Block) * 0x9E3779B97F4A7C15ull) ^
                   (std::hash<int64_t>()(AKey.FirstSector + AKey.Number) << 1);
        }
    };
    using TLru = std::list<std::pair<TKey, TBlock>>;

    // The uncached read, used both for requests the cache does not take and to fill a block.
    // Without General it delivers nothing and returns 0.
    static int32_t Plain(PDriveInfo AMember, int64_t AStartingSector, int64_t ASectorCount, void* ABuffer,
                         TReadStatus& AStatus)
    {
        return General != nullptr
                   ? General->ReadSectors(AMember, AStartingSector, ASectorCount, ABuffer, true, &AStatus)
                   : 0;
    }

    // Turns a record's address into its index by checking that it lies inside the list's storage;
    // a null or foreign pointer gives -1.
    static int32_t ListIndexOf(PDriveInfo AMember)
    {
        if (Drives == nullptr || Drives->List.empty())
            return -1;
        const TDriveInfo* Begin = Drives->List.data();
        if (AMember < Begin || AMember >= Begin + Drives->List.size())
            return -1;
        return static_cast<int32_t>(AMember - Begin);
    }

    // Returns the block from the cache or reads it in. The pointer is good only until the next
    // call, which may evict that block, so Read copies from it before asking for another.
    const TBlock* Get(PDriveInfo AMember, int32_t ANumber, int64_t ABlockIndex, int64_t APerBlock)
    {
        TKey Key{ANumber, AMember->Drive, AMember->FirstSector, ABlockIndex};
        const auto Found = FIndex.find(Key);
        if (Found != FIndex.end()) {
            // Splicing moves the node to the front without invalidating the iterator the index
            // holds for it.
            FLru.splice(FLru.begin(), FLru, Found->second);
            return &Found->second->second;
        }
        TBlock Block;
        if (!FLru.empty() && FBytes + cCacheBlockBytes > cCacheBytes) {
            // The least recently used block's buffer is taken over for the new one.
            Block = std::move(FLru.back().second);
            // The index entry goes first, because its key is read from the list node that the next
            // line destroys.
            FIndex.erase(FLru.back().first);
            FLru.pop_back();
            FBytes -= cCacheBlockBytes;
            Block.Unreadable.clear();
        }
        if (!SetBytesLength(Block.Data, cCacheBlockBytes))
            return nullptr;
        TReadStatus Status;
        // The whole block is read even if one sector was asked for, which lets the neighbouring
        // reads of later variants hit.
        const int32_t Result = Plain(AMember, ABlockIndex * APerBlock, APerBlock, Block.Data.data(), Status);
        // A failed read is cached as well, so a bad area is not tried again for each variant while
        // its block stays in the cache.
        Block.Read = Result > 0;
        if (Block.Read)
            Block.Unreadable = Status.Unreadable;
        else
            Block.Unreadable = {{ABlockIndex * APerBlock, APerBlock}};
        // The list node must exist before the index can take its iterator; the key is therefore
        // copied here and moved only into the index.
        FLru.emplace_front(Key, std::move(Block));
        FIndex.emplace(std::move(Key), FLru.begin());
        FBytes += cCacheBlockBytes;
        return &FLru.front().second;
    }

    // The front is the most recently used block and the back is the next to go. Each node has one
    // index entry, and FBytes counts 64 KiB per node; the three must change together.
    TLru FLru;
    std::unordered_map<TKey, TLru::iterator, TKeyHash> FIndex;
    int64_t FBytes = 0;
};

// Levels whose every member order maps the blocks differently (when no two members are alike).
bool OrdersAllDistinct(TRaidType ARaidType)
{
    // A level left to the default costs a pass over its orders in GetDiskOrders, where equal ones
    // are dropped. A level listed here skips that pass, so it may be added only if swapping any
    // two different members changes the mapping.
    switch (ARaidType) {
    case rt0:
    case rt4:
    case rt5:
    case rt6:
    case rt5e:
    case rt5ee:
    case rt50:
    case rt60:
        return true;
    default:
        return false;
    }
}

TRaidDiskNumber NumberOf(const TRaidDisk& ADisk)
{
    return {ADisk.IsParentDrive, ADisk.DriveNumber};
}

// The permutations of 0..n-1 in the search's sequence: the identity first, the last position
// changing slowest; the front of the prefix is written at the position of its depth.
class TPermutations
{
public:
    // The width must not exceed 256, since members are stored as bytes, and the cap must be at
    // least 1, since it is tested after an order has been added.
    TPermutations(int32_t AWidth, size_t ACap, TDiskOrders& AResult)
        : FWidth(AWidth), FCap(ACap), FResult(AResult), FPrefix(static_cast<size_t>(AWidth))
    {}

    // Stops at the cap or when the continue flag is cleared.
    void Run()
    {
        std::vector<uint8_t> Remaining(static_cast<size_t>(FWidth));
        for (int32_t I = 0; I < FWidth; ++I)
            Remaining[static_cast<size_t>(I)] = static_cast<uint8_t>(I);
        Recurse(Remaining);
    }

private:
    // Fills the prefix from its last position down, trying the highest remaining member first. For
    // three members this gives 012, 102, 021, 201, 120, 210. The sequence matters to callers,
    // because the cap keeps its beginning and deduplication keeps the first order of each class.
    void Recurse(std::vector<uint8_t>& ARemaining)
    {
        if (ARemaining.empty()) {
            FResult.Items.insert(FResult.Items.end(), FPrefix.begin(), FPrefix.end());
            return;
        }
        const size_t Position = ARemaining.size() - 1;
        for (size_t K = ARemaining.size(); K-- > 0;) {
            if (Cancelled()) {
                FStopped = true;
                return;
            }
            const uint8_t Item = ARemaining[K];
            FPrefix[Position] = Item;
            ARemaining.erase(ARemaining.begin() + static_cast<std::ptrdiff_t>(K));
            Recurse(ARemaining);
            // Puts the item back where it was before any return, so the caller's list and its
            // index K stay valid.
            ARemaining.insert(ARemaining.begin() + static_cast<std::ptrdiff_t>(K), Item);
            if (FStopped)
                return;
            // Tested after each branch, so the search stops as soon as the list holds exactly FCap
            // orders.
            if (FResult.Count() >= FCap) {
                FStopped = true;
                return;
            }
        }
    }

    int32_t FWidth;
    size_t FCap;
    TDiskOrders& FResult;
    std::vector<uint8_t> FPrefix;
    bool FStopped = false;
};

// Saturates at ALimit + 1, which is enough to tell that the limit is passed. With a limit of
// 1000000, 9! gives 362880 and 10!, which is 3628800, gives 1000001. Values 0 and 1 give 1.
size_t Factorial(size_t AValue, size_t ALimit)
{
    size_t Result = 1;
    for (size_t I = 2; I <= AValue; ++I) {
        if (__builtin_mul_overflow(Result, I, &Result) || Result > ALimit)
            return ALimit + 1;
    }
    return Result;
}

} // namespace

// ---- One search: its arguments, its shared order lists, and the state of the row being tried

class TRaid::TFindRaidsRun
{
public:
    // The arguments and callbacks are kept as references and must outlive the run. FCounters is
    // the TRaid object's own record, so the counters can be followed there during the search.
    TFindRaidsRun(TRaid& ARaid, const TRaidVendorTypes& ARaids, const TRaidDisks& ADisks, int32_t ADisksInGroup,
                  bool ADetectDisksOrder, const TOnRaidsFound& OnRaidsFound,
                  const TProgressOnProgressChanged& OnProgressChanged)
        : FRaid(ARaid), FCounters(ARaid.FFindRaids), FRows(ARaids), FDisks(ADisks), FDisksInGroup(ADisksInGroup),
          FDetectDisksOrder(ADetectDisksOrder), FOnRaidsFound(OnRaidsFound), FOnProgressChanged(OnProgressChanged)
    {}

    void Run();

private:
    // A group width with its member orders. The order list is shared, so rows of the same level
    // and width do not hold copies.
    struct TRowWidth
    {
        int32_t Width = 0;
        std::shared_ptr<const TDiskOrders> Orders;
    };

    std::vector<int32_t> Widths(const TRaidVendorType& ARow) const;
    std::vector<bool> ParityGroupOffsets(const TRaidVendorType& ARow) const;
    std::shared_ptr<const TDiskOrders> Orders(TRaidType ARaidType, int32_t AWidth);
    int64_t CountVariants();
    void RunRow(const TRaidVendorType& ARow, const std::vector<TRowWidth>& AWidths);
    TRaidDisks BuildVariantDisks(const uint8_t* AOrder, int32_t ADiskOffset, int32_t ABytesPerSector) const;
    void TestVariant();
    bool MountVariant();
    bool ScoreVariant();
    void ScoreFilesGotten(PDriveInfo ADriveInfo, const TFileArray& AFiles, bool& CanBreak);
    void ReportFound(TRaidFoundInfo& ACandidate, TRaidsFound& AFound);
    void Progress(double APosition, bool AForce);

    TRaid& FRaid;
    TFindRaids& FCounters;
    const TRaidVendorTypes& FRows;
    const TRaidDisks& FDisks;
    int32_t FDisksInGroup;
    bool FDetectDisksOrder;
    const TOnRaidsFound& FOnRaidsFound;
    const TProgressOnProgressChanged& FOnProgressChanged;

    // The orders of each level and width, made once for the count and the search.
    std::map<std::pair<TRaidType, int32_t>, std::shared_ptr<const TDiskOrders>> FOrders;
    std::shared_ptr<const TDiskOrders> FPermutations;
    bool FPermutationsIncomplete = false;
    std::vector<std::vector<TRowWidth>> FRowWidths;

    // FCurrent is the variant being tried, with its volumes in FCurrentFound. FBest holds the
    // highest score below a match in the present row, with its volumes in FBestFound; each pair
    // has to be replaced together.
    TRaidFoundInfo FCurrent;
    TRaidsFound FCurrentFound;
    TRaidFoundInfo FBest;
    TRaidsFound FBestFound;
    bool FNothingGoodYet = true;
    // The pump time at the last progress report; -1 lets the first report through.
    int64_t FLastReportedPump = -1;
    int64_t FVolumeStamp = 0;
};

// A width given by the caller replaces the ones the level would allow for this number of members.
std::vector<int32_t> TRaid::TFindRaidsRun::Widths(const TRaidVendorType& ARow) const
{
    if (FDisksInGroup > 0)
        return {FDisksInGroup};
    return FRaid.GetDisksInGroup(ARow.RaidType, static_cast<int32_t>(FDisks.size()));
}

// Gives a single false where the level has no such offset or the row names none, so that the
// variant loop still runs once and the count is multiplied by 1 rather than 0.
std::vector<bool> TRaid::TFindRaidsRun::ParityGroupOffsets(const TRaidVendorType& ARow) const
{
    if (!FRaid.HasParityGroupOffset(ARow.RaidType))
        return {false};
    if (ARow.ParityGroupOffsets.empty())
        return {false};
    return ARow.ParityGroupOffsets;
}

// Makes each list once per level and width. A list cut at the cap marks the whole search as
// incomplete, and a later lookup need not repeat that because the flag stays set.
std::shared_ptr<const TDiskOrders> TRaid::TFindRaidsRun::Orders(TRaidType ARaidType, int32_t AWidth)
{
    const auto Key = std::make_pair(ARaidType, AWidth);
    const auto Found = FOrders.find(Key);
    if (Found != FOrders.end())
        return Found->second;
    bool Incomplete = false;
    auto Made =
        std::make_shared<TDiskOrders>(FRaid.GetDiskOrders(ARaidType, AWidth, FDisks, FDetectDisksOrder, Incomplete));
    FCounters.Incomplete = FCounters.Incomplete || Incomplete;
    FOrders.emplace(Key, Made);
    return Made;
}

// Multiplies the choices of each row and stores the order lists for RunRow. A row with 2 block
// orders, 5 block sizes and one choice of everything else has 10 variants per member order; three
// members with 6 orders make 60. The factors must match the loops in RunRow, or progress would end
// early or late.
int64_t TRaid::TFindRaidsRun::CountVariants()
{
    int64_t Total = 0;
    FRowWidths.clear();
    for (const TRaidVendorType& Row : FRows) {
        FRowWidths.emplace_back();
        int64_t BlockOrders = 0;
        for (int32_t Order = 0; Order <= int32_t(rboAreca); ++Order)
            BlockOrders += Row.BlockOrders.Contains(static_cast<TRaidBlockOrder>(Order)) ? 1 : 0;
        int64_t ByteOrders = 0;
        for (int32_t Order = 0; Order <= int32_t(rbo4ByteReverse); ++Order)
            ByteOrders += Row.ByteOrders.Contains(static_cast<TRaidByteOrder>(Order)) ? 1 : 0;
        const int64_t PerOrder = BlockOrders * static_cast<int64_t>(Row.BlockSizes.size()) *
                                 static_cast<int64_t>(Row.BytesPerSector.size()) * ByteOrders *
                                 static_cast<int64_t>(FRaid.GetDiskOffsets(Row.RaidType).size()) *
                                 static_cast<int64_t>(ParityGroupOffsets(Row).size());
        for (const int32_t Width : Widths(Row)) {
            // Stopping here leaves the later rows without widths, which is why Run checks the flag
            // before it starts on the rows.
            if (Cancelled())
                return Total;
            TRowWidth Entry{Width, Orders(Row.RaidType, Width)};
            int64_t Product = 0;
            if (!__builtin_mul_overflow(PerOrder, static_cast<int64_t>(Entry.Orders->Count()), &Product))
                Total = __builtin_add_overflow(Total, Product, &Total) ? INT64_MAX : Total;
            FRowWidths.back().push_back(std::move(Entry));
        }
    }
    return Total;
}

// Arranges the members in one order and applies the level's data offset, given in sectors. An
// offset of 2048 with 512-byte sectors starts the data 1048576 bytes in and shortens a known size
// by the same amount, so the member's end stays where it was. AOrder must hold one index per
// member.
TRaidDisks TRaid::TFindRaidsRun::BuildVariantDisks(const uint8_t* AOrder, int32_t ADiskOffset,
                                                   int32_t ABytesPerSector) const
{
    const size_t N = FDisks.size();
    int64_t D = ADiskOffset;
    if (D > 0) {
        for (size_t I = 0; I < N; ++I) {
            // One member with an offset of its own switches the level's offset off for all of
            // them, so the two are never added up.
            if (FDisks[AOrder[I]].Offset > 0)
                D = 0;
        }
    }
    TRaidDisks Result;
    Result.reserve(N);
    for (size_t I = 0; I < N; ++I) {
        TRaidDisk Disk = FDisks[AOrder[I]];
        if (D > 0) {
            Disk.Offset = D * ABytesPerSector;
            // A size of 0 is left alone, as subtracting would make it negative.
            if (Disk.Size > 0)
                Disk.Size -= Disk.Offset;
        }
        Result.push_back(Disk);
    }
    return Result;
}

void TRaid::TFindRaidsRun::Progress(double APosition, bool AForce)
{
    if (!FOnProgressChanged)
        return;
    // As often as the pump lets messages through, and always when asked.
    if (!AForce && LastPumpTime == FLastReportedPump)
        return;
    FLastReportedPump = LastPumpTime;
    // The part for files within a variant is counted in units of 200 and can pass the next
    // variant's start, so the value is held within 0 to 1.
    FOnProgressChanged(std::clamp(APosition, 0.0, 1.0));
}

// The entries were made before scoring, so the score, file count, visibility and status are copied
// into them just before the callback gets them.
void TRaid::TFindRaidsRun::ReportFound(TRaidFoundInfo& ACandidate, TRaidsFound& AFound)
{
    if (!FOnRaidsFound || AFound.empty())
        return;
    for (TRaidFound& Entry : AFound) {
        Entry.Recoverability = ACandidate.Recoverability;
        Entry.FilesFound = ACandidate.FilesFound;
        Entry.CanShow = ACandidate.CanShow;
        Entry.Info.Status = ACandidate.Info.Status;
    }
    FOnRaidsFound(AFound);
}

// Builds the volumes of the current variant. An exception only drops this variant; the list is
// emptied so that no half-built entries are scored.
bool TRaid::TFindRaidsRun::MountVariant()
try {
    FCurrentFound.clear();
    TRaidFound Entry;
    Entry.Info = FCurrent.Info;
    const auto Find = [this](const TRaidInfo& AInfo) {
        TDrivesInfo Result =
            FRaid.FindRaidsHooks.FindDrives ? FRaid.FindRaidsHooks.FindDrives(AInfo) : FRaid.FindDrives(AInfo, false);
        // The records of one variant take the place of the last one's, often at the same address
        // and sector: a key of their own keeps the readers' caches of one variant from serving
        // the next. Array drives' keys are never opened.
        ++FVolumeStamp;
        for (size_t I = 0; I < Result.size(); ++I)
            Result[I].Drive = "layout search " + std::to_string(FVolumeStamp) + "." + std::to_string(I);
        return Result;
    };
    const int32_t N = static_cast<int32_t>(Entry.Info.Disks.size());
    const TRaidType Type = Entry.Info.RaidType;
    // Unraid data disks carry separate volumes, so each becomes an entry of its own. The leading
    // parity members are left out: with four disks rtUnraid tries 1, 2 and 3, and rtUnraidDP tries
    // 2 and 3. If no data disk remains the list is empty and the variant fails.
    if (Type == rtUnraid || Type == rtUnraidDP) {
        const int32_t From = Type == rtUnraid ? 1 : 2;
        for (int32_t K = From; K < N; ++K) {
            Entry.Info.UnraidDiskNumber = K;
            Entry.Drives = Find(Entry.Info);
            FCurrentFound.push_back(Entry);
        }
    } else {
        Entry.Drives = Find(Entry.Info);
        FCurrentFound.push_back(std::move(Entry));
    }
    return !FCurrentFound.empty();
} catch (...) {
    FCurrentFound.clear();
    return false;
}

// Samples the files of the variant's volumes and turns the counters into a score. Only the
// counters of one variant are reset here; the variant totals and the incomplete flag belong to the
// whole search.
bool TRaid::TFindRaidsRun::ScoreVariant()
{
    FCurrent.Recoverability = 0;
    FCurrent.CanShow = true;
    FCounters.DrivesTotal = 0;
    FCounters.DriveCurrent = 0;
    FCounters.FilesTotal = 0;
    FCounters.FilesSignaturesTotal = 0;
    FCounters.FilesSignaturesFailed = 0;
    FCounters.FilesGeneralTotal = 0;
    FCounters.FilesGeneralFailed = 0;
    // Volumes with a known file system are counted before any listing, because the file limit in
    // ScoreFilesGotten divides by their number.
    for (const TRaidFound& Entry : FCurrentFound) {
        for (const TDriveInfo& Volume : Entry.Drives)
            FCounters.DrivesTotal += Volume.FileSystem != fsUnknown ? 1 : 0;
    }
    const TOnFilesGotten OnFilesGotten = [this](PDriveInfo ADriveInfo, const TFileArray& AFiles, bool& CanBreak) {
        ScoreFilesGotten(ADriveInfo, AFiles, CanBreak);
    };
    for (TRaidFound& Entry : FCurrentFound) {
        for (TDriveInfo& Volume : Entry.Drives) {
            if (Volume.FileSystem == fsUnknown)
                continue;
            ++FCounters.DriveCurrent;
            TFileArray Listed;
            if (FRaid.FindRaidsHooks.GetFiles)
                FRaid.FindRaidsHooks.GetFiles(&Volume, Listed, OnFilesGotten);
            else if (General != nullptr)
                General->GetFiles(&Volume, Listed, false, OnFilesGotten);
            ProcessMessages(false);
            // A stopped listing gives a partial sample, which must not be scored.
            if (Cancelled())
                return false;
        }
    }
    FCurrent.Recoverability = ScoreFromCounters(FCounters);
    FCurrent.FilesFound = static_cast<int32_t>(std::min<int64_t>(FCounters.FilesTotal, INT32_MAX));
    return FCurrent.Recoverability > 0;
}

// Called with portions of a volume's listing. It reads the start of suitable files, counts how
// many look wrong, and sets CanBreak once the sample is large enough or the search is stopped.
void TRaid::TFindRaidsRun::ScoreFilesGotten(PDriveInfo ADriveInfo, const TFileArray& AFiles, bool& CanBreak)
{
    CanBreak = false;
    // Everything listed counts here, folders and skipped files included; the score rests on the
    // other counters.
    FCounters.FilesTotal += static_cast<int64_t>(AFiles.size());
    if (ADriveInfo == nullptr)
        return;
    const int64_t S = ADriveInfo->BytesPerSector > 0 ? ADriveInfo->BytesPerSector : 512;
    if (S < 2 * cWindowBytes || S > 65536)
        return;
    TBytes Buffer;
    for (const TFile& Listed : AFiles) {
        const TFileInfo& Info = Listed.FileInfo;
        // Two sectors is the least size taken. Names beginning with '$' and the Windows
        // hibernation and swap files are passed over, so their contents do not affect the score.
        if (Info.blnFolder || Info.blnDeleted || Info.aSize < 2 * S || Info.strName.empty() || Info.strName[0] == '$' ||
            SameTextAscii(Info.strName, "hiberfil.sys") || SameTextAscii(Info.strName, "swapfile.sys"))
            continue;
        TFile File = Listed;
        Buffer.clear();
        bool Lacked = false;
        if (FRaid.FindRaidsHooks.GetFileData) {
            Lacked = FRaid.FindRaidsHooks.GetFileData(ADriveInfo, Buffer, File, 2 * S, -1);
        } else if (Drives != nullptr && ADriveInfo->FileSystem != fsUnknown &&
                   static_cast<size_t>(ADriveInfo->FileSystem) < cFileSystemCount) {
            const TReaderHooks& Reader = Drives->ReaderHooks[ADriveInfo->FileSystem];
            if (Reader.GetFileData) {
                // What the candidate's reads could not deliver (a missing member beyond rebuild).
                TReadErrorScope Scope;
                Reader.GetFileData(ADriveInfo, Buffer, File, 0, 2 * S, -1, -1);
                Lacked = !Scope.Entries().empty();
            }
        }
        // The buffer holds the sector before the file and then the file's first sector, so the
        // file begins at offset S. A file that could not be read in full counts neither for nor
        // against the variant, which lets a set with a missing member be judged by what remains.
        if (!Lacked && static_cast<int64_t>(Buffer.size()) >= 2 * S) {
            ++FCounters.FilesGeneralTotal;
            bool Found = false, Same = false;
            if (FileSignatures != nullptr)
                FileSignatures->CheckFileSignature(Info.strName, Buffer, static_cast<int32_t>(S), Found, Same);
            // A known signature decides alone. A mismatch also counts as a general failure, since
            // the file is already in the general total; otherwise the general ratio would treat it
            // as intact.
            if (Found) {
                ++FCounters.FilesSignaturesTotal;
                if (!Same) {
                    ++FCounters.FilesSignaturesFailed;
                    ++FCounters.FilesGeneralFailed;
                }
            } else if (AllZero(Buffer.data() + S, cWindowBytes) ||
                       !AllZero(Buffer.data() + S - cWindowBytes, cWindowBytes)) {
                // The file's first bytes are zeros, or the sector before it ends in data: a
                // block of another file or of another member stands there.
                ++FCounters.FilesGeneralFailed;
            }
            ProcessMessages(false);
            if (FCounters.TotalVariants > 0)
                Progress((static_cast<double>(FCounters.CurrentVariant) +
                          static_cast<double>(FCounters.FilesGeneralTotal) / cFilesPerVolume) /
                             static_cast<double>(FCounters.TotalVariants),
                         false);
        } else {
            ProcessMessages(false);
        }
        if (Cancelled()) {
            CanBreak = true;
            return;
        }
        // Without counted volumes there is no limit to work out, and the division below would be
        // by zero.
        if (FCounters.DrivesTotal <= 0)
            continue;
        // The totals run on across volumes, so the limit grows with the volume's number. With two
        // volumes it is 2 x 200 / 2 = 200 files during the first and 300 during the second; a
        // single volume gets 400.
        const double Limit = static_cast<double>(FCounters.DriveCurrent + 1) * cFilesPerVolume /
                             static_cast<double>(FCounters.DrivesTotal);
        if (static_cast<double>(FCounters.FilesSignaturesTotal) >= Limit ||
            static_cast<double>(FCounters.FilesGeneralTotal) >= Limit) {
            CanBreak = true;
            return;
        }
    }
}

// Scores the current variant and decides when it is reported. A match goes out at once. Below that
// only the row's best is held back: scores of 0.2, 0.5 and 0.3 hold 0.2, then report it as not to
// be shown when 0.5 replaces it, and drop 0.3.
void TRaid::TFindRaidsRun::TestVariant()
{
    bool Scored = false;
    // With this hook set, mounting and file sampling are bypassed. The result fields are reset
    // first, so a hook that leaves them alone cannot pass on the previous variant's score.
    if (FRaid.FindRaidsHooks.ScoreVariant) {
        FCurrentFound.clear();
        FCurrent.Recoverability = 0;
        FCurrent.FilesFound = 0;
        FCurrent.CanShow = true;
        try {
            Scored = FRaid.FindRaidsHooks.ScoreVariant(FCurrent, FCurrentFound) && !FCurrentFound.empty();
        } catch (...) {
            Scored = false;
        }
    } else {
        try {
            Scored = MountVariant() && ScoreVariant();
        } catch (...) {
            Scored = false;
        }
    }
    // A variant during which the search was stopped is not reported, even if it was scored.
    if (!Scored || Cancelled())
        return;
    // A match keeps the state of its members (a RAID 0 without a member stays broken); a poor
    // score is broken whatever the members.
    TRaidStatus Status = rsBroken;
    if (FCurrent.Recoverability >= cMatchScore) {
        Status = FRaid.GetStatus(FCurrent.Info);
        // For a match, a state other than good or broken is reported as recoverable.
        if (Status != rsGood && Status != rsBroken)
            Status = rsRecoverable;
    }
    FCurrent.Info.Status = Status;
    if (FCurrent.Recoverability < cMatchScore) {
        // Strictly greater, so of equal scores the variant tried first stays.
        if (FCurrent.Recoverability > FBest.Recoverability) {
            if (FBest.Recoverability > 0) {
                FBest.CanShow = false;
                ReportFound(FBest, FBestFound);
            }
            FBest = FCurrent;
            FBestFound = FCurrentFound;
        }
        return;
    }
    ReportFound(FCurrent, FCurrentFound);
    // From here on the best poor score is not reported when the row ends.
    FNothingGoodYet = false;
}

// Tries every combination of the row's choices for the given widths. Info is a reference into
// FCurrent, so each loop only changes its own field and TestVariant sees the combination. Members'
// order and offset vary inside the block layout, so variants reuse the same cached member sectors.
void TRaid::TFindRaidsRun::RunRow(const TRaidVendorType& ARow, const std::vector<TRowWidth>& AWidths)
{
    const auto Clear = [this](TRaidFoundInfo& AInfo) {
        AInfo = TRaidFoundInfo();
        AInfo.Info = TRaidInfo();
        AInfo.Info.BytesPerSector = 512;
        AInfo.Info.ByteOrder = rboStandard;
    };
    // The best score starts anew with each row, so each row without a match can report its own
    // best variant.
    Clear(FCurrent);
    Clear(FBest);
    FCurrentFound.clear();
    FBestFound.clear();
    FNothingGoodYet = true;
    TRaidInfo& Info = FCurrent.Info;
    Info.RaidType = ARow.RaidType;
    Info.RotateFirstParity = ARow.RotateFirstParity;
    const std::vector<int32_t> Offsets = FRaid.GetDiskOffsets(ARow.RaidType);
    const std::vector<bool> GroupOffsets = ParityGroupOffsets(ARow);
    // rboHP among other orders rotates its parity every 16 rows.
    bool OtherOrders = false;
    for (int32_t Order = 0; Order <= int32_t(rboAreca); ++Order)
        OtherOrders = OtherOrders || (Order != int32_t(rboHP) && ARow.BlockOrders.Contains(TRaidBlockOrder(Order)));

    for (const TRowWidth& Width : AWidths) {
        Info.DisksInGroup = Width.Width;
        const TDiskOrders& Orders = *Width.Orders;
        for (int32_t BlockOrder = 0; BlockOrder <= int32_t(rboAreca); ++BlockOrder) {
            if (!ARow.BlockOrders.Contains(TRaidBlockOrder(BlockOrder)))
                continue;
            Info.BlockOrder = TRaidBlockOrder(BlockOrder);
            // A row with rboHP alone keeps its own RotateParity; the fixed 16 applies only when it
            // shares the row with other orders.
            Info.RotateParity = Info.BlockOrder == rboHP && OtherOrders ? 16 : ARow.RotateParity;
            for (const int32_t BlockSize : ARow.BlockSizes) {
                Info.BlockSize = BlockSize;
                for (const int32_t BytesPerSector : ARow.BytesPerSector) {
                    Info.BytesPerSector = BytesPerSector;
                    for (int32_t ByteOrder = 0; ByteOrder <= int32_t(rbo4ByteReverse); ++ByteOrder) {
                        if (!ARow.ByteOrders.Contains(TRaidByteOrder(ByteOrder)))
                            continue;
                        Info.ByteOrder = TRaidByteOrder(ByteOrder);
                        for (size_t OrderIndex = 0; OrderIndex < Orders.Count(); ++OrderIndex) {
                            for (const int32_t Offset : Offsets) {
                                Info.Disks = BuildVariantDisks(Orders.Order(OrderIndex), Offset, BytesPerSector);
                                // Set again for each disk list, so that nothing an earlier variant
                                // left in the field carries over.
                                Info.DisksInGroup = Width.Width;
                                FRaid.UpdateDisksCount(Info);
                                for (const bool GroupOffset : GroupOffsets) {
                                    Info.ParityGroupOffset = GroupOffset;
                                    // TestVariant writes the status into this same record, so it
                                    // is cleared before the next variant.
                                    Info.Status = rsUnknown;
                                    TestVariant();
                                    // Counted after the test, because the progress made while
                                    // sampling files uses the number of finished variants as its
                                    // base.
                                    ++FCounters.CurrentVariant;
                                    ProcessMessages(false);
                                    // The last variant forces a report, so progress reaches 1 even
                                    // if no messages were pumped since the previous one.
                                    const bool Last = FCounters.CurrentVariant >= FCounters.TotalVariants;
                                    if (FCounters.TotalVariants > 0)
                                        Progress(static_cast<double>(FCounters.CurrentVariant) /
                                                     static_cast<double>(FCounters.TotalVariants),
                                                 Last);
                                    if (Cancelled())
                                        return;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // Reached only when the row ran to its end; a stopped search returns above and leaves the held
    // variant unreported.
    if (FNothingGoodYet && FBest.Recoverability > 0)
        ReportFound(FBest, FBestFound);
}

void TRaid::TFindRaidsRun::Run()
{
    // Must come before CountVariants, which may already set the incomplete flag.
    FCounters = TFindRaids();
    if (FDisks.empty())
        return;
    FCounters.TotalVariants = CountVariants();
    FCounters.CurrentVariant = 0;
    if (Cancelled())
        return;
    // Declared before its use, so it is destroyed after the hook has been removed. It lives for
    // one search, and the next one reads the members afresh.
    TMemberBlockCache Cache;
    TMemberBlockCache::TUse Use(Cache);
    for (size_t Row = 0; Row < FRows.size() && Row < FRowWidths.size(); ++Row) {
        RunRow(FRows[Row], FRowWidths[Row]);
        if (Cancelled())
            return;
    }
}

// ---- The search's public routines

void TRaid::FindRaids(const TRaidVendorTypes& ARaids, const TRaidDisks& ADisks, int32_t ADisksInGroup,
                      bool ADetectDisksOrder, const TOnRaidsFound& OnRaidsFound,
                      const TProgressOnProgressChanged& OnProgressChanged)
{
    // Kept in the object while the search holds a reference to it, and cleared only after the
    // search has gone.
    FFindRaidsOnProgressChanged = OnProgressChanged;
    try {
        // Member indices are single bytes, so a larger set cannot be permuted. It is not searched,
        // and the fresh counters carry only the incomplete flag.
        if (ADetectDisksOrder && ADisks.size() > cMaxOrderedMembers) {
            FFindRaids = TFindRaids();
            FFindRaids.Incomplete = true;
        } else {
            TFindRaidsRun Search(*this, ARaids, ADisks, ADisksInGroup, ADetectDisksOrder, OnRaidsFound,
                                 FFindRaidsOnProgressChanged);
            Search.Run();
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    FFindRaidsOnProgressChanged = nullptr;
}

// A level chosen by the caller is returned without a check of the member count. For rtAuto the
// fixed list is filtered by count and its sequence kept, with plain mirrors left out above three
// members.
TRaidTypes TRaid::FindRaidsGetRaidVariants(TRaidType ARaidType, const TRaidDisks& ADisks) const
try {
    if (ARaidType != rtAuto)
        return {ARaidType};
    const int64_t N = static_cast<int64_t>(ADisks.size());
    TRaidTypes Result;
    for (const TRaidType Type :
         {rt5, rt1, rt0, rt10, rt50, rt6, rt1e, rt5ee, rtJbod, rt01, rt60, rt4, rt5e, rtUnraid, rtUnraidDP}) {
        if (GetMinimumDisks(Type) > N)
            continue;
        if (Type == rt1 && N > 3)
            continue;
        Result.push_back(Type);
    }
    return Result;
} catch (...) {
    return {};
}

// Lists the members whose identity and place decide what is read from the array. Two member orders
// with equal lists read the same, which is what GetDiskOrders uses to drop repeats. A column that
// no present member can serve stands as number -1.
TRaidDiskNumbers TRaid::GetEffectiveMembers(TRaidType ARaidType, int32_t ADisksInGroup,
                                            const TRaidDisks& AMembers) const
{
    TRaidDiskNumbers Result;
    try {
        const int32_t N = static_cast<int32_t>(AMembers.size());
        const auto Present = [&](int32_t AIndex) {
            return AIndex >= 0 && AIndex < N && IsPresent(AMembers[static_cast<size_t>(AIndex)]);
        };
        const auto UnraidRule = [&] {
            int32_t PresentCount = 0;
            for (int32_t I = 0; I < N; ++I)
                PresentCount += Present(I) ? 1 : 0;
            // With one data disk the parity is a copy of it, so the survivor gives the same data
            // in either position.
            if (N == 2 && PresentCount == 1) {
                Result.push_back(NumberOf(AMembers[Present(0) ? 0 : 1]));
                return;
            }
            Result.push_back(NumberOf(AMembers[0]));
            std::vector<std::pair<std::string, TRaidDiskNumber>> Rest;
            for (int32_t I = 1; I < N; ++I) {
                if (Present(I))
                    Rest.emplace_back(std::to_string(AMembers[static_cast<size_t>(I)].DriveNumber),
                                      NumberOf(AMembers[static_cast<size_t>(I)]));
            }
            // Data disks may change places without effect, so they are put in one fixed sequence
            // after the parity disk. The sort is by decimal text, where 10 comes before 2; any
            // sequence would do as long as it is the same for each order.
            std::stable_sort(Rest.begin(), Rest.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
            for (const auto& Entry : Rest)
                Result.push_back(Entry.second);
        };
        switch (ARaidType) {
        // Only the first present member is read, so three present members with 6 orders fall into
        // 3 classes.
        case rt1:
            for (int32_t I = 0; I < N; ++I) {
                if (Present(I)) {
                    Result.push_back(NumberOf(AMembers[static_cast<size_t>(I)]));
                    break;
                }
            }
            break;
        case rt01:
            // Each column is taken from the first half of the mirror, or from the second if
            // missing there. Four present members in groups of two leave the first two places
            // deciding, so 24 orders become 12.
            for (int32_t P = 0; P < ADisksInGroup && P < N; ++P) {
                if (Present(P))
                    Result.push_back(NumberOf(AMembers[static_cast<size_t>(P)]));
                else if (Present(ADisksInGroup + P))
                    Result.push_back(NumberOf(AMembers[static_cast<size_t>(ADisksInGroup + P)]));
                else
                    Result.push_back({false, -1});
            }
            break;
        case rt10: {
            // A block of group k is read from the group's first present member.
            const int32_t W = ADisksInGroup > 0 ? ADisksInGroup : N;
            for (int32_t First = 0; First < N; First += W) {
                TRaidDiskNumber Chosen{false, -1};
                for (int32_t I = First; I < First + W && I < N; ++I) {
                    if (Present(I)) {
                        Chosen = NumberOf(AMembers[static_cast<size_t>(I)]);
                        break;
                    }
                }
                Result.push_back(Chosen);
            }
            break;
        }
        case rtUnraid:
            UnraidRule();
            break;
        case rtUnraidDP:
            // Without the second parity member the set follows the single-parity rule. With it,
            // each data disk's position enters the second parity, so the full order counts.
            if (N >= 2 && !Present(1)) {
                UnraidRule();
            } else {
                for (const TRaidDisk& Disk : AMembers)
                    Result.push_back(NumberOf(Disk));
            }
            break;
        case rtJbod:
            for (const TRaidDisk& Disk : AMembers) {
                // A missing member of known size still takes up its stretch of the joined disks;
                // one of size 0 shifts nothing and is left out.
                if (Disk.Size > 0 || IsPresent(Disk))
                    Result.push_back(NumberOf(Disk));
            }
            break;
        default:
            for (const TRaidDisk& Disk : AMembers)
                Result.push_back(NumberOf(Disk));
            break;
        }
    } catch (...) {
        Result.clear();
    }
    return Result;
}

// Gives the member orders to try, N bytes each. Without order detection that is the given order
// alone; otherwise it is the permutations up to the cap, less those that read the same. No
// members, more than 256, or an exception give an empty list.
TDiskOrders TRaid::GetDiskOrders(TRaidType ARaidType, int32_t ADisksInGroup, const TRaidDisks& ADisks,
                                 bool ADetectDisksOrder, bool& AIncomplete) const
{
    TDiskOrders Result;
    AIncomplete = false;
    try {
        const size_t N = ADisks.size();
        if (N == 0 || N > cMaxOrderedMembers)
            return Result;
        Result.Width = static_cast<int32_t>(N);
        if (!ADetectDisksOrder) {
            for (size_t I = 0; I < N; ++I)
                Result.Items.push_back(static_cast<uint8_t>(I));
            return Result;
        }
        const size_t Cap = std::min(cMaxDiskOrders, cMaxDiskOrderBytes / N);
        const size_t All = Factorial(N, Cap);
        Result.Items.reserve(std::min(All, Cap) * N);
        TPermutations Permutations(static_cast<int32_t>(N), Cap, Result);
        Permutations.Run();
        // Tells only of orders lost to the cap. A stop by the user is not recorded here and has to
        // be seen from the flag.
        AIncomplete = All > Cap;
        if (Cancelled())
            return Result;

        // Equivalent orders: the first of each class of equal effective member lists stays.
        bool Distinct = OrdersAllDistinct(ARaidType);
        // Even at these levels two alike members, such as two missing ones with number -1, make
        // equal orders when swapped, so the shortcut needs all members to differ.
        if (Distinct) {
            std::unordered_set<int64_t> Seen;
            for (const TRaidDisk& Disk : ADisks)
                Distinct =
                    Distinct && Seen.insert((int64_t(Disk.IsParentDrive) << 32) ^ uint32_t(Disk.DriveNumber)).second;
        }
        if (Distinct)
            return Result;
        std::unordered_set<std::string> Classes;
        Classes.reserve(Result.Count());
        TRaidDisks Members(N);
        std::string Key;
        size_t Kept = 0;
        const size_t Count = Result.Count();
        size_t I = 0;
        for (; I < Count; ++I) {
            const uint8_t* Order = Result.Order(I);
            for (size_t J = 0; J < N; ++J)
                Members[J] = ADisks[Order[J]];
            const TRaidDiskNumbers Effective = GetEffectiveMembers(ARaidType, ADisksInGroup, Members);
            // Each number adds the same count of bytes, so different lists cannot run together
            // into one key.
            Key.clear();
            for (const TRaidDiskNumber& Number : Effective) {
                Key.push_back(Number.IsParentDrive ? '\1' : '\0');
                Key.append(reinterpret_cast<const char*>(&Number.DriveNumber), sizeof Number.DriveNumber);
            }
            // Kept orders are moved to the front of the same buffer. Kept never exceeds I, so no
            // order is overwritten before it has been looked at.
            if (Classes.insert(Key).second) {
                if (Kept != I)
                    std::memmove(Result.Items.data() + Kept * N, Order, N);
                ++Kept;
            }
            if ((I + 1) % cDedupStep == 0) {
                ProcessMessages(false);
                if (Cancelled()) {
                    // This order has been dealt with, so the rest to be carried over starts behind
                    // it.
                    ++I;
                    break;
                }
            }
        }
        // A stop leaves the orders not yet looked at as they were.
        if (I < Count)
            std::memmove(Result.Items.data() + Kept * N, Result.Items.data() + I * N, (Count - I) * N);
        // If 8 members with 40320 orders are stopped after 4096, of which 2000 were kept, the
        // 36224 unseen ones follow them and 38224 remain.
        Result.Items.resize((Kept + Count - I) * N);
    } catch (...) {
        Result.Items.clear();
    }
    return Result;
}

// Signatures decide when more than a fifth of the sampled files had a known one: 30 of 100 with 6
// failures gives 0.8. Otherwise the general test decides with 0.1 added: 20 signatures among 100
// files and 40 general failures gives 0.7, still a match. Even if all files fail that leaves 0.1,
// while no sampled files gives 0 and no candidate.
double TRaid::ScoreFromCounters(const TFindRaids& ACounters)
{
    const double SigT = static_cast<double>(ACounters.FilesSignaturesTotal);
    const double SigF = static_cast<double>(ACounters.FilesSignaturesFailed);
    const double GenT = static_cast<double>(ACounters.FilesGeneralTotal);
    const double GenF = static_cast<double>(ACounters.FilesGeneralFailed);
    if (SigT > GenT / 5)
        return std::clamp(1 - SigF / SigT, 0.0, 1.0);
    if (GenT > 0)
        return std::clamp(1 - GenF / GenT + 0.1, 0.0, 1.0);
    return 0;
}
