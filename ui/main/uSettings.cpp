// The Program Settings dialog.
#include "uSettings.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <string>

namespace {

// Row n of a tab starts at y = 14 + 28 * n, so row 2 lies at 70.
constexpr int32_t cMargin = 12;
constexpr int32_t cRowTop = 14;
constexpr int32_t cRowStep = 28;
constexpr int32_t cRowHeight = 22;
constexpr int32_t cRowWidth = 380;
constexpr int32_t cButtonWidth = 80;
constexpr int32_t cButtonHeight = 26;
constexpr int32_t cCheckBoxMargin = 14;
// The font sizes offered, and the one chosen when the stored size is not among them.
const char* const cFontSizes[] = {"6", "7", "8", "9", "10", "11", "12", "14", "16", "18", "20", "24", "28", "36", "48"};
const char* const cPreselectedFontSize = "9";
// One more than the 15 sizes above, so the whole list drops down without scrolling.
constexpr int32_t cFontSizeRows = 16;

// The dialog now open, if there is one. ShowSettings uses it to refuse a second dialog, and
// IsSettingsShowing reads it.
QPointer<TfSettings> OpenSettings;

QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// T is a check box or a radio button; the row number alone decides its height on the tab. AText is
// the English caption, which ChangeLanguage may replace.
template <typename T>
T* MakeBox(QWidget* AParent, const char* AName, const char* AText, int32_t ARow)
{
    auto* Box = new T(AParent);
    Box->setObjectName(AName);
    Box->setText(QString::fromUtf8(AText));
    Box->setGeometry(cMargin, cRowTop + ARow * cRowStep, cRowWidth, cRowHeight);
    return Box;
}

QWidget* MakeTab(QTabWidget* ATabs, const char* AName, const char* AText)
{
    auto* Tab = new QWidget(ATabs);
    Tab->setObjectName(AName);
    ATabs->addTab(Tab, QString::fromUtf8(AText));
    return Tab;
}

} // namespace

TfSettings::TfSettings(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fSettings");
    setWindowTitle("Program Settings");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAutoFillBackground(true);
    setFixedSize(cClientWidth, cClientHeight);

    tcMain = new QTabWidget(this);
    tcMain->setObjectName("tcMain");
    tcMain->setGeometry(8, 8, cClientWidth - 16, cClientHeight - cButtonsHeight - 12);
    tiMain = MakeTab(tcMain, "tiMain", "Main");
    cbDontAskOnClose = MakeBox<QCheckBox>(tiMain, "cbDontAskOnClose", "Don't warn when closing", 0);
    cbEncryptedInColor =
        MakeBox<QCheckBox>(tiMain, "cbEncryptedInColor", "Show encrypted or compressed NTFS files in color", 1);
    cbContextMenu =
        MakeBox<QCheckBox>(tiMain, "cbContextMenu", "Add \"Recover deleted files\" option to Explorer context menu", 2);
    tiMaster = MakeTab(tcMain, "tiMaster", "Master dialog");
    cbMasterShowOnStartup = MakeBox<QCheckBox>(tiMaster, "cbMasterShowOnStartup", "Show Master on startup", 0);
    cbMasterRemember = MakeBox<QCheckBox>(tiMaster, "cbMasterRemember", "Remember recovery choice", 1);
    cbMasterAutoclose = MakeBox<QCheckBox>(tiMaster, "cbMasterAutoclose", "Automatic close when complete success", 2);
    tiPreview = MakeTab(tcMain, "tiPreview", "Preview");
    cbPreviewHex = MakeBox<QCheckBox>(tiPreview, "cbPreviewHex", "Show HEX in preview", 0);
    tiHex = MakeTab(tcMain, "tiHex", "HEX-Editor");
    lblHexFontSize = new QLabel(tiHex);
    lblHexFontSize->setObjectName("lblHexFontSize");
    lblHexFontSize->setText("Font size:");
    lblHexFontSize->adjustSize();
    lblHexFontSize->move(cMargin, cRowTop + 3);
    cmbHexFontSize = new QComboBox(tiHex);
    cmbHexFontSize->setObjectName("cmbHexFontSize");
    for (const char* Size : cFontSizes)
        cmbHexFontSize->addItem(QString::fromLatin1(Size));
    cmbHexFontSize->setMaxVisibleItems(cFontSizeRows);
    // Must follow the filling of the list, since a box that cannot be edited only selects an entry
    // it already has.
    cmbHexFontSize->setCurrentText(cPreselectedFontSize);
    cmbHexFontSize->setGeometry(lblHexFontSize->geometry().right() + 9, cRowTop, 72, 24);
    cbHexHint = MakeBox<QCheckBox>(tiHex, "cbHexHint", "Show hint", 1);
    SettingsHexHint = new QButtonGroup(this);
    SettingsHexHint->setObjectName("SettingsHexHint");
    rbHexHintDecimal = MakeBox<QRadioButton>(tiHex, "rbHexHintDecimal", "Decimal", 2);
    rbHexHintHex = MakeBox<QRadioButton>(tiHex, "rbHexHintHex", "HEX", 3);
    rbHexHintDecimalHex = MakeBox<QRadioButton>(tiHex, "rbHexHintDecimalHex", "Decimal + HEX", 4);
    // The button ids 1, 2 and 3 are the values of HexViewerHintType, which ApplySettings compares
    // them with. The value 0 means no hint and has no button, so the order of this list must not
    // change.
    int32_t Value = 1;
    for (QRadioButton* Button : {rbHexHintDecimal, rbHexHintHex, rbHexHintDecimalHex}) {
        // Indented by 16 to show that the choices belong to the Show hint box above them.
        Button->move(Button->x() + 16, Button->y());
        SettingsHexHint->addButton(Button, Value++);
    }

    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    laButtons->setGeometry(0, cClientHeight - cButtonsHeight, cClientWidth, cButtonsHeight);
    lnButtons = new QFrame(laButtons);
    lnButtons->setObjectName("lnButtons");
    lnButtons->setStyleSheet("#lnButtons { background: #C3CAD5; }");
    lnButtons->setGeometry(cMargin, 0, cClientWidth - 2 * cMargin, 1);
    btnOk = new QPushButton(laButtons);
    btnOk->setObjectName("btnOk");
    btnOk->setText("OK");
    btnOk->setDefault(true);
    btnOk->setGeometry(cClientWidth - cMargin - 2 * cButtonWidth - 8, 10, cButtonWidth, cButtonHeight);
    btnCancel = new QPushButton(laButtons);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setText("Cancel");
    // With this off, Enter presses OK even while Cancel has the focus.
    btnCancel->setAutoDefault(false);
    btnCancel->setGeometry(cClientWidth - cMargin - cButtonWidth, 10, cButtonWidth, cButtonHeight);
    connect(btnOk, &QPushButton::clicked, this, Guarded([this] { btnOkClick(); }));
    // Cancel goes straight to reject, so the settings stay as they were: the controls are copied
    // to them only by btnOkClick.
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbHexHint, &QCheckBox::toggled, this, Guarded([this] { UpdateHintOptions(); }));

    // Needs all the controls above to exist, as it sets their captions and measures the font size
    // label.
    ChangeLanguage();
    // The program's file-manager entry: offered only while its file exists.
    const bool HasContextMenu = ContextMenuLibraryExists();
    cbContextMenu->setVisible(HasContextMenu);
    cbContextMenu->setChecked(HasContextMenu && IsContextMenuRegistered());
    // Remembers the state at opening, so that OK touches the registration only after a change.
    // Without the library the box is hidden and unchecked, both values are false, and OK leaves
    // the registration alone.
    FContextMenu = cbContextMenu->isChecked();
    // The hint box starts unchecked without sending toggled, so the radio buttons must be disabled
    // by this direct call.
    UpdateHintOptions();
}

TfSettings::~TfSettings() = default;

// Puts the texts of the current language over the English ones. An empty entry leaves the caption
// already there, so a partly filled language still gives a readable dialog.
void TfSettings::ChangeLanguage()
{
    using namespace Lang;
    auto Set = [](auto* AControl, const std::string& AText) {
        if (!AText.empty())
            AControl->setText(ToQString(AText));
    };
    if (!ProgramSettings[0].empty())
        setWindowTitle(ToQString(ProgramSettings[0]));
    Set(btnOk, e_Controls[0]);
    Set(btnCancel, e_Controls[1]);
    // The numbers are places in ProgramSettings. Tabs are looked up by their widget, so their
    // order in the window may change without touching this table.
    const std::pair<QWidget*, int32_t> Tabs[] = {{tiMain, 1}, {tiMaster, 5}, {tiPreview, 9}};
    for (const auto& [Tab, Index] : Tabs)
        if (!ProgramSettings[Index].empty())
            tcMain->setTabText(tcMain->indexOf(Tab), ToQString(ProgramSettings[Index]));
    if (!s_HexViewer[0].empty())
        tcMain->setTabText(tcMain->indexOf(tiHex), ToQString(s_HexViewer[0]));
    const std::pair<QCheckBox*, int32_t> Boxes[] = {
        {cbDontAskOnClose, 2}, {cbEncryptedInColor, 3}, {cbContextMenu, 4}, {cbMasterShowOnStartup, 6},
        {cbMasterRemember, 7}, {cbMasterAutoclose, 8},  {cbPreviewHex, 10}, {cbHexHint, 12}};
    for (const auto& [Box, Index] : Boxes)
        Set(Box, ProgramSettings[Index]);
    // The box keeps its distance from the label's right edge.
    const int32_t Gap = cmbHexFontSize->x() - (lblHexFontSize->x() + lblHexFontSize->width());
    Set(lblHexFontSize, ProgramSettings[11]);
    lblHexFontSize->adjustSize();
    cmbHexFontSize->move(lblHexFontSize->x() + lblHexFontSize->width() + Gap, cmbHexFontSize->y());
    for (QWidget* Control :
         std::initializer_list<QWidget*>{cbHexHint, rbHexHintDecimal, rbHexHintHex, rbHexHintDecimalHex})
        FitControlWidth(Control, cCheckBoxMargin, 0);
}

// Only enables or disables the choices. The checked one stays checked, so switching the hint off
// and on again brings it back.
void TfSettings::UpdateHintOptions()
{
    const bool Checked = cbHexHint->isChecked();
    for (QRadioButton* Button : {rbHexHintDecimal, rbHexHintHex, rbHexHintDecimalHex})
        Button->setEnabled(Checked);
}

// Copies between the global settings and the controls: true fills the dialog, false stores what it
// shows. A plain yes/no setting needs just one row in the table, which serves both ways.
// cbContextMenu is left out because its state comes from the registration and not from a global.
void TfSettings::ApplySettings(bool AToForm)
{
    const std::pair<QCheckBox*, bool*> Boxes[] = {
        {cbDontAskOnClose, &MainDontAskOnClose},       {cbEncryptedInColor, &MainEncryptedInColor},
        {cbMasterShowOnStartup, &MasterShowOnStartup}, {cbMasterRemember, &MasterRecoveryRemember},
        {cbMasterAutoclose, &MasterAutoClose},         {cbPreviewHex, &PreviewHex}};
    if (AToForm) {
        for (const auto& [Box, Setting] : Boxes)
            Box->setChecked(*Setting);
        // A stored size that is not offered, such as 13, is not found, and a new dialog keeps the
        // preselected 9; OK then stores 9.
        const int Found = cmbHexFontSize->findText(QString::number(HexViewerFontSize), Qt::MatchExactly);
        if (Found >= 0)
            cmbHexFontSize->setCurrentIndex(Found);
        cbHexHint->setChecked(HexViewerHintType != 0);
        // None of the choices is checked for a type without its button.
        SettingsHexHint->setExclusive(false);
        // Qt does not let the checked button of an exclusive group be unchecked, so this loop
        // needs the group non-exclusive. Type 2 leaves only HEX checked, and type 0 clears all
        // three.
        for (QAbstractButton* Button : SettingsHexHint->buttons())
            Button->setChecked(SettingsHexHint->id(Button) == HexViewerHintType);
        SettingsHexHint->setExclusive(true);
        // Called directly because toggled is sent only when the hint box really changes its state.
        UpdateHintOptions();
        return;
    }
    for (const auto& [Box, Setting] : Boxes)
        *Setting = Box->isChecked();
    // A text that is no number leaves the stored size as it is.
    bool Valid = false;
    const int32_t Size = cmbHexFontSize->currentText().toInt(&Valid);
    if (Valid)
        HexViewerFontSize = Size;
    // Switching the hint off stores 0, which drops the chosen format, so the next dialog opens
    // with no choice checked. If the user then ticks Show hint and picks no format, the last
    // branch stores 3.
    if (!cbHexHint->isChecked())
        HexViewerHintType = 0;
    else if (rbHexHintDecimal->isChecked())
        HexViewerHintType = 1;
    else if (rbHexHintHex->isChecked())
        HexViewerHintType = 2;
    else
        HexViewerHintType = 3;
}

void TfSettings::btnOkClick()
{
    Guarded([&] {
        ApplySettings(false);
        // Compared with the state at opening, so an unchanged box causes no call. A changed one
        // passes its new state: true to add the entry, false to remove it.
        if (cbContextMenu->isChecked() != FContextMenu)
            RegisterContextMenu(cbContextMenu->isChecked());
    })();
    accept();
}

// Returns true only when the dialog was closed with OK. Cancel, an exception and a dialog that is
// open already all give false.
bool ShowSettings()
{
    try {
        if (OpenSettings)
            return false;
        TfSettings Dialog;
        // Set before exec(), whose event loop can bring another call here or to IsSettingsShowing
        // while the dialog is up.
        OpenSettings = &Dialog;
        Dialog.tcMain->setCurrentIndex(0);
        // Must come before exec(): otherwise OK would write the constructor's default states over
        // the user's settings.
        Dialog.ApplySettings(true);
        // Centred on the main form; without one Qt chooses the place.
        if (QWidget* Owner = GetMainForm())
            Dialog.move(Owner->geometry().center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
        const int Code = Dialog.exec();
        OpenSettings = nullptr;
        return Code == QDialog::Accepted;
    } catch (...) {
        OpenSettings = nullptr;
        return false;
    }
}

// True from the moment ShowSettings has built the dialog until its exec() has returned.
bool IsSettingsShowing()
{
    return !OpenSettings.isNull();
}
