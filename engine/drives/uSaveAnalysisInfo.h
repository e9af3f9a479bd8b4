// The analysis-state file (".dai"): the records of every analysed drive and the whole found-file
// list written to one file, and read back in a later run and merged into the drive list and the
// found-file list under the drives' new numbers.
#pragma once

#include "e_uTypes.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// ---------------------------------------------------------------------------------------------
// The stored form of the records
// ---------------------------------------------------------------------------------------------

namespace AnalysisState {

// The file's frame: signature, version, thumbnails flag and reserved bytes (32 bytes in all), the
// drives block and the files block, each behind its marker, and the end marker.
constexpr uint8_t cSignature[7] = {0xFA, 0xFB, 0xFC, 0x00, 0xFD, 0xFE, 0xFF};
constexpr uint8_t cVersion = 7;
constexpr size_t cHeaderSize = 32;
constexpr uint8_t cBlockMarker[4] = {0xFB, 0xFC, 0x00, 0xFD};
constexpr uint8_t cEndMarker[3] = {0xFA, 0xFB, 0xFC};
// Writing and reading go through one buffer of this size (or of a single larger piece).
constexpr size_t cBufferSize = 1048576;
// What the length prefixes and the thumbnail's length can state.
constexpr size_t cMaxShortTextUnits = 127;
constexpr size_t cMaxLongTextUnits = 32767;
constexpr size_t cMaxThumbnailImage = 65535;
// Ceilings of a loaded file, beyond what its own bytes allow: drive records in one file, and the
// side of a thumbnail picture and the bytes all loaded pictures may take once decoded.
constexpr int32_t cMaxDriveRecords = 16384;
constexpr uint32_t cMaxThumbnailSide = 1024;
constexpr int64_t cMaxThumbnailPixelBytes = int64_t(1) << 30;

// The stored forms of single records, as they stand in the file. Decoding a buffer succeeds only
// when the record fills it exactly and every value lies in its type's range. A thumbnail's
// picture is stored as PNG.
TBytes EncodeDriveRecord(const TDriveInfo& ADrive, int32_t ANumber);
bool DecodeDriveRecord(const TBytes& ABytes, TDriveInfo& ADrive, int32_t& ANumber);
TBytes EncodeFileRecord(const TFile& AFile, bool AWithThumbnails);
bool DecodeFileRecord(const TBytes& ABytes, TFile& AFile);
// The embedded records: TRaidInfo, TDiskGeometry, TThumbnail (with the thumbnails flag set), the
// container records TWSSInfo, TLVMInfo, TVMInfo and the file-system records TFATInfo to
// THikvisionInfo.
template <typename TRecord>
TBytes EncodeRecord(const TRecord& ARecord);
template <typename TRecord>
bool DecodeRecord(const TBytes& ABytes, TRecord& ARecord);
// Texts with a length prefix of 1 or 2 bytes, and date-times.
TBytes EncodeText(const std::string& AText, int32_t APrefixBytes);
bool DecodeText(const TBytes& ABytes, int32_t APrefixBytes, std::string& AText);
TBytes EncodeDateTime(TDateTime AValue);
TDateTime DecodeDateTime(const TBytes& ABytes);

// A picture as PNG bytes (empty when it cannot be encoded) and back (nullptr when the bytes are
// no PNG or the picture is larger than the ceilings allow).
TBytes EncodePNG(const TBitmap& ABitmap);
std::shared_ptr<TBitmap> DecodePNG(const uint8_t* AData, size_t ALength);

} // namespace AnalysisState

// ---------------------------------------------------------------------------------------------
// The file under a save or a load
// ---------------------------------------------------------------------------------------------

// A save writes a new file beside the target and puts it in the target's place only when it is
// complete, so that a failed or stopped save leaves the previous file as it was; a load reads an
// existing regular file.
class TAnalysisStateFile
{
public:
    TAnalysisStateFile() = default;
    ~TAnalysisStateFile();
    TAnalysisStateFile(const TAnalysisStateFile&) = delete;
    TAnalysisStateFile& operator=(const TAnalysisStateFile&) = delete;

    // A new, empty file in the target's folder; False when none can be made there.
    bool Create(const std::string& AFileName);
    // The path of the file being written (empty when none is open).
    const std::string& TempName() const { return FTempName; }
    // False unless the file took every byte.
    bool Write(const uint8_t* AData, size_t ALength);
    // Flushes the file to the disk and renames it over the target.
    bool Commit();
    // Closes and removes the file being written.
    void Discard();

    // Opens a regular file for reading; others may read and write it meanwhile.
    bool Open(const std::string& AFileName);
    // The file's current size, -1 when it cannot be told.
    int64_t Size() const;
    // Reads up to ALength bytes at AOffset; the bytes read, -1 on error.
    int64_t Read(int64_t AOffset, uint8_t* AData, size_t ALength);

    void Close();
    bool IsOpen() const { return FDescriptor >= 0; }

private:
    int FDescriptor = -1;
    std::string FFileName;
    std::string FTempName;
};

// ---------------------------------------------------------------------------------------------
// Saving and loading
// ---------------------------------------------------------------------------------------------

class TSaveAnalysisInfo
{
public:
    struct TDriveAdded
    {
        int32_t OldNumber = 0;
        int32_t NewNumber = 0;
        bool Replaced = false;
    };
    using TDrivesAdded = std::vector<TDriveAdded>;

    // Called at the end of a load that ran to its end, with the new numbers of the merged drives.
    std::function<void(const std::vector<int32_t>& ADriveNumbers)> OnLoaded;

    // Writes the analysis state (the records of the analysed drives and the whole found-file
    // list) to the file, replacing an existing one only when the new file is complete; True when
    // the whole file was written. Shows the result message, names the drives saved and those
    // that could not be.
    bool Save(const std::string& FileName, bool CanSaveThumbnails);
    // Reads and checks the whole file, then merges its drives into the drive list and its files
    // into the found-file list; True when the whole file was read and merged. A file that is
    // damaged or of another version changes nothing. Shows the result message, names the drives
    // merged and those skipped because their image files are gone.
    bool Load(const std::string& FileName, bool WithThumbnailsOnly);
    // The name proposed for a new file: "Velmora RAID Recovery (<today's short date>).<ext>",
    // the characters that may not stand in a file name replaced by "_".
    std::string GetDefaultFileName(const std::string& FileExt) const;
    std::string GetDefaultFileName(const std::string& FileExt, TDateTime AToday) const;

    // The outcome of the last job: it ran to its end; the version or the thumbnail requirement
    // was not met; the user stopped it.
    bool OperationResult() const { return FOperationResult; }
    bool IncorrectVersion() const { return FIncorrectVersion; }
    bool Aborted() const { return FCanAbort; }
    // The lines of the last result message that name the drives skipped.
    const std::vector<std::string>& SkippedDrives() const { return FSkipped; }

private:
    struct TLoadedDrive
    {
        int32_t OldNumber = 0;
        TDriveInfo Info;
    };
    struct TLoadedState
    {
        std::vector<TLoadedDrive> Drives;
        std::deque<TFile> Files;
    };
    // An entry of FDrivesAdded with the loaded record it came from.
    struct TMerged
    {
        size_t Loaded = 0;
        bool Gone = false;
    };

    void SaveJob();
    void LoadJob();
    bool WriteBytes(const uint8_t* AData, size_t ALength);
    bool FlushBuffer();
    bool WriteDrivesBlock();
    bool WriteFilesBlock();
    bool ReadBytes(uint8_t* AData, size_t ACount);
    int64_t Remaining() const;
    bool ReadState(TLoadedState& AState);
    bool MergeDrives(const TLoadedState& AState);
    int32_t FindDrive(const TDriveInfo& ALoaded, int32_t AOldNumber) const;
    bool CheckImagePaths(const TDriveInfo& ADrive);
    void AddEntry(const TLoadedState& AState, size_t ALoaded, int32_t ANewNumber, bool AReplaced);
    // A drive of the list is about to go: the merged drives' numbers follow.
    void DriveDeleted(int32_t ANumber);
    // The loaded drives' members and volumes in the list's numbering; False when not all could be.
    bool TranslateNumbers(const TLoadedState& AState);
    bool MergeFiles(TLoadedState& AState);
    void AnnounceDrives(const TLoadedState& AState);
    // Pumps messages; False when the job has been stopped.
    bool Pump();
    std::string GetInfo() const;
    void ShowResult(bool ALoad);

    std::string FFileName;
    TAnalysisStateFile FFileHandle;
    TBytes FBuf;
    int64_t FFileStart = 0;
    int64_t FBufStart = 0;
    int64_t FFileSize = 0;
    bool FCanSaveThumbnails = false;
    bool FWithThumbnailsOnly = false;
    bool FOperationResult = false;
    bool FIncorrectVersion = false;
    bool FCanAbort = false;
    bool FBusy = false;
    TDrivesAdded FDrivesAdded;
    // Beside each entry of FDrivesAdded while a load merges: the loaded record it came from.
    std::vector<TMerged> FMerged;
    // The numbers of the list that entries name, and for each stored number listed among the
    // sub-drives of a merged drive, the entry of that drive.
    std::unordered_set<int32_t> FNewNumbers;
    std::unordered_map<int32_t, size_t> FSubDriveParents;
    // The drive being replaced, followed through the deletion of its sub-drives.
    int32_t FTracked = -1;
    // Stored drive numbers and the numbers they have now.
    std::map<int32_t, int32_t> FNumberMap;
    int32_t FFilesAdded = 0;
    // The count the information line shows: file records written, read, then added.
    int32_t FFilesShown = 0;
    std::vector<std::string> FSkipped;
};

extern TSaveAnalysisInfo* SaveAnalysisInfo;
