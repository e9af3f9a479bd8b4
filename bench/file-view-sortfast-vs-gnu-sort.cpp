// SortFast of a group of 1,000,000 found files whose owner sorts precomputed natural keys (one
// arena of keys, an 8-byte prefix compared first), against GNU sort ordering the same names as
// versions, case folded, stable (LC_ALL=C sort -s -f -V), in the same run, alternating, best of
// three each; the ratio of the times, ours over theirs.
#include "file-view-owner.h"
#include "uFileView.h"

#include <algorithm>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr int32_t cCount = 1000000;

// The class of a character as the natural order ranks them: ".", other signs, digits, letters.
uint8_t CharacterClass(uint8_t C)
{
    if (C == '.')
        return 1;
    if (C >= '0' && C <= '9')
        return 3;
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C >= 0x80)
        return 4;
    return 2;
}

// A key whose bytes compare as the natural order compares names: folders first; every
// character as its class and its folded byte; a run of digits as its class, its length without
// leading zeros and the digits, so that a longer number sorts after a shorter one.
void AppendKey(std::string& AArena, bool AFolder, const std::string& AName)
{
    AArena.push_back(AFolder ? 0 : 1);
    for (size_t I = 0; I < AName.size();) {
        const uint8_t C = static_cast<uint8_t>(AName[I]);
        if (C >= '0' && C <= '9') {
            size_t End = I;
            while (End < AName.size() && AName[End] >= '0' && AName[End] <= '9')
                ++End;
            size_t Start = I;
            while (Start + 1 < End && AName[Start] == '0')
                ++Start;
            AArena.push_back(3);
            AArena.push_back(static_cast<char>(std::min<size_t>(End - Start, 255)));
            AArena.append(AName, Start, End - Start);
            I = End;
            continue;
        }
        AArena.push_back(static_cast<char>(CharacterClass(C)));
        AArena.push_back(static_cast<char>(C >= 'A' && C <= 'Z' ? C + 32 : C));
        ++I;
    }
}

struct TKeyRecord
{
    uint64_t Prefix;
    uint32_t Offset;
    uint32_t Length;
    int32_t Tag;
    int32_t Position;
};

void SortByKeys(const TFakeOwner& AOwner, std::vector<int32_t>& AItems)
{
    std::string Arena;
    Arena.reserve(AItems.size() * 40);
    std::vector<TKeyRecord> Records(AItems.size());
    for (size_t I = 0; I < AItems.size(); ++I) {
        const int32_t Tag = AItems[I];
        const size_t Offset = Arena.size();
        AppendKey(Arena, AOwner.Folders[static_cast<size_t>(Tag)], AOwner.Names[static_cast<size_t>(Tag)]);
        uint64_t Prefix = 0;
        for (size_t J = 0; J < 8; ++J)
            Prefix = Prefix << 8 | (Offset + J < Arena.size() ? static_cast<uint8_t>(Arena[Offset + J]) : 0);
        Records[I] = TKeyRecord{Prefix, static_cast<uint32_t>(Offset), static_cast<uint32_t>(Arena.size() - Offset),
                                Tag, static_cast<int32_t>(I)};
    }
    const char* Data = Arena.data();
    std::sort(Records.begin(), Records.end(), [Data](const TKeyRecord& A, const TKeyRecord& B) {
        if (A.Prefix != B.Prefix)
            return A.Prefix < B.Prefix;
        const int Order = std::memcmp(Data + A.Offset, Data + B.Offset, std::min(A.Length, B.Length));
        if (Order != 0)
            return Order < 0;
        if (A.Length != B.Length)
            return A.Length < B.Length;
        return A.Position < B.Position;
    });
    for (size_t I = 0; I < AItems.size(); ++I)
        AItems[I] = Records[I].Tag;
}

double RunGnuSort(const std::string& AFile)
{
    const char* Arguments[] = {"sort", "-s", "-f", "-V", AFile.c_str(), "-o", "/dev/null", nullptr};
    std::vector<char*> Environment;
    static char Locale[] = "LC_ALL=C";
    Environment.push_back(Locale);
    for (char** Variable = environ; *Variable; ++Variable)
        if (std::strncmp(*Variable, "LC_ALL=", 7) != 0)
            Environment.push_back(*Variable);
    Environment.push_back(nullptr);
    const auto Start = std::chrono::steady_clock::now();
    pid_t Child = 0;
    if (posix_spawnp(&Child, "sort", nullptr, nullptr, const_cast<char**>(Arguments), Environment.data()) != 0)
        return -1;
    int Status = 0;
    if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        return -1;
    return MillisecondsSince(Start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCRATCH-FOLDER\n", argv[0]);
        return 1;
    }
    UseOffscreenPlatform();
    QApplication Application(argc, argv);
    const TFakeOwner Owner(cCount);
    const std::string File = std::string(argv[1]) + "/names.txt";
    {
        std::ofstream Names(File);
        for (const std::string& Name : Owner.Names)
            Names << Name << '\n';
        if (!Names)
            return 1;
    }
    TFileView View;
    View.OnCompareFast = [&Owner](std::vector<int32_t>& AItems) { SortByKeys(Owner, AItems); };
    double Ours = 1e30;
    double Theirs = 1e30;
    for (int Run = 0; Run < 3; ++Run) {
        View.DeleteGroups();
        View.AddItems(Owner.Tags(cCount), 1);
        const auto Start = std::chrono::steady_clock::now();
        View.SortFast(false);
        Ours = std::min(Ours, MillisecondsSince(Start));
        const double Gnu = RunGnuSort(File);
        if (Gnu < 0) {
            std::fprintf(stderr, "file-view-sortfast-vs-gnu-sort: sort could not run\n");
            return 1;
        }
        Theirs = std::min(Theirs, Gnu);
    }
    // The keys must give the order of the program's natural comparison.
    const std::vector<int32_t>& Sorted = View.Groups()[0].Items;
    for (size_t I = 1; I < Sorted.size(); ++I)
        if (Owner.Compare(Sorted[I - 1], Sorted[I]) > 0) {
            std::fprintf(stderr, "file-view-sortfast-vs-gnu-sort: the keys disagree with the natural order at %zu\n",
                         I);
            return 1;
        }
    std::fprintf(stderr, "SortFast %.0f ms, sort -s -f -V %.0f ms\n", Ours, Theirs);
    std::printf("file-view-sortfast-vs-gnu-sort: %.2f ratio (target <= 0.8)\n", Ours / Theirs);
    return 0;
}
