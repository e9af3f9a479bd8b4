// The saving animation.
#include "uImageSave.h"

#include "uInterfaceFunc.h"
#include "uSystemIcons.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

int64_t MonotonicMilliseconds()
{
    static QElapsedTimer Timer;
    // The first call starts the timer, so a reading counts from that call and only the difference
    // between two readings has a meaning.
    if (!Timer.isValid())
        Timer.start();
    return Timer.elapsed();
}

// The badge: a green disc with a white arrow into a tray, drawn sharp for the screen's scale.
QPixmap DrawSaveBadge(int ASize, qreal ARatio)
{
    // The pixmap holds ASize times ARatio real pixels while the painter below still works in units
    // of 0 to ASize: a badge of 40 at a ratio of 2 is 80 by 80 pixels.
    QPixmap Result(QSize(ASize, ASize) * ARatio);
    Result.setDevicePixelRatio(ARatio);
    Result.fill(Qt::transparent);
    QPainter Painter(&Result);
    Painter.setRenderHint(QPainter::Antialiasing);
    const double S = ASize;
    Painter.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), S * 0.06));
    Painter.setBrush(QColor(0x2E, 0x9E, 0x4F));
    Painter.drawEllipse(QRectF(S * 0.05, S * 0.05, S * 0.9, S * 0.9));
    QPen Arrow(Qt::white, S * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    Painter.setPen(Arrow);
    Painter.drawLine(QPointF(S * 0.5, S * 0.24), QPointF(S * 0.5, S * 0.6));
    QPainterPath Head;
    Head.moveTo(S * 0.33, S * 0.45);
    Head.lineTo(S * 0.5, S * 0.62);
    Head.lineTo(S * 0.67, S * 0.45);
    Painter.setBrush(Qt::NoBrush);
    Painter.drawPath(Head);
    Painter.drawLine(QPointF(S * 0.3, S * 0.74), QPointF(S * 0.7, S * 0.74));
    return Result;
}

// Quartic easing: slow at both ends.
double Quartic(double T)
{
    // The halves meet at T = 0.5, where both formulas give 0.5; at T = 0.25 only 8 * 0.25^4 =
    // 0.03125 of the way is done.
    return T < 0.5 ? 8 * T * T * T * T : 1 - std::pow(-2 * T + 2, 4) / 2;
}

} // namespace

TfrmImageSave::TfrmImageSave(QWidget* AOwner) : QWidget(AOwner), tmrAnimation(new QTimer(this))
{
    setObjectName("frmImageSave");
    setFixedSize(cSize, cSize);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    tmrAnimation->setInterval(16);
    connect(tmrAnimation, &QTimer::timeout, this, &TfrmImageSave::tmrAnimationTimer);
    FSave = DrawSaveBadge(static_cast<int>(FSaveRect.width()), devicePixelRatioF());
}

void TfrmImageSave::SetIconIndex(int32_t AValue)
{
    try {
        FMain = SystemIcons != nullptr && AValue >= 0 && AValue < SystemIcons->Count()
                    ? SystemIcons->GetBitmap(AValue, static_cast<float>(cMainSize))
                    : QPixmap();
        update();
    } catch (...) {
        FMain = QPixmap();
    }
}

// A run under way keeps the delay it copied in Start, so a new FDelay counts from the next run on.
// Switching off cancels nothing: the current run ends first, and faSaveFinish then decides whether
// another follows.
void TfrmImageSave::SetMoving(bool AValue)
{
    FMoving = AValue;
    if (AValue) {
        FDelay = cSaveDelayMs;
        if (!FRunning)
            Start();
    } else {
        FDelay = cStopDelayMs;
    }
}

QRectF TfrmImageSave::SaveRect() const
{
    // The badge narrows around its own centre: a width of 20 gives a left edge of 24 + 10 = 34 and
    // keeps the centre at 44.
    return QRectF(FSaveRect.left() + (FSaveRect.width() - FWidth) / 2, FSaveRect.top(), FWidth, FSaveRect.height());
}

void TfrmImageSave::SetClock(std::function<int64_t()> AClock)
{
    FClock = std::move(AClock);
}

int64_t TfrmImageSave::Now() const
{
    return FClock ? FClock() : MonotonicMilliseconds();
}

void TfrmImageSave::Start()
{
    FRunning = true;
    FRunStart = Now();
    FRunDelay = FDelay;
    FStartValue = FWidth;
    if (!tmrAnimation->isActive())
        tmrAnimation->start();
}

void TfrmImageSave::tmrAnimationTimer()
{
    Guarded([&] {
        if (!FRunning) {
            tmrAnimation->stop();
            return;
        }
        // Negative while the run still waits for its delay. Started at 0 with a delay of 5000, a
        // tick at 4999 gives -1 and changes nothing; one at 5250 gives 250, so T is 0.5 and the
        // width 20.
        const int64_t Elapsed = Now() - FRunStart - FRunDelay;
        if (Elapsed < 0)
            return;
        const double T = std::clamp(static_cast<double>(Elapsed) / cRunMs, 0.0, 1.0);
        FWidth = FStartValue + (FStopValue - FStartValue) * Quartic(T);
        faSaveProcess();
        if (T >= 1) {
            // Cleared before faSaveFinish because that may call Start, which sets it again; the
            // timer stops only if no new run has begun.
            FRunning = false;
            faSaveFinish();
            if (!FRunning)
                tmrAnimation->stop();
        }
    })();
}

void TfrmImageSave::faSaveProcess()
{
    update();
}

void TfrmImageSave::faSaveFinish()
{
    Guarded([&] {
        if (FStopValue == 0) {
            // Narrowed to nothing: mirrored and widened back at once, moving or not, so that the
            // badge never stays narrowed.
            FStopValue = FSaveRect.width();
            // Zero also serves the narrowing after this widening, so the second turn follows the
            // first without a rest. Only the second widening puts the long delay back.
            FDelay = 0;
            FMirrored = !FMirrored;
            Start();
            return;
        }
        FStopValue = 0;
        if (++FFlipCount > 1) {
            FFlipCount = 0;
            FDelay = cSaveDelayMs;
        }
        if (FMoving)
            Start();
    })();
}

void TfrmImageSave::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!FMain.isNull())
        Painter.drawPixmap(QRectF(0, 0, cMainSize, cMainSize), FMain, FMain.rect());
    if (FWidth <= 0.5)
        return;
    const QRectF Target = SaveRect();
    if (FMirrored) {
        // Mirrors around the badge's vertical centre line, x becoming 88 - x, so the badge stays
        // in place.
        Painter.translate(Target.center().x(), 0);
        Painter.scale(-1, 1);
        Painter.translate(-Target.center().x(), 0);
    }
    Painter.drawPixmap(Target, FSave, FSave.rect());
}
