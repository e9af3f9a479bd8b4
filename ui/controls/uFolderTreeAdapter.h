// The folder model's view of the program's tree control: the main window's folder tree (a
// TTreeView) seen through the model's tree interface, whose items are the control's own items.
#pragma once

#include "e_uFiles.h"

#include <QList>

class QTreeWidgetItem;

class TTreeView;

// A tree control that sorts the children of a node itself (faster than item comparisons one by
// one) and wants to hear of every item the model frees; the adapter hands both to it.
class TFolderTreeSorter
{
public:
    virtual ~TFolderTreeSorter() = default;
    virtual void SortChildren(TTreeViewItem* AParent) = 0;
    // Puts new items, not yet in any tree, among the children of AParent (of the root for
    // nullptr), all of them in sibling order; one insertion.
    virtual void AddSorted(TTreeViewItem* AParent, const QList<QTreeWidgetItem*>& AItems) = 0;
    // Called for the item and every item below it, before they are freed.
    virtual void ItemDeleting(TTreeViewItem* AItem) = 0;
};

class TFolderTreeAdapter : public TFolderTree
{
public:
    explicit TFolderTreeAdapter(TTreeView* ATreeView);

    TTreeView* TreeView() const { return FTreeView; }

    TTreeViewItem* AddItem(TTreeViewItem* AParent, const std::string& AText) override;
    void DeleteItem(TTreeViewItem* AItem) override;
    int32_t Count(TTreeViewItem* AParent) const override;
    TTreeViewItem* Child(TTreeViewItem* AParent, int32_t AIndex) const override;
    TTreeViewItem* Parent(TTreeViewItem* AItem) const override;
    int32_t IndexOf(TTreeViewItem* AItem) const override;
    void Move(TTreeViewItem* AItem, int32_t AIndex) override;
    void SortChildren(TTreeViewItem* AParent) override;
    // The items are made outside the tree and go in at once: one notification of the tree's model.
    std::vector<TTreeViewItem*> AddSortedItems(TTreeViewItem* AParent, const std::vector<TNewItem>& AItems) override;
    // The batch's placeholders stay pending on their items until the children are asked for.
    bool PlaceholderPending(TTreeViewItem* AItem) const override;
    void DropPendingPlaceholder(TTreeViewItem* AItem) override;
    int64_t Tag(TTreeViewItem* AItem) const override;
    void SetTag(TTreeViewItem* AItem, int64_t ATag) override;
    std::string Text(TTreeViewItem* AItem) const override;
    void SetText(TTreeViewItem* AItem, const std::string& AText) override;
    int32_t ImageIndex(TTreeViewItem* AItem) const override;
    void SetImageIndex(TTreeViewItem* AItem, int32_t AIndex) override;
    void SetBold(TTreeViewItem* AItem, bool ABold) override;
    bool IsExpanded(TTreeViewItem* AItem) const override;
    void SetExpanded(TTreeViewItem* AItem, bool AExpanded) override;
    TTreeViewItem* Selected() const override;
    void BeginUpdate() override;
    void EndUpdate() override;
    bool IsUpdating() const override;

private:
    TTreeView* FTreeView;
};
