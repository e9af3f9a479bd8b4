/*
 * Checks the icon cache against a small icon theme written to a temporary folder. The fixture
 * writes the basic icons before each test. A test then usually builds its own cache on a bridge to
 * that folder, asks for image indexes and reads single pixels back. A cache with a worker answers
 * first with a placeholder, so tests of theme pictures wait for the fetch to finish, while a cache
 * without one can be checked straight away. The last test goes through the program-wide caches
 * instead.
 */
#include "uSystemIcons.h"

#include "UiTestSupport.h"
#include "uInterfaceFunc.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QPainter>
#include <QTimer>

#include <random>
#include <thread>

namespace {

// An icon theme made for the test: each icon a square of one colour per size, so that a picture
// tells which file of the theme it came from.
class TTestTheme
{
public:
    TTestTheme() : FRoot(QString::fromStdString(FDir.Path().string()))
    {
        const QString Theme = FRoot + QStringLiteral("/VelmoraTest");
        QDir().mkpath(Theme);
        QFile Index(Theme + QStringLiteral("/index.theme"));
        if (Index.open(QIODevice::WriteOnly)) {
            // The folder list and the sections grow side by side because the list must be complete
            // before the first section starts. Size 16 adds "16x16/mimetypes," to the list and a
            // section of that name with Size=16.
            QByteArray Text = "[Icon Theme]\nName=VelmoraTest\nDirectories=";
            QByteArray Sections;
            for (const int Size : {16, 32, 48, 256}) {
                const QByteArray Folder = QByteArray::number(Size) + "x" + QByteArray::number(Size) + "/mimetypes";
                Text += Folder + ",";
                Sections += "\n[" + Folder + "]\nSize=" + QByteArray::number(Size) + "\nType=Fixed\n";
            }
            Index.write(Text + "\n" + Sections);
        }
    }

    // Colours of the sizes 16, 32, 48, 256; a size without colour has no file.
    void AddIcon(const QString& AName, const std::array<QRgb, 4>& AColors)
    {
        for (size_t I = 0; I < cIconSizes.size(); ++I) {
            // Colour 0 is fully transparent black, which no test icon uses, so it can stand for a
            // missing size.
            if (AColors[I] == 0)
                continue;
            const int Size = cIconSizes[I];
            const QString Folder = FRoot + QStringLiteral("/VelmoraTest/%1x%1/mimetypes").arg(Size);
            QDir().mkpath(Folder);
            QImage Image(Size, Size, QImage::Format_ARGB32);
            Image.fill(QColor::fromRgba(AColors[I]));
            Image.save(Folder + QLatin1Char('/') + AName + QStringLiteral(".png"));
        }
    }

    std::unique_ptr<TSystemIconsOS> Bridge() const
    {
        // Naming both the folder and the theme keeps the desktop's own icons out of the results.
        // Each call makes a new bridge, which the cache it is given to then owns.
        return std::make_unique<TSystemIconsOS>(QStringList{FRoot}, QStringLiteral("VelmoraTest"));
    }

private:
    // Must stay declared before FRoot: members are initialised in this order, and FRoot is read
    // from the path of this folder.
    TTempDir FDir;
    QString FRoot;
};

// Four different reds, so a test can tell which size was picked and not only which icon. All are
// opaque, so pixels can be compared exactly.
constexpr QRgb cPdf16 = 0xFFA00000, cPdf32 = 0xFFB00000, cPdf48 = 0xFFC00000, cPdf256 = 0xFFD00000;
constexpr QRgb cDocument = 0xFF00A000;
constexpr QRgb cGeneric = 0xFF808080;

QRgb Center(const QPixmap& APicture)
{
    // The point lies in the upper right quarter, not in the middle: (36, 12) in a 48 pixel
    // picture. That keeps it clear of the deleted sign in the lower left corner.
    return APicture.toImage().pixel(APicture.width() * 3 / 4, APicture.height() / 4);
}

class IconsTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        Theme.AddIcon(QStringLiteral("application-pdf"), {cPdf16, cPdf32, cPdf48, cPdf256});
        // The document icon has no 256 pixel file, which the scale 4 test depends on.
        Theme.AddIcon(QStringLiteral("x-office-document"), {cDocument, cDocument, cDocument, 0});
        Theme.AddIcon(QStringLiteral("application-x-generic"), {cGeneric, cGeneric, cGeneric, cGeneric});
    }

    bool WaitForWorker(TSystemIcons& AIcons)
    {
        const bool Idle = WaitUntil([&] { return !AIcons.IsFetching(); }, 10000);
        // One more pass over the event queue after the cache goes idle, so that anything still
        // posted to this thread is handled before the caller looks at the pictures. The result is
        // False when the 10 seconds ran out.
        QCoreApplication::processEvents();
        return Idle;
    }

    // Belongs to the fixture, so the theme folder outlives the caches, which are locals of the
    // test bodies and may have a worker reading from it.
    TTestTheme Theme;
};

} // namespace

TEST_F(IconsTest, ExtensionsShareAnEntryWhateverTheirCase)
{
    TSystemIcons Icons(nullptr, true, Theme.Bridge());
    const int32_t BuiltIn = Icons.Count();
    const int32_t Upper = Icons.GetFileIcon("REPORT.PDF", false);
    const int32_t Lower = Icons.GetFileIcon("notes.pdf", false);
    EXPECT_EQ(Upper, Lower);
    // Indexes count from 0, so the first image added gets the index that equals the old count.
    EXPECT_EQ(Upper, BuiltIn) << "a new image";
    EXPECT_EQ(Icons.Count(), BuiltIn + 1);
    ASSERT_TRUE(WaitForWorker(Icons));
    EXPECT_EQ(Center(Icons.GetScaleBitmap(Upper, 3)), cPdf48) << "the theme's icon replaced the placeholder";
    EXPECT_EQ(Icons.GetFileIcon("x.Pdf", false), Upper);
    // The third spelling was answered from the cache and queued nothing.
    EXPECT_EQ(Icons.WaitingCount(), 0u);
}

TEST_F(IconsTest, PlaceholderShowsTheStandardPictureUntilTheIconArrives)
{
    TSystemIcons Icons(nullptr, false, Theme.Bridge());
    const QImage File = Icons.GetScaleBitmap(StandardIcons.FileNormal, 2).toImage();
    // Without a worker the icon is fetched at once.
    const int32_t Pdf = Icons.GetFileIcon("a.pdf", false);
    EXPECT_EQ(Center(Icons.GetScaleBitmap(Pdf, 2)), cPdf32);
    // An extension the theme has no icon for keeps the standard picture.
    TSystemIcons Empty(
        nullptr, false,
        std::make_unique<TSystemIconsOS>(QStringList{QStringLiteral("/nonexistent")}, QStringLiteral("none")));
    const int32_t Unknown = Empty.GetFileIcon("a.pdf", false);
    // Compares pictures and not indexes, because the two come from different caches. It relies on
    // both lists starting with the same built-in file picture.
    EXPECT_EQ(Empty.GetScaleBitmap(Unknown, 2).toImage(), File);
}

TEST_F(IconsTest, NamesWithoutExtensionGetTheStandardFilePicture)
{
    TSystemIcons Icons(nullptr, true, Theme.Bridge());
    const int32_t Count = Icons.Count();
    struct TCase
    {
        const char* Name;
        bool Deleted;
        int32_t TStandardIcons::*Expected;
    };
    // In "dir.d/README" the only dot belongs to the folder, so it must not be taken for the start
    // of an extension.
    const TCase Cases[] = {
        {"README", false, &TStandardIcons::FileNormal},
        {"README", true, &TStandardIcons::FileDeleted},
        {"dir.d/README", false, &TStandardIcons::FileNormal},
        {"", false, &TStandardIcons::FileNormal},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Icons.GetFileIcon(Case.Name, Case.Deleted), StandardIcons.*Case.Expected);
    }
    EXPECT_EQ(Icons.Count(), Count) << "nothing is added";
    EXPECT_TRUE(Icons.Conformities().empty());
}

TEST_F(IconsTest, DeletedLookCarriesTheDeletedSignAtEverySize)
{
    TSystemIcons Icons(nullptr, true, Theme.Bridge());
    const int32_t Normal = Icons.GetFileIcon("a.pdf", false);
    const int32_t Deleted = Icons.GetFileIcon("a.pdf", true);
    EXPECT_NE(Normal, Deleted);
    ASSERT_TRUE(WaitForWorker(Icons));
    const QRgb Colors[] = {cPdf16, cPdf32, cPdf48, cPdf256};
    for (int32_t Scale = 1; Scale <= 4; ++Scale) {
        SCOPED_TRACE(Scale);
        const QImage Plain = Icons.GetScaleBitmap(Normal, Scale).toImage();
        const QImage Marked = Icons.GetScaleBitmap(Deleted, Scale).toImage();
        // The sign's position is worked out from the plain picture and used on both, so their
        // sizes have to agree first.
        ASSERT_EQ(Plain.size(), Marked.size());
        const int Size = Plain.width();
        // The sign sits in the lower left corner; the rest of the picture is the theme's.
        const QPoint Sign(Size / 4, Size * 7 / 12);
        EXPECT_EQ(Plain.pixel(Sign), Colors[Scale - 1]);
        const QColor Mark = Marked.pixelColor(Sign);
        EXPECT_GT(Mark.red(), 200);
        EXPECT_LT(Mark.green(), 90) << "red sign";
        EXPECT_EQ(Marked.pixel(Size * 3 / 4, Size / 4), Colors[Scale - 1]);
    }
}

TEST_F(IconsTest, BitmapSizeFollowsTheDisplaySize)
{
    TSystemIcons Icons(nullptr, false, Theme.Bridge());
    const int32_t Pdf = Icons.GetFileIcon("a.pdf", false);
    struct TCase
    {
        float Size;
        float ScreenScale;
        int32_t Index;
        int Pixels;
    };
    // The smallest bitmap not below the wanted size is chosen, hence the pairs around each limit:
    // 16 and 17, 32 and 33, 48 and 49. On a screen scaled by 1.5 the padlock needs 16 * 1.5 = 24
    // pixels and so gets the 32 pixel bitmap.
    const TCase Cases[] = {
        {16, 1, Pdf, 16},
        {17, 1, Pdf, 32},
        {20, 1, Pdf, 32},
        {32, 1, Pdf, 32},
        {33, 1, Pdf, 48},
        {48, 1, Pdf, 48},
        {49, 1, Pdf, 256},
        {16, 1.5, Pdf, 16}, // only the four built-in pictures follow the screen
        {16, 1.5, StandardIcons.Padlock, 32},
        {16, 1, StandardIcons.Padlock, 16},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Size << " at " << Case.ScreenScale << " for " << Case.Index);
        SetScreenScale(Case.ScreenScale);
        EXPECT_EQ(Icons.GetBitmap(Case.Index, Case.Size).width(), Case.Pixels);
    }
    SetScreenScale(0);
    // Valid indexes end at Count() - 1, so this is the first one past the list.
    EXPECT_TRUE(Icons.GetBitmap(Icons.Count(), 16).isNull());
    EXPECT_TRUE(Icons.GetBitmap(-1, 16).isNull());
    EXPECT_EQ(Icons.GetAdditionalBitmap(0).size(), QSize(110, 110));
}

TEST_F(IconsTest, ThemeWithoutALargePictureShowsThe48PixelOneAtScale4)
{
    TSystemIcons Icons(nullptr, false, Theme.Bridge());
    // An OpenDocument text: the theme has only its generic document icon, up to 48 pixels.
    const int32_t Document = Icons.GetFileIcon("letter.odt", false);
    const QPixmap Large = Icons.GetScaleBitmap(Document, 4);
    // The 48 pixel picture comes back in its own size and is not stretched to 256.
    EXPECT_EQ(Large.size(), QSize(48, 48));
    EXPECT_EQ(Center(Large), cDocument);
    EXPECT_EQ(Icons.GetScaleBitmap(Icons.GetFileIcon("a.pdf", false), 4).size(), QSize(256, 256));
}

TEST_F(IconsTest, TypesWithOneThemeIconShareOneImage)
{
    // Fetching at once matters here: the document icon is already recorded when the second
    // extension is asked for. With a worker it could still be waiting, and the second type could
    // get an image of its own.
    TSystemIcons Icons(nullptr, false, Theme.Bridge());
    const int32_t Text = Icons.GetFileIcon("a.odt", false);
    const int32_t Count = Icons.Count();
    const int32_t Word = Icons.GetFileIcon("b.doc", false);
    EXPECT_EQ(Word, Text) << "both show the theme's document icon";
    EXPECT_EQ(Icons.Count(), Count);
    EXPECT_NE(Icons.GetFileIcon("b.doc", true), Text) << "the deleted look is an image of its own";
}

TEST_F(IconsTest, StandardPicturesComeFromTheThemeWhereItHasThem)
{
    Theme.AddIcon(QStringLiteral("folder"), {0xFF0000C0, 0xFF0000C0, 0xFF0000C0, 0xFF0000C0});
    TSystemIcons Icons(nullptr, true, Theme.Bridge());
    // Taken before PrepareInfo brings in the theme's pictures, to be compared with the padlock
    // afterwards.
    const QImage Padlock = Icons.GetScaleBitmap(2, 3).toImage();
    Icons.PrepareInfo();
    ASSERT_TRUE(WaitForWorker(Icons));
    EXPECT_EQ(StandardIcons.FolderNormal, 11);
    EXPECT_EQ(Center(Icons.GetScaleBitmap(StandardIcons.FolderNormal, 3)), 0xFF0000C0u);
    EXPECT_EQ(Center(Icons.GetScaleBitmap(StandardIcons.FileNormal, 3)), cGeneric);
    EXPECT_EQ(StandardIcons.DiskMounted, StandardIcons.DiskNormal);
    EXPECT_EQ(Icons.GetScaleBitmap(StandardIcons.Padlock, 3).toImage(), Padlock) << "built-in pictures stay";
    // The deep-analysis picture: the folder with the magnifier over its lower right part.
    EXPECT_EQ(Icons.GetScaleBitmap(StandardIcons.DeepAnalyse, 3).toImage().pixel(4, 4), 0xFF0000C0u);
    EXPECT_EQ(AudioImageIndex, 0);
    // A folder looked up by its path shares the theme's folder image.
    EXPECT_EQ(Icons.GetFolderIconByFullPath(QDir::tempPath().toStdString(), false), StandardIcons.FolderNormal);
    EXPECT_EQ(Icons.GetStandardIcon(static_cast<TIconType>(9), false), -1);
}

// Icons queued while the worker is about to end must still be fetched: a fresh worker takes
// them over.
TEST_F(IconsTest, IconsQueuedWhileTheWorkerEndsAreFetched)
{
    const QMimeDatabase Database;
    std::vector<std::string> Extensions;
    for (const char* Extension :
         {"png", "jpg", "gif", "bmp", "txt", "html", "xml",  "json", "zip", "tar", "mp3", "wav", "ogg", "mp4", "avi",
          "ps",  "rtf", "csv", "sh",  "py",  "c",    "java", "js",   "css", "svg", "iso", "deb", "rpm", "ttf", "eml"}) {
        // The icon name is taken from the MIME database of the machine, so the theme gets a file
        // under whatever name is used there. Matching by extension needs no real file. Types that
        // share an icon name just write the same colour again.
        const QString Icon =
            Database.mimeTypeForFile(QStringLiteral("x.") + QLatin1String(Extension), QMimeDatabase::MatchExtension)
                .iconName();
        Theme.AddIcon(Icon, {0xFF123456, 0xFF123456, 0xFF123456, 0xFF123456});
        Extensions.push_back(std::string(".") + Extension);
    }
    TSystemIcons Icons(nullptr, true, Theme.Bridge());
    // A fixed seed gives the same series of pauses in every run.
    std::mt19937 Random(12345);
    for (const std::string& Extension : Extensions) {
        SCOPED_TRACE(Extension);
        const int32_t Index = Icons.GetFileIcon("file" + Extension, false);
        // Each icon arrives, though the previous worker may have been just about to end when it
        // was queued.
        EXPECT_TRUE(WaitUntil([&] { return Center(Icons.GetScaleBitmap(Index, 1)) == 0xFF123456u; }));
        // Pauses of 0 to 1499 microseconds let the next request fall at varying moments around the
        // end of the worker, which has just delivered its only icon.
        std::this_thread::sleep_for(std::chrono::microseconds(Random() % 1500));
    }
    EXPECT_TRUE(WaitForWorker(Icons));
}

TEST_F(IconsTest, WorkerRefreshesTheViewsAndEnds)
{
    TSystemIcons Icons(nullptr, true, Theme.Bridge());
    int Refreshes = 0;
    Icons.OnRefreshNeeded = [&](TSystemIcons* ASender) {
        EXPECT_EQ(ASender, &Icons);
        ++Refreshes;
    };
    Icons.GetFileIcon("a.pdf", false);
    EXPECT_TRUE(Icons.tmrRefresh->isActive());
    ASSERT_TRUE(WaitForWorker(Icons));
    EXPECT_FALSE(Icons.tmrRefresh->isActive());
    // Only a lower bound, since the number of timer ticks depends on how long the fetch takes.
    EXPECT_GE(Refreshes, 1) << "one refresh when the worker ends";
}

TEST_F(IconsTest, MainCacheServesTheEngine)
{
    CreateSystemIcons();
    EXPECT_EQ(GetIconLookup(), SystemIcons);
    ASSERT_NE(SystemIconsSync, nullptr);
    EXPECT_GE(GetIconLookup()->GetStandardIcon(itFolder, false), 0);
    FreeSystemIcons();
    // The engine's lookup must be cleared along with the cache, or it would keep pointing to a
    // freed object.
    EXPECT_EQ(GetIconLookup(), nullptr);
    EXPECT_EQ(SystemIcons, nullptr);
}
