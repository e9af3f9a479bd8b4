// The RAID layout grid: one column per member, one row per block position, each cell naming the
// array block the member holds there (or parity P, parity Q, a spare), drawn for the layout the
// manual RAID editor describes. Only the cells in the window are painted; a right click on a
// member's cell opens the hex viewer at that block of the member's drive, or its properties.
#pragma once

#include "uRaidGraphicsTable.h"

#include <QAbstractScrollArea>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class QAction;
class QLabel;
class QMenu;

// The scrolled grid: paints the visible cells of the table it is given.
class TRaidGraphicsGrid : public QAbstractScrollArea
{
    Q_OBJECT

public:
    static constexpr QRgb cHeaderColor = 0xFF000000;
    static constexpr QRgb cLostHeaderColor = 0xFFFF0000;
    static constexpr QRgb cLabelColor = 0xFF7F7F7F;
    static constexpr QRgb cTextColor = 0xFF3F3F3F;
    static constexpr QRgb cOutlineColor = 0xFFC3CAD5;
    static constexpr QRgb cDataColor = 0xFFD3DAE8;
    static constexpr QRgb cPColor = 0xFFFFF089;
    static constexpr QRgb cQColor = 0xFFF9BFA8;
    static constexpr QRgb cSpareColor = 0xFFEFEFEF;

    TRaidGraphicsGrid(const TRaidGraphicsTable& ATable, QWidget* AParent);

    // Takes over the column widths and the content size, and sets the scroll bars.
    void SetColumnLayout(const TRaidGraphicsTable::TColumnLayout& ALayout);
    const TRaidGraphicsTable::TColumnLayout& ColumnLayout() const { return FLayout; }
    // The grid column and row under a point of the viewport; False outside the grid.
    bool CellAtPoint(const QPoint& APoint, int32_t& AColumn, int32_t& ARow) const;
    // The rectangle of a grid cell in viewport coordinates.
    QRect CellRect(int32_t AColumn, int32_t ARow) const;
    // The header text of a member and whether it is drawn as a lost member.
    QString HeaderText(int32_t AMember) const;
    bool IsLostMember(int32_t AMember) const;
    // The colour that a cell of this kind is filled with.
    static QRgb FillColor(TRaidGraphicsTable::TElementType AType);
    // Cells painted by the last paint (the benchmark and the tests read it).
    int64_t PaintedCells() const { return FPaintedCells; }

    std::function<void()> OnResize;
    std::function<void(const QPoint& APoint, const QPoint& AGlobal)> OnRightButton;

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;

private:
    int32_t ColumnAtX(int64_t AX) const;

    const TRaidGraphicsTable& FTable;
    TRaidGraphicsTable::TColumnLayout FLayout;
    std::vector<int64_t> FColumnLeft; // the left edge of each column, and the right edge of the last
    int64_t FPaintedCells = 0;
};

class TfrmRaidGraphics : public QWidget
{
    Q_OBJECT

public:
    using TElementType = TRaidGraphicsTable::TElementType;
    using TElement = TRaidGraphicsTable::TElement;
    using TElements = TRaidGraphicsTable::TElements;
    using TRaidStructure = TRaidGraphicsTable::TRaidStructure;

    static constexpr QRgb cEmptyTextColor = 0xFF6D6D6D;
    static constexpr QRgb cBackgroundStroke = 0xFFC3CAD5;

    explicit TfrmRaidGraphics(QWidget* AOwner = nullptr);

    // Draws the layout (nothing but the request for all parameters when it cannot be shown).
    void UpdateTable(const TRaidInfo* ARaidInfo);
    void ChangeLanguage();
    const TRaidGraphicsTable& Table() const { return FTable; }
    const TRaidStructure& Structure() const { return FTable.Structure(); }

    // Takes the cell under a point of the grid's viewport as the popup's cell: False when it is
    // not a member's cell.
    bool SelectPopupCell(const QPoint& APoint);
    int32_t PopupDrive() const { return FPopupDrive; }
    int64_t PopupOffset() const { return FPopupOffset; }
    void actHexViewerExecute();
    void actPropertiesExecute();

    TRaidGraphicsGrid* sbMain = nullptr;
    QLabel* lblEmpty = nullptr;
    QMenu* pmMain = nullptr;
    QAction* actHexViewer = nullptr;
    QAction* actProperties = nullptr;

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void sbMainResize();
    void BuildRows();
    void LayoutGrid();
    void RightButton(const QPoint& APoint, const QPoint& AGlobal);
    bool IsValidDrive(int32_t ADriveNumber) const;

    TRaidGraphicsTable FTable;
    int32_t FPopupDrive = -1;
    int64_t FPopupOffset = 0;
    // The row count the cells were built for; a resize that keeps it builds nothing.
    int32_t FBuiltRows = -1;
};
