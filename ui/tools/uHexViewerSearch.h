// The hex viewer's search: the options of one search, the hex text parser and the byte matcher,
// the pattern a text becomes in the view's encoding (with its case-fold table), the stream
// searcher that reads the data in large sequential chunks that overlap by the pattern's length,
// and the find panel that floats over the viewer's top right corner.
#pragma once

#include "ATCodepages.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

struct THexViewerSearchOptions
{
    std::string Text;
    bool HexData = false;
    bool CaseSensitive = false;
    bool WholeWords = false;
    bool Backward = false;
};

// Blanks dropped, an odd count gets a leading "0", then pairs of hex digits; False for a pair
// that is not hexadecimal or for no bytes at all.
bool HexTextToBytes(const std::string& AText, std::string& ABytes);
// The first position from AStart (forward) or the last at or below AStart (backward) where the
// pattern lies wholly inside the buffer.
bool FindHexData(const uint8_t* ABuffer, int64_t ASize, const std::string& APattern, int64_t AStart, bool ABackward,
                 int64_t& AFound);

// What the searcher looks for: the bytes, how bytes fold for a comparison without case, and
// how a whole word is told.
struct THexSearchPattern
{
    std::string Bytes;
    // Bytes that compare equal map to the same value (the identity when case counts).
    std::array<uint8_t, 256> Fold{};
    bool Exact = true;
    // Case-insensitive UTF-16: the fold only narrows, each candidate is compared unit by unit.
    bool VerifyUnits = false;
    bool BigEndian = false;
    bool WholeWords = false;
    // Bytes per character for the whole-word test: 1 for 8-bit text and UTF-8, 2 for UTF-16.
    int32_t CharSize = 1;
    TATEncoding Encoding = vEncANSI;
};

// The pattern of a search in the view's encoding; False when the text is empty, the hex text is
// invalid, or a character has no byte in an 8-bit code page.
bool MakeSearchPattern(const THexViewerSearchOptions& AOptions, TATEncoding AEncoding, THexSearchPattern& APattern);

// Reads ASize bytes from APos into ABuffer: the bytes delivered, each of them written (zeros
// where the data could not be read); the searcher clears the rest. A read that delivers nothing
// ends the search.
using THexSearchRead = std::function<int64_t(int64_t APos, uint8_t* ABuffer, int64_t ASize)>;

class THexStreamSearch
{
public:
    // Bytes of candidate positions per read.
    static constexpr int64_t cDefaultChunkSize = 8 * 1024 * 1024;
    int64_t ChunkSize = cDefaultChunkSize;
    // Reads begin at a multiple of this and end at one (or at the data's end); the buffer they
    // fill has room for the rounding.
    int64_t Alignment = 1;
    // Asked before every read: False stops the search.
    std::function<bool()> OnContinue;
    // After every chunk without a hit, with the position reached.
    std::function<void(int64_t APosition)> OnProgress;

    // Searches data of ADataSize bytes from AStart: forward, hits starting at AStart or later;
    // backward, hits starting at AStart or earlier. Hits lie wholly inside the data.
    bool Find(const THexSearchPattern& APattern, const THexSearchRead& ARead, int64_t ADataSize, int64_t AStart,
              bool ABackward, int64_t& AFound);
    bool Stopped() const { return FStopped; }

private:
    bool Matches(const THexSearchPattern& APattern, const uint8_t* AData, int64_t ADataLength, int64_t APos) const;
    bool FStopped = false;
};

class TfrmHexViewerSearch : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmHexViewerSearch(QWidget* AOwner = nullptr);

    THexViewerSearchOptions FindOptions() const { return GetFindOptions(); }
    std::function<void()> OnFind;
    std::function<void()> OnClose;
    // The viewer's keys and focus changes while the panel is shown.
    bool ParentKeyDown(int AKey, Qt::KeyboardModifiers AShift);
    void ParentFocusChanged();
    void setVisible(bool AVisible) override;
    const std::vector<std::string>& History() const { return FHistory; }

    void btnCancelClick();
    void btnFindClick();
    void cmeTextChangeTracking();
    void rbSearchTypeClick();

    QLabel* lblText;
    QComboBox* cmeText;
    QRadioButton* rbText;
    QRadioButton* rbHexData;
    QCheckBox* cbCaseSensitive;
    QCheckBox* cbWholeWords;
    QGroupBox* gbDirection;
    QRadioButton* rbDirectionUp;
    QRadioButton* rbDirectionDown;
    QPushButton* btnFind;
    QPushButton* btnCancel;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;
    void paintEvent(QPaintEvent* AEvent) override;

private:
    void AddToHistory();
    void ChangeLanguage();
    THexViewerSearchOptions GetFindOptions() const;
    std::vector<std::string> FHistory;
};
