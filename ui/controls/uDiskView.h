// The disk map of the file view: groups of disks, each disk a row with its header texts on the
// left and its volumes as boxes side by side (overlapping volumes on lines of their own), a
// file-system swatch on every volume and a legend of the file systems along the bottom edge.
// The map itself (cells, sizes, legend, rules) is TDiskMap; this widget paints the rows in the
// window from a snapshot of the drive facts taken when the map is built, and forwards input.
#pragma once

#include "uDiskMap.h"
#include "uFileView.h"
#include "uViewSelection.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPixmap>
#include <QStaticText>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

class TDrivesService;

// The facts of a drive as the drive list gives them. Reading the size may read the disk.
TDiskMapFacts ReadDiskMapFacts(TDrivesService& ADrives, int32_t ADriveNumber);

class TDiskView : public QAbstractScrollArea, public TItemView
{
    Q_OBJECT

public:
    static constexpr int32_t cPadding = 2;
    static constexpr int32_t cLegendHeight = 32;
    static constexpr int32_t cLegendMargin = 2;
    static constexpr int32_t cLegendPadding = 4;
    static constexpr int32_t cLegendItemHeight = 22;
    static constexpr int32_t cLegendItemGap = 16;
    static constexpr int32_t cLegendTextMargin = 16;
    static constexpr int32_t cHighlightDelayMs = 20;
    static constexpr int32_t cSwatchArea = 14;
    static constexpr int32_t cSwatchSize = 10;

    static constexpr QRgb cBackgroundColor = 0xFFFFFFFF;
    static constexpr QRgb cBorderColor = 0xFFC3CAD5;
    static constexpr QRgb cLegendColor = 0xFFF3F4F8;
    static constexpr QRgb cLegendLineColor = 0xFFEBECF0;
    static constexpr QRgb cRowColor = 0xFFF2F4F6;
    static constexpr QRgb cBoxColor = 0xAAFFFFFF;
    static constexpr QRgb cHighlightColor = 0x80CCE8FF;
    static constexpr QRgb cSelectColor = 0xFFCCE8FF;
    static constexpr QRgb cSelectUnfocusedColor = 0xFFD9D9D9;
    static constexpr QRgb cFocusSelectedColor = 0xFF7AC3FF;
    static constexpr QRgb cFocusColor = 0xFF42AAFF;
    static constexpr QRgb cTextColor = 0xFF000000;
    static constexpr QRgb cTextUnfocusedColor = 0xFF010101;
    static constexpr QRgb cSecondaryTextColor = 0xFF6D6D6D;
    static constexpr QRgb cBoxSelectedFrameColor = 0xFFCDCDCD;
    static constexpr qreal cFrameOpacity = 0.7;
    static constexpr qreal cLegendTextOpacity = 0.9;

    // A text of a cell and where it is drawn, in viewport pixels.
    struct TLabel
    {
        QRectF Rect;
        const QString* Text = nullptr;
        bool Secondary = false;
        int32_t Index = 0; // 0 header, 1 info, 2 size, 3 type
    };

    explicit TDiskView(QWidget* AOwner = nullptr);
    ~TDiskView() override;

    // The drive list the facts come from; without one, the program's.
    void SetDrives(TDrivesService* ADrives) { FDrives = ADrives; }

    // The contract of the item views; positions are cells.
    QWidget* Control() override { return this; }
    void SetDiskGroups(PDiskViewGroups AGroups) override { FGroups = AGroups; }
    void Realign() override { Recreate(); }
    void Repaint() override;
    std::vector<int32_t> SelectedItems() const override { return FMap.SelectedTags(); }
    void SetSelectedItems(const std::vector<int32_t>& ATags) override;
    int32_t SelCount() const override { return FMap.SelCount(); }
    void ClearSelection() override;
    void SelectAll() override;
    void SelectFirstItem() override;
    void SelectAndFocus(int32_t APosition) override { SelectAndFocusCell(APosition); }
    int32_t LastPosition() const override { return FMap.CellCount() - 1; }
    int32_t FocusedPosition() const override { return FMap.FocusedCell(); }
    void SetFocusedPosition(int32_t APosition) override { FMap.SetFocusedCell(APosition); }
    int32_t FocusedFlatIndex() const override { return FMap.FocusedCell(); }
    bool IsFocused() const override { return hasFocus(); }
    void ScrollToTop() override;
    void SetBorder(bool AValue) override;
    void SetMultiselect(bool AValue) override { FMap.SetMultiselect(AValue); }
    void SetShowGroups(bool AValue) override { FShowGroups = AValue; }
    void SetShowEmptyGroups(bool AValue) override { FShowEmptyGroups = AValue; }
    void SetPopupMenu(QMenu* AMenu) override { FPopupMenu = AMenu; }
    void SetClock(TViewClock AClock) override { FPointer.SetClock(std::move(AClock)); }

    // Rebuilds the map and the snapshot of the drive facts from the groups; nothing before the
    // view was first shown.
    void Recreate();
    void SelectAndFocusCell(int32_t ACell);
    const TDiskMap& Map() const { return FMap; }
    bool Border() const { return FBorder; }
    bool IsBuilt() const { return FStyleApplied; }

    // Geometry in viewport pixels.
    int32_t WindowHeight() const;
    QRectF LegendRect() const;
    QRectF LegendItemRect(int32_t AEntry) const;
    // A content rectangle of the map, moved by the scroll offset.
    QRectF ToViewport(const TDiskMap::TRectD& ARect) const;
    QRectF CellRect(int32_t ACell) const { return ToViewport(FMap.CellRect(ACell)); }
    QRectF SwatchArea(int32_t ACell) const;
    // The texts of a cell with their places; the count written.
    int32_t Labels(int32_t ACell, TLabel (&ALabels)[4]) const;
    int64_t ScrollOffset() const;
    // The legend entry under a viewport point, -1 for none.
    int32_t LegendAt(const QPointF& APoint) const;
    int32_t HoveredCell() const { return FHoverBox; }
    int32_t HighlightedRow() const { return FHoverRow; }
    int32_t HoveredLegend() const { return FLegendHover; }
    // The legend entry held down by the left button, -1 for none.
    int32_t PressedLegend() const { return FLegendPressed; }
    const QTimer& HighlightTimer() const { return FHighlightTimer; }

signals:
    void SelChanged();

protected:
    bool event(QEvent* AEvent) override;
    bool viewportEvent(QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;
    void changeEvent(QEvent* AEvent) override;
    void keyPressEvent(QKeyEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void wheelEvent(QWheelEvent* AEvent) override;
    void contextMenuEvent(QContextMenuEvent* AEvent) override;
    void focusInEvent(QFocusEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;

private:
    struct TCellTexts
    {
        QString Header;
        QString Info;
        QString Size;
        QString Type;
        QString Hint;
        QPixmap Icon;
        // The laid-out header, info, size and type texts (positions in FLaid), made in Recreate.
        int32_t Laid[4] = {-1, -1, -1, -1};
    };
    // A text laid out once for painting, with its width.
    struct TLaidText
    {
        QStaticText Text;
        qreal Width = 0;
        // The text drawn once per colour at the screen's pixel ratio: painting it is one picture
        // instead of a run of glyphs.
        std::vector<std::pair<QRgb, QImage>> Sprites;
    };
    struct TArt
    {
        qreal Ratio = 0;
        QPixmap RowFrame;
        QPixmap BoxFrame;
        QPixmap LegendHover;
        QPixmap LegendPressed;
        std::map<uint32_t, QPixmap> Swatches;
        // Fills with their frames at the sizes met, by kind, size and fill.
        std::map<std::tuple<bool, int, int, uint32_t>, QPixmap> Tiles;
    };

    TDrivesService* Drives() const;
    void BuildIcons();
    void UpdateScrollBar();
    void LayoutLegend();
    // After a change of the selection: scrolling, repainting and the announcement.
    void AfterChange();
    void ScrollToCellRow(int32_t ACell);
    void SetHover(int32_t ABox, int32_t ARow);
    void SetLegendHover(int32_t AEntry);
    void ShowHint(const QPoint& APoint, const QPoint& AGlobal);
    bool IsHighlighted(int32_t ACell) const;
    const QPixmap& Swatch(uint32_t AColor);
    const QPixmap& Tile(bool ABox, const QSize& ASize, QRgb AFill);
    // The part of the viewport that a cell's opaque picture covers, empty when it has none.
    QRect CoveredRect(int32_t ACell) const;
    // The position of a text's layout in FLaid, laid out when first met.
    int32_t LayText(const QString& AText);
    void ForgetLaidTexts();
    // The picture of a laid-out text in a colour, made when first asked for; nullptr when the
    // store of pictures is full (the text is then drawn as glyphs).
    const QImage* TextSprite(TLaidText& ALaid, QRgb AColor);
    void MakeArt();
    void PaintRow(QPainter& APainter, int32_t ARow);
    void PaintCell(QPainter& APainter, int32_t ACell, bool ABox);
    void PaintLegend(QPainter& APainter);

    TDiskMap FMap;
    PDiskViewGroups FGroups = nullptr;
    TDrivesService* FDrives = nullptr;
    std::vector<TCellTexts> FTexts;
    std::vector<QString> FGroupTexts;
    std::vector<QString> FLegendTexts;
    std::vector<QRectF> FLegendRects;
    TArt FArt;
    // Cell texts repeat (types, sizes, names): each is laid out once, when the map is built.
    std::vector<TLaidText> FLaid;
    QHash<QString, int32_t> FLaidIndex;
    size_t FSpriteBytes = 0;
    QMenu* FPopupMenu = nullptr;
    TPointerRules FPointer;
    QTimer FHighlightTimer;
    std::vector<int32_t> FWaitingSelectedItems;
    bool FStyleApplied = false;
    bool FBorder = true;
    bool FShowGroups = false;
    bool FShowEmptyGroups = false;
    int32_t FHoverBox = -1;
    int32_t FHoverRow = -1;
    int32_t FWantedHoverRow = -1;
    int32_t FLegendHover = -1;
    int32_t FLegendPressed = -1;
    int32_t FPressedCell = -2;
    // While painting: the window's clip and the height of a text line.
    QRectF FWindowClip;
    qreal FLineHeight = 0;
    qreal FIconRatio = 0;
};
