// The rename dialog: asked by the name correction of every recovery target when a recovered
// file's or folder's name holds a character that names may not contain. It shows the old name,
// takes a new one (those characters cannot be typed) and can switch on their replacement for all
// later names. Answers 1 (rename), 7 (skip) or 13 (skip all).
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TfRename : public QDialog
{
    Q_OBJECT

public:
    explicit TfRename(QWidget* AOwner = nullptr);
    ~TfRename() override;

    QLabel* lblOldFileName;
    QLineEdit* edOldFileName;
    QLabel* lblNewFileName;
    QLineEdit* edNewFileName;
    QCheckBox* cbReplaceSymbols;
    QLineEdit* edUnknownSymbols;
    QWidget* laButtons;
    QPushButton* btnSkip;
    QPushButton* btnSkipAll;
    QPushButton* btnRename;

    bool IsFolder() const { return FIsFolder; }
    void SetIsFolder(bool AValue) { FIsFolder = AValue; }
    const std::string& OldFileName() const { return FOldFileName; }
    void SetOldFileName(const std::string& AValue) { FOldFileName = AValue; }
    std::string NewFileName() const;

    void FormShow();
    void btnRenameClick();
    void cbReplaceSymbolsChange();

protected:
    void showEvent(QShowEvent* AEvent) override;
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void ChangeLanguage();
    void AlignButtons();
    void ApplySettings(bool ToForm);
    void SelectWrongSymbol();
    void UpdateRenameEnabled();

    bool FIsFolder = false;
    std::string FOldFileName;
};

// Shows the dialog for the name (changed by the call to the dialog's new name) and returns its
// modal result: 1 rename, 7 skip (also for the close box), 13 skip all; 7 at once while a rename
// dialog is open.
int32_t ShowRename(bool AIsFolder, std::string& AFileName);
// The open dialog, null when none.
TfRename* RenameForm();

// Swallows every typed character of a name edit that names may not contain.
void InstallWrongSymbolFilter(QLineEdit* AEdit);
