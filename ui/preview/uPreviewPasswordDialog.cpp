/*
 * Asks for a password in a modal dialog of fixed size and returns the typed text to the waiting
 * caller. ShowPreviewPasswordDialog builds the dialog, publishes it in OpenDialog for the time it
 * runs, and copies the text out before the dialog is destroyed. The OK button follows the field:
 * it is enabled while there is text in it.
 */
#include "uPreviewPasswordDialog.h"

#include "e_uLanguage.h"
#include "uInterfaceFunc.h"
#include "uPreviewEngine.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <memory>

namespace {

// A QPointer turns null by itself when the dialog is destroyed, so it cannot dangle between the
// end of the dialog and the reset in ShowPreviewPasswordDialog.
QPointer<TfPreviewPasswordDialog> OpenDialog;

} // namespace

TfPreviewPasswordDialog::TfPreviewPasswordDialog(QWidget* AParent) : QDialog(AParent)
{
    setWindowTitle(QStringLiteral("File is password protected"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(300, 172);
    lblCaption = new QLabel(QStringLiteral("Please enter the password to open the file:"), this);
    lblCaption->setGeometry(12, 12, 236, 32);
    lblCaption->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    lblCaption->setTextFormat(Qt::PlainText);
    edPassword = new QLineEdit(this);
    edPassword->setGeometry(12, 60, 276, 22);
    edPassword->setEchoMode(QLineEdit::Password);
    auto* Line = new QFrame(this);
    // The line lies 46 above the bottom edge, at 126. The buttons start 12 below it, at 138, and
    // with their height of 24 end at 162, 10 above the edge.
    Line->setGeometry(12, 172 - 46, 276, 1);
    Line->setStyleSheet(QStringLiteral("background: #C3CAD5;"));
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setGeometry(120, 172 - 46 + 12, 80, 24);
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setGeometry(208, 172 - 46 + 12, 80, 24);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(edPassword, &QLineEdit::textChanged, this, Guarded([this] { edPasswordChangeTracking(); }));
    // FormCreate
    btnOk->setEnabled(false);
    ChangeLanguage();
}

std::string TfPreviewPasswordDialog::Password() const
{
    // toStdString gives the text as UTF-8.
    return edPassword->text().toStdString();
}

void TfPreviewPasswordDialog::ChangeLanguage()
{
    setWindowTitle(LanguageText(Lang::s_PreviewMain, 35, windowTitle()));
    lblCaption->setText(LanguageText(Lang::s_PreviewMain, 36, lblCaption->text()));
    btnOk->setText(LanguageText(Lang::e_Controls, 0, btnOk->text()));
    btnCancel->setText(LanguageText(Lang::e_Controls, 1, btnCancel->text()));
}

void TfPreviewPasswordDialog::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    edPassword->setFocus();
}

void TfPreviewPasswordDialog::edPasswordChangeTracking()
{
    btnOk->setEnabled(!edPassword->text().isEmpty());
}

bool ShowPreviewPasswordDialog(std::string& APassword)
{
    // exec runs an event loop of its own, so another request can come in while the dialog is up.
    // It is turned away instead of stacking a second dialog on the first.
    if (OpenDialog != nullptr)
        return false;
    bool Result = false;
    Guarded([&] {
        auto Dialog = std::make_unique<TfPreviewPasswordDialog>(QApplication::activeWindow());
        OpenDialog = Dialog.get();
        // An empty text can never be confirmed, also not by Enter.
        if (Dialog->exec() == QDialog::Accepted && !Dialog->Edit()->text().isEmpty()) {
            Result = true;
            APassword = Dialog->Password();
        }
    })();
    OpenDialog = nullptr;
    return Result;
}

TfPreviewPasswordDialog* PreviewPasswordDialog()
{
    return OpenDialog;
}
