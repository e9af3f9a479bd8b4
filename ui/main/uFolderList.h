// The folder tree of the main window: the program's tree control bound to the folder model, with the
// placement of drive nodes under their groups, the fixed order of the groups, the order of sibling
// folders, navigation by path, and the rule that opening an unread node means analysing it.
#pragma once

#include "uFolderTreeAdapter.h"
#include "uServices.h"
#include "uTreeView.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A byte string whose plain byte order is the natural order of names (CompareNatural) for ASCII
// names; empty for a name with other characters, which is compared with CompareNatural itself.
std::string NaturalKey(const std::string& AName);

class TFolderList : public TTreeView, public TFolderTreeSorter
{
    Q_OBJECT

public:
    using TOnChangeAnalysingStatus = std::function<void(int32_t ADriveNumber, bool AStatus)>;
    using TOnAnalyse = std::function<void(int64_t FileIndex, bool IsReopen, bool CanSelectNode, bool CanExpandNode,
                                          TTreeViewItem* Item, bool CanSelectFullAnalyse)>;
    using TOnFoldersChange = std::function<void(bool AShowErrorMessage)>;

    // The root groups from top to bottom.
    static constexpr int64_t cRootOrder[] = {cGroupRaidDisks,   cGroupRaidVolumes,     cGroupCustomFolders,
                                             cGroupMyComputer,  cGroupFoundPartitions, cGroupPhysicalDrives,
                                             cGroupMountedDisks};

    explicit TFolderList(const TServices& AServices, QWidget* AParent = nullptr);
    ~TFolderList() override;

    // Adds the drive's node under the group of its kind (a sub-drive under its drive).
    // SelectMyComputer becomes True when a group took it, SelectItemTag the node's tag for a
    // mounted image.
    void DriveAdded(int32_t Number, bool ASort, bool& SelectMyComputer, int64_t& SelectItemTag);
    void SortRoot();
    // The order of two siblings: negative when A comes first.
    int32_t CompareNodes(TTreeViewItem* A, TTreeViewItem* B);
    void ChangeLanguage();
    // Among the children of the selected node, the first whose tag is AFileIndex.
    bool GetSelectedChildByFileIndex(int64_t AFileIndex, TTreeViewItem*& AResult);
    // Selects the node a path names ("disk/Docs/a", or a folder of this computer "/media/u/x/a"),
    // or tells the user it was not found.
    void SetNavPath(const std::string& APath);
    // The node of a path, nullptr when a component is not found. A component matches a name of the
    // same letters exactly, or, only when none does, the first that differs in letter case only.
    TTreeViewItem* FindItemByPath(const std::string& APath);
    // Sorts the children once by keys made for all of them in advance (the folder model's sort).
    void SortChildren(TTreeViewItem* AParent) override;
    void AddSorted(TTreeViewItem* AParent, const QList<QTreeWidgetItem*>& AItems) override;
    void ItemDeleting(TTreeViewItem* AItem) override;
    // Fires the change notification again (a click on the selected node).
    void DoChange() { emit Change(); }

    TOnChangeAnalysingStatus OnChangeAnalysingStatus;
    TOnAnalyse OnAnalyse;
    TOnFoldersChange OnFoldersChange;
    // An item of the tree is going to be freed (every item of a freed subtree, one by one).
    std::function<void(TTreeViewItem* AItem)> OnItemDeleting;

protected:
    void mousePressEvent(QMouseEvent* AEvent) override;

private:
    struct TSortRecord;
    TFoldersService* FoldersService() const;
    TSortRecord MakeRecord(TTreeViewItem* AItem, bool AWithKey);
    int32_t CompareRecords(const TSortRecord& A, const TSortRecord& B) const;
    // The sibling order of the items: positions into AItems, keys made once for all of them.
    std::vector<int32_t> SortedOrder(const std::vector<TTreeViewItem*>& AItems);
    // Makes AItems (the parent's present children, then items not yet in the tree) its children
    // in the given order, keeping expansion and selection.
    void PlaceChildren(QTreeWidgetItem* AParent, const std::vector<TTreeViewItem*>& AItems,
                       const std::vector<int32_t>& AOrder);
    void Expanding(TTreeViewItem* AItem, bool& Allow);
    void MoveRootItem(TTreeViewItem* AItem, int32_t AIndex);
    TTreeViewItem* MatchChild(const std::vector<TTreeViewItem*>& ACandidates, const std::string& AName,
                              bool AUseTreeNames);
    TTreeViewItem* WalkPath(TTreeViewItem* AStart, const std::vector<std::string>& AComponents, size_t AFrom);

    TServices FServices;
    TFolderTreeAdapter FAdapter;
    bool FNavigating = false;
};
