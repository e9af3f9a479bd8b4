// The program's large pictures (splash, about box, wizard pictures, toolbar buttons), drawn from
// the program's own vector artwork in its resources and handed out by name.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <cstdint>

class TdmResources
{
public:
    enum TBitmapName : uint8_t
    {
        bnAbout,
        bnCommunity,
        bnIcon,
        bnMaster,
        bnMasterIcon,
        bnRaidBox,
        bnRaidIcon,
        bnRaidWelcome,
        bnRecovery,
        bnSplash,
        bnWhere
    };

    // The picture at its own size (in device-independent pixels, drawn sharp for the screen's
    // scale), or a null picture when there is none of that name.
    QPixmap GetBitmap(TBitmapName AName) const;
    // A picture of an image list by its name: "raid" (the product's pictures), "general" or
    // "buttons"; a null picture when the list has none of that name.
    QPixmap BitmapItemByName(const QString& AList, const QString& AName) const;
    // The picture of a toolbar button kind ("img_0" .. "img_9") at a square size.
    QPixmap GetButtonBitmap(int32_t AIndex, int32_t ASize) const;
    // The 14 pictures of the main window's drop-down buttons and menus: 0 to 6 the views, 7
    // "Filter", 8 "Filter selected", 9 "Sort", 10 "Help", 11 "Content", 12 "Feedback", 13
    // "Community"; a null icon for another index.
    QIcon ButtonImage(int32_t AIndex) const;

    // The image list and picture name a member maps to.
    static QString ListOf(TBitmapName AName);
    static QString PictureName(TBitmapName AName);
};

extern TdmResources dmResources;

// Draws a picture of the resources at a size in device-independent pixels for a device pixel
// ratio (an empty size: the picture's own); a null image when it does not exist. Any thread.
QImage RenderResourcePicture(const QString& APath, const QSize& ASize, qreal ADevicePixelRatio);
