// The modal progress window of the hex viewer's search: the search runs inside its first timer
// tick, shows the sector it reached every 300 ms, and Cancel clears the search continue flag.
// The flag itself is the one the main window's file search shares.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;
class QWidget;
class TfrmImageSearch;

// The program's search continue flag: the drive model's when bound, else the viewer's own.
bool SearchContinue();
void SetSearchContinue(bool AValue);

class TfHexViewerSearchProgress : public QDialog
{
    Q_OBJECT

public:
    explicit TfHexViewerSearchProgress(QWidget* AOwner = nullptr);
    ~TfHexViewerSearchProgress() override;

    void SetSearchImage(int32_t AValue) { FSearchImage = AValue; }
    std::function<void()> OnSearch;
    void SetProgress(int64_t ASectorNumber, int64_t ASectorsCount);

    void btnCancelClick();
    void tmrInfoTimer();
    void tmrRunCodeTimer();

    QLabel* lblHeader;
    QLabel* lblInfo;
    QPushButton* btnCancel;
    QWidget* laImage;
    QTimer* tmrRunCode;
    QTimer* tmrInfo;
    TfrmImageSearch* frmImageSearch;

protected:
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;

private:
    void ChangeLanguage();
    int32_t FSearchImage = -1;
    int64_t FSectorNumber = 0;
    int64_t FSectorsCount = 0;
};

// Shows the window modally over AForm (the main form when nil) and runs AOnSearch in it; at
// once when one is open already.
void ShowHexViewerSearchProgress(QWidget* AForm, int32_t ASearchImage, std::function<void()> AOnSearch);
void SetHexViewerSearchProgress(int64_t ASectorNumber, int64_t ASectorsCount);
// The open window, else nullptr.
TfHexViewerSearchProgress* HexViewerSearchProgress();
