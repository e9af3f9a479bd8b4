/*
 * Shows one file at a time by posting its index to a request holder and switching a stack of
 * frames to the kind that comes back. PreviewFile installs the callbacks and posts the index; the
 * answer enters through PreviewReceived, which drops it when the holder has moved on to another
 * file, and ShowPreview then picks the frame and has it load the file. SetPreviewType changes the
 * visible page and reports the height of that page's button bar. Details take a separate way, from
 * the holder through DoDetailsReceived to the owner's handler.
 */
#include "uPreviewGeneral.h"

#include "e_uGlobals.h"
#include "uInterfaceFunc.h"
#include "uPreview.h"
#include "uPreviewHex.h"
#include "uPreviewText.h"

#include <QStackedWidget>
#include <QVBoxLayout>

TfrmPreviewGeneral::TfrmPreviewGeneral(QWidget* AOwner, TPreview* AHolder) : QWidget(AOwner), FHolder(AHolder)
{
    resize(400, 300);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    FStack = new QStackedWidget(this);
    Layout->addWidget(FStack);
    FEmpty = new QWidget(FStack);
    FStack->addWidget(FEmpty);
    frmIcon = new TfrmPreviewIcon(FStack);
    frmText = new TfrmPreviewText(FStack);
    frmHex = new TfrmPreviewHex(FStack);
    FStack->addWidget(frmIcon);
    FStack->addWidget(frmText);
    FStack->addWidget(frmHex);
    FStack->setCurrentWidget(FEmpty);
}

TfrmPreviewGeneral::~TfrmPreviewGeneral()
{
    Guarded([&] {
        // The holder's events must not reach a host that is gone.
        if (TPreview* Holder = this->Holder()) {
            Holder->SetOnPreviewReceived(nullptr);
            Holder->SetOnDetailsReceived(nullptr);
        }
    })();
}

TPreview* TfrmPreviewGeneral::Holder() const
{
    // The global holder is looked up at each call, so one created or freed after this widget was
    // built is noticed. The result can be null, which is why the callers test it.
    return FHolder != nullptr ? FHolder : PreviewHolder;
}

QWidget* TfrmPreviewGeneral::FrameOf(TPreviewType AKind) const
{
    switch (AKind) {
    case ptNone:
        return FEmpty;
    case ptIcon:
        return frmIcon;
    case ptText:
        return frmText;
    default:
        return frmHex;
    }
}

void TfrmPreviewGeneral::PreviewFile(int32_t AFileIndex, const TOnPreviewGetData& AOnGetData)
{
    Guarded([&] {
        TPreview* Holder = this->Holder();
        if (Holder == nullptr)
            return;
        // The handlers go in before SetPreview posts the index, so that an answer to this request
        // already finds them.
        Holder->SetOnPreviewReceived(Guarded(
            [this](int32_t AIndex, TPreviewType AKind, PPreviewData AData) { PreviewReceived(AIndex, AKind, AData); }));
        Holder->SetOnDetailsReceived(
            Guarded([this](int32_t AIndex, const TDetails& ADetails) { DoDetailsReceived(AIndex, ADetails); }));
        Holder->SetOnGetData(AOnGetData);
        Holder->SetPreview(AFileIndex);
        ProcessMessages(true);
    })();
}

void TfrmPreviewGeneral::GetDetails(int32_t AFileIndex)
{
    Guarded([&] {
        TPreview* Holder = this->Holder();
        // A details request for the file now in preview ends here, before the handlers and the
        // data callback of that running preview are replaced.
        if (Holder == nullptr || AFileIndex == Holder->Preview())
            return;
        Holder->SetOnDetailsReceived(
            Guarded([this](int32_t AIndex, const TDetails& ADetails) { DoDetailsReceived(AIndex, ADetails); }));
        Holder->SetOnGetData(nullptr);
        Holder->GetDetails(AFileIndex);
    })();
}

void TfrmPreviewGeneral::ClearPreview()
{
    Guarded([&] {
        if (TPreview* Holder = this->Holder())
            Holder->ClearPreview();
        // This also works without a holder: the stack returns to the empty page and a bar height
        // of 0 is reported.
        SetPreviewType(ptNone);
        ProcessMessages(true);
    })();
}

void TfrmPreviewGeneral::PreviewReceived(int32_t AFileIndex, TPreviewType AKind, PPreviewData AData)
{
    TPreview* Holder = this->Holder();
    // An answer can arrive late. When the user went from file 5 to file 8, the answer for 5 no
    // longer equals Holder->Preview() and is dropped instead of covering file 8.
    if (Holder != nullptr && AFileIndex == Holder->Preview())
        ShowPreview(AFileIndex, AKind, AData);
}

void TfrmPreviewGeneral::ShowPreview(int32_t AFileIndex, TPreviewType AKind, PPreviewData AData)
{
    Guarded([&] {
        // The kinds without a frame of their own are shown as their bytes.
        const TPreviewType Shown = FrameOf(AKind) == frmHex ? ptHex : AKind;
        // The page is switched before the file is loaded, because in full screen the text and hex
        // frames ask for the focus while loading, and a hidden widget cannot take it at once.
        SetPreviewType(Shown);
        if (Shown == ptIcon)
            frmIcon->Preview(AFileIndex);
        else if (Shown == ptText)
            frmText->Preview(AFileIndex, AData);
        else
            frmHex->Preview(AFileIndex);
        if (OnPreviewTypeChanged)
            OnPreviewTypeChanged(this);
    })();
}

void TfrmPreviewGeneral::SetPreviewType(TPreviewType AKind)
{
    FPreviewType = AKind;
    FStack->setCurrentWidget(FrameOf(AKind));
    for (QWidget* Frame :
         {static_cast<QWidget*>(frmIcon), static_cast<QWidget*>(frmText), static_cast<QWidget*>(frmHex)})
        Frame->setVisible(Frame == FStack->currentWidget());
    update();
    ButtonsHeightChanged();
}

void TfrmPreviewGeneral::ButtonsHeightChanged()
{
    if (!OnButtonsHeightChanged)
        return;
    // The icon frame and the empty page have no bar, so they keep this 0; the other two frames
    // answer with their bar's height, or 0 while it is hidden.
    float Height = 0;
    if (FPreviewType == ptText)
        Height = frmText->GetButtonsHeight();
    else if (FPreviewType == ptHex)
        Height = frmHex->GetButtonsHeight();
    OnButtonsHeightChanged(Height);
}

void TfrmPreviewGeneral::DoDetailsReceived(int32_t AFileIndex, const TDetails& ADetails)
{
    if (OnDetailsReceived)
        OnDetailsReceived(AFileIndex, ADetails);
}

void TfrmPreviewGeneral::ChangeLanguage()
{
    frmText->ChangeLanguage();
    frmHex->ChangeLanguage();
}

void TfrmPreviewGeneral::SetFullScreen(bool AValue)
{
    if (AValue == FFullScreen)
        return;
    FFullScreen = AValue;
    frmIcon->SetFullScreen(AValue);
    frmText->SetFullScreen(AValue);
    frmHex->SetFullScreen(AValue);
}

void TfrmPreviewGeneral::SetShowButtons(bool AValue)
{
    // Leaving early on an equal value relies on the frames starting in the same state as the host:
    // bars shown and not in full screen.
    if (AValue == FShowButtons)
        return;
    FShowButtons = AValue;
    frmIcon->SetShowButtons(AValue);
    frmText->SetShowButtons(AValue);
    frmHex->SetShowButtons(AValue);
}
