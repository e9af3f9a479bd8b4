// The file-exists dialog.
#include "uFileExists.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uRename.h"
#include "uSystemIcons.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <memory>

namespace {

// Points at the dialog only while AskFileExists has one alive. The form belongs to a unique_ptr
// there, not to this pointer, and QPointer turns null by itself when the form is destroyed, so
// FileExistsForm cannot return a dangling pointer.
QPointer<TfFileExists> GFileExists;

constexpr int cIconSize = 48;
constexpr int cButtonMargin = 8;

QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Falls back to the built-in caption when the language table holds an empty text, so a button or
// the title is not left blank.
QString TextOr(const std::string& AText, const char* ADefault)
{
    return AText.empty() ? QString(ADefault) : ToQString(AText);
}

// A column of the button rows: one button in a layout of its own, so that a hidden column takes
// its width away.
QWidget* NewColumn(QWidget* AParent, const char* AName, QPushButton*& AButton, const char* AButtonName,
                   const char* ACaption)
{
    auto* Column = new QWidget(AParent);
    Column->setObjectName(AName);
    auto* Layout = new QHBoxLayout(Column);
    // The margins of 4 on both sides make a column 8 wider than its button. PrepareInfo adds the
    // same 8 when it works out the column width, so the two must change together.
    Layout->setContentsMargins(4, 0, 4, 0);
    AButton = new QPushButton(ACaption, Column);
    AButton->setObjectName(AButtonName);
    // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one would
    // then take Enter away from Rename.
    AButton->setAutoDefault(false);
    Layout->addWidget(AButton);
    return Column;
}

} // namespace

std::string FileExistsPathCaption(const std::string& APath)
{
    // Works on a copy. The size test before the compare matters: on a shorter string, size() - 2
    // would wrap around and compare would throw.
    std::string Result = APath;
    // A drive root ("C:\", "/") keeps its delimiter.
    if (Result.size() >= 2 && Result.compare(Result.size() - 2, 2, ":\\") == 0)
        return Result;
    // Strips every trailing delimiter, so "C:\out\" becomes "C:\out". The last character is kept,
    // which leaves "/" as it is, and an empty path stays empty.
    while (Result.size() > 1 && (Result.back() == '/' || Result.back() == '\\'))
        Result.pop_back();
    return Result;
}

TfFileExists::TfFileExists(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fFileExists");
    setWindowTitle("This file already exists");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(cClientWidth, cClientHeight);
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    pnTop = new QFrame(this);
    pnTop->setObjectName("pnTop");
    pnTop->setAutoFillBackground(true);
    pnTop->setStyleSheet("QFrame#pnTop { background: white; border-bottom: 1px solid #D5D5D5; }");
    auto* Top = new QHBoxLayout(pnTop);
    Top->setContentsMargins(16, 12, 16, 12);
    imgLogo = new QLabel(pnTop);
    imgLogo->setObjectName("imgLogo");
    imgLogo->setFixedSize(cIconSize, cIconSize);
    Top->addWidget(imgLogo);
    Top->addSpacing(12);
    auto* Texts = new QVBoxLayout();
    lblHeading = new QLabel("File name", pnTop);
    lblHeading->setObjectName("lblHeading");
    // A QLabel guesses the format by default, so a name that looks like markup would be rendered
    // instead of shown literally. The path label below needs the same setting.
    lblHeading->setTextFormat(Qt::PlainText);
    QFont Bold = lblHeading->font();
    Bold.setBold(true);
    lblHeading->setFont(Bold);
    lblComments = new QLabel("File path", pnTop);
    lblComments->setObjectName("lblComments");
    lblComments->setTextFormat(Qt::PlainText);
    // A label normally asks for at least the width of its text. A minimum of 1 lets the layout
    // squeeze a long name or path into the fixed width of the dialog.
    for (QLabel* Label : {lblHeading, lblComments})
        Label->setMinimumWidth(1);
    Texts->addWidget(lblHeading);
    Texts->addWidget(lblComments);
    Top->addLayout(Texts, 1);
    Layout->addWidget(pnTop);

    auto* Middle = new QVBoxLayout();
    Middle->setContentsMargins(20, 20, 20, 12);
    Middle->setSpacing(12);
    edNewFileName = new QLineEdit(this);
    edNewFileName->setObjectName("edNewFileName");
    Middle->addWidget(edNewFileName);
    laButtonsOne = new QWidget(this);
    laButtonsOne->setObjectName("laButtonsOne");
    auto* One = new QHBoxLayout(laButtonsOne);
    One->setContentsMargins(0, 0, 0, 0);
    One->setSpacing(0);
    laReplaceOne = NewColumn(laButtonsOne, "laReplaceOne", btnReplace, "btnReplace", "Replace");
    laSkipOne = NewColumn(laButtonsOne, "laSkipOne", btnSkip, "btnSkip", "Skip");
    laResumeOne = NewColumn(laButtonsOne, "laResumeOne", btnResume, "btnResume", "Resume");
    laRenameOne = NewColumn(laButtonsOne, "laRenameOne", btnRename, "btnRename", "Rename");
    for (QWidget* Column : {laReplaceOne, laSkipOne, laResumeOne, laRenameOne})
        One->addWidget(Column);
    One->addStretch(1);
    Middle->addWidget(laButtonsOne);
    laButtonsAll = new QWidget(this);
    laButtonsAll->setObjectName("laButtonsAll");
    auto* All = new QHBoxLayout(laButtonsAll);
    All->setContentsMargins(0, 0, 0, 0);
    All->setSpacing(0);
    laReplaceAll = NewColumn(laButtonsAll, "laReplaceAll", btnReplaceAll, "btnReplaceAll", "Replace All");
    laSkipAll = NewColumn(laButtonsAll, "laSkipAll", btnSkipAll, "btnSkipAll", "Skip All");
    laResumeAll = NewColumn(laButtonsAll, "laResumeAll", btnResumeAll, "btnResumeAll", "Resume All");
    laRenameAll = NewColumn(laButtonsAll, "laRenameAll", btnRenameAll, "btnRenameAll", "Rename All");
    for (QWidget* Column : {laReplaceAll, laSkipAll, laResumeAll, laRenameAll})
        All->addWidget(Column);
    All->addStretch(1);
    Middle->addWidget(laButtonsAll);
    Middle->addStretch(1);
    Layout->addLayout(Middle, 1);

    auto* Line = new QFrame(this);
    Line->setObjectName("lnButtons");
    Line->setFrameShape(QFrame::HLine);
    Line->setFrameShadow(QFrame::Sunken);
    Layout->addWidget(Line);
    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    auto* Bottom = new QHBoxLayout(laButtons);
    Bottom->setContentsMargins(16, 8, 16, 10);
    Bottom->addStretch(1);
    btnCancel = new QPushButton("Cancel", laButtons);
    btnCancel->setObjectName("btnCancel");
    btnCancel->setAutoDefault(false);
    SetRightAnchored(btnCancel, true);
    Bottom->addWidget(btnCancel);
    Layout->addWidget(laButtons);

    // Enter is Rename, Escape is Skip.
    btnRename->setDefault(true);
    // NewColumn switched this off for each answer button; Rename alone gets it back.
    btnRename->setAutoDefault(true);
    InstallWrongSymbolFilter(edNewFileName);
    // These buttons close the dialog directly with their result. Rename is absent because it has
    // to check the name first and may keep the dialog open.
    const std::pair<QPushButton*, TRenameResult> Answers[] = {
        {btnReplace, rrReplace}, {btnReplaceAll, rrReplaceAll}, {btnSkip, rrSkip},           {btnSkipAll, rrSkipAll},
        {btnResume, rrResume},   {btnResumeAll, rrResumeAll},   {btnRenameAll, rrRenameAll}, {btnCancel, rrCancel}};
    // Result is copied into the closure, since the click comes long after this loop has ended.
    for (const auto& [Button, Result] : Answers)
        connect(Button, &QPushButton::clicked, this, Guarded([this, Result = Result] { Answer(Result); }));
    connect(btnRename, &QPushButton::clicked, this, Guarded([this] { btnRenameOldClick(); }));
}

std::string TfFileExists::NewFileName() const
{
    return TrimText(edNewFileName->text().toStdString());
}

// Fills the form for one question and sizes it. It has to run before the dialog is shown, because
// FormShow selects part of the name set here. The order inside matters too: captions first, then
// the common button width, then the form size derived from it.
void TfFileExists::PrepareInfo(const std::string& AFileName, const std::string& APath,
                               const std::string& ReplaceFileName, bool ShowReplace, bool ShowResume, bool ShowAll,
                               TRenameResult ARenameResult)
{
    // The caller's answer is the starting value, so closing the dialog without pressing a button
    // hands it back unchanged.
    FRenameResult = ARenameResult;
    setWindowTitle(TextOr(Lang::s_FileExists[0], "This file already exists"));
    lblHeading->setText(ToQString(AFileName));
    lblComments->setText(ToQString(FileExistsPathCaption(APath)));
    edNewFileName->setText(ToQString(ReplaceFileName));
    // The whole column is hidden, not just its button; otherwise its margins would still take up
    // room in the row.
    laReplaceOne->setVisible(ShowReplace);
    laReplaceAll->setVisible(ShowReplace);
    laResumeOne->setVisible(ShowResume);
    laResumeAll->setVisible(ShowResume);
    laButtonsAll->setVisible(ShowAll);

    // Each button is paired with its index in Lang::e_Controls and the caption used when that
    // entry is empty.
    const std::pair<QPushButton*, std::pair<int, const char*>> Captions[] = {
        {btnReplace, {5, "Replace"}},  {btnReplaceAll, {6, "Replace All"}}, {btnSkip, {7, "Skip"}},
        {btnSkipAll, {8, "Skip All"}}, {btnRename, {9, "Rename"}},          {btnRenameAll, {10, "Rename All"}},
        {btnResume, {37, "Resume"}},   {btnResumeAll, {38, "Resume All"}},  {btnCancel, {1, "Cancel"}}};
    for (const auto& [Button, Caption] : Captions)
        Button->setText(TextOr(Lang::e_Controls[Caption.first], Caption.second));

    // The answer buttons of the shown columns share the width of the widest caption.
    TControlArray Shown;
    for (QPushButton* Button :
         {btnReplace, btnReplaceAll, btnSkip, btnSkipAll, btnResume, btnResumeAll, btnRename, btnRenameAll})
        Shown.push_back(Button);
    // Needs the final captions, so it must stay after the loop that sets them.
    SetSameWidth(Shown, false, cButtonMargin + 8);
    // Each hidden column takes its width off the form, and the row of for-all buttons its height.
    const int ColumnWidth = btnSkip->width() + 8;
    // Both rows have the same columns, so a flag that is off counts as one hidden column, not two.
    const int Hidden = (ShowReplace ? 0 : 1) + (ShowResume ? 0 : 1);
    // The 40 is the left and right margin of 20 around the rows. With columns of 110, four need
    // 480, so the base stays 536, and hiding Resume leaves 426. With columns of 130 the base grows
    // to 560, and one hidden column leaves 430.
    const int Width = std::max(cClientWidth, 40 + 4 * ColumnWidth) - Hidden * ColumnWidth;
    // The 12 is the spacing of the middle layout, which disappears along with the row. A row 25
    // high thus shortens the dialog by 37, from 344 to 307.
    const int AllHeight = laButtonsAll->sizeHint().height() + 12;
    setFixedSize(Width, ShowAll ? cClientHeight : cClientHeight - AllHeight);

    const std::string Name = AFileName;
    QPixmap Icon;
    if (SystemIcons != nullptr) {
        const int32_t Index = SystemIcons->GetFileIcon(Name, false);
        Icon = SystemIcons->GetBitmap(Index, static_cast<float>(cIconSize));
    }
    // Without SystemIcons the pixmap is null, and the label is simply left empty.
    imgLogo->setPixmap(Icon);
    UpdateCutTextHint(lblHeading, 0);
    UpdateCutTextHint(lblComments, 0);
}

void TfFileExists::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // A spontaneous show comes from the window system, for example after the window was minimized.
    // Skipping it keeps the user's cursor and selection.
    if (!AEvent->spontaneous())
        FormShow();
}

void TfFileExists::FormShow()
{
    Guarded([&] {
        edNewFileName->setFocus();
        // The stem is selected, so that typing keeps the extension.
        const QString Text = edNewFileName->text();
        const qsizetype Dot = Text.lastIndexOf('.');
        // "report.final (2).docx" has its last dot at 16, so the first 16 characters are selected.
        // With no dot (-1), or only a leading one as in ".profile" (0), the whole text is
        // selected.
        edNewFileName->setSelection(0, static_cast<int>(Dot > 0 ? Dot : Text.size()));
    })();
}

void TfFileExists::Answer(TRenameResult AResult)
{
    // The result must be stored before accept(), which ends the exec() that AskFileExists is
    // waiting in.
    FRenameResult = AResult;
    accept();
}

void TfFileExists::btnRenameOldClick()
{
    Guarded([&] {
        const std::string Name = NewFileName();
        // The trimmed name goes back into the edit before the check, so a name of blanks leaves
        // the edit empty behind the warning.
        edNewFileName->setText(ToQString(Name));
        if (!Name.empty()) {
            Answer(rrRename);
            return;
        }
        ShowMessage(Lang::s_FileExists[1], mtWarning, mbOK);
        // Answer was not called on this path, so the dialog stays open and the user can type
        // another name.
        edNewFileName->setFocus();
    })();
}

void AskFileExists(const std::string& AFileName, const std::string& APath, const std::string& ReplaceFileName,
                   bool ShowReplace, bool ShowResume, bool ShowAll, TRenameResult& ARenameResult,
                   std::string& ANewFileName)
{
    Guarded([&] {
        // The form has the main form as its parent, but the unique_ptr deletes it at the end of
        // this block, and Qt then removes it from the parent's children.
        auto Form = std::make_unique<TfFileExists>(GetMainForm());
        GFileExists = Form.get();
        Form->PrepareInfo(AFileName, APath, ReplaceFileName, ShowReplace, ShowResume, ShowAll, ARenameResult);
        Form->setWindowModality(Qt::ApplicationModal);
        Form->exec();
        // What exec() returns is not used: the stored result tells the answers apart. Both outputs
        // are read before the form is destroyed, and an exception before this point leaves them as
        // the caller passed them.
        ARenameResult = Form->RenameResult();
        // Filled for every answer, Skip and Cancel included, so a caller has to look at the result
        // before using the name.
        ANewFileName = Form->NewFileName();
    })();
    GFileExists = nullptr;
}

TfFileExists* FileExistsForm()
{
    return GFileExists;
}
