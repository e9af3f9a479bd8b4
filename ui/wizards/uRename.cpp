// The rename dialog.
#include "uRename.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <memory>

namespace {

// Set by ShowRename while its dialog runs and null otherwise. Both the guard against a second
// dialog and RenameForm rely on that. It does not own the form.
QPointer<TfRename> GRename;

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// True when the typed text holds a character that names may not contain.
bool HasWrongSymbol(const QString& AText)
{
    // The position counts from 1 here, so 0 stands for no hit and a hit on the first character
    // still passes the test.
    return WrongSymbolPos(AText.toStdString()) > 0;
}

// Swallows typed characters that names may not contain.
class TWrongSymbolFilter : public QObject
{
public:
    using QObject::QObject;

protected:
    // Sees key presses only. Text that arrives through setText or a mouse paste does not pass
    // here, so btnRenameClick checks the whole name again.
    bool eventFilter(QObject* AObject, QEvent* AEvent) override
    {
        if (AEvent->type() == QEvent::KeyPress && HasWrongSymbol(static_cast<QKeyEvent*>(AEvent)->text()))
            return true;
        return QObject::eventFilter(AObject, AEvent);
    }
};

} // namespace

void InstallWrongSymbolFilter(QLineEdit* AEdit)
{
    // The edit is the filter's parent, so the filter is deleted together with it and needs no
    // other owner.
    if (AEdit != nullptr)
        AEdit->installEventFilter(new TWrongSymbolFilter(AEdit));
}

TfRename::TfRename(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fRename");
    setWindowTitle("Rename File");
    // CustomizeWindowHint drops the default title bar hints, leaving just the title, system menu
    // and close button named here.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(400, 200);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    auto* Main = new QWidget(this);
    auto* Grid = new QGridLayout(Main);
    Grid->setContentsMargins(16, 16, 16, 8);
    Grid->setHorizontalSpacing(12);
    Grid->setVerticalSpacing(10);
    lblOldFileName = new QLabel("Old file name:", Main);
    lblOldFileName->setObjectName("lblOldFileName");
    edOldFileName = new QLineEdit(Main);
    edOldFileName->setObjectName("edOldFileName");
    edOldFileName->setReadOnly(true);
    lblNewFileName = new QLabel("New file name:", Main);
    lblNewFileName->setObjectName("lblNewFileName");
    edNewFileName = new QLineEdit(Main);
    edNewFileName->setObjectName("edNewFileName");
    Grid->addWidget(lblOldFileName, 0, 0);
    Grid->addWidget(edOldFileName, 0, 1);
    Grid->addWidget(lblNewFileName, 1, 0);
    Grid->addWidget(edNewFileName, 1, 1);
    auto* Replace = new QHBoxLayout();
    cbReplaceSymbols = new QCheckBox("Replace all unknown symbols in filename with", Main);
    cbReplaceSymbols->setObjectName("cbReplaceSymbols");
    edUnknownSymbols = new QLineEdit("_", Main);
    edUnknownSymbols->setObjectName("edUnknownSymbols");
    edUnknownSymbols->setEnabled(false);
    edUnknownSymbols->setFixedWidth(28);
    edUnknownSymbols->setAlignment(Qt::AlignCenter);
    Replace->addWidget(cbReplaceSymbols);
    Replace->addSpacing(8);
    Replace->addWidget(edUnknownSymbols);
    Replace->addStretch(1);
    Grid->addLayout(Replace, 2, 0, 1, 2);
    Layout->addWidget(Main, 1);

    auto* Line = new QFrame(this);
    Line->setObjectName("lnButtons");
    Line->setFrameShape(QFrame::HLine);
    Line->setFrameShadow(QFrame::Sunken);
    Layout->addWidget(Line);
    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    auto* Buttons = new QHBoxLayout(laButtons);
    Buttons->setContentsMargins(16, 8, 16, 10);
    btnSkip = new QPushButton("Skip", laButtons);
    btnSkip->setObjectName("btnSkip");
    btnSkipAll = new QPushButton("Skip All", laButtons);
    btnSkipAll->setObjectName("btnSkipAll");
    btnRename = new QPushButton("Rename", laButtons);
    btnRename->setObjectName("btnRename");
    // Enter goes to Rename. The loop below turns autoDefault off for the Skip buttons, otherwise
    // the one holding the focus would take over as default. Rename then gets it back.
    btnRename->setDefault(true);
    SetRightAnchored(btnRename, true);
    for (QPushButton* Button : {btnSkip, btnSkipAll, btnRename})
        Button->setAutoDefault(false);
    btnRename->setAutoDefault(true);
    Buttons->addWidget(btnSkip);
    Buttons->addSpacing(8);
    Buttons->addWidget(btnSkipAll);
    Buttons->addStretch(1);
    Buttons->addWidget(btnRename);
    Layout->addWidget(laButtons);

    InstallWrongSymbolFilter(edNewFileName);
    // The dialog itself filters this field, because a typed character has to replace the old one
    // there and not just be let through or swallowed.
    edUnknownSymbols->installEventFilter(this);
    connect(btnSkip, &QPushButton::clicked, this, Guarded([this] { done(mrNo); }));
    connect(btnSkipAll, &QPushButton::clicked, this, Guarded([this] { done(mrNoToAll); }));
    connect(btnRename, &QPushButton::clicked, this, Guarded([this] { btnRenameClick(); }));
    connect(cbReplaceSymbols, &QCheckBox::toggled, this, Guarded([this] { cbReplaceSymbolsChange(); }));
    connect(edNewFileName, &QLineEdit::textChanged, this, Guarded([this] { UpdateRenameEnabled(); }));
}

TfRename::~TfRename()
{
    if (GRename == this)
        GRename = nullptr;
}

std::string TfRename::NewFileName() const
{
    return edNewFileName->text().toStdString();
}

void TfRename::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // A spontaneous show comes from the window system, for example on restoring a minimized
    // window. Running FormShow then would overwrite the name typed so far.
    if (!AEvent->spontaneous())
        FormShow();
}

void TfRename::FormShow()
{
    // The order matters: AlignButtons needs the final captions, and SelectWrongSymbol comes last
    // because it scans the name just set and takes back the focus that ApplySettings may have
    // given to the replacement field.
    Guarded([&] {
        ChangeLanguage();
        AlignButtons();
        ApplySettings(true);
        edOldFileName->setText(ToQString(FOldFileName));
        edNewFileName->setText(ToQString(TrimText(FOldFileName)));
        SelectWrongSymbol();
    })();
}

void TfRename::ChangeLanguage()
{
    // An empty language entry falls back to the English text, so no caption is left blank.
    auto Text = [](const std::string& AText, const char* ADefault) {
        return AText.empty() ? QString(ADefault) : ToQString(AText);
    };
    if (FIsFolder) {
        setWindowTitle(Text(Lang::s_Rename[1], "Rename Folder"));
        lblOldFileName->setText(Text(Lang::s_Rename[4], "Old folder name:"));
        lblNewFileName->setText(Text(Lang::s_Rename[5], "New folder name:"));
    } else {
        setWindowTitle(Text(Lang::s_Rename[0], "Rename File"));
        lblOldFileName->setText(Text(Lang::s_Rename[2], "Old file name:"));
        lblNewFileName->setText(Text(Lang::s_Rename[3], "New file name:"));
    }
    btnSkip->setText(Text(Lang::e_Controls[7], "Skip"));
    btnSkipAll->setText(Text(Lang::e_Controls[8], "Skip All"));
    btnRename->setText(Text(Lang::e_Controls[9], "Rename"));
    cbReplaceSymbols->setText(Text(Lang::s_Rename[6], "Replace all unknown symbols in filename with"));
    // Both edits start right of the wider label (the grid's first column).
    const int LabelWidth = std::max(lblOldFileName->sizeHint().width(), lblNewFileName->sizeHint().width());
    lblOldFileName->setFixedWidth(LabelWidth);
    lblNewFileName->setFixedWidth(LabelWidth);
    FitControlWidth(cbReplaceSymbols, 14, 0);
    // A longer text than the designed one widens the dialog.
    const int Needed = cbReplaceSymbols->width() + 8 + edUnknownSymbols->width() + 2 * 16 + 8;
    setFixedSize(std::max(400, Needed), 200);
}

void TfRename::AlignButtons()
{
    SetSameWidth({btnSkip, btnSkipAll, btnRename}, false, 16);
}

// True loads the global settings into the controls, false stores them back. Storing happens only
// on an accepted Rename, so both Skip answers and the close box leave the settings alone.
void TfRename::ApplySettings(bool ToForm)
{
    if (ToForm) {
        cbReplaceSymbols->setChecked(MasterRecoveryReplaceSymbols);
        edUnknownSymbols->setText(ToQString(MasterRecoveryUnknownSymbols));
        // Called directly because setChecked emits toggled only when the state changes, and an
        // already matching box would leave the field's enabled state stale.
        cbReplaceSymbolsChange();
    } else {
        MasterRecoveryReplaceSymbols = cbReplaceSymbols->isChecked();
        MasterRecoveryUnknownSymbols = edUnknownSymbols->text().toStdString();
    }
}

// Tests the text one character at a time and selects the first hit: "a:b.txt" gives a selection at
// index 1. With no hit the edit just gets the focus.
void TfRename::SelectWrongSymbol()
{
    edNewFileName->setFocus();
    const QString Text = edNewFileName->text();
    for (qsizetype I = 0; I < Text.size(); ++I) {
        if (HasWrongSymbol(Text.mid(I, 1))) {
            edNewFileName->setSelection(static_cast<int>(I), 1);
            return;
        }
    }
}

void TfRename::UpdateRenameEnabled()
{
    btnRename->setEnabled(!edNewFileName->text().trimmed().isEmpty());
}

void TfRename::cbReplaceSymbolsChange()
{
    Guarded([&] {
        edUnknownSymbols->setEnabled(cbReplaceSymbols->isChecked());
        if (isVisible() && edUnknownSymbols->isEnabled())
            edUnknownSymbols->setFocus();
    })();
}

bool TfRename::eventFilter(QObject* AObject, QEvent* AEvent)
{
    // The replacement field holds the one allowed character typed last.
    if (AObject == edUnknownSymbols && AEvent->type() == QEvent::KeyPress) {
        const QString Typed = static_cast<QKeyEvent*>(AEvent)->text();
        // Backspace, arrows and other keys without a printable character fall through to the edit,
        // so the field can still be emptied.
        if (!Typed.isEmpty() && Typed.at(0).isPrint()) {
            if (!HasWrongSymbol(Typed))
                edUnknownSymbols->setText(Typed.left(1));
            UpdateRenameEnabled();
            // Returning true keeps the edit from inserting the character a second time, and also
            // drops a character that names may not contain.
            return true;
        }
    }
    return QDialog::eventFilter(AObject, AEvent);
}

// Closes the dialog only with a name that is not blank and has its wrong symbols replaced. The
// early returns leave the dialog open and the settings unchanged.
void TfRename::btnRenameClick()
{
    Guarded([&] {
        std::string Name = TrimText(NewFileName());
        edNewFileName->setText(ToQString(Name));
        if (WrongSymbolPos(Name) > 0) {
            if (!cbReplaceSymbols->isChecked()) {
                ShowWrongSymbolsMessage();
                SelectWrongSymbol();
                return;
            }
            // An emptied replacement field replaces with the program's default character.
            const QString Typed = edUnknownSymbols->text().left(1);
            // The field can be empty, or hold a wrong symbol loaded from the settings; both cases
            // end in '_'.
            const std::string Replacement =
                Typed.isEmpty() || HasWrongSymbol(Typed) ? std::string(1, '_') : Typed.toStdString();
            // Shown in the field again so that ApplySettings(false) stores the character really
            // used.
            edUnknownSymbols->setText(ToQString(Replacement));
            std::string Replaced;
            // Works on the UTF-8 bytes of the name and appends the replacement as a string, since
            // one character may take several bytes. With '_', "a:b*c" becomes "a_b_c".
            for (const char Char : Name) {
                if (IsWrongSymbol(Char))
                    Replaced.append(Replacement);
                else
                    Replaced.push_back(Char);
            }
            Name = Replaced;
            // ShowRename reads the result from this edit after exec, so the corrected name has to
            // be put back into it.
            edNewFileName->setText(ToQString(Name));
        }
        // The name can turn blank here even after the check for typed text, for instance when it
        // was empty from the start.
        if (TrimText(Name).empty())
            return;
        ApplySettings(false);
        done(mrOk);
    })();
}

int32_t ShowRename(bool AIsFolder, std::string& AFileName)
{
    int32_t Result = mrNo;
    // exec runs its own event loop, so another request can arrive while the dialog is open. It
    // gets Skip at once and its name stays untouched.
    if (GRename != nullptr)
        return Result;
    try {
        auto Form = std::make_unique<TfRename>(GetMainForm());
        GRename = Form.get();
        Form->SetIsFolder(AIsFolder);
        Form->SetOldFileName(AFileName);
        Form->setWindowModality(Qt::ApplicationModal);
        Result = Form->exec();
        // Copied back for every answer, Skip included, so callers must go by the result. It has to
        // happen before the end of the try block, where the form is destroyed.
        AFileName = Form->NewFileName();
        // The close box and Escape end exec without one of the button results, and that counts as
        // Skip.
        if (Result == mrNone)
            Result = mrNo;
    } catch (...) {
        Result = mrNo;
    }
    GRename = nullptr;
    return Result;
}

// The pointer is borrowed: ShowRename owns the form and deletes it on return, so it must be
// neither kept nor deleted by the caller.
TfRename* RenameForm()
{
    return GRename;
}
