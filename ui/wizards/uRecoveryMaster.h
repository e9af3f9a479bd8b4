// The recovery wizard: from the files queued for recovery through the choice of a target (a folder
// a ZIP archive or an FTP server) and its options to the written copies, with a progress page for the job (run
// inside the Next handler while the window's messages are pumped) and a finish page that says what
// the job did.
#pragma once

#include "e_uTypes.h"
#include "uRecoveryFinish.h"
#include "uServices.h"
#include "uWizardFrame.h"

#include <QDialog>

#include <cstdint>
#include <string>

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;
class TfrmCheckRecoverType;
class TfrmFTPClient;
class TfrmFTPOptions;
class TfrmFTPRecoveryOptions;
class TfrmFTPUpload;
class TfrmSaveOptions;
class TfrmSaveProgress;
class TfrmZIPOptions;
class TfrmZIPProgress;
class TRecoveryImage;

class TfRecoveryMaster : public QDialog, public TWizardFrame
{
    Q_OBJECT

public:
    static constexpr int32_t cPageCount = 11;

    explicit TfRecoveryMaster(QWidget* AOwner = nullptr);
    ~TfRecoveryMaster() override;

    TRecoveryImage* FRecoveryImage = nullptr;
    TfrmCheckRecoverType* frmCheckRecoverType = nullptr;
    TfrmFinish* frmFinish = nullptr;
    TfrmSaveOptions* frmSaveOptions = nullptr;
    TfrmSaveProgress* frmSaveProgress = nullptr;
    TfrmZIPOptions* frmZIPOptions = nullptr;
    TfrmZIPProgress* frmZIPProgress = nullptr;
    TfrmFTPRecoveryOptions* frmFTPRecoveryOptions = nullptr;
    TfrmFTPOptions* frmFTPOptions = nullptr;
    TfrmFTPClient* frmFTPClient = nullptr;
    TfrmFTPUpload* frmFTPUpload = nullptr;
    TOnGetRecoveryFiles FOnGetFiles;
    TRecoveryFiles FRecoveryFiles;
    // How many times the files were asked of the source.
    int32_t FFetchCount = 0;
    int32_t FActivePage = 0;
    std::string FHelpPage;
    // The job runs inside the Next handler; what the last one did.
    bool FRunning = false;
    TRecoveryOutcome FOutcome;

    QWidget* laLogo;

    void FormShow();
    void actHelpExecute();
    void actBackExecute();
    void actNextExecute();
    void actCancelExecute();
    void SetActivePage(int32_t APageIndex);
    void SystemIconsRefresh();

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void reject() override;

private:
    void ChangeLanguage();
    bool CheckActivePage();
    void ShowCheckRecoverType();
    void ShowFinish();
    void ShowSaveOptions();
    void ShowSaveProgress();
    void ShowZIPOptions();
    void ShowZIPProgress();
    void ShowFTPRecoveryOptions();
    void ShowFTPOptions();
    void ShowFTPClient();
    void ShowFTPUpload();
    void RunFTPUpload();
    void ShowUploadEnd();
    void RunSave();
    void RunZIP();
    void FrameSetNextEnabled(QObject* Sender, bool AEnabled);
    void UpdateButtons();

    QMargins FMargins;
};

// The unit routines of the wizard service.
void ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetFiles);
bool IsRecoveryMasterVisible();
void RecoveryMasterSystemIconsRefresh();
// The open wizard (null when none).
TfRecoveryMaster* RecoveryMasterForm();
