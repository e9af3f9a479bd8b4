/*
 * Lets the user pick the cluster a file begins at while looking at the bytes found there.
 * ShowChangeFirstCluster runs the dialog modally: SetChangeFile lists the candidates, and each
 * selection reads its cluster, fills the grid and writes the choice into the file's record under
 * the engine write lock. Closing with OK or Save All keeps that value, while other ways out
 * restore the one remembered at the start. The don't-show flag and the last result live outside
 * the dialog, so they carry over from one showing to the next.
 */
#include "uChangeFirstCluster.h"

#include "e_uDrives.h"
#include "e_uFAT.h"
#include "e_uFiles.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <memory>

namespace {

// QPointer turns null by itself when the dialog is destroyed, so the open check in
// ShowChangeFirstCluster needs no reset, not even after an exception.
QPointer<TfChangeFirstCluster> OpenDialog;
bool DontShowAgain = false;
// Returned when no dialog is shown; the start value equals cResultCancel.
int32_t LastResult = 2;

// These go to QDialog::done as they are. Only 1 matches a QDialog code (Accepted); 2 is not
// QDialog::Rejected, which is 0, so a cancel does not emit rejected().
constexpr int32_t cResultOk = 1;
constexpr int32_t cResultCancel = 2;
constexpr int32_t cResultSaveAll = 14;
constexpr int64_t cShownBytes = 512;
constexpr int32_t cRowBytes = 8;

// An empty language entry falls back to the built-in English text.
QString Text(const TLanguageSection& ASection, int64_t AIndex, const char* ADefault)
{
    const std::string Entry = ASection[AIndex];
    return QString::fromStdString(Entry.empty() ? std::string(ADefault) : Entry);
}

// Gives nullptr when there is no drive list or the file's drive number is out of range. The result
// points into the list, so use it at once rather than keep it.
PDriveInfo FileDrive(const TFile& AFile)
{
    const int32_t Number = AFile.FileInfo.aDriveNumber;
    return Drives != nullptr && !Drives->IsWrongNumber(Number) ? &Drives->List[static_cast<size_t>(Number)] : nullptr;
}

} // namespace

TfChangeFirstCluster::TfChangeFirstCluster(QWidget* AOwner) : QDialog(AOwner)
{
    FormCreate();
}

void TfChangeFirstCluster::FormCreate()
{
    setObjectName(QStringLiteral("fChangeFirstCluster"));
    setWindowTitle(QStringLiteral("Beginning of file"));
    resize(560, 380);
    auto* Root = new QVBoxLayout(this);
    auto* Main = new QHBoxLayout();
    auto* Left = new QVBoxLayout();
    lblFileBeginning = new QLabel(QStringLiteral("Beginning of the file"), this);
    lbClusters = new QListWidget(this);
    lbClusters->setFixedWidth(150);
    Left->addWidget(lblFileBeginning);
    Left->addWidget(lbClusters, 1);
    auto* Right = new QVBoxLayout();
    lblFileContent = new QLabel(QStringLiteral("Beginning of the file"), this);
    sgData = new QTableWidget(1, 2, this);
    sgData->horizontalHeader()->hide();
    sgData->verticalHeader()->hide();
    sgData->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sgData->setSelectionMode(QAbstractItemView::NoSelection);
    QFont Mono(QStringLiteral("monospace"));
    Mono.setStyleHint(QFont::Monospace);
    Mono.setPointSize(12);
    sgData->setFont(Mono);
    sgData->setColumnWidth(0, 250);
    sgData->horizontalHeader()->setStretchLastSection(true);
    Right->addWidget(lblFileContent);
    Right->addWidget(sgData, 1);
    Main->addLayout(Left);
    Main->addLayout(Right, 1);
    Root->addLayout(Main, 1);
    // The check box sits in its own widget so that SetDontShow can hide the whole row in one call.
    laDontShow = new QWidget(this);
    auto* DontShow = new QHBoxLayout(laDontShow);
    DontShow->setContentsMargins(0, 0, 0, 0);
    cbDontShow = new QCheckBox(QStringLiteral("Don't show in this session"), laDontShow);
    DontShow->addWidget(cbDontShow);
    DontShow->addStretch(1);
    Root->addWidget(laDontShow);
    auto* Line = new QFrame(this);
    Line->setFrameShape(QFrame::HLine);
    Line->setStyleSheet(QStringLiteral("color: #C3CAD5;"));
    Root->addWidget(Line);
    auto* Buttons = new QHBoxLayout();
    btnHelp = new QPushButton(QStringLiteral("Help"), this);
    btnSaveAll = new QPushButton(QStringLiteral("Save All"), this);
    btnNext = new QPushButton(QStringLiteral("OK"), this);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Makes Enter accept the selected cluster.
    btnNext->setDefault(true);
    Buttons->addWidget(btnHelp);
    Buttons->addWidget(btnSaveAll);
    Buttons->addStretch(1);
    Buttons->addWidget(btnNext);
    Buttons->addWidget(btnCancel);
    Root->addLayout(Buttons);
    connect(btnHelp, &QPushButton::clicked, this, Guarded([] { OpenHelp("ad_file_beginning.php"); }));
    connect(btnSaveAll, &QPushButton::clicked, this, Guarded([this] { done(cResultSaveAll); }));
    connect(btnNext, &QPushButton::clicked, this, Guarded([this] { done(cResultOk); }));
    connect(btnCancel, &QPushButton::clicked, this, Guarded([this] { done(cResultCancel); }));
    connect(lbClusters, &QListWidget::currentRowChanged, this, Guarded([this] { lbClustersChange(); }));
    ChangeLanguage();
    SetDontShow(false);
}

void TfChangeFirstCluster::ChangeLanguage()
{
    btnNext->setText(Text(Lang::e_Controls, 0, "OK"));
    btnCancel->setText(Text(Lang::e_Controls, 1, "Cancel"));
    btnSaveAll->setText(Text(Lang::e_Controls, 4, "Save All"));
    btnHelp->setText(Text(Lang::e_Controls, 2, "Help"));
    cbDontShow->setText(Text(Lang::s_ChangeFirstCluster, 1, "Don't show in this session"));
    lblFileBeginning->setText(Text(Lang::s_ChangeFirstCluster, 2, "Beginning of the file"));
    lblFileContent->setText(Text(Lang::s_ChangeFirstCluster, 3, "Beginning of the file"));
}

// A null file leaves the list and title as they are. Otherwise the current first cluster is
// remembered here, and done() relies on it to undo the choice.
void TfChangeFirstCluster::SetChangeFile(PFile AValue)
{
    FChangeFile = AValue;
    if (FChangeFile == nullptr)
        return;
    FFirstCluster = FChangeFile->FileInfo.FirstCluster;
    setWindowTitle(QString::fromStdString(FormatText(
        Text(Lang::s_ChangeFirstCluster, 0, "Beginning of File: %s").toStdString(), {FChangeFile->FileInfo.strName})));
    // Clearing the list and setting the row emit currentRowChanged. The flag mutes
    // lbClustersChange meanwhile, so half-filled states neither read the disk nor alter the
    // record; one explicit call follows at the end.
    FFilling = true;
    lbClusters->clear();
    int Chosen = -1;
    for (const int64_t Cluster : FChangeFile->FileInfo.FirstClusters) {
        // Constructing the item with the list adds it and gives the list ownership. The label has
        // 12 hex digits, so 0x12345 shows as 000000012345.
        auto* Item = new QListWidgetItem(
            QStringLiteral("%1").arg(static_cast<qulonglong>(Cluster), 12, 16, QLatin1Char('0')).toUpper(), lbClusters);
        // The number itself travels with the item, so the label is never parsed back.
        Item->setData(Qt::UserRole, static_cast<qlonglong>(Cluster));
        // With duplicates the first matching row wins.
        if (Chosen < 0 && Cluster == FFirstCluster)
            Chosen = lbClusters->count() - 1;
    }
    // If the recorded cluster is not among the candidates, the first one is selected, and the
    // refresh below writes it into the record. An empty list keeps -1, meaning no selection.
    if (Chosen < 0 && lbClusters->count() > 0)
        Chosen = 0;
    lbClusters->setCurrentRow(Chosen);
    FFilling = false;
    lbClustersChange();
}

// The check box is loaded even when hidden, because done() copies its state back to the flag in
// either case.
void TfChangeFirstCluster::SetDontShow(bool AValue)
{
    laDontShow->setVisible(AValue);
    btnSaveAll->setVisible(AValue);
    cbDontShow->setChecked(DontShowAgain);
}

// The record is changed while the preview worker reads nothing: the write lock waits for its
// running request.
void TfChangeFirstCluster::SetFirstCluster(int64_t ACluster)
{
    if (FChangeFile == nullptr || FChangeFile->FileInfo.FirstCluster == ACluster)
        return;
    {
        // The lock ends with this block, so the OnFirstClusterChanged handler runs after it is
        // released.
        TEngineWriteLock Lock;
        FChangeFile->FileInfo.FirstCluster = ACluster;
    }
    if (FChangePreview && OnFirstClusterChanged)
        OnFirstClusterChanged();
}

void TfChangeFirstCluster::lbClustersChange()
{
    if (FFilling)
        return;
    // The guarded callable is invoked on the spot, by the trailing parentheses.
    Guarded([&] {
        FFileData.clear();
        QListWidgetItem* Item = lbClusters->currentItem();
        // Stays -1 when nothing is selected, which keeps the record untouched below.
        int64_t Cluster = -1;
        if (Item != nullptr && FChangeFile != nullptr) {
            Cluster = Item->data(Qt::UserRole).toLongLong();
            PDriveInfo Drive = FileDrive(*FChangeFile);
            if (Drive != nullptr && FAT != nullptr)
                FFileData = FAT->GetClusterData(Drive, Cluster, cShownBytes);
            // Bytes past the file's end are cut off: a 100-byte file shows 100 of the 512 bytes,
            // in 13 rows with 4 bytes in the last. A negative size cuts nothing.
            const int64_t Size = FChangeFile->FileInfo.aSize;
            if (Size >= 0 && static_cast<uint64_t>(Size) < FFileData.size())
                FFileData.resize(static_cast<size_t>(Size));
        }
        // Rounds up to whole rows and keeps one blank row when there is no data.
        const int Rows = std::max<int>(1, static_cast<int>((FFileData.size() + cRowBytes - 1) / cRowBytes));
        sgData->setRowCount(Rows);
        for (int Row = 0; Row < Rows; ++Row) {
            // The table owns its items and deletes the one being replaced.
            sgData->setItem(Row, 0, new QTableWidgetItem(GetHexRow(Row)));
            sgData->setItem(Row, 1, new QTableWidgetItem(GetTextRow(Row)));
        }
        sgData->scrollToTop();
        if (Cluster >= 0)
            SetFirstCluster(Cluster);
    })();
}

QString TfChangeFirstCluster::GetHexRow(int32_t ARow) const
{
    QString Result;
    // Row 2 covers bytes 16 to 23. The data size also bounds the loop, so the last row may be
    // short and a row past the end is empty.
    for (size_t I = static_cast<size_t>(ARow) * cRowBytes; I < FFileData.size() && I < (ARow + 1) * size_t(cRowBytes);
         ++I) {
        if (!Result.isEmpty())
            Result += QLatin1Char(' ');
        Result += QStringLiteral("%1").arg(FFileData[I], 2, 16, QLatin1Char('0')).toUpper();
    }
    return Result;
}

QString TfChangeFirstCluster::GetTextRow(int32_t ARow) const
{
    QString Result;
    for (size_t I = static_cast<size_t>(ARow) * cRowBytes; I < FFileData.size() && I < (ARow + 1) * size_t(cRowBytes);
         ++I) {
        const uint8_t Byte = FFileData[I];
        // Only printable ASCII is shown as is: the bytes 4D 5A 00 read "MZ.".
        Result += Byte >= 32 && Byte <= 126 ? QChar(Byte) : QLatin1Char('.');
    }
    return Result;
}

void TfChangeFirstCluster::showEvent(QShowEvent* AEvent)
{
    QDialog::showEvent(AEvent);
    // Lets the arrow keys step through the candidates straight away.
    lbClusters->setFocus();
}

// Escape and the window's close button also arrive here, through QDialog::reject with code 0, and
// are turned into a cancel. The don't-show choice is stored even then.
void TfChangeFirstCluster::done(int AResult)
{
    DontShowAgain = cbDontShow->isChecked();
    if (AResult != cResultOk && AResult != cResultSaveAll) {
        AResult = cResultCancel;
        // The old value goes back through SetFirstCluster, so it takes the same lock and, with the
        // preview on, is announced too.
        if (FChangeFile != nullptr && FChangeFile->FileInfo.FirstCluster != FFirstCluster)
            SetFirstCluster(FFirstCluster);
    }
    QDialog::done(AResult);
}

bool CanChangeFirstCluster(int32_t AFileIndex)
{
    try {
        if (Files == nullptr || FAT == nullptr || Files->IsWrongNumber(AFileIndex))
            return false;
        TFile& File = Files->List[static_cast<size_t>(AFileIndex)];
        if (File.FileInfo.blnFolder)
            return false;
        PDriveInfo Drive = FileDrive(File);
        if (Drive == nullptr || Drive->FileSystem != fsFAT32)
            return false;
        {
            // The call gets the live record, so it runs under the write lock, and the candidates
            // are counted only after it. An exception on the way counts as no.
            TEngineWriteLock Lock;
            FAT->ChangeFileFirstCluster(File.FileInfo);
        }
        return File.FileInfo.FirstClusters.size() > 1;
    } catch (...) {
        return false;
    }
}

int32_t ShowChangeFirstCluster(PFile AFile, bool ADontShow, bool AChangePreview)
{
    if (OpenDialog || (ADontShow && DontShowAgain) || AFile == nullptr)
        return LastResult;
    try {
        auto Dialog = std::make_unique<TfChangeFirstCluster>(GetMainForm());
        // Set before the file is loaded, so a nested call gets the last result instead of a second
        // dialog.
        OpenDialog = Dialog.get();
        Dialog->SetChangeFile(AFile);
        Dialog->SetDontShow(ADontShow);
        Dialog->SetChangePreview(AChangePreview);
        LastResult = Dialog->exec();
        return LastResult;
    } catch (...) {
        // A failure reports a cancel but leaves LastResult as it was.
        return cResultCancel;
    }
}

// A dialog still open is not touched and sets both values again when it closes.
void ResetChangeFirstCluster()
{
    DontShowAgain = false;
    LastResult = cResultCancel;
}
