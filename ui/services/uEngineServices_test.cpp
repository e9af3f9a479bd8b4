// Tests of the services bound to the engine: the queries, routines and events reach the engine's
// drive and file lists, the busy flags are the engine's continue flags, and the services of
// subsystems not built stay unbound.
#include "uEngineServices.h"

#include "TestSupport.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"

#include <QFileDialog>
#include <QLineEdit>

#include <fstream>

namespace {

// Every test of this file starts with the services bound to the engine. The tests reach the same
// data in two ways, through Services and through the engine's globals written with ::, and compare
// what they get.
class EngineServicesTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // Bound after the base class has set up and unbound before it tears down, so the binding
        // lies wholly inside the base's lifetime.
        BindEngineServices();
    }
    void TearDown() override
    {
        // One test unbinds by itself before it ends, so this call must also work when nothing is
        // bound any more.
        UnbindEngineServices();
        TUiTest::TearDown();
    }

    // Puts a record straight into the engine's list, past the service, and returns its number.
    // With 512 bytes per sector, 2048 sectors make a drive of 1048576 bytes. With ACanAdd false
    // the engine adds the drive without raising OnAdded, which the event test relies on.
    static int32_t AddDrive(TDriveTypes ATypes, int64_t ASectors, bool ACanAdd)
    {
        TDriveInfo Drive;
        Drive.Caption = "drive";
        Drive.Drive = "/tmp/drive.dsk";
        Drive.DriveTypes = ATypes;
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = ASectors;
        return ::Drives->Add(Drive, ACanAdd);
    }
};

} // namespace

TEST_F(EngineServicesTest, TheModelTheRaidTextsThePreviewTheDiskToolsAndTheWizardsAreBound)
{
    // The asserts end the test where a later line would follow a null pointer; plain expectations
    // are enough for the rest.
    ASSERT_NE(Services.DriveModel, nullptr);
    ASSERT_NE(Services.Raid, nullptr);
    EXPECT_NE(Services.Preview, nullptr);
    ASSERT_NE(Services.Wizards, nullptr);
    // The analysis and recovery wizards are there, none of them open.
    EXPECT_FALSE(Services.Wizards->IsAnalyseMasterVisible());
    EXPECT_FALSE(Services.Wizards->IsDeepAnalyseMasterVisible());
    EXPECT_FALSE(Services.Wizards->IsRecoveryMasterVisible());
    EXPECT_TRUE(Services.Wizards->HasRecoveryMaster()) << "the recovery commands follow the selection";
    EXPECT_TRUE(OnShowRename) << "the name correction asks the rename dialog";
    // The RAID constructor is bound; no window of it is open.
    ASSERT_NE(Services.RaidMaster, nullptr);
    EXPECT_FALSE(Services.RaidMaster->IsRaidMasterVisible());
    // The mount dialog's raw images are there; the image wizard, the partition search and the
    // virtual partitions are not built yet.
    EXPECT_TRUE(Services.DiskTools->HasTool(tkMountImage));
    for (const TDiskToolKind Kind : {tkSaveImage, tkFindPartitions, tkVirtualPartition})
        EXPECT_FALSE(Services.DiskTools->HasTool(Kind)) << int(Kind);
    ASSERT_NE(Services.DiskTools, nullptr);
    // A properties request that cannot be shown (a drive's, without the drive) answers at once; the
    // disk tools not built yet answer neutrally.
    TPropertiesInfo NoDrive;
    // The record's DriveInfo stays null, so the request names a drive without giving one and has
    // to come back at once and not wait in a modal window.
    NoDrive.PropertiesObject = poDrive;
    EXPECT_FALSE(Services.DiskTools->ShowProperties(NoDrive, true));
    EXPECT_TRUE(General->Hooks.ShowChangeFirstCluster) << "the recovery writer asks the first-cluster chooser";
    EXPECT_EQ(Services.DiskTools->ShowFindPartitions(0), -1);
    EXPECT_EQ(Services.DiskTools->ShowCreateVirtualPartition(0), -1);
    {
        // The mount dialog: cancelled it gives nothing; with two images chosen, both, and the
        // folder they lie in is the one it opens next time.
        TTempDir Folder;
        const std::string First = (Folder.Path() / "a.img").string();
        const std::string Second = (Folder.Path() / "b.dsk").string();
        std::ofstream(First) << "a";
        std::ofstream(Second) << "b";
        // Switches the answer below between the two calls of ShowMountImage; the lambda sees the
        // change because it captures by reference.
        bool Choose = false;
        // Answers the modal dialogs that the calls below open, which would otherwise wait for a
        // user. False leaves a dialog that isn't a file dialog unanswered; True says it was dealt
        // with.
        TModalAnswers Answers([&](QWidget* ADialog) {
            auto* Dialog = qobject_cast<QFileDialog*>(ADialog);
            if (!Dialog)
                return false;
            if (!Choose) {
                Dialog->reject();
                return true;
            }
            // The names typed below have no path, so they are looked up in the folder set here.
            Dialog->setDirectory(QString::fromStdString(Folder.Path().string()));
            // The object name that Qt's own file dialog gives its name field; a native system
            // dialog has no such child widget.
            if (auto* Name = Dialog->findChild<QLineEdit*>("fileNameEdit")) {
                EXPECT_FALSE(Name->accessibleName().isEmpty());
                // Qt's file dialog reads several files from one line when each name stands in
                // quotes.
                Name->setText("\"a.img\" \"b.dsk\"");
            }
            // QFileDialog declares accept() protected while QDialog has it public, hence the cast.
            // The call is virtual, so the file dialog's own version still runs.
            static_cast<QDialog*>(Dialog)->accept();
            return true;
        });
        // Choose is still false here, so the dialog is rejected and the list comes back empty.
        EXPECT_TRUE(Services.DiskTools->ShowMountImage().empty());
        Choose = true;
        EXPECT_EQ(Services.DiskTools->ShowMountImage(), (std::vector<std::string>{First, Second}));
        EXPECT_EQ(DiskImagePath, Folder.Path().string());
        // One dialog was cancelled and one accepted; a higher number would mean that a call opened
        // more than one.
        EXPECT_EQ(Answers.Handled(), 2u);
    }
    EXPECT_NE(Services.DriveModel->Folders(), nullptr);
    ASSERT_NE(Services.DriveModel->Analysis(), nullptr);
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // name and leaves the rest of it open.
    EXPECT_EQ(Services.DriveModel->Analysis()->GetDefaultFileName("dai").rfind("Velmora RAID Recovery (", 0), 0u);
    // Unbinds inside the test to see the table emptied; TearDown does it once more.
    UnbindEngineServices();
    EXPECT_EQ(Services.DriveModel, nullptr);
    EXPECT_EQ(Services.Raid, nullptr);
    EXPECT_EQ(Services.DiskTools, nullptr);
    EXPECT_EQ(Services.Preview, nullptr);
}

TEST_F(EngineServicesTest, TheDriveQueriesAreTheEngines)
{
    TDrivesService& Service = Services.DriveModel->Drives();
    struct
    {
        TDriveTypes Types;
        int64_t Sectors;
    } const Cases[] = {
        {{dtPhysical}, 4096},      {{dtVolume, dtMounted}, 2048}, {{dtPhysical, dtRaid}, 8192},
        {{dtVolume, dtRaid}, 100}, {{dtVolume, dtFound}, 0},      {{dtVolume, dtLVM, dtHidden}, 64},
        {{dtRaidZ}, 10},
    };
    // The drives pile up in the list from case to case, so the numbers and the count are also
    // checked for a list that holds more than one drive.
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Types.Bits);
        const int32_t N = AddDrive(Case.Types, Case.Sectors, false);
        ASSERT_GE(N, 0);
        EXPECT_EQ(Service.Count(), ::Drives->Count());
        EXPECT_EQ(Service.IsPhysical(N), ::Drives->IsPhysical(N));
        EXPECT_EQ(Service.IsVolume(N), ::Drives->IsVolume(N));
        EXPECT_EQ(Service.IsRaid(N), ::Drives->IsRaid(N));
        EXPECT_EQ(Service.IsRaidZ(N), ::Drives->IsRaidZ(N));
        EXPECT_EQ(Service.IsLVM(N), ::Drives->IsLVM(N));
        // These three are compared with the types of the case and not with the engine's answer, so
        // they would also show an engine query that is wrong in itself.
        EXPECT_EQ(Service.IsMounted(N), Case.Types.Contains(dtMounted));
        EXPECT_EQ(Service.IsFound(N), Case.Types.Contains(dtFound));
        EXPECT_EQ(Service.IsHidden(N), Case.Types.Contains(dtHidden));
        EXPECT_EQ(Service.IsRaidVolume(N), ::Drives->IsRaidVolume(N));
        EXPECT_EQ(Service.IsRaidPhysical(N), ::Drives->IsRaidPhysical(N));
        EXPECT_EQ(Service.IsReally(N), ::Drives->IsReally(N));
        EXPECT_EQ(Service.CanBeSaved(N), ::Drives->CanBeSaved(N));
        EXPECT_EQ(Service.CanCloseDisk(N), ::Drives->CanCloseDisk(N));
        EXPECT_EQ(Service.CanFindPartitions(N), ::Drives->CanFindPartitions(N));
        // The size is worked out from the case: 4096 sectors give 2097152 bytes, and the found
        // partition with 0 sectors gives 0.
        EXPECT_EQ(Service.GetSize(N), 512 * Case.Sectors);
        // Compares addresses, not contents: the service must give the engine's own record, not a
        // copy.
        EXPECT_EQ(&Service.List()[static_cast<size_t>(N)], &::Drives->List[static_cast<size_t>(N)]);
    }
    EXPECT_TRUE(Service.IsWrongNumber(-1));
    // Numbers start at 0, so the count itself is the first one past the end.
    EXPECT_TRUE(Service.IsWrongNumber(Service.Count()));
    EXPECT_EQ(Service.GetSize(Service.Count()), 0);
    // Written through the service, then read from the engine and back through the service, so both
    // directions are covered.
    Service.SetCurrent(1);
    EXPECT_EQ(::Drives->Current, 1);
    EXPECT_EQ(Service.Current(), 1);
}

TEST_F(EngineServicesTest, EventsSetThroughTheServiceComeFromTheEngine)
{
    TDrivesService& Service = Services.DriveModel->Drives();
    std::vector<std::string> Events;
    Service.SetOnAdded([&](int32_t ANumber) { Events.push_back("added " + std::to_string(ANumber)); });
    Service.SetOnDeleted([&](int32_t ANumber) { Events.push_back("deleted " + std::to_string(ANumber)); });
    const int32_t First = AddDrive({dtVolume, dtMounted}, 100, true);
    // The second drive is added with ACanAdd false and must leave no entry among the events: only
    // "added 0" is expected, not "added 1".
    AddDrive({dtVolume, dtMounted}, 100, false);
    ::Drives->Delete(First);
    EXPECT_EQ(Events, (std::vector<std::string>{"added 0", "deleted 0"}));

    TFilesService& Files = Services.DriveModel->Files();
    std::vector<int32_t> Cleared;
    // The engine raises this event with two arguments, the service's handler takes one; the list
    // shows that the drive number is the one that arrives.
    Files.SetOnBeforeCleared([&](int32_t ADrive) { Cleared.push_back(ADrive); });
    TFileInfo Info;
    Info.strName = "a.txt";
    Info.blnFolder = false;
    Info.aDriveNumber = 0;
    Info.FirstCluster = 5;
    ASSERT_GE(::Files->Add(Info, 0, false), 0);
    EXPECT_EQ(Files.FileCount(), 1);
    ASSERT_NE(Files.File(0), nullptr);
    EXPECT_EQ(Files.File(0)->FileInfo.strName, "a.txt");
    // With a single file in the list, index 1 is already past the end and must give null.
    EXPECT_EQ(Files.File(1), nullptr);
    EXPECT_FALSE(Files.IsRootDir(0));
    ::Files->Clear(0, false);
    EXPECT_EQ(Cleared, std::vector<int32_t>{0});
}

TEST_F(EngineServicesTest, TheBusyFlagsOfAnalysisAndRecoveryAreTheContinueFlags)
{
    TDriveModelService& Model = *Services.DriveModel;
    Model.SetIsAnalysing(true);
    EXPECT_TRUE(ContinueAnalyse);
    // Cleared directly in the engine, past the service, to show that the model keeps no copy of
    // the flag.
    ContinueAnalyse = false;
    EXPECT_FALSE(Model.IsAnalysing()) << "a Cancel that clears the continue flag ends the busy state";
    Model.SetIsRecovering(true);
    EXPECT_TRUE(ContinueRecovery);
    Model.SetIsRecovering(false);
    EXPECT_FALSE(ContinueRecovery);
    Model.SetIsSearching(true);
    EXPECT_TRUE(Model.IsSearching());
    // Binds a second time without unbinding. The model object is the same one as before, so the
    // search flag is false only because the binding resets it.
    BindEngineServices();
    EXPECT_FALSE(Services.DriveModel->IsSearching()) << "binding starts idle";
}

// The routines are the engine's own: an image mounts as the engine mounts it, and a record whose
// file system is not known yet gets it read from the disk.
TEST_F(EngineServicesTest, TheDriveRoutinesReachTheEngine)
{
    VELMORA_NEED_TOOL("mkfs.fat");
    TTempDir Folder;
    const std::string Image = (Folder.Path() / "fat12.img").string();
    // Creates the image file itself: 1024 blocks of 1 KiB make 1 MiB. The FAT width is forced to
    // 12, which is the file system the test expects to be read back below.
    ASSERT_EQ(RunCommand("mkfs.fat -C -F 12 -i 1234ABCD -n SERVICES '" + Image + "' 1024 >/dev/null 2>&1"), 0);
    TDrivesService& Service = Services.DriveModel->Drives();
    const int32_t Before = Service.Count();
    const int32_t N = Service.Mount(Image, false);
    ASSERT_GE(N, 0);
    EXPECT_EQ(Service.Count(), Before + 1);
    EXPECT_EQ(Service.List()[static_cast<size_t>(N)].FileSystem, fsFAT12);
    // Mount takes the list by a reference that isn't const, so the names need a variable of their
    // own; a single file that doesn't exist must give False.
    std::vector<std::string> Missing{(Folder.Path() / "none.img").string()};
    EXPECT_FALSE(Service.Mount(Missing));

    // A copy, so the two changes below don't touch the mounted drive's record in the engine's
    // list.
    TDriveInfo Record = Service.List()[static_cast<size_t>(N)];
    // Makes the record look unread. GetInfo reads only what isn't known yet, so with the file
    // system left in place the check below would pass without any reading.
    Record.FileSystem = fsUnknown;
    Record.BytesPerSector = 0;
    Service.GetInfo(&Record);
    EXPECT_EQ(Record.FileSystem, fsFAT12) << "the record's file system was read from the image";
    EXPECT_EQ(Service.GetSystemNameBySystem(N, false), ::Drives->GetSystemNameBySystem(N, false));
    EXPECT_EQ(Service.GetViewGroup(N), ::Drives->GetViewGroup(N));

    bool Added = false;
    Services.Raid->SetOnRaidsAdded([&](int32_t) { Added = true; });
    // Makes sure that the handler arrived before it is called, since calling an empty
    // std::function throws.
    ASSERT_TRUE(::Raid->OnRaidsAdded);
    ::Raid->OnRaidsAdded(0);
    EXPECT_TRUE(Added);
}

TEST_F(EngineServicesTest, TheRaidTextsAreTheEngines)
{
    TRaidService& Service = *Services.Raid;
    // Runs through the levels with both settings of the description, since the service turns its
    // one switch into the engine's third argument and sets the second to true.
    for (TRaidType Type : {rtAuto, rt0, rt1, rt5, rt6, rt10, rt50, rtJbod}) {
        SCOPED_TRACE(static_cast<int>(Type));
        EXPECT_EQ(Service.GetType(Type, false), ::Raid->GetType(Type, true, false));
        EXPECT_EQ(Service.GetType(Type, true), ::Raid->GetType(Type, true, true));
        EXPECT_EQ(Service.HasBlockOrders(Type), ::Raid->HasBlockOrders(Type));
        EXPECT_EQ(Service.HasBlockSizes(Type), ::Raid->HasBlockSizes(Type));
        EXPECT_EQ(Service.HasDisksInGroup(Type), ::Raid->HasDisksInGroup(Type));
        EXPECT_EQ(Service.HasRotateParity(Type), ::Raid->HasRotateParity(Type));
    }
    // Only the type is set and the other fields keep their defaults, so the service and the engine
    // must agree on a layout that isn't filled in completely.
    TRaidInfo Info;
    Info.RaidType = rt5;
    EXPECT_EQ(Service.HasUndetectedFields(Info), ::Raid->HasUndetectedFields(Info));
    EXPECT_EQ(Service.GetBlockSize(Info), ::Raid->GetBlockSize(Info, true));
    EXPECT_EQ(Service.GetStatus(rsGood), ::Raid->GetStatus(rsGood));
}
