// The ZIP options page.
#include "uZIPOptions.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uZIPProgress.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <filesystem>

namespace {

// Builds the page's controls, fills them, and turns what they hold into the archive's name,
// compression, password and volume size. PrepareInfo runs after the constructor and sets the
// translated captions, the size lists and the saved settings; ApplySettings(false) writes path,
// folder and symbol choices back to the Master globals. The volume size stays plain text in the
// combo box until VolumeSize passes it with the chosen unit to ParseVolumeSize. CanProcess is the
// last step and may delete an old archive, so it belongs where the user leaves the page forward.
QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// The items of the size list: the number as shown, its unit.
struct TVolumeItem
{
    // Counted in Unit, not in bytes. 4095 MB is 4293918720 bytes; 4096 MB would be one byte more
    // than a FAT32 file can hold.
    int64_t Number;
    TVolumeUnit Unit;
    // Only adds "(FAT32)" to the caption; the size is worked out without it.
    bool FAT32;
};
// The position here is also the index in the combo box: FillSizeLists adds the items in this order
// and cmeVolumesChange looks them up by index. An item put in before the third one also shifts the
// default below.
constexpr TVolumeItem cVolumeItems[] = {{100, vuKB, false}, {512, vuKB, false}, {1, vuMB, false},
                                        {5, vuMB, false},   {100, vuMB, false}, {4095, vuMB, true}};
// The item chosen when the page is prepared: 1 MB.
constexpr int cDefaultVolumeItem = 2;

// The unit is the index itself, so e_General must begin with the unit words in the order of
// TVolumeUnit.
std::string UnitWord(int32_t AUnit)
{
    return Lang::e_General[AUnit];
}

void RemoveAll(std::string& AText, const std::string& APart)
{
    // An empty part is found at every position and erasing it removes nothing, so the loop below
    // would not end. A locale without grouping has such an empty separator.
    if (APart.empty())
        return;
    // The search goes on at the same position, because the rest of the text has moved up:
    // "1.234.567" becomes "1234567".
    for (size_t Position = AText.find(APart); Position != std::string::npos; Position = AText.find(APart, Position))
        AText.erase(Position, APart.size());
}

} // namespace

// The order of the steps matters: the thousands separators go before the decimal separator is
// turned into a point. With "." for thousands and "," for decimals, "1.234,5" becomes "1234,5" and
// then "1234.5"; the other way round the new point would be taken out as well.
int64_t ParseVolumeSize(const std::string& AText, int32_t AUnit, const std::string& ADecimalSeparator,
                        const std::string& AThousandSeparator)
{
    try {
        // Trimming comes before the cut at the blank, or a leading blank would cut away the whole
        // number. The cut lets "4095 MB (FAT32)" read as 4095; the unit word in the text is
        // ignored and AUnit counts.
        std::string Text = TrimText(AText);
        const size_t Blank = Text.find(' ');
        if (Blank != std::string::npos)
            Text.erase(Blank);
        RemoveAll(Text, AThousandSeparator);
        // The last value takes every other unit, also the -1 of a combo box with nothing selected:
        // "3" with -1 gives 3145728.
        const int64_t Multiplier = AUnit == vuBytes ? 1 : AUnit == vuKB ? 1024 : AUnit == vuGB ? 1073741824 : 1048576;
        if (Text.empty())
            return 0;
        // Only text with a decimal separator goes through floating point; whole numbers keep exact
        // 64-bit arithmetic below.
        if (!ADecimalSeparator.empty() && Text.find(ADecimalSeparator) != std::string::npos) {
            std::string Number = Text;
            const size_t Separator = Number.find(ADecimalSeparator);
            // from_chars knows only the point, whatever the locale. Just the first separator is
            // replaced, so a second one stops the reading early and the result is 0.
            Number.replace(Separator, ADecimalSeparator.size(), ".");
            double Value = 0;
            const auto [End, Error] =
                std::from_chars(Number.data(), Number.data() + Number.size(), Value, std::chars_format::fixed);
            // The whole text must be used up, so "1.5x" gives 0. The fixed format takes no
            // exponent, so "1.5e3" is refused too.
            if (Error != std::errc() || End != Number.data() + Number.size() || !std::isfinite(Value))
                return 0;
            const double Bytes = Value * static_cast<double>(Multiplier);
            // The limit lies a little below the largest int64_t, about 9.22e18, so the cast after
            // the rounding cannot overflow.
            if (!(Bytes > 0) || Bytes >= 9.2e18)
                return 0;
            // To the nearest, halves to the even neighbour.
            const int Saved = std::fegetround();
            // nearbyint follows the thread's current rounding mode, so the mode is set for this
            // one call and then put back. 2.5 bytes become 2 and 3.5 become 4.
            std::fesetround(FE_TONEAREST);
            const double Rounded = std::nearbyint(Bytes);
            std::fesetround(Saved);
            return static_cast<int64_t>(Rounded);
        }
        int64_t Value = 0;
        const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
        int64_t Result = 0;
        // Too many digits are caught by Error, a product that is too large by the overflow check:
        // 9999999999999 reads well as a number but does not fit when multiplied by the GB unit.
        if (Error != std::errc() || End != Text.data() + Text.size() || Value <= 0 ||
            __builtin_mul_overflow(Value, Multiplier, &Result))
            return 0;
        return Result;
    } catch (...) {
        return 0;
    }
}

// The captions set here stand until PrepareInfo puts the translated ones in their place. Qt's
// parent objects own the controls and delete them with the page, so the member pointers are not to
// be deleted.
TfrmZIPOptions::TfrmZIPOptions(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmZIPOptions");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(32, 24, 32, 16);
    Layout->setSpacing(10);
    auto* PathRow = new QHBoxLayout();
    lblPath = new QLabel("Path:", this);
    lblPath->setObjectName("lblPath");
    edPath = new QLineEdit(this);
    edPath->setObjectName("edPath");
    btnPath = new QPushButton("...", this);
    btnPath->setObjectName("btnPath");
    btnPath->setFixedWidth(32);
    PathRow->addWidget(lblPath);
    PathRow->addWidget(edPath, 1);
    PathRow->addWidget(btnPath);
    Layout->addLayout(PathRow);
    Layout->addSpacing(6);

    auto* Compression = new QHBoxLayout();
    lblCompression = new QLabel("Compression method:", this);
    lblCompression->setObjectName("lblCompression");
    Compression->addWidget(lblCompression);
    // The group keeps the four buttons exclusive; CompressionMethod relies on at most one being
    // checked.
    auto* Group = new QButtonGroup(this);
    Group->setObjectName("CompressionMethod");
    rbCompressionStore = new QRadioButton("Store", this);
    rbCompressionStore->setObjectName("rbCompressionStore");
    rbCompressionFast = new QRadioButton("Fast", this);
    rbCompressionFast->setObjectName("rbCompressionFast");
    rbCompressionNormal = new QRadioButton("Normal", this);
    rbCompressionNormal->setObjectName("rbCompressionNormal");
    rbCompressionBest = new QRadioButton("Best", this);
    rbCompressionBest->setObjectName("rbCompressionBest");
    for (QRadioButton* Button : {rbCompressionStore, rbCompressionFast, rbCompressionNormal, rbCompressionBest}) {
        Group->addButton(Button);
        Compression->addWidget(Button);
    }
    rbCompressionNormal->setChecked(true);
    Compression->addStretch(1);
    Layout->addLayout(Compression);

    cbRestoreFolders = new QCheckBox("Restore folders structure", this);
    cbRestoreFolders->setObjectName("cbRestoreFolders");
    cbRestoreFolders->setChecked(true);
    Layout->addWidget(cbRestoreFolders);
    auto* Replace = new QHBoxLayout();
    cbReplaceSymbols = new QCheckBox("Replace all unknown symbols in filename with", this);
    cbReplaceSymbols->setObjectName("cbReplaceSymbols");
    edUnknownSymbols = new QLineEdit("_", this);
    edUnknownSymbols->setObjectName("edUnknownSymbols");
    edUnknownSymbols->setEnabled(false);
    edUnknownSymbols->setFixedWidth(28);
    edUnknownSymbols->setAlignment(Qt::AlignCenter);
    Replace->addWidget(cbReplaceSymbols);
    Replace->addSpacing(8);
    Replace->addWidget(edUnknownSymbols);
    Replace->addStretch(1);
    Layout->addLayout(Replace);
    Layout->addSpacing(6);

    // The volume and password controls sit in a widget of their own so that they can be hidden
    // together. Password and VolumeSize then answer as if their boxes were off.
    laAdditional = new QWidget(this);
    laAdditional->setObjectName("laAdditional");
    auto* Additional = new QGridLayout(laAdditional);
    Additional->setContentsMargins(0, 0, 0, 0);
    Additional->setHorizontalSpacing(8);
    cbVolumes = new QCheckBox("Split to volumes", laAdditional);
    cbVolumes->setObjectName("cbVolumes");
    cmeVolumes = new QComboBox(laAdditional);
    cmeVolumes->setObjectName("cmeVolumes");
    cmeVolumes->setEditable(true);
    // Otherwise Enter would add the typed text as a new item, one that has no entry in
    // cVolumeItems.
    cmeVolumes->setInsertPolicy(QComboBox::NoInsert);
    // The default completer could turn a typed 5 into "512 KB".
    cmeVolumes->setCompleter(nullptr);
    cmeVolumes->setMinimumWidth(150);
    cmbVolumesType = new QComboBox(laAdditional);
    cmbVolumesType->setObjectName("cmbVolumesType");
    cbPassword = new QCheckBox("Set password", laAdditional);
    cbPassword->setObjectName("cbPassword");
    edPassword = new QLineEdit(laAdditional);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    Additional->addWidget(cbVolumes, 0, 0);
    Additional->addWidget(cmeVolumes, 0, 1);
    Additional->addWidget(cmbVolumesType, 0, 2);
    Additional->addWidget(cbPassword, 1, 0);
    Additional->addWidget(edPassword, 1, 1, 1, 2);
    Additional->setColumnStretch(3, 1);
    Layout->addWidget(laAdditional);
    Layout->addStretch(1);

    edUnknownSymbols->installEventFilter(this);
    cmeVolumes->lineEdit()->installEventFilter(this);
    connect(btnPath, &QPushButton::clicked, this, Guarded([this] { btnPathClick(); }));
    connect(edPath, &QLineEdit::textChanged, this, Guarded([this] { PostInfo(); }));
    connect(cbVolumes, &QCheckBox::toggled, this, Guarded([this] { UpdateEnabled(); }));
    connect(cbPassword, &QCheckBox::toggled, this, Guarded([this] { UpdateEnabled(); }));
    // UpdateEnabled comes first because a disabled edit cannot take the focus. The check for
    // visibility keeps PrepareInfo from moving the focus while the page is still hidden.
    connect(cbReplaceSymbols, &QCheckBox::toggled, this, Guarded([this] {
                UpdateEnabled();
                if (isVisible() && edUnknownSymbols->isEnabled())
                    edUnknownSymbols->setFocus();
            }));
    // activated comes only from a choice by the user, not from setCurrentIndex in the code.
    connect(cmeVolumes, QOverload<int>::of(&QComboBox::activated), this,
            Guarded([this](int AIndex) { cmeVolumesChange(AIndex); }));
    // The boxes were set before the signals were connected, so the first state has to be brought
    // about by hand.
    UpdateEnabled();
}

bool TfrmZIPOptions::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AObject == edUnknownSymbols && FilterUnknownSymbolKey(edUnknownSymbols, AEvent))
        return true;
    if (AObject == cmeVolumes->lineEdit() && AEvent->type() == QEvent::KeyPress) {
        // A size takes digits and the locale's separators only.
        const QString Typed = static_cast<QKeyEvent*>(AEvent)->text();
        // Keys without printable text, such as the arrows or Backspace, skip the check and keep
        // working.
        if (!Typed.isEmpty() && Typed.at(0).isPrint()) {
            const std::string Text = Typed.toStdString();
            // With a comma as decimal separator, "1 a-,5" leaves "1,5": the blank, the letter and
            // the minus are refused.
            const bool Allowed = Typed.size() == 1 && Typed.at(0).unicode() <= 255 &&
                                 ((Text[0] >= '0' && Text[0] <= '9') || Text == GetDecimalSeparator() ||
                                  (!GetThousandSeparator().empty() && Text == GetThousandSeparator()));
            return !Allowed;
        }
    }
    return QWidget::eventFilter(AObject, AEvent);
}

// Clears before filling, so a second PrepareInfo rebuilds the lists in the current language
// instead of doubling them. The blocker matters because the first item added to an empty combo box
// becomes the current one.
void TfrmZIPOptions::FillSizeLists()
{
    const QSignalBlocker Blocker(cmeVolumes);
    cmeVolumes->clear();
    for (const TVolumeItem& Item : cVolumeItems) {
        // The number may carry the locale's grouping, as in "4.095"; ParseVolumeSize takes it out
        // again.
        const std::string Number = FormatNumber(Item.Number);
        cmeVolumes->addItem(ToQString(Item.FAT32 ? FormatText("%s %s (FAT32)", {Number, UnitWord(Item.Unit)})
                                                 : FormatText("%s %s", {Number, UnitWord(Item.Unit)})));
    }
    cmbVolumesType->clear();
    // Filled in enum order, so the list index equals the TVolumeUnit value, and VolumeSize can
    // pass currentIndex as the unit.
    for (int32_t Unit = vuBytes; Unit <= vuGB; ++Unit)
        cmbVolumesType->addItem(ToQString(UnitWord(Unit)));
}

// Splits a list item between the two controls: index 1 leaves "512" in the edit and sets the unit
// list to KB.
void TfrmZIPOptions::cmeVolumesChange(int AIndex)
{
    if (AIndex < 0 || AIndex >= static_cast<int>(std::size(cVolumeItems)))
        return;
    const TVolumeItem& Item = cVolumeItems[AIndex];
    const QSignalBlocker Blocker(cmeVolumes);
    // This puts the item's full caption, unit included, into the edit, so the bare number must be
    // set after it.
    cmeVolumes->setCurrentIndex(AIndex);
    cmeVolumes->setEditText(ToQString(FormatNumber(Item.Number)));
    cmbVolumesType->setCurrentIndex(Item.Unit);
}

void TfrmZIPOptions::PrepareInfo()
{
    Guarded([&] {
        lblPath->setText(ToQString(Lang::MasterZIPOptions[2]));
        cbRestoreFolders->setText(ToQString(Lang::MasterZIPOptions[3]));
        cbReplaceSymbols->setText(ToQString(Lang::MasterZIPOptions[4]));
        lblCompression->setText(ToQString(Lang::MasterZIPOptions[5]));
        rbCompressionStore->setText(ToQString(Lang::MasterZIPOptions[6]));
        rbCompressionFast->setText(ToQString(Lang::MasterZIPOptions[7]));
        rbCompressionNormal->setText(ToQString(Lang::MasterZIPOptions[8]));
        rbCompressionBest->setText(ToQString(Lang::MasterZIPOptions[9]));
        cbVolumes->setText(ToQString(Lang::MasterZIPOptions[10]));
        cbPassword->setText(ToQString(Lang::MasterZIPOptions[11]));
        for (QWidget* Control : {static_cast<QWidget*>(cbRestoreFolders), static_cast<QWidget*>(cbReplaceSymbols),
                                 static_cast<QWidget*>(rbCompressionStore), static_cast<QWidget*>(rbCompressionFast),
                                 static_cast<QWidget*>(rbCompressionNormal), static_cast<QWidget*>(rbCompressionBest),
                                 static_cast<QWidget*>(cbVolumes), static_cast<QWidget*>(cbPassword)})
            FitControlWidth(Control, 14, 0);
        // The lists must be filled before the default can be picked. Each PrepareInfo thus sets
        // the size back to 1 MB, while the boxes for volumes and password keep their state.
        FillSizeLists();
        cmeVolumesChange(cDefaultVolumeItem);
        ApplySettings(true);
        // toggled is emitted only when a box really changes, so the enabled states are set once
        // more here.
        UpdateEnabled();
    })();
}

// Only a path of nothing but blanks holds the Next button back; whether the file can be made is
// left to CanProcess. Runs on each change of the path text.
void TfrmZIPOptions::PostInfo()
{
    if (OnSetNextEnabled)
        OnSetNextEnabled(this, !TrimText(edPath->text().toStdString()).empty());
}

// With ToForm the globals fill the controls, without it the controls fill the globals.
// Compression, volumes and password are not part of this; they are read through their own methods.
void TfrmZIPOptions::ApplySettings(bool ToForm)
{
    if (ToForm) {
        edPath->setText(ToQString(TrimText(MasterZIPFile)));
        cbRestoreFolders->setChecked(MasterRecoveryFolders);
        cbReplaceSymbols->setChecked(MasterRecoveryReplaceSymbols);
        // Shows only the first character of the stored text.
        edUnknownSymbols->setText(ToQString(MasterRecoveryUnknownSymbols).left(1));
    } else {
        MasterZIPFile = TrimText(edPath->text().toStdString());
        MasterRecoveryFolders = cbRestoreFolders->isChecked();
        MasterRecoveryReplaceSymbols = cbReplaceSymbols->isChecked();
        MasterRecoveryUnknownSymbols = edUnknownSymbols->text().toStdString();
    }
}

// Works from the check boxes alone, so it can be called at any time and as often as needed.
void TfrmZIPOptions::UpdateEnabled()
{
    cmeVolumes->setEnabled(cbVolumes->isChecked());
    cmbVolumesType->setEnabled(cbVolumes->isChecked());
    edPassword->setEnabled(cbPassword->isChecked());
    edUnknownSymbols->setEnabled(cbReplaceSymbols->isChecked());
}

std::string TfrmZIPOptions::FileName() const
{
    return edPath->text().toStdString();
}

TZIPCompressionMethod TfrmZIPOptions::CompressionMethod() const
{
    if (rbCompressionStore->isChecked())
        return cmStore;
    if (rbCompressionFast->isChecked())
        return cmFast;
    if (rbCompressionBest->isChecked())
        return cmBest;
    // Normal is also the answer when no button is checked.
    return cmNormal;
}

std::string TfrmZIPOptions::Password() const
{
    // isVisibleTo asks only whether the group is hidden within the page, so the answer holds while
    // the page itself is not on show. isVisible would give false then and drop the password.
    if (!laAdditional->isVisibleTo(this) || !cbPassword->isChecked())
        return {};
    return TrimText(edPassword->text().toStdString());
}

// 0 stands for one undivided archive, both when the box is off and when the text gives no size.
int64_t TfrmZIPOptions::VolumeSize() const
{
    if (!laAdditional->isVisibleTo(this) || !cbVolumes->isChecked())
        return 0;
    return ParseVolumeSize(cmeVolumes->currentText().toStdString(), cmbVolumesType->currentIndex(),
                           GetDecimalSeparator(), GetThousandSeparator());
}

// True lets the wizard go on. An existing target is deleted after the user's consent; otherwise
// the folder is made and a test file tried. Both ways end in the question about the source drives.
bool TfrmZIPOptions::CanProcess(const TRecoveryFiles& AFiles)
{
    try {
        const std::string Name = FileName();
        const bool Volumes = VolumeSize() > 0;
        // A split archive has no file under the plain name: for "x.zip" the first file is
        // "x.zip.001", and an existing "x.zip" is left alone.
        const std::string First = Volumes ? TZIPVolumeFiles::VolumeName(Name, 1) : Name;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // existing. It would stand in the way of files created with O_EXCL.
        std::error_code Error;
        // Any volume of an older set counts: a stale one would join the new set.
        const bool Exists = std::filesystem::exists(std::filesystem::symlink_status(First, Error)) ||
                            (Volumes && !FindZIPVolumes(Name).empty());
        if (Exists) {
            if (ShowMessage(Lang::MasterZIPOptions[13], mtWarning, mbOKCancel) != mrOk)
                return false;
            int32_t DeleteError = 0;
            if (!DeleteZIPArchive(Name, Volumes, DeleteError)) {
                ShowMessage(Lang::e_Message[6] + " " + ErrorCaption(DeleteError), mtWarning, mbOK);
                return false;
            }
        } else {
            // A bare "x.zip" has an empty parent path; made absolute first, it yields the current
            // folder.
            const std::filesystem::path Folder = std::filesystem::absolute(First, Error).parent_path();
            CreateFolder(Folder.string());
            int32_t CreateError = 0;
            // EEXIST means that the name is taken, not that the place cannot be written to, so it
            // does not lead to this message.
            if (!TestCreateFile(First, CreateError) && CreateError != EEXIST) {
                ShowMessage(Lang::MasterZIPOptions[14], mtInformation, mbOK);
                edPath->setFocus();
                return false;
            }
        }
        return ConfirmTargetApartFromSources(Name, AFiles);
    } catch (...) {
        // After an exception the checks are incomplete, so the decision goes to
        // ConfirmUncheckedTarget.
        return ConfirmUncheckedTarget();
    }
}

void TfrmZIPOptions::btnPathClick()
{
    Guarded([&] {
        std::string Chosen = TrimText(edPath->text().toStdString());
        bool Accepted = false;
        if (OnSaveDialog) {
            Accepted = OnSaveDialog(Chosen);
        } else {
            const QString Filter = ToQString(FormatText("%s (ZIP)", {Lang::MasterZIPOptions[12]})) + " (*.zip)";
            // The dialog must not ask about overwriting, since CanProcess asks itself and knows
            // the volumes too; the user would have to answer twice.
            const QString Name = QFileDialog::getSaveFileName(this, QString(), ToQString(Chosen), Filter, nullptr,
                                                              QFileDialog::DontConfirmOverwrite);
            Accepted = !Name.isEmpty();
            Chosen = Name.toStdString();
        }
        if (!Accepted || Chosen.empty())
            return;
        const std::filesystem::path Path(Chosen);
        // "backup" becomes "backup.zip", while "backup.old" stays as it is. The new text also
        // brings the Next button up to date through PostInfo.
        edPath->setText(ToQString(Path.has_extension() ? Chosen : Chosen + ".zip"));
    })();
}
