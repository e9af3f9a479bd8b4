// The hex frame shows a found file's bytes in the hex and text view, read on demand through a
// cached window of the file; the icon frame shows the file's icon.
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class TATBinHex;
class TComboBox;
class TSpeedButton;

class TfrmPreviewHex : public QWidget
{
    Q_OBJECT

public:
    // The window of the file kept between the view's reads.
    static constexpr int64_t cWindowSize = 65536;

    explicit TfrmPreviewHex(QWidget* AOwner = nullptr);
    ~TfrmPreviewHex() override;

    void Preview(int32_t AFileIndex);
    float GetButtonsHeight() const;
    void ChangeLanguage();
    void SetShowButtons(bool AValue);
    void SetFullScreen(bool AValue) { FFullScreen = AValue; }

    // The view's data source: bytes of the file from APosition, short reads padded with zeros.
    bool ReadFileBuffer(int64_t APosition, uint8_t* ABuffer, int32_t ACount, int32_t& AReadCount);

    TATBinHex* HexView() const { return bhMain; }
    QAction* GoToAction() const { return actGoTo; }
    TComboBox* EncodingBox() const { return cmbEncoding; }
    QAction* FirstClusterAction() const { return actFirstCluster; }
    // The reads of the drive so far (each fills the window).
    int64_t DriveReads() const { return FDriveReads; }

private:
    void UpdateControls();
    void HexKeyDown(int AKey, Qt::KeyboardModifiers AModifiers);
    void actGoToExecute();
    void actFirstClusterExecute();
    bool FillWindow(int64_t APosition);

    QWidget* laMain = nullptr;
    QWidget* laButtons = nullptr;
    TSpeedButton* btnFirstCluster = nullptr;
    TSpeedButton* btnGoTo = nullptr;
    QLabel* lblEncoding = nullptr;
    TComboBox* cmbEncoding = nullptr;
    QAction* actFirstCluster = nullptr;
    QAction* actGoTo = nullptr;

    TATBinHex* bhMain = nullptr;
    bool FFullScreen = false;
    int32_t FFileIndex = -1;
    TFile FFile;
    int64_t FFileSize = 0;
    // The cached window: bytes of the file from FWindowStart, as the drive gave them.
    int64_t FWindowStart = -1;
    TBytes FWindow;
    int64_t FDriveReads = 0;
};

class TfrmPreviewIcon : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmPreviewIcon(QWidget* AOwner = nullptr);

    void Preview(int32_t AFileIndex);
    float GetButtonsHeight() const { return 0; }
    void SetShowButtons(bool) {}
    void SetFullScreen(bool AValue) { FFullScreen = AValue; }
    QLabel* Image() const { return imgMain; }

private:
    void ShowIcon();

    QLabel* imgMain = nullptr;
    bool FFullScreen = false;
    int32_t FIconIndex = -1;
    bool FDeleted = false;
    bool FLookingAgain = false;
};
