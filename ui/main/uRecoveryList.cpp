// The recovery list of the main window.
#include "uRecoveryList.h"

#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uPopupMenu.h"
#include "uResources.h"
#include "uTypeExtension.h"

#include <QAction>
#include <QActionGroup>
#include <QCollator>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

// An entry holds the file number, the icon and the deleted mark. What sorting needs besides lies
// in FKinds, a parallel array, so that this size can stay small for long lists.
static_assert(sizeof(TRecoveryListFrame::TItem) == 8, "an entry takes eight bytes");

namespace {

constexpr int32_t cColumns = 3;
constexpr int32_t cCloseButtonSize = 18;
constexpr int32_t cButtonMargin = 2;
constexpr int32_t cSortButtonLeftMargin = 16;
constexpr float cButtonTextMargin = 8;

// The length is passed along, so a zero byte inside a name does not cut it off.
QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// A hint shows its text as it is, whatever marks it holds.
QString PlainHint(const std::string& AText)
{
    // An empty text stays empty and gives no hint at all, where an empty paragraph would still be
    // one.
    if (AText.empty())
        return {};
    // Qt guesses whether a hint is rich text; the paragraph settles that, and escaping shows
    // characters such as < and & in names as themselves. The style keeps spaces and line breaks.
    return QLatin1String("<p style='white-space:pre'>") + ToQString(AText).toHtmlEscaped() + QLatin1String("</p>");
}

// Compares instead of subtracting, because the difference of two 64-bit sizes can overflow.
int32_t Sign(int64_t A, int64_t B)
{
    return A < B ? -1 : (A > B ? 1 : 0);
}

// A collator promises a sign and not a value. Reduced to -1, 0 or 1, its answers can be tested for
// equality with those of the ranks and multiplied by the direction.
int32_t SignOf(int AValue)
{
    return AValue < 0 ? -1 : (AValue > 0 ? 1 : 0);
}

// The one recipe for name order: the current default locale with upper and lower case equal. The
// rank table, the sorter and CompareItems all take it from here, so that they agree on the order.
QCollator MakeCollator()
{
    QCollator Collator{QLocale()};
    Collator.setCaseSensitivity(Qt::CaseInsensitive);
    return Collator;
}

// ---------------------------------------------------------------------------------------------
// The order of names
// ---------------------------------------------------------------------------------------------

// The collator's order of the printable ASCII characters, for names made only of them: each
// character's rank (1 upwards, 0 for any other byte), shared by characters the collator holds
// equal. Where the collator orders such names character by character, as it does without
// contractions and expansions among them (checked on every pair), two such names compare as their
// rank sequences, a name before its own continuations; elsewhere every comparison asks the
// collator.
struct TRankTable
{
    // When false, no key is marked as simple, and the collator orders every name.
    bool Valid = false;
    // The collator's sort keys order as its comparison does (they need not for every locale).
    bool KeysAgree = false;
    // The 95 printable characters get ranks of at most 95, which fit into the seven bits of a key.
    uint8_t Ranks[256] = {};
    // Each table has its own number, so that keys made with another are known stale.
    uint64_t Generation = 0;
};

constexpr int32_t cFirstSimple = 0x20;
constexpr int32_t cLastSimple = 0x7E;
// The characters of a name's order key: seven bits each, eight in each of its two words above a
// flag byte.
constexpr int32_t cWordChars = 8;
// Two words of eight characters; longer names are compared further by their text.
constexpr int32_t cKeyChars = 2 * cWordChars;
// Eight ranks of seven bits fill 56 bits, which leaves the low byte of a word for the flags.
constexpr int32_t cRankBits = 7;
// Four flags in the low byte of the first word: the file exists, the key holds the whole name, it
// is a folder, and every character has a rank. Name comparisons shift this byte out first.
constexpr uint64_t cKeyValid = 8;
constexpr uint64_t cKeyShort = 4;
constexpr uint64_t cKeyFolder = 2;
constexpr uint64_t cKeySimple = 1;

// The casts matter where char is signed: a byte of a UTF-8 sequence would be a negative index.
// When the common part is equal the lengths decide, so "ab" comes before "abc".
int32_t CompareRanks(const TRankTable& ATable, std::string_view A, std::string_view B)
{
    const size_t Count = std::min(A.size(), B.size());
    for (size_t I = 0; I < Count; ++I) {
        const uint8_t RA = ATable.Ranks[static_cast<uint8_t>(A[I])];
        const uint8_t RB = ATable.Ranks[static_cast<uint8_t>(B[I])];
        if (RA != RB)
            return RA < RB ? -1 : 1;
    }
    return Sign(static_cast<int64_t>(A.size()), static_cast<int64_t>(B.size()));
}

// Bytes outside printable ASCII, which includes every byte of a UTF-8 sequence for other
// characters, have rank 0. An empty name counts as simple.
bool IsSimpleName(const TRankTable& ATable, std::string_view AName)
{
    for (const char Char : AName)
        if (ATable.Ranks[static_cast<uint8_t>(Char)] == 0)
            return false;
    return true;
}

// Works in two steps: the 95 characters are sorted by the collator and numbered, then the
// numbering is tested on 95 single characters and 9025 pairs. A failure or an exception leaves a
// table whose flags send comparisons to the collator.
TRankTable BuildRankTable(uint64_t AGeneration)
{
    TRankTable Table;
    Table.Generation = AGeneration;
    try {
        const QCollator Collator = MakeCollator();
        auto Compare = [&Collator](const std::string& A, const std::string& B) {
            return SignOf(Collator.compare(QString::fromLatin1(A.data(), qsizetype(A.size())),
                                           QString::fromLatin1(B.data(), qsizetype(B.size()))));
        };
        std::vector<std::string> Singles;
        for (int32_t Char = cFirstSimple; Char <= cLastSimple; ++Char)
            Singles.emplace_back(1, static_cast<char>(Char));
        std::vector<std::string> Order = Singles;
        // The stable sort puts characters the collator holds equal next to each other, which the
        // numbering below relies on.
        std::stable_sort(Order.begin(), Order.end(),
                         [&Compare](const std::string& A, const std::string& B) { return Compare(A, B) < 0; });
        uint8_t Rank = 0;
        for (size_t I = 0; I < Order.size(); ++I) {
            // The rank rises only where the collator sees a difference. Starting from 0, the first
            // character gets 1, and "a" and "A" share one number, so 0 stays free for bytes
            // without a rank.
            if (I == 0 || Compare(Order[I - 1], Order[I]) != 0)
                ++Rank;
            Table.Ranks[static_cast<uint8_t>(Order[I][0])] = Rank;
        }
        // Every single character and pair of them in rank order: the collator must agree on each
        // step (both orders are total preorders, so agreeing steps make them one order). Its sort
        // keys must agree too, or the collator itself decides every comparison they would.
        std::vector<std::string> Texts = Singles;
        for (const std::string& First : Singles)
            for (const std::string& Second : Singles)
                Texts.push_back(First + Second);
        // Sorted by rank, so comparing neighbours is enough: 9119 comparisons instead of one for
        // every two of the 9120 texts.
        std::stable_sort(Texts.begin(), Texts.end(), [&Table](const std::string& A, const std::string& B) {
            return CompareRanks(Table, A, B) < 0;
        });
        Table.Valid = true;
        Table.KeysAgree = true;
        QCollatorSortKey Previous = Collator.sortKey(QString::fromLatin1(Texts[0].data(), qsizetype(Texts[0].size())));
        for (size_t I = 1; I < Texts.size(); ++I) {
            const int32_t Ranked = CompareRanks(Table, Texts[I - 1], Texts[I]);
            // Equality has to match as well: where the ranks say 0 and the collator does not, the
            // table is rejected.
            if (Compare(Texts[I - 1], Texts[I]) != Ranked)
                Table.Valid = false;
            QCollatorSortKey Key = Collator.sortKey(QString::fromLatin1(Texts[I].data(), qsizetype(Texts[I].size())));
            // Tested apart from Valid: the ranks may be right while the sort keys are not, or the
            // other way round, and CompareNames uses each on its own flag.
            if (SignOf(Previous.compare(Key)) != Compare(Texts[I - 1], Texts[I]))
                Table.KeysAgree = false;
            // The key is moved on, so each text has its key made once although it is compared with
            // two neighbours.
            Previous = std::move(Key);
        }
    } catch (...) {
        Table.Valid = false;
        Table.KeysAgree = false;
    }
    return Table;
}

// The table of the current locale, made once per locale.
const TRankTable& RankTable()
{
    static std::mutex Guard;
    static std::map<QString, std::unique_ptr<TRankTable>> Tables;
    static uint64_t Generations = 0;
    // Held while a table is built, so a second caller for the same locale waits for it and does
    // not build another.
    const std::lock_guard<std::mutex> Lock(Guard);
    const QString Name = QLocale().name() + QLatin1Char('|') + QLocale().bcp47Name();
    std::unique_ptr<TRankTable>& Table = Tables[Name];
    // Tables are not changed or removed once made, so the reference returned stays good after the
    // lock is released. Numbers start at 1; no table has 0.
    if (!Table)
        Table = std::make_unique<TRankTable>(BuildRankTable(++Generations));
    return *Table;
}

// The order key of an entry: the ranks of the name's first sixteen characters (0 after its end),
// whether it is a folder, whether its name is made of ranked characters only and whether the key
// holds all of it. AName null: the entry's file is gone.
TfrmRecoveryList::TNameKey NameKey(const TRankTable& ATable, const std::string* AName, bool AFolder)
{
    TfrmRecoveryList::TNameKey Key;
    // For a missing file the key is returned unfilled. CompareValues takes the absent cKeyValid as
    // the sign of such an entry and puts it last.
    if (!AName)
        return Key;
    const std::string& Name = *AName;
    // The first characters, with zeros (rank 0) after the end.
    uint8_t Head[cKeyChars] = {};
    // Copies at most sixteen bytes; what a shorter name leaves free stays zero, so the words below
    // can be built without a test for the end.
    std::memcpy(Head, Name.data(), std::min(Name.size(), size_t(cKeyChars)));
    // The first character lands in the highest bits, so comparing two words as numbers compares
    // the names from the left. Ranks 12, 13 give 12·2^49 + 13·2^42 and rank 12 alone gives
    // 12·2^49, which is smaller, so the shorter name comes first. The final shift makes room for
    // the flags.
    auto Word = [&ATable, &Head](size_t AFirst) {
        uint64_t Result = 0;
        for (size_t I = AFirst; I < AFirst + size_t(cWordChars); ++I)
            Result = (Result << cRankBits) | ATable.Ranks[Head[I]];
        return Result << 8;
    };
    Key.High = Word(0) | cKeyValid;
    Key.Low = Word(cWordChars);
    if (AFolder)
        Key.High |= cKeyFolder;
    // The whole name is examined and not just its sixteen characters, because CompareNames goes on
    // by rank behind them.
    if (ATable.Valid && IsSimpleName(ATable, Name))
        Key.High |= cKeySimple;
    // A name of exactly sixteen bytes still fits and counts as complete.
    if (Name.size() <= size_t(cKeyChars))
        Key.High |= cKeyShort;
    return Key;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The set of listed file numbers
// ---------------------------------------------------------------------------------------------

namespace {
// Marks a free slot. File numbers in the set are never negative, as Insert refuses those, so the
// value cannot be mistaken for one.
constexpr int32_t cEmptySlot = -1;
// A power of two, and Reserve doubles from here: SlotOf cuts the hash with a mask that needs such
// a size.
constexpr size_t cMinimumSlots = 64;
} // namespace

size_t TFileNumberSet::SlotOf(int32_t ANumber) const
{
    // Fibonacci hashing spreads runs of neighbouring numbers.
    const uint64_t Hash = static_cast<uint64_t>(static_cast<uint32_t>(ANumber)) * 0x9E3779B97F4A7C15ull;
    // The high half of the product is the well-mixed one; the mask then keeps it below the slot
    // count. The table must not be empty here, which callers see to first.
    return static_cast<size_t>(Hash >> 32) & (FSlots.size() - 1);
}

// Every number is placed anew, because its slot depends on the table size. ASlots must be a power
// of two with room for the numbers already held. They are unique, so no test for duplicates is
// needed.
void TFileNumberSet::Grow(size_t ASlots)
{
    std::vector<int32_t> Old = std::move(FSlots);
    FSlots.assign(ASlots, cEmptySlot);
    for (const int32_t Number : Old)
        if (Number != cEmptySlot) {
            size_t Slot = SlotOf(Number);
            // A taken slot leads to the next one, and from the last slot back to the first.
            while (FSlots[Slot] != cEmptySlot)
                Slot = (Slot + 1) & (FSlots.size() - 1);
            FSlots[Slot] = Number;
        }
}

// ACount is the total to hold, not an increase. 64 slots take 44 numbers (448 against 440); for 45
// the need is 450, so the table doubles to 128. The table is not made smaller here.
void TFileNumberSet::Reserve(size_t ACount)
{
    // At most seven of ten slots are used.
    size_t Slots = std::max(cMinimumSlots, FSlots.size());
    while (Slots * 7 < ACount * 10)
        Slots *= 2;
    if (Slots != FSlots.size())
        Grow(Slots);
}

// True means that the number is new. AddFiles relies on this to filter out listed files and
// repeats in one pass.
bool TFileNumberSet::Insert(int32_t ANumber)
{
    // A negative number could equal the mark of a free slot.
    if (ANumber < 0)
        return false;
    // Has to come before the slot is computed, since growing moves everything. It also guarantees
    // a free slot, without which the search below would not end.
    Reserve(FCount + 1);
    size_t Slot = SlotOf(ANumber);
    while (FSlots[Slot] != cEmptySlot) {
        if (FSlots[Slot] == ANumber)
            return false;
        Slot = (Slot + 1) & (FSlots.size() - 1);
    }
    FSlots[Slot] = ANumber;
    ++FCount;
    return true;
}

// A hint to the processor without effect on any result; the tests keep SlotOf from being used on
// an empty table.
void TFileNumberSet::Prefetch(int32_t ANumber) const
{
    if (ANumber >= 0 && !FSlots.empty())
        __builtin_prefetch(&FSlots[SlotOf(ANumber)]);
}

bool TFileNumberSet::Contains(int32_t ANumber) const
{
    if (ANumber < 0 || FSlots.empty())
        return false;
    size_t Slot = SlotOf(ANumber);
    // A free slot ends the search. That is right because single numbers are not taken out of the
    // set: a removal would break the chain, which is why RebuildNumberSet fills it from the start.
    while (FSlots[Slot] != cEmptySlot) {
        if (FSlots[Slot] == ANumber)
            return true;
        Slot = (Slot + 1) & (FSlots.size() - 1);
    }
    return false;
}

void TFileNumberSet::Clear()
{
    // Swapping with an empty vector gives the memory back, which clear alone would not. The next
    // Reserve makes the slots again.
    std::vector<int32_t>().swap(FSlots);
    FCount = 0;
}

// ---------------------------------------------------------------------------------------------
// One sort
// ---------------------------------------------------------------------------------------------

// What one sort compares: the entries' order keys, the column's value of each entry (the rank of
// its type description, or its size), and collation keys of the names that the ranks cannot order,
// each made once in the sort when it is first needed.
struct TfrmRecoveryList::TSorter
{
    // An entry with its order key, as the sort moves it.
    struct TKeyed
    {
        TNameKey Key;
        // The entry's position in FItems, which is also what the view holds for it.
        int32_t Tag = -1;
    };

    // The sorter refers to the list and copies nothing from it, so it lives within one SortTags
    // call during which the entries stay as they are.
    TfrmRecoveryList& List;
    // Null without a drive model; each entry then counts as gone.
    TFilesService* const Files;
    const TRankTable& Table;
    const int32_t Column;
    // 1 or -1, multiplied into the result of a comparison.
    const int32_t Direction;
    QCollator Collator = MakeCollator();
    // Column 2: each entry's size. Column 1: the rank of each extension number's type description,
    // and of the type of each file whose extension has no number.
    std::vector<int64_t> Sizes;
    // Indexed by extension number. These start at 1, so place 0 is unused.
    std::vector<int32_t> ExtensionRanks;
    std::unordered_map<int32_t, int32_t> LooseTypeRanks;
    int32_t TypeRankCount = 0;
    // References to the elements stay good while the map grows. CompareNames depends on that,
    // since it fetches two keys in one expression and the second may be added after the first was
    // taken.
    std::unordered_map<int32_t, QCollatorSortKey> CollationKeys;

    TSorter(TfrmRecoveryList& AList, const TRankTable& ATable, int32_t AColumn, int32_t ADirection)
        : List(AList), Files(AList.FServices.DriveModel ? &AList.FServices.DriveModel->Files() : nullptr),
          Table(ATable), Column(AColumn), Direction(ADirection)
    {}

    // ASizes: the sizes of every entry are read (the column-2 comparisons ask for them).
    void MakeValues(bool ASizes)
    {
        const size_t Count = List.FItems.size();
        // SortByValue reads the sizes itself in the order it needs them, so for that way this pass
        // over the files is left out.
        if (Column == 2 && ASizes) {
            Sizes.assign(Count, 0);
            for (size_t I = 0; I < Count; ++I)
                if (const TFile* File = List.FileOf(int32_t(I)))
                    Sizes[I] = File->FileInfo.aSize;
        } else if (Column == 1) {
            // One description per extension as the names spell it, ranked in the collator's order.
            std::unordered_map<std::string, int32_t, TTextHash, std::equal_to<>> Types;
            std::vector<std::string> Descriptions;
            // Gives each distinct extension the index of its description, so the description is
            // asked for once however many files share it.
            auto Type = [&Types, &Descriptions](std::string_view AExtension) {
                auto It = Types.find(AExtension);
                if (It == Types.end()) {
                    It = Types.emplace(std::string(AExtension), int32_t(Descriptions.size())).first;
                    // GetFileTypeName takes a file name, so a one-letter name is put before the
                    // extension.
                    Descriptions.push_back(GetFileTypeName("x" + std::string(AExtension)));
                }
                return It->second;
            };
            // The numbered extensions need no look at the names; the others are read.
            ExtensionRanks.assign(List.FExtensions.size() + 1, 0);
            for (size_t I = 0; I < List.FExtensions.size(); ++I)
                ExtensionRanks[I + 1] = Type(List.FExtensions[I]);
            for (size_t I = 0; I < Count; ++I) {
                const uint16_t Kind = List.FKinds[I];
                // What is left are files that came after the table of extensions was full. Their
                // kind is 0, so the extension has to be read from the name.
                if ((Kind & (cKindFolder | cKindExtension)) != 0)
                    continue;
                const TFile* File = List.FileOf(int32_t(I));
                if (File && !File->FileInfo.blnFolder)
                    LooseTypeRanks[int32_t(I)] = Type(TypeExtensionOf(File->FileInfo.strName));
            }
            std::vector<QString> Texts;
            Texts.reserve(Descriptions.size());
            for (const std::string& Description : Descriptions)
                Texts.push_back(ToQString(Description));
            std::vector<int32_t> Order(Descriptions.size());
            for (size_t I = 0; I < Order.size(); ++I)
                Order[I] = int32_t(I);
            // Sorts indexes and leaves the texts in place, so Order[I] tells which description
            // comes at place I.
            std::stable_sort(Order.begin(), Order.end(), [this, &Texts](int32_t A, int32_t B) {
                return Collator.compare(Texts[size_t(A)], Texts[size_t(B)]) < 0;
            });
            std::vector<int32_t> Rank(Descriptions.size(), 0);
            int32_t Next = 0;
            for (size_t I = 0; I < Order.size(); ++I) {
                // Equal descriptions share a rank. For "Text", "Archive", "text" the order is
                // Archive, Text, text, the ranks by index become 1, 0, 1 and TypeRankCount is 2.
                // Files of one type are thus tied and fall back to their names.
                if (I > 0 && Collator.compare(Texts[size_t(Order[I - 1])], Texts[size_t(Order[I])]) != 0)
                    ++Next;
                Rank[size_t(Order[I])] = Next;
            }
            // At least 1 even without any description, so the rank 0 that TypeRank falls back to
            // has a bucket in SortByValue.
            TypeRankCount = Next + 1;
            for (size_t I = 1; I < ExtensionRanks.size(); ++I)
                ExtensionRanks[I] = Rank[size_t(ExtensionRanks[I])];
            for (auto& [Tag, TypeRank] : LooseTypeRanks)
                TypeRank = Rank[size_t(TypeRank)];
        }
    }

    int32_t TypeRank(int32_t ATag) const
    {
        const uint32_t Extension = List.FKinds[size_t(ATag)] & cKindExtension;
        // The upper limit guards the array; number 0 goes on to the entries with a rank of their
        // own.
        if (Extension > 0 && Extension < ExtensionRanks.size())
            return ExtensionRanks[Extension];
        const auto Found = LooseTypeRanks.find(ATag);
        return Found == LooseTypeRanks.end() ? 0 : Found->second;
    }

    bool IsGone(int32_t ATag) const { return !Files || Files->IsWrongNumber(List.FItems[size_t(ATag)].FileNumber); }

    // The file of an entry's tag (null when it is gone).
    const TFile* FileOfTag(int32_t ATag) const
    {
        // The tag is used without a range check: SortTags has tested each one before a sorter is
        // made.
        const int32_t Number = List.FItems[size_t(ATag)].FileNumber;
        return !Files || Files->IsWrongNumber(Number) ? nullptr : Files->File(Number);
    }

    // The keys of ACount (at most cBlock) tags from ATags on, into AKeyed. The keys an addition
    // made are taken; for the others the entries, then the names' parts of their files, then the
    // names are asked of the processor for all of the tags before any is read, so that the reads of
    // one block wait for memory about once, not once a tag. Whether an entry is a folder comes from
    // its kind: the file's flags lie in another line.
    static constexpr size_t cBlock = 64;
    void KeysOf(const int32_t* ATags, size_t ACount, TKeyed* AKeyed) const
    {
        const TFile* Of[cBlock];
        // Stays false when every tag of the block came with the addition, and the passes that
        // touch the files are skipped.
        bool Read = false;
        for (size_t I = 0; I < ACount; ++I) {
            Of[I] = nullptr;
            if (!IsAdded(ATags[I])) {
                __builtin_prefetch(&List.FItems[size_t(ATags[I])]);
                Read = true;
            }
        }
        if (Read) {
            for (size_t I = 0; I < ACount; ++I)
                if (!IsAdded(ATags[I]) && (Of[I] = FileOfTag(ATags[I])) != nullptr)
                    __builtin_prefetch(&Of[I]->FileInfo.strName);
            for (size_t I = 0; I < ACount; ++I)
                if (Of[I])
                    __builtin_prefetch(Of[I]->FileInfo.strName.data());
        }
        for (size_t I = 0; I < ACount; ++I) {
            const int32_t Tag = ATags[I];
            AKeyed[I].Tag = Tag;
            // The added keys lie in the order of the new entries, so the tag less FAddedFirst is
            // the index. A file that is gone gives a null name and so a key without the valid
            // flag.
            AKeyed[I].Key = IsAdded(Tag) ? List.FAddedKeys[size_t(Tag) - List.FAddedFirst]
                                         : NameKey(Table, Of[I] ? &Of[I]->FileInfo.strName : nullptr,
                                                   (List.FKinds[size_t(Tag)] & cKindFolder) != 0);
        }
    }

    // The tags of ATags from AFirst to ALast (exclusive) with their keys.
    std::vector<TKeyed> Keyed(const std::vector<int32_t>& ATags, size_t AFirst, size_t ALast) const
    {
        std::vector<TKeyed> Result(ALast - AFirst);
        // 150 tags go in blocks of 64, 64 and 22; the last one is cut to what is left.
        for (size_t I = AFirst; I < ALast; I += cBlock)
            KeysOf(ATags.data() + I, std::min(cBlock, ALast - I), Result.data() + (I - AFirst));
        return Result;
    }

    // The entry came with the addition being sorted, which made its key.
    bool IsAdded(int32_t ATag) const
    {
        // Keys are comparable only when made with the same table. If the locale changed between
        // the addition and the sort, the numbers differ and the keys are made again from the
        // names. Outside an addition FAddedKeys is empty and the answer is false.
        return size_t(ATag) >= List.FAddedFirst && size_t(ATag) - List.FAddedFirst < List.FAddedKeys.size() &&
               List.FAddedGeneration == Table.Generation;
    }

    const QCollatorSortKey& CollationKey(int32_t ATag)
    {
        // An entry whose file is gone gets the key of an empty text, so the comparison still has
        // something to work on.
        auto It = CollationKeys.find(ATag);
        if (It == CollationKeys.end()) {
            const TFile* File = List.FileOf(ATag);
            It = CollationKeys.emplace(ATag, Collator.sortKey(File ? ToQString(File->FileInfo.strName) : QString()))
                     .first;
        }
        return It->second;
    }

    int32_t CompareNames(const TKeyed& A, const TKeyed& B)
    {
        const TNameKey& KA = A.Key;
        const TNameKey& KB = B.Key;
        if ((KA.High & KB.High & cKeySimple) != 0) {
            // The shift drops the flags, so a folder and a file of the same name are equal here;
            // what kind they are is settled in CompareValues.
            if ((KA.High >> 8) != (KB.High >> 8))
                return (KA.High >> 8) < (KB.High >> 8) ? -1 : 1;
            if ((KA.Low >> 8) != (KB.Low >> 8))
                return (KA.Low >> 8) < (KB.Low >> 8) ? -1 : 1;
            // Both names are complete in their keys and the keys are equal, so the names are equal
            // too and no file has to be read.
            if ((KA.High & KB.High & cKeyShort) != 0)
                return 0;
            const TFile* FA = List.FileOf(A.Tag);
            const TFile* FB = List.FileOf(B.Tag);
            // Both names have at least sixteen bytes here: a shorter one would have zeros where
            // the longer has ranks, and the words would differ. So substr stays in range, and a
            // name of exactly sixteen leaves an empty rest that comes first.
            if (FA && FB)
                return CompareRanks(Table, std::string_view(FA->FileInfo.strName).substr(cKeyChars),
                                    std::string_view(FB->FileInfo.strName).substr(cKeyChars));
        }
        // Names with other characters end here. A stored sort key saves converting the text for
        // every comparison; where keys and comparison disagree in this locale, the collator is
        // asked directly each time.
        if (Table.KeysAgree)
            return SignOf(CollationKey(A.Tag).compare(CollationKey(B.Tag)));
        const TFile* FA = List.FileOf(A.Tag);
        const TFile* FB = List.FileOf(B.Tag);
        return SignOf(Collator.compare(FA ? ToQString(FA->FileInfo.strName) : QString(),
                                       FB ? ToQString(FB->FileInfo.strName) : QString()));
    }

    // Below 0 when A comes first by the column's value alone (folders first, ties 0).
    int32_t CompareValues(const TKeyed& A, const TKeyed& B) const
    {
        const uint64_t HA = A.Key.High;
        const uint64_t HB = B.Key.High;
        const bool ValidA = (HA & cKeyValid) != 0;
        const bool ValidB = (HB & cKeyValid) != 0;
        // Two missing files are equal, and one alone goes behind the other. Compare returns this
        // answer without the direction, so such entries stay at the end when the order is
        // reversed.
        if (!ValidA || !ValidB)
            return ValidA == ValidB ? 0 : (ValidA ? -1 : 1);
        const bool FolderA = (HA & cKeyFolder) != 0;
        const bool FolderB = (HB & cKeyFolder) != 0;
        int32_t Result = 0;
        if (FolderA != FolderB)
            Result = FolderA ? -1 : 1;
        else if (Column == 2)
            Result = Sign(Sizes[size_t(A.Tag)], Sizes[size_t(B.Tag)]);
        else if (Column == 1 && !FolderA)
            Result = Sign(TypeRank(A.Tag), TypeRank(B.Tag));
        return Result;
    }

    // Below 0 when A comes first. Entries whose file is gone come last.
    int32_t Compare(const TKeyed& A, const TKeyed& B)
    {
        // The most common case first: two files or two folders by name, their keys made of ranks.
        constexpr uint64_t cRanked = cKeyValid | cKeySimple;
        // The bits both keys have in common: one test then shows that both files exist and both
        // names are simple. The exclusive or finds a pair of folder and file, which needs the full
        // comparison.
        const uint64_t Both = A.Key.High & B.Key.High;
        if (Column == 0 && (Both & cRanked) == cRanked && ((A.Key.High ^ B.Key.High) & cKeyFolder) == 0) {
            if ((A.Key.High >> 8) != (B.Key.High >> 8))
                return (A.Key.High >> 8) < (B.Key.High >> 8) ? -Direction : Direction;
            if ((A.Key.Low >> 8) != (B.Key.Low >> 8))
                return (A.Key.Low >> 8) < (B.Key.Low >> 8) ? -Direction : Direction;
            // Equal keys of longer names are not settled yet and fall through to CompareNames,
            // which reads the rest.
            if ((Both & cKeyShort) != 0)
                return 0;
        }
        // At least one file is gone, and the result must not be turned by the direction.
        if ((A.Key.High & B.Key.High & cKeyValid) == 0)
            return CompareValues(A, B);
        int32_t Result = CompareValues(A, B);
        if (Result == 0)
            Result = CompareNames(A, B);
        // The direction turns the folder rule as well: descending order has the files first and
        // the folders behind them.
        return Result * Direction;
    }

    // Sorts all of ATags, keeping the order of equal entries.
    void SortAll(std::vector<int32_t>& ATags)
    {
        // The keys are made once and move together with the tags, so most comparisons of simple
        // names touch neither the entries nor the files.
        std::vector<TKeyed> Entries = Keyed(ATags, 0, ATags.size());
        std::stable_sort(Entries.begin(), Entries.end(),
                         [this](const TKeyed& A, const TKeyed& B) { return Compare(A, B) < 0; });
        for (size_t I = 0; I < Entries.size(); ++I)
            ATags[I] = Entries[I].Tag;
    }

    // ATags up to ASorted are in order: the rest are sorted and merged in, each after the equal
    // ones before them. The merge runs from the end, in place; the keys of the sorted entries are
    // made a block at a time as the merge reaches them.
    void MergeNew(std::vector<int32_t>& ATags, size_t ASorted)
    {
        // The cost follows the number of new entries for the sort and the length of the list for
        // the merge, where SortAll would sort everything. The first ASorted tags must really be in
        // the order of this sorter.
        std::vector<TKeyed> New = Keyed(ATags, ASorted, ATags.size());
        std::stable_sort(New.begin(), New.end(),
                         [this](const TKeyed& A, const TKeyed& B) { return Compare(A, B) < 0; });
        TKeyed Block[cBlock];
        size_t InBlock = 0;
        // Filling from the back needs no second array. The gap between Write and Old equals the
        // new tags still to be placed, so no sorted tag is overwritten before it has been read.
        size_t Write = ATags.size();
        size_t Old = ASorted;
        size_t Next = New.size();
        // Ends with the last new tag: sorted tags still left are already in their places.
        while (Next > 0) {
            if (Old == 0) {
                ATags[--Write] = New[--Next].Tag;
                continue;
            }
            // A block is read from the end of what remains, before the merge writes over those
            // places.
            if (InBlock == 0) {
                InBlock = std::min(cBlock, Old);
                KeysOf(ATags.data() + (Old - InBlock), InBlock, Block);
            }
            // With b, d sorted and a, d' new: d' is not below d, so it goes last; a is below d and
            // b, which move up in turn; a takes the first place. The result is a, b, d, d', with
            // the older d before its equal.
            if (Compare(New[Next - 1], Block[InBlock - 1]) < 0) {
                // InBlock and Old fall together, so the next block begins where this one ended.
                ATags[--Write] = Block[--InBlock].Tag;
                --Old;
            } else {
                ATags[--Write] = New[--Next].Tag;
            }
        }
    }

    // The stable order of tags already in the names' order by the column's value alone, as
    // CompareValues gives it with the direction (entries whose file is gone last either way): by
    // counting for the few type ranks, by one sort of packed values for sizes.
    void SortByValue(std::vector<int32_t>& ATags) const
    {
        const size_t Count = ATags.size();
        const bool Descending = Direction < 0;
        auto IsFolder = [this](int32_t ATag) { return (List.FKinds[size_t(ATag)] & cKindFolder) != 0; };
        if (Column == 1) {
            const int32_t Ranks = TypeRankCount;
            // Buckets in order: folders (0) and the type ranks (1 ..), reversed when descending,
            // then the entries whose file is gone.
            const size_t Buckets = size_t(Ranks) + 2;
            // With three type ranks there are five buckets. Ascending: folders 0, types 1 to 3,
            // gone 4. Descending takes 3 minus that, so the highest type comes to 0 and the
            // folders to 3, while the gone entries keep 4.
            auto BucketOf = [&](int32_t ATag) {
                if (IsGone(ATag))
                    return Buckets - 1;
                const size_t Ascending = IsFolder(ATag) ? 0 : 1 + size_t(TypeRank(ATag));
                return Descending ? size_t(Ranks) - Ascending : Ascending;
            };
            // Each count is kept one place further on, so that the running sum turns it into the
            // start of its bucket: counts 2, 0, 3 become starts 0, 2, 2.
            std::vector<size_t> Starts(Buckets + 1, 0);
            for (const int32_t Tag : ATags)
                ++Starts[BucketOf(Tag) + 1];
            for (size_t I = 1; I < Starts.size(); ++I)
                Starts[I] += Starts[I - 1];
            std::vector<int32_t> Sorted(Count);
            // Tags are placed in the order they come, each at the next free place of its bucket.
            // That keeps the names' order among equal values, which is the whole point of this way
            // of sorting.
            for (const int32_t Tag : ATags)
                Sorted[Starts[BucketOf(Tag)]++] = Tag;
            ATags.swap(Sorted);
            return;
        }
        if (Column != 2)
            return;
        // Each tag's class (folders and files in the direction's order, then the gone ones), its
        // size as a number of the direction's order, and its place for ties.
        struct TValue
        {
            uint64_t Size;
            uint32_t Place;
            uint8_t Class;
        };
        std::vector<TValue> Values(Count);
        // Two distances because the second step needs the first: the entry is fetched sixteen
        // places ahead, so that its file number is at hand when the file is looked up at eight.
        constexpr size_t cEntryAhead = 16;
        constexpr size_t cFileAhead = 8;
        for (size_t I = 0; I < Count; ++I) {
            if (I + cEntryAhead < Count)
                __builtin_prefetch(&List.FItems[size_t(ATags[I + cEntryAhead])]);
            if (I + cFileAhead < Count)
                if (const TFile* Ahead = FileOfTag(ATags[I + cFileAhead]))
                    __builtin_prefetch(Ahead);
            const int32_t Tag = ATags[I];
            TValue& Value = Values[I];
            Value.Place = uint32_t(I);
            const TFile* File = FileOfTag(Tag);
            if (!File) {
                // The highest class in both directions. The size is the same for all of them, so
                // their former order stays.
                Value.Class = 2;
                Value.Size = 0;
                continue;
            }
            const bool Folder = IsFolder(Tag);
            // Ascending gives folders 0 and files 1, descending the reverse, just as Compare turns
            // the folder rule with the direction.
            Value.Class = (Folder != Descending) ? 0 : 1;
            // Turning the top bit makes unsigned comparison follow the signed order: -1 becomes
            // 0x7FFF... and 0 becomes 0x8000..., which is larger. The complement in the next step
            // reverses the order for descending.
            const uint64_t Ordered = static_cast<uint64_t>(File->FileInfo.aSize) ^ (uint64_t(1) << 63);
            Value.Size = Descending ? ~Ordered : Ordered;
        }
        // std::sort does not keep the order of equal elements, so the place is the last criterion
        // and makes each value distinct.
        std::sort(Values.begin(), Values.end(), [](const TValue& A, const TValue& B) {
            if (A.Class != B.Class)
                return A.Class < B.Class;
            if (A.Size != B.Size)
                return A.Size < B.Size;
            return A.Place < B.Place;
        });
        // Done in two passes: writing the tags back at once would overwrite places in ATags that
        // later values still refer to.
        for (size_t I = 0; I < Count; ++I)
            Values[I].Place = uint32_t(ATags[Values[I].Place]);
        for (size_t I = 0; I < Count; ++I)
            ATags[I] = int32_t(Values[I].Place);
    }
};

// ---------------------------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------------------------

TfrmRecoveryList::TfrmRecoveryList(const TServices& AServices, QWidget* AOwner) : QWidget(AOwner), FServices(AServices)
{
    setObjectName("frmRecoveryList");
    resize(400, 300);
    // The order counts: the menus and the buttons are filled with the actions, so these have to
    // exist first. The final call sets their state for an empty list.
    CreateActions();
    CreateMenus();
    CreateComponents();
    CheckActionsEnabled();
}

TfrmRecoveryList::~TfrmRecoveryList()
{
    // Without entries FileOf answers null for every tag, should the view still ask while it goes.
    FItems.clear();
    TFileView* View = fvMain;
    // The member is cleared before the view is deleted, so a handler called during the deletion
    // finds null, which Count, IsFocused and CheckActionsEnabled test for.
    fvMain = nullptr;
    delete View;
}

void TfrmRecoveryList::CreateActions()
{
    auto Make = [this](const char* AName, const char* AText, const char* ACategory) {
        auto* Action = new QAction(QString::fromLatin1(AText), this);
        Action->setObjectName(AName);
        Action->setProperty("Category", QString::fromLatin1(ACategory));
        return Action;
    };
    actRecovery = Make("actRecovery", "Recovery", "Main");
    actDelete = Make("actDelete", "Delete", "Main");
    actClear = Make("actClear", "Clear list", "Main");
    actMenu = Make("actMenu", "Show Menu", "Main");
    actMenu->setCheckable(true);
    actMenu->setChecked(true);
    actPreview = Make("actPreview", "Preview", "Main");
    actProperties = Make("actProperties", "Properties", "Main");
    actHexViewer = Make("actHexViewer", "Hex Viewer", "Main");
    // The list's keys act only while the focus is inside it; elsewhere they are the window's.
    const std::pair<QAction*, QKeySequence> Keys[] = {{actRecovery, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R)},
                                                      {actDelete, QKeySequence(Qt::Key_Delete)},
                                                      {actProperties, QKeySequence(Qt::ALT | Qt::Key_Return)},
                                                      {actHexViewer, QKeySequence(Qt::CTRL | Qt::Key_H)}};
    for (const auto& [Action, Key] : Keys) {
        Action->setShortcut(Key);
        // A shortcut works only for an action that belongs to a widget, hence the addAction that
        // follows.
        Action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(Action);
    }

    // Action groups are exclusive by default: checking one column, direction or view unchecks its
    // neighbour, so the setters below only ever check.
    auto* SortGroup = new QActionGroup(this);
    auto* DirectionGroup = new QActionGroup(this);
    auto* ViewGroup = new QActionGroup(this);
    auto MakeChecked = [&Make](const char* AName, const char* AText, const char* ACategory, int32_t ATag,
                               QActionGroup* AGroup) {
        QAction* Action = Make(AName, AText, ACategory);
        // The number carries the meaning, a column, a direction or a view style. The connections
        // and SetViewStyle read it back instead of knowing each action.
        Action->setData(ATag);
        Action->setCheckable(true);
        AGroup->addAction(Action);
        return Action;
    };
    actSortByName = MakeChecked("actSortByName", "Name", "Sort", 0, SortGroup);
    actSortByType = MakeChecked("actSortByType", "Type", "Sort", 1, SortGroup);
    actSortBySize = MakeChecked("actSortBySize", "Size", "Sort", 2, SortGroup);
    actSortAscending = MakeChecked("actSortAscending", "Ascending", "Sort", 1, DirectionGroup);
    actSortDescending = MakeChecked("actSortDescending", "Descending", "Sort", -1, DirectionGroup);
    actViewLargeIcons = MakeChecked("actViewLargeIcons", "Large icons", "View", vsLargeIcons, ViewGroup);
    actViewIcons = MakeChecked("actViewIcons", "Icons", "View", vsIcons, ViewGroup);
    actViewList = MakeChecked("actViewList", "List", "View", vsList, ViewGroup);
    actViewDetails = MakeChecked("actViewDetails", "Details", "View", vsDetails, ViewGroup);
    actViewTiles = MakeChecked("actViewTiles", "Tiles", "View", vsTiles, ViewGroup);
    actSortByName->setChecked(true);
    actSortAscending->setChecked(true);
    actViewList->setChecked(true);
    for (QAction* View : ViewGroup->actions())
        View->setIcon(dmResources.ButtonImage(View->data().toInt()));

    // The handlers hang on triggered, which a call of setChecked does not send. So the setters can
    // check an action to show the current state without starting the command again.
    connect(actRecovery, &QAction::triggered, this, Guarded([this] { actRecoveryExecute(); }));
    connect(actDelete, &QAction::triggered, this, Guarded([this] { actDeleteExecute(); }));
    connect(actClear, &QAction::triggered, this, Guarded([this] { actClearExecute(); }));
    connect(actMenu, &QAction::triggered, this, Guarded([this] { actMenuExecute(); }));
    connect(actPreview, &QAction::triggered, this, Guarded([this] { actPreviewExecute(); }));
    connect(actProperties, &QAction::triggered, this, Guarded([this] { actPropertiesExecute(); }));
    connect(actHexViewer, &QAction::triggered, this, Guarded([this] { actHexViewerExecute(); }));
    // Choosing the column that is already checked still triggers, and SortByColumn then reverses
    // the direction.
    for (QAction* Sort : SortGroup->actions())
        connect(Sort, &QAction::triggered, this, Guarded([this, Sort] { SortByColumn(Sort->data().toInt()); }));
    // Unlike a click on a column this sets the direction outright, so choosing Ascending twice
    // does not reverse anything.
    connect(actSortAscending, &QAction::triggered, this, Guarded([this] {
                SetSortDirection(1);
                Resort();
            }));
    connect(actSortDescending, &QAction::triggered, this, Guarded([this] {
                SetSortDirection(-1);
                Resort();
            }));
    for (QAction* View : ViewGroup->actions())
        connect(View, &QAction::triggered, this,
                Guarded([this, View] { SetViewStyle(static_cast<TViewStyle>(View->data().toInt())); }));
}

void TfrmRecoveryList::CreateMenus()
{
    auto Separator = [](QMenu* AMenu) { TPopupMenu::SetItemStyle(AMenu->addSeparator(), "menuitem_separator"); };
    pmSort = new TPopupMenu(this);
    pmSort->setObjectName("pmSort");
    pmView = new TPopupMenu(this);
    pmView->setObjectName("pmView");
    pmMain = new TPopupMenu(this);
    pmMain->setObjectName("pmMain");
    // The sort menu of the button and the submenu of the main menu share the same actions, so
    // check marks and enabled states agree without any further work.
    auto AddSort = [this, &Separator](QMenu* AMenu) {
        AMenu->addActions({actSortByName, actSortByType, actSortBySize});
        Separator(AMenu);
        AMenu->addActions({actSortAscending, actSortDescending});
    };
    const QList<QAction*> Views = {actViewLargeIcons, actViewIcons, actViewList, actViewDetails, actViewTiles};
    AddSort(pmSort);
    pmView->addActions(Views);

    pmMain->addAction(actRecovery);
    Separator(pmMain);
    pmMain->addActions({actDelete, actClear});
    Separator(pmMain);
    miView = pmMain->addMenu(QStringLiteral("View"));
    miView->setObjectName("miView");
    miView->addActions(Views);
    miSort = pmMain->addMenu(QStringLiteral("Sort by"));
    miSort->setObjectName("miSort");
    AddSort(miSort);
    Separator(pmMain);
    pmMain->addAction(actMenu);
    Separator(pmMain);
    pmMain->addActions({actPreview, actHexViewer, actProperties});

    pmSort->ChangeItemsStyle(QStringLiteral("menuitem_check"));
    pmView->ChangeItemsStyle(QStringLiteral("menuitem_glyph_check"));
}

void TfrmRecoveryList::CreateComponents()
{
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(0, 0, 0, 0);
    Layout->setSpacing(0);

    pnHeader = new QWidget(this);
    pnHeader->setObjectName("pnHeader");
    pnHeader->setProperty("StyleLookup", QStringLiteral("toolbar"));
    pnHeader->setFixedHeight(cHeaderHeight);
    auto* HeaderLayout = new QHBoxLayout(pnHeader);
    HeaderLayout->setContentsMargins(6, 0, 2, 0);
    lblHeader = new QLabel(QStringLiteral("Recovery list"), pnHeader);
    lblHeader->setObjectName("lblHeader");
    // Texts from the language files are shown as they are and not read as markup.
    lblHeader->setTextFormat(Qt::PlainText);
    HeaderLayout->addWidget(lblHeader, 1);
    btnClose = new QToolButton(pnHeader);
    btnClose->setObjectName("btnClose");
    btnClose->setProperty("StyleLookup", QStringLiteral("button_close"));
    btnClose->setFixedSize(cCloseButtonSize, cCloseButtonSize);
    btnClose->setAutoRaise(true);
    // A button that took the focus would make IsFocused false, and Delete, Properties and Hex
    // Viewer do nothing without it.
    btnClose->setFocusPolicy(Qt::NoFocus);
    btnClose->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    HeaderLayout->addWidget(btnClose);
    // OnClose is looked up at the click, so it may be set after the list has been created, or not
    // at all.
    connect(btnClose, &QToolButton::clicked, this, Guarded([this] {
                Guarded([&] {
                    if (OnClose)
                        OnClose();
                })();
            }));
    Layout->addWidget(pnHeader);

    fvMain = new TFileView(this);
    fvMain->setObjectName("fvMain");
    fvMain->SetBorder(false);
    fvMain->SetPopupMenu(pmMain);
    fvMain->SetShowGroups(false);
    fvMain->SetMultiselect(true);
    fvMain->SetShowHeader(true);
    fvMain->SetColumnClick(true);
    fvMain->SetColumnResize(true);
    fvMain->SetShowIcons(true);
    fvMain->OnColumnClick = Guarded([this](int32_t AColumn) { SortByColumn(AColumn); });
    fvMain->OnColumnResized = Guarded([this](int32_t AColumn, float AWidth) { ColumnResized(AColumn, AWidth); });
    // There are two ways to compare: this one judges a single pair, while the next hands over the
    // whole order at once and lets SortTags choose the cheapest method.
    fvMain->OnCompare = Guarded([this](int32_t A, int32_t B, bool) { return CompareItems(A, B); });
    fvMain->OnCompareFast = Guarded([this](std::vector<int32_t>& ATags) { SortTags(ATags); });
    fvMain->OnDblClick = Guarded([this](QObject*) { ViewDblClick(); });
    fvMain->OnDragDrop = Guarded([this](QObject*, const TDragObject&, const QPointF&) { ViewDragDrop(); });
    fvMain->OnGetData = Guarded([this](int32_t ATag, int32_t AColumn, bool& ABold) {
        ABold = false;
        return GetItemData(ATag, AColumn);
    });
    fvMain->OnGetImageIndex = Guarded([this](int32_t ATag) { return GetItemImageIndex(ATag); });
    fvMain->OnGetInfo = Guarded([this](int32_t ATag, std::string& AFirst, std::string& ASecond, float&) {
        GetItemInfo(ATag, AFirst, ASecond);
    });
    fvMain->OnSelChanged = Guarded([this](QObject*) { CheckActionsEnabled(); });
    // The columns start without captions, which ChangeLanguage supplies. Sizes are set to the
    // right so that their digits line up.
    for (int32_t I = 0; I < cColumns; ++I)
        fvMain->AddColumn(static_cast<float>(RecoveryListColumns[size_t(I)]), I == 2 ? Qt::AlignRight : Qt::AlignLeft,
                          "");
    Layout->addWidget(fvMain, 1);

    laButtons = new QWidget(this);
    laButtons->setObjectName("laButtons");
    laButtons->setFixedHeight(cButtonsHeight);
    reButtons = new QWidget(laButtons);
    reButtons->setObjectName("reButtons");
    reButtons->setAutoFillBackground(true);
    auto* Fill = new QVBoxLayout(laButtons);
    Fill->setContentsMargins(0, 0, 0, 0);
    Fill->addWidget(reButtons);
    // The bar's fill with its top edge.
    reButtons->setStyleSheet(QStringLiteral("QWidget#reButtons { background-color: #%1; border-top: 1px solid #%2; }")
                                 .arg(cButtonsFill & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                                 .arg(cButtonsStroke & 0xFFFFFF, 6, 16, QLatin1Char('0')));
    auto* Buttons = new QHBoxLayout(reButtons);
    Buttons->setContentsMargins(cButtonsPadding, cButtonsPadding, cButtonsPadding, cButtonsPadding);
    Buttons->setSpacing(cButtonMargin);
    auto Make = [this, Buttons](const char* AName, QAction* AAction, const char* AStyle) {
        auto* Button = new QToolButton(reButtons);
        Button->setObjectName(AName);
        // A button with an action takes its text, its enabled state and its click from it. The two
        // drop-down buttons have none; their menus open in the event filter.
        if (AAction)
            Button->setDefaultAction(AAction);
        Button->setProperty("StyleLookup", QString::fromLatin1(AStyle));
        Button->setFocusPolicy(Qt::NoFocus);
        Button->setAutoRaise(false);
        Buttons->addWidget(Button);
        return Button;
    };
    btnRecovery = Make("btnRecovery", actRecovery, "button_normal");
    btnDelete = Make("btnDelete", actDelete, "button_normal");
    btnClear = Make("btnClear", actClear, "button_normal");
    Buttons->addSpacing(cSortButtonLeftMargin - cButtonMargin);
    btnSort = Make("btnSort", nullptr, "button_dropdown");
    btnSort->setIcon(dmResources.ButtonImage(9));
    btnView = Make("btnView", nullptr, "button_dropdown");
    for (QToolButton* Button : {btnSort, btnView}) {
        Button->setAutoRaise(true);
        Button->installEventFilter(this);
    }
    Buttons->addStretch(1);
    Layout->addWidget(laButtons);
}

bool TfrmRecoveryList::eventFilter(QObject* AWatched, QEvent* AEvent)
{
    if ((AWatched == btnSort || AWatched == btnView) &&
        (AEvent->type() == QEvent::MouseButtonPress || AEvent->type() == QEvent::MouseButtonDblClick ||
         AEvent->type() == QEvent::MouseButtonRelease)) {
        // Qt sends the second of two quick presses as a double click, so both have to open the
        // menu.
        if (AEvent->type() != QEvent::MouseButtonRelease) {
            const Qt::MouseButton Button = static_cast<QMouseEvent*>(AEvent)->button();
            if (AWatched == btnSort)
                btnSortMouseDown(Button);
            else
                btnViewMouseDown(Button);
        }
        // The event ends here for these two buttons, the release included, so the button does not
        // go on to treat the press as its own click.
        return true;
    }
    return QWidget::eventFilter(AWatched, AEvent);
}

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

const TFile* TfrmRecoveryList::FileOf(int32_t ATag) const
{
    // Rejects tags outside the list, so callers may pass -1 for no selection and just test the
    // result.
    if (ATag < 0 || size_t(ATag) >= FItems.size() || !FServices.DriveModel)
        return nullptr;
    TFilesService& Files = FServices.DriveModel->Files();
    const int32_t Number = FItems[size_t(ATag)].FileNumber;
    // The number is tested at every call, because an entry can outlive its file; such an entry
    // stays in the list and has no data.
    return Files.IsWrongNumber(Number) ? nullptr : Files.File(Number);
}

int32_t TfrmRecoveryList::Count() const
{
    // Counts what the view holds, which is what the user sees, and not the entries.
    return fvMain ? fvMain->Count() : 0;
}

bool TfrmRecoveryList::IsFocused() const
{
    return hasFocus() || (fvMain && (fvMain->hasFocus() || fvMain->IsFocused()));
}

const TFile* TfrmRecoveryList::FirstSelectedFile(int32_t& ATag) const
{
    // ATag may be a valid position although the result is null, when the file of the selected
    // entry is gone. Callers therefore test the file before using the tag.
    ATag = fvMain ? fvMain->FirstSelectedItem() : -1;
    return FileOf(ATag);
}

// The kind saves the sort from reading files: a flag for folders, otherwise the number of the
// extension from a table that grows as new ones come.
uint16_t TfrmRecoveryList::KindOf(const TFile* AFile)
{
    if (AFile->FileInfo.blnFolder)
        return cKindFolder;
    const std::string_view Raw = TypeExtensionOf(AFile->FileInfo.strName);
    const auto Found = FExtensionIds.find(Raw);
    if (Found != FExtensionIds.end())
        return uint16_t(Found->second);
    // The table is full. Known extensions are still found above; a new one gets 0, and a sort by
    // type reads those names.
    if (FExtensions.size() >= cKindExtensions)
        return 0;
    // The text is copied because the view points into the file's name. Added to the list first, so
    // the size is the new number and numbering begins at 1.
    FExtensions.emplace_back(Raw);
    FExtensionIds.emplace(std::string(Raw), uint32_t(FExtensions.size()));
    return uint16_t(FExtensions.size());
}

void TfrmRecoveryList::RebuildNumberSet()
{
    FNumbers.Clear();
    // The room is made once for all, which saves growing step by step.
    FNumbers.Reserve(FItems.size());
    for (const TItem& Item : FItems)
        FNumbers.Insert(Item.FileNumber);
}

// ---------------------------------------------------------------------------------------------
// Adding and removing
// ---------------------------------------------------------------------------------------------

void TfrmRecoveryList::AddFiles(const std::vector<int32_t>& AFiles, bool AllDeleted)
try {
    if (AFiles.empty() || !FServices.DriveModel)
        return;
    TFilesService& Files = FServices.DriveModel->Files();
    std::vector<int32_t> Added;
    // The set's slot of a number a few ahead is fetched while this one is tested.
    constexpr size_t cSlotAhead = 16;
    for (size_t I = 0; I < AFiles.size(); ++I) {
        if (I + cSlotAhead < AFiles.size())
            FNumbers.Prefetch(AFiles[I + cSlotAhead]);
        const int32_t Number = AFiles[I];
        // The order of the two tests matters: a wrong number must not enter the set, where it
        // would block the number later. Insert also catches repeats within the call: 5, 5, 9 with
        // 9 already listed adds a single 5.
        if (!Files.IsWrongNumber(Number) && FNumbers.Insert(Number))
            Added.push_back(Number);
    }
    if (Added.empty())
        return;
    const TRankTable& Table = RankTable();
    // Grown by an eighth beyond the need: a list filled in many additions is copied a few times,
    // not each time, and holds little unused room.
    if (FItems.capacity() < FItems.size() + Added.size()) {
        // 800 entries needed make room for 900. The kinds get the same capacity, as both arrays
        // grow together.
        const size_t Capacity = FItems.size() + Added.size() + (FItems.size() + Added.size()) / 8;
        FItems.reserve(Capacity);
        FKinds.reserve(Capacity);
    }
    // Taken before the first new entry is added: IsAdded recognises the new tags by it.
    FAddedFirst = FItems.size();
    FAddedGeneration = Table.Generation;
    FAddedKeys.clear();
    FAddedKeys.reserve(Added.size());
    // Icons for deleted files are looked up only when the caller declares all of them deleted;
    // otherwise the file's own icon is taken.
    TIconLookup* Icons = AllDeleted ? GetIconLookup() : nullptr;
    std::vector<int32_t> Tags;
    Tags.reserve(Added.size());
    // A block of files at a time: the parts of each file that are read (its flags, its name and
    // its icon lie in different lines), then the names, are asked of the processor for the whole
    // block before any is read.
    constexpr size_t cBlock = 32;
    const TFile* Block[cBlock];
    for (size_t Position = 0; Position < Added.size(); ++Position) {
        const size_t InBlock = Position % cBlock;
        if (InBlock == 0) {
            const size_t Count = std::min(cBlock, Added.size() - Position);
            for (size_t I = 0; I < Count; ++I)
                if ((Block[I] = Files.File(Added[Position + I])) != nullptr) {
                    __builtin_prefetch(Block[I]);
                    __builtin_prefetch(&Block[I]->FileInfo.strName);
                    __builtin_prefetch(&Block[I]->FileInfo.IconIndex);
                }
            for (size_t I = 0; I < Count; ++I)
                if (Block[I])
                    __builtin_prefetch(Block[I]->FileInfo.strName.data());
        }
        const int32_t Number = Added[Position];
        const TFile* File = Block[InBlock];
        if (!File)
            continue;
        TItem Item;
        Item.FileNumber = Number;
        Item.ImageIndex = File->FileInfo.IconIndex;
        if (AllDeleted && Icons)
            Item.ImageIndex = Icons->GetFileIcon(File->FileInfo.strName, true);
        Item.Deleted = AllDeleted || File->FileInfo.blnDeleted;
        // The tag is the position the entry is about to take, so it has to be read before the
        // entry is added.
        Tags.push_back(int32_t(FItems.size()));
        FItems.push_back(Item);
        FKinds.push_back(KindOf(File));
        // Entry, kind and key are added together for each file. The sort finds the key by the tag,
        // so a missing one would shift all that follow.
        FAddedKeys.push_back(NameKey(Table, &File->FileInfo.strName, File->FileInfo.blnFolder));
    }
    fvMain->BeginUpdate();
    Guarded([&] {
        // New tags go to the end of the view's order, behind the sorted ones, which is what
        // MergeNew expects.
        fvMain->AddItems(Tags, -1);
        fvMain->SortFast(true);
    })();
    // The keys serve the sort of this addition alone, and the swap frees their memory.
    std::vector<TNameKey>().swap(FAddedKeys);
    fvMain->EndUpdate();
    CheckActionsEnabled();
} catch (...) {
    FAddedKeys.clear();
}

void TfrmRecoveryList::Rebuild(const std::vector<int32_t>& ASelect)
{
    std::vector<int32_t> Tags(FItems.size());
    for (size_t I = 0; I < Tags.size(); ++I)
        Tags[I] = int32_t(I);
    // The tags are numbered anew, so what was known about the order no longer holds. With 0 the
    // next sort is a full one.
    FSortedCount = 0;
    fvMain->BeginUpdate();
    Guarded([&] {
        fvMain->ClearItems();
        fvMain->AddItems(Tags, -1);
        fvMain->SortFast(false);
        // The selection comes last because it names tags that have to be in the view already.
        fvMain->SetSelectedItems(ASelect);
    })();
    fvMain->EndUpdate();
}

void TfrmRecoveryList::DropEntries(const std::function<bool(size_t APosition, const TItem&)>& ADrop,
                                   bool AKeepSelection)
{
    // Read before anything moves, since the tags of the selection are old positions.
    std::vector<int32_t> Selected = AKeepSelection ? fvMain->SelectedItems() : std::vector<int32_t>();
    // Maps old positions to new ones, -1 for a dropped entry. Dropping the second of four gives 0,
    // -1, 1, 2, so a selection of 1 and 3 becomes 2.
    std::vector<int32_t> NewPosition(FItems.size(), -1);
    size_t Kept = 0;
    for (size_t I = 0; I < FItems.size(); ++I) {
        if (ADrop(I, FItems[I]))
            continue;
        NewPosition[I] = int32_t(Kept);
        // Moves entries forward within the array. Kept is never ahead of I, so ADrop still sees
        // each entry unchanged at its old position.
        FItems[Kept] = FItems[I];
        FKinds[Kept] = FKinds[I];
        ++Kept;
    }
    FItems.resize(Kept);
    FKinds.resize(Kept);
    // Gives the memory of a long list back after a removal.
    FItems.shrink_to_fit();
    FKinds.shrink_to_fit();
    // The set has no removal of single numbers, so it is made from what is left; otherwise a
    // dropped file could not be added again.
    RebuildNumberSet();
    std::vector<int32_t> Select;
    for (const int32_t Tag : Selected)
        if (Tag >= 0 && size_t(Tag) < NewPosition.size() && NewPosition[size_t(Tag)] >= 0)
            Select.push_back(NewPosition[size_t(Tag)]);
    Rebuild(Select);
}

void TfrmRecoveryList::actDeleteExecute()
{
    // The command works on the list that has the focus; with the focus elsewhere nothing is
    // deleted.
    if (!IsFocused() || fvMain->SelCount() <= 0)
        return;
    const std::vector<int32_t> Selected = fvMain->SelectedItems();
    // One mark an entry, so the pass over the list asks once for each instead of searching the
    // selection.
    std::vector<bool> Drop(FItems.size(), false);
    for (const int32_t Tag : Selected)
        if (Tag >= 0 && size_t(Tag) < Drop.size())
            Drop[size_t(Tag)] = true;
    // The selection consists of the entries now removed, so there is nothing to keep.
    DropEntries([&Drop](size_t APosition, const TItem&) { return Drop[APosition]; }, false);
    CheckActionsEnabled();
    if (OnSetPreview)
        OnSetPreview(-1);
}

void TfrmRecoveryList::actClearExecute()
{
    // The view is emptied before the entries, so it holds no tag that points past the end of
    // FItems.
    fvMain->ClearItems();
    FItems.clear();
    FItems.shrink_to_fit();
    FKinds.clear();
    FKinds.shrink_to_fit();
    FNumbers.Clear();
    FSortedCount = 0;
    CheckActionsEnabled();
    if (OnSetPreview)
        OnSetPreview(-1);
}

void TfrmRecoveryList::ClearFiles(int32_t ADriveNumber)
{
    TFilesService* Files = FServices.DriveModel ? &FServices.DriveModel->Files() : nullptr;
    if (!Files)
        return;
    DropEntries(
        [Files, ADriveNumber](size_t, const TItem& AItem) {
            const TFile* File = Files->IsWrongNumber(AItem.FileNumber) ? nullptr : Files->File(AItem.FileNumber);
            // An entry whose file is gone has no drive to compare and stays in the list.
            return File && File->FileInfo.aDriveNumber == ADriveNumber;
        },
        true);
    CheckActionsEnabled();
}

void TfrmRecoveryList::ClearDeepFiles(int32_t ADriveNumber)
{
    TFilesService* Files = FServices.DriveModel ? &FServices.DriveModel->Files() : nullptr;
    if (!Files)
        return;
    DropEntries(
        [Files, ADriveNumber](size_t, const TItem& AItem) {
            const TFile* File = Files->IsWrongNumber(AItem.FileNumber) ? nullptr : Files->File(AItem.FileNumber);
            // As in ClearFiles, but just for files marked as found by the deep analysis; the other
            // entries of the drive stay.
            return File && File->FileInfo.aDriveNumber == ADriveNumber && File->FileInfo.aDeepAnalyse;
        },
        true);
    CheckActionsEnabled();
}

void TfrmRecoveryList::RemapFiles(const std::function<int64_t(int64_t AOldIndex)>& ARemap)
{
    if (!ARemap || FItems.empty())
        return;
    // The view's order and selection, by position, before the numbers change.
    const std::vector<int32_t> Order = fvMain->Items();
    const std::vector<int32_t> Selected = fvMain->SelectedItems();
    std::vector<int32_t> NewPosition(FItems.size(), -1);
    size_t Kept = 0;
    for (size_t I = 0; I < FItems.size(); ++I) {
        // A negative answer means that the file did not survive. A number beyond 32 bits is
        // dropped as well, since an entry cannot hold it.
        const int64_t Number = ARemap(FItems[I].FileNumber);
        if (Number < 0 || Number > INT32_MAX)
            continue;
        NewPosition[I] = int32_t(Kept);
        FItems[Kept] = FItems[I];
        FItems[Kept].FileNumber = int32_t(Number);
        FKinds[Kept] = FKinds[I];
        ++Kept;
    }
    const bool Dropped = Kept != FItems.size();
    FItems.resize(Kept);
    FKinds.resize(Kept);
    RebuildNumberSet();
    // Without a loss each entry keeps its position, so the view's tags, order and selection still
    // fit and a repaint is enough.
    if (!Dropped) {
        fvMain->Repaint();
        return;
    }
    // The rest keep their places in the view: no name is read while the engine renumbers.
    auto Mapped = [&NewPosition](const std::vector<int32_t>& ATags) {
        std::vector<int32_t> Result;
        Result.reserve(ATags.size());
        for (const int32_t Tag : ATags)
            if (Tag >= 0 && size_t(Tag) < NewPosition.size() && NewPosition[size_t(Tag)] >= 0)
                Result.push_back(NewPosition[size_t(Tag)]);
        return Result;
    };
    // Taking entries out leaves the others in their order, so the old order can be carried over
    // without comparing names.
    const std::vector<int32_t> NewOrder = Mapped(Order);
    fvMain->BeginUpdate();
    Guarded([&] {
        fvMain->ClearItems();
        fvMain->AddItems(NewOrder, -1);
        fvMain->SetSelectedItems(Mapped(Selected));
    })();
    fvMain->EndUpdate();
    // A sorted order is still sorted after the removal and covers all that is left, so the next
    // addition can be merged into it. An unknown order stays unknown.
    FSortedCount = FSortedCount > 0 ? NewOrder.size() : 0;
    CheckActionsEnabled();
}

void TfrmRecoveryList::FilesCompacted(const TFileCompaction& ACompaction)
{
    RemapFiles([&ACompaction](int64_t AOldIndex) { return ACompaction.Remap(AOldIndex); });
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

void TfrmRecoveryList::CheckActionsEnabled()
{
    const int32_t Items = Count();
    const int32_t SelCount = fvMain ? fvMain->SelCount() : 0;
    actRecovery->setEnabled(Items > 0);
    actClear->setEnabled(Items > 0);
    actDelete->setEnabled(SelCount > 0);
    int32_t Tag = -1;
    // Preview and Hex Viewer need exactly one selected file, so with several selected no file is
    // looked up.
    const TFile* File = SelCount == 1 ? FirstSelectedFile(Tag) : nullptr;
    const bool OneFile = File && !File->FileInfo.blnFolder;
    actPreview->setVisible(IsWindows11());
    actPreview->setEnabled(OneFile && IsWindows11());
    actHexViewer->setEnabled(OneFile);
    // Properties accepts a folder as well, so the count alone decides here.
    actProperties->setEnabled(SelCount == 1);
    // Controls for dropping are offered only while Preview is enabled; otherwise the list passed
    // is empty, and no earlier target remains.
    if (fvMain)
        fvMain->SetDragDestControls(actPreview->isEnabled() && OnGetPreviewControls ? OnGetPreviewControls()
                                                                                    : TControlArray{});
}

void TfrmRecoveryList::actRecoveryExecute()
{
    if (OnRecovery)
        OnRecovery();
}

void TfrmRecoveryList::actMenuExecute()
{
    // The setting is turned first, then the bar and the check mark are both set from it, so the
    // three cannot drift apart.
    RecoveryListMenu = !RecoveryListMenu;
    laButtons->setVisible(RecoveryListMenu);
    actMenu->setChecked(RecoveryListMenu);
}

void TfrmRecoveryList::actPreviewExecute()
{
    if (!OnSetPreview)
        return;
    int32_t Tag = -1;
    const TFile* File = FirstSelectedFile(Tag);
    // The tag needs no test of its own: FirstSelectedFile gives a file only for a position inside
    // the list.
    if (File && !File->FileInfo.blnFolder)
        OnSetPreview(FItems[size_t(Tag)].FileNumber);
}

void TfrmRecoveryList::ViewDblClick()
{
    // Goes through the action, so a double click obeys the same conditions as the menu item and
    // does nothing for a folder or several files.
    if (actPreview->isEnabled())
        actPreview->trigger();
}

void TfrmRecoveryList::ViewDragDrop()
{
    if (actPreview->isEnabled())
        actPreview->trigger();
}

void TfrmRecoveryList::actHexViewerExecute()
{
    if (!IsFocused() || !fvMain || fvMain->SelCount() <= 0 || !FServices.DiskTools || !FServices.DriveModel)
        return;
    int32_t Tag = -1;
    const TFile* File = FirstSelectedFile(Tag);
    TDrivesService& Drives = FServices.DriveModel->Drives();
    // The drive number is tested before it is used as an index into the drive list below.
    if (!File || File->FileInfo.blnFolder || Drives.IsWrongNumber(File->FileInfo.aDriveNumber))
        return;
    const TItem& Item = FItems[size_t(Tag)];
    THexViewerInfo Info;
    Info.HexViewerObject = hvoFile;
    Info.DriveInfo = &Drives.List()[size_t(File->FileInfo.aDriveNumber)];
    // A copy, so the deleted mark and the icon of the list entry can be put in without changing
    // the file's own record.
    Info.aFile = *File;
    Info.aFile.FileInfo.blnDeleted = Item.Deleted;
    Info.aFile.FileInfo.IconIndex = Item.ImageIndex;
    Info.Location = OnGetFileLocation ? OnGetFileLocation(*File) : std::string();
    FServices.DiskTools->ShowHexViewer(Info, 0);
}

void TfrmRecoveryList::actPropertiesExecute()
{
    if (!IsFocused() || !fvMain || fvMain->SelCount() <= 0 || !FServices.DiskTools || !FServices.DriveModel)
        return;
    int32_t Tag = -1;
    const TFile* File = FirstSelectedFile(Tag);
    TDrivesService& Drives = FServices.DriveModel->Drives();
    // Folders are let through here, unlike in the Hex Viewer.
    if (!File || Drives.IsWrongNumber(File->FileInfo.aDriveNumber))
        return;
    const TItem& Item = FItems[size_t(Tag)];
    TPropertiesInfo Info;
    Info.PropertiesObject = poFile;
    Info.DriveInfo = &Drives.List()[size_t(File->FileInfo.aDriveNumber)];
    Info.FileNumber = Item.FileNumber;
    // The mark comes from the entry, which AddFiles may have set although the file itself is not
    // marked as deleted.
    Info.IsFileDeleted = Item.Deleted;
    Info.Location = OnGetFileLocation ? OnGetFileLocation(*File) : std::string();
    FServices.DiskTools->ShowProperties(Info, true);
}

void TfrmRecoveryList::btnSortMouseDown(Qt::MouseButton AButton)
{
    if (AButton == Qt::LeftButton)
        pmSort->ShowUnderControl(btnSort, 4, 2);
}

void TfrmRecoveryList::btnViewMouseDown(Qt::MouseButton AButton)
{
    if (AButton == Qt::LeftButton)
        pmView->ShowUnderControl(btnView, 4, 2);
}

// ---------------------------------------------------------------------------------------------
// Cells and order
// ---------------------------------------------------------------------------------------------

std::string TfrmRecoveryList::GetItemData(int32_t ATag, int32_t AColumn)
try {
    const TFile* File = FileOf(ATag);
    if (!File)
        return {};
    switch (AColumn) {
    case 0:
        return File->FileInfo.strName;
    case 1:
        // The type text is made for each request and not stored; MakeValues ranks the same
        // descriptions, so the order fits what the column shows.
        return File->FileInfo.blnFolder ? Lang::e_General[6] : GetFileTypeName(File->FileInfo.strName);
    case 2:
        return FServices.DriveModel->Files().GetSizeInKB(FItems[size_t(ATag)].FileNumber);
    default:
        return {};
    }
} catch (...) {
    return {};
}

int32_t TfrmRecoveryList::GetItemImageIndex(int32_t ATag) const
{
    // The icon is kept in the entry, so it is still answered when the file is gone.
    if (ATag < 0 || size_t(ATag) >= FItems.size())
        return -1;
    return FItems[size_t(ATag)].ImageIndex;
}

void TfrmRecoveryList::GetItemInfo(int32_t ATag, std::string& AFirstLine, std::string& ASecondLine)
{
    const TFile* File = FileOf(ATag);
    // Both lines stay as the caller passed them when the file is gone; for a folder the second one
    // does.
    if (!File)
        return;
    AFirstLine = GetItemData(ATag, 1);
    if (!File->FileInfo.blnFolder)
        ASecondLine = GetSizeCaption(File->FileInfo.aSize, 0);
}

int32_t TfrmRecoveryList::CompareItems(int32_t A, int32_t B)
try {
    const TFile* FA = FileOf(A);
    const TFile* FB = FileOf(B);
    // No order can be given for a missing file, so the pair counts as equal.
    if (!FA || !FB)
        return 0;
    const TFileInfo& IA = FA->FileInfo;
    const TFileInfo& IB = FB->FileInfo;
    int32_t Result = 0;
    const QCollator Collator = MakeCollator();
    if (IA.blnFolder != IB.blnFolder) {
        Result = IA.blnFolder ? -1 : 1;
    } else if (FSortColumn == 1) {
        // Two folders have no type to compare and go on to their names.
        if (!IA.blnFolder)
            Result = SignOf(
                Collator.compare(ToQString(GetFileTypeName(IA.strName)), ToQString(GetFileTypeName(IB.strName))));
    } else if (FSortColumn == 2) {
        Result = Sign(IA.aSize, IB.aSize);
    }
    // Equal types or sizes are ordered by name, as in the sorter.
    if (Result == 0)
        Result = SignOf(Collator.compare(ToQString(IA.strName), ToQString(IB.strName)));
    return Result * FSortDirection;
} catch (...) {
    return 0;
}

void TfrmRecoveryList::SortTags(std::vector<int32_t>& ATags)
try {
    const TRankTable& Table = RankTable();
    // Records what the order now is: how many tags, by which column and direction, and with which
    // rank table. The next call decides from this how much work it can save.
    auto Done = [this, &ATags, &Table] {
        FSortedCount = ATags.size();
        FSortedColumn = FSortColumn;
        FSortedDirection = FSortDirection;
        FSortedGeneration = Table.Generation;
    };
    // A list with one entry counts as sorted, so the following addition can already be merged.
    if (ATags.size() < 2) {
        Done();
        return;
    }
    // The sorter indexes the entries without tests of its own. One bad tag therefore ends the sort
    // with the order unchanged and recorded as unknown.
    for (const int32_t Tag : ATags)
        if (Tag < 0 || size_t(Tag) >= FItems.size()) {
            FSortedCount = 0;
            return;
        }
    // The rank table is part of the condition, because another locale may order the same names
    // differently.
    const bool Known = FSortedGeneration == Table.Generation && FSortedDirection == FSortDirection && FSortedCount > 0;
    // After an addition the new tags are merged into the order of the others.
    const bool Merge = Known && FSortedColumn == FSortColumn && FSortedCount < ATags.size();
    // In the order of names, a sort by another column needs only the column: a stable sort by its
    // value keeps the names' order among equal values.
    const bool ByValueOnly = Known && FSortedColumn == 0 && FSortColumn != 0 && FSortedCount == ATags.size();
    // From names ascending to size ascending the stable sort by value suffices; if the direction
    // changes as well, equal values would keep the wrong name order, so everything is sorted. For
    // 1000 sorted tags and 10 new ones, the 10 are sorted and merged.
    TSorter Sorter(*this, Table, FSortColumn, FSortDirection);
    Sorter.MakeValues(!ByValueOnly);
    if (ByValueOnly)
        Sorter.SortByValue(ATags);
    else if (Merge)
        Sorter.MergeNew(ATags, FSortedCount);
    else
        Sorter.SortAll(ATags);
    Done();
} catch (...) {
    FSortedCount = 0;
}

void TfrmRecoveryList::Resort()
{
    if (fvMain)
        fvMain->SortFast(true);
}

// ---------------------------------------------------------------------------------------------
// Sort and view settings
// ---------------------------------------------------------------------------------------------

void TfrmRecoveryList::SortByColumn(int32_t AColumn)
{
    if (AColumn == FSortColumn) {
        // A second click on the same column turns 1 into -1 and back; another column starts
        // ascending.
        SetSortDirection(-FSortDirection);
    } else {
        SetSortColumn(AColumn);
        SetSortDirection(1);
    }
    Resort();
}

void TfrmRecoveryList::SetSortColumn(int32_t AColumn)
{
    // The setting and the member are written together, so the choice is ready for saving without a
    // separate step.
    RecoveryListSortIndex = AColumn;
    FSortColumn = AColumn;
    fvMain->SetSortIndex(AColumn);
    // Any number other than 1 and 2 checks the action for names.
    QAction* Checked = AColumn == 1 ? actSortByType : (AColumn == 2 ? actSortBySize : actSortByName);
    Checked->setChecked(true);
    // The hint contains the action's text, which is why ChangeLanguage calls this again after
    // renaming the actions.
    btnSort->setToolTip(PlainHint(FormatText(Lang::e_General[34], {TFormatArgument(Checked->text().toStdString())})));
}

void TfrmRecoveryList::SetSortDirection(int32_t ADirection)
{
    RecoveryListSortReverse = ADirection;
    // The comparisons multiply by this value; a 0 would make all entries equal, so anything but -1
    // becomes 1.
    FSortDirection = ADirection == -1 ? -1 : 1;
    fvMain->SetSortReverse(ADirection);
    (ADirection == -1 ? actSortDescending : actSortAscending)->setChecked(true);
}

void TfrmRecoveryList::SetViewStyle(TViewStyle AStyle)
{
    // Limits the number to the known styles, as it is used to choose an image and a text below.
    const int32_t Style = std::clamp<int32_t>(static_cast<int32_t>(AStyle), vsLargeIcons, vsTiles);
    RecoveryListViewStyle = static_cast<TViewStyle>(Style);
    fvMain->SetViewStyle(static_cast<TViewStyle>(Style));
    btnView->setIcon(dmResources.ButtonImage(Style));
    btnView->setProperty("ImageIndex", Style - vsLargeIcons);
    btnView->setToolTip(PlainHint(FormatText(Lang::e_General[25], {TFormatArgument(Lang::e_General[26 + Style])})));
    for (QAction* View : {actViewLargeIcons, actViewIcons, actViewList, actViewDetails, actViewTiles})
        if (View->data().toInt() == Style)
            View->setChecked(true);
}

void TfrmRecoveryList::ColumnResized(int32_t AIndex, float AWidth)
{
    // A column outside the three must not write past the stored widths.
    if (AIndex >= 0 && AIndex < cColumns)
        RecoveryListColumns[size_t(AIndex)] = AWidth;
}

void TfrmRecoveryList::ApplySettings(bool ToForm)
{
    // Nothing to do for the other way: the setters, ColumnResized and the menu command write their
    // settings at the moment of the change.
    if (!ToForm)
        return;
    laButtons->setVisible(RecoveryListMenu);
    actMenu->setChecked(RecoveryListMenu);
    SetViewStyle(RecoveryListViewStyle);
    SetSortColumn(RecoveryListSortIndex);
    SetSortDirection(RecoveryListSortReverse);
    // One sort after both column and direction are set, instead of one for each.
    Resort();
    for (int32_t I = 0; I < cColumns; ++I)
        fvMain->ResizeColumn(I, static_cast<float>(RecoveryListColumns[size_t(I)]));
}

void TfrmRecoveryList::ChangeLanguage()
{
    // An empty text leaves the built-in English one in place, so an incomplete language file does
    // not blank a control.
    auto Set = [](auto* ATarget, const std::string& AText) {
        if (!AText.empty())
            ATarget->setText(ToQString(AText));
    };
    Set(lblHeader, Lang::RecoveryList[0]);
    if (const std::string Hint = Lang::Menu[30]; !Hint.empty())
        btnClose->setToolTip(PlainHint(Hint));
    Set(actRecovery, Lang::RecoveryList[1]);
    Set(actDelete, Lang::RecoveryList[2]);
    Set(actClear, Lang::RecoveryList[3]);
    Set(actMenu, Lang::RecoveryList[5]);
    Set(actProperties, Lang::RecoveryList[7]);
    Set(actPreview, Lang::RecoveryList[8]);
    Set(actHexViewer, Lang::Menu[36]);
    if (const std::string View = Lang::e_General[24]; !View.empty())
        miView->setTitle(ToQString(View));
    if (const std::string Sort = Lang::e_General[33]; !Sort.empty())
        miSort->setTitle(ToQString(Sort));
    const QAction* Views[] = {actViewLargeIcons, actViewIcons, actViewList, actViewDetails, actViewTiles};
    for (int32_t I = 0; I < 5; ++I)
        Set(const_cast<QAction*>(Views[I]), Lang::e_General[28 + I]);
    Set(actSortAscending, Lang::e_General[35]);
    Set(actSortDescending, Lang::e_General[36]);
    QAction* Columns[] = {actSortByName, actSortByType, actSortBySize};
    for (int32_t I = 0; I < cColumns; ++I) {
        // The sort action and the column caption take the same text, so menu and header use one
        // name.
        Set(Columns[I], Lang::e_Files[11 + I]);
        fvMain->RenameColumn(I, Lang::e_Files[11 + I]);
    }
    // Comes after the texts, since the width depends on them.
    for (QToolButton* Button : {btnRecovery, btnDelete, btnClear})
        FitControlWidth(Button, cButtonTextMargin, 0);
    // Both calls keep the current choice and renew the hints, which contain texts of the old
    // language until then.
    SetViewStyle(static_cast<TViewStyle>(RecoveryListViewStyle));
    SetSortColumn(FSortColumn);
}
