// Tests of ZFS block decompression: LZJB and ZLE against hand-made streams and against the blocks
// of a pool that zfs-fuse wrote, zlib, lz4 and zstd against blocks the libraries compressed, and
// every decoder against mutated input.
#include "e_uZFS.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

constexpr uint8_t cCompressOff = 2;
constexpr uint8_t cLZJB = 3;
constexpr uint8_t cGzip9 = 13;
constexpr uint8_t cZLE = 14;
constexpr uint8_t cLZ4 = 15;
constexpr uint8_t cZstd = 16;

TBytes Text(size_t ASize)
{
    std::string Result;
    for (int I = 0; Result.size() < ASize; ++I)
        Result += std::to_string(I) + "\n";
    Result.resize(ASize);
    return TBytes(Result.begin(), Result.end());
}

void PutBE32(TBytes& ABuffer, size_t APosition, uint32_t AValue)
{
    for (int I = 0; I < 4; ++I)
        ABuffer[APosition + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (24 - 8 * I));
}

TBytes Lz4Block(const TBytes& AData, size_t APadding = 0)
{
    TBytes Block(4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(AData.size()))));
    const int Length =
        LZ4_compress_default(reinterpret_cast<const char*>(AData.data()), reinterpret_cast<char*>(Block.data() + 4),
                             static_cast<int>(AData.size()), static_cast<int>(Block.size() - 4));
    Block.resize(4 + static_cast<size_t>(Length) + APadding);
    PutBE32(Block, 0, static_cast<uint32_t>(Length));
    return Block;
}

TBytes ZstdBlock(const TBytes& AData, size_t APadding = 0)
{
    TBytes Block(8 + ZSTD_compressBound(AData.size()));
    const size_t Length = ZSTD_compress(Block.data() + 8, Block.size() - 8, AData.data(), AData.size(), 3);
    Block.resize(8 + Length + APadding, 0xFF);
    PutBE32(Block, 0, static_cast<uint32_t>(Length));
    return Block;
}

TBytes ZlibBlock(const TBytes& AData)
{
    uLongf Length = compressBound(AData.size());
    TBytes Block(Length);
    compress2(Block.data(), &Length, AData.data(), AData.size(), 9);
    Block.resize(Length);
    return Block;
}

TBytes Bytes(std::initializer_list<int> AValues)
{
    TBytes Result;
    for (const int Value : AValues)
        Result.push_back(static_cast<uint8_t>(Value));
    return Result;
}

class ZFSDecompressTest : public ::testing::Test
{
protected:
    void TearDown() override { TZFS::Lz4Available = true; }
};

} // namespace

TEST_F(ZFSDecompressTest, HandMadeStreamsAndFrames)
{
    const TBytes Data = Text(20000);
    const TBytes A8 = Bytes({0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68});
    TBytes A8Zero = A8;
    A8Zero.resize(12);
    TBytes Padded20 = Bytes({1, 2, 3});
    Padded20.resize(5);
    struct TCase
    {
        const char* Name;
        TBytes Source;
        int64_t LogicalSize;
        uint8_t Compression;
        TBytes Expected;
    };
    TBytes Lz4Long = Lz4Block(Data);
    PutBE32(Lz4Long, 0, 0x7FFFFFFF);
    TBytes ZstdPadded = ZstdBlock(Data, 100);
    TBytes ZstdCut = ZstdBlock(Data);
    PutBE32(ZstdCut, 0, static_cast<uint32_t>(ZstdCut.size() - 8 - 20));
    const TCase Cases[] = {
        {"LZJB copy map 0x00, eight literals", Bytes({0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}), 8, cLZJB,
         A8},
        {"LZJB eight literals in twelve bytes", Bytes({0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68}), 12,
         cLZJB, A8Zero},
        {"LZJB copy map 0x02: a literal and a match of 3 at distance 1", Bytes({0x02, 0x61, 0x00, 0x01}), 4, cLZJB,
         TBytes(4, 0x61)},
        {"LZJB match cut at the end", Bytes({0x02, 0x61, 0xFC, 0x01}), 10, cLZJB, TBytes(10, 0x61)},
        {"LZJB offset 0 copies zeros from 1,024 back", Bytes({0x02, 0x61, 0x00, 0x00}), 4, cLZJB,
         Bytes({0x61, 0, 0, 0})},
        {"LZJB with no input gives nothing", TBytes(), 8, cLZJB, TBytes()},
        {"ZLE sample", Bytes({0x02, 0x78, 0x79, 0x7A, 0x41, 0x00, 0x71}), 8, cZLE,
         Bytes({0x78, 0x79, 0x7A, 0, 0, 0x71, 0, 0})},
        {"ZLE one control byte alone", Bytes({0x05}), 4, cZLE, TBytes(4, 0)},
        {"lz4 under 4 bytes", Bytes({0, 0, 1}), 16, cLZ4, TBytes()},
        {"lz4 block", Lz4Block(Data), 20000, cLZ4, Data},
        {"lz4 length past the block", Lz4Long, 20000, cLZ4, Data},
        {"zstd frame from byte 8, padding not given to the decoder", ZstdPadded, 20000, cZstd, Data},
        {"zstd bounded by the logical size", ZstdBlock(Data), 1000, cZstd, TBytes(Data.begin(), Data.begin() + 1000)},
        {"zstd frame cut by its length leaves zeros", ZstdCut, 100, cZstd, TBytes(100, 0)},
        {"zstd under 8 bytes", Bytes({1, 2, 3}), 4, cZstd, TBytes(4, 0)},
        {"gzip-9 (zlib stream)", ZlibBlock(Data), 20000, cGzip9, Data},
        {"zlib stream longer than the block is cut", ZlibBlock(Data), 300, 4, TBytes(Data.begin(), Data.begin() + 300)},
        {"zlib garbage leaves zeros", Bytes({1, 2, 3, 4}), 6, 7, TBytes(6, 0)},
        {"unknown id 20 copies, zero-filled", Bytes({1, 2, 3}), 5, 20, Padded20},
        {"unknown id 20 copies, cut", Bytes({1, 2, 3}), 2, 20, Bytes({1, 2})},
        {"logical size 0", Bytes({1, 2, 3}), 0, 20, TBytes()},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBytes Result = TZFS::Decompress(Case.Source, Case.LogicalSize, Case.Compression);
        EXPECT_EQ(Result.size(), Case.Expected.size());
        EXPECT_TRUE(Result == Case.Expected);
    }
}

TEST_F(ZFSDecompressTest, Lz4WithoutItsDecoderGivesNothing)
{
    const TBytes Data = Text(5000);
    EXPECT_EQ(TZFS::Decompress(Lz4Block(Data), 5000, cLZ4), Data);
    TZFS::Lz4Available = false;
    EXPECT_TRUE(TZFS::Decompress(Lz4Block(Data), 5000, cLZ4).empty());
}

TEST_F(ZFSDecompressTest, LZJBFromAnOffsetOfTheSource)
{
    // The partition search decodes a sector's bytes out of a larger buffer.
    TBytes Source(600, 0xEE);
    const TBytes Stream = Bytes({0x02, 0x61, 0x00, 0x01});
    std::copy(Stream.begin(), Stream.end(), Source.begin() + 512);
    TBytes Dest;
    LZJBDecompress(Source, 512, 4, Dest, 4096);
    ASSERT_EQ(Dest.size(), 4096u);
    EXPECT_EQ(TBytes(Dest.begin(), Dest.begin() + 5), Bytes({0x61, 0x61, 0x61, 0x61, 0}));
}

TEST_F(ZFSDecompressTest, AZstdFrameClaiming4GiBStaysBounded)
{
    // A frame whose header names 4 GiB of content; the decoder must stop at the logical size.
    const TBytes Zeros(1 << 20);
    ZSTD_CCtx* Context = ZSTD_createCCtx();
    ZSTD_CCtx_setPledgedSrcSize(Context, uint64_t(4) << 30);
    TBytes Frame(ZSTD_compressBound(Zeros.size()) + 64);
    ZSTD_outBuffer Output{Frame.data(), Frame.size(), 0};
    ZSTD_inBuffer Input{Zeros.data(), Zeros.size(), 0};
    ZSTD_compressStream2(Context, &Output, &Input, ZSTD_e_flush);
    ZSTD_freeCCtx(Context);
    TBytes Block(8 + Output.pos);
    std::memcpy(Block.data() + 8, Frame.data(), Output.pos);
    PutBE32(Block, 0, static_cast<uint32_t>(Output.pos));
    const TBytes Result = TZFS::Decompress(Block, 131072, cZstd);
    EXPECT_EQ(Result, TBytes(131072, 0));
}

TEST_F(ZFSDecompressTest, MutatedInputsStayInsideTheirBuffers)
{
    const TBytes Data = Text(4096);
    TBytes Lzjb;
    {
        // LZJB: literals of the text under copy maps of 0, then a few matches.
        for (size_t I = 0; I < 512; I += 8) {
            Lzjb.push_back(I % 64 == 0 ? 0xF0 : 0x00);
            for (size_t J = 0; J < 8; ++J)
                Lzjb.push_back(Data[I + J]);
        }
    }
    TBytes Zle;
    for (size_t I = 0; I < 512; I += 40) {
        Zle.push_back(31);
        Zle.insert(Zle.end(), Data.begin() + static_cast<int64_t>(I), Data.begin() + static_cast<int64_t>(I) + 32);
        Zle.push_back(100);
    }
    struct TCase
    {
        const char* Name;
        uint8_t Compression;
        TBytes Good;
    };
    const TBytes Small = Text(1500);
    const TCase Cases[] = {{"LZJB", cLZJB, Lzjb},
                           {"ZLE", cZLE, Zle},
                           {"lz4", cLZ4, Lz4Block(Small)},
                           {"zstd", cZstd, ZstdBlock(Small)},
                           {"zlib", cGzip9, ZlibBlock(Small)}};
    std::mt19937 Random(99);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Input;
        for (int Round = 0; Round < 100000; ++Round) {
            Input = Case.Good;
            const int Changes = 1 + static_cast<int>(Random() % 6);
            for (int I = 0; I < Changes; ++I)
                Input[Random() % Input.size()] = static_cast<uint8_t>(Random());
            if (Random() % 4 == 0)
                Input.resize(Random() % Input.size());
            const int64_t Size = 1 + static_cast<int64_t>(Random() % 2048);
            const TBytes Result = TZFS::Decompress(Input, Size, Case.Compression);
            ASSERT_TRUE(Result.empty() || static_cast<int64_t>(Result.size()) == Size) << "round " << Round;
        }
    }
}

namespace {

TBytes ReadFileBytes(const std::string& APath)
{
    std::ifstream In(APath, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(ZFSDecompressTest, BlocksOfAZfsFusePoolDecodeToTheirFiles)
{
    // Every data block zdb lists for seq.txt and zr.bin in the lzjb, gzip-9 and zle datasets,
    // read at its DVA behind the 4 MiB of labels and boot area of a mirror member.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "zfs-blocks");
    const std::map<std::string, uint8_t> Compressions = {{"lzjb", cLZJB}, {"gzip-9", cGzip9}, {"zle", cZLE}};
    const std::map<std::string, TBytes> Sources = {{"seq.txt", ReadFileBytes(Image.string() + ".src/seq.txt")},
                                                   {"zr.bin", ReadFileBytes(Image.string() + ".src/zr.bin")}};
    ASSERT_EQ(Sources.at("seq.txt").size(), 1288895u);
    ASSERT_EQ(Sources.at("zr.bin").size(), 400000u);
    std::ifstream Member(Image, std::ios::binary);
    std::ifstream List(Image.string() + ".blocks");
    std::map<std::string, int> Compressed;
    int Blocks = 0;
    for (std::string Line; std::getline(List, Line);) {
        SCOPED_TRACE(Line);
        std::istringstream Fields(Line);
        std::string Dataset, Compression, File, Offset, Vdev, Dva, PSize, LSize;
        ASSERT_TRUE(Fields >> Dataset >> Compression >> File >> Offset >> Vdev >> Dva >> PSize >> LSize);
        const int64_t FileOffset = std::stoll(Offset, nullptr, 16);
        const int64_t Physical = std::stoll(PSize, nullptr, 16);
        const int64_t Logical = std::stoll(LSize, nullptr, 16);
        ASSERT_EQ(Vdev, "0");
        // A block that compression did not make smaller is stored plain.
        const uint8_t Id = Physical < Logical ? Compressions.at(Compression) : cCompressOff;
        if (Physical < Logical)
            ++Compressed[Compression + " " + File];
        TBytes Block(static_cast<size_t>(Physical));
        Member.seekg(std::stoll(Dva, nullptr, 16) + 4 * 1048576);
        ASSERT_TRUE(Member.read(reinterpret_cast<char*>(Block.data()), Physical));
        const TBytes& Source = Sources.at(File);
        ASSERT_LT(FileOffset, static_cast<int64_t>(Source.size()));
        TBytes Expected(Source.begin() + FileOffset,
                        Source.begin() + std::min<int64_t>(FileOffset + Logical, static_cast<int64_t>(Source.size())));
        Expected.resize(static_cast<size_t>(Logical)); // the last block is padded with zeros
        const TBytes Result = TZFS::Decompress(Block, Logical, Id);
        ASSERT_EQ(Result.size(), Expected.size());
        EXPECT_TRUE(Result == Expected);
        ++Blocks;
    }
    // Ten blocks of 128 KiB per copy of seq.txt, four of zr.bin, in each of the three datasets.
    EXPECT_EQ(Blocks, 3 * 14);
    EXPECT_GT(Compressed["lzjb seq.txt"], 0);
    EXPECT_GT(Compressed["gzip-9 seq.txt"], 0);
    EXPECT_GT(Compressed["zle zr.bin"], 0);
}
