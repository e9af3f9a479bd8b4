/*
 * Exercises the interface helpers against real Qt widgets, windows and dialogs, mostly by
 * comparing a result or a painted pixel with a table of expected values. The message and folder
 * calls are modal and return only once their dialog is closed, so a test first arranges who will
 * answer (a list of answers or a timer) and then makes the call; the answer runs inside the
 * dialog's own event loop. Some of the state is application-wide: the interface hooks, the forced
 * cursor, the fixed screen scale, the native-dialog attribute and the mouse handler. A test that
 * changes the cursor, the scale or the attribute ends it again in its own body.
 */
#include "uInterfaceFunc.h"

#include "UiTestSupport.h"
#include "e_uLanguage.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>

namespace {

class InterfaceTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // Runs before each test body, because the expected message text and group captions below
        // are English literals.
        UseEnglishTexts();
    }
};

// Runs AAction on the next file dialog that opens.
void OnNextFileDialog(std::function<void(QFileDialog*)> AAction)
{
    // The timer has to outlive this function, since the dialog opens only later. It therefore has
    // no parent and deletes itself after its one use. Ticks that find no modal widget, or one that
    // is not a file dialog, do nothing and the polling goes on.
    auto* Timer = new QTimer;
    QObject::connect(Timer, &QTimer::timeout, [Timer, AAction] {
        if (auto* Dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            // Stopped before the action runs, so that an action which lets events through is not
            // started a second time on the same dialog. deleteLater, unlike delete, keeps the
            // timer and the lambda holding AAction alive until this callback has returned.
            Timer->stop();
            Timer->deleteLater();
            AAction(Dialog);
        }
    });
    Timer->start(20);
}

} // namespace

TEST_F(InterfaceTest, MessageReturnsTheButtonPressed)
{
    struct TCase
    {
        TMsgDlgButtons Buttons;
        bool PressOk;
        int32_t Expected;
    };
    const TCase Cases[] = {{mbOKCancel, true, 1}, {mbOKCancel, false, 2}, {mbOK, true, 1}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Expected);
        // Must exist before ShowMessage is called, because that call blocks until something
        // presses a button.
        TMessageAnswers Answers({Case.PressOk});
        EXPECT_EQ(ShowMessage("Do you want to stop?", mtConfirmation, Case.Buttons), Case.Expected);
        // Shows that the result came from a dialog: 2 is also what ShowMessage returns when it can
        // show none.
        EXPECT_EQ(Answers.Answered(), 1u);
    }
}

TEST_F(InterfaceTest, EngineMessagesReachTheDialog)
{
    // The answers are used up in order: OK for the first message gives 1, Cancel for the second
    // gives 2.
    TMessageAnswers Answers({true, false});
    EXPECT_EQ(ShowEngineMessage("Close the disk?", cDialogConfirmation, cButtonsOKCancel), 1);
    EXPECT_EQ(ShowEngineMessage("Close the disk?", cDialogConfirmation, cButtonsOKCancel), 2);
    EXPECT_EQ(Answers.Texts(), (std::vector<std::string>{"Close the disk?", "Close the disk?"}));
    // Without the hooks the engine has no dialog to reach, and its message falls back to the
    // Cancel result without using an answer.
    RemoveInterfaceHooks();
    EXPECT_EQ(ShowEngineMessage("Close the disk?", cDialogConfirmation, cButtonsOKCancel), 2) << "no dialog: Cancel";
}

TEST_F(InterfaceTest, MessageShowsTextAsWrittenWithTheKindsIcon)
{
    struct TCase
    {
        TMsgDlgType Type;
        QMessageBox::Icon Icon;
    };
    const TCase Cases[] = {{mtWarning, QMessageBox::Warning},
                           {mtError, QMessageBox::Critical},
                           {mtInformation, QMessageBox::Information},
                           {mtConfirmation, QMessageBox::Question}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Type);
        // The starting values differ from every expected one, so the checks after the call fail if
        // the timer never finds a message box.
        QMessageBox::Icon Shown = QMessageBox::NoIcon;
        Qt::TextFormat Format = Qt::AutoText;
        QString Text;
        int Buttons = 0;
        // Fires while ShowMessage is blocking, which is also why capturing the locals by reference
        // works. The properties are copied out here because the box is no longer at hand once the
        // call has returned.
        QTimer::singleShot(30, [&] {
            auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!Box)
                return;
            Shown = Box->icon();
            Format = Box->textFormat();
            Text = Box->text();
            Buttons = static_cast<int>(Box->buttons().size());
            // Closes the box; without the click ShowMessage would not return.
            Box->button(QMessageBox::Ok)->click();
        });
        // The tags must come through as plain characters, and the \r\n must arrive in the box as a
        // single \n.
        ShowMessage("File <b>a.txt</b>\r\nsecond line", Case.Type, mbOK);
        EXPECT_EQ(Shown, Case.Icon);
        EXPECT_EQ(Format, Qt::PlainText) << "names are never read as markup";
        EXPECT_EQ(Text, QStringLiteral("File <b>a.txt</b>\nsecond line"));
        EXPECT_EQ(Buttons, 1);
    }
}

TEST_F(InterfaceTest, EscapeOrClosingIsCancel)
{
    QTimer::singleShot(30, [] {
        if (QWidget* Box = QApplication::activeModalWidget())
            QTest::keyClick(Box, Qt::Key_Escape);
    });
    EXPECT_EQ(ShowMessage("Stop?", mtConfirmation, mbOKCancel), 2);
}

TEST_F(InterfaceTest, WrongSymbolsMessageListsTheNineCharacters)
{
    TMessageAnswers Answers({true});
    ShowWrongSymbolsMessage();
    // An assertion that ends the test, since the next line reads element 0.
    ASSERT_EQ(Answers.Texts().size(), 1u);
    EXPECT_EQ(Answers.Texts()[0], "A file name cannot contain any of the following characters:\n\\ / : * ? \" < > |");
}

TEST_F(InterfaceTest, ForcedCursorWinsUntilItEnds)
{
    QWidget Control;
    CursorService.SetCursor(&Control, crHandPoint);
    EXPECT_EQ(CursorService.GetCursor(&Control), crHandPoint);
    SetCursor(crHourGlass);
    EXPECT_EQ(GetCursor(), crHourGlass);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    // Asked for while the hourglass is forced: the request is remembered as the control's own
    // cursor but not shown, and it comes to light after the forcing ends.
    CursorService.SetCursor(&Control, crIBeam);
    EXPECT_EQ(CursorService.GetCursor(&Control), crHourGlass) << "a control asking for another cursor";
    // Qt keeps override cursors on a stack. A second forced cursor has to replace the first
    // instead of being pushed over it, or the single crDefault below would bring the hourglass
    // back.
    SetCursor(crAppStart);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
    SetCursor(crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(CursorService.GetCursor(&Control), crIBeam);
    EXPECT_EQ(Control.cursor().shape(), Qt::IBeamCursor) << "the controls have their own cursors back";
}

TEST_F(InterfaceTest, FormBoundsKeepTheNormalPlaceOfAMaximizedWindow)
{
    QMainWindow Form;
    RestoreFormBounds(&Form, 120, 80, 640, 480, false);
    Form.show();
    float Left = 0, Top = 0, Width = 0, Height = 0;
    // Starts as true so that the check for false proves the value was written.
    bool Maximized = true;
    SaveFormBounds(&Form, Left, Top, Width, Height, Maximized);
    EXPECT_FALSE(Maximized);
    EXPECT_EQ(Width, 640);
    EXPECT_EQ(Height, 480);
    // Compared with the place the window really has, not with 120, because the window system may
    // put it elsewhere.
    EXPECT_EQ(Left, Form.x());

    MaximizeForm(&Form);
    // Marker values that no call above produced; finding them unchanged shows that nothing was
    // written for a maximized window.
    float Kept[4] = {1, 2, 3, 4};
    SaveFormBounds(&Form, Kept[0], Kept[1], Kept[2], Kept[3], Maximized);
    EXPECT_TRUE(Maximized);
    EXPECT_EQ(Kept[0], 1);
    EXPECT_EQ(Kept[3], 4) << "a maximized window leaves the bounds as they were";

    // The window is still maximized here, so the new bounds must be set as its normal ones before
    // it is maximized again; showNormal then reveals them.
    RestoreFormBounds(&Form, 200, 100, 500, 400, true);
    EXPECT_TRUE(Form.windowState() & Qt::WindowMaximized);
    Form.showNormal();
    EXPECT_EQ(Form.size(), QSize(500, 400)) << "un-maximizing returns to the saved size";
}

TEST_F(InterfaceTest, ScreenScaleCanBeFixed)
{
    EXPECT_GT(GetScreenScale(), 0);
    SetScreenScale(1.5);
    EXPECT_EQ(GetScreenScale(), 1.5f);
    // Ends the fixed scale, which would otherwise stay in force for the whole process.
    SetScreenScale(0);
    EXPECT_EQ(GetScreenScale(), static_cast<float>(QGuiApplication::primaryScreen()->devicePixelRatio()));
}

TEST_F(InterfaceTest, UsableFoldersOverAMountTable)
{
    // The lines carry zero, one or two optional fields before the lone dash (shared:5 master:1 has
    // two), so the file system type can only be found by looking for the dash, not by counting
    // fields. A blank in a path is written as the octal escape \040. The /mnt/data2 line is rw in
    // its mount options and ro only in the last column, and either one makes the mount read-only.
    const std::string MountInfo = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                  "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
                                  "24 22 0:6 / /sys rw - sysfs sysfs rw\n"
                                  "25 22 8:17 / /mnt/data rw,relatime - xfs /dev/sdb1 rw\n"
                                  "26 22 8:33 / /mnt/ro ro,relatime - ext4 /dev/sdc1 ro\n"
                                  "27 22 0:50 / /mnt/nas rw - nfs4 server:/export rw\n"
                                  "28 22 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
                                  "29 22 0:51 / /mnt/ssh rw - fuse.sshfs user@host: rw\n"
                                  "30 22 8:49 / /mnt/with\\040blank rw - ext4 /dev/sdd1 rw\n"
                                  "31 22 0:52 / /tmp rw - tmpfs tmpfs rw\n"
                                  "32 25 8:65 / /mnt/data/inner rw shared:5 master:1 - vfat /dev/sde1 rw\n"
                                  "33 22 0:53 / /mnt/data2 rw - ext4 /dev/sdf1 ro\n"
                                  "garbage line\n";
    const std::vector<TMountPoint> Mounts = ParseMountInfo(MountInfo);
    // Twelve of the thirteen lines are mounts; the garbage line is skipped without stopping the
    // parse. Index 8 below is the line with the escaped blank.
    ASSERT_EQ(Mounts.size(), 12u);
    EXPECT_EQ(Mounts[8].MountPath, "/mnt/with blank");
    struct TCase
    {
        const char* Path;
        bool Usable;
    };
    // The deepest mount containing the path decides, matched by whole path components.
    // /mnt/nas/share lies under both / (ext4, usable) and /mnt/nas (nfs4), and the latter refuses
    // it. A path equal to a mount point is refused whatever its file system, while tmpfs counts as
    // local and writable. Relative and empty paths are refused.
    const TCase Cases[] = {
        {"/home/user/Documents", true},
        {"/", false}, // a volume's root is a drive of the analysis
        {"/mnt/data", false},
        {"/mnt/data/projects", true},
        {"/mnt/data/inner", false},
        {"/mnt/data/inner/photos", true},
        {"/mnt/datafolder", true}, // on /, not on /mnt/data
        {"/proc/self", false},
        {"/sys/block", false},
        {"/mnt/ro/folder", false},
        {"/mnt/data2/folder", false}, // the file system itself is read-only
        {"/mnt/nas/share", false},
        {"/media/cd/folder", false},
        {"/mnt/ssh/folder", false},
        {"/mnt/with blank/folder", true},
        {"/tmp/work", true},
        {"relative/path", false},
        {"", false},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(IsUsableFolderOnMounts(Case.Path, Mounts), Case.Usable) << Case.Path;
}

TEST_F(InterfaceTest, UsableFoldersOfThisMachine)
{
    TTempDir Folder;
    const std::string File = (Folder.Path() / "file").string();
    // The temporary stream is closed at the end of the statement, so the file exists for the case
    // of a path that is not a folder.
    std::ofstream(File) << "x";
    struct TCase
    {
        std::string Path;
        bool Usable;
    };
    // The one usable case needs the temporary folder to lie on a local, writable file system and
    // not to be a mount point itself.
    const TCase Cases[] = {
        {"", false},           {"/", false},
        {"/proc/self", false}, {"/nonexistent/folder", false},
        {File, false},         {Folder.Path().string(), true},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(IsUsableFolder(Case.Path), Case.Usable) << Case.Path;
}

TEST_F(InterfaceTest, BrowseForFolderRefusesFoldersThatAreNotUsable)
{
    TTempDir Folder;
    const QString Path = QString::fromStdString(Folder.Path().string());
    OnNextFileDialog([Path](QFileDialog* Dialog) {
        Dialog->setDirectory(Path);
        // accept is protected in QFileDialog, so it is called by name through the meta-object. The
        // direct connection runs it before invokeMethod returns.
        QMetaObject::invokeMethod(Dialog, "accept", Qt::DirectConnection);
    });
    EXPECT_EQ(BrowseForFolder(), Folder.Path().string());

    bool StayedOpen = false;
    OnNextFileDialog([&StayedOpen](QFileDialog* Dialog) {
        Dialog->setDirectory(QStringLiteral("/proc"));
        QMetaObject::invokeMethod(Dialog, "accept", Qt::DirectConnection);
        // Read straight after accept: the dialog must have refused /proc and still be open. The
        // reject that follows is what lets BrowseForFolder return, with an empty text.
        StayedOpen = Dialog->isVisible();
        Dialog->reject();
    });
    EXPECT_EQ(BrowseForFolder(), "");
    EXPECT_TRUE(StayedOpen) << "OK does not close the dialog on /proc";
}

TEST_F(InterfaceTest, SelectFolderDialogGivesTheChosenFolder)
{
    // The desktop's own dialog cannot be driven from here; Qt's is.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    TTempDir Folder;
    const QString Path = QString::fromStdString(Folder.Path().string());
    // Goes in as the start folder and comes out as the choice, so a different value afterwards
    // proves that it was written.
    std::string Chosen = "/start";
    OnNextFileDialog([Path](QFileDialog* Dialog) {
        Dialog->setDirectory(Path);
        QMetaObject::invokeMethod(Dialog, "accept", Qt::DirectConnection);
    });
    EXPECT_TRUE(SelectFolderDialog("Choose", "", Chosen, false));
    EXPECT_EQ(Chosen, Folder.Path().string());
    OnNextFileDialog([](QFileDialog* Dialog) { Dialog->reject(); });
    EXPECT_FALSE(SelectFolderDialog("Choose", "", Chosen, true));
    EXPECT_EQ(Chosen, Folder.Path().string()) << "cancelled: unchanged";
    // Listing /proc must not read its entries (/proc/kmsg blocks a reader).
    std::string Proc = "/proc";
    // Keeps the dialog open on /proc for 300 ms, time enough for a listing to start. Passing
    // Dialog as the timer's context drops the call if the dialog is gone by then.
    OnNextFileDialog([](QFileDialog* Dialog) { QTimer::singleShot(300, Dialog, [Dialog] { Dialog->reject(); }); });
    EXPECT_FALSE(SelectFolderDialog("Choose", "", Proc, false));
    // A start folder that does not exist opens its nearest existing parent.
    std::string Missing = Folder.Path().string() + "/gone/deeper";
    // Neither gone nor gone/deeper exists, so the search upwards ends at the temporary folder.
    QString Opened;
    OnNextFileDialog([&Opened](QFileDialog* Dialog) {
        Opened = Dialog->directory().absolutePath();
        Dialog->reject();
    });
    SelectFolderDialog("Choose", "", Missing, false);
    EXPECT_EQ(Opened.toStdString(), Folder.Path().string());
    // The attribute belongs to the application, not to this test, so it is put back.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false);
}

TEST_F(InterfaceTest, TextControlsFitTheirText)
{
    QLabel Label(QStringLiteral("Short"));
    const float TextWidth = GetTextWidth(&Label, 0);
    ASSERT_GT(TextWidth, 0);
    // The margin counts on both sides: 2 * 8 = 16.
    EXPECT_FLOAT_EQ(GetTextWidth(&Label, 8), TextWidth + 16);
    EXPECT_EQ(GetTextWidth(nullptr, 8), 0);
    EXPECT_EQ(GetTextWidth(&Label, 0), TextWidth);
    struct TCase
    {
        float Minimum;
        int Expected;
    };
    // With a margin of 4 the fitted width is the text plus 8, rounded up to whole pixels. For a
    // text 30 wide the three minimums 0, 80 and 15 give 38, 80 and 38.
    const TCase Cases[] = {
        {0, static_cast<int>(std::ceil(TextWidth + 8))},
        {TextWidth + 50, static_cast<int>(std::ceil(TextWidth + 50))}, // the text is narrower
        {TextWidth / 2, static_cast<int>(std::ceil(TextWidth + 8))},   // the text is wider
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Minimum);
        FitControlWidth(&Label, 4, Case.Minimum);
        EXPECT_EQ(Label.width(), Case.Expected);
    }

    // Ten pixels cut the text, so it becomes the hint; at 500 it fits, and the earlier hint has to
    // be removed again.
    Label.setFixedWidth(10);
    UpdateCutTextHint(&Label, 0);
    EXPECT_EQ(Label.toolTip(), QStringLiteral("Short"));
    Label.setFixedWidth(500);
    UpdateCutTextHint(&Label, 0);
    EXPECT_TRUE(Label.toolTip().isEmpty());
}

TEST_F(InterfaceTest, SameWidthKeepsTheRightEdgeOfRightAnchoredControls)
{
    QWidget Parent;
    QLabel Wide(QStringLiteral("A much longer caption here"), &Parent);
    QLabel Narrow(QStringLiteral("Short"), &Parent);
    Wide.setGeometry(10, 10, 20, 20);
    Narrow.setGeometry(300, 40, 40, 20);
    SetRightAnchored(&Narrow, true);
    // Taken before the resize: QRect::right() is left + width - 1, here 300 + 40 - 1 = 339.
    const int Right = Narrow.geometry().right();
    // With false the first control's present width of 20 plays no part, and the widest text alone
    // sets the width.
    SetSameWidth({&Wide, &Narrow}, false, 8);
    const int Expected = static_cast<int>(std::ceil(GetTextWidth(&Wide, 8)));
    EXPECT_EQ(Wide.width(), Expected);
    EXPECT_EQ(Narrow.width(), Expected);
    EXPECT_EQ(Wide.x(), 10);
    EXPECT_EQ(Narrow.geometry().right(), Right) << "grew to the left";
    Wide.setFixedWidth(900);
    SetSameWidth({&Wide, &Narrow}, true, 8);
    EXPECT_EQ(Narrow.width(), 900) << "at least the first control's width";
}

TEST_F(InterfaceTest, ResizeBitmapScalesDownOnly)
{
    struct TCase
    {
        QSize From;
        QSize Expected;
    };
    // One factor serves both sides, given by the side that exceeds its limit most: 300 x 4000 is
    // scaled by 400 / 4000 to 30 x 400. For 10000 x 1 the height would come to 0.04 and is held at
    // 1.
    const TCase Cases[] = {
        {QSize(4000, 3000), QSize(400, 300)}, {QSize(300, 4000), QSize(30, 400)},
        {QSize(200, 100), QSize(200, 100)},   {QSize(10000, 1), QSize(400, 1)}, // a side never below 1
        {QSize(401, 401), QSize(400, 400)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.From.width());
        QImage Image(Case.From, QImage::Format_ARGB32);
        Image.fill(Qt::red);
        ResizeBitmap(Image, 400, 400);
        EXPECT_EQ(Image.size(), Case.Expected);
        // The size alone would also be right for a blank picture; the red centre shows that the
        // content was scaled.
        EXPECT_EQ(Image.pixelColor(Image.width() / 2, Image.height() / 2), QColor(Qt::red));
        QPixmap Pixmap(Case.From);
        ResizeBitmap(Pixmap, 400, 400);
        EXPECT_EQ(Pixmap.size(), Case.Expected);
    }
    // A null picture has no proportions to keep and must stay null.
    QImage Empty;
    ResizeBitmap(Empty, 10, 10);
    EXPECT_TRUE(Empty.isNull());
}

TEST_F(InterfaceTest, UsageBarShowsTheUsedPart)
{
    struct TCase
    {
        double Free;
        QRgb Color;
        int UsedPixels; // of an inner width of 98
    };
    // The used part is 98 * (1 - Free): 0.05 free gives 93.1, drawn as 93 pixels. Fractions
    // outside 0 to 1 are clamped, so 1.5 draws like 1.0 and -0.5 like 0.0.
    const TCase Cases[] = {
        {0.05, cUsageBarLowColor, 93},
        {0.5, cUsageBarColor, 49},
        {0.0, cUsageBarLowColor, 98},
        {1.0, 0, 0},
        {1.5, 0, 0},
        {-0.5, cUsageBarLowColor, 98},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Free);
        QImage Image(100, 30, QImage::Format_ARGB32);
        Image.fill(Qt::white);
        QPainter Painter(&Image);
        DrawUsageBar(Painter, QRectF(0, 0, 100, 30), Case.Free);
        Painter.end();
        EXPECT_EQ(Image.pixel(0, 15), cUsageBarFrameColor);
        // The bar starts at row (30 - 14) / 2 = 8, so row 7 is still the white of the image.
        EXPECT_EQ(Image.pixel(50, 7), 0xFFFFFFFFu) << "14 pixels high, centred";
        int Used = 0;
        // Columns 0 and 99 are the frame and are left out of the count.
        for (int X = 1; X < 99; ++X)
            Used += Image.pixel(X, 15) == Case.Color ? 1 : 0;
        EXPECT_EQ(Used, Case.UsedPixels);
        // A full bar covers column 98 as well, leaving no background to look at.
        if (Case.UsedPixels < 98) {
            EXPECT_EQ(Image.pixel(98, 15), cUsageBarBackColor);
        }
    }
}

TEST_F(InterfaceTest, GroupHeaderLineAndCaptionArea)
{
    // The image is not filled beforehand, so the white pixels checked below have to come from the
    // background that DrawGroupHeader paints.
    QImage Image(300, 50, QImage::Format_ARGB32);
    QPainter Painter(&Image);
    DrawGroupHeader(Painter, QRectF(0, 0, 300, 50), QStringLiteral("Volumes"), Qt::white);
    Painter.end();
    EXPECT_EQ(Image.pixel(150, 45), cGroupHeaderColor) << "the line 5 pixels above the bottom";
    EXPECT_EQ(Image.pixel(3, 45), 0xFFFFFFFFu) << "7 pixels in from the left";
    EXPECT_EQ(Image.pixel(150, 10), 0xFFFFFFFFu);
    // Measured in a default QFont, the same font both helpers use when none is passed.
    const qreal Width = QFontMetricsF(QFont()).horizontalAdvance(QStringLiteral("Volumes"));
    const QRectF Header(0, 0, 300, 50);
    EXPECT_TRUE(GroupHeaderContains(Header, QPointF(7 + Width - 1, 40), QStringLiteral("Volumes")));
    EXPECT_FALSE(GroupHeaderContains(Header, QPointF(7 + Width + 1, 40), QStringLiteral("Volumes")));
    // The x lies within the caption, but 51 is below the rectangle, which ends at 50.
    EXPECT_FALSE(GroupHeaderContains(Header, QPointF(10, 51), QStringLiteral("Volumes")));
}

TEST_F(InterfaceTest, DriveGroupsOfAFileView)
{
    // Writes each call down in order, with its kind and number, so that one comparison covers the
    // order, the numbers and the captions.
    struct TRecorder : TFileViewGrouping
    {
        std::vector<std::string> Calls;
        void AddGroup(int32_t AGroup, const std::string& ACaption) override
        {
            Calls.push_back("list " + std::to_string(AGroup) + " " + ACaption);
        }
        void AddDiskGroup(int32_t AGroup, const std::string& ACaption) override
        {
            Calls.push_back("disk " + std::to_string(AGroup) + " " + ACaption);
        }
        void DeleteGroups() override { Calls.push_back("delete"); }
    } View;
    AddDriveGroups(View);
    // The deletion has to come first, because adding a group whose number exists does nothing and
    // an old caption would stay. Groups are appended, so the order of the calls is the order in
    // the view: Folders is number 3 yet stands first. Numbers 3, 5 and 6 get no disk-map group.
    const std::vector<std::string> Expected = {
        "delete",
        "list 3 Folders",
        "list 1 RAID Disks",
        "list 2 RAID Volumes",
        "list 4 Volumes",
        "list 5 Removable Drives",
        "list 6 Found Partitions",
        "list 7 Physical Disks",
        "list 8 Mounted Images",
        "disk 1 RAID Disks",
        "disk 2 RAID Volumes",
        "disk 7 Physical Disks",
        "disk 4 Volumes",
        "disk 8 Mounted Images",
    };
    EXPECT_EQ(View.Calls, Expected);
}

TEST_F(InterfaceTest, MouseButtonsAnywhereReachTheHandler)
{
    std::vector<int32_t> Buttons;
    OnApplicationMouseDown = [&](int32_t AButton) { Buttons.push_back(AButton); };
    QWidget Window;
    QPushButton Child(QStringLiteral("child"), &Window);
    Window.resize(200, 100);
    Window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
    // The events go to the native window, as from the window system, and Qt then passes them on to
    // the child button under the point. One press thus travels through more than one object, yet
    // must be reported once.
    QWindow* Handle = Window.windowHandle();
    for (const Qt::MouseButton Button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton}) {
        QTest::mousePress(Handle, Button, {}, QPoint(10, 10));
        QTest::mouseRelease(Handle, Button, {}, QPoint(10, 10));
    }
    // 0 is left, 1 right and 2 middle. The back button and the releases add nothing.
    EXPECT_EQ(Buttons, (std::vector<int32_t>{0, 1, 2})) << "once per press, other buttons are not passed on";
}
