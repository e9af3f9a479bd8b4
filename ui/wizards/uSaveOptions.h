// Saving recovered files into a folder of a local disk: the options page (target folder, folder
// structure, alternate data streams, replacement of characters that names may not contain, the
// space required and available, and the checks before the wizard goes on) and the checks it shares
// with the ZIP options page.
#pragma once

#include "e_uTypes.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

using TOnSetNextEnabled = std::function<void(QObject* Sender, bool AEnabled)>;

// The bytes of the files of a recovery tree (folders and wrong indexes left out), the number of
// its files, and whether one of them is larger than a FAT file system can hold.
int64_t GetRecoverySize(const TRecoveryFiles& AFiles);
int64_t GetRecoveryFileCount(const TRecoveryFiles& AFiles);
bool HasFileAboveFATLimit(const TRecoveryFiles& AFiles);
// The drives the files of a recovery tree come from.
std::vector<int32_t> GetRecoveryDrives(const TRecoveryFiles& AFiles);
// Asks before files are written into a folder that shares storage with a drive they come from,
// and once, before going on, when that cannot be told. False when the user answers Cancel.
bool ConfirmTargetApartFromSources(const std::string& APath, const TRecoveryFiles& AFiles);
// Asks once, before going on, after a check itself failed; False on Cancel.
bool ConfirmUncheckedTarget();

class TfrmSaveOptions : public QWidget
{
    Q_OBJECT

public:
    explicit TfrmSaveOptions(QWidget* AOwner = nullptr);

    void PrepareInfo(const TRecoveryFiles& AFiles);
    void PostInfo();
    void ApplySettings(bool ToForm);
    bool CanProcess(const TRecoveryFiles& AFiles);

    void btnPathClick();
    void edPathChangeTracking();
    void cbReplaceSymbolsChange();
    // The folder dialog; tests put their own in its place.
    std::function<bool(const std::string& ACaption, std::string& AFolder)> OnSelectFolder;

    int64_t SpaceAvailable() const { return FSpaceAvailable; }
    int64_t SpaceRequired() const { return FSpaceRequired; }

    TOnSetNextEnabled OnSetNextEnabled;

    QLabel* lblPath;
    QLineEdit* edPath;
    QPushButton* btnPath;
    QLabel* lblSpaceRequired;
    QLabel* lblSpaceAvailable;
    QCheckBox* cbRestoreFolders;
    QCheckBox* cbRecoveryADS;
    QCheckBox* cbReplaceSymbols;
    QLineEdit* edUnknownSymbols;

protected:
    bool eventFilter(QObject* AObject, QEvent* AEvent) override;

private:
    void UpdateSpaceAvailable();

    std::string FLastPath;
    int64_t FSpaceAvailable = -1;
    int64_t FSpaceRequired = 0;
};

// The one-character replacement edit of the options pages: a typed character that names may hold
// becomes its whole text; every typed character is taken.
bool FilterUnknownSymbolKey(QLineEdit* AEdit, QEvent* AEvent);
// The part of a target path that names its disk: the mount point of its nearest existing folder.
std::string TargetDiskOf(const std::string& APath);
