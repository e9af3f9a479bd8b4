/*
 * Turns what the user types in a find panel into a byte pattern and looks for it in data that is
 * read one window at a time, in either direction. The panel does no searching: it reports through
 * OnFind and OnClose, and GetFindOptions hands out its settings. MakeSearchPattern converts those
 * settings, for one encoding, into bytes plus a table that folds bytes differing only by case.
 * THexStreamSearch::Find skips through each window with shift tables built from that pattern and
 * asks Matches to confirm each candidate. A pattern is tied to the encoding it was made for, so a
 * change of encoding needs a new one.
 */
#include "uHexViewerSearch.h"

#include "ATHelper.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

// An empty language entry gives way to the English default, so a caption is not left blank by an
// incomplete translation.
QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

// Maps one UTF-16 unit to one unit, so the length never changes; halves of a surrogate pair come
// back as they are.
char16_t LowerChar(char16_t AChar)
{
    return QChar(AChar).toLower().unicode();
}
char16_t UpperChar(char16_t AChar)
{
    return QChar(AChar).toUpper().unicode();
}

// The byte table an 8-bit view decodes through (UTF-7 and a missing code page read as ANSI).
const TATByteTable& ByteTable(TATEncoding AEncoding)
{
    if (const TATByteTable* Table = GetEncodingTable(AEncoding))
        return *Table;
    if (const TATByteTable* Table = GetEncodingTable(vEncANSI))
        return *Table;
    // Last resort when not even the ANSI table exists: each byte decodes to the character of the
    // same number. Built once, as the function returns a reference to it.
    static const TATByteTable Latin1 = [] {
        TATByteTable Result{};
        for (size_t I = 0; I < Result.size(); ++I)
            Result[I] = static_cast<char16_t>(I);
        return Result;
    }();
    return Latin1;
}

// Groups byte values that case folding must treat as equal, as a union-find forest. The smallest
// byte of a group is its root, so Find gives the same answer for every member whatever the order
// of the joins.
struct TFoldClasses
{
    std::array<uint8_t, 256> Parent{};
    TFoldClasses() { std::iota(Parent.begin(), Parent.end(), 0); }
    uint8_t Find(uint8_t A)
    {
        // Each step also points the byte at its grandparent, which shortens the path for later
        // lookups.
        while (Parent[A] != A)
            A = Parent[A] = Parent[Parent[A]];
        return A;
    }
    void Join(uint8_t A, uint8_t B)
    {
        A = Find(A);
        B = Find(B);
        if (A != B)
            Parent[std::max(A, B)] = std::min(A, B);
    }
};

} // namespace

// Reads hex digits with or without spaces between them. Spaces are dropped before pairing, so they
// do not mark byte borders: "1 23" becomes "0123" and gives 01 23. Returns false, with ABytes
// empty, for input that has no digits or holds another character.
bool HexTextToBytes(const std::string& AText, std::string& ABytes)
{
    ABytes.clear();
    std::string Digits;
    for (const char C : AText)
        if (C != ' ')
            Digits += C;
    // An odd count gets a leading zero, so the first digit stands alone: "ABC" is read as 0A BC.
    if (Digits.size() % 2 != 0)
        Digits.insert(Digits.begin(), '0');
    for (size_t I = 0; I + 1 < Digits.size(); I += 2) {
        const std::string Pair = Digits.substr(I, 2);
        // Both characters must be digits: the number reader would trim blanks and tabs.
        if (!std::isxdigit(static_cast<unsigned char>(Pair[0])) || !std::isxdigit(static_cast<unsigned char>(Pair[1])))
            return ABytes.clear(), false;
        int64_t Value = 0;
        if (!HexToInt64(Pair, Value))
            return ABytes.clear(), false;
        ABytes += static_cast<char>(Value & 0xFF);
    }
    return !ABytes.empty();
}

// Plain search in a buffer that is wholly in memory. Forward it finds the first match starting at
// or after AStart, backward the last one starting at or before it. AFound is written only when the
// result is true.
bool FindHexData(const uint8_t* ABuffer, int64_t ASize, const std::string& APattern, int64_t AStart, bool ABackward,
                 int64_t& AFound)
{
    const auto N = static_cast<int64_t>(APattern.size());
    if (N == 0 || ASize < N || ABuffer == nullptr)
        return false;
    const int64_t Last = ASize - N;
    if (!ABackward) {
        if (AStart > Last)
            return false;
        for (int64_t P = std::max<int64_t>(AStart, 0); P <= Last; ++P)
            if (std::memcmp(ABuffer + P, APattern.data(), static_cast<size_t>(N)) == 0)
                return AFound = P, true;
        return false;
    }
    // A start past the last possible position is pulled back to it; a negative start leaves the
    // loop without a pass, so nothing is found.
    for (int64_t P = std::min(AStart, Last); P >= 0; --P)
        if (std::memcmp(ABuffer + P, APattern.data(), static_cast<size_t>(N)) == 0)
            return AFound = P, true;
    return false;
}

// Builds the bytes and the comparison rules for a search. False means there is nothing to search
// for: empty text, malformed hex, or a character the 8-bit code page cannot express.
bool MakeSearchPattern(const THexViewerSearchOptions& AOptions, TATEncoding AEncoding, THexSearchPattern& APattern)
{
    APattern = THexSearchPattern();
    // Identity until a case-insensitive branch below changes it: each byte equals only itself.
    std::iota(APattern.Fold.begin(), APattern.Fold.end(), 0);
    APattern.Encoding = AEncoding;
    if (AOptions.Text.empty())
        return false;
    // Hex input returns before the case and whole-word options are read, so they have no effect on
    // it.
    if (AOptions.HexData)
        return HexTextToBytes(AOptions.Text, APattern.Bytes);

    APattern.WholeWords = AOptions.WholeWords;
    const QString Wide = QString::fromUtf8(AOptions.Text.data(), static_cast<qsizetype>(AOptions.Text.size()));
    if (Wide.isEmpty())
        return false;
    // UTF-16 bytes are laid out in the order of the view, so the scan can compare raw data without
    // decoding it first.
    if (IsUtf16Encoding(AEncoding)) {
        APattern.CharSize = 2;
        APattern.BigEndian = AEncoding == vEncUnicodeBE;
        TFoldClasses Classes;
        for (const QChar C : Wide) {
            const char16_t Unit = C.unicode();
            const auto Low = static_cast<uint8_t>(Unit & 0xFF);
            const auto High = static_cast<uint8_t>(Unit >> 8);
            APattern.Bytes += static_cast<char>(APattern.BigEndian ? High : Low);
            APattern.Bytes += static_cast<char>(APattern.BigEndian ? Low : High);
            // Joins the bytes of both case forms, high bytes included, since case can change both:
            // U+00FF has the upper form U+0178, which joins FF with 78 and 00 with 01.
            if (!AOptions.CaseSensitive)
                for (const char16_t Other : {LowerChar(Unit), UpperChar(Unit)}) {
                    Classes.Join(Low, static_cast<uint8_t>(Other & 0xFF));
                    Classes.Join(High, static_cast<uint8_t>(Other >> 8));
                }
        }
        if (!AOptions.CaseSensitive) {
            for (int I = 0; I < 256; ++I)
                APattern.Fold[static_cast<size_t>(I)] = Classes.Find(static_cast<uint8_t>(I));
            // The fold looks at bytes singly and so lets wrong pairs through: with U+00FF in the
            // pattern, 'x' (0078) folds to the same bytes. VerifyUnits makes Matches compare whole
            // lower-cased units instead.
            APattern.Exact = false;
            APattern.VerifyUnits = true;
        }
        return true;
    }
    // UTF-8 text is searched as its own bytes. Only A to Z are folded, so a letter outside ASCII
    // matches in the case it was typed.
    if (AEncoding == vEncUnicode8) {
        APattern.Bytes = AOptions.Text;
        if (!AOptions.CaseSensitive) {
            for (int I = 'A'; I <= 'Z'; ++I)
                APattern.Fold[static_cast<size_t>(I)] = static_cast<uint8_t>(I - 'A' + 'a');
            APattern.Exact = false;
        }
        return true;
    }
    // 8-bit text: each character through the view's code page, the first byte that decodes to it.
    const TATByteTable& Table = ByteTable(AEncoding);
    // Characters the code page leaves undefined are never matched, as several bytes may share that
    // mark.
    auto ByteOf = [&Table](char16_t AChar, uint8_t& AByte) {
        for (size_t I = 0; I < Table.size(); ++I)
            if (Table[I] == AChar && AChar != cUndefinedByteChar)
                return AByte = static_cast<uint8_t>(I), true;
        return false;
    };
    for (const QChar C : Wide) {
        uint8_t Byte = 0;
        // One character without a byte fails the whole pattern, since no 8-bit data could contain
        // the text.
        if (!ByteOf(C.unicode(), Byte))
            return APattern.Bytes.clear(), false;
        APattern.Bytes += static_cast<char>(Byte);
    }
    if (!AOptions.CaseSensitive) {
        // Each byte folds to the first byte that decodes to its lower-case form, so 'A' and 'a'
        // meet in one value. A byte whose lower form is not on the page keeps its own value.
        // Matches folds the data and the pattern alike, so the pattern bytes stay as typed.
        for (size_t I = 0; I < 256; ++I) {
            uint8_t Lower = 0;
            if (Table[I] != cUndefinedByteChar && ByteOf(LowerChar(Table[I]), Lower))
                APattern.Fold[I] = Lower;
        }
        APattern.Exact = false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The stream searcher
// ---------------------------------------------------------------------------------------------

namespace {

// Decodes the character at AData for the word and case tests; the caller must have CharSize bytes
// there.
char16_t CharAt(const THexSearchPattern& APattern, const uint8_t* AData)
{
    if (APattern.CharSize == 2)
        return APattern.BigEndian ? static_cast<char16_t>((AData[0] << 8) | AData[1])
                                  : static_cast<char16_t>((AData[1] << 8) | AData[0]);
    // One byte of a longer UTF-8 sequence cannot be decoded alone, so it passes as a letter. A
    // word next to an accented letter is thus not taken as whole.
    if (APattern.Encoding == vEncUnicode8)
        return AData[0] < 0x80 ? AData[0] : u'a';
    return ByteTable(APattern.Encoding)[AData[0]];
}

} // namespace

// Full test of one candidate. The caller must ensure that APos plus the pattern length lies within
// ADataLength; only the neighbours for the whole-word test are checked against the bounds here.
bool THexStreamSearch::Matches(const THexSearchPattern& APattern, const uint8_t* AData, int64_t ADataLength,
                               int64_t APos) const
{
    const auto N = static_cast<int64_t>(APattern.Bytes.size());
    const auto* Needle = reinterpret_cast<const uint8_t*>(APattern.Bytes.data());
    if (APattern.Exact) {
        if (std::memcmp(AData + APos, Needle, static_cast<size_t>(N)) != 0)
            return false;
    } else if (APattern.VerifyUnits) {
        for (int64_t I = 0; I + 1 < N; I += 2)
            if (LowerChar(CharAt(APattern, AData + APos + I)) != LowerChar(CharAt(APattern, Needle + I)))
                return false;
    } else {
        for (int64_t I = 0; I < N; ++I)
            if (APattern.Fold[AData[APos + I]] != APattern.Fold[Needle[I]])
                return false;
    }
    if (!APattern.WholeWords)
        return true;
    const int64_t CS = APattern.CharSize;
    // Outside the data counts as a separator: the window holds one character on each side
    // unless the data ends there.
    if (APos - CS >= 0 && !IsWordSeparator(CharAt(APattern, AData + APos - CS)))
        return false;
    if (APos + N + CS <= ADataLength && !IsWordSeparator(CharAt(APattern, AData + APos + N)))
        return false;
    return true;
}

// Horspool-style search over data fetched through ARead. Forward it gives the first match starting
// at or after AStart, backward the last one at or before it. AFound is set only on success.
// FStopped tells a search ended by OnContinue from one that found nothing.
bool THexStreamSearch::Find(const THexSearchPattern& APattern, const THexSearchRead& ARead, int64_t ADataSize,
                            int64_t AStart, bool ABackward, int64_t& AFound)
{
    FStopped = false;
    try {
        const auto N = static_cast<int64_t>(APattern.Bytes.size());
        if (N == 0 || ADataSize < N || !ARead)
            return false;
        const int64_t CS = APattern.CharSize;
        const int64_t Chunk = std::max<int64_t>(ChunkSize, 1);
        const int64_t LastStart = ADataSize - N;
        const auto* Needle = reinterpret_cast<const uint8_t*>(APattern.Bytes.data());
        const int64_t Align = std::max<int64_t>(Alignment, 1);
        // Room for the largest window: Chunk candidate starts, the pattern's length, one character
        // on each side for the whole-word test, and the rounding of both ends to the alignment.
        std::vector<uint8_t> Buffer(static_cast<size_t>(Chunk + N + 2 * CS + 2 * Align));
        // Reads start on a multiple of Alignment and end on one or at the end of the data. With an
        // alignment of 512, a window from 1000 to 1100 is read as 512 to 1536.
        auto Down = [Align](int64_t A) { return A / Align * Align; };
        auto Up = [Align, ADataSize](int64_t A) { return std::min(ADataSize, (A + Align - 1) / Align * Align); };
        std::array<int64_t, 256> Shift{};
        std::array<uint8_t, 256> Identity{};
        std::iota(Identity.begin(), Identity.end(), 0);
        const std::array<uint8_t, 256>& Fold = APattern.Exact ? Identity : APattern.Fold;
        // A byte that is not in the pattern allows a jump of its full length. The loops write the
        // smallest distance last, so repeated bytes cannot cause a match to be jumped over. For
        // "abca" forward: a 3, b 2, c 1, others 4; backward: a 3, c 2, b 1. The byte under the
        // anchor is left out, which keeps every shift at 1 or more, so the scan always advances.
        Shift.fill(N);
        if (!ABackward)
            for (int64_t I = 0; I + 1 < N; ++I)
                Shift[Fold[Needle[I]]] = N - 1 - I;
        else
            for (int64_t I = N - 1; I >= 1; --I)
                Shift[Fold[Needle[I]]] = I;
        // The scan looks bytes up as they are: the shift of each byte's fold, and whether it folds
        // to the byte a candidate must end (forward) or begin (backward) with.
        const uint8_t Anchor = Fold[Needle[ABackward ? 0 : N - 1]];
        std::array<int64_t, 256> RawShift{};
        std::array<bool, 256> IsAnchor{};
        std::vector<uint8_t> Anchors;
        for (int32_t B = 0; B < 256; ++B) {
            RawShift[size_t(B)] = Shift[Fold[size_t(B)]];
            IsAnchor[size_t(B)] = Fold[size_t(B)] == Anchor;
            if (IsAnchor[size_t(B)])
                Anchors.push_back(static_cast<uint8_t>(B));
        }
        // With one or two bytes that can end a hit, memchr finds the next candidate: every
        // position between two of them ends in another byte and cannot match.
        const bool ByMemchr = Anchors.size() <= 2;

        // Reads [AFrom, ATo) of the data; the delivered length, -1 to end the search.
        auto ReadWindow = [&](int64_t AFrom, int64_t ATo, bool& AShort) -> int64_t {
            const int64_t Wanted = ATo - AFrom;
            const int64_t Got = ARead(AFrom, Buffer.data(), Wanted);
            // A read that delivers nothing ends the whole search as not found, in both directions.
            if (Got <= 0)
                return -1;
            AShort = Got < Wanted;
            // Only what the read left is cleared: a pass over every window costs a fifth of a
            // search of data in the page cache.
            if (AShort)
                std::fill(Buffer.begin() + Got, Buffer.begin() + Wanted, 0);
            return std::min(Got, Wanted);
        };

        if (!ABackward) {
            int64_t Start = std::max<int64_t>(AStart, 0);
            while (Start <= LastStart) {
                if (OnContinue && !OnContinue())
                    return FStopped = true, false;
                // High is the first start not tried in this window. The read goes on past it by
                // the pattern and one character, so a match across the border is seen whole. With
                // Chunk 100, a 4-byte pattern and no alignment, starts 0 to 99 read bytes 0 to
                // 103, and starts 100 to 199 read 99 to 203.
                const int64_t High = std::min(LastStart + 1, Start + Chunk);
                const int64_t From = Down(std::max<int64_t>(0, Start - CS));
                const int64_t To = Up(std::min(ADataSize, High - 1 + N + CS));
                bool Short = false;
                const int64_t Length = ReadWindow(From, To, Short);
                if (Length < 0)
                    return false;
                const uint8_t* Data = Buffer.data();
                // Positions are relative to the window. The second bound keeps candidates inside
                // the delivered bytes; if fewer than N arrived, it is zero or less and nothing is
                // tried.
                const int64_t Stop = std::min(High - From, Length - N + 1);
                if (ByMemchr) {
                    // The next place of each anchor byte at or after the candidates' end bytes.
                    const uint8_t* Ends = Data + N - 1;
                    const uint8_t* Next[2] = {nullptr, nullptr};
                    // Ends is shifted by N - 1, so an index into it is the candidate's start while
                    // the byte there is the candidate's last.
                    const auto Find = [&](size_t AWhich, int64_t AFrom) {
                        Next[AWhich] = AFrom < Stop
                                           ? static_cast<const uint8_t*>(std::memchr(Ends + AFrom, Anchors[AWhich],
                                                                                     static_cast<size_t>(Stop - AFrom)))
                                           : nullptr;
                    };
                    int64_t P = Start - From;
                    for (size_t K = 0; K < Anchors.size(); ++K)
                        Find(K, P);
                    while (true) {
                        // The nearer of the two anchor bytes is the next candidate; taking the
                        // farther one would miss the first match.
                        const uint8_t* Hit = Next[0];
                        if (Anchors.size() == 2 && Next[1] != nullptr && (Hit == nullptr || Next[1] < Hit))
                            Hit = Next[1];
                        if (Hit == nullptr)
                            break;
                        P = Hit - Ends;
                        if (Matches(APattern, Data, Length, P))
                            return AFound = From + P, true;
                        P += RawShift[*Hit];
                        // Only a pointer that now lies behind P is searched again. One still ahead
                        // stays valid, which saves scanning the same stretch twice.
                        for (size_t K = 0; K < Anchors.size(); ++K)
                            if (Next[K] != nullptr && Next[K] - Ends < P)
                                Find(K, P);
                    }
                } else {
                    // With more than two anchor bytes, each step looks at the candidate's last
                    // byte and runs the full test only if that byte can end a match.
                    for (int64_t P = Start - From; P < Stop;) {
                        const uint8_t C = Data[P + N - 1];
                        if (IsAnchor[C] && Matches(APattern, Data, Length, P))
                            return AFound = From + P, true;
                        P += RawShift[C];
                    }
                }
                // Checked after the scan, so a match within the delivered part still counts. Going
                // on would leave a gap, and a later hit might not be the first.
                if (Short)
                    return false;
                Start = High;
                if (OnProgress)
                    OnProgress(Start);
            }
            return false;
        }

        // Here High is the last start to try and is included, unlike in the forward loop. A
        // negative AStart skips the loop.
        int64_t High = std::min(AStart, LastStart);
        while (High >= 0) {
            if (OnContinue && !OnContinue())
                return FStopped = true, false;
            // Windows are laid end to end downwards: with Chunk 100 and High 250, starts 250 to
            // 151 are tried, then High becomes 150.
            const int64_t Low = std::max<int64_t>(0, High - Chunk + 1);
            const int64_t From = Down(std::max<int64_t>(0, Low - CS));
            const int64_t To = Up(std::min(ADataSize, High + N + CS));
            bool Short = false;
            const int64_t Length = ReadWindow(From, To, Short);
            if (Length < 0)
                return false;
            const uint8_t* Data = Buffer.data();
            // Mirrors the forward scan: the candidate's first byte is the anchor and the shift
            // goes down. A short read lowers the first candidate but does not end the search, as
            // the lower windows are still to be read.
            for (int64_t P = std::min(High - From, Length - N); P >= Low - From;) {
                const uint8_t C = Data[P];
                if (IsAnchor[C] && Matches(APattern, Data, Length, P))
                    return AFound = From + P, true;
                P -= RawShift[C];
            }
            High = Low - 1;
            if (OnProgress)
                OnProgress(Low);
        }
        return false;
    } catch (...) {
        // An exception from the buffer's allocation, the read or a callback ends as not found,
        // with FStopped still false.
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The find panel
// ---------------------------------------------------------------------------------------------

TfrmHexViewerSearch::TfrmHexViewerSearch(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName(QStringLiteral("frmHexViewerSearch"));
    setAttribute(Qt::WA_StyledBackground, false);
    lblText = new QLabel(this);
    cmeText = new QComboBox(this);
    cmeText->setEditable(true);
    // AddToHistory keeps the list itself; the combo box must not add entries of its own.
    cmeText->setInsertPolicy(QComboBox::NoInsert);
    cmeText->setMinimumWidth(260);
    rbText = new QRadioButton(this);
    rbHexData = new QRadioButton(this);
    // The direction buttons have another parent, the group box, so the two pairs of radio buttons
    // do not switch each other off.
    auto* KindGroup = new QButtonGroup(this);
    KindGroup->addButton(rbText);
    KindGroup->addButton(rbHexData);
    rbText->setChecked(true);
    cbCaseSensitive = new QCheckBox(this);
    cbWholeWords = new QCheckBox(this);
    gbDirection = new QGroupBox(this);
    rbDirectionUp = new QRadioButton(gbDirection);
    rbDirectionDown = new QRadioButton(gbDirection);
    rbDirectionDown->setChecked(true);
    btnFind = new QPushButton(this);
    btnFind->setDefault(true);
    btnFind->setEnabled(false);
    btnCancel = new QPushButton(this);

    auto* Direction = new QHBoxLayout(gbDirection);
    Direction->addWidget(rbDirectionUp);
    Direction->addWidget(rbDirectionDown);
    auto* Main = new QVBoxLayout(this);
    Main->setContentsMargins(14, 12, 14, 12);
    Main->addWidget(lblText);
    Main->addWidget(cmeText);
    auto* Kind = new QHBoxLayout();
    Kind->addWidget(rbText);
    Kind->addWidget(rbHexData);
    Main->addLayout(Kind);
    auto* Options = new QHBoxLayout();
    auto* Checks = new QVBoxLayout();
    Checks->addWidget(cbCaseSensitive);
    Checks->addWidget(cbWholeWords);
    Options->addLayout(Checks);
    Options->addWidget(gbDirection);
    Main->addLayout(Options);
    auto* Buttons = new QHBoxLayout();
    Buttons->addStretch();
    Buttons->addWidget(btnFind);
    Buttons->addWidget(btnCancel);
    Main->addLayout(Buttons);

    connect(btnFind, &QPushButton::clicked, this, [this] { btnFindClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(cmeText, &QComboBox::editTextChanged, this, [this] { cmeTextChangeTracking(); });
    connect(rbText, &QRadioButton::toggled, this, [this] { rbSearchTypeClick(); });
    connect(rbHexData, &QRadioButton::toggled, this, [this] { rbSearchTypeClick(); });
    // Enter normally arrives at the inner line edit, which holds the focus, so both objects are
    // watched.
    cmeText->installEventFilter(this);
    if (cmeText->lineEdit())
        cmeText->lineEdit()->installEventFilter(this);
    // Captions come before adjustSize, since the panel's size depends on their length.
    ChangeLanguage();
    adjustSize();
}

void TfrmHexViewerSearch::ChangeLanguage()
{
    lblText->setText(Text(Lang::s_HexViewer, 52, "Text for search:"));
    rbText->setText(Text(Lang::s_HexViewer, 54, "Search text"));
    rbHexData->setText(Text(Lang::s_HexViewer, 53, "Search hex value"));
    cbCaseSensitive->setText(Text(Lang::s_HexViewer, 55, "Case sensitive"));
    cbWholeWords->setText(Text(Lang::s_HexViewer, 56, "Whole words only"));
    gbDirection->setTitle(QStringLiteral(" %1 ").arg(Text(Lang::s_HexViewer, 57, "Direction")));
    rbDirectionUp->setText(QStringLiteral(" %1 ").arg(Text(Lang::s_HexViewer, 58, "Up")));
    rbDirectionDown->setText(QStringLiteral(" %1 ").arg(Text(Lang::s_HexViewer, 59, "Down")));
    btnFind->setText(Text(Lang::e_Controls, 15, "Find"));
    btnCancel->setText(Text(Lang::e_Controls, 1, "Cancel"));
}

// Each showing puts the panel above its siblings and selects the old text, so typing replaces it
// while Enter repeats the search.
void TfrmHexViewerSearch::setVisible(bool AVisible)
{
    QWidget::setVisible(AVisible);
    if (AVisible) {
        raise();
        cmeText->setFocus(Qt::OtherFocusReason);
        if (cmeText->lineEdit())
            cmeText->lineEdit()->selectAll();
    }
}

void TfrmHexViewerSearch::cmeTextChangeTracking()
{
    btnFind->setEnabled(!cmeText->currentText().isEmpty());
}

// Runs for both radio buttons on each change; it only reads the current state, so the second call
// changes nothing.
void TfrmHexViewerSearch::rbSearchTypeClick()
{
    const bool TextSearch = rbText->isChecked();
    cbCaseSensitive->setEnabled(TextSearch);
    cbWholeWords->setEnabled(TextSearch);
}

void TfrmHexViewerSearch::btnFindClick()
{
    // The history is updated first; it leaves the typed text in place, so the OnFind handler can
    // still read it through GetFindOptions.
    AddToHistory();
    if (OnFind)
        OnFind();
}

void TfrmHexViewerSearch::btnCancelClick()
{
    if (OnClose)
        OnClose();
}

// Moves the current text to the front of the history and rebuilds the list from it. An earlier
// equal entry is removed, so searching "a" with the history b, a gives a, b.
void TfrmHexViewerSearch::AddToHistory()
{
    const std::string Current = cmeText->currentText().toStdString();
    if (Current.empty())
        return;
    std::erase(FHistory, Current);
    FHistory.insert(FHistory.begin(), Current);
    // Clearing the box would otherwise report an empty text and disable the Find button. The same
    // text is back at the end, so the button's state stays right.
    const QSignalBlocker Blocker(cmeText);
    cmeText->clear();
    for (const std::string& Item : FHistory)
        cmeText->addItem(QString::fromStdString(Item));
    cmeText->setCurrentIndex(0);
    cmeText->setEditText(QString::fromStdString(Current));
}

THexViewerSearchOptions TfrmHexViewerSearch::GetFindOptions() const
{
    THexViewerSearchOptions Result;
    // The text leaves as UTF-8, the form MakeSearchPattern decodes.
    Result.Text = cmeText->currentText().toStdString();
    Result.HexData = rbHexData->isChecked();
    Result.CaseSensitive = cbCaseSensitive->isChecked();
    Result.WholeWords = cbWholeWords->isChecked();
    Result.Backward = rbDirectionUp->isChecked();
    return Result;
}

// Keeps Tab inside the panel by linking its last control, Cancel, with its first, the text box.
// True means the key was used and the caller should not handle it further.
bool TfrmHexViewerSearch::ParentKeyDown(int AKey, Qt::KeyboardModifiers AShift)
{
    const bool Shift = AShift.testFlag(Qt::ShiftModifier);
    QWidget* Focused = QApplication::focusWidget();
    const bool InText = Focused == cmeText || (cmeText->lineEdit() && Focused == cmeText->lineEdit());
    if ((AKey == Qt::Key_Tab && !Shift && Focused == btnCancel)) {
        cmeText->setFocus(Qt::TabFocusReason);
        return true;
    }
    // Shift+Tab can arrive as Backtab or as Tab with the Shift modifier, so both forms are
    // accepted.
    if ((AKey == Qt::Key_Backtab || (AKey == Qt::Key_Tab && Shift)) && InText) {
        btnCancel->setFocus(Qt::BacktabFocusReason);
        return true;
    }
    return false;
}

// Asks to be closed once the focus goes to another control of the same window. With no focused
// widget, as when the application loses activation, the panel stays.
void TfrmHexViewerSearch::ParentFocusChanged()
{
    QWidget* Focused = QApplication::focusWidget();
    if (Focused == nullptr || Focused == this || isAncestorOf(Focused))
        return;
    // A popup of the panel's own combo box keeps the panel open.
    if (Focused->window() != window())
        return;
    if (OnClose)
        OnClose();
}

bool TfrmHexViewerSearch::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AEvent->type() == QEvent::KeyPress) {
        auto* Key = static_cast<QKeyEvent*>(AEvent);
        if (Key->key() == Qt::Key_Return || Key->key() == Qt::Key_Enter) {
            btnFindClick();
            // Consuming Enter keeps it from the combo box and from the dialog's default button, so
            // one press starts one search.
            return true;
        }
    }
    return QWidget::eventFilter(AObject, AEvent);
}

void TfrmHexViewerSearch::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::Antialiasing);
    Painter.setPen(QPen(QColor(0xFFC3CAD5), 1));
    Painter.setBrush(QColor(0xFFFFFFFF));
    // The half-pixel inset puts the one-pixel border fully inside the widget; drawn on the edge
    // itself, half of it would be cut off.
    Painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}
