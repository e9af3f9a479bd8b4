// The analysis wizard: from the choice of a drive (or a folder-tree node given by the main window)
// through the kind of analysis to a finished analysis of that drive, run on the progress page
// inside the Next handler while the engine pumps the window's messages.
#pragma once

#include "e_uTypes.h"
#include "uServices.h"
#include "uWizardFrame.h"

#include <QDialog>

#include <cstdint>
#include <string>

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;
class TfrmMasterAnalyseType;
class TfrmMasterChooseDrive;
class TfrmMasterFinish;
class TfrmMasterProgress;
class TfrmMasterWelcome;

class TfAnalyseMaster : public QDialog, public TWizardFrame
{
    Q_OBJECT

public:
    explicit TfAnalyseMaster(QWidget* AOwner = nullptr);
    ~TfAnalyseMaster() override;

    TfrmMasterWelcome* frmMasterWelcome = nullptr;
    TfrmMasterChooseDrive* frmMasterChooseDrive = nullptr;
    TfrmMasterAnalyseType* frmMasterAnalyseType = nullptr;
    TfrmMasterProgress* frmMasterProgress = nullptr;
    TfrmMasterFinish* frmMasterFinish = nullptr;
    std::function<void(int32_t ADriveNumber)> FOnDriveAdded;
    std::function<void(int32_t ADriveNumber)> FOnDriveDeleted;
    TAnalyseMasterAddCustomFolder FOnAddCustomFolder;
    TAnalyseMasterSelectMyComputer FOnSelectMyComputer;
    TAnalyseMasterGetSelectedDrive FOnGetSelectedDrive;
    TAnalyseMasterMountImage FOnMountImage;
    bool FSelectFullAnalyse = false;
    int32_t FActivePage = 0;
    TAnalyseChosenObject FAnalyseObject;
    TTreeViewItem* FSelectedItem = nullptr;
    bool FMasterResult = false;
    std::string FHelpPage;
    // True while the analysis runs inside the Next handler; the last one was stopped by the user.
    bool FRunning = false;
    bool FStopped = false;

    void FormShow();
    void actHelpExecute();
    void actBackExecute();
    void actNextExecute();
    void actCancelExecute();
    void SetActivePage(int32_t Value);
    bool GetShowDrives() const;

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void reject() override;

private:
    void ChangeLanguage();
    bool CheckActivePage();
    void ShowMasterWelcome();
    void ShowMasterChooseDrive();
    void ShowMasterAnalyseType();
    void ShowMasterProgress();
    void ShowMasterFinish();
    void RunAnalysis();
    void FrameSetNextEnabled(QObject* Sender, bool AEnabled);
    void ChooseDriveNextClick(QObject* Sender);
    int32_t ChooseDriveAddCustomFolder(const std::string& APath);
    void ChooseDriveMountImage(QObject* Sender);
    void UpdateButtons();
};

// The unit routines the main window calls.
bool ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject,
                       TAnalyseMasterAddCustomFolder AOnAddCustomFolder,
                       TAnalyseMasterSelectMyComputer AOnSelectMyComputer,
                       TAnalyseMasterGetSelectedDrive AOnGetSelectedDrive, TAnalyseMasterMountImage AOnMountImage,
                       bool ASelectFullAnalyse);
bool IsAnalyseMasterVisible();
void AnalyseMasterDriveAdded(int32_t ADriveNumber);
void AnalyseMasterDriveDeleted(int32_t ADriveNumber);
// The open wizard (null when none).
TfAnalyseMaster* AnalyseMasterForm();
