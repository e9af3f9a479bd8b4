// bench-decompress-vs-lib FOLDER: the decoders against the libraries, on a 64 MiB corpus of text
// (the system's C and C++ headers) and binary (the first MiBs of the largest shared libraries),
// mixed in 1 MiB pieces, all in memory, warm, alternating, best of several runs.
//   lzo-vs-liblzo2: our LZO over Btrfs extents of 32 pages of 4 KiB (the kernel's frame, made from
//     pages that liblzo2's lzo1x_1 compressed) against lzo1x_decompress_safe over the same pages;
//     speed ratio.
//   lzjb-vs-liblzo2: LZJB over 128 KiB blocks (compressed by the encoder below, the ZFS algorithm)
//     against liblzo2's figure of the same run; speed ratio.
//   zfs-decompress-vs-lib: zlib, lz4 and zstd blocks of 128 KiB in ZFS's framing through
//     TZFS::Decompress against the direct library calls into one buffer; time ratio, library over
//     ours (so that higher is better, as for the others). Best of nine: the machine may be busy.
#include "BenchSupport.h"
#include "e_uLZO.h"
#include "e_uZFS.h"

#include <lz4.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t cCorpusSize = size_t(64) << 20;
constexpr size_t cPiece = size_t(1) << 20;
constexpr size_t cPage = 4096;
constexpr size_t cBlock = 131072;
constexpr int cRuns = 9;

using TBuffer = std::vector<uint8_t>;

// Takes at most 4 MiB of one file, so that no single file fills the corpus. The target must not be
// longer than ALimit, or the unsigned subtraction wraps; both callers test that before the call. A
// file that cannot be opened gives a gcount of 0 and adds nothing.
void AppendFile(const fs::path& APath, TBuffer& ATarget, size_t ALimit)
{
    std::ifstream In(APath, std::ios::binary);
    TBuffer Chunk(std::min<size_t>(ALimit - ATarget.size(), 4 << 20));
    In.read(reinterpret_cast<char*>(Chunk.data()), static_cast<std::streamsize>(Chunk.size()));
    ATarget.insert(ATarget.end(), Chunk.begin(), Chunk.begin() + In.gcount());
}

// 40 MiB of headers and 24 MiB of shared libraries, dealt out in 1 MiB pieces one after another.
TBuffer MakeCorpus()
{
    const size_t TextSize = size_t(40) << 20;
    TBuffer Text;
    std::vector<fs::path> Headers;
    std::error_code Error;
    for (auto It =
             fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied, Error);
         It != fs::recursive_directory_iterator(); It.increment(Error)) {
        if (Error)
            break;
        if (It->is_regular_file(Error) && !It->is_symlink(Error))
            Headers.push_back(It->path());
    }
    // Directory order is arbitrary; sorting by path makes the same set of headers give the same
    // text each time.
    std::sort(Headers.begin(), Headers.end());
    for (const fs::path& Header : Headers) {
        if (Text.size() >= TextSize)
            break;
        AppendFile(Header, Text, TextSize);
    }
    std::vector<std::pair<uintmax_t, fs::path>> Libraries;
    for (const auto& Entry : fs::directory_iterator("/usr/lib/x86_64-linux-gnu", Error))
        if (Entry.is_regular_file(Error) && Entry.path().string().find(".so") != std::string::npos)
            Libraries.emplace_back(Entry.file_size(Error), Entry.path());
    // Sorting through reverse iterators puts the largest file first; files of equal size follow in
    // descending order of path.
    std::sort(Libraries.rbegin(), Libraries.rend());
    TBuffer Binary;
    // The binary part makes up for missing text: 40 MiB of headers leave 24 MiB to fill, but only
    // 10 MiB of headers would leave 54 MiB.
    const size_t BinarySize = cCorpusSize - std::min(Text.size(), TextSize);
    for (const auto& Library : Libraries) {
        if (Binary.size() >= BinarySize)
            break;
        AppendFile(Library.second, Binary, BinarySize);
    }
    TBuffer Corpus;
    // T and B advance by a whole piece even when the last one is shorter, so they can end past the
    // size; the bounds in the conditions and the min in the copies allow for that. Full sizes, 40
    // and 24 MiB, take eight rounds of 5 + 3 pieces.
    for (size_t T = 0, B = 0; T < Text.size() || B < Binary.size();) {
        // Five pieces of text to three of binary, as the sizes stand.
        for (int I = 0; I < 5 && T < Text.size(); ++I, T += cPiece)
            Corpus.insert(Corpus.end(), Text.begin() + T, Text.begin() + std::min(T + cPiece, Text.size()));
        for (int I = 0; I < 3 && B < Binary.size(); ++I, B += cPiece)
            Corpus.insert(Corpus.end(), Binary.begin() + B, Binary.begin() + std::min(B + cPiece, Binary.size()));
    }
    // This only cuts. A corpus that came out shorter stays short, and main refuses it.
    Corpus.resize(std::min(Corpus.size(), cCorpusSize));
    return Corpus;
}

// Copies the value as the host holds it in memory, which is little-endian on x86-64. The four
// bytes must already exist in the buffer, since nothing here makes it grow.
void PutLE32(TBuffer& ABuffer, size_t APosition, uint32_t AValue)
{
    std::memcpy(ABuffer.data() + APosition, &AValue, 4);
}

// Highest byte first, whatever the host's order: 0x00012345 is stored as 00 01 23 45. Like PutLE32
// it overwrites bytes that are already there.
void PutBE32(TBuffer& ABuffer, size_t APosition, uint32_t AValue)
{
    for (int I = 0; I < 4; ++I)
        ABuffer[APosition + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (24 - 8 * I));
}

// LZJB as ZFS compresses: a copy map byte before every eight items, matches of 3 to 66 bytes up
// to 1,023 bytes back found through a table of 1,024 positions. Never gives up (the benchmark
// decodes every block).
TBuffer LzjbCompress(const uint8_t* ASource, size_t ALength)
{
    TBuffer Out;
    Out.reserve(ALength + ALength / 8 + 16);
    // Holds the low 16 bits of the last position seen for each hash. That is enough, because only
    // the distance modulo 1024 is used and 65536 is a multiple of 1024.
    uint16_t Lempel[1024] = {};
    size_t Map = 0;
    // Starts at the last bit, so the first shift reaches 256 and opens a map byte before the first
    // item.
    unsigned Mask = 128;
    size_t I = 0;
    while (I < ALength) {
        Mask <<= 1;
        if (Mask == 256) {
            Mask = 1;
            // The map byte is kept as an index, not a pointer, because later push_backs may move
            // the buffer. Its bits are filled in as matches turn up; a bit left at 0 means a
            // literal.
            Map = Out.size();
            Out.push_back(0);
        }
        // The last 65 bytes go out as literals. Anywhere before them a full match of 66 bytes
        // still ends inside the source, so neither the three hashed bytes nor the match loop below
        // can read past the end.
        if (I + 66 > ALength) {
            Out.push_back(ASource[I++]);
            continue;
        }
        uint32_t Hash = (uint32_t(ASource[I]) << 16) + (uint32_t(ASource[I + 1]) << 8) + ASource[I + 2];
        Hash += Hash >> 9;
        Hash += Hash >> 5;
        uint16_t& Slot = Lempel[Hash & 1023];
        const size_t Offset = (I - Slot) & 1023;
        Slot = static_cast<uint16_t>(I);
        if (Offset != 0 && Offset <= I && std::memcmp(ASource + I, ASource + I - Offset, 3) == 0) {
            size_t Length = 3;
            // The match may run into the bytes being encoded: in a row of equal bytes, offset 1
            // serves for up to 66 of them. The decoder therefore has to copy in ascending order,
            // one byte after another.
            while (Length < 66 && ASource[I + Length] == ASource[I - Offset + Length])
                ++Length;
            Out[Map] |= static_cast<uint8_t>(Mask);
            // Six bits of length less 3, then ten bits of offset. Length 10 at offset 300 gives (7
            // << 2) | 1 = 29 and then 300 - 256 = 44. The longest match, 66, gives 63, the most
            // that six bits hold.
            Out.push_back(static_cast<uint8_t>(((Length - 3) << 2) | (Offset >> 8)));
            Out.push_back(static_cast<uint8_t>(Offset));
            I += Length;
        } else {
            Out.push_back(ASource[I++]);
        }
    }
    return Out;
}

// Locates one compressed page. The pages lie back to back with no framing between them, so the
// library loop needs both start and compressed length from here.
struct TLzoPage
{
    size_t Start; // in the page stream
    size_t Length;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    const TBuffer Corpus = MakeCorpus();
    // The size has to be exact, because the loops below take whole blocks of 128 KiB without
    // looking at the end: 64 MiB is 512 blocks, or 16,384 pages.
    if (Corpus.size() != cCorpusSize) {
        std::fprintf(stderr, "the corpus has %zu bytes, not 64 MiB\n", Corpus.size());
        return 1;
    }
    if (lzo_init() != LZO_E_OK) {
        std::fprintf(stderr, "lzo_init failed\n");
        return 1;
    }
    const double MiB = static_cast<double>(Corpus.size()) / 1048576.0;

    // LZO: pages compressed by lzo1x_1, kept once as a plain list and once in Btrfs extents.
    TBuffer Work(LZO1X_1_MEM_COMPRESS);
    TBuffer Pages;
    std::vector<TLzoPage> PageList;
    std::vector<TBuffer> Extents;
    for (size_t ExtentStart = 0; ExtentStart < Corpus.size(); ExtentStart += cBlock) {
        // The first four bytes are held for the total length, which is known only after the last
        // page and is written then.
        TBuffer Extent(4, 0);
        for (size_t Page = ExtentStart; Page < ExtentStart + cBlock; Page += cPage) {
            // Room for the worst case, as LZO can make data that does not compress longer: 4096 +
            // 256 + 67 = 4419 bytes for a page.
            TBuffer Out(cPage + cPage / 16 + 64 + 3);
            lzo_uint Length = Out.size();
            lzo1x_1_compress(Corpus.data() + Page, cPage, Out.data(), &Length, Work.data());
            PageList.push_back({Pages.size(), Length});
            Pages.insert(Pages.end(), Out.begin(), Out.begin() + static_cast<int64_t>(Length));
            // The kernel keeps a segment's length inside one page of the extent.
            if (cPage - Extent.size() % cPage < 4)
                Extent.resize(Extent.size() + cPage - Extent.size() % cPage, 0);
            // With the extent at 4094 bytes only two are left in its page, so two zeros are added
            // and the length goes to 4096. At exactly 4096 a whole page is left and nothing is
            // added. The compressed data itself may cross a page boundary.
            const size_t At = Extent.size();
            Extent.resize(At + 4);
            PutLE32(Extent, At, static_cast<uint32_t>(Length));
            Extent.insert(Extent.end(), Out.begin(), Out.begin() + static_cast<int64_t>(Length));
        }
        // The total counts these four bytes and the padding as well, not only the compressed data.
        PutLE32(Extent, 0, static_cast<uint32_t>(Extent.size()));
        Extents.push_back(std::move(Extent));
    }
    // LZJB, zlib, lz4 and zstd: blocks of 128 KiB, framed as ZFS frames them.
    std::vector<TBuffer> Lzjb, Zlib, Lz4, Zstd;
    for (size_t Start = 0; Start < Corpus.size(); Start += cBlock) {
        const uint8_t* Source = Corpus.data() + Start;
        Lzjb.push_back(LzjbCompress(Source, cBlock));
        // compress2 takes the buffer's capacity in this variable and returns the compressed length
        // in it. The zlib stream gets no length in front, unlike the two formats below.
        uLongf ZLength = compressBound(cBlock);
        TBuffer Z(ZLength);
        compress2(Z.data(), &ZLength, Source, cBlock, 6);
        Z.resize(ZLength);
        Zlib.push_back(std::move(Z));
        TBuffer L(4 + static_cast<size_t>(LZ4_compressBound(cBlock)));
        const int LLength =
            LZ4_compress_default(reinterpret_cast<const char*>(Source), reinterpret_cast<char*>(L.data() + 4), cBlock,
                                 static_cast<int>(L.size() - 4));
        L.resize(4 + static_cast<size_t>(LLength));
        // The four bytes in front give the length of the compressed data without themselves, most
        // significant byte first.
        PutBE32(L, 0, static_cast<uint32_t>(LLength));
        Lz4.push_back(std::move(L));
        // Eight bytes go before the data here: the compressed length in the first four, while the
        // other four keep the zeros of the new buffer.
        TBuffer S(8 + ZSTD_compressBound(cBlock));
        const size_t SLength = ZSTD_compress(S.data() + 8, S.size() - 8, Source, cBlock, 3);
        S.resize(8 + SLength);
        PutBE32(S, 0, static_cast<uint32_t>(SLength));
        Zstd.push_back(std::move(S));
    }

    // Every decoder is checked against the corpus once before it is timed.
    TBuffer Output(cBlock);
    bool Equal = true;
    for (size_t I = 0; I < Extents.size(); ++I) {
        // Cleared before each extent, so that bytes left by the previous one cannot hide output
        // that was not written.
        std::fill(Output.begin(), Output.end(), 0);
        const uint8_t* Expected = Corpus.data() + I * cBlock;
        Equal &= LzoDecompressExtent(Extents[I].data(), static_cast<int64_t>(Extents[I].size()), Output.data(),
                                     cBlock) == static_cast<int64_t>(cBlock) &&
                 std::memcmp(Output.data(), Expected, cBlock) == 0;
        // The number 3 selects LZJB in TZFS::Decompress; 6, 15 and 16 below select zlib, lz4 and
        // zstd. The same numbers are used again in the timed part.
        const TBytes FromLzjb = TZFS::Decompress(Lzjb[I], cBlock, 3);
        Equal &= FromLzjb.size() == cBlock && std::memcmp(FromLzjb.data(), Expected, cBlock) == 0;
        for (const auto& [Blocks, Id] : {std::pair{&Zlib, 6}, std::pair{&Lz4, 15}, std::pair{&Zstd, 16}}) {
            const TBytes Decoded = TZFS::Decompress((*Blocks)[I], cBlock, static_cast<uint8_t>(Id));
            Equal &= Decoded.size() == cBlock && std::memcmp(Decoded.data(), Expected, cBlock) == 0;
        }
    }
    if (!Equal) {
        std::fprintf(stderr, "a decoder gave other bytes than the corpus\n");
        return 1;
    }

    // Every timed loop adds a decoded byte to this sum and the sum is printed, so the decoded
    // output is used and the work cannot be optimised away.
    uint64_t Check = 0;
    const auto LibLzo = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (size_t I = 0; I < PageList.size(); ++I) {
            // In: the room for the page. Out: the bytes produced, which must again be a full page.
            lzo_uint Length = cPage;
            if (lzo1x_decompress_safe(Pages.data() + PageList[I].Start, PageList[I].Length,
                                      Output.data() + (I % 32) * cPage, &Length, nullptr) != LZO_E_OK ||
                Length != cPage)
                return -1.0;
        }
        Check += Output[7];
        return Seconds(Start);
    };
    // Decodes into the same buffer as LibLzo, which places 32 pages side by side there, so both
    // write the same 128 KiB over and over.
    const auto OurLzo = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (const TBuffer& Extent : Extents)
            if (LzoDecompressExtent(Extent.data(), static_cast<int64_t>(Extent.size()), Output.data(), cBlock) !=
                static_cast<int64_t>(cBlock))
                return -1.0;
        Check += Output[7];
        return Seconds(Start);
    };
    // Each call returns a TBytes of its own, so making and releasing that result is part of the
    // time, while the liblzo2 figure it is compared with writes into one standing buffer.
    const auto OurLzjb = [&]() {
        const auto Start = std::chrono::steady_clock::now();
        for (const TBuffer& Block : Lzjb) {
            const TBytes Decoded = TZFS::Decompress(Block, cBlock, 3);
            if (Decoded.size() != cBlock)
                return -1.0;
            Check += Decoded[7];
        }
        return Seconds(Start);
    };
    const auto Ours = [&](const std::vector<TBuffer>& ABlocks, uint8_t AId) {
        const auto Start = std::chrono::steady_clock::now();
        for (const TBuffer& Block : ABlocks) {
            const TBytes Decoded = TZFS::Decompress(Block, cBlock, AId);
            if (Decoded.size() != cBlock)
                return -1.0;
            Check += Decoded[7];
        }
        return Seconds(Start);
    };
    // One context serves all zstd blocks of all runs, so creating it costs the library side no
    // time.
    ZSTD_DCtx* Context = ZSTD_createDCtx();
    // AKind is 0 for zlib, 1 for lz4 and 2 for zstd, the order of Blocks, Ids and Names below; a
    // change to one of them has to be made in all. The library gets the bare stream, so the 4 or 8
    // bytes of framing are skipped.
    const auto Library = [&](int AKind) {
        const auto Start = std::chrono::steady_clock::now();
        const size_t Count = Zlib.size();
        for (size_t I = 0; I < Count; ++I) {
            if (AKind == 0) {
                uLongf Length = cBlock;
                if (uncompress(Output.data(), &Length, Zlib[I].data(), Zlib[I].size()) != Z_OK || Length != cBlock)
                    return -1.0;
            } else if (AKind == 1) {
                const TBuffer& Block = Lz4[I];
                if (LZ4_decompress_safe(reinterpret_cast<const char*>(Block.data() + 4),
                                        reinterpret_cast<char*>(Output.data()), static_cast<int>(Block.size() - 4),
                                        cBlock) != static_cast<int>(cBlock))
                    return -1.0;
            } else {
                const TBuffer& Block = Zstd[I];
                if (ZSTD_decompressDCtx(Context, Output.data(), cBlock, Block.data() + 8, Block.size() - 8) != cBlock)
                    return -1.0;
            }
            Check += Output[7];
        }
        return Seconds(Start);
    };

    double BestLib = 1e9, BestLzo = 1e9, BestLzjb = 1e9;
    double BestZfs[3] = {1e9, 1e9, 1e9}, BestDirect[3] = {1e9, 1e9, 1e9};
    const std::vector<TBuffer>* Blocks[3] = {&Zlib, &Lz4, &Zstd};
    const uint8_t Ids[3] = {6, 15, 16};
    // Each library call and its counterpart run in the same round, so a slow spell of the machine
    // tends to hit both, and the best times are kept separately.
    for (int Run = 0; Run < cRuns; ++Run) {
        BestLib = BestTime(BestLib, LibLzo(), "lzo1x_decompress_safe");
        BestLzo = BestTime(BestLzo, OurLzo(), "our LZO");
        BestLzjb = BestTime(BestLzjb, OurLzjb(), "our LZJB");
        for (int Kind = 0; Kind < 3; ++Kind) {
            BestDirect[Kind] = BestTime(BestDirect[Kind], Library(Kind), "a library call");
            BestZfs[Kind] = BestTime(BestZfs[Kind], Ours(*Blocks[Kind], Ids[Kind]), "TZFS::Decompress");
        }
    }
    ZSTD_freeDCtx(Context);
    const char* Names[3] = {"zlib", "lz4", "zstd"};
    std::printf("# corpus %.0f MiB, %s, check %llu\n", MiB, CoreFacts().c_str(),
                static_cast<unsigned long long>(Check));
    // Megabytes here are 1,000,000 bytes: the corpus of 67,108,864 bytes decoded in 0.1 s is 671
    // MB/s.
    std::printf("# liblzo2 lzo1x_decompress_safe %.0f MB/s, our LZO %.0f MB/s, our LZJB %.0f MB/s\n",
                Corpus.size() / BestLib / 1e6, Corpus.size() / BestLzo / 1e6, Corpus.size() / BestLzjb / 1e6);
    // The ratio is made from the sums of the three best times, not from the mean of three ratios,
    // so the slowest format weighs most. Library times of 0.20, 0.02 and 0.05 s against 0.30 s in
    // all give 0.27 / 0.30 = 0.90.
    double Direct = 0, Zfs = 0;
    for (int Kind = 0; Kind < 3; ++Kind) {
        std::printf("# %s: library %.0f MB/s, TZFS::Decompress %.0f MB/s\n", Names[Kind],
                    Corpus.size() / BestDirect[Kind] / 1e6, Corpus.size() / BestZfs[Kind] / 1e6);
        Direct += BestDirect[Kind];
        Zfs += BestZfs[Kind];
    }
    // Both sides decode the same 64 MiB, so the library's time over ours is our speed over the
    // library's: above 1 we are faster.
    std::printf("lzo-vs-liblzo2: %.2f ratio (target >= 0.9)\n", BestLib / BestLzo);
    std::printf("lzjb-vs-liblzo2: %.2f ratio (target >= 0.6)\n", BestLib / BestLzjb);
    std::printf("zfs-decompress-vs-lib: %.2f ratio (target >= 0.95)\n", Direct / Zfs);
    return 0;
}
