// In-memory stand-ins of the services.
#include "uServiceFakes.h"

#include "e_uLanguage.h"
#include "uFunctions.h"
#include "uNavigation.h"
#include "uTreeView.h"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace {

// Writes a flag as it stands in the log lines. Tests compare these lines as text, so another
// spelling would change what they must expect.
std::string Flag(bool AValue)
{
    return AValue ? "1" : "0";
}

// Indexed by the numeric value of TFileSystem, so the order must follow that enumeration, and a
// new file system needs its name at the matching place. Entry 0 is empty, and
// GetSystemNameBySystem gives an empty string for values past the end.
const char* const cFileSystemNames[] = {"",         "FAT12", "FAT16", "FAT32", "exFAT", "NTFS",       "ReFS",
                                        "APFS",     "HFS+",  "Ext2",  "Ext3",  "Ext4",  "XFS",        "Btrfs",
                                        "ReiserFS", "ZFS",   "UFS1",  "UFS2",  "VMFS",  "HikvisionFS"};

} // namespace

// Counts the lines that equal ALine or go on after it with a space, so a call can be counted with
// or without its arguments. "AddFiles 1" matches "AddFiles 1 0" but not "AddFiles 12 0". The
// search from position 0 backwards only looks at the start of a line.
size_t TCallLog::Count(const std::string& ALine) const
{
    return static_cast<size_t>(std::count_if(FLines.begin(), FLines.end(), [&](const std::string& Line) {
        return Line == ALine || Line.rfind(ALine + " ", 0) == 0;
    }));
}

// ---------------------------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------------------------

int32_t TFakeDrives::AddDrive(const std::string& ACaption, TDriveTypes ATypes, int64_t ASectors)
{
    // Neither logs nor raises an event, so a test can lay out its drives quietly and call
    // RaiseAdded when the code under test should hear of one. The number returned is the position
    // in the list, and it shifts when CloseDisks removes a drive before it.
    TDriveInfo Drive;
    Drive.Caption = ACaption;
    Drive.Drive = ACaption;
    Drive.DriveTypes = ATypes;
    Drive.BytesPerSector = 512;
    // Together with the 512 bytes above this gives the size: 2048 sectors make GetSize answer
    // 1048576.
    Drive.SectorsCount = ASectors;
    Drives.push_back(Drive);
    return Count() - 1;
}

// Tells the subscriber about a drive that is already in the list; without a subscriber nothing
// happens.
void TFakeDrives::RaiseAdded(int32_t ADriveNumber)
{
    if (OnAdded)
        OnAdded(ADriveNumber);
}

void TFakeDrives::RaiseDeleted(int32_t ADriveNumber)
{
    if (OnDeleted)
        OnDeleted(ADriveNumber);
}

// Logs before the test's action runs, so whatever the action logs or raises comes after this line.
void TFakeDrives::Fill()
{
    FLog.Add("Fill");
    if (FillAction)
        FillAction();
}

void TFakeDrives::DeviceInserted()
{
    FLog.Add("DeviceInserted");
    if (DeviceInsertedAction)
        DeviceInsertedAction();
}

// Only the sign of MountResult counts: a negative one makes the mount fail with -1, any other adds
// a drive and returns that drive's own number. The attempt is logged in both cases.
int32_t TFakeDrives::Mount(const std::string& AFileName, bool CanAddToTreeView)
{
    FLog.Add("Mount " + AFileName + " " + Flag(CanAddToTreeView));
    if (MountResult < 0)
        return -1;
    const int32_t Number = AddDrive(AFileName, {dtMounted, dtVolume});
    // Raised after the drive is in the list, so the handler can look it up by its number.
    if (CanAddToTreeView)
        RaiseAdded(Number);
    return Number;
}

bool TFakeDrives::Mount(std::vector<std::string>& AFileNames)
{
    bool Result = false;
    // Mount stands to the left of the "or" so that it runs for each name. The other way round, the
    // first success would keep the remaining files from being mounted.
    for (const std::string& Name : AFileNames)
        Result = Mount(Name, true) >= 0 || Result;
    return Result;
}

void TFakeDrives::CloseDisks(std::vector<int32_t>& ADriveNumbers)
{
    // The log line keeps the order in which the caller gave the numbers, not the order of removal
    // below.
    std::string Line = "CloseDisks";
    for (int32_t Number : ADriveNumbers)
        Line += " " + std::to_string(Number);
    FLog.Add(Line);
    std::vector<int32_t> Sorted = ADriveNumbers;
    // Highest number first, because an erase moves all later drives down by one. For 1 and 3,
    // drive 3 goes and then drive 1; in rising order the 3 would already mean the former drive 4.
    std::sort(Sorted.rbegin(), Sorted.rend());
    for (int32_t Number : Sorted) {
        if (IsWrongNumber(Number))
            continue;
        // The handler is called while the drive still stands at its number. When OnDeleted comes,
        // the drive is gone, and the number belongs to the next drive, if there is one.
        if (OnBeforeDeleted)
            OnBeforeDeleted(Number);
        Drives.erase(Drives.begin() + Number);
        RaiseDeleted(Number);
    }
}

void TFakeDrives::GetInfo(PDriveInfo ADriveInfo)
{
    // A null drive is logged with an empty caption, which leaves a space at the end of the line.
    FLog.Add("GetInfo " + (ADriveInfo ? ADriveInfo->Caption : std::string()));
}

std::string TFakeDrives::GetMountPath(const TDriveInfo* ADriveInfo)
{
    return ADriveInfo ? ADriveInfo->DriveLetter : std::string();
}

// Looks up the list that a test put into Children for this drive and cluster; an unknown pair
// gives an empty list. The values are file indexes, which TFakeFiles::Compact renumbers.
std::vector<int64_t> TFakeDrives::GetParentClusters(int32_t ADriveNumber, int64_t AClusterNumber)
{
    const auto Found = Children.find({ADriveNumber, AClusterNumber});
    return Found == Children.end() ? std::vector<int64_t>() : Found->second;
}

// The link is stored only from disk to volume, so the way back is a search through the volumes of
// each physical drive. An empty result means that the drive lies on no listed disk, which
// CanCloseDisk and CanFindPartitions rely on.
std::vector<int32_t> TFakeDrives::GetParentPhysicalDrives(int32_t ADriveNumber)
{
    std::vector<int32_t> Result;
    for (int32_t I = 0; I < Count(); ++I) {
        const std::vector<int32_t>& Volumes = Drives[static_cast<size_t>(I)].Volumes;
        if (IsPhysical(I) && std::find(Volumes.begin(), Volumes.end(), ADriveNumber) != Volumes.end())
            Result.push_back(I);
    }
    return Result;
}

// Volumes come first, then the sub-drives if asked for. A drive that is not physical has none,
// whatever its fields hold.
std::vector<int32_t> TFakeDrives::GetPhysicalDriveVolumes(int32_t ADriveNumber, bool AWithSubDrives)
{
    if (!IsPhysical(ADriveNumber))
        return {};
    const TDriveInfo& Drive = Drives[static_cast<size_t>(ADriveNumber)];
    std::vector<int32_t> Result = Drive.Volumes;
    if (AWithSubDrives)
        Result.insert(Result.end(), Drive.SubDrives.begin(), Drive.SubDrives.end());
    return Result;
}

// The range check that the other queries make before they index the list. A wrong number makes
// them answer false, zero or empty instead of reading outside it.
bool TFakeDrives::IsWrongNumber(int32_t ADriveNumber)
{
    return ADriveNumber < 0 || ADriveNumber >= Count();
}

bool TFakeDrives::Has(int32_t ADriveNumber, TDriveType AType)
{
    return !IsWrongNumber(ADriveNumber) && Drives[static_cast<size_t>(ADriveNumber)].DriveTypes.Contains(AType);
}

bool TFakeDrives::IsSubDrive(int32_t ADriveNumber)
{
    return !IsWrongNumber(ADriveNumber) && Drives[static_cast<size_t>(ADriveNumber)].IsSubDrive;
}

bool TFakeDrives::HasSubDrives(int32_t ADriveNumber)
{
    return !IsWrongNumber(ADriveNumber) && !Drives[static_cast<size_t>(ADriveNumber)].SubDrives.empty();
}

bool TFakeDrives::IsReally(int32_t ADriveNumber)
{
    if (IsWrongNumber(ADriveNumber) || IsSubDrive(ADriveNumber))
        return false;
    // A drive with even one of these types was made by the program or opened from an image, so it
    // does not count as real. Sub-drives are already ruled out above.
    const TDriveTypes Derived{dtRaid, dtXRaid, dtRaidZ, dtFound, dtMounted, dtVirtual};
    return !Drives[static_cast<size_t>(ADriveNumber)].DriveTypes.Intersects(Derived);
}

// Needs a known size and must not be a RAID-Z.
bool TFakeDrives::CanBeSaved(int32_t ADriveNumber)
{
    return !IsWrongNumber(ADriveNumber) && !IsRaidZ(ADriveNumber) &&
           Drives[static_cast<size_t>(ADriveNumber)].SectorsCount > 0;
}

bool TFakeDrives::CanCloseDisk(int32_t ADriveNumber)
{
    if (IsWrongNumber(ADriveNumber))
        return false;
    // A mounted image can be closed as a whole disk, or as a volume that stands alone. A volume
    // inside a listed disk falls through to the next test, so it is not closed apart from its disk
    // merely for being mounted.
    if (IsMounted(ADriveNumber) && (IsPhysical(ADriveNumber) || GetParentPhysicalDrives(ADriveNumber).empty()))
        return true;
    return IsVirtual(ADriveNumber) || IsFound(ADriveNumber) || IsRaidPhysical(ADriveNumber);
}

bool TFakeDrives::CanFindPartitions(int32_t ADriveNumber)
{
    if (IsWrongNumber(ADriveNumber) || IsLVM(ADriveNumber))
        return false;
    // A volume qualifies only through the disk it lies on; one without a listed disk does not.
    return IsPhysical(ADriveNumber) || !GetParentPhysicalDrives(ADriveNumber).empty();
}

int64_t TFakeDrives::GetSize(int32_t ADriveNumber)
{
    if (IsWrongNumber(ADriveNumber))
        return 0;
    const TDriveInfo& Drive = Drives[static_cast<size_t>(ADriveNumber)];
    // The product is formed in 64 bits: 8388608 sectors of 512 bytes are 4294967296 bytes, one
    // more than 32 bits can hold.
    return int64_t(Drive.BytesPerSector) * Drive.SectorsCount;
}

// The first matching test wins, so the order decides for a drive with several types: a mounted
// removable volume is in group 8 and never reaches the test for group 5. A wrong number gets 4,
// the same as a volume reported by the system.
int32_t TFakeDrives::GetViewGroup(int32_t ADriveNumber)
{
    if (IsWrongNumber(ADriveNumber))
        return 4;
    if (IsRaidPhysical(ADriveNumber))
        return 1;
    if (IsRaidVolume(ADriveNumber))
        return 2;
    if (IsFound(ADriveNumber))
        return 6;
    if (IsMounted(ADriveNumber))
        return 8;
    if (!IsVolume(ADriveNumber))
        return 7;
    if (Has(ADriveNumber, dtRemovable))
        return 5;
    const TReceivedType Received = Drives[static_cast<size_t>(ADriveNumber)].ReceivedType;
    // Only volumes that are neither RAID, found, mounted nor removable come this far; those the
    // system did not report share group 6 with the found ones.
    if (Received == rtBySystem || Received == rtBySystemAndMBR)
        return 4;
    return 6;
}

// Answers what the test entered for this number, or an empty string. The map goes by number, so
// its entries do not move along when CloseDisks shifts the drives.
std::string TFakeDrives::GetDriveTypeCaption(int32_t ADriveNumber)
{
    const auto Found = DriveTypeCaptions.find(ADriveNumber);
    return Found == DriveTypeCaptions.end() ? std::string() : Found->second;
}

std::string TFakeDrives::GetPartitionTypeCaption(int32_t ADriveNumber)
{
    const auto Found = PartitionTypeCaptions.find(ADriveNumber);
    return Found == PartitionTypeCaptions.end() ? std::string() : Found->second;
}

std::string TFakeDrives::GetPhysicalPartitionStyle(int32_t ADriveNumber)
{
    return IsPhysical(ADriveNumber) ? "MBR" : std::string();
}

std::string TFakeDrives::GetSystemNameBySystem(int32_t ADriveNumber, bool AUseUnknown)
{
    if (IsWrongNumber(ADriveNumber))
        return {};
    return GetSystemNameBySystem(Drives[static_cast<size_t>(ADriveNumber)].FileSystem, AUseUnknown);
}

std::string TFakeDrives::GetSystemNameBySystem(TFileSystem AFileSystem, bool AUseUnknown)
{
    // The unknown system is settled before the table is used: the caller gets either the
    // translated word or nothing.
    if (AFileSystem == fsUnknown)
        return AUseUnknown ? Lang::s_Properties[4] : std::string();
    const size_t Index = static_cast<size_t>(AFileSystem);
    return Index < std::size(cFileSystemNames) ? cFileSystemNames[Index] : std::string();
}

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

int64_t TFakeFiles::AddFile(const std::string& AName, int32_t ADriveNumber, int64_t AParentCluster, bool AFolder,
                            int64_t AFirstCluster, int64_t ASize, bool ADeleted)
{
    // Returns the position in Files as the index. Like AddDrive it does not log, so preparing
    // files leaves no trace in the call log.
    TFile Entry;
    Entry.ParentCluster = AParentCluster;
    Entry.FileInfo.strName = AName;
    Entry.FileInfo.aDriveNumber = ADriveNumber;
    Entry.FileInfo.blnFolder = AFolder;
    Entry.FileInfo.FirstCluster = AFirstCluster;
    Entry.FileInfo.aSize = ASize;
    Entry.FileInfo.blnDeleted = ADeleted;
    Files.push_back(Entry);
    return FileCount() - 1;
}

// The pointer leads into the vector itself. It is valid only until AddFile grows the list or
// Compact replaces it, so keep the index rather than the pointer.
TFile* TFakeFiles::File(int64_t AFileIndex)
{
    return IsWrongNumber(AFileIndex) ? nullptr : &Files[static_cast<size_t>(AFileIndex)];
}

bool TFakeFiles::IsWrongNumber(int64_t AFileIndex)
{
    return AFileIndex < 0 || AFileIndex >= FileCount();
}

bool TFakeFiles::IsRootDir(int64_t AFileIndex)
{
    return !IsWrongNumber(AFileIndex) && IsRootDir(Files[static_cast<size_t>(AFileIndex)].FileInfo);
}

bool TFakeFiles::IsLostAndFound(int64_t AFileIndex)
{
    return !IsWrongNumber(AFileIndex) && IsLostAndFound(Files[static_cast<size_t>(AFileIndex)].FileInfo);
}

bool TFakeFiles::IsDeepAnalyse(int64_t AFileIndex)
{
    return !IsWrongNumber(AFileIndex) && IsDeepAnalyse(Files[static_cast<size_t>(AFileIndex)].FileInfo);
}

// Custom folders always pass. A file below a deleted parent is treated as deleted even if its own
// flag is not set. An existing folder passes if either switch is on, an existing file only with
// Existing: with Deleted alone, the folder shows and the file does not.
bool TFakeFiles::IsFiltered(int64_t AFileIndex, bool AParentDeleted, const TFileFilter& AFilter)
{
    if (IsWrongNumber(AFileIndex))
        return false;
    if (IsCustomFolder(AFileIndex))
        return true;
    const TFileInfo& Info = Files[static_cast<size_t>(AFileIndex)].FileInfo;
    if (Info.blnDeleted || AParentDeleted)
        return AFilter.Deleted;
    if (Info.blnFolder)
        return AFilter.Existing || AFilter.Deleted;
    return AFilter.Existing;
}

std::string TFakeFiles::GetSizeInKB(int64_t AFileIndex)
{
    if (IsWrongNumber(AFileIndex) || Files[static_cast<size_t>(AFileIndex)].FileInfo.blnFolder)
        return {};
    // Rounded up to whole KB: 1 byte and 1024 bytes both give 1, 1025 bytes give 2, and an empty
    // file gives 0. Folders have no size text at all.
    return FormatNumber((Files[static_cast<size_t>(AFileIndex)].FileInfo.aSize + 1023) / 1024) + " KB";
}

// The handle returned is what RemoveCompactedHandler needs to end the subscription. An empty
// handler is not stored and gets 0.
int32_t TFakeFiles::AddCompactedHandler(std::function<void(const TFileCompaction&)> AHandler)
{
    if (!AHandler)
        return 0;
    const int32_t Handle = FNextHandle++;
    FCompactedHandlers[Handle] = std::move(AHandler);
    return Handle;
}

void TFakeFiles::RemoveCompactedHandler(int32_t AHandle)
{
    FCompactedHandlers.erase(AHandle);
}

void TFakeFiles::ClearDrive(int32_t ADriveNumber)
{
    FLog.Add("Files.ClearDrive " + std::to_string(ADriveNumber));
    // The subscriber is told while the files are still in place, so it can still look them up by
    // their old indexes.
    if (OnBeforeCleared)
        OnBeforeCleared(ADriveNumber);
    // Neighbouring indexes are gathered into runs of start and count: files at 2, 3, 4 and 7 give
    // {2, 3} and {7, 1}. The runs come out in rising order and do not overlap.
    std::vector<TFileIndexRun> Runs;
    for (int64_t I = 0; I < FileCount(); ++I) {
        if (Files[static_cast<size_t>(I)].FileInfo.aDriveNumber != ADriveNumber)
            continue;
        if (!Runs.empty() && Runs.back().Index + Runs.back().Count == I)
            ++Runs.back().Count;
        else
            Runs.push_back({I, 1});
    }
    Compact(Runs);
}

// Removes the files of the runs and moves the rest together, keeping their order. With the runs
// {2, 3} and {7, 1}, the file at 5 moves to 2 and the one at 8 to 4. Without runs nobody is told
// anything.
void TFakeFiles::Compact(const std::vector<TFileIndexRun>& ARuns)
{
    if (ARuns.empty())
        return;
    const TFileCompaction Compaction(ARuns);
    std::vector<TFile> Kept;
    // A negative answer of Remap marks a removed file. The others are moved in their old order, so
    // the place each one gets here must agree with what Remap tells the subscribers.
    for (int64_t I = 0; I < FileCount(); ++I)
        if (Compaction.Remap(I) >= 0)
            Kept.push_back(std::move(Files[static_cast<size_t>(I)]));
    Files.swap(Kept);
    // The child lists of the drives hold file indexes, so they are renumbered in the same step,
    // and removed files drop out. This is done before the handlers run, so they see files and
    // children that fit together.
    if (Drives)
        for (auto& [Key, Children] : Drives->Children) {
            std::vector<int64_t> Now;
            for (const int64_t Child : Children)
                if (const int64_t Index = Compaction.Remap(Child); Index >= 0)
                    Now.push_back(Index);
            Children.swap(Now);
        }
    // A handler may end its subscription while it is told.
    const auto Handlers = FCompactedHandlers;
    // The loop runs over the copy, so erasing from the member map does no harm here. A handler
    // removed during the round is still called in this round if its turn had not come.
    for (const auto& [Handle, Handler] : Handlers)
        Handler(Compaction);
}

// ---------------------------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------------------------

TTreeViewItem* TFakeFolders::AddGroup(int64_t ACode, const std::string& ACaption)
{
    // A group that exists is returned without a log line, so the log shows only calls that found
    // no such group.
    if (TTreeViewItem* Existing = GetRootGroupNode(ACode))
        return Existing;
    FLog.Add("Folders.AddGroup " + std::to_string(ACode));
    if (!Tree)
        return nullptr;
    TTreeViewItem* Item = Tree->AddItem(nullptr, QString::fromStdString(ACaption));
    // The tag is how GetRootGroupNode finds the group again.
    Item->SetTag(ACode);
    return Item;
}

TTreeViewItem* TFakeFolders::AddParent(const std::string& ACaption, int32_t ADriveNumber, int64_t AFirstCluster,
                                       int32_t AImageIndex, TTreeViewItem* AParent)
{
    // Logged even without a tree, so tests that attach none can still check the call; they get a
    // null node back.
    FLog.Add("Folders.AddParent " + std::to_string(ADriveNumber));
    if (!Tree)
        return nullptr;
    TTreeViewItem* Item = Tree->AddItem(AParent, QString::fromStdString(ACaption));
    Item->SetTag(AFirstCluster);
    Item->SetImageIndex(AImageIndex);
    // The empty child stands for contents not read yet. NodeCanBeAnalysed recognises it by its
    // tag, so it has to be the first child of the node.
    TTreeViewItem* Placeholder = Tree->AddItem(Item, QString());
    Placeholder->SetTag(cNodePlaceholder);
    // The item's tag already holds the first cluster, so the drive number is kept in this map,
    // where GetDriveRootItem looks for it.
    FDriveOfNode[Item] = ADriveNumber;
    Folders.push_back(TFolder{static_cast<int32_t>(AFirstCluster), Item});
    return Item;
}

void TFakeFolders::UpdateParent(const std::string& ACaption, int32_t ADriveNumber, int32_t AImageIndex, TTreeViewItem*)
{
    FLog.Add("Folders.UpdateParent " + std::to_string(ADriveNumber));
    // Only a node made by AddParent can be found here; for any other drive just the log line
    // remains.
    if (TTreeViewItem* Item = GetDriveRootItem(ADriveNumber)) {
        Item->SetText(QString::fromStdString(ACaption));
        Item->SetImageIndex(AImageIndex);
    }
}

int32_t TFakeFolders::AddCustomFolder(TTreeViewItem* AParent, const std::string& APath, TCustomFolderType AFolderType,
                                      int32_t, const std::string& ACaption, int32_t AIconIndex)
{
    // The folder is recorded in any case, but gets a tree item only if there are both a tree and a
    // parent. The number returned is its position in Custom.
    FLog.Add("Folders.AddCustomFolder " + APath);
    TCustomFolder Folder;
    Folder.FolderType = AFolderType;
    Folder.Path = APath;
    // Without a caption of its own the folder shows its path.
    Folder.Caption = ACaption.empty() ? APath : ACaption;
    Folder.IconIndex = AIconIndex;
    Folder.FileIndex = -1;
    if (Tree && AParent) {
        Folder.Item = Tree->AddItem(AParent, QString::fromStdString(Folder.Caption));
        Folder.Item->SetTag(cGroupCustomFolders);
    }
    Custom.push_back(Folder);
    return static_cast<int32_t>(Custom.size()) - 1;
}

// Returns the first item whose tag equals the code. Nodes from AddParent carry their first cluster
// in the same tag, so a group code must not coincide with one of those.
TTreeViewItem* TFakeFolders::GetRootGroupNode(int64_t AGroupCode)
{
    if (!Tree)
        return nullptr;
    for (int32_t I = 0; I < Tree->Count(); ++I)
        if (TTreeViewItem* Item = Tree->CustomItemByIndex(I); Item && Item->Tag() == AGroupCode)
            return Item;
    return nullptr;
}

TTreeViewItem* TFakeFolders::GetDriveRootItem(int32_t ADriveNumber)
{
    for (const auto& [Item, Drive] : FDriveOfNode)
        if (Drive == ADriveNumber)
            return Item;
    return nullptr;
}

// Treats each path as lying on no known drive: the inner path is emptied and the answer is -1.
int32_t TFakeFolders::GetDriveOfCustomPath(const std::string& APath, std::string& AInnerPath)
{
    AInnerPath.clear();
    FLog.Add("Folders.GetDriveOfCustomPath " + APath);
    return -1;
}

// Looks only at the first child. A null node, or one without children, cannot be analysed.
bool TFakeFolders::NodeCanBeAnalysed(TTreeViewItem* ANode)
{
    const TTreeViewItem* First = ANode ? ANode->GetFirstChild() : nullptr;
    return First && First->Tag() == cNodePlaceholder;
}

// Only logs the request. The placeholder stays in place, so NodeCanBeAnalysed gives the same
// answer afterwards; a test that needs children has to add them itself.
void TFakeFolders::FillNodes(TTreeViewItem* ANode)
{
    FLog.Add("Folders.FillNodes " + (ANode ? ANode->Text().toStdString() : std::string()));
}

void TFakeFolders::ChangeDriveCaption(int32_t ADriveNumber, const std::string& ANewName)
{
    FLog.Add("Folders.ChangeDriveCaption " + std::to_string(ADriveNumber) + " " + ANewName);
    if (TTreeViewItem* Item = GetDriveRootItem(ADriveNumber))
        Item->SetText(QString::fromStdString(ANewName));
}

// ---------------------------------------------------------------------------------------------
// Analysis
// ---------------------------------------------------------------------------------------------

void TFakeAnalysis::AnalyseSystem(int32_t ADriveNumber)
{
    // The whole analysis runs inside this call: status on, log line, status off, then progress 0.
    // A callback that logs therefore frames the "AnalyseSystem" line, and the caller finds the
    // analysis finished on return.
    if (AnalysingStatusCallback)
        AnalysingStatusCallback(ADriveNumber, true);
    FLog.Add("AnalyseSystem " + std::to_string(ADriveNumber));
    if (AnalysingStatusCallback)
        AnalysingStatusCallback(ADriveNumber, false);
    if (AnalyseProgressCallback)
        AnalyseProgressCallback(0);
    Offset = 0;
    Scale = 1;
}

bool TFakeAnalysis::Save(const std::string& AFileName, bool CanSaveThumbnails)
{
    // No file is written or read by Save and Load; the test sets beforehand what they answer.
    FLog.Add("Save " + AFileName + " " + Flag(CanSaveThumbnails));
    return SaveResult;
}

bool TFakeAnalysis::Load(const std::string& AFileName, bool WithThumbnailsOnly)
{
    FLog.Add("Load " + AFileName + " " + Flag(WithThumbnailsOnly));
    return LoadResult;
}

std::string TFakeAnalysis::GetDefaultFileName(const std::string& AExtension)
{
    // The extension is appended as it is, so it must bring its own dot.
    return std::string(cProductName) + AExtension;
}

// ---------------------------------------------------------------------------------------------
// RAID
// ---------------------------------------------------------------------------------------------

std::string TFakeRaid::GetType(TRaidType ARaidType, bool AWithInfo)
{
    // Built from the enumeration's number, not from a translated name, so the expected text does
    // not depend on the language.
    const std::string Name = "RAID type " + std::to_string(static_cast<int>(ARaidType));
    return AWithInfo ? Name + " (info)" : Name;
}

std::string TFakeRaid::GetStatus(TRaidStatus AStatus)
{
    return "status " + std::to_string(static_cast<int>(AStatus));
}

std::string TFakeRaid::GetBlockSize(const TRaidInfo& ARaidInfo)
{
    // A size of zero or less counts as not known and gives no text, in line with
    // HasUndetectedFields.
    return ARaidInfo.BlockSize > 0 ? GetSizeCaption(ARaidInfo.BlockSize) : std::string();
}

std::string TFakeRaid::GetBlockOrderForProperties(TRaidType, TRaidBlockOrder ABlockOrder)
{
    return "block order " + std::to_string(static_cast<int>(ABlockOrder));
}

bool TFakeRaid::HasBlockOrders(TRaidType ARaidType)
{
    // rt10 and rt01 are absent here although they have block sizes; rt4 has an order but, as
    // HasRotateParity shows, no rotating parity.
    return ARaidType == rt4 || ARaidType == rt5 || ARaidType == rt6 || ARaidType == rt1e || ARaidType == rt5e ||
           ARaidType == rt5ee || ARaidType == rt50 || ARaidType == rt60;
}

bool TFakeRaid::HasBlockSizes(TRaidType ARaidType)
{
    // Told by exclusion, so a type added to the enumeration has block sizes unless it is named
    // here.
    return ARaidType != rtAuto && ARaidType != rt1 && ARaidType != rtJbod;
}

bool TFakeRaid::HasDisksInGroup(TRaidType ARaidType)
{
    return ARaidType == rt01 || ARaidType == rt10 || ARaidType == rt50 || ARaidType == rt60;
}

bool TFakeRaid::HasRotateParity(TRaidType ARaidType)
{
    return ARaidType == rt5 || ARaidType == rt6 || ARaidType == rt5e || ARaidType == rt5ee || ARaidType == rt50 ||
           ARaidType == rt60;
}

// A field counts as missing only if the type uses it. With a block size of 65536 and no order,
// rt10 is complete but rt5 is not; rt1 needs neither. With rtAuto the type itself is still open.
bool TFakeRaid::HasUndetectedFields(const TRaidInfo& ARaidInfo)
{
    if (ARaidInfo.RaidType == rtAuto)
        return true;
    if (HasBlockSizes(ARaidInfo.RaidType) && ARaidInfo.BlockSize <= 0)
        return true;
    return HasBlockOrders(ARaidInfo.RaidType) && ARaidInfo.BlockOrder == rboNone;
}

// ---------------------------------------------------------------------------------------------
// Preview
// ---------------------------------------------------------------------------------------------

struct TRecordingRecoveryList::TWidgets
{
    // Guarded pointers, because the window that takes the panel in may destroy it first. Both then
    // read as null, and the destructor's delete does nothing.
    QPointer<QWidget> Panel;
    QPointer<QListWidget> View;
};

TRecordingRecoveryList::TRecordingRecoveryList() : FWidgets(new TWidgets)
{
    FWidgets->Panel = new QWidget();
    FWidgets->Panel->setObjectName("RecordingRecoveryList");
    auto* Layout = new QVBoxLayout(FWidgets->Panel);
    FWidgets->View = new QListWidget(FWidgets->Panel);
    // Object names let a test find the widgets and actions with findChild.
    FWidgets->View->setObjectName("fvMain");
    Layout->addWidget(FWidgets->View);
    // The list's own commands, on the keys the window also uses: panel shortcuts.
    const std::pair<const char*, QKeySequence> Keys[] = {{"Recovery", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_R)},
                                                         {"Delete", QKeySequence(Qt::Key_Delete)},
                                                         {"Properties", QKeySequence(Qt::ALT | Qt::Key_Return)},
                                                         {"HexViewer", QKeySequence(Qt::CTRL | Qt::Key_H)}};
    for (const auto& [Name, Key] : Keys) {
        auto* Action = new QAction(QString::fromLatin1(Name), FWidgets->Panel);
        Action->setObjectName(QStringLiteral("act%1").arg(QLatin1String(Name)));
        Action->setShortcut(Key);
        // The shortcut works only while the panel or one of its children has the focus. With a
        // wider context the same key in the window would be ambiguous, and Qt would trigger
        // neither action.
        Action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        FWidgets->Panel->addAction(Action);
        const std::string Line = std::string("RecoveryList.") + Name;
        // The line is copied into the slot, since the loop variable is gone when the action fires.
        // The slot uses this object's log; the actions belong to the panel, which the destructor
        // deletes.
        QObject::connect(Action, &QAction::triggered, [this, Line] { Log.Add(Line); });
    }
}

TRecordingRecoveryList::~TRecordingRecoveryList()
{
    // Takes the view and the actions along, as they are children of the panel.
    delete FWidgets->Panel.data();
}

QWidget* TRecordingRecoveryList::Widget()
{
    return FWidgets->Panel;
}

QWidget* TRecordingRecoveryList::DragDestControl()
{
    return FWidgets->View;
}

QWidget* TRecordingRecoveryList::View()
{
    return FWidgets->View;
}

void TRecordingRecoveryList::AddFiles(const std::vector<int32_t>& AFiles, bool AllDeleted)
{
    // The numbers are joined by commas, with the flag after a space: files 3 and 5, all deleted,
    // give "AddFiles 3,5 1". An empty list leaves two spaces before the flag. A file added twice
    // gets two entries.
    std::string Line = "AddFiles ";
    for (size_t I = 0; I < AFiles.size(); ++I) {
        Line += (I ? "," : "") + std::to_string(AFiles[I]);
        Entries.push_back({AFiles[I], -1, AllDeleted});
    }
    Log.Add(Line + " " + Flag(AllDeleted));
}

// Removes the entries of one drive, or only its files from the deep analysis. The drive is read
// from the file list, so this has to run while the numbers still fit that list, before the files
// are removed and the rest renumbered.
void TRecordingRecoveryList::Drop(int32_t ADriveNumber, bool ADeepOnly)
{
    // A list set by the test comes before that of the bound drive service. With neither, the
    // entries stay as they are.
    TFilesService* List = Files ? Files : (Services.DriveModel ? &Services.DriveModel->Files() : nullptr);
    if (!List)
        return;
    std::erase_if(Entries, [&](const TItem& AItem) {
        const TFile* File = List->IsWrongNumber(AItem.FileNumber) ? nullptr : List->File(AItem.FileNumber);
        // An entry whose number is not in the list is kept, since its drive cannot be told.
        return File && File->FileInfo.aDriveNumber == ADriveNumber && (!ADeepOnly || File->FileInfo.aDeepAnalyse);
    });
}

void TRecordingRecoveryList::ClearFiles(int32_t ADriveNumber)
{
    Log.Add("ClearFiles " + std::to_string(ADriveNumber));
    Drop(ADriveNumber, false);
}

void TRecordingRecoveryList::ClearDeepFiles(int32_t ADriveNumber)
{
    Log.Add("ClearDeepFiles " + std::to_string(ADriveNumber));
    Drop(ADriveNumber, true);
}

// Keeps the entries pointing at the same files after the list has moved together: each number is
// translated, and entries of removed files are dropped. The order of the rest does not change.
void TRecordingRecoveryList::FilesCompacted(const TFileCompaction& ACompaction)
{
    Log.Add("FilesCompacted");
    TItems Kept;
    Kept.reserve(Entries.size());
    for (TItem Item : Entries) {
        const int64_t Now = ACompaction.Remap(Item.FileNumber);
        if (Now < 0)
            continue;
        Item.FileNumber = static_cast<int32_t>(Now);
        Kept.push_back(Item);
    }
    Entries.swap(Kept);
}

struct TFakePreviewPane::TWidgetHolder
{
    QPointer<QWidget> Widget;
};

TFakePreviewPane::TFakePreviewPane(QWidget* AOwner, TCallLog& ALog) : FWidget(new TWidgetHolder), FLog(ALog)
{
    // The owner may delete the widget as its child before the pane goes, hence the guarded
    // pointer. The log is held by reference and must outlive the pane.
    FWidget->Widget = new QWidget(AOwner);
    FWidget->Widget->setObjectName("FakePreviewPane");
}

TFakePreviewPane::~TFakePreviewPane()
{
    delete FWidget->Widget.data();
}

QWidget* TFakePreviewPane::Widget()
{
    return FWidget->Widget.data();
}

void TFakePreviewPane::PreviewFile(int32_t AFileIndex, bool ARecoveryList)
{
    FLog.Add("Pane.PreviewFile " + std::to_string(AFileIndex) + " " + Flag(ARecoveryList));
}

std::unique_ptr<TPreviewPane> TFakePreview::CreatePreviewPane(QWidget* AOwner)
{
    Log.Add("CreatePreviewPane");
    auto Result = std::make_unique<TFakePreviewPane>(AOwner, Log);
    // The caller owns the pane; this pointer only lets the test reach it. It names the latest pane
    // and is valid only while the caller keeps that one.
    Pane = Result.get();
    return Result;
}

void TFakePreview::AddThumbnails(const std::vector<int32_t>& AFileIndexes, bool AToBegin)
{
    // One time for each call, or -1 without a clock, so the entries stand in the order of the
    // "AddThumbnails" lines and a test can check the delays between calls.
    AddThumbnailsTimes.push_back(Clock ? Clock() : -1);
    std::string Line = "AddThumbnails " + Flag(AToBegin);
    for (int32_t Index : AFileIndexes)
        Line += " " + std::to_string(Index);
    Log.Add(Line);
}

// ---------------------------------------------------------------------------------------------
// Wizards and tools
// ---------------------------------------------------------------------------------------------

bool TFakeWizards::ShowAnalyseMaster(TTreeViewItem* AItem, TAnalyseChosenObject& AObject, TAnalyseMasterAddCustomFolder,
                                     TAnalyseMasterSelectMyComputer, TAnalyseMasterGetSelectedDrive,
                                     TAnalyseMasterMountImage, bool ASelectFullAnalyse)
{
    Log.Add("ShowAnalyseMaster " + Flag(ASelectFullAnalyse));
    // A master already on the screen refuses a second one: no action runs and AObject stays as the
    // caller had it.
    if (AnalyseMasterVisible)
        return false;
    // Runs before the result is read, so the action can still set AnalyseMasterObject and
    // AnalyseMasterResult for this very call.
    if (AnalyseMasterAction)
        AnalyseMasterAction(AItem);
    AObject = AnalyseMasterObject;
    return AnalyseMasterResult;
}

bool TFakeWizards::ShowDeepAnalyseMaster(int32_t ADriveNumber, TOnChangeAnalysingStatus)
{
    Log.Add("ShowDeepAnalyseMaster " + std::to_string(ADriveNumber));
    return !DeepAnalyseMasterVisible;
}

void TFakeWizards::ShowRecoveryMaster(TOnGetRecoveryFiles AOnGetRecoveryFiles)
{
    Log.Add("ShowRecoveryMaster");
    // The callback is asked at once and its answer kept, so a test can see which files the caller
    // would hand over. Without a callback the kept answer is a default one, not that of an earlier
    // call.
    RecoveryFiles = AOnGetRecoveryFiles ? AOnGetRecoveryFiles() : TRecoveryFiles();
    if (RecoveryMasterAction)
        RecoveryMasterAction();
}

void TFakeRaidMaster::RaidWriteBlocksCreateMenu(QMenu* AParentItem)
{
    Log.Add("RaidWriteBlocksCreateMenu");
    // The call has been logged, but without a menu there is nothing to fill.
    if (AParentItem == nullptr)
        return;
    for (const auto& [Text, Code] :
         {std::pair<const char*, int32_t>{"64 KB", 65536}, std::pair<const char*, int32_t>{"JBOD", -2}}) {
        QAction* Item = AParentItem->addAction(QString::fromUtf8(Text));
        // The drive is asked for when the entry is chosen, not when the menu is made, so the line
        // shows the selection of that moment, or -1 without a callback. The item is also the
        // context of the connection, which ends with it.
        QObject::connect(Item, &QAction::triggered, Item, [this, Code = Code] {
            Log.Add("RaidWriteBlocks " + std::to_string(OnGetSelectedDrive ? OnGetSelectedDrive() : -1) + " " +
                    std::to_string(Code));
        });
    }
}

void TFakeRaidMaster::RaidWriteBlocksDestroyMenu(QMenu* AParentItem)
{
    Log.Add("RaidWriteBlocksDestroyMenu");
    // Clearing deletes the actions that the menu owns, and their connections with them, so the
    // menu can be filled anew without double entries.
    if (AParentItem != nullptr)
        AParentItem->clear();
}

void TFakeDiskTools::ShowHexViewer(const THexViewerInfo& AInfo, int64_t AOffset)
{
    Log.Add("ShowHexViewer " + std::to_string(static_cast<int>(AInfo.HexViewerObject)) + " " + std::to_string(AOffset));
    // Kept for the test, as the log line holds only the kind of object and the offset.
    LastHexViewer = AInfo;
}

// Opens no dialog: the call is logged, its details are kept, and the answer is the one the test
// has set.
bool TFakeDiskTools::ShowProperties(const TPropertiesInfo& AInfo, bool ACanEdit)
{
    Log.Add("ShowProperties " + std::to_string(static_cast<int>(AInfo.PropertiesObject)) + " " + Flag(ACanEdit));
    LastProperties = AInfo;
    return PropertiesResult;
}

int32_t TFakeDiskTools::ShowFindPartitions(int32_t ADriveNumber)
{
    Log.Add("ShowFindPartitions " + std::to_string(ADriveNumber));
    return FindPartitionsResult;
}

int32_t TFakeDiskTools::ShowCreateVirtualPartition(int32_t AParentDriveNumber)
{
    Log.Add("ShowCreateVirtualPartition " + std::to_string(AParentDriveNumber));
    return CreateVirtualPartitionResult;
}

void TFakeDiskTools::ShowSaveImage(const std::vector<int32_t>& ADriveNumbers)
{
    // Numbers follow one by one after spaces: drives 0 and 2 give "ShowSaveImage 0 2".
    std::string Line = "ShowSaveImage";
    for (int32_t Number : ADriveNumbers)
        Line += " " + std::to_string(Number);
    Log.Add(Line);
}

std::vector<std::string> TFakeDiskTools::ShowMountImage()
{
    Log.Add("ShowMountImage");
    return MountImageResult;
}

int32_t TFakeDiskTools::ShowChangeFirstCluster(TFile& AFile, bool ADontShow, bool AChangePreview)
{
    // The file is only named in the log and not changed; a test that expects a new first cluster
    // has to set it itself.
    Log.Add("ShowChangeFirstCluster " + AFile.FileInfo.strName + " " + Flag(ADontShow) + " " + Flag(AChangePreview));
    return ChangeFirstClusterResult;
}

namespace {

class TFakeImageSearch : public TImageSearchFrame
{
public:
    TFakeImageSearch(QWidget* AOwner, TCallLog& ALog) : FWidget(new QWidget(AOwner)), FLog(ALog) {}
    // The widget is a child of the owner, which may have deleted it already; the guarded pointer
    // is null then.
    ~TFakeImageSearch() override { delete FWidget.data(); }
    QWidget* Widget() override { return FWidget.data(); }
    void SetIconIndex(int32_t AIconIndex) override { FLog.Add("ImageSearch.IconIndex " + std::to_string(AIconIndex)); }
    void SetMoving(bool AMoving) override { FLog.Add("ImageSearch.Moving " + Flag(AMoving)); }

private:
    QPointer<QWidget> FWidget;
    TCallLog& FLog;
};

} // namespace

std::unique_ptr<TImageSearchFrame> TFakeDiskTools::CreateImageSearch(QWidget* AOwner)
{
    Log.Add("CreateImageSearch");
    return std::make_unique<TFakeImageSearch>(AOwner, Log);
}

// ---------------------------------------------------------------------------------------------
// All of them, and the device events
// ---------------------------------------------------------------------------------------------

TFakeServices::TFakeServices()
{
    // The global table gets pointers to members of this object, so it must live as long as code
    // uses the services. A second object alive at the same time would take over the same places.
    Services.DriveModel = &DriveModel;
    Services.Raid = &Raid;
    Services.Preview = &Preview;
    Services.Wizards = &Wizards;
    Services.RaidMaster = &RaidMaster;
    Services.DiskTools = &DiskTools;
}

TFakeServices::~TFakeServices()
{
    // Runs before the members are destroyed, so the services are reset while the fakes they point
    // to still exist.
    ResetServices();
}

// Hands the write end to the caller, who feeds events through it and has to close it; the
// destructor closes only the read end. If no pipe can be made, the caller gets -1.
TFakeDeviceEventSource::TFakeDeviceEventSource(int& AWriteEnd)
{
    int Ends[2] = {-1, -1};
    AWriteEnd = -1;
    // The read end must not block: ReadEvents reads until nothing is left, and would otherwise
    // wait there for as long as the write end stays open.
    if (pipe2(Ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        FReadEnd = Ends[0];
        AWriteEnd = Ends[1];
    }
}

TFakeDeviceEventSource::~TFakeDeviceEventSource()
{
    if (FReadEnd >= 0)
        close(FReadEnd);
}

std::vector<TDeviceEvent> TFakeDeviceEventSource::ReadEvents()
{
    char Buffer[4096];
    ssize_t Count = 0;
    while ((Count = read(FReadEnd, Buffer, sizeof(Buffer))) > 0)
        FPending.append(Buffer, static_cast<size_t>(Count));
    std::vector<TDeviceEvent> Result;
    size_t End = 0;
    // Only whole lines become events. After "add sda 100", a line break and "rem", one event is
    // returned and "rem" waits in FPending until the rest of its line arrives.
    while ((End = FPending.find('\n')) != std::string::npos) {
        std::istringstream Line(FPending.substr(0, End));
        // The line break goes too; left in place, it would be found again at once as an empty
        // line.
        FPending.erase(0, End + 1);
        TDeviceEvent Event;
        Line >> Event.Action >> Event.Device >> Event.Size;
        // A blank line gives no event, but an action alone is enough for one.
        if (!Event.Action.empty())
            Result.push_back(Event);
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// File list frame
// ---------------------------------------------------------------------------------------------

void TRecordingFileList::Clear()
{
    // From here until a call that fills the list, the list counts as empty and has no selection.
    Log.Add("Clear");
    Empty = true;
    Selected.clear();
}

// The old indexes no longer fit, so this list drops everything and waits to be filled again,
// whereas TRecordingRecoveryList renumbers its entries.
void TRecordingFileList::FilesCompacted(const TFileCompaction&)
{
    Log.Add("FilesCompacted");
    Empty = true;
    Selected.clear();
}

void TRecordingFileList::SetViewCategory(TViewCategory ACategory)
{
    Log.Add("SetViewCategory " + std::to_string(static_cast<int32_t>(ACategory)));
    ViewCategory = ACategory;
}

void TRecordingFileList::AddDrives(int64_t ASelectIndex)
{
    // The index to select is only logged; Selected changes through SetSelectedItems, Clear and
    // FilesCompacted.
    Log.Add("AddDrives " + std::to_string(ASelectIndex));
    Empty = false;
}

void TRecordingFileList::AddSubDrives(int64_t AFileIndex, int64_t ASelectIndex)
{
    Log.Add("AddSubDrives " + std::to_string(AFileIndex) + " " + std::to_string(ASelectIndex));
    Empty = false;
}

void TRecordingFileList::AddCustomFolders()
{
    Log.Add("AddCustomFolders");
    Empty = false;
}

void TRecordingFileList::AddFiles(int64_t AFileIndex, int64_t ASelectIndex, bool AAllDeleted)
{
    Log.Add("AddFiles " + std::to_string(AFileIndex) + " " + std::to_string(ASelectIndex) + " " +
            (AAllDeleted ? "1" : "0"));
    Empty = false;
}

void TRecordingFileList::PopupMenu(TFileListMenu AMenu)
{
    // Any menu other than flmDisks is logged as that of the files.
    Log.Add(AMenu == flmDisks ? "PopupMenu pmDisks" : "PopupMenu pmFiles");
}

void TRecordingFileList::SetSelectedItems(const std::vector<int64_t>& AItems)
{
    std::string Line = "SetSelectedItems";
    for (const int64_t Item : AItems)
        Line += " " + std::to_string(Item);
    Log.Add(Line);
    Selected = AItems;
}

void TRecordingFileList::AddFindFiles(const std::vector<int32_t>& AFiles)
{
    std::string Line = "AddFindFiles";
    // The first number follows a space and the others a comma: 3 and 5 give "AddFindFiles 3,5",
    // and an empty list gives the bare name.
    for (size_t I = 0; I < AFiles.size(); ++I)
        Line += (I ? "," : " ") + std::to_string(AFiles[I]);
    Log.Add(Line);
    // Unlike the other calls that fill the list, a search without hits leaves it empty.
    Empty = AFiles.empty();
}

int32_t TRecordingFileList::GetImageIndex(int32_t AFileNumber)
{
    // Looked up without the index operator, which would add an entry for each file asked about; a
    // file the test did not enter gives -1.
    const auto Found = ImageIndexes.find(AFileNumber);
    return Found == ImageIndexes.end() ? -1 : Found->second;
}
