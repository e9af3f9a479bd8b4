// The progress page of saving to a folder: walks the tree of chosen files into the target folder
// (folders made below the folder's descriptor, names corrected and made safe, clashes settled by
// the file-exists dialog or by numbering), has the engine write each file, and counts how each
// ended. A file cut short by Cancel is removed again. The bar, driven by the engine's progress
// events, only moves forward.
#pragma once

#include "e_uTypes.h"
#include "uFileExists.h"
#include "uRecoveryFinish.h"

#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QTimer;
class TfrmImageSave;
class TRecoveryFolder;
struct TRecoveryResult;

class TfrmSaveProgress : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmSaveProgress(QWidget* AOwner = nullptr);

    void PrepareInfo();
    void Recovery(const TRecoveryFiles& AFiles);
    void CloseInfo();
    void RecoveryProgressChanged(int64_t ASize);
    void RecoveryProgressAdded(int64_t ASize);
    void TimePause();
    void TimeContinue();
    void tmrProgressTimer();

    const TRecoveryOutcome& Outcome() const { return FOutcome; }
    int64_t RecoverySize() const { return FRecoverySize; }
    int64_t RecoveredSize() const { return FRecoveredSize; }

    QLabel* lblInfo;
    QLabel* lblProgress;
    QProgressBar* pbMain;
    QWidget* laImage;
    QTimer* tmrProgress;
    TfrmImageSave* frmImageSave;

private:
    void Walk(TRecoveryFolder& AFolder, const TRecoveryFiles& AFiles, const std::vector<std::string>& AFolders,
              int32_t ADepth);
    void WriteFile(TRecoveryFolder& AFolder, TFile& AFile, const std::vector<std::string>& AFolders,
                   const std::string& AName, bool AShowAll);
    void Write(TRecoveryFolder& AFolder, TFile& AFile, const std::vector<std::string>& AFolders,
               const std::string& AName, bool AReplace);
    void Count(TRecoveryFolder& AFolder, const std::string& AShownName, TRecoveryResult& AResult);

    int64_t FRecoverySize = 0;
    int64_t FRecoveredSize = 0;
    int32_t FCurrentFile = -1;
    int32_t FCheckFileName = 1;
    TRenameResult FRenameResult = rrSkip;
    int64_t FFileCount = 0;
    int64_t FHandled = 0;
    TRecoveryOutcome FOutcome;
};
