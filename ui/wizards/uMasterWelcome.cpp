// The welcome and finish pages of the analysis wizards.
#include "uMasterWelcome.h"

#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMasterProgress.h"
#include "uResources.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

// Builds the first and last pages of a wizard: a picture beside an introduction, and a closing
// summary with the found drives, folders and files. The constructors only lay out the widgets; the
// texts are filled in by PrepareInfo, which has to run before a page is shown. The summary shares
// its row builder and its counting with the progress page, so both follow the same rules.
TfrmMasterWelcome::TfrmMasterWelcome(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmMasterWelcome");
    auto* Layout = new QHBoxLayout(this);
    Layout->setContentsMargins(0, 24, 24, 24);
    imgMain = new QLabel(this);
    imgMain->setFixedWidth(165);
    imgMain->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    imgMain->setPixmap(dmResources.GetBitmap(TdmResources::bnMaster));
    imgMain->setScaledContents(false);
    Layout->addWidget(imgMain);
    Layout->addSpacing(48);
    lblInfo = new QLabel(this);
    lblInfo->setTextFormat(Qt::PlainText);
    lblInfo->setWordWrap(true);
    lblInfo->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    Layout->addWidget(lblInfo, 1);
}

// Reads the language tables on each call, so calling it again after they change refreshes the
// text.
void TfrmMasterWelcome::PrepareInfo()
{
    Guarded(
        [&] { lblInfo->setText(QString::fromStdString(Lang::MasterWelcome[3] + "\n\n" + Lang::MasterWelcome[4])); })();
}

TfrmMasterFinish::TfrmMasterFinish(QWidget* AOwner) : QWidget(AOwner)
{
    setObjectName("frmMasterFinish");
    auto* Layout = new QVBoxLayout(this);
    Layout->setContentsMargins(48, 32, 48, 24);
    lblInfo = new QLabel(this);
    lblInfo->setTextFormat(Qt::PlainText);
    lblInfo->setAlignment(Qt::AlignCenter);
    lblInfo->setWordWrap(true);
    Layout->addWidget(lblInfo);
    lblStopped = new QLabel(this);
    lblStopped->setObjectName("lblStopped");
    lblStopped->setTextFormat(Qt::PlainText);
    lblStopped->setAlignment(Qt::AlignCenter);
    lblStopped->setWordWrap(true);
    // Hidden from the start; PrepareInfo decides on each call whether the note appears.
    lblStopped->hide();
    Layout->addWidget(lblStopped);
    Layout->addSpacing(16);
    auto* Rows = new QHBoxLayout();
    auto* Info = new QVBoxLayout();
    // NewCountRow assigns the label pointer passed to it, which PrepareInfo later writes through.
    // The drive row is also kept because it can be hidden as a whole, icon included.
    laDrives = NewCountRow(this, itDrive, lblDrivesFound);
    Info->addWidget(laDrives);
    Info->addWidget(NewCountRow(this, itFolder, lblFoldersFound));
    Info->addWidget(NewCountRow(this, itFile, lblFilesFound));
    Rows->addStretch(1);
    Rows->addLayout(Info);
    Rows->addStretch(1);
    Layout->addLayout(Rows);
    Layout->addStretch(1);
}

void TfrmMasterFinish::PrepareInfo(int32_t ADriveNumber, bool AShowDrives, bool AStopped)
{
    Guarded([&] {
        laDrives->setVisible(AShowDrives);
        // The counts are taken once and not polled, so call this after the analysis has ended;
        // later changes show only after another call.
        const TFoundCounts Counts = GetFoundCounts(ADriveNumber);
        lblInfo->setText(QString::fromStdString(Lang::MasterAnalyseFinish[3]));
        lblStopped->setText(QString::fromStdString(Lang::e_Message[1]));
        // The note appears in addition to the finish text above it, and the counts are shown for a
        // stopped run too.
        lblStopped->setVisible(AStopped);
        lblDrivesFound->setText(
            QString::fromStdString(FormatText(Lang::MasterAnalyseFinish[4], {FormatNumber(Counts.Drives)})));
        lblFoldersFound->setText(
            QString::fromStdString(FormatText(Lang::MasterAnalyseFinish[5], {FormatNumber(Counts.Folders)})));
        lblFilesFound->setText(
            QString::fromStdString(FormatText(Lang::MasterAnalyseFinish[6], {FormatNumber(Counts.Files)})));
    })();
}
