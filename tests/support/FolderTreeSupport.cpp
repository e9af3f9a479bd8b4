// The in-memory folder tree of the engine's tests.
#include "FolderTreeSupport.h"

#include "uFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

TTestFolderTree::TTestFolderTree() = default;

TTestFolderTree::~TTestFolderTree() = default;

// An item is the node's address under another type. It is looked up in FLive before anything is
// read through it, so a stale pointer is only compared and never dereferenced. Null fails the test
// too; callers that accept null for the root go through ParentNode.
TTestFolderTree::TNode* TTestFolderTree::Node(TTreeViewItem* AItem) const
{
    auto* Result = reinterpret_cast<TNode*>(AItem);
    if (Result == nullptr || FLive.count(Result) == 0) {
        ADD_FAILURE() << "the folder model used an item that is not in the tree";
        return nullptr;
    }
    return Result;
}

// The reverse cast of Node, without a check. The const_cast lets the const methods return items.
TTreeViewItem* TTestFolderTree::Item(const TNode* ANode)
{
    return reinterpret_cast<TTreeViewItem*>(const_cast<TNode*>(ANode));
}

// Null stands for the root, which is not in FLive and is never handed out as an item.
TTestFolderTree::TNode* TTestFolderTree::ParentNode(TTreeViewItem* AParent) const
{
    return AParent == nullptr ? const_cast<TNode*>(&FRoot) : Node(AParent);
}

TTreeViewItem* TTestFolderTree::AddItem(TTreeViewItem* AParent, const std::string& AText)
{
    TNode* Parent = ParentNode(AParent);
    if (Parent == nullptr)
        return nullptr;
    auto Child = std::make_unique<TNode>();
    Child->Text = AText;
    // Top-level nodes keep a null Parent instead of the root's address, so Parent() can return it
    // as it is; methods that need the sibling list put FRoot in its place.
    Child->Parent = Parent == &FRoot ? nullptr : Parent;
    // The node stays at this address when the vector grows, moves or sorts its pointers, so items
    // remain valid until they are deleted.
    TNode* Result = Child.get();
    Parent->Children.push_back(std::move(Child));
    FLive.insert(Result);
    return Item(Result);
}

void TTestFolderTree::DeleteItem(TTreeViewItem* AItem)
{
    TNode* Target = Node(AItem);
    if (Target == nullptr)
        return;
    // Walks the whole subtree before anything is destroyed, so that each descendant's item becomes
    // invalid as well. Deleting an item with two children, one of which has a child, raises FFreed
    // by 4.
    std::vector<const TNode*> Pending{Target};
    while (!Pending.empty()) {
        const TNode* Next = Pending.back();
        Pending.pop_back();
        FLive.erase(Next);
        ++FFreed;
        for (const auto& Child : Next->Children)
            Pending.push_back(Child.get());
    }
    if (FSelected == AItem)
        FSelected = nullptr;
    TNode* Parent = Target->Parent != nullptr ? Target->Parent : &FRoot;
    // Dropping the owning pointer destroys the node and its subtree, so this has to follow the
    // walk above, which still reads the children.
    std::erase_if(Parent->Children, [Target](const std::unique_ptr<TNode>& AChild) { return AChild.get() == Target; });
}

// Direct children only; null counts the top-level items.
int32_t TTestFolderTree::Count(TTreeViewItem* AParent) const
{
    const TNode* Parent = ParentNode(AParent);
    return Parent == nullptr ? 0 : static_cast<int32_t>(Parent->Children.size());
}

// An index out of range gives null without failing the test, unlike an unknown parent.
TTreeViewItem* TTestFolderTree::Child(TTreeViewItem* AParent, int32_t AIndex) const
{
    const TNode* Parent = ParentNode(AParent);
    if (Parent == nullptr || AIndex < 0 || static_cast<size_t>(AIndex) >= Parent->Children.size())
        return nullptr;
    return Item(Parent->Children[static_cast<size_t>(AIndex)].get());
}

// Null for a top-level item, and also for an unknown one, which fails the test as well.
TTreeViewItem* TTestFolderTree::Parent(TTreeViewItem* AItem) const
{
    const TNode* Target = Node(AItem);
    return Target == nullptr || Target->Parent == nullptr ? nullptr : Item(Target->Parent);
}

// A live item is always among its parent's children, so -1 is left for an item not in the tree.
int32_t TTestFolderTree::IndexOf(TTreeViewItem* AItem) const
{
    const TNode* Target = Node(AItem);
    if (Target == nullptr)
        return -1;
    const TNode* Parent = Target->Parent != nullptr ? Target->Parent : &FRoot;
    for (size_t I = 0; I < Parent->Children.size(); ++I) {
        if (Parent->Children[I].get() == Target)
            return static_cast<int32_t>(I);
    }
    return -1;
}

// AIndex counts positions in the list without the moved item. With A, B, C, D, moving A to 2
// leaves B, C, D and gives B, C, A, D. A negative index means the front, and one past the end
// means the end.
void TTestFolderTree::Move(TTreeViewItem* AItem, int32_t AIndex)
{
    TNode* Target = Node(AItem);
    if (Target == nullptr)
        return;
    TNode* Parent = Target->Parent != nullptr ? Target->Parent : &FRoot;
    const int32_t From = IndexOf(AItem);
    // The node is taken out of its slot first, so that erasing the slot does not destroy it.
    std::unique_ptr<TNode> Moving = std::move(Parent->Children[static_cast<size_t>(From)]);
    Parent->Children.erase(Parent->Children.begin() + From);
    const size_t To = std::min(static_cast<size_t>(std::max(AIndex, 0)), Parent->Children.size());
    Parent->Children.insert(Parent->Children.begin() + static_cast<std::ptrdiff_t>(To), std::move(Moving));
}

// Sorts one level only and keeps children with equal captions in their order. Separators and
// placeholders are sorted by their text like the others.
void TTestFolderTree::SortChildren(TTreeViewItem* AParent)
{
    TNode* Parent = ParentNode(AParent);
    if (Parent == nullptr)
        return;
    // The tree control's own order: natural, by caption.
    std::stable_sort(Parent->Children.begin(), Parent->Children.end(),
                     [](const std::unique_ptr<TNode>& A, const std::unique_ptr<TNode>& B) {
                         return CompareNatural(A->Text, B->Text) < 0;
                     });
}

int64_t TTestFolderTree::Tag(TTreeViewItem* AItem) const
{
    const TNode* Target = Node(AItem);
    return Target == nullptr ? 0 : Target->Tag;
}

void TTestFolderTree::SetTag(TTreeViewItem* AItem, int64_t ATag)
{
    if (TNode* Target = Node(AItem))
        Target->Tag = ATag;
}

std::string TTestFolderTree::Text(TTreeViewItem* AItem) const
{
    const TNode* Target = Node(AItem);
    return Target == nullptr ? std::string() : Target->Text;
}

void TTestFolderTree::SetText(TTreeViewItem* AItem, const std::string& AText)
{
    if (TNode* Target = Node(AItem))
        Target->Text = AText;
}

int32_t TTestFolderTree::ImageIndex(TTreeViewItem* AItem) const
{
    const TNode* Target = Node(AItem);
    // The same -1 that a new node starts with.
    return Target == nullptr ? -1 : Target->ImageIndex;
}

void TTestFolderTree::SetImageIndex(TTreeViewItem* AItem, int32_t AIndex)
{
    if (TNode* Target = Node(AItem))
        Target->ImageIndex = AIndex;
}

// The class declares no getter for this; tests read it from the node that Node() returns.
void TTestFolderTree::SetBold(TTreeViewItem* AItem, bool ABold)
{
    if (TNode* Target = Node(AItem))
        Target->Bold = ABold;
}

bool TTestFolderTree::IsExpanded(TTreeViewItem* AItem) const
{
    const TNode* Target = Node(AItem);
    return Target != nullptr && Target->Expanded;
}

void TTestFolderTree::SetExpanded(TTreeViewItem* AItem, bool AExpanded)
{
    TNode* Target = Node(AItem);
    // Setting the state the item already has does not call the handler.
    if (Target == nullptr || Target->Expanded == AExpanded)
        return;
    // Without a handler the change is allowed. After the handler FLive is asked directly, because
    // Node() would fail the test for an item the handler freed.
    bool Allow = true;
    if (OnExpanding)
        OnExpanding(AItem, AExpanded, Allow);
    // The handler may have freed the item.
    if (Allow && FLive.count(Target) != 0)
        Target->Expanded = AExpanded;
}

TTreeViewItem* TTestFolderTree::Selected() const
{
    return FSelected;
}

void TTestFolderTree::BeginUpdate()
{
    ++FUpdateDepth;
}

void TTestFolderTree::EndUpdate()
{
    // An unmatched end leaves the depth at 0 rather than below it, so the next BeginUpdate still
    // counts as an update.
    if (FUpdateDepth <= 0)
        ADD_FAILURE() << "an update of the tree ended that was never begun";
    else
        --FUpdateDepth;
}

bool TTestFolderTree::IsUpdating() const
{
    return FUpdateDepth > 0;
}

// Goes down one level per caption and takes the first sibling that matches. A caption that itself
// contains a slash cannot be reached.
TTreeViewItem* TTestFolderTree::Find(const std::string& APath) const
{
    const TNode* Current = &FRoot;
    std::stringstream Stream(APath);
    std::string Caption;
    while (std::getline(Stream, Caption, '/')) {
        const TNode* Next = nullptr;
        for (const auto& Child : Current->Children) {
            // Separators and placeholders are passed over even when their text equals the caption.
            if (Child->Text == Caption && Child->Tag != cNodeSeparator && Child->Tag != cNodePlaceholder) {
                Next = Child.get();
                break;
            }
        }
        if (Next == nullptr)
            return nullptr;
        Current = Next;
    }
    // An empty path yields no caption and leaves Current at the root, which has no item.
    return Current == &FRoot ? nullptr : Item(Current);
}

// The marks are chosen by tag, whatever text the node holds. An unknown parent gives an empty
// list, as a childless one does, but fails the test.
std::vector<std::string> TTestFolderTree::Captions(TTreeViewItem* AParent) const
{
    std::vector<std::string> Result;
    const TNode* Parent = ParentNode(AParent);
    if (Parent == nullptr)
        return Result;
    for (const auto& Child : Parent->Children) {
        if (Child->Tag == cNodeSeparator)
            Result.push_back("-");
        else if (Child->Tag == cNodePlaceholder)
            Result.push_back("+");
        else
            Result.push_back(Child->Text);
    }
    return Result;
}
