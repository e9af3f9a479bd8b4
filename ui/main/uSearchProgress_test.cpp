// Tests of the search progress window: the run inside its first tick and the close after it, the
// header and the found-count line, Cancel (button, Enter, Esc, the window's close) that stops the
// run without closing the window, one window at a time, and the magnifier of the disk tools.
#include "uSearchProgress.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uDiskTools.h"
#include "uFunctions.h"
#include "uServiceFakes.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <stdexcept>

namespace {

class SearchProgressTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }
};

// Pumps the messages until the flag is cleared, as the search does between its checks.
void PumpUntilCleared(const bool& AFlag)
{
    for (int32_t I = 0; I < 100000 && AFlag; ++I)
        ProcessMessages(true);
}

} // namespace

TEST_F(SearchProgressTest, TheRunComesInTheFirstTickAndTheWindowClosesAfterIt)
{
    QWidget Owner;
    Owner.setGeometry(100, 80, 800, 600);
    Owner.show();
    int32_t Runs = 0;
    bool SawWindow = false;
    QRect Bounds;
    std::string Header;
    ShowSearchProgress(
        &Owner, "  report ", 42,
        [&] {
            ++Runs;
            TfSearchProgress* Window = SearchProgressWindow();
            SawWindow = Window && Window->isVisible() && Window->IsRunning();
            if (Window) {
                Bounds = Window->frameGeometry();
                Header = Window->lblHeader->text().toStdString();
                EXPECT_EQ(Window->IconIndex(), 42);
                EXPECT_FALSE(Window->lblInfo->isVisibleTo(Window));
                EXPECT_TRUE(Window->windowFlags() & Qt::FramelessWindowHint);
                EXPECT_TRUE(Window->isModal());
            }
        },
        [] {});
    EXPECT_EQ(Runs, 1);
    EXPECT_TRUE(SawWindow);
    EXPECT_EQ(Header, FormatText(Lang::StatusBar[5], {TFormatArgument("report")}));
    EXPECT_EQ(Bounds.left(), Owner.frameGeometry().left() + (Owner.frameGeometry().width() - Bounds.width()) / 2);
    EXPECT_EQ(Bounds.top(), Owner.frameGeometry().top() + (Owner.frameGeometry().height() - Bounds.height()) / 2);
    EXPECT_EQ(SearchProgressWindow(), nullptr);
}

TEST_F(SearchProgressTest, AnEmptyTextShowsTheGeneralHeaderAndTextsArePlain)
{
    for (const auto& [Text, Expected] : std::vector<std::pair<std::string, std::string>>{
             {"   ", Lang::StatusBar[4]}, {"<b>%s</b>", FormatText(Lang::StatusBar[5], {"<b>%s</b>"})}}) {
        TfSearchProgress Window;
        Window.SetSearchText(Text);
        EXPECT_EQ(Window.lblHeader->text().toStdString(), Expected);
        EXPECT_EQ(Window.lblHeader->textFormat(), Qt::PlainText);
    }
}

// The count shows every 300 ms from the first hit: a running timer keeps its time while the run
// reports every hundred entries.
TEST_F(SearchProgressTest, TheFoundCountShowsFromTheFirstHitWithoutRestartingItsTimer)
{
    TfSearchProgress Window;
    Window.SetFoundCount(0);
    EXPECT_FALSE(Window.tmrInfo->isActive());
    Window.SetFoundCount(5);
    ASSERT_TRUE(Window.tmrInfo->isActive());
    EXPECT_EQ(Window.tmrInfo->interval(), TfSearchProgress::cInfoInterval);
    const int Timer = Window.tmrInfo->timerId();
    Window.SetFoundCount(1234567);
    EXPECT_EQ(Window.tmrInfo->timerId(), Timer);
    EXPECT_FALSE(Window.lblInfo->isVisibleTo(&Window));
    Window.tmrInfoTimer();
    EXPECT_TRUE(Window.lblInfo->isVisibleTo(&Window));
    EXPECT_EQ(Window.lblInfo->text().toStdString(), FormatText(Lang::StatusBar[8], {FormatNumber(1234567)}));
    EXPECT_EQ(Window.FoundCount(), 1234567);
    // Outside a window nothing happens.
    UpdateSearchProgress(3);
}

// Every way to cancel runs the cancel routine and pumps; the window stays until the run returns.
TEST_F(SearchProgressTest, CancelStopsTheRunAndTheWindowWaitsForIt)
{
    struct TCase
    {
        const char* Name;
        std::function<void(TfSearchProgress&)> Cancel;
    };
    const TCase Cases[] = {
        {"button", [](TfSearchProgress& AWindow) { QTest::mouseClick(AWindow.btnCancel, Qt::LeftButton); }},
        {"enter", [](TfSearchProgress& AWindow) { QTest::keyClick(&AWindow, Qt::Key_Return); }},
        {"escape", [](TfSearchProgress& AWindow) { QTest::keyClick(&AWindow, Qt::Key_Escape); }},
        {"close", [](TfSearchProgress& AWindow) { AWindow.close(); }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        bool Searching = true;
        int32_t Cancels = 0;
        bool VisibleAfterCancel = false;
        ShowSearchProgress(
            nullptr, "x", -1,
            [&] {
                TfSearchProgress* Window = SearchProgressWindow();
                ASSERT_NE(Window, nullptr);
                QTimer::singleShot(0, Window, [&, Window] { Case.Cancel(*Window); });
                PumpUntilCleared(Searching);
                VisibleAfterCancel = Window->isVisible();
            },
            [&] {
                ++Cancels;
                Searching = false;
            });
        EXPECT_FALSE(Searching);
        EXPECT_EQ(Cancels, 1);
        EXPECT_TRUE(VisibleAfterCancel);
        EXPECT_EQ(SearchProgressWindow(), nullptr);
    }
}

TEST_F(SearchProgressTest, OneWindowAtATimeAndAFailingRunStillCloses)
{
    int32_t Inner = 0;
    ShowSearchProgress(nullptr, "", -1,
                       [&] {
                           ShowSearchProgress(nullptr, "", -1, [&] { ++Inner; }, {});
                           throw std::runtime_error("the run failed");
                       },
                       {});
    EXPECT_EQ(Inner, 0);
    EXPECT_EQ(SearchProgressWindow(), nullptr);
}

TEST_F(SearchProgressTest, TheMagnifierComesFromTheDiskToolsAndMovesWhileShown)
{
    TFakeDiskTools Tools;
    std::vector<std::string> During;
    ShowSearchProgress(
        nullptr, "x", 17, [&] { During = Tools.Log.Lines(); }, {}, &Tools);
    EXPECT_EQ(During,
              (std::vector<std::string>{"CreateImageSearch", "ImageSearch.IconIndex 17", "ImageSearch.Moving 1"}));
    ASSERT_EQ(Tools.Log.Lines().size(), 4u);
    EXPECT_EQ(Tools.Log.Lines().back(), "ImageSearch.Moving 0");
    // Without the service the picture's place stays empty.
    TfSearchProgress Window;
    EXPECT_TRUE(Window.laImage->findChildren<QWidget*>().isEmpty());
}

// The window with the program's magnifier; with VELMORA_SCREENSHOT_DIR set the picture is kept.
TEST_F(SearchProgressTest, TheWindowIsDrawn)
{
    QPixmap Picture;
    ShowSearchProgress(
        nullptr, "report-2024", StandardIcons.Search,
        [&] {
            TfSearchProgress* Window = SearchProgressWindow();
            ASSERT_NE(Window, nullptr);
            Window->SetFoundCount(6109);
            Window->tmrInfoTimer();
            for (int32_t I = 0; I < 20; ++I)
                ProcessMessages(true);
            Picture = Window->grab();
        },
        {}, &DiskTools());
    ASSERT_FALSE(Picture.isNull());
    EXPECT_EQ(Picture.size(), QSize(TfSearchProgress::cClientWidth, TfSearchProgress::cClientHeight));
    if (const QString Folder = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR"); !Folder.isEmpty())
        Picture.save(Folder + QStringLiteral("/search-progress.png"));
}
