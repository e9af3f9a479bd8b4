// Tests of ZFS block decompression: LZJB and ZLE against hand-made streams and against the blocks
// of a pool that zfs-fuse wrote, zlib, lz4 and zstd against blocks the libraries compressed, and
// every decoder against mutated input.
#include "e_uZFS.h"

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

namespace {

// Compression ids as a block pointer carries them in bits 32 and up of its property word. The
// tests also pass 4 and 7 as further zlib levels, and 20 as an id that has no decoder and
// therefore copies the bytes.
constexpr uint8_t cCompressOff = 2;
constexpr uint8_t cLZJB = 3;
constexpr uint8_t cGzip9 = 13;
constexpr uint8_t cZLE = 14;
constexpr uint8_t cLZ4 = 15;
constexpr uint8_t cZstd = 16;

// Builds the decimal numbers from 0 on, one per line, cut to exactly ASize bytes: Text(5) is
// "0\n1\n2". The loop stops at or past the wanted size, so the resize only ever cuts. The content
// is the same on each call, which lets a test build the source and the expected bytes separately.
TBytes Text(size_t ASize)
{
    std::string Result;
    for (int I = 0; Result.size() < ASize; ++I)
        Result += std::to_string(I) + "\n";
    Result.resize(ASize);
    return TBytes(Result.begin(), Result.end());
}

// Writes the length word in front of lz4 and zstd blocks, which is big-endian whatever the byte
// order of the pool. The shifts run 24, 16, 8, 0, so 0x0102 becomes 00 00 01 02. The buffer must
// already hold four bytes at APosition.
void PutBE32(TBytes& ABuffer, size_t APosition, uint32_t AValue)
{
    for (int I = 0; I < 4; ++I)
        ABuffer[APosition + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> (24 - 8 * I));
}

// Lays out an lz4 block as ZFS stores it: four bytes of big-endian length, then the raw lz4 data.
// The length counts neither itself nor the padding, so a decoder has to take the end of the data
// from it and not from the size of the block.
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

// Like Lz4Block, but with an eight-byte header: the frame length in bytes 0 to 3 and zeros in
// bytes 4 to 7. APadding bytes follow the frame and are left out of the length, as the tail of a
// last sector is on disk.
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
    // Length goes into compress2 as the room there is and comes back as the bytes written, so the
    // final resize must follow the call. No length word is put in front: a zlib stream marks its
    // own end, which is why this block has no header like the other two.
    uLongf Length = compressBound(AData.size());
    TBytes Block(Length);
    compress2(Block.data(), &Length, AData.data(), AData.size(), 9);
    Block.resize(Length);
    return Block;
}

// Takes plain ints so that the tables can write byte values without casts, which a braced list of
// uint8_t would demand for values that are not constants. Only the low eight bits of a value are
// kept.
TBytes Bytes(std::initializer_list<int> AValues)
{
    TBytes Result;
    for (const int Value : AValues)
        Result.push_back(static_cast<uint8_t>(Value));
    return Result;
}

// Lz4Available is static and so shared by all readers in the process. Resetting it in TearDown,
// which runs after a failed assertion too, keeps a test that switches the decoder off from
// changing the tests after it.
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
    // Eight decoded bytes asked for as twelve: the four missing ones must be zeros, because a
    // block is handed out at its logical size even when its stream ends early.
    TBytes A8Zero = A8;
    A8Zero.resize(12);
    TBytes Padded20 = Bytes({1, 2, 3});
    Padded20.resize(5);
    struct TCase
    {
        // Each row gives a source block, the logical size asked for, the compression id and the
        // exact bytes to expect. The logical size may lie below or above what the source holds,
        // and that is how the rows for cutting and for zero filling work.
        const char* Name;
        TBytes Source;
        int64_t LogicalSize;
        uint8_t Compression;
        TBytes Expected;
    };
    // A valid block whose length word then claims 2 GiB less one byte. The text is still expected
    // whole, so the decoder has to limit the claimed length to the bytes that really follow the
    // header.
    TBytes Lz4Long = Lz4Block(Data);
    PutBE32(Lz4Long, 0, 0x7FFFFFFF);
    TBytes ZstdPadded = ZstdBlock(Data, 100);
    TBytes ZstdCut = ZstdBlock(Data);
    // The frame stays complete in the buffer and only its length word is made 20 bytes too small.
    // A decoder that trusted the block size instead of the word would decode it; the expected
    // zeros show that the word is honoured.
    PutBE32(ZstdCut, 0, static_cast<uint32_t>(ZstdCut.size() - 8 - 20));
    // LZJB map 0x02 has bit 0 clear, a literal, and bit 1 set, a match. Match bytes 00 01 mean
    // length (0x00 >> 2) + 3 = 3 at distance 1, so 0x61 comes out four times; FC 01 means 63 + 3 =
    // 66, cut at 10. In the ZLE sample 0x02 announces 3 literals, 0x41 is 65 and gives 65 - 63 = 2
    // zeros, 0x00 announces 1 literal, and the last 2 bytes are fill.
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
        // The size is compared apart from the content, and the content through a plain truth
        // value, so that a failure reports two numbers and the row's name and does not print up to
        // 20,000 bytes.
        EXPECT_EQ(Result.size(), Case.Expected.size());
        EXPECT_TRUE(Result == Case.Expected);
    }
}

TEST_F(ZFSDecompressTest, Lz4WithoutItsDecoderGivesNothing)
{
    const TBytes Data = Text(5000);
    // Decoding the same data first proves that the block is good, so the empty result after the
    // switch can only come from the missing decoder. Empty, rather than zeros of the logical size,
    // lets a caller tell this case from a block of zeros.
    EXPECT_EQ(TZFS::Decompress(Lz4Block(Data), 5000, cLZ4), Data);
    TZFS::Lz4Available = false;
    EXPECT_TRUE(TZFS::Decompress(Lz4Block(Data), 5000, cLZ4).empty());
}

TEST_F(ZFSDecompressTest, LZJBFromAnOffsetOfTheSource)
{
    // The partition search decodes a sector's bytes out of a larger buffer.
    TBytes Source(600, 0xEE);
    const TBytes Stream = Bytes({0x02, 0x61, 0x00, 0x01});
    // The stream lies at byte 512 between bytes of 0xEE. Reading from another start, or past the
    // count of 4, would feed 0xEE into the decoder and change the output.
    std::copy(Stream.begin(), Stream.end(), Source.begin() + 512);
    TBytes Dest;
    LZJBDecompress(Source, 512, 4, Dest, 4096);
    ASSERT_EQ(Dest.size(), 4096u);
    // The match yields four bytes of 0x61. The zero after them marks where decoding stopped and
    // the fill up to AMaxSize = 4,096 began.
    EXPECT_EQ(TBytes(Dest.begin(), Dest.begin() + 5), Bytes({0x61, 0x61, 0x61, 0x61, 0}));
}

TEST_F(ZFSDecompressTest, AZstdFrameClaiming4GiBStaysBounded)
{
    // A frame whose header names 4 GiB of content; the decoder must stop at the logical size.
    const TBytes Zeros(1 << 20);
    ZSTD_CCtx* Context = ZSTD_createCCtx();
    // The pledged size goes into the frame header, so the frame announces 4 GiB while only 1 MiB
    // of zeros is fed in below. Without the pledge the header would not carry the false size that
    // this test is about.
    ZSTD_CCtx_setPledgedSrcSize(Context, uint64_t(4) << 30);
    TBytes Frame(ZSTD_compressBound(Zeros.size()) + 64);
    ZSTD_outBuffer Output{Frame.data(), Frame.size(), 0};
    ZSTD_inBuffer Input{Zeros.data(), Zeros.size(), 0};
    // A flush writes out the blocks gathered so far and leaves the frame open. Ending the frame
    // instead would fail, because the bytes given do not match the pledged size.
    ZSTD_compressStream2(Context, &Output, &Input, ZSTD_e_flush);
    ZSTD_freeCCtx(Context);
    TBytes Block(8 + Output.pos);
    std::memcpy(Block.data() + 8, Frame.data(), Output.pos);
    PutBE32(Block, 0, static_cast<uint32_t>(Output.pos));
    // 131,072 bytes is less than the 1 MiB the frame really contains and far less than the 4 GiB
    // it claims. The result must follow the logical size alone.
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
            // Map 0xF0 makes items 4 to 7 of the group two-byte matches, so the decoder uses 4 + 8
            // bytes where only 8 follow and runs on out of step with the groups built here. That
            // is acceptable: this test checks no content, it only needs input that has both
            // literals and matches.
            Lzjb.push_back(I % 64 == 0 ? 0xF0 : 0x00);
            for (size_t J = 0; J < 8; ++J)
                Lzjb.push_back(Data[I + J]);
        }
    }
    TBytes Zle;
    for (size_t I = 0; I < 512; I += 40) {
        // Control byte 31 announces 32 literals and control byte 100 gives 100 - 63 = 37 zeros.
        // One round thus adds 34 bytes that decode to 69, and the 13 rounds together decode to 897
        // bytes.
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
    // The text is shorter here than in the other tests to keep 100,000 rounds for each decoder
    // quick. The requested sizes below go from 1 to 2,048, so they fall on both sides of these
    // 1,500 bytes.
    const TBytes Small = Text(1500);
    const TCase Cases[] = {{"LZJB", cLZJB, Lzjb},
                           {"ZLE", cZLE, Zle},
                           {"lz4", cLZ4, Lz4Block(Small)},
                           {"zstd", cZstd, ZstdBlock(Small)},
                           {"zlib", cGzip9, ZlibBlock(Small)}};
    // A fixed seed makes the changes the same in each run, so the round number printed on a
    // failure is enough to find the input again. One generator serves all cases in turn, so adding
    // or moving a case changes the input of those after it.
    std::mt19937 Random(99);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Input;
        for (int Round = 0; Round < 100000; ++Round) {
            // Each round starts from the good block again. Changes therefore never pile up, and
            // the input is never empty where its size is used as a divisor, even if the round
            // before cut it to nothing.
            Input = Case.Good;
            const int Changes = 1 + static_cast<int>(Random() % 6);
            for (int I = 0; I < Changes; ++I)
                Input[Random() % Input.size()] = static_cast<uint8_t>(Random());
            // A quarter of the rounds also lose their tail. The new size is between 0 and one byte
            // less than before, so an empty input and a cut header are among the cases.
            if (Random() % 4 == 0)
                Input.resize(Random() % Input.size());
            const int64_t Size = 1 + static_cast<int64_t>(Random() % 2048);
            const TBytes Result = TZFS::Decompress(Input, Size, Case.Compression);
            // Only the length can be checked, since damaged input has no right content. Decompress
            // may answer with nothing or with exactly the logical size, and any other length would
            // break callers that index by the logical size.
            ASSERT_TRUE(Result.empty() || static_cast<int64_t>(Result.size()) == Size) << "round " << Round;
        }
    }
}

namespace {

// Stream buffer iterators take the bytes unformatted, so white space is kept. A file that cannot
// be opened gives an empty result and no error; callers check the size where that matters.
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
    // The exact sizes are checked first because a source that could not be read would come back
    // empty.
    ASSERT_EQ(Sources.at("seq.txt").size(), 1288895u);
    ASSERT_EQ(Sources.at("zr.bin").size(), 400000u);
    std::ifstream Member(Image, std::ios::binary);
    std::ifstream List(Image.string() + ".blocks");
    std::map<std::string, int> Compressed;
    int Blocks = 0;
    // A line of the list holds data set, compression, file, offset in the file, vdev, offset on
    // the vdev, physical and logical size, the last two and both offsets in hexadecimal. A line
    // with fewer fields ends the test and is not skipped.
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
        // Guards the iterators below, as an offset at or past the end of the source would make an
        // invalid range. The last block of zr.bin starts at 3 * 131,072 = 393,216 and so has 6,784
        // bytes of the file and zeros after them.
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
    // These three counts prove that the decoders really ran. If the blocks had all been stored
    // plain, the comparisons above would pass without decoding anything. A key that was never
    // counted reads as 0 and fails here.
    EXPECT_GT(Compressed["lzjb seq.txt"], 0);
    EXPECT_GT(Compressed["gzip-9 seq.txt"], 0);
    EXPECT_GT(Compressed["zle zr.bin"], 0);
}

// ---------------------------------------------------------------------------------------------
// Block reads, RAID-Z and objects over the pools that zfs-fuse wrote
// ---------------------------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// The first eight bytes of an uberblock. ReadUberblock compares them in little-endian order, which
// is how the pools of these fixtures were written.
constexpr uint64_t cUberblockMagic = 0x00bab10c;

// One line of the pool index: name, type, ashift and then the member image names up to the end of
// the line. The order of the members is the order of the vdev's children, on which the RAID-Z
// columns depend.
struct TPoolLayout
{
    std::string Name;
    std::string Type;
    // Base-2 logarithm of the vdev's allocation unit: 9 stands for 512 bytes and 12 for 4,096. It
    // also sets the slot size in the uberblock ring.
    int Ashift = 0;
    std::vector<std::string> Members;
};

std::vector<TPoolLayout> ReadPoolLayouts(const fs::path& AIndex)
{
    // A missing index gives no shapes at all rather than an error; the fixture's SetUp notices
    // that by counting the pools.
    std::vector<TPoolLayout> Result;
    std::ifstream In(AIndex);
    for (std::string Line; std::getline(In, Line);) {
        std::istringstream Fields(Line);
        TPoolLayout Shape;
        Fields >> Shape.Name >> Shape.Type >> Shape.Ashift;
        for (std::string Member; Fields >> Member;)
            Shape.Members.push_back(Member);
        Result.push_back(Shape);
    }
    return Result;
}

std::string ReadText(const fs::path& APath)
{
    std::ifstream In(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

// One object of a zdb -ddddd listing: its block lines and its directory entries.
struct TZdbObject
{
    // The split lines of the block list in zdb's order. ZdbTokens builds the same tokens from a
    // decoded pointer, so the two can be compared directly as lists of strings.
    std::vector<std::vector<std::string>> Blocks;
    std::map<std::string, uint64_t> Entries;
    std::string Path;
    // The line that tells a micro ZAP from a fat one, empty for an object that is no ZAP. It is
    // kept whole because the size of a micro ZAP is read from it as well.
    std::string Zap;
    uint64_t Size = 0;
};

// The objects of one dataset ("mos" for the pool's own objects) of a zdb -dddddd listing.
std::map<uint64_t, TZdbObject> ReadZdbObjects(const fs::path& APath, const std::string& ADataset)
{
    std::map<uint64_t, TZdbObject> Result;
    std::ifstream In(APath);
    // Points into the map while later objects are added. That is allowed because the nodes of a
    // std::map stay where they are on insertion; with a vector of objects the pointer would
    // dangle.
    TZdbObject* Current = nullptr;
    bool InBlocks = false;
    bool HeaderNext = false;
    bool Inside = false;
    for (std::string Line; std::getline(In, Line);) {
        if (Line.rfind("Dataset ", 0) == 0) {
            // The " [" after the name keeps "tz1" from matching the heading of "tz1/child".
            // Leaving a data set also drops the current object, so that lines between two data
            // sets are not added to the last one.
            Inside = Line.rfind("Dataset " + ADataset + " [", 0) == 0;
            Current = nullptr;
            continue;
        }
        if (Line.rfind("Metaslabs:", 0) == 0 || Line.rfind("Traversing", 0) == 0)
            Inside = false;
        if (!Inside)
            continue;
        std::istringstream Fields(Line);
        std::vector<std::string> Tokens;
        for (std::string Token; Fields >> Token;)
            Tokens.push_back(Token);
        // The column titles "Object lvl ..." come first and the numbers stand on the next line
        // that is not blank. HeaderNext carries that over from one line to the other.
        if (HeaderNext && !Tokens.empty()) {
            // The user and group accounting objects (-1, -2) lie outside the dnode array.
            const int64_t Obj = std::stoll(Tokens[0]);
            Current = Obj < 0 ? nullptr : &Result[static_cast<uint64_t>(Obj)];
            HeaderNext = false;
            continue;
        }
        if (Tokens.size() >= 2 && Tokens[0] == "Object" && Tokens[1] == "lvl") {
            HeaderNext = true;
            InBlocks = false;
            continue;
        }
        if (Current == nullptr)
            continue;
        if (Line == "Indirect blocks:") {
            InBlocks = true;
            continue;
        }
        if (InBlocks) {
            // A block line reads offset, level, addresses and so on, so its second token starts
            // with L. The first line with other text ends the list and is itself passed over; a
            // blank line does not end it.
            if (Tokens.size() >= 4 && Tokens[1].size() >= 2 && Tokens[1][0] == 'L')
                Current->Blocks.push_back(Tokens);
            else if (!Tokens.empty())
                InBlocks = false;
            continue;
        }
        if (Tokens.size() >= 2 && Tokens[0] == "path")
            Current->Path = Tokens[1];
        // Takes the first size that is not zero, so a later line of the same object that also
        // starts with "size" does not replace it.
        if (Tokens.size() >= 2 && Tokens[0] == "size" && Current->Size == 0)
            Current->Size = std::stoull(Tokens[1]);
        if (Line.find("microzap:") != std::string::npos || Line.find("Fat ZAP stats") != std::string::npos)
            Current->Zap = Line;
        // Directory entries are cut from the raw line and not from the tokens, so names with
        // spaces survive. In "\t\tsmall.txt = 8 (type: Regular File)" the equals mark is found at
        // 11, the name is the 9 characters from 2, and the number is the 1 character from 14.
        const size_t Equals = Line.find(" = ");
        const size_t Type = Line.find(" (type: ");
        if (Line.rfind("\t\t", 0) == 0 && Equals != std::string::npos && Type != std::string::npos && Type > Equals)
            Current->Entries[Line.substr(2, Equals - 2)] = std::stoull(Line.substr(Equals + 3, Type - Equals - 3));
    }
    return Result;
}

// Lower-case digits without a prefix or leading zeros, as zdb prints them. The same form is used
// for the names of the raw block files.
std::string Hex(uint64_t AValue)
{
    std::ostringstream Out;
    Out << std::hex << AValue;
    return Out.str();
}

// The tokens zdb prints for a block pointer.
std::vector<std::string> ZdbTokens(uint64_t AOffset, const TZFSBlkPtr& ABlkPtr)
{
    // Builds the tokens in zdb's order: offset, level, one address per copy, sizes, fill and
    // birth. Offsets and allocated sizes count 512-byte units. Logical and physical sizes are
    // stored less one, so LSize 255 becomes (255 + 1) * 512 = 0x20000, printed as "20000L". The
    // widening to 64 bits comes before the multiplication, so large values do not overflow.
    std::vector<std::string> Tokens = {Hex(AOffset), "L" + std::to_string(ABlkPtr.Level)};
    for (const TZFSDVA& DVA : ABlkPtr.DVA)
        if (DVA.ASize != 0)
            Tokens.push_back(std::to_string(DVA.Vdev) + ":" + Hex(static_cast<uint64_t>(DVA.Offset) * 512) + ":" +
                             Hex(uint64_t(DVA.ASize) * 512));
    Tokens.push_back(Hex((uint64_t(ABlkPtr.LSize) + 1) * 512) + "L/" + Hex((uint64_t(ABlkPtr.PSize) + 1) * 512) + "P");
    Tokens.push_back("F=" + std::to_string(ABlkPtr.Fill));
    // zdb prints the logical and the physical birth. The decoded pointer has one birth value, so
    // it is used for both.
    Tokens.push_back("B=" + std::to_string(ABlkPtr.Birth) + "/" + std::to_string(ABlkPtr.Birth));
    return Tokens;
}

bool IsHoleBlkPtr(const TZFSBlkPtr& ABlkPtr)
{
    // An embedded pointer holds its data in place of addresses, so an allocated size of zero means
    // nothing for it. It is ruled out first, else small embedded blocks would count as holes.
    return !ABlkPtr.IsEmbeded && ABlkPtr.DVA[0].ASize == 0;
}

// A pool over member images registered as drives, and the walk from its uberblock to files.
class TPoolReader
{
public:
    // Describes the pool to the engine without any label parsing: one top-level vdev with id 0
    // whose members are image files registered as physical drives. Tests can then change this
    // description, for instance to withhold a member. ABytesPerSector is the sector size of the
    // drives and is independent of the vdev's unit given by ashift.
    TPoolReader(const fs::path& ADir, const TPoolLayout& ALayout, int32_t ABytesPerSector = 512) : FLayout(ALayout)
    {
        Drives->ClearInfo(FPool);
        FPool.FileSystem = fsZFS;
        FPool.ZFSInfo.Pool.Name = ALayout.Name;
        TZFSVdev Vdev;
        Vdev.Id = 0;
        Vdev.BlockSize = 1 << ALayout.Ashift;
        Vdev.aType = ALayout.Type == "raidz1"   ? zvRaidz
                     : ALayout.Type == "raidz2" ? zvRaidz2
                     : ALayout.Type == "raidz3" ? zvRaidz3
                     : ALayout.Type == "mirror" ? zvMirror
                                                : zvDisk;
        // Stays -1 for mirrors and RAID-Z, whose drives are named by the children. A single disk
        // gets its drive number in the loop below and has no children.
        Vdev.DriveNumber = -1;
        for (size_t I = 0; I < ALayout.Members.size(); ++I) {
            const fs::path Path = ADir / ALayout.Members[I];
            FMemberPaths.push_back(Path.string());
            EXPECT_TRUE(Drives->RegisterImagePath(Path.string()));
            TDriveInfo Drive;
            Drives->ClearInfo(Drive);
            Drive.Drive = Path.string();
            Drive.DriveTypes = {dtPhysical};
            Drive.BytesPerSector = ABytesPerSector;
            // Whole sectors only: an image whose size is not a multiple of the sector size loses
            // its last partial sector.
            Drive.SectorsCount = static_cast<int64_t>(fs::file_size(Path)) / ABytesPerSector;
            const int32_t Number = Drives->Add(Drive, false);
            FMembers.push_back(Number);
            if (Vdev.aType == zvDisk) {
                Vdev.DriveNumber = Number;
                continue;
            }
            TZFSVdevChild Child;
            Child.DriveNumber = Number;
            // The id is the position in the layout line, and the children are added in that same
            // order. RAID-Z picks a column by its position among the children, so a changed order
            // would give wrong data without any read error.
            Child.Id = static_cast<int32_t>(I);
            Child.Path = Path.string();
            Vdev.Children.push_back(Child);
        }
        FPool.ZFSInfo.Pool.Vdevs.push_back(Vdev);
    }

    // Points into this object, so the reader must outlive the use of the pointer. Vdev() hands out
    // a reference for the same reason: changes made through it take effect on the next read.
    PDriveInfo Pool() { return &FPool; }
    TZFSVdev& Vdev() { return FPool.ZFSInfo.Pool.Vdevs[0]; }
    const std::vector<std::string>& MemberPaths() const { return FMemberPaths; }
    const std::vector<int32_t>& Members() const { return FMembers; }
    TZFS& Zfs() { return *FZfs; }
    // A reader without the blocks kept from earlier reads.
    void Fresh() { FZfs = std::make_unique<TZFS>(); }

    // The root pointer of the uberblock with the highest txg in the first label of a member.
    bool ReadUberblock(uint64_t& ATxg)
    {
        // Reads the member file directly and not through the engine, so device hooks neither see
        // nor refuse this read. Only the first member's first label is looked at.
        std::ifstream In(FMemberPaths[0], std::ios::binary);
        TBytes Ring(128 * 1024);
        In.seekg(128 * 1024);
        if (!In.read(reinterpret_cast<char*>(Ring.data()), static_cast<std::streamsize>(Ring.size())))
            return false;
        // The ring of 128 KiB is divided into slots of the vdev's unit, but at least 1,024 bytes.
        // An ashift of 9 gives 128 slots of 1,024 bytes and an ashift of 12 gives 32 slots of
        // 4,096. A wrong slot size would miss uberblocks that start off its steps.
        const int64_t Size = std::max(1024, 1 << FLayout.Ashift);
        ATxg = 0;
        for (int64_t Offset = 0; Offset + Size <= static_cast<int64_t>(Ring.size()); Offset += Size) {
            if (GetUIntFromBytes(Ring, Offset, 8, boLittleEndian) != cUberblockMagic)
                continue;
            const uint64_t Txg = GetUIntFromBytes(Ring, Offset + 16, 8, boLittleEndian);
            // The strict comparison against a start of 0 means that a slot with txg 0 is never
            // taken, and so 0 can stand for "nothing found" in the return value. The root pointer
            // lies 40 bytes into the slot, after five 64-bit words of which the txg is the third.
            if (Txg > ATxg) {
                ATxg = Txg;
                FRoot = TZFS::DecodeBlkPtr(Ring, static_cast<int32_t>(Offset + 40), boLittleEndian);
            }
        }
        return ATxg != 0;
    }

    // The dnodes of the pool's own dataset (empty name) or of a child dataset.
    bool OpenDataset(const std::string& AName, TZFSDirectBlkPtrs& ADnodes)
    {
        // Follows the pool down from FRoot, so ReadUberblock has to succeed first. The root
        // pointer leads to the pool's own object set, whose object 1 names the root directory
        // object. That object's bonus gives the head data set, and the data set's bonus holds the
        // pointer to the wanted object set. A child name is looked up one level deep only.
        ADnodes.clear();
        TZFS::TObjSet Mos;
        TZFSDirectBlkPtrs MosBlocks;
        if (!FZfs->ReadObjSet(&FPool, FRoot, Mos) || !FZfs->GetDirectBlkPtrs(&FPool, Mos.DnodePhys, MosBlocks))
            return false;
        if (AName == "mos") {
            // The pool's own set is the result itself, without any further steps. Its meta dnode
            // is kept in FMeta, since object 0 of a zdb listing is that dnode.
            ADnodes = MosBlocks;
            FMeta = Mos.DnodePhys;
            return true;
        }
        // Reads one object and takes it as a ZAP. The empty type list accepts a dnode of any type.
        // A dnode that cannot be read gives no items, which the callers then see as a name that
        // was not found.
        const auto Zap = [&](const TZFSDirectBlkPtrs& ABlocks, uint64_t AObj) {
            TZFS::TDnode Dnode;
            if (!FZfs->ReadDnode(&FPool, ABlocks, AObj, Dnode, {}))
                return TZFS::TZapItems{};
            return FZfs->ReadZap(&FPool, Dnode.BlkPtrs, Dnode.Bonus, Dnode.BonusByteOrder);
        };
        const TZFS::TZapItems Directory = Zap(MosBlocks, 1);
        // The pool stores this name in lower case; FindZapItem finds it whatever the case. The
        // answer points into Directory, so the list has to stay alive as a named variable while
        // Root is in use.
        const TZFS::TZapItem* Root = TZFS::FindZapItem(Directory, "ROOT_DATASET");
        if (Root == nullptr)
            return false;
        TZFS::TDnode Dir;
        if (!FZfs->ReadDnode(&FPool, MosBlocks, Root->Value, Dir, {}))
            return false;
        if (!AName.empty()) {
            // The word at byte 32 of a directory object's bonus is the object number of the ZAP
            // that lists its children. Dir is then replaced by the child's own directory object,
            // so the steps below are the same for root and child.
            const TZFS::TZapItems Children = Zap(MosBlocks, GetUIntFromBytes(Dir.Bonus, 32, 8, Dir.BonusByteOrder));
            const TZFS::TZapItem* Child = TZFS::FindZapItem(Children, AName);
            if (Child == nullptr || !FZfs->ReadDnode(&FPool, MosBlocks, Child->Value, Dir, {}))
                return false;
        }
        TZFS::TDnode Dataset;
        // The word at byte 8 of the directory's bonus is the number of its head data set object.
        // At byte 128 of that object's bonus lies the block pointer of the data set's object set.
        if (!FZfs->ReadDnode(&FPool, MosBlocks, GetUIntFromBytes(Dir.Bonus, 8, 8, Dir.BonusByteOrder), Dataset, {}))
            return false;
        TZFS::TObjSet Objects;
        // FMeta is assigned in the last operand, so it changes only if both reads before it
        // succeeded. The comma expression makes that operand true.
        return FZfs->ReadObjSet(&FPool, TZFS::DecodeBlkPtr(Dataset.Bonus, 128, Dataset.BonusByteOrder), Objects) &&
               FZfs->GetDirectBlkPtrs(&FPool, Objects.DnodePhys, ADnodes) && (FMeta = Objects.DnodePhys, true);
    }

    // The object of a path ("sub/big.bin") below the dataset's root folder; 0 when not found.
    uint64_t Lookup(const TZFSDirectBlkPtrs& ADnodes, const std::string& APath)
    {
        TZFS::TDnode Dnode;
        if (!FZfs->ReadDnode(&FPool, ADnodes, 1, Dnode, {}))
            return 0;
        // Object 1 of a file system's set is its master node, a ZAP whose ROOT entry is the number
        // of the root folder.
        const TZFS::TZapItems Master = FZfs->ReadZap(&FPool, Dnode.BlkPtrs, Dnode.Bonus, Dnode.BonusByteOrder);
        const TZFS::TZapItem* Root = TZFS::FindZapItem(Master, "ROOT");
        if (Root == nullptr)
            return 0;
        uint64_t Obj = Root->Value;
        std::istringstream Parts(APath);
        // Each part costs one dnode and one ZAP read: "sub/big.bin" looks up "sub" in the root
        // folder and "big.bin" in the folder found. An entry's Value is the plain object number,
        // because the type bits of the stored word are split off into AType. An empty path gives
        // the root folder itself.
        for (std::string Part; std::getline(Parts, Part, '/');) {
            if (!FZfs->ReadDnode(&FPool, ADnodes, Obj, Dnode, {}))
                return 0;
            const TZFS::TZapItems Entries = FZfs->ReadZap(&FPool, Dnode.BlkPtrs, Dnode.Bonus, Dnode.BonusByteOrder);
            const TZFS::TZapItem* Item = TZFS::FindZapItem(Entries, Part);
            if (Item == nullptr)
                return 0;
            Obj = Item->Value;
        }
        return Obj;
    }

    // A file's bytes from its data blocks (holes zero), sized by its bonus.
    TBytes ReadFile(const TZFSDirectBlkPtrs& ADnodes, uint64_t AObj, TZFSDirectBlkPtrs* ABlocks = nullptr)
    {
        TZFS::TDnode Dnode;
        TZFSDirectBlkPtrs Blocks;
        if (!FZfs->ReadDnode(&FPool, ADnodes, AObj, Dnode, {}))
            return {};
        FZfs->GetDirectBlkPtrs(&FPool, Dnode, Blocks);
        const TZFS::TZnode Znode = TZFS::DecodeZnode(Dnode.Bonus, 0, Dnode.BonusByteOrder);
        // No file of the fixtures is larger; a damaged size is not allocated.
        if (Znode.Size > 64 << 20)
            return {};
        // The zeros put in first are what a hole reads as, since GetDirectBlkPtrs lists no entry
        // for it. Only blocks that are present are copied over them.
        TBytes Result(Znode.Size, 0);
        for (const TZFSDirectBlkPtr& Block : Blocks) {
            const TBytes Data = FZfs->ReadBlock(&FPool, Block.BlkPtr, 0, 0);
            // ItemNumber counts 512-byte items from the start of the file, so 256 is byte 131,072.
            // The copy length is limited to what is left of the file, because the last block runs
            // on to its full size; a block that starts past the end is dropped.
            const uint64_t At = Block.ItemNumber * 512;
            if (At < Result.size() && !Data.empty())
                std::memcpy(Result.data() + At, Data.data(), std::min<size_t>(Data.size(), Result.size() - At));
        }
        if (ABlocks != nullptr)
            *ABlocks = Blocks;
        return Result;
    }

    const TZFS::TDnode& Meta() const { return FMeta; }

private:
    TPoolLayout FLayout;
    TDriveInfo FPool;
    std::vector<int32_t> FMembers;
    std::vector<std::string> FMemberPaths;
    // Held by pointer so that Fresh can put a new reader in its place. TZFS contains a mutex and
    // so cannot be assigned over.
    std::unique_ptr<TZFS> FZfs = std::make_unique<TZFS>();
    // Set by ReadUberblock and used by each OpenDataset. It is kept when Fresh replaces the
    // reader, so a test can withhold members after opening and walk the pool again from the same
    // root.
    TZFSBlkPtr FRoot;
    // The meta dnode of the object set opened last, which describes the array of dnodes itself.
    TZFS::TDnode FMeta;
};

class ZFSPoolTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        const TFixtureImage Fixture = FindFixtureImage("zfs-pools");
        // A fixture that is not there skips the test with its reason, while one that is there but
        // broken fails in the assertion below. This way a damaged fixture is not taken for an
        // absent one.
        if (!Fixture.SkipReason.empty())
            GTEST_SKIP() << "fixture image zfs-pools skipped: " << Fixture.SkipReason;
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        FImage = Fixture.Image;
        for (const TPoolLayout& Shape : ReadPoolLayouts(FImage))
            FLayouts[Shape.Name] = Shape;
        ASSERT_EQ(FLayouts.size(), 5u);
    }

    fs::path Members() const { return FImage.string() + ".d"; }
    fs::path Zdb(const std::string& AName) const { return fs::path(FImage.string() + ".zdb") / AName; }
    TBytes Source(const std::string& APath) const { return ReadFileBytes(FImage.string() + ".src/" + APath); }

    // A reader of the pool positioned at its active uberblock, checked against zdb's.
    std::unique_ptr<TPoolReader> Open(const std::string& AName, int32_t ABytesPerSector = 512)
    {
        auto Reader = std::make_unique<TPoolReader>(Members(), FLayouts.at(AName), ABytesPerSector);
        uint64_t Txg = 0;
        EXPECT_TRUE(Reader->ReadUberblock(Txg));
        // The line break is part of the search text, so txg 12 is not found inside "txg = 123".
        EXPECT_NE(ReadText(Zdb(AName + ".uber")).find("txg = " + std::to_string(Txg) + "\n"), std::string::npos)
            << "uberblock txg " << Txg;
        return Reader;
    }

    fs::path FImage;
    std::map<std::string, TPoolLayout> FLayouts;
};

// Every block pointer below an object's dnode in zdb's order: each block, then its children.
void WalkBlocks(TPoolReader& AReader, const TZFSBlkPtr& ABlkPtr, uint64_t AOffset, uint64_t ASpan,
                uint64_t APerIndirect, std::vector<std::vector<std::string>>& ALines, int ADepth = 0)
{
    // The depth limit ends a walk through pointers that lead back to themselves. Holes are left
    // out, since zdb prints no line for them.
    if (IsHoleBlkPtr(ABlkPtr) || ADepth > 10)
        return;
    ALines.push_back(ZdbTokens(AOffset, ABlkPtr));
    if (ABlkPtr.Level == 0)
        return;
    const TBytes Block = AReader.Zfs().ReadBlock(AReader.Pool(), ABlkPtr, 0, 0);
    // ASpan is the number of file bytes under this pointer, shared evenly by its children. With 16
    // KiB indirect blocks and 128 KiB data blocks a level-1 pointer spans 16 MiB and each of its
    // 128 children 128 KiB. The place of a child counts even after holes, so offsets stay right.
    const uint64_t ChildSpan = ASpan / APerIndirect;
    // One pointer takes 128 bytes, and the condition admits only whole ones. They are decoded in
    // the byte order that ABlkPtr gives for the block it points to, not in the order of the block
    // that held ABlkPtr.
    for (size_t I = 0; I * 128 + 128 <= Block.size(); ++I)
        WalkBlocks(AReader, TZFS::DecodeBlkPtr(Block, static_cast<int32_t>(I * 128), ABlkPtr.ByteOrder),
                   AOffset + I * ChildSpan, ChildSpan, APerIndirect, ALines, ADepth + 1);
}

} // namespace

TEST_F(ZFSPoolTest, BlockPointersOfEveryObjectDecodeAsZdbPrintsThem)
{
    // Every object of the pool's own set and of two datasets, every copy of every block.
    for (const auto& [Pool, Dataset, Listing] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"tz1", "", "root"}, {"tz1", "mos", "root"}, {"tm", "c_lzjb", "c_lzjb"}}) {
        SCOPED_TRACE(Pool + "/" + Dataset);
        auto Reader = Open(Pool);
        TZFSDirectBlkPtrs Dnodes;
        ASSERT_TRUE(Reader->OpenDataset(Dataset, Dnodes));
        const auto Objects =
            ReadZdbObjects(Zdb(Pool + "." + Listing + ".objs"), Dataset == "mos"  ? "mos"
                                                                : Dataset.empty() ? Pool
                                                                                  : Pool + "/" + Dataset);
        // A listing read wrongly would give few objects or none, and the loop below would then
        // pass without comparing. The root data set must have over 5,000 because the folder many/
        // alone holds 5,000 files.
        ASSERT_GT(Objects.size(), Dataset.empty() ? 5000u : 5u);
        int Compared = 0;
        for (const auto& [Obj, Expected] : Objects) {
            SCOPED_TRACE("object " + std::to_string(Obj) + " " + Expected.Path);
            // Object 0 of the listing is the meta dnode, which lies outside the array it describes
            // and cannot be read by number. Every other object replaces this start value.
            TZFS::TDnode Dnode = Reader->Meta();
            if (Obj != 0) {
                ASSERT_TRUE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Obj, Dnode, {}));
            }
            const uint64_t DataBytes = uint64_t(Dnode.DataBlksZSec) * 512;
            // An indirect block of 2^IndBlkShift bytes holds pointers of 2^7 bytes: shift 14 gives
            // 2^(14 - 7) = 128. A shift below 7 has no room for a pointer, and the 1 avoids a
            // negative shift.
            const uint64_t PerIndirect = Dnode.IndBlkShift >= 7 ? uint64_t(1) << (Dnode.IndBlkShift - 7) : 1;
            // The bytes under one top-level pointer: one data block, times the pointers per
            // indirect block for each level above the first. With 2 levels, 128 KiB and 128
            // pointers this is 16 MiB, so the second pointer of the dnode starts at 16 MiB.
            uint64_t Span = DataBytes;
            for (int L = 1; L < Dnode.nLevels; ++L)
                Span *= PerIndirect;
            std::vector<std::vector<std::string>> Lines;
            // Both limits are needed. DecodeDnode judges the pointer slots by their content, so it
            // may give more entries than nBlkPtr says, and a count that is too high must not run
            // past the list.
            for (size_t I = 0; I < Dnode.BlkPtrs.size() && I < Dnode.nBlkPtr; ++I)
                WalkBlocks(*Reader, Dnode.BlkPtrs[I], I * Span, Span, PerIndirect, Lines);
            ASSERT_EQ(Lines, Expected.Blocks);
            // The data blocks of the list are zdb's level-0 blocks, at their offsets.
            TZFSDirectBlkPtrs Blocks;
            Reader->Zfs().GetDirectBlkPtrs(Reader->Pool(), Dnode, Blocks);
            std::vector<std::vector<std::string>> Level0;
            for (const auto& Line : Expected.Blocks)
                if (Line[1] == "L0")
                    Level0.push_back(Line);
            ASSERT_EQ(Blocks.size(), Level0.size());
            for (size_t I = 0; I < Blocks.size(); ++I) {
                // The walk above and GetDirectBlkPtrs find the blocks in different ways, and both
                // must agree with zdb. This also checks that the item numbers count across holes.
                EXPECT_EQ(ZdbTokens(Blocks[I].ItemNumber * 512, Blocks[I].BlkPtr), Level0[I]);
                EXPECT_EQ(Blocks[I].BlkPtr.aType, Dnode.BlkPtrs[0].aType);
                EXPECT_EQ(Blocks[I].BlkPtr.ByteOrder, boLittleEndian);
            }
            ++Compared;
        }
        EXPECT_EQ(Compared, static_cast<int>(Objects.size()));
    }
}

TEST_F(ZFSPoolTest, CompressionOfTheBlocksIsTheDatasetsOwn)
{
    // gzip-9 data blocks of seq.txt (those that shrank), lzjb for the metadata of version 23.
    auto Reader = Open("tz1");
    TZFSDirectBlkPtrs Dnodes;
    ASSERT_TRUE(Reader->OpenDataset("c_gzip-9", Dnodes));
    const uint64_t Obj = Reader->Lookup(Dnodes, "seq.txt");
    ASSERT_NE(Obj, 0u);
    TZFSDirectBlkPtrs Blocks;
    EXPECT_TRUE(Reader->ReadFile(Dnodes, Obj, &Blocks) == Source("ds/seq.txt"));
    ASSERT_EQ(Blocks.size(), 10u);
    // A block that did not shrink is stored plain and its pointer says so, whatever the data set
    // asks for. The id therefore has to be compared block by block and not once for the file.
    for (const TZFSDirectBlkPtr& Block : Blocks)
        EXPECT_EQ(Block.BlkPtr.Compression, Block.BlkPtr.PSize < Block.BlkPtr.LSize ? cGzip9 : cCompressOff);
    TZFS::TDnode Dnode;
    ASSERT_TRUE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Obj, Dnode, {19}));
    // Ten data blocks do not fit into the pointers of the dnode, so its first pointer leads to an
    // indirect block. That block is metadata and has a compression id of its own, not the gzip-9
    // of the data set.
    EXPECT_EQ(Dnode.BlkPtrs[0].Level, 1);
    EXPECT_EQ(Dnode.BlkPtrs[0].Compression, cLZJB);
    // A type that is not asked for is not taken.
    EXPECT_FALSE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Obj, Dnode, {20}));
    EXPECT_EQ(Dnode.aType, 19);
}

namespace {

// The data blocks of sub/big.bin and their bytes as one read of the pool gives them.
struct TBigBlocks
{
    TZFSDirectBlkPtrs Blocks;
    std::vector<TBytes> Bytes;
};

// Walks from the root pointer down to the file, so a withheld or failing member affects the
// metadata reads as well as the data. Any failed step gives an empty result; callers must check
// the count of 25 before they compare, or their loops would run over nothing.
TBigBlocks ReadBigBlocks(TPoolReader& AReader)
{
    TBigBlocks Result;
    TZFSDirectBlkPtrs Dnodes;
    if (!AReader.OpenDataset("", Dnodes))
        return Result;
    const uint64_t Obj = AReader.Lookup(Dnodes, "sub/big.bin");
    TZFS::TDnode Dnode;
    if (Obj == 0 || !AReader.Zfs().ReadDnode(AReader.Pool(), Dnodes, Obj, Dnode, {}))
        return Result;
    AReader.Zfs().GetDirectBlkPtrs(AReader.Pool(), Dnode, Result.Blocks);
    for (const TZFSDirectBlkPtr& Block : Result.Blocks)
        Result.Bytes.push_back(AReader.Zfs().ReadBlock(AReader.Pool(), Block.BlkPtr, 0, 0));
    return Result;
}

// Gives a block's share of the source with zeros past its end. The last block of big.bin starts at
// 3,145,728 and has 123 bytes of the file followed by 130,949 zeros.
TBytes Slice(const TBytes& ASource, uint64_t AOffset, size_t ALength)
{
    TBytes Result(ALength, 0);
    if (AOffset < ASource.size())
        std::memcpy(Result.data(), ASource.data() + AOffset, std::min<size_t>(ALength, ASource.size() - AOffset));
    return Result;
}

} // namespace

TEST_F(ZFSPoolTest, RaidZBlocksReadAsTheSourceAndAsZdb)
{
    const TBytes Big = Source("tree/sub/big.bin");
    // 3 MiB and 123 bytes make 24 full blocks and one more, the 25 expected of each pool below.
    ASSERT_EQ(Big.size(), 3u * 1048576 + 123);
    int RawBlocks = 0;
    for (const std::string Pool : {"tz1", "tz2", "tz3"}) {
        SCOPED_TRACE(Pool);
        auto Reader = Open(Pool);
        const TBigBlocks Read = ReadBigBlocks(*Reader);
        ASSERT_EQ(Read.Blocks.size(), 25u);
        for (size_t I = 0; I < Read.Blocks.size(); ++I) {
            const TZFSDirectBlkPtr& Block = Read.Blocks[I];
            ASSERT_EQ(Read.Bytes[I].size(), 131072u);
            EXPECT_TRUE(Read.Bytes[I] == Slice(Big, Block.ItemNumber * 512, 131072)) << "block " << I;
            // Raw reads by zdb exist for some blocks only and are named by the byte offset of the
            // first copy. The count at the end makes sure that all six were found and not silently
            // passed over.
            const fs::path Raw = Zdb(Pool + ".R." + Hex(uint64_t(Block.BlkPtr.DVA[0].Offset) * 512));
            if (fs::exists(Raw)) {
                EXPECT_TRUE(Read.Bytes[I] == ReadFileBytes(Raw.string())) << Raw;
                ++RawBlocks;
            }
        }
    }
    EXPECT_EQ(RawBlocks, 6);
}

TEST_F(ZFSPoolTest, WithheldMembersAreRebuiltFromParity)
{
    for (const std::string Pool : {"tz1", "tz2", "tz3"}) {
        auto Reader = Open(Pool);
        const TBigBlocks Intact = ReadBigBlocks(*Reader);
        ASSERT_EQ(Intact.Blocks.size(), 25u);
        const int32_t Width = static_cast<int32_t>(Reader->Members().size());
        const int32_t Parity = Pool == "tz1" ? 1 : Pool == "tz2" ? 2 : 3;
        // Goes through the sets of members as bits: mask 5 withholds members 0 and 2. Sets larger
        // than the parity are passed over, as no rebuild is possible for them. Depending on where
        // a block starts, one and the same mask hits data columns, parity columns or both.
        for (int32_t Mask = 1; Mask < (1 << Width); ++Mask) {
            if (__builtin_popcount(static_cast<unsigned>(Mask)) > Parity)
                continue;
            SCOPED_TRACE(Pool + " withheld mask " + std::to_string(Mask));
            // Sets the drive number of each child anew, so members withheld by the mask before
            // come back. A drive number of -1 means a member that is known to be absent, without a
            // read being tried.
            for (int32_t I = 0; I < Width; ++I)
                Reader->Vdev().Children[static_cast<size_t>(I)].DriveNumber =
                    (Mask >> I) & 1 ? -1 : Reader->Members()[static_cast<size_t>(I)];
            // The reader keeps blocks that took decoding or a rebuild through Q or R. With the old
            // reader such blocks could come from an earlier mask and the rebuild under test would
            // not run.
            Reader->Fresh();
            const TBigBlocks Degraded = ReadBigBlocks(*Reader);
            ASSERT_EQ(Degraded.Blocks.size(), Intact.Blocks.size());
            for (size_t I = 0; I < Intact.Bytes.size(); ++I)
                EXPECT_TRUE(Degraded.Bytes[I] == Intact.Bytes[I]) << "block " << I;
        }
    }
}

TEST_F(ZFSPoolTest, ZdbsDegradedReadsAreOurs)
{
    // zdb read these with r1b moved away: whatever lies at 0x70000, and big.bin's first block.
    auto Reader = Open("tz1");
    Reader->Vdev().Children[1].DriveNumber = -1;
    int Compared = 0;
    for (const auto& Entry : fs::directory_iterator(FImage.string() + ".zdb")) {
        const std::string Name = Entry.path().filename().string();
        if (Name.rfind("tz1.degraded.", 0) != 0)
            continue;
        SCOPED_TRACE(Name);
        TZFSBlkPtr BlkPtr;
        // "tz1.degraded." has 13 characters, so the rest of the name is the offset in hexadecimal
        // bytes. Division by 512 turns it into the units of a DVA: 0x70000 becomes 896.
        BlkPtr.DVA[0].Offset = static_cast<int64_t>(std::stoull(Name.substr(13), nullptr, 16) / 512);
        BlkPtr.DVA[0].ASize = 1;
        // The pointer is made by hand, since zdb read a range and not a block of a file. Sizes are
        // stored in 512-byte units less one, so 0x20000 bytes become 255. Equal sizes and no
        // compression hand out the bytes as they lie on the vdev.
        BlkPtr.LSize = BlkPtr.PSize = 0x20000 / 512 - 1;
        BlkPtr.Compression = cCompressOff;
        const TBytes Expected = ReadFileBytes(Entry.path().string());
        EXPECT_TRUE(Reader->Zfs().ReadBlock(Reader->Pool(), BlkPtr, 0, 0) == Expected);
        // zdb's own degraded read must equal its intact read. This keeps a faulty reference file
        // from being blamed on the reader.
        EXPECT_TRUE(Expected == ReadFileBytes(FImage.string() + ".zdb/tz1.R." + Name.substr(13)));
        ++Compared;
    }
    EXPECT_EQ(Compared, 2);
}

TEST_F(ZFSPoolTest, UnreadableMembersGiveWayToParityAndToTheOtherMirrorChild)
{
    const TBytes Big = Source("tree/sub/big.bin");
    for (const auto& [Pool, Member] :
         std::vector<std::pair<std::string, size_t>>{{"tz1", 0}, {"tz1", 2}, {"tz2", 1}, {"tz3", 4}, {"tm", 0}}) {
        SCOPED_TRACE(Pool + " member " + std::to_string(Member));
        auto Reader = Open(Pool);
        const std::string Failing = Reader->MemberPaths()[Member];
        std::atomic<int64_t> Refused = 0;
        // The hook answers False for reads of one member, which the engine sees as a failed read.
        // Unlike a drive number of -1, the member still counts as present, so the reader learns of
        // the loss only when it tries.
        General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&](const std::string& APath, int64_t, int64_t) {
                                     if (APath != Failing)
                                         return true;
                                     ++Refused;
                                     return false;
                                 }});
        const TBigBlocks Read = ReadBigBlocks(*Reader);
        // The hook refers to local variables of this loop. It is taken off before the assertions,
        // since one of them may leave the test while those variables go away.
        General->SetDeviceHooks({});
        ASSERT_EQ(Read.Blocks.size(), 25u);
        for (size_t I = 0; I < Read.Blocks.size(); ++I)
            EXPECT_TRUE(Read.Bytes[I] == Slice(Big, Read.Blocks[I].ItemNumber * 512, 131072)) << "block " << I;
        // Proves that the failing member was really asked, because otherwise good data would say
        // nothing about the fallback.
        EXPECT_GT(Refused.load(), 0);
    }
    // The mirror with its first child withheld reads the second.
    auto Reader = Open("tm");
    Reader->Vdev().Children[0].DriveNumber = -1;
    const TBigBlocks Read = ReadBigBlocks(*Reader);
    ASSERT_EQ(Read.Blocks.size(), 25u);
    for (size_t I = 0; I < Read.Blocks.size(); ++I)
        EXPECT_TRUE(Read.Bytes[I] == Slice(Big, Read.Blocks[I].ItemNumber * 512, 131072)) << "block " << I;
}

TEST_F(ZFSPoolTest, MembersOf4096ByteSectorsReadTheSameBlocks)
{
    for (const std::string Pool : {"tz1", "tm", "ts"}) {
        SCOPED_TRACE(Pool);
        auto Small = Open(Pool);
        const TBigBlocks Expected = ReadBigBlocks(*Small);
        ASSERT_EQ(Expected.Blocks.size(), 25u);
        auto Large = Open(Pool, 4096);
        // The same image files are registered a second time with another sector size. This check
        // makes sure that the second reader really works with 4,096-byte sectors and does not meet
        // the earlier entries.
        EXPECT_EQ(Drives->GetBytesPerSector(Large->Members()[0]), 4096);
        // DVA offsets count 512-byte units whatever the sector size of the drive, so a position
        // has to be turned into sectors of 4,096 bytes and a place within them. The blocks must
        // come out the same as with small sectors.
        const TBigBlocks Read = ReadBigBlocks(*Large);
        ASSERT_EQ(Read.Blocks.size(), Expected.Blocks.size());
        for (size_t I = 0; I < Read.Bytes.size(); ++I)
            EXPECT_TRUE(Read.Bytes[I] == Expected.Bytes[I]) << "block " << I;
    }
}

TEST_F(ZFSPoolTest, ZapObjectsGiveZdbsNamesAndObjects)
{
    for (const std::string Pool : {"tz2", "ts"}) {
        SCOPED_TRACE(Pool);
        auto Reader = Open(Pool);
        TZFSDirectBlkPtrs Dnodes;
        ASSERT_TRUE(Reader->OpenDataset("", Dnodes));
        const auto Objects = ReadZdbObjects(Zdb(Pool + ".root.objs"), Pool);
        std::set<std::string> Kinds;
        for (const auto& [Obj, Expected] : Objects) {
            // Only objects that zdb shows as a ZAP with number entries can be compared; files and
            // ZAPs of other values are passed over.
            if (Expected.Entries.empty() || Expected.Zap.empty())
                continue;
            SCOPED_TRACE("object " + std::to_string(Obj) + " " + Expected.Path);
            TZFS::TDnode Dnode;
            ASSERT_TRUE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Obj, Dnode, {}));
            // Compared as maps because zdb and the reader may list the entries in different
            // orders. The map would hide a name given twice, which the plain count of 5,000 below
            // does not.
            std::map<std::string, uint64_t> Read;
            for (const TZFS::TZapItem& Item :
                 Reader->Zfs().ReadZap(Reader->Pool(), Dnode.BlkPtrs, Dnode.Bonus, Dnode.BonusByteOrder))
                Read[Item.Name] = Item.Value;
            EXPECT_EQ(Read, Expected.Entries);
            // Notes which forms occurred, so that the test fails if the fixture no longer covers
            // both a fat ZAP and a micro ZAP of 512 bytes.
            Kinds.insert(Expected.Zap.find("Fat ZAP") != std::string::npos               ? "fat"
                         : Expected.Zap.find("microzap: 512 bytes") != std::string::npos ? "micro 512"
                                                                                         : "micro");
        }
        // many/ is a fat ZAP of 5,000 entries; the small folders are micro ZAPs.
        EXPECT_TRUE(Kinds.count("fat"));
        EXPECT_TRUE(Kinds.count("micro 512"));
        const uint64_t Many = Reader->Lookup(Dnodes, "many");
        TZFS::TDnode Dnode;
        ASSERT_TRUE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Many, Dnode, {}));
        const TZFS::TZapItems Items =
            Reader->Zfs().ReadZap(Reader->Pool(), Dnode.BlkPtrs, Dnode.Bonus, Dnode.BonusByteOrder);
        EXPECT_EQ(Items.size(), 5000u);
        ASSERT_NE(TZFS::FindZapItem(Items, "N04999.TXT"), nullptr);
        // The type is the top four bits of the stored word, split from the object number.
        EXPECT_EQ(TZFS::FindZapItem(Items, "N04999.TXT")->AType, 8);
    }
}

TEST_F(ZFSPoolTest, HoleyFileReadsAsItsSourceWithBlocksPastTheHole)
{
    for (const std::string Pool : {"tz1", "tm"}) {
        SCOPED_TRACE(Pool);
        auto Reader = Open(Pool);
        TZFSDirectBlkPtrs Dnodes;
        ASSERT_TRUE(Reader->OpenDataset("", Dnodes));
        TZFSDirectBlkPtrs Blocks;
        // Compares the whole content, so it also checks that the hole reads as zeros and that the
        // data after it lands at the right place.
        EXPECT_TRUE(Reader->ReadFile(Dnodes, Reader->Lookup(Dnodes, "sub/holey.bin"), &Blocks) ==
                    Source("tree/sub/holey.bin"));
        std::vector<uint64_t> Offsets;
        for (const TZFSDirectBlkPtr& Block : Blocks)
            Offsets.push_back(Block.ItemNumber * 512);
        // Blocks 0 to 2 and 32 to 33 of 128 KiB. The 29 blocks between them, from 0x60000 up to
        // 0x400000, are a hole: they have no entry but must still advance the item number.
        EXPECT_EQ(Offsets, (std::vector<uint64_t>{0, 0x20000, 0x40000, 0x400000, 0x420000}));
    }
}

TEST_F(ZFSPoolTest, SizesAndTimesOfFilesAreTheSources)
{
    auto Reader = Open("tz3");
    TZFSDirectBlkPtrs Dnodes;
    ASSERT_TRUE(Reader->OpenDataset("", Dnodes));
    for (const std::string Zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(Zone);
        // Both the engine and localtime_r below use the zone of the process. The scoped object
        // sets it for one turn of the loop, and the zones include one with a half-hour offset.
        TScopedTimeZone Scoped(Zone);
        for (const std::string Path :
             {"small.txt", "sub/big.bin", "sub/holey.bin", "sub/deep/f07.dat", "many/n01234.txt"}) {
            SCOPED_TRACE(Path);
            TZFS::TDnode Dnode;
            ASSERT_TRUE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Reader->Lookup(Dnodes, Path), Dnode, {19}));
            TFileInfo Info;
            Info.blnFolder = false;
            TZFS::ApplyBonus(Dnode, Info);
            // The source tree on the host is the reference for size and time, so the fixture's
            // files must have kept their modification times when they were copied there.
            struct stat Stat = {};
            ASSERT_EQ(stat((FImage.string() + ".src/tree/" + Path).c_str(), &Stat), 0);
            EXPECT_EQ(Info.aSize, Stat.st_size);
            EXPECT_EQ(Info.DefaultSize, Stat.st_size);
            struct tm Local = {};
            localtime_r(&Stat.st_mtime, &Local);
            const TDateTime Expected = EncodeDateTime(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday,
                                                      Local.tm_hour, Local.tm_min, Local.tm_sec);
            // TDateTime counts days, so 0.5 / 86400 is half a second. This allows for rounding in
            // the fraction of a day and still catches a difference of one whole second.
            EXPECT_NEAR(Info.TimeStamp.dtModified, Expected, 0.5 / 86400);
        }
    }
}

TEST_F(ZFSPoolTest, ChildDatasetOfTheSingleDiskPool)
{
    auto Reader = Open("ts");
    TZFSDirectBlkPtrs Dnodes;
    ASSERT_TRUE(Reader->OpenDataset("child", Dnodes));
    EXPECT_TRUE(Reader->ReadFile(Dnodes, Reader->Lookup(Dnodes, "small.txt")) == Source("tree/small.txt"));
    for (const std::string Dataset : {"data", "c_lzjb", "c_gzip-9", "c_zle"}) {
        SCOPED_TRACE(Dataset);
        // The same list is used again for each data set, which works because OpenDataset empties
        // it first. The reader and its kept blocks go on as well, so a block must not be mistaken
        // for one of another data set.
        ASSERT_TRUE(Reader->OpenDataset(Dataset, Dnodes));
        EXPECT_TRUE(Reader->ReadFile(Dnodes, Reader->Lookup(Dnodes, "zr.bin")) == Source("ds/zr.bin"));
    }
}

// ---------------------------------------------------------------------------------------------
// Structures built by the test from the on-disk layouts: what zfs-fuse never writes (big-endian
// pools, embedded pointers, lz4 and zstd blocks, system attributes) and damaged structures
// ---------------------------------------------------------------------------------------------

namespace {

// Writes the low AWidth bytes of AValue: 0x0102 with width 2 becomes 02 01 in little-endian and 01
// 02 in big-endian order. The buffer must already be large enough.
void PutUInt(TBytes& ABuffer, size_t APosition, uint64_t AValue, int AWidth, TByteOrder AOrder = boLittleEndian)
{
    for (int I = 0; I < AWidth; ++I) {
        const int Shift = 8 * (AOrder == boLittleEndian ? I : AWidth - 1 - I);
        ABuffer[APosition + static_cast<size_t>(I)] = static_cast<uint8_t>(AValue >> Shift);
    }
}

// The fields of a block pointer in their stored form, with defaults for one plain 512-byte block.
// A test changes only what its case is about.
struct TPointerFields
{
    int64_t Offset = 0; // in 512-byte units
    uint32_t ASize = 1;
    uint32_t Vdev = 0;
    bool Gang = false;
    int32_t LSize = 0; // as stored (units - 1)
    int32_t PSize = 0;
    uint8_t Compression = 2;
    uint8_t Type = 19;
    uint8_t Level = 0;
    uint64_t Birth = 5;
    uint64_t Fill = 1;
    // Not the order in which the pointer itself is written, which is a separate argument of
    // PutBlkPtr. The two differ when a block in one order points to a block in the other.
    TByteOrder Order = boLittleEndian; // of the block pointed to
    // As 0 stands for no second copy, a second copy at offset 0 cannot be described.
    int64_t Copy1 = 0;                 // offset of DVA 1 (0: none)
    uint32_t Copy1ASize = 0;           // its allocated size (0: that of DVA 0)
};

// A 128-byte block pointer written in AOrder (the byte order of the block that holds it).
void PutBlkPtr(TBytes& ABuffer, size_t APosition, const TPointerFields& ALayout, TByteOrder AOrder = boLittleEndian)
{
    // A DVA is two words: the allocated size in the low bits with the vdev from bit 32, then the
    // offset with the gang mark in bit 63. Words that are not written here, such as the third DVA,
    // keep what the buffer held, so callers pass zeroed space.
    PutUInt(ABuffer, APosition, ALayout.ASize | (uint64_t(ALayout.Vdev) << 32), 8, AOrder);
    PutUInt(ABuffer, APosition + 8, uint64_t(ALayout.Offset) | (uint64_t(ALayout.Gang) << 63), 8, AOrder);
    if (ALayout.Copy1 != 0) {
        const uint32_t ASize = ALayout.Copy1ASize != 0 ? ALayout.Copy1ASize : ALayout.ASize;
        PutUInt(ABuffer, APosition + 16, ASize | (uint64_t(ALayout.Vdev) << 32), 8, AOrder);
        PutUInt(ABuffer, APosition + 24, uint64_t(ALayout.Copy1), 8, AOrder);
    }
    // The property word: logical size in bits 0 to 15, physical size from 16, compression from 32,
    // checksum type (fixed at 7) from 40, object type from 48, level from 56 and the byte order in
    // bit 63. The masks keep an oversized value from spilling into the next field.
    const uint64_t Prop = uint64_t(ALayout.LSize & 0xFFFF) | (uint64_t(ALayout.PSize & 0xFFFF) << 16) |
                          (uint64_t(ALayout.Compression) << 32) | (uint64_t(7) << 40) | (uint64_t(ALayout.Type) << 48) |
                          (uint64_t(ALayout.Level) << 56) | (uint64_t(ALayout.Order == boLittleEndian) << 63);
    PutUInt(ABuffer, APosition + 48, Prop, 8, AOrder);
    PutUInt(ABuffer, APosition + 80, ALayout.Birth, 8, AOrder);
    PutUInt(ABuffer, APosition + 88, ALayout.Fill, 8, AOrder);
}

TZFSBlkPtr BlkPtrOf(const TPointerFields& ALayout)
{
    // Goes through bytes and the real decoder, so tests hand the reader a pointer just as it would
    // come from disk, with nothing set that the decoder would not set.
    TBytes Bytes(128, 0);
    PutBlkPtr(Bytes, 0, ALayout);
    return TZFS::DecodeBlkPtr(Bytes, 0, boLittleEndian);
}

// A single-disk pool over an image the test writes block by block.
class ZFSBuiltTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        FPath = (FTemp.Path() / "disk.img").string();
        // Creates the file empty and then extends it to 64 MiB without writing, so the space a
        // test has not filled reads as zeros.
        std::ofstream(FPath, std::ios::binary).close();
        fs::resize_file(FPath, 64 << 20);
        ASSERT_TRUE(Drives->RegisterImagePath(FPath));
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.Drive = FPath;
        Drive.DriveTypes = {dtPhysical};
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = (64 << 20) / 512;
        FDrive = Drives->Add(Drive, false);
        Drives->ClearInfo(FPool);
        TZFSVdev Vdev;
        Vdev.DriveNumber = FDrive;
        Vdev.BlockSize = 512;
        FPool.ZFSInfo.Pool.Vdevs.push_back(Vdev);
        // Lets all reads through and counts them. Tests use the count to show that a block came
        // from memory or that a damaged tree costs few reads.
        General->SetDeviceHooks({.OnOpen = {}, .OnRead = [this](const std::string&, int64_t, int64_t) {
                                     ++FReads;
                                     return true;
                                 }});
    }
    void TearDown() override
    {
        // The hook holds a pointer to this fixture and must be gone before the fixture is.
        General->SetDeviceHooks({});
        TEngineTest::TearDown();
    }

    // Writes a block at vdev unit AOffset.
    void Put(int64_t AOffset, const TBytes& ABytes)
    {
        // Opening for input as well as output keeps the existing content; output alone would empty
        // the file.
        std::fstream Out(FPath, std::ios::binary | std::ios::in | std::ios::out);
        // DVA offsets start behind 4 MiB of labels and boot area, which is 8,192 units of 512
        // bytes. Unit 100 thus lies at byte 8,292 * 512 = 4,245,504 of the image.
        Out.seekp((AOffset + 8192) * 512);
        Out.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
    }

    TTempDir FTemp;
    std::string FPath;
    int32_t FDrive = -1;
    TDriveInfo FPool;
    TZFS FZfs;
    std::atomic<int64_t> FReads = 0;
};

// A RAID-Z block's columns from data columns of given lengths: P, Q and R over them.
TZFS::TDiskData MakeColumns(const std::vector<size_t>& ALengths, size_t AParityLength, uint32_t ASeed)
{
    // Works out the parity on its own, column by column, so RebuildMissing is checked against
    // something other than itself. The fixed seed makes the columns the same each time. Columns
    // shorter than the parity are padded with zeros, which is how they count in the parity.
    std::mt19937 Random(ASeed);
    TZFS::TDiskData Data;
    const int32_t m = static_cast<int32_t>(ALengths.size());
    Data.PDisk.assign(AParityLength, 0);
    Data.QDisk.assign(AParityLength, 0);
    Data.RDisk.assign(AParityLength, 0);
    for (int32_t I = 0; I < m; ++I) {
        TBytes Column(AParityLength, 0);
        for (size_t P = 0; P < ALengths[static_cast<size_t>(I)]; ++P)
            Column[P] = static_cast<uint8_t>(Random());
        int32_t G = 1;
        int32_t H = 1;
        for (int32_t K = 0; K < m - 1 - I; ++K) {
            G = Raid->GaloisMult(G, 2);
            H = Raid->GaloisMult(H, 4);
        }
        for (size_t P = 0; P < AParityLength; ++P) {
            Data.PDisk[P] ^= Column[P];
            Data.QDisk[P] ^= static_cast<uint8_t>(Raid->GaloisMult(G, Column[P]));
            Data.RDisk[P] ^= static_cast<uint8_t>(Raid->GaloisMult(H, Column[P]));
        }
        // The column is stored at the full parity length with its zeros. Its true length is given
        // to RebuildMissing separately.
        Data.DDisks.push_back(Column);
    }
    return Data;
}

} // namespace

TEST_F(ZFSBuiltTest, BlockPointerFields)
{
    TPointerFields Far;
    // Needs more than 32 bits, so an offset cut to 32 bits anywhere on the way would show.
    Far.Offset = int64_t(6) << 30; // 3 TiB into the vdev
    Far.Gang = true;
    Far.ASize = 0x123456;
    Far.Vdev = 7;
    Far.LSize = 255;
    Far.PSize = 31;
    Far.Compression = cLZJB;
    Far.Level = 3;
    Far.Birth = 0x1122334455;
    Far.Fill = 99;
    Far.Copy1 = 77;
    for (const TByteOrder Order : {boLittleEndian, boBigEndian}) {
        SCOPED_TRACE(Order == boLittleEndian ? "little-endian" : "big-endian");
        // The pointer sits at byte 40 among bytes of 0xEE, and only its own 128 bytes are cleared.
        // Reading from a wrong start, or in the wrong order, brings in values that fail the
        // checks.
        TBytes Bytes(200, 0xEE);
        std::fill(Bytes.begin() + 40, Bytes.begin() + 168, 0);
        PutBlkPtr(Bytes, 40, Far, Order);
        const TZFSBlkPtr Ptr = TZFS::DecodeBlkPtr(Bytes, 40, Order);
        EXPECT_EQ(Ptr.DVA[0].Offset, int64_t(6) << 30);
        EXPECT_TRUE(Ptr.DVA[0].Gang);
        EXPECT_EQ(Ptr.DVA[0].ASize, 0x123456u);
        EXPECT_EQ(Ptr.DVA[0].Vdev, 7u);
        EXPECT_EQ(Ptr.DVA[1].Offset, 77);
        EXPECT_EQ(Ptr.LSize, 255);
        EXPECT_EQ(Ptr.PSize, 31);
        EXPECT_EQ(Ptr.Compression, cLZJB);
        EXPECT_FALSE(Ptr.IsEmbeded);
        EXPECT_EQ(Ptr.eType, 7);
        EXPECT_EQ(Ptr.aType, 19);
        EXPECT_EQ(Ptr.Level, 3);
        // Expected as little-endian in both rounds, because this is the mark for the block pointed
        // to and not the order in which the pointer was written.
        EXPECT_EQ(Ptr.ByteOrder, boLittleEndian);
        EXPECT_EQ(Ptr.Birth, 0x1122334455u);
        EXPECT_EQ(Ptr.Fill, 99u);
        EXPECT_EQ(TZFS::GetDVACount(Ptr), 2);
        // Too short a buffer gives the zero record.
        EXPECT_EQ(TZFS::DecodeBlkPtr(Bytes, 73, Order).Birth, 0u);
        EXPECT_EQ(TZFS::DecodeBlkPtr(Bytes, -1, Order).LSize, 0);
    }
    // An embedded pointer: 3 bytes of logical size, byte 51 the physical, 112 bytes of payload.
    TBytes Embedded(128);
    for (size_t I = 0; I < 128; ++I)
        Embedded[I] = static_cast<uint8_t>(I);
    // In an embedded pointer the property word has another layout: the logical size takes bits 0
    // to 23 here, the physical size sits at bit 24, and 0x80 in the compression byte marks the
    // pointer as embedded. 0x80 in the top byte is the little-endian mark.
    PutUInt(Embedded, 48,
            0x0000000000000099ULL | (uint64_t(0x42) << 24) | (uint64_t(0x80 | cCompressOff) << 32) |
                (uint64_t(3) << 40) | (uint64_t(19) << 48) | (uint64_t(0x80) << 56),
            8);
    const TZFSBlkPtr Ptr = TZFS::DecodeBlkPtr(Embedded, 0, boLittleEndian);
    EXPECT_TRUE(Ptr.IsEmbeded);
    EXPECT_EQ(Ptr.LSize, 0x99);
    EXPECT_EQ(Ptr.PSize, 0x42);
    EXPECT_EQ(Ptr.eType, 3);
    // The bytes where a normal pointer has its fill count belong to the payload here, so they must
    // not be taken for a count.
    EXPECT_EQ(Ptr.Fill, 0u);
    EXPECT_EQ(TZFS::GetDVACount(Ptr), 1);
    // The payload is all of the pointer except the property word at 48 and the birth word at 80:
    // 48 + 24 + 40 = 112 bytes. Index 48 therefore comes from byte 56 and index 72 from byte 88.
    // As each byte holds its own position, the checks below show the joins directly.
    ASSERT_EQ(Ptr.EmbededData.size(), 112u);
    EXPECT_EQ(Ptr.EmbededData[47], 47);
    EXPECT_EQ(Ptr.EmbededData[48], 56);
    EXPECT_EQ(Ptr.EmbededData[72], 88);
    EXPECT_EQ(Ptr.EmbededData[111], 127);
    // Read without a drive: the whole payload for a stored block, then zeros to the logical size.
    TDriveInfo NoPool;
    TBytes Expected = Ptr.EmbededData;
    // Embedded sizes count bytes less one, not 512-byte units: 0x99 means 154 bytes, which is 112
    // of payload and 42 zeros.
    Expected.resize(0x9A, 0);
    EXPECT_TRUE(FZfs.ReadBlock(&NoPool, Ptr, 0, 0) == Expected);
    EXPECT_EQ(FReads.load(), 0);
    // Copy 3 and a vdev the pool does not hold give nothing.
    TPointerFields Plain;
    Plain.Offset = 10;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Plain), 3, 0).empty());
    Plain.Vdev = 4;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Plain), 0, 0).empty());
}

TEST_F(ZFSBuiltTest, CompressedAndEmbeddedBlocksTheToolsDoNotWrite)
{
    const TBytes Data = Text(131072);
    const struct
    {
        const char* Name;
        uint8_t Compression;
        TBytes Block;
    } Cases[] = {{"lz4", cLZ4, Lz4Block(Data)}, {"zstd", cZstd, ZstdBlock(Data)}, {"gzip-9", cGzip9, ZlibBlock(Data)}};
    // Steps of 1,000 units are 500 KiB and leave room for a block of at most 128 KiB, so the cases
    // do not overwrite each other.
    int64_t Offset = 1000;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Padded = Case.Block;
        // Rounds up to whole sectors, as the physical size can only count those: 1,000 bytes
        // become 1,024. The decoder then has to cope with zeros after the stream.
        Padded.resize((Padded.size() + 511) / 512 * 512, 0);
        Put(Offset, Padded);
        TPointerFields Shape;
        Shape.Offset = Offset;
        Shape.LSize = 255;
        Shape.PSize = static_cast<int32_t>(Padded.size() / 512) - 1;
        Shape.Compression = Case.Compression;
        EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Shape), 0, 0) == Data);
        // Read again (as 64 KiB pieces of a file read it), the block is not decoded again.
        const int64_t Reads = FReads.load();
        EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Shape), 0, 0) == Data);
        // The second read must come from the kept blocks. A reader that asks for a file in small
        // pieces would otherwise decode the same 128 KiB block once per piece.
        EXPECT_EQ(FReads.load(), Reads);
        Offset += 1000;
    }
    // An embedded lz4 payload decodes to its logical size.
    TBytes Small(300);
    for (size_t I = 0; I < Small.size(); ++I)
        Small[I] = static_cast<uint8_t>("embedded "[I % 9]);
    // The nine repeated characters make 300 bytes shrink enough to fit the 112 bytes an embedded
    // pointer offers; the assertion below checks that this still holds.
    const TBytes Frame = Lz4Block(Small);
    ASSERT_LE(Frame.size(), 112u);
    TZFSBlkPtr Embedded;
    Embedded.IsEmbeded = true;
    Embedded.Compression = cLZ4;
    Embedded.LSize = 299;
    Embedded.EmbededData = Frame;
    Embedded.EmbededData.resize(112, 0);
    const int64_t Before = FReads.load();
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, Embedded, 0, 0) == Small);
    EXPECT_EQ(FReads.load(), Before);
}

TEST_F(ZFSBuiltTest, RaidZGeometry)
{
    // Traced for "raidz2 7 units on 6": offset 8 * 13 is unit 13 of 4,096 bytes, so the first
    // column is 13 % 6 = 1 and the row is 13 / 6 = 2. Two of the six children hold parity and four
    // hold data; 7 units over 4 give 2, 2, 2, 1, and a parity column is as long as the longest
    // data column, 2. A block of one unit uses one data column only.
    const struct
    {
        const char* Name;
        TZFSVdevType Type;
        int32_t Children;
        int32_t BlockSize;
        int64_t Offset;
        int64_t Bytes;
        int64_t FirstCol, Row, s;
        int32_t DataCols, Swap;
        // Swap is 1 only for single parity with bit 20 of the byte offset set: 2,048 units of 512
        // bytes are 1 MiB. The same offset on double parity leaves it at 0.
        std::vector<int64_t> DataUnits;
        int64_t ParityUnits;
    } Cases[] = {
        {"5-wide single sector", zvRaidz, 5, 512, 12, 512, 2, 2, 1, 1, 0, {1}, 1},
        {"offset bit 20 set", zvRaidz, 5, 512, 2048 + 12, 512, (2048 + 12) % 5, (2048 + 12) / 5, 1, 1, 1, {1}, 1},
        {"bit 20 on double parity",
         zvRaidz2,
         5,
         512,
         2048 + 12,
         512,
         (2048 + 12) % 5,
         (2048 + 12) / 5,
         1,
         1,
         0,
         {1},
         1},
        {"raidz2 7 units on 6", zvRaidz2, 6, 4096, 8 * 13, 7 * 4096, 1, 2, 7, 4, 0, {2, 2, 2, 1}, 2},
        {"raidz3 128 KiB on 5", zvRaidz3, 5, 4096, 8 * 100, 131072, 0, 20, 32, 2, 0, {16, 16}, 16},
        {"12 data columns",
         zvRaidz3,
         15,
         512,
         30,
         100 * 512,
         0,
         2,
         100,
         12,
         0,
         {9, 9, 9, 9, 8, 8, 8, 8, 8, 8, 8, 8},
         9},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TZFSVdev Vdev;
        Vdev.aType = Case.Type;
        Vdev.BlockSize = Case.BlockSize;
        // The geometry needs only the number of children, so they can stay empty here.
        Vdev.Children.resize(static_cast<size_t>(Case.Children));
        TZFSDVA DVA;
        DVA.Offset = Case.Offset;
        TZFS::TRaidZMap Map;
        ASSERT_TRUE(TZFS::GetRaidZMap(Vdev, DVA, Case.Bytes, Map));
        EXPECT_EQ(Map.FirstCol, Case.FirstCol);
        EXPECT_EQ(Map.Row, Case.Row);
        EXPECT_EQ(Map.s, Case.s);
        EXPECT_EQ(Map.DataCols, Case.DataCols);
        EXPECT_EQ(Map.Swap, Case.Swap);
        EXPECT_EQ(Map.DataUnits, Case.DataUnits);
        EXPECT_EQ(Map.ParityUnits, Case.ParityUnits);
    }
    // No data column: more parity than children, or a wrong unit.
    TZFSVdev Narrow;
    Narrow.aType = zvRaidz3;
    Narrow.BlockSize = 4096;
    // Three parity columns do not fit on two children and leave no room for data. The unit of 0
    // further down would be a division by zero if it were not refused.
    Narrow.Children.resize(2);
    TZFS::TRaidZMap Map;
    EXPECT_FALSE(TZFS::GetRaidZMap(Narrow, {}, 4096, Map));
    Narrow.Children.resize(5);
    Narrow.BlockSize = 0;
    EXPECT_FALSE(TZFS::GetRaidZMap(Narrow, {}, 4096, Map));
}

TEST_F(ZFSBuiltTest, ParityRebuildCases)
{
    // A row names the data columns that are missing and the parity columns that were read. A
    // rebuild works if there are at least as many parity columns as missing data columns,
    // whichever they are; rows with fewer expect False.
    const struct
    {
        const char* Name;
        std::vector<size_t> Lengths;
        size_t ParityLength;
        std::vector<int32_t> Missing;
        std::string ParityKept; // of "PQR"
        bool Rebuilt;
    } Cases[] = {
        {"one column from P", {4096, 4096, 4096}, 4096, {0}, "P", true},
        {"P missing alone", {4096, 4096}, 4096, {}, "", true},
        {"two columns from P and Q", {512, 512, 512, 512}, 512, {1, 3}, "PQ", true},
        {"two columns the other way", {512, 512, 512, 512}, 512, {3, 1}, "PQ", true},
        {"data and P: through Q", {1024, 1024, 1024}, 1024, {2}, "Q", true},
        {"data and P, Q: through R", {1024, 1024, 1024}, 1024, {0}, "R", true},
        {"two columns from P and R", {512, 512, 512}, 512, {0, 2}, "PR", true},
        {"two columns from Q and R", {512, 512, 512}, 512, {0, 1}, "QR", true},
        {"three columns from P, Q and R", {512, 512, 512, 512, 512}, 512, {0, 2, 4}, "PQR", true},
        {"four missing stay zero", {512, 512, 512, 512, 512}, 512, {0, 1, 2, 3}, "PQR", false},
        {"two missing on single parity", {512, 512, 512}, 512, {0, 1}, "P", false},
        {"short last column", {8192, 8192, 4096}, 8192, {2}, "P", true},
        {"short column from Q and R", {8192, 4096, 4096}, 8192, {1, 2}, "QR", true},
        {"12 data columns, three missing", std::vector<size_t>(12, 512), 512, {0, 5, 11}, "PQR", true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TZFS::TDiskData Original = MakeColumns(Case.Lengths, Case.ParityLength, 89);
        TZFS::TDiskData Data = Original;
        // An empty column is the sign for "not read" in TDiskData, for parity and for data alike.
        if (Case.ParityKept.find('P') == std::string::npos)
            Data.PDisk.clear();
        if (Case.ParityKept.find('Q') == std::string::npos)
            Data.QDisk.clear();
        if (Case.ParityKept.find('R') == std::string::npos)
            Data.RDisk.clear();
        for (const int32_t Column : Case.Missing)
            Data.DDisks[static_cast<size_t>(Column)].clear();
        std::vector<int64_t> Bytes(Case.Lengths.begin(), Case.Lengths.end());
        EXPECT_EQ(FZfs.RebuildMissing(Data, Bytes), Case.Rebuilt);
        for (size_t I = 0; I < Case.Lengths.size(); ++I) {
            SCOPED_TRACE("column " + std::to_string(I));
            const bool WasMissing =
                std::find(Case.Missing.begin(), Case.Missing.end(), int32_t(I)) != Case.Missing.end();
            // A column may come back longer than its true length, because MakeColumns pads to the
            // parity length. Only the first Lengths[I] bytes have a meaning and are compared.
            ASSERT_GE(Data.DDisks[I].size(), Case.Lengths[I]);
            const TBytes Got(Data.DDisks[I].begin(),
                             Data.DDisks[I].begin() + static_cast<std::ptrdiff_t>(Case.Lengths[I]));
            const TBytes Want(Original.DDisks[I].begin(),
                              Original.DDisks[I].begin() + static_cast<std::ptrdiff_t>(Case.Lengths[I]));
            // Columns that were present must stay untouched even if the rebuild fails. Missing
            // ones are either right or zeros of their length, never half-computed bytes.
            if (!WasMissing || Case.Rebuilt)
                EXPECT_TRUE(Got == Want);
            else
                EXPECT_TRUE(Got == TBytes(Case.Lengths[I], 0));
        }
    }
}

namespace {

// A 512-byte dnode in AOrder.
TBytes MakeDnode(uint8_t AType, uint16_t ABonuslen, TByteOrder AOrder = boLittleEndian)
{
    // The one-byte fields are at bytes 0 to 4: type, indirect block shift, levels, pointer count
    // and bonus type. The wider ones follow AOrder: data block size at 8 (256 units are 128 KiB),
    // bonus length at 10, highest block id at 16 and used space at 24. The block pointers start at
    // byte 64.
    TBytes Dnode(512, 0);
    Dnode[0] = AType;
    Dnode[1] = 14; // indirect blocks of 16 KiB
    Dnode[2] = 1;
    Dnode[3] = 1;
    Dnode[4] = 17;
    PutUInt(Dnode, 8, 256, 2, AOrder);
    PutUInt(Dnode, 10, ABonuslen, 2, AOrder);
    PutUInt(Dnode, 16, 0x1234, 8, AOrder);
    PutUInt(Dnode, 24, 0x5678, 8, AOrder);
    return Dnode;
}

} // namespace

TEST_F(ZFSBuiltTest, DnodeSlotsAndBonus)
{
    TPointerFields First;
    First.Offset = 100;
    First.ASize = 8;
    First.Copy1 = 300;
    TPointerFields Same = First;
    Same.Offset = 200;
    Same.Copy1 = 0;
    TPointerFields OtherType = Same;
    OtherType.Type = 20;
    TPointerFields OtherSize = Same;
    OtherSize.Copy1 = 500;
    OtherSize.Copy1ASize = 9;
    // The 448 bytes from byte 64 hold pointer slots at 64, 192 and 320, and the bonus begins where
    // the pointers end. A slot counts as a pointer only if it agrees with the first in type and
    // allocated size; the count byte of 1 in these dnodes does not limit it. A bonus length of 400
    // is cut to 512 - 192 = 320.
    const struct
    {
        const char* Name;
        uint16_t Bonuslen;
        std::vector<TPointerFields> Slots;
        uint8_t TypeByte; // the object type byte of the second slot
        size_t Pointers;
        size_t Bonus;
    } Cases[] = {
        {"three pointers of one type", 0, {First, Same, Same}, 0, 3, 0},
        {"second slot of another type", 0, {First, OtherType, Same}, 0, 1, 128},
        {"a copy of another size", 0, {First, Same, OtherSize}, 0, 2, 0},
        {"bonus of 400 bytes", 400, {First}, 0, 1, 320},
        {"bonus of 264 bytes", 264, {First}, 0, 1, 264},
        {"no bonus, no second pointer", 0, {First}, 0, 1, 0},
        {"no second pointer, object type byte set", 0, {First}, 0x2C, 1, 128},
    };
    for (const TByteOrder Order : {boLittleEndian, boBigEndian})
        for (const auto& Case : Cases) {
            SCOPED_TRACE(std::string(Case.Name) + (Order == boBigEndian ? ", big-endian" : ""));
            TBytes Bytes(1024, 0);
            TBytes Dnode = MakeDnode(19, Case.Bonuslen, Order);
            for (size_t I = 0; I < Case.Slots.size(); ++I)
                PutBlkPtr(Dnode, 64 + 128 * I, Case.Slots[I], Order);
            // The type is bits 48 to 55 of the property word at 192 + 48 = 240. That is byte 246
            // in little-endian and byte 241 in big-endian order.
            if (Case.TypeByte != 0)
                Dnode[Order == boLittleEndian ? 246 : 241] = Case.TypeByte;
            // The dnode sits at 512 in a larger buffer, as the second one of a block, so offsets
            // that forget the start of the dnode read zeros.
            std::copy(Dnode.begin(), Dnode.end(), Bytes.begin() + 512);
            const TZFS::TDnode Decoded = TZFS::DecodeDnode(Bytes, 512, Order);
            EXPECT_EQ(Decoded.aType, 19);
            EXPECT_EQ(Decoded.IndBlkShift, 14);
            EXPECT_EQ(Decoded.DataBlksZSec, 256);
            EXPECT_EQ(Decoded.Bonuslen, Case.Bonuslen);
            EXPECT_EQ(Decoded.MaxBlkId, 0x1234u);
            EXPECT_EQ(Decoded.Used, 0x5678u);
            EXPECT_EQ(Decoded.BonusByteOrder, Order);
            EXPECT_EQ(Decoded.BlkPtrs.size(), Case.Pointers);
            EXPECT_EQ(Decoded.Bonus.size(), Case.Bonus);
            EXPECT_EQ(Decoded.BlkPtrs[0].DVA[0].Offset, 100);
        }
    // Too short a buffer, or a negative offset, leaves the dnode empty.
    EXPECT_TRUE(TZFS::DecodeDnode(TBytes(1023), 512, boLittleEndian).BlkPtrs.empty());
    EXPECT_TRUE(TZFS::DecodeDnode(TBytes(1024), -512, boLittleEndian).BlkPtrs.empty());
}

TEST_F(ZFSBuiltTest, DataBlocksAroundHoles)
{
    // A level-1 block: children A, B, a hole, D; a level-2 block: a level-1 child, a hole, the same
    // level-1 block's copy at another place.
    TPointerFields Data;
    Data.LSize = 255; // 128 KiB: k = 256 items
    Data.PSize = 255;
    TBytes Level1(16384, 0);
    for (int I : {0, 1, 3}) {
        // The offset depends on the child's place, so the pointer found in the list tells which
        // child it was.
        Data.Offset = 5000 + I * 256;
        PutBlkPtr(Level1, 128 * static_cast<size_t>(I), Data);
    }
    // A hole that kept its type, level and birth still is a hole.
    TPointerFields Hole;
    Hole.ASize = 0;
    Hole.Offset = 0;
    Hole.LSize = 255;
    PutBlkPtr(Level1, 128 * 2, Hole);
    // The same content goes to two places. To the walk these are two different blocks, since it
    // knows a block by its address, and both must be listed under the level-2 block.
    Put(100, Level1);
    Put(200, Level1);
    TPointerFields L1;
    L1.Level = 1;
    L1.LSize = 31;
    L1.PSize = 31;
    L1.Offset = 100;
    L1.ASize = 32;
    TBytes Level2(16384, 0);
    PutBlkPtr(Level2, 0, L1);
    TPointerFields L1Hole = Hole;
    L1Hole.Level = 1;
    PutBlkPtr(Level2, 128, L1Hole);
    L1.Offset = 200;
    PutBlkPtr(Level2, 256, L1);
    Put(300, Level2);

    TZFSDirectBlkPtrs Blocks;
    ASSERT_TRUE(FZfs.GetDirectBlkPtrs(&FPool, {BlkPtrOf(L1)}, Blocks));
    std::vector<uint64_t> Items;
    for (const TZFSDirectBlkPtr& Block : Blocks)
        Items.push_back(Block.ItemNumber);
    // Items 0 and 256 are children A and B, the hole takes 512 to 767, and D starts at 768.
    // Without the step over the hole D would wrongly follow at 512.
    EXPECT_EQ(Items, (std::vector<uint64_t>{0, 256, 768}));
    EXPECT_EQ(Blocks[2].BlkPtr.DVA[0].Offset, 5000 + 3 * 256);

    // A hole under level 2 stands for (16 KiB / 128) = 128 data blocks of 256 items.
    TPointerFields L2 = L1;
    L2.Level = 2;
    L2.Offset = 300;
    Blocks.clear();
    // The last argument gives the data block size in items. It is needed for a hole in an upper
    // level, as there may not yet be a data block from which the size could be taken.
    ASSERT_TRUE(FZfs.GetDirectBlkPtrs(&FPool, {BlkPtrOf(L2)}, Blocks, -1, 256));
    Items.clear();
    for (const TZFSDirectBlkPtr& Block : Blocks)
        Items.push_back(Block.ItemNumber);
    // 32,768 items under one level-1 pointer. The first child takes items from 0, the hole the
    // next 32,768, and the third child starts at 65,536.
    const uint64_t Span = 128 * 256;
    EXPECT_EQ(Items, (std::vector<uint64_t>{0, 256, 768, 2 * Span, 2 * Span + 256, 2 * Span + 768}));

    // The highest block id ends the list.
    Blocks.clear();
    // Highest id 2 admits ids 0, 1 and 2. Id 2 is the hole, so two blocks remain and D, with id 3,
    // is left out.
    ASSERT_TRUE(FZfs.GetDirectBlkPtrs(&FPool, {BlkPtrOf(L2)}, Blocks, 2, 256));
    EXPECT_EQ(Blocks.size(), 2u);
}

TEST_F(ZFSBuiltTest, DnodeSeventyOfBlocksOfThirtyTwo)
{
    TZFSDirectBlkPtrs Blocks;
    for (int I = 0; I < 3; ++I) {
        TPointerFields Shape;
        Shape.Type = 10;
        Shape.Offset = 1000 + 32 * I;
        Shape.ASize = 32;
        Shape.LSize = Shape.PSize = 31;
        TBytes Block(16384, 0);
        for (int J = 0; J < 32; ++J) {
            // Only dnode 2 * 32 + 6 = 70 gets type 19 and all others get type 20, so a slip by one
            // dnode or one block gives the wrong type.
            const TBytes Dnode = MakeDnode(static_cast<uint8_t>(I == 2 && J == 6 ? 19 : 20), 0);
            std::copy(Dnode.begin(), Dnode.end(), Block.begin() + 512 * J);
        }
        Put(Shape.Offset, Block);
        // An entry holds first item, item count and pointer. A dnode is 512 bytes, the size of an
        // item, so 32 items are 32 dnodes and the item number is the dnode number.
        Blocks.push_back({uint64_t(32 * I), 32, BlkPtrOf(Shape)});
    }
    TZFS::TDnode Dnode;
    EXPECT_TRUE(FZfs.ReadDnode(&FPool, Blocks, 70, Dnode, {19}));
    EXPECT_EQ(Dnode.aType, 19);
    EXPECT_FALSE(FZfs.ReadDnode(&FPool, Blocks, 71, Dnode, {19}));
    // The dnode is decoded into the result even when its type is refused, so False does not mean
    // that Dnode is unchanged.
    EXPECT_EQ(Dnode.aType, 20);
    // The three blocks cover dnodes 0 to 95, so 96 is the first one outside, and no type list can
    // make it valid.
    EXPECT_FALSE(FZfs.ReadDnode(&FPool, Blocks, 96, Dnode, {}));
    // A gap in the list: dnode 40 lies in no entry.
    Blocks.erase(Blocks.begin() + 1);
    EXPECT_FALSE(FZfs.ReadDnode(&FPool, Blocks, 40, Dnode, {}));
    EXPECT_TRUE(FZfs.ReadDnode(&FPool, Blocks, 70, Dnode, {19}));
}

TEST_F(ZFSBuiltTest, MicroAndFatZapBlocks)
{
    // A micro ZAP of 512 bytes: seven entries, one of them blank.
    TBytes Micro(512, 0);
    PutUInt(Micro, 0, 0x8000000000000003ULL, 8);
    const char* Names[] = {"root_dataset", "config", "", "sync_bplist", "deflate", "history", "n7"};
    for (int I = 0; I < 7; ++I) {
        // An entry takes 64 bytes: the value at 0 and the name at 14. The header takes the first
        // 64, which leaves seven entries in 512 bytes. The last value has type 8 in its top four
        // bits and 0x123 below them.
        PutUInt(Micro, 64 + 64 * size_t(I), I == 6 ? 0x8000000000000123ULL : uint64_t(I + 2), 8);
        std::memcpy(Micro.data() + 64 + 64 * I + 14, Names[I], std::strlen(Names[I]));
    }
    TZFS::TZapItems Items;
    TZFS::ReadMicroZap(Micro, boLittleEndian, Items);
    // Six of seven: the entry with the blank name is free space, and the entries after it are
    // still read.
    ASSERT_EQ(Items.size(), 6u);
    EXPECT_EQ(Items[5].Name, "n7");
    EXPECT_EQ(Items[5].AType, 8);
    EXPECT_EQ(Items[5].Value, 0x123u);
    ASSERT_NE(TZFS::FindZapItem(Items, "ROOT_DATASET"), nullptr);
    EXPECT_EQ(TZFS::FindZapItem(Items, "ROOT_DATASET")->Value, 2u);
    EXPECT_EQ(TZFS::FindZapItem(Items, "missing"), nullptr);

    // A fat ZAP leaf of 16 KiB: chunks from 1072 to the end, 638 of them; an entry in the last
    // chunk, its name in chunk 1, its value in chunk 2, and an entry whose name chain loops.
    TBytes Leaf(16384, 0);
    PutUInt(Leaf, 0, 0x8000000000000000ULL, 8);
    const auto Chunk = [](size_t K) { return 1072 + 24 * K; };
    const auto Entry = [&](size_t K, uint16_t AName, uint16_t ANameLength, uint16_t AValue) {
        // 252 marks an entry chunk and 251 an array chunk. An entry names the first chunk of its
        // name and of its value by number, so the strings can lie anywhere in the leaf. 0xFFFF
        // ends a chain.
        Leaf[Chunk(K)] = 252;
        Leaf[Chunk(K) + 1] = 8;
        PutUInt(Leaf, Chunk(K) + 2, 0xFFFF, 2);
        PutUInt(Leaf, Chunk(K) + 4, AName, 2);
        PutUInt(Leaf, Chunk(K) + 6, ANameLength, 2);
        PutUInt(Leaf, Chunk(K) + 8, AValue, 2);
        PutUInt(Leaf, Chunk(K) + 10, 1, 2);
    };
    const auto Array = [&](size_t K, const std::string& AData, uint16_t ANext) {
        Leaf[Chunk(K)] = 251;
        // A chunk of 24 bytes has one byte of type, 21 of data and two for the number of the next
        // chunk. The limit of 21 keeps a longer string from overwriting that number.
        std::memcpy(Leaf.data() + Chunk(K) + 1, AData.data(), std::min<size_t>(AData.size(), 21));
        PutUInt(Leaf, Chunk(K) + 22, ANext, 2);
    };
    // The name has 28 characters, 21 in chunk 1 and 7 in chunk 3, while the entry claims 30. The
    // two zeros at the end must not become part of the name.
    Entry(637, 1, 30, 2);
    Array(1, "a name longer than on", 3);
    Array(3, "e chunk", 0xFFFF);
    // Values in array chunks are big-endian even in a little-endian leaf. The length of 8 is given
    // because the string contains zero bytes and would otherwise end at the first.
    Array(2, std::string("\x80\0\0\0\0\0\x01\x23", 8), 0xFFFF);
    Entry(4, 5, 40, 2);
    // Chunk 5 names itself as the next one. With a claimed length of 40 a reader that simply
    // follows the chain would add the same 21 bytes again; the expected name shows that it stops.
    Array(5, "looping", 5);
    Items.clear();
    TZFS::ReadZapLeafBlock(Leaf, boLittleEndian, Items);
    ASSERT_EQ(Items.size(), 2u);
    // The items come in the order of their chunks: chunk 4 before chunk 637, although the latter
    // was written first.
    EXPECT_EQ(Items[0].Name, "looping");
    EXPECT_EQ(Items[1].Name, "a name longer than one chunk");
    EXPECT_EQ(Items[1].AType, 8);
    EXPECT_EQ(Items[1].Value, 0x123u);
    // Not a leaf: nothing.
    Leaf[7] = 0;
    Items.clear();
    TZFS::ReadZapLeafBlock(Leaf, boLittleEndian, Items);
    EXPECT_TRUE(Items.empty());
}

TEST_F(ZFSBuiltTest, ZnodeAndSystemAttributeBonuses)
{
    TScopedTimeZone Zone("UTC");
    TBytes Znode(144, 0);
    PutUInt(Znode, 16, 1709294400, 8); // 2024-03-01 12:00:00 UTC
    PutUInt(Znode, 80, 123456, 8);
    // The flags begin at bit 32 of this word. 5 sets the first bit, read-only, and the third,
    // system; the second, hidden, stays clear and is checked as well.
    PutUInt(Znode, 120, uint64_t(0x5) << 32, 8); // read-only and system
    TZFS::TDnode Dnode;
    Dnode.BonusType = 17;
    Dnode.BonusByteOrder = boLittleEndian;
    Dnode.Bonus = Znode;
    TFileInfo Info;
    Info.blnFolder = false;
    TZFS::ApplyBonus(Dnode, Info);
    EXPECT_EQ(Info.aSize, 123456);
    EXPECT_TRUE(Info.Atributes.blnReadOnly);
    EXPECT_FALSE(Info.Atributes.blnHidden);
    EXPECT_TRUE(Info.Atributes.blnSystem);
    EXPECT_NEAR(Info.TimeStamp.dtModified, EncodeDateTime(2024, 3, 1, 12, 0, 0), 1e-6);
    // Fewer than 144 bytes: nothing is read.
    Dnode.Bonus.resize(143);
    TFileInfo Short;
    Short.blnFolder = false;
    TZFS::ApplyBonus(Dnode, Short);
    EXPECT_EQ(Short.aSize, 0);
    EXPECT_FALSE(Short.Atributes.blnReadOnly);
    // System attributes, big-endian: layout word 0x0802 gives a 16-byte header.
    TBytes SA(16 + 128, 0);
    // The header size is bits 10 to 15 of the layout word in units of 8 bytes: 0x0802 >> 10 is 2,
    // which is 16 bytes. The attributes follow it, so the size is read at 16 + 8 and the
    // modification time at 16 + 72.
    PutUInt(SA, 4, 0x0802, 2, boBigEndian);
    PutUInt(SA, 24, 777, 8, boBigEndian);
    PutUInt(SA, 16 + 72, 1709294400, 8, boBigEndian);
    Dnode.BonusType = 44;
    Dnode.BonusByteOrder = boBigEndian;
    Dnode.Bonus = SA;
    TFileInfo FromSA;
    FromSA.blnFolder = false;
    TZFS::ApplyBonus(Dnode, FromSA);
    EXPECT_EQ(FromSA.aSize, 777);
    EXPECT_NEAR(FromSA.TimeStamp.dtModified, EncodeDateTime(2024, 3, 1, 12, 0, 0), 1e-6);
    // One byte short of header and attributes. The time then stays at zero but still goes through
    // the conversion to local time, so that is the value to expect.
    Dnode.Bonus.resize(16 + 127);
    TFileInfo ShortSA;
    TZFS::ApplyBonus(Dnode, ShortSA);
    EXPECT_EQ(ShortSA.TimeStamp.dtModified, ToLocalTime(0));
}

TEST_F(ZFSBuiltTest, DamagedStructuresStayNeutralAndBounded)
{
    // nLevels 7: each level one block naming its only child 1,024 times, the last one a data block.
    TPointerFields Child;
    Child.LSize = Child.PSize = 255;
    Child.ASize = 256;
    for (int Level = 1; Level <= 6; ++Level) {
        TBytes Block(131072, 0);
        Child.Level = static_cast<uint8_t>(Level - 1);
        // Level 1 points to the data block at unit 60,000, and a higher level to the block just
        // below it. Each of these blocks is 128 KiB, which is the step of 256 units.
        Child.Offset = Level == 1 ? 60000 : 1000 + 256 * (Level - 1);
        for (size_t I = 0; I < 1024; ++I)
            PutBlkPtr(Block, 128 * I, Child);
        Put(1000 + 256 * Level, Block);
    }
    TPointerFields Top = Child;
    Top.Level = 6;
    Top.Offset = 1000 + 256 * 6;
    TZFSDirectBlkPtrs Blocks;
    const int64_t Before = FReads.load();
    // The highest id is set out of reach without being the -1 for "none given". Followed blindly,
    // 1,024 pointers on each of six levels would mean 1,024^6 blocks, so the walk must not expand
    // the same block again and again.
    FZfs.GetDirectBlkPtrs(&FPool, {BlkPtrOf(Top)}, Blocks, INT64_MAX / 2, 256);
    EXPECT_LE(Blocks.size(), 1024u);
    EXPECT_LE(FReads.load() - Before, 12);
    // The same tree with its highest block id stops at it.
    Blocks.clear();
    FZfs.GetDirectBlkPtrs(&FPool, {BlkPtrOf(Top)}, Blocks, 9, 256);
    // Ids 0 to 9. Here the repeated children are listed until the limit is reached, because the
    // highest block id ends the walk.
    EXPECT_EQ(Blocks.size(), 10u);

    // A logical size of 65,535 units over a physical one of 0: nothing allocated for it.
    TPointerFields Huge;
    Huge.Offset = 10;
    // (65,535 + 1) * 512 is 32 MiB to be made from 512 bytes on disk. The block is refused before
    // memory is taken for it, for both compression ids.
    Huge.LSize = 65535;
    Huge.PSize = 0;
    Huge.Compression = cLZJB;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Huge), 0, 0).empty());
    Huge.Compression = cCompressOff;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Huge), 0, 0).empty());

    // Triple parity over two children: no data column; the block reads as zeros of its size.
    TZFSVdev& Vdev = FPool.ZFSInfo.Pool.Vdevs[0];
    Vdev.aType = zvRaidz3;
    // Both children are the same drive, which does not matter here: the geometry is refused before
    // any column is read. Afterwards the vdev is made a plain disk again for the checks that
    // follow.
    Vdev.Children = {{FDrive, zvDisk, 0, 0, FPath}, {FDrive, zvDisk, 1, 0, FPath}};
    TPointerFields Plain;
    Plain.Offset = 10;
    Plain.LSize = Plain.PSize = 7;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Plain), 0, 0) == TBytes(4096, 0));
    Vdev.aType = zvDisk;
    Vdev.Children.clear();

    // An offset past the end of the member, and one that overflows the byte offset.
    Plain.Offset = int64_t(1) << 40;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Plain), 0, 0) == TBytes(4096, 0));
    Plain.Offset = INT64_MAX;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Plain), 0, 0) == TBytes(4096, 0));

    // A ZAP whose first block is neither micro nor fat gives nothing; a fat ZAP header whose leaf
    // pointer (in the bonus) names a block of garbage gives nothing either.
    TBytes Garbage(16384);
    // The seed matters: random bytes could by chance look like a valid header or a wanted type,
    // and a fixed seed keeps the outcome the same in each run.
    std::mt19937 Random(89);
    for (uint8_t& Byte : Garbage)
        Byte = static_cast<uint8_t>(Random());
    Put(20000, Garbage);
    TPointerFields ZapBlock;
    ZapBlock.Type = 20;
    ZapBlock.Offset = 20000;
    ZapBlock.LSize = ZapBlock.PSize = 31;
    EXPECT_TRUE(FZfs.ReadZap(&FPool, {BlkPtrOf(ZapBlock)}, {}, boLittleEndian).empty());
    TBytes Header(16384, 0);
    PutUInt(Header, 0, 0x8000000000000001ULL, 8);
    Put(21000, Header);
    ZapBlock.Offset = 21000;
    TBytes Bonus(128, 0);
    TPointerFields Leaf = ZapBlock;
    Leaf.Offset = 20000;
    // A fat ZAP can also be given leaf pointers through the bonus. The header block is well-formed
    // and the failure lies one step later, so this checks the leaf reader and not only the first
    // block.
    PutBlkPtr(Bonus, 0, Leaf);
    EXPECT_TRUE(FZfs.ReadZap(&FPool, {BlkPtrOf(ZapBlock)}, Bonus, boLittleEndian).empty());
    // An object set whose block is garbage is refused, and so is every dnode in it.
    TZFS::TObjSet Objects;
    EXPECT_FALSE(FZfs.ReadObjSet(&FPool, BlkPtrOf(ZapBlock), Objects));
    TZFS::TDnode Dnode;
    EXPECT_FALSE(FZfs.ReadDnode(&FPool, {{0, 32, BlkPtrOf(Leaf)}}, 3, Dnode, {19}));
}

TEST_F(ZFSPoolTest, ABigEndianCopyOfARealIndirectBlockListsTheSameBlocks)
{
    // The level-1 block of sub/big.bin with its 64-bit words swapped, as a big-endian pool holds
    // it, written plain into a single-disk image.
    auto Reader = Open("tz1");
    TZFSDirectBlkPtrs Dnodes;
    ASSERT_TRUE(Reader->OpenDataset("", Dnodes));
    TZFS::TDnode Dnode;
    ASSERT_TRUE(Reader->Zfs().ReadDnode(Reader->Pool(), Dnodes, Reader->Lookup(Dnodes, "sub/big.bin"), Dnode, {19}));
    const TZFSBlkPtr Level1 = Dnode.BlkPtrs[0];
    ASSERT_EQ(Level1.Level, 1);
    TZFSDirectBlkPtrs Expected;
    ASSERT_TRUE(Reader->Zfs().GetDirectBlkPtrs(Reader->Pool(), {Level1}, Expected));
    TBytes Block = Reader->Zfs().ReadBlock(Reader->Pool(), Level1, 0, 0);
    ASSERT_EQ(Block.size(), 16384u);
    // A block pointer consists of 64-bit words throughout, so turning round each group of eight
    // bytes changes the byte order of a whole block of pointers.
    for (size_t I = 0; I < Block.size(); I += 8)
        std::reverse(Block.begin() + static_cast<std::ptrdiff_t>(I),
                     Block.begin() + static_cast<std::ptrdiff_t>(I) + 8);

    TTempDir Temp;
    const std::string Path = (Temp.Path() / "be.img").string();
    {
        std::ofstream Out(Path, std::ios::binary);
        Out.seekp((8192 + 64) * 512);
        Out.write(reinterpret_cast<const char*>(Block.data()), static_cast<std::streamsize>(Block.size()));
    }
    ASSERT_TRUE(Drives->RegisterImagePath(Path));
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Drive = Path;
    Drive.DriveTypes = {dtPhysical};
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = static_cast<int64_t>(fs::file_size(Path)) / 512;
    TDriveInfo Pool;
    Drives->ClearInfo(Pool);
    TZFSVdev Vdev;
    Vdev.DriveNumber = Drives->Add(Drive, false);
    Vdev.BlockSize = 512;
    Pool.ZFSInfo.Pool.Vdevs.push_back(Vdev);
    TZFSBlkPtr Swapped = Level1;
    // All copies are cleared, because the old addresses belong to the RAID-Z pool. A failed read
    // would otherwise turn to a copy that this single disk does not hold.
    Swapped.DVA = {};
    Swapped.DVA[0].Offset = 64;
    Swapped.DVA[0].ASize = 32;
    Swapped.PSize = 31;
    Swapped.Compression = cCompressOff;
    // The only sign by which the walk can know how to decode the block. Type, level and logical
    // size are kept from the original pointer.
    Swapped.ByteOrder = boBigEndian;
    TZFS Zfs;
    TZFSDirectBlkPtrs Read;
    ASSERT_TRUE(Zfs.GetDirectBlkPtrs(&Pool, {Swapped}, Read));
    ASSERT_EQ(Read.size(), Expected.size());
    for (size_t I = 0; I < Read.size(); ++I) {
        EXPECT_EQ(Read[I].ItemNumber, Expected[I].ItemNumber);
        // Compares address, sizes, fill and birth of the pointers; the 0 leaves the file offset
        // out, as the item numbers were compared above. The data blocks are not read, since they
        // lie in the other pool.
        EXPECT_EQ(ZdbTokens(0, Read[I].BlkPtr), ZdbTokens(0, Expected[I].BlkPtr));
        EXPECT_EQ(Read[I].BlkPtr.Compression, Expected[I].BlkPtr.Compression);
    }
}

TEST_F(ZFSPoolTest, MembersCutAtHalfReadWithoutHarm)
{
    // Sparse copies of the raidz2 members cut to half their size: whatever lies beyond reads as
    // zeros, every call returns.
    TTempDir Temp;
    TPoolLayout Shape = FLayouts.at("tz2");
    for (const std::string& Member : Shape.Members) {
        const fs::path Copy = Temp.Path() / Member;
        // The members are cut below, so this works on copies and leaves the fixture alone. Sparse
        // copies keep the empty parts from taking up disk space.
        ASSERT_EQ(RunCommand("cp --sparse=always '" + (Members() / Member).string() + "' '" + Copy.string() + "'"), 0);
        fs::resize_file(Copy, fs::file_size(Copy) / 2);
    }
    TPoolReader Reader(Temp.Path(), Shape);
    uint64_t Txg = 0;
    ASSERT_TRUE(Reader.ReadUberblock(Txg));
    const TBigBlocks Read = ReadBigBlocks(Reader);
    // Any block that could still be listed has its full logical size even if its bytes are lost.
    // How many are listed depends on what metadata lay in the first half, so no count is expected.
    for (const TBytes& Bytes : Read.Bytes)
        EXPECT_EQ(Bytes.size(), 131072u);
    TZFSDirectBlkPtrs Dnodes;
    if (Reader.OpenDataset("", Dnodes))
        Reader.ReadFile(Dnodes, Reader.Lookup(Dnodes, "sub/holey.bin"));
}

TEST_F(ZFSBuiltTest, ACopyThatCannotBeReadGivesWayToTheNext)
{
    // Copies of a real block are equal. Here they differ on purpose, so the result shows which one
    // was read.
    TBytes First(4096, 0x11);
    TBytes Second(4096, 0x22);
    Put(100, First);
    Put(300, Second);
    TPointerFields Shape;
    Shape.Offset = 100;
    Shape.ASize = 8;
    Shape.LSize = Shape.PSize = 7;
    Shape.Copy1 = 300;
    const TZFSBlkPtr Ptr = BlkPtrOf(Shape);
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, Ptr, 0, 0) == First);
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, Ptr, 1, 0) == Second);
    // The first copy's sectors fail as a bad disk's do: copy 0 comes from DVA 1.
    const int64_t Bad = (8192 + 100) * 512;
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [Bad](const std::string&, int64_t AOffset, int64_t ALength) {
                                 // Lets a read pass only if it lies wholly before or wholly after
                                 // the 4,096 bytes of the first copy. The reader may ask for more
                                 // than the block itself, so any overlap has to fail.
                                 return AOffset + ALength <= Bad || AOffset >= Bad + 4096;
                             }});
    // The same pointer was read successfully before. An uncompressed block is not among those
    // worth keeping, so this read goes to the drive again and meets the failure.
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, Ptr, 0, 0) == Second);
    // With no other copy the zeros of the failed read are the result.
    Shape.Copy1 = 0;
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Shape), 0, 0) == TBytes(4096, 0));
}

TEST_F(ZFSBuiltTest, VdevsWithoutMembersReadTheirOwnDrive)
{
    TBytes Block(4096, 0x5A);
    Put(100, Block);
    TPointerFields Shape;
    Shape.Offset = 100;
    Shape.ASize = 8;
    Shape.LSize = Shape.PSize = 7;
    // A single-drive volume: the vdev names no drive, the drive being read holds the block.
    PDriveInfo Volume = &Drives->List[static_cast<size_t>(FDrive)];
    TZFSVdev Own;
    Own.DriveNumber = -1;
    Own.BlockSize = 512;
    Volume->ZFSInfo.Pool.Vdevs = {Own};
    EXPECT_TRUE(FZfs.ReadBlock(Volume, BlkPtrOf(Shape), 0, 0) == Block);
    // A mirror whose children are all missing reads the vdev's own drive.
    TZFSVdev& Mirror = FPool.ZFSInfo.Pool.Vdevs[0];
    Mirror.aType = zvMirror;
    // With both children at -1 the vdev's own drive number is what is left, and that still names
    // the image. Once a child has a drive, as below, a failed read of it does not fall back to the
    // vdev's drive.
    Mirror.Children = {{-1, zvDisk, 0, 0, ""}, {-1, zvDisk, 1, 0, ""}};
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Shape), 0, 0) == Block);
    // A mirror child present but unreadable: the block reads as zeros, with nothing else to try.
    Mirror.Children[1].DriveNumber = FDrive;
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [](const std::string&, int64_t, int64_t) { return false; }});
    // Drops whatever the reads above may have left in memory, so the result can only come from the
    // failing drive.
    FZfs.ClearCache();
    EXPECT_TRUE(FZfs.ReadBlock(&FPool, BlkPtrOf(Shape), 0, 0) == TBytes(4096, 0));
}

TEST_F(ZFSPoolTest, MutatedMetadataStaysNeutralAndBounded)
{
    // A sparse copy of the single-disk pool's member; the byte ranges a clean walk reads are
    // learnt, then bytes inside them are changed seed by seed (and put back after each).
    TTempDir Temp;
    TPoolLayout Shape = FLayouts.at("ts");
    const fs::path Copy = Temp.Path() / Shape.Members[0];
    ASSERT_EQ(
        RunCommand("cp --sparse=always '" + (Members() / Shape.Members[0]).string() + "' '" + Copy.string() + "'"), 0);
    TPoolReader Reader(Temp.Path(), Shape);
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    std::atomic<int64_t> Reads = 0;
    bool Learning = true;
    General->SetDeviceHooks({.OnOpen = {}, .OnRead = [&](const std::string&, int64_t AOffset, int64_t ALength) {
                                 // Only reads through the engine are recorded. The uberblock is
                                 // read directly from the file, so its bytes are not among the
                                 // ranges and stay whole.
                                 if (Learning)
                                     Ranges.emplace_back(AOffset, ALength);
                                 ++Reads;
                                 return true;
                             }});
    const auto Walk = [&]() {
        // A new reader for each walk, as blocks kept from the walk before would hide the damage.
        Reader.Fresh();
        uint64_t Txg = 0;
        TZFSDirectBlkPtrs Dnodes;
        if (!Reader.ReadUberblock(Txg) || !Reader.OpenDataset("", Dnodes))
            return false;
        // The results are dropped on purpose: after damage any content is allowed. The walk only
        // has to return and to keep the number of reads within bounds.
        Reader.ReadFile(Dnodes, Reader.Lookup(Dnodes, "small.txt"));
        Reader.ReadFile(Dnodes, Reader.Lookup(Dnodes, "sub/holey.bin"));
        TZFS::TDnode Dnode;
        if (Reader.Zfs().ReadDnode(Reader.Pool(), Dnodes, Reader.Lookup(Dnodes, "many"), Dnode, {}))
            Reader.Zfs().ReadZap(Reader.Pool(), Dnode.BlkPtrs, Dnode.Bonus, Dnode.BonusByteOrder);
        return true;
    };
    ASSERT_TRUE(Walk());
    Learning = false;
    // The measure for the damaged walks below, taken while the copy is still intact.
    const int64_t CleanReads = Reads.load();
    ASSERT_FALSE(Ranges.empty());
    std::mt19937_64 Random(89);
    for (int Seed = 0; Seed < 200; ++Seed) {
        SCOPED_TRACE("seed " + std::to_string(Seed));
        std::vector<std::pair<int64_t, char>> Saved;
        {
            // The stream is closed at the end of this block, which writes the changes out before
            // the walk reads the file.
            std::fstream File(Copy, std::ios::binary | std::ios::in | std::ios::out);
            for (int I = 0; I < 16; ++I) {
                const auto& Range = Ranges[Random() % Ranges.size()];
                const int64_t At = Range.first + static_cast<int64_t>(Random() % static_cast<uint64_t>(Range.second));
                char Old = 0;
                File.seekg(At);
                File.read(&Old, 1);
                // The old byte is noted before the new one is written, and in the order of the
                // changes, which the restoring loop relies on.
                Saved.emplace_back(At, Old);
                const char New = static_cast<char>(Random());
                File.seekp(At);
                File.write(&New, 1);
            }
        }
        Reads = 0;
        Walk();
        // A damaged pool costs at most a bounded multiple of the clean walk's reads.
        EXPECT_LT(Reads.load(), 50 * CleanReads + 1000);
        std::fstream File(Copy, std::ios::binary | std::ios::in | std::ios::out);
        // Goes backwards because one position can be changed twice: the later entry then holds the
        // first change and the earlier one the original byte, which has to be written last.
        for (auto It = Saved.rbegin(); It != Saved.rend(); ++It) {
            File.seekp(It->first);
            File.write(&It->second, 1);
        }
    }
    // The hook refers to local variables of this test and must not stay in place when they are
    // gone.
    General->SetDeviceHooks({});
}
