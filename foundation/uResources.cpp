// The program's pictures.
#include "uResources.h"

#include "uInterfaceFunc.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

TdmResources dmResources;

namespace {

// The list becomes the folder and the name the file: "raid" and "splash" give
// ":/pictures/raid/splash.svg".
QString PicturePath(const QString& AList, const QString& AName)
{
    return QStringLiteral(":/pictures/%1/%2.svg").arg(AList, AName);
}

QPixmap ToPixmap(const QImage& AImage, qreal ARatio)
{
    // A null image stays a null pixmap, so a failed rendering reaches the caller as "no picture".
    if (AImage.isNull())
        return {};
    QPixmap Result = QPixmap::fromImage(AImage);
    // The ratio only labels the pixels: 1208 of them at ratio 2 are laid out as 604.
    Result.setDevicePixelRatio(ARatio);
    return Result;
}

} // namespace

QImage RenderResourcePicture(const QString& APath, const QSize& ASize, qreal ADevicePixelRatio)
{
    try {
        if (!QFile::exists(APath))
            return {};
        QSvgRenderer Renderer(APath);
        if (!Renderer.isValid())
            return {};
        // QSize() is empty because its sides are -1, and so is a size with one side at zero; both
        // select the artwork's default size.
        const QSize Size = ASize.isEmpty() ? Renderer.defaultSize() : ASize;
        const qreal Ratio = ADevicePixelRatio > 0 ? ADevicePixelRatio : 1;
        // Rounding up keeps the last partial pixel: a width of 165 at ratio 1.25 is 206.25 and
        // becomes 207. The lower bound of 1 avoids a null image.
        QImage Image(QSize(std::max(1, static_cast<int>(std::ceil(Size.width() * Ratio))),
                           std::max(1, static_cast<int>(std::ceil(Size.height() * Ratio)))),
                     QImage::Format_ARGB32_Premultiplied);
        // QImage leaves new memory uninitialised, so without this fill the uncovered areas would
        // show random pixels.
        Image.fill(Qt::transparent);
        QPainter Painter(&Image);
        Painter.setRenderHint(QPainter::Antialiasing);
        Painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The target is in device pixels because the image carries no ratio yet. ToPixmap sets it
        // afterwards.
        Renderer.render(&Painter, QRectF(0, 0, Image.width(), Image.height()));
        return Image;
    } catch (...) {
        return {};
    }
}

QString TdmResources::ListOf(TBitmapName AName)
{
    switch (AName) {
    case bnCommunity:
    case bnMasterIcon:
    case bnRaidBox:
    case bnRecovery:
    case bnWhere:
        return QStringLiteral("general");
    // Values outside the enum land here too, which is why GetBitmap tests the name before it asks
    // for the list.
    default:
        return QStringLiteral("raid");
    }
}

QString TdmResources::PictureName(TBitmapName AName)
{
    switch (AName) {
    case bnAbout:
        return QStringLiteral("about");
    case bnCommunity:
        return QStringLiteral("community");
    case bnIcon:
        return QStringLiteral("icon");
    case bnMaster:
        return QStringLiteral("master");
    case bnMasterIcon:
        return QStringLiteral("master_icon");
    case bnRaidBox:
        return QStringLiteral("raid_box");
    case bnRaidIcon:
        return QStringLiteral("raid_icon");
    case bnRaidWelcome:
        return QStringLiteral("raid_welcome");
    case bnRecovery:
        return QStringLiteral("recovery");
    case bnSplash:
        return QStringLiteral("splash");
    case bnWhere:
        return QStringLiteral("where");
    }
    // A value cast from outside the enum gets an empty name, which GetBitmap turns into a null
    // pixmap.
    return {};
}

QPixmap TdmResources::GetBitmap(TBitmapName AName) const
{
    const QString Name = PictureName(AName);
    if (Name.isEmpty())
        return {};
    return BitmapItemByName(ListOf(AName), Name);
}

QPixmap TdmResources::BitmapItemByName(const QString& AList, const QString& AName) const
{
    try {
        const qreal Ratio = GetScreenScale();
        // The same ratio must size the pixels and label the pixmap, or the picture would be laid
        // out at the wrong size.
        return ToPixmap(RenderResourcePicture(PicturePath(AList, AName), QSize(), Ratio), Ratio);
    } catch (...) {
        return {};
    }
}

QPixmap TdmResources::GetButtonBitmap(int32_t AIndex, int32_t ASize) const
{
    try {
        // A size of zero has to stop here, since RenderResourcePicture would take it as a request
        // for the artwork's own size. A too high index fails later, when its file is not found.
        if (AIndex < 0 || ASize <= 0)
            return {};
        const qreal Ratio = GetScreenScale();
        return ToPixmap(
            RenderResourcePicture(PicturePath(QStringLiteral("buttons"), QStringLiteral("img_%1").arg(AIndex)),
                                  QSize(ASize, ASize), Ratio),
            Ratio);
    } catch (...) {
        return {};
    }
}

QIcon TdmResources::ButtonImage(int32_t AIndex) const
{
    static const char* const Names[] = {"disks",   "thumbnails", "large_icons", "medium_icons",    "list",
                                        "details", "tiles",      "filter",      "filter_selected", "sort",
                                        "help",    "content",    "feedback",    "community"};
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(std::size(Names)))
        return {};
    const QString Path = QStringLiteral(":/mainbuttons/%1.svg").arg(QLatin1String(Names[AIndex]));
    QIcon Icon;
    for (const int Size : {16, 32, 48, 256}) {
        // Ratio 1.0 makes each pixmap exactly Size pixels, from which QIcon picks the best fit.
        const QImage Image = RenderResourcePicture(Path, QSize(Size, Size), 1.0);
        if (!Image.isNull())
            Icon.addPixmap(QPixmap::fromImage(Image));
    }
    return Icon;
}
