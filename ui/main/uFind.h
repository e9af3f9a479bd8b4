// The find-file dialog and what a search needs of it: the criteria its Find sets and the test of a
// found file against them, with the program's own file-mask matcher, the recent search texts, and
// the walk through the folders of the found-file list that the main window's search runs.
#pragma once

#include "e_uTypes.h"
#include "uServices.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDate;
class QDateEdit;
class QFrame;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class TFileCompaction;

enum TSizeType : uint8_t
{
    stSmall,
    stNotBig,
    stBig,
    stSpecify
};

enum TDateType : uint8_t
{
    dtLastWeek,
    dtLastMonth,
    dtLastYear,
    dtSpecify
};

// The criteria of the search that runs or ran last.
struct TFilledData
{
    std::string Text;
    std::string UpperText;
    bool CaseSensitive = false;
    // The name must equal the text.
    bool WholeWords = false;
    // The advanced part of the dialog was open: only then do the criteria below apply.
    bool Advanced = false;
    bool Hidden = true;
    bool System = true;
    bool Size = false;
    TSizeType SizeType = stSmall;
    // 0 at least, 1 at most SizeValue KB.
    int32_t SizeSpecify = 0;
    int32_t SizeValue = 0;
    bool Date = false;
    // The time stamp compared: 0 created, 1 modified, else accessed.
    int32_t DateCreated = 0;
    TDateType DateType = dtLastWeek;
    // Both days count (local day numbers).
    TDateTime DateFrom = 0;
    TDateTime DateTo = 0;
};

// A search text is cut to this many characters.
constexpr int32_t cMaxFindTextLength = 1024;

// The active criteria. Setting them prepares the text's tests once for every file tested after.
const TFilledData& FilledData();
void SetFilledData(const TFilledData& AData);
// The text of the active criteria.
std::string GetFindText();
// True when the found file matches the active criteria; never for the signature-search and the
// lost-and-found folders themselves; False after an error.
bool MatchesFindCriteria(const TFileInfo& AFileInfo);

// "Now" of the date criteria, as a local day number with the time as its fraction: the system's
// clock unless a test sets its own (empty: the system's again).
void SetFindClock(std::function<TDateTime()> AClock);
TDateTime FindNow();

// A file mask: * any run of characters, ? one character, [set] one character of the set, with !
// or ^ first for one not in it, and ranges such as a-z; a [ without its ] is an ordinary
// character. A name is tested in time linear in its length for a given mask (no backtracking),
// whatever the mask holds. Texts are code points; folding is the caller's.
class TFindMask
{
public:
    // AWildcards False: a name matches when it contains the text, every character standing for
    // itself.
    void Compile(const std::u32string& APattern, bool AWildcards);
    bool Matches(const char32_t* AName, size_t ALength) const;
    // The characters of names read by the tests since the mask was compiled.
    int64_t Steps() const { return FSteps; }

private:
    enum TItemKind : uint8_t
    {
        ikChar,
        ikAny,
        ikSet
    };
    struct TItem
    {
        TItemKind Kind = ikChar;
        char32_t Char = 0;
        // ikSet: its entry in FSets.
        uint32_t Set = 0;
    };
    struct TSet
    {
        bool Negated = false;
        // Inclusive ranges; a single character is a range of one.
        std::vector<std::pair<char32_t, char32_t>> Ranges;
    };
    // A run of items between two stars, with the bit masks of its shift-and search: for each
    // ASCII character the positions that take it, and the positions of ? and of the sets.
    struct TSegment
    {
        std::vector<TItem> Items;
        size_t Words = 0;
        std::vector<uint64_t> Ascii;
        std::vector<uint64_t> AnyMask;
    };

    bool Accepts(const TItem& AItem, char32_t AChar) const;
    bool MatchesAt(const TSegment& ASegment, const char32_t* AName) const;
    // The first place at or after AFrom where the segment ends before ALimit: the index after its
    // last character, or 0 when there is none.
    size_t Find(const TSegment& ASegment, const char32_t* AName, size_t AFrom, size_t ALimit) const;
    void CharMask(const TSegment& ASegment, char32_t AChar, uint64_t* AMask) const;
    void Prepare(TSegment& ASegment) const;

    // The items split at the stars: the first is anchored at the start, the last at the end; with
    // no star the one segment must match the whole name.
    std::vector<TSegment> FSegments;
    std::vector<TSet> FSets;
    mutable int64_t FSteps = 0;
};

// The name as code points for the tests: invalid UTF-8 gives U+FFFD; with AFold each code point
// is case folded as QString::toCaseFolded folds it.
void DecodeFindName(const std::string& AName, bool AFold, std::u32string& AResult);
// The mask test as MatchesFindCriteria makes it: with ACaseSensitive exact, else after folding
// both sides. ASteps, when given, gets the characters of the name that the test read.
bool MatchesFindMask(const std::string& AMask, const std::string& AName, bool ACaseSensitive,
                     int64_t* ASteps = nullptr);

// The search texts of this run of the program, newest first, at most 12, no two equal; they are
// not stored.
constexpr int32_t cMaxRecentFindTexts = 12;
std::vector<std::string>& RecentFindTexts();

// The walk of a search through the found-file list: the work list holds the file indexes still to
// test (the start folders' contents first, each folder's contents appended after it is tested),
// and a bit per entry of the found-file list tells the ones already tested, so that an entry
// reached twice (a folder that contains itself on a damaged disk) is tested once.
class TFindWalk
{
public:
    // The check of a cancel, every this many entries.
    static constexpr int64_t cCheckInterval = 100;

    explicit TFindWalk(TDriveModelService& AModel);

    // The start: the contents of the start folders.
    void Start(std::vector<int64_t> AWork);
    // Tests the entries in turn: a match is appended to AHits and the engine refreshes its icon; a
    // folder's contents go to the end of the work list, and APump runs. After the first entry and
    // every cCheckInterval-th after it, ACheck gets the number of hits and ends the walk by
    // answering False. Either may change the found-file list (FilesCompacted then follows).
    void Run(std::vector<int32_t>& AHits, const std::function<bool(int64_t AHitCount)>& ACheck,
             const std::function<void()>& APump);
    // The found-file list was compacted: the entries still to test, and the ones tested, follow
    // their files; the entries of removed files go.
    void FilesCompacted(const TFileCompaction& ACompaction);
    // Appends the folder's contents to AList: nothing for a wrong index or a file.
    static void AppendFolderChildren(TDriveModelService& AModel, int64_t AFileIndex, std::vector<int64_t>& AList);

    // The bytes the work list and the visited set hold.
    int64_t Bytes() const;
    int64_t TestedCount() const { return FTested; }

private:
    // True when the entry was tested before; marks it otherwise.
    bool Visit(int64_t AFileIndex);
    void Append(std::vector<int64_t>&& AChildren);

    TDriveModelService& FModel;
    std::vector<int64_t> FWork;
    size_t FPosition = 0;
    std::vector<uint64_t> FVisited;
    int64_t FTested = 0;
};

// The find-file dialog.
class TfFind : public QDialog
{
    Q_OBJECT

public:
    static constexpr int32_t cClientWidth = 448;
    static constexpr int32_t cSimpleHeight = 164;
    static constexpr int32_t cAdvancedHeight = 298;

    explicit TfFind(QWidget* AOwner = nullptr);
    ~TfFind() override;

    QLabel* lblText;
    QComboBox* cmeText;
    QCheckBox* cbCaseSensitive;
    QCheckBox* cbWholeWords;
    QPushButton* btnFind;
    QPushButton* btnCancel;
    QPushButton* btnAdvanced;
    QPushButton* btnHelp;
    QAction* actHelp;
    QWidget* laAdvanced;
    QFrame* lnAdvanced;
    QFrame* pnProperties;
    QCheckBox* cbHidden;
    QCheckBox* cbSystem;
    QFrame* pnSize;
    QCheckBox* cbSize;
    QButtonGroup* FindSize;
    QRadioButton* rbtnSmall;
    QRadioButton* rbtnNotBig;
    QRadioButton* rbtnBig;
    QRadioButton* rbtnSpecifySize;
    QComboBox* cmbAtLeast;
    QSpinBox* sbSize;
    QFrame* pnDate;
    QCheckBox* cbDate;
    QComboBox* cmbCreated;
    QButtonGroup* FindDate;
    QRadioButton* rbtnLastWeek;
    QRadioButton* rbtnLastMonth;
    QRadioButton* rbtnLastYear;
    QRadioButton* rbtnSpecifyDate;
    QLabel* lblFrom;
    QDateEdit* deFrom;
    QLabel* lblTo;
    QDateEdit* deTo;

    // The caption names the place searched.
    void SetSearchLocation(const std::string& ALocation);
    // AToForm True: the controls from the "Find" settings and the recent texts; False: the
    // settings from the controls.
    void ApplySettings(bool AToForm);
    void SetAdvanced(bool AValue);
    bool Advanced() const;
    void ChangeLanguage();
    // Find: the trimmed text goes back into the box, the settings, the recent texts and the active
    // criteria are set, and the dialog closes with OK.
    void btnFindClick();
    void AddRecentText(const std::string& AText);
    void SetSearchParams();
    // Where F1 and Help go (OpenHelp unless a test replaces it).
    std::function<void(const std::string& ATopic)> OnOpenHelp;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;

private:
    void UpdateEnabled();
    void FitButtons();
};

// Opens the dialog modally for the place searched: 1 after Find, 2 for Cancel, and 2 at once while
// the dialog is open already (and after an error).
int32_t ShowFindFile(const std::string& ALocation);
// True while the dialog is shown.
bool IsFindFileShowing();
// The day number of a date edit's date, and back.
TDateTime FindDateToDateTime(const QDate& ADate);
