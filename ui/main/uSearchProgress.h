// The borderless progress window of a file search: the search runs inside its first timer tick,
// the number of files found shows every 300 ms, and Cancel stops the search at its next check.
#pragma once

#include "e_uGlobals.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QTimer;
class TDiskToolsService;
class TImageSearchFrame;

class TfSearchProgress : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 320;
    static constexpr int32_t cClientHeight = 120;
    static constexpr int32_t cRunCodeInterval = 1;
    static constexpr int32_t cInfoInterval = 300;

    // ADiskTools gives the magnifier; without it the picture's place stays empty.
    explicit TfSearchProgress(TDiskToolsService* ADiskTools = nullptr, QWidget* AOwner = nullptr);
    ~TfSearchProgress() override;

    QWidget* reBorder;
    QWidget* laImage;
    QLabel* lblHeader;
    QLabel* lblInfo;
    QPushButton* btnCancel;
    QTimer* tmrRunCode;
    QTimer* tmrInfo;
    std::unique_ptr<TImageSearchFrame> frmImageSearch;

    TProgressRunCode FOnRunCode;
    TProgressCancel FOnCancel;

    void SetSearchText(const std::string& AText);
    void SetIconIndex(int32_t AIndex);
    int32_t IconIndex() const { return FIconIndex; }
    void SetFoundCount(int32_t AValue);
    int32_t FoundCount() const { return FFoundCount; }
    void tmrRunCodeTimer();
    void tmrInfoTimer();
    // Cancel, Enter and Esc: the cancel routine, then the messages are pumped at once.
    void btnCancelClick();
    // True while the search runs inside the window.
    bool IsRunning() const { return FRunning; }

    void reject() override;

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;

private:
    void Finish();

    int32_t FFoundCount = 0;
    int32_t FIconIndex = -1;
    bool FRunning = false;
    bool FFinished = false;
};

// Shows the window modally, centred on AOwner (else the main form), until ARunCode has returned;
// nothing when one is open already.
void ShowSearchProgress(QWidget* AOwner, const std::string& ASearchText, int32_t AIconIndex, TProgressRunCode ARunCode,
                        TProgressCancel ACancel, TDiskToolsService* ADiskTools = nullptr);
// The number of files found, for the open window; nothing when none is open.
void UpdateSearchProgress(int32_t AValue);
// The open window, or null.
TfSearchProgress* SearchProgressWindow();
