// Tests of the main window's file search over the fake services: the start folders of each kind of
// node (and the quick form behind the Find File command's state), the place's caption, a cancel
// right after the start, the not-found message, a second Find while the dialog is open, F5 on
// search results, Ctrl+F and F5 from inside the running search, the group-node routines, and the
// Program Settings command.
#include "uMain.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFind.h"
#include "uFolderList.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uSearchProgress.h"
#include "uServiceFakes.h"
#include "uSettings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <set>
#include <sstream>

namespace {

class MainFindTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        std::filesystem::create_directory_symlink(BuildDir() / "Language", FRoot.Path() / "Language");
        SetProgramFolder(FRoot.Path().string());
        ResetSettings();
        MainLanguage = "English";
        LoadInterfaceLanguage("English");
        MainDontAskOnClose = true;
        PreviewIsOn = false;
        SetFilledData(TFilledData());
        Fakes = std::make_unique<TFakeServices>();
        Form = std::make_unique<TfMain>(Services);
        Form->SetFileList(&FileList);
        Tree = Form->FolderList();
        // The drive list, for the group-node routines.
        MyComputer = Tree->AddItem(nullptr, QStringLiteral("Computer"));
        MyComputer->SetTag(cGroupMyComputer);
    }

    void TearDown() override
    {
        SetPumpClock({});
        Form.reset();
        Fakes.reset();
        SetFilledData(TFilledData());
        TUiTest::TearDown();
    }

    TFakeDrives& Drives() { return Fakes->DriveModel.FakeDrives; }
    TFakeFiles& Files() { return Fakes->DriveModel.FakeFiles; }
    void Link(int32_t ADrive, int64_t ACluster, std::vector<int64_t> AChildren)
    {
        Drives().Children[{ADrive, ACluster}] = std::move(AChildren);
    }

    // An analysed volume with its root entry and a tree node for it.
    int32_t AddVolume(const std::string& ACaption, TAnalyseInformation AAnalysed = aiFull)
    {
        const int32_t Drive = Drives().AddDrive(ACaption, {dtVolume});
        Drives().Drives[size_t(Drive)].Analysed = AAnalysed;
        const int64_t Root = Files().AddFile(ACaption, Drive, cPseudoEntryParent, true, cRootCluster);
        RootOf[Drive] = Root;
        TTreeViewItem* Node = Tree->AddItem(nullptr, QString::fromStdString(ACaption));
        Node->SetTag(Root);
        NodeOf[Drive] = Node;
        return Drive;
    }
    // A folder of ACount files named by AName below the drive's root.
    int64_t AddFolder(int32_t ADrive, const std::string& AName, int64_t ACluster, int32_t ACount,
                      const std::string& AExtension = ".jpg")
    {
        const int64_t Folder = Files().AddFile(AName, ADrive, cRootCluster, true, ACluster);
        std::vector<int64_t> Children;
        for (int32_t I = 0; I < ACount; ++I)
            Children.push_back(Files().AddFile(AName + std::to_string(I) + AExtension, ADrive, ACluster, false));
        Link(ADrive, ACluster, Children);
        auto& Top = Drives().Children[{ADrive, cRootCluster}];
        Top.push_back(Folder);
        return Folder;
    }
    void Select(TTreeViewItem* ANode)
    {
        Tree->SetSelected(ANode);
        Form->tmrFolderListChange->stop();
    }
    std::vector<std::string> FindCalls() const
    {
        std::vector<std::string> Result;
        for (const std::string& Line : FileList.Log.Lines())
            if (Line.rfind("AddFindFiles", 0) == 0)
                Result.push_back(Line);
        return Result;
    }
    static size_t HitCount(const std::string& ALine)
    {
        const size_t Blank = ALine.find(' ');
        return Blank == std::string::npos ? 0 : size_t(std::count(ALine.begin(), ALine.end(), ',')) + 1;
    }
    // Every message pump runs (the pump's clock moves on by more than its interval each time);
    // AOnPump sees the number of the pump.
    void PumpEveryTime(std::function<void(int32_t APump)> AOnPump)
    {
        SetPumpClock([this] { return FClock += 1000; });
        SetProcessMessagesHook([this, AOnPump = std::move(AOnPump)] {
            ++FPumps;
            if (AOnPump)
                AOnPump(FPumps);
            QCoreApplication::processEvents();
        });
    }

    TTempDir FRoot;
    std::unique_ptr<TFakeServices> Fakes;
    std::unique_ptr<TfMain> Form;
    TRecordingFileList FileList;
    TFolderList* Tree = nullptr;
    TTreeViewItem* MyComputer = nullptr;
    std::map<int32_t, int64_t> RootOf;
    std::map<int32_t, TTreeViewItem*> NodeOf;
    int64_t FClock = 0;
    int32_t FPumps = 0;
};

TFilledData Criteria(const std::string& AText)
{
    TFilledData Data;
    Data.Text = AText;
    return Data;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Where a search starts
// ---------------------------------------------------------------------------------------------

TEST_F(MainFindTest, EachKindOfNodeStartsFromItsFolders)
{
    const int32_t First = AddVolume("first");
    const int32_t Second = AddVolume("second");
    const int64_t Docs = AddFolder(First, "docs", 10, 2);
    const int64_t Pics = AddFolder(Second, "pics", 20, 1);
    // A drive with a sub-drive: the sub-drive's root is searched with its parent's.
    const int32_t Parent = AddVolume("parent");
    const int32_t Sub = AddVolume("sub");
    Drives().Drives[size_t(Parent)].SubDrives = {Sub};
    Drives().Drives[size_t(Sub)].IsSubDrive = true;
    const int64_t Inner = AddFolder(Sub, "inner", 30, 1);
    const int64_t Outer = AddFolder(Parent, "outer", 40, 1);
    // Custom folders: one that holds files and one that does not.
    TTreeViewItem* CustomNode = Tree->AddItem(nullptr, QStringLiteral("Custom"));
    CustomNode->SetTag(cGroupCustomFolders);
    Fakes->DriveModel.FakeFolders.Custom.push_back(TCustomFolder{cftFolder, "/e", "empty", 0, int32_t(Pics), nullptr});
    TTreeViewItem* Group = Tree->AddItem(nullptr, QStringLiteral("Physical"));
    Group->SetTag(cGroupPhysicalDrives);
    TTreeViewItem* DocsNode = Tree->AddItem(NodeOf[First], QStringLiteral("docs"));
    DocsNode->SetTag(Docs);
    TTreeViewItem* Placeholder = Tree->AddItem(NodeOf[First], QString());
    Placeholder->SetTag(cNodePlaceholder);

    const std::vector<int64_t> Everything = {Docs, Pics, Outer, Inner};
    struct TCase
    {
        const char* Name;
        TTreeViewItem* Node;
        std::vector<int64_t> Expected;
    };
    const TCase Cases[] = {
        {"no node", nullptr, Everything},
        {"group", Group, Everything},
        {"placeholder", Placeholder, Everything},
        {"drive", NodeOf[First], {Docs}},
        {"folder", DocsNode, Drives().Children[{First, 10}]},
        {"drive with sub-drive", NodeOf[Parent], {Outer, Inner}},
        {"custom folders", CustomNode, Drives().Children[{Second, 20}]},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Select(Case.Node);
        if (!Case.Node)
            Tree->SetSelected(nullptr);
        std::vector<int64_t> Start;
        Form->GetFindStartFolders(Start, false);
        EXPECT_EQ(Start, Case.Expected);
    }
}

// The Find File command is offered only where a search would find something to look at.
TEST_F(MainFindTest, FindFileIsEnabledWhereTheQuickFormFindsAFolder)
{
    const int32_t Analysed = AddVolume("analysed");
    const int32_t Fresh = AddVolume("fresh", aiNone);
    AddFolder(Analysed, "docs", 10, 1);
    TTreeViewItem* CustomNode = Tree->AddItem(nullptr, QStringLiteral("Custom"));
    CustomNode->SetTag(cGroupCustomFolders);
    struct TCase
    {
        const char* Name;
        TTreeViewItem* Node;
        bool WithContents;
        bool Expected;
    };
    const TCase Cases[] = {
        {"analysed drive", NodeOf[Analysed], true, true},
        {"drive not analysed", NodeOf[Fresh], true, false},
        {"computer with contents", MyComputer, true, true},
        {"computer without contents", MyComputer, false, false},
        {"custom folders without contents", CustomNode, true, false},
    };
    const auto Saved = Drives().Children;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Drives().Children = Case.WithContents ? Saved : decltype(Saved)();
        Select(Case.Node);
        Form->UpdateActions();
        EXPECT_EQ(Form->actFindFile->isEnabled(), Case.Expected);
    }
}

TEST_F(MainFindTest, TheLocationIsTheNodesCaptionOrTheComputer)
{
    const int32_t Drive = AddVolume("disk (sda1)");
    TTreeViewItem* Custom = Tree->AddItem(nullptr, QStringLiteral("Folders"));
    Custom->SetTag(cGroupCustomFolders);
    TTreeViewItem* Raids = Tree->AddItem(nullptr, QStringLiteral("RAID"));
    Raids->SetTag(cGroupRaidVolumes);
    Tree->SetSelected(nullptr);
    EXPECT_EQ(Form->GetFindLocation(), Lang::e_General[15]);
    const std::pair<TTreeViewItem*, std::string> Cases[] = {{NodeOf[Drive], "disk (sda1)"},
                                                            {Custom, "Folders"},
                                                            {Raids, Lang::e_General[15]},
                                                            {MyComputer, Lang::e_General[15]}};
    for (const auto& [Node, Expected] : Cases) {
        Select(Node);
        EXPECT_EQ(Form->GetFindLocation(), Expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The search
// ---------------------------------------------------------------------------------------------

// Cancel at the check after the hundredth entry: the hundred hits found before it are listed,
// and no message says that nothing was found.
TEST_F(MainFindTest, CancelRightAfterTheStartKeepsTheHitsSoFar)
{
    const int32_t Drive = AddVolume("disk");
    AddFolder(Drive, "big", 10, 350);
    Select(NodeOf[Drive]);
    SetFilledData(Criteria(".jpg"));
    // Pumps: after the start folders, after the big folder's contents, at the first check, at the
    // check after the hundredth entry.
    PumpEveryTime([](int32_t APump) {
        if (APump == 4 && SearchProgressWindow())
            SearchProgressWindow()->btnCancel->click();
    });
    TMessageAnswers Answers({true});
    Form->RunFindFile();
    ASSERT_EQ(FindCalls().size(), 1u);
    EXPECT_EQ(HitCount(FindCalls().front()), 100u);
    EXPECT_EQ(Answers.Answered(), 0u);
    EXPECT_FALSE(Services.DriveModel->IsSearching());
    EXPECT_EQ(ViewCategory, vcSearchResults);
    EXPECT_EQ(FileList.Log.Count("PopupMenu pmFiles"), 1u);
    // The preview's work paused for the window and resumed after it.
    EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview"), 1u);
    EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), 1u);
}

TEST_F(MainFindTest, NoHitShowsTheNotFoundMessageWithTheTrimmedText)
{
    const int32_t Drive = AddVolume("disk");
    AddFolder(Drive, "big", 10, 20);
    Select(NodeOf[Drive]);
    for (const std::string& Text : {std::string("  nothing%s<b>x</b>  "), std::string("\t")}) {
        SCOPED_TRACE(Text);
        SetFilledData(Criteria(Text == "\t" ? "zzz" : Text));
        TMessageAnswers Answers({true});
        Form->RunFindFile();
        ASSERT_EQ(Answers.Texts().size(), 1u);
        EXPECT_EQ(Answers.Texts()[0],
                  FormatText(Lang::Message[0], {TFormatArgument(TrimText(Text == "\t" ? "zzz" : Text))}));
        EXPECT_FALSE(Services.DriveModel->IsSearching());
    }
    EXPECT_EQ(FindCalls(), (std::vector<std::string>{"AddFindFiles", "AddFindFiles"}));
    // An empty scope: nothing reaches the list, and the message says so.
    TTreeViewItem* Empty = Tree->AddItem(NodeOf[Drive], QStringLiteral("empty"));
    Empty->SetTag(Files().AddFile("empty", Drive, cRootCluster, true, 99));
    Select(Empty);
    TMessageAnswers Answers({true});
    Form->RunFindFile();
    EXPECT_EQ(Answers.Answered(), 1u);
    EXPECT_EQ(FindCalls().size(), 2u);
}

// Find from the command: a second Find while the dialog is open answers Cancel and starts
// nothing; Find starts the search; F5 on the results runs it again.
TEST_F(MainFindTest, TheCommandOpensOneDialogAndRefreshRepeatsTheSearch)
{
    const int32_t Drive = AddVolume("disk");
    AddFolder(Drive, "big", 10, 3);
    Select(NodeOf[Drive]);
    Form->UpdateActions();
    ASSERT_TRUE(Form->actFindFile->isEnabled());
    int32_t Dialogs = 0;
    TModalAnswers Modal([&](QWidget* AWidget) {
        auto* Dialog = qobject_cast<TfFind*>(AWidget);
        if (!Dialog)
            return false;
        ++Dialogs;
        EXPECT_EQ(Dialog->windowTitle().toStdString(), FormatText(Lang::FindFile[25], {TFormatArgument("disk")}));
        Form->actFindFile->trigger();
        Dialog->cmeText->setEditText("big1");
        Dialog->btnFind->click();
        return true;
    });
    Form->actFindFile->trigger();
    EXPECT_EQ(Dialogs, 1);
    ASSERT_EQ(FindCalls().size(), 1u);
    const int64_t Second = Drives().Children[{Drive, 10}][1];
    EXPECT_EQ(FindCalls().back(), "AddFindFiles " + std::to_string(Second));
    ASSERT_EQ(ViewCategory, vcSearchResults);
    // A file that came since is found by the search run again.
    const int64_t Later = Files().AddFile("big1-later.txt", Drive, 10, false);
    Drives().Children[{Drive, 10}].push_back(Later);
    Form->actRefresh->trigger();
    ASSERT_EQ(FindCalls().size(), 2u);
    EXPECT_EQ(FindCalls().back(), "AddFindFiles " + std::to_string(Second) + "," + std::to_string(Later));
    EXPECT_EQ(Dialogs, 1);
}

// Ctrl+F and F5 that reach the window while the search pumps its messages stop that search; no
// second progress window and no dialog open.
TEST_F(MainFindTest, FindAndRefreshFromInsideTheSearchStopIt)
{
    const int32_t Drive = AddVolume("disk");
    AddFolder(Drive, "big", 10, 350);
    Select(NodeOf[Drive]);
    // The commands follow the selected node (the window opened on an empty tree).
    Form->UpdateActions();
    for (QAction* Action : {Form->actRefresh, Form->actFindFile}) {
        SCOPED_TRACE(Action->objectName().toStdString());
        FileList.Log.Clear();
        FPumps = 0;
        SetFilledData(Criteria(".jpg"));
        // The progress windows seen (a window unanswered is offered again at the next look).
        std::vector<QPointer<QWidget>> Windows;
        TModalAnswers Modal([&](QWidget* AWidget) {
            if (qobject_cast<TfSearchProgress*>(AWidget) &&
                std::none_of(Windows.begin(), Windows.end(),
                             [&](const QPointer<QWidget>& AWindow) { return AWindow && AWindow.data() == AWidget; }))
                Windows.emplace_back(AWidget);
            EXPECT_EQ(qobject_cast<TfFind*>(AWidget), nullptr);
            return false;
        });
        PumpEveryTime([&, Action = Action](int32_t APump) {
            if (APump == 4)
                Action->trigger();
        });
        Form->RunFindFile();
        EXPECT_LE(Windows.size(), 1u);
        ASSERT_EQ(FindCalls().size(), 1u);
        EXPECT_EQ(HitCount(FindCalls().front()), 100u);
        EXPECT_FALSE(Form->IsFindRunning());
        EXPECT_FALSE(Services.DriveModel->IsSearching());
    }
}

// The engine drops entries while the search pumps its messages: the hits found before follow their
// files, the walk goes on with the entries that remain, and the list shows every hit once.
TEST_F(MainFindTest, ACompactionDuringTheSearchIsFollowed)
{
    const int32_t Drive = AddVolume("disk");
    const int64_t Folder = AddFolder(Drive, "big", 10, 350);
    Files().Drives = &Drives();
    Select(NodeOf[Drive]);
    SetFilledData(Criteria(".jpg"));
    // big50.jpg to big149.jpg go, some found already and some not yet.
    const int64_t First = Drives().Children[{Drive, 10}][50];
    bool Compacted = false;
    PumpEveryTime([&](int32_t APump) {
        if (APump == 4 && !Compacted) {
            Compacted = true;
            Files().Compact({{First, 100}});
            // The deferred refill of the list while the search still runs.
            EXPECT_TRUE(WaitUntil([&] { return FindCalls().size() == 1; }));
        }
    });
    TMessageAnswers Answers({true});
    Form->RunFindFile();
    ASSERT_TRUE(Compacted);
    const std::vector<std::string>& Lines = FileList.Log.Lines();
    const auto Last = std::find_if(Lines.rbegin(), Lines.rend(),
                                   [](const std::string& ALine) { return ALine.rfind("AddFindFiles", 0) == 0; });
    ASSERT_NE(Last, Lines.rend());
    // The window listed the hits of then after the compaction, and the list is emptied before it
    // takes all of them.
    EXPECT_EQ(FindCalls().size(), 2u);
    ASSERT_NE(std::next(Last), Lines.rend());
    EXPECT_EQ(*std::next(Last), "Clear");
    std::set<std::string> Names;
    std::istringstream Hits(Last->substr(std::string("AddFindFiles ").size()));
    for (std::string Hit; std::getline(Hits, Hit, ',');) {
        const int64_t Index = std::stoll(Hit);
        ASSERT_LT(Index, Files().FileCount());
        EXPECT_TRUE(Names.insert(Files().Files[size_t(Index)].FileInfo.strName).second) << Hit;
    }
    std::set<std::string> Expected;
    for (int32_t I = 0; I < 350; ++I)
        if (I < 50 || I >= 150)
            Expected.insert("big" + std::to_string(I) + ".jpg");
    EXPECT_EQ(Names, Expected);
    EXPECT_EQ(Form->SearchResults().size(), Expected.size());
    (void)Folder;
}

// ---------------------------------------------------------------------------------------------
// Group nodes and the settings
// ---------------------------------------------------------------------------------------------

TEST_F(MainFindTest, TheGroupRoutinesSelectTheirNodeAndAnItem)
{
    const int32_t Drive = AddVolume("disk");
    (void)Drive;
    EXPECT_FALSE(Form->ShowPhysicalDrives());
    TTreeViewItem* Physical = Tree->AddItem(nullptr, QStringLiteral("Physical"));
    Physical->SetTag(cGroupPhysicalDrives);
    EXPECT_TRUE(Form->ShowPhysicalDrives());
    EXPECT_EQ(Tree->Selected(), Physical);
    FileList.Log.Clear();
    FileList.Empty = false;
    FileList.Selected = {};
    EXPECT_TRUE(Form->ShowDrivesAndSelect(RootOf[Drive]));
    EXPECT_EQ(Tree->Selected(), MyComputer);
    EXPECT_EQ(FileList.Log.Count("SetSelectedItems " + std::to_string(RootOf[Drive])), 1u);
    EXPECT_EQ(FileList.Log.Count("SetFocus"), 1u);
    // Selected already: the list is filled again; with no item nothing is selected.
    FileList.Log.Clear();
    EXPECT_TRUE(Form->ShowDrivesAndSelect(INT64_MAX));
    EXPECT_EQ(FileList.Log.Count("AddDrives"), 1u);
    EXPECT_EQ(FileList.Log.Count("SetSelectedItems"), 0u);
    // An item is replaced by the first one selected in the list.
    FileList.Log.Clear();
    FileList.Selected = {7, 8};
    FileList.Empty = false;
    EXPECT_TRUE(Form->ShowDrivesAndSelect(RootOf[Drive]));
    EXPECT_EQ(FileList.Log.Count("SetSelectedItems 7"), 1u);
}

TEST_F(MainFindTest, ProgramSettingsRepaintsAndFollowsThePreviewOnlyAfterOk)
{
    int32_t Previews = 0;
    Form->OnUpdatePreview = [&] { ++Previews; };
    for (const bool Ok : {false, true}) {
        SCOPED_TRACE(Ok);
        Fakes->Preview.Log.Clear();
        TModalAnswers Modal([&, Ok = Ok](QWidget* AWidget) {
            auto* Dialog = qobject_cast<TfSettings*>(AWidget);
            if (!Dialog)
                return false;
            Dialog->cbEncryptedInColor->setChecked(!MainEncryptedInColor);
            (Ok ? Dialog->btnOk : Dialog->btnCancel)->click();
            return true;
        });
        const bool Before = MainEncryptedInColor;
        Form->UpdateActions();
        ASSERT_TRUE(Form->actSettings->isEnabled());
        Form->actSettings->trigger();
        EXPECT_EQ(Modal.Handled(), 1u);
        EXPECT_EQ(MainEncryptedInColor, Ok ? !Before : Before);
        EXPECT_EQ(Previews, Ok ? 1 : 0);
        EXPECT_EQ(Fakes->Preview.Log.Count("PausePreview"), 1u);
        EXPECT_EQ(Fakes->Preview.Log.Count("ResumePreview"), 1u);
    }
}
