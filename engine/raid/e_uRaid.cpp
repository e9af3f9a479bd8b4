// The RAID engine: level facts, capacities and states, parity placement and the block mapping.
#include "e_uRaid.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLVM.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

// Turns sector reads on a RAID array into reads on its member drives and rebuilds from parity or
// copies what a member cannot give. ReadSectors has GetReadBlocks map the request with TMapper;
// TRaidReader then reads the present members' pieces, rebuilds the absent ones and repeats failed
// parts with the failing member marked absent. Sectors that stay unread are zeroed and reported in
// the status. Capacity, state and chooser questions are answered from the level table, and found
// arrays become drives in the list. Scratch buffers, nesting depth and the last-read flag belong
// to the thread, so separate threads do not share them.
TRaid* Raid = nullptr;

namespace {

// Every text of this unit comes from the language section "e_Raid".
std::string RaidText(int32_t AIndex)
{
    return Lang::e_Raid[AIndex];
}

// Goes into the block-order chooser with the value -1, which Choose refuses, so a separator can be
// shown but not selected.
const char* const cSeparator = "--------------------";
// Pads of member lists never grow a layout beyond this many members.
constexpr int64_t cMaxRaidDisks = 2048;

// Whether the latest array read of this thread lacked data, and how deep this thread's array
// reads nest.
thread_local bool LastReadLackedData = false;
thread_local int32_t ArrayReadDepth = 0;
// When set, members of this thread's array reads are read through this callback instead of
// General, except the parent drive and LVM members. The pointer is borrowed: the object must live
// until SetThreadMemberRead replaces it.
thread_local const TRaid::TMemberRead* ThreadMemberRead = nullptr;

// Picks the candidate list in GetAllBlockSizes. With bslA it begins at 512 and the rare sizes 2048
// to 8192 are optional; with bslB it begins at 16384, or at 8192 when rare sizes are wanted. With
// bslNone the level has no stripe unit to choose.
enum TBlockSizeList : uint8_t
{
    bslNone,
    bslA,
    bslB
};

// One row of static facts per level, found by ordinal through Facts. It describes what a user may
// choose; what the mapper accepts is held apart in the order masks further down, so a new order
// has to be entered in both places.
struct TLevelFacts
{
    const char* Name;
    const char* Description;
    int32_t MinimumDisks;
    // Bit n stands for the TRaidBlockOrder with ordinal n. For example 0x30 has bits 4 and 5 set,
    // the left and right parity orders, and 0 means that the level has no order to choose.
    uint32_t BlockOrders;
    TBlockSizeList BlockSizes;
    // Whether GetDisksInGroup offers several group widths; a level without groups gets one entry,
    // its whole member count.
    bool Groups;
    bool ParityGroupOffset;
    bool RotateParity;
};

// By TRaidType ordinal. rtAuto takes its name from the language tables.
constexpr TLevelFacts cLevels[] = {
    {"", nullptr, 2, 0, bslNone, false, false, false},
    {"RAID 0", "Stripe", 2, 0, bslA, false, false, false},
    {"RAID 1", "Mirror", 2, 0, bslNone, false, false, false},
    {"RAID 4", nullptr, 3, 0x30, bslA, false, false, false},
    {"RAID 5", "Parity", 3, 0x2003C0, bslA, false, false, true},
    {"RAID 6", "Dual parity", 4, 0x7FCFC0, bslA, false, false, true},
    {"RAID 1E", nullptr, 3, 0xE, bslA, false, false, false},
    {"RAID 5E", nullptr, 4, 0x3C0, bslB, false, false, true},
    {"RAID 5EE", nullptr, 4, 0x3C0, bslB, false, false, true},
    {"RAID 01", "Mirror of stripes", 4, 0, bslA, true, false, false},
    {"RAID 10", "Stripe of mirrors", 4, 0, bslA, true, false, false},
    {"RAID 50", "Stripe of RAID 5", 6, 0x2003C0, bslB, true, true, true},
    {"RAID 60", "Stripe of RAID 6", 8, 0x200BC0, bslB, true, true, true},
    {"RAIDZ", "ZFS RAID", 3, 0, bslNone, false, false, false},
    {"RAIDZ2", "ZFS RAID", 4, 0, bslNone, false, false, false},
    {"RAIDZ3", "ZFS RAID", 5, 0, bslNone, false, false, false},
    {"Unraid", "Single parity", 2, 0, bslNone, false, false, false},
    {"Unraid", "Dual parity", 4, 0, bslNone, false, false, false},
    {"JBOD", "Spanned volume", 1, 0, bslNone, false, false, false},
};
constexpr int32_t cLevelCount = static_cast<int32_t>(sizeof(cLevels) / sizeof(cLevels[0]));
// The table is indexed by ordinal, so a new TRaidType needs its row at the same position. The
// check catches a wrong number of rows, not two rows that changed places.
static_assert(cLevelCount == rtJbod + 1);

// By TRaidBlockOrder ordinal; rboNone takes its name from the language tables.
const char* const cBlockOrderNames[] = {"",
                                        "Near",
                                        "Interleaved",
                                        "Far",
                                        "Left Parity",
                                        "Right Parity",
                                        "Left Synchronous",
                                        "Left Asynchronous",
                                        "Right Synchronous",
                                        "Right Asynchronous",
                                        "Left Synchronous QP",
                                        "Left Asynchronous QP",
                                        "Right Synchronous QP",
                                        "Right Asynchronous QP",
                                        "Left Synchronous P+Q",
                                        "Left Asynchronous P+Q",
                                        "Left Synchronous Q-Right",
                                        "Left Asynchronous Q-Right",
                                        "Right Synchronous Q-Right",
                                        "Right Asynchronous Q-Right",
                                        "P-Left Q-Right",
                                        "Hewlett Packard",
                                        "Areca"};
constexpr int32_t cBlockOrderCount = static_cast<int32_t>(sizeof(cBlockOrderNames) / sizeof(cBlockOrderNames[0]));
// Names are looked up by ordinal as well: an order added to the enumeration without a name here
// stops the build when it changes the last ordinal.
static_assert(cBlockOrderCount == rboAreca + 1);

// Gives nullptr for an ordinal outside the table, for example from a damaged layout. The callers
// turn that into an empty text, 0 or false rather than reading past the table.
const TLevelFacts* Facts(TRaidType ARaidType)
{
    const int32_t Ordinal = static_cast<int32_t>(ARaidType);
    return (Ordinal >= 0 && Ordinal < cLevelCount) ? &cLevels[Ordinal] : nullptr;
}

// The shift is defined only for ordinals below 32, which is why Accepts tests the range before it
// calls this with an order taken from a layout.
constexpr uint32_t OrderBit(TRaidBlockOrder AOrder)
{
    return uint32_t(1) << AOrder;
}

constexpr uint32_t OrderBits(std::initializer_list<TRaidBlockOrder> AOrders)
{
    uint32_t Bits = 0;
    for (TRaidBlockOrder Order : AOrders)
        Bits |= OrderBit(Order);
    return Bits;
}

// The orders each mapper accepts (RAID 6 also takes the two right QP orders its chooser omits).
constexpr uint32_t cRaid1eOrders = OrderBits({rboNear, rboInterleaved, rboFar});
constexpr uint32_t cRaid4Orders = OrderBits({rboLeftParity, rboRightParity});
constexpr uint32_t cRaid5eOrders =
    OrderBits({rboLeftSynchronous, rboLeftAsynchronous, rboRightSynchronous, rboRightAsynchronous});
constexpr uint32_t cRaid5Orders = cRaid5eOrders | OrderBit(rboHP);
// Bits 6 to 22: every order from left synchronous to the last one in the name table.
constexpr uint32_t cRaid6Orders = 0x7FFFC0;
constexpr uint32_t cRaid60Orders = cRaid5Orders | OrderBits({rboLeftSynchronousQP, rboRightSynchronousQP,
                                                             rboLeftAsynchronousQP, rboRightAsynchronousQP});

// The range test comes first because a layout may carry an ordinal of 32 or more, for which the
// shift in OrderBit would be undefined.
bool Accepts(uint32_t AOrders, TRaidBlockOrder AOrder)
{
    return static_cast<uint32_t>(AOrder) < 32 && (AOrders & OrderBit(AOrder)) != 0;
}

// A product of sizes; 0 when it is negative or does not fit.
int64_t SizeProduct(int64_t A, int64_t B)
{
    int64_t Result = 0;
    // A negative product arises when a layout has fewer members than parity columns: RAID 6 with
    // one member of 100 bytes gives 100 * -1, and the capacity becomes 0.
    if (__builtin_mul_overflow(A, B, &Result) || Result < 0)
        return 0;
    return Result;
}

// A quotient of sizes; 0 for a zero divisor or a negative result.
int64_t SizeQuotient(int64_t A, int64_t B)
{
    // Besides zero, the smallest 64-bit number divided by -1 has to be caught beforehand, because
    // its quotient does not fit and the division itself is undefined.
    if (B == 0 || (A == std::numeric_limits<int64_t>::min() && B == -1))
        return 0;
    const int64_t Result = A / B;
    return Result < 0 ? 0 : Result;
}

// The row that picks the parity position: delayed rotation, then the parity-group offset.
bool ParityRow(int64_t ARow, int32_t AGroups, int32_t AGroup, int64_t AWidth, int32_t ARotateParity,
               int32_t ARotateFirstParity, bool AParityGroupOffset, int64_t& AResult)
{
    if (ARow < 0)
        return false;
    int64_t Row = ARow;
    if (ARotateParity > 1) {
        // Delayed rotation keeps the parity in place for ARotateParity rows, and the first stretch
        // may have a length of its own. With a delay of 4 and no first value, rows 0 to 3 give 0,
        // rows 4 to 7 give 1 and row 8 gives 2; with a first value of 2, rows 0 and 1 give 0 and
        // rows 2 to 5 give 1.
        const int64_t First = ARotateFirstParity > 0 ? ARotateFirstParity : ARotateParity;
        Row = Row < First ? 0 : (Row - First) / ARotateParity + 1;
    }
    // Staggers the parity of neighbouring groups. The flat levels pass one group with number 0, so
    // the shift and the group number are both 0 and the row stays as it is.
    if (AParityGroupOffset) {
        if (AWidth == 0)
            return false;
        // (Row * (AGroups - 1)) mod AWidth, reduced first so that the product cannot overflow.
        const int64_t Shift = ((Row % AWidth) * ((static_cast<int64_t>(AGroups) - 1) % AWidth)) % AWidth;
        // With width 3, two groups, group 1 and row 4 the shift is (4 mod 3) * 1 = 1, so the row
        // becomes 4 + 1 + 1 = 6 and the parity position follows 6 mod 3 = 0 instead of 4 mod 3 =
        // 1.
        if (__builtin_add_overflow(Row, Shift + AGroup, &Row))
            return false;
    }
    AResult = Row;
    return true;
}

using TRaidReadBlock = TRaid::TRaidReadBlock;
using TRaidReadPiece = TRaid::TRaidReadPiece;

// Lists the parity sources of the block of a missing member. The columns are those of one parity
// set of AWidth members starting at member ABase; AData is the missing column, AStart the column
// at which the listing begins, AParityP, AParityQ and AExcluded the P, Q and spare columns (-1
// for none). A row that lost more members than it has parity columns gets empty lists.
void CollectParitySources(const TRaid& ARaid, const TRaidDisks& ADisks, TRaidReadBlock& ABlock, int64_t ABase,
                          int64_t AWidth, int64_t AData, int64_t AStart, int64_t AParityP, int64_t AParityQ,
                          int64_t AExcluded)
{
    // The positions are stored as indexes into the whole member list, not as columns of the group;
    // Exponent takes the group's base off again.
    ABlock.DrivePosParityP = AParityP >= 0 ? static_cast<int32_t>(ABase + AParityP) : -1;
    ABlock.DrivePosParityQ = AParityQ >= 0 ? static_cast<int32_t>(ABase + AParityQ) : -1;
    // As many losses as there are parity columns can be solved: one for single parity, two with P
    // and Q. Absent parity members count as losses too, because the loop counts every column
    // except the spare.
    const int32_t Bearable = (AParityP >= 0 ? 1 : 0) + (AParityQ >= 0 ? 1 : 0);
    int32_t Losses = 0;
    for (int64_t J = 0; J < AWidth; ++J) {
        // The walk begins at AStart and wraps, so ParityData lists the data columns in stripe
        // order. That order carries meaning: without absolute numbering, Exponent may take a
        // piece's position in this list as its power of 2 in Q.
        const int64_t Column = (J + AStart) % AWidth;
        // Taken before the column is pushed, so the number is the index at which the lost column
        // itself is about to stand in ParityData.
        if (Column == AData)
            ABlock.DataBlockNumber = static_cast<int32_t>(ABlock.ParityData.size());
        // The spare column has no share in the row's parity; it is neither a source nor, when its
        // member is absent, a loss.
        if (Column == AExcluded)
            continue;
        const TRaidDisk& Disk = ADisks[static_cast<size_t>(ABase + Column)];
        const bool Present = ARaid.IsPresent(Disk);
        // The missing data column is itself the first loss. In a single-parity row one more absent
        // member makes Losses 2 and empties the lists, which Rebuild reads as a row that cannot be
        // rebuilt.
        if (!Present && ++Losses > Bearable) {
            ABlock.ParityData.clear();
            ABlock.ParityP.clear();
            ABlock.ParityQ.clear();
            return;
        }
        // A parity row lies at the same member sectors on every member of the set, so each source
        // takes over the block's start and count and differs in drive and offset alone.
        const TRaidReadPiece Piece{Disk.IsParentDrive,    Disk.DriveNumber,   Disk.Offset,
                                   ABlock.StartingSector, ABlock.SectorCount, static_cast<int32_t>(ABase + Column)};
        // An absent P or Q leaves its list empty, and Rebuild chooses its method by that. Absent
        // data columns are still pushed to ParityData below, so that the positions of the others
        // do not move.
        if (Column == AParityP) {
            if (Present)
                ABlock.ParityP.push_back(Piece);
        } else if (Column == AParityQ) {
            if (Present)
                ABlock.ParityQ.push_back(Piece);
        } else {
            ABlock.ParityData.push_back(Piece);
        }
    }
}

// A piece that starts at or past its member's data size lies wholly beyond the data (it would
// read a trailing superblock or the next partition). A size of 0 or less is unknown: no test.
void ApplyEndOfMember(TRaidReadBlock& ABlock, const TRaidDisk& ADisk, int64_t ASectorSize)
{
    if (ADisk.Size <= 0)
        return;
    int64_t Bytes = 0;
    // A start of -1 is the mark for "past the data": the block keeps its sector count, so the
    // mapping goes on, and ReadRange answers it with zeros that lack data. A piece that merely
    // crosses the end is left alone here and cut by ReadPiece.
    if (__builtin_mul_overflow(ABlock.StartingSector, ASectorSize, &Bytes) || Bytes >= ADisk.Size)
        ABlock.StartingSector = -1;
}

// The mapper of the block-by-block levels over one layout and one array sector size.
class TMapper
{
public:
    // Keeps references to the array and the layout, so both must outlive the mapper. Prepare has
    // to return true before Map is called, because Map divides by the counts that Prepare computes
    // and checks.
    TMapper(const TRaid& ARaid, const TRaidInfo& AInfo, int32_t ASectorSize)
        : FRaid(ARaid), FInfo(AInfo), FDisks(AInfo.Disks), FN(static_cast<int64_t>(AInfo.Disks.size())), FS(ASectorSize)
    {}

    // False when the layout maps to nothing: an order the level does not list, a stripe unit
    // below one sector, or a count that the level's arithmetic would divide by zero.
    bool Prepare();
    // Maps the stripe unit of array sector ACur into the fresh block; False ends the mapping.
    bool Map(int64_t ACur, int64_t ALeft, TRaidReadBlock& ABlock) const;

private:
    bool Place(TRaidReadBlock& ABlock, int64_t AMember, int64_t AMemberRow, int64_t AInUnit, int64_t ALeft) const;
    bool PlaceParity(TRaidReadBlock& ABlock, int64_t ABase, int64_t AWidth, int64_t AMemberRow, int64_t AData,
                     int64_t AStart, int64_t AParityP, int64_t AParityQ, int64_t AExcluded, int64_t AInUnit,
                     int64_t ALeft) const;
    // AK is the position of the stripe unit among the data units of its row, from 0; AWidth is the
    // number of members in one parity set.
    bool SingleParityColumns(int64_t AWidth, int64_t AParity, int64_t AK, int64_t& AData, int64_t& AStart) const;
    bool DualParityColumns(int64_t AWidth, int64_t AParityP, int64_t AParityQ, int64_t AK, int64_t& AData,
                           int64_t& AStart) const;
    bool MapRaid1e(int64_t AStripe, int64_t AInUnit, int64_t ALeft, TRaidReadBlock& ABlock) const;
    bool MapJbod(int64_t ACur, int64_t ALeft, TRaidReadBlock& ABlock) const;

    const TRaid& FRaid;
    const TRaidInfo& FInfo;
    const TRaidDisks& FDisks;
    int64_t FN;
    // Bytes per array sector. Start and count in a block are in these sectors even when the member
    // drive has another sector size; ReadPiece converts them.
    int64_t FS;
    int64_t FC = 0;   // array sectors per stripe unit
    int64_t FDIG = 0; // members per group
    int64_t FG = 0;   // groups
};

bool TMapper::Prepare()
{
    const TRaidType Type = FInfo.RaidType;
    const TRaidBlockOrder Order = FInfo.BlockOrder;
    if (FS <= 0 || FN <= 0)
        return false;
    // A spanned volume has no stripe unit, so it is accepted before the block size is looked at.
    if (Type == rtJbod)
        return true;
    // A unit of 65536 bytes over 512-byte sectors gives 128; a unit smaller than one sector gives
    // 0 and is refused, since Map divides by this value.
    FC = FInfo.BlockSize / FS;
    if (FC < 1)
        return false;
    FDIG = FInfo.DisksInGroup;
    switch (Type) {
    case rt0:
        return true;
    case rt01:
        // The upper bound makes sure that each position within a stripe names an existing member.
        return FDIG >= 1 && FDIG <= FN;
    case rt10:
        if (FDIG < 1)
            return false;
        // Whole groups only: five members in pairs make two groups, and the fifth member is not
        // addressed.
        FG = FN / FDIG;
        return FG >= 1;
    case rt1e:
        return Accepts(cRaid1eOrders, Order);
    case rt4:
        // Rows hold FN - 1 data units, so two members are the least for which the division by that
        // number works.
        return FN >= 2 && Accepts(cRaid4Orders, Order);
    case rt5:
        return FN >= 2 && Accepts(cRaid5Orders, Order);
    case rt5e:
        return FN >= 2 && Accepts(cRaid5eOrders, Order);
    case rt5ee:
        // One column of each row is parity and one is spare, which leaves FN - 2 data units; with
        // fewer than three members the divisor would be 0.
        return FN >= 3 && Accepts(cRaid5eOrders, Order);
    case rt6:
        return FN >= 3 && Accepts(cRaid6Orders, Order);
    case rt50:
        // The group has to keep at least one data column after its parity column, because Map
        // divides by FDIG - 1; the dual-parity case below needs three members for the same reason.
        if (FDIG < 2)
            return false;
        FG = FN / FDIG;
        return FG >= 1 && Accepts(cRaid5Orders, Order);
    case rt60:
        if (FDIG < 3)
            return false;
        FG = FN / FDIG;
        return FG >= 1 && Accepts(cRaid60Orders, Order);
    default:
        return false;
    }
}

// Fills in the member and turns its row into a start sector, with row and unit size multiplied
// under an overflow check. Returning false makes GetReadBlocks drop the block and end the map
// there.
bool TMapper::Place(TRaidReadBlock& ABlock, int64_t AMember, int64_t AMemberRow, int64_t AInUnit, int64_t ALeft) const
{
    if (AMember < 0 || AMember >= FN || AMemberRow < 0)
        return false;
    int64_t Start = 0;
    if (__builtin_mul_overflow(AMemberRow, FC, &Start) || __builtin_add_overflow(Start, AInUnit, &Start))
        return false;
    const TRaidDisk& Disk = FDisks[static_cast<size_t>(AMember)];
    ABlock.DiskIndex = static_cast<int32_t>(AMember);
    ABlock.IsParentDrive = Disk.IsParentDrive;
    ABlock.DriveNumber = Disk.DriveNumber;
    ABlock.Offset = Disk.Offset;
    ABlock.StartingSector = Start;
    // A block never crosses its stripe unit. With 128 sectors per unit, an in-unit position of 120
    // and 20 sectors left it takes 8, and the next Map call continues in the following unit.
    ABlock.SectorCount = std::min(ALeft, FC - AInUnit);
    return true;
}

// Places the data column and then decides by presence: a present member gets the end-of-data test,
// an absent one the list of its parity sources.
bool TMapper::PlaceParity(TRaidReadBlock& ABlock, int64_t ABase, int64_t AWidth, int64_t AMemberRow, int64_t AData,
                          int64_t AStart, int64_t AParityP, int64_t AParityQ, int64_t AExcluded, int64_t AInUnit,
                          int64_t ALeft) const
{
    if (AData < 0 || AData >= AWidth || !Place(ABlock, ABase + AData, AMemberRow, AInUnit, ALeft))
        return false;
    const TRaidDisk& Disk = FDisks[static_cast<size_t>(ABase + AData)];
    // The end test must not touch an absent member's block, because the -1 it may set would be
    // copied into every parity source as its start sector.
    if (FRaid.IsPresent(Disk))
        ApplyEndOfMember(ABlock, Disk, FS);
    else
        CollectParitySources(FRaid, FDisks, ABlock, ABase, AWidth, AData, AStart, AParityP, AParityQ, AExcluded);
    return true;
}

// The data column of position AK and the start column of a single-parity row.
bool TMapper::SingleParityColumns(int64_t AWidth, int64_t AParity, int64_t AK, int64_t& AData, int64_t& AStart) const
{
    switch (FInfo.BlockOrder) {
    case rboLeftSynchronous:
    case rboRightSynchronous:
        // Synchronous orders continue the data right after the parity and wrap. With width 4 and
        // parity in column 2, units 0, 1 and 2 of the row lie in columns 3, 0 and 1.
        AData = (AParity + AK + 1) % AWidth;
        AStart = (AParity + 1) % AWidth;
        return true;
    case rboLeftAsynchronous:
    case rboRightAsynchronous:
    case rboHP:
        // Asynchronous orders number the columns from the left and step over the parity. With
        // parity in column 2, units 0, 1 and 2 lie in columns 0, 1 and 3.
        AData = AK + (AK >= AParity ? 1 : 0);
        // The first column that is not parity, so that the source list begins with unit 0 of the
        // row.
        AStart = AParity == 0 ? 1 : 0;
        return true;
    default:
        return false;
    }
}

// The data column of position AK and the start column of a dual-parity row.
bool TMapper::DualParityColumns(int64_t AWidth, int64_t AParityP, int64_t AParityQ, int64_t AK, int64_t& AData,
                                int64_t& AStart) const
{
    switch (FInfo.BlockOrder) {
    case rboLeftSynchronous:
    case rboRightSynchronous:
    case rboLeftSynchronousP_Q:
    case rboAreca: // after Q
        // With width 4, P in column 1 and Q in column 2, units 0 and 1 of the row lie in columns 3
        // and 0.
        AData = (AParityQ + AK + 1) % AWidth;
        AStart = (AParityQ + 1) % AWidth;
        return true;
    case rboLeftSynchronousQP:
    case rboRightSynchronousQP: // after P
        AData = (AParityP + AK + 1) % AWidth;
        AStart = (AParityP + 1) % AWidth;
        return true;
    case rboLeftAsynchronous:
    case rboRightAsynchronous:
    case rboLeftAsynchronousP_Q:
    case rboLeftAsynchronous_QRight:
    case rboRightAsynchronous_QRight:
    case rboHP: // P first
        AData = AK;
        // The comparison order matters, since the second test sees the result of the first. With P
        // in column 1 and Q in column 2, unit 1 moves to 2 past P and then to 3 past Q; testing Q
        // first would leave it on column 2, which holds Q.
        AData += AData >= AParityP ? 1 : 0;
        AData += AData >= AParityQ ? 1 : 0;
        // The same two steps for unit 0 give the first column that holds neither parity: with P in
        // 0 and Q in 1 it moves to 1 and then to 2.
        AStart = 0;
        AStart += AStart == AParityP ? 1 : 0;
        AStart += AStart == AParityQ ? 1 : 0;
        return true;
    case rboLeftAsynchronousQP:
    case rboRightAsynchronousQP: // Q first
        AData = AK;
        // Here Q stands just before P, so Q has to be tested first for the same reason that P
        // comes first above.
        AData += AData >= AParityQ ? 1 : 0;
        AData += AData >= AParityP ? 1 : 0;
        AStart = 0;
        AStart += AStart == AParityQ ? 1 : 0;
        AStart += AStart == AParityP ? 1 : 0;
        return true;
    case rboLeftSynchronous_QRight:
    case rboRightSynchronous_QRight:
    case rboPLeft_QRight: // Q in the last column, data after P over the others
        if (AWidth < 2)
            return false;
        // The wrap covers the columns without the last one. With width 5 and P in column 2, units
        // 0, 1 and 2 lie in columns 3, 0 and 1, and column 4 stays with Q.
        AData = (AParityP + AK + 1) % (AWidth - 1);
        AStart = (AParityP + 1) % (AWidth - 1);
        return true;
    default:
        return false;
    }
}

bool TMapper::MapRaid1e(int64_t AStripe, int64_t AInUnit, int64_t ALeft, TRaidReadBlock& ABlock) const
{
    // Splitting the stripe number lets the factor 2 apply to the small remainder and, under an
    // overflow check, to the quotient, so that very high stripe numbers cannot wrap.
    const int64_t Quotient = AStripe / FN;
    const int64_t Remainder = AStripe % FN;
    int64_t Primary = 0, PrimaryRow = 0, Copy = 0, CopyRow = 0;
    switch (FInfo.BlockOrder) {
    case rboNear: {
        // Block s is the pair of places 2s and 2s + 1 counted across the members.
        int64_t Base = 0;
        if (__builtin_mul_overflow(Quotient, int64_t(2), &Base))
            return false;
        // With 3 members, stripe 4 has quotient 1 and remainder 1. The primary is on member 2 in
        // row 2 and the copy on member 0 in row 3, which are places 8 and 9 counted across rows of
        // three.
        Primary = (2 * Remainder) % FN;
        PrimaryRow = Base + (2 * Remainder) / FN;
        Copy = (2 * Remainder + 1) % FN;
        CopyRow = Base + (2 * Remainder + 1) / FN;
        break;
    }
    case rboInterleaved:
        // Data rows and copy rows alternate, so a data row has an even number and its copies,
        // moved one member on, lie in the next row. With 3 members, stripe 4 is on member 1 in row
        // 2 and its copy on member 2 in row 3.
        if (__builtin_mul_overflow(Quotient, int64_t(2), &PrimaryRow))
            return false;
        Primary = Remainder;
        Copy = (Remainder + 1) % FN;
        CopyRow = PrimaryRow + 1;
        break;
    case rboFar:
        // Both copies have the same row number here; the distance between the two halves of the
        // member is added to the offset at the end of the function.
        Primary = Remainder;
        PrimaryRow = Quotient;
        Copy = (Remainder + 1) % FN;
        CopyRow = Quotient;
        break;
    default:
        return false;
    }
    // The copy is used only when the primary's member is absent. If the copy's member is absent
    // too, the block names it without any parity source, and the reader reports the sectors as
    // lacking.
    const bool OnCopy = !FRaid.IsPresent(FDisks[static_cast<size_t>(Primary)]);
    const int64_t Member = OnCopy ? Copy : Primary;
    if (!Place(ABlock, Member, OnCopy ? CopyRow : PrimaryRow, AInUnit, ALeft))
        return false;
    const TRaidDisk& Disk = FDisks[static_cast<size_t>(Member)];
    ApplyEndOfMember(ABlock, Disk, FS);
    // For a member of 1000000 bytes and a unit of 65536 there are 15 whole units; half of them is
    // 7, so the copies begin 458752 bytes after the member's offset. The shift goes into Offset,
    // so StartingSector still counts from the start of that half.
    if (OnCopy && FInfo.BlockOrder == rboFar && Disk.Size > 0) {
        // The far copies start after half of the member's whole blocks, as md's far stride.
        const int64_t Shift = (Disk.Size / FInfo.BlockSize / 2) * FInfo.BlockSize;
        if (__builtin_add_overflow(ABlock.Offset, Shift, &ABlock.Offset))
            return false;
    }
    return true;
}

bool TMapper::MapJbod(int64_t ACur, int64_t ALeft, TRaidReadBlock& ABlock) const
{
    int64_t Before = 0;
    for (size_t I = 0; I < FDisks.size(); ++I) {
        const TRaidDisk& Disk = FDisks[I];
        // A member of unknown size takes no part of the span; the members after it follow directly
        // on those before it.
        if (Disk.Size <= 0)
            continue;
        const int64_t Sectors = Disk.Size / FS;
        // Presence is not asked here, so an absent member of known size keeps its range and later
        // data stays in place. With members of 100 and 50 sectors, array sector 120 passes the
        // first and becomes sector 20 of the second.
        if (ACur - Before < Sectors) {
            ABlock.DiskIndex = static_cast<int32_t>(I);
            ABlock.IsParentDrive = Disk.IsParentDrive;
            ABlock.DriveNumber = Disk.DriveNumber;
            ABlock.Offset = Disk.Offset;
            ABlock.StartingSector = ACur - Before;
            ABlock.SectorCount = std::min(ALeft, Sectors - ABlock.StartingSector);
            return true;
        }
        Before += Sectors;
    }
    // Past the last member the mapping ends, and the reader zeroes and reports the rest of the
    // request.
    return false;
}

// Divides the array sector into a stripe unit and a place within it, then lets the level find
// member and row. It returns one block of at most one stripe unit, or of one member's stretch for
// a spanned volume, and GetReadBlocks calls it until the request is covered.
bool TMapper::Map(int64_t ACur, int64_t ALeft, TRaidReadBlock& ABlock) const
{
    if (FInfo.RaidType == rtJbod)
        return MapJbod(ACur, ALeft, ABlock);
    const int64_t Stripe = ACur / FC;
    const int64_t InUnit = ACur % FC;
    const TRaidBlockOrder Order = FInfo.BlockOrder;
    const int32_t Rotate = FInfo.RotateParity;
    const int32_t RotateFirst = FInfo.RotateFirstParity;
    const bool GroupOffset = FInfo.ParityGroupOffset;
    switch (FInfo.RaidType) {
    case rt0: {
        const int64_t Member = Stripe % FN;
        // Units go round the members: with 3 members, unit 7 is on member 1 in row 2.
        if (!Place(ABlock, Member, Stripe / FN, InUnit, ALeft))
            return false;
        ApplyEndOfMember(ABlock, FDisks[static_cast<size_t>(Member)], FS);
        return true;
    }
    case rt01: {
        // The first present copy of the position; none present: the next copy set's member.
        const int64_t Position = Stripe % FDIG;
        int64_t Member = Position + FDIG < FN ? Position + FDIG : Position;
        // The copies of a position lie FDIG members apart: with six members in sets of three,
        // position 1 is on members 1 and 4.
        for (int64_t Copy = Position; Copy < FN; Copy += FDIG) {
            if (FRaid.IsPresent(FDisks[static_cast<size_t>(Copy)])) {
                Member = Copy;
                break;
            }
        }
        if (!Place(ABlock, Member, Stripe / FDIG, InUnit, ALeft))
            return false;
        ApplyEndOfMember(ABlock, FDisks[static_cast<size_t>(Member)], FS);
        return true;
    }
    case rt10: {
        // The first present member of the mirror group; none present: its second member.
        const int64_t First = FDIG * (Stripe % FG);
        int64_t Member = First + 1 < FN ? First + 1 : First;
        // With four members in pairs, stripe unit 5 belongs to group 1, so members 2 and 3 are
        // tried in that order, and both hold it in row 5 / 2 = 2.
        for (int64_t Mirror = First; Mirror < First + FDIG && Mirror < FN; ++Mirror) {
            if (FRaid.IsPresent(FDisks[static_cast<size_t>(Mirror)])) {
                Member = Mirror;
                break;
            }
        }
        if (!Place(ABlock, Member, Stripe / FG, InUnit, ALeft))
            return false;
        ApplyEndOfMember(ABlock, FDisks[static_cast<size_t>(Member)], FS);
        return true;
    }
    case rt1e:
        return MapRaid1e(Stripe, InUnit, ALeft, ABlock);
    case rt4: {
        // The parity column is fixed: column 0 for left parity, which moves the data columns up by
        // one, or the last column for right parity.
        const int64_t Row = Stripe / (FN - 1);
        const int64_t K = Stripe % (FN - 1);
        if (Order == rboLeftParity)
            return PlaceParity(ABlock, 0, FN, Row, K + 1, 1, 0, -1, -1, InUnit, ALeft);
        return PlaceParity(ABlock, 0, FN, Row, K, 0, FN - 1, -1, -1, InUnit, ALeft);
    }
    case rt5:
    case rt5e: {
        const int64_t Row = Stripe / (FN - 1);
        const int64_t K = Stripe % (FN - 1);
        // The flat levels ask as one group with number 0. With 4 members in left synchronous
        // order, stripe unit 5 is unit 2 of row 1; the parity is in column 2 and the data in (2 +
        // 2 + 1) mod 4 = column 1.
        const int32_t Parity =
            FRaid.GetParityCol50(Row, Order, 1, 0, static_cast<int32_t>(FN), Rotate, RotateFirst, GroupOffset);
        int64_t Data = 0, Start = 0;
        if (Parity < 0 || !SingleParityColumns(FN, Parity, K, Data, Start))
            return false;
        // Parity follows the logical row, while the place on the member counts the free rows in.
        // With 4 members logical rows 0 to 3 stay where they are and row 4 lies in member row 5.
        // Rotating by the member row instead would put the parity in the wrong column after the
        // first gap.
        int64_t MemberRow = Row;
        // RAID 5E keeps one member row free after every N rows.
        if (FInfo.RaidType == rt5e && __builtin_add_overflow(Row, Row / FN, &MemberRow))
            return false;
        return PlaceParity(ABlock, 0, FN, MemberRow, Data, Start, Parity, -1, -1, InUnit, ALeft);
    }
    case rt5ee: {
        const int64_t Row = Stripe / (FN - 2);
        const int64_t K = Stripe % (FN - 2);
        const int32_t Parity =
            FRaid.GetParityCol50(Row, Order, 1, 0, static_cast<int32_t>(FN), Rotate, RotateFirst, GroupOffset);
        if (Parity < 0)
            return false;
        const bool Left = Order == rboLeftSynchronous || Order == rboLeftAsynchronous;
        // The spare stands next to the parity, before it in left orders and after it in right
        // ones, with a wrap: with 4 members and parity in column 3 a left order has its spare in
        // column 2.
        const int64_t Spare = Left ? (FN + Parity - 1) % FN : (Parity + 1) % FN;
        int64_t Data = 0, Start = 0;
        if (Order == rboLeftSynchronous) {
            Data = (Parity + K + 1) % FN;
            Start = (Parity + 1) % FN;
        } else if (Order == rboRightSynchronous) {
            // In right synchronous order the data begins after the spare, not after the parity:
            // with parity in column 0 and the spare in 1, unit 0 lies in column 2.
            Data = (Spare + K + 1) % FN;
            Start = (Spare + 1) % FN;
        } else {
            // The K-th column, in rising order, that is neither parity nor spare.
            const int64_t Low = std::min<int64_t>(Parity, Spare);
            const int64_t High = std::max<int64_t>(Parity, Spare);
            // The lower column has to be tested first: with 1 and 2 taken, position 1 moves to 2
            // and then to 3.
            Data = K;
            Data += Data >= Low ? 1 : 0;
            Data += Data >= High ? 1 : 0;
            Start = 0;
            Start += Start == Low ? 1 : 0;
            Start += Start == High ? 1 : 0;
        }
        // The spare column is passed as the excluded one, which keeps its contents out of the
        // rebuild of a lost column.
        return PlaceParity(ABlock, 0, FN, Row, Data, Start, Parity, -1, Spare, InUnit, ALeft);
    }
    case rt6: {
        const int64_t Row = Stripe / (FN - 2);
        const int64_t K = Stripe % (FN - 2);
        int32_t P = -1, Q = -1;
        int64_t Data = 0, Start = 0;
        // The columns start at -1 and are passed by reference. A false result, or an order that
        // DualParityColumns does not know, ends the mapping before any member is named.
        if (!FRaid.GetParityCol60(Row, Order, 1, 0, static_cast<int32_t>(FN), Rotate, RotateFirst, GroupOffset, P, Q) ||
            !DualParityColumns(FN, P, Q, K, Data, Start))
            return false;
        return PlaceParity(ABlock, 0, FN, Row, Data, Start, P, Q, -1, InUnit, ALeft);
    }
    case rt50: {
        // One row of one group, then the same row of the next group.
        const int64_t DataColumns = FDIG - 1;
        // With six members in two groups of three there are 2 data units in a group's row. Stripe
        // unit 5 then belongs to group (5 / 2) mod 2 = 0, row 5 / 4 = 1, position 1.
        const int64_t Group = (Stripe / DataColumns) % FG;
        const int64_t Row = Stripe / (FG * DataColumns);
        const int64_t K = Stripe % DataColumns;
        const int32_t Parity = FRaid.GetParityCol50(Row, Order, static_cast<int32_t>(FG), static_cast<int32_t>(Group),
                                                    static_cast<int32_t>(FDIG), Rotate, RotateFirst, GroupOffset);
        int64_t Data = 0, Start = 0;
        if (Parity < 0 || !SingleParityColumns(FDIG, Parity, K, Data, Start))
            return false;
        // The group's first member is the base, and columns and wraps stay within the FDIG members
        // after it, so a loss in one group does not touch the parity of another.
        return PlaceParity(ABlock, Group * FDIG, FDIG, Row, Data, Start, Parity, -1, -1, InUnit, ALeft);
    }
    case rt60: {
        const int64_t DataColumns = FDIG - 2;
        const int64_t Group = (Stripe / DataColumns) % FG;
        // With eight members in two groups of four, each group's row holds 2 data units: stripe
        // unit 6 lies in group 1, row 1, position 0.
        const int64_t Row = Stripe / (FG * DataColumns);
        const int64_t K = Stripe % DataColumns;
        int32_t P = -1, Q = -1;
        int64_t Data = 0, Start = 0;
        if (!FRaid.GetParityCol60(Row, Order, static_cast<int32_t>(FG), static_cast<int32_t>(Group),
                                  static_cast<int32_t>(FDIG), Rotate, RotateFirst, GroupOffset, P, Q) ||
            !DualParityColumns(FDIG, P, Q, K, Data, Start))
            return false;
        return PlaceParity(ABlock, Group * FDIG, FDIG, Row, Data, Start, P, Q, -1, InUnit, ALeft);
    }
    default:
        return false;
    }
}

} // namespace

// Clears the piece lists instead of replacing them, so that a reused block keeps their memory from
// one read to the next.
void TRaid::TRaidReadBlock::Reset()
{
    DataBlockNumber = 0;
    IsParentDrive = false;
    DriveNumber = -1;
    Offset = 0;
    StartingSector = 0;
    SectorCount = 0;
    DrivePosParityP = 0;
    DrivePosParityQ = 0;
    ParityData.clear();
    ParityP.clear();
    ParityQ.clear();
    DiskIndex = -1;
}

// FCount counts the blocks in use. Items beyond it are left from longer maps and are reset and
// used again, so a repeated read needs no new allocations.
TRaid::TRaidReadBlock& TRaid::TRaidReadBlocks::Add()
{
    if (FCount < FItems.size())
        FItems[FCount].Reset();
    else
        FItems.emplace_back();
    return FItems[FCount++];
}

// An index outside the list, or one on a separator, leaves the present choice as it was.
void TRaid::TBlockOrderItems::Choose(int32_t AIndex)
{
    if (AIndex >= 0 && static_cast<size_t>(AIndex) < Items.size() && Items[static_cast<size_t>(AIndex)].Value != -1)
        ItemIndex = AIndex;
}

TRaid::TRaid()
{
    // GF(2^8) over x^8 + x^4 + x^3 + x^2 + 1 with generator 2, the field of RAID 6 Q parity and of
    // RAID-Z; and every product, so that a rebuild multiplies by a constant with one look-up.
    FGaloisLog.assign(256, 0);
    FGaloisILog.assign(256, 0);
    uint32_t Value = 1;
    for (uint32_t I = 0; I < 256; ++I) {
        // The powers of 2 repeat after 255 steps, so the last pass comes back to the value 1: it
        // sets the logarithm of 1 to 0 again and makes power 255 equal to power 0. The entry for 0
        // is a filler, because 0 has no logarithm; the multiply and divide functions test for 0
        // first.
        FGaloisLog[Value] = static_cast<uint8_t>(I % 255);
        FGaloisILog[I] = static_cast<uint8_t>(Value);
        Value <<= 1;
        // Reduces by the field polynomial as soon as bit 8 appears: 128 doubled is 256, and 0x100
        // XOR 0x11D leaves 0x1D, that is 29.
        if (Value >= 256)
            Value = (Value ^ 0x11D) & 0xFF;
    }
    // Row A holds the 256 products of the constant A, so MultiplyBytes needs just a pointer to one
    // row. Row 0 and column 0 keep the zeros they are filled with. The loop has to follow the
    // logarithm tables, which GaloisMult uses.
    FGaloisProducts.assign(65536, 0);
    for (int32_t A = 1; A < 256; ++A) {
        for (int32_t B = 1; B < 256; ++B)
            FGaloisProducts[static_cast<size_t>(A * 256 + B)] = static_cast<uint8_t>(GaloisMult(A, B));
    }
    LastReadLackedData = false;
}

TRaid::~TRaid()
{
    FGaloisLog.clear();
    FGaloisILog.clear();
    FGaloisProducts.clear();
}

void TRaid::SetIsWrongNumber(TIsWrongNumber AIsWrongNumber)
{
    FIsWrongNumber = std::move(AIsWrongNumber);
}

void TRaid::SetDriveBytesPerSector(TDriveBytesPerSector ADriveBytesPerSector)
{
    FDriveBytesPerSector = std::move(ADriveBytesPerSector);
}

bool TRaid::IsPresent(bool AIsParentDrive, int32_t ADriveNumber) const
{
    // The parent drive is the drive being read itself, whatever number stands beside it. Code that
    // wants to mark such a member absent must therefore clear the flag as well as the number, as
    // Recover does.
    if (AIsParentDrive)
        return true;
    // Without the callback every number from 0 up counts as present; with it, a number that the
    // callback calls wrong counts as absent too.
    return FIsWrongNumber ? !FIsWrongNumber(ADriveNumber) : ADriveNumber >= 0;
}

bool TRaid::IsPresent(const TRaidDisk& ADisk) const
{
    return IsPresent(ADisk.IsParentDrive, ADisk.DriveNumber);
}

bool TRaid::IsPresent(const TRaidReadPiece& APiece) const
{
    return IsPresent(APiece.IsParentDrive, APiece.DriveNumber);
}

bool TRaid::IsPresent(const TRaidReadBlock& ABlock) const
{
    return IsPresent(ABlock.IsParentDrive, ABlock.DriveNumber);
}

// ---------------------------------------------------------------------------------------------
// Reset, texts and the block-order chooser
// ---------------------------------------------------------------------------------------------

void TRaid::ClearInfo(TRaidInfo& ARaidInfo) const
{
    ARaidInfo = TRaidInfo();
    ARaidInfo.BytesPerSector = 512;
    ARaidInfo.ByteOrder = rboStandard;
}

std::string TRaid::GetType(TRaidType ARaidType, bool AUseUnknown, bool AWithInfo) const
try {
    const TLevelFacts* Level = Facts(ARaidType);
    if (Level == nullptr)
        return {};
    // The automatic type has an empty name in the table, so its text depends on the place where it
    // is shown: text 9 where a result is described, text 10 where it is a choice.
    const std::string Name = ARaidType == rtAuto ? RaidText(AUseUnknown ? 9 : 10) : Level->Name;
    if (AWithInfo && Level->Description != nullptr)
        return FormatText("%s (%s)", {Name, Level->Description});
    return Name;
} catch (...) {
    return {};
}

TRaidTypes TRaid::GetTypes(TRaidType ARaidType) const
try {
    TRaidTypes Result;
    for (int32_t Ordinal = 0; Ordinal < cLevelCount; ++Ordinal) {
        const TRaidType Type = static_cast<TRaidType>(Ordinal);
        // The RAID-Z levels are not offered for choosing. If the caller's present type is one of
        // them, it is appended below, so that the current value still appears in the list.
        if (Type != rtRaidz && Type != rtRaidz2 && Type != rtRaidz3)
            Result.push_back(Type);
    }
    if (Facts(ARaidType) != nullptr && std::find(Result.begin(), Result.end(), ARaidType) == Result.end())
        Result.push_back(ARaidType);
    return Result;
} catch (...) {
    return {};
}

std::string TRaid::GetBlockOrder(TRaidBlockOrder ABlockOrder) const
try {
    if (ABlockOrder == rboNone)
        return RaidText(8);
    const int32_t Ordinal = static_cast<int32_t>(ABlockOrder);
    return Ordinal < cBlockOrderCount ? cBlockOrderNames[Ordinal] : "";
} catch (...) {
    return {};
}

std::string TRaid::GetBlockOrderForProperties(TRaidType ARaidType, TRaidBlockOrder ABlockOrder) const
try {
    // rboNone has two meanings: the level has no order at all, or it has one that is not known
    // yet. The second case gets the text for unknown here, while GetBlockOrder alone would give
    // the text for none.
    if (ABlockOrder == rboNone && HasBlockOrders(ARaidType))
        return RaidText(9);
    return GetBlockOrder(ABlockOrder);
} catch (...) {
    return {};
}

std::string TRaid::GetBlockSize(const TRaidInfo& ARaidInfo, bool AUseUnknown) const
try {
    if (ARaidInfo.BlockSize > 0)
        return GetSizeCaption(ARaidInfo.BlockSize, 0);
    // A size of 0 or less is shown either as unknown or as not applicable, and the caller has to
    // say which, because the layout's size alone does not tell.
    return RaidText(AUseUnknown ? 9 : 8);
} catch (...) {
    return {};
}

std::string TRaid::GetByteOrder(TRaidByteOrder AByteOrder) const
try {
    switch (AByteOrder) {
    case rboAuto:
        return RaidText(10);
    case rboStandard:
        return RaidText(32);
    case rbo4ByteReverse:
        return RaidText(33);
    default:
        return {};
    }
} catch (...) {
    return {};
}

std::string TRaid::GetStatus(TRaidStatus AStatus) const
try {
    switch (AStatus) {
    case rsGood:
        return RaidText(12);
    case rsRecoverable:
        return RaidText(13);
    case rsBroken:
        return RaidText(14);
    default:
        return {};
    }
} catch (...) {
    return {};
}

TRaid::TBlockOrderItems TRaid::FillBlockOrders(const TRaidBlockOrders& ABlockOrders, TRaidBlockOrder ASelectValue,
                                               bool AddUnknown, bool AddDetectAutomatically) const
{
    TBlockOrderItems Result;
    try {
        auto Add = [&Result](std::string AText, int32_t AValue) { Result.Items.push_back({std::move(AText), AValue}); };
        const bool HasOrders = !ABlockOrders.Empty();
        // An unknown entry takes the place of the automatic one: both carry the value rboNone, and
        // two items with one value could not be told apart when the choice is read back.
        if (AddUnknown) {
            Add(RaidText(9), rboNone);
            if (HasOrders)
                Add(cSeparator, -1);
        }
        if (HasOrders) {
            if (AddDetectAutomatically && !AddUnknown) {
                Add(RaidText(10), rboNone);
                Add(cSeparator, -1);
            }
            // Runs through all ordinals, so the items come in the order of the enumeration,
            // whatever order the set was built in.
            for (int32_t Ordinal = 0; Ordinal < cBlockOrderCount; ++Ordinal) {
                const TRaidBlockOrder Order = static_cast<TRaidBlockOrder>(Ordinal);
                if (!ABlockOrders.Contains(Order))
                    continue;
                // Separators cut the families: QP and P+Q, Q-Right, the vendors' own orders.
                if (Order == rboLeftSynchronousQP || Order == rboLeftSynchronous_QRight || Order == rboHP)
                    Add(cSeparator, -1);
                Add(GetBlockOrder(Order), Order);
            }
        } else if (!AddUnknown) {
            Add(GetBlockOrder(rboNone), rboNone);
        }
        // The first item is the fallback when the wanted value is not in the list, so a list that
        // is not empty has a selection.
        if (!Result.Items.empty()) {
            Result.ItemIndex = 0;
            for (size_t I = 0; I < Result.Items.size(); ++I) {
                if (Result.Items[I].Value == static_cast<int32_t>(ASelectValue)) {
                    Result.ItemIndex = static_cast<int32_t>(I);
                    break;
                }
            }
        }
    } catch (...) {
        // The items added before the fault remain usable, with the first one chosen.
        Result.ItemIndex = Result.Items.empty() ? -1 : 0;
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Per-level facts
// ---------------------------------------------------------------------------------------------

int32_t TRaid::GetMinimumDisks(TRaidType ARaidType) const
{
    const TLevelFacts* Level = Facts(ARaidType);
    return Level != nullptr ? Level->MinimumDisks : 0;
}

TRaidBlockOrders TRaid::GetBlockOrders(TRaidType ARaidType, TRaidBlockOrder AddItem, bool AddNone) const
{
    const TLevelFacts* Level = Facts(ARaidType);
    TRaidBlockOrders Result = TRaidBlockOrders::FromBits(Level != nullptr ? Level->BlockOrders : 0);
    // Gives a level without orders one entry, so that a chooser filled from the set is not empty.
    if (Result.Empty() && AddNone)
        Result.Include(rboNone);
    // Keeps an order visible that the level does not normally offer, such as one read from the
    // metadata of the array.
    if (AddItem != rboNone)
        Result.Include(AddItem);
    return Result;
}

bool TRaid::HasBlockOrders(TRaidType ARaidType) const
{
    return !GetBlockOrders(ARaidType, rboNone, false).Empty();
}

std::vector<int32_t> TRaid::GetAllBlockSizes(TRaidType ARaidType, bool IncludeRare, int32_t AddSize) const
try {
    const TLevelFacts* Level = Facts(ARaidType);
    std::vector<int32_t> Result;
    if (Level == nullptr || Level->BlockSizes == bslNone)
        return Result;
    if (Level->BlockSizes == bslA) {
        Result.push_back(512);
        if (IncludeRare)
            Result.insert(Result.end(), {2048, 4096, 8192});
    } else if (IncludeRare) {
        Result.push_back(8192);
    }
    Result.insert(Result.end(), {16384, 32768, 65536, 131072, 262144, 524288, 1048576});
    if (IncludeRare)
        Result.push_back(2097152);
    // A size already in the list is not added twice. A new one below the first entry goes to the
    // front and any other to the end, so 24576 would stand after the largest size; do not rely on
    // a sorted list.
    if (AddSize > 0 && std::find(Result.begin(), Result.end(), AddSize) == Result.end()) {
        if (AddSize < Result.front())
            Result.insert(Result.begin(), AddSize);
        else
            Result.push_back(AddSize);
    }
    return Result;
} catch (...) {
    return {};
}

bool TRaid::HasBlockSizes(TRaidType ARaidType) const
{
    const TLevelFacts* Level = Facts(ARaidType);
    return Level != nullptr && Level->BlockSizes != bslNone;
}

bool TRaid::HasDisksInGroup(TRaidType ARaidType) const
{
    const TLevelFacts* Level = Facts(ARaidType);
    return Level != nullptr && Level->Groups;
}

bool TRaid::HasParityGroupOffset(TRaidType ARaidType) const
{
    const TLevelFacts* Level = Facts(ARaidType);
    return Level != nullptr && Level->ParityGroupOffset;
}

bool TRaid::HasRotateParity(TRaidType ARaidType) const
{
    const TLevelFacts* Level = Facts(ARaidType);
    return Level != nullptr && Level->RotateParity;
}

std::vector<bool> TRaid::GetAllParityGroupOffsets(TRaidType ARaidType) const
try {
    if (HasParityGroupOffset(ARaidType))
        return {false, true};
    return {false};
} catch (...) {
    return {};
}

std::vector<int32_t> TRaid::GetDisksInGroup(TRaidType ARaidType, int32_t ADisksCount) const
try {
    // A level without groups is one single group of all its members.
    if (!HasDisksInGroup(ARaidType))
        return {ADisksCount};
    const int32_t Smallest = ARaidType == rt50 ? 3 : (ARaidType == rt60 ? 4 : 2);
    // Half of the members, rounded up, is the widest group, since a grouped level has at least two
    // groups. For RAID 50 over 12 members the widths from 3 to 6 are tried, and 3, 4 and 6 divide
    // evenly.
    const int32_t Largest = std::max(ADisksCount / 2 + (ADisksCount % 2 != 0 ? 1 : 0), Smallest);
    std::vector<int32_t> Result;
    for (int32_t Width = Smallest; Width <= Largest; ++Width) {
        if (ADisksCount % Width == 0)
            Result.push_back(Width);
    }
    // No width fits, for example 7 members of RAID 10 with widths 2 to 4. The list then holds 4,
    // and UpdateDisksCount can fill the members up to 8.
    if (Result.empty())
        Result.push_back(Largest);
    return Result;
} catch (...) {
    return {};
}

int32_t TRaid::GetDisksInGroup(const TRaidInfo& ARaidInfo) const
{
    // The width of one parity set, which Rebuild and Exponent need. Mirrored groups are not parity
    // sets, so RAID 01 and RAID 10 get the whole member count here although they have a group
    // width too.
    if (ARaidInfo.RaidType == rt50 || ARaidInfo.RaidType == rt60)
        return ARaidInfo.DisksInGroup;
    return static_cast<int32_t>(ARaidInfo.Disks.size());
}

int32_t TRaid::GetGroupCount(int32_t ADisksCount, int32_t ADisksInGroup) const
{
    // Without a width each member counts as a group of its own, which also avoids the division by
    // zero.
    if (ADisksInGroup == 0)
        return ADisksCount;
    const int64_t Count = ADisksCount;
    const int64_t Width = ADisksInGroup;
    // Rounds up, so an incomplete last group counts: 7 members in groups of 3 are 3 groups.
    const int64_t Groups = Count / Width + (Count % Width > 0 ? 1 : 0);
    return static_cast<int32_t>(
        std::clamp<int64_t>(Groups, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::vector<int32_t> TRaid::GetDiskOffsets(TRaidType ARaidType) const
try {
    if (ARaidType == rtUnraid || ARaidType == rtUnraidDP)
        return {64, 2048};
    return {0};
} catch (...) {
    return {};
}

std::vector<int32_t> TRaid::GetBytesPerSector(int32_t ABytesPerSector) const
try {
    // A known sector size leaves one candidate; otherwise a search has to try both.
    if (ABytesPerSector > 0)
        return {ABytesPerSector};
    return {512, 4096};
} catch (...) {
    return {};
}

TRaidByteOrders TRaid::GetByteOrders(TRaidByteOrder AByteOrder) const
{
    // An undetermined byte order gives both candidates in place of the automatic value itself.
    if (AByteOrder == rboAuto)
        return {rboStandard, rbo4ByteReverse};
    return {AByteOrder};
}

int32_t TRaid::GetMaximumBytesPerSector(const TRaidInfo& ARaidInfo) const
try {
    int32_t Result = 512;
    for (const TRaidDisk& Disk : ARaidInfo.Disks) {
        // Asks by drive number alone, so a parent-drive member without a valid number adds
        // nothing, and 512 remains the lower limit.
        const bool InList = FIsWrongNumber ? !FIsWrongNumber(Disk.DriveNumber) : Disk.DriveNumber >= 0;
        if (InList && FDriveBytesPerSector)
            Result = std::max(Result, FDriveBytesPerSector(Disk.DriveNumber));
    }
    return Result;
} catch (...) {
    return 512;
}

// ---------------------------------------------------------------------------------------------
// Geometry and state
// ---------------------------------------------------------------------------------------------

namespace {

// The smallest Size above 0 among the members that are the parent drive or carry a drive
// number; a number beyond the drive list still counts here.
int64_t SmallestMemberSize(const TRaidInfo& ARaidInfo)
{
    int64_t Result = 0;
    for (const TRaidDisk& Disk : ARaidInfo.Disks) {
        // Result 0 stands for "none found yet", which works because sizes of 0 are skipped. Absent
        // members with number -1 have no say unless they are the parent drive.
        if ((Disk.IsParentDrive || Disk.DriveNumber >= 0) && Disk.Size > 0 && (Result == 0 || Disk.Size < Result))
            Result = Disk.Size;
    }
    return Result;
}

// RAID 5E data rows: logical row r lies in member row r + r div n, so a member of AMemberRows
// rows holds the logical rows whose member row is below that.
int64_t Raid5eRows(int64_t AMemberRows, int64_t ADisks)
{
    // With 4 disks each full set of 5 member rows carries 4 logical rows. 13 member rows are two
    // sets with 8 logical rows plus 3 more, 11 in all: logical row 10 lies in member row 12, and
    // row 11 would need member row 13.
    return (AMemberRows / (ADisks + 1)) * ADisks + std::min(AMemberRows % (ADisks + 1), ADisks);
}

} // namespace

// The usable bytes: the smallest member times the data columns, because a striped level can use no
// more of a member than the smallest one offers. Mirror, Unraid and spanned layouts take their
// sizes from single members instead. A size that cannot be told is 0.
int64_t TRaid::GetSize(const TRaidInfo& ARaidInfo) const
{
    const TRaidDisks& Disks = ARaidInfo.Disks;
    const int64_t N = static_cast<int64_t>(Disks.size());
    const int64_t Smallest = SmallestMemberSize(ARaidInfo);
    const int64_t Width = ARaidInfo.DisksInGroup;
    const int64_t Groups = GetGroupCount(static_cast<int32_t>(N), ARaidInfo.DisksInGroup);
    switch (ARaidInfo.RaidType) {
    case rt0:
        return SizeProduct(Smallest, N);
    case rt1:
        if (N == 0)
            return 0;
        // Takes the size of the first present member, the same one that GetReadBlocks reads from,
        // so size and reads agree when the members differ.
        for (const TRaidDisk& Disk : Disks) {
            if (IsPresent(Disk))
                return std::max<int64_t>(Disk.Size, 0);
        }
        return Smallest;
    case rt4:
    case rt5:
        return SizeProduct(Smallest, N - 1);
    case rt6:
    case rt5ee:
        return SizeProduct(Smallest, N - 2);
    case rt1e:
        // Every block is stored twice, whichever of the three orders is in use.
        return SizeProduct(Smallest, N) / 2;
    case rt5e: {
        if (ARaidInfo.BlockSize <= 0 || N < 2)
            return 0;
        // The member's size is cut to whole stripe units first, and then the free rows are taken
        // off.
        const int64_t Rows = Raid5eRows(Smallest / ARaidInfo.BlockSize, N);
        return SizeProduct(SizeProduct(Rows, N - 1), ARaidInfo.BlockSize);
    }
    case rt01:
        return SizeProduct(Smallest, Width);
    case rt10:
        return SizeProduct(Smallest, Groups);
    case rt50:
        // One member per group goes to parity: six members in two groups leave four times the
        // smallest member. Dual parity takes two per group in the same way.
        return SizeProduct(Smallest, N - Groups);
    case rt60:
        return SizeProduct(Smallest, N - 2 * Groups);
    case rtUnraid:
    case rtUnraidDP: {
        const int64_t K = ARaidInfo.UnraidDiskNumber;
        // In Unraid each data member is a volume of its own, so the size is that of the chosen
        // data member. When it is absent and its size unknown, a parity member's size stands in
        // for it.
        if (K < 0 || K >= N)
            return 0;
        if (Disks[static_cast<size_t>(K)].Size > 0)
            return Disks[static_cast<size_t>(K)].Size;
        if (Disks[0].Size > 0)
            return Disks[0].Size;
        if (ARaidInfo.RaidType == rtUnraidDP && N >= 2 && Disks[1].Size > 0)
            return Disks[1].Size;
        return 0;
    }
    case rtJbod: {
        int64_t Sum = 0;
        for (const TRaidDisk& Disk : Disks) {
            // A sum that does not fit makes the whole size unknown rather than wrapping round.
            if (Disk.Size > 0 && __builtin_add_overflow(Sum, Disk.Size, &Sum))
                return 0;
        }
        return Sum;
    }
    default:
        return 0;
    }
}

// The reverse of GetSize: from the array's size it derives how many bytes each member has to hold,
// using the same factors. A size of 0, an empty member list or a zero divisor gives 0.
int64_t TRaid::GetDiskSize(const TRaidInfo& ARaidInfo) const
{
    const int64_t Size = ARaidInfo.Size;
    const int64_t N = static_cast<int64_t>(ARaidInfo.Disks.size());
    if (Size <= 0 || N == 0)
        return 0;
    const int64_t Width = ARaidInfo.DisksInGroup;
    const int64_t Groups = GetGroupCount(static_cast<int32_t>(N), ARaidInfo.DisksInGroup);
    switch (ARaidInfo.RaidType) {
    case rt0:
        return SizeQuotient(Size, N);
    case rt1:
    case rtUnraid:
    case rtUnraidDP:
        return Size;
    case rt4:
    case rt5:
        return SizeQuotient(Size, N - 1);
    case rt6:
    case rt5ee:
        return SizeQuotient(Size, N - 2);
    case rt1e:
        return SizeProduct(SizeQuotient(Size, N), 2);
    case rt5e: {
        if (ARaidInfo.BlockSize <= 0 || N < 2)
            return 0;
        // With 4 members and 11 logical rows, the last row, number 10, lies in member row 12, so
        // each member needs 13 rows. That matches Raid5eRows, which gives 11 logical rows for 13
        // member rows.
        const int64_t Rows = SizeQuotient(Size, SizeProduct(N - 1, ARaidInfo.BlockSize));
        if (Rows == 0)
            return 0;
        // The member row of the last logical row, plus one.
        const int64_t MemberRows = (Rows - 1) + (Rows - 1) / N + 1;
        return SizeProduct(MemberRows, ARaidInfo.BlockSize);
    }
    case rt01:
        return SizeQuotient(Size, Width);
    case rt10:
        return SizeQuotient(Size, Groups);
    case rt50:
        return SizeQuotient(Size, N - Groups);
    case rt60:
        return SizeQuotient(Size, N - 2 * Groups);
    default:
        return 0;
    }
}

TRaidStatus TRaid::GetStatus(const TRaidInfo& ARaidInfo) const
try {
    const TRaidDisks& Disks = ARaidInfo.Disks;
    const int64_t N = static_cast<int64_t>(Disks.size());
    if (N == 0)
        return rsUnknown;
    int64_t Missing = 0;
    for (const TRaidDisk& Disk : Disks)
        Missing += IsPresent(Disk) ? 0 : 1;
    // With all members present the state is good whatever the level, even one that the switch
    // below does not know.
    if (Missing == 0)
        return rsGood;

    auto MissingIn = [&](int64_t AFirst, int64_t AWidth) {
        int64_t Count = 0;
        // Positions past the end of the list count as absent, so a group width larger than the
        // list cannot index outside it.
        for (int64_t Member = AFirst; Member < AFirst + AWidth; ++Member)
            Count += (Member >= N || !IsPresent(Disks[static_cast<size_t>(Member)])) ? 1 : 0;
        return Count;
    };
    // At most ABearable missing in every group of AWidth members (the whole list when AWidth <= 0).
    auto GroupsBear = [&](int64_t AWidth, int64_t ABearable) {
        // A width of 0 or less would divide by zero; the whole list then counts as one group.
        // Members left over after the last whole group are not tested.
        const int64_t Width = AWidth > 0 ? AWidth : N;
        for (int64_t Group = 0; Group < N / Width; ++Group) {
            if (MissingIn(Group * Width, Width) > ABearable)
                return false;
        }
        return true;
    };
    const int64_t Width = ARaidInfo.DisksInGroup;
    bool Recoverable = false;
    switch (ARaidInfo.RaidType) {
    case rt1:
        Recoverable = Missing < N;
        break;
    case rt4:
    case rt5:
    case rt5e:
    case rt5ee:
        // The flat parity levels are one parity set across all members.
        Recoverable = GroupsBear(N, 1);
        break;
    case rt6:
        Recoverable = GroupsBear(N, 2);
        break;
    case rt50:
        Recoverable = GroupsBear(Width, 1);
        break;
    case rt60:
        Recoverable = GroupsBear(Width, 2);
        break;
    case rt10:
        if (Width > 0) {
            Recoverable = true;
            // A mirror group survives as long as one of its members is present.
            for (int64_t Group = 0; Group < N / Width && Recoverable; ++Group)
                Recoverable = MissingIn(Group * Width, Width) < Width;
        }
        break;
    case rt01:
        if (Width > 0) {
            Recoverable = true;
            // Each position within the stripe needs one present copy in any of the sets. Two
            // losses in different sets are bearable unless they hit the same position.
            for (int64_t Position = 0; Position < Width && Recoverable; ++Position) {
                bool Copy = false;
                for (int64_t Group = 0; Group < N / Width && !Copy; ++Group)
                    Copy = IsPresent(Disks[static_cast<size_t>(Group * Width + Position)]);
                Recoverable = Copy;
            }
        }
        break;
    case rt1e: {
        // Without a stripe unit the places of the copies cannot be computed, so the loss is taken
        // to be bearable.
        if (ARaidInfo.BlockSize <= 0)
            return rsRecoverable;
        const int32_t SectorSize = ARaidInfo.BytesPerSector > 0 ? ARaidInfo.BytesPerSector : 512;
        TRaidReadBlocks Blocks;
        Recoverable = true;
        // The pairing of members repeats after N blocks, so one sector from each of the first N
        // blocks tests every pair. The map switches to the copy when the primary is absent; a
        // block that still names an absent member has lost both.
        for (int64_t Block = 0; Block < N && Recoverable; ++Block) {
            GetReadBlocks(ARaidInfo, Block * ARaidInfo.BlockSize / SectorSize, 1, SectorSize, Blocks);
            Recoverable = !Blocks.empty() && IsPresent(Blocks[0]);
        }
        break;
    }
    case rtRaidz:
        Recoverable = Missing <= 1;
        break;
    case rtRaidz2:
        Recoverable = Missing <= 2;
        break;
    case rtRaidz3:
        Recoverable = Missing <= 3;
        break;
    case rtUnraid:
    case rtUnraidDP: {
        const int64_t K = ARaidInfo.UnraidDiskNumber;
        // Each data member stands alone, so only the one being read matters. If it is present,
        // other losses do no harm; if not, it counts as one of the losses that parity has to
        // cover.
        const bool DataPresent = K >= 0 && K < N && IsPresent(Disks[static_cast<size_t>(K)]);
        Recoverable = DataPresent || Missing <= (ARaidInfo.RaidType == rtUnraid ? 1 : 2);
        break;
    }
    // Levels without redundancy, such as RAID 0 and a spanned volume, are broken by any loss.
    default:
        break;
    }
    return Recoverable ? rsRecoverable : rsBroken;
} catch (...) {
    return rsUnknown;
}

bool TRaid::IsRaidBroken(const TRaidInfo& ARaidInfo) const
{
    // An unknown state counts as broken here; only good and recoverable arrays pass.
    return ARaidInfo.Status != rsGood && ARaidInfo.Status != rsRecoverable;
}

bool TRaid::HasUndetectedFields(const TRaidInfo& ARaidInfo) const
{
    // RAID-Z arrays have neither block order nor fixed unit to detect, so nothing is asked of a
    // layout that comes from ZFS.
    if (ARaidInfo.Manufacturer == rmZFS)
        return false;
    if (ARaidInfo.RaidType == rtAuto)
        return true;
    if (ARaidInfo.BlockOrder == rboNone && HasBlockOrders(ARaidInfo.RaidType))
        return true;
    if (ARaidInfo.BlockSize <= 0)
        return HasBlockSizes(ARaidInfo.RaidType);
    return false;
}

bool TRaid::Same(const TRaidInfo& ARaidInfo1, const TRaidInfo& ARaidInfo2) const
{
    const TRaidInfo& A = ARaidInfo1;
    const TRaidInfo& B = ARaidInfo2;
    // Compares what defines the array as found. Byte order, sector size and the parent-drive flag
    // of the members are not compared, so layouts that differ in those alone count as the same.
    if (A.Manufacturer != B.Manufacturer || A.Status != B.Status || A.RaidType != B.RaidType ||
        A.BlockOrder != B.BlockOrder || A.BlockSize != B.BlockSize || A.DisksInGroup != B.DisksInGroup ||
        A.ParityGroupOffset != B.ParityGroupOffset || A.RotateParity != B.RotateParity ||
        A.RotateFirstParity != B.RotateFirstParity || A.Name != B.Name || A.Size != B.Size ||
        A.Disks.size() != B.Disks.size())
        return false;
    for (size_t I = 0; I < A.Disks.size(); ++I) {
        if (A.Disks[I].DriveNumber != B.Disks[I].DriveNumber || A.Disks[I].Offset != B.Disks[I].Offset ||
            A.Disks[I].Size != B.Disks[I].Size)
            return false;
    }
    return true;
}

bool TRaid::UpdateDisksCount(TRaidInfo& ARaidInfo) const
{
    bool Added = false;
    try {
        TRaidDisk Empty;
        Empty.DriveNumber = -1;
        // Places the level needs but the list lacks are added as absent members, so that the array
        // appears with gaps and can be mapped. The result tells whether any were added.
        const int64_t Minimum = GetMinimumDisks(ARaidInfo.RaidType);
        if (static_cast<int64_t>(ARaidInfo.Disks.size()) < Minimum) {
            ARaidInfo.Disks.resize(static_cast<size_t>(Minimum), Empty);
            Added = true;
        }
        const int64_t N = static_cast<int64_t>(ARaidInfo.Disks.size());
        // Settled after the first padding, because the possible widths depend on the member count.
        if (ARaidInfo.DisksInGroup <= 0) {
            const std::vector<int32_t> Widths = GetDisksInGroup(ARaidInfo.RaidType, static_cast<int32_t>(N));
            if (!Widths.empty())
                ARaidInfo.DisksInGroup = Widths.front();
        }
        const int64_t Width = ARaidInfo.DisksInGroup;
        // Fills the last group up: 7 members in groups of 4 become 8, the new one absent.
        if (Width > 0) {
            // A group width taken from metadata may be absurd: never pad beyond cMaxRaidDisks.
            const int64_t Wanted = Width * (N / Width + (N % Width > 0 ? 1 : 0));
            if (Wanted > N && Wanted <= cMaxRaidDisks) {
                ARaidInfo.Disks.resize(static_cast<size_t>(Wanted), Empty);
                Added = true;
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Added;
}

// Counts data pieces alone. ParityData also lists the absent ones, and Rebuild learns from this
// count whether a second data member is lost.
int32_t TRaid::GetPresentParityDataCount(const TRaidReadBlock& ABlock) const
{
    int32_t Count = 0;
    for (const TRaidReadPiece& Piece : ABlock.ParityData)
        Count += IsPresent(Piece) ? 1 : 0;
    return Count;
}

// ---------------------------------------------------------------------------------------------
// Parity placement
// ---------------------------------------------------------------------------------------------

int32_t TRaid::GetParityCol50(int64_t ARow, TRaidBlockOrder ABlockOrder, int32_t AGroups, int32_t AGroup,
                              int32_t ADisksInGroup, int32_t ARotateParity, int32_t ARotateFirstParity,
                              bool AParityGroupOffset) const
{
    // First turns the row into the one that drives the rotation and then reads the parity column
    // from it. A result of -1 means that no column can be named, and the mapper ends the map
    // there.
    const int64_t Width = ADisksInGroup;
    int64_t Row = 0;
    if (!ParityRow(ARow, AGroups, AGroup, Width, ARotateParity, ARotateFirstParity, AParityGroupOffset, Row))
        return -1;
    switch (ABlockOrder) {
    case rboLeftSynchronous:
    case rboLeftAsynchronous:
    case rboHP:
        // Left orders start at the last column and move left: with width 4 rows 0 to 4 give 3, 2,
        // 1, 0 and 3. Right orders start at column 0 and move right.
        return Width == 0 ? -1 : static_cast<int32_t>(Width - 1 - Row % Width);
    case rboRightSynchronous:
    case rboRightAsynchronous:
        return Width == 0 ? -1 : static_cast<int32_t>(Row % Width);
    default:
        return 0;
    }
}

bool TRaid::GetParityCol60(int64_t ARow, TRaidBlockOrder ABlockOrder, int32_t AGroups, int32_t AGroup,
                           int32_t ADisksInGroup, int32_t ARotateParity, int32_t ARotateFirstParity,
                           bool AParityGroupOffset, int32_t& AParityP, int32_t& AParityQ) const
{
    // Works as the single-parity function does, but for two columns, returned by reference. P and
    // Q lie side by side with a wrap, except in the orders that hold Q in the last column.
    const int64_t W = ADisksInGroup;
    int64_t Row = 0;
    if (!ParityRow(ARow, AGroups, AGroup, W, ARotateParity, ARotateFirstParity, AParityGroupOffset, Row))
        return false;
    int64_t P = 0, Q = 0;
    switch (ABlockOrder) {
    case rboLeftSynchronous:
    case rboLeftAsynchronous:
    case rboHP:
        if (W == 0)
            return false;
        // With width 5, row 1 has Q in column 3 and P in column 2; row 4 has Q in column 0, and
        // adding the width before the subtraction wraps P to column 4.
        Q = W - 1 - Row % W;
        P = (W + Q - 1) % W;
        break;
    case rboRightSynchronous:
    case rboRightAsynchronous:
        if (W == 0)
            return false;
        P = Row % W;
        Q = (P + 1) % W;
        break;
    case rboLeftSynchronousQP:
    case rboLeftAsynchronousQP:
        if (W == 0)
            return false;
        // The same walk as above with P and Q exchanged: P leads and Q stands before it.
        P = W - 1 - Row % W;
        Q = (W + P - 1) % W;
        break;
    case rboRightSynchronousQP:
    case rboRightAsynchronousQP:
        if (W == 0)
            return false;
        Q = Row % W;
        P = (Q + 1) % W;
        break;
    case rboLeftSynchronousP_Q:
    case rboLeftAsynchronousP_Q:
        if (W == 0)
            return false;
        // P leads again, but Q follows it: with width 5, row 0 has P in column 4 and Q wrapped to
        // column 0.
        P = W - 1 - Row % W;
        Q = (P + 1) % W;
        break;
    case rboLeftSynchronous_QRight:
    case rboLeftAsynchronous_QRight:
        if (W - 1 == 0)
            return false;
        // P rotates over the columns without the last: with width 5 rows 0 to 4 give 3, 2, 1, 0
        // and 3, while Q stays in column 4.
        P = W - 2 - Row % (W - 1);
        Q = W - 1;
        break;
    case rboRightSynchronous_QRight:
    case rboRightAsynchronous_QRight:
        if (W - 1 == 0)
            return false;
        P = Row % (W - 1);
        Q = W - 1;
        break;
    case rboPLeft_QRight:
        P = 0;
        Q = W - 1;
        break;
    case rboAreca:
        // With width 5 the first rows have Q in columns 4, 2, 0 and 3, and P just before it in 3,
        // 1, 4 and 2.
        if (W == 0)
            return false;
        // Q moves down two columns per row.
        Q = W - 1 - (2 * (Row % W)) % W;
        P = (W + Q - 1) % W;
        break;
    // An order without a placement leaves both outputs as the caller set them. TMapper::Prepare
    // refuses such orders before it comes to this.
    default:
        return true;
    }
    AParityP = static_cast<int32_t>(P);
    AParityQ = static_cast<int32_t>(Q);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Block mapping
// ---------------------------------------------------------------------------------------------

void TRaid::GetReadBlocks(const TRaidInfo& RaidInfo, int64_t StartingSector, int64_t SectorCount,
                          int32_t BytesPerSector, TRaidReadBlocks& AResult) const
{
    // The result may cover less than the request, or nothing; callers take the uncovered tail as
    // unreadable. The list is passed in so that its blocks can be used again by the next read.
    AResult.clear();
    // The number of finished blocks. A block is added before it is filled, so after a fault the
    // last one may be half made, and the handler at the end drops whatever lies beyond this count.
    size_t Done = 0;
    try {
        const TRaidDisks& Disks = RaidInfo.Disks;
        if (RaidInfo.RaidType == rt1) {
            // One block for the whole request on the first present member; no striping, no end test.
            for (size_t I = 0; I < Disks.size(); ++I) {
                if (!IsPresent(Disks[I]))
                    continue;
                TRaidReadBlock& Block = AResult.Add();
                Block.DataBlockNumber = static_cast<int32_t>(I);
                Block.DiskIndex = static_cast<int32_t>(I);
                Block.IsParentDrive = Disks[I].IsParentDrive;
                Block.DriveNumber = Disks[I].DriveNumber;
                Block.Offset = Disks[I].Offset;
                Block.StartingSector = StartingSector;
                Block.SectorCount = SectorCount;
                Done = 1;
                return;
            }
            // No member is present: the list stays empty, and ReadSectors reports the whole
            // request unreadable.
            return;
        }
        // The last test keeps the end sector within 64 bits, so that adding up the position in the
        // loop cannot overflow.
        if (Disks.empty() || SectorCount <= 0 || StartingSector < 0 ||
            SectorCount > std::numeric_limits<int64_t>::max() - StartingSector)
            return;
        if (RaidInfo.RaidType == rtUnraid || RaidInfo.RaidType == rtUnraidDP) {
            // The data member holds the request unchanged; member 0 is P and, for dual parity, member 1 Q.
            const int64_t N = static_cast<int64_t>(Disks.size());
            const int64_t Data = RaidInfo.UnraidDiskNumber;
            if (Data < 0 || Data >= N)
                return;
            const TRaidDisk& Disk = Disks[static_cast<size_t>(Data)];
            TRaidReadBlock& Block = AResult.Add();
            Block.DiskIndex = static_cast<int32_t>(Data);
            Block.IsParentDrive = Disk.IsParentDrive;
            Block.DriveNumber = Disk.DriveNumber;
            Block.Offset = Disk.Offset;
            Block.StartingSector = StartingSector;
            Block.SectorCount = SectorCount;
            if (IsPresent(Disk)) {
                if (BytesPerSector > 0)
                    ApplyEndOfMember(Block, Disk, BytesPerSector);
            } else if (RaidInfo.RaidType == rtUnraid) {
                // The listing starts at column 1, the first data member, and column 0 is P. Each
                // member holds the same sector numbers, so the whole request can be rebuilt as one
                // block.
                CollectParitySources(*this, Disks, Block, 0, N, Data, 1, 0, -1, -1);
            } else {
                // Columns 0 and 1 are P and Q, and starting at column 2 gives the first data
                // member position 0 in the list. Exponent may use that position as the power of 2,
                // so the start must not change.
                CollectParitySources(*this, Disks, Block, 0, N, Data, 2, 0, 1, -1);
            }
            Done = 1;
            return;
        }
        TMapper Mapper(*this, RaidInfo, BytesPerSector);
        if (!Mapper.Prepare())
            return;
        int64_t Current = StartingSector;
        int64_t Left = SectorCount;
        while (Left > 0) {
            TRaidReadBlock& Block = AResult.Add();
            // A block without sectors would not move the position forward and the loop would not
            // end, so it stops the mapping just as a failed Map does.
            if (!Mapper.Map(Current, Left, Block) || Block.SectorCount <= 0) {
                AResult.DropLast();
                return;
            }
            Done = AResult.size();
            Current += Block.SectorCount;
            Left -= Block.SectorCount;
        }
    } catch (...) {
        // A fault ends the mapping; the blocks made before it stay.
        while (AResult.size() > Done)
            AResult.DropLast();
    }
}

TRaid::TRaidReadBlocks TRaid::GetReadBlocks(const TRaidInfo& RaidInfo, int64_t StartingSector, int64_t SectorCount,
                                            int32_t BytesPerSector) const
{
    TRaidReadBlocks Result;
    GetReadBlocks(RaidInfo, StartingSector, SectorCount, BytesPerSector, Result);
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Sector reads and parity rebuild
// ---------------------------------------------------------------------------------------------

namespace {

// One call reads less than 2 GiB: its result is a 32-bit count.
constexpr int64_t cMaxArrayReadBytes = int64_t(1) << 31;
// Arrays over arrays nest their reads; a deeper chain is a layout that names itself.
constexpr int32_t cMaxArrayReadDepth = 8;
// Member drives report their sector size; beyond this it is not a sector size.
constexpr int64_t cMaxMemberSectorSize = 65536;

// A run of sectors, relative to the piece or request that names it, end exclusive.
struct TRun
{
    int64_t Begin = 0;
    int64_t End = 0;
};
using TRuns = std::vector<TRun>;

void AddRun(TRuns& ARuns, int64_t ABegin, int64_t AEnd)
{
    // Empty and reversed runs are dropped, so callers can pass clipped ranges without a test of
    // their own.
    if (AEnd <= ABegin)
        return;
    // Joins with the last run only: 0 to 4 followed by 4 to 8 becomes 0 to 8. A run that begins
    // before the last one is kept apart, so a list may be unsorted and overlap; Overlaps and the
    // cuts in Rebuild allow for that.
    if (!ARuns.empty() && ABegin <= ARuns.back().End && ABegin >= ARuns.back().Begin) {
        ARuns.back().End = std::max(ARuns.back().End, AEnd);
        return;
    }
    ARuns.push_back({ABegin, AEnd});
}

bool Overlaps(const TRuns& ARuns, int64_t ABegin, int64_t AEnd)
{
    for (const TRun& Run : ARuns) {
        // The ends are exclusive, so runs that merely touch do not overlap.
        if (Run.Begin < AEnd && ABegin < Run.End)
            return true;
    }
    return false;
}

// Thirty-two bytes at a time; the compiler keeps them in vector registers.
using TWords = uint64_t __attribute__((vector_size(32)));

// ADest := the XOR of ACount (1 or more) sources of ALength bytes. Compiled into each of its
// callers, for the processor that caller is compiled for.
__attribute__((always_inline)) inline void XorBytesInline(uint8_t* ADest, const uint8_t* const* ASources, size_t ACount,
                                                          size_t ALength)
{
    size_t J = 0;
    for (; J + sizeof(TWords) <= ALength; J += sizeof(TWords)) {
        TWords Value;
        // Copying through memcpy allows sources and target at any address, with no need for
        // 32-byte alignment.
        std::memcpy(&Value, ASources[0] + J, sizeof Value);
        for (size_t K = 1; K < ACount; ++K) {
            TWords Other;
            std::memcpy(&Other, ASources[K] + J, sizeof Other);
            Value ^= Other;
        }
        std::memcpy(ADest + J, &Value, sizeof Value);
    }
    // The last bytes, fewer than 32, one at a time.
    for (; J < ALength; ++J) {
        uint8_t Value = ASources[0][J];
        for (size_t K = 1; K < ACount; ++K)
            Value ^= ASources[K][J];
        ADest[J] = Value;
    }
}

// The same. A rebuilt block spends most of its time here: where the processor has AVX2 the words
// are one register each, else two.
__attribute__((target_clones("avx2", "default"))) void XorBytes(uint8_t* ADest, const uint8_t* const* ASources,
                                                                size_t ACount, size_t ALength)
{
    XorBytesInline(ADest, ASources, ACount, ALength);
}

// AAccumulator ^= AProducts[ASource[j]] (a constant multiple over GF(2^8)), or := with AAssign.
void MultiplyBytes(uint8_t* AAccumulator, const uint8_t* AProducts, const uint8_t* ASource, size_t ALength,
                   bool AAssign)
{
    // Each source byte selects its product in a 256-entry row of the product table, so the
    // multiplication costs one look-up per byte.
    if (AAssign) {
        for (size_t J = 0; J < ALength; ++J)
            AAccumulator[J] = AProducts[ASource[J]];
    } else {
        for (size_t J = 0; J < ALength; ++J)
            AAccumulator[J] ^= AProducts[ASource[J]];
    }
}

// The scratch of one array read. The outermost read of a thread reuses its own from call to call;
// every nested or recovering read has one of its own.
struct TReadScratch
{
    TRaid::TRaidReadBlocks Blocks;
    // Member sectors that do not line up with the piece they hold.
    TBytes Bounce;
    // The pieces of the current row read as parity sources, at byte offsets of Pool.
    struct TCachedPiece
    {
        int32_t DiskIndex = -1;
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
        size_t Offset = 0;
        // The sectors this piece could not give, counted from its own start. Rebuild cuts the row
        // at them.
        TRuns Bad;
    };
    // Bytes kept from call to call; Used of them hold pieces.
    struct TPool
    {
        TBytes Bytes;
        size_t Used = 0;
        uint8_t* data() { return Bytes.data(); }
        size_t size() const { return Used; }
        void clear() { Used = 0; }
        // Memory grows but does not shrink, and growing may move it, so pieces are remembered by
        // offset and pointers have to be taken anew after a call. Bytes may be appended behind the
        // pieces already held.
        bool Resize(int64_t ALength)
        {
            if (ALength > static_cast<int64_t>(Bytes.size()) && !SetBytesLength(Bytes, ALength))
                return false;
            Used = static_cast<size_t>(ALength);
            return true;
        }
    };
    TPool Pool;
    std::vector<TCachedPiece> Cached;
    // The first Kept cached pieces, the first KeptBytes of the pool, were read ahead for the
    // whole request and outlive the rows.
    size_t Kept = 0;
    // Rebuild cuts the pool back to this length when it comes to a new row, which keeps the
    // read-ahead pieces at their offsets.
    size_t KeptBytes = 0;
    // The pieces of present members read straight into the caller's buffer, by disk and sector.
    struct TDirectPiece
    {
        int32_t DiskIndex = -1;
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
        int64_t Position = 0; // array sectors from the start of the request
        TRuns Bad;
    };
    std::vector<TDirectPiece> Direct;
    // The present members' pieces of a request, in request order, before they are read; the
    // ones read together, by member and member sector; the segments of one scattered read.
    struct TPlannedPiece
    {
        int32_t DiskIndex = -1;
        bool IsParentDrive = false;
        int32_t DriveNumber = -1;
        int64_t Offset = 0;
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
        int64_t Current = 0; // array sector
        int64_t Position = 0;
        PDriveInfo Member = nullptr;
        int64_t MemberSector = -1; // the member sector it begins at when it can be read scattered
        bool Read = false;
        // A parity source read ahead into the pool at this offset (-1: a piece of the request).
        int64_t PoolOffset = -1;
    };
    std::vector<TPlannedPiece> Planned;
    std::vector<size_t> Order;
    std::vector<TGeneral::TReadSegment> Segments;
    // The scattered reads of a request, one per run of pieces that follow each other on a
    // member, and the first entry of Order and of Segments of each.
    std::vector<TGeneral::TScatteredRead> Reads;
    // The range from First up to but not including Last in Order forms one read; Segment is where
    // its targets begin in Segments.
    struct TReadRun
    {
        size_t First = 0;
        size_t Last = 0;
        size_t Segment = 0;
    };
    std::vector<TReadRun> Runs;
    // The sums of P and of Q with the present data of the row, from which the lost columns are
    // solved.
    TBytes Pxy;
    TBytes Qxy;
};

// Entry depth - 1 belongs to the array read at that depth. The scratches are held by pointer, so a
// deeper read that enlarges this list does not move the one an outer read is still using.
thread_local std::vector<std::unique_ptr<TReadScratch>> ScratchByDepth;

// Counts the nesting of array reads on this thread.
class TArrayReadNesting
{
public:
    // Counting in constructor and destructor keeps the depth right when a read ends by an
    // exception. The depth both limits the nesting and selects the scratch, so a count left too
    // high would last for the life of the thread.
    TArrayReadNesting() { ++ArrayReadDepth; }
    ~TArrayReadNesting() { --ArrayReadDepth; }
    TArrayReadNesting(const TArrayReadNesting&) = delete;
    TArrayReadNesting& operator=(const TArrayReadNesting&) = delete;
};

} // namespace

// One array read: maps a range onto the members, reads the present members' pieces, rebuilds the
// missing and unreadable ones from the redundancy of the level, and records what stayed unread.
class TRaidReader
{
public:
    using TRaidReadBlock = TRaid::TRaidReadBlock;
    using TRaidReadPiece = TRaid::TRaidReadPiece;

    // The array sectors left as zeros, relative to the request, unsorted.
    struct TOutcome
    {
        TRuns Lacking;
    };

    // Layout, scratch and outcome are held by reference and the buffer by pointer. A recovering
    // reader shares buffer and outcome with the one that called it, but gets a layout and a
    // scratch of its own.
    TRaidReader(const TRaid& ARaid, PDriveInfo ADriveInfo, const TRaidInfo& AInfo, int64_t ASectorSize,
                uint8_t* ABuffer, TReadScratch& AScratch, TOutcome& AOutcome, std::vector<int32_t> AExcluded,
                int32_t ADepth)
        : FRaid(ARaid), FDriveInfo(ADriveInfo), FInfo(AInfo), FS(ASectorSize), FBuffer(ABuffer), FScratch(AScratch),
          FOutcome(AOutcome), FExcluded(std::move(AExcluded)), FDepth(ADepth)
    {}

    // Reads ACount array sectors from AStart into the buffer at request sector APosition; the
    // sectors mapped (the rest lacks data). With AMapped the scratch's blocks already hold the
    // range's map.
    int64_t ReadRange(int64_t AStart, int64_t ACount, int64_t APosition, bool AMapped = false);

private:
    // A member piece to read: the member and the array sectors on it.
    struct TPiece
    {
        bool IsParentDrive = false;
        int32_t DriveNumber = -1;
        int32_t DiskIndex = -1;
        int64_t Offset = 0;
        int64_t StartingSector = 0;
        int64_t SectorCount = 0;
    };
    static TPiece PieceOf(const TRaidReadBlock& ABlock)
    {
        return {ABlock.IsParentDrive, ABlock.DriveNumber,    ABlock.DiskIndex,
                ABlock.Offset,        ABlock.StartingSector, ABlock.SectorCount};
    }
    static TPiece PieceOf(const TRaidReadPiece& APiece)
    {
        return {APiece.IsParentDrive, APiece.DriveNumber,    APiece.DiskIndex,
                APiece.Offset,        APiece.StartingSector, APiece.SectorCount};
    }

    // Positions count from the start of the caller's request, not from the start of the range
    // being read, so nested recoveries write directly to the right place.
    uint8_t* At(int64_t APosition) const { return FBuffer + APosition * FS; }
    void Lack(int64_t APosition, int64_t ACount);
    // Reads a piece into ADest; ABad gets the piece-relative sectors it could not give. Sectors
    // past the member's data size are unreadable too when ABeyondIsBad; otherwise they are zeros
    // that lack data (at request sector APosition).
    void ReadPiece(const TPiece& APiece, uint8_t* ADest, TRuns& ABad, bool ABeyondIsBad, int64_t APosition);
    // The member a piece is read from, or nullptr when it names none.
    PDriveInfo MemberOf(const TPiece& APiece) const;
    // The member sector at which a piece can join a scattered read of its member: a member read
    // straight, the piece wholly within its data and lined up with its sectors; -1 otherwise.
    int64_t ScatteredStart(const TPiece& APiece, PDriveInfo AMember) const;
    // Reads the planned pieces, those that follow each other on one member in one scattered read
    // each, and all those reads in one batch.
    void ReadScattered();
    // Plans the parity sources of the missing blocks that the request does not read, so that they
    // arrive with it; single parity only, where every present piece of the row is a source.
    void PlanSources(const TRaidReadBlock& ABlock, size_t ARequestPieces, int64_t& APoolBytes);
    // Reads the range again as if the excluded members and AAlso were missing.
    void Recover(int64_t AStart, int64_t ACount, int64_t APosition, const std::vector<int32_t>& AAlso);
    void Rebuild(const TRaidReadBlock& ABlock, int64_t AStart, int64_t APosition, bool AReuse);
    // A parity source: its bytes and its unreadable sectors, read once per row.
    const uint8_t* Source(const TRaidReadPiece& APiece, bool AReuse, const TRuns*& ABad);
    int32_t Exponent(const TRaidReadBlock& ABlock, size_t APosition) const;

    const TRaid& FRaid;
    PDriveInfo FDriveInfo;
    const TRaidInfo& FInfo;
    int64_t FS;
    uint8_t* FBuffer;
    TReadScratch& FScratch;
    TOutcome& FOutcome;
    // The members already treated as absent, by index in the list. Each recovery has to add at
    // least one, which makes the chain of recoveries end.
    std::vector<int32_t> FExcluded;
    int32_t FDepth;
};

void TRaidReader::Lack(int64_t APosition, int64_t ACount)
{
    if (ACount <= 0)
        return;
    // Zeroes the place as well as recording it, so a buffer that held other data before does not
    // show through.
    std::memset(At(APosition), 0, static_cast<size_t>(ACount * FS));
    FOutcome.Lacking.push_back({APosition, APosition + ACount});
}

PDriveInfo TRaidReader::MemberOf(const TPiece& APiece) const
{
    if (APiece.IsParentDrive)
        return FDriveInfo;
    // Looks in the global drive list, while presence is decided by the array's own callback. A
    // number the list does not know gives nullptr, and the piece counts as unreadable.
    if (Drives != nullptr && !Drives->IsWrongNumber(APiece.DriveNumber))
        return &Drives->List[static_cast<size_t>(APiece.DriveNumber)];
    return nullptr;
}

int64_t TRaidReader::ScatteredStart(const TPiece& APiece, PDriveInfo AMember) const
{
    // With a member callback in force the members must not be read around it, so their pieces stay
    // with ReadPiece, which calls it.
    if (AMember == nullptr || APiece.SectorCount <= 0 || APiece.StartingSector < 0 ||
        (ThreadMemberRead != nullptr && !APiece.IsParentDrive) || Drives == nullptr)
        return -1;
    const TDriveTypes Types = AMember->DriveTypes;
    // Drives of these kinds have a layer of their own between their sectors and a disk, so they
    // are left to ReadPiece.
    if (Types.Contains(dtLVM) || Types.Contains(dtRaid) || Types.Contains(dtXRaid) || Types.Contains(dtWSS) ||
        Types.Contains(dtVM))
        return -1;
    int64_t Begin = 0;
    int64_t End = 0;
    if (__builtin_mul_overflow(APiece.StartingSector, FS, &Begin) ||
        __builtin_add_overflow(Begin, APiece.Offset, &Begin) || Begin < 0 ||
        __builtin_add_overflow(APiece.StartingSector, APiece.SectorCount, &End))
        return -1;
    const TRaidDisks& Disks = FInfo.Disks;
    if (APiece.DiskIndex >= 0 && static_cast<size_t>(APiece.DiskIndex) < Disks.size()) {
        const int64_t Size = Disks[static_cast<size_t>(APiece.DiskIndex)].Size;
        // A piece that crosses the end of the member's data has to be cut, which ReadPiece does.
        if (Size > 0 && End > Size / FS)
            return -1;
    }
    const int64_t Sm = Drives->GetBytesPerSector(AMember);
    // Scattered reads go straight into the target, so both ends must fall on member sectors. With
    // 512-byte array sectors on a 4096-byte member, 8 sectors from byte 4096 qualify, and the same
    // 8 from byte 512 do not.
    if (Sm <= 0 || Sm > cMaxMemberSectorSize || Begin % Sm != 0 || (APiece.SectorCount * FS) % Sm != 0)
        return -1;
    int64_t First = 0;
    if (__builtin_add_overflow(AMember->FirstSector, Begin / Sm, &First))
        return -1;
    return First;
}

void TRaidReader::PlanSources(const TRaidReadBlock& ABlock, size_t ARequestPieces, int64_t& APoolBytes)
{
    // Read ahead at most this much per request; beyond it the sources are read row by row.
    constexpr int64_t cMaxAheadBytes = 8 * 1048576;
    constexpr size_t cMaxAheadPieces = 128;
    const TRaidType Type = FInfo.RaidType;
    if (Type == rt6 || Type == rt60 || Type == rtUnraidDP || !ABlock.ParityQ.empty())
        return;
    std::vector<TReadScratch::TPlannedPiece>& Planned = FScratch.Planned;
    const auto Plan = [&](const TRaidReadPiece& APiece) {
        // The request's own pieces stand at the front of Planned and do not count towards the
        // limit. A source that is refused here is not lost: Source reads it when its row is
        // rebuilt.
        if (!FRaid.IsPresent(APiece) || Planned.size() - ARequestPieces >= cMaxAheadPieces ||
            APoolBytes + APiece.SectorCount * FS > cMaxAheadBytes)
            return;
        const auto Holds = [&](const TReadScratch::TPlannedPiece& AOther) {
            // A piece that lies wholly within one already planned is not read a second time. When
            // that one belongs to the request, Source finds the bytes later in the caller's
            // buffer.
            return AOther.DiskIndex == APiece.DiskIndex && AOther.StartingSector >= 0 &&
                   APiece.StartingSector >= AOther.StartingSector &&
                   APiece.StartingSector + APiece.SectorCount <= AOther.StartingSector + AOther.SectorCount;
        };
        if (std::any_of(Planned.begin(), Planned.end(), Holds))
            return;
        const TPiece Piece = PieceOf(APiece);
        const PDriveInfo Member = MemberOf(Piece);
        const int64_t Start = ScatteredStart(Piece, Member);
        if (Start < 0)
            return;
        // A read-ahead piece has no place in the request, so the two position fields are 0 and the
        // pool offset says where its bytes go. Offsets follow each other without gaps, so the
        // final sum is the pool size that ReadRange needs.
        Planned.push_back({Piece.DiskIndex, Piece.IsParentDrive, Piece.DriveNumber, Piece.Offset, Piece.StartingSector,
                           Piece.SectorCount, 0, 0, Member, Start, false, APoolBytes});
        APoolBytes += Piece.SectorCount * FS;
    };
    for (size_t I = 0; I < ABlock.ParityData.size(); ++I) {
        // The list also contains the lost piece itself, at DataBlockNumber; it is what has to be
        // computed and no source.
        if (I != static_cast<size_t>(ABlock.DataBlockNumber))
            Plan(ABlock.ParityData[I]);
    }
    if (!ABlock.ParityP.empty())
        Plan(ABlock.ParityP.front());
}

void TRaidReader::ReadScattered()
{
    using TPlanned = TReadScratch::TPlannedPiece;
    std::vector<TPlanned>& Planned = FScratch.Planned;
    std::vector<size_t>& Order = FScratch.Order;
    Order.clear();
    for (size_t I = 0; I < Planned.size(); ++I) {
        if (Planned[I].MemberSector >= 0)
            Order.push_back(I);
    }
    // Brings pieces of one member together, in rising sector order, so that neighbours on the disk
    // become neighbours in the list even when the request meets them far apart.
    std::sort(Order.begin(), Order.end(), [&](size_t A, size_t B) {
        return Planned[A].Member < Planned[B].Member ||
               (Planned[A].Member == Planned[B].Member && Planned[A].MemberSector < Planned[B].MemberSector);
    });
    std::vector<TGeneral::TReadSegment>& Segments = FScratch.Segments;
    std::vector<TReadScratch::TReadRun>& Runs = FScratch.Runs;
    Segments.clear();
    Runs.clear();
    for (size_t First = 0; First < Order.size();) {
        const TPlanned& Head = Planned[Order[First]];
        const int64_t Sm = Drives->GetBytesPerSector(Head.Member);
        // Array sectors become member sectors: 16 sectors of 512 bytes are 2 of 4096. The division
        // leaves no rest, because ScatteredStart admitted only pieces that line up.
        int64_t Next = Head.MemberSector + Head.SectorCount * FS / Sm;
        size_t Last = First + 1;
        // Only a piece that begins exactly where the run ends joins it; a gap or an overlap starts
        // a new run.
        while (Last < Order.size() && Planned[Order[Last]].Member == Head.Member &&
               Planned[Order[Last]].MemberSector == Next) {
            Next += Planned[Order[Last]].SectorCount * FS / Sm;
            ++Last;
        }
        Runs.push_back({First, Last, Segments.size()});
        for (size_t K = First; K < Last; ++K) {
            const TPlanned& Piece = Planned[Order[K]];
            // The pool must already have its full size here, since growing it later would leave
            // these target addresses dangling.
            uint8_t* Dest = Piece.PoolOffset >= 0 ? FScratch.Pool.data() + Piece.PoolOffset : At(Piece.Position);
            Segments.push_back({Dest, Piece.SectorCount * FS});
        }
        First = Last;
    }
    // Leaves every piece marked as not read, and ReadRange then reads the request's pieces one by
    // one.
    if (Runs.empty() || General == nullptr)
        return;
    // Every run of every member in one batch: the members' requests go out together.
    std::vector<TGeneral::TScatteredRead>& Reads = FScratch.Reads;
    Reads.clear();
    for (const TReadScratch::TReadRun& Run : Runs) {
        const TPlanned& Head = Planned[Order[Run.First]];
        // The address of the segments is taken in this second pass, after the last segment was
        // added; taken while the list still grew, it could have become invalid.
        Reads.push_back({Head.Member, Head.MemberSector, Segments.data() + Run.Segment, Run.Last - Run.First, false});
    }
    General->ReadSectorsScattered(Reads.data(), Reads.size());
    for (size_t R = 0; R < Runs.size(); ++R) {
        // A read that did not complete leaves all of its pieces unmarked, so each is read again
        // alone and the bad sectors are found piece by piece.
        if (!Reads[R].Done)
            continue;
        for (size_t K = Runs[R].First; K < Runs[R].Last; ++K)
            Planned[Order[K]].Read = true;
    }
}

// Converts array sectors to member sectors, reads them through the layer that owns the member, and
// translates the unreadable ranges back. On return each sector of ADest is either data or zeros,
// and ABad or the outcome names the zeros that stand for something unread.
void TRaidReader::ReadPiece(const TPiece& APiece, uint8_t* ADest, TRuns& ABad, bool ABeyondIsBad, int64_t APosition)
{
    ABad.clear();
    const int64_t Count = APiece.SectorCount;
    if (Count <= 0)
        return;
    PDriveInfo Member = MemberOf(APiece);
    int64_t Begin = 0;
    // No member, the mark for "past the data", or a byte position that overflows: the whole piece
    // is unreadable.
    if (Member == nullptr || APiece.StartingSector < 0 || __builtin_mul_overflow(APiece.StartingSector, FS, &Begin) ||
        __builtin_add_overflow(Begin, APiece.Offset, &Begin) || Begin < 0) {
        std::memset(ADest, 0, static_cast<size_t>(Count * FS));
        AddRun(ABad, 0, Count);
        return;
    }
    // The sectors that lie within the member's data.
    int64_t Valid = Count;
    const TRaidDisks& Disks = FInfo.Disks;
    if (APiece.DiskIndex >= 0 && static_cast<size_t>(APiece.DiskIndex) < Disks.size()) {
        const int64_t Size = Disks[static_cast<size_t>(APiece.DiskIndex)].Size;
        // With 1000 sectors of data, a piece of 20 from sector 990 has 10 valid ones; a piece that
        // starts past the end has none. An unknown size leaves the whole piece valid.
        if (Size > 0)
            Valid = std::clamp<int64_t>(Size / FS - APiece.StartingSector, 0, Count);
    }
    if (Valid < Count) {
        std::memset(ADest + Valid * FS, 0, static_cast<size_t>((Count - Valid) * FS));
        // For a piece of the request the tail is recorded as lacking at once and not as bad, so no
        // recovery is tried for it. A parity source reports it as bad instead, because zeros taken
        // for data would give a wrong result.
        if (!ABeyondIsBad)
            FOutcome.Lacking.push_back({APosition + Valid, APosition + Count});
    }
    const int64_t Sm = Drives != nullptr ? Drives->GetBytesPerSector(Member) : 512;
    if (Sm <= 0 || Sm > cMaxMemberSectorSize) {
        std::memset(ADest, 0, static_cast<size_t>(Valid * FS));
        AddRun(ABad, 0, Valid);
    }
    // Nothing is left to read, but a parity source still has to name the sectors past its end.
    if (Valid <= 0 || !ABad.empty()) {
        if (ABeyondIsBad)
            AddRun(ABad, Valid, Count);
        return;
    }

    const int64_t Length = Valid * FS;
    const int64_t First = Begin / Sm;
    // Skip is the distance from the start of the first member sector to the piece. With 4096-byte
    // member sectors, 2048 bytes from byte 1536 need member sector 0 alone, with a skip of 1536.
    const int64_t Skip = Begin % Sm;
    const int64_t MemberSectors = (Skip + Length + Sm - 1) / Sm;
    uint8_t* Target = ADest;
    const bool Straight = Skip == 0 && Length % Sm == 0;
    // The member can be read in whole sectors only, so an uneven piece goes through the bounce
    // buffer and its middle part is copied out.
    if (!Straight) {
        if (!SetBytesLength(FScratch.Bounce, MemberSectors * Sm)) {
            std::memset(ADest, 0, static_cast<size_t>(Length));
            AddRun(ABad, 0, Valid);
            return;
        }
        Target = FScratch.Bounce.data();
    }
    TReadStatus Status;
    int32_t Result = 0;
    int64_t Base = 0;
    // A logical volume is read in its own sector numbering, without the drive's first sector. Base
    // remembers which numbering was used, because the unreadable ranges come back in the same one.
    if (Member->DriveTypes.Contains(dtLVM) && !Member->DriveTypes.Contains(dtRaid)) {
        Base = First;
        Result = LVM != nullptr ? LVM->ReadSectors(Member, First, MemberSectors, Target, &Status) : 0;
    } else {
        Base = Member->FirstSector + First;
        if (ThreadMemberRead != nullptr && !APiece.IsParentDrive)
            Result = (*ThreadMemberRead)(Member, Base, MemberSectors, Target, Status);
        else
            Result = General != nullptr ? General->ReadSectors(Member, Base, MemberSectors, Target, true, &Status) : 0;
    }
    if (!Straight)
        std::memcpy(ADest, Target + Skip, static_cast<size_t>(Length));
    // A failed read counts as wholly bad, whatever the status lists, and bytes already copied from
    // the bounce buffer are cleared again.
    if (Result <= 0) {
        std::memset(ADest, 0, static_cast<size_t>(Length));
        AddRun(ABad, 0, Valid);
        if (ABeyondIsBad)
            AddRun(ABad, Valid, Count);
        return;
    }
    for (const TSectorRange& Range : Status.Unreadable) {
        // Member sectors -> bytes of the piece -> array sectors that hold any of them.
        const int64_t From = std::max<int64_t>(0, (Range.StartingSector - Base) * Sm - Skip);
        // With a skip of 1536 and a length of 2048, one bad member sector of 4096 bytes at Base
        // covers bytes -1536 to 2560 of the piece, cut to 0 to 2048, which are array sectors 0 to
        // 4. Rounding outwards makes a partly bad array sector wholly bad.
        const int64_t To = std::min<int64_t>(Length, (Range.StartingSector - Base + Range.SectorCount) * Sm - Skip);
        if (To > From)
            AddRun(ABad, From / FS, (To + FS - 1) / FS);
    }
    // What a member could not give is zeros, whatever the layer below left there.
    for (const TRun& Run : ABad)
        std::memset(ADest + Run.Begin * FS, 0, static_cast<size_t>((Run.End - Run.Begin) * FS));
    if (ABeyondIsBad)
        AddRun(ABad, Valid, Count);
}

// Reads a failed range once more with the failing members treated as absent. The map then picks
// another copy or the parity sources, and the result goes to the same place in the buffer.
void TRaidReader::Recover(int64_t AStart, int64_t ACount, int64_t APosition, const std::vector<int32_t>& AAlso)
{
    std::vector<int32_t> Excluded = FExcluded;
    for (int32_t Disk : AAlso) {
        if (Disk >= 0 && std::find(Excluded.begin(), Excluded.end(), Disk) == Excluded.end())
            Excluded.push_back(Disk);
    }
    // Without a newly excluded member the same read would fail in the same way, so the range is
    // given up. The depth limit bounds the recursion even for arrays with many members.
    if (Excluded.size() == FExcluded.size() || Excluded.size() > FInfo.Disks.size() ||
        FDepth >= 2 * cMaxArrayReadDepth) {
        Lack(APosition, ACount);
        return;
    }
    // The same layout with the members that failed here marked missing, so that the map names
    // another copy or the parity sources of the lost pieces.
    TRaidInfo Info = FInfo;
    for (int32_t Disk : Excluded) {
        if (static_cast<size_t>(Disk) < Info.Disks.size()) {
            // Both fields have to change: IsPresent accepts a parent-drive member whatever its
            // number is.
            Info.Disks[static_cast<size_t>(Disk)].DriveNumber = -1;
            Info.Disks[static_cast<size_t>(Disk)].IsParentDrive = false;
        }
    }
    // The caller's scratch is still in use, since Rebuild may be in the middle of a row whose
    // sources lie in its pool.
    TReadScratch Scratch;
    TRaidReader Reader(FRaid, FDriveInfo, Info, FS, FBuffer, Scratch, FOutcome, std::move(Excluded), FDepth + 1);
    const int64_t Mapped = Reader.ReadRange(AStart, ACount, APosition);
    // What the changed layout cannot map stays zero and is reported.
    Lack(APosition + Mapped, ACount - Mapped);
}

// The power of 2 by which a data block is multiplied in Q. It depends on who wrote the array, and
// a wrong numbering gives wrong data without any error, so each of the three cases must stay as
// its writer counted.
int32_t TRaidReader::Exponent(const TRaidReadBlock& ABlock, size_t APosition) const
{
    const TRaidReadPiece& Piece = ABlock.ParityData[APosition];
    const int32_t Width = FRaid.GetDisksInGroup(FInfo);
    if (Width <= 0 || Piece.DiskIndex < 0)
        return static_cast<int32_t>(APosition % 255);
    // In RAID 60 each group counts its columns from its own first member.
    const int32_t Base = FInfo.RaidType == rt60 ? (Piece.DiskIndex / Width) * Width : 0;
    const int32_t Column = Piece.DiskIndex - Base;
    // Absolute numbering: the coefficient of a block is 2 to the power of its own column.
    if (FInfo.ParityQAbsoluteDiskNumbers)
        return Column % 255;
    // Linux md counts the data columns from the one after Q (raid6 set_syndrome_sources).
    if (FInfo.Manufacturer == rmLinux && ABlock.DrivePosParityQ >= 0) {
        // The stored parity positions are indexes in the whole list; they become columns of the
        // group here so that they can be compared with the walk.
        const int32_t P = ABlock.DrivePosParityP - Base;
        const int32_t Q = ABlock.DrivePosParityQ - Base;
        int32_t Slot = 0;
        int32_t Walk = (Q + 1) % Width;
        // Counts the data columns passed on the way. With width 5, P in column 2 and Q in 3 the
        // walk starts at column 4, so columns 4, 0 and 1 get the powers 0, 1 and 2.
        for (int32_t Step = 0; Step < Width && Walk != Column; ++Step, Walk = (Walk + 1) % Width)
            Slot += (Walk != P && Walk != Q) ? 1 : 0;
        return Slot % 255;
    }
    return static_cast<int32_t>(APosition % 255);
}

// Looks for the bytes in three places, cheapest first: the caller's buffer, the pieces already in
// the pool, and last the member itself. The returned pointer into the pool lasts until the next
// piece is added.
const uint8_t* TRaidReader::Source(const TRaidReadPiece& APiece, bool AReuse, const TRuns*& ABad)
{
    if (AReuse) {
        // A piece of the request read straight into the caller's buffer.
        const auto& Direct = FScratch.Direct;
        // Depends on Direct being sorted by member and sector, which ReadRange does before the
        // first rebuild. The entry before the one found is the last that starts at or before the
        // wanted sector.
        auto Found = std::upper_bound(Direct.begin(), Direct.end(), std::pair{APiece.DiskIndex, APiece.StartingSector},
                                      [](const std::pair<int32_t, int64_t>& AKey, const TReadScratch::TDirectPiece& A) {
                                          return AKey.first < A.DiskIndex ||
                                                 (AKey.first == A.DiskIndex && AKey.second < A.StartingSector);
                                      });
        if (Found != Direct.begin()) {
            const TReadScratch::TDirectPiece& Piece = *(Found - 1);
            const int64_t Shift = APiece.StartingSector - Piece.StartingSector;
            // A piece of the request may be longer than the source, as joined blocks are, so the
            // source is taken from its middle. One with bad sectors is passed over and the source
            // is read anew, with its own list of bad sectors.
            if (Piece.DiskIndex == APiece.DiskIndex && Shift >= 0 && Shift + APiece.SectorCount <= Piece.SectorCount &&
                Piece.Bad.empty()) {
                ABad = &Piece.Bad;
                return At(Piece.Position + Shift);
            }
        }
    }
    for (const TReadScratch::TCachedPiece& Piece : FScratch.Cached) {
        if (Piece.DiskIndex == APiece.DiskIndex && Piece.StartingSector == APiece.StartingSector &&
            Piece.SectorCount == APiece.SectorCount) {
            ABad = &Piece.Bad;
            return FScratch.Pool.data() + Piece.Offset;
        }
    }
    const size_t Offset = FScratch.Pool.size();
    // Appends behind the pieces already held. When memory runs out the caller gets nullptr and
    // reports the block as lacking.
    if (!FScratch.Pool.Resize(static_cast<int64_t>(Offset) + APiece.SectorCount * FS))
        return nullptr;
    FScratch.Cached.push_back({APiece.DiskIndex, APiece.StartingSector, APiece.SectorCount, Offset, {}});
    TReadScratch::TCachedPiece& Piece = FScratch.Cached.back();
    // Sectors past the member's data count as bad here, because a source that gives invented zeros
    // would spoil the whole result.
    ReadPiece(PieceOf(APiece), FScratch.Pool.data() + Offset, Piece.Bad, true, 0);
    ABad = &Piece.Bad;
    return FScratch.Pool.data() + Offset;
}

// Computes one lost block in steps: choose the method by what is left of the row, gather the
// sources, prepare the multipliers, then work through the stretches in which all sources are
// readable. Stretches with a failing source go to Recover.
void TRaidReader::Rebuild(const TRaidReadBlock& ABlock, int64_t AStart, int64_t APosition, bool AReuse)
{
    const int64_t Count = ABlock.SectorCount;
    const TRaidType Type = FInfo.RaidType;
    const bool Dual = Type == rt6 || Type == rt60 || Type == rtUnraidDP;
    const size_t X = static_cast<size_t>(ABlock.DataBlockNumber);
    enum TMode
    {
        mNone,
        mXor,
        mQ,
        mTwoLost
    } Mode = mNone;
    if (Dual) {
        // A dual-parity row has Width - 2 data columns, so Width - 3 of them are present when the
        // wanted one is the only data loss. With 6 members that is 3; a count of 2 means that a
        // second data column is lost, and both P and Q are needed. With one data loss P is
        // preferred, since a plain XOR is enough.
        const int32_t Present = FRaid.GetPresentParityDataCount(ABlock);
        const int32_t Width = FRaid.GetDisksInGroup(FInfo);
        if (ABlock.ParityData.empty() || X >= ABlock.ParityData.size())
            Mode = mNone;
        else if (Present < Width - 3)
            Mode = (!ABlock.ParityP.empty() && !ABlock.ParityQ.empty()) ? mTwoLost : mNone;
        else if (!ABlock.ParityP.empty())
            Mode = mXor;
        else if (!ABlock.ParityQ.empty())
            Mode = mQ;
    } else if (!ABlock.ParityData.empty() || !ABlock.ParityP.empty()) {
        Mode = mXor;
    }
    // Empty source lists, left by a row with too many losses or by a level without parity, end
    // here.
    if (Mode == mNone) {
        Lack(APosition, Count);
        return;
    }

    // The sources of the mode: the present data pieces (but the lost ones), then P and Q.
    size_t Y = X;
    std::vector<size_t> Data;
    for (size_t I = 0; I < ABlock.ParityData.size(); ++I) {
        if (I == X)
            continue;
        if (!FRaid.IsPresent(ABlock.ParityData[I])) {
            // Y equal to X stands for "no second loss"; otherwise Y becomes the position of the
            // other lost data column.
            if (Y == X)
                Y = I;
            continue;
        }
        Data.push_back(I);
    }
    if (Mode == mTwoLost && Y == X) {
        Lack(APosition, Count);
        return;
    }
    // The order of the sources is fixed: the data pieces first, then P, then Q. The multipliers
    // and the later picking of P and Q from the parts go by these positions.
    std::vector<const TRaidReadPiece*> Pieces;
    for (size_t I : Data)
        Pieces.push_back(&ABlock.ParityData[I]);
    const bool UsesP = (Mode == mXor || Mode == mTwoLost) && !ABlock.ParityP.empty();
    const bool UsesQ = (Mode == mQ || Mode == mTwoLost) && !ABlock.ParityQ.empty();
    if (UsesP)
        Pieces.push_back(&ABlock.ParityP.front());
    if (UsesQ)
        Pieces.push_back(&ABlock.ParityQ.front());
    if (Pieces.empty()) {
        Lack(APosition, Count);
        return;
    }
    // A new row: the cached pieces of the previous one are not needed again.
    if (FScratch.Cached.size() > FScratch.Kept) {
        // The first piece beyond the read-ahead ones stands for the row in the pool. If its
        // sectors differ from this block's, the row has changed and the pool is cut back; two lost
        // blocks of one row share the pieces.
        const TReadScratch::TCachedPiece& Last = FScratch.Cached[FScratch.Kept];
        if (Last.StartingSector != ABlock.StartingSector || Last.SectorCount != Count) {
            FScratch.Cached.resize(FScratch.Kept);
            FScratch.Pool.Resize(static_cast<int64_t>(FScratch.KeptBytes));
        }
    }
    // The cached pieces stay in place while this block's sources are added (their Bad runs are
    // held by pointer).
    FScratch.Cached.reserve(FScratch.Cached.size() + Pieces.size());
    std::vector<const TRuns*> Bads(Pieces.size(), nullptr);
    std::vector<size_t> Offsets(Pieces.size(), 0);
    std::vector<const uint8_t*> Sources(Pieces.size(), nullptr);
    for (size_t K = 0; K < Pieces.size(); ++K) {
        Sources[K] = Source(*Pieces[K], AReuse, Bads[K]);
        // The pool could not grow, so this block is given up while the others of the request go
        // on.
        if (Sources[K] == nullptr) {
            Lack(APosition, Count);
            return;
        }
        // The pool may move while later sources are read: keep its pieces by offset.
        Offsets[K] = Sources[K] >= FScratch.Pool.data() && Sources[K] < FScratch.Pool.data() + FScratch.Pool.size()
                         ? static_cast<size_t>(Sources[K] - FScratch.Pool.data()) + 1
                         : 0;
    }
    // The stored offset is one higher than the real one, so that 0 can stand for a source in the
    // caller's buffer, whose pointer stays valid.
    for (size_t K = 0; K < Pieces.size(); ++K) {
        if (Offsets[K] > 0)
            Sources[K] = FScratch.Pool.data() + (Offsets[K] - 1);
    }

    // Coefficients, once per row.
    const uint8_t* DataProducts[256] = {};
    const uint8_t* ProductsA = nullptr;
    const uint8_t* ProductsB = nullptr;
    if (UsesQ) {
        const std::vector<uint8_t>& ILog = FRaid.FGaloisILog;
        // The multiplier row of each data source, in the order of the sources, so that the inner
        // loop has no exponents to work out.
        for (size_t K = 0; K < Data.size() && K < 256; ++K)
            DataProducts[K] = FRaid.Products(ILog[static_cast<size_t>(Exponent(ABlock, Data[K]))]);
        const int32_t Ex = Exponent(ABlock, X);
        if (Mode == mQ) {
            // Q less the present data leaves the lost block times 2^Ex, so dividing by that power
            // gives the block back.
            ProductsA = FRaid.Products(static_cast<uint8_t>(FRaid.GaloisDiv(1, ILog[static_cast<size_t>(Ex)])));
        } else {
            // With x and y lost, Pxy = Dx + Dy and Qxy = 2^x Dx + 2^y Dy, where + is XOR. Solved
            // for Dx this is (2^-x Qxy + 2^(y-x) Pxy) / (2^(y-x) + 1); ProductsA and ProductsB
            // multiply by the two factors. For x = 0 and y = 1 the denominator is 2 XOR 1 = 3.
            const int32_t D = (Exponent(ABlock, Y) - Ex + 255) % 255;
            const int32_t Denominator = ILog[static_cast<size_t>(D)] ^ 1;
            // Equal exponents make the two equations dependent, and there is nothing to divide by.
            if (Denominator == 0) {
                Lack(APosition, Count);
                return;
            }
            ProductsA = FRaid.Products(
                static_cast<uint8_t>(FRaid.GaloisDiv(ILog[static_cast<size_t>((255 - Ex) % 255)], Denominator)));
            ProductsB =
                FRaid.Products(static_cast<uint8_t>(FRaid.GaloisDiv(ILog[static_cast<size_t>(D)], Denominator)));
        }
        // The multiplier table has 256 places; a wider row is given up here, before the loop below
        // would index past it.
        if (Data.size() > 256) {
            Lack(APosition, Count);
            return;
        }
    }

    // Segments in which the same sources are readable.
    std::vector<int64_t> Cuts{0, Count};
    // For 8 sectors with one source bad in sectors 2 to 4 the cuts are 0, 2, 4 and 8. The first
    // and last stretch are computed at once, and only the middle one needs another way.
    for (const TRuns* Bad : Bads) {
        for (const TRun& Run : *Bad) {
            Cuts.push_back(std::clamp<int64_t>(Run.Begin, 0, Count));
            Cuts.push_back(std::clamp<int64_t>(Run.End, 0, Count));
        }
    }
    std::sort(Cuts.begin(), Cuts.end());
    Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
    for (size_t C = 0; C + 1 < Cuts.size(); ++C) {
        const int64_t From = Cuts[C];
        const int64_t To = Cuts[C + 1];
        std::vector<int32_t> Failed;
        for (size_t K = 0; K < Pieces.size(); ++K) {
            if (Overlaps(*Bads[K], From, To))
                Failed.push_back(Pieces[K]->DiskIndex);
        }
        if (!Failed.empty()) {
            // The wanted member is already absent in this layout. Adding the failed sources lets a
            // dual-parity level solve the stretch by its other parity, while a single-parity level
            // ends with zeros.
            Recover(AStart + From, To - From, APosition + From, Failed);
            continue;
        }
        const size_t Length = static_cast<size_t>((To - From) * FS);
        const size_t Shift = static_cast<size_t>(From * FS);
        uint8_t* Dest = At(APosition + From);
        std::vector<const uint8_t*> Parts(Sources.size());
        for (size_t K = 0; K < Sources.size(); ++K)
            Parts[K] = Sources[K] + Shift;
        const uint8_t* P = UsesP ? Parts[Data.size()] : nullptr;
        // Q follows P when P is used and takes its place directly after the data when it is not.
        const uint8_t* Q = UsesQ ? Parts[Data.size() + (UsesP ? 1 : 0)] : nullptr;
        if (Mode == mXor) {
            XorBytes(Dest, Parts.data(), Parts.size(), Length);
            continue;
        }
        if (!SetBytesLength(FScratch.Qxy, static_cast<int64_t>(Length)) ||
            (Mode == mTwoLost && !SetBytesLength(FScratch.Pxy, static_cast<int64_t>(Length)))) {
            Lack(APosition + From, To - From);
            continue;
        }
        uint8_t* Qxy = FScratch.Qxy.data();
        // Qxy := Q + the weighted present data; Pxy := P + the present data.
        std::memcpy(Qxy, Q, Length);
        // Adding the weighted present data to Q cancels their share and leaves that of the lost
        // columns.
        for (size_t K = 0; K < Data.size(); ++K)
            MultiplyBytes(Qxy, DataProducts[K], Parts[K], Length, false);
        if (Mode == mQ) {
            for (size_t J = 0; J < Length; ++J)
                Dest[J] = ProductsA[Qxy[J]];
            continue;
        }
        uint8_t* Pxy = FScratch.Pxy.data();
        std::vector<const uint8_t*> PSources(Parts.begin(), Parts.begin() + static_cast<std::ptrdiff_t>(Data.size()));
        // P joins the present data in the XOR, which leaves the sum of the two lost blocks.
        PSources.push_back(P);
        XorBytes(Pxy, PSources.data(), PSources.size(), Length);
        for (size_t J = 0; J < Length; ++J)
            Dest[J] = ProductsA[Qxy[J]] ^ ProductsB[Pxy[J]];
    }
}

// Works in a fixed order: plan the present pieces, add read-ahead sources, read all in one batch,
// read singly what did not arrive, rebuild the absent blocks, and last recover the failed runs.
// The returned count includes sectors that ended as zeros.
int64_t TRaidReader::ReadRange(int64_t AStart, int64_t ACount, int64_t APosition, bool AMapped)
{
    TRaid::TRaidReadBlocks& Blocks = FScratch.Blocks;
    if (!AMapped)
        FRaid.GetReadBlocks(FInfo, AStart, ACount, static_cast<int32_t>(FS), Blocks);
    // Pieces left by an earlier read describe other sectors and perhaps another array; found again
    // by number they would be taken for current data.
    FScratch.Direct.clear();
    FScratch.Cached.clear();
    FScratch.Pool.clear();
    FScratch.Kept = 0;
    FScratch.KeptBytes = 0;
    // First the present members' pieces, straight into the buffer, consecutive pieces of one
    // member in one read; then the pieces to rebuild, which may use them.
    struct TPending
    {
        size_t Block;
        int64_t Start;
        int64_t Position;
    };
    std::vector<TPending> Missing;
    struct TFailed
    {
        int32_t DiskIndex;
        int64_t Start;
        int64_t Position;
        TRuns Bad;
    };
    std::vector<TFailed> Failed;
    int64_t Current = AStart;
    int64_t Position = APosition;
    std::vector<TReadScratch::TPlannedPiece>& Planned = FScratch.Planned;
    Planned.clear();
    for (size_t I = 0; I < Blocks.size();) {
        const TRaidReadBlock& Block = Blocks[I];
        // Blocks of absent members wait until the present ones are read, because their sources are
        // often among those.
        if (!FRaid.IsPresent(Block)) {
            Missing.push_back({I, Current, Position});
            Current += Block.SectorCount;
            Position += Block.SectorCount;
            ++I;
            continue;
        }
        TPiece Piece = PieceOf(Block);
        size_t Next = I + 1;
        // Joins blocks that follow each other both in the request and on the member. The offset
        // has to match too, since blocks of one member may lie in areas with different offsets, as
        // the far copies do.
        while (Next < Blocks.size() && Piece.StartingSector >= 0 && FRaid.IsPresent(Blocks[Next]) &&
               Blocks[Next].DiskIndex == Piece.DiskIndex && Blocks[Next].Offset == Piece.Offset &&
               Blocks[Next].StartingSector == Piece.StartingSector + Piece.SectorCount &&
               Piece.SectorCount + Blocks[Next].SectorCount > 0) {
            Piece.SectorCount += Blocks[Next].SectorCount;
            ++Next;
        }
        const PDriveInfo Member = MemberOf(Piece);
        Planned.push_back({Piece.DiskIndex, Piece.IsParentDrive, Piece.DriveNumber, Piece.Offset, Piece.StartingSector,
                           Piece.SectorCount, Current, Position, Member, ScatteredStart(Piece, Member), false, -1});
        Current += Piece.SectorCount;
        Position += Piece.SectorCount;
        I = Next;
    }
    // Pieces up to this index belong to the request and go into the caller's buffer; those after
    // it are read-ahead sources in the pool.
    const size_t RequestPieces = Planned.size();
    int64_t PoolBytes = 0;
    for (const TPending& Pending : Missing)
        PlanSources(Blocks[Pending.Block], RequestPieces, PoolBytes);
    // Reading ahead is only a gain in speed: without memory for it the sources are dropped from
    // the plan and read row by row. The pool is sized before the batch because the targets point
    // into it.
    if (PoolBytes > 0 && !FScratch.Pool.Resize(PoolBytes)) {
        Planned.resize(RequestPieces);
        FScratch.Pool.clear();
    }
    // The pieces that follow each other on a member (the rows of a stripe) arrive in one request,
    // the requests of all members together; any piece they did not bring whole is read alone.
    ReadScattered();
    for (size_t I = RequestPieces; I < Planned.size(); ++I) {
        // A source that did not arrive gets no entry, so Source reads it itself and learns which
        // sectors are bad.
        if (Planned[I].Read)
            FScratch.Cached.push_back({Planned[I].DiskIndex,
                                       Planned[I].StartingSector,
                                       Planned[I].SectorCount,
                                       static_cast<size_t>(Planned[I].PoolOffset),
                                       {}});
    }
    // From here on Rebuild adds row pieces behind these and cuts back to them.
    FScratch.Kept = FScratch.Cached.size();
    FScratch.KeptBytes = FScratch.Kept > 0 ? FScratch.Pool.size() : 0;
    if (FScratch.Kept == 0)
        FScratch.Pool.clear();
    TRuns Bad;
    for (size_t I = 0; I < RequestPieces; ++I) {
        const TReadScratch::TPlannedPiece& Planned = FScratch.Planned[I];
        if (Planned.StartingSector < 0) {
            // Wholly past the member's data.
            Lack(Planned.Position, Planned.SectorCount);
            continue;
        }
        Bad.clear();
        if (!Planned.Read) {
            const TPiece Piece{Planned.IsParentDrive, Planned.DriveNumber,    Planned.DiskIndex,
                               Planned.Offset,        Planned.StartingSector, Planned.SectorCount};
            ReadPiece(Piece, At(Planned.Position), Bad, false, Planned.Position);
        }
        // Failed pieces are listed with their bad runs, and Source then refuses to use them from
        // the buffer.
        FScratch.Direct.push_back(
            {Planned.DiskIndex, Planned.StartingSector, Planned.SectorCount, Planned.Position, Bad});
        if (!Bad.empty())
            Failed.push_back({Planned.DiskIndex, Planned.Current, Planned.Position, Bad});
    }
    const int64_t Mapped = Current - AStart;
    if (!Missing.empty()) {
        // Source searches this list by halves, so it must be sorted before the first rebuild.
        std::sort(FScratch.Direct.begin(), FScratch.Direct.end(),
                  [](const TReadScratch::TDirectPiece& A, const TReadScratch::TDirectPiece& B) {
                      return A.DiskIndex < B.DiskIndex ||
                             (A.DiskIndex == B.DiskIndex && A.StartingSector < B.StartingSector);
                  });
        for (const TPending& Pending : Missing)
            Rebuild(Blocks[Pending.Block], Pending.Start, Pending.Position, true);
    }
    // Done last, one run at a time, with the failing member excluded. On a level without
    // redundancy the range then maps to an absent member without sources and is reported as
    // lacking.
    for (const TFailed& Piece : Failed) {
        for (const TRun& Run : Piece.Bad)
            Recover(Piece.Start + Run.Begin, Run.End - Run.Begin, Piece.Position + Run.Begin, {Piece.DiskIndex});
    }
    return Mapped;
}

// The result is the number of mapped bytes, and it includes sectors that could not be read and
// were zeroed. A positive result therefore does not mean complete data: the status, or
// LastDriveNil, tells that.
int32_t TRaid::ReadSectors(PDriveInfo DriveInfo, const TRaidInfo& RaidInfo, int64_t StartingSector, int64_t SectorCount,
                           void* Buffer, int32_t BytesPerSector, TReadStatus* AStatus)
{
    TReadStatus Local;
    TReadStatus& Status = AStatus != nullptr ? *AStatus : Local;
    Status.Clear();
    // Set to the bad case first, so that each early return leaves the right answer.
    LastReadLackedData = true;
    try {
        TArrayReadNesting Nesting;
        const int64_t S = BytesPerSector > 0 ? BytesPerSector : 512;
        int64_t Bytes = 0;
        // The depth limit stops arrays that contain themselves, and the size limit keeps the
        // result within 32 bits.
        if (Buffer == nullptr || SectorCount < 0 || ArrayReadDepth > cMaxArrayReadDepth ||
            __builtin_mul_overflow(SectorCount, S, &Bytes) || Bytes >= cMaxArrayReadBytes) {
            Status.AddUnreadable(StartingSector, SectorCount);
            return 0;
        }
        const size_t Depth = static_cast<size_t>(ArrayReadDepth - 1);
        if (ScratchByDepth.size() <= Depth)
            ScratchByDepth.resize(Depth + 1);
        if (!ScratchByDepth[Depth])
            ScratchByDepth[Depth] = std::make_unique<TReadScratch>();
        TReadScratch& Scratch = *ScratchByDepth[Depth];
        // Mapped here rather than in the reader, so that a layout without any map fails before a
        // reader is made; ReadRange is told that the blocks are ready.
        GetReadBlocks(RaidInfo, StartingSector, SectorCount, static_cast<int32_t>(S), Scratch.Blocks);
        if (Scratch.Blocks.empty()) {
            Status.AddUnreadable(StartingSector, SectorCount);
            return 0;
        }
        uint8_t* Bytes8 = static_cast<uint8_t*>(Buffer);
        TRaidReader::TOutcome Outcome;
        TRaidReader Reader(*this, DriveInfo, RaidInfo, S, Bytes8, Scratch, Outcome, {}, 0);
        const int64_t Mapped =
            std::clamp<int64_t>(Reader.ReadRange(StartingSector, SectorCount, 0, true), 0, SectorCount);
        if (Mapped < SectorCount) {
            std::memset(Bytes8 + Mapped * S, 0, static_cast<size_t>((SectorCount - Mapped) * S));
            Outcome.Lacking.push_back({Mapped, SectorCount});
        }
        // The bytes 01 02 03 04 become 04 03 02 01. This is done on the finished array data, after
        // the rebuild, so the members are combined in the order in which they store their bytes.
        if (RaidInfo.ByteOrder == rbo4ByteReverse) {
            const int64_t Length = Mapped * S;
            for (int64_t J = 0; J + 4 <= Length; J += 4) {
                uint32_t Word = 0;
                std::memcpy(&Word, Bytes8 + J, 4);
                Word = __builtin_bswap32(Word);
                std::memcpy(Bytes8 + J, &Word, 4);
            }
        }
        // Rebuilds and recoveries record their gaps out of order, so the list is sorted before it
        // goes into the status.
        std::sort(Outcome.Lacking.begin(), Outcome.Lacking.end(),
                  [](const TRun& A, const TRun& B) { return A.Begin < B.Begin; });
        for (const TRun& Run : Outcome.Lacking)
            Status.AddUnreadable(StartingSector + Run.Begin, Run.End - Run.Begin);
        // Written after all member reads: a member that is an array itself sets the same flag on
        // this thread, and the outermost read must have the last word.
        LastReadLackedData = !Outcome.Lacking.empty();
        return static_cast<int32_t>(Mapped * S);
    } catch (...) {
        Status.Clear();
        // After a fault it is not known how much of the buffer is valid, so the whole request is
        // reported unreadable.
        Status.AddUnreadable(StartingSector, SectorCount);
        LastReadLackedData = true;
        return 0;
    }
}

int32_t TRaid::ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                           TReadStatus* AStatus)
{
    try {
        if (DriveInfo == nullptr) {
            if (AStatus != nullptr) {
                AStatus->Clear();
                AStatus->AddUnreadable(StartingSector, SectorCount);
            }
            LastReadLackedData = true;
            return 0;
        }
        // Array sectors have the size of the array drive's own sectors, which may differ from
        // those of its members.
        const int32_t BytesPerSector = Drives != nullptr
                                           ? Drives->GetBytesPerSector(DriveInfo)
                                           : (DriveInfo->BytesPerSector > 0 ? DriveInfo->BytesPerSector : 512);
        return ReadSectors(DriveInfo, DriveInfo->RaidInfo, StartingSector, SectorCount, Buffer, BytesPerSector,
                           AStatus);
    } catch (...) {
        LastReadLackedData = true;
        return 0;
    }
}

bool TRaid::LastDriveNil() const
{
    // Answers for this thread's latest array read, so it has to be asked before the thread starts
    // another one.
    return LastReadLackedData;
}

void TRaid::SetThreadMemberRead(const TMemberRead* AMemberRead)
{
    // Holds for the calling thread until it is changed; passing nullptr brings back the normal
    // member reads.
    ThreadMemberRead = AMemberRead;
}

void TRaid::XorBytes(uint8_t* ADest, const uint8_t* const* ASources, size_t ACount, size_t ALength)
{
    ::XorBytes(ADest, ASources, ACount, ALength);
}

void TRaid::XorBytesPortable(uint8_t* ADest, const uint8_t* const* ASources, size_t ACount, size_t ALength)
{
    // The same loop without the processor-specific variants, so both functions give equal bytes
    // for equal input.
    XorBytesInline(ADest, ASources, ACount, ALength);
}

int32_t TRaid::GaloisMult(int32_t a, int32_t b) const
{
    if (a <= 0 || b <= 0 || a > 255 || b > 255 || FGaloisLog.size() < 256 || FGaloisILog.size() < 256)
        return 0;
    // Multiplies by adding logarithms: 2 times 128 has the logarithms 1 and 7, and power 8 is 29.
    // Zero has none and is answered above with 0, as are values outside a byte.
    return FGaloisILog[(FGaloisLog[static_cast<size_t>(a)] + FGaloisLog[static_cast<size_t>(b)]) % 255];
}

int32_t TRaid::GaloisDiv(int32_t a, int32_t b) const
{
    if (a == 0)
        return 0;
    // -1 marks a division by zero and is no field element, so a caller has to exclude a zero
    // divisor before it narrows the result to a byte.
    if (b == 0)
        return -1;
    if (a < 0 || b < 0 || a > 255 || b > 255 || FGaloisLog.size() < 256 || FGaloisILog.size() < 256)
        return 0;
    // Adding 255 keeps the difference of the logarithms from going below 0 before the remainder is
    // taken.
    return FGaloisILog[(FGaloisLog[static_cast<size_t>(a)] + 255 - FGaloisLog[static_cast<size_t>(b)]) % 255];
}

// ---------------------------------------------------------------------------------------------
// Deletion of member drives
// ---------------------------------------------------------------------------------------------

void TRaid::DriveDeleted(int32_t ADriveNumber, std::vector<int32_t>& AUpdatedNumbers)
try {
    if (Drives == nullptr)
        return;
    for (size_t I = 0; I < Drives->List.size(); ++I) {
        const int32_t Holder = static_cast<int32_t>(I);
        // The drive being deleted takes its own layout with it, so its member numbers need no
        // update.
        if (Holder == ADriveNumber)
            continue;
        for (TRaidDisk& Disk : Drives->List[I].RaidInfo.Disks) {
            // A holder is reported when its current layout changes; renumbering the default layout
            // below reports nothing.
            if (RenumberDriveReference(Disk.DriveNumber, ADriveNumber))
                AddUpdatedNumber(AUpdatedNumbers, Holder, ADriveNumber);
        }
        // The defaults are what the drive returns to: they name the same members.
        for (TRaidDisk& Disk : Drives->List[I].DefaultRaidInfo.Disks)
            RenumberDriveReference(Disk.DriveNumber, ADriveNumber);
    }
} catch (...) {
}

bool TRaid::CanDriveBeDeleted(int32_t ADriveNumber) const
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    const TRaidDisks& Disks = Drives->List[static_cast<size_t>(ADriveNumber)].RaidInfo.Disks;
    // An empty member list passes too, so a drive that is no array can be deleted.
    return std::all_of(Disks.begin(), Disks.end(), [](const TRaidDisk& ADisk) { return ADisk.DriveNumber == -1; });
} catch (...) {
    return false;
}

// Builds a drive record for a layout that is not in the drive list, so that its volumes can be
// looked for before the array is added. The record is not registered anywhere.
TDriveInfo TRaid::GetRaidPhysical(const TRaidInfo& ARaidInfo) const
{
    TDriveInfo Drive;
    try {
        Drive.Caption = GetType(ARaidInfo.RaidType, true, false);
        Drive.Drive = Drive.Caption;
        Drive.DriveTypes = {dtPhysical, dtRaid};
        Drive.DriveIcon = StandardIcons.DiskNormal;
        Drive.FirstSector = 0;
        Drive.BytesPerSector = ARaidInfo.BytesPerSector > 0 ? ARaidInfo.BytesPerSector : 512;
        // A size found in the metadata comes before the computed one; the remainder below one
        // sector is cut off.
        const int64_t Size = ARaidInfo.Size > 0 ? ARaidInfo.Size : GetSize(ARaidInfo);
        Drive.SectorsCount = Size > 0 ? Size / Drive.BytesPerSector : 0;
        Drive.RaidInfo = ARaidInfo;
        // The default fields get the same values as the current ones, so returning the drive to
        // its defaults changes nothing.
        Drive.DefaultRaidInfo = ARaidInfo;
        Drive.DefaultFirstSector = 0;
        Drive.DefaultBytesPerSector = Drive.BytesPerSector;
        Drive.DefaultSectorsCount = Drive.SectorsCount;
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Drive;
}

// ---------------------------------------------------------------------------------------------
// Array and volume drives
// ---------------------------------------------------------------------------------------------

namespace {

// A volume probe reads this many sectors: every file system's superblock lies within them.
constexpr int64_t cProbeSectors = 136;
// Volumes smaller than this are not listed.
constexpr int64_t cMinimumVolumeBytes = 8388608;
// A VMFS volume's header lies 1 MiB after the start of its partition.
constexpr int64_t cVMFSHeaderDistance = 1048576;

bool HasVisibleCharacter(const std::string& AText)
{
    // The cast to unsigned makes bytes from 128 up count as visible; as negative chars they would
    // be less than a space, and a name in a non-Latin script would seem empty.
    return std::any_of(AText.begin(), AText.end(), [](char AChar) { return static_cast<uint8_t>(AChar) > ' '; });
}

} // namespace

void TRaid::ClearReadBlock(TRaidReadBlock& ABlock)
{
    ABlock.Reset();
}

bool TRaid::AddSubDrive(PDriveInfo AParentDrive, int64_t AOffset, int64_t ASize, TDrivesInfo& AResult,
                        bool IfPartitionOnly, const std::string& ACaption)
try {
    if (AParentDrive == nullptr || Drives == nullptr || General == nullptr || AOffset < 0 || ASize <= 0)
        return false;
    const int64_t S = Drives->GetBytesPerSector(AParentDrive);
    int64_t Bytes = 0;
    // With 512-byte sectors the limit of 8 MiB is 16384 sectors.
    if (S <= 0 || __builtin_mul_overflow(ASize, S, &Bytes) || Bytes < cMinimumVolumeBytes)
        return false;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, cProbeSectors * S))
        return false;
    // Through the parent's own layer (an array, Storage Spaces, a virtual disk), as every read.
    const auto Probe = [&](int64_t ASector) {
        // Cleared before each probe, so that a failed read is not judged by the sectors of the
        // probe before it.
        std::fill(Buffer.begin(), Buffer.end(), uint8_t(0));
        General->ReadSectors(AParentDrive, AParentDrive->FirstSector + ASector, cProbeSectors, Buffer.data(), true);
        TFileSystem Found = fsUnknown;
        if (!Drives->IsPartition(Buffer, 0, static_cast<int32_t>(S), Found, true, TFileSystems()))
            return fsUnknown;
        return Found;
    };
    TFileSystem FileSystem = Probe(AOffset);
    // The second probe, 2048 sectors further on for 512-byte sectors, counts only when it finds
    // VMFS. Any other file system there would belong to something inside the range, not to the
    // volume itself.
    if (FileSystem == fsUnknown && Probe(AOffset + cVMFSHeaderDistance / S) != fsVMFS)
        FileSystem = fsUnknown;
    else if (FileSystem == fsUnknown)
        FileSystem = fsVMFS;
    // A guessed range is worth listing only with a known file system, while an entry of a
    // partition table is listed even without one.
    if (FileSystem == fsUnknown && IfPartitionOnly)
        return false;

    AResult.emplace_back();
    TDriveInfo& Drive = AResult.back();
    Drives->ClearInfo(Drive);
    // A volume without a readable name is numbered by its place in the list, from 0; the record
    // was added just before, hence the minus one.
    Drive.Caption =
        HasVisibleCharacter(ACaption) ? ACaption : FormatText(Lang::e_Drives[21], {std::to_string(AResult.size() - 1)});
    Drive.DriveTypes = {dtVolume, dtRaid};
    Drive.FileSystem = FileSystem;
    Drive.DriveIcon = StandardIcons.DiskNormal;
    Drive.FirstSector = AOffset;
    Drive.BytesPerSector = AParentDrive->BytesPerSector;
    Drive.SectorsCount = ASize;
    // The volume carries a copy of the array's layout, so it can be read without its parent's
    // record. Its state is set to unknown and not taken over.
    Drive.RaidInfo = AParentDrive->RaidInfo;
    Drive.RaidInfo.Status = rsUnknown;
    Drives->SetDefaultInfo(Drive);
    return true;
} catch (...) {
    return false;
}

// Tries three sources in turn: the array's partition table, then a table that describes a single
// member, and last a file system over the whole array. Each later step runs only when nothing was
// found before.
TDrivesInfo TRaid::FindDrives(PDriveInfo ADriveInfo, bool AddUnallocatedSpaceToEmptyDisk)
{
    TDrivesInfo Result;
    try {
        if (ADriveInfo == nullptr || Drives == nullptr || PartitionsInfo == nullptr)
            return Result;
        const int64_t D = ADriveInfo->SectorsCount;
        const int64_t N = static_cast<int64_t>(ADriveInfo->RaidInfo.Disks.size());
        bool Found = false;
        for (const TVolume& Volume : PartitionsInfo->GetVolumes(ADriveInfo)) {
            const int64_t Start = static_cast<int64_t>(std::min<uint64_t>(Volume.StartingSector, INT64_MAX));
            // A volume that starts at sector 0 is the whole array, so the array's size is used
            // rather than the one the table gives.
            const int64_t Size =
                Start == 0 ? D : static_cast<int64_t>(std::min<uint64_t>(Volume.SectorCount, INT64_MAX));
            // The call stands before the "or", so it is made for each volume even after one was
            // found.
            Found = AddSubDrive(ADriveInfo, Start, Size, Result, false, Volume.Caption) || Found;
            ProcessMessages(false);
        }
        const TRaidType Type = ADriveInfo->RaidInfo.RaidType;
        if (!Found && (Type == rt0 || Type == rt5)) {
            // A partition table that only its first member shows describes the member: the array's
            // volumes lie at the member's positions times the data members of a row.
            const int64_t Factor = Type == rt0 ? N : N - 1;
            TDriveInfo Copy = *ADriveInfo;
            // Treated as a mirror, the array reads straight from its first present member, which
            // shows the partition table as that member holds it.
            Copy.RaidInfo.RaidType = rt1;
            for (const TVolume& Volume : PartitionsInfo->GetVolumes(&Copy)) {
                int64_t Start = 0, Size = 0;
                if (Factor <= 0 || Volume.StartingSector > uint64_t(INT64_MAX) ||
                    Volume.SectorCount > uint64_t(INT64_MAX) ||
                    __builtin_mul_overflow(static_cast<int64_t>(Volume.StartingSector), Factor, &Start) ||
                    __builtin_mul_overflow(static_cast<int64_t>(Volume.SectorCount), Factor, &Size))
                    continue;
                // For RAID 5 over 4 members the factor is 3, so a start at member sector 2048
                // becomes array sector 6144. A start of 0 again means the whole array.
                if (Start == 0)
                    Size = D;
                Found = AddSubDrive(ADriveInfo, Start, Size, Result, false, std::string()) || Found;
                ProcessMessages(false);
            }
        }
        if (!Found)
            Found = AddSubDrive(ADriveInfo, 0, D, Result, true, std::string());
        // An array without volumes shows its unallocated space only when the caller asks for it.
        if (Found || AddUnallocatedSpaceToEmptyDisk)
            Drives->AddUnallocatedSpaces(ADriveInfo, Result);
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

TDrivesInfo TRaid::FindDrives(const TRaidInfo& ARaidInfo, bool AddUnallocatedSpaceToEmptyDisk)
try {
    TDriveInfo Drive = GetRaidPhysical(ARaidInfo);
    return FindDrives(&Drive, AddUnallocatedSpaceToEmptyDisk);
} catch (...) {
    return {};
}

int32_t TRaid::AddRaid(const TRaidFound& ARaid, TDrives& ADrives, bool CanAddToTreeView)
try {
    // The physical drive comes first, because each volume is created under its number.
    const int32_t Result = ADrives.CreateRaidPhysical(ARaid.Info, CanAddToTreeView);
    int32_t DiskNumber = 0;
    for (const TDriveInfo& Volume : ARaid.Drives) {
        // A copy, since the found array is constant and CreateRaidVolume gets a record it may
        // change.
        TDriveInfo Record = Volume;
        ADrives.CreateRaidVolume(Record, Result, DiskNumber, CanAddToTreeView);
        ProcessMessages(false);
    }
    return Result;
} catch (...) {
    return -1;
}

int32_t TRaid::AddRaid(const TRaidFound& ARaid)
try {
    return Drives != nullptr ? AddRaid(ARaid, *Drives, true) : -1;
} catch (...) {
    return -1;
}

// Adds the arrays as one update and returns the number of the first one added, or -1. The handlers
// and the closing steps stand in separate try blocks, so a fault in one part does not skip the
// next.
int32_t TRaid::AddRaids(const TRaidsFound& ARaids)
{
    int32_t Result = -1;
    try {
        if (OnBeforeAddRaids)
            OnBeforeAddRaids();
    } catch (...) {
    }
    try {
        // Cleared again in the last block, which also runs after a fault while adding; otherwise
        // the list would stay in its updating state.
        if (Drives != nullptr)
            Drives->IsUpdating = true;
        SetEngineCursor(true);
        for (const TRaidFound& Found : ARaids) {
            const int32_t Number = AddRaid(Found);
            if (Number >= 0 && Result < 0)
                Result = Number;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    try {
        SetEngineCursor(false);
        if (Drives != nullptr)
            Drives->IsUpdating = false;
        if (OnRaidsAdded)
            OnRaidsAdded(Result);
    } catch (...) {
    }
    return Result;
}

std::string TRaid::GetDriveCaption(const TDriveInfo& ADriveInfo, int32_t AFilesInRoot) const
{
    std::string Result = ADriveInfo.Caption;
    try {
        int64_t Bytes = 0;
        // A byte count that does not fit is shown as size 0.
        if (__builtin_mul_overflow(ADriveInfo.SectorsCount, int64_t(ADriveInfo.BytesPerSector), &Bytes))
            Bytes = 0;
        const std::string Size = GetSizeCaption(Bytes, 0);
        std::string Name = ADriveInfo.Caption;
        std::string Detail = FormatText(Lang::e_Drives[43], {Size});
        if (ADriveInfo.FileSystem != fsUnknown) {
            Name = TrimText(FormatText(
                "%s %s", {ADriveInfo.Caption, TDrives::GetSystemNameBySystem(ADriveInfo.FileSystem, false)}));
            // A negative file count means that the root was not read; the size then stands alone.
            if (AFilesInRoot >= 0)
                Detail = FormatText(Lang::e_Raid[15], {Size, FormatNumber(AFilesInRoot)});
        }
        Result = FormatText("%s (%s)", {Name, Detail});
    } catch (...) {
    }
    return Result;
}

TFileArray TRaid::FindRootFiles(PDriveInfo ADriveInfo)
{
    TFileArray Result;
    try {
        if (ADriveInfo == nullptr || General == nullptr)
            return Result;
        General->GetFiles(ADriveInfo, Result, true, nullptr);
        for (TFile& Entry : Result) {
            TFileInfo& Info = Entry.FileInfo;
            // Asked first, so that the recycle bin keeps its own icon although it is a folder.
            if (Files != nullptr && Files->IsRecycleBin(Entry, -8)) {
                Info.IconIndex = StandardIcons.RecycleBin;
            } else if (!Info.blnFolder) {
                Info.IconIndex = OnGetFileIcon ? OnGetFileIcon(Info.strName, Info.blnDeleted) : -1;
            } else {
                const int32_t Icon = Info.IconIndex;
                // A folder keeps an icon that is already one of the special ones; anything else,
                // including no icon, becomes a normal or deleted folder.
                const bool Kept = Icon >= 0 && Icon <= 255 &&
                                  (Icon == StandardIcons.RecycleBin || Icon == StandardIcons.DiskNormal ||
                                   Icon == StandardIcons.DiskDeleted);
                if (!Kept)
                    Info.IconIndex = Info.blnDeleted ? StandardIcons.FolderDeleted : StandardIcons.FolderNormal;
            }
        }
        // Appends the volume name unless the caption already contains it, so calling this twice
        // for one drive does not repeat the name. It comes after GetFiles, which may be what fills
        // the name in.
        if (!ADriveInfo->VolumeName.empty() && ADriveInfo->Caption.find(ADriveInfo->VolumeName) == std::string::npos)
            ADriveInfo->Caption = FormatText("%s (%s)", {ADriveInfo->Caption, ADriveInfo->VolumeName});
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}
