// The file-exists dialog: when a target name is taken, every writer asks through it whether to
// replace, skip, resume or rename (for this file or for all later clashes), or to stop. The caller
// chooses the answers offered, proposes a free name and keeps the last answer for its run.
#pragma once

#include <QDialog>

#include <cstdint>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

enum TRenameResult : uint8_t
{
    rrReplace,
    rrReplaceAll,
    rrSkip,
    rrSkipAll,
    rrResume,
    rrResumeAll,
    rrRename,
    rrRenameAll,
    rrCancel
};

class TfFileExists : public QDialog
{
    Q_OBJECT

public:
    static constexpr int cClientWidth = 536;
    static constexpr int cClientHeight = 344;

    explicit TfFileExists(QWidget* AOwner = nullptr);

    QWidget* pnTop;
    QLabel* imgLogo;
    QLabel* lblHeading;
    QLabel* lblComments;
    QLineEdit* edNewFileName;
    QWidget* laButtonsOne;
    QWidget* laReplaceOne;
    QWidget* laSkipOne;
    QWidget* laResumeOne;
    QWidget* laRenameOne;
    QWidget* laButtonsAll;
    QWidget* laReplaceAll;
    QWidget* laSkipAll;
    QWidget* laResumeAll;
    QWidget* laRenameAll;
    QWidget* laButtons;
    QPushButton* btnReplace;
    QPushButton* btnSkip;
    QPushButton* btnResume;
    QPushButton* btnRename;
    QPushButton* btnReplaceAll;
    QPushButton* btnSkipAll;
    QPushButton* btnResumeAll;
    QPushButton* btnRenameAll;
    QPushButton* btnCancel;

    void PrepareInfo(const std::string& AFileName, const std::string& APath, const std::string& ReplaceFileName,
                     bool ShowReplace, bool ShowResume, bool ShowAll, TRenameResult ARenameResult);
    TRenameResult RenameResult() const { return FRenameResult; }
    // The trimmed text of the name edit.
    std::string NewFileName() const;

    void FormShow();
    void btnRenameOldClick();

protected:
    void showEvent(QShowEvent* AEvent) override;

private:
    void Answer(TRenameResult AResult);

    TRenameResult FRenameResult = rrSkip;
};

// Asks what to do about a name that is taken: AFileName the name, APath the folder shown below it,
// ReplaceFileName the proposal; the Show flags choose the answers offered. ARenameResult comes in
// as the caller's remembered answer and goes out as the user's (unchanged when the dialog was
// closed by its close box or failed); ANewFileName is the trimmed name of the edit.
void AskFileExists(const std::string& AFileName, const std::string& APath, const std::string& ReplaceFileName,
                   bool ShowReplace, bool ShowResume, bool ShowAll, TRenameResult& ARenameResult,
                   std::string& ANewFileName);
// The open dialog, null when none.
TfFileExists* FileExistsForm();
// A folder as the dialog shows it: without its trailing delimiter, unless it is a root.
std::string FileExistsPathCaption(const std::string& APath);
