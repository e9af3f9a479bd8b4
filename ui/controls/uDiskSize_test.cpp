// Tests of the range picker as the user works it: typing into the edits, leaving them, the key
// filter, dragging the bar's handles, the enabled states and which changes raise OnChanged.
#include "uDiskSize.h"

#include "UiTestSupport.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <clocale>
#include <memory>

namespace {

// On this drive, with 512-byte sectors, the whole range is 2048 sectors or 1024 KB; the expected
// numbers in the cases below follow from that.
constexpr int64_t cMiB = 1048576;
constexpr int64_t cDriveBytes = 1000204886016;

// AButtons is the set of buttons held after the event: the left one for a press, none for a
// release. sendEvent runs the handler before it returns, so a test can check the result on the
// next line.
void SendButton(QWidget* AWidget, QEvent::Type AType, const QPointF& APoint, Qt::MouseButtons AButtons)
{
    QMouseEvent Event(AType, APoint, AWidget->mapToGlobal(APoint), Qt::LeftButton, AButtons, Qt::NoModifier);
    QApplication::sendEvent(AWidget, &Event);
}

// A drag with the left button from one point through the others, released at the last.
void Drag(QWidget* AWidget, const QPointF& AFrom, const std::vector<QPointF>& AThrough)
{
    SendButton(AWidget, QEvent::MouseButtonPress, AFrom, Qt::LeftButton);
    for (const QPointF& Point : AThrough) {
        // A move names no button of its own and carries the held left button in its state, which
        // is how a handler tells a drag from a plain move.
        QMouseEvent Move(QEvent::MouseMove, Point, AWidget->mapToGlobal(Point), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(AWidget, &Move);
    }
    // With no points to go through, the release falls on the starting point, since back() on an
    // empty vector is undefined.
    SendButton(AWidget, QEvent::MouseButtonRelease, AThrough.empty() ? AFrom : AThrough.back(), Qt::NoButton);
}

// Replaces the edit's text by typing, one key press per character.
void Type(QLineEdit* AEdit, const QString& AText)
{
    // The selection makes the first key replace the old text, so typing N characters changes the
    // text N times, with no extra change for clearing it.
    AEdit->selectAll();
    QTest::keyClicks(AEdit, AText);
}

// The picker on a shown window, in partial mode, on a drive of the given size.
class TDiskSizeTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        // The name is copied into a string because the buffer setlocale returns may be overwritten
        // by the next call.
        FSavedLocale = std::setlocale(LC_ALL, nullptr);
        SetLocale("en_US.UTF-8");
        FFrame = std::make_unique<TfrmDiskSize>();
        FFrame->PrepareInfo(false);
        FFrame->SetBytesPerSector(512);
        // The tests rely on this start: partial mode, so that the edits accept typing, and 1048576
        // / 512 = 2048 sectors.
        FFrame->SetDiskSize(cMiB);
        FFrame->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FFrame.get()));
        FFrame->activateWindow();
        // Focus events reach a widget only in an active window, and the tests of leaving an edit
        // depend on them. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(FFrame.get()));
        // Created last, so that nothing raised while the frame is prepared is counted.
        FSpy = std::make_unique<QSignalSpy>(FFrame.get(), &TfrmDiskSize::OnChanged);
    }
    void TearDown() override
    {
        // The spy goes before the frame it listens to, and the frame before the number format it
        // was made under is put back.
        FSpy.reset();
        FFrame.reset();
        std::setlocale(LC_ALL, FSavedLocale.c_str());
        ReadLocaleSettings();
        QLocale::setDefault(QLocale::system());
        TUiTest::TearDown();
    }
    // Sets the C library's and Qt's number format together, as the program's start does.
    void SetLocale(const char* AName)
    {
        // A locale that is not installed gives null and leaves the old one active. That fails the
        // test on the build server but only skips it on a developer's machine.
        if (std::setlocale(LC_ALL, AName) == nullptr) {
            if (IsCI())
                FAIL() << "missing locale: " << AName;
            GTEST_SKIP() << "missing locale: " << AName;
        }
        ReadLocaleSettings();
        // Qt gets the name without its encoding: "de_DE.UTF-8" becomes "de_DE".
        QLocale::setDefault(QLocale(QString::fromLatin1(AName).section('.', 0, 0)));
    }
    // The unit's enum value serves as the combo box index, so the order of the items must match
    // the order of the enum.
    void ChooseUnit(TSizeUnit AUnit) { FFrame->cmbUnits->setCurrentIndex(int(AUnit)); }
    TDiskSize* Bar() const { return FFrame->DiskSizeObject(); }
    int Events() const { return int(FSpy->count()); }

    std::string FSavedLocale;
    std::unique_ptr<TfrmDiskSize> FFrame;
    std::unique_ptr<QSignalSpy> FSpy;
};

} // namespace

TEST_F(TDiskSizeTest, TypedStartAndSizeKeepTheRangeOnTheDrive)
{
    struct TCase
    {
        const char* Name;
        TSizeUnit Unit;
        const char* Start; // typed first, then the size
        const char* Size;
        const char* StartShown; // in the edits afterwards
        const char* SizeShown;
        int64_t FirstSector;
        int64_t SectorsCount;
    };
    // Each case starts from the whole drive, 1024 KB. In the second, the start 512 leaves the end
    // at 1024; a size of 800 then needs a start of 1024 - 800 = 224 KB, which is 448 sectors, and
    // 800 KB are 1600 sectors. The edit being typed into keeps its text even when the value is
    // cut: "2000" and "5" stay as typed while the sectors read back are limited to the drive.
    const TCase Cases[] = {
        // The end stays where it was: a start beyond it leaves nothing.
        {"start beyond the end", suKB, "2000", nullptr, "2000", "0", 2048, 0},
        // A size that does not fit after the start moves the start back.
        {"size that does not fit", suKB, "512", "800", "224", "800", 448, 1600},
        {"both within the drive", suSectors, "100", "200", "100", "200", 100, 200},
        {"size beyond the drive", suMB, "1", "5", "0", "5", 0, 2048},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The start goes to 0 first, so the full size then fits after it and moves nothing.
        FFrame->SetFirstSector(0);
        FFrame->SetSectorsCount(2048);
        ChooseUnit(Case.Unit);
        FSpy->clear();
        Type(FFrame->edStart, QString::fromLatin1(Case.Start));
        int Expected = int(qstrlen(Case.Start));
        // A null size means that only the start is typed, which leaves the size edit to show what
        // the new start has left over.
        if (Case.Size) {
            Type(FFrame->edSize, QString::fromLatin1(Case.Size));
            Expected += int(qstrlen(Case.Size));
        }
        EXPECT_EQ(FFrame->edStart->text().toStdString(), Case.StartShown);
        EXPECT_EQ(FFrame->edSize->text().toStdString(), Case.SizeShown);
        EXPECT_EQ(FFrame->FirstSector(), Case.FirstSector);
        EXPECT_EQ(FFrame->SectorsCount(), Case.SectorsCount);
        // For "512" and "800" that makes six events: a change the frame itself makes in the other
        // edit must not add one.
        EXPECT_EQ(Events(), Expected) << "one event per typed character";
    }
}

TEST_F(TDiskSizeTest, LeavingAnEditRewritesItInTheBarsTerms)
{
    struct TCase
    {
        TSizeUnit Unit;
        const char* Typed;
        const char* Shown;
    };
    // A whole drive typed as 1024.00 KB gains its group separator and loses its zeros. 10.7
    // sectors lose their fraction, while 1000 bytes stay 1,000 although they are no multiple of
    // 512, so the rewriting does not round to sectors.
    const TCase Cases[] = {
        {suKB, "2.50", "2.5"},      {suKB, "1024.00", "1,024"}, {suSectors, "10.7", "10"},
        {suBytes, "1000", "1,000"}, {suMB, "0.50", "0.5"},
    };
    // The focus starts on the other edit, so that each pass really enters the size edit and leaves
    // it again.
    FFrame->edStart->setFocus();
    ASSERT_TRUE(WaitUntil([&] { return FFrame->edStart->hasFocus(); }));
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Typed);
        FFrame->SetFirstSector(0);
        FFrame->SetSectorsCount(2048);
        ChooseUnit(Case.Unit);
        FFrame->edSize->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return FFrame->edSize->hasFocus(); }));
        Type(FFrame->edSize, QString::fromLatin1(Case.Typed));
        // While the edit has the focus its text must stay exactly as typed; rewriting it now would
        // move the text under the user's cursor.
        EXPECT_EQ(FFrame->edSize->text().toStdString(), Case.Typed);
        // Typing has raised events of its own, so the count starts again just before the focus
        // leaves.
        FSpy->clear();
        FFrame->edStart->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return FFrame->edStart->hasFocus(); }));
        EXPECT_EQ(FFrame->edSize->text().toStdString(), Case.Shown);
        EXPECT_EQ(Events(), 0) << "leaving an edit raises nothing";
    }
}

TEST_F(TDiskSizeTest, KeyFilterLetsOnlyNumbersThrough)
{
    struct TCase
    {
        const char* Locale;
        const char* Typed;
        const char* Shown;
        int64_t SectorsCount; // in KB
    };
    // Letters, signs and the space drop out, leaving 1,024.5 KB, which is 1024.5 * 2 = 2049
    // sectors. The German case swaps the roles of point and comma and must reach the same count;
    // 2,5 KB are 5 sectors.
    const TCase Cases[] = {
        {"en_US.UTF-8", "1a,0b2-4+ .5e", "1,024.5", 2049},
        {"de_DE.UTF-8", "1a.0b2-4+ ,5e", "1.024,5", 2049},
        {"de_DE.UTF-8", "2,5", "2,5", 5},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Locale + std::string(" ") + Case.Typed);
        SetLocale(Case.Locale);
        // The small drive of SetUp holds only 2048 sectors and would cut the expected 2049, so a
        // larger one is set.
        FFrame->SetDiskSize(cDriveBytes);
        ChooseUnit(suKB);
        Type(FFrame->edSize, QString::fromLatin1(Case.Typed));
        EXPECT_EQ(FFrame->edSize->text().toStdString(), Case.Shown);
        EXPECT_EQ(FFrame->SectorsCount(), Case.SectorsCount);
    }
    // Keys without a character pass, and so does a paste: a pasted text that is no number reads as 0.
    SetLocale("en_US.UTF-8");
    // setText sends no key events and so bypasses the filter; the Backspace that follows does go
    // through it and must still delete.
    FFrame->edSize->setText(QStringLiteral("123"));
    FFrame->edSize->setCursorPosition(3);
    QTest::keyClick(FFrame->edSize, Qt::Key_Backspace);
    EXPECT_EQ(FFrame->edSize->text(), QStringLiteral("12"));
    for (const char* Pasted : {"abc", "-5"}) {
        SCOPED_TRACE(Pasted);
        FFrame->edSize->selectAll();
        // insert replaces the selection as a paste does, without key events, which is how a minus
        // sign gets into the edit at all.
        FFrame->edSize->insert(QString::fromLatin1(Pasted));
        EXPECT_EQ(FFrame->edSize->text().toStdString(), Pasted);
        EXPECT_EQ(FFrame->SectorsCount(), 0);
    }
}

TEST_F(TDiskSizeTest, DraggingTheHandles)
{
    FFrame->resize(368, TfrmDiskSize::cHeight);
    ChooseUnit(suSectors);
    // Start 512 and size 1024 of 2048 sectors put the handles at a quarter and three quarters of
    // the drive, with room to drag on both sides.
    FFrame->SetFirstSector(512);
    FFrame->SetSectorsCount(1024);
    ASSERT_EQ(Bar()->width(), 368);
    FSpy->clear();
    QSignalSpy BarSpy(Bar(), &TDiskSize::OnChanged);

    // The left handle dragged far to the right stops where it touches the right handle.
    const QRectF To = Bar()->ButtonToRect();
    const QPointF Grip = Bar()->ButtonFromRect().center();
    // The last move changes only the height of the pointer. The handle has already stopped by
    // then, yet the move still counts, hence three events below.
    Drag(Bar(), Grip, {Grip + QPointF(40, 0), Grip + QPointF(400, 0), Grip + QPointF(400, 3)});
    EXPECT_DOUBLE_EQ(Bar()->ButtonFromRect().right(), To.left());
    EXPECT_EQ(Bar()->ButtonToRect(), To);
    EXPECT_DOUBLE_EQ(Bar()->ValueSize(), 0);
    // The end has stayed at 512 + 1024 = 1536, so a start pushed against it shows that number and
    // leaves a size of 0.
    EXPECT_EQ(FFrame->edStart->text(), QStringLiteral("1,536"));
    EXPECT_EQ(FFrame->edSize->text(), QStringLiteral("0"));
    EXPECT_EQ(BarSpy.count(), 3) << "every move of a dragged handle";
    EXPECT_EQ(Events(), 3);

    // The right handle cannot pass the bar's right edge.
    const QPointF Right = Bar()->ButtonToRect().center();
    Drag(Bar(), Right, {Right + QPointF(1000, 0)});
    EXPECT_DOUBLE_EQ(Bar()->ButtonToRect().right(), 368);
    EXPECT_DOUBLE_EQ(Bar()->ValueFrom() + Bar()->ValueSize(), 1);
    // From the start at 1536 to the drive's end at 2048 remain 512 sectors.
    EXPECT_EQ(FFrame->edSize->text(), QStringLiteral("512"));
    EXPECT_EQ(FFrame->SectorsCount(), 512);

    // A press beside the handles drags nothing.
    FSpy->clear();
    // The range now begins three quarters along the bar, so a press at 100 of 368 pixels is clear
    // of both handles.
    Drag(Bar(), QPointF(100, 30), {QPointF(150, 30)});
    EXPECT_EQ(Events(), 0);

    // A bar not wider than its handles keeps its values.
    FFrame->resize(15, TfrmDiskSize::cHeight);
    // Two handles of 10 pixels need 20, so at 15 no track is left to turn a pointer distance into
    // a fraction. The checks for NAN below guard against a division by that missing length
    // reaching the edits.
    ASSERT_EQ(Bar()->width(), 15);
    const QString Start = FFrame->edStart->text();
    const QString Size = FFrame->edSize->text();
    const QPointF Small = Bar()->ButtonFromRect().center();
    Drag(Bar(), Small, {Small + QPointF(3, 0), Small + QPointF(-8, 0)});
    EXPECT_EQ(FFrame->edStart->text(), Start);
    EXPECT_EQ(FFrame->edSize->text(), Size);
    EXPECT_FALSE(FFrame->edStart->text().contains(QStringLiteral("NAN"), Qt::CaseInsensitive));
    EXPECT_FALSE(FFrame->edSize->text().contains(QStringLiteral("NAN"), Qt::CaseInsensitive));
}

TEST_F(TDiskSizeTest, OnlyTheUsersChoicesRaiseOnChanged)
{
    struct TCase
    {
        const char* Name;
        std::function<void()> Change;
        int Events;
    };
    // The cases run in this order on one frame, and each builds on the last: partial mode must be
    // back before anything is typed, and the click on the whole drive counts as a change because a
    // part is chosen at that moment. A lone point passes the key filter but is no number, so it
    // raises nothing.
    const TCase Cases[] = {
        {"unit change", [&] { ChooseUnit(suMB); }, 0},
        {"disk size", [&] { FFrame->SetDiskSize(2 * cMiB); }, 0},
        {"bytes per sector", [&] { FFrame->SetBytesPerSector(4096); }, 0},
        {"first sector", [&] { FFrame->SetFirstSector(16); }, 0},
        {"sectors count", [&] { FFrame->SetSectorsCount(32); }, 0},
        {"full data", [&] { FFrame->SetFullData(true); }, 0},
        {"partial", [&] { FFrame->SetFullData(false); }, 0},
        {"prepare", [&] { FFrame->PrepareInfo(false); }, 0},
        {"a text that is no number", [&] { Type(FFrame->edStart, QStringLiteral(".")); }, 0},
        {"typing", [&] { Type(FFrame->edStart, QStringLiteral("7")); }, 1},
        {"radio button", [&] { SendClick(FFrame->rbFullData, QPoint(5, 9)); }, 1},
        {"radio button back", [&] { SendClick(FFrame->rbPartialContent, QPoint(5, 9)); }, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FSpy->clear();
        Case.Change();
        EXPECT_EQ(Events(), Case.Events);
    }
    // A written range comes back from the reads, in the unit shown.
    FFrame->SetBytesPerSector(512);
    // The cases above left a drive of 2 MiB with sectors of 4096 bytes, so both are set back
    // before sectors are compared.
    FFrame->SetDiskSize(cMiB);
    ChooseUnit(suSectors);
    FFrame->SetFirstSector(100);
    FFrame->SetSectorsCount(300);
    EXPECT_EQ(FFrame->edStart->text(), QStringLiteral("100"));
    EXPECT_EQ(FFrame->edSize->text(), QStringLiteral("300"));
    EXPECT_EQ(FFrame->FirstSector(), 100);
    EXPECT_EQ(FFrame->SectorsCount(), 300);
    // 100 sectors of 512 bytes are 50 KB and 300 are 150 KB. Only the shown numbers change with
    // the unit; the range in sectors must come back as written.
    ChooseUnit(suKB);
    EXPECT_EQ(FFrame->edStart->text(), QStringLiteral("50"));
    EXPECT_EQ(FFrame->edSize->text(), QStringLiteral("150"));
    EXPECT_EQ(FFrame->FirstSector(), 100);
    EXPECT_EQ(FFrame->SectorsCount(), 300);
}

TEST_F(TDiskSizeTest, EnabledStatesAndTheWholeDrive)
{
    struct TCase
    {
        const char* Name;
        int64_t DiskSize;
        int32_t BytesPerSector;
        bool FullData;
        bool RadiosEnabled;
        bool PartEnabled;
        int64_t FirstSector;
        int64_t SectorsCount;
    };
    // The radio buttons need both a drive size and a sector size; the controls of the part also
    // need partial mode. The 1 TB drive has 1000204886016 / 512 = 1953525168 sectors.
    const TCase Cases[] = {
        {"whole 1 TB drive", cDriveBytes, 512, true, true, false, 0, 1953525168},
        {"part of it", cDriveBytes, 512, false, true, true, 0, 1953525168},
        {"no drive", 0, 512, false, false, false, 0, 0},
        {"no sector size", cDriveBytes, 0, true, false, false, 0, 0},
        {"no sector size, part", cDriveBytes, 0, false, false, false, 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FFrame->PrepareInfo(Case.FullData);
        FFrame->SetBytesPerSector(Case.BytesPerSector);
        FFrame->SetDiskSize(Case.DiskSize);
        FFrame->SetFirstSector(0);
        // The lower limit of 1 avoids dividing by zero in the cases without a sector size.
        FFrame->SetSectorsCount(Case.DiskSize / std::max(1, Case.BytesPerSector));
        // The choice itself survives without a drive, even though its buttons are disabled then.
        EXPECT_EQ(FFrame->FullData(), Case.FullData);
        EXPECT_EQ(FFrame->rbFullData->isEnabled(), Case.RadiosEnabled);
        EXPECT_EQ(FFrame->rbPartialContent->isEnabled(), Case.RadiosEnabled);
        for (QWidget* Control : {static_cast<QWidget*>(FFrame->cmbUnits), static_cast<QWidget*>(FFrame->edStart),
                                 static_cast<QWidget*>(FFrame->edSize), static_cast<QWidget*>(FFrame->lblStart),
                                 static_cast<QWidget*>(FFrame->lblSize), static_cast<QWidget*>(Bar())})
            EXPECT_EQ(Control->isEnabled(), Case.PartEnabled) << Control->metaObject()->className();
        EXPECT_EQ(Bar()->ActiveColor().rgba(), Case.PartEnabled ? TDiskSize::cActiveColor : TDiskSize::cTrackColor);
        const QImage Picture = Bar()->grab().toImage();
        // The range covers the whole drive, so the middle of the bar lies in the chosen part. The
        // track begins at 10.5, and row 11 is the first that it covers completely.
        const QPoint Middle(Bar()->width() / 2, int(TDiskSize::cTrackTop) + 1);
        EXPECT_EQ(Picture.pixel(Middle), Case.PartEnabled ? TDiskSize::cActiveColor : TDiskSize::cTrackColor);
        EXPECT_EQ(FFrame->FirstSector(), Case.FirstSector);
        EXPECT_EQ(FFrame->SectorsCount(), Case.SectorsCount);
    }
    EXPECT_EQ(Bar()->TextFrom(), QStringLiteral("0"));
}

TEST_F(TDiskSizeTest, LanguageTexts)
{
    // The order is fixed by the language table: two radio buttons, two labels, then the six units
    // from index 4 on.
    const char* Texts[] = {"Alles", "Teil", "Ab", "Länge", "Sektoren", "Byte", "KiB", "MiB", "GiB", "TiB"};
    for (size_t I = 0; I < 10; ++I)
        Lang::s_DiskSize.Set(I, Texts[I]);
    // A unit other than the first, together with the partial mode of SetUp, makes it visible that
    // PrepareInfo resets both.
    ChooseUnit(suGB);
    FFrame->PrepareInfo(true);
    EXPECT_EQ(FFrame->rbFullData->text(), QStringLiteral("Alles"));
    EXPECT_EQ(FFrame->rbPartialContent->text(), QStringLiteral("Teil"));
    EXPECT_EQ(FFrame->lblStart->text(), QStringLiteral("Ab"));
    EXPECT_EQ(FFrame->lblSize->text(), QString::fromUtf8("Länge"));
    for (int I = 0; I < 6; ++I)
        EXPECT_EQ(FFrame->cmbUnits->itemText(I).toStdString(), Texts[4 + I]);
    EXPECT_EQ(FFrame->cmbUnits->currentIndex(), 0);
    EXPECT_TRUE(FFrame->FullData());
    EXPECT_EQ(Events(), 0);
}
