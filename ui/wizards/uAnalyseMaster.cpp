// The analysis wizard.
#include "uAnalyseMaster.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMasterAnalyseType.h"
#include "uMasterChooseDrive.h"
#include "uMasterProgress.h"
#include "uMasterWelcome.h"
#include "uResources.h"
#include "uTreeView.h"
#include "uWizardFrame.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <memory>

namespace {

// The one wizard that may be open at a time, or null. The free functions at the end of the file
// reach the dialog through it, and QPointer resets itself if the dialog is destroyed.
QPointer<TfAnalyseMaster> GAnalyseMaster;

// The pages are 0 welcome, 1 choice of drive, 2 type of analysis, 3 progress and 4 finish. These
// indexes stand as plain numbers in the switches below, so a new or moved page means changing all
// of them.
constexpr int32_t cPageCount = 5;

std::string NextCaption()
{
    return Lang::e_Controls[18] + " >";
}

} // namespace

TfAnalyseMaster::TfAnalyseMaster(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fAnalyseMaster");
    // Copies the built frame into the TWizardFrame part of this object. It has to come first,
    // because the connections below use the actions it supplies.
    static_cast<TWizardFrame&>(*this) = BuildWizardFrame(this, cPageCount);
    connect(actHelp, &QAction::triggered, this, Guarded([this] { actHelpExecute(); }));
    connect(actBack, &QAction::triggered, this, Guarded([this] { actBackExecute(); }));
    connect(actNext, &QAction::triggered, this, Guarded([this] { actNextExecute(); }));
    connect(actCancel, &QAction::triggered, this, Guarded([this] { actCancelExecute(); }));
    ChangeLanguage();
}

TfAnalyseMaster::~TfAnalyseMaster()
{
    // Both hooks hold a plain pointer to the drive page, so they are dropped before the base class
    // destroys the child widgets.
    FOnDriveAdded = nullptr;
    FOnDriveDeleted = nullptr;
    if (GAnalyseMaster == this)
        GAnalyseMaster = nullptr;
}

void TfAnalyseMaster::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // A spontaneous show comes from the window system, such as restoring a minimized window, and
    // must not send the wizard back to its first page.
    if (!AEvent->spontaneous())
        FormShow();
}

// Starts at page 2 when the caller gave a tree node, as the drive is then already known, and at
// page 0 otherwise.
void TfAnalyseMaster::FormShow()
{
    Guarded([&] {
        FMasterResult = false;
        if (FSelectedItem != nullptr) {
            FAnalyseObject.aType = actDrive;
            // The tag is tried as an index into the file list, and a valid one yields the drive of
            // that file. Otherwise the current drive is taken, or -1 without a drive list. This
            // must be settled before ShowMasterAnalyseType, which passes the drive number to its
            // page.
            const int64_t Tag = FSelectedItem->Tag();
            if (::Files != nullptr && !::Files->IsWrongNumber(Tag))
                FAnalyseObject.DriveNumber = ::Files->List[static_cast<size_t>(Tag)].FileInfo.aDriveNumber;
            else
                FAnalyseObject.DriveNumber = ::Drives != nullptr ? ::Drives->Current : -1;
            ShowMasterAnalyseType();
            SetActivePage(2);
        } else {
            ShowMasterWelcome();
            SetActivePage(0);
        }
        if (btnNext->isVisible() && btnNext->isEnabled())
            btnNext->setFocus();
    })();
}

void TfAnalyseMaster::closeEvent(QCloseEvent* AEvent)
{
    // The analysis runs inside the Next handler: the close box asks to stop it, and the pages stay
    // until the handler has returned.
    if (FRunning) {
        AEvent->ignore();
        actCancelExecute();
        return;
    }
    // From here on, drives that come or go are not reported to a page that is closing.
    FOnDriveAdded = nullptr;
    FOnDriveDeleted = nullptr;
    QDialog::closeEvent(AEvent);
}

// Qt calls this for Escape. While the analysis runs it leads to the cancel question and the dialog
// stays open.
void TfAnalyseMaster::reject()
{
    if (FRunning) {
        actCancelExecute();
        return;
    }
    // Escape on the finish page presses Finish.
    if (FActivePage == 4) {
        accept();
        return;
    }
    FOnDriveAdded = nullptr;
    FOnDriveDeleted = nullptr;
    QDialog::reject();
}

// Like the other pages, this one is created on first use and then reused; going forward prepares
// it again, while Back shows it as it was left.
void TfAnalyseMaster::ShowMasterWelcome()
{
    if (frmMasterWelcome == nullptr)
        frmMasterWelcome = new TfrmMasterWelcome();
    PlaceFrame(frmMasterWelcome, 0);
    frmMasterWelcome->PrepareInfo();
}

void TfAnalyseMaster::ShowMasterChooseDrive()
{
    if (frmMasterChooseDrive == nullptr)
        frmMasterChooseDrive = new TfrmMasterChooseDrive();
    PlaceFrame(frmMasterChooseDrive, 1);
    frmMasterChooseDrive->PrepareInfo(FOnGetSelectedDrive);
    frmMasterChooseDrive->OnSetNextEnabled =
        Guarded([this](QObject* Sender, bool AEnabled) { FrameSetNextEnabled(Sender, AEnabled); });
    frmMasterChooseDrive->OnNextClick = Guarded([this](QObject* Sender) { ChooseDriveNextClick(Sender); });
    frmMasterChooseDrive->OnMountImage = Guarded([this](QObject* Sender) { ChooseDriveMountImage(Sender); });
    // The hook stays empty if the caller gave none, so the page can tell that folders cannot be
    // added; a wrapper would look set either way.
    if (FOnAddCustomFolder)
        frmMasterChooseDrive->OnAddCustomFolder =
            Guarded([this](const std::string& APath) { return ChooseDriveAddCustomFolder(APath); });
    else
        frmMasterChooseDrive->OnAddCustomFolder = nullptr;
    TfrmMasterChooseDrive* Page = frmMasterChooseDrive;
    // The page is captured as a plain pointer, so these hooks must not outlive the dialog. The
    // ways out through closing, cancelling and the destructor clear them.
    FOnDriveAdded = [Page](int32_t ADriveNumber) { Page->DriveAdded(ADriveNumber); };
    FOnDriveDeleted = [Page](int32_t ADriveNumber) { Page->DriveDeleted(ADriveNumber); };
}

void TfAnalyseMaster::ShowMasterAnalyseType()
{
    if (frmMasterAnalyseType == nullptr)
        frmMasterAnalyseType = new TfrmMasterAnalyseType();
    PlaceFrame(frmMasterAnalyseType, 2);
    frmMasterAnalyseType->PrepareInfo(FAnalyseObject.DriveNumber, FSelectFullAnalyse);
    frmMasterAnalyseType->OnSetNextEnabled =
        Guarded([this](QObject* Sender, bool AEnabled) { FrameSetNextEnabled(Sender, AEnabled); });
}

void TfAnalyseMaster::ShowMasterProgress()
{
    if (frmMasterProgress == nullptr)
        frmMasterProgress = new TfrmMasterProgress();
    PlaceFrame(frmMasterProgress, 3);
    frmMasterProgress->PrepareInfo(FAnalyseObject.DriveNumber, GetShowDrives(), PartRecAnalyseInfo.FullAnalyse);
}

void TfAnalyseMaster::ShowMasterFinish()
{
    if (frmMasterFinish == nullptr)
        frmMasterFinish = new TfrmMasterFinish();
    PlaceFrame(frmMasterFinish, 4);
    frmMasterFinish->PrepareInfo(FAnalyseObject.DriveNumber, GetShowDrives(), FStopped);
}

// Tells the progress and finish pages whether to show drives. Without full analysis this depends
// on the chosen drive being physical. With it, the answer is no just when atDeep is the sole type:
// {atDeep} gives false, while atDeep with a second type gives true. A failure counts as true. It
// relies on the settings that CheckActivePage takes over when page 2 is left.
bool TfAnalyseMaster::GetShowDrives() const
{
    try {
        if (!PartRecAnalyseInfo.FullAnalyse)
            return ::Drives != nullptr && ::Drives->IsPhysical(FAnalyseObject.DriveNumber);
        return PartRecAnalyseInfo.AnalyseTypes != TPartRecAnalyseTypes{atDeep};
    } catch (...) {
        return true;
    }
}

void TfAnalyseMaster::SetActivePage(int32_t Value)
{
    FHelpPage.clear();
    // An index outside the stack leaves the page as it is. FActivePage is then read back from the
    // stack, so the two agree in either case.
    if (Value >= 0 && Value < tcMain->count())
        tcMain->setCurrentIndex(Value);
    FActivePage = tcMain->currentIndex();
    const bool WithNode = FSelectedItem != nullptr;
    bool BackVisible = true;
    bool BackEnabled = true;
    bool NextEnabled = true;
    switch (FActivePage) {
    case 0:
        FHelpPage = "rec_introduction.php";
        BackVisible = false;
        break;
    case 1:
        FHelpPage = "rec_disk.php";
        // Next starts according to the present selection; later changes arrive through
        // FrameSetNextEnabled.
        NextEnabled = frmMasterChooseDrive != nullptr && frmMasterChooseDrive->IsSelected();
        break;
    case 2:
        FHelpPage = "rec_type.php";
        // Started from a node, the wizard has skipped the drive page, so there is nothing to go
        // back to.
        BackVisible = !WithNode;
        break;
    case 3:
        // Back and Next are off during the analysis; Cancel stays on as the way to stop it.
        BackEnabled = false;
        NextEnabled = false;
        break;
    case 4:
        BackEnabled = !WithNode;
        break;
    default:
        break;
    }
    actBack->setVisible(BackVisible);
    actBack->setEnabled(BackEnabled);
    actNext->setEnabled(NextEnabled);
    actCancel->setEnabled(FActivePage >= 0 && FActivePage <= 3);
    UpdateButtons();
    // The heading, the comment and the caption of Next depend on FActivePage, so the texts are set
    // after the page has changed.
    ChangeLanguage();
    ProcessMessages(true);
}

// Brings the buttons in line with their actions; call it after changing an action's state.
void TfAnalyseMaster::UpdateButtons()
{
    btnNext->setDefault(actNext->isEnabled());
    SyncButton(btnHelp, actHelp);
    SyncButton(btnBack, actBack);
    SyncButton(btnNext, actNext);
    SyncButton(btnCancel, actCancel);
}

void TfAnalyseMaster::ChangeLanguage()
{
    Guarded([&] {
        setWindowTitle(QString::fromStdString(Lang::Master[0]));
        actHelp->setText(QString::fromStdString(Lang::e_Controls[2]));
        actBack->setText(QString::fromStdString("< " + Lang::e_Controls[17]));
        actCancel->setText(QString::fromStdString(Lang::e_Controls[1]));
        // The same action closes the wizard on the last page, so its caption changes there.
        actNext->setText(QString::fromStdString(FActivePage == 4 ? Lang::e_Controls[19] : NextCaption()));
        std::string Heading;
        std::string Comment;
        switch (FActivePage) {
        case 0:
            Heading = Lang::MasterWelcome[0];
            Comment = FormatText(Lang::MasterWelcome[1], {Lang::e_Controls[18]});
            break;
        case 1:
            Heading = Lang::MasterChooseDrive[0];
            Comment = Lang::MasterChooseDrive[1];
            break;
        case 2:
            Heading = Lang::MasterAnalyseType[0];
            Comment = Lang::MasterAnalyseType[1];
            break;
        case 3:
            Heading = Lang::MasterProgress[0];
            Comment = Lang::MasterProgress[1];
            break;
        case 4:
            Heading = Lang::MasterAnalyseFinish[0];
            // After a start from a node the text names one button; otherwise it also names Back,
            // which then leads to another analysis.
            Comment = FSelectedItem != nullptr
                          ? FormatText(Lang::MasterAnalyseFinish[2], {Lang::e_Controls[19]})
                          : FormatText(Lang::MasterAnalyseFinish[1], {Lang::e_Controls[19], Lang::e_Controls[17]});
            break;
        default:
            break;
        }
        lblHeading->setText(QString::fromStdString(Heading));
        lblComments->setText(QString::fromStdString(Comment));
        DescribeWizardButtons(this);
    })();
}

void TfAnalyseMaster::FrameSetNextEnabled(QObject* Sender, bool AEnabled)
{
    // Only the page in front may switch Next. A late report from the drive page while the analysis
    // runs would otherwise turn Next on again.
    if ((FActivePage == 1 && Sender == frmMasterChooseDrive) || (FActivePage == 2 && Sender == frmMasterAnalyseType)) {
        actNext->setEnabled(AEnabled);
        UpdateButtons();
    }
}

void TfAnalyseMaster::ChooseDriveNextClick(QObject* Sender)
{
    // Goes through the action, so the page gets the same check as with a press of Next and cannot
    // pass while Next is disabled.
    if (FActivePage == 1 && Sender == frmMasterChooseDrive && actNext->isEnabled())
        actNext->trigger();
}

// Returns -1 both when the caller gave no hook and when the hook throws.
int32_t TfAnalyseMaster::ChooseDriveAddCustomFolder(const std::string& APath)
{
    try {
        return FOnAddCustomFolder ? FOnAddCustomFolder(APath) : -1;
    } catch (...) {
        return -1;
    }
}

void TfAnalyseMaster::ChooseDriveMountImage(QObject*)
{
    if (FOnMountImage)
        FOnMountImage();
}

// Besides checking, this takes over the page's choice: the object from page 1 and the analysis
// settings from page 2. Pages 0, 3 and 4 pass unchecked. An exception counts as a refusal, so the
// wizard stays where it is.
bool TfAnalyseMaster::CheckActivePage()
{
    try {
        if (FActivePage == 1) {
            if (frmMasterChooseDrive == nullptr || !frmMasterChooseDrive->IsSelected()) {
                ShowMessage(Lang::MasterChooseDrive[2], mtWarning, mbOK);
                if (frmMasterChooseDrive != nullptr)
                    frmMasterChooseDrive->SetFocus();
                return false;
            }
            FAnalyseObject = frmMasterChooseDrive->ChosenObject();
        } else if (FActivePage == 2 && frmMasterAnalyseType != nullptr) {
            PartRecAnalyseInfo = frmMasterAnalyseType->PartRecAnalyseInfo();
        }
        return true;
    } catch (...) {
        return false;
    }
}

void TfAnalyseMaster::actNextExecute()
{
    // The analysis runs inside this handler while messages are still processed, so a second call
    // could arrive before the first has returned.
    if (FRunning || !CheckActivePage())
        return;
    switch (FActivePage) {
    case 0:
        ShowMasterChooseDrive();
        SetActivePage(1);
        // Called once the page is in front, unlike PrepareInfo, which runs before the switch.
        frmMasterChooseDrive->PostInfo();
        break;
    case 1:
        ShowMasterAnalyseType();
        SetActivePage(2);
        break;
    case 2:
        ShowMasterProgress();
        // The progress page is shown and given time to paint first, because RunAnalysis does not
        // return until the analysis is over.
        SetActivePage(3);
        ProcessMessages(true);
        RunAnalysis();
        break;
    case 4:
        accept();
        break;
    default:
        break;
    }
}

void TfAnalyseMaster::RunAnalysis()
{
    // Set before the work starts, so ShowAnalyseMaster returns true for a stopped analysis too.
    FMasterResult = true;
    FRunning = true;
    FStopped = false;
    Guarded([&] {
        if (FSelectedItem == nullptr && FOnSelectMyComputer)
            FOnSelectMyComputer();
        // A node from the caller is analysed as it is; without one the root node of the chosen
        // drive is looked up, after the caller's selection hook has run.
        TTreeViewItem* Node = FSelectedItem;
        if (Node == nullptr && ::Folders != nullptr)
            Node = ::Folders->GetRootNode(FAnalyseObject.DriveNumber);
        // The job starts with the continue flag set and the counters of found entries at zero;
        // Cancel clears the flag.
        ContinueAnalyse = true;
        if (::Files != nullptr)
            ::Files->FoundCount = 0;
        if (::Folders != nullptr) {
            ::Folders->FoundCount = 0;
            ::Folders->AnalyseNode(Node, false);
        }
    })();
    // Stopped is what the user's Cancel did: the flag itself is cleared also by the end of every
    // analysis (the main window follows the engine's end event).
    ContinueAnalyse = false;
    // Must be cleared before the finish page appears: while it is set, closing and Escape turn
    // into a cancel request and Next is ignored.
    FRunning = false;
    Guarded([&] {
        frmMasterProgress->CloseInfo();
        ProcessMessages(true);
        ShowMasterFinish();
        SetActivePage(4);
    })();
}

// Only switches pages and prepares nothing, so earlier choices are still there. From the finish
// page it passes over the progress page, whose run has ended.
void TfAnalyseMaster::actBackExecute()
{
    switch (FActivePage) {
    case 1:
        SetActivePage(0);
        break;
    case 2:
        SetActivePage(1);
        break;
    case 4:
        SetActivePage(FSelectedItem != nullptr ? 2 : 1);
        break;
    default:
        break;
    }
}

void TfAnalyseMaster::actCancelExecute()
{
    if (FActivePage == 3) {
        // On the progress page Cancel has an effect only during the run. A click handled just
        // before RunAnalysis sets FRunning is dropped.
        if (!FRunning)
            return;
        // The page's clock stands still while the question is open and goes on if the user
        // declines.
        frmMasterProgress->TimePause();
        if (ShowMessage(Lang::e_Message[4], mtConfirmation, mbOKCancel) == mrOk) {
            FStopped = true;
            // This only asks the analysis to end. The dialog stays on the progress page until
            // AnalyseNode returns and RunAnalysis moves on to the finish page.
            ContinueAnalyse = false;
            ProcessMessages(true);
        } else {
            frmMasterProgress->TimeContinue();
        }
        return;
    }
    FOnDriveAdded = nullptr;
    FOnDriveDeleted = nullptr;
    QDialog::reject();
}

void TfAnalyseMaster::actHelpExecute()
{
    OpenHelp(FHelpPage);
}

// Runs the wizard modally and returns when it closes. The result tells whether an analysis was
// started, whatever button closed the dialog. AObject is also overwritten when the user cancels,
// but stays untouched if a wizard is already open.
bool ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject,
                       TAnalyseMasterAddCustomFolder AOnAddCustomFolder,
                       TAnalyseMasterSelectMyComputer AOnSelectMyComputer,
                       TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive, TAnalyseMasterMountImage AOnMountImage,
                       bool ASelectFullAnalyse)
{
    if (GAnalyseMaster != nullptr)
        return false;
    try {
        // The main form is the Qt parent, yet the unique_ptr destroys the dialog on leaving this
        // block, and the dialog then removes itself from its parent.
        auto Form = std::make_unique<TfAnalyseMaster>(GetMainForm());
        GAnalyseMaster = Form.get();
        // The fields are filled before exec, because showing the dialog runs FormShow, which picks
        // the first page by FSelectedItem.
        Form->FSelectedItem = AItem;
        Form->FOnAddCustomFolder = std::move(AOnAddCustomFolder);
        Form->FOnSelectMyComputer = std::move(AOnSelectMyComputer);
        Form->FOnGetSelectedDrive = std::move(AOnGetSelectedDrive);
        Form->FOnMountImage = std::move(AOnMountImage);
        Form->FSelectFullAnalyse = ASelectFullAnalyse;
        Form->setWindowModality(Qt::ApplicationModal);
        Form->exec();
        const bool Result = Form->FMasterResult;
        AObject = Form->FAnalyseObject;
        GAnalyseMaster = nullptr;
        return Result;
    } catch (...) {
        GAnalyseMaster = nullptr;
        return false;
    }
}

// The wizard can exist without being visible, for instance while ShowAnalyseMaster is still
// filling it in.
bool IsAnalyseMasterVisible()
{
    return GAnalyseMaster != nullptr && GAnalyseMaster->isVisible();
}

void AnalyseMasterDriveAdded(int32_t ADriveNumber)
{
    Guarded([&] {
        // The hook is set once the drive page has been opened; until then, and without a wizard,
        // the event is dropped.
        if (GAnalyseMaster != nullptr && GAnalyseMaster->FOnDriveAdded)
            GAnalyseMaster->FOnDriveAdded(ADriveNumber);
    })();
}

void AnalyseMasterDriveDeleted(int32_t ADriveNumber)
{
    Guarded([&] {
        // Follows the same rule as for added drives: without an open wizard or a prepared drive
        // page nothing happens.
        if (GAnalyseMaster != nullptr && GAnalyseMaster->FOnDriveDeleted)
            GAnalyseMaster->FOnDriveDeleted(ADriveNumber);
    })();
}

// Null when no wizard is open. The dialog belongs to ShowAnalyseMaster, so callers must neither
// delete it nor keep the pointer after it closes.
TfAnalyseMaster* AnalyseMasterForm()
{
    return GAnalyseMaster;
}
