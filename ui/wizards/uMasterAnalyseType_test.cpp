// Tests of the analysis type page: the defaults proposed for a volume, a disk with volumes, an
// empty disk and a drive of unknown file system, the words of the chosen set, and Next.
#include "uMasterAnalyseType.h"

#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>

namespace {

// Puts drives into the global list the page reads its defaults from, and works out the expected
// sets from the same availability check as the page.
class TMasterAnalyseTypeTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }

    // Returns the number of the new drive, which the tests hand to PrepareInfo. The size is the
    // same for each drive, 2048 sectors of 512 bytes or 1 MiB; only type, file system, caption and
    // volumes matter to the page.
    int32_t AddDrive(TDriveTypes ATypes, TFileSystem ASystem, const std::string& ACaption,
                     std::vector<int32_t> AVolumes = {})
    {
        TDriveInfo Drive;
        Drive.Caption = ACaption;
        Drive.DriveTypes = ATypes;
        Drive.FileSystem = ASystem;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = 2048;
        Drive.Volumes = std::move(AVolumes);
        return Drives->Add(Drive, false);
    }

    // The set the page should give: the wanted members whose search the engine has.
    static uint16_t Available(TPartRecAnalyseTypes AWanted)
    {
        TPartRecAnalyseTypes Result;
        // Relies on atFAT to atDeep being consecutive values. A wanted type without a search is
        // dropped, just as SetDefaultSystems leaves its box unticked.
        for (int I = atFAT; I <= atDeep; ++I) {
            const auto Type = static_cast<TPartRecAnalyseType>(I);
            if (AWanted.Contains(Type) && TfrmMasterAnalyseType::IsAnalyseTypeAvailable(Type))
                Result.Include(Type);
        }
        return Result.Bits;
    }
};

} // namespace

TEST_F(TMasterAnalyseTypeTest, DefaultsComeFromWhatIsKnownOfTheDrive)
{
    // Available drops what the engine lacks from the expected set, so without these checks a
    // missing search would let the comparisons below pass on less than they are meant to prove.
    ASSERT_TRUE(TfrmMasterAnalyseType::IsAnalyseTypeAvailable(atFAT));
    ASSERT_TRUE(TfrmMasterAnalyseType::IsAnalyseTypeAvailable(atExtX));
    ASSERT_TRUE(TfrmMasterAnalyseType::IsAnalyseTypeAvailable(atReiserFS));
    ASSERT_TRUE(TfrmMasterAnalyseType::IsAnalyseTypeAvailable(atDeep));
    const int32_t Fat = AddDrive({dtVolume}, fsFAT32, "WIZ (FAT32)");
    const int32_t Ext = AddDrive({dtVolume}, fsExt4, "linux");
    // The two volumes have to be added first, because the disk refers to them by the numbers
    // AddDrive returned.
    const int32_t Disk = AddDrive({dtPhysical}, fsUnknown, "Disk 1", {Fat, Ext});
    const int32_t Empty = AddDrive({dtPhysical}, fsUnknown, "Disk 2");
    const int32_t Unknown = AddDrive({dtVolume}, fsUnknown, "Unknown volume");
    const struct
    {
        const char* What;
        int32_t Drive;
        bool FastEnabled;
        TPartRecAnalyseTypes Checked;
        // The expected set as a bit word with one bit per type: atFAT is bit 0, atExtX bit 6 and
        // atDeep bit 14, so FAT, Ext and deep give 0x0001 + 0x0040 + 0x4000 = 0x4041.
        uint16_t Word;
    } Cases[] = {
        {"a FAT32 volume", Fat, true, {atFAT, atDeep}, 0x4001},
        {"a disk holding FAT32 and ext4", Disk, true, {atFAT, atExtX, atDeep}, 0x4041},
        {"an empty disk", Empty, true, {atFAT, atExFAT, atNTFS, atReFS, atDeep}, 0x400F},
        {"a drive of unknown file system", Unknown, false, {atFAT, atExFAT, atNTFS, atReFS, atDeep}, 0x400F},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Ties the named members to their bit positions, so a reordered TPartRecAnalyseType fails
        // here and not only in the comparisons of the page.
        ASSERT_EQ(Case.Checked.Bits, Case.Word);
        TfrmMasterAnalyseType Page;
        int32_t NextCalls = 0;
        bool NextEnabled = false;
        Page.OnSetNextEnabled = [&](QObject* Sender, bool AEnabled) {
            EXPECT_EQ(Sender, &Page);
            ++NextCalls;
            NextEnabled = AEnabled;
        };
        Page.PrepareInfo(Case.Drive, false);
        EXPECT_EQ(Page.rbFast->isEnabled(), Case.FastEnabled);
        EXPECT_EQ(Page.rbFast->isChecked(), Case.FastEnabled);
        EXPECT_EQ(Page.rbFull->isChecked(), !Case.FastEnabled);
        // Only a lower bound, since the number of calls depends on how many boxes and buttons
        // change while the defaults are filled in.
        EXPECT_GT(NextCalls, 0);
        EXPECT_TRUE(NextEnabled);
        EXPECT_EQ(Page.lblDisk->text().toStdString(),
                  FormatText(Lang::MasterAnalyseType[2], {Drives->List[static_cast<size_t>(Case.Drive)].Caption}));
        // A fast scan gives the empty set whatever the boxes show.
        const TPartRecAnalyseInfo Fast = Page.PartRecAnalyseInfo();
        // The drive of unknown file system starts with the full analysis, so its set is not empty
        // and is left out of the check for zero bits.
        EXPECT_EQ(Fast.FullAnalyse, !Case.FastEnabled);
        if (Case.FastEnabled) {
            EXPECT_EQ(Fast.AnalyseTypes.Bits, 0);
        }
        // Switching by the button must bring out the defaults that were ticked while the fast scan
        // had the boxes disabled.
        Page.rbFull->setChecked(true);
        const TPartRecAnalyseInfo Full = Page.PartRecAnalyseInfo();
        EXPECT_TRUE(Full.FullAnalyse);
        EXPECT_EQ(Full.AnalyseTypes.Bits, Available(Case.Checked)) << std::hex << Full.AnalyseTypes.Bits;
        // A box whose search the engine lacks stays disabled and unchecked.
        for (size_t I = 0; I < Page.cbTypes.size(); ++I)
            EXPECT_EQ(Page.cbTypes[I]->isEnabled(),
                      TfrmMasterAnalyseType::IsAnalyseTypeAvailable(static_cast<TPartRecAnalyseType>(I)))
                << I;

        // Opening with the full analysis preselected keeps the defaults checked.
        TfrmMasterAnalyseType Preselected;
        // The page is a fresh one, so its ticks can come only from this call and not from the
        // steps above.
        Preselected.PrepareInfo(Case.Drive, true);
        EXPECT_TRUE(Preselected.rbFull->isChecked());
        EXPECT_EQ(Preselected.PartRecAnalyseInfo().AnalyseTypes.Bits, Available(Case.Checked));
    }
}

TEST_F(TMasterAnalyseTypeTest, NextNeedsAFastScanOrABox)
{
    const int32_t Unknown = AddDrive({dtVolume}, fsUnknown, "Unknown volume");
    const int32_t Fat = AddDrive({dtVolume}, fsFAT32, "WIZ");
    TfrmMasterAnalyseType Page;
    bool NextEnabled = true;
    Page.OnSetNextEnabled = [&](QObject*, bool AEnabled) { NextEnabled = AEnabled; };
    Page.PrepareInfo(Unknown, false);
    EXPECT_TRUE(Page.cbTypes[atFAT]->isEnabled());
    EXPECT_EQ(Page.lblInfo->text().toStdString(), Lang::MasterAnalyseType[16]);
    // The unknown file system has put the page on the full analysis, so Next goes off as soon as
    // the last ticked box is cleared.
    for (QCheckBox* Box : Page.cbTypes)
        Box->setChecked(false);
    EXPECT_FALSE(NextEnabled) << "a full analysis with nothing chosen";
    Page.cbDeep->setChecked(true);
    EXPECT_TRUE(NextEnabled);
    // Only the deep search is left, which is bit 14 or 0x4000.
    EXPECT_EQ(Page.PartRecAnalyseInfo().AnalyseTypes.Bits, uint16_t(1u << atDeep));

    // The same page is prepared a second time, which must enable and check the fast scan again
    // after the unknown volume had disabled it.
    Page.PrepareInfo(Fat, false);
    // The boxes are disabled now, but setChecked works on them all the same; Next stays on because
    // rbFast is checked.
    for (QCheckBox* Box : Page.cbTypes)
        Box->setChecked(false);
    EXPECT_TRUE(NextEnabled) << "a fast scan needs no box";
    EXPECT_FALSE(Page.cbTypes[atFAT]->isEnabled()) << "the boxes serve only the full analysis";
    EXPECT_EQ(Page.lblInfo->text().toStdString(), Lang::MasterAnalyseType[17]);
    // No box is touched from here on: the change of the radio button alone must work out Next
    // again.
    Page.rbFull->setChecked(true);
    EXPECT_FALSE(NextEnabled);
    Page.rbFast->setChecked(true);
    EXPECT_TRUE(NextEnabled);
    // The fixed texts of the boxes, the first two in their comma form.
    EXPECT_EQ(Page.cbTypes[atFAT]->text().toStdString(), "FAT (Windows, macOS, Linux, Android)");
    EXPECT_EQ(Page.cbTypes[atExFAT]->text().toStdString(), "exFAT (Windows, macOS, Linux, Android)");
    EXPECT_EQ(Page.cbDeep->text().toStdString(), Lang::MasterAnalyseType[13]);
}
