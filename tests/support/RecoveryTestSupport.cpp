// Support of the recovery tests.
#include "RecoveryTestSupport.h"

#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"

#include <algorithm>
#include <sstream>
#include <unordered_map>

namespace {

// Bounds both the recursion of Forest and the climb of FoundPath, so folders whose parent links
// form a loop cannot keep either going forever.
constexpr int32_t cMaxDepth = 64;

bool SameName(const std::string& A, const std::string& B)
{
    // The sizes are compared first because std::equal reads B for as long as A lasts. The casts
    // are needed since std::tolower is undefined for a negative char.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
           });
}

// The entries whose parent is the folder with that first cluster, in the list's order.
std::vector<int32_t> ChildrenOf(int32_t ADrive, int64_t ACluster, bool AWithDeleted)
{
    std::vector<int32_t> Result;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        const TFile& File = Files->List[I];
        // The list is shared between drives and a cluster number means something on one drive
        // alone, so both must match.
        if (File.FileInfo.aDriveNumber != ADrive || File.ParentCluster != ACluster ||
            Files->IsRootDir(static_cast<int64_t>(I)) || (File.FileInfo.blnDeleted && !AWithDeleted) ||
            File.ParentCluster == cPseudoEntryParent)
            continue;
        Result.push_back(static_cast<int32_t>(I));
    }
    return Result;
}

TRecoveryFiles Forest(int32_t ADrive, int64_t ACluster, bool AWithDeleted, int32_t ADepth)
{
    TRecoveryFiles Result;
    // FoundForest starts at depth 0, so folders are listed down to depth 64; a folder reached at
    // that depth keeps an empty Children list.
    if (ADepth > cMaxDepth)
        return Result;
    for (const int32_t Index : ChildrenOf(ADrive, ACluster, AWithDeleted)) {
        const TFile& File = Files->List[static_cast<size_t>(Index)];
        TRecoveryFile Entry = RecoveryEntry(Index);
        // A folder's first cluster is the key its children carry as ParentCluster, so the next
        // level is looked up by it and not by list index.
        if (File.FileInfo.blnFolder)
            Entry.Children = Forest(ADrive, File.FileInfo.FirstCluster, AWithDeleted, ADepth + 1);
        Result.push_back(Entry);
    }
    return Result;
}

int64_t RootCluster(int32_t ADrive)
{
    // The drive's first root entry decides; a drive without one falls back to the fixed cluster
    // number.
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->IsRootDir(static_cast<int64_t>(I)) && Files->List[I].FileInfo.aDriveNumber == ADrive)
            return Files->List[I].FileInfo.FirstCluster;
    return cRootCluster;
}

} // namespace

int32_t MountAndAnalyse(const std::filesystem::path& AImage)
{
    if (Drives->Mount(AImage.string(), false) < 0)
        return -1;
    // The scan starts at drive 0 and stops at the first known file system, so no such drive should
    // be left from an earlier mount.
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        if (Drives->List[static_cast<size_t>(I)].FileSystem != fsUnknown) {
            ContinueAnalyse = true;
            General->AnalyseSystem(I);
            ContinueAnalyse = false;
            return I;
        }
    }
    return -1;
}

TRecoveryFile RecoveryEntry(int32_t AIndex, TRecoveryFiles AChildren)
{
    TRecoveryFile Entry;
    Entry.FileNumber = AIndex;
    Entry.Deleted = Files->List[static_cast<size_t>(AIndex)].FileInfo.blnDeleted;
    Entry.Children = std::move(AChildren);
    return Entry;
}

TRecoveryFiles FoundForest(int32_t ADrive, bool AWithDeleted)
{
    return Forest(ADrive, RootCluster(ADrive), AWithDeleted, 0);
}

std::string FoundPath(int64_t AIndex)
{
    if (Files->IsWrongNumber(AIndex))
        return {};
    const TFile& File = Files->List[static_cast<size_t>(AIndex)];
    const int32_t Drive = File.FileInfo.aDriveNumber;
    const int64_t Root = RootCluster(Drive);
    std::string Result = File.FileInfo.strName;
    int64_t Parent = File.ParentCluster;
    // Climbs from the entry to the root, putting one folder name in front per round. For
    // "docs/r.bin" the result starts as "r.bin", Parent is the cluster of docs, and one round
    // gives the full path with Parent at the root.
    for (int32_t Depth = 0; Parent != Root && Depth < cMaxDepth; ++Depth) {
        bool Found = false;
        // The scan must stop once Found is set: Parent has changed by then, and going on would
        // match the next level within the same round.
        for (size_t I = 0; I < Files->List.size() && !Found; ++I) {
            const TFile& Folder = Files->List[I];
            if (Folder.FileInfo.aDriveNumber == Drive && Folder.FileInfo.blnFolder &&
                Folder.FileInfo.FirstCluster == Parent && !Files->IsRootDir(static_cast<int64_t>(I))) {
                Result = Folder.FileInfo.strName + "/" + Result;
                Parent = Folder.ParentCluster;
                Found = true;
            }
        }
        // A broken chain of parents gives an empty path, not a partial one.
        if (!Found)
            return {};
    }
    return Result;
}

int32_t FindFound(int32_t ADrive, const std::string& APath)
{
    // The first match in list order wins. Deleted entries take part too, so one listed before a
    // live entry of the same path is the one returned.
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->List[I].FileInfo.aDriveNumber == ADrive && SameName(FoundPath(static_cast<int64_t>(I)), APath))
            return static_cast<int32_t>(I);
    return -1;
}

std::map<std::string, std::string> Sha256Below(const std::filesystem::path& AFolder)
{
    std::map<std::string, std::string> Result;
    std::string Output;
    const std::string Folder = AFolder.string();
    // The NUL separators keep names with spaces whole, and -r stops sha256sum from running without
    // arguments, when it would hash its standard input. A failing command gives an empty map.
    if (RunCommand("cd '" + Folder + "' && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum",
                   &Output) != 0)
        return Result;
    std::istringstream Lines(Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        // A sum line is 64 hex digits, two separator characters and the path from position 66, so
        // a line with a path has at least 67 characters. "./docs/r.bin" is stored as "docs/r.bin".
        if (Line.size() < 67)
            continue;
        std::string Path = Line.substr(66);
        if (Path.rfind("./", 0) == 0)
            Path = Path.substr(2);
        Result[Path] = Line.substr(0, 64);
    }
    return Result;
}
