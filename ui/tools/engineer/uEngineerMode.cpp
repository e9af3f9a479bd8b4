/*
 * Checks a RAID by stamps: RaidWriteBlocks puts numbered 8-byte marks on a physical disk at a
 * regular stride, plus one in the last sector, and RaidReadBlocks looks for them on a drive of the
 * list and reports how many are in place. Both sides derive the positions from the same stride
 * rules and the bytes from GetBlockStamp, so a change to either must serve writing and reading
 * alike. Before writing come the engineer mode test, RefusalReason, the sector plan and a
 * confirmation, in that order. The rest builds the stride menu and shows the autodetected RAIDs in
 * a modal window.
 */
#include "uEngineerMode.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uFunctions.h"
#include "uInterfaceFunc.h"
#include "uMemo.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <memory>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The JBOD stride grows by one cJbodStep for each whole cJbodUnit of disk size. With 512 blocks
// the last strided one is number 510, and 510 steps of 128 MiB make 63.75 GiB, just under the
// unit, so the strided blocks span nearly the whole disk yet stay inside it.
constexpr int64_t cJbodUnit = int64_t(64) * 1024 * 1024 * 1024;
constexpr int64_t cJbodStep = int64_t(128) * 1024 * 1024;

// Marks the info window as open while its modal loop runs. As a QPointer it turns null by itself
// if the window is destroyed.
QPointer<TfEngineerRaidInfo> OpenInfo;

// The sysfs folder of a block device, "" for anything else.
std::string SysfsFolder(dev_t ADevice)
{
    std::error_code Error;
    // The entries of /sys/dev/block are symbolic links. Resolving them gives the real device
    // folder, where a partition lies inside the folder of its disk, and Below depends on that
    // nesting.
    const fs::path Folder =
        fs::canonical("/sys/dev/block/" + std::to_string(major(ADevice)) + ":" + std::to_string(minor(ADevice)), Error);
    return Error ? std::string() : Folder.string();
}

// True for the disk's own folder and for everything inside it. The added slash keeps a folder
// ending in "sdaa" from counting as part of "sda". An empty disk folder matches nothing.
bool Below(const std::string& AFolder, const std::string& ADisk)
{
    return !ADisk.empty() && (AFolder == ADisk || AFolder.rfind(ADisk + "/", 0) == 0);
}

// The devices of the mounted file systems and of the active swap areas.
std::vector<dev_t> BusyDevices()
{
    std::vector<dev_t> Result;
    std::ifstream Mounts(Drives->SystemPaths.MountInfo);
    std::string Line;
    // The third field of a mountinfo line is the device as major:minor, for example "8:1". Lines
    // that do not parse are passed over.
    while (std::getline(Mounts, Line)) {
        std::istringstream Fields(Line);
        std::string Id, Parent, Device;
        unsigned Major = 0, Minor = 0;
        if (Fields >> Id >> Parent >> Device && std::sscanf(Device.c_str(), "%u:%u", &Major, &Minor) == 2)
            Result.push_back(makedev(Major, Minor));
    }
    std::ifstream Swaps("/proc/swaps");
    // The first line of /proc/swaps holds the column titles. Swap files are left out below because
    // they are not block devices; the file system they lie on is looked up through the mounts
    // instead.
    std::getline(Swaps, Line);
    while (std::getline(Swaps, Line)) {
        std::istringstream Fields(Line);
        std::string Path;
        struct stat Status
        {};
        if (Fields >> Path && stat(Path.c_str(), &Status) == 0 && S_ISBLK(Status.st_mode))
            Result.push_back(Status.st_rdev);
    }
    return Result;
}

// The first line of the file without surrounding blanks. A file that cannot be opened gives an
// empty string, which ConfirmationText shows as a dash.
std::string ReadLine(const fs::path& AFile)
{
    std::ifstream File(AFile);
    std::string Line;
    std::getline(File, Line);
    return TrimText(Line);
}

// The drive of the list on which a folder of this machine lies (-1 for none).
int32_t DriveOfFolder(const std::string& AFolder)
{
    int32_t Drive = -1;
    std::string Inner;
    if (AFolder.empty() || !Drives->GetDriveOfFolder(AFolder, Drive, Inner))
        return -1;
    return Drive;
}

// True if ADrive is the disk itself or has it among its parent physical drives, so a folder on a
// partition or a RAID also counts for the disks beneath it. The -1 of DriveOfFolder gives false.
bool OnDisk(int32_t ADrive, int32_t ADisk)
{
    if (ADrive < 0)
        return false;
    if (ADrive == ADisk)
        return true;
    const std::vector<int32_t> Parents = Drives->GetParentPhysicalDrives(ADrive);
    return std::find(Parents.begin(), Parents.end(), ADisk) != Parents.end();
}

// What identifies the target of a device path at one moment. RaidWriteBlocks takes one before and
// one after the question and compares all the fields. Two failed lookups compare as equal, so
// Valid has to be tested as well.
struct TIdentity
{
    bool Valid = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    dev_t Rdev = 0;
    int64_t Size = -1;

    bool operator==(const TIdentity&) const = default;
};

TIdentity IdentityOf(const std::string& APath)
{
    TIdentity Result;
    struct stat Status
    {};
    // lstat does not follow links, so a path that is itself a symbolic link stays invalid and
    // RaidWriteBlocks turns the write down.
    if (APath.empty() || lstat(APath.c_str(), &Status) != 0)
        return Result;
    Result.Valid = S_ISREG(Status.st_mode) || S_ISBLK(Status.st_mode);
    Result.Device = Status.st_dev;
    Result.Inode = Status.st_ino;
    Result.Rdev = Status.st_rdev;
    if (S_ISREG(Status.st_mode)) {
        Result.Size = Status.st_size;
    } else if (S_ISBLK(Status.st_mode)) {
        // st_size does not give the capacity of a block device, so the kernel is asked for it.
        // Size stays -1 if the device cannot be opened or queried.
        const int Descriptor = open(APath.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t Bytes = 0;
        if (Descriptor >= 0 && ioctl(Descriptor, BLKGETSIZE64, &Bytes) == 0)
            Result.Size = static_cast<int64_t>(Bytes);
        if (Descriptor >= 0)
            close(Descriptor);
    }
    return Result;
}

} // namespace

// The number is padded with zeros to the width of cBlockCount, so that each stamp has the same
// length. With 512 blocks, number 7 becomes "Block007", which fills the 8 bytes exactly; a longer
// text would be cut and the numbers would lose their last digits.
std::array<uint8_t, 8> TEngineerMode::GetBlockStamp(int32_t ABlock)
{
    std::string Number = std::to_string(ABlock);
    const size_t Width = std::to_string(cBlockCount).size();
    if (Number.size() < Width)
        Number.insert(0, Width - Number.size(), '0');
    const std::string Text = FormatText("Block%s", {Number});
    std::array<uint8_t, 8> Stamp{};
    for (size_t I = 0; I < Stamp.size() && I < Text.size(); ++I)
        Stamp[I] = static_cast<uint8_t>(Text[I]);
    return Stamp;
}

// Only whole units count: a disk of 1000 GiB has 15 of them, which gives 15 * 128 = 1920 MiB. A
// disk of 1010 GiB gives the same stride, so a small difference in size seldom moves the blocks.
// Below 64 GiB, or if the byte size overflows, the result is 0, which the callers report as an
// error.
int64_t TEngineerMode::GetJbodStride(const TDriveInfo& ADrive)
{
    int64_t Bytes = 0;
    if (__builtin_mul_overflow(int64_t(ADrive.BytesPerSector), ADrive.SectorsCount, &Bytes) || Bytes <= 0)
        return 0;
    return Bytes / cJbodUnit * cJbodStep;
}

int64_t TEngineerMode::GetJbodStride(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return 0;
    return GetJbodStride(Drives->List[static_cast<size_t>(ADriveNumber)]);
}

// Plans the sector of each block before anything is written, so that a disk that is too small is
// refused untouched. Block N lies at N * AStride bytes: with 64 KiB and sectors of 512 bytes,
// block 1 falls in sector 128. The list can be partly filled when false is returned, so go by the
// result and not by its size.
bool TEngineerMode::GetStampSectors(const TDriveInfo& ADrive, int64_t AStride, std::vector<int64_t>& ASectors,
                                    std::string& AReason)
{
    ASectors.clear();
    const int64_t Sector = ADrive.BytesPerSector > 0 ? ADrive.BytesPerSector : 512;
    const int64_t Count = ADrive.SectorsCount;
    if (AStride <= 0 || Count <= 0) {
        AReason = "The disk has no sectors to write.";
        return false;
    }
    for (int64_t Block = 0; Block < cBlockCount - 1; ++Block) {
        int64_t Bytes = 0;
        if (__builtin_mul_overflow(Block, AStride, &Bytes) || Bytes / Sector >= Count) {
            AReason = FormatText("Block %d would lie beyond the end of the disk.", {Block});
            return false;
        }
        ASectors.push_back(Bytes / Sector);
    }
    // The last block ignores the stride and marks the end of the disk, which lets RaidReadBlocks
    // notice a wrong size.
    ASectors.push_back(Count - 1);
    for (size_t I = 1; I < ASectors.size(); ++I) {
        // The sectors must rise strictly, or a later stamp would overwrite an earlier one. A
        // stride of 128 bytes puts blocks 0 to 3 all in sector 0, and on a small disk the last
        // strided block can meet the final sector.
        if (ASectors[I] <= ASectors[I - 1]) {
            AReason =
                "Several blocks would share one sector: the stride is smaller than a sector, or the disk too small.";
            ASectors.clear();
            return false;
        }
    }
    return true;
}

// AHits counts the strided blocks only; the one in the last sector comes in as ASizeOk. A wrong
// size therefore adds a warning to the text but leaves AGood as it is. With 511 strided blocks,
// 510 hits read as 99%.
std::string TEngineerMode::MatchText(int32_t AHits, bool ASizeOk, bool& AGood)
{
    constexpr int32_t Checked = cBlockCount - 1;
    AGood = AHits == Checked;
    // Rounded down: only a full match reads 100.
    std::string Text = AGood ? std::string("The RAID is good!")
                             : FormatText("The RAID is broken (%d%% match)", {int64_t(AHits) * 100 / Checked});
    if (!ASizeOk)
        Text += "\r\n\r\nAttention! The size is different";
    return Text;
}

std::vector<std::string> TEngineerMode::InfoLines(const TRaidAutodetect::TEngineerItem& AItem)
{
    std::vector<std::string> Lines;
    // Builds "Name: value" with two spaces per indent level. The indent goes in after trimming,
    // which would otherwise remove it. An empty value leaves a heading such as "Disks:".
    const auto Add = [&Lines](const std::string& AName, const std::string& AValue, int32_t AIndent) {
        std::string Line = TrimText(AName).empty() ? std::string() : AName + ":";
        if (!AValue.empty())
            Line += " " + AValue;
        Line = TrimText(Line);
        if (!Line.empty())
            Line.insert(0, size_t(AIndent) * 2, ' ');
        Lines.push_back(Line);
    };
    const TRaidInfo& Info = AItem.RaidInfo;
    Add("Received function", AItem.ReceivedFunction, 0);
    Add("Manufacturer", RaidAutodetect != nullptr ? RaidAutodetect->GetName(Info.Manufacturer) : "", 0);
    if (!AItem.Version.empty())
        Add("Version", AItem.Version, 0);
    Add("Byte order", AItem.ByteOrder == boBigEndian ? "BE" : "LE", 0);
    Lines.emplace_back();
    Add("Name", Info.Name, 0);
    Add("Status", Raid->GetStatus(Info.Status), 0);
    Add("Raid type", Raid->GetType(Info.RaidType, true, false), 0);
    if (Info.Size > 0)
        Add("Raid size", FormatText("%s bytes", {FormatNumber(Info.Size)}), 0);
    // The Has... calls decide which parameters mean something for this RAID type; the others are
    // left out instead of being shown with a meaningless value.
    if (Raid->HasBlockOrders(Info.RaidType))
        Add("Block order", Raid->GetBlockOrderForProperties(Info.RaidType, Info.BlockOrder), 0);
    if (Raid->HasBlockSizes(Info.RaidType))
        Add("Block size", GetSizeCaption(Info.BlockSize, 0), 0);
    if (Raid->HasParityGroupOffset(Info.RaidType))
        Add("Parity group offset", Info.ParityGroupOffset ? "Yes" : "No", 0);
    if (Raid->HasRotateParity(Info.RaidType))
        Add("Rotate parity count", std::to_string(Info.RotateParity), 0);
    if (Raid->HasDisksInGroup(Info.RaidType))
        Add("Disks in group", std::to_string(Info.DisksInGroup), 0);
    Lines.emplace_back();
    Add("On-disk structure", "", 0);
    Add("Raid type", AItem.OndiskRaidType, 1);
    if (AItem.OndiskBlockOrder >= 0)
        Add("Block order", std::to_string(AItem.OndiskBlockOrder), 1);
    if (AItem.DroppedRecords > 0)
        Add("Records dropped", std::to_string(AItem.DroppedRecords), 1);
    Lines.emplace_back();
    Add("Disks", "", 0);
    for (const TRaidDisk& Disk : Info.Disks) {
        std::string Name = "Empty ";
        // A member whose drive number is not in the list keeps the name "Empty", so its position
        // in the disk order stays visible.
        if (Drives != nullptr && !Drives->IsWrongNumber(Disk.DriveNumber)) {
            const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Disk.DriveNumber)];
            Name = TrimText(Drive.Drive).empty() ? Drive.Caption : FormatText("Drive %s", {Drive.Drive});
        }
        Lines.push_back("  " + FormatText("%s (offset: %s bytes, size: %s bytes)",
                                          {Name, FormatNumber(Disk.Offset), FormatNumber(Disk.Size)}));
    }
    if (Info.Disks.empty())
        Add("no disks detected", "", 1);
    return Lines;
}

// Returns an empty string if the disk may be written, otherwise the reason to show. Any exception
// counts as a refusal, so a check that breaks off does not let the write through.
std::string TEngineerMode::RefusalReason(int32_t ADriveNumber)
{
    try {
        if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
            return "There is no such disk.";
        if (Drives->IsRaid(ADriveNumber) || !Drives->IsPhysical(ADriveNumber))
            return "Test blocks are written to physical disks only.";
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        const std::string Path = Drives->GetDevicePath(Drive);
        struct stat Status
        {};
        if (Path.empty() || stat(Path.c_str(), &Status) != 0 || !(S_ISREG(Status.st_mode) || S_ISBLK(Status.st_mode)))
            return "The disk cannot be opened.";
        // The sysfs checks apply to block devices. A disk that is a regular file goes straight on
        // to the folder checks.
        if (S_ISBLK(Status.st_mode)) {
            const std::string Disk = SysfsFolder(Status.st_rdev);
            for (dev_t Busy : BusyDevices())
                if (Below(SysfsFolder(Busy), Disk))
                    return "A volume of the disk is mounted or used for swapping.";
            std::error_code Error;
            // The disk and each of its partitions have a holders folder of their own, so all of
            // them are examined. A mounted logical volume has its device folder outside that of
            // the disk, so the mount check above does not match it, but it shows up here as a
            // holder.
            std::vector<fs::path> Parts{Disk};
            for (const fs::directory_entry& Entry : fs::directory_iterator(Disk, Error))
                if (fs::exists(Entry.path() / "partition", Error))
                    Parts.push_back(Entry.path());
            for (const fs::path& Part : Parts)
                if (!fs::is_empty(Part / "holders", Error) && !Error)
                    return "The disk is held by another device (a RAID, a volume manager or an encryption layer).";
        }
        // Writing to these disks could damage the program's own settings or the files it has
        // already recovered.
        const std::string Settings = fs::path(GetSettingsFileName()).parent_path().string();
        if (OnDisk(DriveOfFolder(Settings), ADriveNumber))
            return "The disk holds the program's settings.";
        if (OnDisk(DriveOfFolder(MasterRecoveryPath), ADriveNumber))
            return "The disk holds the folder that recovered files are saved to.";
        return {};
    } catch (...) {
        return "The disk cannot be checked.";
    }
}

// Names the disk by path, model, serial number and size, so that the user can tell it from others
// with a similar caption. Details that cannot be found appear as a dash, and a size that overflows
// is shown as 0.
std::string TEngineerMode::ConfirmationText(int32_t ADriveNumber)
{
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return {};
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
    const std::string Path = Drives->GetDevicePath(Drive);
    std::string Model;
    struct stat Status
    {};
    if (!Path.empty() && stat(Path.c_str(), &Status) == 0 && S_ISBLK(Status.st_mode))
        Model = ReadLine(fs::path(SysfsFolder(Status.st_rdev)) / "device" / "model");
    int64_t Bytes = 0;
    if (__builtin_mul_overflow(int64_t(Drive.BytesPerSector), Drive.SectorsCount, &Bytes))
        Bytes = 0;
    return FormatText("%s will be modified. Do you want to continue?", {Drive.Caption}) + "\n\n" +
           FormatText("Device: %s\nModel: %s\nSerial number: %s\nSize: %s",
                      {Path, Model.empty() ? "-" : Model, Drive.Serial.empty() ? "-" : Drive.Serial,
                       GetSizeWithBytesCaption(Bytes)}) +
           "\n\nThe first 8 bytes of 512 sectors are overwritten, among them sector 0 (the partition table) and the "
           "last sector (the backup GPT header).";
}

// All messages of this class pass through here. LastMessage is set before anything is shown, so it
// can be read while the message is still open. An OnShowMessage handler replaces the dialog
// entirely, and its result then counts as the user's answer.
bool TEngineerMode::Tell(const std::string& AText, bool AConfirmation, bool AWarning)
{
    LastMessage = AText;
    if (OnShowMessage)
        return OnShowMessage(AText, AConfirmation);
    return ShowMessage(AText, AConfirmation ? mtConfirmation : (AWarning ? mtWarning : mtInformation),
                       AConfirmation ? mbOKCancel : mbOK) == 1;
}

// Reads the sector, replaces its first 8 bytes and writes it back, since a disk takes whole
// sectors; with 512 bytes the other 504 keep their content. If the read fails nothing is written,
// or the zeros of the buffer would wipe the rest of the sector.
bool TEngineerMode::WriteBlock(const TDriveInfo& ADrive, int64_t ASector, int32_t ABlock)
{
    const int32_t Size = ADrive.BytesPerSector > 0 ? ADrive.BytesPerSector : 512;
    std::vector<uint8_t> Buffer(static_cast<size_t>(Size));
    TDriveInfo Raw = ADrive;
    if (General->ReadSectors(&Raw, ADrive.FirstSector + ASector, 1, Buffer.data(), false) <= 0)
        return false;
    const std::array<uint8_t, 8> Stamp = GetBlockStamp(ABlock);
    std::memcpy(Buffer.data(), Stamp.data(), Stamp.size());
    return General->WriteSectors(ADrive.Drive, ADrive.FirstSector + ASector, 1, Buffer.data(), Size) > 0;
}

bool TEngineerMode::RaidWriteBlocks(int32_t ADriveNumber, int32_t AStrideCode)
{
    try {
        if (Drives == nullptr || General == nullptr || Drives->IsWrongNumber(ADriveNumber))
            return false;
        // Raw writes exist only in engineer mode.
        if (!MainEngineerMode)
            return false;
        // A copy, not a reference: the list may change while the confirmation is open, and the
        // writes below must go on using the drive that was checked.
        const TDriveInfo Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        if (const std::string Reason = RefusalReason(ADriveNumber); !Reason.empty()) {
            Tell(Reason, false, true);
            return false;
        }
        // AStrideCode is either one of the two special codes or the stride itself in bytes, as the
        // menu items carry it. A JBOD stride is 0 for a disk under 64 GiB and ends in the message
        // below.
        const int64_t Stride = AStrideCode == cStrideJbod    ? GetJbodStride(Drive)
                               : AStrideCode == cStrideRaid1 ? cRaid1Stride
                                                             : AStrideCode;
        if (Stride <= 0) {
            Tell("Unknown error: block size <= 0", false, true);
            return false;
        }
        std::vector<int64_t> Sectors;
        std::string Reason;
        if (!GetStampSectors(Drive, Stride, Sectors, Reason)) {
            Tell(Reason, false, true);
            return false;
        }
        const std::string Path = Drives->GetDevicePath(Drive);
        // Taken before the question, because the device behind the path can be swapped while the
        // dialog waits.
        const TIdentity Before = IdentityOf(Path);
        if (!Tell(ConfirmationText(ADriveNumber), true, false))
            return false;
        // The disk asked about is the one written: the same device, and still in the list.
        const TIdentity After = IdentityOf(Path);
        if (!Before.Valid || !(Before == After) || Drives->IsWrongNumber(ADriveNumber) ||
            Drives->List[static_cast<size_t>(ADriveNumber)].Drive != Drive.Drive) {
            Tell(FormatText("Cannot write information on %s.", {Drive.Caption}), false, true);
            return false;
        }
        int32_t Written = 0;
        SetCursor(crHourGlass);
        // Guarded returns a callable, and the trailing parentheses run it at once. A block that
        // fails does not stop the loop; it is just not counted, and the total later decides
        // between success, failure and partial update.
        Guarded([&] {
            for (size_t Block = 0; Block < Sectors.size(); ++Block)
                Written += WriteBlock(Drive, Sectors[Block], static_cast<int32_t>(Block)) ? 1 : 0;
        })();
        General->CloseWriteSectorInfo();
        SetCursor(crDefault);
        if (Written == cBlockCount)
            Tell(FormatText("%s has been successfully updated.", {Drive.Caption}), false, false);
        else if (Written == 0)
            Tell(FormatText("Cannot write information on %s.", {Drive.Caption}), false, true);
        else
            Tell(FormatText("%s has been partially updated. Only %d sectors was written from %d",
                            {Drive.Caption, Written, cBlockCount}),
                 false, true);
        return Written == cBlockCount;
    } catch (...) {
        SetCursor(crDefault);
        return false;
    }
}

void TEngineerMode::RaidWriteBlocksCreateMenu(QMenu* AParentItem)
{
    Guarded([&] {
        if (AParentItem == nullptr)
            return;
        const auto Add = [&](const std::string& AText, int32_t ATag) {
            QAction* Item = AParentItem->addAction(QString::fromStdString(AText));
            Item->setData(ATag);
            // The action itself is the context of the connection, so the connection ends when
            // RaidWriteBlocksDestroyMenu deletes the action. Here the guarded callable is handed
            // over without being run.
            QObject::connect(Item, &QAction::triggered, Item, Guarded([this, Item] { WriteMenuItemClick(Item); }));
        };
        const std::vector<int32_t> Sizes =
            Raid != nullptr ? Raid->GetAllBlockSizes(rt5, true, 0) : std::vector<int32_t>();
        for (const int32_t Size : Sizes)
            Add(GetSizeCaption(Size), Size);
        // The separator gets data too, so each action made here holds an integer.
        AParentItem->addSeparator()->setData(0);
        Add("RAID 1", cStrideRaid1);
        Add("JBOD", cStrideJbod);
    })();
}

void TEngineerMode::RaidWriteBlocksDestroyMenu(QMenu* AParentItem)
{
    Guarded([&] {
        if (AParentItem == nullptr)
            return;
        // This list is a copy, so taking actions out of the menu does not disturb the loop.
        const QList<QAction*> Items = AParentItem->actions();
        for (auto Item = Items.rbegin(); Item != Items.rend(); ++Item) {
            AParentItem->removeAction(*Item);
            // Actions created by the menu have it as their parent and are deleted. An action owned
            // by something else is only taken out of the menu.
            if ((*Item)->parent() == AParentItem)
                delete *Item;
        }
    })();
}

// The drive is asked for at the moment of the click, not when the menu was built. A number that is
// not in the list is turned away by RaidWriteBlocks.
void TEngineerMode::WriteMenuItemClick(QObject* ASender)
{
    Guarded([&] {
        const QAction* Item = qobject_cast<QAction*>(ASender);
        if (!OnGetSelectedDrive || Item == nullptr || Item->isSeparator())
            return;
        RaidWriteBlocks(OnGetSelectedDrive(), Item->data().toInt());
    })();
}

// False for a sector outside the drive, a failed read or a different stamp alike. The range check
// comes first, so a drive without sectors, whose last sector works out as -1, is never read.
bool TEngineerMode::CheckBlock(TDriveInfo& ADrive, int64_t ASector, int32_t ABlock)
{
    const int32_t Size = ADrive.BytesPerSector > 0 ? ADrive.BytesPerSector : 512;
    std::vector<uint8_t> Buffer(static_cast<size_t>(Size));
    if (ASector < 0 || ASector >= ADrive.SectorsCount ||
        General->ReadSectors(&ADrive, ADrive.FirstSector + ASector, 1, Buffer.data(), true) <= 0)
        return false;
    const std::array<uint8_t, 8> Stamp = GetBlockStamp(ABlock);
    return Buffer.size() >= Stamp.size() && std::memcmp(Buffer.data(), Stamp.data(), Stamp.size()) == 0;
}

// Looks for each stamp where RaidWriteBlocks would have put it, taking the stride from the RAID
// parameters of the drive. These must be complete, because a wrong block size or type would look
// in the wrong sectors. Unlike writing, it goes on when blocks lie beyond the end: they count as
// missing and lower the percentage.
void TEngineerMode::RaidReadBlocks(int32_t ADriveNumber)
{
    try {
        if (Drives == nullptr || General == nullptr || Raid == nullptr || Drives->IsWrongNumber(ADriveNumber))
            return;
        TDriveInfo& Drive = Drives->List[static_cast<size_t>(ADriveNumber)];
        if (Raid->HasUndetectedFields(Drive.RaidInfo)) {
            Tell("The selected RAID has unknown parameters!", false, true);
            return;
        }
        const int64_t Stride = Drive.RaidInfo.RaidType == rt1      ? cRaid1Stride
                               : Drive.RaidInfo.RaidType == rtJbod ? GetJbodStride(Drive)
                                                                   : Drive.RaidInfo.BlockSize;
        if (Stride <= 0) {
            Tell("Unknown error: block size <= 0", false, true);
            return;
        }
        const int64_t Sector = Drive.BytesPerSector > 0 ? Drive.BytesPerSector : 512;
        int32_t Hits = 0;
        bool SizeOk = false;
        SetCursor(crHourGlass);
        Guarded([&] {
            for (int32_t Block = 0; Block < cBlockCount - 1; ++Block) {
                int64_t Bytes = 0;
                const bool Inside = !__builtin_mul_overflow(int64_t(Block), Stride, &Bytes);
                const bool Hit = Inside && CheckBlock(Drive, Bytes / Sector, Block);
                // For rmIntel, block 0 counts as found whatever sector 0 holds, so a full match
                // does not depend on it.
                if (Hit || (Block == 0 && Drive.RaidInfo.Manufacturer == rmIntel))
                    ++Hits;
            }
            // The final stamp is found here only if the last sector is the one that was written,
            // so a RAID put together with another size fails this test even if all the strided
            // blocks match.
            SizeOk = CheckBlock(Drive, Drive.SectorsCount - 1, cBlockCount - 1);
        })();
        SetCursor(crDefault);
        bool Good = false;
        const std::string Text = MatchText(Hits, SizeOk, Good);
        Tell(Text, false, !Good);
    } catch (...) {
        // The exception may have come after the hourglass was set, so the cursor is put back here
        // as well.
        SetCursor(crDefault);
    }
}

void TEngineerMode::RaidShowInfo()
{
    ShowEngineerRaidInfo();
}

// The one shared instance, created on the first call. Handlers set on it and its LastMessage are
// therefore seen by all callers.
TEngineerMode& EngineerMode()
{
    static TEngineerMode Instance;
    return Instance;
}

// ---------------------------------------------------------------------------------------------
// The info window
// ---------------------------------------------------------------------------------------------

TfEngineerRaidInfo::TfEngineerRaidInfo(QWidget* AOwner) : QDialog(AOwner)
{
    setObjectName(QStringLiteral("fEngineerRaidInfo"));
    setWindowTitle(QStringLiteral("Autodetected RAIDs"));
    resize(780, 552);
    setMinimumSize(600, 400);
    auto* Root = new QVBoxLayout(this);
    Root->setContentsMargins(12, 12, 12, 16);
    tcMain = new QTabWidget(this);
    lblNoItems = new QLabel(QStringLiteral("No RAIDs detected"), this);
    lblNoItems->setAlignment(Qt::AlignCenter);
    Root->addWidget(tcMain, 1);
    Root->addWidget(lblNoItems, 1);
    auto* Line = new QFrame(this);
    Line->setFrameShape(QFrame::HLine);
    Line->setStyleSheet(QStringLiteral("color: #C3CAD5;"));
    Root->addWidget(Line);
    btnOk = new QPushButton(QStringLiteral("OK"), this);
    btnOk->setDefault(true);
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    Root->addWidget(btnOk, 0, Qt::AlignRight);
    const TRaidAutodetect::TEngineerItems Items =
        RaidAutodetect != nullptr ? RaidAutodetect->EngineerItems() : TRaidAutodetect::TEngineerItems();
    lblNoItems->setVisible(Items.empty());
    tcMain->setVisible(!Items.empty());
    for (const TRaidAutodetect::TEngineerItem& Item : Items) {
        auto* Memo = new TMemo(tcMain);
        Memo->setReadOnly(true);
        QStringList Lines;
        for (const std::string& Line : TEngineerMode::InfoLines(Item))
            Lines << QString::fromStdString(Line);
        Memo->setPlainText(Lines.join(QLatin1Char('\n')));
        // count() is read before the tab is added, so the numbering starts with "RAID Array 0".
        tcMain->addTab(Memo, QString::fromStdString(FormatText("RAID Array %d", {tcMain->count()})));
    }
}

// exec runs its own event loop, in which this function can be called again; OpenInfo makes such a
// call return without a second window. The unique_ptr destroys the window when the lambda ends,
// ahead of its parent.
void ShowEngineerRaidInfo()
{
    if (OpenInfo)
        return;
    Guarded([&] {
        auto Window = std::make_unique<TfEngineerRaidInfo>(GetMainForm());
        OpenInfo = Window.get();
        Window->exec();
    })();
    OpenInfo = nullptr;
}
