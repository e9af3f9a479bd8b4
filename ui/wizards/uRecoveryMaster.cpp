// The recovery wizard.
#include "uRecoveryMaster.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAnalyseMaster.h"
#include "uFTPClient.h"
#include "uFTPOptions.h"
#include "uFTPRecoveryOptions.h"
#include "uFTPUpload.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRecoverType.h"
#include "uSaveOptions.h"
#include "uSaveProgress.h"
#include "uWizardFrame.h"
#include "uZIPOptions.h"
#include "uZIPProgress.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

#include <memory>

namespace {

// Points at the wizard on screen, and is null when there is none. A QPointer turns null by itself
// when its object is destroyed, so the free functions at the end of the file cannot reach a dead
// dialog.
QPointer<TfRecoveryMaster> GRecoveryMaster;

// The tabs of the pages.
constexpr int32_t cTabType = 0;
// The values are used as page indexes of tcMain, which is built with cPageCount (11) pages, so
// they must stay within 0 to 10. Index 2 has no constant here.
constexpr int32_t cTabFinish = 1;
constexpr int32_t cTabSaveOptions = 3;
constexpr int32_t cTabSaveProgress = 4;
constexpr int32_t cTabZIPOptions = 5;
constexpr int32_t cTabZIPProgress = 6;
constexpr int32_t cTabFTPRecoveryOptions = 7;
constexpr int32_t cTabFTPOptions = 8;
constexpr int32_t cTabFTPClient = 9;
constexpr int32_t cTabFTPUpload = 10;

// fromStdString reads the bytes as UTF-8, so the language texts passed in must be UTF-8.
QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Put together on each call, so the caption follows the language table as it is at that moment.
std::string NextCaption()
{
    return Lang::e_Controls[18] + " >";
}

} // namespace

TfRecoveryMaster::TfRecoveryMaster(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fRecoveryMaster");
    // Fills the inherited TWizardFrame part of this object: the logo, pages, actions and buttons
    // used below are set by this assignment, so nothing may touch them before it.
    static_cast<TWizardFrame&>(*this) = BuildWizardFrame(this, cPageCount);
    // The header shows the picture of the chosen kind in place of the wizard's logo.
    imgLogo->hide();
    laLogo = new QWidget(imgLogo->parentWidget());
    laLogo->setObjectName("laLogo");
    laLogo->setFixedSize(64, 64);
    auto* LogoLayout = new QHBoxLayout(laLogo);
    LogoLayout->setContentsMargins(0, 0, 0, 0);
    FRecoveryImage = new TRecoveryImage(laLogo);
    LogoLayout->addWidget(FRecoveryImage);
    // The cast gives null when the header has another kind of layout; the picture then stays a
    // plain child widget without a place in a layout.
    if (auto* TopLayout = qobject_cast<QHBoxLayout*>(imgLogo->parentWidget()->layout()))
        TopLayout->addWidget(laLogo, 0, Qt::AlignVCenter);
    // Shows the kind kept in the settings before the type page exists; from then on that page's
    // OnTypeChanged updates the picture.
    FRecoveryImage->SetRecoveryType(TfrmCheckRecoverType::FromSetting(static_cast<int32_t>(MasterRecoveryType)), false);
    // The finish page is shown without margins, so the normal ones are kept here for SetActivePage
    // to put back on the other pages.
    FMargins = tcMain->contentsMargins();

    connect(actHelp, &QAction::triggered, this, Guarded([this] { actHelpExecute(); }));
    connect(actBack, &QAction::triggered, this, Guarded([this] { actBackExecute(); }));
    connect(actNext, &QAction::triggered, this, Guarded([this] { actNextExecute(); }));
    connect(actCancel, &QAction::triggered, this, Guarded([this] { actCancelExecute(); }));
    ChangeLanguage();
}

TfRecoveryMaster::~TfRecoveryMaster()
{
    // The engine's progress events pointed at the save page.
    if (frmSaveProgress != nullptr) {
        // Both events are global and hold a bare pointer to the page. They were set when
        // frmSaveProgress was made, so a wizard that did not get as far as a save leaves them as
        // they are.
        OnRecoveryProgressChanged = nullptr;
        OnRecoveryProgressAdded = nullptr;
    }
    // The comparison keeps a form that is not the registered one from clearing the entry of
    // another.
    if (GRecoveryMaster == this)
        GRecoveryMaster = nullptr;
}

void TfRecoveryMaster::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Running FormShow for those would throw the user back to the type page in the
    // middle of the work.
    if (!AEvent->spontaneous())
        FormShow();
}

void TfRecoveryMaster::FormShow()
{
    Guarded([&] {
        ChangeLanguage();
        // The type page must exist before the step to the next page below, because CheckActivePage
        // and actNextExecute use frmCheckRecoverType without a null test.
        ShowCheckRecoverType();
        SetActivePage(cTabType);
        // A remembered kind passes the type page at once.
        if (MasterRecoveryRemember && actNext->isEnabled())
            actNextExecute();
        // Tested only now because a remembered kind may already have moved the wizard to an
        // options page, where Next can be disabled.
        if (btnNext->isVisible() && btnNext->isEnabled())
            btnNext->setFocus();
    })();
}

void TfRecoveryMaster::closeEvent(QCloseEvent* AEvent)
{
    // A job runs inside the Next handler: the close box asks to stop it, and the pages stay until
    // the handler has returned.
    if (FRunning) {
        // Without ignoring the event the dialog would close while RunSave, RunZIP or RunFTPUpload
        // is still on the call stack and using its pages. Confirming the question only asks the
        // job to stop; the window stays open.
        AEvent->ignore();
        actCancelExecute();
        return;
    }
    if (frmFTPClient != nullptr)
        frmFTPClient->Disconnect();
    QDialog::closeEvent(AEvent);
}

// Qt calls this for Escape. actCancelExecute names QDialog::reject explicitly, so its calls close
// the dialog directly and do not come back through this override.
void TfRecoveryMaster::reject()
{
    if (FRunning) {
        actCancelExecute();
        return;
    }
    // On the finish page Escape acts on Finish.
    if (FActivePage == cTabFinish) {
        accept();
        return;
    }
    QDialog::reject();
}

void TfRecoveryMaster::ShowCheckRecoverType()
{
    // Pages are made on the first visit and kept for the life of the wizard, so their handlers are
    // attached once, while PrepareInfo runs on each visit. The other Show methods work the same
    // way.
    if (frmCheckRecoverType == nullptr) {
        frmCheckRecoverType = new TfrmCheckRecoverType();
        frmCheckRecoverType->OnTypeChanged =
            Guarded([this](QObject*) { FRecoveryImage->SetRecoveryType(frmCheckRecoverType->RecoveryType(), true); });
    }
    PlaceFrame(frmCheckRecoverType, cTabType);
    frmCheckRecoverType->PrepareInfo(true);
}

// Reads FOutcome, so the run must have stored its result before this call. The flags of
// PrepareInfo ask for the content at the bottom, with the auto-close box and without the
// open-folder box.
void TfRecoveryMaster::ShowFinish()
{
    if (frmFinish == nullptr)
        frmFinish = new TfrmFinish();
    PlaceFrame(frmFinish, cTabFinish);
    frmFinish->PrepareInfo(false, true, false);
    frmFinish->SetOutcome(FOutcome);
}

void TfRecoveryMaster::ShowSaveOptions()
{
    if (frmSaveOptions == nullptr) {
        frmSaveOptions = new TfrmSaveOptions();
        frmSaveOptions->OnSetNextEnabled =
            Guarded([this](QObject* Sender, bool AEnabled) { FrameSetNextEnabled(Sender, AEnabled); });
    }
    PlaceFrame(frmSaveOptions, cTabSaveOptions);
    frmSaveOptions->PrepareInfo(FRecoveryFiles);
}

void TfRecoveryMaster::ShowSaveProgress()
{
    if (frmSaveProgress == nullptr) {
        frmSaveProgress = new TfrmSaveProgress();
        // The handlers capture the page itself rather than the wizard. The events are global and
        // would outlast it, which is why the destructor clears them.
        TfrmSaveProgress* Page = frmSaveProgress;
        OnRecoveryProgressChanged = Guarded([Page](int64_t ASize) { Page->RecoveryProgressChanged(ASize); });
        OnRecoveryProgressAdded = Guarded([Page](int64_t ASize) { Page->RecoveryProgressAdded(ASize); });
    }
    PlaceFrame(frmSaveProgress, cTabSaveProgress);
    frmSaveProgress->PrepareInfo();
}

void TfRecoveryMaster::ShowZIPOptions()
{
    if (frmZIPOptions == nullptr) {
        frmZIPOptions = new TfrmZIPOptions();
        frmZIPOptions->OnSetNextEnabled =
            Guarded([this](QObject* Sender, bool AEnabled) { FrameSetNextEnabled(Sender, AEnabled); });
    }
    PlaceFrame(frmZIPOptions, cTabZIPOptions);
    frmZIPOptions->PrepareInfo();
}

void TfRecoveryMaster::ShowZIPProgress()
{
    if (frmZIPProgress == nullptr) {
        frmZIPProgress = new TfrmZIPProgress();
        frmZIPProgress->OnSetComments = Guarded([this](QObject* Sender, const std::string& AText) {
            // The heading area is shared by the pages, so a report that arrives when another page
            // is showing must not overwrite that page's comment.
            if (FActivePage == cTabZIPProgress && Sender == frmZIPProgress)
                lblComments->setText(ToQString(AText));
        });
    }
    PlaceFrame(frmZIPProgress, cTabZIPProgress);
    // Copied on each visit and before PrepareInfo, so a second run after Back uses the file name,
    // method, volume size and password as they are now.
    if (frmZIPOptions != nullptr) {
        frmZIPProgress->FFileName = frmZIPOptions->FileName();
        frmZIPProgress->FCompressionMethod = frmZIPOptions->CompressionMethod();
        frmZIPProgress->FVolumeSize = frmZIPOptions->VolumeSize();
        frmZIPProgress->FPassword = frmZIPOptions->Password();
    }
    frmZIPProgress->PrepareInfo();
}

// Switches the page and sets the buttons, captions, margins and help page that belong to it. The
// callers first run the matching Show method, since some cases read the page or the outcome, and
// start a job only after this returns.
void TfRecoveryMaster::SetActivePage(int32_t APageIndex)
{
    std::string Next = NextCaption();
    FHelpPage = "save.php";
    if (APageIndex >= 0 && APageIndex < tcMain->count())
        tcMain->setCurrentIndex(APageIndex);
    // Read back from tcMain instead of copied from the argument: an index outside the range leaves
    // the old page showing, and FActivePage must agree with what is visible.
    FActivePage = tcMain->currentIndex();
    bool BackVisible = true;
    bool BackEnabled = true;
    bool NextEnabled = true;
    switch (FActivePage) {
    case cTabType:
        BackVisible = false;
        break;
    case cTabFinish:
        // accept() in this case only hides the dialog and sets its result. The rest of the method
        // still runs, and exec() returns after the handlers on the stack have finished.
        Next = Lang::e_Controls[19];
        // Only a full success closes the wizard by itself: anything else is shown.
        if (MasterAutoClose && FOutcome.FullSuccess())
            accept();
        break;
    case cTabSaveOptions:
        FHelpPage = "save_hard_disk.php";
        Next = Lang::e_Controls[21];
        break;
    case cTabZIPOptions:
        FHelpPage = "save_zip.php";
        Next = Lang::e_Controls[21];
        break;
    case cTabSaveProgress:
    case cTabZIPProgress:
    case cTabFTPUpload:
        // While a job runs there is no way forward or back. Saving and ZIP leave through the
        // finish page, while the upload page gets its buttons back from ShowUploadEnd.
        BackEnabled = false;
        NextEnabled = false;
        break;
    case cTabFTPRecoveryOptions:
        FHelpPage = "save_ftp_options.php";
        break;
    case cTabFTPOptions:
        FHelpPage = "save_ftp_settings.php";
        // Decided here because reports from the page are dropped until it is the active one. A
        // name made only of blanks trims to an empty text and keeps Next disabled.
        NextEnabled = frmFTPOptions != nullptr && !TrimText(frmFTPOptions->ServerName()).empty();
        break;
    case cTabFTPClient:
        FHelpPage = "save_ftp_client.php";
        Next = Lang::e_Controls[23];
        break;
    default:
        break;
    }
    tcMain->setContentsMargins(FActivePage == cTabFinish ? QMargins() : FMargins);
    actBack->setVisible(BackVisible);
    actBack->setEnabled(BackEnabled);
    actNext->setEnabled(NextEnabled);
    actNext->setText(ToQString(Next));
    actCancel->setEnabled(FActivePage != cTabFinish);
    // The buttons are brought into line after the actions have their new state. ChangeLanguage
    // follows because the heading and comment depend on FActivePage, and on the finish page also
    // on FOutcome.
    UpdateButtons();
    ChangeLanguage();
    // Lets the window draw the new page before the caller goes on, for example with a job that
    // keeps this thread busy.
    ProcessMessages(true);
}

void TfRecoveryMaster::UpdateButtons()
{
    // The Enter key goes to the default button, so Next gives up that role while it is disabled.
    btnNext->setDefault(actNext->isEnabled());
    SyncButton(btnHelp, actHelp);
    SyncButton(btnBack, actBack);
    SyncButton(btnNext, actNext);
    SyncButton(btnCancel, actCancel);
}

void TfRecoveryMaster::ChangeLanguage()
{
    Guarded([&] {
        setWindowTitle(ToQString(Lang::Master[0]));
        actHelp->setText(ToQString(Lang::e_Controls[2]));
        actBack->setText(ToQString("< " + Lang::e_Controls[17]));
        actCancel->setText(ToQString(Lang::e_Controls[1]));
        std::string Heading;
        std::string Comment;
        // The first two entries of a page's language section are its heading and its comment.
        auto Texts = [&](const TLanguageSection& ASection) {
            Heading = ASection[0];
            Comment = ASection[1];
        };
        switch (FActivePage) {
        case cTabType:
            Texts(Lang::MasterRecoverType);
            break;
        case cTabFinish:
            // An error that ended the run wins over a stop. With Failed = 1, no stop and no error,
            // text 5 is taken; stopped with Failed = 2 and no error gives text 4; text 0 is left
            // for a full success.
            Heading = !FOutcome.Error.empty() || (!FOutcome.Stopped && !FOutcome.FullSuccess()) ? Lang::MasterFinish[5]
                      : FOutcome.Stopped                                                        ? Lang::MasterFinish[4]
                                                                                                : Lang::MasterFinish[0];
            Comment = FormatText(Lang::MasterFinish[1], {Lang::e_Controls[19], Lang::e_Controls[17]});
            break;
        case cTabSaveOptions:
            Texts(Lang::MasterSaveOptions);
            break;
        case cTabSaveProgress:
            Texts(Lang::MasterSaveProgress);
            break;
        case cTabZIPOptions:
            Texts(Lang::MasterZIPOptions);
            break;
        case cTabZIPProgress:
            Texts(Lang::MasterZIPProgress);
            break;
        case cTabFTPRecoveryOptions:
            Texts(Lang::MasterFTPRecoveryOptions);
            break;
        case cTabFTPOptions:
            Texts(Lang::MasterFTPOptions);
            break;
        case cTabFTPClient:
            Texts(Lang::MasterFTPClient);
            break;
        case cTabFTPUpload:
            Texts(Lang::MasterFTPFinalAction);
            break;
        default:
            break;
        }
        lblHeading->setText(ToQString(Heading));
        lblComments->setText(ToQString(Comment));
        DescribeWizardButtons(this);
    })();
}

// Only the page on show may switch Next. Hidden pages stay alive and could still report, and their
// state must not leak into the current page.
void TfRecoveryMaster::FrameSetNextEnabled(QObject* Sender, bool AEnabled)
{
    if ((FActivePage == cTabSaveOptions && Sender == frmSaveOptions) ||
        (FActivePage == cTabZIPOptions && Sender == frmZIPOptions) ||
        (FActivePage == cTabFTPOptions && Sender == frmFTPOptions) ||
        (FActivePage == cTabFTPClient && Sender == frmFTPClient)) {
        actNext->setEnabled(AEnabled);
        UpdateButtons();
    }
}

// Tells whether the wizard may leave the page, and stores the page's settings on the way. An
// exception counts as a refusal, so the user stays on the page.
bool TfRecoveryMaster::CheckActivePage()
{
    try {
        switch (FActivePage) {
        case cTabType:
            frmCheckRecoverType->ApplySettings(false);
            // The files are asked for once: going back and on again keeps them.
            if (FRecoveryFiles.empty() && FOnGetFiles) {
                // A source that returned nothing is asked again the next time, since an empty list
                // looks the same as one not yet fetched.
                ++FFetchCount;
                FRecoveryFiles = FOnGetFiles();
            }
            return true;
        case cTabSaveOptions:
            // The check comes before ApplySettings, so refused input is not applied.
            if (!frmSaveOptions->CanProcess(FRecoveryFiles))
                return false;
            frmSaveOptions->ApplySettings(false);
            return true;
        case cTabZIPOptions:
            if (!frmZIPOptions->CanProcess(FRecoveryFiles))
                return false;
            frmZIPOptions->ApplySettings(false);
            return true;
        case cTabFTPRecoveryOptions:
            frmFTPRecoveryOptions->ApplySettings(false);
            return true;
        case cTabFTPOptions:
            frmFTPOptions->ApplySettings(false);
            return true;
        default:
            return true;
        }
    } catch (...) {
        return false;
    }
}

// Steps forward from the current page. The FRunning test is needed because a job runs inside this
// very handler while messages are pumped, so a second call could arrive before the first has
// returned.
void TfRecoveryMaster::actNextExecute()
{
    if (FRunning || !CheckActivePage())
        return;
    switch (FActivePage) {
    case cTabType:
        if (frmCheckRecoverType->RecoveryType() == rtUploadFTP) {
            ShowFTPRecoveryOptions();
            SetActivePage(cTabFTPRecoveryOptions);
        } else if (frmCheckRecoverType->RecoveryType() == rtCreateZIP) {
            ShowZIPOptions();
            SetActivePage(cTabZIPOptions);
            // Comes after SetActivePage on purpose. A Next state reported during ShowZIPOptions is
            // dropped, as the type page was still active, and SetActivePage then enables Next; a
            // report made from here on is accepted.
            frmZIPOptions->PostInfo();
        } else {
            // Any kind other than FTP or ZIP is treated as saving to a folder.
            ShowSaveOptions();
            SetActivePage(cTabSaveOptions);
            frmSaveOptions->PostInfo();
        }
        break;
    case cTabFinish:
    case cTabFTPUpload:
        accept();
        break;
    case cTabSaveOptions:
        RunSave();
        break;
    case cTabFTPRecoveryOptions:
        ShowFTPOptions();
        SetActivePage(cTabFTPOptions);
        break;
    case cTabFTPOptions:
        ShowFTPClient();
        SetActivePage(cTabFTPClient);
        ProcessMessages(true);
        // The page must be active before the connection starts, otherwise FrameSetNextEnabled
        // would ignore what it reports about Next.
        frmFTPClient->Connect();
        break;
    case cTabFTPClient:
        RunFTPUpload();
        break;
    case cTabZIPOptions:
        RunZIP();
        break;
    default:
        break;
    }
}

// Recovery returns only when the job is over. Until then FRunning blocks Next and Back and turns
// Cancel, Escape and the close box into a question.
void TfRecoveryMaster::RunSave()
{
    ShowSaveProgress();
    SetActivePage(cTabSaveProgress);
    ProcessMessages(true);
    FRunning = true;
    try {
        frmSaveProgress->Recovery(FRecoveryFiles);
        FOutcome = frmSaveProgress->Outcome();
    } catch (...) {
        // The counts reached before the exception are kept. The error text is filled in when the
        // page gave none: with Written = 5, nothing failed and an empty Error, the run would pass
        // as a full success and could close the wizard by itself.
        FOutcome = frmSaveProgress->Outcome();
        if (FOutcome.Error.empty())
            FOutcome.Error = Lang::e_Message[20];
    }
    // Cleared on both paths before the finish page appears, as Finish, Back and closing are
    // refused while it is set.
    FRunning = false;
    Guarded([&] {
        frmSaveProgress->CloseInfo();
        ShowFinish();
        SetActivePage(cTabFinish);
    })();
}

// Follows the same order as RunSave. The difference lies in stopping: Cancel calls AbortRecovery
// of the ZIP page instead of clearing ContinueRecovery.
void TfRecoveryMaster::RunZIP()
{
    ShowZIPProgress();
    SetActivePage(cTabZIPProgress);
    ProcessMessages(true);
    FRunning = true;
    try {
        frmZIPProgress->Recovery(FRecoveryFiles);
        FOutcome = frmZIPProgress->Outcome();
    } catch (...) {
        FOutcome = frmZIPProgress->Outcome();
        if (FOutcome.Error.empty())
            FOutcome.Error = Lang::e_Message[20];
    }
    FRunning = false;
    Guarded([&] {
        ShowFinish();
        SetActivePage(cTabFinish);
    })();
}

// The finish and upload pages lead back to the type page, not to the options. FRecoveryFiles is
// kept, so the same files can go to another target without being fetched again.
void TfRecoveryMaster::actBackExecute()
{
    if (FRunning)
        return;
    switch (FActivePage) {
    case cTabFinish:
    case cTabSaveOptions:
    case cTabZIPOptions:
    case cTabFTPRecoveryOptions:
    case cTabFTPUpload:
        SetActivePage(cTabType);
        break;
    case cTabFTPOptions:
        ShowFTPRecoveryOptions();
        SetActivePage(cTabFTPRecoveryOptions);
        break;
    case cTabFTPClient:
        // Closes the connection first, because the options page reached next may change the server
        // it was made with.
        if (frmFTPClient != nullptr)
            frmFTPClient->Disconnect();
        ProcessMessages(true);
        ShowFTPOptions();
        SetActivePage(cTabFTPOptions);
        break;
    default:
        break;
    }
}

// What Cancel does depends on the page: during a job it asks and requests a stop, on the finish
// page it does nothing, and elsewhere it closes the wizard.
void TfRecoveryMaster::actCancelExecute()
{
    switch (FActivePage) {
    case cTabSaveProgress:
        if (!FRunning)
            return;
        // Paired with TimeContinue below, which runs whatever the answer, so the time the question
        // stays open is kept apart from the job's time.
        frmSaveProgress->TimePause();
        if (ShowMessage(Lang::e_Message[4], mtWarning, mbOKCancel) == mrOk) {
            // Only a request. This handler runs nested inside RunSave, which goes on to the finish
            // page once Recovery has returned.
            ContinueRecovery = false;
            ProcessMessages(true);
        }
        frmSaveProgress->TimeContinue();
        return;
    case cTabZIPProgress:
        if (!FRunning)
            return;
        frmZIPProgress->TimePause();
        if (ShowMessage(Lang::e_Message[4], mtWarning, mbOKCancel) == mrOk)
            frmZIPProgress->AbortRecovery();
        frmZIPProgress->TimeContinue();
        return;
    case cTabFinish:
        return;
    case cTabFTPClient:
        if (frmFTPClient != nullptr)
            frmFTPClient->Disconnect();
        QDialog::reject();
        return;
    case cTabFTPUpload:
        // IsWorking covers work of the page outside RunFTPUpload. While either is true the wizard
        // stays open even after a confirmed stop; a further Cancel closes it when the work has
        // ended.
        if (frmFTPUpload != nullptr && (FRunning || frmFTPUpload->IsWorking())) {
            frmFTPUpload->TimeReset();
            if (ShowMessage(Lang::e_Message[4], mtWarning, mbOKCancel) == mrOk)
                frmFTPUpload->AbortActions();
            return;
        }
        QDialog::reject();
        return;
    default:
        QDialog::reject();
    }
}

void TfRecoveryMaster::actHelpExecute()
{
    // SetActivePage chooses the help page, with "save.php" for pages that have none of their own.
    OpenHelp(FHelpPage);
}

void TfRecoveryMaster::SystemIconsRefresh()
{
    // Only the FTP folder browser shows system icons that can change.
    if (FActivePage == cTabFTPClient && frmFTPClient != nullptr)
        frmFTPClient->SystemIconsRefresh();
}

void TfRecoveryMaster::ShowFTPRecoveryOptions()
{
    if (frmFTPRecoveryOptions == nullptr)
        frmFTPRecoveryOptions = new TfrmFTPRecoveryOptions();
    PlaceFrame(frmFTPRecoveryOptions, cTabFTPRecoveryOptions);
    frmFTPRecoveryOptions->PrepareInfo();
}

void TfRecoveryMaster::ShowFTPOptions()
{
    if (frmFTPOptions == nullptr) {
        frmFTPOptions = new TfrmFTPOptions();
        frmFTPOptions->OnSetNextEnabled = [this](QObject* Sender, bool AEnabled) {
            FrameSetNextEnabled(Sender, AEnabled);
        };
        // Lets the page itself ask for the next step. The test of actNext keeps this path from
        // passing a Next button that is disabled, such as when no server name is given.
        frmFTPOptions->OnNextClick = [this](QObject* Sender) {
            if (FActivePage == cTabFTPOptions && Sender == frmFTPOptions && actNext->isEnabled())
                actNextExecute();
        };
    }
    PlaceFrame(frmFTPOptions, cTabFTPOptions);
    frmFTPOptions->PrepareInfo();
}

void TfRecoveryMaster::ShowFTPClient()
{
    if (frmFTPClient == nullptr) {
        frmFTPClient = new TfrmFTPClient();
        frmFTPClient->OnSetNextEnabled = [this](QObject* Sender, bool AEnabled) {
            FrameSetNextEnabled(Sender, AEnabled);
        };
    }
    PlaceFrame(frmFTPClient, cTabFTPClient);
    // The connection data comes from the options page on each visit, so values changed after a
    // Back reach the client before PrepareInfo.
    if (frmFTPOptions != nullptr) {
        frmFTPClient->SetServerName(frmFTPOptions->ServerName());
        frmFTPClient->SetUserName(frmFTPOptions->UserName());
        frmFTPClient->SetPassword(frmFTPOptions->Password());
        frmFTPClient->SetRemoteDir(frmFTPOptions->RemoteDir());
        frmFTPClient->SetPassiveMode(frmFTPOptions->PassiveMode());
        frmFTPClient->SetUseProxy(frmFTPOptions->UseProxy());
        frmFTPClient->SetProxyServerName(frmFTPOptions->ProxyServerName());
        frmFTPClient->SetProxyUserName(frmFTPOptions->ProxyUserName());
        frmFTPClient->SetProxyPassword(frmFTPOptions->ProxyPassword());
    }
    frmFTPClient->PrepareInfo();
}

void TfRecoveryMaster::ShowFTPUpload()
{
    if (frmFTPUpload == nullptr)
        frmFTPUpload = new TfrmFTPUpload();
    PlaceFrame(frmFTPUpload, cTabFTPUpload);
    if (frmFTPOptions != nullptr) {
        frmFTPUpload->SetServerName(frmFTPOptions->ServerName());
        frmFTPUpload->SetUserName(frmFTPOptions->UserName());
        frmFTPUpload->SetPassword(frmFTPOptions->Password());
        frmFTPUpload->SetPassiveMode(frmFTPOptions->PassiveMode());
        frmFTPUpload->SetUseProxy(frmFTPOptions->UseProxy());
        frmFTPUpload->SetProxyServerName(frmFTPOptions->ProxyServerName());
        frmFTPUpload->SetProxyUserName(frmFTPOptions->ProxyUserName());
        frmFTPUpload->SetProxyPassword(frmFTPOptions->ProxyPassword());
    }
    // The target folder is the one chosen in the folder browser, not the RemoteDir typed on the
    // options page, which only goes to the browser.
    if (frmFTPClient != nullptr)
        frmFTPUpload->FRemoteDir = frmFTPClient->DestPath();
    frmFTPUpload->PrepareInfo(false);
}

void TfRecoveryMaster::RunFTPUpload()
{
    // The browser's connection ends before the upload starts. ShowFTPUpload asks the browser for
    // DestPath() after this, so that path must remain available without a connection.
    if (frmFTPClient != nullptr)
        frmFTPClient->Disconnect();
    ShowFTPUpload();
    SetActivePage(cTabFTPUpload);
    ProcessMessages(true);
    // A save cancelled earlier in the same wizard leaves this flag false, so it has to be raised
    // again before the upload.
    ContinueRecovery = true;
    FRunning = true;
    bool Done = false;
    try {
        Done = frmFTPUpload->UploadFiles(FRecoveryFiles);
    } catch (...) {
        Done = false;
    }
    FRunning = false;
    // An upload does not fill FOutcome; Done alone decides about closing. A false result or an
    // exception leads to ShowUploadEnd, which keeps the wizard open.
    if (Done && MasterAutoClose) {
        accept();
        return;
    }
    ShowUploadEnd();
}

// Turns the upload page into the last page, as an upload does not go to the finish page. It undoes
// the locks that SetActivePage set for the running job, and Next, now with the Finish caption,
// accepts the dialog.
void TfRecoveryMaster::ShowUploadEnd()
{
    lblComments->setText(
        ToQString(FormatText(Lang::MasterFTPFinalAction[2], {Lang::e_Controls[19], Lang::e_Controls[17]})));
    actBack->setEnabled(true);
    actCancel->setEnabled(false);
    actNext->setEnabled(true);
    actNext->setText(ToQString(Lang::e_Controls[19]));
    UpdateButtons();
    btnNext->setDefault(true);
}

// Runs the wizard and returns when it is closed. A call made while one is open is dropped, and its
// file source is not called.
void ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetFiles)
{
    if (GRecoveryMaster != nullptr)
        return;
    Guarded([&] {
        auto Form = std::make_unique<TfRecoveryMaster>(GetMainForm());
        // Registered before exec(), so the functions below can find the wizard while it runs.
        GRecoveryMaster = Form.get();
        // Must be set before exec(): with a remembered kind, FormShow moves on from the type page
        // at once and already asks for the files.
        Form->FOnGetFiles = std::move(AOnGetFiles);
        Form->setWindowModality(Qt::ApplicationModal);
        Form->exec();
    })();
    GRecoveryMaster = nullptr;
}

// Also false when the dialog has been accepted and hidden but exec() has not yet returned,
// although the pointer is still set then.
bool IsRecoveryMasterVisible()
{
    return GRecoveryMaster != nullptr && GRecoveryMaster->isVisible();
}

void RecoveryMasterSystemIconsRefresh()
{
    Guarded([&] {
        if (GRecoveryMaster != nullptr)
            GRecoveryMaster->SystemIconsRefresh();
    })();
}

// The form belongs to ShowRecoveryMaster and is destroyed when the wizard ends, so callers must
// not delete the pointer or keep it.
TfRecoveryMaster* RecoveryMasterForm()
{
    return GRecoveryMaster;
}
