/*
 * Checks the picture resources through dmResources and the static name functions of TdmResources.
 * Each enum member is drawn and compared with its expected size, then one picture is drawn again
 * at double screen scale. The other tests look at how members map to lists and at requests that
 * must end in a null pixmap. The pictures are really rendered, so a missing or empty artwork file
 * fails here as well.
 */
#include "uResources.h"

#include "UiTestSupport.h"
#include "uInterfaceFunc.h"

namespace {

class ResourcesTest : public TUiTest
{};

} // namespace

TEST_F(ResourcesTest, EveryPictureHasItsSize)
{
    struct TCase
    {
        TdmResources::TBitmapName Name;
        QSize Size;
    };
    const TCase Cases[] = {
        {TdmResources::bnAbout, QSize(372, 160)},    {TdmResources::bnCommunity, QSize(372, 220)},
        {TdmResources::bnIcon, QSize(256, 256)},     {TdmResources::bnMaster, QSize(165, 380)},
        {TdmResources::bnMasterIcon, QSize(48, 48)}, {TdmResources::bnRaidBox, QSize(128, 128)},
        {TdmResources::bnRaidIcon, QSize(48, 48)},   {TdmResources::bnRaidWelcome, QSize(872, 510)},
        {TdmResources::bnRecovery, QSize(165, 300)}, {TdmResources::bnSplash, QSize(604, 324)},
        {TdmResources::bnWhere, QSize(480, 150)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(TdmResources::PictureName(Case.Name).toStdString());
        const QPixmap Picture = dmResources.GetBitmap(Case.Name);
        ASSERT_FALSE(Picture.isNull());
        // QPixmap::size counts device pixels, so these sizes hold at a screen scale of 1.
        EXPECT_EQ(Picture.size(), Case.Size);
        // Drawn, not empty: the middle of every picture is covered.
        EXPECT_GT(Picture.toImage().pixelColor(Case.Size.width() / 2, Case.Size.height() / 2).alpha(), 0);
    }
}

TEST_F(ResourcesTest, PicturesAreDrawnSharpForTheScreen)
{
    SetScreenScale(2);
    const QPixmap Splash = dmResources.GetBitmap(TdmResources::bnSplash);
    // Twice 604 by 324 pixels are drawn, while the layout size below stays the same.
    EXPECT_EQ(Splash.size(), QSize(1208, 648));
    EXPECT_EQ(Splash.deviceIndependentSize(), QSizeF(604, 324));
    SetScreenScale(0);
}

TEST_F(ResourcesTest, MasterComesFromTheProductList)
{
    EXPECT_EQ(TdmResources::ListOf(TdmResources::bnMaster), QStringLiteral("raid"));
    EXPECT_EQ(TdmResources::ListOf(TdmResources::bnMasterIcon), QStringLiteral("general"));
    const QImage Product = dmResources.GetBitmap(TdmResources::bnMaster).toImage();
    EXPECT_EQ(Product, dmResources.BitmapItemByName(QStringLiteral("raid"), QStringLiteral("master")).toImage());
    EXPECT_NE(Product, dmResources.BitmapItemByName(QStringLiteral("general"), QStringLiteral("master")).toImage());
}

TEST_F(ResourcesTest, MissingPicturesAreNull)
{
    EXPECT_TRUE(dmResources.BitmapItemByName(QStringLiteral("raid"), QStringLiteral("nothing")).isNull());
    // PictureName does yield "splash", but ListOf places it in "raid", so the lists must not fall
    // back on each other.
    EXPECT_TRUE(dmResources.BitmapItemByName(QStringLiteral("general"), QStringLiteral("splash")).isNull());
    // 42 lies beyond bnWhere, the last member, and so gets an empty name.
    EXPECT_TRUE(dmResources.GetBitmap(static_cast<TdmResources::TBitmapName>(42)).isNull());
    for (int32_t Index = 0; Index < 10; ++Index) {
        SCOPED_TRACE(Index);
        EXPECT_EQ(dmResources.GetButtonBitmap(Index, 24).size(), QSize(24, 24));
    }
    // Index 10 passes the range check and fails for want of a file, while -1 is refused by the
    // check itself.
    EXPECT_TRUE(dmResources.GetButtonBitmap(10, 24).isNull());
    EXPECT_TRUE(dmResources.GetButtonBitmap(-1, 24).isNull());
}
