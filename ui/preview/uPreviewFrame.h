// The preview pane of the main window (a header, the preview host and the details list below
// it), the details list with its copy commands, and the modal full-screen preview window.
#pragma once

#include "e_uTypes.h"

#include <QDialog>
#include <QWidget>

#include <functional>

// The header uses these types only through pointers, so forward declarations are enough. Code that
// calls through a pointer handed out below, such as List()->SetSelectedItems, must include the
// header that defines the type.
class QAction;
class QLabel;
class QMenu;
class QSplitter;
class TFileView;
class TPreview;
class TSpeedButton;
class TfrmPreviewGeneral;

class TfrmPreviewDetails : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmPreviewDetails(QWidget* AOwner = nullptr);
    ~TfrmPreviewDetails() override;

    // The groups in AValue become one run of rows: row numbers count on through blank rows, and
    // group captions stay out of the copied text. AFileIndex may be -1 for details that belong to
    // no listed file.
    void PreviewFile(int32_t AFileIndex, const TDetails& AValue);
    void ClearPreview();
    void ChangeLanguage();
    void SetShowHeader(bool AValue);
    // Taken by value and moved in, so a temporary is not copied on its way to the member. A later
    // call replaces the earlier function.
    void SetOnGetFileLocation(TOnGetFileLocation AValue) { FOnGetFileLocation = std::move(AValue); }

    // Works on the selected row, which gives a text such as "Height = 480". Its action stays
    // disabled while no row is selected.
    void actCopyValueExecute();
    void actCopyAllValuesExecute();
    // The texts the two commands put on the clipboard.
    QString CopyValueText() const;
    // Gives one "Caption: value" line for each row, joined with CR LF and with no break after the
    // last. A row whose caption and value are both blank is left out, and an empty value leaves
    // "Empty:" without a trailing space.
    QString CopyAllValuesText() const;

    TFileView* List() const { return FFileView; }
    QAction* CopyValueAction() const { return actCopyValue; }
    QAction* CopyAllValuesAction() const { return actCopyAllValues; }
    // Returns a reference to the member, not a copy, so it follows later changes and must not
    // outlive the widget.
    const TDetailItems& Items() const { return FDetailItems; }
    // True while the owner sizes the list itself.
    bool Updating() const { return FUpdating; }
    // A plain flag, not a counter: after two nested true calls a single false ends the update.
    void SetUpdating(bool AValue) { FUpdating = AValue; }

private:
    void UpdateActions();

    QLabel* lblCanvas = nullptr;
    QAction* actCopyValue = nullptr;
    QAction* actCopyAllValues = nullptr;
    QMenu* pmMain = nullptr;
    TFileView* FFileView = nullptr;
    TDetailItems FDetailItems;
    TOnGetFileLocation FOnGetFileLocation;
    bool FUpdating = false;
};

class TfrmPreview : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmPreview(QWidget* AOwner = nullptr, TPreview* AHolder = nullptr);
    ~TfrmPreview() override;

    void PreviewFile(int32_t AFileIndex, bool ARecoveryList);
    void ClearPreview();
    void SelChanging();
    void DoBeforeModalForm();
    void ChangeLanguage();
    bool IsRecoveryListPreview() const { return FIsRecoveryList; }
    // Stores the flag alone; the file already on show is not loaded again.
    void SetIsRecoveryListPreview(bool AValue) { FIsRecoveryList = AValue; }
    void SetOnGetFileLocation(TOnGetFileLocation AValue);
    // Empty until an owner assigns it. Calling an empty std::function throws, so it has to be
    // tested before the call.
    std::function<void(QObject* Sender)> OnClose;

    TfrmPreviewGeneral* Host() const { return frmPreviewGeneral; }
    TfrmPreviewDetails* DetailsList() const { return frmPreviewDetails; }
    QAction* DetailsAction() const { return actDetails; }
    QAction* FullScreenAction() const { return actFullScreen; }
    QAction* CloseAction() const { return actClose; }
    int32_t FileIndex() const { return FFileIndex; }

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void PreviewTypeChanged();
    void DetailsReceived(int32_t AFileIndex, const TDetails& ADetails);
    void DetailsResized();
    void UpdateDetails(bool AShow);

    QWidget* pnHeader = nullptr;
    QLabel* lblHeader = nullptr;
    TSpeedButton* btnClose = nullptr;
    TSpeedButton* btnFullScreen = nullptr;
    TSpeedButton* btnDetails = nullptr;
    QSplitter* spDetails = nullptr;
    QAction* actDetails = nullptr;
    QAction* actFullScreen = nullptr;
    QAction* actClose = nullptr;

    TfrmPreviewGeneral* frmPreviewGeneral = nullptr;
    TfrmPreviewDetails* frmPreviewDetails = nullptr;
    // Starts at -1 because 0 is a valid index into the global file list.
    int32_t FFileIndex = -1;
    bool FIsRecoveryList = false;
    TOnGetFileLocation FOnGetFileLocation;
    TPreview* FHolder = nullptr;
};

class TfPreviewFullScreen : public QDialog
{
    Q_OBJECT

public:
    explicit TfPreviewFullScreen(QWidget* AParent = nullptr, TPreview* AHolder = nullptr);
    ~TfPreviewFullScreen() override;

    void SetFileIndex(int32_t AValue);
    void SetOnGetFileLocation(TOnGetFileLocation AValue);
    void RefreshIcons();
    void UpdatePreview();
    void ChangeLanguage();

    TfrmPreviewGeneral* Host() const { return frmPreviewGeneral; }
    TfrmPreviewDetails* DetailsList() const { return frmPreviewDetails; }
    QLabel* Header() const { return lblHeader; }

private:
    void DetailsReceived(int32_t AFileIndex, const TDetails& ADetails);
    void ButtonsHeightChanged(float AHeight);
    void UpdateDetails(bool AShow);
    void laDetailsResized();

    QSplitter* spDetails = nullptr;
    QWidget* laMain = nullptr;
    QWidget* pnHeader = nullptr;
    QLabel* lblHeader = nullptr;
    TSpeedButton* btnClose = nullptr;
    TSpeedButton* btnDetails = nullptr;
    QWidget* laDetails = nullptr;
    QWidget* pnDetails = nullptr;
    QLabel* lblDetails = nullptr;
    QWidget* reDetails = nullptr;
    QAction* actDetails = nullptr;
    QAction* actClose = nullptr;

    TfrmPreviewGeneral* frmPreviewGeneral = nullptr;
    TfrmPreviewDetails* frmPreviewDetails = nullptr;
    int32_t FFileIndex = -1;
    // Separate from the flag of the same name in TfrmPreviewDetails; changing one leaves the other
    // as it was.
    bool FUpdating = false;
};

// The single full-screen window: shown modally for the file; a request while it is open does
// nothing.
void ShowPreviewFullScreen(int32_t AFileIndex, TOnGetFileLocation AOnGetFileLocation, TPreview* AHolder = nullptr);
void RefreshPreviewFullScreenIcons();
// False again once ShowPreviewFullScreen has returned, because that call lasts as long as the
// window is open.
bool IsPreviewFullScreenVisible();
void UpdatePreviewFullScreen();
// The open window, nullptr when none.
TfPreviewFullScreen* PreviewFullScreen();
