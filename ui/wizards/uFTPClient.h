// The FTP folder browser page: a small remote file manager on which the user, connected to the
// server, picks the folder that the upload fills; it opens folders, goes up, refreshes, creates,
// renames and deletes (folders with everything in them), and downloads files and folder trees into
// a local folder (names from the server never leave it).
#pragma once

#include "uFTP.h"
#include "uFileExists.h"
#include "uSaveOptions.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class TRecoveryFolder;
class TStringGrid;

class TfrmFTPClient : public QWidget
{
    Q_OBJECT

public:
    enum TFTPFileType : uint8_t
    {
        ftUp,
        ftFolder,
        ftFile
    };
    struct TFTPFile
    {
        TFTPFileType FileType = ftFile;
        int32_t ImageIndex = -1;
        std::string Name;
        int64_t Size = 0;
        TDateTime Date = 0;
    };
    using TFTPFiles = std::vector<TFTPFile>;

    explicit TfrmFTPClient(QWidget* AOwner = nullptr);
    ~TfrmFTPClient() override;

    void PrepareInfo();
    void Connect();
    void Disconnect();
    void SystemIconsRefresh();

    void SetServerName(const std::string& AValue);
    void SetUserName(const std::string& AValue);
    void SetPassword(const std::string& AValue);
    void SetPassiveMode(bool AValue);
    void SetUseProxy(bool AValue);
    void SetProxyServerName(const std::string& AValue);
    void SetProxyUserName(const std::string& AValue);
    void SetProxyPassword(const std::string& AValue);
    void SetRemoteDir(const std::string& AValue) { FRemoteDir = AValue; }
    bool Connected() const { return IdFTP.Connected(); }
    bool ControlsEnabled() const { return FControlsEnabled; }
    const std::string& DestPath() const { return FDestPath; }

    void actOpenExecute();
    void actRefreshExecute();
    void actSaveExecute();
    void actNewDirExecute();
    void actDeleteExecute();
    void actRenameExecute();
    void GoUp();
    // Sorting by a column (0 name, 1 size, 2 date); the same column again reverses.
    void FileViewColumnClick(int32_t AColumn);
    // The names shown, in the view's order.
    std::vector<std::string> ShownNames() const;
    void SelectByNames(const std::vector<std::string>& ANames);
    void FileViewEditingDone(const std::string& AText);

    // Dialogs that tests answer in place of the user: the save dialog (a local file path), the folder
    // dialog, the new-folder name and the delete confirmation.
    std::function<bool(const std::string& ADefaultName, std::string& APath)> OnSaveDialog;
    std::function<bool(std::string& AFolder)> OnFolderDialog;
    std::function<bool(const std::string& ADefaultName, std::string& AName)> OnNewFolderDialog;
    std::function<bool(const std::string& AQuestion)> OnConfirm;

    TOnSetNextEnabled OnSetNextEnabled;

    TIdFTP IdFTP;
    QLabel* lblDestPath;
    QLineEdit* edDestPath;
    QTreeWidget* FFileView;
    TStringGrid* sgHistory;
    QAction* actOpen;
    QAction* actRefresh;
    QAction* actSave;
    QAction* actNewDir;
    QAction* actDelete;
    QAction* actRename;
    TFTPFiles FFiles;
    std::string FCurrentDir;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void ChangeLanguage();
    void UpdateControls();
    void UpdateDestPath();
    void AddHistory(const std::string& AText);
    bool ListFolder(const std::string& ANameToSelect = {});
    bool OpenFolder(const std::string& AFolder, const std::string& ANameToSelect = {});
    void SelectFolderByName(const std::string& AName);
    bool FolderExists(const std::string& AName) const;
    std::string GetNewFolderName() const;
    bool DeleteFolder(const std::string& AName, int32_t ADepth);
    void DownloadFile(TRecoveryFolder& AFolder, const std::vector<std::string>& APath, const std::string& ARemoteName,
                      const std::string& ALocalName, bool ASeveral, TRenameResult& ARenameResult);
    bool AskLocalName(TRecoveryFolder& AFolder, const std::vector<std::string>& APath, const std::string& ALocalName,
                      std::string& AName, bool ASeveral, TRenameResult& ARenameResult);
    void DownloadFolder(TRecoveryFolder& AFolder, std::vector<std::string> APath, const std::string& ARemoteFolder,
                        bool ASeveral, TRenameResult& ARenameResult, int32_t ADepth);
    std::vector<int32_t> SelectedIndexes() const;
    void FillView(const std::string& ANameToSelect);
    int32_t Compare(int32_t A, int32_t B) const;

    bool FControlsEnabled = false;
    bool FCanChangeRetrievedDir = true;
    std::string FDestPath;
    std::string FRemoteDir;
    bool FAborted = false;
    int32_t FSortIndex = 0;
    int32_t FSortReverse = 1;
    TFTPFiles FWorkFiles;
    QTreeWidgetItem* FEditedItem = nullptr;
};

// Whether a name from a server can be a local file or folder name: not empty, no "/", "\", NUL or
// other control character, not "." or "..".
bool IsSafeLocalName(const std::string& AName);
