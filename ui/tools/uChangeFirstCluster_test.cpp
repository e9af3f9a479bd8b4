// Tests of the "Beginning of file" dialog on FAT32 volumes made by mkfs.fat and mtools whose
// deleted JPEG file lost the high word of its first cluster: the candidates and their bytes, the
// immediate change of the record with its notification, Cancel and OK, the file recovered from
// the chosen cluster against the source's digest, and the recovery's "don't show" answer.
#include "uChangeFirstCluster.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class TChangeFirstClusterTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetChangeFirstCluster();
    }

    void TearDown() override
    {
        ResetChangeFirstCluster();
        TUiTest::TearDown();
    }

    // The volume analysed; the index of the entry with that name.
    int32_t Analyse(const fs::path& AImage)
    {
        Drive = Drives->Mount(AImage.string(), false);
        if (Drive < 0)
            return -1;
        ContinueAnalyse = true;
        FAT->AnalyseSystem(Drive);
        ContinueAnalyse = false;
        return Drive;
    }

    int32_t Find(const std::string& AName)
    {
        for (size_t I = 0; I < Files->List.size(); ++I)
            if (Files->List[I].FileInfo.strName == AName && Files->List[I].FileInfo.aDriveNumber == Drive)
                return static_cast<int32_t>(I);
        return -1;
    }

    // The sources' digests the maker wrote into the manifest, by name.
    static std::map<std::string, std::string> SourceDigests(const fs::path& AImage)
    {
        std::map<std::string, std::string> Result;
        std::ifstream Manifest(AImage.string() + ".manifest");
        for (std::string Line; std::getline(Manifest, Line);) {
            if (Line.empty() || Line[0] == '#')
                continue;
            std::vector<std::string> Fields;
            std::stringstream Stream(Line);
            for (std::string Field; std::getline(Stream, Field, '\t');)
                Fields.push_back(Field);
            if (Fields.size() > 7)
                Result[Fields[7]] = Fields[5];
        }
        return Result;
    }

    int32_t Drive = -1;
};

} // namespace

TEST_F(TChangeFirstClusterTest, CandidatesBytesCancelOkAndRecovery)
{
    VELMORA_NEED_TOOL("sha256sum");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-chooser");
    ASSERT_GE(Analyse(Image), 0);
    const int32_t Number = Find("Holiday photo.jpg");
    ASSERT_GE(Number, 0);
    TFile& Photo = Files->List[static_cast<size_t>(Number)];
    ASSERT_TRUE(Photo.FileInfo.blnDeleted);
    // The filler holds a JPEG start where the stored low word points, the photo lies 0x10000
    // clusters further: both fit, and the reader starts the file at the first of them.
    EXPECT_TRUE(CanChangeFirstCluster(Number));
    EXPECT_EQ(Photo.FileInfo.FirstClusters, (std::vector<int64_t>{0x3130, 0x13130}));
    EXPECT_EQ(Photo.FileInfo.FirstCluster, 0x3130);
    int32_t Changes = 0;
    OnFirstClusterChanged = [&Changes] { ++Changes; };

    for (const bool Ok : {false, true}) {
        SCOPED_TRACE(Ok ? "OK" : "Cancel");
        TfChangeFirstCluster Dialog(nullptr);
        Dialog.SetChangeFile(&Photo);
        Dialog.SetDontShow(false);
        Dialog.SetChangePreview(true);
        Dialog.show();
        ASSERT_EQ(Dialog.lbClusters->count(), 2);
        EXPECT_EQ(Dialog.lbClusters->item(0)->text(), QStringLiteral("000000003130"));
        EXPECT_EQ(Dialog.lbClusters->item(1)->text(), QStringLiteral("000000013130"));
        EXPECT_EQ(Dialog.lbClusters->currentRow(), 0);
        EXPECT_TRUE(Dialog.GetHexRow(0).startsWith(QStringLiteral("FF D8 FF DB"))) << Dialog.GetHexRow(0).toStdString();
        EXPECT_FALSE(Dialog.btnSaveAll->isVisible());
        const int32_t Before = Changes;
        Dialog.lbClusters->setCurrentRow(1);
        EXPECT_EQ(Photo.FileInfo.FirstCluster, 0x13130) << "the choice is written at once";
        EXPECT_EQ(Changes, Before + 1);
        EXPECT_TRUE(Dialog.GetHexRow(0).startsWith(QStringLiteral("FF D8 FF E0"))) << Dialog.GetHexRow(0).toStdString();
        EXPECT_EQ(Dialog.GetTextRow(0), QStringLiteral("....JFIF"));
        if (const char* Shots = std::getenv("VELMORA_SCREENSHOTS"); Shots != nullptr && Ok)
            Dialog.grab().save(QString::fromStdString(std::string(Shots) + "/first-cluster.png"));
        (Ok ? Dialog.btnNext : Dialog.btnCancel)->click();
        EXPECT_EQ(Dialog.result(), Ok ? 1 : 2);
        EXPECT_EQ(Photo.FileInfo.FirstCluster, Ok ? 0x13130 : 0x3130);
        EXPECT_EQ(Changes, Before + (Ok ? 1 : 2));
    }
    OnFirstClusterChanged = nullptr;

    TTempDir Folder;
    const fs::path Target = Folder.Path() / "photo.jpg";
    ContinueRecovery = true;
    TFile Copy = Photo;
    Copy.FileInfo.FirstClusters.clear();
    General->Recovery(Copy, Target.string());
    ContinueRecovery = false;
    std::string Digest;
    ASSERT_EQ(RunCommand("sha256sum '" + Target.string() + "' | cut -c1-64", &Digest), 0);
    EXPECT_EQ(Digest, SourceDigests(Image)["Holiday photo.jpg"] + "\n");
}

TEST_F(TChangeFirstClusterTest, OfferedOnlyForDeletedFAT32FilesAndDontShowAnswers)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat32-mend");
    ASSERT_GE(Analyse(Image), 0);
    const int32_t Filler = Find("FILLER.bin");
    ASSERT_GE(Filler, 0);
    EXPECT_FALSE(CanChangeFirstCluster(Filler)) << "an existing file";
    EXPECT_FALSE(CanChangeFirstCluster(-1));
    EXPECT_FALSE(CanChangeFirstCluster(static_cast<int32_t>(Files->List.size())));
    const int32_t Number = Find("Holiday photo.jpg");
    ASSERT_GE(Number, 0);
    TFile& Photo = Files->List[static_cast<size_t>(Number)];
    // Only the photo's own start begins like a JPEG: one candidate, nothing to choose.
    EXPECT_FALSE(CanChangeFirstCluster(Number));
    EXPECT_EQ(Photo.FileInfo.FirstClusters, (std::vector<int64_t>{0x13130}));
    Photo.FileInfo.FirstClusters = {0x3130, 0x13130};
    {
        // In the recovery the user ticks "Don't show in this session" and saves every candidate.
        TfChangeFirstCluster Dialog(nullptr);
        Dialog.SetChangeFile(&Photo);
        Dialog.SetDontShow(true);
        Dialog.show();
        EXPECT_TRUE(Dialog.btnSaveAll->isVisible());
        Dialog.cbDontShow->setChecked(true);
        Dialog.btnSaveAll->click();
        EXPECT_EQ(Dialog.result(), 14);
    }
    // The answer the dialog gave last time stands while it is not shown; the flag only counts in
    // the recovery.
    EXPECT_EQ(ShowChangeFirstCluster(&Photo, true, false), 2) << "the last result of a dialog shown by the routine";
}
