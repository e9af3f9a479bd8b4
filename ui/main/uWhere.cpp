// "Where Are My Files".
#include "uWhere.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uResources.h"

#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Shows a modal dialog that lists the ways to look for missing files and reports which one the
// user picked. ShowWhere creates the dialog, whose constructor loads the pictures, sets the texts
// and adds one item for the folders and one for each flag that is set. A click on an item travels
// through OnClick to ItemClick, which stores the kind and accepts the dialog; ShowWhere then
// returns WhereAction(). OpenWhere keeps a second dialog from opening while the first runs. The
// check box works apart from this and writes MainWhereBar directly.
constexpr int32_t cPictureWidth = 180;
constexpr int32_t cPictureHeight = 120;
constexpr int32_t cHeaderGap = 6;
constexpr int32_t cButtonGap = 8;
constexpr int32_t cSideMargin = 12;
constexpr float cCheckBoxMargin = 14;

// Points to a dialog on the stack of ShowWhere and does not own it. A QPointer turns null by
// itself when its object is destroyed.
QPointer<TfWhere> OpenWhere;

QString ToQString(const std::string& AText)
{
    // The length is passed along, so the text does not end at an embedded zero byte.
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// The picture of a kind, drawn from the program's resources.
QPixmap KindPicture(TWhereType AKind)
{
    // Indexed by the value of the kind, so the order must follow TWhereType.
    static const char* const cNames[] = {"folders", "lost_and_found", "full_analyse", "deep_analyse", "find_file"};
    const QString Path = QStringLiteral(":/where/%1.svg").arg(QLatin1String(cNames[AKind]));
    const qreal Ratio = GetScreenScale();
    const QImage Image = RenderResourcePicture(Path, QSize(cPictureWidth, cPictureHeight), Ratio);
    // The empty picture still takes its place in ilMain, so the pictures after it keep their
    // index.
    if (Image.isNull())
        return {};
    QPixmap Picture = QPixmap::fromImage(Image);
    // Tells Qt how many pixels make one unit: at ratio 2, an image of 360 by 240 pixels takes up
    // 180 by 120.
    Picture.setDevicePixelRatio(Ratio);
    return Picture;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// An item
// ---------------------------------------------------------------------------------------------

TWhereItem::TWhereItem(QWidget* AOwner) : QWidget(AOwner)
{
    setProperty("StyleLookup", QStringLiteral("where_item"));
    setCursor(Qt::PointingHandCursor);
    glyphstyle = new QLabel(this);
    glyphstyle->setObjectName("glyphstyle");
    header = new QLabel(this);
    header->setObjectName("header");
    text = new QLabel(this);
    text->setObjectName("text");
    button_layout = new QWidget(this);
    button_layout->setObjectName("button_layout");
    button = new QLabel(button_layout);
    button->setObjectName("button");
    for (QLabel* Label : {header, text, button}) {
        // Keeps Qt from reading characters such as "<" in a text as markup.
        Label->setTextFormat(Qt::PlainText);
        // Clicks on the header and the text fall through to the item. The button label keeps its
        // mouse events, since eventFilter needs them for the underline.
        Label->setAttribute(Qt::WA_TransparentForMouseEvents, Label != button);
    }
    text->setWordWrap(true);
    header->setWordWrap(true);
    QFont Bold = header->font();
    Bold.setBold(true);
    Bold.setPointSizeF(Bold.pointSizeF() * 1.15);
    header->setFont(Bold);
    // The mask drops the alpha byte and the padding keeps six digits: 0xFF00123A becomes #00123a.
    button->setStyleSheet(QStringLiteral("color: #%1;").arg(cButtonColor & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    button->installEventFilter(this);
    glyphstyle->setAttribute(Qt::WA_TransparentForMouseEvents);
}

// Moves the item's fields into its labels, so they must be filled before the call. An image index
// outside the list leaves the picture as it is.
void TWhereItem::ApplyStyle()
{
    if (Images && ImageIndex >= 0 && size_t(ImageIndex) < Images->size())
        glyphstyle->setPixmap((*Images)[size_t(ImageIndex)]);
    header->setText(ToQString(Header));
    text->setText(ToQString(Text));
    button->setText(ToQString(Button));
    button_layout->setVisible(!Button.empty());
    button_layout->setFixedHeight(button->sizeHint().height());
    updateGeometry();
    // The size may stay the same, in which case no resize event would place the labels for the new
    // texts.
    Arrange(width(), true);
}

// Measures and places with the same arithmetic, so the height that heightForWidth reports matches
// the layout that resizeEvent makes. With AMove false no label is moved.
int TWhereItem::Arrange(int AWidth, bool AMove) const
{
    // The lower limit keeps a usable wrapping width even if the item is narrower than the text's
    // left edge.
    const int TextWidth = std::max(40, AWidth - cTextLeft);
    const int HeaderHeight = header->heightForWidth(TextWidth);
    const int TextTop = HeaderHeight + cHeaderGap;
    const int TextHeight = text->heightForWidth(TextWidth);
    // With a header 20 high and a text 48 high, the text starts at 26 and the button at 26 + 48 +
    // 8 = 82. A button 16 high then ends at 98; without one the bottom is 74.
    const int ButtonTop = TextTop + TextHeight + cButtonGap;
    const int ButtonHeight = button->sizeHint().height();
    if (AMove) {
        glyphstyle->setGeometry(0, 0, cPictureWidth, cPictureHeight);
        header->setGeometry(cTextLeft, 0, TextWidth, HeaderHeight);
        text->setGeometry(cTextLeft, TextTop, TextWidth, TextHeight);
        button_layout->setGeometry(cTextLeft, ButtonTop, TextWidth, ButtonHeight);
        // Only as wide as its own text, so the underline does not react to the empty space beside
        // it.
        button->setGeometry(0, 0, std::min(TextWidth, button->sizeHint().width()), ButtonHeight);
    }
    // The larger of the least height and the bottom of the button, or of the text without one.
    const int Bottom = !Button.empty() ? ButtonTop + ButtonHeight : TextTop + TextHeight;
    return std::max(cMinimumHeight, Bottom);
}

int TWhereItem::heightForWidth(int AWidth) const
{
    return Arrange(AWidth, false);
}

QSize TWhereItem::sizeHint() const
{
    // An item that has no real width yet would wrap its text into a very tall column, so the hint
    // assumes at least 200 pixels of text.
    const int Width = std::max(width(), cTextLeft + 200);
    return QSize(Width, heightForWidth(Width));
}

void TWhereItem::resizeEvent(QResizeEvent* AEvent)
{
    QWidget::resizeEvent(AEvent);
    Arrange(width(), true);
}

void TWhereItem::mouseReleaseEvent(QMouseEvent* AEvent)
{
    // Qt sends the release to the widget that was pressed, even when the pointer has left it.
    // Checking the position lets the user drag off the item to cancel.
    if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()) && OnClick)
        OnClick(this);
}

bool TWhereItem::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AWatched == button) {
        if (AEvent->type() == QEvent::Enter || AEvent->type() == QEvent::Leave) {
            QFont Font = button->font();
            // Underlined on Enter, plain again on Leave. Both events still go on to the base
            // class.
            Font.setUnderline(AEvent->type() == QEvent::Enter);
            button->setFont(Font);
        } else if (AEvent->type() == QEvent::MouseButtonRelease &&
                   static_cast<QMouseEvent*>(AEvent)->button() == Qt::LeftButton) {
            if (OnClick)
                OnClick(this);
            // Ends the event here. Passed on, a release that the label ignores would climb to the
            // item and run OnClick a second time.
            return true;
        }
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

// ---------------------------------------------------------------------------------------------
// The dialog
// ---------------------------------------------------------------------------------------------

TfWhere::TfWhere(QWidget* AOwner, bool LostAndFound, bool FullAnalyse, bool DeepAnalyse, bool FindFile)
    : QDialog(AOwner)
{
    setObjectName("fWhere");
    setWindowTitle(QStringLiteral("Where Are My Files"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setFixedSize(cClientWidth, cClientHeight);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    pnMain = new QWidget(this);
    pnMain->setObjectName("pnMain");
    pnMain->setProperty("StyleLookup", QStringLiteral("_white"));
    pnMain->setAutoFillBackground(true);
    QPalette White = pnMain->palette();
    White.setColor(QPalette::Window, Qt::white);
    pnMain->setPalette(White);
    auto* MainLayout = new QVBoxLayout(pnMain);
    MainLayout->setContentsMargins(0, 8, 0, 0);
    MainLayout->setSpacing(0);
    imgMain = new QLabel(pnMain);
    imgMain->setObjectName("imgMain");
    imgMain->setFixedHeight(cPictureHeight);
    imgMain->setAlignment(Qt::AlignCenter);
    imgMain->setPixmap(dmResources.GetBitmap(TdmResources::bnWhere));
    MainLayout->addWidget(imgMain);
    lblHeader = new QLabel(QStringLiteral("Where Are My Files"), pnMain);
    lblHeader->setObjectName("lblHeader");
    lblHeader->setTextFormat(Qt::PlainText);
    lblHeader->setAlignment(Qt::AlignCenter);
    lblHeader->setWordWrap(true);
    QFont Font = lblHeader->font();
    // Computed from left to right in integers: 72 / 3 gives 24 pixels. With 4 / 3 taken first the
    // result would be 18.
    Font.setPixelSize(18 * 4 / 3);
    lblHeader->setFont(Font);
    lblHeader->setStyleSheet(QStringLiteral("color: #%1;").arg(cHeaderColor & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    lblHeader->setContentsMargins(cSideMargin, 8, cSideMargin, 0);
    MainLayout->addWidget(lblHeader);

    sbMain = new QScrollArea(pnMain);
    sbMain->setObjectName("sbMain");
    sbMain->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the view, so the items wrap their text to it and need no
    // horizontal scrolling.
    sbMain->setWidgetResizable(true);
    sbMain->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* Content = new QWidget(sbMain);
    Content->setObjectName("sbMainContent");
    Content->setAutoFillBackground(true);
    Content->setPalette(White);
    FItemsLayout = new QVBoxLayout(Content);
    FItemsLayout->setContentsMargins(0, 0, 0, 0);
    FItemsLayout->setSpacing(0);
    // Takes up the free height below the items and must stay the last entry: AddItem inserts in
    // front of it.
    FItemsLayout->addStretch(1);
    sbMain->setWidget(Content);
    auto* ScrollFrame = new QWidget(pnMain);
    auto* ScrollLayout = new QVBoxLayout(ScrollFrame);
    ScrollLayout->setContentsMargins(cSideMargin, cSideMargin, cSideMargin, cSideMargin);
    ScrollLayout->addWidget(sbMain);
    MainLayout->addWidget(ScrollFrame, 1);
    Layout->addWidget(pnMain, 1);

    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    laButtons->setFixedHeight(cButtonsHeight);
    lnButtons = new QWidget(laButtons);
    lnButtons->setObjectName("lnButtons");
    // The button bar has no layout; its children are placed by hand, which works because the
    // dialog has a fixed size.
    lnButtons->setGeometry(0, 0, cClientWidth, 1);
    lnButtons->setAutoFillBackground(true);
    QPalette Line = lnButtons->palette();
    Line.setColor(QPalette::Window, QColor::fromRgba(cLineColor));
    lnButtons->setPalette(Line);
    cbDontShow = new QCheckBox(QStringLiteral("Don't show in future"), laButtons);
    cbDontShow->setObjectName("cbDontShow");
    cbDontShow->move(12, 12);
    cbDontShow->adjustSize();
    btnOk = new QPushButton(QStringLiteral("OK"), laButtons);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnOk->setAutoDefault(true);
    btnOk->adjustSize();
    // Needs the width that adjustSize has just set in order to align the button to the right.
    btnOk->move(cClientWidth - cSideMargin - btnOk->width(), (cButtonsHeight - btnOk->height()) / 2);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    Layout->addWidget(laButtons);

    // Filled before the first AddItem, because ApplyStyle takes the picture from this list by the
    // value of the kind.
    for (int32_t Kind = wtFolders; Kind <= wtFindFile; ++Kind)
        ilMain.push_back(KindPicture(static_cast<TWhereType>(Kind)));

    // The answer when the dialog is closed without a click on an item, by OK as well.
    FWhereAction = wtFolders;
    // The box says "don't show" while the setting says "show", hence the negation. It is set
    // before the signal is connected, so opening the dialog does not write the setting.
    cbDontShow->setChecked(!MainWhereBar);
    connect(cbDontShow, &QCheckBox::toggled, this, [this] { cbDontShowChange(); });
    ChangeLanguage();
    AddItem(wtFolders);
    const std::pair<bool, TWhereType> Offers[] = {{LostAndFound, wtLostAndFound},
                                                  {FullAnalyse, wtFullAnalyse},
                                                  {DeepAnalyse, wtDeepAnalyse},
                                                  {FindFile, wtFindFile}};
    // Items that are not offered leave no hole in the numbering: with only FullAnalyse and
    // FindFile set, the items are numbered 1, 2 and 3.
    for (const auto& [Offered, Kind] : Offers)
        if (Offered)
            AddItem(Kind);
}

TfWhere::~TfWhere()
{
    // The items point to ilMain, a member that is gone by the time the base class deletes its
    // child widgets, so they are deleted first.
    ClearItems();
}

void TfWhere::ClearItems()
{
    while (!FItems.empty()) {
        delete FItems.back();
        FItems.pop_back();
    }
}

void TfWhere::AddItem(TWhereType AKind)
{
    auto* Item = new TWhereItem(sbMain->widget());
    Item->setObjectName(QStringLiteral("WhereItem%1").arg(int(AKind)));
    Item->Images = &ilMain;
    Item->ImageIndex = static_cast<int32_t>(AKind);
    Item->WhereType = AKind;
    Item->setContentsMargins(0, 0, 8, 0);
    Item->OnClick = [this](TWhereItem* ASender) { ItemClick(ASender); };
    // Counted before the item joins FItems, so the first one gets number 1.
    const int32_t Position = static_cast<int32_t>(FItems.size()) + 1;
    std::string Title;
    // wtFolders sets no button text, which makes ApplyStyle hide the button line.
    switch (AKind) {
    case wtFolders:
        Title = Lang::WhereFiles[3];
        Item->Text = Lang::WhereFiles[5];
        break;
    case wtLostAndFound:
        Title = Lang::e_General[17];
        Item->Text = FormatText(Lang::WhereFiles[6], {TFormatArgument(Lang::e_General[17])});
        Item->Button = FormatText(Lang::WhereFiles[10], {TFormatArgument(Lang::e_General[17])});
        break;
    case wtFullAnalyse:
        Title = Lang::MasterAnalyseType[11];
        Item->Text = FormatText(Lang::WhereFiles[7], {TFormatArgument(Lang::MasterAnalyseType[10])});
        Item->Button = FormatText(Lang::WhereFiles[10], {TFormatArgument(Lang::Master[0])});
        break;
    case wtDeepAnalyse:
        Title = Lang::e_General[18];
        Item->Text = Lang::WhereFiles[8];
        Item->Button = FormatText(Lang::WhereFiles[10], {TFormatArgument(Lang::e_General[18])});
        break;
    case wtFindFile:
        Title = Lang::WhereFiles[4];
        Item->Text = Lang::WhereFiles[9];
        Item->Button = Lang::WhereFiles[11];
        break;
    }
    Item->Header = FormatText(Lang::WhereFiles[2], {TFormatArgument(Position), TFormatArgument(Title)});
    // Below the items already there, 32 pixels from the one above.
    if (!FItems.empty())
        FItemsLayout->insertSpacing(FItemsLayout->count() - 1, cItemGap);
    // The position just before the stretch. The first item goes to 0; for the second, the gap goes
    // to 1 and the item to 2, with the stretch at 3.
    FItemsLayout->insertWidget(FItemsLayout->count() - 1, Item);
    // Comes after the switch and the header, since it copies those texts into the labels.
    Item->ApplyStyle();
    FItems.push_back(Item);
}

void TfWhere::ChangeLanguage()
{
    // An empty text is skipped, so the English one from the constructor stays. The lambda is
    // generic because the label, the button and the check box share no base class with setText.
    auto Set = [](auto* ATarget, const std::string& AText) {
        if (!AText.empty())
            ATarget->setText(ToQString(AText));
    };
    if (const std::string Caption = Lang::Menu[66]; !Caption.empty())
        setWindowTitle(ToQString(Caption));
    Set(lblHeader, Lang::WhereFiles[0]);
    Set(btnOk, Lang::e_Controls[0]);
    Set(cbDontShow, Lang::WhereFiles[1]);
    FitControlWidth(cbDontShow, cCheckBoxMargin, 0);
    cbDontShow->resize(cbDontShow->sizeHint().width() + static_cast<int>(cCheckBoxMargin), cbDontShow->height());
}

void TfWhere::ItemClick(TWhereItem* Sender)
{
    if (!Sender)
        return;
    // Stored before accept, which ends the dialog's event loop and lets ShowWhere read it.
    FWhereAction = Sender->WhereType;
    accept();
}

void TfWhere::cbDontShowChange()
{
    // Written on each toggle, so the choice holds however the dialog is closed afterwards.
    MainWhereBar = !cbDontShow->isChecked();
}

TWhereType ShowWhere(bool LostAndFound, bool FullAnalyse, bool DeepAnalyse, bool FindFile)
{
    try {
        // exec runs its own event loop, in which another call can arrive while the dialog is open.
        // That call gets wtFolders at once, the same answer as a dialog closed without a choice.
        if (OpenWhere)
            return wtFolders;
        TfWhere Dialog(GetMainForm(), LostAndFound, FullAnalyse, DeepAnalyse, FindFile);
        OpenWhere = &Dialog;
        // Centres the dialog on the main window: with the centre at (960, 540), a dialog of 600 by
        // 400 goes to (660, 340).
        if (QWidget* Owner = GetMainForm())
            Dialog.move(Owner->geometry().center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
        Dialog.exec();
        OpenWhere = nullptr;
        // The result of exec is not needed, as the stored kind already tells a pick from a plain
        // close. It is read while the dialog still exists.
        return Dialog.WhereAction();
    } catch (...) {
        // Also reached when the constructor throws; the caller then gets the default answer
        // instead of an exception.
        OpenWhere = nullptr;
        return wtFolders;
    }
}

bool IsWhereShowing()
{
    return !OpenWhere.isNull();
}
