// The preview host: one frame per kind, stacked, the one of the shown kind on top. It posts the
// preview and details requests into the request holder and shows what comes back.
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <functional>

class QStackedWidget;
class TPreview;
class TfrmPreviewHex;
class TfrmPreviewIcon;
class TfrmPreviewText;

class TfrmPreviewGeneral : public QWidget
{
    Q_OBJECT

public:
    using TOnButtonsHeightChanged = std::function<void(float AHeight)>;

    // AHolder: the request holder the host posts into (the global one when null).
    explicit TfrmPreviewGeneral(QWidget* AOwner = nullptr, TPreview* AHolder = nullptr);
    ~TfrmPreviewGeneral() override;

    void PreviewFile(int32_t AFileIndex, const TOnPreviewGetData& AOnGetData);
    void GetDetails(int32_t AFileIndex);
    void ClearPreview();
    void SelChanging() {}
    void DoBeforeModalForm() {}
    void ChangeLanguage();

    bool FullScreen() const { return FFullScreen; }
    void SetFullScreen(bool AValue);
    bool ShowButtons() const { return FShowButtons; }
    void SetShowButtons(bool AValue);
    TPreviewType PreviewType() const { return FPreviewType; }

    std::function<void(QObject* Sender)> OnPreviewTypeChanged;
    TOnDetailsReceived OnDetailsReceived;
    TOnButtonsHeightChanged OnButtonsHeightChanged;

    // The frame that shows a kind (the hex frame for the kinds this program has no frame for).
    QWidget* FrameOf(TPreviewType AKind) const;
    TfrmPreviewIcon* IconFrame() const { return frmIcon; }
    TfrmPreviewText* TextFrame() const { return frmText; }
    TfrmPreviewHex* HexFrame() const { return frmHex; }
    TPreview* Holder() const;

private:
    void PreviewReceived(int32_t AFileIndex, TPreviewType AKind, PPreviewData AData);
    void ShowPreview(int32_t AFileIndex, TPreviewType AKind, PPreviewData AData);
    void SetPreviewType(TPreviewType AKind);
    void ButtonsHeightChanged();
    void DoDetailsReceived(int32_t AFileIndex, const TDetails& ADetails);

    QStackedWidget* FStack = nullptr;
    QWidget* FEmpty = nullptr;
    TfrmPreviewIcon* frmIcon = nullptr;
    TfrmPreviewText* frmText = nullptr;
    TfrmPreviewHex* frmHex = nullptr;
    TPreview* FHolder = nullptr;
    bool FFullScreen = false;
    bool FShowButtons = true;
    TPreviewType FPreviewType = ptNone;
};
