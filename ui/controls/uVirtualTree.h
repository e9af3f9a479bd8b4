// The program's owner-drawn tree with columns. Its nodes hold no data: the owner builds a tree of
// empty nodes and supplies every cell's text and colour, or paints whole rows, while a row is
// painted. Only the rows in the window are painted and the vertical scrolling moves a top-row
// index, so a tree of a million rows costs what its visible rows cost. Nodes live in pooled
// storage and know their position among their siblings; a flat index of the shown rows answers
// row lookups without walking the tree.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <QRgb>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

class QMenu;
class QPainter;
class QTimer;
class TVirtualNode;
class TVirtualTree;

// The child nodes of a node, or the root nodes of a tree, in order.
using TVirtualNodes = std::span<TVirtualNode* const>;

// A compact list of node pointers: one pointer wide while empty.
class TVirtualNodeList
{
public:
    TVirtualNodeList() = default;
    ~TVirtualNodeList();
    TVirtualNodeList(const TVirtualNodeList&) = delete;
    TVirtualNodeList& operator=(const TVirtualNodeList&) = delete;

    int32_t Count() const { return FBlock ? FBlock->Count : 0; }
    TVirtualNode* At(int32_t AIndex) const { return Items()[static_cast<size_t>(AIndex)]; }
    TVirtualNodes Items() const;
    // Both may throw std::bad_alloc, and std::length_error beyond the largest count.
    void Reserve(int64_t ACapacity);
    void Append(TVirtualNode* ANode);
    void RemoveAt(int32_t AIndex);
    void Clear();

    static constexpr int64_t cMaxCount = INT32_MAX;

private:
    struct THeader
    {
        int32_t Count;
        int32_t Capacity;
    };
    TVirtualNode** Data() const;
    THeader* FBlock = nullptr;
};

class TVirtualNode
{
public:
    // The tree it belongs to.
    TVirtualTree* Parent() const { return FParent; }
    // Nil for a root node.
    TVirtualNode* ParentNode() const { return FParentNode; }
    TVirtualNodes Children() const { return FChildren.Items(); }
    int32_t GetChildCount() const { return FChildren.Count(); }
    int32_t ChildCount() const { return FChildren.Count(); }
    // The number of ancestors: 0 for a root node.
    int32_t GetLevel() const;
    int32_t Level() const { return GetLevel(); }
    // The position among its siblings.
    int32_t GetIndex() const { return FIndex; }
    int32_t Index() const { return FIndex; }
    bool IsExpanded() const { return FIsExpanded; }
    // Marks a node whose children its owner adds when it first opens (the tree's OnExpanding):
    // it shows the expand glyph and can be opened while it has no children yet.
    bool ChildrenToCome() const { return FChildrenToCome; }
    void SetChildrenToCome(bool AValue) { FChildrenToCome = AValue; }
    // Children now, or children to come.
    bool HasChildren() const { return FChildren.Count() > 0 || FChildrenToCome; }
    // Keeps the selected node selected (its row may change); a node that a collapse hides leaves
    // no selection.
    void SetIsExpanded(bool AValue);
    // Frees the node with its subtree inside one update of the tree.
    void Delete();

private:
    friend class TVirtualTree;
    TVirtualNode(TVirtualTree* AParent, TVirtualNode* AParentNode) : FParent(AParent), FParentNode(AParentNode) {}
    ~TVirtualNode() = default;

    TVirtualTree* FParent;
    TVirtualNode* FParentNode;
    TVirtualNodeList FChildren;
    int64_t FRow = -1; // the row at the last indexing of the shown rows
    int32_t FIndex = -1;
    bool FIsExpanded = false;
    bool FChildrenToCome = false;
};

// The one text layout of the tree's cells: the tree's font, left-aligned, vertically centred,
// one line, cut at characters with an ellipsis. Owners that paint rows use it too.
class TVirtualTreeTextLayout
{
public:
    QFont Font;
    Qt::Alignment Alignment = Qt::AlignLeft | Qt::AlignVCenter;

    double TextWidth(const QString& AText) const;
    // Draws the text into the rectangle in the colour; True when it had to be cut.
    bool Draw(QPainter& ACanvas, const QRectF& ARect, const QString& AText, QRgb AColor) const;
};

class TVirtualTree : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // Asked for each column of a painted row from the left; starts with an empty text, no span
    // and black. A span makes the cell reach to the end of the row and ends the row's columns.
    using TOnGetNodeData = std::function<void(TVirtualNode* ANode, int32_t AColumn, bool ASelected, QString& AText,
                                              bool& ASpan, QRgb& ATextColor)>;
    // Called for each painted row after its cells, with the row's rectangle.
    using TOnDrawNode =
        std::function<void(QPainter& ACanvas, const QRectF& ARect, TVirtualNode* ANode, bool ASelected)>;

    static constexpr QRgb cBackgroundColor = 0xFFFFFFFF;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;
    static constexpr QRgb cSelectColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cHighlightColor = 0x80CCE8FF;
    static constexpr QRgb cRowLineColor = 0xFFF6F8FC;
    static constexpr QRgb cExpandedGlyphColor = 0xFF1B1B1B;
    static constexpr QRgb cCollapsedGlyphColor = 0xFF8B8B8B;
    static constexpr QRgb cTextColor = 0xFF000000;
    // The vertical bar is a proportional control of at most this many units over the rows.
    static constexpr int cMaxScrollRange = 10000;
    static constexpr int cLevelIndent = 10;
    static constexpr int cGlyphWidth = 16;

    explicit TVirtualTree(QWidget* AOwner = nullptr);
    ~TVirtualTree() override;

    void AddColumn(float AWidth);
    void DeleteColumns();
    int32_t ColumnCount() const { return static_cast<int32_t>(FColsWidths.size()); }
    float ColumnWidth(int32_t AColumn) const;
    // A new last child of the parent (a root node for nil). Nil only when memory ran out.
    TVirtualNode* AddNode(TVirtualNode* AParent);
    // ACount new last children inside one update; nothing for a count that is not above 0.
    void AddNodes(TVirtualNode* AParent, int64_t ACount);
    void ClearNodes();
    // The full relayout: row height, surface, top row, scroll bars, hover and a repaint.
    void Update();
    void BeginUpdate();
    void EndUpdate();
    bool IsUpdating() const { return FUpdateCount > 0; }

    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* AValue) { FPopupMenu = AValue; }
    bool IsFocused() const;
    TVirtualNode* SelectedNode();
    // Selects the node's row; nil or a hidden node selects no row.
    void SetSelectedNode(TVirtualNode* AValue);
    int32_t RootNodeCount() const { return FNodes.Count(); }
    TVirtualNode* FirstChild() const { return FNodes.Count() > 0 ? FNodes.At(0) : nullptr; }
    TVirtualNodes RootNodes() const { return FNodes.Items(); }
    bool ShowBorder() const { return FShowBorder; }
    void SetShowBorder(bool AValue);
    bool RowLines() const { return FRowLines; }
    void SetRowLines(bool AValue);
    // A fixed row height; -1 lets the height follow the font.
    float NodeHeight() const { return FNodeHeight; }
    void SetNodeHeight(float AValue);
    static float DefaultNodeHeight() { return -1; }
    static float GetDefaultNodeHeight() { return -1; }
    bool AutosizeLastCol() const { return FAutosizeLastCol; }
    void SetAutosizeLastCol(bool AValue);
    TVirtualTreeTextLayout& TextLayout() { return FTextLayout; }

    TOnGetNodeData OnGetNodeData;
    TOnDrawNode OnDrawNode;
    // A node marked with children to come is opening for the first time: the owner adds its
    // children now (the mark is already cleared).
    std::function<void(TVirtualNode* ANode)> OnExpanding;

    // Rows: positions in the depth-first walk of the roots that enters expanded nodes only.
    int64_t RowCount() const { return FVisibleCount; }
    // The whole rows the window shows (at least 1).
    int64_t WindowRowCount() const;
    float RowHeight() const;
    int64_t TopRow() const { return FTopRow; }
    int64_t SelectedRow() const { return FSelectedRow; }
    int64_t HighlightedRow() const { return FHighlightedRow; }
    // Nil past the end.
    TVirtualNode* NodeAtRow(int64_t ARow);
    // -1 for nil or a node inside a collapsed branch.
    int64_t RowOfNode(const TVirtualNode* ANode);
    // The row under a point of the viewport, -1 outside the rows.
    int64_t RowAtPoint(const QPointF& APoint) const;
    void ScrollToRow(int64_t ARow);
    void SelectRow(int64_t ARow);
    // The rectangle of the surface that holds the rows, in viewport coordinates.
    QRectF SurfaceRect() const;
    // The whole text of the cut cell under a point of the viewport, empty when none is there.
    QString CellHintAt(const QPointF& APoint) const;
    // Consistency of nodes, positions, counts and the row index; the tests call it.
    bool CheckInvariants();

signals:
    // The selected row changed (never while an update is open).
    void OnSelectionChanged(QObject* Sender);

protected:
    bool event(QEvent* AEvent) override;
    bool viewportEvent(QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void wheelEvent(QWheelEvent* AEvent) override;
    void contextMenuEvent(QContextMenuEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;
    void scrollContentsBy(int ADx, int ADy) override;

private:
    friend class TVirtualNode;
    class TNodePool;
    struct THintCell
    {
        QRectF Rect;
        QString Text;
    };

    TVirtualNode* NewNode(TVirtualNode* AParentNode);
    void FreeSubtree(TVirtualNode* ANode);
    void NodeExpandedChanged(TVirtualNode* ANode, bool AValue);
    void DeleteNode(TVirtualNode* ANode);
    bool IsNodeShown(const TVirtualNode* ANode) const;
    int64_t CountShownDescendants(const TVirtualNode* ANode) const;
    void IndexRows();
    double SurfaceWidth() const;
    double SurfaceHeight() const;
    bool IsSurfaceShown() const;
    void DoEndUpdate();
    void LayoutSurface();
    void UpdateScrollBars();
    int VerticalRange() const;
    void SetVerticalValue();
    void VerticalScrolled(int AValue);
    void HorizontalScrolled(int AValue);
    void VerticalAction(int AAction);
    void PaintNodes(QPainter& ACanvas);
    void PaintRow(QPainter& ACanvas, TVirtualNode* ANode, int64_t ARow, int32_t ADepth);
    void DrawExpandGlyph(QPainter& ACanvas, const TVirtualNode* ANode, double ALeft, double ATop, double ABottom);
    void RefreshHover();
    void ResetHintItems();
    void ToggleNode(TVirtualNode* ANode);

    std::unique_ptr<TNodePool> FPool;
    QTimer* FTimerResize;
    TVirtualTreeTextLayout FTextLayout;
    std::vector<THintCell> FHintItems;
    QMenu* FPopupMenu = nullptr;
    bool FShowBorder = true;
    bool FRowLines = true;
    float FNodeHeight = -1;
    bool FAutosizeLastCol = false;
    TVirtualNodeList FNodes;
    std::vector<float> FColsWidths;
    int64_t FTopRow = 0;
    float FRowHeight = 20;
    int64_t FSelectedRow = -1;
    int64_t FHighlightedRow = -1;
    bool FKeyProcessing = false;

    int32_t FUpdateCount = 0;
    int64_t FVisibleCount = 0;
    std::vector<TVirtualNode*> FRows;
    bool FRowsIndexed = true;
    bool FScrollSuspended = false;
    std::optional<QPointF> FMousePos;
};
