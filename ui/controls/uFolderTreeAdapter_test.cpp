// The folder model driving the program's tree control offscreen: groups and separators as items
// of the control, drive roots and folders filled when the control expands them, bold and deleted
// looks, moves that keep what was open, the path of the selected folder, and a drive that goes.
#include "uFolderTreeAdapter.h"

#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "uTreeView.h"

#include <QCoreApplication>

#include <memory>

namespace {

class FolderTreeAdapterTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        Tree = std::make_unique<TTreeView>();
        Tree->resize(300, 400);
        Adapter = std::make_unique<TFolderTreeAdapter>(Tree.get());
        Folders->AssignTreeView(Adapter.get());
        // The main window's folder tree fills a node when it is opened.
        Tree->OnExpanding = [](TTreeView*, TTreeViewItem* AItem, bool&) { Folders->FillNodes(AItem); };
        Drives->List.resize(2);
        Drives->List[0].Caption = "disk1";
        Drives->List[0].DriveTypes = {dtMounted, dtVolume};
        Drives->List[1].Caption = "other";
        Drives->List[1].DriveTypes = {dtVolume};
        Tree->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        EXPECT_EQ(Folders->CheckInvariants(), "");
        Folders->AssignTreeView(nullptr);
        Tree.reset();
        TUiTest::TearDown();
    }

    static int32_t AddFolder(const std::string& AName, int64_t AFirstCluster, int64_t AParent, bool ADeleted = false)
    {
        TFileInfo Info;
        Files->ClearInfo(Info, 0);
        Info.blnFolder = true;
        Info.blnDeleted = ADeleted;
        Info.FirstCluster = AFirstCluster;
        Info.strName = AName;
        return Files->Add(Info, AParent, true);
    }

    static QStringList Texts(QTreeWidgetItem* AParent)
    {
        QStringList Result;
        // A placeholder still pending on the item stands for its first child.
        if (AParent->type() == TTreeViewItem::cType && static_cast<TTreeViewItem*>(AParent)->HasDeferredPlaceholder())
            Result << "+";
        for (int I = 0; I < AParent->childCount(); ++I)
            Result << (static_cast<TTreeViewItem*>(AParent->child(I))->Tag() == cNodePlaceholder
                           ? QString("+")
                           : AParent->child(I)->text(0));
        return Result;
    }

    std::unique_ptr<TTreeView> Tree;
    std::unique_ptr<TFolderTreeAdapter> Adapter;
};

TEST_F(FolderTreeAdapterTest, TheModelDrivesTheTreeControl)
{
    TTreeViewItem* Mounted = Folders->AddMountedPartitions();
    Folders->AddMyComputer();
    TTreeViewItem* RaidVolumes = Folders->AddRaidVolumes();
    EXPECT_EQ(Texts(Tree->invisibleRootItem()),
              (QStringList{"RAID Volumes", "", "Mounted Images", "", "Computer", ""}));
    EXPECT_EQ(Tree->CustomItemByIndex(0), RaidVolumes);
    EXPECT_TRUE(Tree->CustomItemByIndex(1)->IsSeparator());
    EXPECT_EQ(Tree->CustomItemByIndex(1)->flags(), Qt::NoItemFlags) << "a separator cannot be selected";
    EXPECT_EQ(Mounted->ImageIndex(), StandardIcons.DiskMounted);

    TTreeViewItem* Root = Folders->AddParent("disk1", 0, cRootCluster, StandardIcons.DiskMounted, Mounted);
    ASSERT_NE(Root, nullptr);
    EXPECT_EQ(Root->ParentItem(), Mounted) << "the model's items are the control's";
    EXPECT_EQ(Texts(Root), (QStringList{"+"}));
    AddFolder("a", 10, cRootCluster);
    AddFolder("x", 11, 10);
    AddFolder("y", 12, 11);
    AddFolder("gone", 20, cRootCluster, true);
    const int32_t Inside = AddFolder("inside", 21, 20);
    Files->AddLostAndFoundDir(0);

    Folders->FillDriveNodes(Root);
    EXPECT_EQ(Texts(Root), (QStringList{"a", "gone", "Lost and Found"}));
    TTreeViewItem* A = Root->CustomItemByIndex(0);
    TTreeViewItem* Lost = Root->CustomItemByIndex(2);
    EXPECT_TRUE(Lost->font(0).bold());
    EXPECT_FALSE(A->font(0).bold());
    EXPECT_EQ(Root->CustomItemByIndex(1)->CustomItemByIndex(0)->ImageIndex(), StandardIcons.FolderDeleted);
    EXPECT_EQ(Root->CustomItemByIndex(1)->CustomItemByIndex(0)->Tag(), Inside);
    EXPECT_EQ(Texts(A), (QStringList{"x"}));
    EXPECT_EQ(Texts(A->CustomItemByIndex(0)), (QStringList{"+"}));

    // Opening a in the control lists the level below x.
    Root->SetExpanded(true);
    A->SetExpanded(true);
    EXPECT_EQ(Texts(A->CustomItemByIndex(0)), (QStringList{"y"}));

    // A move keeps what was open below the item.
    Adapter->Move(Mounted, 4);
    EXPECT_EQ(Tree->indexOfTopLevelItem(Mounted), 4);
    EXPECT_TRUE(Root->isExpanded());
    EXPECT_TRUE(A->isExpanded());
    Adapter->Move(Mounted, 2);

    // The path of a file in the selected folder comes from the control's items.
    TTreeViewItem* X = A->CustomItemByIndex(0);
    Tree->SetSelected(X);
    EXPECT_EQ(Adapter->Selected(), X);
    TFile InX;
    InX.ParentCluster = 11;
    InX.FileInfo.aDriveNumber = 0;
    EXPECT_EQ(GetFilePath(Adapter.get(), InX), "disk1/a/x");
    EXPECT_EQ(GetFileFolderPath(Inside), "disk1/gone/");

    // The drive goes, and with it its root and the group it leaves empty.
    Drives->Delete(0);
    EXPECT_EQ(Texts(Tree->invisibleRootItem()), (QStringList{"RAID Volumes", "", "Computer", ""}));
    EXPECT_TRUE(Folders->List.empty());
    EXPECT_EQ(Tree->Selected(), nullptr);
}

TEST_F(FolderTreeAdapterTest, SubfoldersKeepTheirPlaceholdersPendingUntilOpened)
{
    TTreeViewItem* Mounted = Folders->AddMountedPartitions();
    TTreeViewItem* Root = Folders->AddParent("disk1", 0, cRootCluster, StandardIcons.DiskMounted, Mounted);
    ASSERT_NE(Root, nullptr);
    AddFolder("a", 10, cRootCluster);
    AddFolder("leaf", 11, 10);
    AddFolder("full", 12, 10);
    AddFolder("deep", 13, 12);
    Folders->FillDriveNodes(Root);
    Mounted->SetExpanded(true);
    Root->SetExpanded(true);
    TTreeViewItem* A = Root->CustomItemByIndex(0);
    ASSERT_NE(A, nullptr);
    // Listed one level ahead: a's sub-folders are there, each with its placeholder still pending.
    ASSERT_EQ(Texts(A), (QStringList{"full", "leaf"}));
    TTreeViewItem* Full = A->CustomItemByIndex(0);
    TTreeViewItem* Leaf = A->CustomItemByIndex(1);
    for (TTreeViewItem* Item : {Full, Leaf}) {
        EXPECT_TRUE(Item->HasDeferredPlaceholder());
        EXPECT_EQ(Item->childCount(), 0);
        EXPECT_TRUE(Folders->NodeCanBeAnalysed(Item));
    }
    EXPECT_EQ(Folders->CheckInvariants(), "");
    EXPECT_EQ(Full->childCount(), 0) << "the check makes no placeholder";

    int32_t Inserted = 0;
    const auto Connection =
        QObject::connect(Tree->model(), &QAbstractItemModel::rowsInserted,
                         [&](const QModelIndex&, int AFirst, int ALast) { Inserted += ALast - AFirst + 1; });
    // Opening a lists the level below: the empty folder loses its button, the other gets its
    // child, and no placeholder becomes an item on the way.
    A->SetExpanded(true);
    EXPECT_EQ(Inserted, 1) << "deep comes in, no placeholder";
    EXPECT_FALSE(Folders->NodeCanBeAnalysed(Leaf));
    EXPECT_FALSE(Leaf->HasDeferredPlaceholder());
    EXPECT_EQ(Leaf->Count(), 0);
    const QRect LeafRow = Tree->visualItemRect(Leaf);
    EXPECT_FALSE(Leaf->PointInButton(QPoint(LeafRow.left() - Tree->indentation() / 2, LeafRow.center().y())));
    EXPECT_EQ(Texts(Full), (QStringList{"deep"}));
    EXPECT_EQ(Texts(Full->CustomItemByIndex(0)), (QStringList{"+"}));
    EXPECT_EQ(Folders->CheckInvariants(), "");

    // The drive goes with its pending placeholders, none of them made to be freed.
    Inserted = 0;
    Drives->Delete(0);
    QObject::disconnect(Connection);
    EXPECT_EQ(Inserted, 0);
    EXPECT_TRUE(Folders->List.empty());
}

} // namespace
