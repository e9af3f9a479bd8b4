// The deep-analysis wizard.
#include "uDeepAnalyseMaster.h"

#include "e_uAllFS.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uAnalyseMaster.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMasterProgress.h"
#include "uMasterWelcome.h"
#include "uWizardFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

#include <memory>

namespace {

// Runs a modal three-page dialog that takes a choice of file types, searches one drive for them
// and shows the outcome. Next on page 0 stores the choice, shows page 1 and calls RunAnalysis,
// which stays on the stack until the engine returns and then turns to page 2. Clicks handled
// meanwhile nest inside that call, so FRunning and the global ContinueAnalyse carry the state
// between handlers: Cancel clears ContinueAnalyse, and RunAnalysis reads it afterwards to set
// FStopped. This pointer admits one wizard at a time.
QPointer<TfDeepAnalyseMaster> GDeepAnalyseMaster;

// Takes the wizard's question out of the engine when the search ends, however it ends.
class TCanFileBeAddedScope
{
public:
    explicit TCanFileBeAddedScope(std::function<bool(const std::string&)> AHandler)
    {
        if (AllFS != nullptr)
            AllFS->OnCanFileBeAdded = std::move(AHandler);
    }
    ~TCanFileBeAddedScope()
    {
        if (AllFS != nullptr)
            AllFS->OnCanFileBeAdded = nullptr;
    }
    // A copy destroyed early would clear the handler while the search still needs it.
    TCanFileBeAddedScope(const TCanFileBeAddedScope&) = delete;
    TCanFileBeAddedScope& operator=(const TCanFileBeAddedScope&) = delete;
};

} // namespace

TfDeepAnalyseMaster::TfDeepAnalyseMaster(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fDeepAnalyseMaster");
    // Assigns only the TWizardFrame part of the object; the actions, buttons and tcMain used from
    // here on come from it, so it has to run first.
    static_cast<TWizardFrame&>(*this) = BuildWizardFrame(this, 3);
    btnClose = btnCancel;
    btnClose->setObjectName("btnClose");
    connect(actHelp, &QAction::triggered, this, Guarded([this] { actHelpExecute(); }));
    connect(actBack, &QAction::triggered, this, Guarded([this] { actBackExecute(); }));
    connect(actNext, &QAction::triggered, this, Guarded([this] { actNextExecute(); }));
    connect(actCancel, &QAction::triggered, this, Guarded([this] { actCancelExecute(); }));
    Guarded([&] {
        FMasterResult = false;
        ShowMasterFileTypes();
        SetActivePage(0);
    })();
}

TfDeepAnalyseMaster::~TfDeepAnalyseMaster()
{
    if (GDeepAnalyseMaster == this)
        GDeepAnalyseMaster = nullptr;
}

void TfDeepAnalyseMaster::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    if (btnNext->isVisible() && btnNext->isEnabled())
        btnNext->setFocus();
}

void TfDeepAnalyseMaster::closeEvent(QCloseEvent* AEvent)
{
    // RunAnalysis is still on the stack and uses this window, so the close box asks the Cancel
    // question instead of closing.
    if (FRunning) {
        AEvent->ignore();
        actCancelExecute();
        return;
    }
    // The base handler calls the virtual reject(), so closing on the finish page ends in accept().
    QDialog::closeEvent(AEvent);
}

void TfDeepAnalyseMaster::reject()
{
    if (FRunning) {
        actCancelExecute();
        return;
    }
    if (FActivePage == 2) {
        accept();
        return;
    }
    QDialog::reject();
}

void TfDeepAnalyseMaster::ShowMasterFileTypes()
{
    if (frmMasterFileTypes == nullptr)
        frmMasterFileTypes = new TfrmMasterFileTypes();
    PlaceFrame(frmMasterFileTypes, 0);
    frmMasterFileTypes->OnSetNextEnabled = Guarded([this](bool AEnabled) { FileTypesSetNextEnabled(AEnabled); });
    frmMasterFileTypes->PrepareInfo();
}

void TfDeepAnalyseMaster::ShowMasterProgress()
{
    if (frmMasterProgress == nullptr)
        frmMasterProgress = new TfrmMasterProgress();
    PlaceFrame(frmMasterProgress, 1);
    frmMasterProgress->PrepareInfo(FDriveNumber, false, true);
}

void TfDeepAnalyseMaster::ShowMasterFinish()
{
    if (frmMasterFinish == nullptr)
        frmMasterFinish = new TfrmMasterFinish();
    PlaceFrame(frmMasterFinish, 2);
    frmMasterFinish->PrepareInfo(FDriveNumber, false, FStopped);
}

void TfDeepAnalyseMaster::FileTypesSetNextEnabled(bool AEnabled)
{
    actNext->setEnabled(AEnabled);
    UpdateButtons();
}

void TfDeepAnalyseMaster::UpdateButtons()
{
    btnNext->setDefault(actNext->isEnabled());
    SyncButton(btnHelp, actHelp);
    SyncButton(btnBack, actBack);
    SyncButton(btnNext, actNext);
    SyncButton(btnClose, actCancel);
}

void TfDeepAnalyseMaster::SetActivePage(int32_t Value)
{
    // A value out of range, such as -1, leaves the page as it is; reading the index back keeps
    // FActivePage equal to the page shown.
    if (Value >= 0 && Value < tcMain->count())
        tcMain->setCurrentIndex(Value);
    FActivePage = tcMain->currentIndex();
    // Back is hidden on page 0, shown but disabled on page 1 and usable on page 2.
    actBack->setVisible(FActivePage == 1 || FActivePage == 2);
    actBack->setEnabled(FActivePage != 1);
    if (FActivePage == 1)
        actNext->setEnabled(false);
    else if (FActivePage == 2)
        actNext->setEnabled(true);
    else if (frmMasterFileTypes != nullptr)
        frmMasterFileTypes->UpdateActions();
    actCancel->setEnabled(FActivePage == 0 || FActivePage == 1);
    // Needs the new FActivePage, which selects the heading and the text of Next.
    ChangeLanguage();
    UpdateButtons();
}

void TfDeepAnalyseMaster::ChangeLanguage()
{
    Guarded([&] {
        setWindowTitle(QString::fromStdString(Lang::e_General[18]));
        actHelp->setText(QString::fromStdString(Lang::e_Controls[2]));
        actBack->setText(QString::fromStdString("< " + Lang::e_Controls[17]));
        actCancel->setText(QString::fromStdString(Lang::e_Controls[1]));
        actNext->setText(QString::fromStdString(FActivePage == 2 ? Lang::e_Controls[19] : Lang::e_Controls[18] + " >"));
        std::string Heading, Comment;
        switch (FActivePage) {
        case 0:
            Heading = Lang::MasterDeepAnalyse[0];
            Comment = Lang::MasterDeepAnalyse[1];
            break;
        case 1:
            Heading = Lang::MasterProgress[0];
            Comment = Lang::MasterProgress[1];
            break;
        default:
            Heading = Lang::MasterAnalyseFinish[0];
            Comment = FormatText(Lang::MasterAnalyseFinish[2], {Lang::e_Controls[19]});
            break;
        }
        lblHeading->setText(QString::fromStdString(Heading));
        lblComments->setText(QString::fromStdString(Comment));
    })();
}

void TfDeepAnalyseMaster::actNextExecute()
{
    if (FRunning)
        return;
    if (FActivePage == 0) {
        // Copied before the search starts, because CanFileBeAdded reads FFileTypes while it runs.
        FFileTypes = frmMasterFileTypes->GetFileTypes();
        ShowMasterProgress();
        SetActivePage(1);
        ProcessMessages(true);
        RunAnalysis();
    } else if (FActivePage == 2) {
        accept();
    }
}

void TfDeepAnalyseMaster::RunAnalysis()
{
    // Set before the search, so a stopped one also counts as run; the result stays false only if
    // the wizard closes without ever starting one.
    FMasterResult = true;
    FRunning = true;
    FStopped = false;
    Guarded([&] {
        if (FOnChangeAnalysingStatus)
            FOnChangeAnalysingStatus(FDriveNumber, true);
        else
            ContinueAnalyse = true;
        // Back allows a second search in the same wizard, which must not start from the counts of
        // the first.
        if (Files != nullptr)
            Files->FoundCount = 0;
        if (Folders != nullptr)
            Folders->FoundCount = 0;
        // Has to live until DeepAnalyseSystem returns; leaving the block, by an exception too,
        // removes the handler that holds this.
        TCanFileBeAddedScope Scope([this](const std::string& AExt) { return CanFileBeAdded(AExt); });
        if (General != nullptr)
            General->DeepAnalyseSystem(FDriveNumber);
    })();
    // Read before the closing status change below, which can clear the flag and would make a
    // completed search look stopped. If Cancel was confirmed the flag is false and FStopped
    // becomes true.
    FStopped = !ContinueAnalyse;
    FRunning = false;
    Guarded([&] {
        frmMasterProgress->CloseInfo();
        ProcessMessages(true);
        ShowMasterFinish();
        SetActivePage(2);
    })();
    Guarded([&] {
        if (FOnChangeAnalysingStatus)
            FOnChangeAnalysingStatus(FDriveNumber, false);
        else
            ContinueAnalyse = false;
    })();
}

bool TfDeepAnalyseMaster::CanFileBeAdded(const std::string& AExt) const
{
    // No exception may pass into the engine; if the test fails, the file is kept.
    try {
        if (FFileTypes.FileChoice != fcTypes)
            return true;
        return StrInArray(AExt, FFileTypes.FileTypes, false);
    } catch (...) {
        return true;
    }
}

void TfDeepAnalyseMaster::actBackExecute()
{
    // The file types frame is not prepared again, so Next starts a new search from the frame as
    // the user left it.
    if (FActivePage == 2)
        SetActivePage(0);
}

void TfDeepAnalyseMaster::actCancelExecute()
{
    if (FActivePage == 1) {
        // Between the showing of page 1 and the finish page there are moments without a search;
        // the Next handler turns the page itself, so the click is dropped.
        if (!FRunning)
            return;
        // The time stands still while the question is open and goes on only if the user declines
        // to stop.
        frmMasterProgress->TimePause();
        if (ShowMessage(Lang::e_Message[4], mtConfirmation, mbOKCancel) == mrOk) {
            if (FOnChangeAnalysingStatus)
                FOnChangeAnalysingStatus(FDriveNumber, false);
            // Cleared here whatever the callback did. The dialog stays open, and RunAnalysis shows
            // the finish page once the engine returns.
            ContinueAnalyse = false;
            ProcessMessages(true);
        } else {
            frmMasterProgress->TimeContinue();
        }
        return;
    }
    QDialog::reject();
}

void TfDeepAnalyseMaster::actHelpExecute()
{
    OpenHelp("ad_content_aware.php");
}

bool ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus AOnChangeAnalysingStatus)
{
    if (GDeepAnalyseMaster != nullptr)
        return false;
    try {
        auto Form = std::make_unique<TfDeepAnalyseMaster>(GetMainForm());
        GDeepAnalyseMaster = Form.get();
        Form->FDriveNumber = ADriveNumber;
        Form->FOnChangeAnalysingStatus = std::move(AOnChangeAnalysingStatus);
        Form->setWindowModality(Qt::ApplicationModal);
        Form->exec();
        // Taken from the form while it still exists, not from exec(): after a search, Back and
        // Cancel, exec() reports a rejection but the search did run.
        const bool Result = Form->FMasterResult;
        GDeepAnalyseMaster = nullptr;
        return Result;
    } catch (...) {
        GDeepAnalyseMaster = nullptr;
        return false;
    }
}

bool IsDeepAnalyseMasterVisible()
{
    // The pointer is set before exec() shows the window, so being non-null does not yet mean
    // visible.
    return GDeepAnalyseMaster != nullptr && GDeepAnalyseMaster->isVisible();
}

TfDeepAnalyseMaster* DeepAnalyseMasterForm()
{
    return GDeepAnalyseMaster;
}
