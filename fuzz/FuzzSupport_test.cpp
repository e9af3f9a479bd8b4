// Tests of the fuzz targets' shared part: an image given as pieces is the image again, and the
// targets run what the user runs on it.
#include "FuzzSupport.h"
#include "e_uEngine.h"

#include "TestSupport.h"
#include "e_uGeneral.h"

#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> ReadBytes(const std::filesystem::path& APath)
{
    std::ifstream Stream(APath, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
}

// The files of the manifest (a listing of what went into the image) that are not folders.
int64_t ManifestFiles(const std::filesystem::path& AImage)
{
    std::ifstream Manifest(AImage.string() + ".manifest");
    std::string Line;
    int64_t Result = 0;
    while (std::getline(Manifest, Line)) {
        if (!Line.empty() && Line[0] != '#' && Line.find("\t-\t") == 1)
            ++Result;
    }
    return Result;
}

} // namespace

TEST(FuzzPiecesTest, PiecesOfEveryLengthDecodeToWhatWasEncoded)
{
    const struct
    {
        const char* Name;
        size_t Length;
    } Cases[] = {{"empty", 0},
                 {"one byte", 1},
                 {"the largest piece", cFuzzMaxPiece},
                 {"one more", cFuzzMaxPiece + 1},
                 {"several parts", 3 * cFuzzMaxPiece + 17}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFuzzPiece Piece{2, 4096, std::vector<uint8_t>(Case.Length)};
        for (size_t I = 0; I < Case.Length; ++I)
            Piece.Bytes[I] = static_cast<uint8_t>(I * 7 + I / 251);
        std::vector<uint8_t> Encoded;
        EncodeFuzzPieces({Piece}, Encoded);
        const std::vector<TFuzzPiece> Decoded = DecodeFuzzPieces(Encoded.data(), Encoded.size());
        ASSERT_FALSE(Decoded.empty());
        // The parts put back where their sectors say give the piece again.
        std::vector<uint8_t> Joined;
        for (const TFuzzPiece& Part : Decoded) {
            EXPECT_EQ(Part.File, 2);
            const size_t At = (Part.Sector - Piece.Sector) * 512ull;
            ASSERT_EQ(At, Joined.size());
            Joined.insert(Joined.end(), Part.Bytes.begin(), Part.Bytes.end());
        }
        EXPECT_EQ(Joined, Piece.Bytes);
    }
    // A header cut short is no piece; a piece cut short keeps the bytes there are.
    const uint8_t Cut[] = {0, 1, 0, 0, 0, 10, 0, 'a', 'b'};
    const std::vector<TFuzzPiece> Short = DecodeFuzzPieces(Cut, sizeof(Cut));
    ASSERT_EQ(Short.size(), 1u);
    EXPECT_EQ(Short[0].Sector, 1u);
    EXPECT_EQ(Short[0].Bytes, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_TRUE(DecodeFuzzPieces(Cut, 6).empty());
}

// The whole FAT16 image as pieces: the mount target finds what went into it and reads its data,
// as often as it is run; the same bytes given to the analysis-state loader are no state.
TEST(FuzzTargetsTest, AnImageGivenAsPiecesIsAnalysedAndRead)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16-tree");
    std::vector<uint8_t> Input;
    EncodeFuzzPieces({{0, 0, ReadBytes(Image)}}, Input);
    const TFuzzTarget* Fat = FindFuzzTarget("fat");
    ASSERT_NE(Fat, nullptr);
    for (int Run = 0; Run < 2; ++Run) {
        SCOPED_TRACE(Run);
        const TFuzzOutcome Outcome = RunFuzzInput(*Fat, Input.data(), Input.size());
        EXPECT_EQ(Outcome.Volumes, 1);
        EXPECT_GE(Outcome.FoundFiles, ManifestFiles(Image));
        EXPECT_GT(Outcome.DataBytes, 0);
    }
    const TFuzzOutcome State = RunFuzzInput(*FindFuzzTarget("state"), Input.data(), Input.size());
    EXPECT_EQ(State.Volumes, 0);
    EXPECT_EQ(State.FoundFiles, 0);
    FreeEngine();
}

// Every target of the table runs an empty input and one of noise to its end.
TEST(FuzzTargetsTest, EveryTargetTakesEmptyAndRandomInputs)
{
    std::vector<uint8_t> Noise(4096);
    uint32_t State = 12345;
    for (uint8_t& Byte : Noise) {
        State = State * 1103515245u + 12345u;
        Byte = static_cast<uint8_t>(State >> 16);
    }
    ASSERT_FALSE(FuzzTargets().empty());
    for (const TFuzzTarget& Target : FuzzTargets()) {
        SCOPED_TRACE(Target.Name);
        const TFuzzOutcome Empty = RunFuzzInput(Target, nullptr, 0);
        EXPECT_EQ(Empty.FoundFiles, 0);
        RunFuzzInput(Target, Noise.data(), Noise.size());
    }
    FreeEngine();
}
