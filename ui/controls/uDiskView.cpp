// The disk map widget: the snapshot of drive facts, painting of the rows in the window and of the
// legend, keyboard, pointer presses, hover with its delayed row highlight, hints and scrolling.
#include "uDiskView.h"

#include "e_uLanguage.h"
#include "uInterfaceFunc.h"
#include "uServices.h"
#include "uSystemIcons.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QToolTip>
#include <QWheelEvent>
#include <qdrawutil.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr qreal cRowIconSize = 32;
constexpr qreal cBoxIconSize = 16;
constexpr qreal cLineText = 16;
// The corners of the frame pictures keep this size when a frame is stretched over a cell; only the
// parts between them are stretched.
constexpr int cFrameCorner = 6;
// Room around a text's picture for glyphs that reach past their advance.
constexpr int cSpritePad = 2;

// Cells this large get their fill and frame as one opaque picture.
bool HasTile(const QRect& ABounds)
{
    // Below 12 by 12 pixels the corners of the frame would overlap; such cells are painted
    // directly instead.
    return ABounds.width() >= 2 * cFrameCorner && ABounds.height() >= 2 * cFrameCorner;
}
// The frames are rendered at 24 pixels, which leaves 24 - 2 * 6 = 12 pixels between the corners to
// stretch.
constexpr int cFrameArt = 24;

TSelectionShift ShiftOf(Qt::KeyboardModifiers AModifiers)
{
    return TSelectionShift{AModifiers.testFlag(Qt::ShiftModifier), AModifiers.testFlag(Qt::ControlModifier)};
}

TPointerButton ButtonOf(Qt::MouseButton AButton)
{
    switch (AButton) {
    case Qt::RightButton:
        return pbRight;
    case Qt::MiddleButton:
        return pbMiddle;
    // Any button other than the right and the middle one counts as the left here, so callers that
    // need the real left button compare the event's own button.
    default:
        return pbLeft;
    }
}

// A and D are mapped without regard to modifiers; keyPressEvent takes the mapping back when Ctrl
// is not held.
TDiskMap::TKey KeyOf(int AKey, const QString& AText)
{
    switch (AKey) {
    case Qt::Key_Space:
        return TDiskMap::kSpace;
    case Qt::Key_PageUp:
        return TDiskMap::kPageUp;
    case Qt::Key_PageDown:
        return TDiskMap::kPageDown;
    case Qt::Key_End:
        return TDiskMap::kEnd;
    case Qt::Key_Home:
        return TDiskMap::kHome;
    case Qt::Key_Left:
        return TDiskMap::kLeft;
    case Qt::Key_Right:
        return TDiskMap::kRight;
    case Qt::Key_Up:
        return TDiskMap::kUp;
    case Qt::Key_Down:
        return TDiskMap::kDown;
    case Qt::Key_A:
        return TDiskMap::kSelectAll;
    case Qt::Key_D:
        return TDiskMap::kClear;
    // A space can arrive as text without a key code; it selects just as the space key does.
    case 0:
        return AText == QLatin1String(" ") ? TDiskMap::kSpace : TDiskMap::kOther;
    default:
        return TDiskMap::kOther;
    }
}

// The picture is made in device pixels, rounded up: 24 at a ratio of 1.25 gives 30. An SVG that
// cannot be read yields a fully transparent picture of the right size, so callers need no check
// for a missing one.
QPixmap RenderArt(const QByteArray& ASvg, const QSize& ASize, qreal ARatio)
{
    QSvgRenderer Renderer(ASvg);
    QImage Image(QSize(qCeil(ASize.width() * ARatio), qCeil(ASize.height() * ARatio)),
                 QImage::Format_ARGB32_Premultiplied);
    Image.fill(Qt::transparent);
    if (Renderer.isValid()) {
        QPainter Painter(&Image);
        Renderer.render(&Painter);
    }
    // Set only after the rendering, which therefore fills the whole image; from here on the image
    // counts as ASize in logical units.
    Image.setDevicePixelRatio(ARatio);
    return QPixmap::fromImage(Image);
}

// A resource that cannot be opened gives an empty array, which RenderArt turns into a transparent
// picture.
QByteArray ArtFile(const char* AName)
{
    QFile File(QStringLiteral(":/diskview/%1.svg").arg(QLatin1String(AName)));
    return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray();
}

// AColor painted over the opaque AUnder.
QRgb Over(QRgb AColor, QRgb AUnder)
{
    const int A = qAlpha(AColor);
    // Adding 127 rounds to the nearest value instead of down. For 101 over 100 at alpha 128: (101
    // * 128 + 100 * 127 + 127) / 255 = 101, where plain division would give 100.
    auto Mix = [A](int ATop, int ABottom) { return (ATop * A + ABottom * (255 - A) + 127) / 255; };
    return qRgb(Mix(qRed(AColor), qRed(AUnder)), Mix(qGreen(AColor), qGreen(AUnder)),
                Mix(qBlue(AColor), qBlue(AUnder)));
}

// Disk texts are plain text: a hint shows them escaped, never as markup.
QString PlainHint(const QString& AText)
{
    return Qt::convertFromPlainText(AText, Qt::WhiteSpaceNoWrap);
}

} // namespace

// Facts that are not Valid stand for a number the service rejects, one outside its list, and a
// read that threw; the caller gets no exception in any of these cases.
TDiskMapFacts ReadDiskMapFacts(TDrivesService& ADrives, int32_t ADriveNumber)
{
    TDiskMapFacts Facts;
    try {
        if (ADrives.IsWrongNumber(ADriveNumber))
            return Facts;
        // The size first: it may fill the drive's facts from the disk.
        Facts.Size = ADrives.GetSize(ADriveNumber);
        // Checked after GetSize, against the list as it is now, because the number is used as an
        // index into it right below.
        if (ADriveNumber < 0 || ADriveNumber >= static_cast<int32_t>(ADrives.List().size()))
            return TDiskMapFacts();
        const TDriveInfo& Info = ADrives.List()[static_cast<size_t>(ADriveNumber)];
        Facts.Valid = true;
        Facts.Caption = Info.Caption;
        Facts.DriveIcon = Info.DriveIcon;
        Facts.FirstSector = Info.FirstSector;
        Facts.SectorsCount = Info.SectorsCount;
        Facts.BytesPerSector = Info.BytesPerSector;
        Facts.FileSystem = Info.FileSystem;
        Facts.ReceivedType = Info.ReceivedType;
        Facts.Physical = ADrives.IsPhysical(ADriveNumber);
        Facts.Raid = ADrives.IsRaid(ADriveNumber);
        if (Facts.Physical && Facts.Raid)
            Facts.PartitionStyle = ADrives.GetPhysicalPartitionStyle(ADriveNumber);
        Facts.SystemName = ADrives.GetSystemNameBySystem(Info.FileSystem, false);
        Facts.SystemNameWithUnknown = ADrives.GetSystemNameBySystem(Info.FileSystem, true);
        Facts.DriveTypeCaption = ADrives.GetDriveTypeCaption(ADriveNumber);
        Facts.PartitionTypeCaption = ADrives.GetPartitionTypeCaption(ADriveNumber);
    } catch (...) {
        // Valid is set before the later calls, so facts cut short by an exception would look
        // complete. A fresh, invalid set is returned instead.
        return TDiskMapFacts();
    }
    return Facts;
}

TDiskView::TDiskView(QWidget* AOwner) : QAbstractScrollArea(AOwner)
{
    // The frame only reserves room of cPadding around the viewport; event() paints the border
    // itself.
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(cPadding);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setSingleStep(TDiskMap::cScrollStep);
    // Without tracking, moves would arrive only while a button is held, and hovering would not
    // work.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // Qt does not clear the viewport before painting, so paintEvent has to cover each pixel of the
    // area it is asked for, or old content stays visible.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
    FHighlightTimer.setSingleShot(true);
    FHighlightTimer.setInterval(cHighlightDelayMs);
    // Runs once the pointer has settled. If it has come back to the row already highlighted in the
    // meantime, there is nothing to repaint.
    connect(&FHighlightTimer, &QTimer::timeout, this, [this] {
        if (FHoverRow == FWantedHoverRow)
            return;
        FHoverRow = FWantedHoverRow;
        viewport()->update();
    });
}

TDiskView::~TDiskView() = default;

TDrivesService* TDiskView::Drives() const
{
    // A service set on the view goes before the program's shared one. The result is null when
    // neither exists, and Recreate then builds the cells with invalid facts.
    if (FDrives)
        return FDrives;
    return Services.DriveModel ? &Services.DriveModel->Drives() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------------------------

void TDiskView::Recreate()
{
    // Nothing is built before the first show; showEvent sets the flag and calls this method
    // itself.
    if (!FStyleApplied)
        return;
    try {
        TDrivesService* Source = Drives();
        const TDiskMapTexts Texts{Lang::s_DiskManager[2], Lang::s_Properties[4], Lang::e_Drives[27]};
        // Stands in when no groups are set, so that Build always has a list to refer to. It is
        // static to avoid a new one on each call.
        static const TDiskViewGroups cNoGroups;
        FMap.Build(
            FGroups ? *FGroups : cNoGroups, FShowGroups, FShowEmptyGroups,
            [Source](int32_t ADriveNumber) {
                return Source ? ReadDiskMapFacts(*Source, ADriveNumber) : TDiskMapFacts();
            },
            Texts);
    } catch (...) {
        // A build that failed leaves an empty map, and the steps below run on that, so the texts,
        // icons and scroll range agree with it.
        FMap.Clear();
    }

    // The snapshot of what the cells show, in the widget's own types.
    FTexts.assign(FMap.Cells().size(), TCellTexts());
    // FTexts runs parallel to the map's cells: a cell index is valid in both, and other methods
    // use it so without a further check.
    for (size_t I = 0; I < FTexts.size(); ++I) {
        const TDiskMap::TCell& Cell = FMap.Cells()[I];
        TCellTexts& Texts = FTexts[I];
        Texts.Header = QString::fromStdString(Cell.Header);
        Texts.Info = QString::fromStdString(Cell.Info);
        Texts.Size = QString::fromStdString(Cell.SizeText);
        Texts.Type = QString::fromStdString(Cell.TypeText);
        Texts.Hint = QString::fromStdString(Cell.SystemHint);
    }
    // The texts laid out here, so that painting and scrolling only draw them.
    if (FLaid.size() > 8192)
        ForgetLaidTexts();
    // The laid texts may just have been dropped, so each cell gets new indexes here. Slots 0 to 3
    // hold header, info, size and type, the numbers a TLabel carries in its Index.
    for (TCellTexts& Texts : FTexts) {
        Texts.Laid[0] = LayText(Texts.Header);
        Texts.Laid[1] = LayText(Texts.Info);
        Texts.Laid[2] = LayText(Texts.Size);
        Texts.Laid[3] = LayText(Texts.Type);
    }
    BuildIcons();
    FGroupTexts.clear();
    for (const TDiskMap::TGroup& Group : FMap.Groups())
        FGroupTexts.push_back(QString::fromStdString(Group.Text));
    FLegendTexts.clear();
    for (const TDiskLegendEntry& Entry : FMap.Legend())
        FLegendTexts.push_back(QString::fromStdString(Entry.Text));
    // These are indexes into the cells, rows and legend entries of the previous map and would
    // point at the wrong ones now.
    FHoverBox = -1;
    FHoverRow = -1;
    FWantedHoverRow = -1;
    FLegendHover = -1;
    FLegendPressed = -1;
    // The scroll range and the legend depend on the map and texts made above, so they come last.
    UpdateScrollBar();
    LayoutLegend();
    viewport()->update();
}

void TDiskView::BuildIcons()
{
    const qreal Ratio = devicePixelRatioF();
    // Remembered so that paintEvent can tell when the window has moved to a screen of another
    // pixel ratio.
    FIconRatio = Ratio;
    // Cells with the same icon at the same size share one picture, so it is fetched and scaled
    // once per rebuild.
    std::map<std::pair<int32_t, int32_t>, QPixmap> Icons;
    for (size_t I = 0; I < FTexts.size(); ++I) {
        const TDiskMap::TCell& Cell = FMap.Cells()[I];
        // Cleared first, so that a cell without valid facts does not keep the icon of an earlier
        // build.
        FTexts[I].Icon = QPixmap();
        if (!Cell.Facts.Valid || !SystemIcons)
            continue;
        const int32_t Size = static_cast<int32_t>(Cell.Box < 0 ? cRowIconSize : cBoxIconSize);
        const auto Key = std::make_pair(Cell.Facts.DriveIcon, Size);
        auto Found = Icons.find(Key);
        if (Found == Icons.end()) {
            // Scaled once to the size and pixel ratio it is drawn at.
            QPixmap Icon = SystemIcons->GetBitmap(Cell.Facts.DriveIcon, float(Size));
            // A row icon of 32 at a ratio of 1.5 needs 48 device pixels.
            const QSize Pixels(qCeil(Size * Ratio), qCeil(Size * Ratio));
            // The proportions are kept, so an icon that is not square comes out smaller than asked
            // on one side; PaintCell checks the size before drawing it unscaled.
            if (!Icon.isNull() && Icon.size() != Pixels)
                Icon = Icon.scaled(Pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            Icon.setDevicePixelRatio(Ratio);
            Found = Icons.emplace(Key, Icon).first;
        }
        FTexts[I].Icon = Found->second;
    }
}

void TDiskView::UpdateScrollBar()
{
    const int32_t Window = WindowHeight();
    const int64_t Content = FMap.ContentHeight();
    QScrollBar* Bar = verticalScrollBar();
    Bar->setPageStep(std::max(1, Window));
    Bar->setSingleStep(TDiskMap::cScrollStep);
    // Content of 1000 in a window of 300 scrolls up to 700, and content that fits gives 0, which
    // leaves nothing to scroll. The upper limit is there because the bar counts in int while the
    // content height has 64 bits.
    const int64_t Maximum = std::clamp<int64_t>(Content - Window, 0, INT32_MAX);
    Bar->setRange(0, static_cast<int>(Maximum));
    // Done after the range is set, because the range can show or hide the scroll bar and so change
    // the width the cells are laid out in.
    FMap.Layout(viewport()->width());
}

void TDiskView::LayoutLegend()
{
    // The entries are placed from left to right, each as wide as its text and two margins. Nothing
    // is wrapped or shortened: entries that run past the strip are cut by the clip in PaintLegend.
    // The strip's top depends on the viewport's height, so a resize needs a new layout.
    FLegendRects.clear();
    const QRectF Strip = LegendRect();
    const QFontMetricsF Metrics(font());
    qreal Left = Strip.left() + cLegendPadding;
    const qreal Top = Strip.top() + (Strip.height() - cLegendItemHeight) / 2;
    for (const QString& Text : FLegendTexts) {
        const qreal Width = Metrics.horizontalAdvance(Text) + 2 * cLegendTextMargin;
        FLegendRects.emplace_back(Left, Top, Width, cLegendItemHeight);
        Left += Width + cLegendItemGap;
    }
}

// ---------------------------------------------------------------------------------------------
// Geometry
// ---------------------------------------------------------------------------------------------

int32_t TDiskView::WindowHeight() const
{
    // The height left for rows above the legend and its margin. In a very low viewport it is 0 and
    // not negative, and the pointer handlers then take each point as lying in the legend's part.
    return std::max(0, viewport()->height() - cLegendHeight - cLegendMargin);
}

QRectF TDiskView::LegendRect() const
{
    return QRectF(0, WindowHeight() + cLegendMargin, viewport()->width(), cLegendHeight);
}

QRectF TDiskView::LegendItemRect(int32_t AEntry) const
{
    return AEntry >= 0 && AEntry < static_cast<int32_t>(FLegendRects.size()) ? FLegendRects[static_cast<size_t>(AEntry)]
                                                                             : QRectF();
}

int64_t TDiskView::ScrollOffset() const
{
    return verticalScrollBar()->value();
}

QRectF TDiskView::ToViewport(const TDiskMap::TRectD& ARect) const
{
    // The map works in content coordinates, with 0 at the top of the first line. At a scroll
    // offset of 300, content at 500 appears at 200.
    return QRectF(ARect.Left, ARect.Top - double(ScrollOffset()), ARect.Width, ARect.Height);
}

QRectF TDiskView::SwatchArea(int32_t ACell) const
{
    const QRectF Rect = CellRect(ACell);
    if (Rect.isEmpty())
        return {};
    return QRectF(Rect.right() - cSwatchArea, Rect.bottom() - cSwatchArea, cSwatchArea, cSwatchArea);
}

// Fills ALabels and returns how many were set: four for a row's own cell, three for a box and none
// for an unknown cell. The labels point into FTexts, so they must be used before the next
// Recreate.
int32_t TDiskView::Labels(int32_t ACell, TLabel (&ALabels)[4]) const
{
    const TDiskMap::TCell* Cell = FMap.Cell(ACell);
    if (!Cell)
        return 0;
    const TCellTexts& Texts = FTexts[static_cast<size_t>(ACell)];
    if (Cell->Box < 0) {
        const QRectF Data = ToViewport(FMap.DataRect(Cell->Row));
        // The text starts right of the icon: 6 before it, 32 for the icon and 8 after it, 46 in
        // all.
        const qreal TextLeft = Data.left() + 6 + cRowIconSize + 8;
        // In a narrow cell the width stops at 0 instead of going negative, and PaintCell skips a
        // label of width 0. The other labels follow the same rule.
        const qreal TextWidth = std::max<qreal>(0, Data.right() - 4 - TextLeft);
        // Size and type go under the icon, which starts at 3 and is 32 high, so it ends at 35; 2
        // more separate them.
        const qreal Below = Data.top() + 35 + 2;
        ALabels[0] = TLabel{QRectF(TextLeft, Data.top() + 3, TextWidth, cLineText), &Texts.Header, false, 0};
        ALabels[1] = TLabel{QRectF(TextLeft, Data.top() + 3 + cLineText, TextWidth, cLineText), &Texts.Info, false, 1};
        const qreal Width = std::max<qreal>(0, Data.width() - 8 - 4);
        ALabels[2] = TLabel{QRectF(Data.left() + 8, Below, Width, cLineText), &Texts.Size, true, 2};
        ALabels[3] = TLabel{QRectF(Data.left() + 8, Below + cLineText, Width, cLineText), &Texts.Type, true, 3};
        return 4;
    }
    const QRectF Box = CellRect(ACell);
    const qreal TextLeft = Box.left() + 6 + cBoxIconSize + 4;
    ALabels[0] = TLabel{QRectF(TextLeft, Box.top() + 2, std::max<qreal>(0, Box.right() - 4 - TextLeft), 17),
                        &Texts.Header, false, 0};
    ALabels[1] = TLabel{QRectF(Box.left() + 6, Box.top() + 19 + 2, std::max<qreal>(0, Box.width() - 6 - 4), cLineText),
                        &Texts.Size, true, 2};
    // This line is shortened by the swatch's area and a gap, because the swatch sits in the same
    // bottom right corner. A box has no info label, which is why its third label carries index 3.
    ALabels[2] = TLabel{QRectF(Box.left() + 6, Box.top() + 19 + 2 + cLineText,
                               std::max<qreal>(0, Box.width() - 6 - 12 - cSwatchArea), cLineText),
                        &Texts.Type, true, 3};
    return 3;
}

int32_t TDiskView::LegendAt(const QPointF& APoint) const
{
    for (size_t I = 0; I < FLegendRects.size(); ++I)
        if (FLegendRects[I].contains(APoint))
            return static_cast<int32_t>(I);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------------------------

void TDiskView::ScrollToCellRow(int32_t ACell)
{
    // A negative cell means that no scrolling was asked for.
    if (ACell < 0)
        return;
    const int64_t Value = FMap.ScrollValueFor(ACell, ScrollOffset(), WindowHeight());
    verticalScrollBar()->setValue(static_cast<int>(std::clamp<int64_t>(Value, 0, INT32_MAX)));
}

// The common end of each change to the selection: scroll to the row the map asks for, repaint,
// then tell the listeners if the map has something to report. The callback runs before the signal.
void TDiskView::AfterChange()
{
    ScrollToCellRow(FMap.TakeScrollRequest());
    viewport()->update();
    if (FMap.TakeReport()) {
        if (OnSelChanged)
            OnSelChanged(this);
        emit SelChanged();
    }
}

void TDiskView::SetSelectedItems(const std::vector<int32_t>& ATags)
{
    // Before the first show there is no map to select in, so the tags wait for showEvent. A second
    // call replaces the first list; the two are not merged.
    if (!FStyleApplied) {
        FWaitingSelectedItems = ATags;
        return;
    }
    FWaitingSelectedItems.clear();
    FMap.SetSelectedTags(ATags);
    AfterChange();
}

void TDiskView::ClearSelection()
{
    FMap.ClearSelection();
    AfterChange();
}

void TDiskView::SelectAll()
{
    if (!FMap.Multiselect())
        return;
    FMap.SelectAll();
    AfterChange();
}

void TDiskView::SelectFirstItem()
{
    if (!FGroups)
        return;
    // The groups are read directly instead of the map, so this also works before the first show,
    // where SetSelectedItems keeps the tag for later. Empty groups are passed over.
    for (const TDiskViewGroup& Group : *FGroups)
        if (!Group.Items.empty()) {
            SetSelectedItems({Group.Items.front().Tag});
            return;
        }
}

// Unlike AfterChange this does not ask the map for a report, so no OnSelChanged is raised from
// here.
void TDiskView::SelectAndFocusCell(int32_t ACell)
{
    FMap.SelectAndFocusCell(ACell);
    ScrollToCellRow(FMap.TakeScrollRequest());
    viewport()->update();
}

void TDiskView::ScrollToTop()
{
    verticalScrollBar()->setValue(0);
}

void TDiskView::SetBorder(bool AValue)
{
    FBorder = AValue;
    // Without a border the line width drops to 0 and the viewport takes over the room.
    setLineWidth(AValue ? cPadding : 0);
    update();
}

void TDiskView::Repaint()
{
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------

bool TDiskView::event(QEvent* AEvent)
{
    // This is the paint event of the frame around the viewport. It is finished here, without the
    // base class, so the style does not draw its own frame over it.
    if (AEvent->type() == QEvent::Paint) {
        QPainter Painter(this);
        Painter.fillRect(rect(), QColor::fromRgba(cBackgroundColor));
        if (FBorder) {
            Painter.setPen(QPen(QColor::fromRgba(cBorderColor), 0));
            // Half a pixel inwards puts the line on the centres of the outermost pixels, where it
            // stays one pixel sharp and inside the widget.
            Painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
        return true;
    }
    return QAbstractScrollArea::event(AEvent);
}

void TDiskView::showEvent(QShowEvent* AEvent)
{
    QAbstractScrollArea::showEvent(AEvent);
    if (FStyleApplied)
        return;
    // Set before the call, because Recreate returns at once while the flag is false.
    FStyleApplied = true;
    Recreate();
    if (!FWaitingSelectedItems.empty()) {
        // Moved into a local first: SetSelectedItems takes a reference and clears the member
        // before it uses the tags, so passing the member itself would select nothing.
        const std::vector<int32_t> Waiting = std::move(FWaitingSelectedItems);
        FWaitingSelectedItems.clear();
        SetSelectedItems(Waiting);
    }
}

void TDiskView::changeEvent(QEvent* AEvent)
{
    QAbstractScrollArea::changeEvent(AEvent);
    switch (AEvent->type()) {
    case QEvent::StyleChange:
    case QEvent::LanguageChange:
    case QEvent::FontChange:
        // Texts and sizes follow the new look and language: the snapshot is taken again.
        ForgetLaidTexts();
        // The texts had to be forgotten first, since each was laid out in the old font and LayText
        // would return it unchanged for the same string.
        Recreate();
        break;
    default:
        break;
    }
}

void TDiskView::resizeEvent(QResizeEvent* AEvent)
{
    QAbstractScrollArea::resizeEvent(AEvent);
    UpdateScrollBar();
    LayoutLegend();
}

bool TDiskView::viewportEvent(QEvent* AEvent)
{
    switch (AEvent->type()) {
    case QEvent::Leave:
        // The pointer has left the viewport, so neither a box, a row nor a legend entry may stay
        // highlighted.
        SetHover(-1, -1);
        SetLegendHover(-1);
        break;
    case QEvent::ToolTip: {
        const auto* Help = static_cast<QHelpEvent*>(AEvent);
        ShowHint(Help->pos(), Help->globalPos());
        return true;
    }
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(AEvent);
}

void TDiskView::ShowHint(const QPoint& APoint, const QPoint& AGlobal)
{
    QString Text;
    if (APoint.y() < WindowHeight()) {
        // HitTest expects content coordinates, so the scroll offset is added to the pointer's
        // height. The same conversion appears in each pointer handler.
        const TDiskMap::THit Hit = FMap.HitTest(APoint.x(), double(APoint.y()) + double(ScrollOffset()));
        const TDiskMap::TCell* Cell = FMap.Cell(Hit.Cell);
        // The swatch's own hint goes first. Elsewhere on a cell a hint appears only for a label
        // whose text is wider than its room, and it shows that text in full.
        if (Cell && Cell->ShowSwatch && Cell->Facts.Valid && SwatchArea(Hit.Cell).contains(APoint)) {
            Text = FTexts[static_cast<size_t>(Hit.Cell)].Hint;
        } else if (Cell) {
            TLabel Labels[4];
            const int32_t Count = this->Labels(Hit.Cell, Labels);
            const QFontMetricsF Metrics(font());
            for (int32_t I = 0; I < Count; ++I)
                if (Labels[I].Rect.contains(APoint) && !Labels[I].Text->isEmpty() &&
                    Metrics.horizontalAdvance(*Labels[I].Text) > Labels[I].Rect.width()) {
                    Text = *Labels[I].Text;
                    break;
                }
        }
    }
    if (Text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(AGlobal, PlainHint(Text), viewport());
}

void TDiskView::keyPressEvent(QKeyEvent* AEvent)
{
    const Qt::KeyboardModifiers Modifiers = AEvent->modifiers();
    const QString Text = AEvent->text();
    char32_t KeyChar = 0;
    if (!Text.isEmpty()) {
        const QList<uint> CodePoints = Text.toUcs4();
        // Control characters are left out: Ctrl+A, for instance, comes with the text 0x01. Reading
        // code points keeps a character outside the basic plane in one piece.
        if (!CodePoints.isEmpty() && CodePoints.front() >= 0x20 && CodePoints.front() != 0x7F)
            KeyChar = CodePoints.front();
    }
    int32_t Key = AEvent->key();
    TDiskMap::TKey MapKey = KeyOf(Key, Text);
    // A and D select all and clear only together with Ctrl; alone they are ordinary keys for
    // OnKeyDown.
    if ((MapKey == TDiskMap::kSelectAll || MapKey == TDiskMap::kClear) && !Modifiers.testFlag(Qt::ControlModifier))
        MapKey = TDiskMap::kOther;
    const bool Consumed = FMap.KeyDown(MapKey, ShiftOf(Modifiers), Modifiers.testFlag(Qt::AltModifier),
                                       TDiskMap::PageRows(WindowHeight()));
    if (Consumed) {
        // OnKeyDown is still called for a key the map has used, but with key 0, so its handler can
        // tell that the key is spent.
        Key = 0;
        AfterChange();
    }
    AEvent->accept();
    if (OnKeyDown)
        OnKeyDown(this, Key, KeyChar, Modifiers);
    // As a button does: Enter or a typed space without modifiers clicks the view.
    const bool NoModifier = (Modifiers & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (NoModifier && (AEvent->key() == Qt::Key_Return || AEvent->key() == Qt::Key_Enter || KeyChar == U' ') && OnClick)
        OnClick(this);
}

void TDiskView::mousePressEvent(QMouseEvent* AEvent)
{
    setFocus(Qt::MouseFocusReason);
    AEvent->accept();
    // -2 means that no cell is being pressed. A press on empty space stores the negative index of
    // a miss, and mouseReleaseEvent treats both as no click.
    FPressedCell = -2;
    if (!FPointer.Accepts(ButtonOf(AEvent->button())))
        return;
    const QPointF Point = AEvent->position();
    const TSelectionShift Shift = ShiftOf(AEvent->modifiers());
    if (Point.y() >= WindowHeight()) {
        const int32_t Entry = LegendAt(Point);
        if (Entry >= 0) {
            // Only the left button gives the entry its pressed look, but a click with another
            // accepted button also reaches the map.
            if (AEvent->button() == Qt::LeftButton) {
                FLegendPressed = Entry;
                viewport()->update();
            }
            FMap.ClickLegend(Entry);
            AfterChange();
        }
        return;
    }
    const double ContentY = Point.y() + double(ScrollOffset());
    const TDiskMap::THit Hit = FMap.HitTest(Point.x(), ContentY);
    if (Hit.Header) {
        const TDiskMap::TRectD Header = FMap.HeaderRect(Hit.Group);
        // The map is told whether the press hit the caption itself or only the rest of the header
        // line. The test uses the view's font, in which paintEvent also draws the header.
        const bool OnCaption =
            GroupHeaderContains(QRectF(Header.Left, Header.Top, Header.Width, Header.Height),
                                QPointF(Point.x(), ContentY), FGroupTexts[static_cast<size_t>(Hit.Group)], font());
        FMap.PressHeader(Hit.Group, OnCaption, Shift);
        AfterChange();
        return;
    }
    FMap.PressCell(Hit.Cell, Shift);
    // Kept for mouseReleaseEvent, which raises OnClick only when the button comes up over the same
    // cell.
    FPressedCell = Hit.Cell;
    AfterChange();
}

void TDiskView::mouseReleaseEvent(QMouseEvent* AEvent)
{
    AEvent->accept();
    const int32_t Pressed = FPressedCell;
    FPressedCell = -2;
    if (FLegendPressed >= 0 && AEvent->button() == Qt::LeftButton) {
        // The pressed look ends wherever the pointer is by now, not only above the entry.
        FLegendPressed = -1;
        viewport()->update();
    }
    // A release counts as a click only for the left button, after a press on a cell, and while
    // FPointer accepts presses.
    if (Pressed < 0 || AEvent->button() != Qt::LeftButton || !FPointer.Accepts(pbLeft))
        return;
    const QPointF Point = AEvent->position();
    if (Point.y() >= WindowHeight())
        return;
    const TDiskMap::THit Hit = FMap.HitTest(Point.x(), Point.y() + double(ScrollOffset()));
    if (Hit.Cell == Pressed && OnClick)
        OnClick(this);
}

void TDiskView::mouseDoubleClickEvent(QMouseEvent* AEvent)
{
    // The second press of a double click: the double click itself, and then nothing for 200 ms.
    AEvent->accept();
    if (AEvent->button() != Qt::LeftButton)
        return;
    const QPointF Point = AEvent->position();
    if (Point.y() >= WindowHeight())
        return;
    const TDiskMap::THit Hit = FMap.HitTest(Point.x(), Point.y() + double(ScrollOffset()));
    if (Hit.Cell < 0)
        return;
    // Noted before the handler runs, so the pause is already in force if the handler opens a
    // dialog. FPressedCell was reset by the first release, so the second release raises no
    // OnClick.
    FPointer.DoubleClicked();
    if (OnDblClick)
        OnDblClick(this);
}

void TDiskView::mouseMoveEvent(QMouseEvent* AEvent)
{
    const QPointF Point = AEvent->position();
    if (Point.y() >= WindowHeight()) {
        SetHover(-1, -1);
        SetLegendHover(LegendAt(Point));
        return;
    }
    SetLegendHover(-1);
    const TDiskMap::THit Hit = FMap.HitTest(Point.x(), Point.y() + double(ScrollOffset()));
    const TDiskMap::TCell* Cell = FMap.Cell(Hit.Cell);
    // A box and a row are never hovered together: over a box its row loses the highlight, and over
    // the row's own cell the box does.
    if (!Cell)
        SetHover(-1, -1);
    else if (Cell->Box >= 0)
        SetHover(Hit.Cell, -1);
    else
        SetHover(-1, Cell->Row);
}

void TDiskView::SetHover(int32_t ABox, int32_t ARow)
{
    // Boxes react at once; only the row's highlight is delayed.
    if (ABox != FHoverBox) {
        FHoverBox = ABox;
        viewport()->update();
    }
    // A row's highlight follows the pointer after a short delay, so that moving between its own
    // texts does not flicker.
    if (ARow != FWantedHoverRow) {
        FWantedHoverRow = ARow;
        // Starting a running timer begins the delay anew, so a pointer that crosses several rows
        // quickly highlights only the one where it stops.
        FHighlightTimer.start();
    }
}

void TDiskView::SetLegendHover(int32_t AEntry)
{
    if (AEntry == FLegendHover)
        return;
    FLegendHover = AEntry;
    viewport()->update();
}

bool TDiskView::IsHighlighted(int32_t ACell) const
{
    // Hovering a legend entry highlights each cell that matches it, in addition to what the
    // pointer itself highlights.
    if (FLegendHover >= 0 && FMap.MatchesLegend(ACell, FLegendHover))
        return true;
    const TDiskMap::TCell* Cell = FMap.Cell(ACell);
    if (!Cell)
        return false;
    // A box is compared by its cell index, a row's cell by its row index; the two hover fields
    // count different things.
    return Cell->Box >= 0 ? ACell == FHoverBox : Cell->Row == FHoverRow;
}

void TDiskView::wheelEvent(QWheelEvent* AEvent)
{
    AEvent->accept();
    QScrollBar* Bar = verticalScrollBar();
    if (Bar->maximum() <= 0)
        return;
    // Each wheel event moves one fixed step, whatever its angle; setValue keeps the result within
    // the bar's range.
    Bar->setValue(Bar->value() + (AEvent->angleDelta().y() > 0 ? -TDiskMap::cScrollStep : TDiskMap::cScrollStep));
}

void TDiskView::contextMenuEvent(QContextMenuEvent* AEvent)
{
    if (FPopupMenu) {
        FPopupMenu->popup(AEvent->globalPos());
        AEvent->accept();
    } else {
        // Without a menu of its own the view leaves the event to its parent.
        AEvent->ignore();
    }
}

void TDiskView::focusInEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusInEvent(AEvent);
    // The selection's colours and the focus frame depend on the focus, so the cells are painted
    // again both here and on losing it.
    viewport()->update();
}

void TDiskView::focusOutEvent(QFocusEvent* AEvent)
{
    QAbstractScrollArea::focusOutEvent(AEvent);
    viewport()->update();
}

// ---------------------------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------------------------

void TDiskView::MakeArt()
{
    const qreal Ratio = devicePixelRatioF();
    // Everything in FArt belongs to one pixel ratio. When the ratio changes, the whole store is
    // replaced, together with the swatches and tiles made from it.
    if (FArt.Ratio == Ratio)
        return;
    FArt = TArt();
    FArt.Ratio = Ratio;
    const QSize Frame(cFrameArt, cFrameArt);
    FArt.RowFrame = RenderArt(ArtFile("row_frame"), Frame, Ratio);
    FArt.BoxFrame = RenderArt(ArtFile("box_frame"), Frame, Ratio);
    FArt.LegendHover = RenderArt(ArtFile("legend_hover"), Frame, Ratio);
    FArt.LegendPressed = RenderArt(ArtFile("legend_pressed"), Frame, Ratio);
}

const QPixmap& TDiskView::Swatch(uint32_t AColor)
{
    auto Found = FArt.Swatches.find(AColor);
    if (Found != FArt.Swatches.end())
        return Found->second;
    QByteArray Svg = ArtFile("swatch");
    const QColor Color = QColor::fromRgba(AColor);
    // The drawing carries #123456 where the swatch's colour belongs. The name put in has no alpha
    // part, so the swatch takes only the red, green and blue of AColor.
    Svg.replace("#123456", Color.name(QColor::HexRgb).toLatin1());
    return FArt.Swatches.emplace(AColor, RenderArt(Svg, QSize(cSwatchSize, cSwatchSize), FArt.Ratio)).first->second;
}

// Equal texts share one entry, found through FLaidIndex. The result is an index and not an
// address, so it stays right while FLaid grows; ForgetLaidTexts makes the indexes given out before
// it invalid.
int32_t TDiskView::LayText(const QString& AText)
{
    auto Found = FLaidIndex.constFind(AText);
    if (Found != FLaidIndex.constEnd())
        return *Found;
    TLaidText Laid;
    Laid.Text.setText(AText);
    Laid.Text.setTextFormat(Qt::PlainText);
    Laid.Text.prepare(QTransform(), font());
    // The width is measured once here, so that painting can tell whether a text fits without
    // measuring it again.
    Laid.Width = QFontMetricsF(font()).horizontalAdvance(AText);
    FLaid.push_back(std::move(Laid));
    const auto Index = static_cast<int32_t>(FLaid.size() - 1);
    FLaidIndex.insert(AText, Index);
    return Index;
}

void TDiskView::ForgetLaidTexts()
{
    FLaid.clear();
    FLaidIndex.clear();
    // The sprites are part of the laid texts and go with them, so their byte count starts at 0
    // again.
    FSpriteBytes = 0;
}

const QImage* TDiskView::TextSprite(TLaidText& ALaid, QRgb AColor)
{
    // Glyph runs cost a glyph-cache lookup and a blend per glyph; a label's picture is one blend.
    constexpr size_t cSpriteStore = 16 * 1024 * 1024;
    const qreal Ratio = devicePixelRatioF();
    // A text is drawn in few colours, so a plain search is enough. A sprite made for another pixel
    // ratio is passed over.
    for (auto& [Color, Sprite] : ALaid.Sprites)
        if (Color == AColor && Sprite.devicePixelRatio() == Ratio)
            return &Sprite;
    // FLineHeight is set by paintEvent, so this method belongs inside a paint. A text 50 wide on a
    // line of 15 takes 54 by 19 pixels at a ratio of 1, which is 54 * 19 * 4 = 4104 bytes.
    const QSize Size(qCeil((ALaid.Width + 2 * cSpritePad) * Ratio), qCeil((FLineHeight + 2 * cSpritePad) * Ratio));
    const size_t Bytes = static_cast<size_t>(Size.width()) * static_cast<size_t>(Size.height()) * 4;
    // When the store is full nothing is thrown out. The caller gets null and draws the glyphs
    // directly, which looks the same but takes longer.
    if (FSpriteBytes + Bytes > cSpriteStore || ALaid.Text.text().isEmpty())
        return nullptr;
    QImage Sprite(Size, QImage::Format_ARGB32_Premultiplied);
    if (Sprite.isNull())
        return nullptr;
    Sprite.setDevicePixelRatio(Ratio);
    Sprite.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is moved into the store.
        QPainter Painter(&Sprite);
        Painter.setFont(font());
        Painter.setPen(QColor::fromRgba(AColor));
        Painter.drawStaticText(QPointF(cSpritePad, cSpritePad), ALaid.Text);
    }
    FSpriteBytes += Bytes;
    ALaid.Sprites.emplace_back(AColor, std::move(Sprite));
    return &ALaid.Sprites.back().second;
}

const QPixmap& TDiskView::Tile(bool ABox, const QSize& ASize, QRgb AFill)
{
    // The pixel ratio is not part of the key, because MakeArt drops the tiles when it changes.
    const auto Key = std::make_tuple(ABox, ASize.width(), ASize.height(), AFill);
    auto Found = FArt.Tiles.find(Key);
    if (Found != FArt.Tiles.end())
        return Found->second;
    // Box widths follow the volumes: keep the store from growing without end.
    if (FArt.Tiles.size() >= 512)
        FArt.Tiles.clear();
    // The reference returned stays good only until the store is emptied, so callers draw the tile
    // before they ask for another.
    QPixmap Picture(QSize(qCeil(ASize.width() * FArt.Ratio), qCeil(ASize.height() * FArt.Ratio)));
    Picture.setDevicePixelRatio(FArt.Ratio);
    // The fill goes under the half-transparent frame first, which makes the whole tile opaque; the
    // skipped background in paintEvent relies on that.
    Picture.fill(QColor::fromRgba(AFill));
    {
        QPainter Painter(&Picture);
        Painter.setOpacity(cFrameOpacity);
        qDrawBorderPixmap(&Painter, QRect(QPoint(0, 0), ASize),
                          QMargins(cFrameCorner, cFrameCorner, cFrameCorner, cFrameCorner),
                          ABox ? FArt.BoxFrame : FArt.RowFrame);
    }
    return FArt.Tiles.emplace(Key, std::move(Picture)).first->second;
}

void TDiskView::paintEvent(QPaintEvent* AEvent)
{
    QPainter Painter(viewport());
    if (!FStyleApplied) {
        Painter.fillRect(AEvent->rect(), QColor::fromRgba(cBackgroundColor));
        return;
    }
    // Must come before any drawing, since Tile and Swatch render at the ratio it sets.
    MakeArt();
    // On a screen of another pixel ratio the icons are scaled again (from the snapshot).
    if (FIconRatio != devicePixelRatioF())
        BuildIcons();
    Painter.setFont(font());
    const int32_t Window = WindowHeight();
    const int64_t Offset = ScrollOffset();
    const QRect Dirty = AEvent->rect();
    Painter.save();
    // This clip and the line height below are kept in fields for the length of the paint;
    // PaintCell and TextSprite read them.
    FWindowClip = QRectF(0, 0, viewport()->width(), Window);
    FLineHeight = QFontMetricsF(font()).height();
    // Only the groups and rows that meet the window.
    std::vector<int32_t> Shown;
    // The rows are taken in order from the first one that reaches into the window, and the loop
    // ends at the first that starts below it, so a long list costs no more than what is visible.
    for (size_t R = FMap.FirstRowBelow(Offset); R < FMap.Rows().size(); ++R) {
        if (FMap.Rows()[R].Top - Offset >= Window)
            break;
        if (ToViewport(FMap.RowRect(static_cast<int32_t>(R))).intersects(Dirty))
            Shown.push_back(static_cast<int32_t>(R));
    }
    // The background only where no row's opaque picture goes: a full-window fill costs as much
    // as all the rows together.
    QRegion Background(Dirty);
    const QRect WindowRect = FWindowClip.toAlignedRect();
    for (const int32_t R : Shown)
        if (const QRect Covered = CoveredRect(FMap.Rows()[static_cast<size_t>(R)].Cell) & WindowRect;
            !Covered.isEmpty())
            Background -= Covered;
    for (const QRect& Part : Background)
        Painter.fillRect(Part, QColor::fromRgba(cBackgroundColor));
    // Rows that reach past the lower edge of the window must not paint over the legend.
    Painter.setClipRect(FWindowClip);
    for (size_t G = 0; G < FMap.Groups().size(); ++G) {
        const TDiskMap::TRectD Header = FMap.HeaderRect(static_cast<int32_t>(G));
        if (Header.Empty())
            continue;
        const QRectF Rect = ToViewport(Header);
        if (Rect.bottom() < 0 || Rect.top() > Window || !Rect.intersects(Dirty))
            continue;
        DrawGroupHeader(Painter, Rect, FGroupTexts[G], QColor::fromRgba(cBackgroundColor), font());
    }
    for (const int32_t R : Shown)
        PaintRow(Painter, R);
    // Lifts the window's clip, which would otherwise cut the legend off.
    Painter.restore();
    if (LegendRect().intersects(Dirty))
        PaintLegend(Painter);
}

// The area PaintCell covers with an opaque picture, or nothing when it paints the cell in another
// way. Both must decide by the same conditions: an area reported here but not painted would keep
// old pixels, as neither the background nor the row goes under it.
QRect TDiskView::CoveredRect(int32_t ACell) const
{
    const TDiskMap::TCell* Cell = FMap.Cell(ACell);
    const QRectF Rect = CellRect(ACell);
    if (!Cell || Rect.width() <= 0 || Rect.height() <= 0)
        return {};
    // A selected box without the focus has a thin frame over its row instead of a picture.
    if (Cell->Box >= 0 && FMap.IsSelected(ACell) && FMap.FocusedCell() != ACell)
        return {};
    const QRect Bounds = Rect.toAlignedRect();
    return HasTile(Bounds) ? Bounds : QRect();
}

void TDiskView::PaintRow(QPainter& APainter, int32_t ARow)
{
    const TDiskMap::TRow& Row = FMap.Rows()[static_cast<size_t>(ARow)];
    // The row's cell goes first, since its boxes lie on top of it.
    PaintCell(APainter, Row.Cell, false);
    for (const TDiskMap::TBox& Box : Row.Boxes)
        PaintCell(APainter, Box.Cell, true);
}

void TDiskView::PaintCell(QPainter& APainter, int32_t ACell, bool ABox)
{
    const TDiskMap::TCell& Cell = FMap.Cells()[static_cast<size_t>(ACell)];
    const TCellTexts& Texts = FTexts[static_cast<size_t>(ACell)];
    const QRectF Rect = CellRect(ACell);
    if (Rect.width() <= 0 || Rect.height() <= 0)
        return;
    const bool Focused = hasFocus();
    const bool Selected = FMap.IsSelected(ACell);
    const bool IsFocusCell = FMap.FocusedCell() == ACell;

    // The fills one over the other, blended here into one opaque colour: a box lies on its row.
    QRgb Fill = cRowColor;
    // A box starts from the colour its row shows at the moment, with the row's own highlight and
    // selection, then adds the box colour; its own highlight and selection follow below, in the
    // same order.
    if (ABox) {
        const int32_t RowCell = FMap.Rows()[static_cast<size_t>(Cell.Row)].Cell;
        if (IsHighlighted(RowCell))
            Fill = Over(cHighlightColor, Fill);
        if (FMap.IsSelected(RowCell))
            Fill = Over(Focused ? cSelectColor : cSelectUnfocusedColor, Fill);
        Fill = Over(cBoxColor, Fill);
    }
    if (IsHighlighted(ACell))
        Fill = Over(cHighlightColor, Fill);
    if (Selected)
        Fill = Over(Focused ? cSelectColor : cSelectUnfocusedColor, Fill);
    // The fill and the frame come as one picture per size and fill; a selected box without the
    // focus has its own thin frame instead.
    const QRect Bounds = Rect.toAlignedRect();
    // The same condition as in CoveredRect, which must change together with it.
    const bool BorderSelected = ABox && Selected && !IsFocusCell;
    if (!BorderSelected && HasTile(Bounds)) {
        const QPixmap& Picture = Tile(ABox, Bounds.size(), Fill);
        if (ABox) {
            APainter.drawPixmap(Bounds.topLeft(), Picture);
        } else {
            // A row's picture only where its boxes' opaque pictures do not go over it.
            QRegion Uncovered(Bounds);
            for (const TDiskMap::TBox& Box : FMap.Rows()[static_cast<size_t>(Cell.Row)].Boxes)
                Uncovered -= CoveredRect(Box.Cell);
            const qreal Ratio = Picture.devicePixelRatio();
            for (const QRect& Part : Uncovered) {
                const QRect From = Part.translated(-Bounds.topLeft());
                // The source rectangle counts in the picture's device pixels, the target in
                // logical ones: a part that starts 10 to the right is read from pixel 15 at a
                // ratio of 1.5.
                APainter.drawPixmap(
                    Part.topLeft(), Picture,
                    QRectF(From.left() * Ratio, From.top() * Ratio, From.width() * Ratio, From.height() * Ratio));
            }
        }
    } else {
        APainter.fillRect(Rect, QColor::fromRgba(Fill));
        if (BorderSelected) {
            APainter.setOpacity(cFrameOpacity);
            APainter.setPen(QPen(QColor::fromRgba(cBoxSelectedFrameColor), 1));
            APainter.setBrush(Qt::NoBrush);
            APainter.drawRect(Rect.adjusted(0.5, 0.5, -0.5, -0.5));
            // The opacity was for the frame only; the icon and texts that follow are drawn in full
            // strength.
            APainter.setOpacity(1);
        }
    }

    if (!Texts.Icon.isNull()) {
        const qreal Size = ABox ? cBoxIconSize : cRowIconSize;
        // A row's icon belongs to its data part on the left, a box's icon to the box itself.
        const QRectF Data = ABox ? Rect : ToViewport(FMap.DataRect(Cell.Row));
        const QSizeF Shown = Texts.Icon.deviceIndependentSize();
        // An icon of exactly the right size is drawn without scaling and stays sharp; another is
        // stretched to the square. The empty source rectangle stands for the whole picture.
        if (Shown.width() == Size && Shown.height() == Size)
            APainter.drawPixmap(QPointF(Data.left() + 6, Data.top() + 3), Texts.Icon);
        else
            APainter.drawPixmap(QRectF(Data.left() + 6, Data.top() + 3, Size, Size), Texts.Icon, QRectF());
    }
    TLabel Labels[4];
    const int32_t Count = this->Labels(ACell, Labels);
    const QColor Primary = QColor::fromRgba(Selected && !Focused ? cTextUnfocusedColor : cTextColor);
    const QColor Secondary = QColor::fromRgba(cSecondaryTextColor);
    const qreal LineHeight = FLineHeight;
    bool Clipped = false;
    const qreal Ratio = devicePixelRatioF();
    for (int32_t I = 0; I < Count; ++I) {
        const TLabel& Label = Labels[I];
        if (Label.Text->isEmpty() || Label.Rect.width() <= 0)
            continue;
        const QColor& Color = Label.Secondary ? Secondary : Primary;
        // On whole device pixels, where the text's picture matches its glyphs.
        const QPointF At(std::round(Label.Rect.left() * Ratio) / Ratio,
                         std::round((Label.Rect.top() + (Label.Rect.height() - LineHeight) / 2) * Ratio) / Ratio);
        // Labels cut their text at their edge; the cut text comes back as a hint.
        const int32_t LaidIndex = Texts.Laid[Label.Index];
        // An index outside the store has no laid text behind it, and the label is left out.
        if (LaidIndex < 0 || LaidIndex >= static_cast<int32_t>(FLaid.size()))
            continue;
        TLaidText& Laid = FLaid[static_cast<size_t>(LaidIndex)];
        const bool Cut = Laid.Width > Label.Rect.width();
        if (Cut) {
            APainter.setClipRect(Label.Rect & FWindowClip);
            Clipped = true;
        }
        // Without a sprite the prepared text is drawn at the same place. The sprite starts
        // cSpritePad earlier in both directions because its text sits that far inside it.
        if (const QImage* Sprite = TextSprite(Laid, Color.rgba())) {
            APainter.drawImage(At - QPointF(cSpritePad, cSpritePad), *Sprite);
        } else {
            APainter.setPen(Color);
            APainter.drawStaticText(At, Laid.Text);
        }
    }
    if (Clipped)
        APainter.setClipRect(FWindowClip);
    if (Cell.ShowSwatch) {
        const QRectF Area = SwatchArea(ACell);
        APainter.drawPixmap(QRectF(Area.left() + 2, Area.top() + 2, cSwatchSize, cSwatchSize), Swatch(Cell.Color),
                            QRectF());
    }

    // Drawn last, over the fill and the texts, and only while the view has the focus; its colour
    // depends on whether the cell is also selected.
    if (IsFocusCell && Focused) {
        APainter.setPen(QPen(QColor::fromRgba(Selected ? cFocusSelectedColor : cFocusColor), 1));
        APainter.setBrush(Qt::NoBrush);
        APainter.drawRect(Rect.adjusted(0.5, 0.5, -0.5, -0.5));
    }
}

void TDiskView::PaintLegend(QPainter& APainter)
{
    const QRectF Strip = LegendRect();
    APainter.fillRect(Strip, QColor::fromRgba(cLegendColor));
    APainter.setPen(QPen(QColor::fromRgba(cLegendLineColor), 1));
    APainter.drawLine(QLineF(Strip.left(), Strip.top() + 0.5, Strip.right(), Strip.top() + 0.5));
    APainter.save();
    // Keeps the entries inside the strip's padding, so a legend wider than the view is cut there.
    APainter.setClipRect(Strip.adjusted(cLegendPadding, cLegendPadding, -cLegendPadding, -cLegendPadding));
    // The rectangles, the texts and the map's legend entries share one index; Recreate fills the
    // texts and rectangles together from the same map.
    for (size_t I = 0; I < FLegendRects.size(); ++I) {
        const QRectF& Item = FLegendRects[I];
        // A speed button's looks: pressed while held with the pointer on it, else hovered.
        if (static_cast<int32_t>(I) == FLegendHover)
            qDrawBorderPixmap(&APainter, Item.toAlignedRect(), QMargins(cFrameCorner, cFrameCorner, 6, 6),
                              FLegendPressed == FLegendHover ? FArt.LegendPressed : FArt.LegendHover);
        const QRectF Swatch(Item.left() + 8, Item.top() + (Item.height() - cSwatchSize) / 2, cSwatchSize, cSwatchSize);
        APainter.drawPixmap(Swatch, this->Swatch(FMap.Legend()[I].Color), QRectF());
        APainter.setOpacity(cLegendTextOpacity);
        APainter.setPen(QColor::fromRgba(cTextColor));
        APainter.drawText(QRectF(Swatch.right() + 6, Item.top(), Item.right() - Swatch.right() - 6, Item.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, FLegendTexts[I]);
        // The next entry's swatch must be drawn at full strength again.
        APainter.setOpacity(1);
    }
    APainter.restore();
}
