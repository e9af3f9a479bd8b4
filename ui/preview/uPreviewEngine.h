// The preview engine: the kind of a found file by its extension, the size limits and read caps of
// the kinds, the fetch of the file's bytes, and the dispatch to the kind's module with the text
// fallback. One engine runs one job at a time on its owner's thread.
#pragma once

#include "e_uTypes.h"
#include "uPreviewText.h"

#include <QString>

#include <atomic>
#include <memory>
#include <string>

class TLanguageSection;

// A copy of the found file's record, taken under the engine's read lock; False for a wrong index.
bool CopyPreviewFile(int32_t AFileIndex, TFile& AFile);
// The entry of a language section, or the default while the language has none.
QString LanguageText(const TLanguageSection& ASection, int64_t AIndex, const QString& ADefault);

// The kind of an extension with its size limit and read cap for a file of ASize bytes.
struct TPreviewKind
{
    TPreviewType Kind = ptNone;
    int64_t SizeLimit = 0;
    int64_t ReadCap = 0;
};
TPreviewKind GetPreviewType(const std::string& AExt, int64_t ASize);
// The extension of a name: from its last dot, lower case, without the dot; empty without a dot.
std::string PreviewExtension(const std::string& AName);

class TPreviewEngine
{
public:
    static constexpr int64_t cDefaultSizeLimit = 134217728;
    static constexpr int64_t cFallbackReadCap = 65536;
    static constexpr int64_t cHtmlReadCap = 131072;
    // The fetch reads in pieces of this size, testing the abort flag between them.
    static constexpr int64_t cFetchPiece = 16777216;

    TPreviewEngine();
    ~TPreviewEngine();
    TPreviewEngine(const TPreviewEngine&) = delete;
    TPreviewEngine& operator=(const TPreviewEngine&) = delete;

    // Runs one job; False when it was aborted. APreviewType tells what was made.
    bool Preview(int32_t AFileIndex, TPreviewThreadTypes ATypes, TPreviewType& APreviewType, TPreviewTypes AOnlyTypes,
                 const TOnPreviewGetData& AOnGetData);
    void ClearData();
    // Any thread, any time.
    void AbortJob() { FCanAbort.store(true); }
    TPreviewData& Data() { return FData; }

    // The bytes asked of the drive by the fetches of this engine, over its life (a refused file
    // asks none).
    int64_t RequestedBytes() const { return FRequestedBytes.load(); }

    TOnThumbnailImageReceived OnThumbnailImageReceived;

private:
    TPreviewType FillData();
    bool FetchData(const TFile& AFile, int64_t AReadCap);
    bool GetModuleData(const std::string& AExt, TPreviewType& AKind, TPreviewTypes AOnlyTypes);
    bool GetCanAbort() const { return FCanAbort.load(); }

    std::unique_ptr<TPreviewText> FPreviewText;
    TPreviewData FData;
    int32_t FFileIndex = -1;
    TPreviewThreadTypes FTypes;
    TOnPreviewGetData FOnGetData;
    TPreviewTypes FOnlyTypes;
    std::atomic<bool> FCanAbort{false};
    std::atomic<int64_t> FRequestedBytes{0};
};
