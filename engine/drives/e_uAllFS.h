// The signature search (deep analysis): carves files out of raw sectors by the headers, footers
// and rules of the signature table, adds them to the found-file list in a folder of the drive with
// one subfolder per kind, and reads the data and sizes of the files it carved.
#pragma once

#include "e_uSignatures.h"
#include "e_uTypes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The state of a running search.
struct TDeepAnalyseInfo
{
    // One counter per signature row: how many files of the row's extension were added.
    std::vector<int32_t> FileTypes;
    // The file being carved: FirstCluster is its first sector, counted from the searched drive's
    // FirstSector; aDriveNumber the drive that lists it, InnerDriveNumber the drive whose sectors
    // are scanned (during the partition search), aSize the size worked out.
    TFileInfo aFileInfo;
    // A file is being carved. A file may begin at sector 0, so the first sector cannot say it.
    bool FileOpen = false;
    // The signature row of the open file (its kind).
    int32_t PredNumberSignature = 0;
    // A sub-type pattern of the open file was seen.
    bool SameSignaturesFound = false;
    // The last sector ended with one of the kind's duplicate-begin patterns.
    bool CheckedForHalfFile = false;
    // The search folder has been created for this search.
    bool RootDirAdded = false;
    // The size up to the last end pattern seen in the open file; 0 when none was seen.
    int64_t EOFSize = 0;
    // The last two bytes of the previous sector were both 0.
    bool LastByteIsNil = false;
};

// Follows the marker structure of an open JPEG across sectors, so that the file ends at its own
// end-of-image marker and not at an FF D9 in whatever follows it on the disk. Segments are skipped
// by their lengths (an embedded thumbnail's FF D9 does not end the file), entropy-coded data by
// its byte stuffing; an image that follows directly (the further pictures of a multi-picture
// file) continues the file. Data that breaks the structure stops the tracking, and the table's
// end pattern decides as before.
class TJpegEndTracker
{
public:
    // The file's first sector: its first two bytes are the start-of-image marker.
    void Start(const uint8_t* ASector, int64_t ALength);
    // The next sector of the file (ALength bytes, the first at file offset AOffset).
    void Feed(const uint8_t* ASector, int64_t ALength, int64_t AOffset);
    bool Tracking() const { return FState != sLost && FState != sComplete; }
    bool Complete() const { return FState == sComplete; }
    // The file offset just past the last end-of-image marker of a complete image; 0 before one.
    int64_t End() const { return FEnd; }

private:
    enum TState : uint8_t
    {
        sMarker,
        sMarkerCode,
        sLengthHigh,
        sLengthLow,
        sSegment,
        sEntropy,
        sEntropyMarker,
        sAfterEnd,
        sAfterEndMarker,
        sComplete,
        sLost
    };
    // A marker code seen where a marker may stand (after FF); APosition is its file offset.
    void Marker(uint8_t ACode, int64_t APosition);

    TState FState = sLost;
    int64_t FRemaining = 0;
    uint8_t FLengthBytes[2] = {};
    uint32_t FLength = 0;
    bool FSegmentIsScan = false;
    bool FFrameSeen = false;
    bool FScanSeen = false;
    int64_t FEnd = 0;
    int64_t FNextOffset = 0;
};

class TAllFS
{
public:
    TAllFS() = default;
    TAllFS(const TAllFS&) = delete;
    TAllFS& operator=(const TAllFS&) = delete;

    // The drive being searched (its files name it) and the sector size the steps use: the searched
    // drive's, then that of each scanned inner drive.
    int32_t FParentDrive = -1;
    int32_t FBytesPerSector = 0;
    TDeepAnalyseInfo DeepAnalyseInfo;
    // Asked with the extension of each carved file; False keeps it out of the list. The signature-
    // search wizard sets it to its choice of kinds for the length of a search.
    std::function<bool(const std::string& AExt)> OnCanFileBeAdded;

    // ---- The search: DoBeforeDeepAnalyse, DeepAnalyseSystem for each sector, DoAfterDeepAnalyse.
    // TGeneral::DeepAnalyseSystem runs it over a whole drive; the partition search runs it inside
    // its own scan, naming the inner drive it scans before each.

    // Prepares a search of the drive; False when there is nothing to search (no signature rows, a
    // drive without sectors).
    bool DoBeforeDeepAnalyse(int32_t aDriveNumber);
    // The partition search scans this drive next: carved files read their data from it.
    void DoBeforeInnerDriveAnalyse(int32_t AInnerDriveNumber);
    // The step for one sector: the sector's bytes are buf[iStart .. iStart + FBytesPerSector), and
    // SectorNumber is its number counted from the scanned drive's FirstSector. Steps come in
    // ascending sector order. A sector that does not lie wholly in the buffer is skipped.
    void DeepAnalyseSystem(const uint8_t* buf, int64_t ALength, int64_t iStart, int64_t SectorNumber);
    void DeepAnalyseSystem(const TBytes& buf, int64_t iStart, int64_t SectorNumber);
    // Ends the scan of a drive whose last sector offered was LastSectorNumber: the file still
    // open runs to the end of that sector.
    void DoAfterDeepAnalyse(int32_t aDriveNumber, int64_t LastSectorNumber);

    // ---- The files it carved

    // AResult := at most ASize bytes of the file from byte AStart, never past its size, read 128
    // sectors at a time.
    void GetFileData(TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize);
    // The size rounded up to whole sectors of the drive that holds the data.
    int64_t GetSizeOnDisk(const TFile& AFile) const;
    // One run: a carved file is contiguous.
    void GetFileFragments(const TFile& AFile, TFileFragments& AResult) const;

    // The size of an icon file whose header lies at AOffset of the buffer, from its image
    // directory; False when the directory is not that of an icon or does not lie in the buffer.
    static bool GetIconSize(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t& ASize);

    // The signature rows whose header matches at AOffset, in table order (the first stage of each
    // step, through the index of the rows by their first fixed byte).
    std::vector<int32_t> MatchingRows(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset);

private:
    // Rows by the first fixed byte of their header; rows whose header begins with wildcards are
    // tested by their first fixed byte where it stands.
    struct TRowIndex
    {
        std::array<std::vector<int32_t>, 256> ByFirstByte;
        struct TOffsetRow
        {
            int32_t Row;
            int32_t Offset;
            int16_t Value;
        };
        std::vector<TOffsetRow> Others;
    };
    // A byte pattern searched backwards, with the position and value of its first fixed byte.
    struct TEndPattern
    {
        TSignatureData Data;
        int32_t FixedIndex = -1;
    };

    void BuildIndex();
    template <typename TVisit>
    void ForEachMatchingRow(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, TVisit AVisit) const;
    void OpenFile(int64_t N, int32_t ARow, const uint8_t* ASector);
    void AddFoundFile();
    void CloseFoundFile(int64_t N);
    bool ChooseSameSignature();
    void CheckSameSignatures(const uint8_t* ASector);
    void CheckHalfFile(const uint8_t* ASector);
    void FindEndData(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t N);
    void TrackJpegEnd(const uint8_t* ASector, int64_t N);
    void FindFormatEnd(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t N);
    void CheckTruncate(const uint8_t* ASector, int64_t N);
    void FindZipEnd(const uint8_t* ABuffer, int64_t ALength, int64_t AOffset, int64_t N);
    void CheckLastBytes(const uint8_t* ASector);
    void KeepTail(const uint8_t* ASector, int64_t N);
    // The highest start (from ALast down to AFirst, relative to the sector at AOffset) at which
    // the pattern matches, the pattern's bytes reaching no further than the buffer and, before the
    // sector, into the tail kept of the previous one; False when there is none.
    bool FindLast(const TEndPattern& APattern, const uint8_t* ABuffer, int64_t ALength, int64_t AOffset,
                  int64_t& APosition) const;
    bool IsOpenRow(const char* AExt) const;
    int32_t FirstRowOfExt(const std::string& AExt) const;
    std::string KindFolderName(const std::string& AExt) const;

    TRowIndex FIndex;
    TEndPattern FZipEnd;
    std::vector<TEndPattern> FEndPatterns;
    // The sub-type patterns of each row as bytes (empty for the default sub-type).
    std::vector<std::vector<std::string>> FSameBytes;
    // The last bytes of the previous sector of the open file, for end patterns across sectors.
    std::array<uint8_t, 64> FTail{};
    int32_t FTailLength = 0;
    int64_t FTailSector = -1;
    TJpegEndTracker FJpeg;
    int64_t FJpegSector = -1;
    // The end markers of kinds that otherwise end only at a zero tail: a PDF's last "%%EOF" with
    // its line end, a PNG's IEND chunk. They count when the open file is ended by the next header
    // or the drive's end, not by a zero tail.
    struct TFormatEnd
    {
        std::string Ext;
        TEndPattern Pattern;
        bool LineEnd = false;
    };
    std::vector<TFormatEnd> FFormatEnds;
    int32_t FFormatKind = -1;
    // The file offset just past the last end marker of the open file (0: none), and whether its
    // line end may still go on (after a CR, or with no line-end byte yet).
    int64_t FFormatEnd = 0;
    int32_t FFormatLineEnd = 0;
};

extern TAllFS* AllFS;
