// The last page of the FTP target: uploads the recovered files (or raw disk images) to the folder
// chosen in the browser, reading them from the drive while they are sent, settling name clashes
// with the remote folder (replace, skip, rename, resume after a check of the remote data), with a
// log, a progress bar and a speed figure.
#pragma once

#include "e_uTypes.h"
#include "uFTP.h"
#include "uFileExists.h"

#include <QWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QWidget;
class TStringGrid;

enum TLogIcon : uint8_t
{
    liInformation,
    liError,
    liWarning
};
using TLogIcons = std::vector<TLogIcon>;

class TfrmFTPUpload : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmFTPUpload(QWidget* AOwner = nullptr);

    void PrepareInfo(bool AShowAutoClose);
    bool UploadFiles(const TRecoveryFiles& AFiles);
    bool UploadDiskImages(const TSaveDiskImages& ADiskImages);
    void AbortActions();
    bool IsWorking() const;
    void TimeReset();

    // The connection, as the folder browser takes it.
    void SetServerName(const std::string& AValue);
    void SetUserName(const std::string& AValue);
    void SetPassword(const std::string& AValue);
    void SetPassiveMode(bool AValue);
    void SetUseProxy(bool AValue);
    void SetProxyServerName(const std::string& AValue);
    void SetProxyUserName(const std::string& AValue);
    void SetProxyPassword(const std::string& AValue);
    std::string FRemoteDir;

    TIdFTP IdFTP;
    QProgressBar* pbMain;
    QLabel* lblProgressValue;
    QLabel* lblProgress;
    QLabel* lblSpeed;
    QWidget* laAutoClose;
    QCheckBox* cbAutoClose;
    QLabel* lblUploadingLog;
    TStringGrid* sgLog;
    // The kind of each log line, in row order.
    TLogIcons FLogIcons;

    bool HasErrors() const { return FHasErrors; }

private:
    // The names of the remote folder: lower case to the server's spelling.
    using TNames = std::map<std::string, std::string>;
    void ChangeLanguage();
    void AddLog(const std::string& AText, TLogIcon AIcon);
    void SetProgress(double AValue);
    void ShowTransferInfo(bool AVisible);
    void CountSpeed(int64_t ABytes);
    bool ConnectServer();
    void CloseConnection();
    bool ChangeRemoteDir(const std::string& AFolder);
    bool ReadRemoteNames(TNames& ANames);
    void MakeRemoteDir(const std::string& AName);
    bool CheckRemoteName(TNames& ANames, const std::string& AName, int64_t ALocalSize, bool ASeveral,
                         const TOnGetData& ADataSource, std::string& ADestName, TRenameResult& ARenameResult,
                         int32_t ADriveNumber);
    bool CanResume(const std::string& ARemoteName, int64_t ALocalSize, const TOnGetData& ADataSource,
                   int32_t ADriveNumber);
    bool RemoteBlockEquals(int64_t ABlock, const std::string& ARemoteName, int64_t ABlockSize,
                           const TOnGetData& ADataSource, bool& AAllZero);
    bool AskNewName(TNames& ANames, const std::string& AName, int64_t ALocalSize, bool ASeveral,
                    const TOnGetData& ADataSource, std::string& ADestName, TRenameResult& ARenameResult,
                    int32_t ADriveNumber);
    void UploadFileTree(const TRecoveryFiles& AFiles, const std::string& ARemoteFolder, TNames& ANames,
                        int32_t& ARenameAnswer, TRenameResult& ARenameResult);
    void UploadTreeItem(const TRecoveryFile& AEntry, bool ASeveral, const std::string& ARemoteFolder, TNames& ANames,
                        int32_t& ARenameAnswer, TRenameResult& ARenameResult);
    int64_t GetFilesSize(const TRecoveryFiles& AFiles) const;
    bool UploadFile(int32_t AFileNumber, const std::string& ARemoteName, bool AAppend);
    // Sends ATotal bytes of the source (from the server's size when appending); True when all arrived.
    bool UploadData(int64_t ATotal, const std::string& ARemoteName, bool AAppend, const TOnGetData& ASource);
    void GetRecoveryFileData(int64_t APosition, int64_t ASize, TBytes& ADest);
    void UploadImageList(const TSaveDiskImages& AImages);
    std::string GetImageFileName(int32_t ADriveNumber) const;
    bool UploadDiskImage(const TSaveDiskImage& AImage, const std::string& ARemoteName, bool AAppend);
    void GetDiskImageData(int64_t APosition, int64_t ASize, TBytes& ADest);
    void FinishRun(bool AResult);

    std::string FCurrentDir;
    bool FAborted = false;
    bool FHasErrors = false;
    bool FLastLogError = false;
    bool FSetProgress = false;
    int32_t FUploadFileIndex = -1;
    int32_t FUploadDriveNumber = -1;
    int64_t FUploadDriveOffset = 0;
    int64_t FSizeToUpload = 0;
    int64_t FUploadedSize = 0;
    int64_t FSpeedTime = 0;
    int64_t FSpeedSize = 0;
    // Sectors of the image being sent that could not be read (sent as zeros).
    int64_t FUnreadableSectors = 0;
};

// The question asked before a login goes out unencrypted (the browser and the upload page ask it).
bool ConfirmClearTextLogin(const std::string& AHost);
