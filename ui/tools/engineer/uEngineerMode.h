// The engineer tools for testing the RAID mapping on real arrays: numbered test stamps written into
// fixed sectors of a disk, the same stamps read back through a RAID layout and counted, and a
// window with the raw values of every array that the metadata detection found.
#pragma once

#include "e_uRaidAutodetect.h"
#include "e_uTypes.h"

#include <QDialog>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QObject;
class QPushButton;
class QTabWidget;

class TEngineerMode
{
public:
    static constexpr int32_t cBlockCount = 512;
    static constexpr int64_t cRaid1Stride = 65536;
    static constexpr int32_t cStrideRaid1 = -1;
    static constexpr int32_t cStrideJbod = -2;

    // "Block" and the number in three digits: Block000 to Block511.
    static std::array<uint8_t, 8> GetBlockStamp(int32_t ABlock);
    // (disk bytes div 64 GiB) x 128 MiB; 0 for a wrong number and for disks below 64 GiB.
    static int64_t GetJbodStride(int32_t ADriveNumber);
    static int64_t GetJbodStride(const TDriveInfo& ADrive);
    // The sectors of the stamps 0 to 511 (from the drive's first sector) for a stride, or the
    // reason they cannot be written: a stamp beyond the drive's end, or several in one sector.
    static bool GetStampSectors(const TDriveInfo& ADrive, int64_t AStride, std::vector<int64_t>& ASectors,
                                std::string& AReason);
    // The result of a read check: "The RAID is good!" only for 511 of 511 (the share rounded down
    // otherwise), and the size warning when the last stamp was missing.
    static std::string MatchText(int32_t AHits, bool ASizeOk, bool& AGood);
    // The lines of the info window for one array found.
    static std::vector<std::string> InfoLines(const TRaidAutodetect::TEngineerItem& AItem);
    // Why the disk may not be written (empty when it may): a mounted or swap volume, a holder, the
    // disk of the settings or of the recovery folder.
    static std::string RefusalReason(int32_t ADriveNumber);
    // The confirmation text: device, model, serial, size, and which sectors are overwritten.
    static std::string ConfirmationText(int32_t ADriveNumber);

    // Menu choices: a block size, cStrideRaid1 or cStrideJbod. Answers whether all stamps were
    // written.
    bool RaidWriteBlocks(int32_t ADriveNumber, int32_t AStrideCode);
    void RaidReadBlocks(int32_t ADriveNumber);
    void RaidShowInfo();
    // The stride choices as entries of AParentItem: the RAID 5 block sizes (the rare ones too), a
    // separator, "RAID 1" and "JBOD"; an entry's data is its stride code. The destroy call frees
    // every entry of AParentItem, the last first.
    void RaidWriteBlocksCreateMenu(QMenu* AParentItem);
    void RaidWriteBlocksDestroyMenu(QMenu* AParentItem);
    // An entry chosen: the stamps with its stride on the drive OnGetSelectedDrive gives.
    void WriteMenuItemClick(QObject* ASender);

    std::function<int32_t()> OnGetSelectedDrive;
    // The messages (the modal message box when not set): the answer of a confirmation.
    std::function<bool(const std::string& AText, bool AConfirmation)> OnShowMessage;
    // The text of the last message shown (tests read it).
    std::string LastMessage;

private:
    bool Tell(const std::string& AText, bool AConfirmation, bool AWarning);
    bool WriteBlock(const TDriveInfo& ADrive, int64_t ASector, int32_t ABlock);
    bool CheckBlock(TDriveInfo& ADrive, int64_t ASector, int32_t ABlock);
};

TEngineerMode& EngineerMode();

class TfEngineerRaidInfo : public QDialog
{
    Q_OBJECT

public:
    explicit TfEngineerRaidInfo(QWidget* AOwner = nullptr);

    QTabWidget* tcMain = nullptr;
    QLabel* lblNoItems = nullptr;
    QPushButton* btnOk = nullptr;
};

void ShowEngineerRaidInfo();
