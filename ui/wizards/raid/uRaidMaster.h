// The RAID constructor wizard: the modal window that leads from the choice of the method through
// the member disks, the vendors or the manual editor to a layout search and the configurations it
// found, and adds the chosen RAIDs to the drive list; in edit mode it opens on the manual editor
// with the layout of a RAID drive and puts the new RAID in that drive's place.
#pragma once

#include "e_uRaid.h"
#include "uRaidConfigs.h"
#include "uServices.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;
class TfrmRaidAnalyseType;
class TfrmRaidManual;
class TfrmRaidProgress;
class TfrmRaidResult;
class TfrmRaidSelectDrives;
class TfrmRaidVendor;
class TfrmRaidWelcome;

class TfRaidMaster : public QDialog
{
    Q_OBJECT

public:
    static constexpr int cPageCount = 7;

    explicit TfRaidMaster(QWidget* AOwner = nullptr);
    ~TfRaidMaster() override;

    // A drive number of the drive list edits that RAID; anything else builds a new one.
    void SetEditDrive(int32_t AValue) { FEditDrive = AValue; }
    bool IsEditMode() const;
    int32_t ActivePage() const { return FActivePage; }
    QString HelpPage() const { return FHelpPage; }
    bool IsRunning() const { return FRunning; }

    // What showing the window does (FormShow), also callable without showing it.
    void FormShow();
    void SetActivePage(int32_t APage);
    void actNextExecute();
    void actBackExecute();
    void actCancelExecute();
    void actHelpExecute();

    // What the tests and the caller see instead of modal message boxes, when set: the answer of a
    // confirmation (True for OK).
    std::function<bool(const std::string& AText, bool AConfirmation)> OnShowMessage;
    // The search (TRaid::FindRaids unless set).
    std::function<void(const TRaidVendorTypes& ARows, const TRaidDisks& ADisks, int32_t ADisksInGroup,
                       bool ADetectDisksOrder, const TOnRaidsFound& AFound,
                       const TProgressOnProgressChanged& AProgress)>
        OnFindRaids;
    // The last search's rows, members, group width and order flag (tests read them).
    TRaidVendorTypes LastRows;
    TRaidDisks LastDisks;
    int32_t LastDisksInGroup = 0;
    bool LastDetectDisksOrder = false;

    TfrmRaidWelcome* frmRaidWelcome = nullptr;
    TfrmRaidAnalyseType* frmRaidAnalyseType = nullptr;
    TfrmRaidSelectDrives* frmRaidSelectDrives = nullptr;
    TfrmRaidVendor* frmRaidVendor = nullptr;
    TfrmRaidManual* frmRaidManual = nullptr;
    TfrmRaidProgress* frmRaidProgress = nullptr;
    TfrmRaidResult* frmRaidResult = nullptr;
    QStackedWidget* tcMain = nullptr;
    QLabel* imgLogo = nullptr;
    QLabel* lblHeading = nullptr;
    QLabel* lblComments = nullptr;
    QPushButton* btnHelp = nullptr;
    QPushButton* btnBack = nullptr;
    QPushButton* btnNext = nullptr;
    QPushButton* btnCancel = nullptr;
    QAction* actHelp = nullptr;
    QAction* actBack = nullptr;
    QAction* actNext = nullptr;
    QAction* actCancel = nullptr;

protected:
    void closeEvent(QCloseEvent* AEvent) override;
    void reject() override;

private:
    void ChangeLanguage();
    void PlaceFrame(QWidget* AFrame, int32_t APage);
    void PrepareWelcome();
    void PrepareAnalyseType();
    void PrepareSelectDrives();
    void PrepareVendor();
    void PrepareManual(const TRaidInfo* ARaidInfo);
    void PrepareProgress();
    void PrepareResult();
    bool CanLeavePage();
    bool Ask(const std::string& AText, bool AConfirmation);
    void SearchAutomatic();
    void SearchByVendor();
    void SearchManual();
    void RunSearch(const TRaidVendorTypes& ARows, const TRaidDisks& ADisks, int32_t ADisksInGroup,
                   bool ADetectDisksOrder);
    void SearchFinished();
    void BackAfterRun();
    bool ApplyRaids();
    void SetNextEnabled(QObject* ASender, bool AEnabled);
    bool IsPageFrame(QObject* ASender, int32_t APage) const;

    int32_t FEditDrive = -1;
    TRaidFound FEditRaid;
    int32_t FActivePage = 0;
    QString FHelpPage;
    bool FRunning = false;
    bool FSearchIncomplete = false;
    bool FCloseAfterRun = false;
};

// The wizard and the engineer commands as the program's service.
class TRaidMaster : public TRaidMasterService
{
public:
    void ShowRaidMaster(int32_t AEditDrive) override;
    bool IsRaidMasterVisible() override;
    void SetEngineerOnGetSelectedDrive(std::function<int32_t()> AHandler) override;
    void RaidReadBlocks(int32_t ADriveNumber) override;
    void RaidShowInfo() override;
    void RaidWriteBlocksCreateMenu(QMenu* AParentItem) override;
    void RaidWriteBlocksDestroyMenu(QMenu* AParentItem) override;
};

// Opens the modal wizard; nothing while one is open.
void ShowRaidMaster(int32_t AEditDrive);
// The program's one instance of the service.
TRaidMaster& RaidMaster();
