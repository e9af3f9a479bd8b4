// A folder tree held in memory for the engine's tests: the folder model drives it as it drives the
// main window's tree, and the tests read what it shows. Every use of an item that is not in the
// tree (one that was freed, or never made) fails the running test.
#pragma once

#include "e_uFiles.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class TTestFolderTree : public TFolderTree
{
public:
    struct TNode
    {
        std::string Text;
        int64_t Tag = 0;
        int32_t ImageIndex = -1;
        bool Bold = false;
        bool Expanded = false;
        TNode* Parent = nullptr;
        std::vector<std::unique_ptr<TNode>> Children;
    };

    TTestFolderTree();
    ~TTestFolderTree() override;

    TTreeViewItem* AddItem(TTreeViewItem* AParent, const std::string& AText) override;
    void DeleteItem(TTreeViewItem* AItem) override;
    int32_t Count(TTreeViewItem* AParent) const override;
    TTreeViewItem* Child(TTreeViewItem* AParent, int32_t AIndex) const override;
    TTreeViewItem* Parent(TTreeViewItem* AItem) const override;
    int32_t IndexOf(TTreeViewItem* AItem) const override;
    void Move(TTreeViewItem* AItem, int32_t AIndex) override;
    void SortChildren(TTreeViewItem* AParent) override;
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

    // The node behind an item (nullptr, and a failed test, for an item not in the tree).
    TNode* Node(TTreeViewItem* AItem) const;
    static TTreeViewItem* Item(const TNode* ANode);
    void SetSelected(TTreeViewItem* AItem) { FSelected = AItem; }
    // The item reached by captions from the root, "Mounted Images/disk1/a"; nullptr for none.
    TTreeViewItem* Find(const std::string& APath) const;
    // The captions of the children of an item (of the root for nullptr); a separator shows as
    // "-", a placeholder as "+".
    std::vector<std::string> Captions(TTreeViewItem* AParent) const;
    int32_t UpdateDepth() const { return FUpdateDepth; }
    // How many items were freed so far (subtrees counted whole).
    int32_t FreedCount() const { return FFreed; }
    // Called before SetExpanded changes an item; may refuse.
    std::function<void(TTreeViewItem* AItem, bool AExpanded, bool& AAllow)> OnExpanding;

private:
    TNode FRoot;
    std::unordered_set<const TNode*> FLive;
    TTreeViewItem* FSelected = nullptr;
    int32_t FUpdateDepth = 0;
    int32_t FFreed = 0;
    TNode* ParentNode(TTreeViewItem* AParent) const;
};
