/*
 * Tests the RAID layout search of Raid: which levels, member orders and layouts it tries, how it
 * scores them from files, and what it reports and when. One group of tests swaps the scoring of a
 * variant for a table of scores, so counts, nesting and reporting rules can be checked without
 * data. A second group lets the scoring run but feeds it made-up volumes, listings and file heads.
 * The last group registers image files as drives and searches them with no search hooks set. The
 * tests share Raid, Drives and the flag ContinueAnalyse, which has to be true before a search
 * because a cleared flag ends it and even keeps member orders from being made.
 */
#include "e_uRaid.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaidAutodetect.h"
#include "uRaidConfigs.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A drive number of -1 stands for a missing member. Fields other than these three keep their
// defaults, so a test that needs IsParentDrive sets it on the result.
TRaidDisk Member(int32_t ADriveNumber, int64_t ASize = 0, int64_t AOffset = 0)
{
    TRaidDisk Disk;
    Disk.DriveNumber = ADriveNumber;
    Disk.Size = ASize;
    Disk.Offset = AOffset;
    return Disk;
}

// Members that are drives 0 .. ACount - 1.
TRaidDisks Members(int32_t ACount, int64_t ASize = 0)
{
    TRaidDisks Result;
    for (int32_t I = 0; I < ACount; ++I)
        Result.push_back(Member(I, ASize));
    return Result;
}

// The search multiplies the lists of a row with the member orders, so TotalVariants can be worked
// out by hand. The single byte order and the default single sector size each contribute a factor
// of 1. RotateParity keeps its default here and is set on the result where a test needs it.
TRaidVendorType Row(TRaidType AType, TRaidBlockOrders AOrders, std::vector<int32_t> ABlockSizes,
                    std::vector<int32_t> ABytesPerSector = {512})
{
    TRaidVendorType Row;
    Row.RaidType = AType;
    Row.BlockOrders = AOrders;
    Row.BlockSizes = std::move(ABlockSizes);
    Row.BytesPerSector = std::move(ABytesPerSector);
    Row.ByteOrders = {rboStandard};
    return Row;
}

// The numbers are positions in the list of members given to GetDiskOrders, not drive numbers:
// "2-0-1" puts the third given member first.
std::string OrderText(const TDiskOrders& AOrders, size_t AIndex)
{
    std::string Result;
    for (int32_t J = 0; J < AOrders.Width; ++J)
        Result += (J > 0 ? "-" : "") + std::to_string(AOrders.Order(AIndex)[J]);
    return Result;
}

std::vector<std::string> OrderTexts(const TDiskOrders& AOrders)
{
    std::vector<std::string> Result;
    for (size_t I = 0; I < AOrders.Count(); ++I)
        Result.push_back(OrderText(AOrders, I));
    return Result;
}

// Joining the orders into one text makes a comparison cover their sequence as well as their
// content, and a failure prints both lists whole.
std::string Join(const std::vector<std::string>& AParts)
{
    std::string Result;
    for (const std::string& Part : AParts)
        Result += (Result.empty() ? "" : " ") + Part;
    return Result;
}

// One report of a search, as the receiver saw it.
struct TReport
{
    double Recoverability = 0;
    bool CanShow = false;
    TRaidStatus Status = rsUnknown;
    size_t Entries = 0;
};

// The pump runs at every call: the clock moves on by more than the pump's interval each time.
class RaidSearchTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // A drive number is an index into this list. 64 entries cover the numbers the tests make
        // up, the highest being 44, and drives that a test adds itself start at 64.
        Drives->List.resize(64);
        SetPumpClock([this] { return FClock += 100; });
        // The count goes up before OnPump runs, so a callback that compares Pumps with n acts
        // during the n-th pump, counted from 1.
        SetProcessMessagesHook([this] {
            ++Pumps;
            if (OnPump)
                OnPump();
        });
        // The flag is global and several tests clear it to cancel a search, so it is set again
        // before each test.
        ContinueAnalyse = true;
    }
    // The clock and the pump hook hold a pointer to this fixture and outlive it unless removed, so
    // they go before the fixture is destroyed. The search hooks are reset as a whole for the same
    // reason.
    void TearDown() override
    {
        SetProcessMessagesHook(nullptr);
        SetPumpClock(nullptr);
        Raid->FindRaidsHooks = {};
        TEngineTest::TearDown();
    }

    // Runs a search whose every variant scores AScores[variant number] (0 for those beyond).
    std::vector<TReport> Search(const TRaidVendorTypes& ARows, const TRaidDisks& ADisks,
                                const std::vector<double>& AScores, bool ADetectOrder = false)
    {
        // While a variant is scored, CurrentVariant still holds the number of variants finished
        // before it, so the first call reads AScores[0]. The lambda refers to AScores and is
        // therefore meant for this call alone; the next Search sets its own.
        Raid->FindRaidsHooks.ScoreVariant = [&](TRaidFoundInfo& ACandidate, TRaidsFound& AFound) {
            const size_t Variant = static_cast<size_t>(Raid->FindRaidsInfo().CurrentVariant);
            Layouts.push_back(ACandidate.Info);
            ACandidate.Recoverability = Variant < AScores.size() ? AScores[Variant] : 0;
            // The entry receives the layout but no score. The Recoverability, CanShow and Status
            // that show up in a report are therefore filled in by the search, which is what the
            // tests want to see.
            TRaidFound Entry;
            Entry.Info = ACandidate.Info;
            AFound.push_back(Entry);
            // A variant with score 0 counts as tried but gives nothing to report.
            return ACandidate.Recoverability > 0;
        };
        std::vector<TReport> Reports;
        Raid->FindRaids(
            ARows, ADisks, 0, ADetectOrder,
            [&](const TRaidsFound& AFound) {
                Reports.push_back({AFound[0].Recoverability, AFound[0].CanShow, AFound[0].Info.Status, AFound.size()});
            },
            [&](double APosition) { Positions.push_back(APosition); });
        return Reports;
    }

    int64_t FClock = 0;
    int32_t Pumps = 0;
    std::function<void()> OnPump;
    // Layouts and Positions grow over the Search calls of one test, so a test that searches
    // repeatedly and reads Layouts by index has to clear it in between.
    std::vector<TRaidInfo> Layouts;
    std::vector<double> Positions;
};

TEST_F(RaidSearchTest, AutomaticSearchLevelsByMemberCount)
{
    // The levels tried depend on the member count: rt6 and rt10 appear at four members, while rt1
    // is tried for two and three but no longer for four.
    const std::map<int32_t, TRaidTypes> Want{
        {2, {rt1, rt0, rtJbod, rtUnraid}},
        {3, {rt5, rt1, rt0, rt1e, rtJbod, rt4, rtUnraid}},
        {4, {rt5, rt0, rt10, rt6, rt1e, rt5ee, rtJbod, rt01, rt4, rt5e, rtUnraid, rtUnraidDP}},
    };
    for (const auto& [Count, Levels] : Want) {
        SCOPED_TRACE(Count);
        EXPECT_EQ(Raid->FindRaidsGetRaidVariants(rtAuto, Members(Count)), Levels);
    }
    // A level named by the user is taken as it is, even where the automatic list for that count
    // lacks it, as with rt6 for two members.
    EXPECT_EQ(Raid->FindRaidsGetRaidVariants(rt6, Members(2)), TRaidTypes{rt6});
}

TEST_F(RaidSearchTest, DiskOrdersAndTheirEquivalence)
{
    // Set to the opposite of what is expected, so the check below also proves that GetDiskOrders
    // writes it.
    bool Incomplete = true;
    const TDiskOrders Five = Raid->GetDiskOrders(rt5, 3, Members(3), true, Incomplete);
    // The sequence matters, since the search numbers its variants by it. The first positions
    // change fastest: the given order comes first, then its first two members swapped, and the
    // full reversal comes last.
    EXPECT_EQ(Join(OrderTexts(Five)), "0-1-2 1-0-2 0-2-1 2-0-1 1-2-0 2-1-0");
    EXPECT_FALSE(Incomplete);
    EXPECT_EQ(Join(OrderTexts(Raid->GetDiskOrders(rt5, 3, Members(3), false, Incomplete))), "0-1-2");

    struct TCase
    {
        const char* Name;
        TRaidType Type;
        int32_t Width;
        TRaidDisks Disks;
        const char* Want;
    };
    // Orders that read the same form one class, and the first order of a class is kept. A mirror
    // is known by its first present member: drives 4 and 7 give two classes, but 4 beside a
    // missing member reads as 4 either way, which leaves one.
    const std::vector<TCase> Cases{
        {"mirror of two drives", rt1, 2, {Member(4), Member(7)}, "0-1 1-0"},
        {"mirror with a missing member", rt1, 2, {Member(4), Member(-1)}, "0-1"},
        // The parity member first, the data members in any order: one class per first member.
        {"unraid", rtUnraid, 3, {Member(4), Member(5), Member(6)}, "0-1-2 1-0-2 2-0-1"},
        // Two missing members swapped read the same.
        {"raid 5 missing two", rt5, 4, {Member(1), Member(2), Member(-1), Member(-1)}, ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TDiskOrders Orders = Raid->GetDiskOrders(Case.Type, Case.Width, Case.Disks, true, Incomplete);
        // Four members have 24 permutations, and swapping the two missing ones changes nothing, so
        // 12 remain. That case is checked by its count alone.
        if (std::string(Case.Want).empty())
            EXPECT_EQ(Orders.Count(), 12u) << Join(OrderTexts(Orders));
        else
            EXPECT_EQ(Join(OrderTexts(Orders)), Case.Want);
    }
}

// The hash classes agree with the pairwise rule (each order against every earlier kept one) for
// every level, with missing members and a parent drive among them.
TEST_F(RaidSearchTest, DeduplicationKeepsThePairwiseClasses)
{
    // Two missing members that cannot be told apart, a parent drive and two plain drives give the
    // levels different reasons to treat orders as equal.
    TRaidDisks Disks{Member(3), Member(-1), Member(12), Member(2), Member(-1)};
    Disks[3].IsParentDrive = true;
    for (const TRaidType Type : {rt1, rt01, rt10, rtUnraid, rtUnraidDP, rtJbod, rt5, rt1e}) {
        SCOPED_TRACE(Raid->GetType(Type, false, false));
        // The width is the size of a group, not the number of members. With five members a width
        // of 2 also covers a member left over after the full groups.
        for (const int32_t Width : {2, 5}) {
            bool Incomplete = false;
            TDiskOrders All;
            All.Width = 5;
            {
                TRaidDisks Plain = Disks;
                // Distinct members: no deduplication, every permutation.
                for (size_t I = 0; I < Plain.size(); ++I)
                    Plain[I] = Member(static_cast<int32_t>(40 + I));
                All = Raid->GetDiskOrders(rt0, Width, Plain, true, Incomplete);
            }
            // 5! = 120. The expected lists below are built from these, so a shortened list here
            // would make the comparison meaningless.
            ASSERT_EQ(All.Count(), 120u);
            std::vector<TRaidDiskNumbers> Kept;
            std::vector<std::string> Want;
            for (size_t I = 0; I < All.Count(); ++I) {
                TRaidDisks Ordered;
                for (int32_t J = 0; J < 5; ++J)
                    Ordered.push_back(Disks[All.Order(I)[J]]);
                // An order is translated into the members it puts at each position and reduced to
                // those the level really reads. Two orders are equal when these reductions are.
                const TRaidDiskNumbers Effective = Raid->GetEffectiveMembers(Type, Width, Ordered);
                if (std::find(Kept.begin(), Kept.end(), Effective) == Kept.end()) {
                    // Keeping the first order of each class, in the sequence of All, reproduces
                    // the sequence expected from GetDiskOrders and not just the same set.
                    Kept.push_back(Effective);
                    Want.push_back(OrderText(All, I));
                }
            }
            EXPECT_EQ(Join(OrderTexts(Raid->GetDiskOrders(Type, Width, Disks, true, Incomplete))), Join(Want));
        }
    }
}

TEST_F(RaidSearchTest, NineMembersUnderMirrorAndUnraid)
{
    const TRaidDisks Disks = Members(9);
    for (const TRaidType Type : {rt1, rtUnraid}) {
        SCOPED_TRACE(Raid->GetType(Type, false, false));
        bool Incomplete = true;
        const TDiskOrders Orders = Raid->GetDiskOrders(Type, 9, Disks, true, Incomplete);
        // The 9! = 362,880 permutations stay below the limit of 1,000,000 orders, so the classes
        // are complete.
        EXPECT_FALSE(Incomplete);
        // One class per first member: the mirror reads it alone, Unraid sorts the rest.
        ASSERT_EQ(Orders.Count(), 9u);
        std::set<int32_t> Firsts;
        for (size_t I = 0; I < Orders.Count(); ++I)
            Firsts.insert(Orders.Order(I)[0]);
        EXPECT_EQ(Firsts.size(), 9u);
        EXPECT_EQ(OrderText(Orders, 0), "0-1-2-3-4-5-6-7-8");
    }
}

TEST_F(RaidSearchTest, EffectiveMembersOfRaid10)
{
    // Groups of two: the first present member of each.
    const TRaidDisks Disks{Member(5), Member(6), Member(-1), Member(8)};
    // The first group reads drive 5 and ignores 6; the second skips its missing member and reads
    // 8.
    EXPECT_EQ(Raid->GetEffectiveMembers(rt10, 2, Disks), (TRaidDiskNumbers{{false, 5}, {false, 8}}));
    const TRaidDisks None{Member(-1), Member(-1), Member(7), Member(8)};
    // A group without a present member keeps its place as -1, so the second group's drive 7 does
    // not move up into the first position.
    EXPECT_EQ(Raid->GetEffectiveMembers(rt10, 2, None), (TRaidDiskNumbers{{false, -1}, {false, 7}}));
}

TEST_F(RaidSearchTest, ScoresFromTheFileCounters)
{
    struct TCase
    {
        int64_t GeneralTotal, GeneralFailed, SignaturesTotal, SignaturesFailed;
        double Want;
    };
    // The score is one minus the share of failures. With 100 signature files that is 1 - 10/100 =
    // 0.9. With 20 the general test decides: 1 - 90/300 + 0.1 = 0.8, and 1 - 9/10 + 0.1 = 0.2.
    // Without failures the sum of 1.1 is cut to 1, and with nothing counted the score is 0 instead
    // of a division by zero.
    const std::vector<TCase> Cases{
        {300, 10, 100, 10, 0.9},                     // signatures decide
        {300, 90, 20, 5, 0.8},                       // too few signatures: the general failures, plus 0.1
        {10, 9, 0, 0, 0.2},      {10, 0, 0, 0, 1.0}, // never above 1
        {0, 0, 0, 0, 0.0},
    };
    for (const TCase& Case : Cases) {
        TFindRaids Counters;
        Counters.FilesGeneralTotal = Case.GeneralTotal;
        Counters.FilesGeneralFailed = Case.GeneralFailed;
        Counters.FilesSignaturesTotal = Case.SignaturesTotal;
        Counters.FilesSignaturesFailed = Case.SignaturesFailed;
        EXPECT_NEAR(TRaid::ScoreFromCounters(Counters), Case.Want, 1e-9)
            << Case.GeneralTotal << " " << Case.GeneralFailed;
    }
}

// What is reported, and when, for sequences of scores in one row.
TEST_F(RaidSearchTest, ReportingRules)
{
    struct TCase
    {
        const char* Name;
        std::vector<double> Scores;
        std::vector<std::pair<double, bool>> Want;
    };
    // The first variant that scores is reported at once, with CanShow false while it is poor. A
    // later poor one, even a better one, waits: 0.5 is reported when no match turned up, and not
    // at all when 0.9 follows. A score of 0.65 is already a match.
    const std::vector<TCase> Cases{
        {"poor ones", {0.3, 0.2, 0.5}, {{0.3, false}, {0.5, true}}},
        {"with a match", {0.3, 0.2, 0.5, 0.9}, {{0.3, false}, {0.9, true}}},
        {"exactly the threshold", {0.65}, {{0.65, true}}},
        {"nothing scored", {}, {}},
    };
    // Four block sizes and one block order give four variants, one for each place in the longest
    // score list. Variants beyond a shorter list score 0.
    TRaidVendorType Five = Row(rt5, {rboLeftAsynchronous}, {4096, 8192, 16384, 32768});
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::vector<TReport> Reports = Search({Five}, Members(3), Case.Scores);
        std::vector<std::pair<double, bool>> Got;
        for (const TReport& Report : Reports)
            Got.emplace_back(Report.Recoverability, Report.CanShow);
        EXPECT_EQ(Got, Case.Want);
        for (const TReport& Report : Reports)
            EXPECT_EQ(Report.Status, Report.Recoverability >= 0.65 ? rsGood : rsBroken);
    }
}

TEST_F(RaidSearchTest, MatchWithAMissingMemberKeepsItsState)
{
    TRaidDisks Disks = Members(3);
    // The member keeps its place in the list and just loses its drive.
    Disks[1].DriveNumber = -1;
    struct TCase
    {
        TRaidType Type;
        TRaidStatus Want;
    };
    // Both scores reach the threshold for a match, yet the status follows the level: RAID 0 cannot
    // do without a member, while RAID 5 rebuilds one from the others. Neither may become rsGood.
    for (const TCase& Case : {TCase{rt0, rsBroken}, TCase{rt5, rsRecoverable}}) {
        SCOPED_TRACE(Raid->GetType(Case.Type, false, false));
        const std::vector<TReport> Reports =
            Search({Row(Case.Type, {rboNone, rboLeftAsynchronous}, {65536})}, Disks, {0.7});
        ASSERT_EQ(Reports.size(), 1u);
        EXPECT_DOUBLE_EQ(Reports[0].Recoverability, 0.7);
        EXPECT_TRUE(Reports[0].CanShow);
        EXPECT_EQ(Reports[0].Status, Case.Want);
    }
}

TEST_F(RaidSearchTest, CountsVariantsAndKeepsProgressWithinOne)
{
    TRaidVendorType Five =
        Row(rt5, {rboLeftAsynchronous, rboLeftSynchronous, rboRightAsynchronous, rboRightSynchronous},
            {16384, 32768, 65536, 131072, 262144, 524288});
    Search({Five}, Members(4), {}, true);
    // 4 block orders x 6 block sizes x 4! = 24 member orders = 576.
    EXPECT_EQ(Raid->FindRaidsInfo().TotalVariants, 576);
    EXPECT_EQ(Raid->FindRaidsInfo().CurrentVariant, 576);
    EXPECT_EQ(Layouts.size(), 576u);
    ASSERT_FALSE(Positions.empty());
    EXPECT_DOUBLE_EQ(Positions.back(), 1.0);
    EXPECT_LE(*std::max_element(Positions.begin(), Positions.end()), 1.0);
    EXPECT_FALSE(Raid->FindRaidsInfo().Incomplete);
    // The nesting: width, block order, block size, sector size, byte order, member order.
    EXPECT_EQ(Layouts[0].BlockOrder, rboLeftSynchronous);
    EXPECT_EQ(Layouts[0].BlockSize, 16384);
    // Member orders are the innermost loop, so the next variant already swaps the first two
    // members. After 24 of them the block size changes, and after 6 x 24 = 144 the block order.
    EXPECT_EQ(Layouts[1].Disks[0].DriveNumber, 1);
    EXPECT_EQ(Layouts[24].BlockSize, 32768);
    EXPECT_EQ(Layouts[144].BlockOrder, rboLeftAsynchronous);
}

TEST_F(RaidSearchTest, UnraidMemberOffsets)
{
    TRaidVendorType Unraid = Row(rtUnraid, {rboNone}, {-1});
    struct TCase
    {
        const char* Name;
        TRaidDisks Disks;
        std::vector<std::pair<int64_t, int64_t>> Want; // offset and size of member 0, per variant
    };
    // 1048576 bytes are 2048 sectors of 512 bytes. The start at sector 64 leaves 1048576 - 32768 =
    // 1015808 bytes, and the start at sector 2048 leaves a size of 0.
    TRaidDisks Given{Member(0, 1048576), Member(1, 1048576), Member(2, 1048576)};
    TRaidDisks WithOffset = Given;
    // One offset given by the user turns the searched offsets off for the whole set: member 0
    // keeps its own offset 0 although member 2 is the one that was changed. The number of variants
    // stays 2.
    WithOffset[2].Offset = 4096;
    const std::vector<TCase> Cases{
        {"search offsets", Given, {{64 * 512, 1048576 - 64 * 512}, {2048 * 512, 1048576 - 2048 * 512}}},
        {"the user's offsets", WithOffset, {{0, 1048576}, {0, 1048576}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Layouts.clear();
        Search({Unraid}, Case.Disks, {});
        EXPECT_EQ(Raid->FindRaidsInfo().TotalVariants, 2);
        std::vector<std::pair<int64_t, int64_t>> Got;
        for (const TRaidInfo& Info : Layouts)
            Got.emplace_back(Info.Disks[0].Offset, Info.Disks[0].Size);
        EXPECT_EQ(Got, Case.Want);
    }
}

TEST_F(RaidSearchTest, HPOrderRotatesEvery16RowsAmongOtherOrders)
{
    // Among other orders the rotation of the row applies to those others, and the rboHP variant
    // gets 16 instead. When rboHP is the row's single order, the row's own value of 3 holds.
    TRaidVendorType Mixed = Row(rt5, {rboLeftAsynchronous, rboHP}, {65536});
    Mixed.RotateParity = 3;
    Search({Mixed}, Members(3), {});
    ASSERT_EQ(Layouts.size(), 2u);
    EXPECT_EQ(Layouts[0].BlockOrder, rboLeftAsynchronous);
    EXPECT_EQ(Layouts[0].RotateParity, 3);
    EXPECT_EQ(Layouts[1].BlockOrder, rboHP);
    EXPECT_EQ(Layouts[1].RotateParity, 16);
    Layouts.clear();
    TRaidVendorType Alone = Row(rt5, {rboHP}, {65536});
    Alone.RotateParity = 3;
    Search({Alone}, Members(3), {});
    ASSERT_EQ(Layouts.size(), 1u);
    EXPECT_EQ(Layouts[0].RotateParity, 3);
}

TEST_F(RaidSearchTest, TenMembersReportAnIncompleteSearch)
{
    bool Incomplete = false;
    const TDiskOrders Orders = Raid->GetDiskOrders(rt5, 10, Members(10), true, Incomplete);
    // 10! = 3,628,800 permutations exceed the limit, so the list is cut at 1,000,000 and
    // Incomplete says so.
    EXPECT_EQ(Orders.Count(), 1000000u);
    EXPECT_TRUE(Incomplete);
    // The search tells so too (stopped at its first variant).
    OnPump = [] { ContinueAnalyse = false; };
    Search({Row(rt5, {rboLeftAsynchronous}, {65536})}, Members(10), {}, true);
    EXPECT_TRUE(Raid->FindRaidsInfo().Incomplete);
    EXPECT_EQ(Raid->FindRaidsInfo().TotalVariants, 1000000);
    // The variant during which the flag is cleared still counts as done, hence 1 and not 0.
    EXPECT_EQ(Raid->FindRaidsInfo().CurrentVariant, 1);
    Incomplete = true;
    // The pump cleared the flag during the search. Left so, GetDiskOrders would make no orders,
    // and the check on nine members would say nothing about the limit.
    ContinueAnalyse = true;
    Raid->GetDiskOrders(rt5, 9, Members(9), true, Incomplete);
    EXPECT_FALSE(Incomplete);
}

// Volumes and files made up for the scoring: every file passes the general test unless its data
// says otherwise.
class RaidScoringTest : public RaidSearchTest
{
protected:
    void SetUp() override
    {
        RaidSearchTest::SetUp();
        // The layout is ignored: whichever variant is tried, the same volumes turn up on it, so
        // the score depends on the file data alone.
        Raid->FindRaidsHooks.FindDrives = [this](const TRaidInfo&) {
            TDrivesInfo Result(static_cast<size_t>(Volumes));
            for (TDriveInfo& Volume : Result) {
                Volume.FileSystem = fsExt4;
                Volume.BytesPerSector = SectorSize;
            }
            return Result;
        };
        Raid->FindRaidsHooks.GetFiles = [this](PDriveInfo ADrive, TFileArray& AResult, const TOnFilesGotten& AOn) {
            ++Listed;
            // Up to 20 batches of 50 make 1000 files for a volume. The receiver ends the listing
            // early through CanBreak once it has checked enough, and a cleared ContinueAnalyse
            // ends it too.
            for (int32_t Batch = 0; Batch < 20; ++Batch) {
                TFileArray Files(50);
                for (size_t I = 0; I < Files.size(); ++I) {
                    Files[I].FileInfo.blnFolder = false;
                    Files[I].FileInfo.aSize = 100000;
                    Files[I].FileInfo.strName = "file" + std::to_string(I) + ".dat";
                }
                bool CanBreak = false;
                AOn(ADrive, Files, CanBreak);
                if (CanBreak || !ContinueAnalyse)
                    return;
            }
            AResult.clear();
        };
        Raid->FindRaidsHooks.GetFileData = [this](PDriveInfo, TBytes& AResult, TFile&, int64_t ASize, int32_t AInc) {
            ++Reads;
            EXPECT_EQ(AInc, -1);
            // Each file gets the same head, filled up with zeros or cut to the size asked for. The
            // return value tells whether data was lacking, and such files are not scored.
            AResult = Head;
            AResult.resize(static_cast<size_t>(ASize), 0);
            return Lacking;
        };
    }

    // Two sectors of zeros with data in ten bytes from each of the positions.
    void MakeHead(std::vector<int32_t> AWindowsAt)
    {
        Head.assign(static_cast<size_t>(2 * SectorSize), 0);
        for (const int32_t At : AWindowsAt) {
            for (int32_t I = At; I < At + 10; ++I)
                Head[static_cast<size_t>(I)] = 0x41;
        }
    }

    // One block size and the members in their given order make a single variant. The result stays
    // -1 when the search reports nothing, which sets that apart from a low score.
    double ScoreOnce()
    {
        double Score = -1;
        Raid->FindRaids(
            {Row(rt0, {rboNone}, {65536})}, Members(2), 0, false,
            [&](const TRaidsFound& AFound) { Score = AFound[0].Recoverability; }, nullptr);
        return Score;
    }

    int32_t Volumes = 1;
    int32_t SectorSize = 512;
    int32_t Listed = 0;
    int32_t Reads = 0;
    bool Lacking = false;
    TBytes Head;
};

TEST_F(RaidScoringTest, ChecksAtMost400FilesOnOneVolumeAnd300OnTwo)
{
    MakeHead({512});
    EXPECT_DOUBLE_EQ(ScoreOnce(), 1.0);
    // 400 files are eight of the twenty batches. FilesTotal has the same value, so the listing was
    // broken off there and did not run on to 1000.
    EXPECT_EQ(Raid->FindRaidsInfo().FilesGeneralTotal, 400);
    EXPECT_EQ(Raid->FindRaidsInfo().FilesTotal, 400);
    Volumes = 2;
    // Reads adds up over searches, so it starts again for the second one. The limit of 300 then
    // holds for both volumes together.
    Reads = 0;
    EXPECT_DOUBLE_EQ(ScoreOnce(), 1.0);
    EXPECT_EQ(Raid->FindRaidsInfo().FilesGeneralTotal, 300);
    EXPECT_EQ(Reads, 300);
    EXPECT_EQ(Raid->FindRaidsInfo().DrivesTotal, 2);
}

// The general test looks at the ten bytes each side of the file's first byte, wherever the
// volume's sector size puts it.
TEST_F(RaidScoringTest, GeneralTestWindowsFollowTheSectorSize)
{
    struct TCase
    {
        int32_t SectorSize;
        std::vector<int32_t> DataAt;
        double Want;
    };
    // 0.1: every checked file failed.
    for (const TCase& Case : {TCase{512, {512}, 1.0}, TCase{4096, {4096}, 1.0}, TCase{4096, {512}, 0.1},
                              TCase{512, {502}, 0.1}, TCase{4096, {4086, 4096}, 0.1}, TCase{4096, {4076, 4096}, 1.0}}) {
        SCOPED_TRACE(std::to_string(Case.SectorSize) + " " + std::to_string(Case.DataAt.front()));
        // Set before MakeHead, which sizes the buffer by it, and before the search, which takes it
        // from the volumes.
        SectorSize = Case.SectorSize;
        MakeHead(Case.DataAt);
        EXPECT_NEAR(ScoreOnce(), Case.Want, 1e-9);
    }
}

TEST_F(RaidScoringTest, FilesThatLackedDataAreLeftOut)
{
    MakeHead({512});
    Lacking = true;
    EXPECT_EQ(ScoreOnce(), -1); // nothing checked, nothing reported
    EXPECT_EQ(Raid->FindRaidsInfo().FilesGeneralTotal, 0);
    // Files left out do not count towards the limit of checked files, so the listing runs through
    // all 20 x 50.
    EXPECT_EQ(Raid->FindRaidsInfo().FilesTotal, 1000);
}

TEST_F(RaidScoringTest, CancelStopsAtTheNextCheck)
{
    MakeHead({512});
    struct TCase
    {
        const char* Name;
        int32_t CancelAtPump; // the pump that clears the flag
        int32_t Members;
        TRaidType Type;
        int32_t WantReads;
        int32_t WantListed;
        int64_t WantVariants;
    };
    // Scoring pumps after each checked file: the pump of read k stops the listing at once.
    // Deduplicating 40,320 orders of 8 mirrored members pumps every 4096 orders.
    const std::vector<TCase> Cases{
        {"scoring", 5, 2, rt0, 5, 1, 1},
        {"deduplication", 1, 8, rt1, 0, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        ContinueAnalyse = true;
        Pumps = 0;
        Reads = 0;
        Listed = 0;
        const int32_t At = Case.CancelAtPump;
        // The comparison is for equality, so the flag is cleared at one pump and stays cleared
        // until the next case sets it.
        OnPump = [this, At] {
            if (Pumps == At)
                ContinueAnalyse = false;
        };
        size_t Reported = 0;
        Raid->FindRaids(
            {Row(Case.Type, {rboNone}, {65536})}, Members(Case.Members), 0, true,
            [&](const TRaidsFound&) { ++Reported; }, nullptr);
        EXPECT_EQ(Reads, Case.WantReads);
        EXPECT_EQ(Listed, Case.WantListed);
        EXPECT_EQ(Reported, 0u);
        EXPECT_EQ(Raid->FindRaidsInfo().CurrentVariant, Case.WantVariants);
    }
    // Listing: the pump after a listed volume stops before the next one.
    ContinueAnalyse = true;
    Volumes = 3;
    // This hook clears the flag itself while listing the first of three volumes and hands over no
    // files, so a stop here cannot come from the check after a file.
    Raid->FindRaidsHooks.GetFiles = [this](PDriveInfo, TFileArray&, const TOnFilesGotten&) {
        ++Listed;
        ContinueAnalyse = false;
    };
    Listed = 0;
    OnPump = nullptr;
    EXPECT_EQ(ScoreOnce(), -1);
    EXPECT_EQ(Listed, 1);
    // Cleared before the search: nothing is made or tried.
    ContinueAnalyse = false;
    bool Incomplete = false;
    EXPECT_EQ(Raid->GetDiskOrders(rt5, 4, Members(4), true, Incomplete).Count(), 0u);
}

TEST_F(RaidScoringTest, UnraidReportsOneEntryPerDataMember)
{
    MakeHead({512});
    // One inner list for each report, holding the data members of its entries.
    std::vector<std::vector<int32_t>> Reports;
    Raid->FindRaids(
        {Row(rtUnraid, {rboNone}, {-1})}, Members(3, 1 << 30), 0, false,
        [&](const TRaidsFound& AFound) {
            Reports.emplace_back();
            for (const TRaidFound& Entry : AFound) {
                Reports.back().push_back(Entry.Info.UnraidDiskNumber);
                EXPECT_DOUBLE_EQ(Entry.Recoverability, 1.0);
            }
        },
        nullptr);
    // Both member offsets, each with data members 1 and 2.
    EXPECT_EQ(Reports, (std::vector<std::vector<int32_t>>{{1, 2}, {1, 2}}));
}

// ---- The search over real members: a RAID 5 split from disk images that mke2fs and mkntfs
// made, searched with its members in another order.

struct TFixtureCase
{
    const char* Fixture;
    int32_t BytesPerSector;
};

// GoogleTest finds this overload by the argument's type, so it stays in the same namespace as
// TFixtureCase. Without it a failure would print the raw bytes of the case.
void PrintTo(const TFixtureCase& ACase, std::ostream* AOut)
{
    *AOut << ACase.Fixture;
}

// Gives 64 lower-case digits, two for each byte with leading zeros, as the text is compared with
// the stored hash character by character. The two-digit buffer has a third place for the
// terminator.
std::string HexSha256(const TBytes& AData)
{
    sha256_ctx Context;
    sha256_init(&Context);
    sha256_update(&Context, AData.size(), AData.data());
    uint8_t Digest[SHA256_DIGEST_SIZE];
    sha256_digest(&Context, sizeof Digest, Digest);
    std::string Result;
    char Hex[3];
    for (const uint8_t Byte : Digest) {
        std::snprintf(Hex, sizeof Hex, "%02x", Byte);
        Result += Hex;
    }
    return Result;
}

// Adds the four member files as drives (drive First + i is member i as the array was made); First.
int32_t AddMembers(const std::filesystem::path& AImage, int32_t ABytesPerSector)
{
    // Taken before anything is added: drive numbers are indexes into the list, so the first member
    // gets the present count and the others follow it.
    const int32_t First = Drives->Count();
    for (int32_t I = 0; I < 4; ++I) {
        // Member 0 is the image file itself; the others have the same path with .1, .2 or .3
        // added.
        const std::filesystem::path File =
            I == 0 ? AImage : std::filesystem::path(AImage.string() + "." + std::to_string(I));
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = ABytesPerSector;
        Drives->RegisterImagePath(File.string());
        Drive.Drive = File.string();
        // The division drops a partial last sector.
        Drive.SectorsCount = static_cast<int64_t>(std::filesystem::file_size(File)) / ABytesPerSector;
        Drives->List.push_back(Drive);
    }
    return First;
}

// Derived from TEngineTest directly, so neither the pump hook nor replaced scoring is in place and
// the search reads the member files. The tests also have to set ContinueAnalyse themselves.
class RaidSearchFixtureTest : public TEngineTest, public ::testing::WithParamInterface<TFixtureCase>
{};

TEST_P(RaidSearchFixtureTest, FindsTheLayoutThatMadeTheArray)
{
    const TFixtureCase& Case = GetParam();
    VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Fixture);
    ContinueAnalyse = true;
    const int32_t First = AddMembers(Image, Case.BytesPerSector);
    // Taken from the first member and used for all four, which therefore have to be of equal size.
    const int64_t MemberBytes = Drives->List[static_cast<size_t>(First)].SectorsCount * Case.BytesPerSector;

    // The array of the true layout reads back what the maker split.
    TRaidInfo True;
    Raid->ClearInfo(True);
    True.RaidType = rt5;
    True.BlockOrder = rboLeftSynchronous;
    True.BlockSize = 65536;
    True.DisksInGroup = 4;
    True.BytesPerSector = Case.BytesPerSector;
    True.ByteOrder = rboStandard;
    for (int32_t I = 0; I < 4; ++I)
        True.Disks.push_back(Member(First + I, MemberBytes));
    {
        // Checked before the search: if the known layout did not read back correctly, a failed
        // search would say nothing about the search itself. 64 MiB are 131072 sectors of 512 bytes
        // or 16384 of 4096, and ReadSectors is expected to return the bytes read.
        TDriveInfo Array = Raid->GetRaidPhysical(True);
        TBytes Head(size_t(64) << 20);
        ASSERT_EQ(
            General->ReadSectors(&Array, 0, static_cast<int64_t>(Head.size()) / Case.BytesPerSector, Head.data(), true),
            static_cast<int32_t>(Head.size()));
        std::ifstream Want(Image.string() + ".head");
        std::string WantHash;
        Want >> WantHash;
        ASSERT_EQ(HexSha256(Head), WantHash);
    }

    // The members given shuffled: drives 2, 0, 3, 1.
    const TRaidDisks Given{Member(First + 2, MemberBytes), Member(First, MemberBytes), Member(First + 3, MemberBytes),
                           Member(First + 1, MemberBytes)};
    // The sector size is fixed by the fixture, so the count is again 4 x 6 x 24 = 576 for both of
    // them.
    TRaidVendorType Five =
        Row(rt5, {rboLeftAsynchronous, rboLeftSynchronous, rboRightAsynchronous, rboRightSynchronous},
            {16384, 32768, 65536, 131072, 262144, 524288}, {Case.BytesPerSector});
    struct TFound
    {
        double Score;
        bool CanShow;
        TRaidInfo Info;
        int32_t Files;
    };
    std::vector<TFound> Found;
    // The reports go into the result page's store as the wizard puts them there.
    TRaidConfigStore Store;
    double Highest = 0;
    Raid->FindRaids(
        {Five}, Given, 0, true,
        [&](const TRaidsFound& AFound) {
            Found.push_back({AFound[0].Recoverability, AFound[0].CanShow, AFound[0].Info, AFound[0].FilesFound});
            // Stored report by report during the search, since the result page's choice of the
            // best set is made from what has gathered there.
            Store.Store(AFound, {}, nullptr);
        },
        [&](double APosition) { Highest = std::max(Highest, APosition); });
    EXPECT_EQ(Raid->FindRaidsInfo().TotalVariants, 576);
    EXPECT_EQ(Raid->FindRaidsInfo().CurrentVariant, 576);
    EXPECT_LE(Highest, 1.0);
    ASSERT_FALSE(Found.empty());

    // A found layout lists its members in the order tried, so the shuffled input shows up here as
    // First to First + 3 when the search has put it right.
    const auto IsTrueOrder = [&](const TRaidInfo& AInfo) {
        for (int32_t I = 0; I < 4; ++I) {
            if (AInfo.Disks[static_cast<size_t>(I)].DriveNumber != First + I)
                return false;
        }
        return true;
    };
    const auto IsTrueLayout = [&](const TRaidInfo& AInfo) {
        return IsTrueOrder(AInfo) && AInfo.BlockOrder == rboLeftSynchronous && AInfo.BlockSize == 65536;
    };
    // Gathered for the failure messages: one line for each report, with the members as numbers
    // from 0 to 3, so the right order reads 0123.
    std::ostringstream Seen;
    for (const TFound& Entry : Found) {
        Seen << Raid->GetBlockOrder(Entry.Info.BlockOrder) << " " << Entry.Info.BlockSize << " ["
             << Entry.Info.Disks[0].DriveNumber - First << Entry.Info.Disks[1].DriveNumber - First
             << Entry.Info.Disks[2].DriveNumber - First << Entry.Info.Disks[3].DriveNumber - First << "] "
             << Entry.Score << " files " << Entry.Files << "\n";
    }
    // The true layout is reported as a good match.
    const auto Match =
        std::find_if(Found.begin(), Found.end(), [&](const TFound& AEntry) { return IsTrueLayout(AEntry.Info); });
    ASSERT_NE(Match, Found.end()) << Seen.str();
    EXPECT_GE(Match->Score, 0.9) << Seen.str();
    EXPECT_TRUE(Match->CanShow);
    EXPECT_EQ(Match->Info.Status, rsGood);
    // What the user relies on is the set the result page checks at first: the most files listed,
    // then the best score. The true layout is in it, alone. A wrong layout may score as well (the
    // score samples the first files of a listing, and a wrong order still reads many blocks from
    // their own member), but then it lists fewer files.
    const std::vector<int32_t> Best = Store.GetBestConfigs();
    // These three are assertions and not expectations because each next step relies on them: the
    // index, then the pointer, then the first array of the set.
    ASSERT_EQ(Best.size(), 1u) << Seen.str();
    const TRaidConfig* Checked = Store.Config(Best[0]);
    ASSERT_NE(Checked, nullptr);
    ASSERT_FALSE(Checked->Raids.empty());
    EXPECT_TRUE(IsTrueLayout(Checked->Raids.front().Info)) << Seen.str();
    for (const TFound& Entry : Found) {
        // A wrong member order or block size has to be worse in files or in score. Layouts that
        // differ in nothing but the block order are not compared here; the single best set above
        // rules them out as equals.
        if (!IsTrueOrder(Entry.Info) || Entry.Info.BlockSize != 65536) {
            EXPECT_TRUE(Entry.Files < Match->Files || Entry.Score < Match->Score) << Seen.str();
        }
    }
}

// Members of noise, one of them shorter than a block: every variant is tried and ends, nothing
// scores, and the member reads of the search stay within the members.
TEST_F(RaidSearchTest, GarbageMembersEndWithoutAMatch)
{
    const std::filesystem::path Folder = BuildDir() / "test-fixtures" / "raid-search" / "garbage";
    std::filesystem::create_directories(Folder);
    // The fixed seed makes the noise the same on each run, so a chance match cannot come and go.
    std::mt19937_64 Random(44);
    TRaidDisks Disks;
    for (int32_t I = 0; I < 3; ++I) {
        const std::filesystem::path File = Folder / ("m" + std::to_string(I));
        // 3000 bytes are less than the smallest block size tried, 4096, and hold five whole
        // sectors of 512.
        const size_t Bytes = I == 2 ? 3000 : size_t(12) << 20;
        // One word more than the division gives covers sizes that are not a multiple of 8; the
        // write below still stops at Bytes.
        std::vector<uint64_t> Words(Bytes / 8 + 1);
        for (uint64_t& Word : Words)
            Word = Random();
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the search opens it.
        std::ofstream(File, std::ios::binary)
            .write(reinterpret_cast<const char*>(Words.data()), static_cast<std::streamsize>(Bytes));
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drives->RegisterImagePath(File.string());
        Drive.Drive = File.string();
        Drive.SectorsCount = static_cast<int64_t>(Bytes) / 512;
        // The count is read before the drive is added, which makes it that drive's index.
        Disks.push_back(Member(Drives->Count(), static_cast<int64_t>(Bytes)));
        Drives->List.push_back(Drive);
    }
    size_t Reported = 0;
    Raid->FindRaids(
        {Row(rt5, {rboLeftSynchronous, rboRightAsynchronous}, {4096, 65536}), Row(rt0, {rboNone}, {65536})}, Disks, 0,
        true, [&](const TRaidsFound&) { ++Reported; }, nullptr);
    // RAID 5 gives 2 block orders x 2 block sizes x 3! = 24 variants and RAID 0 gives 1 x 1 x 6 =
    // 6.
    EXPECT_EQ(Raid->FindRaidsInfo().TotalVariants, 30);
    EXPECT_EQ(Raid->FindRaidsInfo().CurrentVariant, 30);
    EXPECT_EQ(Reported, 0u);
    General->CloseReadSectorInfo();
    // With an error code the removal does not throw, so leftover files cannot fail the test.
    std::error_code Ignored;
    std::filesystem::remove_all(Folder, Ignored);
}

// The true order with members missing: one missing is rebuilt and scores as the whole array; with
// two missing the files on them are left out, the rest still scores, and the array stays broken.
TEST_P(RaidSearchFixtureTest, MissingMembersAreScoredOnWhatTheyDeliver)
{
    const TFixtureCase& Case = GetParam();
    VELMORA_NEED_FIXTURE_IMAGE(Image, Case.Fixture);
    ContinueAnalyse = true;
    const int32_t First = AddMembers(Image, Case.BytesPerSector);
    const int64_t MemberBytes = Drives->List[static_cast<size_t>(First)].SectorsCount * Case.BytesPerSector;
    struct TCase
    {
        std::set<int32_t> Missing;
        TRaidStatus Status;
        double AtLeast;
    };
    // RAID 5 computes one missing member from the other three, so the score has to match that of
    // the whole array. With two missing, 0.65 is expected, which is also the least score of a
    // match and explains why CanShow holds for both.
    for (const TCase& Missing : {TCase{{3}, rsRecoverable, 0.9}, TCase{{1, 3}, rsBroken, 0.65}}) {
        SCOPED_TRACE(Missing.Missing.size());
        // The bare ext4 volume of 4096-byte sectors loses its group descriptors with two members.
        if (Missing.Missing.size() > 1 && Case.BytesPerSector == 4096)
            continue;
        TRaidDisks Disks;
        // A missing member keeps its position and size, because the places of data and parity
        // follow from the positions.
        for (int32_t I = 0; I < 4; ++I)
            Disks.push_back(Member(Missing.Missing.count(I) != 0 ? -1 : First + I, MemberBytes));
        std::vector<TRaidFound> Found;
        // One block order, one block size and the given member order make one variant, hence
        // exactly one report below.
        Raid->FindRaids(
            {Row(rt5, {rboLeftSynchronous}, {65536}, {Case.BytesPerSector})}, Disks, 0, false,
            [&](const TRaidsFound& AFound) { Found.push_back(AFound[0]); }, nullptr);
        ASSERT_EQ(Found.size(), 1u);
        EXPECT_GE(Found[0].Recoverability, Missing.AtLeast);
        EXPECT_EQ(Found[0].Info.Status, Missing.Status);
        EXPECT_TRUE(Found[0].CanShow);
        // Which of the fixture's files lie on the missing members varies with how the maker laid
        // them out: some dozens always remain.
        EXPECT_GT(Raid->FindRaidsInfo().FilesGeneralTotal, 20);
    }
}

// The sector size serves as the test name because GoogleTest allows no dash in it, which rules out
// the fixture names. Names must also differ, so a further fixture with the same sector size would
// need another scheme.
INSTANTIATE_TEST_SUITE_P(Members, RaidSearchFixtureTest,
                         ::testing::Values(TFixtureCase{"raid-search", 512}, TFixtureCase{"raid-search-4k", 4096}),
                         [](const auto& AInfo) { return std::to_string(AInfo.param.BytesPerSector); });

} // namespace
