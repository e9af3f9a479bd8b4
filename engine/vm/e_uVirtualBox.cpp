// The VirtualBox reader: VDI headers and block maps, machine files and their snapshots.
#include "e_uVirtualBox.h"

#include "e_uGlobals.h"
#include "e_uVMXML.h"
#include "e_uVMware.h"
#include "uFunctions.h"

#include <algorithm>
#include <filesystem>

// Turns a VirtualBox machine folder into a list of mountable disks and a VDI file's block map into
// grains. GetFiles gathers disk paths from the machine files, then the folder listing, then the
// snapshot folder, makes entries of them, and last matches snapshots to entries by image UUID and
// links parents. ReadGrains and GetFileInfo both start from ReadVDIHeader, whose zero-filled
// result stands for a file that could not be read. The layer reaches all this through hooks that
// look up one shared instance, so RegisterVirtualBoxReader must run first. Exceptions while
// reading end in NoteAnalyseFailure instead of reaching the caller.
TVirtualBox* VirtualBox = nullptr;

namespace {

namespace fs = std::filesystem;

constexpr int64_t cSectorSize = 512;
// The block map is read in pieces of 128 KiB.
constexpr int64_t cPieceBytes = 131072;
// Covers the last field used: the link UUID at 424 takes 16 bytes and ends at 440.
constexpr int64_t cHeaderBytes = 512;
// VDI header fields (little-endian).
constexpr int64_t cOffsetBlocks = 340;
constexpr int64_t cOffsetData = 344;
constexpr int64_t cSectorSizeField = 360;
constexpr int64_t cDiskSize = 368;
constexpr int64_t cBlockSize = 376;
constexpr int64_t cUUID = 392;
constexpr int64_t cLinkUUID = 424;
// Map entries: a block not in this image (the parent's, zeros without one) and a block of zeros.
constexpr uint32_t cBlockFree = 0xFFFFFFFF;
constexpr uint32_t cBlockZero = 0xFFFFFFFE;
// Blocks of at most 256 MiB; disks of at most 2^56 bytes.
constexpr int64_t cMaxBlock = int64_t(256) << 20;
// Far below 2^63, so a size that passes this limit can be cast to int64_t without turning
// negative.
constexpr uint64_t cMaxDiskBytes = uint64_t(1) << 56;

// Rounds up without computing A + B - 1, which could overflow. B must not be zero. For example,
// 2560 bytes in blocks of 1024 give 2 + 1 = 3.
int64_t CeilDiv(int64_t A, int64_t B)
{
    return A / B + (A % B != 0 ? 1 : 0);
}

bool Contains(const std::vector<std::string>& AList, const std::string& AValue, bool ACaseInsensitive)
{
    return std::any_of(AList.begin(), AList.end(), [&](const std::string& AItem) {
        return ACaseInsensitive ? SameTextAscii(AItem, AValue) : AItem == AValue;
    });
}

// The regular files of one folder (not its subfolders), sorted.
std::vector<std::string> FilesOf(const std::string& AFolder)
{
    std::vector<std::string> Result;
    std::error_code Error;
    // The error-code overloads make a missing or unreadable folder an empty result instead of an
    // exception; a failure part way keeps the files found so far.
    for (fs::directory_iterator It(AFolder, Error), End; !Error && It != End; It.increment(Error)) {
        std::error_code StatusError;
        if (It->is_regular_file(StatusError))
            Result.push_back(It->path().string());
    }
    // Directory iteration has no defined order, so sorting keeps the disk order the same from run
    // to run.
    std::sort(Result.begin(), Result.end());
    return Result;
}

// A folder named by a machine file, taken only when it lies inside the folder the user listed.
std::string ConfinedFolder(const std::string& AValue, const std::string& AFolder)
{
    std::string Name = TrimText(AValue);
    std::replace(Name.begin(), Name.end(), '\\', '/');
    const std::string& Root = VM->MountRoot();
    // An empty result means "no usable folder" to the caller, which then falls back to its
    // default.
    if (Name.empty() || Root.empty() || Name.find('\0') != std::string::npos)
        return {};
    const fs::path Candidate = Name[0] == '/' ? fs::path(Name) : fs::path(AFolder) / Name;
    std::error_code Error;
    // Resolves links and ".." in the part that exists and accepts a missing tail, so the
    // comparison below sees the real location and not the spelling in the machine file.
    const fs::path Resolved = fs::weakly_canonical(Candidate, Error);
    if (Error)
        return {};
    const std::string Text = Resolved.string();
    // The slash after the prefix matters: with the root "/vm/a", "/vm/a/Snaps" passes but "/vm/ab"
    // does not. The root itself is refused too, because the text must be longer than it.
    if (Text.size() > Root.size() && Text.compare(0, Root.size(), Root) == 0 && Text[Root.size()] == '/')
        return Candidate.lexically_normal().string();
    return {};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// VDI
// ---------------------------------------------------------------------------------------------

TVirtualBox::TVDIHeader TVirtualBox::ReadVDIHeader(const TVMFileName& AFileName)
{
    TVDIHeader Header;
    TBytes Data;
    // A failed read returns the defaults, all zeros and empty strings, which ReadGrains rejects in
    // its zero checks.
    if (!VM->ReadFileData(AFileName, 0, cHeaderBytes, Data))
        return Header;
    Header.offsetBlocks = static_cast<uint32_t>(GetUIntFromBytes(Data, cOffsetBlocks, 4));
    Header.offsetData = static_cast<uint32_t>(GetUIntFromBytes(Data, cOffsetData, 4));
    Header.SectorSize = static_cast<uint32_t>(GetUIntFromBytes(Data, cSectorSizeField, 4));
    Header.DiskSize = GetUIntFromBytes(Data, cDiskSize, 8);
    Header.BlockSize = static_cast<uint32_t>(GetUIntFromBytes(Data, cBlockSize, 4));
    // GetFiles compares this text exactly with the lower-cased ids of the machine file, so the two
    // forms must stay alike.
    Header.UUID = TVM::GetUUID(Data, cUUID);
    Header.LinkUUID = TVM::GetUUID(Data, cLinkUUID);
    return Header;
}

// A header that cannot be read sets empty UUIDs and size 0. After an exception in the read the
// three outputs keep their earlier values.
void TVirtualBox::GetFileInfo(const TVMFileName& AFileName, std::string& UUID, std::string& AParentUUID,
                              uint64_t& ASize)
try {
    const TVDIHeader Header = ReadVDIHeader(AFileName);
    UUID = Header.UUID;
    AParentUUID = Header.LinkUUID;
    ASize = Header.DiskSize;
} catch (...) {
    NoteAnalyseFailure();
}

// Builds the grains from the block map, piece by piece. With 1 MiB blocks and data at byte 1024, a
// block has 2048 sectors and the data starts at sector 2, so map entry 1 lies at sector 1 * 2048 +
// 2 = 2050.
void TVirtualBox::ReadGrains(const TVMFileName& AFileName, PVMFile AFile)
try {
    if (AFile == nullptr)
        return;
    // Cleared before any check, so a header that is refused leaves no grains of an earlier read
    // behind.
    AFile->Grains.clear();
    const TVDIHeader Header = ReadVDIHeader(AFileName);
    // Also catches the all-zero header of a failed read, keeps the block size from being a zero
    // divisor, and bounds the disk size before it is cast to a signed type.
    if (Header.offsetBlocks == 0 || Header.offsetData == 0 || Header.SectorSize == 0 || Header.DiskSize == 0 ||
        Header.BlockSize == 0 || Header.DiskSize > cMaxDiskBytes)
        return;
    // Offsets in the header are bytes whatever its sector size; the map counts 512-byte sectors.
    AFile->SectorCount = static_cast<int64_t>(Header.DiskSize / cSectorSize);
    const int64_t BlockSize = Header.BlockSize;
    // Whole sectors are required because the divisions below would otherwise drop a remainder and
    // shift each block's position.
    if (BlockSize > cMaxBlock || BlockSize % cSectorSize != 0 || Header.offsetData % cSectorSize != 0)
        return;
    // A last block that the disk fills only in part still has a map entry, hence the rounding up.
    const int64_t Entries = CeilDiv(static_cast<int64_t>(Header.DiskSize), BlockSize);
    const int64_t SectorsPerBlock = BlockSize / cSectorSize;
    const int64_t DataSector = Header.offsetData / cSectorSize;
    // At most one grain per entry, and the entries that the file can hold.
    const int64_t FileSize = VM->FileSize(AFileName);
    // The entry count comes from the header and may be huge, while each entry takes 4 bytes in the
    // file. A file of 4096 bytes therefore limits the map to 1025 entries, whatever the header
    // says. Without a known file size the header's count stands.
    const int64_t MaxEntries = FileSize > 0 ? FileSize / 4 + 1 : Entries;
    TVMGrainMap Map(*AFile, static_cast<size_t>(std::min(Entries, MaxEntries) + 1));
    TBytes Piece;
    int64_t Remaining = Entries;
    // P counts pieces of 32768 entries. The loop also ends when the grain map is full or a read
    // fails.
    for (int64_t P = 0; Remaining > 0 && !Map.IsFull(); ++P) {
        VM->Pump();
        const int64_t Count = std::min(Remaining, cPieceBytes / 4);
        // The offset is widened to 64 bits before the sum, since the map may start near the 4 GiB
        // limit of its field.
        if (!VM->ReadFileData(AFileName, int64_t(Header.offsetBlocks) + P * cPieceBytes, Count * 4, Piece))
            break;
        for (int64_t I = 0; I < Count && !Map.IsFull(); ++I) {
            const uint32_t Entry = static_cast<uint32_t>(GetUIntFromBytes(Piece, I * 4, 4));
            // The two markers must be tested before the arithmetic, or they would be taken for
            // block numbers. Entry 0 is an ordinary block, the first one in the data area.
            if (Entry == cBlockFree)
                Map.Add(cVMGrainUnallocated, SectorsPerBlock);
            else if (Entry == cBlockZero)
                Map.Add(cVMGrainZero, SectorsPerBlock);
            else
                Map.Add(int64_t(Entry) * SectorsPerBlock + DataSector, SectorsPerBlock);
        }
        Remaining -= Count;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Machine files
// ---------------------------------------------------------------------------------------------

void TVirtualBox::ReadVBoxFile(const std::string& AFile, std::vector<std::string>& ADiskFiles, TSnapshots& ASnapshots,
                               std::string& ASnapshotFolder)
try {
    pugi::xml_document Document;
    // A file that does not load adds nothing; what earlier machine files supplied stays in the
    // lists.
    if (!LoadVMXMLFile(AFile, Document))
        return;
    const std::string Folder = fs::path(AFile).parent_path().string();
    const auto ReadHardDisks = [&](const pugi::xml_node& AHardDisks) {
        // Nested "HardDisk" elements are the differencing images based on their parent.
        std::vector<pugi::xml_node> Pending;
        // Pushed from last to first, so that the stack hands the disks out in document order.
        for (pugi::xml_node Disk = AHardDisks.last_child(); Disk; Disk = Disk.previous_sibling()) {
            if (std::string(Disk.name()) == "HardDisk")
                Pending.push_back(Disk);
        }
        // An explicit stack replaces recursion, so deeply nested disks do not use up the call
        // stack. A parent is listed before the images nested in it.
        while (!Pending.empty()) {
            const pugi::xml_node Disk = Pending.back();
            Pending.pop_back();
            const pugi::xml_attribute Location = Disk.attribute("location");
            if (Location) {
                const std::string Path = VM->ResolveDiskPath(Location.value(), Folder);
                if (!Path.empty() && !Contains(ADiskFiles, Path, false))
                    ADiskFiles.push_back(Path);
            }
            for (pugi::xml_node Child = Disk.last_child(); Child; Child = Child.previous_sibling()) {
                if (std::string(Child.name()) == "HardDisk")
                    Pending.push_back(Child);
            }
        }
    };
    const auto ReadMachineNode = [&](const pugi::xml_node& AMachine) {
        const pugi::xml_attribute SnapshotFolder = AMachine.attribute("snapshotFolder");
        // A folder that ConfinedFolder refuses leaves the value empty, so a later machine may
        // still set it.
        if (ASnapshotFolder.empty() && SnapshotFolder)
            ASnapshotFolder = ConfinedFolder(SnapshotFolder.value(), Folder);
        const pugi::xml_node HardDisks = AMachine.child("MediaRegistry").child("HardDisks");
        if (HardDisks)
            ReadHardDisks(HardDisks);
    };
    const auto ReadSnapshotNode = [&](const pugi::xml_node& ANode) {
        TSnapshot Snapshot;
        Snapshot.UUID = LowerCaseAscii(ANode.attribute("uuid").value());
        // Snapshots without a UUID are not treated as duplicates of each other; of those that
        // share one, the first is kept.
        if (!Snapshot.UUID.empty() && std::any_of(ASnapshots.begin(), ASnapshots.end(), [&](const TSnapshot& AOther) {
                return AOther.UUID == Snapshot.UUID;
            }))
            return;
        Snapshot.name = ANode.attribute("name").value();
        const pugi::xml_attribute Stamp = ANode.attribute("timeStamp");
        // A missing time is accepted and leaves timeStamp at 0, which GetFiles reads as "no date".
        if (Stamp && !XMLSchemaToLocalTime(Stamp.value(), Snapshot.timeStamp))
            return; // a time that does not read drops the snapshot
        Snapshot.description = VMXMLChildText(ANode, "Description");
        for (pugi::xml_node Controller = ANode.child("StorageControllers").first_child(); Controller;
             Controller = Controller.next_sibling()) {
            if (Controller.type() != pugi::node_element)
                continue;
            for (pugi::xml_node Device = Controller.first_child(); Device; Device = Device.next_sibling()) {
                if (Device.type() != pugi::node_element)
                    continue;
                const pugi::xml_attribute Uuid = Device.child("Image").attribute("uuid");
                if (!Uuid)
                    continue;
                // Lower-cased like the snapshot's own UUID, because GetFiles compares ids exactly.
                const std::string Id = LowerCaseAscii(Uuid.value());
                if (!Contains(Snapshot.imageUUIDs, Id, false))
                    Snapshot.imageUUIDs.push_back(Id);
            }
        }
        ASnapshots.push_back(std::move(Snapshot));
    };
    WalkVMXMLElements(Document.document_element(), [&](const pugi::xml_node& ANode) {
        const std::string Name = ANode.name();
        if (Name == "Machine")
            ReadMachineNode(ANode);
        else if (Name == "Snapshot")
            ReadSnapshotNode(ANode);
    });
} catch (...) {
    NoteAnalyseFailure();
}

TVMMountFiles TVirtualBox::GetFiles(const std::string& APath)
{
    TVMMountFiles Result;
    try {
        std::vector<std::string> DiskFiles;
        TSnapshots Snapshots;
        std::string SnapshotFolder;
        for (const std::string& File : TVM::ListFiles(APath, {".vbox"}))
            ReadVBoxFile(File, DiskFiles, Snapshots, SnapshotFolder);
        for (const std::string& File : TVM::ListFiles(APath, {})) {
            // The machine files' spelling of a path comes first and wins; a listed file that
            // differs in letter case alone is taken as the same disk.
            if (!Contains(DiskFiles, File, true))
                DiskFiles.push_back(File);
        }
        if (SnapshotFolder.empty())
            SnapshotFolder = (fs::path(APath) / "Snapshots").string();
        std::error_code Error;
        if (fs::is_directory(SnapshotFolder, Error)) {
            for (const std::string& File : FilesOf(SnapshotFolder)) {
                if (!Contains(DiskFiles, File, true))
                    DiskFiles.push_back(File);
            }
        }
        // Needs the merged list of all three sources, and must come before the paths become
        // entries.
        TVMware::DeleteSubFiles(DiskFiles);
        for (const std::string& File : DiskFiles) {
            VM->AddMountFile(
                File,
                {vftVMDK_Split, vftVMDK_Hosted, vftVMDK_Server, vftVDI, vftVHD, vftVHDX, vftHDD, vftQCOW, vftQCOW2},
                Result);
            VM->Pump();
        }
        // Runs after the entries exist, since their UUIDs come from the disk files. If several
        // snapshots name one image, the later ones overwrite the earlier, but blank names, blank
        // descriptions and zero times overwrite nothing.
        for (const TSnapshot& Snapshot : Snapshots) {
            for (const std::string& Id : Snapshot.imageUUIDs) {
                for (TVMMountFile& Entry : Result) {
                    if (Entry.UUID != Id)
                        continue;
                    if (!TrimText(Snapshot.name).empty())
                        Entry.SnapshotName = Snapshot.name;
                    if (!TrimText(Snapshot.description).empty())
                        Entry.SnapshotDesc = Snapshot.description;
                    if (Snapshot.timeStamp > 0)
                        Entry.Date = Snapshot.timeStamp;
                }
            }
        }
        // Parents are linked by position in the list, so this waits until the list is complete.
        TVM::UpdateParentFiles(Result);
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterVirtualBoxReader(TVM& AVM)
{
    if (VirtualBox == nullptr)
        VirtualBox = new TVirtualBox;
    // The hooks capture nothing and look the instance up on each call, so after
    // FreeVirtualBoxReader they yield empty results instead of using a deleted object.
    AVM.MachineHooks[vtVirtualBox] = [](const std::string& APath) {
        return VirtualBox != nullptr ? VirtualBox->GetFiles(APath) : TVMMountFiles();
    };
    AVM.FormatHooks[vftVDI].GetFileInfo = [](const TVMFileName& AFileName, TVMFileType, TVMMountFile& AEntry) {
        if (VirtualBox != nullptr)
            VirtualBox->GetFileInfo(AFileName, AEntry.UUID, AEntry.ParentUUID, AEntry.Size);
        return true;
    };
    AVM.FormatHooks[vftVDI].ReadGrains = [](const TVMFileName& AFileName, PVMFile AFile, TVMFileType) {
        if (VirtualBox != nullptr)
            VirtualBox->ReadGrains(AFileName, AFile);
    };
}

void FreeVirtualBoxReader()
{
    delete VirtualBox;
    // The hooks test this pointer, and a later registration creates a new instance when it is
    // null.
    VirtualBox = nullptr;
}
