/*
 * Drives the preview widgets through their public accessors, first one by one with made-up data
 * and then together over a real FAT image. The modal windows block their caller, so those tests
 * queue their checks on a timer before they open the window. The volume test runs the whole path:
 * mount and analyse the image, find files by name, bind the services, create a pane and wait for
 * each preview to arrive. It changes global state (the drive and file lists, the icon cache, the
 * bound services), so its closing steps must run in their order.
 */
#include "uPreviewFrame.h"

#include "ATBinHex.h"
#include "UiTestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uComboBox.h"
#include "uEngineServices.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uMemo.h"
#include "uPreview.h"
#include "uPreviewGeneral.h"
#include "uPreviewHex.h"
#include "uPreviewHtmlView.h"
#include "uPreviewPasswordDialog.h"
#include "uPreviewText.h"
#include "uServices.h"
#include "uSystemIcons.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <filesystem>

namespace {

// Adds to the base fixture the helpers that mount an image, look up a file and save a picture of a
// widget.
class PreviewFrameTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // Set after the base SetUp, so nothing done there can overwrite it before a test starts an
        // analysis.
        ContinueAnalyse = true;
    }
    // The FAT volume of the image, analysed.
    static int32_t AnalyseImage(const std::filesystem::path& AImage)
    {
        // A negative result means the mount failed. The value is used for that check alone; the
        // drive number returned below is an index into Drives->List.
        const int32_t Mounted = ::Drives->Mount(AImage.string(), false);
        if (Mounted < 0)
            return -1;
        // The first FAT16 entry wins, so the helper counts on the image's volume being the first
        // of that kind in the list.
        for (int32_t I = 0; I < ::Drives->Count(); ++I)
            if (::Drives->List[size_t(I)].FileSystem == fsFAT16) {
                ::General->AnalyseSystem(I);
                return I;
            }
        return -1;
    }
    // Returns the index into Files->List that the preview calls take, or -1 when nothing matches.
    // Deleted entries and folders are passed over, so a deleted file of the same name cannot be
    // picked. Case is ignored, and of several matches in different folders the first is returned.
    static int32_t FindFile(int32_t ADrive, const std::string& AName)
    {
        for (size_t I = 0; I < ::Files->List.size(); ++I) {
            const TFileInfo& Info = ::Files->List[I].FileInfo;
            if (Info.aDriveNumber == ADrive && !Info.blnDeleted && !Info.blnFolder &&
                QString::fromStdString(Info.strName).compare(QString::fromStdString(AName), Qt::CaseInsensitive) == 0)
                return int32_t(I);
        }
        return -1;
    }
    // Writes preview-<name>.png below the build directory and replaces a file of that name. The
    // directory may already exist: create_directories does not treat that as an error.
    static void SaveScreenshot(QWidget& AWidget, const std::string& AName)
    {
        const std::filesystem::path Dir = BuildDir() / "screenshots";
        std::filesystem::create_directories(Dir);
        const QImage Image = AWidget.grab().toImage();
        EXPECT_FALSE(Image.isNull());
        EXPECT_TRUE(Image.save(QString::fromStdString((Dir / ("preview-" + AName + ".png")).string())));
    }
};

} // namespace

TEST_F(PreviewFrameTest, TheTextFrameDecodesItsKeptBytesAgain)
{
    TfrmPreviewText Frame;
    TPreviewData Data;
    const std::u16string Text = u"Gr\u00fc\u00dfe";
    // FF FE is the UTF-16 byte order mark for little-endian text. With the five characters that
    // follow, the data is 2 + 5 * 2 = 12 bytes long.
    Data.Data = {0xFF, 0xFE};
    for (const char16_t C : Text) {
        // The low byte goes first: U+00FC becomes FC 00.
        Data.Data.push_back(uint8_t(C & 0xFF));
        Data.Data.push_back(uint8_t(C >> 8));
    }
    Data.TextEncoding = vEncUnicodeLE;
    Frame.Preview(-1, &Data);
    // The text has five characters, not six, so the byte order mark must not show up as one.
    EXPECT_EQ(Frame.Memo()->toPlainText(), QString::fromUtf16(Text.data(), qsizetype(Text.size())));
    EXPECT_EQ(Frame.EncodingBox()->currentData().toInt(), int(vEncUnicodeLE));
    // Emptying the caller's bytes makes the next decoding fail unless the frame kept its own.
    Data.Data.clear();
    // Another encoding decodes the frame's own copy of the bytes.
    const int Ansi = Frame.EncodingBox()->findData(int(vEncANSI));
    // findData gives -1 for a missing entry, and setting that index would clear the choice instead
    // of changing the encoding.
    ASSERT_GE(Ansi, 0);
    Frame.EncodingBox()->setCurrentIndex(Ansi);
    // Read one byte at a time, the mark turns into the two characters FF and FE, followed by 47,
    // the letter G. The check stops there because the next byte is the zero high half of G.
    EXPECT_TRUE(Frame.Memo()->toPlainText().startsWith(QStringLiteral("\u00ff\u00feG")));
    EXPECT_FALSE(Frame.FirstClusterAction()->isVisible());
    // Separator rows cannot be chosen.
    bool HasSeparator = false;
    for (int I = 0; I < Frame.EncodingBox()->count(); ++I)
        HasSeparator = HasSeparator || Frame.EncodingBox()->IsUnselectedItem(I);
    EXPECT_TRUE(HasSeparator);
}

TEST_F(PreviewFrameTest, CopyAllValuesJoinsRowsWithCrLf)
{
    TfrmPreviewDetails Details;
    TDetails Value(2);
    Value[0].Caption = "First";
    // The middle row holds single spaces, not empty strings, and still has to count as blank.
    Value[0].Items = {{"Width", "640"}, {" ", " "}, {"Height", "480"}};
    Value[1].Caption = "Second";
    Value[1].Items = {{"Empty", ""}};
    Details.PreviewFile(-1, Value);
    // Three of the four rows appear, and neither "First" nor "Second" does.
    EXPECT_EQ(Details.CopyAllValuesText(), QStringLiteral("Width: 640\r\nHeight: 480\r\nEmpty:"));
    EXPECT_TRUE(Details.CopyAllValuesAction()->isEnabled());
    EXPECT_FALSE(Details.CopyValueAction()->isEnabled());
    // Rows count from 0 and the blank one keeps its number: Width is 0, the blank row 1 and Height
    // 2.
    Details.List()->SetSelectedItems({2});
    EXPECT_EQ(Details.CopyValueText(), QStringLiteral("Height = 480"));
    EXPECT_TRUE(Details.CopyValueAction()->isEnabled());
    Details.ClearPreview();
    EXPECT_FALSE(Details.isVisible());
    EXPECT_FALSE(Details.CopyAllValuesAction()->isEnabled());
}

TEST_F(PreviewFrameTest, TheFullScreenWindowOpensOnceAndEscCloses)
{
    // Lives on the stack, so it must outlast both calls that receive its address, and the window
    // must not delete it.
    TPreview Holder;
    int Opened = 0;
    // Looks for the shown window while its modal loop runs.
    QTimer Look;
    // The interval is short because the first ticks may come before the window is visible; the
    // handler then returns and tries again on the next one.
    Look.setInterval(1);
    QObject::connect(&Look, &QTimer::timeout, [&] {
        TfPreviewFullScreen* Window = PreviewFullScreen();
        // The count also guards against re-entry: once the window has been handled, later ticks do
        // nothing, even if one arrives while the handler is still running.
        if (Window == nullptr || !Window->isVisible() || Opened > 0)
            return;
        ++Opened;
        // A second request while it is open does nothing.
        ShowPreviewFullScreen(-1, nullptr, &Holder);
        EXPECT_EQ(PreviewFullScreen(), Window);
        EXPECT_EQ(Window->Header()->text(), QStringLiteral("Preview"));
        QTest::keyClick(Window, Qt::Key_Escape);
    });
    // Must start before the next call, which does not return until the window closes.
    Look.start();
    ShowPreviewFullScreen(-1, nullptr, &Holder);
    Look.stop();
    // Shows that the handler really ran; without this, a window that failed to open would skip the
    // checks inside it unnoticed.
    EXPECT_EQ(Opened, 1);
    EXPECT_EQ(PreviewFullScreen(), nullptr);
    EXPECT_FALSE(IsPreviewFullScreenVisible());
}

TEST_F(PreviewFrameTest, ThePasswordDialogNeedsTextAndKeepsItUntrimmed)
{
    std::string Password = "old";
    // Starts as true, so the false expected later can only come from the nested call.
    bool Second = true;
    // Queued before the dialog opens and run by the dialog's own event loop, while
    // ShowPreviewPasswordDialog below is still waiting.
    QTimer::singleShot(0, [&] {
        TfPreviewPasswordDialog* Dialog = PreviewPasswordDialog();
        ASSERT_NE(Dialog, nullptr);
        EXPECT_EQ(Dialog->Edit()->echoMode(), QLineEdit::Password);
        // The caller's "old" does not fill the edit: the button would be enabled if it did.
        EXPECT_FALSE(Dialog->OkButton()->isEnabled());
        QTest::keyClicks(Dialog->Edit(), QStringLiteral("x"));
        EXPECT_TRUE(Dialog->OkButton()->isEnabled());
        QTest::keyClick(Dialog->Edit(), Qt::Key_Backspace);
        EXPECT_FALSE(Dialog->OkButton()->isEnabled());
        std::string Other;
        // A request made while the dialog is open returns false at once and leaves the first
        // dialog running.
        Second = ShowPreviewPasswordDialog(Other);
        // The edit is empty again after the Backspace, so the result is exactly these seven
        // characters, outer spaces included.
        QTest::keyClicks(Dialog->Edit(), QStringLiteral("  a b  "));
        Dialog->OkButton()->click();
    });
    EXPECT_TRUE(ShowPreviewPasswordDialog(Password));
    EXPECT_FALSE(Second);
    EXPECT_EQ(Password, "  a b  ");
    QTimer::singleShot(0, [] { PreviewPasswordDialog()->CancelButton()->click(); });
    // Cancelling returns false and leaves the caller's string alone, so it still holds the
    // password from the first round.
    EXPECT_FALSE(ShowPreviewPasswordDialog(Password));
    EXPECT_EQ(Password, "  a b  ");
}

TEST_F(PreviewFrameTest, TheHtmlViewLoadsNothingItWasNotGiven)
{
    const TTempDir Temp;
    const QImage Picture(4, 4, QImage::Format_RGB32);
    const std::string Local = (Temp.Path() / "local.png").string();
    // The picture must really exist on disk; otherwise a view that does read local files would
    // pass as well.
    ASSERT_TRUE(Picture.save(QString::fromStdString(Local)));
    TPreviewHtmlView View;
    // Four kinds of source: a web address, an absolute file address, a relative name and a part of
    // the mail itself.
    View.SetHtml(QStringLiteral("<p>mail</p><img src=\"http://127.0.0.1:9/remote.png\"><img src=\"file://") +
                 QString::fromStdString(Local) + QStringLiteral("\"><img src=\"local.png\"><img src=\"cid:part1\">"));
    View.resize(200, 200);
    // Drawing the widget forces the layout of the document, which is when its images are asked
    // for.
    View.grab();
    const QStringList Wanted = {QStringLiteral("http://127.0.0.1:9/remote.png"),
                                QStringLiteral("file://") + QString::fromStdString(Local), QStringLiteral("local.png"),
                                QStringLiteral("cid:part1")};
    for (const QString& Name : Wanted)
        EXPECT_TRUE(View.Asked.contains(QUrl(Name))) << Name.toStdString();
    // Asking the document for a resource asks the view again, which adds to its list: go over a copy.
    const auto Asked = View.Asked;
    for (const QUrl& Url : Asked) {
        SCOPED_TRACE(Url.toString().toStdString());
        // An invalid resource means that the view noted the request but supplied no data for it.
        EXPECT_FALSE(View.document()->resource(QTextDocument::ImageResource, Url).isValid());
    }
    // A picture the caller gives is shown.
    QByteArray Png;
    {
        QBuffer Buffer(&Png);
        Buffer.open(QIODevice::WriteOnly);
        Picture.save(&Buffer, "PNG");
    }
    // The key is the address text as it stands in the markup, with the cid: prefix.
    View.Resources.insert(QStringLiteral("cid:part1"), Png);
    EXPECT_TRUE(View.loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("cid:part1"))).isValid());
}

// A link in recovered markup never moves the view: the click goes to the opener, which hands
// only web and mail addresses on.
TEST_F(PreviewFrameTest, TheHtmlViewHandsLinksToTheOpener)
{
    TPreviewHtmlView View;
    std::vector<std::string> Opened;
    // Records each address instead of opening it, so the test starts no browser.
    View.OnOpenURL = [&Opened](const std::string& AURL) { Opened.push_back(AURL); };
    View.SetHtml(QStringLiteral("<p>mail</p><a href=\"http://example.invalid/a\">web</a>"));
    const QString Shown = View.toPlainText();
    const char* const Links[] = {"http://example.invalid/a", "file:///etc/passwd", "javascript:alert(1)"};
    // Emitting the signal stands in for a click and lets the test send addresses that the shown
    // markup does not contain.
    for (const char* Link : Links)
        emit View.anchorClicked(QUrl(QString::fromLatin1(Link)));
    // The view passes on all three addresses unfiltered and in order. Telling them apart is the
    // job of IsOpenableURL, so an opener has to ask it first.
    EXPECT_EQ(Opened, std::vector<std::string>(std::begin(Links), std::end(Links)));
    EXPECT_EQ(View.toPlainText(), Shown);
    EXPECT_TRUE(IsOpenableURL(Opened[0]));
    EXPECT_FALSE(IsOpenableURL(Opened[1]));
    EXPECT_FALSE(IsOpenableURL(Opened[2]));
}

// Over the program's own binding and a FAT volume made by mkfs.fat and mtools: the pane shows a
// found text file as text and a picture (no picture module yet) whose bytes are no text as bytes, and a thumbnail lands
// in the file's entry.
TEST_F(PreviewFrameTest, ThePaneShowsFilesOfARealVolume)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "fat16");
    VELMORA_NEED_TOOL("mtype");
    // An icon cache over the installed Adwaita theme (an offscreen session names no theme).
    SystemIcons = new TSystemIcons(
        nullptr, false,
        std::make_unique<TSystemIconsOS>(QStringList{QStringLiteral("/usr/share/icons")}, QStringLiteral("Adwaita")));
    // The cache is prepared before it is set as the icon lookup, so no icon is requested from an
    // unprepared one.
    SystemIcons->PrepareInfo();
    SetIconLookup(SystemIcons);
    std::string Expected;
    // Reads the same file by other means: mtype copies it out of the image, od prints its first
    // 70000 bytes in hex, and tr removes the spaces and line breaks. The result is comparable
    // digit by digit with what the hex view returns.
    ASSERT_EQ(
        RunCommand("mtype -i '" + Image.string() + "' ::PHOTOS/IMG0001.JPG | od -An -tx1 -v -N 70000 | tr -d ' \\n'",
                   &Expected),
        0);
    const int32_t Drive = AnalyseImage(Image);
    ASSERT_GE(Drive, 0);
    const int32_t Text = FindFile(Drive, "lower.txt");
    const int32_t Binary = FindFile(Drive, "IMG0001.JPG");
    const int32_t Empty = FindFile(Drive, "empty.dat");
    ASSERT_GE(Text, 0);
    ASSERT_GE(Binary, 0);
    ASSERT_GE(Empty, 0);

    // Fills Services.Preview, so it must come before the pane is created.
    BindEngineServices();
    ASSERT_NE(Services.Preview, nullptr);
    QWidget Owner;
    Owner.resize(500, 600);
    // The pane is declared after its owner widget, so it is destroyed first even if the test ends
    // early.
    std::unique_ptr<TPreviewPane> Pane = Services.Preview->CreatePreviewPane(&Owner);
    ASSERT_NE(Pane, nullptr);
    auto* Frame = qobject_cast<TfrmPreview*>(Pane->Widget());
    ASSERT_NE(Frame, nullptr);
    Frame->resize(500, 600);
    Owner.show();
    TfrmPreviewGeneral* Host = Frame->Host();

    Pane->PreviewFile(Text, false);
    // The preview arrives after the call has returned, so the type is waited for rather than
    // checked at once.
    ASSERT_TRUE(WaitUntil([Host] { return Host->PreviewType() == ptText; }));
    EXPECT_EQ(Host->TextFrame()->Memo()->toPlainText(), QStringLiteral("x\n"));
    EXPECT_TRUE(Frame->FullScreenAction()->isVisible());
    EXPECT_TRUE(WaitUntil([Frame] { return Frame->DetailsAction()->isVisible(); }));
    SaveScreenshot(*Frame, "text");

    Pane->PreviewFile(Binary, false);
    ASSERT_TRUE(WaitUntil([Host] { return Host->PreviewType() == ptHex; }));
    TfrmPreviewHex* Hex = Host->HexFrame();
    EXPECT_TRUE(Hex->GoToAction()->isEnabled());
    // Unbound disk tools: no first-cluster command.
    EXPECT_FALSE(Hex->FirstClusterAction()->isVisible());
    // The view's reads come from the file's bytes through one window read at a time.
    std::vector<uint8_t> Buffer(70000);
    std::string Seen;
    int32_t First = 0;
    // Reads one byte to load the first window, so that the count taken next already includes that
    // read.
    ASSERT_TRUE(Hex->ReadFileBuffer(0, Buffer.data(), 1, First));
    const int64_t Before = Hex->DriveReads();
    for (int64_t Position = 0; Position < 70000; Position += 1000) {
        int32_t Read = 0;
        ASSERT_TRUE(Hex->ReadFileBuffer(Position, Buffer.data(), 1000, Read));
        ASSERT_EQ(Read, 1000);
        // Lower case and no separators, to match the output of od and tr.
        static const char Digits[] = "0123456789abcdef";
        for (int I = 0; I < 1000; ++I) {
            // The high half comes first: the byte D8 adds "d8".
            Seen += Digits[Buffer[size_t(I)] >> 4];
            Seen += Digits[Buffer[size_t(I)] & 15];
        }
    }
    // 70 reads from the first window on: the second window is read once, the first not again.
    EXPECT_EQ(Hex->DriveReads() - Before, 1);
    EXPECT_EQ(Seen, Expected);
    SaveScreenshot(*Frame, "hex");

    Pane->PreviewFile(Empty, false);
    ASSERT_TRUE(WaitUntil([Host] { return Host->PreviewType() == ptIcon; }));
    // The file's icon, at most 128 pixels a side; an index outside the list shows the deleted-file
    // icon.
    const auto IconShown = [Host] {
        const QPixmap Picture = Host->IconFrame()->Image()->pixmap();
        // Measured in device-independent pixels, so a high-density screen with a larger pixmap
        // still passes.
        return !Picture.isNull() && Picture.deviceIndependentSize().width() <= 128;
    };
    EXPECT_TRUE(WaitUntil(IconShown));
    SaveScreenshot(*Frame, "icon");
    Host->IconFrame()->Preview(-1);
    EXPECT_TRUE(WaitUntil(IconShown));
    // Sent straight to the hex frame, since the host chose the icon for this file. With no bytes
    // there is nowhere to go and nothing to decode, so both controls are off.
    Host->HexFrame()->Preview(Empty);
    EXPECT_FALSE(Host->HexFrame()->GoToAction()->isEnabled());
    EXPECT_FALSE(Host->HexFrame()->EncodingBox()->isEnabled());

    Services.Preview->AddThumbnails({Text}, false);
    // A reference into the global list: it sees the result arrive, but would dangle if the list
    // grew during the wait.
    const TThumbnail& Thumbnail = ::Files->List[size_t(Text)].FileInfo.Thumbnail;
    ASSERT_TRUE(WaitUntil([&Thumbnail] { return Thumbnail.Received; }));
    EXPECT_FALSE(Thumbnail.Broken);
    // Asserted rather than expected, because the next line reads through it.
    ASSERT_TRUE(Thumbnail.Image);
    EXPECT_GT(Thumbnail.Image->Width, 0);

    Pane->ClearPreview();
    EXPECT_EQ(Host->PreviewType(), ptNone);
    EXPECT_FALSE(Frame->FullScreenAction()->isVisible());
    // The pane goes before the services that created it are unbound.
    Pane.reset();
    UnbindEngineServices();
    // The lookup is cleared before the cache is deleted, so it cannot be left pointing at freed
    // memory.
    SetIconLookup(nullptr);
    delete SystemIcons;
    SystemIcons = nullptr;
}
