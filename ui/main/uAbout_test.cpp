// Tests of the About box: its texts, the links it opens (the support page, not a mail address),
// the underline while the mouse is over a link, its height, and one box at a time.
#include "uAbout.h"

#include "UiTestSupport.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace {

// Checks the box through its public widgets, with English texts and fixed link settings put in
// place by SetUp before each test. Most tests build a TfAbout directly and compare its texts,
// geometry or reactions to sent events; the last one goes through ShowAbout and drives the modal
// box from a timer.
class AboutTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
        LinksSiteAddress = "https://www.example.com";
        LinksSupportEmail = "help@example.com";
    }
};

} // namespace

TEST_F(AboutTest, TheBoxNamesTheProgramItsVersionAndItsLinks)
{
    TfAbout About;
    EXPECT_EQ(About.windowTitle().toStdString(), "About Velmora RAID Recovery");
    EXPECT_EQ(About.lblVersion->text().toStdString(), "Version 2.8");
    EXPECT_NE(About.lblMaker->text().toStdString().find("Quorvane"), std::string::npos);
    EXPECT_EQ(About.lblWeb->text().toStdString(), GetSiteName());
    EXPECT_EQ(About.lblSupport->text().toStdString(), "help@example.com");
    EXPECT_EQ(About.btnOk->text().toStdString(), "OK");
    EXPECT_FALSE(About.imgMain->pixmap().isNull());
    EXPECT_EQ(About.width(), About.imgMain->pixmap().deviceIndependentSize().toSize().width());
}

TEST_F(AboutTest, TheHeightLeavesRoomBelowTheSupportLine)
{
    TfAbout About;
    About.show();
    const int SupportTop = About.laSupport->mapTo(&About, QPoint(0, 0)).y();
    EXPECT_EQ(About.height(), SupportTop + TfAbout::cButtonsHeight + 36);
    EXPECT_EQ(About.laSupport->height(), 20);
    // The room of 36 counts from the top of the support line, so 20 of it is the line itself and
    // 16 stays free.
    EXPECT_EQ(About.laButtons->y() - (SupportTop + About.laSupport->height()), 16);
}

TEST_F(AboutTest, LinksOpenTheHomePageAndTheSupportPage)
{
    TfAbout About;
    std::vector<std::string> Opened;
    // Replaces the constructor's OpenURL, so the clicks are recorded and no browser is started.
    About.OnOpenURL = [&](const std::string& AURL) { Opened.push_back(AURL); };
    About.show();
    SendClick(About.lblWeb, QPoint(2, 2));
    SendClick(About.lblSupport, QPoint(2, 2));
    // The version label isn't a link: its click must add nothing to Opened.
    SendClick(About.lblVersion, QPoint(2, 2));
    EXPECT_EQ(Opened, (std::vector<std::string>{GetHomePageLink(), GetSupportURL()}));
    // Searching back from position 0 tests just the start of the address.
    EXPECT_EQ(Opened.back().rfind("mailto:", 0), std::string::npos);
}

TEST_F(AboutTest, ALinkIsUnderlinedWhileTheMouseIsOverIt)
{
    TfAbout About;
    About.show();
    for (QLabel* Link : {About.lblWeb, About.lblSupport}) {
        SCOPED_TRACE(Link->objectName().toStdString());
        EXPECT_FALSE(Link->font().underline());
        // The same point serves as local, scene and global position.
        QEnterEvent Enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QCoreApplication::sendEvent(Link, &Enter);
        EXPECT_TRUE(Link->font().underline());
        QEvent Leave(QEvent::Leave);
        QCoreApplication::sendEvent(Link, &Leave);
        EXPECT_FALSE(Link->font().underline());
    }
    QEnterEvent Enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(About.lblVersion, &Enter);
    EXPECT_FALSE(About.lblVersion->font().underline()) << "only the links react";
}

TEST_F(AboutTest, OneBoxAtATime)
{
    int Boxes = 0;
    bool InnerReturned = false;
    // ShowAbout blocks until the box closes, so the checks run from a timer inside its event loop.
    // The inner ShowAbout must return at once, and the click on OK then ends the outer one.
    QTimer::singleShot(50, [&] {
        for (QWidget* Widget : QApplication::topLevelWidgets())
            if (qobject_cast<TfAbout*>(Widget) && Widget->isVisible())
                ++Boxes;
        EXPECT_TRUE(IsAboutShowing());
        ShowAbout();
        InnerReturned = true;
        if (auto* Box = qobject_cast<TfAbout*>(QApplication::activeModalWidget()))
            Box->btnOk->click();
    });
    ShowAbout();
    EXPECT_EQ(Boxes, 1);
    EXPECT_TRUE(InnerReturned);
    EXPECT_FALSE(IsAboutShowing());
}
