// The manual RAID editor: its boxes for a new RAID and for each level, the records it delivers,
// the member lists, and the result tree over RAID 5 members that raid-md.py cut from the GPT disk
// with ext4 and FAT32 (the root entries checked against fls), with layout changes and a new
// preparation of the page arriving while an update reads. With VELMORA_SCREENSHOTS set the editor
// is saved there for a person to look at.
#include "uRaidManual.h"

#include "RaidTestSupport.h"
#include "UiTestSupport.h"

#include "RecordingDiskTools.h"
#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uComboBox.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uRaidChoices.h"
#include "uRaidGraphics.h"
#include "uSpinBox.h"
#include "uTreeView.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>

#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::vector<int64_t> ComboValues(const QComboBox* ACombo)
{
    std::vector<int64_t> Values;
    for (int I = 0; I < ACombo->count(); ++I) {
        const QVariant Value = ACombo->itemData(I, Qt::UserRole + 1);
        Values.push_back(Value.isValid() ? Value.toLongLong() : -100);
    }
    return Values;
}

class TRaidManualTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetAvailableDisksSort();
        ContinueAnalyse = false;
    }

    void TearDown() override
    {
        SetPumpClock(nullptr);
        TUiTest::TearDown();
    }

    // Drives of the drive list made from files of the given sizes (MiB).
    std::vector<int32_t> MountDrives(const std::vector<int32_t>& ASizes)
    {
        std::vector<fs::path> Files;
        for (size_t I = 0; I < ASizes.size(); ++I) {
            Files.push_back(FFolder.Path() / ("disk" + std::to_string(FMounted++) + ".img"));
            std::ofstream(Files.back(), std::ios::binary) << std::string(size_t(ASizes[I]) * 1048576, '\0');
        }
        return RaidTest::MountQuietly(Files);
    }

    std::unique_ptr<TfrmRaidManual> Open(const TRaidInfo* AInfo = nullptr)
    {
        auto Frame = std::make_unique<TfrmRaidManual>();
        Frame->OnSetNextEnabled = [this](QObject*, bool AEnabled) { FNextEnabled = AEnabled; };
        Frame->OnSetNextText = [this](QObject*, const std::string& AText) { FNextText = AText; };
        Frame->resize(1000, 640);
        Frame->PrepareInfo(AInfo);
        Frame->show();
        Frame->PostInfo();
        return Frame;
    }

    static void Shot(QWidget& AWidget, const std::string& AName)
    {
        if (const char* Folder = std::getenv("VELMORA_SCREENSHOTS"))
            AWidget.grab().save(QString::fromStdString(std::string(Folder) + "/raid-manual-" + AName + ".png"));
    }

    static TRaidInfo Record(TRaidType AType, const std::vector<int32_t>& ADrives)
    {
        TRaidInfo Info;
        Raid->ClearInfo(Info);
        Info.RaidType = AType;
        for (int32_t Drive : ADrives)
            Info.Disks.push_back({false, Drive, 0, 0});
        return Info;
    }

    TTempDir FFolder;
    int32_t FMounted = 0;
    bool FNextEnabled = true;
    std::string FNextText;
};

TEST_F(TRaidManualTest, NewRaidStartsUndecided)
{
    auto Frame = Open();
    EXPECT_EQ(ComboValue(Frame->cmbRaidType, -1), rtAuto);
    EXPECT_EQ(Frame->cmbRaidType->currentText().toStdString(), "Detect automatically");
    EXPECT_EQ(Frame->cmbRaidType->count(), 16);
    struct TRow
    {
        const char* Name;
        QWidget* Row;
        const QComboBox* Combo;
        std::vector<int64_t> Values;
        int64_t Chosen;
    };
    const TRow Rows[] = {
        {"block order", Frame->laBlockOrder, Frame->cmbBlockOrder, {rboNone}, rboNone},
        {"block size", Frame->laBlockSize, Frame->cmbBlockSize, {-1}, -1},
        {"disks in group", Frame->laDisksInGroup, Frame->cmbDisksInGroup, {0}, 0},
        {"parity group offset", Frame->laParityGroupOffset, Frame->cmbParityGroupOffset, {0}, 0},
        {"bytes per sector", Frame->laBytesPerSector, Frame->cmbBytesPerSector, {-1, 512, 4096}, 512},
        {"byte order", Frame->laByteOrder, Frame->cmbByteOrder, {rboAuto, rboStandard, rbo4ByteReverse}, rboStandard},
    };
    for (const TRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        EXPECT_FALSE(Row.Row->isEnabled());
        EXPECT_EQ(ComboValues(Row.Combo), Row.Values);
        EXPECT_EQ(ComboValue(Row.Combo, -99), Row.Chosen);
    }
    EXPECT_EQ(Frame->cmbBlockSize->currentText().toStdString(), "None");
    EXPECT_FALSE(Frame->laRotateParity->isEnabled());
    EXPECT_EQ(Frame->sbRotateParity->text().toStdString(), "None");
    EXPECT_TRUE(Frame->rbOrderManual->isChecked());
    EXPECT_FALSE(Frame->laSelectedOrder->isEnabled());
    EXPECT_TRUE(Frame->lblSelectedEmpty->isVisible());
    EXPECT_FALSE(FNextEnabled);
    EXPECT_EQ(FNextText, "Next >");
    EXPECT_TRUE(Frame->HasAutomaticMode());
    EXPECT_TRUE(Frame->frmRaidGraphics->sbMain->isHidden());
    EXPECT_FALSE(Frame->cbUpdate->isChecked());
}

TEST_F(TRaidManualTest, LevelsChangeTheBoxes)
{
    const std::vector<int32_t> Drives = MountDrives({1, 1, 1, 1, 1, 1});
    auto Frame = Open();
    const int64_t S = -100;
    ASSERT_TRUE(SelectComboValue(Frame->cmbRaidType, rt5));
    EXPECT_EQ(ComboValues(Frame->cmbBlockOrder),
              (std::vector<int64_t>{rboNone, S, rboLeftSynchronous, rboLeftAsynchronous, rboRightSynchronous,
                                    rboRightAsynchronous, S, rboHP}));
    EXPECT_TRUE(Frame->laBlockOrder->isEnabled());
    EXPECT_TRUE(Frame->laBlockSize->isEnabled());
    EXPECT_EQ(ComboValues(Frame->cmbBlockSize).front(), -1);
    EXPECT_TRUE(Frame->laRotateParity->isEnabled());
    EXPECT_TRUE(Frame->laBytesPerSector->isEnabled()) << "a level is chosen";
    // HP presets the rotation to 16, any other order back to 0.
    ASSERT_TRUE(SelectComboValue(Frame->cmbBlockOrder, rboHP));
    EXPECT_EQ(Frame->sbRotateParity->value(), 16);
    ASSERT_TRUE(SelectComboValue(Frame->cmbBlockOrder, rboLeftSynchronous));
    EXPECT_EQ(Frame->sbRotateParity->value(), 0);

    // RAID 10: the group widths of six members, after "Detect automatically".
    for (int32_t Drive : Drives)
        Frame->AddDisk(Drive, 0, 0);
    ASSERT_TRUE(SelectComboValue(Frame->cmbRaidType, rt10));
    EXPECT_FALSE(Frame->laBlockOrder->isEnabled());
    EXPECT_EQ(ComboValues(Frame->cmbDisksInGroup), (std::vector<int64_t>{0, 2, 3}));
    EXPECT_EQ(ComboValue(Frame->cmbDisksInGroup, -1), 0);
    ASSERT_TRUE(SelectComboValue(Frame->cmbBlockSize, 65536));
    bool DetectOrder = true, DetectOffset = true;
    TRaidsInfo Records = Frame->GetRaidsInfo(DetectOrder, DetectOffset);
    ASSERT_EQ(Records.size(), 1u);
    // An undecided width stays undecided in the record: the search tries every width.
    EXPECT_EQ(Records[0].DisksInGroup, 0);
    EXPECT_TRUE(Frame->HasAutomaticMode());
    EXPECT_EQ(FNextText, "Next >");
    EXPECT_TRUE(Frame->frmRaidGraphics->sbMain->isHidden()) << "no grid for an undecided width";
    ASSERT_TRUE(SelectComboValue(Frame->cmbDisksInGroup, 3));
    Records = Frame->GetRaidsInfo(DetectOrder, DetectOffset);
    EXPECT_EQ(Records[0].DisksInGroup, 3);
    EXPECT_FALSE(Frame->HasAutomaticMode());
    EXPECT_EQ(FNextText, "Add");
    EXPECT_FALSE(Frame->frmRaidGraphics->sbMain->isHidden());
    EXPECT_EQ(Frame->frmRaidGraphics->Structure().GroupCount, 2);
    // The width stays while the member count does; a changed count starts over.
    ASSERT_TRUE(SelectComboValue(Frame->cmbBlockSize, 32768));
    EXPECT_EQ(ComboValue(Frame->cmbDisksInGroup, -1), 3);
    Frame->fvSelected->SetSelectedItems({5});
    Frame->actSelectedRemoveExecute();
    Frame->fvSelected->SetSelectedItems({4});
    Frame->actSelectedRemoveExecute();
    EXPECT_EQ(ComboValues(Frame->cmbDisksInGroup), (std::vector<int64_t>{2}));

    // RAID 50: the parity-group offset, its "no" item chosen after the change.
    ASSERT_TRUE(SelectComboValue(Frame->cmbRaidType, rt50));
    EXPECT_EQ(ComboValues(Frame->cmbParityGroupOffset), (std::vector<int64_t>{-1, 0, 1}));
    EXPECT_EQ(ComboValue(Frame->cmbParityGroupOffset, -9), 0);

    // Unraid with three members gives two records, dual parity (padded to four) the disks 2 and 3.
    Frame->fvSelected->SetSelectedItems({3});
    Frame->actSelectedRemoveExecute();
    ASSERT_EQ(Frame->SelectedDisks().size(), 3u);
    struct TUnraid
    {
        TRaidType Type;
        std::vector<int32_t> Disks;
        size_t Members;
    };
    for (const TUnraid& Case : {TUnraid{rtUnraid, {1, 2}, 3}, TUnraid{rtUnraidDP, {2, 3}, 4}}) {
        ASSERT_TRUE(SelectComboValue(Frame->cmbRaidType, Case.Type));
        Records = Frame->GetRaidsInfo(DetectOrder, DetectOffset);
        ASSERT_EQ(Records.size(), Case.Disks.size());
        for (size_t I = 0; I < Records.size(); ++I) {
            EXPECT_EQ(Records[I].UnraidDiskNumber, Case.Disks[I]);
            EXPECT_EQ(Records[I].Disks.size(), Case.Members);
        }
    }
    // The disk order left to detection makes the layout undecided.
    EXPECT_FALSE(Frame->HasAutomaticMode());
    Frame->rbOrderAuto->setChecked(true);
    EXPECT_TRUE(Frame->HasAutomaticMode());
    Frame->GetRaidsInfo(DetectOrder, DetectOffset);
    EXPECT_TRUE(DetectOrder);
    Shot(*Frame, "unraid");
}

TEST_F(TRaidManualTest, MemberLists)
{
    const std::vector<int32_t> Drives = MountDrives({1, 2, 3, 4, 5});
    auto Frame = Open();
    // Both lists show their column headers.
    for (TFileView* List : {Frame->fvSelected, Frame->fvAvailable}) {
        const QList<QHeaderView*> Headers = List->findChildren<QHeaderView*>();
        ASSERT_EQ(Headers.size(), 1);
        EXPECT_TRUE(Headers[0]->isVisible());
        EXPECT_EQ(Headers[0]->count(), 4);
    }
    ASSERT_EQ(Frame->fvAvailable->Items(), Drives);
    // Two at once: in list order, each from offset 0 with its whole size; the focused row stays.
    Frame->fvAvailable->SetSelectedItems({Drives[1], Drives[3]});
    Frame->fvAvailable->SetFocusedRow(3);
    Frame->actAvailableAddExecute();
    ASSERT_EQ(Frame->SelectedDisks().size(), 2u);
    EXPECT_EQ(Frame->SelectedDisks()[0].DriveNumber, Drives[1]);
    EXPECT_EQ(Frame->SelectedDisks()[1].DriveNumber, Drives[3]);
    EXPECT_EQ(Frame->SelectedDisks()[1].Offset, 0);
    EXPECT_EQ(Frame->SelectedDisks()[1].Size, 4 * 1048576);
    EXPECT_EQ(Frame->fvAvailable->Items(), (std::vector<int32_t>{Drives[0], Drives[2], Drives[4]}));
    EXPECT_EQ(Frame->fvAvailable->FocusedRow(), 3);
    EXPECT_TRUE(FNextEnabled);
    EXPECT_FALSE(Frame->lblSelectedEmpty->isVisible());
    EXPECT_TRUE(Frame->laSelectedOrder->isEnabled());

    // An empty member: its caption and icon, no serial, offset or size; a size set shows.
    Frame->actSelectedAddExecute();
    EXPECT_EQ(Frame->SelectedCellText(2, 0), "Missing disk");
    EXPECT_EQ(Frame->SelectedCellText(2, 1), "");
    EXPECT_EQ(Frame->SelectedCellText(2, 2), "");
    EXPECT_EQ(Frame->SelectedCellText(2, 3), "");
    EXPECT_EQ(Frame->fvSelected->OnGetImageIndex(2), StandardIcons.DiskDeleted);
    Frame->OnRaidDiskOptions = [](int32_t, int64_t& AOffset, int64_t& ASize) {
        AOffset = 4096;
        ASize = 2048;
        return true;
    };
    Frame->fvSelected->SetSelectedItems({2});
    ASSERT_TRUE(Frame->actSelectedEdit->isEnabled());
    Frame->actSelectedEditExecute();
    EXPECT_EQ(Frame->SelectedCellText(2, 3), GetShortSizeCaption(2048));
    EXPECT_EQ(Frame->SelectedCellText(2, 2), "") << "an empty member shows no offset";
    // A member with a drive and size 0 shows "0".
    Frame->AddDisk(Drives[0], 512, 0);
    Frame->fvSelected->SetSelectedItems({3});
    Frame->OnRaidDiskOptions = [](int32_t, int64_t&, int64_t& ASize) {
        ASize = 0;
        return true;
    };
    Frame->actSelectedEditExecute();
    EXPECT_EQ(Frame->SelectedCellText(3, 3), "0");
    EXPECT_EQ(Frame->SelectedCellText(3, 2), FormatNumber(512));

    // A B C D E with B and D selected: up gives B D A C E, down A C E B D.
    Frame->AddDisk(Drives[2], 0, 0);
    const auto Order = [&Frame] {
        std::vector<int32_t> Numbers;
        for (const TRaidDisk& Disk : Frame->SelectedDisks())
            Numbers.push_back(Disk.DriveNumber);
        return Numbers;
    };
    const std::vector<int32_t> Start = Order();
    const auto Named = [&Start](const std::string& ALetters) {
        std::vector<int32_t> Numbers;
        for (char Letter : ALetters)
            Numbers.push_back(Start[size_t(Letter - 'A')]);
        return Numbers;
    };
    Frame->fvSelected->SetSelectedItems({1, 3});
    ASSERT_TRUE(Frame->actSelectedUp->isEnabled());
    Frame->actSelectedUpExecute();
    EXPECT_EQ(Order(), Named("BDACE"));
    EXPECT_EQ(Frame->fvSelected->SelectedItems(), (std::vector<int32_t>{0, 1}));
    EXPECT_FALSE(Frame->actSelectedUp->isEnabled()) << "the first member is selected";
    Frame->actSelectedUpExecute();
    EXPECT_EQ(Order(), Named("BDACE"));
    Frame->fvSelected->SetSelectedItems({0, 1});
    Frame->actSelectedDownExecute();
    Frame->actSelectedDownExecute();
    Frame->actSelectedDownExecute();
    EXPECT_EQ(Order(), Named("ACEBD")) << "moved down as a block";
    EXPECT_FALSE(Frame->actSelectedDown->isEnabled());

    // Removing puts the drives back in their sorted place and keeps the available selection;
    // removed empty members vanish.
    Frame->fvAvailable->SetSelectedItems({Drives[4]});
    std::vector<int32_t> All(Frame->SelectedDisks().size());
    for (size_t I = 0; I < All.size(); ++I)
        All[I] = static_cast<int32_t>(I);
    Frame->fvSelected->SetSelectedItems(All);
    Frame->actSelectedRemoveExecute();
    EXPECT_TRUE(Frame->SelectedDisks().empty());
    EXPECT_EQ(Frame->fvAvailable->Items(), Drives);
    EXPECT_EQ(Frame->fvAvailable->SelectedItems(), (std::vector<int32_t>{Drives[4]}));
    EXPECT_FALSE(FNextEnabled);

    // The size column twice: largest first; equal sizes by caption in the same direction.
    Frame->AvailableColumnClick(2);
    EXPECT_EQ(Frame->fvAvailable->Items(), Drives);
    Frame->AvailableColumnClick(2);
    EXPECT_EQ(Frame->fvAvailable->Items(), (std::vector<int32_t>(Drives.rbegin(), Drives.rend())));
    Shot(*Frame, "members");
}

TEST_F(TRaidManualTest, EditedLayoutWithAGoneDriveAndCaptionsAsArguments)
{
    const std::vector<int32_t> Drives = MountDrives({1, 1});
    // A caption and a device text with placeholders are shown as they are.
    ::Drives->List[static_cast<size_t>(Drives[0])].Caption = "disk %s %d %n";
    ::Drives->List[static_cast<size_t>(Drives[1])].DriveTypes = {dtPhysical};
    ::Drives->List[static_cast<size_t>(Drives[1])].Drive = "%s%x";
    ::Drives->List[static_cast<size_t>(Drives[1])].Caption = "Disk";
    TRaidInfo Info = Record(rt1, {Drives[0], 99, Drives[1], Drives[0]});
    Info.Disks[1].Offset = 777;
    Info.Disks[1].Size = 888;
    auto Frame = Open(&Info);
    ASSERT_EQ(Frame->SelectedDisks().size(), 4u);
    // The drive that is gone and the one named twice become empty members with their values.
    EXPECT_EQ(Frame->SelectedDisks()[1].DriveNumber, -1);
    EXPECT_EQ(Frame->SelectedDisks()[1].Offset, 777);
    EXPECT_EQ(Frame->SelectedDisks()[1].Size, 888);
    EXPECT_EQ(Frame->SelectedDisks()[3].DriveNumber, -1);
    EXPECT_EQ(Frame->SelectedCellText(0, 0), "disk %s %d %n");
    EXPECT_EQ(Frame->SelectedCellText(2, 0), "Drive %s%x Disk");
    EXPECT_EQ(ComboValue(Frame->cmbRaidType, -1), rt1);
    EXPECT_TRUE(Frame->fvAvailable->Items().empty());
    // A drive number that left the list: the missing caption, nothing to open.
    EXPECT_EQ(Frame->GetDiskCaption(1234, true), "Missing disk");
    EXPECT_EQ(Frame->GetDiskCaption(1234, false), "");
}

// ---------------------------------------------------------------------------------------------
// The result tree
// ---------------------------------------------------------------------------------------------

class TRaidManualResultTest : public TRaidManualTest
{
protected:
    void SetUp() override
    {
        TRaidManualTest::SetUp();
        Services.DiskTools = &FTools;
    }

    // The four members of RAID 5 left-symmetric, 64 KiB, cut from the GPT disk.
    bool CutMembers(const fs::path& AImage)
    {
        const std::string Made = RaidTest::Shell(
            RaidTest::Python((SourceDir() / "tests" / "fixtures" / "raid-md.py").c_str()) + " --image " +
            RaidTest::Quoted(AImage) + " " + RaidTest::Quoted(FFolder.Path()) + " m md:5:2 -n 4 -c 65536 --rows 0");
        EXPECT_EQ(Made, "");
        std::vector<fs::path> Files;
        for (int32_t I = 0; I < 4; ++I)
            Files.push_back(FFolder.Path() / ("m_" + std::to_string(I) + ".img"));
        FMembers = RaidTest::MountQuietly(Files);
        FLayout = Record(rt5, FMembers);
        FLayout.BlockOrder = rboLeftSynchronous;
        FLayout.BlockSize = 65536;
        FLayout.BytesPerSector = 512;
        FLayout.ByteOrder = rboStandard;
        return Made.empty() && std::find(FMembers.begin(), FMembers.end(), -1) == FMembers.end();
    }

    // The root names fls lists at a sector offset: virtual entries left out, deleted ones marked
    // with a leading "*".
    static std::set<std::string> FlsRoot(const fs::path& AImage, int64_t AOffset)
    {
        std::string Output;
        EXPECT_EQ(RunCommand("fls -o " + std::to_string(AOffset) + " '" + AImage.string() + "'", &Output), 0);
        std::set<std::string> Names;
        std::istringstream Lines(Output);
        std::string Line;
        while (std::getline(Lines, Line)) {
            const size_t Tab = Line.find('\t');
            if (Tab == std::string::npos || Line.rfind("v/v", 0) == 0 || Line.rfind("V/V", 0) == 0 ||
                Line.find("(Volume Label Entry)") != std::string::npos)
                continue;
            const bool Deleted = Line.find(" * ") != std::string::npos;
            Names.insert((Deleted ? "*" : "") + Line.substr(Tab + 1));
        }
        return Names;
    }

    // The names the tree shows below the volume that starts at ASector.
    static std::vector<std::string> TreeRoot(TfrmRaidManual& AFrame, int64_t ASector, bool& AFound)
    {
        std::vector<std::string> Names;
        AFound = false;
        TTreeViewItem* RaidItem = AFrame.tvResult->CustomItemByIndex(0);
        if (RaidItem == nullptr)
            return Names;
        for (int32_t V = 0; V < RaidItem->Count(); ++V) {
            TTreeViewItem* Volume = RaidItem->CustomItemByIndex(V);
            int32_t R = -1, Index = -1;
            if (!AFrame.ResultItemTarget(Volume, R, Index) || Index < 0 ||
                AFrame.ResultDrives()[0].Logicals[size_t(Index)].FirstSector != ASector)
                continue;
            AFound = true;
            for (int32_t E = 0; E < Volume->Count(); ++E)
                Names.push_back(Volume->CustomItemByIndex(E)->Text().toStdString());
        }
        return Names;
    }

    // Each name fls lists is shown once. Short FAT names are compared without regard to case (fls
    // follows the lower-case flags of 8.3 names, the reader does not); of a deleted name ("*"
    // first) the first character is lost on FAT and is not compared.
    static std::string CompareRoot(std::vector<std::string> AShown, const std::set<std::string>& AFls)
    {
        std::string Problems;
        for (const std::string& Name : AFls) {
            const bool Deleted = Name.rfind("*", 0) == 0;
            const std::string Want = LowerCaseAscii(Deleted ? Name.substr(1) : Name);
            const auto Found = std::find_if(AShown.begin(), AShown.end(), [&](const std::string& AName) {
                const std::string Shown = LowerCaseAscii(AName);
                return Deleted ? Shown.size() == Want.size() && Shown.substr(1) == Want.substr(1) : Shown == Want;
            });
            if (Found == AShown.end())
                Problems += " missing " + Name;
            else
                AShown.erase(Found);
        }
        for (const std::string& Name : AShown)
            Problems += " extra " + Name;
        return Problems;
    }

    TRecordingDiskTools FTools;
    std::vector<int32_t> FMembers;
    TRaidInfo FLayout;
};

TEST_F(TRaidManualResultTest, VolumesAndRootEntriesOfTheRaid)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    auto Frame = Open(&FLayout);
    EXPECT_FALSE(Frame->HasAutomaticMode());
    EXPECT_EQ(FNextText, "Add");
    // The update that showing the page schedules: without automatic updates it empties the tree.
    ASSERT_TRUE(WaitUntil([&] { return !Frame->tmrUpdateResult->isActive(); }));
    // Without automatic updates a change empties the tree; Update fills it.
    EXPECT_TRUE(Frame->actResultUpdate->isEnabled());
    Frame->actResultUpdateExecute();
    ASSERT_TRUE(Frame->IsResultComplete());
    ASSERT_EQ(Frame->ResultDrives().size(), 1u);
    ASSERT_EQ(Frame->tvResult->Count(), 1);
    EXPECT_TRUE(Frame->tvResult->CustomItemByIndex(0)->IsExpanded());
    bool DetectOrder = false, DetectOffset = false;
    const TRaidInfo Shown = Frame->GetRaidsInfo(DetectOrder, DetectOffset).front();
    ASSERT_GT(Raid->GetSize(Shown), 60 * 1048576);
    EXPECT_EQ(Frame->tvResult->CustomItemByIndex(0)->Text().toStdString(),
              FormatText("RAID 5 (Size: %s)", {GetSizeCaption(Raid->GetSize(Shown), 0)}));
    for (const int64_t Sector : {2048, 51200}) {
        SCOPED_TRACE(Sector);
        bool Found = false;
        const std::vector<std::string> Shown = TreeRoot(*Frame, Sector, Found);
        ASSERT_TRUE(Found) << "no volume at sector " << Sector;
        const std::set<std::string> Listed = FlsRoot(Image, Sector);
        ASSERT_FALSE(Listed.empty());
        EXPECT_EQ(CompareRoot(Shown, Listed), "");
    }
    const TDrivesInfo Volumes = Frame->GetDrives(0);
    EXPECT_EQ(Volumes.size(), Frame->ResultDrives()[0].Logicals.size());
    EXPECT_TRUE(Frame->GetDrives(-1).empty());
    EXPECT_TRUE(Frame->GetDrives(1).empty());
    // A folder shows an expander that does not open; the RAID item cannot be collapsed.
    TTreeViewItem* RaidItem = Frame->tvResult->CustomItemByIndex(0);
    RaidItem->SetExpanded(false);
    EXPECT_TRUE(RaidItem->IsExpanded());
    TTreeViewItem* Folder = nullptr;
    for (int32_t V = 0; V < RaidItem->Count() && !Folder; ++V)
        for (int32_t E = 0; E < RaidItem->CustomItemByIndex(V)->Count() && !Folder; ++E)
            if (RaidItem->CustomItemByIndex(V)->CustomItemByIndex(E)->Text() == "docs")
                Folder = RaidItem->CustomItemByIndex(V)->CustomItemByIndex(E);
    ASSERT_NE(Folder, nullptr);
    ASSERT_EQ(Folder->Count(), 1);
    EXPECT_TRUE(Folder->GetFirstChild()->Text().isEmpty());
    Folder->SetExpanded(true);
    EXPECT_FALSE(Folder->IsExpanded());
    // Hex viewer and properties of a volume item, none for a root entry.
    Frame->tvResult->SetSelected(Folder);
    EXPECT_FALSE(Frame->actResultHexViewer->isEnabled());
    Frame->activateWindow();
    Frame->tvResult->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return Frame->tvResult->hasFocus(); }));
    Frame->tvResult->SetSelected(RaidItem->CustomItemByIndex(0));
    EXPECT_TRUE(Frame->actResultHexViewer->isEnabled());
    Frame->actResultHexViewerExecute();
    ASSERT_FALSE(Frame->ResultDrives().empty());
    EXPECT_EQ(FTools.Drive, &Frame->ResultDrives()[0].Logicals[0]);
    Shot(*Frame, "raid5-result");
    Frame->frmRaidGraphics->grab();
    Shot(*Frame->frmRaidGraphics, "raid5-grid");

    // Any change empties the result at once, before the timer decides.
    ASSERT_TRUE(SelectComboValue(Frame->cmbBlockSize, 32768));
    EXPECT_TRUE(Frame->GetDrives(0).empty());
    EXPECT_EQ(Frame->tvResult->Count(), 0);
    // An undecided layout never shows a result.
    ASSERT_TRUE(SelectComboValue(Frame->cmbBlockSize, -1));
    Frame->actResultUpdateExecute();
    EXPECT_EQ(Frame->tvResult->Count(), 0);
}

TEST_F(TRaidManualResultTest, ALayoutChangeNeverPairsWithTheOldVolumes)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    auto Frame = Open(&FLayout);
    Frame->cbUpdate->setChecked(true);
    ASSERT_TRUE(WaitUntil([&] { return Frame->IsResultComplete(); }));
    ASSERT_FALSE(Frame->GetDrives(0).empty());
    const auto LayoutOf = [&Frame] {
        bool DetectOrder = false, DetectOffset = false;
        return Frame->GetRaidsInfo(DetectOrder, DetectOffset).front();
    };
    // Within the 100 ms before the timer fires the new layout has no volumes.
    for (const int32_t Size : {32768, 65536}) {
        SCOPED_TRACE(Size);
        ASSERT_TRUE(SelectComboValue(Frame->cmbBlockSize, Size));
        EXPECT_EQ(LayoutOf().BlockSize, Size);
        EXPECT_TRUE(Frame->GetDrives(0).empty());
        ASSERT_TRUE(WaitUntil([&] { return Frame->IsResultComplete(); }));
        for (const TDriveInfo& Volume : Frame->GetDrives(0))
            EXPECT_EQ(Volume.RaidInfo.BlockSize, Size) << Volume.Caption;
    }
    Frame->cbUpdate->setChecked(false);

    // A change that the engine's message pump lets in while an update reads: the update drops
    // what it found, the tree stays empty and the new layout gets no volumes of the old one.
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    bool Changed = false;
    SetProcessMessagesHook([&] {
        if (!Changed) {
            Changed = true;
            SelectComboValue(Frame->cmbBlockSize, 131072);
        }
        QCoreApplication::processEvents();
    });
    Frame->actResultUpdateExecute();
    SetProcessMessagesHook(nullptr);
    ASSERT_TRUE(Changed) << "the update did not pump messages";
    EXPECT_EQ(LayoutOf().BlockSize, 131072);
    EXPECT_FALSE(Frame->IsResultComplete());
    EXPECT_TRUE(Frame->GetDrives(0).empty());
    EXPECT_EQ(Frame->tvResult->Count(), 0);
    EXPECT_TRUE(Frame->ResultDrives().empty());
    EXPECT_FALSE(ContinueAnalyse);
}

TEST_F(TRaidManualResultTest, PreparingThePageDuringAnUpdate)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    auto Frame = Open(&FLayout);
    int64_t Clock = 0;
    SetPumpClock([&Clock] { return Clock += 100; });
    int32_t Pumps = 0;
    SetProcessMessagesHook([&] {
        // The wizard leaves the page and comes back to build a new RAID.
        if (Pumps++ == 0)
            Frame->PrepareInfo(nullptr);
        QCoreApplication::processEvents();
    });
    Frame->actResultUpdateExecute();
    SetProcessMessagesHook(nullptr);
    ASSERT_GT(Pumps, 0);
    EXPECT_TRUE(Frame->SelectedDisks().empty());
    EXPECT_EQ(Frame->tvResult->Count(), 0);
    EXPECT_TRUE(Frame->ResultDrives().empty());
    EXPECT_TRUE(Frame->GetDrives(0).empty());
    EXPECT_FALSE(Frame->IsResultUpdating());
    EXPECT_EQ(ComboValue(Frame->cmbRaidType, -1), rtAuto);
    // Leaving the page stops and drops the result too.
    Frame->PrepareInfo(&FLayout);
    Frame->actResultUpdateExecute();
    ASSERT_GT(Frame->tvResult->Count(), 0);
    Frame->hide();
    EXPECT_EQ(Frame->tvResult->Count(), 0);
    EXPECT_TRUE(Frame->GetDrives(0).empty());
}

} // namespace
