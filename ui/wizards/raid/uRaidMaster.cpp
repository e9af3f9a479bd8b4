/*
 * Runs the RAID wizard as one dialog whose seven pages sit in a stacked widget, with heading,
 * comment and buttons shared between them. Next and Back pick the following page from the current
 * page number and the chosen search method. The Prepare methods build a page frame on first use,
 * and SetActivePage then switches to it. A search runs inside RunSearch, which returns only when
 * it has ended: FRunning blocks navigation meanwhile, and clearing ContinueAnalyse asks the search
 * to stop. ApplyRaids turns the outcome into drives in the program's list. The functions at the
 * end open the dialog and pass engineer-mode calls on.
 */
#include "uRaidMaster.h"

#include "e_uDrives.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uEngineerMode.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRaidConfig.h"
#include "uRaidManual.h"
#include "uRaidMasterRules.h"
#include "uRaidPageTools.h"
#include "uRaidProgress.h"
#include "uRaidSelectDrives.h"
#include "uRaidVendor.h"
#include "uRaidWelcome.h"
#include "uResources.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Set while a wizard exists, so that a second one is refused. As a QPointer it becomes null by
// itself when the dialog is destroyed.
QPointer<TfRaidMaster> OpenWizard;

// Texts of one page. Heading goes with string 0 of Section and Comment with string 1; Help is the
// page name that ends up in OpenHelp.
struct TPageTexts
{
    const TLanguageSection* Section;
    const char* Help;
    const char* Heading;
    const char* Comment;
};

// The row order is the page numbering used by the switches below, so rows and page numbers must
// change together. The index is clamped: -1 gives the welcome row instead of reading outside the
// table.
const TPageTexts& PageTexts(int32_t APage)
{
    static const TPageTexts Pages[TfRaidMaster::cPageCount] = {
        {&Lang::RaidWelcome, "raid_introduction.php", "Welcome to the RAID Constructor", "Click %s to continue."},
        {&Lang::RaidAnalyseType, "raid_method.php", "Choose the method", "Choose how the program finds the layout."},
        {&Lang::RaidSelectDrives, "raid_automatic.php", "Choose the RAID disks", "Tick the disks of the RAID."},
        {&Lang::RaidVendor, "raid_manufacturer.php", "Choose the manufacturer", "Tick the manufacturers."},
        {&Lang::RaidManual, "raid_manual.php", "Build the RAID", "Add the disks and set the parameters."},
        {&Lang::RaidProgress, "raid_results.php", "Searching for RAID configurations", "Please wait."},
        {&Lang::RaidResult, "raid_results.php", "The RAID is ready", "Click %s to add the RAID."},
    };
    return Pages[std::clamp(APage, 0, TfRaidMaster::cPageCount - 1)];
}

std::string NextWord()
{
    return LangPattern(Lang::e_Controls, 18, "Next");
}

std::string FinishWord()
{
    return LangPattern(Lang::e_Controls, 35, "Finish");
}

} // namespace

// Builds only the shell: top panel, empty tabs and button row. Page frames are added later by the
// Prepare methods, and the captions set here are replaced when ChangeLanguage and SetActivePage
// run.
TfRaidMaster::TfRaidMaster(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName(QStringLiteral("fRaidMaster"));
    setWindowTitle(QStringLiteral("RAID Constructor Wizard"));
    resize(920, 700);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(0, 0, 0, 0);
    auto* Top = new QFrame(this);
    Top->setObjectName(QStringLiteral("pnTop"));
    Top->setStyleSheet(QStringLiteral("#pnTop { background: white; border-bottom: 1px solid #C3CAD5; }"));
    auto* TopLayout = new QHBoxLayout(Top);
    imgLogo = new QLabel(Top);
    imgLogo->setPixmap(dmResources.GetBitmap(TdmResources::bnRaidIcon));
    auto* Texts = new QVBoxLayout();
    lblHeading = new QLabel(Top);
    QFont Bold = lblHeading->font();
    Bold.setBold(true);
    lblHeading->setFont(Bold);
    lblComments = new QLabel(Top);
    lblComments->setWordWrap(true);
    Texts->addWidget(lblHeading);
    Texts->addWidget(lblComments);
    TopLayout->addWidget(imgLogo, 0, Qt::AlignTop);
    TopLayout->addLayout(Texts, 1);
    Root->addWidget(Top);
    tcMain = new QStackedWidget(this);
    // Tabs are added in page order, which makes the index in tcMain equal to the page number.
    // PlaceFrame, IsPageFrame and SetActivePage rely on this.
    for (int32_t Page = 0; Page < cPageCount; ++Page) {
        auto* Tab = new QWidget(tcMain);
        Tab->setObjectName(QStringLiteral("ti%1").arg(Page));
        auto* Layout = new QVBoxLayout(Tab);
        Layout->setContentsMargins(16, 8, 16, 8);
        tcMain->addWidget(Tab);
    }
    Root->addWidget(tcMain, 1);
    auto* Line = new QFrame(this);
    Line->setFrameShape(QFrame::HLine);
    Line->setStyleSheet(QStringLiteral("color: #C3CAD5;"));
    Root->addWidget(Line);
    auto* Buttons = new QHBoxLayout();
    Buttons->setContentsMargins(12, 6, 12, 10);
    actHelp = new QAction(QStringLiteral("Help"), this);
    actBack = new QAction(QStringLiteral("< Back"), this);
    actNext = new QAction(QStringLiteral("Next >"), this);
    actCancel = new QAction(QStringLiteral("Cancel"), this);
    btnHelp = new QPushButton(this);
    btnBack = new QPushButton(this);
    btnNext = new QPushButton(this);
    btnCancel = new QPushButton(this);
    // Ties a button to its action in both directions: a click triggers the action, which calls the
    // handler, and a change to the action is copied back to the button. Other code therefore sets
    // text, enabled state and visibility on the action alone; setting them on the button would
    // last only until the next change of the action.
    const auto Bind = [this](QPushButton* AButton, QAction* AAction, void (TfRaidMaster::*AHandler)()) {
        AButton->setText(AAction->text());
        connect(AButton, &QPushButton::clicked, AAction, &QAction::trigger);
        connect(AAction, &QAction::changed, AButton, Guarded([AButton, AAction] {
                    AButton->setText(AAction->text());
                    AButton->setEnabled(AAction->isEnabled());
                    AButton->setVisible(AAction->isVisible());
                }));
        connect(AAction, &QAction::triggered, this, Guarded([this, AHandler] { (this->*AHandler)(); }));
    };
    Bind(btnHelp, actHelp, &TfRaidMaster::actHelpExecute);
    Bind(btnBack, actBack, &TfRaidMaster::actBackExecute);
    Bind(btnNext, actNext, &TfRaidMaster::actNextExecute);
    Bind(btnCancel, actCancel, &TfRaidMaster::actCancelExecute);
    Buttons->addWidget(btnHelp);
    Buttons->addStretch(1);
    Buttons->addWidget(btnBack);
    Buttons->addWidget(btnNext);
    Buttons->addSpacing(8);
    Buttons->addWidget(btnCancel);
    Root->addLayout(Buttons);
    btnNext->setAutoDefault(true);
}

TfRaidMaster::~TfRaidMaster()
{
    // A search reports into the pages: it must never outlive them.
    ContinueAnalyse = false;
}

// Worked out anew on each call from the current drive list, so the answer can change once the list
// does. ApplyRaids therefore stores it before adding or deleting drives.
bool TfRaidMaster::IsEditMode() const
{
    return Drives != nullptr && !Drives->IsWrongNumber(FEditDrive);
}

// A handler in OnShowMessage replaces the message box entirely, and its result is passed on as it
// is. Otherwise true means that the box returned 1. Calls that merely inform ignore the result.
bool TfRaidMaster::Ask(const std::string& AText, bool AConfirmation)
{
    if (OnShowMessage)
        return OnShowMessage(AText, AConfirmation);
    return ShowMessage(AText, AConfirmation ? mtConfirmation : mtInformation, AConfirmation ? mbOKCancel : mbOK) == 1;
}

// Refreshes the texts that depend on the language and on FActivePage, so FActivePage must be up to
// date first. The Next caption is left out because SetActivePage and the manual page set it.
void TfRaidMaster::ChangeLanguage()
{
    setWindowTitle(LangText(Lang::RaidWizard, 0, "RAID Constructor Wizard"));
    actHelp->setText(LangText(Lang::e_Controls, 2, "Help"));
    actBack->setText(QString::fromStdString("< " + LangPattern(Lang::e_Controls, 17, "Back")));
    actCancel->setText(LangText(Lang::e_Controls, 1, "Cancel"));
    const TPageTexts& Page = PageTexts(FActivePage);
    lblHeading->setText(LangText(*Page.Section, 0, Page.Heading));
    std::string Comment = LangPattern(*Page.Section, 1, Page.Comment);
    // Only the comments of pages 0 and 6 have a place for a button name. With the built-in texts,
    // page 0 reads "Click Next to continue." and page 6 "Click Finish to add the RAID."
    if (FActivePage == 0)
        Comment = FormatText(Comment, {NextWord()});
    else if (FActivePage == 6)
        Comment = FormatText(Comment, {FinishWord()});
    lblComments->setText(QString::fromStdString(Comment));
}

// Moves the frame into the tab, which then owns it as its Qt parent. A page number outside the
// stack, or a frame already in that tab, changes nothing.
void TfRaidMaster::PlaceFrame(QWidget* AFrame, int32_t APage)
{
    if (APage < 0 || APage >= tcMain->count())
        return;
    QWidget* Tab = tcMain->widget(APage);
    if (AFrame->parentWidget() == Tab)
        return;
    AFrame->setParent(Tab);
    Tab->layout()->addWidget(AFrame);
}

// True only if the page is showing and the sender lies inside its tab. Hidden pages keep their
// handlers, and without this test a late call from one of them would alter the buttons or comment
// of the page on screen.
bool TfRaidMaster::IsPageFrame(QObject* ASender, int32_t APage) const
{
    return FActivePage == APage && ASender != nullptr &&
           tcMain->widget(APage)->isAncestorOf(qobject_cast<QWidget*>(ASender));
}

// Page 5 is missing from the list on purpose: Next stays disabled there for as long as the search
// page shows. At most one listed page can match, since a single page is active.
void TfRaidMaster::SetNextEnabled(QObject* ASender, bool AEnabled)
{
    for (int32_t Page : {2, 3, 4, 6})
        if (IsPageFrame(ASender, Page))
            actNext->setEnabled(AEnabled);
}

// Follows the pattern of the other Prepare methods: the frame is created once and kept, so going
// back and forth reuses it, while PrepareInfo runs on every call.
void TfRaidMaster::PrepareWelcome()
{
    if (frmRaidWelcome == nullptr) {
        frmRaidWelcome = new TfrmRaidWelcome(this);
        PlaceFrame(frmRaidWelcome, 0);
    }
    frmRaidWelcome->PrepareInfo();
}

void TfRaidMaster::PrepareAnalyseType()
{
    if (frmRaidAnalyseType == nullptr) {
        frmRaidAnalyseType = new TfrmRaidAnalyseType(this);
        PlaceFrame(frmRaidAnalyseType, 1);
    }
    frmRaidAnalyseType->PrepareInfo();
}

void TfRaidMaster::PrepareSelectDrives()
{
    if (frmRaidSelectDrives == nullptr) {
        frmRaidSelectDrives = new TfrmRaidSelectDrives(this);
        PlaceFrame(frmRaidSelectDrives, 2);
        frmRaidSelectDrives->OnGetIsActive = Guarded([this](QObject* ASender) { return IsPageFrame(ASender, 2); });
        frmRaidSelectDrives->OnSetNextEnabled =
            Guarded([this](QObject* ASender, bool AEnabled) { SetNextEnabled(ASender, AEnabled); });
        // Lets the page itself move the wizard on. It goes through the action, so the same checks
        // apply as for a click on the button.
        frmRaidSelectDrives->OnNextClick = Guarded([this](QObject* ASender) {
            if (IsPageFrame(ASender, 2) && actNext->isEnabled())
                actNext->trigger();
        });
        frmRaidSelectDrives->OnShowMessage = Guarded([this](const std::string& AText) { Ask(AText, false); });
    }
    frmRaidSelectDrives->PrepareInfo();
}

void TfRaidMaster::PrepareVendor()
{
    if (frmRaidVendor == nullptr) {
        frmRaidVendor = new TfrmRaidVendor(this);
        PlaceFrame(frmRaidVendor, 3);
        frmRaidVendor->OnSetNextEnabled =
            Guarded([this](QObject* ASender, bool AEnabled) { SetNextEnabled(ASender, AEnabled); });
    }
    frmRaidVendor->PrepareInfo();
}

// ARaidInfo is the layout to start from. It is null when the user chose to build a RAID by hand
// and is not editing an existing one.
void TfRaidMaster::PrepareManual(const TRaidInfo* ARaidInfo)
{
    if (frmRaidManual == nullptr) {
        frmRaidManual = new TfrmRaidManual(this);
        PlaceFrame(frmRaidManual, 4);
        frmRaidManual->OnGetIsActive = Guarded([this](QObject* ASender) { return IsPageFrame(ASender, 4); });
        frmRaidManual->OnSetNextEnabled =
            Guarded([this](QObject* ASender, bool AEnabled) { SetNextEnabled(ASender, AEnabled); });
        // The page may rename the Next button while it is active. The caption lasts until
        // SetActivePage sets it again for the page that follows.
        frmRaidManual->OnSetNextText = Guarded([this](QObject* ASender, const std::string& AText) {
            if (IsPageFrame(ASender, 4))
                actNext->setText(QString::fromStdString(AText));
        });
    }
    frmRaidManual->PrepareInfo(ARaidInfo);
}

void TfRaidMaster::PrepareProgress()
{
    if (frmRaidProgress == nullptr) {
        frmRaidProgress = new TfrmRaidProgress(this);
        PlaceFrame(frmRaidProgress, 5);
        // Search messages take the place of the page comment. The next ChangeLanguage, which each
        // page switch calls, overwrites them.
        frmRaidProgress->OnSetComments = Guarded([this](QObject* ASender, const std::string& AText) {
            if (IsPageFrame(ASender, 5))
                lblComments->setText(QString::fromStdString(AText));
        });
    }
    frmRaidProgress->PrepareInfo();
}

// Hands the configurations gathered by the progress page to the result page, or an empty set if no
// progress page was ever built. SearchFinished calls this before it shows page 6.
void TfRaidMaster::PrepareResult()
{
    if (frmRaidResult == nullptr) {
        frmRaidResult = new TfrmRaidResult(this);
        PlaceFrame(frmRaidResult, 6);
        frmRaidResult->OnSetNextEnabled =
            Guarded([this](QObject* ASender, bool AEnabled) { SetNextEnabled(ASender, AEnabled); });
    }
    frmRaidResult->PrepareInfo(frmRaidProgress != nullptr ? frmRaidProgress->GetAllConfigs() : TRaidConfigs());
    frmRaidResult->SetIncomplete(FSearchIncomplete);
}

// Must run after SetEditDrive, because the edit drive decides where the wizard starts: on the
// welcome page, or directly on the manual page with the drive's layout loaded.
void TfRaidMaster::FormShow()
{
    Guarded([&] {
        ChangeLanguage();
        if (!IsEditMode()) {
            PrepareWelcome();
            SetActivePage(0);
            frmRaidWelcome->PrepareInfo();
        } else {
            // The layout is copied into a member because PrepareManual receives a pointer to it.
            // The copy stays put even if the drive list changes while the wizard is open.
            FEditRaid = TRaidFound();
            FEditRaid.Info = Drives->List[static_cast<size_t>(FEditDrive)].RaidInfo;
            PrepareAnalyseType();
            // Sets the method although page 1 is skipped: BackAfterRun reads it, and a search
            // started from here has to return to page 4, not to the disk selection.
            frmRaidAnalyseType->SetRaidAnalyseType(ratBuildManual);
            PrepareManual(&FEditRaid.Info);
            SetActivePage(4);
        }
        if (actNext->isVisible() && actNext->isEnabled())
            btnNext->setFocus();
    })();
}

// Switches the page and resets the shared buttons to that page's defaults. A number outside the
// stack keeps the current page but still refreshes everything. Since Next is enabled again here, a
// page that wants it disabled has to say so afterwards, which is why PostInfo is called after this
// method.
void TfRaidMaster::SetActivePage(int32_t APage)
{
    QString NextCaption = QString::fromStdString(NextWord() + " >");
    FHelpPage.clear();
    if (APage >= 0 && APage < tcMain->count())
        tcMain->setCurrentIndex(APage);
    FActivePage = tcMain->currentIndex();
    FHelpPage = QString::fromLatin1(PageTexts(FActivePage).Help);
    bool BackVisible = true;
    bool Enabled = true;
    bool Default = true;
    switch (FActivePage) {
    case 0:
        BackVisible = false;
        break;
    // An edit starts on this page, so there is no earlier page to go back to.
    case 4:
        BackVisible = !IsEditMode();
        break;
    // Back and Next are both disabled during a search, and Next is no longer the default button.
    // Cancel remains the way to stop.
    case 5:
        Enabled = false;
        Default = false;
        break;
    case 6:
        NextCaption = QString::fromStdString(FinishWord());
        break;
    default:
        break;
    }
    actBack->setVisible(BackVisible);
    actBack->setEnabled(Enabled);
    actNext->setEnabled(Enabled);
    actNext->setText(NextCaption);
    btnNext->setDefault(Default);
    ChangeLanguage();
    ProcessMessages(true);
}

// Only the disk selection can hold the user back; the other pages control Next through its enabled
// state.
bool TfRaidMaster::CanLeavePage()
{
    if (FActivePage == 2 && frmRaidSelectDrives != nullptr)
        return frmRaidSelectDrives->CanGoNext();
    return true;
}

// The paths are 0-1-2-5-6 for the automatic search, 0-1-3-2-5-6 for the search by manufacturer and
// 0-1-4 for a manual RAID, which goes on to 5 and 6 only if something is left to detect. Each step
// prepares the frame before showing it, because the calls after SetActivePage use the frame's
// pointer.
void TfRaidMaster::actNextExecute()
{
    Guarded([&] {
        if (FRunning || !CanLeavePage())
            return;
        const TRaidAnalyseType Method =
            frmRaidAnalyseType != nullptr ? frmRaidAnalyseType->RaidAnalyseType() : ratSearchAuto;
        switch (FActivePage) {
        case 0:
            PrepareAnalyseType();
            SetActivePage(1);
            break;
        case 1:
            if (Method == ratSearchAuto) {
                PrepareSelectDrives();
                SetActivePage(2);
                frmRaidSelectDrives->PostInfo();
            } else if (Method == ratSearchVendor) {
                PrepareVendor();
                SetActivePage(3);
                frmRaidVendor->PostInfo();
            } else {
                PrepareManual(Method == ratAutodetected ? frmRaidAnalyseType->AutodetectedRaid() : nullptr);
                SetActivePage(4);
                frmRaidManual->PostInfo();
            }
            break;
        // Both searches meet on the disk page, so the method chosen on page 1 decides which one
        // starts.
        case 2:
            PrepareProgress();
            SetActivePage(5);
            if (Method == ratSearchAuto)
                SearchAutomatic();
            else if (Method == ratSearchVendor)
                SearchByVendor();
            break;
        case 3:
            PrepareSelectDrives();
            SetActivePage(2);
            frmRaidSelectDrives->PostInfo();
            break;
        case 4:
            // With parameters still to be detected, the layouts are searched first. Otherwise they
            // are complete and are added at once, without the result page.
            if (frmRaidManual->HasAutomaticMode()) {
                PrepareProgress();
                SetActivePage(5);
                SearchManual();
            } else {
                ContinueAnalyse = false;
                ProcessMessages(true);
                if (ApplyRaids())
                    accept();
            }
            break;
        // The dialog closes only if ApplyRaids succeeds; on failure the page stays open with its
        // data.
        case 6:
            if (ApplyRaids())
                accept();
            break;
        default:
            break;
        }
    })();
}

// Reverses the paths of actNextExecute. Page 2 has two predecessors, page 1 for the automatic
// search and page 3 for the search by manufacturer, so the method is needed here too.
void TfRaidMaster::actBackExecute()
{
    Guarded([&] {
        if (FRunning)
            return;
        const TRaidAnalyseType Method =
            frmRaidAnalyseType != nullptr ? frmRaidAnalyseType->RaidAnalyseType() : ratSearchAuto;
        switch (FActivePage) {
        case 1:
            SetActivePage(0);
            break;
        case 2:
            if (Method == ratSearchAuto) {
                SetActivePage(1);
            } else if (Method == ratSearchVendor) {
                SetActivePage(3);
                frmRaidVendor->PostInfo();
            }
            break;
        case 3:
        case 4:
            SetActivePage(1);
            break;
        case 5:
        case 6:
            BackAfterRun();
            break;
        default:
            break;
        }
    })();
}

// Returns to the page the search was started from: the disk selection for the automatic and
// manufacturer searches, the manual page otherwise. Used by Back and also by SearchFinished when
// there is nothing to show.
void TfRaidMaster::BackAfterRun()
{
    const TRaidAnalyseType Method =
        frmRaidAnalyseType != nullptr ? frmRaidAnalyseType->RaidAnalyseType() : ratSearchAuto;
    if (Method == ratSearchAuto || Method == ratSearchVendor) {
        SetActivePage(2);
        if (frmRaidSelectDrives != nullptr)
            frmRaidSelectDrives->PostInfo();
    } else {
        SetActivePage(4);
    }
}

// During a search, Cancel only asks it to stop and leaves the dialog open; RunSearch changes the
// page once the search has returned. On the result page it asks before closing, elsewhere it
// closes at once.
void TfRaidMaster::actCancelExecute()
{
    Guarded([&] {
        if (FActivePage == 5 && FRunning) {
            frmRaidProgress->TimePause();
            if (Ask(LangPattern(Lang::e_Message, 4, "Do you want to stop the current operation?"), true)) {
                ContinueAnalyse = false;
                ProcessMessages(true);
            }
            // The clock resumes only if the search is still meant to go on. The flag is read again
            // instead of the answer, as closing the window also clears it.
            if (ContinueAnalyse)
                frmRaidProgress->TimeContinue();
            return;
        }
        if (FActivePage == 6) {
            if (Ask(LangPattern(Lang::RaidResult, 4, "Do you want to close the RAID constructor?"), true))
                QDialog::reject();
            return;
        }
        // The base class is called by name. Plain reject() is overridden to call this method and
        // would recurse without end.
        QDialog::reject();
    })();
}

void TfRaidMaster::reject()
{
    // Escape is the Cancel button.
    actCancelExecute();
}

void TfRaidMaster::closeEvent(QCloseEvent* AEvent)
{
    // A running search reads into the pages: it stops, and the window closes once it has ended.
    if (FRunning) {
        ContinueAnalyse = false;
        FCloseAfterRun = true;
        AEvent->ignore();
        return;
    }
    // The base class calls reject(), so the window's close button ends up in actCancelExecute as
    // well, including its question on the result page.
    QDialog::closeEvent(AEvent);
}

void TfRaidMaster::actHelpExecute()
{
    OpenHelp(FHelpPage.toStdString());
}

void TfRaidMaster::SearchAutomatic()
{
    if (frmRaidSelectDrives == nullptr || frmRaidProgress == nullptr)
        return;
    const TRaidDisks Disks = frmRaidSelectDrives->GetCheckedDisks(true);
    RunSearch(TRaidMasterRules::AutomaticRows(Disks), Disks, -1, true);
}

// Differs from the automatic search only in the rows to try, which are built from the ticked
// manufacturers together with the disks.
void TfRaidMaster::SearchByVendor()
{
    if (frmRaidVendor == nullptr || frmRaidSelectDrives == nullptr || frmRaidProgress == nullptr)
        return;
    const TRaidDisks Disks = frmRaidSelectDrives->GetCheckedDisks(true);
    RunSearch(TRaidMasterRules::VendorRows(frmRaidVendor->GetCheckedRaids(), Disks), Disks, -1, true);
}

void TfRaidMaster::SearchManual()
{
    if (frmRaidManual == nullptr || frmRaidProgress == nullptr)
        return;
    bool DetectOrder = false, DetectOffset = false;
    const TRaidsInfo Layouts = frmRaidManual->GetRaidsInfo(DetectOrder, DetectOffset);
    if (Layouts.empty()) {
        // Nothing to search: the run ends at once, without configurations.
        ContinueAnalyse = true;
        // SearchFinished tells the user that nothing was found only while ContinueAnalyse is true,
        // so the flag is raised for this call even though no search ran.
        SearchFinished();
        ContinueAnalyse = false;
        frmRaidProgress->CloseInfo();
        return;
    }
    // The disks are taken from the first layout, which exists because the empty case has returned
    // above.
    RunSearch(TRaidMasterRules::ManualRows(Layouts, DetectOffset), Layouts.front().Disks,
              TRaidMasterRules::ManualDisksInGroup(Layouts), DetectOrder);
}

// Runs one search from start to end and then restores the idle state. The last steps must follow
// every search: if FRunning stayed true, Next and Back would do nothing and the window would
// refuse to close.
void TfRaidMaster::RunSearch(const TRaidVendorTypes& ARows, const TRaidDisks& ADisks, int32_t ADisksInGroup,
                             bool ADetectDisksOrder)
{
    LastRows = ARows;
    LastDisks = ADisks;
    LastDisksInGroup = ADisksInGroup;
    LastDetectDisksOrder = ADetectDisksOrder;
    FSearchIncomplete = false;
    FRunning = true;
    ContinueAnalyse = true;
    const TOnRaidsFound Found = [this](const TRaidsFound& ARaids) {
        if (frmRaidProgress != nullptr)
            frmRaidProgress->RaidFound(ARaids);
    };
    const TProgressOnProgressChanged Progress = [this](double APosition) {
        if (frmRaidProgress != nullptr)
            frmRaidProgress->ProgressChanged(APosition);
    };
    Guarded([&] {
        // A handler in OnFindRaids takes the place of the engine. FSearchIncomplete then keeps the
        // false set above, as only the engine branch reads that information.
        if (OnFindRaids) {
            OnFindRaids(ARows, ADisks, ADisksInGroup, ADetectDisksOrder, Found, Progress);
        } else if (Raid != nullptr) {
            Raid->FindRaids(ARows, ADisks, ADisksInGroup, ADetectDisksOrder, Found, Progress);
            FSearchIncomplete = Raid->FindRaidsInfo().Incomplete;
            frmRaidProgress->SetIncomplete(FSearchIncomplete);
        }
    })();
    // Must come before ContinueAnalyse is cleared. At this point the flag still tells a search
    // that ended by itself (true) from one that was stopped (false), and SearchFinished uses it to
    // decide on the message.
    Guarded([&] { SearchFinished(); })();
    ContinueAnalyse = false;
    frmRaidProgress->CloseInfo();
    FRunning = false;
    // Carries out a close that closeEvent postponed. FRunning is already false here, and calling
    // the base class skips the question of the result page.
    if (FCloseAfterRun) {
        FCloseAfterRun = false;
        QDialog::reject();
    }
}

// Configurations lead to the result page even if the user stopped the search, so partial finds are
// not lost. With none, a search that ended by itself shows a message and a stopped one goes back
// silently. A pending close skips both the result page and the message.
void TfRaidMaster::SearchFinished()
{
    const TRaidConfigs Configs = frmRaidProgress->GetAllConfigs();
    if (!Configs.empty() && !FCloseAfterRun) {
        PrepareResult();
        SetActivePage(6);
        return;
    }
    if (ContinueAnalyse && !FCloseAfterRun) {
        // The clock is held while the message is open, so the time the user takes to read it is
        // not counted.
        frmRaidProgress->TimePause();
        Ask(LangPattern(Lang::RaidResult, 2, "No RAID configuration was found.") + "\r\n" +
                LangPattern(Lang::RaidResult, 3, "Check the disks and the parameters and try again."),
            false);
        frmRaidProgress->TimeContinue();
    }
    BackAfterRun();
}

// Collects the RAIDs from the manual or result page and adds them to the drive list. True lets the
// wizard close, and that includes an empty list, where there is nothing to add. Any exception
// gives false, which keeps the wizard open.
bool TfRaidMaster::ApplyRaids()
{
    TRaidsFound List;
    try {
        if (FActivePage == 4 && frmRaidManual != nullptr) {
            bool DetectOrder = false, DetectOffset = false;
            const TRaidsInfo Layouts = frmRaidManual->GetRaidsInfo(DetectOrder, DetectOffset);
            for (size_t I = 0; I < Layouts.size(); ++I) {
                TRaidFound Found;
                Found.Info = Layouts[I];
                // Volumes the result tree found for exactly this layout, else found now.
                Found.Drives = frmRaidManual->GetDrives(static_cast<int32_t>(I));
                if (Found.Drives.empty())
                    Found.Drives = Raid->FindDrives(Layouts[I], true);
                List.push_back(Found);
            }
        } else if (FActivePage == 6 && frmRaidResult != nullptr) {
            List = frmRaidResult->GetRaids();
        }
        if (List.empty())
            return true;
        const bool Edit = IsEditMode();
        if (Edit) {
            // Old refers into the drive list itself, so its values are copied into the new RAIDs
            // before AddRaids changes that list. An edited RAID keeps its name and manufacturer;
            // without a name of its own, it takes the drive's text as its name.
            const TDriveInfo& Old = Drives->List[static_cast<size_t>(FEditDrive)];
            for (TRaidFound& Found : List) {
                Found.Info.Name = Old.RaidInfo.Name.empty() ? Old.Drive : Old.RaidInfo.Name;
                Found.Info.Manufacturer = Old.RaidInfo.Manufacturer;
            }
        }
        // The new RAIDs come first: their members still name the drives as the list holds them.
        // Deleting the edited drive afterwards renumbers every reference the list keeps.
        const int32_t Edited = FEditDrive;
        const int32_t First = Raid->AddRaids(List);
        if (Edit) {
            // A negative result means the replacement was not added. Returning here, before
            // Delete, keeps the edited drive in the list.
            if (First < 0) {
                Ask("The RAID could not be added. The RAID drive that was edited stays as it was.", false);
                return false;
            }
            Drives->Delete(Edited);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The service
// ---------------------------------------------------------------------------------------------

void ShowRaidMaster(int32_t AEditDrive)
{
    // One wizard at a time: a call made while one is open does nothing.
    if (OpenWizard)
        return;
    Guarded([&] {
        // The dialog is owned by this block and destroyed at its end, after exec() has returned.
        // The edit drive is set before FormShow, which chooses the first page by it.
        auto Wizard = std::make_unique<TfRaidMaster>(GetMainForm());
        OpenWizard = Wizard.get();
        Wizard->SetEditDrive(AEditDrive);
        Wizard->FormShow();
        Wizard->exec();
    })();
    OpenWizard = nullptr;
}

// The leading :: selects the free function. Without it, the name would mean this method and the
// call would never end.
void TRaidMaster::ShowRaidMaster(int32_t AEditDrive)
{
    ::ShowRaidMaster(AEditDrive);
}

bool TRaidMaster::IsRaidMasterVisible()
{
    return !OpenWizard.isNull();
}

// Replaces the handler set before; engineer mode holds a single one.
void TRaidMaster::SetEngineerOnGetSelectedDrive(std::function<int32_t()> AHandler)
{
    EngineerMode().OnGetSelectedDrive = std::move(AHandler);
}

void TRaidMaster::RaidReadBlocks(int32_t ADriveNumber)
{
    EngineerMode().RaidReadBlocks(ADriveNumber);
}

void TRaidMaster::RaidShowInfo()
{
    EngineerMode().RaidShowInfo();
}

void TRaidMaster::RaidWriteBlocksCreateMenu(QMenu* AParentItem)
{
    EngineerMode().RaidWriteBlocksCreateMenu(AParentItem);
}

void TRaidMaster::RaidWriteBlocksDestroyMenu(QMenu* AParentItem)
{
    EngineerMode().RaidWriteBlocksDestroyMenu(AParentItem);
}

// The instance is created on the first call and shared by all callers until the program ends.
TRaidMaster& RaidMaster()
{
    static TRaidMaster Instance;
    return Instance;
}
