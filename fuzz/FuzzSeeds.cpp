// The seeds cut from the fixture images: see FuzzSeeds.h.
#include "FuzzSeeds.h"
#include "e_uEngine.h"

#include "FuzzSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uSaveAnalysisInfo.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr int64_t cSector = 512;
// The bytes of one image that a seed keeps at most, and of one metadata range.
constexpr int64_t cSeedBudget = 1048576;
constexpr int64_t cRangeBudget = 65536;
// The first and last bytes of an image that are always looked at, and how far its first sectors
// that are not zeros are looked for.
constexpr int64_t cHeadBytes = 65536;
constexpr int64_t cTailBytes = 131072;
constexpr int64_t cScanBytes = 16 * 1048576;
// Where the partition-search seeds put their volume.
constexpr int64_t cSearchVolumeSector = 2048;

struct TRange
{
    int64_t Start;
    int64_t End;
};

std::vector<uint8_t> ReadRange(std::ifstream& AFile, int64_t AStart, int64_t ALength)
{
    std::vector<uint8_t> Result(static_cast<size_t>(ALength));
    AFile.clear();
    AFile.seekg(AStart);
    AFile.read(reinterpret_cast<char*>(Result.data()), ALength);
    Result.resize(static_cast<size_t>(std::max<std::streamsize>(0, AFile.gcount())));
    return Result;
}

// The metadata ranges of an image's manifest, in order and clipped to cRangeBudget each.
std::vector<TRange> ManifestRanges(const fs::path& AImage)
{
    std::vector<TRange> Result;
    std::ifstream Manifest(AImage.string() + ".manifest");
    std::string Line;
    while (std::getline(Manifest, Line)) {
        if (Line.rfind("# metadata\t", 0) != 0)
            continue;
        std::istringstream Fields(Line.substr(11));
        int64_t Start = 0, End = 0;
        if (Fields >> Start >> End && End > Start)
            Result.push_back({Start / cSector * cSector, std::min(End, Start + cRangeBudget)});
    }
    std::sort(Result.begin(), Result.end(), [](const TRange& A, const TRange& B) { return A.Start < B.Start; });
    return Result;
}

// The sectors of ARange of the image that are not all zeros go into ASectors (sector number to
// bytes), as long as ABudget lasts.
void AddNonZero(std::ifstream& AImage, TRange ARange, std::map<int64_t, std::vector<uint8_t>>& ASectors,
                int64_t& ABudget)
{
    const std::vector<uint8_t> Bytes = ReadRange(AImage, ARange.Start, ARange.End - ARange.Start);
    for (size_t At = 0; At < Bytes.size() && ABudget > 0; At += cSector) {
        const size_t Length = std::min<size_t>(cSector, Bytes.size() - At);
        const auto First = Bytes.begin() + long(At);
        if (std::all_of(First, First + long(Length), [](uint8_t AByte) { return AByte == 0; }))
            continue;
        const int64_t Sector = (ARange.Start + int64_t(At)) / cSector;
        if (ASectors.emplace(Sector, std::vector<uint8_t>(First, First + long(Length))).second)
            ABudget -= int64_t(Length);
    }
}

// The pieces of one image as file AFile, moved by ASectorShift sectors and cut at ALimit bytes of
// the new file (0: not cut): its first sectors (boot sectors, partition tables, headers), its
// last ones (backup tables, footers, RAID metadata at a disk's end), the metadata ranges of its
// manifest, then the first sectors that are not zeros, as far as the budget goes. False when the
// image is not there.
bool ImagePieces(const fs::path& AImage, uint8_t AFile, std::vector<TFuzzPiece>& APieces, int64_t ASectorShift = 0,
                 int64_t ALimit = 0)
{
    std::error_code Error;
    const int64_t Size = static_cast<int64_t>(fs::file_size(AImage, Error));
    if (Error || Size <= 0)
        return false;
    std::ifstream Image(AImage, std::ios::binary);
    if (!Image)
        return false;
    const int64_t End = ALimit > 0 ? std::min(Size, ALimit - ASectorShift * cSector) : Size;
    std::vector<TRange> Ranges = {{0, std::min(End, cHeadBytes)},
                                  {std::max<int64_t>(0, (End - cTailBytes) / cSector * cSector), End}};
    for (const TRange& Range : ManifestRanges(AImage))
        Ranges.push_back({Range.Start, std::min(Range.End, End)});
    Ranges.push_back({0, std::min(End, cScanBytes)});
    std::map<int64_t, std::vector<uint8_t>> Sectors;
    int64_t Budget = cSeedBudget;
    for (const TRange& Range : Ranges) {
        if (Range.End > Range.Start)
            AddNonZero(Image, Range, Sectors, Budget);
    }
    // Sectors in a row become one piece.
    for (auto& [Sector, Bytes] : Sectors) {
        const int64_t Moved = Sector + ASectorShift;
        if (Moved < 0 || Moved > int64_t(UINT32_MAX))
            continue;
        TFuzzPiece* Last = APieces.empty() || APieces.back().File != AFile ? nullptr : &APieces.back();
        if (Last != nullptr && int64_t(Last->Sector) + int64_t(Last->Bytes.size()) / cSector == Moved &&
            Last->Bytes.size() % cSector == 0)
            Last->Bytes.insert(Last->Bytes.end(), Bytes.begin(), Bytes.end());
        else
            APieces.push_back({AFile, uint32_t(Moved), std::move(Bytes)});
    }
    // The file is as long as the image (the target cuts it at its own limit).
    const int64_t LastSector = (End + cSector - 1) / cSector + ASectorShift;
    APieces.push_back({AFile, uint32_t(std::min<int64_t>(LastSector, UINT32_MAX)), {}});
    return true;
}

std::vector<uint8_t> Encoded(const std::vector<TFuzzPiece>& APieces)
{
    std::vector<uint8_t> Bytes;
    EncodeFuzzPieces(APieces, Bytes);
    return Bytes;
}

// ---- The seeds of each kind

// The fixture images of each target whose files are one image each.
const std::map<std::string, std::vector<std::string>> cImageSeeds = {
    {"fat", {"fat12-tree", "fat16-tree", "fat32-tree", "fat12-lfn", "fat16-frag", "fat32-mend", "fat16"}},
    {"exfat", {"exfat", "exfat-128k", "exfat-contig-folder", "exfat-vdl", "exfat-offsets"}},
    {"ntfs", {"ntfs", "ntfs-c512", "ntfs-logfile", "ntfs-logfile-c512"}},
    {"ext",
     {"ext2-1k", "ext3-1k", "ext4-4k", "ext4-1k", "ext4-noflex", "ext4-inline", "ext4-htree", "ext4-deleted",
      "ext4-journal"}},
    {"xfs", {"xfs-v5", "xfs-v4", "xfs-cycle", "xfs-mount", "xfs-log"}},
    {"hfs", {"hfs", "hfs512", "hfs-frag", "hfs-drop", "hfs-journal"}},
    {"apfs", {"apfs-tree", "apfs-versions", "apfs-orphan", "apfs-torn", "apfs"}},
    {"refs", {"refs-v3", "refs-v3-64k", "refs-v1"}},
    {"ufs", {"ufs1-le", "ufs1-be", "ufs2-le", "ufs2-be", "ufs1-be-5g", "ufs2-le-5g"}},
    {"reiserfs", {"reiserfs-36", "reiserfs-35"}},
    {"btrfs", {"btrfs-rootdir", "btrfs-zlib", "btrfs-lzo", "btrfs-zstd", "btrfs-del"}},
    {"partitions",
     {"fat32-disk", "disk-map", "exfat-disk", "apfs-disk", "standin-disk", "partrec-disk", "vdisk-fs-disk",
      "xfs-search", "partrec-bu-disk"}},
};

// The volumes that the partition-search seeds put, without a table, at sector 2048 of a small disk.
const std::vector<std::string> cSearchVolumes = {"fat12-tree", "fat16-tree", "fat32-tree",   "exfat",  "ntfs-c512",
                                                 "ext2-1k",    "ext4-1k",    "hfs",          "xfs-v5", "apfs-tree",
                                                 "ufs1-le",    "ufs2-be",    "btrfs-rootdir"};

// Members of sets: the target, the seed's name, the fixture, and the prefix of the member files
// its maker left beside the image (taken in the order of their names).
struct TSetSeed
{
    const char* Target;
    const char* Name;
    const char* Fixture;
    const char* Prefix;
};

const std::vector<TSetSeed> cSetSeeds = {
    {"raid", "r0", "md-sets", "md-sets.img.r0."},
    {"raid", "r1", "md-sets", "md-sets.img.r1."},
    {"raid", "r5", "md-sets", "md-sets.img.r5."},
    {"raid", "r6", "md-sets", "md-sets.img.r6."},
    {"raid", "xraid", "xraid", "xraid.img"},
    {"raid", "ddf", "raid-metadata", "raid-metadata.img.ddf."},
    {"raid", "imsm", "raid-metadata", "raid-metadata.img.imsm."},
    {"raid", "ldm", "raid-metadata", "raid-metadata.img.ldm."},
    {"raid", "adaptec", "raid-vendors-a", "raid-vendors-a.img.adaptec."},
    {"raid", "hp", "raid-vendors-a", "raid-vendors-a.img.hp."},
    {"raid", "promise", "raid-vendors-a", "raid-vendors-a.img.promise."},
    {"raid", "3ware", "raid-vendors-a", "raid-vendors-a.img.3ware."},
    {"raid", "areca", "raid-vendors-b", "raid-vendors-b.img.areca."},
    {"raid", "dawicontrol", "raid-vendors-b", "raid-vendors-b.img.dawicontrol."},
    {"raid", "apple", "raid-vendors-b", "raid-vendors-b.img.apple."},
    {"raid", "vinum", "raid-vendors-b", "raid-vendors-b.img.vinum."},
    {"btrfs", "raid1", "btrfs-mkfs-raid1", "btrfs-mkfs-raid1.img"},
    {"btrfs", "raid5", "btrfs-mkfs-raid5", "btrfs-mkfs-raid5.img"},
    {"btrfs", "raid10", "btrfs-mkfs-raid10", "btrfs-mkfs-raid10.img"},
    {"btrfs", "raid6", "btrfs-mkfs-raid6", "btrfs-mkfs-raid6.img"},
    {"lvm", "lvm", "lvm", "lvm.img"},
    {"wss", "simple", "wss", "wss.img.simple."},
    {"wss", "mirror3", "wss", "wss.img.mirror3."},
    {"wss", "parity", "wss", "wss.img.parity."},
};

// The member files of the set in the order of their names: the file named by the prefix and those
// whose names go on with a number (IMAGE.1, IMAGE.r5.0), not what a maker left beside them
// (manifests, the tools' dumps and listings, skip reasons, the stamps of make-once.sh, the files
// of a failed maker).
std::vector<std::string> SetMembers(const fs::path& AFixtures, const std::string& APrefix)
{
    std::vector<std::string> Found;
    std::error_code Error;
    for (const auto& Entry : fs::directory_iterator(AFixtures, Error)) {
        const std::string Name = Entry.path().filename().string();
        if (Name.rfind(APrefix, 0) != 0 || !Entry.is_regular_file())
            continue;
        std::string Rest = Name.substr(APrefix.size());
        if (!Rest.empty() && Rest.front() == '.')
            Rest.erase(0, 1);
        if (Name == APrefix || (!Rest.empty() && std::all_of(Rest.begin(), Rest.end(),
                                                             [](char AChar) { return AChar >= '0' && AChar <= '9'; })))
            Found.push_back(Name);
    }
    std::sort(Found.begin(), Found.end());
    return Found;
}

// The virtual disks: the target, the fixture's folder, the files in the target's order.
struct TDiskSeed
{
    const char* Target;
    const char* Folder;
    std::vector<std::string> Files;
};

const std::vector<TDiskSeed> cDiskSeeds = {
    {"vmdk", "vdisk-fs-vmdk", {"disk.vmdk"}},
    {"vmdk", "vdisk-fs-vmdk", {"bare.vmdk"}},
    {"vmdk", "vdisk-fs-vmdk-stream", {"disk.vmdk"}},
    {"vmdk", "vdisk-fs-chain-vmdk", {"child.vmdk", "base.vmdk"}},
    {"vdi", "vdisk-fs-vdi", {"disk.vdi"}},
    {"vdi", "vdisk-fs-vdi", {"bare.vdi"}},
    {"vhd", "vdisk-fs-vhd", {"disk.vhd"}},
    {"vhd", "vdisk-fs-vhd", {"bare.vhd"}},
    {"vhdx", "vdisk-fs-vhdx", {"disk.vhdx"}},
    {"vhdx", "vdisk-fs-vhdx", {"bare.vhdx"}},
    {"hdd", "vdisk-fs-hdd", {"disk.hdd"}},
    {"hdd", "vdisk-fs-hdd", {"bare.hdd"}},
    {"qcow", "vdisk-fs-qcow", {"disk.qcow"}},
    {"qcow", "vdisk-fs-qcow", {"bare.qcow"}},
    {"qcow2", "vdisk-fs-qcow2", {"disk.qcow2"}},
    {"qcow2", "vdisk-fs-qcow2", {"bare.qcow2"}},
    {"qcow2", "vdisk-fs-chain-qcow2", {"child.qcow2", "base.qcow2"}},
};

// The images whose analysis-state files are the loader's seeds.
const char* const cStateImages[] = {"fat16-tree", "ext4-1k", "ntfs-c512", "fat32-disk"};

// An analysis-state file of each image: the image mounted, every volume analysed, the state
// saved.
bool StateSeed(const fs::path& AImage, const fs::path& AOutput)
{
    FreeEngine();
    ResetGlobals();
    CreateEngine();
    const int32_t Mounted = Drives->Mount(AImage.string(), false);
    if (Mounted < 0)
        return false;
    std::vector<int32_t> Volumes{Mounted};
    if (Drives->IsPhysical(Mounted))
        Volumes = Drives->List[static_cast<size_t>(Mounted)].Volumes;
    for (const int32_t Volume : Volumes) {
        ContinueAnalyse = true;
        General->AnalyseSystem(Volume);
    }
    const bool Saved = SaveAnalysisInfo->Save(AOutput.string(), false);
    FreeEngine();
    return Saved;
}

} // namespace

std::vector<TFuzzSeed> FixtureSeeds(const fs::path& AFixtures, std::vector<TFuzzSeed>& AMissing)
{
    std::vector<TFuzzSeed> Result;
    auto Keep = [&](TFuzzSeed ASeed, bool AFound) {
        if (AFound) {
            Result.push_back(std::move(ASeed));
        } else {
            ASeed.Bytes.clear();
            AMissing.push_back(std::move(ASeed));
        }
    };
    for (const auto& [Target, Images] : cImageSeeds) {
        for (const std::string& Name : Images) {
            std::vector<TFuzzPiece> Pieces;
            const bool Found = ImagePieces(AFixtures / (Name + ".img"), 0, Pieces);
            Keep({Target, Name, Name, Encoded(Pieces)}, Found);
        }
    }
    const int64_t SearchLimit = FindFuzzTarget("partition-search")->MaxFileBytes;
    for (const std::string& Name : cSearchVolumes) {
        std::vector<TFuzzPiece> Pieces;
        const bool Found = ImagePieces(AFixtures / (Name + ".img"), 0, Pieces, cSearchVolumeSector, SearchLimit);
        Keep({"partition-search", Name, Name, Encoded(Pieces)}, Found);
    }
    for (const TSetSeed& Set : cSetSeeds) {
        const std::vector<std::string> Members = SetMembers(AFixtures, Set.Prefix);
        std::vector<TFuzzPiece> Pieces;
        bool Found = !Members.empty();
        for (size_t I = 0; I < Members.size() && I < 4 && Found; ++I)
            Found = ImagePieces(AFixtures / Members[I], uint8_t(I), Pieces);
        Keep({Set.Target, Set.Name, Set.Fixture, Encoded(Pieces)}, Found);
    }
    for (const TDiskSeed& Disk : cDiskSeeds) {
        std::vector<TFuzzPiece> Pieces;
        bool Found = true;
        for (size_t I = 0; I < Disk.Files.size() && Found; ++I)
            Found = ImagePieces(AFixtures / (std::string(Disk.Folder) + ".img.d") / Disk.Files[I], uint8_t(I), Pieces);
        Keep({Disk.Target, std::string(Disk.Folder) + "-" + Disk.Files.front(), Disk.Folder, Encoded(Pieces)}, Found);
    }
    for (const char* Name : cStateImages) {
        // The state file is written beside nothing of the fixtures: into the targets' own folder.
        const fs::path State = fs::path(FuzzFolder()) / (std::string(Name) + ".dai.tmp");
        bool Saved = StateSeed(AFixtures / (std::string(Name) + ".img"), State);
        std::vector<TFuzzPiece> Pieces;
        if (Saved) {
            std::ifstream Stream(State, std::ios::binary);
            TFuzzPiece Piece;
            Piece.Bytes.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
            Saved = !Piece.Bytes.empty();
            Pieces.push_back(std::move(Piece));
        }
        std::error_code Error;
        fs::remove(State, Error);
        Keep({"state", std::string(Name) + ".dai", Name, Encoded(Pieces)}, Saved);
    }
    return Result;
}
