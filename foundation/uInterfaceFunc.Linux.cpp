// Interface helpers that read the system: which folders the program may offer as folders of the
// computer, from the mount table.
#include "uInterfaceFunc.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

// File systems that hold no user folders: kernel interfaces and automounters.
const std::set<std::string> cPseudoFileSystems = {
    "autofs",     "binfmt_misc", "bpf",       "cgroup",    "cgroup2", "configfs", "debugfs", "devpts",
    "devtmpfs",   "efivarfs",    "fusectl",   "hugetlbfs", "mqueue",  "nsfs",     "proc",    "pstore",
    "rpc_pipefs", "securityfs",  "selinuxfs", "sysfs",     "tracefs", "nfsd",     "usbfs"};

// File systems on another computer.
const std::set<std::string> cRemoteFileSystems = {
    "nfs",       "nfs4",        "cifs",           "smb3",        "smbfs",      "ncpfs",
    "9p",        "afs",         "ceph",           "coda",        "fuse.sshfs", "fuse.glusterfs",
    "fuse.s3fs", "fuse.rclone", "fuse.curlftpfs", "fuse.davfs2", "davfs",      "fuse.gvfsd-fuse"};

// Optical discs.
const std::set<std::string> cOpticalFileSystems = {"iso9660", "udf"};

// Mount paths escape blanks, tabs, line breaks and backslashes as three octal digits.
std::string UnescapeMountPath(const std::string& AText)
{
    std::string Result;
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] == '\\' && I + 3 < AText.size()) {
            const std::string Digits = AText.substr(I + 1, 3);
            if (Digits.size() == 3 &&
                std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '7'; })) {
                Result += static_cast<char>(std::strtol(Digits.c_str(), nullptr, 8));
                I += 3;
                continue;
            }
        }
        Result += AText[I];
    }
    return Result;
}

bool HasOption(const std::string& AOptions, const std::string& AOption)
{
    std::stringstream Stream(AOptions);
    std::string Option;
    while (std::getline(Stream, Option, ','))
        if (Option == AOption)
            return true;
    return false;
}

// True when APath is AFolder or lies inside it.
bool IsInside(const std::string& APath, const std::string& AFolder)
{
    if (AFolder == "/")
        return !APath.empty() && APath[0] == '/';
    return APath == AFolder || (APath.size() > AFolder.size() && APath.compare(0, AFolder.size(), AFolder) == 0 &&
                                APath[AFolder.size()] == '/');
}

} // namespace

std::vector<TMountPoint> ParseMountInfo(const std::string& AText)
{
    std::vector<TMountPoint> Result;
    try {
        std::stringstream Lines(AText);
        std::string Line;
        while (std::getline(Lines, Line)) {
            // id parent major:minor root mount-point options [optional fields] - type source super-options
            std::stringstream Fields(Line);
            std::vector<std::string> Parts;
            std::string Field;
            while (Fields >> Field)
                Parts.push_back(Field);
            const auto Separator = std::find(Parts.begin(), Parts.end(), "-");
            if (Parts.size() < 6 || Separator == Parts.end() || Separator - Parts.begin() < 6 ||
                Parts.end() - Separator < 2)
                continue;
            TMountPoint Mount;
            Mount.MountPath = UnescapeMountPath(Parts[4]);
            Mount.FileSystem = *(Separator + 1);
            const std::string SuperOptions = Parts.end() - Separator >= 4 ? *(Separator + 3) : std::string();
            Mount.ReadOnly = HasOption(Parts[5], "ro") || HasOption(SuperOptions, "ro");
            Result.push_back(Mount);
        }
    } catch (...) {
    }
    return Result;
}

bool IsUsableFolderOnMounts(const std::string& ARealPath, const std::vector<TMountPoint>& AMounts)
{
    if (ARealPath.empty() || ARealPath[0] != '/')
        return false;
    // The mount that holds the folder: the deepest mount path above it; of mounts stacked on one
    // path the last one listed is the one seen.
    const TMountPoint* Holder = nullptr;
    for (const TMountPoint& Mount : AMounts)
        if (IsInside(ARealPath, Mount.MountPath) && (!Holder || Mount.MountPath.size() >= Holder->MountPath.size()))
            Holder = &Mount;
    if (!Holder)
        return false;
    if (Holder->MountPath == ARealPath)
        return false;
    if (cPseudoFileSystems.count(Holder->FileSystem) || cRemoteFileSystems.count(Holder->FileSystem) ||
        cOpticalFileSystems.count(Holder->FileSystem))
        return false;
    return !Holder->ReadOnly;
}

bool IsUsableFolder(const std::string& APath)
{
    try {
        if (APath.empty())
            return false;
        char Resolved[PATH_MAX];
        if (realpath(APath.c_str(), Resolved) == nullptr)
            return false;
        struct stat Status;
        if (stat(Resolved, &Status) != 0 || !S_ISDIR(Status.st_mode))
            return false;
        std::ifstream File("/proc/self/mountinfo");
        if (!File)
            return false;
        std::stringstream Text;
        Text << File.rdbuf();
        return IsUsableFolderOnMounts(Resolved, ParseMountInfo(Text.str()));
    } catch (...) {
        return false;
    }
}
