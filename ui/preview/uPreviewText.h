// The text previewer: the module that tells text from binary bytes, detects their encoding and
// makes the details and the thumbnail card, and the frame that shows the text with a choice of
// encodings over the bytes it keeps.
#pragma once

#include "ATCodepages.h"
#include "e_uTypes.h"

#include <QWidget>

#include <string>

class QAction;
class QLabel;
class TComboBox;
class TMemo;
class TSpeedButton;

// The module of the text kind and of the engine's fallback. It works on at most the first
// cMaxTextBytes bytes of the record's Data.
class TPreviewText
{
public:
    static constexpr size_t cMaxTextBytes = 65536;

    bool GetData(int32_t AFileIndex, const PPreviewData AData, const TPreviewThreadTypes& ATypes,
                 const TOnPreviewCanAbort& OnCanAbort);

    // Not text: empty, one zero byte, two neighbouring zero bytes, or eight $FF bytes in a row.
    static bool IsBinaryData(const uint8_t* AData, size_t ALength);
    static TATEncoding DetectEncoding(const uint8_t* AData, size_t ALength);
    static std::u16string DecodeText(const uint8_t* AData, size_t ALength, TATEncoding AEncoding);

private:
    bool AddDetails(int32_t AFileIndex, const std::string& AText, TDetails& ADetails);
    bool MakeThumbnail(const std::string& AText, TBitmap& ABitmap);
};

class TfrmPreviewText : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmPreviewText(QWidget* AOwner = nullptr);

    void Preview(int32_t AFileIndex, PPreviewData AData);
    void SetButtons(TComboBox* AComboBox);
    float GetButtonsHeight() const;
    void ChangeLanguage();
    void SetShowButtons(bool AValue);
    void SetFullScreen(bool AValue) { FFullScreen = AValue; }

    // For tests and the host.
    TMemo* Memo() const { return meText; }
    TComboBox* EncodingBox() const { return FComboBox; }
    QAction* FirstClusterAction() const { return actFirstCluster; }

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void FillEncodings();
    void ShowText();
    void EncodingChange();
    void actFirstClusterExecute();
    void laButtonsResized();

    QWidget* laButtons = nullptr;
    TSpeedButton* btnFirstCluster = nullptr;
    QLabel* lblEncoding = nullptr;
    TComboBox* cmbEncoding = nullptr;
    TMemo* meText = nullptr;
    QAction* actFirstCluster = nullptr;

    TComboBox* FComboBox = nullptr;
    bool FFullScreen = false;
    int32_t FFileIndex = -1;
    TBytes FData;
    bool FFilling = false;
};
