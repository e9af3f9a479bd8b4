/*
 * Paints an icon with a magnifying glass circling over it. A 10 ms timer drives the motion: each
 * tick checks the clock against the speed, and when a step is due it advances the angle,
 * recomputes the glass position and requests a repaint. The angle is shared by all instances, so
 * one widget continues from where another left it, while position, speed and last step time are
 * per widget.
 */
#include "uImageSearch.h"

#include "e_uGlobals.h"
#include "uInterfaceFunc.h"
#include "uSystemIcons.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace {

constexpr int cSearchSize = 32;
constexpr int cMainSize = 48;
constexpr int cMainLeft = 12;
// The glass's top left corner stays within 0 to 16 on both axes, so its 32 pixels end at 48 at
// most, inside the 60 by 48 frame.
constexpr int cCentre = 8;
constexpr int cRadius = 8;

double Angle = 3.9;

int64_t MonotonicMilliseconds()
{
    static QElapsedTimer Timer;
    if (!Timer.isValid())
        Timer.start();
    return Timer.elapsed();
}

QPixmap IconBitmap(int32_t AIndex, int ASize)
{
    if (SystemIcons == nullptr || AIndex < 0)
        return {};
    return SystemIcons->GetBitmap(AIndex, static_cast<float>(ASize));
}

// A glass drawn when the icon cache has no "Search" picture.
QPixmap DrawnGlass()
{
    QPixmap Result(cSearchSize, cSearchSize);
    Result.fill(Qt::transparent);
    QPainter Painter(&Result);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(QPen(QColor(0xFF1E395B), 3));
    Painter.setBrush(QColor(255, 255, 255, 140));
    Painter.drawEllipse(QRectF(3, 3, 18, 18));
    Painter.setPen(QPen(QColor(0xFF1E395B), 5, Qt::SolidLine, Qt::RoundCap));
    Painter.drawLine(QPointF(19, 19), QPointF(28, 28));
    return Result;
}

} // namespace

double ImageSearchAngle()
{
    return Angle;
}

void SetImageSearchAngle(double AValue)
{
    Angle = AValue;
}

TfrmImageSearch::TfrmImageSearch(QWidget* AOwner) : QWidget(AOwner), tmrMove(new QTimer(this))
{
    setFixedSize(cWidth, cHeight);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    tmrMove->setInterval(10);
    connect(tmrMove, &QTimer::timeout, this, &TfrmImageSearch::tmrMoveTimer);
    try {
        FSearch = IconBitmap(StandardIcons.Search, cSearchSize);
    } catch (...) {
        FSearch = QPixmap();
    }
    // A missing icon list, a negative index and an exception all end here as a null pixmap.
    if (FSearch.isNull())
        FSearch = DrawnGlass();
}

void TfrmImageSearch::SetIconIndex(int32_t AValue)
{
    // A negative index clears the main picture, and painting then shows the glass alone.
    Guarded([&] {
        FMain = IconBitmap(AValue, cMainSize);
        update();
    })();
}

void TfrmImageSearch::SetMoving(bool AValue)
{
    if (AValue)
        tmrMove->start();
    else
        tmrMove->stop();
}

bool TfrmImageSearch::Moving() const
{
    return tmrMove->isActive();
}

void TfrmImageSearch::SetClock(std::function<int64_t()> AClock)
{
    FClock = std::move(AClock);
}

void TfrmImageSearch::tmrMoveTimer()
{
    Guarded([&] {
        const int64_t Now = FClock ? FClock() : MonotonicMilliseconds();
        // At speed 4 a step is due after 25 ms; earlier ticks change nothing.
        if (static_cast<double>(Now - FLastMoveTime) < 100.0 / FSpeed)
            return;
        Angle += 0.1;
        // From 3.9 the first step gives 4.0, which puts the glass at (3, 2).
        FSearchPos = QPoint(cCentre + static_cast<int>(std::lround(cRadius * std::cos(Angle))),
                            cCentre + static_cast<int>(std::lround(cRadius * std::sin(Angle))));
        FLastMoveTime = Now;
        update();
    })();
}

void TfrmImageSearch::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    if (!FMain.isNull())
        Painter.drawPixmap(QRect(cMainLeft, 0, cMainSize, cMainSize), FMain);
    Painter.drawPixmap(QRect(FSearchPos, QSize(cSearchSize, cSearchSize)), FSearch);
}
