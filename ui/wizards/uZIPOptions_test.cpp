// Tests of the ZIP options page: the volume-size parser (locale separators, 1024-based units, the
// list's items, text that does not parse), the page's size list and key filter under a comma
// locale, and the checks before the wizard goes on (every old volume of the archive removed after
// one confirmation, Cancel keeping them, a target that cannot be made).
#include "uZIPOptions.h"

#include "UiTestSupport.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uZIPProgress.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <clocale>
#include <fstream>

namespace {

class TZIPOptionsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        MasterZIPFile.clear();
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        ReadLocaleSettings();
        TUiTest::TearDown();
    }
};

std::set<std::string> Names(const std::filesystem::path& AFolder)
{
    std::set<std::string> Result;
    for (const auto& Entry : std::filesystem::directory_iterator(AFolder))
        Result.insert(Entry.path().filename().string());
    return Result;
}

} // namespace

TEST_F(TZIPOptionsTest, VolumeSizes)
{
    struct TCase
    {
        const char* Text;
        int32_t Unit;
        const char* Decimal;
        const char* Thousands;
        int64_t Bytes;
    };
    const TCase Cases[] = {
        {"1,5", vuMB, ",", ".", 1572864},
        {"1,5", vuKB, ",", ".", 1536},
        {"4.095", vuMB, ",", ".", 4293918720},
        {"4,095", vuMB, ".", ",", 4293918720},
        {"4095 MB (FAT32)", vuMB, ".", ",", 4293918720},
        {"100 KB", vuKB, ".", ",", 102400},
        {"512", vuKB, ".", ",", 524288},
        {"1", vuMB, ".", ",", 1048576},
        {"5", vuMB, ".", ",", 5242880},
        {"100", vuMB, ".", ",", 104857600},
        {"2", vuGB, ".", ",", 2147483648},
        {"7", vuBytes, ".", ",", 7},
        {"3", -1, ".", ",", 3145728},
        {"2.5", vuBytes, ".", ",", 2},
        {"3.5", vuBytes, ".", ",", 4},
        {"  64  ", vuMB, ".", ",", 67108864},
        {"garbage", vuMB, ".", ",", 0},
        {"12abc", vuMB, ".", ",", 0},
        {"", vuMB, ".", ",", 0},
        {"0", vuMB, ".", ",", 0},
        {"-5", vuMB, ".", ",", 0},
        {"99999999999999999999", vuMB, ".", ",", 0},
        {"9999999999999", vuGB, ".", ",", 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(ParseVolumeSize(Case.Text, Case.Unit, Case.Decimal, Case.Thousands), Case.Bytes);
    }
}

// Under a locale whose decimal separator is the comma the page lists the FAT32 item with the
// locale's grouping and reads "1,5" as one and a half; only digits and the separators can be typed.
TEST_F(TZIPOptionsTest, ThePageReadsSizesInTheUsersLocale)
{
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        if (IsCI())
            FAIL() << "missing locale: de_DE.UTF-8 (tools/install-deps.sh makes it)";
        GTEST_SKIP() << "no de_DE.UTF-8 locale (tools/install-deps.sh makes it)";
    }
    ReadLocaleSettings();
    ASSERT_EQ(GetDecimalSeparator(), ",");
    TfrmZIPOptions Page;
    Page.PrepareInfo();
    Page.show();
    EXPECT_EQ(Page.VolumeSize(), 0) << "no volumes unless asked";
    Page.cbVolumes->setChecked(true);
    EXPECT_TRUE(Page.cmeVolumes->isEnabled());
    EXPECT_EQ(Page.VolumeSize(), 1048576) << "the page starts at 1 MB";
    ASSERT_EQ(Page.cmeVolumes->count(), 6);
    EXPECT_EQ(Page.cmeVolumes->itemText(5).toStdString(), "4.095 " + Lang::e_General[2] + " (FAT32)");
    Page.cmeVolumesChange(5);
    EXPECT_EQ(Page.VolumeSize(), 4293918720);
    Page.cmeVolumes->setEditText("");
    QTest::keyClicks(Page.cmeVolumes->lineEdit(), "1 a-,5");
    EXPECT_EQ(Page.cmeVolumes->currentText().toStdString(), "1,5");
    Page.cmbVolumesType->setCurrentIndex(vuMB);
    EXPECT_EQ(Page.VolumeSize(), 1572864);
    Page.cmbVolumesType->setCurrentIndex(vuKB);
    EXPECT_EQ(Page.VolumeSize(), 1536);
    Page.cbVolumes->setChecked(false);
    EXPECT_EQ(Page.VolumeSize(), 0);

    Page.cbPassword->setChecked(true);
    Page.edPassword->setText("  S3cret ");
    EXPECT_EQ(Page.Password(), "S3cret");
    Page.cbPassword->setChecked(false);
    EXPECT_EQ(Page.Password(), "") << "a password typed while the box is off is not used";
    Page.rbCompressionBest->setChecked(true);
    EXPECT_EQ(Page.CompressionMethod(), cmBest);
}

// An old archive: after the one confirmation every volume of it goes, a gap in the numbers
// included (a stale .004 would join the new set); Cancel keeps everything; without volumes only the
// archive itself goes. A target that cannot be made stops the page with its message.
TEST_F(TZIPOptionsTest, AnOldArchiveGoesWithAllItsVolumesAfterOneConfirmation)
{
    TTempDir Folder;
    const std::filesystem::path Archive = Folder.Path() / "x.zip";
    auto Make = [&](const std::vector<std::string>& AFiles) {
        for (const std::string& Name : AFiles)
            std::ofstream(Folder.Path() / Name) << "old";
    };
    struct TCase
    {
        const char* Name;
        std::vector<std::string> Before;
        bool Volumes;
        bool Answer;
        bool Result;
        std::set<std::string> After;
    };
    const TCase Cases[] = {
        {"volumes with a gap",
         {"x.zip.001", "x.zip.002", "x.zip.004", "x.zip.txt", "x.zip"},
         true,
         true,
         true,
         {"x.zip.txt", "x.zip"}},
        {"a stale volume without the first", {"x.zip.004"}, true, true, true, {}},
        {"Cancel keeps them", {"x.zip.001", "x.zip.004"}, true, false, false, {"x.zip.001", "x.zip.004"}},
        {"one archive", {"x.zip", "x.zip.001"}, false, true, true, {"x.zip.001"}},
        {"nothing there", {}, true, true, true, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const auto& Entry : std::filesystem::directory_iterator(Folder.Path()))
            std::filesystem::remove_all(Entry.path());
        Make(Case.Before);
        TfrmZIPOptions Page;
        Page.PrepareInfo();
        Page.show();
        Page.edPath->setText(QString::fromStdString(Archive.string()));
        Page.cbVolumes->setChecked(Case.Volumes);
        TMessageAnswers Answers({Case.Answer});
        EXPECT_EQ(Page.CanProcess({}), Case.Result);
        EXPECT_EQ(Answers.Answered(), Case.Before.empty() ? 0u : 1u);
        if (!Case.Before.empty()) {
            EXPECT_EQ(Answers.Texts()[0], Lang::MasterZIPOptions[13]);
        }
        EXPECT_EQ(Names(Folder.Path()), Case.After);
    }

    std::ofstream(Folder.Path() / "plain") << "a file, not a folder";
    TfrmZIPOptions Page;
    Page.PrepareInfo();
    Page.show();
    Page.edPath->setText(QString::fromStdString((Folder.Path() / "plain" / "x.zip").string()));
    TMessageAnswers Answers({true});
    EXPECT_FALSE(Page.CanProcess({}));
    ASSERT_EQ(Answers.Texts().size(), 1u);
    EXPECT_EQ(Answers.Texts()[0], Lang::MasterZIPOptions[14]);
}
