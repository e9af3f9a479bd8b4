// Tests of the recovery type page, the type picture and the finish page: the remembered kind (one
// that cannot be chosen gives the folder), the picture's cross-fade leaving one picture however
// quickly the kind changes and doing nothing for the kind it shows, the finish page's boxes acting
// only while shown, its share buttons' places and fixed https addresses, and its honest outcome.
#include "uRecoverType.h"

#include "UiTestSupport.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uRecoveryFinish.h"

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVariantAnimation>

namespace {

// Checks the recovery type page, its picture and the finish page by driving real widgets and
// comparing them with the global settings and the language tables. The fixture loads the English
// texts before each test, so captions can be compared with Lang entries. Settings pass through
// globals: a test sets them, calls PrepareInfo to load them into the page, then changes a control
// and reads the global back. Animations are moved by hand with setCurrentTime, so the tests
// needn't wait for a fade. The tests that set LinksSiteAddress clear it again at their end.
class TRecoverTypeTest : public TUiTest
{
protected:
    void SetUp() override
    {
        TUiTest::SetUp();
        UseEnglishTexts();
    }
};

} // namespace

TEST_F(TRecoverTypeTest, TheTypePageOpensWithTheRememberedKind)
{
    struct TCase
    {
        int32_t Stored;
        TRecoveryType Type;
        int32_t Comment;
    };
    // Each row gives the stored number, the kind expected and the comment's index in
    // Lang::MasterRecoverType. The 7 matches no kind and has to fall back to rtSave with comment
    // 3.
    const TCase Cases[] = {{0, rtSave, 3}, {1, rtCreateZIP, 5}, {2, rtUploadFTP, 7}, {7, rtSave, 3}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Stored);
        MasterRecoveryType = static_cast<TRecoveryType>(Case.Stored);
        MasterRecoveryRemember = true;
        TfrmCheckRecoverType Page;
        int Changes = 0;
        // Hooked up before PrepareInfo, because the call that loads the settings is the one being
        // counted.
        Page.OnTypeChanged = [&](QObject*) { ++Changes; };
        Page.PrepareInfo(true);
        Page.show();
        EXPECT_EQ(Page.RecoveryType(), Case.Type);
        EXPECT_EQ(Page.rbCreateZIP->isChecked(), Case.Type == rtCreateZIP);
        EXPECT_EQ(Page.rbSave->isChecked(), Case.Type == rtSave);
        EXPECT_EQ(Page.lblComments->text().toStdString(), Lang::MasterRecoverType[Case.Comment]);
        EXPECT_TRUE(Page.rbUploadFTP->isVisible()) << "the FTP upload is offered";
        EXPECT_EQ(Page.rbUploadFTP->isChecked(), Case.Type == rtUploadFTP);
        EXPECT_TRUE(Page.cbRememberMyChoice->isChecked());
        EXPECT_GE(Changes, 1);
        // Checking the button goes through toggled and rbChange to the page's kind. In the row
        // that already opened with ZIP nothing fires, and the kind is right anyway.
        Page.rbCreateZIP->setChecked(true);
        Page.cbRememberMyChoice->setChecked(false);
        // The remember box was shown by PrepareInfo(true), so its cleared state is stored along
        // with the kind.
        Page.ApplySettings(false);
        EXPECT_EQ(MasterRecoveryType, rtCreateZIP);
        EXPECT_FALSE(MasterRecoveryRemember);
    }
}

TEST_F(TRecoverTypeTest, ThePictureCrossFadesToExactlyOneKind)
{
    TRecoveryImage Picture;
    EXPECT_EQ(Picture.ImageType(), TRecoveryImage::itSave);
    EXPECT_DOUBLE_EQ(Picture.Opacity(TRecoveryImage::itSave), 1);
    Picture.SetRecoveryType(rtSave, true);
    EXPECT_EQ(Picture.PumpCount(), 0) << "the kind shown already: nothing happens";
    EXPECT_NE(Picture.Animation(TRecoveryImage::itSave)->state(), QAbstractAnimation::Running);

    Picture.SetRecoveryType(rtCreateZIP, true);
    EXPECT_EQ(Picture.Animation(TRecoveryImage::itCreateZIP)->duration(), TRecoveryImage::cFadeMs);
    EXPECT_EQ(Picture.Animation(TRecoveryImage::itCreateZIP)->state(), QAbstractAnimation::Running);
    // The old picture keeps its visibility flag until its own fade finishes.
    EXPECT_TRUE(Picture.IsShown(TRecoveryImage::itSave)) << "fading out";
    // Quick changes while the fades run.
    Picture.Animation(TRecoveryImage::itCreateZIP)->setCurrentTime(100);
    // The ZIP fade has been moved to 100 of 300 ms, so these changes interrupt fades that are
    // partway. Each call restarts the four animations with new goals, and the last call decides
    // which picture stays.
    Picture.SetRecoveryType(rtSave, true);
    Picture.SetRecoveryType(rtUploadFTP, true);
    Picture.SetRecoveryType(rtCreateZIP, true);
    // Setting the time to the full duration ends the animation and emits finished, which runs
    // AnimationFinished and hides the pictures whose goal is 0.
    for (int I = 0; I < 4; ++I) {
        QVariantAnimation* Fade = Picture.Animation(static_cast<TRecoveryImage::TImageType>(I));
        if (Fade->state() == QAbstractAnimation::Running)
            Fade->setCurrentTime(Fade->duration());
    }
    int Shown = 0;
    for (int I = 0; I < 4; ++I)
        Shown += Picture.IsShown(static_cast<TRecoveryImage::TImageType>(I)) ? 1 : 0;
    EXPECT_EQ(Shown, 1);
    EXPECT_TRUE(Picture.IsShown(TRecoveryImage::itCreateZIP));
    EXPECT_DOUBLE_EQ(Picture.Opacity(TRecoveryImage::itCreateZIP), 1);
}

TEST_F(TRecoverTypeTest, TheFinishPageBoxesActOnlyWhileShown)
{
    MasterAutoClose = false;
    FinishOpenFolder = true;
    TfrmFinish Page;
    // The arguments are VCentered, ShowAutoClose and ShowOpenFolder, in that order.
    Page.PrepareInfo(false, true, false);
    Page.show();
    EXPECT_TRUE(Page.cbAutoClose->isVisible());
    EXPECT_FALSE(Page.cbOpenFolder->isVisible());
    Page.cbAutoClose->setChecked(true);
    EXPECT_TRUE(MasterAutoClose);
    Page.PrepareInfo(true, false, false);
    EXPECT_FALSE(Page.cbAutoClose->isVisible());
    EXPECT_FALSE(Page.cbOpenFolder->isVisible());
    // PrepareInfo has just checked both boxes from the globals, so these calls really do toggle
    // them. The handlers run, but they find the boxes hidden and store nothing.
    Page.cbAutoClose->setChecked(false);
    Page.cbOpenFolder->setChecked(false);
    EXPECT_TRUE(MasterAutoClose) << "a hidden box changes nothing";
    EXPECT_TRUE(FinishOpenFolder);
    // This call also reloads the boxes from the globals, which checks cbOpenFolder again. Without
    // that, the setChecked(false) below would change nothing and send no signal.
    Page.PrepareInfo(true, false, true);
    EXPECT_TRUE(Page.cbOpenFolder->isVisible());
    EXPECT_FALSE(Page.imgMain->isVisible()) << "centred content has no picture";
    Page.cbOpenFolder->setChecked(false);
    EXPECT_FALSE(FinishOpenFolder);
}

TEST_F(TRecoverTypeTest, TheShareButtonsSitCentredAndOpenTheirFixedAddresses)
{
    // Two buttons of 63 and one gap of 16 take 142, so the row starts at (400 - 142) / 2 = 129 and
    // the second button at 129 + 63 + 16 = 208.
    EXPECT_EQ(TfrmFinish::ShareButtonsLeft(400, 2), 129);
    EXPECT_EQ(TfrmFinish::ShareButtonsLeft(400, 2) + TfrmFinish::cShareButtonWidth + TfrmFinish::cShareButtonGap, 208);
    // Set before PrepareInfo, which hides the share buttons when there is no home page address.
    LinksSiteAddress = "https://example.org";
    TfrmFinish Page;
    Page.resize(704, 400);
    Page.PrepareInfo(false, true, false);
    Page.SetOutcome(TRecoveryOutcome());
    Page.show();
    // The row gets its width from the layout of laCenter, and the expected positions below are
    // worked out from that width.
    ASSERT_TRUE(WaitUntil([&] { return Page.laSocialButtons->width() > 0; }));
    ASSERT_EQ(Page.FButtons.size(), 2u);
    const int Left = TfrmFinish::ShareButtonsLeft(Page.laSocialButtons->width(), 2);
    EXPECT_EQ(Page.FButtons[0]->x(), Left);
    EXPECT_EQ(Page.FButtons[1]->x(), Left + 63 + 16);
    EXPECT_EQ(Page.FButtons[0]->toolTip().toStdString(), "Facebook");
    EXPECT_EQ(Page.FButtons[1]->toolTip().toStdString(), "Twitter");
    const std::string Facebook = TfrmFinish::ShareAddress(0);
    // The text is picked at random among three entries, so the checks cover only what holds for
    // each of them.
    const std::string Twitter = TfrmFinish::ShareAddress(1);
    // rfind with position 0 can match only at the start, so a result of 0 means the address begins
    // with this prefix.
    EXPECT_EQ(Facebook.rfind("https://www.facebook.com/sharer/sharer.php?u=", 0), 0u) << Facebook;
    EXPECT_EQ(Twitter.rfind("https://twitter.com/intent/tweet?text=", 0), 0u) << Twitter;
    EXPECT_NE(Facebook.find("example.org"), std::string::npos);
    EXPECT_TRUE(IsOpenableURL(Facebook));
    EXPECT_TRUE(IsOpenableURL(Twitter)) << "the text is one encoded parameter";
    EXPECT_EQ(Twitter.find(' '), std::string::npos);
    LinksSiteAddress.clear();
}

// A full success shows the recommendation; anything else says what happened and lists the files
// not saved whole, without it.
TEST_F(TRecoverTypeTest, TheFinishPageSaysWhatTheRunDid)
{
    LinksSiteAddress = "https://example.org";
    TfrmFinish Page;
    Page.resize(704, 400);
    Page.PrepareInfo(false, true, false);
    Page.show();
    TRecoveryOutcome Success;
    Success.Written = 5;
    Page.SetOutcome(Success);
    EXPECT_TRUE(Page.laCenter->isVisible());
    // The heading's text is set even after a full success, when the label itself is hidden.
    EXPECT_EQ(Page.lblOutcome->text().toStdString(), Lang::MasterFinish[0]);
    EXPECT_FALSE(Page.meFailures->isVisible());

    TRecoveryOutcome Failed;
    // The run both failed on a file and was stopped. The stop takes precedence, so entry 4 is
    // expected below rather than entry 5.
    Failed.Written = 3;
    Failed.Failed = 1;
    Failed.Cancelled = 1;
    Failed.Stopped = true;
    // AddFailure only adds to the list, so the Failed count is set separately above.
    Failed.AddFailure("docs/r.bin", ErrorCaption(ENOSPC));
    Page.SetOutcome(Failed);
    EXPECT_FALSE(Page.laCenter->isVisible()) << "no praise after a failure";
    EXPECT_EQ(Page.lblOutcome->text().toStdString(), Lang::MasterFinish[4]);
    const std::string Counts = Page.lblCounts->text().toStdString();
    EXPECT_NE(Counts.find(FormatText(Lang::MasterFinish[6], {"3"})), std::string::npos) << Counts;
    EXPECT_NE(Counts.find(FormatText(Lang::MasterFinish[8], {"1"})), std::string::npos) << Counts;
    EXPECT_NE(Counts.find(FormatText(Lang::MasterFinish[10], {"1"})), std::string::npos) << Counts;
    EXPECT_TRUE(Page.meFailures->isVisible());
    EXPECT_NE(Page.meFailures->toPlainText().toStdString().find("docs/r.bin: " + ErrorCaption(ENOSPC)),
              std::string::npos);
    LinksSiteAddress.clear();
}
