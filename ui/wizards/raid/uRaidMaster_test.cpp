// The RAID constructor wizard over RAID 5 members that raid-md.py cut (no metadata) from the GPT
// disk with ext4 and FAT32: the automatic run and the run over the vendors' layouts find RAID 5
// left-symmetric with 64 KB blocks and both volumes, Finish adds it, a cancelled run shows what it
// found, a run without result goes back, and edit mode puts the new RAID in the old one's place.
// With VELMORA_SCREENSHOTS set every page is saved there for a person to look at.
#include "uRaidMaster.h"

#include "RaidTestSupport.h"
#include "RecordingDiskTools.h"
#include "UiTestSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "e_uRaidAutodetect.h"
#include "uComboBox.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uListBox.h"
#include "uRaidChoices.h"
#include "uRaidConfig.h"
#include "uRaidManual.h"
#include "uRaidProgress.h"
#include "uRaidSelectDrives.h"
#include "uRaidVendor.h"
#include "uRaidWelcome.h"
#include "uTreeView.h"

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class TRaidMasterTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        ResetSelectDrivesSort();
        ResetAvailableDisksSort();
        Services.DiskTools = &FTools;
        ContinueAnalyse = false;
    }

    // The four members of RAID 5 left-symmetric, 64 KB, mounted in order.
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
        return Made.empty() && std::find(FMembers.begin(), FMembers.end(), -1) == FMembers.end();
    }

    std::unique_ptr<TfRaidMaster> Open(int32_t AEditDrive = -1)
    {
        auto Wizard = std::make_unique<TfRaidMaster>();
        Wizard->OnShowMessage = [this](const std::string& AText, bool AConfirmation) {
            FMessages.push_back(AText);
            return AConfirmation ? FConfirm : true;
        };
        Wizard->SetEditDrive(AEditDrive);
        Wizard->resize(1000, 720);
        Wizard->show();
        Wizard->FormShow();
        return Wizard;
    }

    void Shot(QWidget& AWidget, const std::string& AName)
    {
        if (const char* Folder = std::getenv("VELMORA_SCREENSHOTS")) {
            QApplication::processEvents();
            AWidget.grab().save(QString::fromStdString(std::string(Folder) + "/raid-wizard-" + AName + ".png"));
        }
    }

    // From the welcome page to the member page with the method chosen.
    void ToMembers(TfRaidMaster& AWizard, TRaidAnalyseType AMethod)
    {
        ASSERT_EQ(AWizard.ActivePage(), 0);
        Shot(AWizard, "0-welcome");
        AWizard.actNextExecute();
        ASSERT_EQ(AWizard.ActivePage(), 1);
        AWizard.frmRaidAnalyseType->SetRaidAnalyseType(AMethod);
        Shot(AWizard, "1-method");
        AWizard.actNextExecute();
    }

    // The names fls lists below a volume of the source disk, recursively, without its own entries.
    static std::multiset<std::string> FlsNames(const fs::path& AImage, int64_t AOffset)
    {
        std::string Output;
        EXPECT_EQ(RunCommand("fls -r -o " + std::to_string(AOffset) + " '" + AImage.string() + "'", &Output), 0);
        std::multiset<std::string> Names;
        std::istringstream Lines(Output);
        std::string Line;
        while (std::getline(Lines, Line)) {
            const size_t Tab = Line.find('\t');
            if (Tab == std::string::npos || Line.find("v/v") != std::string::npos ||
                Line.find("V/V") != std::string::npos || Line.find("(Volume Label Entry)") != std::string::npos ||
                Line.find(" * ") != std::string::npos)
                continue;
            Names.insert(LowerCaseAscii(Line.substr(Tab + 1)));
        }
        return Names;
    }

    // The names of a volume drive's existing entries, as the engine lists them.
    static std::multiset<std::string> DriveNames(int32_t ADrive)
    {
        TFileArray Listing;
        ContinueAnalyse = true;
        General->GetFiles(&Drives->List[static_cast<size_t>(ADrive)], Listing, false, nullptr);
        ContinueAnalyse = false;
        std::multiset<std::string> Names;
        for (const TFile& File : Listing)
            if (!File.FileInfo.blnDeleted && File.FileInfo.FirstCluster >= 0 && File.ParentCluster != -10)
                Names.insert(LowerCaseAscii(File.FileInfo.strName));
        return Names;
    }

    TRecordingDiskTools FTools;
    TTempDir FFolder;
    std::vector<int32_t> FMembers;
    std::vector<std::string> FMessages;
    bool FConfirm = true;
};

// The configuration the result page selects: its first RAID.
const TRaidFound* Selected(TfRaidMaster& AWizard)
{
    TfrmRaidConfig& Frame = *AWizard.frmRaidResult->frmRaidConfig;
    const TRaidConfigs Configs = Frame.GetAllConfigs();
    const int32_t Index = Frame.SelectedConfig();
    static TRaidFound Copy;
    if (Index < 0 || Index >= static_cast<int32_t>(Configs.size()) || Configs[size_t(Index)].Raids.empty())
        return nullptr;
    Copy = Configs[size_t(Index)].Raids.front();
    return &Copy;
}

TEST_F(TRaidMasterTest, AutomaticRunFindsTheRaidAndFinishAddsIt)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_TOOL("fls");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    auto Wizard = Open();
    ToMembers(*Wizard, ratSearchAuto);
    ASSERT_EQ(Wizard->ActivePage(), 2);
    EXPECT_EQ(Wizard->frmRaidSelectDrives->fvDisks->CheckedItems(), FMembers);
    EXPECT_EQ(Wizard->frmRaidSelectDrives->sbCount->value(), 4);
    EXPECT_TRUE(Wizard->actNext->isEnabled());
    Shot(*Wizard, "2-members");
    Wizard->actNextExecute();
    ASSERT_EQ(Wizard->ActivePage(), 6) << "no configuration was found";
    Shot(*Wizard, "6-result");
    const TRaidFound* Found = Selected(*Wizard);
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->Info.RaidType, rt5);
    EXPECT_EQ(Found->Info.BlockOrder, rboLeftSynchronous);
    EXPECT_EQ(Found->Info.BlockSize, 65536);
    std::vector<int32_t> Order;
    for (const TRaidDisk& Disk : Found->Info.Disks)
        Order.push_back(Disk.DriveNumber);
    EXPECT_EQ(Order, FMembers);
    EXPECT_TRUE(Wizard->frmRaidResult->frmRaidConfig->lbConfig->currentItem()->checkState() == Qt::Checked);
    // Finish adds the RAID with its volumes; they list as fls lists the source.
    const int32_t Before = Drives->Count();
    Wizard->actNextExecute();
    EXPECT_EQ(Wizard->result(), QDialog::Accepted);
    ASSERT_GT(Drives->Count(), Before);
    int32_t Array = -1;
    for (int32_t I = Before; I < Drives->Count(); ++I)
        if (Drives->IsRaidPhysical(I))
            Array = I;
    ASSERT_GE(Array, 0);
    for (const int64_t Sector : {2048, 51200}) {
        SCOPED_TRACE(Sector);
        int32_t Volume = -1;
        for (int32_t I = Before; I < Drives->Count(); ++I)
            if (!Drives->IsRaidPhysical(I) && Drives->List[size_t(I)].FirstSector == Sector &&
                Drives->List[size_t(I)].FileSystem != fsUnknown)
                Volume = I;
        ASSERT_GE(Volume, 0);
        EXPECT_EQ(DriveNames(Volume), FlsNames(Image, Sector));
    }
}

TEST_F(TRaidMasterTest, VendorRunFindsTheSame)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    auto Wizard = Open();
    ToMembers(*Wizard, ratSearchVendor);
    ASSERT_EQ(Wizard->ActivePage(), 3);
    // Nothing detected: nothing ticked, Next disabled; tick the RAID 5 of Linux md.
    EXPECT_FALSE(Wizard->actNext->isEnabled());
    TfrmRaidVendor& Vendor = *Wizard->frmRaidVendor;
    TTreeViewItem* Linux = nullptr;
    for (int32_t I = 0; I < Vendor.tvMain->Count(); ++I)
        if (Vendor.tvMain->CustomItemByIndex(I)->Text().toStdString() == RaidAutodetect->GetName(rmLinux))
            Linux = Vendor.tvMain->CustomItemByIndex(I);
    ASSERT_NE(Linux, nullptr);
    TTreeViewItem* Level = nullptr;
    for (int32_t I = 0; I < Linux->Count(); ++I)
        if (Linux->CustomItemByIndex(I)->Text().startsWith("RAID 5 "))
            Level = Linux->CustomItemByIndex(I);
    ASSERT_NE(Level, nullptr);
    Vendor.SetNodeChecked(Level, true);
    EXPECT_TRUE(Linux->IsChecked());
    EXPECT_TRUE(Wizard->actNext->isEnabled());
    Shot(*Wizard, "3-vendor");
    Wizard->actNextExecute();
    ASSERT_EQ(Wizard->ActivePage(), 2);
    Wizard->actNextExecute();
    // Every row the search got can yield variants.
    ASSERT_FALSE(Wizard->LastRows.empty());
    for (const TRaidVendorType& Row : Wizard->LastRows) {
        EXPECT_FALSE(Row.BytesPerSector.empty());
        EXPECT_FALSE(Row.ByteOrders.Empty());
        EXPECT_FALSE(Row.BlockSizes.empty());
    }
    ASSERT_EQ(Wizard->ActivePage(), 6) << "the vendor run found nothing";
    const TRaidFound* Found = Selected(*Wizard);
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->Info.RaidType, rt5);
    EXPECT_EQ(Found->Info.BlockOrder, rboLeftSynchronous);
    EXPECT_EQ(Found->Info.BlockSize, 65536);
}

TEST_F(TRaidMasterTest, CancelledRunAndRunWithoutResult)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    auto Wizard = Open();
    ToMembers(*Wizard, ratSearchAuto);
    ASSERT_EQ(Wizard->ActivePage(), 2);
    // The search is stopped by Cancel (answered OK) after its first report that may be shown.
    Wizard->OnFindRaids = [&](const TRaidVendorTypes& ARows, const TRaidDisks& ADisks, int32_t AWidth, bool AOrder,
                              const TOnRaidsFound& AFound, const TProgressOnProgressChanged& AProgress) {
        Raid->FindRaids(
            ARows, ADisks, AWidth, AOrder,
            [&](const TRaidsFound& ARaids) {
                AFound(ARaids);
                if (ContinueAnalyse && !ARaids.empty() && ARaids.front().CanShow) {
                    EXPECT_EQ(Wizard->ActivePage(), 5);
                    EXPECT_FALSE(Wizard->actBack->isEnabled());
                    Shot(*Wizard, "5-progress");
                    Wizard->actCancelExecute();
                }
            },
            AProgress);
    };
    Wizard->actNextExecute();
    ASSERT_EQ(Wizard->ActivePage(), 6) << "a cancelled run that found something shows it";
    EXPECT_GE(Wizard->frmRaidResult->frmRaidConfig->lbConfig->count(), 1);
    EXPECT_FALSE(ContinueAnalyse);
    ASSERT_FALSE(FMessages.empty());
    EXPECT_EQ(FMessages.back(), "Do you want to stop the current operation?");

    // A run that finds nothing says so and goes back to the member page.
    FMessages.clear();
    Wizard->actBackExecute();
    ASSERT_EQ(Wizard->ActivePage(), 2);
    Wizard->OnFindRaids = [](const TRaidVendorTypes&, const TRaidDisks&, int32_t, bool, const TOnRaidsFound&,
                             const TProgressOnProgressChanged& AProgress) { AProgress(1); };
    Wizard->actNextExecute();
    EXPECT_EQ(Wizard->ActivePage(), 2);
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_EQ(FMessages[0], "No RAID configuration was found.\r\nCheck the disks and the parameters and try again.");
    // More disks ticked than the array has: the page says so and stays.
    Wizard->frmRaidSelectDrives->sbCount->setValue(3);
    Wizard->actNextExecute();
    EXPECT_EQ(Wizard->ActivePage(), 2);
    EXPECT_EQ(FMessages.back(), "More disks are ticked than the RAID has. Tick no more than 3 disks.");
}

// The close box during a run: the run is told to stop, the window stays until it has unwound,
// then closes without showing a result or adding a drive.
TEST_F(TRaidMasterTest, TheCloseBoxDuringARunClosesOnceTheRunEnded)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    ASSERT_TRUE(CutMembers(Image));
    const int32_t DrivesBefore = Drives->Count();
    auto Wizard = Open();
    ToMembers(*Wizard, ratSearchAuto);
    ASSERT_EQ(Wizard->ActivePage(), 2);
    int32_t ReportsAfterClose = 0;
    bool Closed = false;
    Wizard->OnFindRaids = [&](const TRaidVendorTypes& ARows, const TRaidDisks& ADisks, int32_t AWidth, bool AOrder,
                              const TOnRaidsFound& AFound, const TProgressOnProgressChanged& AProgress) {
        Raid->FindRaids(
            ARows, ADisks, AWidth, AOrder,
            [&](const TRaidsFound& ARaids) {
                AFound(ARaids);
                if (Closed) {
                    ++ReportsAfterClose;
                    return;
                }
                if (!ARaids.empty()) {
                    Closed = true;
                    EXPECT_FALSE(Wizard->close()) << "the window waits for the run";
                    EXPECT_FALSE(ContinueAnalyse) << "the run is told to stop";
                    EXPECT_TRUE(Wizard->isVisible());
                    EXPECT_TRUE(Wizard->IsRunning());
                }
            },
            AProgress);
        EXPECT_TRUE(Wizard->isVisible()) << "still open while the run unwinds";
    };
    Wizard->actNextExecute();
    ASSERT_TRUE(Closed);
    EXPECT_LE(ReportsAfterClose, 1) << "the search ends at the next check of the flag";
    EXPECT_FALSE(Wizard->IsRunning());
    EXPECT_FALSE(Wizard->isVisible());
    EXPECT_EQ(Wizard->result(), QDialog::Rejected);
    EXPECT_NE(Wizard->ActivePage(), 6) << "no result page";
    EXPECT_EQ(Drives->Count(), DrivesBefore) << "nothing added";
    EXPECT_FALSE(ContinueAnalyse);
}

TEST_F(TRaidMasterTest, EditModeKeepsNameAndVendorAndMembers)
{
    VELMORA_NEED_TOOL("python3");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "raid-source");
    // A drive that the edited RAID comes after, and the members after the RAID: deleting the
    // edited drive renumbers them.
    TTempDir Other;
    std::ofstream(Other.Path() / "first.img", std::ios::binary) << std::string(1048576, '\0');
    ASSERT_GE(Drives->Mount((Other.Path() / "first.img").string(), false), 0);
    TRaidInfo Layout;
    Raid->ClearInfo(Layout);
    Layout.RaidType = rt5;
    Layout.BlockOrder = rboLeftSynchronous;
    Layout.BlockSize = 32768;
    Layout.Name = "Office NAS";
    Layout.Manufacturer = rmLinux;
    const int32_t Edited = Drives->CreateRaidPhysical(Layout, false);
    ASSERT_GE(Edited, 0);
    ASSERT_TRUE(CutMembers(Image));
    TRaidInfo& Old = Drives->List[size_t(Edited)].RaidInfo;
    for (int32_t Member : FMembers)
        Old.Disks.push_back({false, Member, 0, 0});
    std::vector<std::string> Captions;
    for (int32_t Member : FMembers)
        Captions.push_back(Drives->List[size_t(Member)].Caption);

    auto Wizard = Open(Edited);
    ASSERT_EQ(Wizard->ActivePage(), 4);
    EXPECT_FALSE(Wizard->actBack->isVisible());
    TfrmRaidManual& Manual = *Wizard->frmRaidManual;
    ASSERT_EQ(Manual.SelectedDisks().size(), 4u);
    // The right block size: a complete layout, Next adds it at once.
    ASSERT_TRUE(SelectComboValue(Manual.cmbBlockSize, 65536));
    EXPECT_EQ(Wizard->actNext->text().toStdString(), "Add");
    Shot(*Wizard, "4-manual-edit");
    Wizard->actNextExecute();
    EXPECT_EQ(Wizard->result(), QDialog::Accepted);
    int32_t Array = -1;
    for (int32_t I = 0; I < Drives->Count(); ++I)
        if (Drives->IsRaidPhysical(I))
            Array = I;
    ASSERT_GE(Array, 0);
    const TRaidInfo& New = Drives->List[size_t(Array)].RaidInfo;
    EXPECT_EQ(New.Name, "Office NAS");
    EXPECT_EQ(New.Manufacturer, rmLinux);
    EXPECT_EQ(New.BlockSize, 65536);
    // The old drive is gone and every member still names its member file, each one place lower.
    ASSERT_EQ(New.Disks.size(), 4u);
    for (size_t I = 0; I < New.Disks.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(New.Disks[I].DriveNumber, FMembers[I] - 1);
        ASSERT_FALSE(Drives->IsWrongNumber(New.Disks[I].DriveNumber));
        EXPECT_EQ(Drives->List[size_t(New.Disks[I].DriveNumber)].Caption, Captions[I]);
    }
    for (int32_t I = 0; I < Drives->Count(); ++I)
        EXPECT_FALSE(Drives->IsRaidPhysical(I) && Drives->List[size_t(I)].RaidInfo.BlockSize == 32768)
            << "the edited drive stays";
}

} // namespace
