// bench-wss-join-vs-sort FOLDER: 200,000 database blocks of a pool (records of one to four
// blocks, shuffled, 64 bytes apart) decoded and joined into records, against
// `sort -n -k1,1 -k2,2` of their (record, piece) keys as text lines; alternating, best of 3. The
// figure is our time over sort's (lower is better).
#include "BenchSupport.h"
#include "e_uWSS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t cRuns = 3;
constexpr size_t cBlocks = 200000;
// Each block fills its slot exactly: a 16-byte header, then 48 bytes of payload.
constexpr uint32_t cSpacing = 64;

// Stores the low AWidth bytes of AValue with the most significant first, filling from the last
// byte back: 0x0102 in width 4 becomes 00 00 01 02. Higher bits are dropped.
void PutBig(uint8_t* AAt, uint64_t AValue, int32_t AWidth)
{
    for (int32_t I = AWidth - 1; I >= 0; --I, AValue >>= 8)
        AAt[I] = static_cast<uint8_t>(AValue);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    struct TKey
    {
        uint32_t Chain;
        uint16_t Piece;
        uint16_t Count;
    };
    std::vector<TKey> Keys;
    std::mt19937 Random(84);
    for (uint32_t Chain = 1; Keys.size() < cBlocks; ++Chain) {
        // The draw is capped by the room left, so the keys end at exactly cBlocks: with 199,998
        // made and a draw of 4, the last record gets 2 pieces.
        const uint16_t Count = static_cast<uint16_t>(std::min<size_t>(1 + Random() % 4, cBlocks - Keys.size()));
        for (uint16_t Piece = 0; Piece < Count; ++Piece)
            Keys.push_back({Chain * 7, Piece, Count});
    }
    // The generator has a fixed seed, so repeated runs of the same build join the same shuffled
    // blocks.
    std::shuffle(Keys.begin(), Keys.end(), Random);
    std::vector<uint8_t> Area(cBlocks * cSpacing);
    for (size_t I = 0; I < Keys.size(); ++I) {
        uint8_t* Block = Area.data() + I * cSpacing;
        std::memcpy(Block, "SDBB", 4);
        // The block's place in the shuffled area serves as its own number, so no two blocks share
        // one.
        PutBig(Block + 4, I, 4);
        PutBig(Block + 8, Keys[I].Chain, 4);
        PutBig(Block + 12, Keys[I].Piece, 2);
        PutBig(Block + 14, Keys[I].Count, 2);
        // memset keeps only the low byte of I, so block 300 is filled with 44.
        std::memset(Block + 16, static_cast<int>(I), 48);
    }
    const std::filesystem::path Text = std::filesystem::path(argv[1]) / "wss-keys.txt";
    {
        // The inner scope closes the stream, so the keys are all on disk, in the shuffled order,
        // before sort opens the file.
        std::ofstream Out(Text);
        for (const TKey& Key : Keys)
            Out << Key.Chain << ' ' << Key.Piece << '\n';
    }
    size_t Records = 0;
    const auto Ours = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        TWSS::TInnerSDBBs Blocks;
        TWSS::CollectBlocks(Area.data(), static_cast<int64_t>(Area.size()), cSpacing, Blocks);
        TWSS::TSDBBs Joined;
        int32_t Dropped = 0;
        TWSS::JoinBlocks(Blocks, Joined, Dropped);

        // The clock is read before the containers are destroyed and the result is checked, so
        // neither counts. A lost or dropped block turns the run into -1.
        const double Time = Seconds(Start);
        Records = Joined.size();
        return Blocks.size() == cBlocks && Dropped == 0 ? Time : -1.0;
    };
    // The C locale and a single thread keep sort's work plain and comparable; its time still
    // includes process start and parsing the text.
    const std::string Sort = "LC_ALL=C sort -n -k1,1 -k2,2 --parallel=1 " + Quote(Text.string()) + " >/dev/null";
    const auto Theirs = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        return Run(Sort) ? Seconds(Start) : -1.0;
    };
    double BestOurs = 1e9, BestTheirs = 1e9;
    for (int32_t I = 0; I < cRuns; ++I) {
        BestOurs = BestTime(BestOurs, Ours(), "the join");
        BestTheirs = BestTime(BestTheirs, Theirs(), "sort");
    }
    std::filesystem::remove(Text);
    std::printf("wss-join-ms: %.2f ms (200,000 blocks into %zu records, best of %d)\n", BestOurs * 1000, Records,
                cRuns);
    std::printf("wss-join-sort-ms: %.2f ms\n", BestTheirs * 1000);
    std::printf("wss-join-vs-sort: %.2f ratio (target <= 0.5)\n", BestOurs / BestTheirs);
    return 0;
}
