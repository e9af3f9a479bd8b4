// bench-raid-order-dedup-vs-sort FOLDER: the member orders of nine mirrored members (362,880
// permutations) made into their classes of equivalent orders by the layout search, against
// sort -u of the same effective-member keys as text lines, one per order, in the same run,
// alternating, best of 3; the figure is our time over sort's. Also: the time the pairwise form
// (each order against every later one, an equal later order deleted from the list) would take,
// measured on an evenly spaced sample of the orders and scaled by the square of their count.
#include "BenchSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t cMembers = 9;
constexpr int32_t cRuns = 3;
constexpr size_t cPairwiseOrders = 8000;

// The pairwise form on AOrders orders evenly spaced through AAll; its time in seconds.
double PairwiseSeconds(const TDiskOrders& AAll, const TRaidDisks& ADisks, size_t AOrders)
{
    const size_t N = static_cast<size_t>(AAll.Width);
    std::vector<std::vector<uint8_t>> Orders;
    const size_t Step = std::max<size_t>(1, AAll.Count() / AOrders);
    for (size_t I = 0; I < AAll.Count() && Orders.size() < AOrders; I += Step)
        Orders.emplace_back(AAll.Order(I), AAll.Order(I) + N);
    const auto Effective = [&](const std::vector<uint8_t>& AOrder) {
        TRaidDisks Members(N);
        for (size_t J = 0; J < N; ++J)
            Members[J] = ADisks[AOrder[J]];
        return Raid->GetEffectiveMembers(rt1, static_cast<int32_t>(N), Members);
    };
    const auto Same = [](const TRaidDiskNumbers& A, const TRaidDiskNumbers& B) {
        if (A.size() != B.size())
            return false;
        for (size_t I = 0; I < A.size(); ++I)
            if (A[I].IsParentDrive != B[I].IsParentDrive || A[I].DriveNumber != B[I].DriveNumber)
                return false;
        return true;
    };
    const auto Start = std::chrono::steady_clock::now();
    for (size_t I = 0; I + 1 < Orders.size(); ++I) {
        for (size_t J = I + 1; J < Orders.size();) {
            if (Same(Effective(Orders[J]), Effective(Orders[I])))
                Orders.erase(Orders.begin() + static_cast<std::ptrdiff_t>(J));
            else
                ++J;
        }
    }
    return Seconds(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    CreateEngine();
    Drives->List.resize(cMembers);
    ContinueAnalyse = true;
    TRaidDisks Disks;
    for (int32_t I = 0; I < cMembers; ++I) {
        TRaidDisk Disk;
        Disk.DriveNumber = I;
        Disks.push_back(Disk);
    }
    // The keys as text, one line per order, as the pairwise rule would compare them.
    bool Incomplete = false;
    const TDiskOrders All = Raid->GetDiskOrders(rt0, cMembers, Disks, true, Incomplete);
    const std::filesystem::path Keys = std::filesystem::path(argv[1]) / "keys.txt";
    {
        std::ofstream Out(Keys);
        TRaidDisks Ordered(cMembers);
        for (size_t I = 0; I < All.Count(); ++I) {
            for (int32_t J = 0; J < cMembers; ++J)
                Ordered[static_cast<size_t>(J)] = Disks[All.Order(I)[J]];
            for (const TRaidDiskNumber& Number : Raid->GetEffectiveMembers(rt1, cMembers, Ordered))
                Out << Number.IsParentDrive << ':' << Number.DriveNumber << ' ';
            Out << '\n';
        }
    }
    const std::string Sort = "LC_ALL=C sort -u " + Quote(Keys.string()) + " >/dev/null";
    Run(Sort);
    double Ours = -1, Theirs = -1;
    size_t Classes = 0;
    for (int32_t Attempt = 0; Attempt < cRuns; ++Attempt) {
        auto Start = std::chrono::steady_clock::now();
        const TDiskOrders Kept = Raid->GetDiskOrders(rt1, cMembers, Disks, true, Incomplete);
        const double Time = Seconds(Start);
        Classes = Kept.Count();
        Ours = Ours < 0 ? Time : std::min(Ours, Time);
        Start = std::chrono::steady_clock::now();
        if (!Run(Sort))
            return 1;
        const double Peer = Seconds(Start);
        Theirs = Theirs < 0 ? Peer : std::min(Theirs, Peer);
    }
    const double Pairwise = PairwiseSeconds(All, Disks, cPairwiseOrders);
    const double Scale = static_cast<double>(All.Count()) / static_cast<double>(cPairwiseOrders);
    std::printf("raid-order-dedup-pairwise-seconds: %.0f s (%.3f s for %zu of the orders, scaled)\n",
                Pairwise * Scale * Scale, Pairwise, cPairwiseOrders);
    std::printf("raid-order-dedup-orders: %zu\n", All.Count());
    std::printf("raid-order-dedup-classes: %zu\n", Classes);
    std::printf("raid-order-dedup-seconds: %.3f s\n", Ours);
    std::printf("raid-order-dedup-vs-sort: %.2f ratio (target <= 0.5)\n", Theirs > 0 ? Ours / Theirs : 0.0);
    return 0;
}
