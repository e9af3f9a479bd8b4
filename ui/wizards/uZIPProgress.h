// Recovered files into a ZIP archive without writing them to disk first: the writer collects the
// chosen files and folders (names corrected, each component made safe, "/" between them, unique
// without regard to case), then a worker streams each file's data from the engine into libarchive's
// zip writer (Store or Deflate, WinZip AES-256 with a password, ZIP64 where needed), whose output is
// cut into volumes "<name>.001", "<name>.002"... when asked. A run that fails or is cancelled
// removes what it wrote; an entry whose data could not be read completely is reported. The page
// shows the two steps, collecting and compressing.
#pragma once

#include "e_uTypes.h"
#include "uFileExists.h"
#include "uRecoveryFinish.h"
#include "uZIPOptions.h"

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
struct archive;
struct TZIPSinkState;
class QTimer;
class TfrmImageSave;

// The files of an archive on disk: the archive itself, or its volumes.
// The volumes of the archive AFileName that lie beside it: "<name>.<digits>", in any number.
std::vector<std::string> FindZIPVolumes(const std::string& AFileName);
// Removes the archive (without volumes) or every one of its volumes; links are removed, never
// followed. False with the error of the first file that could not be removed.
bool DeleteZIPArchive(const std::string& AFileName, bool AVolumes, int32_t& AError);
// Creates the file (its folder must exist) and removes it again; False with the error when it
// cannot be created (EEXIST when something has that name).
bool TestCreateFile(const std::string& AFileName, int32_t& AError);

// The sink of the archive's bytes: one file, or volumes of a fixed size named "%s.%.3d" from 1 to
// 9999. Files are created new (never through a link, never over an existing file) and belong to the
// invoking user.
class TZIPVolumeFiles
{
public:
    static constexpr int32_t cMaxVolumes = 9999;

    TZIPVolumeFiles(std::string AFileName, int64_t AVolumeSize);
    ~TZIPVolumeFiles();
    TZIPVolumeFiles(const TZIPVolumeFiles&) = delete;
    TZIPVolumeFiles& operator=(const TZIPVolumeFiles&) = delete;

    bool Open(int32_t& AError);
    bool Write(const void* AData, size_t ASize, int32_t& AError);
    bool Close(int32_t& AError);
    // Removes every file this sink created.
    void RemoveAll();
    const std::vector<std::string>& Files() const { return FFiles; }
    static std::string VolumeName(const std::string& AFileName, int32_t ANumber);

private:
    bool OpenNext(int32_t& AError);

    std::string FFileName;
    int64_t FVolumeSize;
    int FFolder = -1;
    int FFile = -1;
    int64_t FInVolume = 0;
    std::vector<std::string> FFiles;
};

// One entry of the archive as the walk collected it.
struct TZIPEntry
{
    std::string Path;
    bool Folder = false;
    int32_t FileIndex = -1;
    int64_t Size = 0;
    TDateTime Modified = 0;
};

using TOnZIPSetRecoveryStep = std::function<void(int32_t AStep)>;
using TOnZIPProgressChanged = std::function<void(double AFraction)>;
using TOnZIPFileChanged = std::function<void(int32_t AFileIndex, int32_t AAddedCount)>;

class TZIPProgress
{
public:
    TZIPProgress();
    ~TZIPProgress();

    void Recovery(const TRecoveryFiles& AFiles, const std::string& AFileName, const std::string& APassword,
                  TZIPCompressionMethod ACompressionMethod, int64_t AVolumeSize);
    void AbortRecovery();

    TOnZIPSetRecoveryStep FOnSetRecoveryStep;
    TOnZIPProgressChanged FOnProgressChanged;
    TOnZIPFileChanged FOnFileChanged;

    const TRecoveryOutcome& Outcome() const { return FOutcome; }
    const std::vector<TZIPEntry>& Entries() const { return FEntries; }
    // The files of the last archive written (empty when none stayed).
    const std::vector<std::string>& ArchiveFiles() const { return FArchiveFiles; }
    // Called by the worker before each piece it writes (tests stop the run there).
    std::function<void(int64_t ADone)> OnPieceWritten;

private:
    struct TJob;
    void Walk(const TRecoveryFiles& AFiles, const std::string& AFolder, int32_t ADepth);
    bool UniqueName(const std::string& AFolder, bool AIsFolder, bool AShowAll, std::string& AName);
    // The worker's part: the archive written from the collected entries.
    void Compress(TJob& AJob);
    void WriteArchive(TJob& AJob, TZIPVolumeFiles& Volumes, TZIPSinkState& Sink,
                      std::unique_ptr<archive, int (*)(archive*)>& Archive);

    int32_t FCheckFileName = 1;
    TRenameResult FRenameResult = rrSkip;
    std::set<std::string> FAddedFolders;
    std::set<std::string> FAddedFiles;
    int32_t FAddedCount = 0;
    std::vector<int32_t> FAddedNumbers;
    std::vector<TZIPEntry> FEntries;
    std::atomic<bool> FAbort{false};
    TRecoveryOutcome FOutcome;
    std::vector<std::string> FArchiveFiles;
    // The archive's name, to show where a clash lies.
    std::string FFileName;
};

// An archive's path from the names of its folders and its own name: each one component made safe
// (no "..", ".", "/", "\\" or control characters can remain), "/" between them, no leading "/".
std::string ZIPEntryPath(const std::string& AFolder, const std::string& AName);
// One name as a safe component of an archive path.
std::string ZIPSafeName(const std::string& AName);

class TfrmZIPProgress : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmZIPProgress(QWidget* AOwner = nullptr);
    ~TfrmZIPProgress() override;

    void PrepareInfo();
    void Recovery(const TRecoveryFiles& AFiles);
    void AbortRecovery();
    void TimePause();
    void TimeContinue();
    void SetRecoveryStep(int32_t AStep);
    void ProgressChanged(double AFraction);
    void FileChanged(int32_t AFileIndex, int32_t AAddedCount);
    void tmrProgressTimer();

    TZIPProgress& Writer() { return *FZIPProgress; }
    const TRecoveryOutcome& Outcome() const { return FZIPProgress->Outcome(); }

    std::string FFileName;
    TZIPCompressionMethod FCompressionMethod = cmNormal;
    int64_t FVolumeSize = 0;
    std::string FPassword;
    std::function<void(QObject* Sender, const std::string& AText)> OnSetComments;

    QLabel* lblFile;
    QLabel* lblInfo;
    QLabel* lblProgress;
    QProgressBar* pbMain;
    QWidget* laImage;
    QTimer* tmrProgress;
    TfrmImageSave* frmImageSave;

private:
    TZIPProgress* FZIPProgress;
    double FProgress = 0;
    int32_t FAddedCount = 0;
    int32_t FCurrentFileNumber = -1;
};
