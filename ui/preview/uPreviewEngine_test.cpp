/*
 * Checks the preview engine from the extension table up to whole jobs: kinds, limits and read
 * caps, the bytes asked of a drive, the text fallback, aborting and thumbnails. A job gets its
 * bytes in one of two ways. Either the file lies on a drive without a reader, where the count of
 * requested bytes shows whether a read was tried, or a callback returns prepared bytes. Several
 * tests run more than one job on the same engine, so state left over from the job before would
 * show up too.
 */
#include "uPreviewEngine.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

namespace {

// Supplies the file records and the byte sources of the tests. The records are real entries of the
// global list, because the engine finds a file by its index there.
class PreviewEngineTest : public TUiTest
{
protected:
    // A found file of the list on a drive that has no reader: its reads give nothing.
    static int32_t AddFile(const std::string& AName, int64_t ASize, bool AFolder = false)
    {
        // Added only while there is no drive, so the files of a test share one.
        if (::Drives->Count() == 0) {
            TDriveInfo Drive;
            Drive.Caption = "no reader";
            Drive.Drive = "/nonexistent/velmora-preview.img";
            Drive.DriveTypes = {dtVolume, dtMounted};
            Drive.BytesPerSector = 512;
            Drive.SectorsCount = 2048;
            ::Drives->Add(Drive, true);
        }
        TFileInfo Info;
        ::Files->ClearInfo(Info, 0);
        Info.blnFolder = AFolder;
        Info.strName = AName;
        // Just a number in the record with no data behind it, which is how a file of 128 MiB can
        // be claimed on a drive of 2048 * 512 bytes = 1 MiB.
        Info.aSize = ASize;
        // Follows the length of the list, so files added one after another get different clusters.
        Info.FirstCluster = 1000 + int64_t(::Files->List.size());
        return ::Files->Add(Info, cRootCluster, false);
    }
    static TOnPreviewGetData Bytes(TBytes ABytes)
    {
        // The lambda owns its bytes and returns a new copy at each call, whatever index it is
        // given.
        return [ABytes](int32_t) { return ABytes; };
    }
};

} // namespace

// The limits are written out in bytes, not taken from the table's constants, so a changed limit
// fails here: 67108864 is 64 MiB and 536870912 is 512 MiB.
TEST_F(PreviewEngineTest, EachListDecidesItsKindAndTheFirstListWins)
{
    const struct
    {
        const char* Ext;
        TPreviewType Kind;
        int64_t Limit;
    } Cases[] = {
        {"jpg", ptImage, 67108864},
        {"cr2", ptImage, 67108864},
        {"webp", ptImage, 67108864},
        {"mp3", ptMultimedia, 536870912},
        {"mkv", ptMultimedia, -1},
        {"docx", ptDocument, 134217728},
        {"xlsx", ptSpreadsheet, 67108864},
        {"pdf", ptPdf, 134217728},
        {"htm", ptHtml, 8388608},
        {"zip", ptArchive, 536870912},
        {"dll", ptExe, 134217728},
        {"eml", ptMail, 536870912},
        {"vcf", ptContact, 134217728},
        {"txt", ptText, 16777216},
        // Overlaps: the earlier list decides.
        {"rtf", ptDocument, 134217728},
        {"shtml", ptHtml, 8388608},
        {"ods", ptDocument, 134217728},
        // Case does not matter; a name without a dot is mail; an unknown extension has no kind.
        {"JPG", ptImage, 67108864},
        {"TxT", ptText, 16777216},
        {"", ptMail, 536870912},
        {"qwerty", ptNone, 134217728},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Ext);
        // The size of 1000 has no influence on the two values compared; it would matter for the
        // read cap only.
        const TPreviewKind Kind = GetPreviewType(Case.Ext, 1000);
        EXPECT_EQ(Kind.Kind, Case.Kind);
        EXPECT_EQ(Kind.SizeLimit, Case.Limit);
    }
    EXPECT_EQ(PreviewExtension("Photo.Large.JPG"), "jpg");
    EXPECT_EQ(PreviewExtension("README"), "");
}

// Capped kinds are tried on both sides of their cap: 1,000,000 bytes are cut to the prefix, 100 or
// 5,000 bytes are kept whole. Kinds whose module reads by itself give 0.
TEST_F(PreviewEngineTest, ReadCapsByKind)
{
    const struct
    {
        const char* Ext;
        int64_t Size;
        int64_t Cap;
    } Cases[] = {
        {"txt", 1000000, 65536}, {"txt", 100, 100},         {"html", 1000000, 131072},
        {"html", 5000, 5000},    {"png", 1000000, 1000000}, {"unknown", 1000000, 65536},
        {"zip", 1000000, 0},     {"mp4", 1000000, 0},       {"exe", 1000000, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Ext) + " " + std::to_string(Case.Size));
        EXPECT_EQ(GetPreviewType(Case.Ext, Case.Size).ReadCap, Case.Cap);
    }
}

// A file over its kind's limit reads nothing and ends without a kind; one at the limit is read.
TEST_F(PreviewEngineTest, SizeLimitsAndTheBytesAsked)
{
    const struct
    {
        const char* Name;
        int64_t Size;
        bool Read;
    } Cases[] = {
        {"at-limit.png", 67108864, true},    {"over-limit.png", 67108865, false},      {"at-limit.txt", 16777216, true},
        {"over-limit.txt", 16777217, false}, {"over-limit.unknown", 134217729, false}, {"empty.txt", 0, false},
    };
    // One engine serves all cases. Its count of requested bytes grows over its life, so each case
    // compares with the value just before its own job.
    TPreviewEngine Engine;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const int32_t Index = AddFile(Case.Name, Case.Size);
        const int64_t Before = Engine.RequestedBytes();
        // Starts as a kind that none of the cases ends with, so a job that left it unset would be
        // noticed.
        TPreviewType Kind = ptText;
        // Without a callback the bytes are asked of the drive, which gives none. So even the files
        // at their limit end as ptNone, and the answer is still true because nothing aborted the
        // job.
        EXPECT_TRUE(Engine.Preview(Index, {ptPreview, ptDetails}, Kind, {}, nullptr));
        EXPECT_EQ(Kind, Case.Size == 0 ? ptIcon : ptNone);
        if (Case.Read)
            EXPECT_GT(Engine.RequestedBytes(), Before);
        else
            EXPECT_EQ(Engine.RequestedBytes(), Before);
        Engine.ClearData();
    }
    // An index beyond the list has no record and ends like an empty file, as an icon.
    TPreviewType Kind = ptText;
    EXPECT_TRUE(Engine.Preview(999999, {ptPreview}, Kind, {}, nullptr));
    EXPECT_EQ(Kind, ptIcon);
}

// A picture whose bytes are text (no picture module takes them) is previewed as text from its
// first 65,536 bytes, also when the byte source gives more.
TEST_F(PreviewEngineTest, AFailingModuleFallsBackToTextCutAt64KiB)
{
    const int32_t Index = AddFile("not-a-picture.png", 100000);
    TPreviewEngine Engine;
    TPreviewType Kind = ptNone;
    ASSERT_TRUE(Engine.Preview(Index, {ptPreview, ptDetails}, Kind, {}, Bytes(TBytes(100000, 'a'))));
    EXPECT_EQ(Kind, ptText);
    ASSERT_EQ(Engine.Data().Details.size(), 1u);
    ASSERT_EQ(Engine.Data().Details[0].Items.size(), 4u);
    EXPECT_EQ(Engine.Data().Details[0].Items[0].Value, "not-a-picture");
    // The text module makes this cut, not the fetch: the png row reads whole files and a callback
    // is not capped, so the stream checked below still covers 100,000 bytes.
    EXPECT_EQ(Engine.Data().Details[0].Items[3].Value, FormatNumber(65536));
    EXPECT_EQ(Engine.Data().Stream->Size(), 100000);
    Engine.ClearData();
    EXPECT_TRUE(Engine.Data().Details.empty());
    EXPECT_TRUE(Engine.Data().Data.empty());
    EXPECT_EQ(Engine.Data().Stream->Size(), 0);

    // Allowed kinds: a picture only, so the text fallback is not tried.
    ASSERT_TRUE(Engine.Preview(Index, {ptPreview}, Kind, {ptImage}, Bytes(TBytes(100, 'a'))));
    EXPECT_EQ(Kind, ptNone);
    // Binary bytes are no text either.
    ASSERT_TRUE(Engine.Preview(Index, {ptPreview}, Kind, {}, Bytes(TBytes(100, 0))));
    EXPECT_EQ(Kind, ptNone);
}

TEST_F(PreviewEngineTest, AnAbortedJobAnswersFalse)
{
    const int32_t Index = AddFile("notes.txt", 100);
    TPreviewEngine Engine;
    TPreviewType Kind = ptNone;
    // The abort has to come from inside the job, since Preview clears the flag when it starts. The
    // fetch itself succeeds here; FillData sees the flag right after it and ends without a kind.
    const TOnPreviewGetData AbortingSource = [&Engine](int32_t) {
        Engine.AbortJob();
        return TBytes(100, 'a');
    };
    EXPECT_FALSE(Engine.Preview(Index, {ptPreview, ptDetails}, Kind, {}, AbortingSource));
    EXPECT_EQ(Kind, ptNone);
    Engine.ClearData();
    // The next job starts with the flag cleared.
    EXPECT_TRUE(Engine.Preview(Index, {ptPreview}, Kind, {}, Bytes(TBytes(100, 'a'))));
    EXPECT_EQ(Kind, ptText);
}

TEST_F(PreviewEngineTest, AThumbnailOfTextIsACardAndBlankTextHasNone)
{
    const int32_t Index = AddFile("card.txt", 100);
    TPreviewEngine Engine;
    TPreviewType Kind = ptNone;
    ASSERT_TRUE(Engine.Preview(Index, {ptThumbnail}, Kind, {}, Bytes(TBytes{'h', 'i', '\n', 'x'})));
    EXPECT_EQ(Kind, ptText);
    // The bitmap holds 4 bytes a pixel without padding between rows, so a width of 120 makes 480
    // bytes a row.
    EXPECT_GE(Engine.Data().Bitmap->Width, 120);
    EXPECT_EQ(Engine.Data().Bitmap->Pixels.size(),
              size_t(Engine.Data().Bitmap->Width) * size_t(Engine.Data().Bitmap->Height) * 4);
    Engine.ClearData();
    // Spaces and line ends alone leave nothing to draw: the module declines, and the bitmap stays
    // at the zero width ClearData gave it.
    ASSERT_TRUE(Engine.Preview(Index, {ptThumbnail}, Kind, {}, Bytes(TBytes{' ', '\n', ' ', '\r', '\n'})));
    EXPECT_EQ(Kind, ptNone);
    EXPECT_EQ(Engine.Data().Bitmap->Width, 0);
}
