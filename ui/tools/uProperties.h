// The properties dialog of the computer, of one drive (volume, physical disk, RAID, Storage Spaces
// or LVM volume, image, found partition) or of one found file, each on its own set of tab pages.
// With the caller's leave it corrects a drive's geometry and file-system values, a RAID's layout
// and member order and a file's size, writing them into the engine's records on OK.
#pragma once

#include "uInterfaceFunc.h"
#include "uServices.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <vector>

// Forward declarations are enough because the class only holds pointers to these widgets. A source
// file that calls their methods must include the Qt headers itself.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QAction;
class QMenu;
class TATBinHex;
class TComboBox;

class TfProperties : public QDialog
{
public:
    explicit TfProperties(QWidget* AOwner);
    ~TfProperties() override;

    const TPropertiesInfo& PropertiesInfo() const { return FPropertiesInfo; }
    // Only stores the request; no page is refilled and FPropertiesChanged is not cleared here.
    // Until PrepareInfo() runs again, the controls can still show the former request.
    void SetPropertiesInfo(const TPropertiesInfo& AValue) { FPropertiesInfo = AValue; }
    bool CanEdit() const { return FCanEdit; }
    void SetCanEdit(bool AValue) { FCanEdit = AValue; }
    // The caller can read this flag but not reset it, since it has no public setter.
    bool PropertiesChanged() const { return FPropertiesChanged; }

    // Fills the pages; False when the request cannot be shown.
    bool PrepareInfo(bool AReset);

    void actOkExecute();
    void actResetExecute();
    void actRaidEditExecute();
    void actRaidUpExecute();
    void actRaidDownExecute();
    void actAdsSaveExecute();
    void actAdsGoToExecute();

    // What the tests and the caller see instead of modal windows, when set.
    std::function<void(const QString& AText)> OnShowMessage;
    // An empty std::function throws when called, so each hook has to be tested before use. This
    // one has no separate flag for a cancelled choice; only the returned string can tell that.
    std::function<QString()> OnAskSaveName;
    // The offset and size are passed by reference and so can be changed in place, while the result
    // is a separate yes or no. Zero therefore need not double as a sign of refusal.
    std::function<bool(int32_t ADriveNumber, int64_t& AOffset, int64_t& ASize)> OnRaidDiskOptions;

    // The rows of the Details tab (groups with their rows), as shown.
    TDetails DetailRows() const;
    // The working copy of the RAID members.
    const TRaidDisks& RaidDisks() const { return FRaidDisks; }
    // A reference to the dialog's own array, not a copy: it must not outlive the dialog, and a
    // refill can change what it shows.
    const TADSDynArray& Ads() const { return FAds; }
    // The details of a request arrive (the preview engine's delivery, on the main thread).
    void DetailsReceived(uint64_t AToken, int32_t AFileIndex, const TDetails& ADetails);
    // Has the type of AToken in DetailsReceived(), so a delivery can be matched to the request it
    // answers. Details come in later than they are asked for, and by then the dialog may be on
    // another request.
    uint64_t DetailsToken() const { return FDetailsToken; }

    // The widget pointers down to cmbAdsEncoding and actAdsSave start null and are public, so code
    // outside can reach them; none may be used before its page is built. Qt deletes a child widget
    // with its parent, so they need no delete of their own.
    QTabWidget* tcMain = nullptr;
    QWidget* tiHardDrive = nullptr;
    QWidget* tiPhysicalDrive = nullptr;
    QWidget* tiFile = nullptr;
    QWidget* tiSystem = nullptr;
    QWidget* tiRaid = nullptr;
    QWidget* tiDetails = nullptr;
    QWidget* tiAds = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnReset = nullptr;
    QPushButton* btnHelp = nullptr;

    // System page.
    QLabel* lblSystemValue = nullptr;
    QLineEdit* edSystemComputer = nullptr;
    QLineEdit* edSystemUser = nullptr;
    QLabel* lblSystemDrives = nullptr;
    // A push button in spite of its prefix, as is the next one, so both can be clicked, unlike the
    // plain label above.
    QPushButton* lblSystemVolumes = nullptr;
    QPushButton* lblSystemPhysicalDrives = nullptr;
    QTreeWidget* fvSystemDrives = nullptr;

    // Volume page.
    QLabel* imgHard = nullptr;
    QLineEdit* edHardName = nullptr;
    QLineEdit* edHardType = nullptr;
    TComboBox* cmbHardFileSystem = nullptr;
    QLineEdit* edHardFileSystemReadOnly = nullptr;
    QLineEdit* edHardSize = nullptr;
    QLineEdit* edHardUsed = nullptr;
    QLabel* imgHardUsed = nullptr;
    QLineEdit* edHardFree = nullptr;
    QLineEdit* edHardFirstSector = nullptr;
    QLineEdit* edHardFirstSectorReadOnly = nullptr;
    QLineEdit* edHardSectorsCount = nullptr;
    QLineEdit* edHardSectorsCountReadOnly = nullptr;
    TComboBox* cmbHardBytesPerSector = nullptr;
    QLineEdit* edHardBytesPerSectorReadOnly = nullptr;
    QLabel* lblHardSectorsPerCluster = nullptr;
    TComboBox* cmbHardSectorsPerCluster = nullptr;
    QLineEdit* edHardSectorsPerClusterReadOnly = nullptr;
    QLabel* lblHardClusterSize = nullptr;
    // Cluster size is the product of the two choices above: 512 bytes per sector and 8 sectors per
    // cluster give 4096 bytes. A change to either makes the shown value out of date.
    QLineEdit* edHardClusterSize = nullptr;

    // Physical page.
    QLabel* imgPhysical = nullptr;
    QLineEdit* edPhysicalName = nullptr;
    TComboBox* cmbPhysicalName = nullptr;
    QLineEdit* edPhysicalType = nullptr;
    QLineEdit* edPhysicalSize = nullptr;
    QLineEdit* edPhysicalSectorsCount = nullptr;
    QLineEdit* edPhysicalSectorsCountReadOnly = nullptr;
    TComboBox* cmbPhysicalBytesPerSector = nullptr;
    QLineEdit* edPhysicalBytesPerSectorReadOnly = nullptr;
    QLineEdit* edPhysicalSerialNumber = nullptr;
    QLabel* lblPhysicalDrives = nullptr;
    QTreeWidget* fvPhysicalDrives = nullptr;

    // RAID page.
    TComboBox* cmbRaidType = nullptr;
    TComboBox* cmbRaidBlockOrder = nullptr;
    TComboBox* cmbRaidBlockSize = nullptr;
    TComboBox* cmbRaidDisksInGroup = nullptr;
    TComboBox* cmbRaidParityGroupOffset = nullptr;
    QSpinBox* sbRaidRotateParity = nullptr;
    QLineEdit* edRaidType = nullptr;
    QLineEdit* edRaidBlockOrder = nullptr;
    QLineEdit* edRaidBlockSize = nullptr;
    QLineEdit* edRaidDisksInGroup = nullptr;
    QLineEdit* edRaidParityGroupOffset = nullptr;
    QLineEdit* edRaidRotateParity = nullptr;
    QWidget* laRaidStatus = nullptr;
    QLabel* lblRaidStatusValue = nullptr;
    QTreeWidget* fvRaidDrives = nullptr;
    QMenu* pmRaid = nullptr;
    QAction* actRaidEdit = nullptr;
    QAction* actRaidUp = nullptr;
    QAction* actRaidDown = nullptr;

    // File page.
    QLabel* imgFile = nullptr;
    QLineEdit* edFileName = nullptr;
    QLineEdit* edFileType = nullptr;
    QLineEdit* edFileStatus = nullptr;
    QLineEdit* edFileLocation = nullptr;
    QLineEdit* edFileSize = nullptr;
    QLineEdit* edFileSizeEdit = nullptr;
    QPushButton* btnFileSize = nullptr;
    QLabel* lblFileOnDisk = nullptr;
    QLineEdit* edFileOnDisk = nullptr;
    QLineEdit* edFileCreated = nullptr;
    QLineEdit* edFileModified = nullptr;
    QLineEdit* edFileAccessed = nullptr;
    QLabel* lblFileAttributes = nullptr;
    QLabel* lblFileAttributesValue = nullptr;

    // Details and Data Streams.
    QTreeWidget* fvDetails = nullptr;
    QCheckBox* cbAdsSystem = nullptr;
    QTreeWidget* fvAds = nullptr;
    QLabel* lblAdsEmpty = nullptr;
    QWidget* laAdsMenu = nullptr;
    QPushButton* btnAdsSave = nullptr;
    QPushButton* btnAdsGoTo = nullptr;
    QAction* actAdsGoTo = nullptr;
    TATBinHex* bhADS = nullptr;
    TComboBox* cmbAdsEncoding = nullptr;
    QAction* actAdsSave = nullptr;

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void FormCreate();
    QWidget* MakeSystemPage();
    QWidget* MakeVolumePage();
    QWidget* MakePhysicalPage();
    QWidget* MakeRaidPage();
    QWidget* MakeFilePage();
    QWidget* MakeDetailsPage();
    QWidget* MakeAdsPage();
    void ChangeLanguage();

    // Taking a page out of a QTabWidget does not delete it, so pages can be left out for one
    // request and put back for another.
    void SetTabs(const std::vector<QWidget*>& APages);
    void ShowTab(QWidget* APage, const QString& AText);
    void AddCaption(QWidget* APage, const QString& AText);
    void tcMainChange();
    void ShowMessage(const QString& AText, TMsgDlgType AType = mtWarning);

    void FillSystem();
    void FillSystemDrives(int32_t AKind);
    void FillVolume();
    void UpdateVolumeLabels();
    void cmbHardClusterChange();
    void FillPhysicalDrives();
    void FillPhysicalDrive(PDriveInfo ADrive, bool AFirst);
    void FillRaid(bool AReset);
    void FillRaidTypes(const TRaidInfo& ASource);
    void FillRaidChoices(const TRaidInfo& ASource, bool AChosen);
    void UpdateRaidRotateParity();
    void FillRaidDisks();
    void RaidDisksSelChanged();
    void UpdateRaidTwins();
    void cmbRaidTypeChange();
    void FillFile(bool AReset);
    void FillDetails();
    void FillAds();
    void UpdateAdsList(bool AFirstFill);
    void AdsSelChanged();
    // ABuffer must have room for ASize bytes. ARead is reported apart from the result, so a read
    // that ends early, at the end of the stream for instance, can be told from a failed one.
    bool ReadAdsBuffer(int64_t APosition, uint8_t* ABuffer, int32_t ASize, int32_t& ARead);
    void btnFileSizeClick();

    PFile GetFile();
    // This and ApplyPhysical() can report a refusal, whereas ApplyRaid() and ApplyFile() return
    // nothing and cannot stop an OK that way.
    bool ApplyVolume();
    bool ApplyPhysical();
    void ApplyRaid();
    void ApplyFile();
    void SetChanged();
    bool ShowsTab(QWidget* APage) const;
    int32_t ChosenAdsIndex() const;

    TPropertiesInfo FPropertiesInfo;
    bool FCanEdit = false;
    bool FRaidCanEdit = false;
    std::vector<PDriveInfo> FPhysicalDrives;
    // The order of members is data, not just display. In a two-disk stripe with 64 KB blocks, the
    // byte at offset 64 KB is the first on the second disk; swap the members and it is read from
    // the other one.
    TRaidDisks FRaidDisks;
    // Starts at -1, the index Qt combo boxes use for no selection.
    int32_t FRaidBlockOrderItemIndex = -1;
    int32_t FDefaultFormWidth = 392;
    bool FPropertiesChanged = false;
    // Combo boxes and spin boxes emit their change signals when code sets them, too, so handlers
    // need a way to tell a fill from a choice by the user.
    bool FFilling = false;
    std::vector<std::pair<QWidget*, QString>> FCaptions;
    std::vector<std::pair<QWidget*, QString>> FTabTexts;
    int32_t FDetailGroups = 0;
    TDetailItems FDetailItems;
    TADSDynArray FAds;
    bool FPhysicalVolumesFilled = false;
    int32_t FSystemDrivesKind = 0;
    uint64_t FDetailsToken = 0;
    bool FDetailsHandlerSet = false;
};

bool ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit);
