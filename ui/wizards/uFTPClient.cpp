// The FTP folder browser.
#include "uFTPClient.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFTPUpload.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uStringGrid.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QTime>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Converts UTF-8 to QString; the reverse direction in these methods goes through toStdString, so
// names pass between the FTP client and the widgets as UTF-8 in both directions.
QString ToQString(const std::string& AText)
{
    return QString::fromStdString(AText);
}

// Recursive deletes and downloads go no deeper than this.
constexpr int32_t cMaxDepth = 64;

// Shows a byte count in units of 1024 bytes with two decimals, in the number format of the default
// locale: 1536 bytes become 1.50 plus the unit text.
std::string FormatSize(int64_t ASize)
{
    const double KB = static_cast<double>(ASize) / 1024.0;
    return QLocale().toString(KB, 'f', 2).toStdString() + " " + Lang::e_General[1];
}

// Shows the wait cursor for the lifetime of a scope. Qt keeps override cursors on a stack, so each
// set needs exactly one restore; doing that in the destructor keeps the pair intact on early
// returns and exceptions, and lets scopes nest.
class TBusyCursor
{
public:
    TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

// Decides whether a name may become one component of a local path. Names come from the server's
// listing or are typed by the user, so an empty name, the dot entries, either kind of slash and
// control characters are refused; otherwise a name such as "../x" could lead out of the chosen
// folder.
bool IsSafeLocalName(const std::string& AName)
{
    if (AName.empty() || AName == "." || AName == "..")
        return false;
    // The cast matters where char is signed: the bytes of multibyte UTF-8 characters would be
    // negative there, compare as less than 0x20 and make every non-ASCII name fail.
    for (char C : AName)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == '/' || C == '\\')
            return false;
    return true;
}

// Builds the widgets, then wires the signals, then installs the default callbacks. The dialogs are
// reached through the On... function members, so an owner can replace them; the actions that use
// them treat an empty one as a cancelled dialog. UpdateControls comes last because it needs all
// the actions and the view.
TfrmFTPClient::TfrmFTPClient(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmFTPClient");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(16, 8, 16, 8);
    auto* Buttons = new QHBoxLayout();
    lblDestPath = new QLabel("Destination path:", this);
    lblDestPath->setObjectName("lblDestPath");
    edDestPath = new QLineEdit(this);
    edDestPath->setObjectName("edDestPath");
    edDestPath->setReadOnly(true);
    Buttons->addWidget(lblDestPath);
    Buttons->addWidget(edDestPath, 1);
    auto MakeAction = [this](const char* AName, const char* AText) {
        auto* Action = new QAction(AText, this);
        Action->setObjectName(AName);
        return Action;
    };
    actOpen = MakeAction("actOpen", "Open");
    actRefresh = MakeAction("actRefresh", "Refresh");
    actSave = MakeAction("actSave", "Save");
    actNewDir = MakeAction("actNewDir", "New folder");
    actDelete = MakeAction("actDelete", "Delete");
    actRename = MakeAction("actRename", "Rename");
    // The two arrays are paired by index, so a change to one needs the same change in the other.
    // actOpen has no button; it is reached through the context menu, a double click or the Enter
    // key.
    const char* const cButtonNames[] = {"btnRename", "btnDelete", "btnNewDir", "btnSave", "btnRefresh"};
    QAction* const cButtonActions[] = {actRename, actDelete, actNewDir, actSave, actRefresh};
    for (size_t I = 0; I < 5; ++I) {
        auto* Button = new QToolButton(this);
        Button->setObjectName(cButtonNames[I]);
        Button->setDefaultAction(cButtonActions[I]);
        Buttons->addWidget(Button);
    }
    Layout->addLayout(Buttons);
    FFileView = new QTreeWidget(this);
    FFileView->setObjectName("FFileView");
    FFileView->setColumnCount(3);
    FFileView->setRootIsDecorated(false);
    FFileView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    FFileView->setSortingEnabled(false);
    FFileView->header()->setSectionsClickable(true);
    FFileView->setColumnWidth(0, 300);
    FFileView->setColumnWidth(1, 100);
    FFileView->setColumnWidth(2, 130);
    FFileView->setContextMenuPolicy(Qt::ActionsContextMenu);
    FFileView->addActions({actOpen, actRefresh, actSave, actNewDir, actDelete, actRename});
    // The filter sees the view's key presses before the tree handles them; eventFilter turns them
    // into actions.
    FFileView->installEventFilter(this);
    Layout->addWidget(FFileView, 1);
    sgHistory = new TStringGrid(this);
    sgHistory->setObjectName("sgHistory");
    sgHistory->setColumnCount(2);
    sgHistory->horizontalHeader()->hide();
    sgHistory->verticalHeader()->hide();
    sgHistory->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    sgHistory->setFocusPolicy(Qt::NoFocus);
    sgHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sgHistory->setStyleSheet("color: #6D6D6D;");
    // Room for two rows at one and a half times the font height plus 3 pixels: a font height of 16
    // gives 2 * 16 * 3 / 2 + 3 = 51.
    sgHistory->setFixedHeight(2 * sgHistory->fontMetrics().height() * 3 / 2 + 3);
    Layout->addWidget(sgHistory);

    connect(actOpen, &QAction::triggered, this, [this] { actOpenExecute(); });
    connect(actRefresh, &QAction::triggered, this, [this] { actRefreshExecute(); });
    connect(actSave, &QAction::triggered, this, [this] { actSaveExecute(); });
    connect(actNewDir, &QAction::triggered, this, [this] { actNewDirExecute(); });
    connect(actDelete, &QAction::triggered, this, [this] { actDeleteExecute(); });
    connect(actRename, &QAction::triggered, this, [this] { actRenameExecute(); });
    // The handler calls the method directly instead of triggering the action, so it has to test
    // for itself whether opening is currently allowed.
    connect(FFileView, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (FControlsEnabled && actOpen->isVisible())
            actOpenExecute();
    });
    connect(FFileView, &QTreeWidget::itemSelectionChanged, this, [this] {
        UpdateDestPath();
        UpdateControls();
    });
    connect(FFileView->header(), &QHeaderView::sectionClicked, this,
            [this](int AColumn) { FileViewColumnClick(AColumn); });
    // itemChanged also fires for changes made by code, so only a change of column 0 in the row
    // that actRenameExecute marked counts as a finished rename. The mark is cleared before the
    // handler runs, because the handler rebuilds the rows and must not be entered again for the
    // same edit.
    connect(FFileView, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* AItem, int AColumn) {
        if (AItem == FEditedItem && AColumn == 0) {
            FEditedItem = nullptr;
            FileViewEditingDone(AItem->text(0).toStdString());
        }
    });
    IdFTP.OnConfirmClearText = ConfirmClearTextLogin;
    // Once the control connection is gone the remembered folder no longer describes anything on
    // the server, so it is emptied, which also hides the destination field.
    IdFTP.OnStatus = [this](TIdStatus AStatus) {
        if (AStatus == hsDisconnected) {
            FCurrentDir.clear();
            UpdateDestPath();
            UpdateControls();
        }
    };
    // Returns False on cancel and leaves APath empty then. The dialog's own overwrite question is
    // switched off, since DownloadFile deals with existing names itself.
    OnSaveDialog = [this](const std::string& ADefaultName, std::string& APath) {
        const QString Path = QFileDialog::getSaveFileName(
            this, QString(), ToQString(ADefaultName), ToQString(FormatText("%s (*.*)", {Lang::MasterFTPClient[10]})),
            nullptr, QFileDialog::DontConfirmOverwrite);
        APath = Path.toStdString();
        return !Path.isEmpty();
    };
    OnFolderDialog = [this](std::string& AFolder) {
        return SelectFolderDialog(Lang::MasterFTPClient[45], "", AFolder, false, this);
    };
    OnNewFolderDialog = [this](const std::string& ADefaultName, std::string& AName) {
        bool Done = false;
        const QString Name =
            QInputDialog::getText(this, ToQString(Lang::MasterFTPClient[42]), ToQString(Lang::MasterFTPClient[43]),
                                  QLineEdit::Normal, ToQString(ADefaultName), &Done);
        AName = Name.toStdString();
        return Done;
    };
    OnConfirm = [](const std::string& AQuestion) { return ShowMessage(AQuestion, mtConfirmation, mbOKCancel) == mrOk; };
    UpdateControls();
}

TfrmFTPClient::~TfrmFTPClient() = default;

// Accepts "host" or "host:port"; without a usable port the FTP default 21 applies.
void TfrmFTPClient::SetServerName(const std::string& AValue)
{
    ParseHostPort(AValue, 21, IdFTP.Host, IdFTP.Port);
}
void TfrmFTPClient::SetUserName(const std::string& AValue)
{
    IdFTP.Username = AValue;
}
void TfrmFTPClient::SetPassword(const std::string& AValue)
{
    IdFTP.Password = AValue;
}
void TfrmFTPClient::SetPassiveMode(bool AValue)
{
    IdFTP.Passive = AValue;
}
void TfrmFTPClient::SetUseProxy(bool AValue)
{
    IdFTP.ProxyType = AValue ? fpcmTransparent : fpcmNone;
}
// Takes the same form as the server name, but the port becomes 0 when the text gives none.
void TfrmFTPClient::SetProxyServerName(const std::string& AValue)
{
    ParseHostPort(AValue, 0, IdFTP.ProxyHost, IdFTP.ProxyPort);
}
void TfrmFTPClient::SetProxyUserName(const std::string& AValue)
{
    IdFTP.ProxyUsername = AValue;
}
void TfrmFTPClient::SetProxyPassword(const std::string& AValue)
{
    IdFTP.ProxyPassword = AValue;
}

// Texts 2 to 6 of the section belong to refresh, save, new folder, delete and rename in just this
// order, so the array must keep it. actOpen stands apart because its text is entry 60.
void TfrmFTPClient::ChangeLanguage()
{
    Guarded([&] {
        const TLanguageSection& S = Lang::MasterFTPClient;
        QAction* const Actions[] = {actRefresh, actSave, actNewDir, actDelete, actRename};
        for (size_t I = 0; I < 5; ++I) {
            Actions[I]->setText(ToQString(S[2 + I]));
            Actions[I]->setToolTip(ToQString(S[2 + I]));
        }
        actOpen->setText(ToQString(S[60]));
        FFileView->setHeaderLabels({ToQString(S[7]), ToQString(S[8]), ToQString(S[9])});
        lblDestPath->setText(ToQString(S[11]));
    })();
}

// Puts the page back to its starting state: sort by name ascending, no files, no folder, empty
// history. The lists are emptied before Disconnect, so the control updates it causes already work
// on an empty view.
void TfrmFTPClient::PrepareInfo()
{
    ChangeLanguage();
    FAborted = false;
    FControlsEnabled = false;
    FCanChangeRetrievedDir = true;
    FSortIndex = 0;
    FSortReverse = 1;
    FCurrentDir.clear();
    FFileView->clear();
    sgHistory->setRowCount(0);
    FFiles.clear();
    FWorkFiles.clear();
    UpdateDestPath();
    Disconnect();
    UpdateControls();
}

// Adds a line with the current time and scrolls to it. It ends in ProcessMessages, so code that
// calls it should not hold references into FFiles across the call.
void TfrmFTPClient::AddHistory(const std::string& AText)
{
    const int Row = sgHistory->rowCount();
    sgHistory->setRowCount(Row + 1);
    sgHistory->setItem(Row, 0, new QTableWidgetItem(QTime::currentTime().toString("HH:mm:ss")));
    sgHistory->setItem(Row, 1, new QTableWidgetItem(ToQString(AText)));
    sgHistory->resizeColumnToContents(0);
    sgHistory->scrollToBottom();
    ProcessMessages(true);
}

// Logs in and shows the first folder. The controls are enabled only after the login has succeeded;
// a failure adds the client's LastError to the history when there is one and leaves the file list
// alone.
void TfrmFTPClient::Connect()
{
    try {
        UpdateControls();
        AddHistory(FormatText(Lang::MasterFTPClient[13], {IdFTP.Host}));
        ProcessMessages(true);
        AddHistory(Lang::MasterFTPClient[17]);
        if (!IdFTP.Connect()) {
            AddHistory(Lang::MasterFTPClient[15]);
            if (!IdFTP.LastError().empty())
                AddHistory(IdFTP.LastError());
            UpdateControls();
            return;
        }
        FControlsEnabled = true;
        UpdateControls();
        AddHistory(Lang::MasterFTPClient[14]);
        // A configured start folder goes through OpenFolder, which asks the server for the
        // resulting path. With a blank one the path is known to be "/", and it is set before
        // ListFolder runs because that is what keeps the ".." row out of the root listing.
        if (!TrimText(FRemoteDir).empty()) {
            OpenFolder(TrimText(FRemoteDir));
        } else {
            FCurrentDir = "/";
            IdFTP.ChangeDir("/");
            ListFolder();
        }
    } catch (...) {
        AddHistory(Lang::MasterFTPClient[15]);
        UpdateControls();
    }
}

// Ends the session, also in the middle of a transfer. With neither a connection nor a running
// operation it returns at once, so no history lines appear.
void TfrmFTPClient::Disconnect()
{
    if (!IdFTP.Connected() && !IdFTP.Busy())
        return;
    AddHistory(Lang::MasterFTPClient[57]);
    // Set before anything else so that the recursive deletes and downloads, which test the flag
    // between entries, stop instead of starting the next one. Abort then ends the transfer that is
    // running. The flag stays set until PrepareInfo, actSaveExecute or the deletion of a selected
    // folder clears it.
    FAborted = true;
    ProcessMessages(true);
    IdFTP.Abort();
    ProcessMessages(true);
    IdFTP.Disconnect();
    FControlsEnabled = false;
    AddHistory(Lang::MasterFTPClient[58]);
    UpdateControls();
}

void TfrmFTPClient::SystemIconsRefresh()
{
    FFileView->viewport()->update();
}

// Changes the server's working folder, reads back where that led and lists it. AFolder may be
// relative, such as ".." or a name from the list, which is why the path is asked from the server
// and not put together here. ANameToSelect names a folder row to select afterwards.
bool TfrmFTPClient::OpenFolder(const std::string& AFolder, const std::string& ANameToSelect)
{
    AddHistory(Lang::MasterFTPClient[18]);
    if (!IdFTP.ChangeDir(AFolder)) {
        AddHistory(Lang::MasterFTPClient[19]);
        return false;
    }
    if (FCanChangeRetrievedDir) {
        FCurrentDir = IdFTP.RetrieveCurrentDir();
        // FCurrentDir ends in a slash whenever it is not empty: "/pub" becomes "/pub/" while "/"
        // stays as it is. The tests for the root compare with exactly "/".
        if (!FCurrentDir.empty() && FCurrentDir.back() != '/')
            FCurrentDir += '/';
    }
    if (!ListFolder(ANameToSelect)) {
        AddHistory(Lang::MasterFTPClient[19]);
        return false;
    }
    AddHistory(Lang::MasterFTPClient[20]);
    return true;
}

// Opens the parent folder and selects the one just left. For "/pub/files/" the final slash is
// dropped and the text after the last remaining one, "files", is the name to select.
void TfrmFTPClient::GoUp()
{
    std::string Current = FCurrentDir;
    if (!Current.empty() && Current.back() == '/')
        Current.pop_back();
    const size_t Slash = Current.rfind('/');
    const std::string Name = Slash == std::string::npos ? Current : Current.substr(Slash + 1);
    TBusyCursor Busy;
    OpenFolder("..", Name);
}

// Reads the server's working folder into one of two lists. Normally this is FFiles, which the view
// shows; while a recursive delete or download has cleared FCanChangeRetrievedDir it is FWorkFiles,
// so the visible rows and FCurrentDir keep describing the folder the user sees.
bool TfrmFTPClient::ListFolder(const std::string& ANameToSelect)
{
    try {
        TFTPFiles& Target = FCanChangeRetrievedDir ? FFiles : FWorkFiles;
        Target.clear();
        // The rows carry indexes into FFiles, so they have to go together with the old entries; a
        // row that outlived them would point at a wrong or absent file.
        if (FCanChangeRetrievedDir)
            FFileView->clear();
        TIdFTPListItems Items;
        const bool Listed = IdFTP.List(Items);
        // The ".." entry is added here and not taken from the server, whose dot folders are
        // skipped below. It is added even when the listing failed, so the user can still leave
        // such a folder. The recursive callers filter it out of FWorkFiles.
        if (FCurrentDir != "/" || !FCanChangeRetrievedDir)
            Target.push_back({ftUp, -1, "..", 0, 0});
        for (const TIdFTPListItem& Item : Items) {
            if (Item.Directory && (Item.FileName == "." || Item.FileName == ".."))
                continue;
            if (Item.Directory)
                Target.push_back({ftFolder, -1, Item.FileName, 0, 0});
            else
                Target.push_back({ftFile, -1, Item.FileName, Item.Size, Item.ModifiedDate});
        }
        if (FCanChangeRetrievedDir) {
            FillView(ANameToSelect);
            UpdateDestPath();
            UpdateControls();
        }
        return Listed;
    } catch (...) {
        return false;
    }
}

// Orders two entries of FFiles by index: ".." first, then folders, then files, and inside a group
// by the clicked column. An index out of range compares as equal.
int32_t TfrmFTPClient::Compare(int32_t A, int32_t B) const
{
    const bool ValidA = A >= 0 && static_cast<size_t>(A) < FFiles.size();
    const bool ValidB = B >= 0 && static_cast<size_t>(B) < FFiles.size();
    if (!ValidA || !ValidB)
        return 0;
    const TFTPFile& X = FFiles[static_cast<size_t>(A)];
    const TFTPFile& Y = FFiles[static_cast<size_t>(B)];
    // These group tests return before FSortReverse is applied, so ".." stays on top and folders
    // stay above files in descending order too. ListFolder adds at most one ftUp entry, so two of
    // them never meet here.
    if (X.FileType == ftUp)
        return -1;
    if (Y.FileType == ftUp)
        return 1;
    if (X.FileType == ftFolder && Y.FileType == ftFile)
        return -1;
    if (X.FileType == ftFile && Y.FileType == ftFolder)
        return 1;
    int32_t Result = 0;
    if (FSortIndex == 1)
        Result = X.Size < Y.Size ? -1 : X.Size > Y.Size ? 1 : 0;
    else if (FSortIndex == 2)
        Result = X.Date < Y.Date ? -1 : X.Date > Y.Date ? 1 : 0;
    // Column 0 and ties in size or date are decided by name. Folders are stored with size 0 and
    // date 0, so among themselves they are sorted by name whichever column is chosen.
    if (Result == 0)
        Result = CompareNatural(X.Name, Y.Name);
    // FSortReverse is 1 or -1. For sizes 10 and 20 the result is -1, which puts 10 first;
    // descending turns it into 1 and puts 20 first.
    return Result * FSortReverse;
}

// Rebuilds the rows from FFiles in the current sort order without asking the server. With a name
// it selects that folder; without one it restores the previous selection by name, which is what
// keeps the selection when a column header is clicked.
void TfrmFTPClient::FillView(const std::string& ANameToSelect)
{
    std::vector<std::string> Selected;
    if (ANameToSelect.empty())
        for (int32_t Index : SelectedIndexes())
            Selected.push_back(FFiles[static_cast<size_t>(Index)].Name);
    // Keeps the clearing, filling and selecting below from running the selection and rename
    // handlers on half-built rows. As no selection signal gets out, ListFolder calls
    // UpdateDestPath and UpdateControls itself afterwards.
    const QSignalBlocker Blocker(FFileView);
    FEditedItem = nullptr;
    FFileView->clear();
    std::vector<int32_t> Order(FFiles.size());
    for (size_t I = 0; I < Order.size(); ++I)
        Order[I] = static_cast<int32_t>(I);
    // Only the index list is sorted; FFiles keeps the server's order, which also decides between
    // entries that compare as equal.
    std::stable_sort(Order.begin(), Order.end(), [this](int32_t A, int32_t B) { return Compare(A, B) < 0; });
    for (int32_t Index : Order) {
        const TFTPFile& File = FFiles[static_cast<size_t>(Index)];
        auto* Item = new QTreeWidgetItem();
        // The link from a row to its file. Code that starts from a row must use this index, as the
        // row's position differs from it once the list is sorted.
        Item->setData(0, Qt::UserRole, Index);
        Item->setText(0, ToQString(File.Name));
        Item->setIcon(0, style()->standardIcon(File.FileType == ftUp       ? QStyle::SP_FileDialogToParent
                                               : File.FileType == ftFolder ? QStyle::SP_DirIcon
                                                                           : QStyle::SP_FileIcon));
        if (File.FileType == ftFile) {
            Item->setText(1, ToQString(FormatSize(File.Size)));
            Item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
            if (File.Date != 0)
                Item->setText(2, ToQString(DateTimeToCaption(File.Date, "ddddd t")));
        }
        FFileView->addTopLevelItem(Item);
    }
    FFileView->scrollToTop();
    if (!ANameToSelect.empty())
        SelectFolderByName(ANameToSelect);
    else
        SelectByNames(Selected);
}

std::vector<std::string> TfrmFTPClient::ShownNames() const
{
    std::vector<std::string> Result;
    for (int I = 0; I < FFileView->topLevelItemCount(); ++I)
        Result.push_back(FFileView->topLevelItem(I)->text(0).toStdString());
    return Result;
}

void TfrmFTPClient::SelectByNames(const std::vector<std::string>& ANames)
{
    FFileView->clearSelection();
    for (int I = 0; I < FFileView->topLevelItemCount(); ++I) {
        QTreeWidgetItem* Item = FFileView->topLevelItem(I);
        if (std::find(ANames.begin(), ANames.end(), Item->text(0).toStdString()) != ANames.end())
            Item->setSelected(true);
    }
}

// Looks only at folders and "..", so a file of the same name is not matched. When nothing matches,
// the selection stays as it was.
void TfrmFTPClient::SelectFolderByName(const std::string& AName)
{
    for (int I = 0; I < FFileView->topLevelItemCount(); ++I) {
        QTreeWidgetItem* Item = FFileView->topLevelItem(I);
        const int32_t Index = Item->data(0, Qt::UserRole).toInt();
        if (FFiles[static_cast<size_t>(Index)].FileType != ftFile && FFiles[static_cast<size_t>(Index)].Name == AName) {
            FFileView->clearSelection();
            Item->setSelected(true);
            // Makes the row the current one as well, so that keyboard navigation goes on from it.
            FFileView->setCurrentItem(Item);
            return;
        }
    }
}

bool TfrmFTPClient::FolderExists(const std::string& AName) const
{
    return std::any_of(FFiles.begin(), FFiles.end(),
                       [&](const TFTPFile& AFile) { return AFile.FileType != ftFile && AFile.Name == AName; });
}

// Returns indexes into FFiles in the order of the rows on screen, so front() is the topmost
// selected row and not the one clicked first. Indexes outside FFiles are dropped here, which is
// why the callers can use the results without a check of their own.
std::vector<int32_t> TfrmFTPClient::SelectedIndexes() const
{
    std::vector<int32_t> Result;
    for (int I = 0; I < FFileView->topLevelItemCount(); ++I) {
        QTreeWidgetItem* Item = FFileView->topLevelItem(I);
        const int32_t Index = Item->data(0, Qt::UserRole).toInt();
        if (Item->isSelected() && Index >= 0 && static_cast<size_t>(Index) < FFiles.size())
            Result.push_back(Index);
    }
    return Result;
}

// A click on the active column reverses the order; another column starts ascending. Column 1 sorts
// by size and 2 by date in Compare, any other by name.
void TfrmFTPClient::FileViewColumnClick(int32_t AColumn)
{
    if (AColumn == FSortIndex)
        FSortReverse = -FSortReverse;
    else {
        FSortIndex = AColumn;
        FSortReverse = 1;
    }
    FFileView->header()->setSortIndicatorShown(true);
    FFileView->header()->setSortIndicator(AColumn, FSortReverse > 0 ? Qt::AscendingOrder : Qt::DescendingOrder);
    FillView({});
}

// Derives the state of all actions from FControlsEnabled and the selection, so it has to run after
// a change to either. ".." can be opened but not saved, deleted or renamed, and a selection that
// contains it blocks saving and deleting altogether. The owner's Next button follows
// FControlsEnabled.
void TfrmFTPClient::UpdateControls()
{
    const std::vector<int32_t> Selected = SelectedIndexes();
    const bool UpSelected = std::any_of(Selected.begin(), Selected.end(),
                                        [this](int32_t I) { return FFiles[static_cast<size_t>(I)].FileType == ftUp; });
    actOpen->setVisible(FControlsEnabled && Selected.size() == 1 && (!UpSelected || FCurrentDir != "/"));
    actRefresh->setEnabled(FControlsEnabled);
    actSave->setEnabled(FControlsEnabled && !Selected.empty() && !UpSelected);
    actDelete->setEnabled(FControlsEnabled && !Selected.empty() && !UpSelected);
    actNewDir->setEnabled(FControlsEnabled && IdFTP.Connected());
    actRename->setEnabled(FControlsEnabled && Selected.size() == 1 && !UpSelected);
    FFileView->setEnabled(FControlsEnabled);
    if (OnSetNextEnabled)
        OnSetNextEnabled(this, FControlsEnabled);
}

// The destination is the current folder, or the topmost selected entry when that is a folder: with
// "/pub/" open and "img" selected it is "/pub/img/". A selected file or ".." leaves the current
// folder as the destination.
void TfrmFTPClient::UpdateDestPath()
{
    std::string Destination = FCurrentDir;
    const std::vector<int32_t> Selected = SelectedIndexes();
    if (!Selected.empty() && FFiles[static_cast<size_t>(Selected.front())].FileType == ftFolder) {
        if (Destination.empty() || Destination.back() != '/')
            Destination += '/';
        Destination += FFiles[static_cast<size_t>(Selected.front())].Name + "/";
    }
    FDestPath = Destination;
    edDestPath->setText(ToQString(Destination));
    edDestPath->setVisible(!Destination.empty());
}

// Handles the view's shortcuts while the controls are enabled. A recognised key is consumed even
// when its action is not available at the moment, so it has no other effect in the tree.
bool TfrmFTPClient::eventFilter(QObject* AObject, QEvent* AEvent)
{
    if (AObject == FFileView && AEvent->type() == QEvent::KeyPress && FControlsEnabled) {
        auto* Key = static_cast<QKeyEvent*>(AEvent);
        switch (Key->key()) {
        case Qt::Key_Backspace:
            GoUp();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (actOpen->isVisible())
                actOpenExecute();
            return true;
        case Qt::Key_Delete:
            if (actDelete->isEnabled())
                actDeleteExecute();
            return true;
        case Qt::Key_F2:
            if (actRename->isEnabled())
                actRenameExecute();
            return true;
        case Qt::Key_S:
            // Only Ctrl+S saves. A plain S falls through to the tree, where it serves the search
            // by typing.
            if (Key->modifiers() & Qt::ControlModifier) {
                if (actSave->isEnabled())
                    actSaveExecute();
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(AObject, AEvent);
}

void TfrmFTPClient::actOpenExecute()
{
    const std::vector<int32_t> Selected = SelectedIndexes();
    if (!FControlsEnabled || Selected.size() != 1)
        return;
    // A copy, because opening a folder clears FFiles in ListFolder while the name is still in use;
    // a reference would dangle.
    const TFTPFile File = FFiles[static_cast<size_t>(Selected.front())];
    if (File.FileType == ftFile) {
        actSaveExecute();
    } else if (File.FileType == ftFolder) {
        TBusyCursor Busy;
        OpenFolder(File.Name);
    } else {
        GoUp();
    }
}

// Connects again first when the connection is gone. Connect already lists a folder; the listing
// that follows reads the working folder once more and reports its own result.
void TfrmFTPClient::actRefreshExecute()
{
    TBusyCursor Busy;
    if (!IdFTP.Connected())
        Connect();
    if (IdFTP.Connected()) {
        AddHistory(Lang::MasterFTPClient[18]);
        AddHistory(ListFolder() ? Lang::MasterFTPClient[20] : Lang::MasterFTPClient[19]);
    }
}

// Starts the edit in place and returns at once; the rename itself happens in FileViewEditingDone
// when the changed text arrives through itemChanged.
void TfrmFTPClient::actRenameExecute()
{
    const std::vector<int32_t> Selected = SelectedIndexes();
    if (Selected.size() != 1 || FFiles[static_cast<size_t>(Selected.front())].FileType == ftUp)
        return;
    QTreeWidgetItem* Item = FFileView->selectedItems().value(0);
    if (Item == nullptr)
        return;
    Item->setFlags(Item->flags() | Qt::ItemIsEditable);
    // Assigned after setFlags because a change of the flags can raise itemChanged as well, which
    // would then pass for a finished edit with the old name.
    FEditedItem = Item;
    FFileView->editItem(Item, 0);
}

// Sends the rename for the selected entry. The text is trimmed first; an unchanged name does
// nothing, and an empty one is treated like a refusal by the server, without asking it.
void TfrmFTPClient::FileViewEditingDone(const std::string& AText)
{
    const std::vector<int32_t> Selected = SelectedIndexes();
    if (Selected.empty())
        return;
    const TFTPFile File = FFiles[static_cast<size_t>(Selected.front())];
    const std::string NewName = TrimText(AText);
    if (NewName == File.Name)
        return;
    TBusyCursor Busy;
    const bool IsFile = File.FileType == ftFile;
    AddHistory(FormatText(Lang::MasterFTPClient[IsFile ? 26 : 27], {File.Name}));
    if (!NewName.empty() && IdFTP.Rename(File.Name, NewName)) {
        // ListFolder can select only folders by name, so SelectByNames follows to cover a renamed
        // file.
        ListFolder(NewName);
        SelectByNames({NewName});
        AddHistory(Lang::MasterFTPClient[IsFile ? 28 : 29]);
        return;
    }
    // Rebuilding the rows from the unchanged FFiles replaces the rejected text with the old name.
    FillView({});
    SelectByNames({File.Name});
    AddHistory(Lang::MasterFTPClient[IsFile ? 30 : 31]);
}

// Proposes the default name, or the first free numbered one: if "New" and "New (2)" are taken, the
// result is "New (3)". Only the list on screen is consulted, not the server.
std::string TfrmFTPClient::GetNewFolderName() const
{
    const std::string Base = Lang::MasterFTPClient[42];
    std::string Name = Base;
    for (int64_t N = 2; FolderExists(Name); ++N)
        Name = FormatText("%s (%d)", {Base, N});
    return Name;
}

void TfrmFTPClient::actNewDirExecute()
{
    std::string Value;
    if (!OnNewFolderDialog || !OnNewFolderDialog(GetNewFolderName(), Value))
        return;
    const std::string Name = TrimText(Value);
    if (Name.empty()) {
        AddHistory(Lang::MasterFTPClient[25]);
        return;
    }
    // A folder of that name already in the list is selected and the server is not asked. Files are
    // not considered here, so such a clash is left for the server to refuse.
    if (FolderExists(Name)) {
        AddHistory(Lang::MasterFTPClient[25]);
        SelectFolderByName(Name);
        return;
    }
    TBusyCursor Busy;
    AddHistory(FormatText(Lang::MasterFTPClient[23], {Name}));
    if (!IdFTP.MakeDir(Name)) {
        AddHistory(Lang::MasterFTPClient[25]);
        return;
    }
    AddHistory(Lang::MasterFTPClient[24]);
    ListFolder(Name);
}

// Empties and removes a folder below the server's working folder, calling itself for subfolders.
// Names are relative, so every ChangeDir that succeeded has to be matched by one ChangeDirUp on
// whichever way the method ends. True only when the server confirmed the removal of this folder.
bool TfrmFTPClient::DeleteFolder(const std::string& AName, int32_t ADepth)
{
    // Comes before the test so that a Disconnect handled during the call is noticed before this
    // folder is entered.
    ProcessMessages(false);
    if (FAborted || ADepth > cMaxDepth)
        return false;
    FCanChangeRetrievedDir = false;
    bool Entered = false;
    try {
        if (!IdFTP.ChangeDir(AName))
            throw 0;
        Entered = true;
        ListFolder();
        // A copy of the listing, because each nested call fills FWorkFiles with the content of its
        // own folder.
        std::vector<TFTPFile> Entries;
        for (const TFTPFile& File : FWorkFiles)
            if (File.FileType != ftUp)
                Entries.push_back(File);
        for (auto It = Entries.rbegin(); It != Entries.rend(); ++It) {
            if (FAborted) {
                IdFTP.ChangeDirUp();
                IdFTP.RemoveDir(AName);
                FCanChangeRetrievedDir = true;
                return false;
            }
            // The result of a subfolder is not looked at: what is left in it normally makes the
            // server refuse to remove this folder, and that gives False below. A file that cannot
            // be deleted ends the work on this folder at once.
            if (It->FileType == ftFolder)
                DeleteFolder(It->Name, ADepth + 1);
            else if (!IdFTP.Delete(It->Name))
                throw 0;
        }
        // The order matters: AName is relative to the parent, so the working folder must be the
        // parent again before RemoveDir.
        IdFTP.ChangeDirUp();
        const bool Removed = IdFTP.RemoveDir(AName);
        FCanChangeRetrievedDir = true;
        return Removed;
    } catch (...) {
        // Going up is right only if the folder was entered. After a failed ChangeDir the server is
        // still in the parent, and one step up would make the caller continue in the wrong folder.
        if (Entered) {
            IdFTP.ChangeDirUp();
            IdFTP.RemoveDir(AName);
        }
        FCanChangeRetrievedDir = true;
        return false;
    }
}

// Asks once and then deletes the selected entries in the order shown. Without anything to delete
// there is no question, only the failure text in the history.
void TfrmFTPClient::actDeleteExecute()
{
    const std::vector<int32_t> Selected = SelectedIndexes();
    std::vector<TFTPFile> Entries;
    for (int32_t Index : Selected)
        if (FFiles[static_cast<size_t>(Index)].FileType != ftUp)
            Entries.push_back(FFiles[static_cast<size_t>(Index)]);
    std::string Question;
    std::string Failure = Lang::MasterFTPClient[37];
    // One selected entry gets a question with its name, in the wording for a file or a folder; two
    // or more selected rows get the general one. The selection is counted with "..", so ".." plus
    // one file also leads to the general question.
    if (Entries.size() == 1 && Selected.size() == 1) {
        const bool Folder = Entries[0].FileType == ftFolder;
        Question = FormatText(Lang::MasterFTPClient[Folder ? 38 : 32], {Entries[0].Name});
        Failure = FormatText(Lang::MasterFTPClient[Folder ? 41 : 35], {Entries[0].Name});
    } else if (Selected.size() >= 2 && !Entries.empty()) {
        Question = Lang::MasterFTPClient[36];
    }
    if (Question.empty()) {
        AddHistory(Failure);
        return;
    }
    if (!OnConfirm || !OnConfirm(Question))
        return;
    TBusyCursor Busy;
    // Keeps the user from starting another action on the same connection while the loop waits for
    // the server.
    FControlsEnabled = false;
    UpdateControls();
    bool Failed = false;
    for (const TFTPFile& Entry : Entries) {
        if (Entry.FileType == ftFolder) {
            FAborted = false;
            AddHistory(FormatText(Lang::MasterFTPClient[39], {Entry.Name}));
            const bool Done = DeleteFolder(Entry.Name, 0);
            AddHistory(Lang::MasterFTPClient[Done ? 40 : 41]);
        } else {
            AddHistory(FormatText(Lang::MasterFTPClient[33], {Entry.Name}));
            // A file that cannot be deleted ends the whole run, whereas a folder that fails is
            // only noted in the history and the loop goes on.
            if (!IdFTP.Delete(Entry.Name)) {
                Failed = true;
                break;
            }
            AddHistory(Lang::MasterFTPClient[34]);
        }
    }
    FControlsEnabled = IdFTP.Connected();
    UpdateControls();
    if (Failed) {
        AddHistory(Failure);
        return;
    }
    ListFolder();
}

// Finds a local name for a file whose name is taken. True means go ahead with AName: either
// ALocalName unchanged, which stands for replacing, or another name. False means skip the file.
// The answer is kept in ARenameResult, so one given for all files also holds for the next.
bool TfrmFTPClient::AskLocalName(TRecoveryFolder& AFolder, const std::vector<std::string>& APath,
                                 const std::string& ALocalName, std::string& AName, bool ASeveral,
                                 TRenameResult& ARenameResult)
{
    try {
        for (;;) {
            std::string Base = AName;
            std::string Extension;
            const size_t Dot = AName.rfind('.');
            // A dot at the very start does not begin an extension: "report.txt" leads to "report
            // (2).txt", but ".profile" to ".profile (2)". Only the last dot counts, so "a.tar.gz"
            // gives "a.tar (2).gz".
            if (Dot != std::string::npos && Dot > 0) {
                Base = AName.substr(0, Dot);
                Extension = AName.substr(Dot);
            }
            std::string Proposal;
            for (int64_t N = 2;; ++N) {
                Proposal = TrimText(FormatText("%s (%d)%s", {Base, N, Extension}));
                if (!AFolder.Exists(APath, Proposal))
                    break;
            }
            AName = Proposal;
            // After "rename all" the free proposal is taken without a question.
            if (ARenameResult != rrRenameAll) {
                if (FAborted)
                    return false;
                std::string Typed;
                std::string Shown = AFolder.Path();
                for (const std::string& Part : APath)
                    Shown += "/" + Part;
                AskFileExists(Base + Extension, Shown, Proposal, true, false, ASeveral, ARenameResult, Typed);
                switch (ARenameResult) {
                case rrReplace:
                case rrReplaceAll:
                    AName = ALocalName;
                    return true;
                case rrRename:
                    AName = Typed;
                    // A typed name is checked like one from the server, since it too becomes part
                    // of a local path; an unusable one skips the file.
                    if (!IsSafeLocalName(AName))
                        return false;
                    break;
                case rrRenameAll:
                    break;
                default:
                    return false;
                }
            }
            // A typed name may be taken as well. Then the loop starts again with it as the base,
            // so an existing "b.txt" leads to the proposal "b (2).txt".
            if (!AFolder.Exists(APath, AName))
                return true;
        }
    } catch (...) {
        return true;
    }
}

// Fetches one file of the server's working folder into APath below AFolder. Failures end in a
// history line and are not passed on, so the callers' loops continue with the next entry. A
// cancelled question or an abort makes the remaining calls return at once.
void TfrmFTPClient::DownloadFile(TRecoveryFolder& AFolder, const std::vector<std::string>& APath,
                                 const std::string& ARemoteName, const std::string& ALocalName, bool ASeveral,
                                 TRenameResult& ARenameResult)
{
    ProcessMessages(false);
    if (FAborted || ARenameResult == rrCancel)
        return;
    try {
        if (!IsSafeLocalName(ALocalName)) {
            AddHistory(FormatText(Lang::MasterFTPClient[63], {ALocalName}));
            return;
        }
        AddHistory(FormatText(Lang::MasterFTPClient[44], {ALocalName}));
        std::string Name = ALocalName;
        bool Replace = false;
        if (AFolder.Exists(APath, Name)) {
            if (ARenameResult == rrSkipAll ||
                !AskLocalName(AFolder, APath, ALocalName, Name, ASeveral, ARenameResult)) {
                AddHistory(Lang::MasterFTPClient[48]);
                return;
            }
            // An unchanged name after the question means that the user agreed to replace the file;
            // a changed one must not overwrite anything.
            Replace = Name == ALocalName;
            AddHistory(Lang::MasterFTPClient[Replace ? 46 : 47]);
        }
        int32_t Error = 0;
        const int Dir = AFolder.OpenFolders(APath, Error);
        if (Dir < 0)
            throw 0;
        // The data goes to a name of its own first; the target is replaced only once it has all.
        std::string Temporary;
        // For "a.txt" the requested name is ".a.txt.part". The name actually used comes back in
        // Temporary, and only that one may be renamed or removed below.
        const int File = AFolder.CreateFile(Dir, "." + Name + ".part", 2, false, Temporary, Error);
        if (File < 0) {
            TRecoveryFolder::CloseDescriptor(Dir);
            throw 0;
        }
        const bool Done = IdFTP.Get(ARemoteName, File);
        TRecoveryFolder::CloseFile(File, nullptr, Error);
        bool Placed = false;
        // Both names are relative to the same open folder, so the rename stays within it. Unless
        // replacing was agreed, RENAME_NOREPLACE makes the call fail when a file of that name has
        // appeared since the check, instead of overwriting it.
        if (Done)
            Placed = renameat2(Dir, Temporary.c_str(), Dir, Name.c_str(), Replace ? 0 : RENAME_NOREPLACE) == 0;
        // Covers a failed download as well as a failed rename. The partial file is removed while
        // Dir is still open, and an existing target keeps its old content.
        if (!Placed)
            unlinkat(Dir, Temporary.c_str(), 0);
        TRecoveryFolder::CloseDescriptor(Dir);
        if (!Placed)
            throw 0;
        std::string Path = AFolder.Path();
        for (const std::string& Part : APath)
            Path += "/" + Part;
        UpdateFileOwner(Path + "/" + Name);
    } catch (...) {
        AddHistory(Lang::MasterFTPClient[51]);
    }
}

// Downloads a remote folder with its subfolders. APath is passed by value: each level adds its own
// name to its own copy, so returning to the parent needs no removal and sibling folders do not
// affect each other.
void TfrmFTPClient::DownloadFolder(TRecoveryFolder& AFolder, std::vector<std::string> APath,
                                   const std::string& ARemoteFolder, bool ASeveral, TRenameResult& ARenameResult,
                                   int32_t ADepth)
{
    ProcessMessages(false);
    if (FAborted || ARenameResult == rrCancel || ADepth > cMaxDepth)
        return;
    // The server's name becomes a local folder name, so it has to pass the same check as a file
    // name before it joins the path.
    if (!IsSafeLocalName(ARemoteFolder)) {
        AddHistory(FormatText(Lang::MasterFTPClient[63], {ARemoteFolder}));
        return;
    }
    APath.push_back(ARemoteFolder);
    int32_t Error = 0;
    // Only tests that the local folder can be opened before the remote one is entered;
    // DownloadFile opens the path again for each file.
    const int Dir = AFolder.OpenFolders(APath, Error);
    if (Dir < 0) {
        AddHistory(Lang::MasterFTPClient[51]);
        return;
    }
    TRecoveryFolder::CloseDescriptor(Dir);
    FCanChangeRetrievedDir = false;
    bool Entered = false;
    try {
        if (!IdFTP.ChangeDir(ARemoteFolder))
            throw 0;
        Entered = true;
        ListFolder();
        // Copied for the same reason as in DeleteFolder: a nested call overwrites FWorkFiles.
        std::vector<TFTPFile> Entries;
        for (const TFTPFile& File : FWorkFiles)
            if (File.FileType != ftUp)
                Entries.push_back(File);
        for (auto It = Entries.rbegin(); It != Entries.rend() && !FAborted; ++It) {
            if (It->FileType == ftFolder)
                DownloadFolder(AFolder, APath, It->Name, ASeveral, ARenameResult, ADepth + 1);
            else
                DownloadFile(AFolder, APath, It->Name, It->Name, ASeveral, ARenameResult);
            if (ARenameResult == rrCancel)
                break;
        }
        // Also reached after a cancel or an abort, so the server's working folder is the parent
        // again when the caller goes on.
        IdFTP.ChangeDirUp();
    } catch (...) {
        if (Entered)
            IdFTP.ChangeDirUp();
        AddHistory(Lang::MasterFTPClient[51]);
    }
    FCanChangeRetrievedDir = true;
}

// A single file goes through the save dialog and may get a new name; several entries or a folder
// go into a chosen folder under their remote names. The controls are disabled only after the
// dialog, so the returns on cancel have nothing to restore.
void TfrmFTPClient::actSaveExecute()
{
    FAborted = false;
    const std::vector<int32_t> Selected = SelectedIndexes();
    std::vector<TFTPFile> Entries;
    for (int32_t Index : Selected)
        Entries.push_back(FFiles[static_cast<size_t>(Index)]);
    try {
        if (Entries.size() == 1 && Entries[0].FileType == ftFile) {
            std::string Path;
            if (!OnSaveDialog || !OnSaveDialog(Entries[0].Name, Path))
                return;
            // The chosen path is split into the folder to open and the name inside it:
            // "/data/a.txt" gives "/data" and "a.txt".
            const std::filesystem::path Target(Path);
            TRecoveryFolder Folder(Target.parent_path().string());
            if (!Folder.IsOpen())
                throw 0;
            TRenameResult Answer = rrReplaceAll;
            FControlsEnabled = false;
            UpdateControls();
            DownloadFile(Folder, {}, Entries[0].Name, Target.filename().string(), false, Answer);
        } else if (!Entries.empty()) {
            std::string Chosen;
            if (!OnFolderDialog || !OnFolderDialog(Chosen) || Chosen.empty())
                return;
            TRecoveryFolder Folder(Chosen);
            if (!Folder.IsOpen())
                throw 0;
            // One answer is shared by reference between all entries and their subfolders, so
            // "replace all" or "skip all" holds for the rest of the run and a cancel ends it. The
            // starting value is neither of these, so the first name conflict is put to the user.
            TRenameResult Answer = rrSkip;
            FControlsEnabled = false;
            UpdateControls();
            for (const TFTPFile& Entry : Entries) {
                if (Entry.FileType == ftFolder)
                    DownloadFolder(Folder, {}, Entry.Name, Entries.size() > 1, Answer, 0);
                else if (Entry.FileType == ftFile)
                    DownloadFile(Folder, {}, Entry.Name, Entry.Name, Entries.size() > 1, Answer);
            }
        } else {
            return;
        }
        // The connection may have been lost or closed during the transfer, so the controls come
        // back only if it still stands.
        FControlsEnabled = IdFTP.Connected();
        UpdateControls();
        AddHistory(Lang::MasterFTPClient[50]);
    } catch (...) {
        FControlsEnabled = IdFTP.Connected();
        UpdateControls();
    }
}
