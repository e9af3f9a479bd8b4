// The modal progress dialog of jobs that run on the main thread: it starts the job 1 ms after it
// is shown, keeps its bar and information line current while the job pumps messages, asks before
// it lets the user stop the job, and closes when the job returns. One dialog at a time.
#pragma once

#include "e_uGlobals.h"

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class TfProgress : public QDialog
{
    Q_OBJECT

public:
    TfProgress(QWidget* AParent = nullptr);
    ~TfProgress() override;

    QLabel* lblHeader;
    QProgressBar* pbMain;
    QLabel* lblInfo;
    QPushButton* btnCancel;
    QTimer* tmrRunCode;
    QTimer* tmrProgress;
    QTimer* tmrInfo;

    // The header line; a header wider than the line is cut with an ellipsis and shown whole as
    // the line's hint.
    void SetHeaderText(const QString& AText);
    void SetCallbacks(TProgressRunCode ARunCode, TProgressCancel ACancel, TProgressGetInfo AGetInfo);
    // The fraction done, 0..1; values at or below 0 and values that are not numbers are ignored,
    // values above 1 count as 1.
    void SetProgressValue(double AValue);
    double ProgressValue() const { return FProgressValue; }
    bool JobRan() const { return FJobRan; }
    // True while the dialog draws its own shadow on a see-through window.
    bool IsTranslucent() const { return FTranslucent; }

    void FormShow();
    void btnCancelClick();
    void tmrRunCodeTimer();
    void tmrProgressTimer();
    void tmrInfoTimer();

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;
    void reject() override;

private:
    void CloseForm();
    void pbMainApplyStyleLookup();

    TProgressRunCode FOnRunCode;
    TProgressCancel FOnCancel;
    TProgressGetInfo FOnGetInfo;
    double FProgressValue = 0;
    bool FShown = false;
    bool FRunning = false;
    bool FJobRan = false;
    bool FClosing = false;
    bool FTranslucent = false;
};

// Shows the dialog modally over the form (none: the main form), runs the job in it and returns
// when it has closed. True when the job ran (an empty job counts as run); False when a dialog is
// already shown, none can be shown, or the user stopped before the job began.
bool ShowProgress(QWidget* AForm, const std::string& AHeader, TProgressRunCode ARunCode, TProgressCancel ACancel = {},
                  TProgressGetInfo AGetInfo = {});
// The dialog being shown, or none.
TfProgress* GetProgressDialog();
// Makes the engine's ShowProgress, SetProgress and IsProgressShowing reach this dialog.
void InstallProgressHooks();
// Where the dialog goes over a form: centred, with the halves rounded toward zero.
QPoint ProgressDialogPosition(const QRect& AForm, const QSize& ADialog);
