// The deep-analysis wizard: the file types to search for, the progress of the signature search
// over one drive, and the finish page. While the search runs the engine asks the wizard, for every
// file it found, whether its type was chosen.
#pragma once

#include "uMasterFileTypes.h"
#include "uServices.h"
#include "uWizardFrame.h"

#include <QDialog>

#include <cstdint>

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;
class TfrmMasterFinish;
class TfrmMasterProgress;

class TfDeepAnalyseMaster : public QDialog, public TWizardFrame
{
    Q_OBJECT

public:
    explicit TfDeepAnalyseMaster(QWidget* AOwner = nullptr);
    ~TfDeepAnalyseMaster() override;

    TfrmMasterFileTypes* frmMasterFileTypes = nullptr;
    TfrmMasterProgress* frmMasterProgress = nullptr;
    TfrmMasterFinish* frmMasterFinish = nullptr;
    TOnChangeAnalysingStatus FOnChangeAnalysingStatus;
    bool FMasterResult = false;
    int32_t FDriveNumber = -1;
    int32_t FActivePage = 0;
    TMasterFile FFileTypes;
    bool FRunning = false;
    bool FStopped = false;

    // The frame's Cancel button, which closes this wizard.
    QPushButton* btnClose;

    void actHelpExecute();
    void actBackExecute();
    void actNextExecute();
    void actCancelExecute();
    void SetActivePage(int32_t Value);
    // Whether a found file of that extension is kept.
    bool CanFileBeAdded(const std::string& AExt) const;

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void reject() override;

private:
    void ChangeLanguage();
    void ShowMasterFileTypes();
    void ShowMasterProgress();
    void ShowMasterFinish();
    void RunAnalysis();
    void FileTypesSetNextEnabled(bool AEnabled);
    void UpdateButtons();
};

bool ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus AOnChangeAnalysingStatus);
bool IsDeepAnalyseMasterVisible();
TfDeepAnalyseMaster* DeepAnalyseMasterForm();
