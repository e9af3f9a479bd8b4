// The Parallels reader: HDD headers and block allocation tables, disk descriptors and snapshot
// lists.
#include "e_uParallels.h"

#include "e_uGlobals.h"
#include "e_uVMXML.h"
#include "uFunctions.h"

#include <algorithm>
#include <filesystem>

// Turns Parallels HDD images into grain maps and reads the XML files beside them to link images to
// parents and give them snapshot names. The functions registered at the end reach everything
// through this one instance and test it for null on each call. GetFiles collects the images of a
// folder, takes GUIDs and parent paths from the disk descriptors and then matches snapshots by
// those GUIDs, so the order of its passes matters. ReadHDDHeader serves both GetFileInfo and
// ReadGrains and leaves exceptions to them.
TParallels* Parallels = nullptr;

namespace {

namespace fs = std::filesystem;

constexpr int64_t cSectorSize = 512;
// One whole sector is read, although the last field used ends at byte 44.
constexpr int64_t cHeaderBytes = 512;
// Header fields (little-endian).
constexpr int64_t cSignatureLength = 16;
constexpr int64_t cSectorsPerBlock = 28;
constexpr int64_t cBlockCount = 32;
constexpr int64_t cDiskSectors = 36;
// The table follows the 64-byte header and is read in pieces of 128 KiB.
constexpr int64_t cTableOffset = 64;
// A piece holds 32768 entries of 4 bytes, which bounds the memory used for large tables.
constexpr int64_t cPieceBytes = 131072;
// Blocks of at most 256 MiB; disks of at most 2^47 sectors.
constexpr int64_t cMaxBlockSectors = (int64_t(256) << 20) / cSectorSize;
// 2^47 sectors of 512 bytes are 2^56 bytes, so sizes and sector numbers within this limit fit a
// signed 64-bit integer.
constexpr uint64_t cMaxDiskSectors = uint64_t(1) << 47;
// The descriptor of a disk bundle lies in the bundle's folder under this name.
constexpr const char* cDiskDescriptor = "DiskDescriptor.xml";

int64_t CeilDiv(int64_t A, int64_t B)
{
    // Adds the remainder test instead of B - 1, so the sum cannot overflow for large A. B must not
    // be 0.
    return A / B + (A % B != 0 ? 1 : 0);
}

} // namespace

std::string TParallels::CleanGUID(const std::string& AText)
{
    const std::string Text = TrimText(AText);
    // Text made up of zeros and hyphens, and empty text too, comes back empty. Callers can thus
    // treat "no GUID" and "no parent" with one empty() test.
    if (Text.find_first_not_of("0-") == std::string::npos)
        return {};
    return Text;
}

// ---------------------------------------------------------------------------------------------
// HDD images
// ---------------------------------------------------------------------------------------------

TParallels::THDDHeader TParallels::ReadHDDHeader(const TVMFileName& AFileName)
{
    THDDHeader Header;
    TBytes Data;
    // A failed read returns the header as constructed, without an error of its own; the callers
    // judge the fields.
    if (!VM->ReadFileData(AFileName, 0, cHeaderBytes, Data))
        return Header;
    Header.SectorsPerBlock = static_cast<uint32_t>(GetUIntFromBytes(Data, cSectorsPerBlock, 4));
    Header.BlockCount = static_cast<uint32_t>(GetUIntFromBytes(Data, cBlockCount, 4));
    Header.DiskSectors = GetUIntFromBytes(Data, cDiskSectors, 8);
    // The newer form counts table entries in blocks, the older one in sectors.
    const std::string Signature = TrimText(BytesToString(teASCII, Data, 0, cSignatureLength));
    // Entry 3 of a disk with 2048-sector blocks means sector 6144 in the newer form and sector 3
    // in the older.
    Header.OffsetUnit = SameTextAscii(Signature, "WithouFreSpacExt") ? Header.SectorsPerBlock : 1;
    return Header;
}

void TParallels::GetFileInfo(const TVMFileName& AFileName, uint64_t& ASize)
try {
    const THDDHeader Header = ReadHDDHeader(AFileName);
    // The limit is tested before multiplying, since a damaged sector count could overflow 64 bits.
    // Such a disk reports size 0.
    ASize = Header.DiskSectors <= cMaxDiskSectors ? Header.DiskSectors * cSectorSize : 0;
} catch (...) {
    NoteAnalyseFailure();
}

void TParallels::ReadGrains(const TVMFileName& AFileName, PVMFile AFile)
try {
    if (AFile == nullptr)
        return;
    // Cleared before the first check, so a rejected header leaves an empty map and not the grains
    // of an earlier read.
    AFile->Grains.clear();
    const THDDHeader Header = ReadHDDHeader(AFileName);
    if (Header.SectorsPerBlock == 0 || Header.BlockCount == 0 || Header.DiskSectors == 0 ||
        Header.DiskSectors > cMaxDiskSectors)
        return;
    // Set before the block size is checked, so the disk's size is known even when an oversized
    // block prevents a map.
    AFile->SectorCount = static_cast<int64_t>(Header.DiskSectors);
    const int64_t SectorsPerBlock = Header.SectorsPerBlock;
    if (SectorsPerBlock > cMaxBlockSectors)
        return;
    // The table is read only as far as the virtual size needs it.
    const int64_t Entries =
        std::min<int64_t>(Header.BlockCount, CeilDiv(static_cast<int64_t>(Header.DiskSectors), SectorsPerBlock));
    TVMGrainMap Map(*AFile, static_cast<size_t>(Entries + 1));
    TBytes Piece;
    int64_t Remaining = Entries;
    for (int64_t P = 0; Remaining > 0 && !Map.IsFull(); ++P) {
        VM->Pump();
        const int64_t Count = std::min(Remaining, cPieceBytes / 4);
        // Grains added from earlier pieces stay in the map when a later piece cannot be read.
        if (!VM->ReadFileData(AFileName, cTableOffset + P * cPieceBytes, Count * 4, Piece))
            break;
        for (int64_t I = 0; I < Count && !Map.IsFull(); ++I) {
            const int64_t Entry = static_cast<int64_t>(GetUIntFromBytes(Piece, I * 4, 4));
            // An entry of 0 means the block has no data in the file. The table lists blocks in
            // disk order, so each entry has to be added, allocated or not, to keep the following
            // blocks in their places.
            Map.Add(Entry > 0 ? Entry * Header.OffsetUnit : cVMGrainUnallocated, SectorsPerBlock);
        }
        Remaining -= Count;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------------------------

void TParallels::ReadDiskDescriptor(const std::string& AFile, TSnapshotFiles& AFiles)
try {
    pugi::xml_document Document;
    if (!LoadVMXMLFile(AFile, Document))
        return;
    const std::string Folder = fs::path(AFile).parent_path().string();
    // Finds the record of a GUID or appends one, since Image and Shot elements describe the same
    // image separately. The reference is valid only until the next append, so it is used at once
    // and not stored.
    const auto Record = [&](const std::string& AGUID) -> TSnapshotFile& {
        for (TSnapshotFile& File : AFiles) {
            if (File.GUID == AGUID)
                return File;
        }
        AFiles.push_back({AGUID, {}, {}, {}});
        return AFiles.back();
    };
    WalkVMXMLElements(Document.document_element(), [&](const pugi::xml_node& ANode) {
        const std::string Name = ANode.name();
        if (Name == "Image") {
            const std::string GUID = CleanGUID(VMXMLChildText(ANode, "GUID"));
            const pugi::xml_node File = ANode.child("File");
            if (GUID.empty() || !File)
                return;
            // A relative path in the descriptor is resolved against the descriptor's own folder.
            Record(GUID).Path = VM->ResolveDiskPath(File.child_value(), Folder);
        } else if (Name == "Shot") {
            const std::string GUID = CleanGUID(VMXMLChildText(ANode, "GUID"));
            const pugi::xml_node Parent = ANode.child("ParentGUID");
            if (GUID.empty() || !Parent)
                return;
            // A root image whose parent GUID is all zeros ends up with an empty parent, which the
            // linking below passes over.
            Record(GUID).ParentGUID = CleanGUID(Parent.child_value());
        }
    });
    // Parents are linked after the whole walk, because a Shot may come before the Image element
    // that gives its parent's path.
    for (size_t I = 0; I < AFiles.size(); ++I) {
        for (size_t J = 0; J < AFiles.size(); ++J) {
            if (J != I && !AFiles[I].ParentGUID.empty() && AFiles[J].GUID == AFiles[I].ParentGUID)
                AFiles[I].ParentPath = AFiles[J].Path;
        }
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Picks the image a disk bundle should be opened with: the one named by TopGUID if its file
// exists, otherwise the first existing image that is no other image's parent. Gives an empty text
// when there is no descriptor or no such image.
std::string TParallels::GetTopImage(const std::string& AFolder)
try {
    const std::string Descriptor = (fs::path(AFolder) / cDiskDescriptor).string();
    std::error_code Error;
    if (AFolder.empty() || !fs::is_regular_file(Descriptor, Error))
        return {};
    TSnapshotFiles Images;
    ReadDiskDescriptor(Descriptor, Images);
    pugi::xml_document Document;
    std::string Top;
    if (LoadVMXMLFile(Descriptor, Document))
        WalkVMXMLElements(Document.document_element(), [&](const pugi::xml_node& ANode) {
            // The first TopGUID that is not empty wins; later Snapshots elements are not looked
            // at.
            if (Top.empty() && std::string(ANode.name()) == "Snapshots")
                Top = CleanGUID(VMXMLChildText(ANode, "TopGUID"));
        });
    // A record made from a Shot alone has no path, so the path is tested before the file. The
    // error code keeps the file check from throwing.
    const auto Present = [](const TSnapshotFile& AImage) {
        std::error_code Missing;
        return !AImage.Path.empty() && fs::is_regular_file(AImage.Path, Missing);
    };
    for (const TSnapshotFile& Image : Images) {
        if (!Top.empty() && Image.GUID == Top && Present(Image))
            return Image.Path;
    }
    for (const TSnapshotFile& Image : Images) {
        const bool IsParent = std::any_of(Images.begin(), Images.end(), [&](const TSnapshotFile& AOther) {
            return &AOther != &Image && AOther.ParentGUID == Image.GUID;
        });
        // An image stays a parent even when its child's file is gone. With a base and a missing
        // child nothing is returned, rather than the base with the child's changes left out.
        if (!IsParent && Present(Image))
            return Image.Path;
    }
    return {};
} catch (...) {
    return {};
}

void TParallels::ReadSnapshotList(const std::string& AFile, TSnapshots& ASnapshots)
try {
    pugi::xml_document Document;
    if (!LoadVMXMLFile(AFile, Document))
        return;
    WalkVMXMLElements(Document.document_element(), [&](const pugi::xml_node& ANode) {
        if (std::string(ANode.name()) != "SavedStateItem")
            return;
        TSnapshot Snapshot;
        Snapshot.GUID = CleanGUID(ANode.attribute("guid").value());
        // Entries without a GUID could not be matched to an image, and for a repeated GUID the
        // first entry is kept.
        if (Snapshot.GUID.empty() || std::any_of(ASnapshots.begin(), ASnapshots.end(),
                                                 [&](const TSnapshot& AOther) { return AOther.GUID == Snapshot.GUID; }))
            return;
        Snapshot.Name = VMXMLChildText(ANode, "Name");
        Snapshot.Description = VMXMLChildText(ANode, "Description");
        const pugi::xml_node Date = ANode.child("DateTime");
        // An entry without any DateTime element is kept; its date is then as constructed.
        if (Date && !FixedFormToDateTime(Date.child_value(), Snapshot.DateTime))
            return; // a date in another form drops the entry
        ASnapshots.push_back(std::move(Snapshot));
    });
} catch (...) {
    NoteAnalyseFailure();
}

TVMMountFiles TParallels::GetFiles(const std::string& APath)
{
    // Declared outside the try block, so a failure part-way still returns the entries found so
    // far.
    TVMMountFiles Result;
    try {
        const std::vector<std::string> Files = TVM::ListFiles(APath, {});
        for (const std::string& File : Files) {
            VM->AddMountFile(File, {vftHDD}, Result);
            VM->Pump();
        }
        for (const std::string& File : Files) {
            if (fs::path(File).filename() != "DiskDescriptor.xml")
                continue;
            TSnapshotFiles Images;
            ReadDiskDescriptor(File, Images);
            for (const TSnapshotFile& Image : Images) {
                for (TVMMountFile& Entry : Result) {
                    // Images of the descriptor that were not found in the folder match no entry
                    // and are dropped here; the first entry with the path takes the data.
                    if (!Image.Path.empty() && SameTextAscii(Entry.Path, Image.Path)) {
                        Entry.UUID = Image.GUID;
                        Entry.ParentPath = Image.ParentPath;
                        break;
                    }
                }
            }
        }
        for (const std::string& File : Files) {
            if (fs::path(File).filename() != "Snapshots.xml")
                continue;
            TSnapshots Snapshots;
            ReadSnapshotList(File, Snapshots);
            for (const TSnapshot& Snapshot : Snapshots) {
                for (TVMMountFile& Entry : Result) {
                    // Runs after the descriptors because UUID is the join key. ReadSnapshotList
                    // yields no empty GUID, so entries whose UUID is empty match nothing.
                    if (Entry.UUID != Snapshot.GUID)
                        continue;
                    Entry.SnapshotName = Snapshot.Name;
                    Entry.SnapshotDesc = Snapshot.Description;
                    // Without a date in the snapshot the entry keeps the one it had.
                    if (Snapshot.DateTime != 0)
                        Entry.Date = Snapshot.DateTime;
                }
            }
        }
        // Comes last because ParentPath is filled in by the descriptor pass above.
        TVM::UpdateParentFiles(Result);
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterParallelsReader(TVM& AVM)
{
    // A repeated registration keeps the existing instance and just sets the hooks again.
    if (Parallels == nullptr)
        Parallels = new TParallels;
    // The hooks look up the global at each call instead of capturing it, so after
    // FreeParallelsReader they give empty results and do not touch a deleted object.
    AVM.MachineHooks[vtParallels] = [](const std::string& APath) {
        return Parallels != nullptr ? Parallels->GetFiles(APath) : TVMMountFiles();
    };
    AVM.FormatHooks[vftHDD].GetFileInfo = [](const TVMFileName& AFileName, TVMFileType, TVMMountFile& AEntry) {
        if (Parallels != nullptr)
            Parallels->GetFileInfo(AFileName, AEntry.Size);
        return true;
    };
    AVM.FormatHooks[vftHDD].ReadGrains = [](const TVMFileName& AFileName, PVMFile AFile, TVMFileType) {
        if (Parallels != nullptr)
            Parallels->ReadGrains(AFileName, AFile);
    };
    AVM.BundleImage = [](const std::string& AFolder) {
        return Parallels != nullptr ? Parallels->GetTopImage(AFolder) : std::string();
    };
}

void FreeParallelsReader()
{
    delete Parallels;
    // Reset to null so that the hooks see the reader is gone and a later registration creates a
    // new one.
    Parallels = nullptr;
}
