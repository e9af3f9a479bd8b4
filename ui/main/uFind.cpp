// The find-file dialog, the criteria of a search and the walk of a search.
#include "uFind.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace {

// The size presets in bytes.
constexpr int64_t cSmallLimit = 102400;
// The limits are compared inclusively in MatchesFindCriteria: a file of exactly 102400 bytes
// passes both the small and the not-big preset, while one of 5000000 bytes lies between this limit
// and cBigLimit and passes none of the three.
constexpr int64_t cNotBigLimit = 1048576;
constexpr int64_t cBigLimit = 1073741824;
// The date windows in milliseconds: a week, a month of 30.4375 days, a year of 365.25 days.
constexpr int64_t cMillisecondsPerDay = 86400000;
constexpr int64_t cWeekMilliseconds = 7 * cMillisecondsPerDay;
// 30.4375 * 86400000 = 2629800000, which is above the 32-bit maximum of 2147483647, so the windows
// have to stay 64-bit.
constexpr int64_t cMonthMilliseconds = 2629800000;
constexpr int64_t cYearMilliseconds = 31557600000;

// The length is passed along, so a zero byte inside the text does not cut it short.
QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

std::string ToStdString(const QString& AText)
{
    return AText.toUtf8().toStdString();
}

// A text of the language tables, or the design text when the entry is empty.
QString LangText(const std::string& AEntry, const char* ADefault)
{
    return AEntry.empty() ? QString::fromUtf8(ADefault) : ToQString(AEntry);
}

// Folds one code point to one code point, so a folded name keeps its number of characters. ASCII
// is handled without a table lookup: 'A' (65) becomes 'a' (97). Pattern and name must both pass
// through the same folding, or equal letters would compare as different.
char32_t FoldChar(char32_t AChar)
{
    if (AChar < 0x80)
        return AChar >= 'A' && AChar <= 'Z' ? AChar + 32 : AChar;
    return QChar::toCaseFolded(AChar);
}

// The prepared tests of the active text: the containment as a literal mask between two stars, the
// file mask, and the text itself for the whole-word test, all folded unless case counts.
struct TPrepared
{
    std::u32string Text;
    TFindMask Contains;
    TFindMask Mask;
};

// The one set of criteria shared by the dialog and the walk, created at the first call. Change it
// through SetFilledData, because the tests in Prepared() are derived from it.
TFilledData& ActiveData()
{
    static TFilledData Data;
    return Data;
}

// Starts out in the state that an empty text gives: Contains accepts every name, Mask only the
// empty one. The masks are compiled here because an uncompiled TFindMask has no promise of a
// usable segment list.
TPrepared& Prepared()
{
    static TPrepared Result = [] {
        TPrepared Empty;
        Empty.Contains.Compile(U"", false);
        Empty.Mask.Compile(U"", true);
        return Empty;
    }();
    return Result;
}

// Holds the replacement for the system clock; while it is empty, FindNow reads the real time.
std::function<TDateTime()>& FindClock()
{
    static std::function<TDateTime()> Clock;
    return Clock;
}

// The first cMaxFindTextLength code points of a UTF-8 text.
std::string CapFindText(const std::string& AText)
{
    size_t Points = 0;
    for (size_t I = 0; I < AText.size(); ++I) {
        // Bytes of the form 10xxxxxx continue a code point and are not counted, so the cut below
        // falls in front of a lead byte and never splits a character.
        if ((static_cast<uint8_t>(AText[I]) & 0xC0) == 0x80)
            continue;
        // Reached only when one more code point begins after the limit, so a text of exactly
        // cMaxFindTextLength code points is returned whole.
        if (Points == size_t(cMaxFindTextLength))
            return AText.substr(0, I);
        ++Points;
    }
    return AText;
}

// A QPointer turns null by itself when the dialog is destroyed, so it never points to a dialog
// that is gone.
QPointer<TfFind> OpenFind;

} // namespace

// ---------------------------------------------------------------------------------------------
// Names and masks
// ---------------------------------------------------------------------------------------------

void DecodeFindName(const std::string& AName, bool AFold, std::u32string& AResult)
{
    // The caller's buffer is cleared, not replaced, so a caller that passes the same string again
    // and again can reuse its storage.
    AResult.clear();
    const auto* Bytes = reinterpret_cast<const uint8_t*>(AName.data());
    const size_t Size = AName.size();
    size_t I = 0;
    while (I < Size) {
        const uint8_t Lead = Bytes[I];
        if (Lead < 0x80) {
            AResult.push_back(AFold && Lead >= 'A' && Lead <= 'Z' ? char32_t(Lead + 32) : char32_t(Lead));
            ++I;
            continue;
        }
        size_t Length = 0;
        char32_t Point = 0;
        // The smallest code point that needs this many bytes. It serves to reject overlong forms:
        // C0 80 decodes to 0, which is below 0x80.
        char32_t Least = 0;
        // The lead byte gives the length and the top bits, and each following byte adds six more.
        // For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
        if ((Lead & 0xE0) == 0xC0) {
            Length = 2;
            Point = Lead & 0x1F;
            Least = 0x80;
        } else if ((Lead & 0xF0) == 0xE0) {
            Length = 3;
            Point = Lead & 0x0F;
            Least = 0x800;
        } else if ((Lead & 0xF8) == 0xF0) {
            Length = 4;
            Point = Lead & 0x07;
            Least = 0x10000;
        }
        // Length is still 0 for a stray continuation byte or a lead of F8 and above; a sequence
        // cut off by the end of the name fails the second test, which also keeps the loop below
        // inside the buffer.
        bool Valid = Length != 0 && I + Length <= Size;
        for (size_t J = 1; Valid && J < Length; ++J) {
            if ((Bytes[I + J] & 0xC0) != 0x80)
                Valid = false;
            else
                Point = (Point << 6) | (Bytes[I + J] & 0x3F);
        }
        // Overlong forms, values beyond Unicode and UTF-16 surrogates are refused even though
        // their bits are well formed.
        if (Valid && (Point < Least || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF)))
            Valid = false;
        if (!Valid) {
            // Only the one bad byte is replaced and skipped, so decoding picks up again at the
            // next byte and any input gives a result. A name ending in the cut sequence E2 82
            // gives two U+FFFD.
            AResult.push_back(0xFFFD);
            ++I;
            continue;
        }
        AResult.push_back(AFold ? FoldChar(Point) : Point);
        I += Length;
    }
}

// Splits the pattern at its stars into segments of fixed length. Without a star there is one
// segment; "*.tx?" gives an empty one and ".tx?". The first and last segment are tied to the ends
// of the name, and those between them float. Case is not handled here: the pattern must arrive
// folded if the names will be folded.
void TFindMask::Compile(const std::u32string& APattern, bool AWildcards)
{
    FSegments.assign(1, TSegment());
    FSets.clear();
    FSteps = 0;
    // An empty text gets two empty segments, the same as a lone star, and so accepts every name. A
    // third, empty segment in the middle must not arise, because Find needs at least one item.
    if (!AWildcards) {
        // The text anywhere in the name: one segment between two stars.
        FSegments.assign(APattern.empty() ? 2 : 3, TSegment());
        // Every character is taken literally here, so a typed *, ? or [ is looked for as itself.
        for (const char32_t Char : APattern)
            FSegments[1].Items.push_back(TItem{ikChar, Char, 0});
        for (TSegment& Segment : FSegments)
            Prepare(Segment);
        return;
    }
    const size_t Size = APattern.size();
    for (size_t I = 0; I < Size; ++I) {
        const char32_t Char = APattern[I];
        TItem Item;
        Item.Char = Char;
        // Collapsing a run also guarantees that each segment between two stars holds at least one
        // item, which Find depends on. "a**b" gives the segments "a" and "b" with nothing between
        // them.
        if (Char == U'*') {
            // A run of stars is one star.
            if (I == 0 || APattern[I - 1] != U'*')
                FSegments.emplace_back();
            continue;
        }
        if (Char == U'?') {
            Item.Kind = ikAny;
        } else if (Char == U'[') {
            // The set is built aside and used only if its closing ] is found. Otherwise the item
            // keeps the bracket as its character, and what follows is read as separate items.
            size_t J = I + 1;
            TSet Set;
            if (J < Size && (APattern[J] == U'!' || APattern[J] == U'^')) {
                Set.Negated = true;
                ++J;
            }
            // In "[]a]" the set holds ] and a. In "[!]" the ] counts as the first character, no
            // closing one follows, and the pattern is not a set.
            const size_t First = J;
            // A ] first in the set is one of its characters.
            size_t Close = First < Size && APattern[First] == U']' ? First + 1 : First;
            while (Close < Size && APattern[Close] != U']')
                ++Close;
            if (Close < Size) {
                for (size_t K = First; K < Close;) {
                    // A range needs a character on both sides of the dash before the closing ].
                    // "[a-z]" is one range, while "[a-]" holds a and the dash itself. A reversed
                    // range such as "[z-a]" is stored as written and contains nothing.
                    if (K + 2 < Close && APattern[K + 1] == U'-') {
                        Set.Ranges.emplace_back(APattern[K], APattern[K + 2]);
                        K += 3;
                    } else {
                        Set.Ranges.emplace_back(APattern[K], APattern[K]);
                        ++K;
                    }
                }
                Item.Kind = ikSet;
                // The item refers to its set by index, which stays valid while FSets grows.
                Item.Set = static_cast<uint32_t>(FSets.size());
                FSets.push_back(std::move(Set));
                // Continues at the closing ], which the loop's increment then steps over.
                I = Close;
            }
        }
        FSegments.back().Items.push_back(Item);
    }
    // The tables are sized by the number of items and filled through FSets, so they are built only
    // once the whole pattern has been read.
    for (TSegment& Segment : FSegments)
        Prepare(Segment);
}

// The single definition of what an item accepts. Prepare, CharMask and MatchesAt all go through
// it, so the tables and the direct comparison cannot disagree.
bool TFindMask::Accepts(const TItem& AItem, char32_t AChar) const
{
    switch (AItem.Kind) {
    case ikChar:
        return AItem.Char == AChar;
    case ikAny:
        return true;
    case ikSet: {
        const TSet& Set = FSets[AItem.Set];
        bool In = false;
        for (const auto& [Low, High] : Set.Ranges)
            if (AChar >= Low && AChar <= High) {
                In = true;
                break;
            }
        // A negated set turns the result around: for "[!a-c]" the character b is in the range, and
        // true != true gives false.
        return In != Set.Negated;
    }
    }
    return false;
}

// Precomputes for each ASCII character which items accept it. Row Char of the Ascii table has
// Words words, and bit J % 64 of word J / 64 stands for item J. Find can then fetch the answers
// for all items at once.
void TFindMask::Prepare(TSegment& ASegment) const
{
    const size_t Length = ASegment.Items.size();
    // Rounds up to whole words: 64 items need one word, 65 need two, and an empty segment none.
    ASegment.Words = (Length + 63) / 64;
    ASegment.Ascii.assign(128 * ASegment.Words, 0);
    ASegment.AnyMask.assign(ASegment.Words, 0);
    for (size_t J = 0; J < Length; ++J) {
        const TItem& Item = ASegment.Items[J];
        const uint64_t Bit = uint64_t(1) << (J % 64);
        // AnyMask is the starting point for characters outside the table, since ? accepts those
        // too.
        if (Item.Kind == ikAny)
            ASegment.AnyMask[J / 64] |= Bit;
        for (char32_t Char = 0; Char < 128; ++Char)
            if (Accepts(Item, Char))
                ASegment.Ascii[Char * ASegment.Words + J / 64] |= Bit;
    }
}

// Writes the items that accept AChar as a bit mask. AMask must have room for ASegment.Words words,
// all of which are overwritten.
void TFindMask::CharMask(const TSegment& ASegment, char32_t AChar, uint64_t* AMask) const
{
    if (AChar < 128) {
        std::copy_n(ASegment.Ascii.begin() + static_cast<std::ptrdiff_t>(AChar * ASegment.Words), ASegment.Words,
                    AMask);
        return;
    }
    std::copy(ASegment.AnyMask.begin(), ASegment.AnyMask.end(), AMask);
    // Beyond ASCII there is no table, so each character and set item is asked in turn; the ? items
    // are already in the copied mask.
    for (size_t J = 0; J < ASegment.Items.size(); ++J) {
        const TItem& Item = ASegment.Items[J];
        if (Item.Kind != ikAny && Accepts(Item, AChar))
            AMask[J / 64] |= uint64_t(1) << (J % 64);
    }
}

// Compares the segment at one fixed place. The caller must make sure that at least as many
// characters as the segment has items can be read from AName.
bool TFindMask::MatchesAt(const TSegment& ASegment, const char32_t* AName) const
{
    for (size_t J = 0; J < ASegment.Items.size(); ++J) {
        // The count goes up even though the method is const, and it adds up over all matches until
        // Compile sets it back to 0.
        ++FSteps;
        if (!Accepts(ASegment.Items[J], AName[J]))
            return false;
    }
    return true;
}

// Looks for the segment within AFrom to ALimit and returns the position just after its first
// occurrence, or 0 if there is none. Zero is free for that because the segment is not empty, so a
// real end is at least 1. The segment must have at least one item, since Length - 1 is used below.
size_t TFindMask::Find(const TSegment& ASegment, const char32_t* AName, size_t AFrom, size_t ALimit) const
{
    // Shift-and: bit J of the state is set while the last J + 1 characters read match the first
    // J + 1 items, so every character is read once whatever the segment holds.
    const size_t Length = ASegment.Items.size();
    const size_t Words = ASegment.Words;
    // The bit of the last item within the last word: with 70 items it is bit 69 % 64 = 5 of the
    // second word. When it is set, the whole segment has been matched.
    const uint64_t Last = uint64_t(1) << ((Length - 1) % 64);
    // Up to 64 items fit in one word, and this path needs no allocation. For "ab" in "aab" the
    // state goes 1, 1, 2; the last value equals Last, so the result is 3.
    if (Words == 1) {
        uint64_t State = 0;
        for (size_t I = AFrom; I < ALimit; ++I) {
            ++FSteps;
            uint64_t Mask;
            CharMask(ASegment, AName[I], &Mask);
            State = ((State << 1) | 1) & Mask;
            if (State & Last)
                return I + 1;
        }
        return 0;
    }
    std::vector<uint64_t> State(Words, 0);
    std::vector<uint64_t> Mask(Words, 0);
    for (size_t I = AFrom; I < ALimit; ++I) {
        ++FSteps;
        CharMask(ASegment, AName[I], Mask.data());
        // The 1 carried into the first word lets a new match begin at every character, like the |
        // 1 in the short path. After that, the top bit of each word moves into the lowest bit of
        // the next.
        uint64_t Carry = 1;
        for (size_t W = 0; W < Words; ++W) {
            const uint64_t Next = State[W] >> 63;
            State[W] = ((State[W] << 1) | Carry) & Mask[W];
            Carry = Next;
        }
        // The final item always lies in the last word, so only that one is tested.
        if (State[Words - 1] & Last)
            return I + 1;
    }
    return 0;
}

// Fixes both ends of the name first and then places the middle segments from left to right. For
// "a*b*c" on "aXbYc" the ends take a and c, the search for b runs from 1 to 4 and returns 3, and
// the name matches.
bool TFindMask::Matches(const char32_t* AName, size_t ALength) const
{
    // A mask without segments accepts nothing; Compile always leaves at least one.
    if (FSegments.empty())
        return false;
    const TSegment& First = FSegments.front();
    // Without a star the pattern has to cover the name from end to end, so the lengths must be
    // equal. Testing the length first also keeps MatchesAt inside the name.
    if (FSegments.size() == 1)
        return ALength == First.Items.size() && MatchesAt(First, AName);
    const TSegment& Last = FSegments.back();
    // The two ends may not share characters: "ab*ba" needs four and so refuses "aba". The test
    // also keeps the subtraction below from wrapping around.
    if (ALength < First.Items.size() + Last.Items.size())
        return false;
    if (!MatchesAt(First, AName) || !MatchesAt(Last, AName + (ALength - Last.Items.size())))
        return false;
    // The segments between the stars, each at the first place after the one before it: a later
    // place never leaves more room for the rest.
    size_t Position = First.Items.size();
    // The middle segments have to end before the part that the last segment occupies.
    const size_t Limit = ALength - Last.Items.size();
    for (size_t S = 1; S + 1 < FSegments.size(); ++S) {
        const size_t End = Find(FSegments[S], AName, Position, Limit);
        if (End == 0)
            return false;
        Position = End;
    }
    return true;
}

// A one-off test that compiles the mask anew at each call. The walk uses the masks kept in
// Prepared() instead. ASteps may be null, and it stays unwritten if an exception ends the match,
// which counts as no match.
bool MatchesFindMask(const std::string& AMask, const std::string& AName, bool ACaseSensitive, int64_t* ASteps)
{
    try {
        std::u32string Pattern;
        std::u32string Name;
        DecodeFindName(AMask, !ACaseSensitive, Pattern);
        DecodeFindName(AName, !ACaseSensitive, Name);
        TFindMask Mask;
        Mask.Compile(Pattern, true);
        const bool Result = Mask.Matches(Name.data(), Name.size());
        if (ASteps)
            *ASteps = Mask.Steps();
        return Result;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The criteria
// ---------------------------------------------------------------------------------------------

const TFilledData& FilledData()
{
    return ActiveData();
}

// Stores the criteria and rebuilds the prepared tests from them in one go. Any change of the text
// or of the case option has to come through here, or names would be tested against the old masks.
void SetFilledData(const TFilledData& AData)
{
    Guarded([&] {
        TFilledData& Data = ActiveData();
        Data = AData;
        // The cut is made before the tests are built, so GetFindText and the masks speak of the
        // same text.
        Data.Text = CapFindText(AData.Text);
        TPrepared& Tests = Prepared();
        // The text is folded under the same condition as the names in MatchesFindCriteria; the two
        // must change together.
        DecodeFindName(Data.Text, !Data.CaseSensitive, Tests.Text);
        Tests.Contains.Compile(Tests.Text, false);
        Tests.Mask.Compile(Tests.Text, true);
    })();
}

std::string GetFindText()
{
    return ActiveData().Text;
}

// Passing an empty function brings back the system clock.
void SetFindClock(std::function<TDateTime()> AClock)
{
    FindClock() = std::move(AClock);
}

// The time that the date windows are measured from, counted in days. The system time is read in
// milliseconds, turned into seconds with a fraction and then converted to local time.
TDateTime FindNow()
{
    if (const auto& Clock = FindClock())
        return Clock();
    const auto Now = std::chrono::system_clock::now().time_since_epoch();
    const double Seconds = double(std::chrono::duration_cast<std::chrono::milliseconds>(Now).count()) / 1000.0;
    return ToLocalTime(UnixTimeToDateTime(Seconds));
}

// All active criteria must hold, and the first that fails ends the test. The text counts in every
// search; attributes, size and date count only in an advanced one. An exception on the way makes
// the file a non-match, so the walk can go on.
bool MatchesFindCriteria(const TFileInfo& AFileInfo)
try {
    // Entries with these two cluster values are never hits, not even with an empty text that
    // accepts every other name.
    if (AFileInfo.FirstCluster == cDeepAnalyseCluster || AFileInfo.FirstCluster == cLostAndFoundCluster)
        return false;
    const TFilledData& Data = ActiveData();
    if (!Data.Text.empty()) {
        const TPrepared& Tests = Prepared();
        // Static so that its storage is reused from file to file. It is shared by all calls, so
        // two of them must not run at the same time.
        static std::u32string Name;
        DecodeFindName(AFileInfo.strName, !Data.CaseSensitive, Name);
        // The whole name has to equal the text: "report" does not find "report.doc", and wildcards
        // have no effect. Otherwise either test is enough: "port" finds "report.doc" as contained
        // text, while "*.doc" finds it as a mask.
        if (Data.WholeWords) {
            if (Name != Tests.Text)
                return false;
        } else if (!Tests.Contains.Matches(Name.data(), Name.size()) && !Tests.Mask.Matches(Name.data(), Name.size())) {
            return false;
        }
    }
    if (!Data.Advanced)
        return true;
    // The two options only let files in or keep them out. With Hidden set, ordinary files still
    // pass; without it, hidden ones are dropped.
    if (AFileInfo.Atributes.blnHidden && !Data.Hidden)
        return false;
    if (AFileInfo.Atributes.blnSystem && !Data.System)
        return false;
    if (Data.Size) {
        // A folder is never a hit while a size is asked for, though the walk still descends into
        // it.
        if (AFileInfo.blnFolder)
            return false;
        const int64_t Size = AFileInfo.aSize;
        // Widened before the multiplication, because the largest value of the spin box, 2147483647
        // KB, does not fit in 32 bits as bytes.
        const int64_t Bytes = int64_t(Data.SizeValue) * 1024;
        switch (Data.SizeType) {
        case stSmall:
            if (Size > cSmallLimit)
                return false;
            break;
        case stNotBig:
            if (Size < cSmallLimit || Size > cNotBigLimit)
                return false;
            break;
        case stBig:
            if (Size < cBigLimit)
                return false;
            break;
        case stSpecify:
            // Index 0 is the lower bound and 1 the upper, and both include the limit itself: with
            // 10 KB, a file of 10240 bytes passes either way. Any other index sets no bound.
            if ((Data.SizeSpecify == 0 && Size < Bytes) || (Data.SizeSpecify == 1 && Size > Bytes))
                return false;
            break;
        }
    }
    if (Data.Date) {
        const TTimeStamp& Stamps = AFileInfo.TimeStamp;
        const TDateTime Stamp = Data.DateCreated == 0   ? Stamps.dtCreated
                                : Data.DateCreated == 1 ? Stamps.dtModified
                                                        : Stamps.dtAccessed;
        // A stamp that is not a number or is infinite cannot be placed on a day, so the file is
        // left out.
        if (!std::isfinite(Stamp))
            return false;
        // The day of the time stamp, at its midnight.
        const double Day = std::floor(Stamp);
        int64_t Window = 0;
        switch (Data.DateType) {
        case dtLastWeek:
            Window = cWeekMilliseconds;
            break;
        case dtLastMonth:
            Window = cMonthMilliseconds;
            break;
        case dtLastYear:
            Window = cYearMilliseconds;
            break;
        case dtSpecify:
            // Whole days are compared and both ends count, so the same date in both fields finds
            // that one day. A start after the end finds nothing. Returning here is possible
            // because the date is the last criterion.
            return std::floor(Data.DateFrom) <= Day && Day <= std::floor(Data.DateTo);
        }
        if (Window > 0) {
            // Measured from now to the midnight that begins the stamp's day. With now at 45000.5,
            // day 44994 is 6.5 days or 561600000 ms away and lies within the week of 604800000;
            // day 44993 is 7.5 days away and does not. The distance has no sign, so stamps in the
            // near future pass as well.
            const double Distance = std::fabs(FindNow() - Day) * double(cMillisecondsPerDay);
            if (!std::isfinite(Distance) || !(std::llround(Distance) < Window))
                return false;
        }
    }
    return true;
} catch (...) {
    return false;
}

// One list for the whole program, newest first, kept in that order by AddRecentText.
std::vector<std::string>& RecentFindTexts()
{
    static std::vector<std::string> Texts;
    return Texts;
}

// ---------------------------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------------------------

TFindWalk::TFindWalk(TDriveModelService& AModel) : FModel(AModel) {}

// Begins a new search from the given indexes and forgets the previous one. The visited set has one
// bit per file, rounded up to whole words: 100 files take two.
void TFindWalk::Start(std::vector<int64_t> AWork)
{
    FWork = std::move(AWork);
    FPosition = 0;
    FTested = 0;
    FVisited.assign(static_cast<size_t>((std::max<int64_t>(FModel.Files().FileCount(), 0) + 63) / 64), 0);
}

void TFindWalk::AppendFolderChildren(TDriveModelService& AModel, int64_t AFileIndex, std::vector<int64_t>& AList)
{
    Guarded([&] {
        TFilesService& Files = AModel.Files();
        // A number the service rejects, or an entry that is not a folder, adds nothing to the
        // list.
        const TFile* File = Files.IsWrongNumber(AFileIndex) ? nullptr : Files.File(AFileIndex);
        if (!File || !File->FileInfo.blnFolder)
            return;
        std::vector<int64_t> Children =
            AModel.Drives().GetParentClusters(File->FileInfo.aDriveNumber, File->FileInfo.FirstCluster);
        // With nothing to keep, the new list is taken over without copying its entries.
        if (AList.empty())
            AList = std::move(Children);
        else
            AList.insert(AList.end(), Children.begin(), Children.end());
    })();
}

// Marks the file and tells whether it was marked before. This keeps a file listed twice from being
// reported twice, and it ends the walk when folders refer back to each other. Negative numbers
// count as seen and are passed over.
bool TFindWalk::Visit(int64_t AFileIndex)
{
    if (AFileIndex < 0)
        return true;
    const size_t Word = static_cast<size_t>(AFileIndex / 64);
    // Grows the set for numbers beyond the file count that Start saw. File 130 needs word 2 and
    // uses its bit 2.
    if (Word >= FVisited.size())
        FVisited.resize(Word + 1, 0);
    const uint64_t Bit = uint64_t(1) << (AFileIndex % 64);
    if (FVisited[Word] & Bit)
        return true;
    FVisited[Word] |= Bit;
    return false;
}

// Puts a folder's contents behind the entries still waiting, so these are tested first.
void TFindWalk::Append(std::vector<int64_t>&& AChildren)
{
    if (AChildren.empty())
        return;
    if (FPosition >= FWork.size()) {
        // Nothing is left to test: the folder's contents become the work list as they are.
        FWork = std::move(AChildren);
        FPosition = 0;
        return;
    }
    // The tested entries are dropped only once they are more than half of the list. Fewer entries
    // are then moved than were tested, so the cost stays in proportion to the work done.
    if (FPosition > FWork.size() / 2) {
        FWork.erase(FWork.begin(), FWork.begin() + static_cast<std::ptrdiff_t>(FPosition));
        FPosition = 0;
    }
    FWork.insert(FWork.end(), AChildren.begin(), AChildren.end());
}

// Tests entries until the list is used up or ACheck returns false. The position, the visited set
// and the list remain in the object, so another call goes on where this one stopped. New hits are
// added behind those already in AHits. Both callbacks may be empty.
void TFindWalk::Run(std::vector<int32_t>& AHits, const std::function<bool(int64_t AHitCount)>& ACheck,
                    const std::function<void()>& APump)
{
    TFilesService& Files = FModel.Files();
    while (FPosition < FWork.size()) {
        // The position moves on before the entry is handled, so what lies from FPosition onwards
        // is exactly what is still to be tested, also while a callback runs.
        const int64_t Index = FWork[FPosition++];
        if (!Visit(Index)) {
            if (const TFile* File = Files.IsWrongNumber(Index) ? nullptr : Files.File(Index)) {
                // Read before the icon is updated, so File is not needed after that call.
                const bool Folder = File->FileInfo.blnFolder;
                // Hits are kept as 32-bit numbers, so a larger index is not reported.
                if (MatchesFindCriteria(File->FileInfo) && Index <= INT32_MAX) {
                    AHits.push_back(static_cast<int32_t>(Index));
                    Files.UpdateIcon(Index);
                }
                // A folder is opened whether or not it is a hit itself, since files inside it may
                // still match.
                if (Folder) {
                    std::vector<int64_t> Children;
                    AppendFolderChildren(FModel, Index, Children);
                    Append(std::move(Children));
                    // Runs after the children are in the work list, so the walk's state is
                    // complete when other code gets its turn.
                    if (APump)
                        APump();
                }
            }
        }
        // True for the first entry and then for every cCheckInterval-th one. Skipped entries count
        // too, so a long run of already visited files cannot hold back the check. FTested is kept
        // between calls, so a continued run keeps the same rhythm.
        const bool Check = FTested % cCheckInterval == 0;
        ++FTested;
        if (Check && ACheck && !ACheck(static_cast<int64_t>(AHits.size())))
            break;
    }
}

// Carries the walk over to the new file numbers after files were removed. Waiting entries and
// visited marks are both translated, and a negative result from Remap drops the entry. Translating
// just one of them would make the walk skip files or test some again.
void TFindWalk::FilesCompacted(const TFileCompaction& ACompaction)
{
    try {
        std::vector<int64_t> Rest;
        Rest.reserve(FWork.size() - std::min(FPosition, FWork.size()));
        for (size_t I = FPosition; I < FWork.size(); ++I)
            if (const int64_t Now = ACompaction.Remap(FWork[I]); Now >= 0)
                Rest.push_back(Now);
        FWork.swap(Rest);
        FPosition = 0;
        // The new set is as large as the old one, which relies on Remap not giving numbers beyond
        // the old range.
        std::vector<uint64_t> Visited(FVisited.size(), 0);
        for (size_t Word = 0; Word < FVisited.size(); ++Word)
            for (uint64_t Bits = FVisited[Word]; Bits != 0; Bits &= Bits - 1) {
                // The lowest set bit gives the old number, and the loop's step clears that bit. In
                // word 2 with bits 1 and 3 set, the files are 129 and then 131.
                const int64_t Old = int64_t(Word * 64) + __builtin_ctzll(Bits);
                if (const int64_t Now = ACompaction.Remap(Old); Now >= 0)
                    Visited[static_cast<size_t>(Now / 64)] |= uint64_t(1) << (Now % 64);
            }
        FVisited.swap(Visited);
    } catch (...) {
        // What cannot be followed is not searched.
        FWork.clear();
        FPosition = 0;
    }
}

// Counts the capacity, not the entries in use, so it gives the memory the walk's two lists hold.
int64_t TFindWalk::Bytes() const
{
    return int64_t(FWork.capacity() * sizeof(int64_t) + FVisited.capacity() * sizeof(uint64_t));
}

// ---------------------------------------------------------------------------------------------
// The dialog
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int32_t cMargin = 16;
constexpr int32_t cTextWidth = 296;
constexpr int32_t cButtonLeft = 336;
constexpr int32_t cButtonWidth = 96;
constexpr int32_t cButtonHeight = 26;
constexpr int32_t cRowHeight = 22;
constexpr int32_t cCheckBoxMargin = 14;
constexpr int32_t cButtonMargin = 8;
constexpr int32_t cGroupTop = 84;
constexpr int32_t cGroupHeight = 206;
constexpr int32_t cGroupWidth = 204;
// The date the date edits start at, every time the dialog opens.
const QDate cStoredDate(2023, 10, 20);
const char* const cHelpTopic = "ad_search.php";

// Creates a control with its object name. The text is set only for types that have a fitting
// setText, which is why combo boxes and spin boxes can be made by the same template. The parent
// given here owns the control.
template <typename T>
T* Make(QWidget* AParent, const char* AName, const char* AText = nullptr)
{
    auto* Control = new T(AParent);
    Control->setObjectName(AName);
    if constexpr (requires { Control->setText(QString()); })
        if (AText)
            Control->setText(QString::fromUtf8(AText));
    return Control;
}

QFrame* MakeGroup(QWidget* AParent, const char* AName, const QRect& ABounds)
{
    auto* Group = new QFrame(AParent);
    Group->setObjectName(AName);
    Group->setFrameShape(QFrame::NoFrame);
    // The rule names the frame by its object name, so the border is not passed on to the controls
    // inside it.
    Group->setStyleSheet(QStringLiteral("#%1 { border: 1px solid #C3CAD5; border-radius: 2px; }").arg(AName));
    Group->setGeometry(ABounds);
    return Group;
}

} // namespace

// Counts days from 30 December 1899, the day zero of TDateTime: 20 October 2023 gives 45219. An
// invalid date gives 0.
TDateTime FindDateToDateTime(const QDate& ADate)
{
    return ADate.isValid() ? double(QDate(1899, 12, 30).daysTo(ADate)) : 0;
}

TfFind::TfFind(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName("fFind");
    setWindowTitle("Find File");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAutoFillBackground(true);
    // Held as a member so that the help action can be redirected or, when it is empty, do nothing.
    OnOpenHelp = OpenHelp;

    lblText = Make<QLabel>(this, "lblText", "Part of filename or full filename:");
    lblText->setGeometry(cMargin, 14, cTextWidth, 18);
    cmeText = Make<QComboBox>(this, "cmeText");
    cmeText->setEditable(true);
    cmeText->setInsertPolicy(QComboBox::NoInsert);
    cmeText->setMaxVisibleItems(cMaxRecentFindTexts);
    cmeText->lineEdit()->setMaxLength(cMaxFindTextLength);
    // Lets eventFilter see Enter and Escape before the edit line does.
    cmeText->lineEdit()->installEventFilter(this);
    cmeText->setGeometry(cMargin, 36, cTextWidth, 26);
    cbCaseSensitive = Make<QCheckBox>(this, "cbCaseSensitive", "Case sensitive");
    cbCaseSensitive->setGeometry(cMargin, 74, 200, cRowHeight);
    cbWholeWords = Make<QCheckBox>(this, "cbWholeWords", "Whole words only");
    cbWholeWords->setGeometry(cMargin, 100, 200, cRowHeight);

    btnFind = Make<QPushButton>(this, "btnFind", "Find");
    btnFind->setDefault(true);
    btnFind->setGeometry(cButtonLeft, 36, cButtonWidth, cButtonHeight);
    btnCancel = Make<QPushButton>(this, "btnCancel", "Cancel");
    btnCancel->setGeometry(cButtonLeft, 66, cButtonWidth, cButtonHeight);
    btnAdvanced = Make<QPushButton>(this, "btnAdvanced", "Advanced >>");
    btnAdvanced->setGeometry(cButtonLeft, 96, cButtonWidth, cButtonHeight);
    // With auto-default on, a button that has the focus would take over Enter from Find.
    for (QPushButton* Button : {btnCancel, btnAdvanced})
        Button->setAutoDefault(false);
    actHelp = new QAction(QStringLiteral("Help"), this);
    actHelp->setObjectName("actHelp");
    actHelp->setShortcut(QKeySequence(Qt::Key_F1));
    actHelp->setShortcutContext(Qt::WindowShortcut);
    addAction(actHelp);
    btnHelp = Make<QPushButton>(this, "btnHelp");
    btnHelp->setAutoDefault(false);
    btnHelp->setText(actHelp->text());
    btnHelp->setGeometry(cButtonLeft, 126, cButtonWidth, cButtonHeight);

    laAdvanced = Make<QWidget>(this, "laAdvanced");
    laAdvanced->setGeometry(0, cSimpleHeight, cClientWidth, cAdvancedHeight);
    lnAdvanced = Make<QFrame>(laAdvanced, "lnAdvanced");
    lnAdvanced->setStyleSheet("#lnAdvanced { background: #C3CAD5; }");
    lnAdvanced->setGeometry(cMargin, 4, cClientWidth - 2 * cMargin, 1);

    pnProperties = MakeGroup(laAdvanced, "pnProperties", QRect(cMargin, 16, cClientWidth - 2 * cMargin, 60));
    cbHidden = Make<QCheckBox>(pnProperties, "cbHidden", "Search in Hidden files");
    cbHidden->setGeometry(10, 6, 360, cRowHeight);
    cbHidden->setChecked(true);
    cbSystem = Make<QCheckBox>(pnProperties, "cbSystem", "Search in System files");
    cbSystem->setGeometry(10, 32, 360, cRowHeight);
    cbSystem->setChecked(true);

    pnSize = MakeGroup(laAdvanced, "pnSize", QRect(cMargin, cGroupTop, cGroupWidth, cGroupHeight));
    cbSize = Make<QCheckBox>(pnSize, "cbSize", "Search by Size");
    cbSize->setGeometry(10, 6, 186, cRowHeight);
    FindSize = new QButtonGroup(this);
    FindSize->setObjectName("FindSize");
    rbtnSmall = Make<QRadioButton>(pnSize, "rbtnSmall", "Small (less than 100 KB)");
    rbtnNotBig = Make<QRadioButton>(pnSize, "rbtnNotBig", "Not Big (less than 1 MB)");
    rbtnBig = Make<QRadioButton>(pnSize, "rbtnBig", "Big (1 GB or more)");
    rbtnSpecifySize = Make<QRadioButton>(pnSize, "rbtnSpecifySize", "Specify a size (in KB)");
    // The ids follow the order of this list, 0 to 3, and are later cast to TSizeType and stored in
    // the settings. Reordering the buttons would therefore change what a stored option means.
    int32_t Id = 0;
    for (QRadioButton* Button : {rbtnSmall, rbtnNotBig, rbtnBig, rbtnSpecifySize}) {
        Button->setGeometry(24, 34 + 26 * Id, 176, cRowHeight);
        FindSize->addButton(Button, Id++);
    }
    rbtnSmall->setChecked(true);
    cmbAtLeast = Make<QComboBox>(pnSize, "cmbAtLeast");
    cmbAtLeast->addItems({QStringLiteral("at Least"), QStringLiteral("at Most")});
    cmbAtLeast->setGeometry(24, 140, 80, 26);
    sbSize = Make<QSpinBox>(pnSize, "sbSize");
    sbSize->setRange(0, 2147483647);
    sbSize->setGeometry(108, 140, 88, 26);

    pnDate = MakeGroup(laAdvanced, "pnDate",
                       QRect(cClientWidth - cMargin - cGroupWidth, cGroupTop, cGroupWidth, cGroupHeight));
    cbDate = Make<QCheckBox>(pnDate, "cbDate", "Search by Date");
    cbDate->setGeometry(10, 6, 186, cRowHeight);
    cmbCreated = Make<QComboBox>(pnDate, "cmbCreated");
    cmbCreated->addItems({QStringLiteral("Created"), QStringLiteral("Modified"), QStringLiteral("Accessed")});
    cmbCreated->setGeometry(24, 32, 120, 26);
    FindDate = new QButtonGroup(this);
    FindDate->setObjectName("FindDate");
    rbtnLastWeek = Make<QRadioButton>(pnDate, "rbtnLastWeek", "Last Week");
    rbtnLastMonth = Make<QRadioButton>(pnDate, "rbtnLastMonth", "Last Month");
    rbtnLastYear = Make<QRadioButton>(pnDate, "rbtnLastYear", "Last Year");
    rbtnSpecifyDate = Make<QRadioButton>(pnDate, "rbtnSpecifyDate", "Specify a date");
    // As with the sizes, the ids 0 to 3 become TDateType values in SetSearchParams, so this order
    // has to stay in step with the enumeration.
    Id = 0;
    for (QRadioButton* Button : {rbtnLastWeek, rbtnLastMonth, rbtnLastYear, rbtnSpecifyDate}) {
        Button->setGeometry(24, 62 + 24 * Id, 176, cRowHeight);
        FindDate->addButton(Button, Id++);
    }
    rbtnLastWeek->setChecked(true);
    lblFrom = Make<QLabel>(pnDate, "lblFrom", "from");
    lblFrom->setGeometry(24, 158, 34, 22);
    deFrom = Make<QDateEdit>(pnDate, "deFrom");
    deFrom->setCalendarPopup(true);
    deFrom->setGeometry(60, 156, 136, 24);
    lblTo = Make<QLabel>(pnDate, "lblTo", "to");
    lblTo->setGeometry(24, 182, 34, 22);
    deTo = Make<QDateEdit>(pnDate, "deTo");
    deTo->setCalendarPopup(true);
    deTo->setGeometry(60, 180, 136, 24);
    // ApplySettings does not touch these two edits, so dates chosen by the user last only as long
    // as this dialog object.
    for (QDateEdit* Edit : {deFrom, deTo})
        Edit->setDate(cStoredDate);

    connect(btnFind, &QPushButton::clicked, this, Guarded([this] { btnFindClick(); }));
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btnAdvanced, &QPushButton::clicked, this, Guarded([this] { SetAdvanced(!Advanced()); }));
    auto Help = [this] {
        Guarded([&] {
            if (OnOpenHelp)
                OnOpenHelp(cHelpTopic);
        })();
    };
    connect(actHelp, &QAction::triggered, this, Help);
    connect(btnHelp, &QPushButton::clicked, this, Help);
    for (QCheckBox* Box : {cbSize, cbDate})
        connect(Box, &QCheckBox::toggled, this, Guarded([this] { UpdateEnabled(); }));
    // Watching just these two is enough: the buttons of a group exclude each other, so choosing
    // any other one switches this one off and fires its signal.
    for (QRadioButton* Button : {rbtnSpecifySize, rbtnSpecifyDate})
        connect(Button, &QRadioButton::toggled, this, Guarded([this] { UpdateEnabled(); }));

    ChangeLanguage();
    ApplyStyleLookupToAll(laAdvanced);
    // A child that was never hidden counts as visible, so the panel is explicitly closed here.
    SetAdvanced(false);
    UpdateEnabled();
}

TfFind::~TfFind() = default;

// Derives the enabled state of the size and date controls from the check boxes. The detail fields
// need both the check box and the "specify" option. Disabled controls keep their values, so
// switching a criterion off and on loses nothing.
void TfFind::UpdateEnabled()
{
    const bool BySize = cbSize->isChecked();
    for (QRadioButton* Button : {rbtnSmall, rbtnNotBig, rbtnBig, rbtnSpecifySize})
        Button->setEnabled(BySize);
    const bool Specified = BySize && rbtnSpecifySize->isChecked();
    cmbAtLeast->setEnabled(Specified);
    sbSize->setEnabled(Specified);
    const bool ByDate = cbDate->isChecked();
    cmbCreated->setEnabled(ByDate);
    for (QRadioButton* Button : {rbtnLastWeek, rbtnLastMonth, rbtnLastYear, rbtnSpecifyDate})
        Button->setEnabled(ByDate);
    const bool Dates = ByDate && rbtnSpecifyDate->isChecked();
    for (QWidget* Control : std::initializer_list<QWidget*>{deFrom, deTo, lblFrom, lblTo})
        Control->setEnabled(Dates);
}

// Replaces the title, as ChangeLanguage does too, so this has to be called after it for the
// location to remain visible.
void TfFind::SetSearchLocation(const std::string& ALocation)
{
    setWindowTitle(ToQString(FormatText(Lang::FindFile[25].empty() ? std::string("Find in %s") : Lang::FindFile[25],
                                        {TFormatArgument(ALocation)})));
}

// Shows or hides the lower panel and fixes the dialog's height to match. The button names the
// state a click leads to, not the present one.
void TfFind::SetAdvanced(bool AValue)
{
    laAdvanced->setVisible(AValue);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. When closed, the dialog
    // ends where the panel would begin.
    setFixedSize(cClientWidth, AValue ? laAdvanced->geometry().bottom() + 1 : laAdvanced->y());
    btnAdvanced->setText(AValue ? LangText(Lang::FindFile[2], "Simple") + QStringLiteral(" <<")
                                : LangText(Lang::FindFile[1], "Advanced") + QStringLiteral(" >>"));
    FitButtons();
}

bool TfFind::Advanced() const
{
    // Asks whether the panel would show along with the dialog, so the answer is also right before
    // the dialog is shown and after it has closed.
    return laAdvanced->isVisibleTo(this);
}

void TfFind::FitButtons()
{
    SetSameWidth({btnFind, btnCancel, btnAdvanced}, false, cButtonMargin);
    // The column of buttons keeps its right edge.
    for (QPushButton* Button : {btnFind, btnCancel, btnAdvanced})
        Button->move(std::min(cButtonLeft, cClientWidth - cMargin - Button->width()), Button->y());
}

// Texts that are empty in the tables leave the present text of their control in place. It can be
// called again at any time, since it changes texts without rebuilding controls.
void TfFind::ChangeLanguage()
{
    using namespace Lang;
    setWindowTitle(LangText(FindFile[0], "Find File"));
    btnFind->setText(LangText(e_Controls[15], "Find"));
    btnCancel->setText(LangText(e_Controls[1], "Cancel"));
    actHelp->setText(LangText(e_Controls[2], "Help"));
    btnHelp->setText(actHelp->text());
    const std::pair<QWidget*, int32_t> Texts[] = {
        {lblText, 3},  {cbCaseSensitive, 4}, {cbWholeWords, 5},   {cbHidden, 6},      {cbSystem, 7},
        {cbSize, 8},   {rbtnSmall, 9},       {rbtnNotBig, 10},    {rbtnBig, 11},      {rbtnSpecifySize, 12},
        {cbDate, 15},  {rbtnLastWeek, 19},   {rbtnLastMonth, 20}, {rbtnLastYear, 21}, {rbtnSpecifyDate, 22},
        {lblFrom, 23}, {lblTo, 24}};
    for (const auto& [Control, Index] : Texts) {
        const std::string& Text = FindFile[Index];
        if (Text.empty())
            continue;
        if (auto* Label = qobject_cast<QLabel*>(Control))
            Label->setText(ToQString(Text));
        else if (auto* Button = qobject_cast<QAbstractButton*>(Control))
            Button->setText(ToQString(Text));
    }
    // The items change their texts and keep the chosen one.
    const std::pair<QComboBox*, std::vector<int32_t>> Items[] = {{cmbAtLeast, {13, 14}}, {cmbCreated, {16, 17, 18}}};
    for (const auto& [Box, Indexes] : Items)
        for (size_t I = 0; I < Indexes.size() && int(I) < Box->count(); ++I)
            if (!FindFile[Indexes[I]].empty())
                Box->setItemText(int(I), ToQString(FindFile[Indexes[I]]));
    for (QCheckBox* Box : {cbCaseSensitive, cbWholeWords})
        FitControlWidth(Box, cCheckBoxMargin, 0);
    // Sets the panel to the state it already has, which renews the caption of the Advanced button
    // and fits the buttons to their new texts.
    SetAdvanced(laAdvanced->isVisibleTo(this));
}

// Copies the stored settings into the controls, or back when AToForm is false. The dates are not
// part of them.
void TfFind::ApplySettings(bool AToForm)
{
    if (AToForm) {
        SetAdvanced(FindAdvanced);
        cmeText->clear();
        for (const std::string& Text : RecentFindTexts())
            cmeText->addItem(ToQString(Text));
        // Set after the list is filled, because adding the first item to an empty editable box
        // puts that item's text into the edit line.
        cmeText->setEditText(ToQString(CapFindText(FindText)));
        cbCaseSensitive->setChecked(FindCaseSensitive);
        cbWholeWords->setChecked(FindWholeWords);
        cbHidden->setChecked(FindHiddenFiles);
        cbSystem->setChecked(FindSystemFiles);
        cbSize->setChecked(FindBySize);
        // A stored option out of range stands for the first.
        if (QAbstractButton* Button = FindSize->button(FindSizeType >= 0 && FindSizeType <= 3 ? FindSizeType : 0))
            Button->setChecked(true);
        cmbAtLeast->setCurrentIndex(FindSizeAtLeast >= 0 && FindSizeAtLeast < cmbAtLeast->count() ? FindSizeAtLeast
                                                                                                  : 0);
        sbSize->setValue(std::max(FindSizeSpecify, 0));
        cbDate->setChecked(FindByDate);
        cmbCreated->setCurrentIndex(FindDateCreated >= 0 && FindDateCreated < cmbCreated->count() ? FindDateCreated
                                                                                                  : 0);
        if (QAbstractButton* Button = FindDate->button(FindDateType >= 0 && FindDateType <= 3 ? FindDateType : 0))
            Button->setChecked(true);
        // Called directly because a check box that already had the stored value sends no signal.
        UpdateEnabled();
        return;
    }
    FindAdvanced = Advanced();
    FindText = ToStdString(cmeText->currentText());
    FindCaseSensitive = cbCaseSensitive->isChecked();
    FindWholeWords = cbWholeWords->isChecked();
    FindHiddenFiles = cbHidden->isChecked();
    FindSystemFiles = cbSystem->isChecked();
    FindBySize = cbSize->isChecked();
    // checkedId() is -1 when no button is chosen, which is stored as the first option.
    FindSizeType = std::max(FindSize->checkedId(), 0);
    FindSizeAtLeast = std::max(cmbAtLeast->currentIndex(), 0);
    FindSizeSpecify = sbSize->value();
    FindByDate = cbDate->isChecked();
    FindDateCreated = std::max(cmbCreated->currentIndex(), 0);
    FindDateType = std::max(FindDate->checkedId(), 0);
}

// Moves a text to the front of the list, or adds it there, and drops the oldest beyond the limit.
// The comparison is exact, so "Photo" and "photo" are separate entries. Empty texts are not kept.
void TfFind::AddRecentText(const std::string& AText)
{
    if (AText.empty())
        return;
    std::vector<std::string>& Texts = RecentFindTexts();
    if (const auto Same = std::find(Texts.begin(), Texts.end(), AText); Same != Texts.end())
        Texts.erase(Same);
    Texts.insert(Texts.begin(), AText);
    if (Texts.size() > size_t(cMaxRecentFindTexts))
        Texts.resize(size_t(cMaxRecentFindTexts));
}

// Gathers the controls into one TFilledData and makes it the active criteria. Values are read even
// from disabled controls; the Advanced, Size and Date flags decide whether they count.
void TfFind::SetSearchParams()
{
    TFilledData Data;
    Data.Text = CapFindText(ToStdString(cmeText->currentText()));
    Data.UpperText = ToStdString(ToQString(Data.Text).toUpper());
    Data.CaseSensitive = cbCaseSensitive->isChecked();
    Data.WholeWords = cbWholeWords->isChecked();
    Data.Advanced = Advanced();
    Data.Hidden = cbHidden->isChecked();
    Data.System = cbSystem->isChecked();
    Data.Size = cbSize->isChecked();
    // Keeps the id within the four options, so that -1 for no choice becomes the first.
    Data.SizeType = static_cast<TSizeType>(std::clamp(FindSize->checkedId(), 0, 3));
    Data.SizeSpecify = cmbAtLeast->currentIndex();
    Data.SizeValue = sbSize->value();
    Data.Date = cbDate->isChecked();
    Data.DateCreated = cmbCreated->currentIndex();
    Data.DateType = static_cast<TDateType>(std::clamp(FindDate->checkedId(), 0, 3));
    Data.DateFrom = FindDateToDateTime(deFrom->date());
    Data.DateTo = FindDateToDateTime(deTo->date());
    SetFilledData(Data);
}

void TfFind::btnFindClick()
{
    Guarded([&] {
        const std::string Text = CapFindText(TrimText(ToStdString(cmeText->currentText())));
        // The trimmed text goes back into the box first, because ApplySettings and SetSearchParams
        // both read it from there. Otherwise the stored text and the searched text could differ
        // from the one in the recent list.
        cmeText->setEditText(ToQString(Text));
        ApplySettings(false);
        AddRecentText(Text);
        SetSearchParams();
    })();
    accept();
}

bool TfFind::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if (AWatched == cmeText->lineEdit() && AEvent->type() == QEvent::KeyPress) {
        const int Key = static_cast<QKeyEvent*>(AEvent)->key();
        // While the drop-down list is open, Enter and Escape belong to the list, to pick an entry
        // or close it.
        if ((Key == Qt::Key_Return || Key == Qt::Key_Enter) && !cmeText->view()->isVisible()) {
            btnFindClick();
            // The key is used up here, so the dialog does not press its default button as well and
            // start Find a second time.
            return true;
        }
        if (Key == Qt::Key_Escape && !cmeText->view()->isVisible()) {
            reject();
            return true;
        }
    }
    return QDialog::eventFilter(AWatched, AEvent);
}

void TfFind::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // Repeated at each showing so that the widths fit the texts and style in effect by then.
    FitButtons();
    cmeText->setFocus();
    // With the old text selected, typing replaces it at once.
    cmeText->lineEdit()->selectAll();
}

// Runs the dialog and reports only whether the user confirmed. The criteria themselves are left in
// FilledData() by btnFindClick. A failure counts as a cancel.
int32_t ShowFindFile(const std::string& ALocation)
{
    try {
        // exec() below keeps handling events, so this function can be entered again while the
        // dialog is open; the second call gives up at once.
        if (OpenFind)
            return mrCancel;
        TfFind Dialog;
        OpenFind = &Dialog;
        Dialog.SetSearchLocation(ALocation);
        // The settings include the panel state and thus the height, so they are applied before the
        // dialog is centred on its owner.
        Dialog.ApplySettings(true);
        if (QWidget* Owner = GetMainForm())
            Dialog.move(Owner->geometry().center() - QPoint(Dialog.width() / 2, Dialog.height() / 2));
        const int Code = Dialog.exec();
        OpenFind = nullptr;
        return Code == QDialog::Accepted ? mrOk : mrCancel;
    } catch (...) {
        OpenFind = nullptr;
        return mrCancel;
    }
}

bool IsFindFileShowing()
{
    return !OpenFind.isNull();
}
