// The dialog that asks for the password of a protected file the preview shows.
#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

class TfPreviewPasswordDialog : public QDialog
{
    Q_OBJECT

public:
    explicit TfPreviewPasswordDialog(QWidget* AParent = nullptr);

    // The text as typed, blanks included.
    std::string Password() const;
    void ChangeLanguage();

    QLineEdit* Edit() const { return edPassword; }
    QPushButton* OkButton() const { return btnOk; }
    QPushButton* CancelButton() const { return btnCancel; }

protected:
    void showEvent(QShowEvent* AEvent) override;

private:
    void edPasswordChangeTracking();

    QLabel* lblCaption = nullptr;
    QLineEdit* edPassword = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
};

// Shows the dialog modally: True with APassword set to the typed text after OK; False, APassword
// untouched, otherwise and while a dialog is already open.
bool ShowPreviewPasswordDialog(std::string& APassword);
// The open dialog, nullptr when none.
TfPreviewPasswordDialog* PreviewPasswordDialog();
