// The folder model's view of the program's tree control.
#include "uFolderTreeAdapter.h"

#include "uTreeView.h"

#include <algorithm>
#include <vector>

// Carries the folder model's tree calls out on a TTreeView, whose own items serve as the model's
// nodes. A null parent stands for the root level, and a null view or item gives a neutral answer
// such as nullptr, 0 or -1. When the view also implements TFolderTreeSorter, sorting and batch
// insertion go to it and it hears of deletions; otherwise the view's own sorting is used. Items
// added in a batch may carry a placeholder that is only pending, so it can be tested for and
// dropped without becoming a child.
TFolderTreeAdapter::TFolderTreeAdapter(TTreeView* ATreeView) : FTreeView(ATreeView) {}

TTreeViewItem* TFolderTreeAdapter::AddItem(TTreeViewItem* AParent, const std::string& AText)
{
    return FTreeView != nullptr ? FTreeView->AddItem(AParent, QString::fromStdString(AText)) : nullptr;
}

void TFolderTreeAdapter::DeleteItem(TTreeViewItem* AItem)
{
    if (AItem == nullptr)
        return;
    if (auto* Sorter = dynamic_cast<TFolderTreeSorter*>(FTreeView)) {
        std::vector<TTreeViewItem*> Pending{AItem};
        // An explicit stack walks the subtree, parents before their children: for a with children
        // x and y the sorter hears a, y, x.
        while (!Pending.empty()) {
            TTreeViewItem* Item = Pending.back();
            Pending.pop_back();
            Sorter->ItemDeleting(Item);
            // The items that exist: a pending placeholder is not made only to be freed.
            for (int I = 0; I < Item->childCount(); ++I)
                if (auto* Child = dynamic_cast<TTreeViewItem*>(Item->child(I)))
                    Pending.push_back(Child);
        }
    }
    // Comes last, because the walk and the sorter both need the items still alive.
    AItem->Delete();
}

int32_t TFolderTreeAdapter::Count(TTreeViewItem* AParent) const
{
    if (AParent != nullptr)
        return AParent->Count();
    return FTreeView != nullptr ? FTreeView->Count() : 0;
}

TTreeViewItem* TFolderTreeAdapter::Child(TTreeViewItem* AParent, int32_t AIndex) const
{
    if (AParent != nullptr)
        return AParent->CustomItemByIndex(AIndex);
    return FTreeView != nullptr ? FTreeView->CustomItemByIndex(AIndex) : nullptr;
}

TTreeViewItem* TFolderTreeAdapter::Parent(TTreeViewItem* AItem) const
{
    return AItem != nullptr ? AItem->ParentItem() : nullptr;
}

int32_t TFolderTreeAdapter::IndexOf(TTreeViewItem* AItem) const
{
    if (AItem == nullptr)
        return -1;
    // A top-level item has no parent(), so its index has to come from the view.
    if (QTreeWidgetItem* Parent = AItem->parent())
        return Parent->indexOfChild(AItem);
    return FTreeView != nullptr ? FTreeView->indexOfTopLevelItem(AItem) : -1;
}

// AIndex is the place the item ends up at, counted without the item itself. Moving 2 to 4 among
// six siblings leaves five after the take, and the insert at 4 makes it the fifth.
void TFolderTreeAdapter::Move(TTreeViewItem* AItem, int32_t AIndex)
{
    if (AItem == nullptr || FTreeView == nullptr)
        return;
    // The invisible root holds the top-level items, so one take and insert serves every level.
    QTreeWidgetItem* Parent = AItem->parent() != nullptr ? AItem->parent() : FTreeView->invisibleRootItem();
    const int From = Parent->indexOfChild(AItem);
    if (From < 0 || From == AIndex)
        return;
    // Taking an item out of the view forgets which of its items were expanded.
    std::vector<QTreeWidgetItem*> Expanded;
    std::vector<QTreeWidgetItem*> Pending{AItem};
    while (!Pending.empty()) {
        QTreeWidgetItem* Item = Pending.back();
        Pending.pop_back();
        if (Item->isExpanded())
            Expanded.push_back(Item);
        for (int I = 0; I < Item->childCount(); ++I)
            Pending.push_back(Item->child(I));
    }
    const bool WasSelected = AItem->isSelected();
    Parent->takeChild(From);
    // The count is read after the take, so an index past the end appends: 9 among six siblings
    // becomes 5.
    Parent->insertChild(std::clamp(AIndex, 0, Parent->childCount()), AItem);
    // Only possible now: setExpanded has no effect on an item that is in no view.
    for (QTreeWidgetItem* Item : Expanded)
        Item->setExpanded(true);
    if (WasSelected)
        FTreeView->SetSelected(AItem);
}

void TFolderTreeAdapter::SortChildren(TTreeViewItem* AParent)
{
    if (auto* Sorter = dynamic_cast<TFolderTreeSorter*>(FTreeView)) {
        Sorter->SortChildren(AParent);
        return;
    }
    if (AParent != nullptr)
        AParent->AlphaSort(false);
    else if (FTreeView != nullptr)
        FTreeView->AlphaSort(false);
}

std::vector<TTreeViewItem*> TFolderTreeAdapter::AddSortedItems(TTreeViewItem* AParent,
                                                               const std::vector<TNewItem>& AItems)
{
    std::vector<TTreeViewItem*> Result(AItems.size(), nullptr);
    if (FTreeView == nullptr || AItems.empty())
        return Result;
    // A pending placeholder of the parent stays its first child.
    if (AParent != nullptr)
        AParent->MakeDeferredPlaceholder();
    QList<QTreeWidgetItem*> Items;
    Items.reserve(static_cast<qsizetype>(AItems.size()));
    for (size_t I = 0; I < AItems.size(); ++I) {
        const TNewItem& New = AItems[I];
        // The length is passed along, so the text needs no terminating zero.
        auto* Item = new TTreeViewItem(QString::fromUtf8(New.Text.data(), static_cast<qsizetype>(New.Text.size())));
        Item->SetTag(New.Tag);
        Item->SetImageIndex(New.ImageIndex);
        if (New.Bold)
            SetBold(Item, true);
        // The placeholder is made when the node's children are first asked for: most nodes of a
        // big folder are never opened.
        if (New.Placeholder)
            Item->DeferPlaceholder();
        Items.push_back(Item);
        Result[I] = Item;
    }
    // The sorter places the items itself, so no separate sort follows.
    if (auto* Sorter = dynamic_cast<TFolderTreeSorter*>(FTreeView)) {
        Sorter->AddSorted(AParent, Items);
        return Result;
    }
    // Without a sorter the items are appended, then all the siblings are sorted, within one
    // update.
    FTreeView->BeginUpdate();
    if (AParent != nullptr)
        AParent->addChildren(Items);
    else
        FTreeView->addTopLevelItems(Items);
    SortChildren(AParent);
    FTreeView->EndUpdate();
    return Result;
}

bool TFolderTreeAdapter::PlaceholderPending(TTreeViewItem* AItem) const
{
    // The flag alone is not enough: an item with real children does not count as pending.
    return AItem != nullptr && AItem->HasDeferredPlaceholder() && AItem->childCount() == 0;
}

void TFolderTreeAdapter::DropPendingPlaceholder(TTreeViewItem* AItem)
{
    if (PlaceholderPending(AItem))
        AItem->DropDeferredPlaceholder();
}

int64_t TFolderTreeAdapter::Tag(TTreeViewItem* AItem) const
{
    // The 0 for a null item looks the same as a real tag of 0.
    return AItem != nullptr ? AItem->Tag() : 0;
}

void TFolderTreeAdapter::SetTag(TTreeViewItem* AItem, int64_t ATag)
{
    if (AItem != nullptr)
        AItem->SetTag(ATag);
}

std::string TFolderTreeAdapter::Text(TTreeViewItem* AItem) const
{
    return AItem != nullptr ? AItem->Text().toStdString() : std::string();
}

void TFolderTreeAdapter::SetText(TTreeViewItem* AItem, const std::string& AText)
{
    if (AItem != nullptr)
        AItem->SetText(QString::fromStdString(AText));
}

int32_t TFolderTreeAdapter::ImageIndex(TTreeViewItem* AItem) const
{
    return AItem != nullptr ? AItem->ImageIndex() : -1;
}

void TFolderTreeAdapter::SetImageIndex(TTreeViewItem* AItem, int32_t AIndex)
{
    if (AItem != nullptr)
        AItem->SetImageIndex(AIndex);
}

void TFolderTreeAdapter::SetBold(TTreeViewItem* AItem, bool ABold)
{
    if (AItem == nullptr)
        return;
    // font() returns a copy, so the change takes effect only through setFont. The other font
    // attributes are kept.
    QFont Font = AItem->font(0);
    Font.setBold(ABold);
    AItem->setFont(0, Font);
}

bool TFolderTreeAdapter::IsExpanded(TTreeViewItem* AItem) const
{
    return AItem != nullptr && AItem->IsExpanded();
}

void TFolderTreeAdapter::SetExpanded(TTreeViewItem* AItem, bool AExpanded)
{
    if (AItem != nullptr)
        AItem->SetExpanded(AExpanded);
}

TTreeViewItem* TFolderTreeAdapter::Selected() const
{
    return FTreeView != nullptr ? FTreeView->Selected() : nullptr;
}

void TFolderTreeAdapter::BeginUpdate()
{
    if (FTreeView != nullptr)
        FTreeView->BeginUpdate();
}

void TFolderTreeAdapter::EndUpdate()
{
    if (FTreeView != nullptr)
        FTreeView->EndUpdate();
}

bool TFolderTreeAdapter::IsUpdating() const
{
    return FTreeView != nullptr && FTreeView->IsUpdating();
}
