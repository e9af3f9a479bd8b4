// The end of a recovery: what the run did (files written whole, written with unreadable parts,
// failed, skipped, not written because the user stopped it, and an error that ended the run), and
// the finish page that shows it, with the box that closes the wizard next time and, after a full
// success, the buttons that share a recommendation of the program.
#pragma once

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// One file or entry that was not recovered whole, and why.
struct TRecoveryFailure
{
    std::string Name;
    std::string Reason;
};

struct TRecoveryOutcome
{
    int64_t Written = 0;
    // Written to their full size, with data that could not be read given as zeros.
    int64_t Partial = 0;
    int64_t Failed = 0;
    int64_t Skipped = 0;
    // Not written (or removed again when cut short) because the run was stopped.
    int64_t Cancelled = 0;
    bool Stopped = false;
    // What ended the whole run (the archive could not be written), empty when nothing did.
    std::string Error;
    std::vector<TRecoveryFailure> Failures;

    // Nothing failed, nothing is incomplete and the run was not stopped.
    bool FullSuccess() const { return !Stopped && Failed == 0 && Partial == 0 && Error.empty(); }
    void AddFailure(const std::string& AName, const std::string& AReason);
};

// The text of a system error number for the finish page.
std::string ErrorCaption(int32_t AErrorCode);

class TfrmFinish : public QWidget
{
    Q_OBJECT

public:
    static constexpr int cShareButtonWidth = 63;
    static constexpr int cShareButtonHeight = 70;
    static constexpr int cShareButtonGap = 16;

    explicit TfrmFinish(QWidget* AOwner = nullptr);

    // VCentered: the content centred in the page, else at its bottom; the auto-close box shown,
    // or else the open-folder box when asked.
    void PrepareInfo(bool VCentered, bool ShowAutoClose, bool ShowOpenFolder);
    // What the run did; the recommendation shows only after a full success.
    void SetOutcome(const TRecoveryOutcome& AOutcome);

    void cbAutoCloseChange();
    void cbOpenFolderChange();
    void pnMainResized();
    // The share button's address ("https://...").
    static std::string ShareAddress(int32_t AButton);
    // Where the first of n share buttons starts in a layout of a width.
    static int ShareButtonsLeft(int AWidth, int ACount);

    QWidget* laButtons;
    QCheckBox* cbOpenFolder;
    QCheckBox* cbAutoClose;
    QWidget* pnMain;
    QWidget* laCenter;
    QLabel* imgMain;
    QLabel* lblMain;
    QWidget* laSocialButtons;
    std::vector<QPushButton*> FButtons;
    QWidget* laOutcome;
    QLabel* lblOutcome;
    QLabel* lblCounts;
    QPlainTextEdit* meFailures;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void PlaceShareButtons();

    bool FVCentered = false;
    bool FSuccess = true;
};

// The program's open-folder flag of the finish page (on at start, not stored).
extern bool FinishOpenFolder;
