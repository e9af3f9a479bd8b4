/*
 * Shows the preview of a found file together with its details, in a pane and in a frameless
 * full-screen dialog. Both put a TfrmPreviewGeneral beside a TfrmPreviewDetails in a splitter. A
 * file index goes down to the general frame; the details come back through OnDetailsReceived, fill
 * the list, and UpdateDetails then decides whether the list is shown and how large. Sizes the user
 * drags are stored and applied again, fitted to the room there is. The free functions at the end
 * open the one full-screen window and reach it while it is open.
 */
#include "uPreviewFrame.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFileView.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uPreview.h"
#include "uPreviewEngine.h"
#include "uPreviewGeneral.h"
#include "uSpeedButton.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace {

constexpr int cHeaderHeight = 22;
// Used twice in each layout: as the least size of the details and as the room kept free for the
// preview.
constexpr int cSplitterMinimum = 60;

// A QPointer turns null by itself when the window is destroyed, so the functions at the end cannot
// reach a dead window through it.
QPointer<TfPreviewFullScreen> FullScreenWindow;

// Returns the header and hands out its label through ALabel. The label has the stretch, so buttons
// added later stand at the right edge. A height of 0 leaves the header to its layout.
QWidget* MakeHeader(QWidget* AParent, QLabel*& ALabel, const QString& AText, int AHeight)
{
    auto* Header = new QWidget(AParent);
    Header->setObjectName(QStringLiteral("pnHeader"));
    if (AHeight > 0)
        Header->setFixedHeight(AHeight);
    auto* Layout = new QHBoxLayout(Header);
    Layout->setContentsMargins(6, 0, 2, 0);
    Layout->setSpacing(2);
    ALabel = new QLabel(AText, Header);
    // The caption may hold a file name; as plain text, characters such as < in it are not taken
    // for markup.
    ALabel->setTextFormat(Qt::PlainText);
    Layout->addWidget(ALabel, 1);
    return Header;
}

// Works on a header from MakeHeader only, since the layout is cast to QHBoxLayout without a test.
// Buttons stand from left to right in the order of the calls.
TSpeedButton* AddButton(QWidget* AHeader, QAction* AAction, const char* AStyle)
{
    auto* Button = new TSpeedButton(AHeader);
    Button->setObjectName(QString::fromLatin1(AStyle));
    Button->setDefaultAction(AAction);
    static_cast<QHBoxLayout*>(AHeader->layout())->addWidget(Button);
    return Button;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The details list
// ---------------------------------------------------------------------------------------------

TfrmPreviewDetails::TfrmPreviewDetails(QWidget* AOwner) : QWidget(AOwner)
{
    resize(400, 300);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    // Stays hidden; PreviewFile uses its font to measure the header caption of the first column.
    lblCanvas = new QLabel(this);
    lblCanvas->hide();
    actCopyValue = new QAction(QStringLiteral("Copy value"), this);
    actCopyAllValues = new QAction(QStringLiteral("Copy all values"), this);
    connect(actCopyValue, &QAction::triggered, this, Guarded([this] { actCopyValueExecute(); }));
    connect(actCopyAllValues, &QAction::triggered, this, Guarded([this] { actCopyAllValuesExecute(); }));
    pmMain = new QMenu(this);
    pmMain->addAction(actCopyValue);
    pmMain->addAction(actCopyAllValues);

    FFileView = new TFileView(this);
    Layout->addWidget(FFileView);
    FFileView->SetAutoSizeLastColumn(true);
    FFileView->SetBgColor(0xFFFBFBFC);
    FFileView->SetBorder(false);
    FFileView->SetColumnClick(false);
    FFileView->SetColumnResize(false);
    FFileView->SetMultiselect(false);
    FFileView->SetPopupMenu(pmMain);
    FFileView->SetShowIcons(false);
    FFileView->SetViewStyle(vsDetails);
    // The list keeps tags, not texts: a tag is an index into FDetailItems. A tag outside the
    // vector gives an empty text.
    FFileView->OnGetData = Guarded([this](int32_t ATag, int32_t AColumn, bool&) -> std::string {
        if (ATag < 0 || size_t(ATag) >= FDetailItems.size())
            return {};
        return AColumn == 0 ? FDetailItems[size_t(ATag)].Caption : FDetailItems[size_t(ATag)].Value;
    });
    FFileView->OnSelChanged = Guarded([this](QObject*) { UpdateActions(); });
    // The columns start without captions; ChangeLanguage names them.
    FFileView->AddColumn(1, Qt::AlignLeft, std::string());
    FFileView->AddColumn(1, Qt::AlignLeft, std::string());
    UpdateActions();
}

TfrmPreviewDetails::~TfrmPreviewDetails() = default;

// Rebuilds the list: first the groups of AValue, then one group with the facts from the file's
// record. Without a valid record that last group is left out and the widget hides itself.
void TfrmPreviewDetails::PreviewFile(int32_t AFileIndex, const TDetails& AValue)
{
    Guarded([&] {
        FFileView->BeginUpdate();
        // The entries and the list items must go together, since an old tag would point at a
        // different entry or none.
        FDetailItems.clear();
        FFileView->ClearItems();
        FFileView->DeleteGroups();
        int32_t Group = 0;
        for (const TDetail& Detail : AValue) {
            FFileView->AddGroup(Group, Detail.Caption);
            for (const TDetailItem& Item : Detail.Items) {
                FDetailItems.push_back(Item);
                // The tag is the index of the entry just added. Groups of two items and one item
                // give the tags 0, 1 and 2, and the file's own group then gets number 2.
                FFileView->AddItem(int32_t(FDetailItems.size() - 1), Group);
            }
            ++Group;
        }
        TFile File;
        const bool Valid = CopyPreviewFile(AFileIndex, File);
        if (Valid) {
            const TFileInfo& Info = File.FileInfo;
            FFileView->AddGroup(Group, Lang::s_Properties[53]);
            std::vector<TDetailItem> Rows;
            Rows.push_back({Lang::s_Properties[54], Info.strName});
            Rows.push_back({Lang::s_Properties[55], GetFileTypeName(Info.strName)});
            // The location is known to the owner only, so its row is left out while no callback is
            // set: five rows instead of six.
            if (FOnGetFileLocation)
                Rows.push_back({Lang::s_Properties[56], FOnGetFileLocation(AFileIndex)});
            Rows.push_back({Lang::s_Properties[57], DateTimeToCaption(Info.TimeStamp.dtCreated, "c")});
            Rows.push_back({Lang::s_Properties[58], DateTimeToCaption(Info.TimeStamp.dtModified, "c")});
            Rows.push_back({Lang::s_Properties[59], GetSizeCaption(Info.aSize, 0)});
            const QFontMetrics HeaderMetrics(lblCanvas->font());
            const QFontMetrics ListMetrics(FFileView->font());
            // The first column gets the widest of the header caption and the item captions, plus
            // 32. A header of 60 and captions of 40 and 90 give 92, 72 and 122, so the width is
            // 122.
            int Width = HeaderMetrics.horizontalAdvance(QString::fromStdString(Lang::s_Properties[51])) + 32;
            for (const TDetailItem& Row : Rows) {
                FDetailItems.push_back(Row);
                FFileView->AddItem(int32_t(FDetailItems.size() - 1), Group);
            }
            // Runs after the file's rows were added, so it measures the captions of all groups.
            for (const TDetailItem& Item : FDetailItems)
                Width = std::max(Width, ListMetrics.horizontalAdvance(QString::fromStdString(Item.Caption)) + 32);
            FFileView->ResizeColumn(0, float(Width));
        }
        FFileView->EndUpdate();
        // Hides the list for an index without a record; the owner may still change the visibility
        // afterwards through UpdateDetails.
        setVisible(Valid);
        UpdateActions();
    })();
}

// The index -1 names no record, so this empties the list and hides the widget by the usual path.
void TfrmPreviewDetails::ClearPreview()
{
    PreviewFile(-1, {});
}

void TfrmPreviewDetails::ChangeLanguage()
{
    actCopyValue->setText(LanguageText(Lang::s_PreviewDetails, 54, actCopyValue->text()));
    actCopyAllValues->setText(LanguageText(Lang::s_PreviewDetails, 55, actCopyAllValues->text()));
    FFileView->RenameColumn(0, Lang::s_Properties[51]);
    FFileView->RenameColumn(1, Lang::s_Properties[52]);
}

void TfrmPreviewDetails::SetShowHeader(bool AValue)
{
    FFileView->SetShowHeader(AValue);
}

// Has to run after each change of the entries or the selection, or the menu would offer a copy of
// nothing.
void TfrmPreviewDetails::UpdateActions()
{
    actCopyValue->setEnabled(FFileView->SelCount() == 1);
    actCopyAllValues->setEnabled(!FDetailItems.empty());
}

QString TfrmPreviewDetails::CopyValueText() const
{
    const std::vector<int32_t> Selected = FFileView->SelectedItems();
    // The tag is tested against the entries as well, because it is used as an index right after.
    if (Selected.size() != 1 || Selected[0] < 0 || size_t(Selected[0]) >= FDetailItems.size())
        return {};
    const TDetailItem& Item = FDetailItems[size_t(Selected[0])];
    return QString::fromStdString(FormatText("%s = %s", {Item.Caption, Item.Value}));
}

// Follows the order of the list's items, not that of FDetailItems. The result is lines such as
// "Name: a.txt", with CR LF between them and none at the ends.
QString TfrmPreviewDetails::CopyAllValuesText() const
{
    std::string Text;
    for (const int32_t Tag : FFileView->Items()) {
        if (Tag < 0 || size_t(Tag) >= FDetailItems.size())
            continue;
        const TDetailItem& Item = FDetailItems[size_t(Tag)];
        // An entry blank in both caption and value gives no line; one with either of them is kept.
        if (TrimText(Item.Caption + Item.Value).empty())
            continue;
        if (!Text.empty())
            Text += "\r\n";
        Text += FormatText("%s: %s", {Item.Caption, Item.Value});
    }
    return QString::fromStdString(TrimText(Text));
}

void TfrmPreviewDetails::actCopyValueExecute()
{
    // Repeats the condition of the action, so a trigger that comes while the list is hidden leaves
    // the clipboard alone.
    if (!isVisible() || FFileView->SelCount() != 1)
        return;
    QApplication::clipboard()->setText(CopyValueText());
}

void TfrmPreviewDetails::actCopyAllValuesExecute()
{
    // With no entries the clipboard keeps what it held, instead of being replaced by an empty
    // text.
    if (!isVisible() || FDetailItems.empty())
        return;
    QApplication::clipboard()->setText(CopyAllValuesText());
}

// ---------------------------------------------------------------------------------------------
// The pane
// ---------------------------------------------------------------------------------------------

TfrmPreview::TfrmPreview(QWidget* AOwner, TPreview* AHolder) : QWidget(AOwner), FHolder(AHolder)
{
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);
    actDetails = new QAction(QStringLiteral("Details"), this);
    actFullScreen = new QAction(QStringLiteral("Full screen"), this);
    actClose = new QAction(QStringLiteral("Close"), this);
    pnHeader = MakeHeader(this, lblHeader, QStringLiteral("Preview"), cHeaderHeight);
    btnClose = AddButton(pnHeader, actClose, "button_close");
    btnFullScreen = AddButton(pnHeader, actFullScreen, "button_full_screen");
    btnDetails = AddButton(pnHeader, actDetails, "button_glyph");
    Layout->addWidget(pnHeader);

    spDetails = new QSplitter(Qt::Vertical, this);
    spDetails->setObjectName(QStringLiteral("hsplitter"));
    // Dragging the handle cannot shrink a part to nothing, so the details keep at least their
    // minimum height.
    spDetails->setChildrenCollapsible(false);
    Layout->addWidget(spDetails, 1);
    frmPreviewGeneral = new TfrmPreviewGeneral(spDetails, AHolder);
    frmPreviewDetails = new TfrmPreviewDetails(spDetails);
    frmPreviewDetails->setMinimumHeight(cSplitterMinimum);
    // The order of these two calls puts the preview above the details.
    spDetails->addWidget(frmPreviewGeneral);
    spDetails->addWidget(frmPreviewDetails);
    // Extra height goes to the preview when the pane grows.
    spDetails->setStretchFactor(0, 1);
    frmPreviewGeneral->OnPreviewTypeChanged = Guarded([this](QObject*) { PreviewTypeChanged(); });
    frmPreviewGeneral->OnDetailsReceived =
        Guarded([this](int32_t AIndex, const TDetails& ADetails) { DetailsReceived(AIndex, ADetails); });
    connect(spDetails, &QSplitter::splitterMoved, this, Guarded([this] { DetailsResized(); }));

    // The pane does not close itself; it tells its owner, if one has set OnClose.
    connect(actClose, &QAction::triggered, this, Guarded([this] {
                if (OnClose)
                    OnClose(this);
            }));
    // The flag holds the user's choice and outlasts a change of file; UpdateDetails applies it.
    connect(actDetails, &QAction::triggered, this, Guarded([this] {
                PreviewDetails = !PreviewDetails;
                UpdateDetails(true);
            }));
    connect(actFullScreen, &QAction::triggered, this, Guarded([this] {
                // Has to come first: the call below returns only when the full-screen window has
                // been closed.
                DoBeforeModalForm();
                ShowPreviewFullScreen(FFileIndex, FOnGetFileLocation, FHolder);
            }));
    // Hidden until PreviewTypeChanged reports a kind that can be shown.
    actFullScreen->setVisible(false);
    UpdateDetails(false);
}

TfrmPreview::~TfrmPreview() = default;

// The index is stored before the general frame starts, because DetailsReceived drops details whose
// index differs from it.
void TfrmPreview::PreviewFile(int32_t AFileIndex, bool ARecoveryList)
{
    FFileIndex = AFileIndex;
    FIsRecoveryList = ARecoveryList;
    frmPreviewGeneral->PreviewFile(AFileIndex, nullptr);
}

void TfrmPreview::ClearPreview()
{
    // Set first, so that details still on their way for the former file no longer match and are
    // dropped.
    FFileIndex = -1;
    actDetails->setVisible(false);
    actFullScreen->setVisible(false);
    frmPreviewGeneral->ClearPreview();
    frmPreviewDetails->ClearPreview();
    UpdateDetails(false);
}

void TfrmPreview::SelChanging()
{
    frmPreviewGeneral->SelChanging();
}

void TfrmPreview::DoBeforeModalForm()
{
    frmPreviewGeneral->DoBeforeModalForm();
}

void TfrmPreview::ChangeLanguage()
{
    lblHeader->setText(LanguageText(Lang::Preview, 0, lblHeader->text()));
    actDetails->setToolTip(LanguageText(Lang::s_Properties, 50, actDetails->text()).toHtmlEscaped());
    actFullScreen->setToolTip(LanguageText(Lang::Menu, 49, actFullScreen->text()).toHtmlEscaped());
    actClose->setToolTip(LanguageText(Lang::Preview, 2, actClose->text()).toHtmlEscaped());
    frmPreviewGeneral->ChangeLanguage();
    frmPreviewDetails->ChangeLanguage();
    // The captions in the list are finished texts of the former language, so the details are asked
    // for again and come back through DetailsReceived.
    if (actDetails->isVisible())
        frmPreviewGeneral->GetDetails(FFileIndex);
}

// The pane keeps a copy of its own for the full-screen window. The copy must come first, since the
// move below may leave AValue empty.
void TfrmPreview::SetOnGetFileLocation(TOnGetFileLocation AValue)
{
    FOnGetFileLocation = AValue;
    frmPreviewDetails->SetOnGetFileLocation(std::move(AValue));
}

void TfrmPreview::PreviewTypeChanged()
{
    // Full screen is offered only while there is a preview to show.
    actFullScreen->setVisible(frmPreviewGeneral->PreviewType() != ptNone);
}

void TfrmPreview::DetailsReceived(int32_t AFileIndex, const TDetails& ADetails)
{
    // Details may arrive after the user has moved on to another file; these are ignored.
    if (AFileIndex != FFileIndex)
        return;
    frmPreviewDetails->PreviewFile(AFileIndex, ADetails);
    UpdateDetails(true);
}

// Stores the height the user drags. Heights set by UpdateDetails, or of a hidden list, do not
// count.
void TfrmPreview::DetailsResized()
{
    if (!frmPreviewDetails->Updating() && frmPreviewDetails->isVisible())
        PreviewDetailsSize = frmPreviewDetails->height();
}

void TfrmPreview::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    // The room has changed, so the height is fitted again. The state of the button is passed on,
    // so resizing does not make the details appear.
    if (frmPreviewDetails->isVisible())
        UpdateDetails(actDetails->isVisible());
}

// AShow tells whether details may be offered at all; the button also needs a valid record, and the
// list also needs the user's choice in PreviewDetails.
void TfrmPreview::UpdateDetails(bool AShow)
{
    TFile File;
    actDetails->setVisible(AShow && CopyPreviewFile(FFileIndex, File));
    if (actDetails->isVisible() && PreviewDetails) {
        actDetails->setChecked(true);
        // A pane of 400 with a header of 22 has 318 available: a stored height of 500 becomes 318
        // and one of 20 becomes 60. In a pane of 100 only 18 are available, and the outer max
        // still gives 60.
        const int Available = height() - pnHeader->height() - cSplitterMinimum;
        const int Height = std::max(cSplitterMinimum,
                                    std::min(Available, int(std::max<double>(PreviewDetailsSize, cSplitterMinimum))));
        // While this is set DetailsResized stores nothing, so a height cut to fit a small pane
        // does not replace the stored one.
        frmPreviewDetails->SetUpdating(true);
        frmPreviewDetails->show();
        // The preview gets what the details and the handle leave over, but no negative size.
        spDetails->setSizes({std::max(0, spDetails->height() - Height - spDetails->handleWidth()), Height});
        frmPreviewDetails->SetUpdating(false);
    } else {
        actDetails->setChecked(false);
        frmPreviewDetails->hide();
    }
}

// ---------------------------------------------------------------------------------------------
// The full-screen window
// ---------------------------------------------------------------------------------------------

TfPreviewFullScreen::TfPreviewFullScreen(QWidget* AParent, TPreview* AHolder) : QDialog(AParent)
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    auto* Layout = new QHBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    spDetails = new QSplitter(Qt::Horizontal, this);
    spDetails->setObjectName(QStringLiteral("vsplitter"));
    spDetails->setChildrenCollapsible(false);
    Layout->addWidget(spDetails);

    actDetails = new QAction(QStringLiteral("Details"), this);
    actClose = new QAction(QStringLiteral("Close"), this);
    // The action is added to the dialog itself, so that Escape triggers it while the focus is on a
    // child widget.
    actClose->setShortcut(QKeySequence(Qt::Key_Escape));
    addAction(actClose);

    laMain = new QWidget(spDetails);
    auto* MainLayout = new QVBoxLayout(laMain);
    MainLayout->setContentsMargins(0, 0, 0, 0);
    MainLayout->setSpacing(0);
    // A height of 0 lets the header grow with its content, unlike the fixed one of the pane.
    pnHeader = MakeHeader(laMain, lblHeader, QStringLiteral("Preview"), 0);
    lblHeader->setAlignment(Qt::AlignCenter);
    btnDetails = AddButton(pnHeader, actDetails, "button_glyph");
    btnClose = AddButton(pnHeader, actClose, "button_close");
    MainLayout->addWidget(pnHeader);
    frmPreviewGeneral = new TfrmPreviewGeneral(laMain, AHolder);
    frmPreviewGeneral->SetFullScreen(true);
    MainLayout->addWidget(frmPreviewGeneral, 1);

    // Holds the header, the list and the strip below it, so UpdateDetails can show or hide them as
    // one.
    laDetails = new QWidget(spDetails);
    laDetails->setMinimumWidth(cSplitterMinimum);
    auto* DetailsLayout = new QVBoxLayout(laDetails);
    DetailsLayout->setContentsMargins(0, 0, 0, 0);
    DetailsLayout->setSpacing(0);
    pnDetails = MakeHeader(laDetails, lblDetails, QStringLiteral("Details"), cHeaderHeight);
    DetailsLayout->addWidget(pnDetails);
    frmPreviewDetails = new TfrmPreviewDetails(laDetails);
    DetailsLayout->addWidget(frmPreviewDetails, 1);
    // An empty strip under the list; ButtonsHeightChanged gives it the height reported by the
    // general frame.
    reDetails = new QWidget(laDetails);
    reDetails->setObjectName(QStringLiteral("reDetails"));
    reDetails->setStyleSheet(QStringLiteral("#reDetails { background: #F3F4F8; border-top: 1px solid #EBECF0; }"));
    reDetails->setFixedHeight(32);
    DetailsLayout->addWidget(reDetails);
    spDetails->addWidget(laMain);
    spDetails->addWidget(laDetails);
    // The width left over goes to the preview when the window grows.
    spDetails->setStretchFactor(0, 1);

    frmPreviewGeneral->OnDetailsReceived =
        Guarded([this](int32_t AIndex, const TDetails& ADetails) { DetailsReceived(AIndex, ADetails); });
    frmPreviewGeneral->OnButtonsHeightChanged = Guarded([this](float AHeight) { ButtonsHeightChanged(AHeight); });
    connect(actClose, &QAction::triggered, this, Guarded([this] { close(); }));
    connect(actDetails, &QAction::triggered, this, Guarded([this] {
                PreviewFullScreenDetails = !PreviewFullScreenDetails;
                UpdateDetails(true);
            }));
    connect(spDetails, &QSplitter::splitterMoved, this, Guarded([this] { laDetailsResized(); }));
    // Adds the maximized state and keeps the other state bits of the window.
    setWindowState(windowState() | Qt::WindowMaximized);
    // No file is set yet, so the details stay hidden until the first ones arrive.
    UpdateDetails(false);
    ChangeLanguage();
}

TfPreviewFullScreen::~TfPreviewFullScreen() = default;

void TfPreviewFullScreen::ChangeLanguage()
{
    actDetails->setToolTip(LanguageText(Lang::s_Properties, 50, actDetails->text()).toHtmlEscaped());
    lblDetails->setText(LanguageText(Lang::s_Properties, 50, lblDetails->text()));
    actClose->setToolTip(LanguageText(Lang::Preview, 1, actClose->text()).toHtmlEscaped());
    frmPreviewGeneral->ChangeLanguage();
    frmPreviewDetails->ChangeLanguage();
}

// Sets the title and starts the preview. The index is stored first, since UpdateDetails looks up
// the record by it when the details arrive. Without a record the title stands without a name.
void TfPreviewFullScreen::SetFileIndex(int32_t AValue)
{
    FFileIndex = AValue;
    const QString Title = LanguageText(Lang::Preview, 0, QStringLiteral("Preview"));
    TFile File;
    if (CopyPreviewFile(AValue, File))
        lblHeader->setText(Title + QStringLiteral(" \"") + QString::fromStdString(File.FileInfo.strName) +
                           QStringLiteral("\""));
    else
        lblHeader->setText(Title);
    frmPreviewGeneral->PreviewFile(AValue, nullptr);
}

void TfPreviewFullScreen::SetOnGetFileLocation(TOnGetFileLocation AValue)
{
    frmPreviewDetails->SetOnGetFileLocation(std::move(AValue));
}

void TfPreviewFullScreen::RefreshIcons()
{
    frmPreviewGeneral->update();
}

void TfPreviewFullScreen::UpdatePreview()
{
    // Clears the old preview first, then runs the same file through SetFileIndex again, which also
    // renews the title.
    frmPreviewGeneral->ClearPreview();
    SetFileIndex(FFileIndex);
}

void TfPreviewFullScreen::DetailsReceived(int32_t AFileIndex, const TDetails& ADetails)
{
    frmPreviewDetails->PreviewFile(AFileIndex, ADetails);
    UpdateDetails(true);
}

// Keeps the strip as high as the buttons of the preview: 40.6 is cut to 40. A height of 0 or less
// hides it.
void TfPreviewFullScreen::ButtonsHeightChanged(float AHeight)
{
    reDetails->setFixedHeight(std::max(0, int(AHeight)));
    reDetails->setVisible(AHeight > 0);
}

// The same rule as in the pane, but for a width: the details need a valid record and the user's
// choice in PreviewFullScreenDetails.
void TfPreviewFullScreen::UpdateDetails(bool AShow)
{
    TFile File;
    actDetails->setVisible(AShow && CopyPreviewFile(FFileIndex, File));
    if (actDetails->isVisible() && PreviewFullScreenDetails) {
        // Keeps laDetailsResized from storing a width that was only fitted to the window.
        FUpdating = true;
        // In a window 1920 wide a stored width of 300 is kept, while 2500 is cut to 1860, so that
        // 60 stay for the preview.
        const int Width =
            std::min(width() - cSplitterMinimum, int(std::max<double>(PreviewFullScreenDetailsSize, cSplitterMinimum)));
        laDetails->show();
        spDetails->setSizes({std::max(0, spDetails->width() - Width), std::max(cSplitterMinimum, Width)});
        FUpdating = false;
    } else {
        laDetails->hide();
    }
}

void TfPreviewFullScreen::laDetailsResized()
{
    // Stores a width only when the user can have dragged it: window and details visible, and no
    // update running.
    if (isVisible() && !FUpdating && laDetails->isVisible())
        PreviewFullScreenDetailsSize = laDetails->width();
}

// Blocks until the window is closed. A call while one is open does nothing, so there is at most
// one.
void ShowPreviewFullScreen(int32_t AFileIndex, TOnGetFileLocation AOnGetFileLocation, TPreview* AHolder)
{
    if (FullScreenWindow != nullptr)
        return;
    Guarded([&] {
        auto Window = std::make_unique<TfPreviewFullScreen>(nullptr, AHolder);
        // Set before exec, whose event loop keeps the program running: the functions below find
        // the window through this pointer meanwhile. The unique_ptr destroys the window when the
        // lambda ends.
        FullScreenWindow = Window.get();
        Window->SetFileIndex(AFileIndex);
        Window->SetOnGetFileLocation(std::move(AOnGetFileLocation));
        Window->exec();
    })();
    FullScreenWindow = nullptr;
}

// May be called at any time; without an open window it does nothing.
void RefreshPreviewFullScreenIcons()
{
    if (FullScreenWindow != nullptr)
        FullScreenWindow->RefreshIcons();
}

bool IsPreviewFullScreenVisible()
{
    // The pointer is set before the window is shown, so its visibility is asked for as well.
    return FullScreenWindow != nullptr && FullScreenWindow->isVisible();
}

// Makes the preview of the open window anew for the file it already shows.
void UpdatePreviewFullScreen()
{
    if (FullScreenWindow != nullptr)
        FullScreenWindow->UpdatePreview();
}

// Null while no window is open. The window belongs to ShowPreviewFullScreen, so a caller must not
// delete the pointer or keep it.
TfPreviewFullScreen* PreviewFullScreen()
{
    return FullScreenWindow;
}
