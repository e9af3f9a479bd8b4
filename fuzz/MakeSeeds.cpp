// fuzz-seeds FIXTURES OUTPUT: the seed corpus of every fuzz target, OUTPUT/TARGET/NAME, made from
// the fixture images of the reader tests in FIXTURES (which the tests' setup steps made). A seed
// keeps of an image only the sectors that hold its structures: the metadata ranges of its
// manifest, or its first sectors that are not zero, and no sector of zeros; a last empty piece
// gives the file the image's size. Images that are not there are left out and named; the exit
// status is 1 only when a target gets no seed at all.
#include "FuzzSupport.h"

#include "e_uDrives.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uSaveAnalysisInfo.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

bool WriteSeed(const fs::path& AFolder, const std::string& AName, const std::vector<uint8_t>& ABytes)
{
    fs::create_directories(AFolder);
    std::ofstream Out(AFolder / AName, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(ABytes.data()), static_cast<std::streamsize>(ABytes.size()));
    return bool(Out);
}

bool WritePieces(const fs::path& AFolder, const std::string& AName, const std::vector<TFuzzPiece>& APieces)
{
    std::vector<uint8_t> Bytes;
    EncodeFuzzPieces(APieces, Bytes);
    return WriteSeed(AFolder, AName, Bytes);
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
    {"ufs", {"ufs1-le", "ufs1-be", "ufs2-le", "ufs2-be", "ufs1-be-5g", "ufs2-le-5g"}},
    {"btrfs", {"btrfs-rootdir", "btrfs-zlib", "btrfs-lzo", "btrfs-zstd", "btrfs-del"}},
    {"partitions",
     {"fat32-disk", "disk-map", "exfat-disk", "apfs-disk", "standin-disk", "partrec-disk", "vdisk-fs-disk",
      "xfs-search", "partrec-bu-disk"}},
};

// The volumes that the partition-search seeds put, without a table, at sector 2048 of a small disk.
const std::vector<std::string> cSearchVolumes = {"fat12-tree", "fat16-tree", "fat32-tree",   "exfat",  "ntfs-c512",
                                                 "ext2-1k",    "ext4-1k",    "hfs",          "xfs-v5", "apfs-tree",
                                                 "ufs1-le",    "ufs2-be",    "btrfs-rootdir"};

// Members of sets: the target, the seed's name, the member files.
struct TSetSeed
{
    const char* Target;
    const char* Name;
    std::vector<std::string> Members;
};

std::vector<TSetSeed> SetSeeds(const fs::path& AFixtures)
{
    std::vector<TSetSeed> Result;
    // Whatever members a fixture maker left beside its image, in the order of their names.
    auto Members = [&](const std::string& APrefix) {
        std::vector<std::string> Found;
        std::error_code Error;
        for (const auto& Entry : fs::directory_iterator(AFixtures, Error)) {
            const std::string Name = Entry.path().filename().string();
            if (Name.rfind(APrefix, 0) == 0 && Entry.is_regular_file() && Name.find(".manifest") == std::string::npos &&
                Name.find(".skip") == std::string::npos && Name.find(".fls") == std::string::npos)
                Found.push_back(Name);
        }
        std::sort(Found.begin(), Found.end());
        return Found;
    };
    for (const char* Level : {"r0", "r1", "r5", "r6"}) {
        const std::string Prefix = std::string("md-sets.img.") + Level + ".";
        Result.push_back({"raid", Level, Members(Prefix)});
    }
    for (const char* Profile : {"raid1", "raid5", "raid10", "raid6"}) {
        const std::string Prefix = std::string("btrfs-mkfs-") + Profile + ".img";
        Result.push_back({"btrfs", Profile, Members(Prefix)});
    }
    Result.push_back({"lvm", "lvm", Members("lvm.img")});
    Result.push_back({"raid", "xraid", Members("xraid.img")});
    return Result;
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

// Compressed streams for the decompressors: a method byte, the decoded size in KiB less one (two
// bytes), the stream.
std::vector<std::vector<uint8_t>> DecompressSeeds()
{
    std::vector<uint8_t> Text;
    const char* Words[] = {"sector ", "cluster ", "extent ", "grain ", "stripe ", "parity "};
    for (int I = 0; Text.size() < 16384; ++I)
        Text.insert(Text.end(), Words[(I * 7) % 6], Words[(I * 7) % 6] + std::strlen(Words[(I * 7) % 6]));
    Text.resize(16384);
    std::vector<std::vector<uint8_t>> Result;
    auto Seed = [&](uint8_t AMethod, const std::vector<uint8_t>& AStream) {
        std::vector<uint8_t> Bytes = {AMethod, 15, 0};
        Bytes.insert(Bytes.end(), AStream.begin(), AStream.end());
        Result.push_back(std::move(Bytes));
    };
    // LZO1X by liblzo2: bare, and in the frame of a Btrfs extent (total length, then a length
    // before each 4 KiB page's stream).
    if (lzo_init() == LZO_E_OK) {
        std::vector<uint8_t> Work(LZO1X_1_MEM_COMPRESS);
        auto Compress = [&](const uint8_t* AData, size_t ASize) {
            std::vector<uint8_t> Out(ASize + ASize / 16 + 64 + 3);
            lzo_uint Length = Out.size();
            lzo1x_1_compress(AData, ASize, Out.data(), &Length, Work.data());
            Out.resize(Length);
            return Out;
        };
        Seed(2, Compress(Text.data(), Text.size()));
        std::vector<uint8_t> Frame(4, 0);
        for (size_t Page = 0; Page < Text.size(); Page += 4096) {
            const std::vector<uint8_t> Stream = Compress(Text.data() + Page, 4096);
            for (int Shift = 0; Shift < 32; Shift += 8)
                Frame.push_back(uint8_t(Stream.size() >> Shift));
            Frame.insert(Frame.end(), Stream.begin(), Stream.end());
        }
        for (int Shift = 0; Shift < 32; Shift += 8)
            Frame[size_t(Shift / 8)] = uint8_t(Frame.size() >> Shift);
        Seed(1, Frame);
    }
    // No tool writes the others alone; each seed is the smallest stream that has both a literal
    // and a copy.
    // LZNT1: one compressed chunk (compressed flag, signature 3, 9 bytes less 3), a flag byte
    // whose bit 4 marks a copy, four literals, then the copy of 3 bytes 4 back (offset 4 - 1 in
    // the top 4 bits, length 3 - 3 in the low 12, the split at the chunk's start).
    Seed(0, {0x06, 0xB0, 0x10, 'a', 'b', 'c', 'd', 0x00, 0x30});
    // LZJB: a copy map whose bit 4 marks a copy, four literals, then a copy of 3 bytes 4 back.
    Seed(3, {0x10, 'a', 'b', 'c', 'd', 0x00, 0x04});
    // ZLE: a run of 4 literals (count 3), then 8 zeros (64 + 7).
    Seed(4, {0x03, 'a', 'b', 'c', 'd', 0x47});
    return Result;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIXTURES OUTPUT\n", argv[0]);
        return 1;
    }
    const fs::path Fixtures = argv[1];
    const fs::path Output = argv[2];
    std::map<std::string, int> Made;
    std::vector<std::string> Missing;
    for (const TFuzzTarget& Target : FuzzTargets())
        Made[Target.Name] = 0;
    auto Count = [&](const std::string& ATarget, bool AMade, const std::string& AWhat) {
        if (AMade)
            ++Made[ATarget];
        else
            Missing.push_back(ATarget + ": " + AWhat);
    };

    for (const auto& [Target, Images] : cImageSeeds) {
        for (const std::string& Name : Images) {
            std::vector<TFuzzPiece> Pieces;
            const bool Found = ImagePieces(Fixtures / (Name + ".img"), 0, Pieces);
            Count(Target, Found && WritePieces(Output / Target, Name, Pieces), Name);
        }
    }
    for (const std::string& Name : cSearchVolumes) {
        std::vector<TFuzzPiece> Pieces;
        const int64_t Limit = FindFuzzTarget("partition-search")->MaxFileBytes;
        const bool Found = ImagePieces(Fixtures / (Name + ".img"), 0, Pieces, cSearchVolumeSector, Limit);
        Count("partition-search", Found && WritePieces(Output / "partition-search", Name, Pieces), Name);
    }
    for (const TSetSeed& Set : SetSeeds(Fixtures)) {
        std::vector<TFuzzPiece> Pieces;
        bool Found = !Set.Members.empty();
        for (size_t I = 0; I < Set.Members.size() && I < 4 && Found; ++I)
            Found = ImagePieces(Fixtures / Set.Members[I], uint8_t(I), Pieces);
        Count(Set.Target, Found && WritePieces(Output / Set.Target, Set.Name, Pieces), Set.Name);
    }
    for (const TDiskSeed& Disk : cDiskSeeds) {
        std::vector<TFuzzPiece> Pieces;
        bool Found = true;
        for (size_t I = 0; I < Disk.Files.size() && Found; ++I)
            Found = ImagePieces(Fixtures / (std::string(Disk.Folder) + ".img.d") / Disk.Files[I], uint8_t(I), Pieces);
        const std::string Name = std::string(Disk.Folder) + "-" + Disk.Files.front();
        Count(Disk.Target, Found && WritePieces(Output / Disk.Target, Name, Pieces), Name);
    }
    for (const char* Name : {"fat16-tree", "ext4-1k", "ntfs-c512", "fat32-disk"}) {
        const fs::path State = Output / "state" / (std::string(Name) + ".dai.tmp");
        fs::create_directories(State.parent_path());
        bool Saved = StateSeed(Fixtures / (std::string(Name) + ".img"), State);
        if (Saved) {
            std::vector<TFuzzPiece> Pieces;
            std::ifstream Stream(State, std::ios::binary);
            TFuzzPiece Piece;
            Piece.Bytes.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
            Pieces.push_back(std::move(Piece));
            Saved = WritePieces(Output / "state", std::string(Name) + ".dai", Pieces);
        }
        std::error_code Error;
        fs::remove(State, Error);
        Count("state", Saved, Name);
    }
    int Index = 0;
    for (const std::vector<uint8_t>& Seed : DecompressSeeds())
        Count("decompress", WriteSeed(Output / "decompress", "stream-" + std::to_string(Index++), Seed), "stream");

    for (const std::string& Line : Missing)
        std::fprintf(stderr, "fuzz-seeds: no seed %s (the fixture image is not there)\n", Line.c_str());
    int Result = 0;
    for (const auto& [Target, Seeds] : Made) {
        std::printf("fuzz-seeds: %s: %d seeds\n", Target.c_str(), Seeds);
        if (Seeds == 0)
            Result = 1;
    }
    return Result;
}
