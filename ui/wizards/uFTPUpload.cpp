// The FTP upload page.
#include "uFTPUpload.h"

#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uStringGrid.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Sends recovered files or raw disk images to an FTP folder, with a log, progress and speed.
// PrepareInfo must precede each run, since it clears the abort and error flags from which
// UploadFiles and UploadDiskImages form their result. Both connect, enter FRemoteDir, settle name
// clashes in CheckRemoteName and send through UploadData, which pulls blocks by callback from
// GetRecoveryFileData or GetDiskImageData. Those two find their source in members set before the
// name check, and also drive the speed and progress display. FinishRun closes both kinds of run,
// successful or not.
QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Makes the keys of TNames. Going through QString lowers letters outside ASCII too, which a
// byte-by-byte conversion of UTF-8 would miss.
std::string Lower(const std::string& AText)
{
    return QString::fromStdString(AText).toLower().toStdString();
}

// Taken from the steady clock, so a change of the system time cannot distort a measured interval.
// Only differences between two results mean anything.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The name's extension with its dot ("" for none, and for a name that is only an extension).
void SplitExtension(const std::string& AName, std::string& ABase, std::string& AExtension)
{
    const size_t Dot = AName.rfind('.');
    // A leading dot does not start an extension, so ".profile" is all base.
    if (Dot == std::string::npos || Dot == 0) {
        ABase = AName;
        AExtension.clear();
        return;
    }
    // The last dot decides: "a.tar.gz" becomes "a.tar" and ".gz".
    ABase = AName.substr(0, Dot);
    AExtension = AName.substr(Dot);
}

// A name the server would take for something else: control characters become "_", "." and ".."
// become "_".
std::string ServerSafeName(std::string AName)
{
    // The cast matters where char is signed: the bytes of UTF-8 letters from 0x80 up would be
    // negative there, pass the "< 0x20" test and be replaced. A slash is replaced as well, so the
    // name cannot act as a path.
    for (char& C : AName)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == '/')
            C = '_';
    if (AName == "." || AName == "..")
        AName = "_";
    return AName;
}

// An empty block also counts as all zeros, because all_of is true for an empty range.
bool AllZero(const TBytes& ABytes)
{
    return std::all_of(ABytes.begin(), ABytes.end(), [](uint8_t B) { return B == 0; });
}

} // namespace

bool ConfirmClearTextLogin(const std::string& AHost)
{
    try {
        return ShowMessage(FormatText(Lang::MasterFTPClient[61], {AHost}), mtWarning, mbOKCancel) == mrOk;
    } catch (...) {
        // If the question cannot be asked, that counts as a refusal and the login is not
        // confirmed.
        return false;
    }
}

TfrmFTPUpload::TfrmFTPUpload(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmFTPUpload");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(24, 16, 24, 12);
    auto* ProgressRow = new QHBoxLayout();
    lblProgress = new QLabel("Progress", this);
    lblProgress->setObjectName("lblProgress");
    lblProgressValue = new QLabel("0%", this);
    lblProgressValue->setObjectName("lblProgressValue");
    lblSpeed = new QLabel("Speed", this);
    lblSpeed->setObjectName("lblSpeed");
    lblSpeed->setStyleSheet("color: #6D6D6D;");
    ProgressRow->addWidget(lblProgress);
    ProgressRow->addStretch(1);
    ProgressRow->addWidget(lblSpeed);
    ProgressRow->addWidget(lblProgressValue);
    Layout->addLayout(ProgressRow);
    pbMain = new QProgressBar(this);
    pbMain->setObjectName("pbMain");
    pbMain->setRange(0, 100);
    pbMain->setTextVisible(false);
    Layout->addWidget(pbMain);
    lblUploadingLog = new QLabel("Uploading log:", this);
    lblUploadingLog->setObjectName("lblUploadingLog");
    Layout->addWidget(lblUploadingLog);
    sgLog = new TStringGrid(this);
    sgLog->setObjectName("sgLog");
    sgLog->setColumnCount(2);
    sgLog->setRowCount(0);
    sgLog->setHorizontalHeaderLabels({"Information", "Time"});
    sgLog->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    sgLog->verticalHeader()->hide();
    sgLog->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Layout->addWidget(sgLog, 1);
    laAutoClose = new QWidget(this);
    laAutoClose->setObjectName("laAutoClose");
    auto* AutoClose = new QHBoxLayout(laAutoClose);
    AutoClose->setContentsMargins(0, 0, 0, 0);
    cbAutoClose = new QCheckBox("Automatic close Master when complete success", laAutoClose);
    cbAutoClose->setObjectName("cbAutoClose");
    AutoClose->addWidget(cbAutoClose);
    AutoClose->addStretch(1);
    Layout->addWidget(laAutoClose);
    connect(cbAutoClose, &QCheckBox::toggled, this, [](bool AChecked) { MasterAutoClose = AChecked; });
    IdFTP.OnConfirmClearText = ConfirmClearTextLogin;
    // After a disconnect the remembered folder no longer describes the session, so it is dropped.
    IdFTP.OnStatus = [this](TIdStatus AStatus) {
        if (AStatus == hsDisconnected)
            FCurrentDir.clear();
    };
}

void TfrmFTPUpload::SetServerName(const std::string& AValue)
{
    // 21 is the standard FTP control port.
    ParseHostPort(AValue, 21, IdFTP.Host, IdFTP.Port);
}
void TfrmFTPUpload::SetUserName(const std::string& AValue)
{
    IdFTP.Username = AValue;
}
void TfrmFTPUpload::SetPassword(const std::string& AValue)
{
    IdFTP.Password = AValue;
}
void TfrmFTPUpload::SetPassiveMode(bool AValue)
{
    IdFTP.Passive = AValue;
}
void TfrmFTPUpload::SetUseProxy(bool AValue)
{
    IdFTP.ProxyType = AValue ? fpcmTransparent : fpcmNone;
}
void TfrmFTPUpload::SetProxyServerName(const std::string& AValue)
{
    ParseHostPort(AValue, 0, IdFTP.ProxyHost, IdFTP.ProxyPort);
}
void TfrmFTPUpload::SetProxyUserName(const std::string& AValue)
{
    IdFTP.ProxyUsername = AValue;
}
void TfrmFTPUpload::SetProxyPassword(const std::string& AValue)
{
    IdFTP.ProxyPassword = AValue;
}

void TfrmFTPUpload::ChangeLanguage()
{
    Guarded([&] {
        lblProgress->setText(ToQString(Lang::MasterFTPFinalAction[3]));
        lblUploadingLog->setText(ToQString(Lang::MasterFTPFinalAction[4]));
        sgLog->setHorizontalHeaderLabels(
            {ToQString(Lang::MasterFTPFinalAction[5]), ToQString(Lang::MasterFTPFinalAction[6])});
        cbAutoClose->setText(ToQString(Lang::MasterFTPFinalAction[7]));
        FitControlWidth(cbAutoClose, 14, 0);
    })();
}

void TfrmFTPUpload::PrepareInfo(bool AShowAutoClose)
{
    CloseConnection();
    ChangeLanguage();
    if (!laAutoClose->isHidden() && !AShowAutoClose)
        laAutoClose->hide();
    else {
        // Loading the box must not run the toggled handler, which would write MasterAutoClose
        // back.
        const QSignalBlocker Blocker(cbAutoClose);
        cbAutoClose->setChecked(MasterAutoClose);
    }
    // These flags outlive a run and are cleared only here. A leftover FAborted or FHasErrors would
    // make the next run report failure whatever it sent.
    FAborted = false;
    FHasErrors = false;
    FLastLogError = false;
    FSetProgress = false;
    FSpeedSize = 0;
    sgLog->setRowCount(0);
    FLogIcons.clear();
    pbMain->setValue(-1);
    SetProgress(0);
    ShowTransferInfo(true);
}

// One error line marks the whole run as failed through FHasErrors, while FLastLogError follows
// only the newest line and tells FinishRun whether a closing error is still needed. FLogIcons
// grows together with the grid, so that an index in it is a row number.
void TfrmFTPUpload::AddLog(const std::string& AText, TLogIcon AIcon)
{
    if (AIcon == liError)
        FHasErrors = true;
    FLastLogError = AIcon == liError;
    FLogIcons.push_back(AIcon);
    const int Row = sgLog->rowCount();
    sgLog->setRowCount(Row + 1);
    // Indexed by TLogIcon, so the order must stay information, error, warning; a new kind needs
    // its entry here.
    static const QStyle::StandardPixmap cIcons[] = {QStyle::SP_MessageBoxInformation, QStyle::SP_MessageBoxCritical,
                                                    QStyle::SP_MessageBoxWarning};
    auto* Text = new QTableWidgetItem(style()->standardIcon(cIcons[AIcon]), ToQString(AText));
    sgLog->setItem(Row, 0, Text);
    sgLog->setItem(Row, 1, new QTableWidgetItem(QTime::currentTime().toString("HH:mm:ss")));
    sgLog->scrollToItem(Text);
    ProcessMessages(true);
}

void TfrmFTPUpload::SetProgress(double AValue)
{
    AValue = std::clamp(AValue, 0.0, 1.0);
    const int Value = static_cast<int>(AValue * pbMain->maximum());
    // The label, the taskbar and ProcessMessages are reached only when the whole percentage
    // changes. 0.256 gives 25 and updates them; a following 0.259 also gives 25 and returns here.
    if (pbMain->value() == Value)
        return;
    pbMain->setValue(Value);
    lblProgressValue->setText(ToQString(FormatText("%d%%", {static_cast<int64_t>(AValue * 100)})));
    TaskbarProgressSet(static_cast<float>(AValue));
    ProcessMessages(false);
}

void TfrmFTPUpload::ShowTransferInfo(bool AVisible)
{
    lblProgressValue->setVisible(AVisible);
    lblSpeed->setVisible(AVisible);
    if (AVisible)
        TaskbarProgressStart();
    else
        TaskbarProgressStop();
    lblSpeed->clear();
    ProcessMessages(true);
}

// Adds up requested bytes and shows a new figure once more than a second has passed. Outside
// UploadData's Put call FSetProgress is false, so blocks read for a resume check do not count.
void TfrmFTPUpload::CountSpeed(int64_t ABytes)
{
    if (FAborted || !FSetProgress)
        return;
    const int64_t Now = NowMs();
    // A zero size means that no measurement is running: this block only starts one and shows
    // nothing yet.
    if (FSpeedSize <= 0) {
        FSpeedTime = Now;
        FSpeedSize = ABytes;
        return;
    }
    const double Elapsed = static_cast<double>(Now - FSpeedTime) / 1000.0;
    if (Elapsed > 1) {
        // 4,194,304 bytes gathered over 2 seconds give 4096 KB / 2 = 2048 KB/s. The block that
        // closes the interval is not part of it but opens the next one.
        const double Speed = static_cast<double>(FSpeedSize) / 1024.0 / Elapsed;
        lblSpeed->setText(ToQString(FormatText("%s KB/s", {FormatNumber(std::llround(Speed))})));
        FSpeedTime = Now;
        FSpeedSize = ABytes;
    } else {
        FSpeedSize += ABytes;
    }
}

void TfrmFTPUpload::TimeReset()
{
    // Makes the next CountSpeed start afresh, so time spent waiting on a question does not pull
    // the speed down.
    FSpeedSize = 0;
}

bool TfrmFTPUpload::IsWorking() const
{
    return IdFTP.Connected();
}

void TfrmFTPUpload::AbortActions()
{
    // Set before anything else, so that code reached through Abort or ProcessMessages already sees
    // the abort. The error line logged below also keeps FinishRun from adding a second failure
    // message.
    FAborted = true;
    IdFTP.Abort();
    AddLog(Lang::MasterFTPClient[16], liError);
    ProcessMessages(true);
}

bool TfrmFTPUpload::ConnectServer()
{
    if (Guarded([this] { return IdFTP.Connect() && IdFTP.Connected(); })())
        return true;
    // After an abort AbortActions has already logged the reason, so nothing more is added.
    if (!FAborted) {
        AddLog(Lang::MasterFTPClient[15], liError);
        if (!IdFTP.LastError().empty())
            AddLog(IdFTP.LastError(), liError);
    }
    return false;
}

void TfrmFTPUpload::CloseConnection()
{
    Guarded([&] {
        if (IdFTP.Connected())
            IdFTP.Disconnect();
    })();
}

bool TfrmFTPUpload::ChangeRemoteDir(const std::string& AFolder)
{
    // Asked before the change, because it selects the message if the change fails: an empty answer
    // gives the text without a folder name.
    const bool EmptyBefore = IdFTP.RetrieveCurrentDir().empty();
    if (IdFTP.ChangeDir(AFolder.empty() ? "/" : AFolder)) {
        // Keeps the server's own form of the path rather than AFolder. UploadFileTree later
        // returns to this value. An empty AFolder stands for the root.
        FCurrentDir = IdFTP.RetrieveCurrentDir();
        return true;
    }
    if (!FAborted)
        AddLog(EmptyBefore ? Lang::MasterFTPClient[19] : FormatText(Lang::MasterFTPClient[59], {AFolder}), liError);
    return false;
}

bool TfrmFTPUpload::ReadRemoteNames(TNames& ANames)
{
    ANames.clear();
    std::vector<std::string> Names;
    const bool Done = IdFTP.ListNames(Names);
    for (const std::string& Name : Names)
        ANames.emplace(Lower(Name), Name);
    return Done;
}

void TfrmFTPUpload::MakeRemoteDir(const std::string& AName)
{
    AddLog(FormatText(Lang::MasterFTPClient[23], {AName}), liInformation);
    IdFTP.MakeDir(AName);
}

// Reads the same byte range from the local source and the remote file and compares them. An
// exception on either side counts as a difference, so a doubtful file is not resumed.
bool TfrmFTPUpload::RemoteBlockEquals(int64_t ABlock, const std::string& ARemoteName, int64_t ABlockSize,
                                      const TOnGetData& ADataSource, bool& AAllZero)
{
    try {
        // Block 7 with 512-byte blocks starts at byte 3584.
        const int64_t Offset = ABlock * ABlockSize;
        TBytes Local;
        ADataSource(Offset, ABlockSize, Local);
        TBytes Remote;
        IdFTP.Get(ARemoteName, Remote, Offset, ABlockSize);
        // Accumulates over calls: the flag stays true only while each local block so far held
        // nothing but zeros. The caller must start it as true.
        AAllZero = AAllZero && AllZero(Local);
        // Without the empty test, two reads that both returned nothing would pass as equal.
        return !Local.empty() && Local == Remote;
    } catch (...) {
        return false;
    }
}

bool TfrmFTPUpload::CanResume(const std::string& ARemoteName, int64_t ALocalSize, const TOnGetData& ADataSource,
                              int32_t ADriveNumber)
{
    try {
        const int64_t S = IdFTP.Size(ARemoteName);
        const int64_t B = ::Drives != nullptr ? ::Drives->GetBytesPerSector(ADriveNumber) : 512;
        // Below one sector there is no whole block to compare, and at the local size or above
        // there is nothing left to append. A negative size from the server fails here too.
        if (B <= 0 || S < B || S >= ALocalSize)
            return false;
        // The first, a middle and the last whole block of the remote file must all equal the local
        // data; blocks of zeros alone prove nothing (any two images share them).
        const int64_t Last = S / B - 1;
        // For S = 5000 and B = 512, S / B is 9, so Last is 8 and blocks 0, 4 and 8 are checked.
        // The 392 bytes after the last whole block are not compared.
        std::vector<int64_t> Blocks = {0, Last / 2, Last};
        // Small files repeat a block, and unique is enough because the list is in ascending order.
        // S = 600 gives 0, 0, 0 and leaves one check; S = 1100 gives 0, 0, 1 and leaves two.
        Blocks.erase(std::unique(Blocks.begin(), Blocks.end()), Blocks.end());
        bool Zeros = true;
        for (int64_t Block : Blocks)
            if (!RemoteBlockEquals(Block, ARemoteName, B, ADataSource, Zeros))
                return false;
        return !Zeros;
    } catch (...) {
        return false;
    }
}

// Repeats until there is a free name or an answer that needs none. ADestName comes in as the
// clashing name and goes out as the target; ARenameResult carries the answer back, so an answer
// for all files also governs later ones.
bool TfrmFTPUpload::AskNewName(TNames& ANames, const std::string& AName, int64_t ALocalSize, bool ASeveral,
                               const TOnGetData& ADataSource, std::string& ADestName, TRenameResult& ARenameResult,
                               int32_t ADriveNumber)
{
    try {
        std::string Base;
        std::string Extension;
        SplitExtension(ADestName, Base, Extension);
        for (;;) {
            std::string Proposal;
            // Finds the lowest free number from 2 up: if "photo.jpg" and "photo (2).jpg" exist,
            // the proposal is "photo (3).jpg".
            for (int64_t N = 2;; ++N) {
                Proposal = TrimText(FormatText("%s (%d)%s", {Base, N, Extension}));
                if (ANames.count(Lower(Proposal)) == 0)
                    break;
            }
            ADestName = Proposal;
            // With rrRenameAll the proposal is accepted without a question; it is free by
            // construction, so the test below returns it.
            if (ARenameResult != rrRenameAll) {
                TimeReset();
                const auto Remote = ANames.find(Lower(TrimText(Base + Extension)));
                const bool Resumable = CanResume(Remote != ANames.end() ? Remote->second : Base + Extension, ALocalSize,
                                                 ADataSource, ADriveNumber);
                std::string Typed;
                AskFileExists(Base + Extension, IdFTP.Host + FCurrentDir, Proposal, true, Resumable, ASeveral,
                              ARenameResult, Typed);
                switch (ARenameResult) {
                case rrCancel:
                    AbortActions();
                    return false;
                case rrReplace:
                case rrReplaceAll:
                case rrResume:
                case rrResumeAll: {
                    // The remote file as the server spells it (names that differ in case only clash).
                    const auto Remote = ANames.find(Lower(TrimText(Base + Extension)));
                    // Base and Extension may by now come from a typed name that was also taken.
                    // The answer then applies to that file, not to the one that clashed first.
                    ADestName = Remote != ANames.end() ? Remote->second : TrimText(Base + Extension);
                    return true;
                }
                case rrRename:
                    // A typed name has not been through the cleaning that the proposed one had, so
                    // it is done here.
                    ADestName = ServerSafeName(TrimText(Typed));
                    break;
                default:
                    return false;
                }
            }
            if (!ADestName.empty() && ANames.count(Lower(ADestName)) == 0)
                return true;
            // A typed name that is taken becomes the new base and the question comes again:
            // "b.txt" leads to the proposal "b (2).txt". An empty entry goes back to the original
            // name.
            SplitExtension(ADestName.empty() ? AName : ADestName, Base, Extension);
        }
    } catch (...) {
        return true;
    }
}

// Decides whether a file is sent and under which name. False means leave it out; true leaves the
// target in ADestName, spelled as on the server when an existing file is replaced or resumed.
bool TfrmFTPUpload::CheckRemoteName(TNames& ANames, const std::string& AName, int64_t ALocalSize, bool ASeveral,
                                    const TOnGetData& ADataSource, std::string& ADestName, TRenameResult& ARenameResult,
                                    int32_t ADriveNumber)
{
    bool Result = true;
    Guarded([&] {
        ADestName = TrimText(AName);
        const auto Remote = ANames.find(Lower(ADestName));
        // Without a clash the trimmed name is used, Result stays true and nothing is logged.
        if (Remote == ANames.end())
            return;
        switch (ARenameResult) {
        case rrSkipAll:
            Result = false;
            break;
        case rrResumeAll:
            ADestName = Remote->second;
            // The answer covers all files, but each one must still pass the data check; one that
            // fails is left out rather than overwritten.
            Result = CanResume(ADestName, ALocalSize, ADataSource, ADriveNumber);
            break;
        case rrReplaceAll:
            ADestName = Remote->second;
            Result = true;
            break;
        default:
            Result =
                AskNewName(ANames, AName, ALocalSize, ASeveral, ADataSource, ADestName, ARenameResult, ADriveNumber);
        }
        // AbortActions has logged the abort already, so the lines below must not follow it.
        if (FAborted) {
            Result = false;
            return;
        }
        if (ARenameResult != rrResume && ARenameResult != rrResumeAll) {
            if (!Result)
                AddLog(Lang::MasterFTPClient[49], liWarning);
            else if (Lower(ADestName) != Lower(AName))
                AddLog(Lang::MasterFTPClient[47], liInformation);
            else
                AddLog(Lang::MasterFTPClient[46], liInformation);
        }
    })();
    return Result;
}

// Adds up the whole tree. A folder's own size is left out, but its children are followed; an entry
// with an invalid number adds nothing itself.
int64_t TfrmFTPUpload::GetFilesSize(const TRecoveryFiles& AFiles) const
{
    int64_t Result = 0;
    for (const TRecoveryFile& Entry : AFiles) {
        if (::Files != nullptr && !::Files->IsWrongNumber(Entry.FileNumber)) {
            const TFileInfo& Info = ::Files->List[static_cast<size_t>(Entry.FileNumber)].FileInfo;
            if (!Info.blnFolder)
                Result += Info.aSize;
        }
        Result += GetFilesSize(Entry.Children);
    }
    return Result;
}

// Runs after success, failure and abort alike. The bar goes to the end in each case, so the log
// tells how the run went. The general failure line is added only when the last line is not an
// error already.
void TfrmFTPUpload::FinishRun(bool AResult)
{
    SetProgress(1);
    ShowTransferInfo(false);
    lblProgress->setText(ToQString(Lang::s_SaveImage[11]));
    CloseConnection();
    if (AResult)
        AddLog(Lang::MasterFTPClient[55], liInformation);
    else if (!FLastLogError)
        AddLog(Lang::MasterFTPClient[56], liError);
}

bool TfrmFTPUpload::UploadFiles(const TRecoveryFiles& AFiles)
{
    bool Result = false;
    try {
        SetProgress(0);
        FCurrentDir.clear();
        // Must be known before the first block is sent, because GetRecoveryFileData divides by it.
        FSizeToUpload = GetFilesSize(AFiles);
        FUploadedSize = 0;
        int32_t RenameAnswer = 1;
        // Both answers live here, outside the recursion, so that a choice for all files holds
        // across folders. rrSkip has no case of its own in CheckRemoteName and therefore leads to
        // the question.
        TRenameResult RenameResult = rrSkip;
        TNames Names;
        if (ConnectServer() && !FAborted && ChangeRemoteDir(FRemoteDir)) {
            ReadRemoteNames(Names);
            UploadFileTree(AFiles, FRemoteDir, Names, RenameAnswer, RenameResult);
        }
        // A single logged error makes the result false, even if the other files arrived.
        Result = !(FAborted || FHasErrors);
    } catch (...) {
        Result = false;
    }
    FinishRun(Result);
    return Result;
}

// With MasterRecoveryFolders set, each level enters its remote folder, works with that folder's
// names and afterwards puts back the parent's folder and names. Without it the whole tree lands in
// one folder and shares one name map, so equal names from different local folders clash.
void TfrmFTPUpload::UploadFileTree(const TRecoveryFiles& AFiles, const std::string& ARemoteFolder, TNames& ANames,
                                   int32_t& ARenameAnswer, TRenameResult& ARenameResult)
{
    if (AFiles.empty())
        return;
    const std::string SavedDir = FCurrentDir;
    TNames SavedNames;
    if (MasterRecoveryFolders) {
        // A folder that cannot be entered drops its whole branch; ANames is still the parent's at
        // this point, so there is nothing to restore.
        if (!ChangeRemoteDir(ARemoteFolder))
            return;
        // Must be copied before ReadRemoteNames, which clears the map.
        SavedNames = ANames;
        ReadRemoteNames(ANames);
    }
    Guarded([&] {
        for (const TRecoveryFile& Entry : AFiles)
            UploadTreeItem(Entry, AFiles.size() > 1, ARemoteFolder, ANames, ARenameAnswer, ARenameResult);
    })();
    if (MasterRecoveryFolders) {
        // Later siblings must be checked against the parent's names again, not against those of
        // the subfolder just finished.
        ANames = SavedNames;
        ChangeRemoteDir(SavedDir);
    }
}

void TfrmFTPUpload::UploadTreeItem(const TRecoveryFile& AEntry, bool ASeveral, const std::string& ARemoteFolder,
                                   TNames& ANames, int32_t& ARenameAnswer, TRenameResult& ARenameResult)
{
    ProcessMessages(false);
    // Tested after ProcessMessages, so an abort made during that call stops this entry.
    if (FAborted || ::Files == nullptr || ::Files->IsWrongNumber(AEntry.FileNumber))
        return;
    const TFileInfo Info = ::Files->List[static_cast<size_t>(AEntry.FileNumber)].FileInfo;
    std::string Name = TrimText(Info.strName);
    if (TFiles::RightName(Name) > 0) {
        // Once the answer was 13, further entries with unsuitable names are skipped without
        // asking. Any other answer except 1 skips only the current entry.
        if (ARenameAnswer == 13)
            return;
        ARenameAnswer = CorrectFileName(Name, Info.blnFolder);
        if (ARenameAnswer != 1)
            return;
    }
    Name = ServerSafeName(Name);
    if (Info.blnFolder) {
        const auto Existing = ANames.find(Lower(Name));
        // A folder that is already there is used under the server's spelling, without a question,
        // and the local content is merged into it.
        if (Existing != ANames.end())
            Name = Existing->second;
        else if (MasterRecoveryFolders) {
            MakeRemoteDir(Name);
            // Recorded so that a later sibling folder with the same name, apart from case, uses
            // this one instead of creating another.
            ANames.emplace(Lower(Name), Name);
        }
        std::string Child = ARemoteFolder;
        if (MasterRecoveryFolders) {
            // Avoids a double slash: "/" and "a" give "/a", while "/pub" and "a" give "/pub/a".
            if (!Child.empty() && Child.back() != '/')
                Child += '/';
            Child += Name;
        }
        UploadFileTree(AEntry.Children, Child, ANames, ARenameAnswer, ARenameResult);
        return;
    }
    AddLog(FormatText(Lang::MasterFTPClient[52], {Name}), liInformation);
    // Has to be set before CheckRemoteName, whose resume check already reads the file through
    // Source.
    FUploadFileIndex = AEntry.FileNumber;
    std::string DestName;
    const TOnGetData Source = [this](int64_t APosition, int64_t ASize, TBytes& ADest) {
        GetRecoveryFileData(APosition, ASize, ADest);
    };
    if (!CheckRemoteName(ANames, Name, Info.aSize, ASeveral, Source, DestName, ARenameResult, -1))
        return;
    if (UploadFile(AEntry.FileNumber, DestName, ARenameResult == rrResume || ARenameResult == rrResumeAll)) {
        // Makes a later file of the same name in this folder a clash instead of silently
        // overwriting this one.
        ANames.emplace(Lower(DestName), DestName);
        AddLog(Lang::MasterFTPClient[53], liInformation);
    } else if (!FAborted) {
        // The failure is logged and the walk goes on with the next entry, unlike UploadImageList,
        // which stops.
        AddLog(Lang::MasterFTPClient[54], liError);
        if (!IdFTP.LastError().empty())
            AddLog(IdFTP.LastError(), liError);
    }
}

// AFileNumber supplies only the size; the data comes from FUploadFileIndex, so the caller must
// have set that to the same file.
bool TfrmFTPUpload::UploadFile(int32_t AFileNumber, const std::string& ARemoteName, bool AAppend)
{
    return UploadData(
        ::Files->List[static_cast<size_t>(AFileNumber)].FileInfo.aSize, ARemoteName, AAppend,
        [this](int64_t APosition, int64_t ASize, TBytes& ADest) { GetRecoveryFileData(APosition, ASize, ADest); });
}

bool TfrmFTPUpload::UploadData(int64_t ATotal, const std::string& ARemoteName, bool AAppend, const TOnGetData& ASource)
{
    try {
        int64_t Start = 0;
        if (AAppend) {
            // The server's size is where its copy ends; what libcurl once counted as sent proves nothing.
            Start = IdFTP.Size(ARemoteName);
            if (Start < 0)
                return false;
        }
        bool Done = true;
        // When appending to a copy that is already complete there is nothing to send and the
        // result is success. Without appending, Put runs even for zero bytes, so that an empty
        // file is sent too.
        if (Start < ATotal || !AAppend) {
            // Limits progress and speed to the real transfer; the same callbacks also serve the
            // resume check, which must not move the bar.
            FSetProgress = true;
            // With 10,000 bytes in total and 4,000 already on the server, 6,000 are sent.
            Done = IdFTP.Put(ARemoteName, ATotal - Start, ASource, AAppend);
            FSetProgress = false;
        }
        if (!Done)
            return false;
        // Adds the full size even if only the tail was sent, to match FSizeToUpload, which counts
        // whole files.
        FUploadedSize += ATotal;
        return !FAborted;
    } catch (...) {
        // An exception from Put skips the reset above; without this one, later check reads would
        // count as progress.
        FSetProgress = false;
        return false;
    }
}

// Supplies one block of the file in FUploadFileIndex. ADest is cleared first, so it stays empty
// when the run is aborted or the file number is invalid.
void TfrmFTPUpload::GetRecoveryFileData(int64_t APosition, int64_t ASize, TBytes& ADest)
{
    ADest.clear();
    if (::Files == nullptr || ::General == nullptr || ::Files->IsWrongNumber(FUploadFileIndex))
        return;
    CountSpeed(ASize);
    ProcessMessages(false);
    if (!FAborted && ASize > 0) {
        TFile& File = ::Files->List[static_cast<size_t>(FUploadFileIndex)];
        ::General->GetFileData(ADest, File, APosition, ASize, -1);
    }
    // Finished files plus the position in the current one: 5,000 bytes done and position 3,000 out
    // of 20,000 give 0.4.
    if (FSetProgress && FSizeToUpload > 0)
        SetProgress(static_cast<double>(APosition + FUploadedSize) / static_cast<double>(FSizeToUpload));
}

bool TfrmFTPUpload::UploadDiskImages(const TSaveDiskImages& ADiskImages)
{
    bool Result = false;
    try {
        SetProgress(0);
        FCurrentDir.clear();
        // The second look at FAborted catches an abort made while the folder was being changed.
        // FSizeToUpload is set later, in UploadImageList.
        if (ConnectServer() && !FAborted && ChangeRemoteDir(FRemoteDir) && !FAborted)
            UploadImageList(ADiskImages);
        Result = !(FAborted || FHasErrors);
    } catch (...) {
        Result = false;
    }
    FinishRun(Result);
    return Result;
}

// Indexes the drive list without a check, so the caller must have verified the number and the
// Drives pointer.
std::string TfrmFTPUpload::GetImageFileName(int32_t ADriveNumber) const
{
    std::string Name = ::Drives->List[static_cast<size_t>(ADriveNumber)].Caption + ".dsk";
    std::string Result;
    // Each byte is judged on its own and unsuitable ones are dropped: a tab in the caption
    // disappears, where ServerSafeName alone would make it "_".
    for (char C : Name)
        if (static_cast<unsigned char>(C) >= 0x20 && C != 0x7F && TFiles::RightName(std::string(1, C)) == 0)
            Result += C;
    return ServerSafeName(Result);
}

void TfrmFTPUpload::UploadImageList(const TSaveDiskImages& AImages)
{
    if (AImages.empty() || ::Drives == nullptr)
        return;
    FSizeToUpload = 0;
    for (const TSaveDiskImage& Image : AImages)
        FSizeToUpload += ::Drives->GetBytesPerSector(Image.DriveNumber) * Image.SectorsCount;
    FUploadedSize = 0;
    TRenameResult RenameResult = rrSkip;
    TNames Names;
    ReadRemoteNames(Names);
    for (const TSaveDiskImage& Image : AImages) {
        if (Image.DriveNumber < 0 || static_cast<size_t>(Image.DriveNumber) >= ::Drives->List.size())
            continue;
        const std::string Name = GetImageFileName(Image.DriveNumber);
        AddLog(FormatText(Lang::MasterFTPClient[52], {Name}), liInformation);
        const int64_t B = ::Drives->GetBytesPerSector(Image.DriveNumber);
        FUploadDriveNumber = Image.DriveNumber;
        // Number and offset must be set before CheckRemoteName, whose resume check reads through
        // them. With 512-byte sectors and first sector 2048 the offset is 1,048,576.
        FUploadDriveOffset = B * Image.FirstSector;
        const int64_t Size = B * Image.SectorsCount;
        std::string DestName;
        const TOnGetData Source = [this](int64_t APosition, int64_t ASize, TBytes& ADest) {
            GetDiskImageData(APosition, ASize, ADest);
        };
        if (CheckRemoteName(Names, Name, Size, AImages.size() > 1, Source, DestName, RenameResult, Image.DriveNumber)) {
            // Reset after the resume check, so that sectors it failed to read are not reported as
            // part of the upload.
            FUnreadableSectors = 0;
            if (UploadDiskImage(Image, DestName, RenameResult == rrResume || RenameResult == rrResumeAll)) {
                // A second image of the same name in this run meets the first as a clash.
                Names.emplace(Lower(DestName), DestName);
                // Logged as a warning, which does not set FHasErrors, so an image with unreadable
                // sectors can still end in success.
                if (FUnreadableSectors > 0)
                    AddLog(FormatText(Lang::MasterFTPClient[62], {FUnreadableSectors, DestName}), liWarning);
                AddLog(Lang::MasterFTPClient[53], liInformation);
            } else {
                if (!FAborted) {
                    AddLog(Lang::MasterFTPClient[54], liError);
                    if (!IdFTP.LastError().empty())
                        AddLog(IdFTP.LastError(), liError);
                }
                // A failed image ends the list, while one that was merely skipped lets the next go
                // ahead.
                break;
            }
        }
        if (FAborted)
            break;
    }
}

// AImage supplies only the size; the data comes from FUploadDriveNumber and FUploadDriveOffset,
// which must already describe the same image.
bool TfrmFTPUpload::UploadDiskImage(const TSaveDiskImage& AImage, const std::string& ARemoteName, bool AAppend)
{
    return UploadData(
        ::Drives->GetBytesPerSector(AImage.DriveNumber) * AImage.SectorsCount, ARemoteName, AAppend,
        [this](int64_t APosition, int64_t ASize, TBytes& ADest) { GetDiskImageData(APosition, ASize, ADest); });
}

// Turns a byte range of the image into whole sectors, reads those and cuts the result to the range
// asked for.
void TfrmFTPUpload::GetDiskImageData(int64_t APosition, int64_t ASize, TBytes& ADest)
{
    ADest.clear();
    CountSpeed(ASize);
    ProcessMessages(false);
    if (!FAborted && ASize > 0 && ::Drives != nullptr && ::General != nullptr && FUploadDriveNumber >= 0 &&
        static_cast<size_t>(FUploadDriveNumber) < ::Drives->List.size()) {
        TDriveInfo& Drive = ::Drives->List[static_cast<size_t>(FUploadDriveNumber)];
        const int64_t B = ::Drives->GetBytesPerSector(FUploadDriveNumber);
        const int64_t E = APosition + FUploadDriveOffset;
        const int64_t First = E / B;
        const int64_t Skip = E % B;
        // Rounds up to cover a partly used last sector. With B = 512, E = 1000 and ASize = 2000,
        // First is 1, Skip is 488 and Count is 5 - 1 + 1 = 5.
        const int64_t Count = (E + ASize) / B - E / B + ((E + ASize) % B > 0 ? 1 : 0);
        TBytes Buffer(static_cast<size_t>(Count * B), 0);
        TReadStatus Status;
        // Unreadable sectors come back as zeros: they are sent as such and counted for a warning.
        ::General->ReadSectors(&Drive, Drive.FirstSector + First, Count, Buffer.data(), true, &Status);
        FUnreadableSectors += Status.UnreadableCount();
        if (Skip >= static_cast<int64_t>(Buffer.size()))
            Buffer.clear();
        else if (Skip > 0)
            Buffer.erase(Buffer.begin(), Buffer.begin() + Skip);
        if (static_cast<int64_t>(Buffer.size()) > ASize)
            Buffer.resize(static_cast<size_t>(ASize));
        ADest = std::move(Buffer);
    }
    if (FSetProgress && FSizeToUpload > 0)
        SetProgress(static_cast<double>(APosition + FUploadedSize) / static_cast<double>(FSizeToUpload));
}
