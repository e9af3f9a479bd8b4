/*
 * Builds a small sysfs tree out of plain text files and lets the engine's drive list read it
 * instead of the real system. The constructor must run first, since it makes the folders that the
 * other methods write into. Disks and volumes then get attribute files and a node, with device
 * numbers drawn from one shared counter. Mounting reads such a number back to write a mount table
 * line, so a device has to be added before it is mounted.
 */
#include "FakeMachine.h"

#include "TestSupport.h"
#include "e_uDrives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

// Replaces the whole file and ends it with a newline, as sysfs attributes end.
void Write(const std::filesystem::path& APath, const std::string& AText)
{
    std::ofstream(APath) << AText << "\n";
}

} // namespace

TFakeMachine::TFakeMachine()
{
    // In the system's temporary folder, not the build tree: the unprivileged runs must reach
    // it wherever the clone lies (a home folder of mode 0700, say).
    std::string Template = (std::filesystem::temp_directory_path() / "velmora-machine-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the string's own writable buffer.
    if (mkdtemp(Template.data()) != nullptr)
        FRoot = Template;
    // mkdtemp creates the folder with mode 0700, which would shut out another user.
    chmod(FRoot.c_str(), 0755);
    for (const char* Folder : {"sys/block", "dev", "udev", "images"})
        std::filesystem::create_directories(FRoot / Folder);
    std::ofstream(FRoot / "mountinfo");
    Drives->SystemPaths = {(FRoot / "sys").string(), (FRoot / "dev").string(), (FRoot / "mountinfo").string(),
                           (FRoot / "udev").string()};
}

TFakeMachine::~TFakeMachine()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code Error;
    std::filesystem::remove_all(FRoot, Error);
}

void TFakeMachine::AddDisk(const std::string& AName, const std::string& AImage, const std::string& ASerial,
                           bool ARemovable, const std::vector<TFakePartition>& APartitions, const std::string& AModel)
{
    const std::filesystem::path Folder = FRoot / "sys/block" / AName;
    std::filesystem::create_directories(Folder / "queue");
    std::filesystem::create_directories(Folder / "device");
    // Whole 512-byte units; a 1 MiB image gives 2048.
    const int64_t Units = static_cast<int64_t>(std::filesystem::file_size(AImage)) / 512;
    Write(Folder / "size", std::to_string(Units));
    Write(Folder / "removable", ARemovable ? "1" : "0");
    Write(Folder / "queue/logical_block_size", "512");
    Write(Folder / "dev", "8:" + std::to_string(FNextMinor));
    // Partitions continue from the raised counter: a first disk is 8:0, its two partitions 8:16
    // and 8:17, and the next disk 8:18.
    FNextMinor += 16;
    if (!ASerial.empty())
        Write(Folder / "device/serial", ASerial);
    if (!AModel.empty())
        Write(Folder / "device/model", AModel + "    ");
    // The link stores AImage as given, so a relative path would be resolved from the dev folder.
    std::filesystem::create_symlink(AImage, Node(AName));
    for (const TFakePartition& Partition : APartitions) {
        const std::filesystem::path PartitionFolder = Folder / Partition.Name;
        std::filesystem::create_directories(PartitionFolder);
        Write(PartitionFolder / "partition", std::to_string(Partition.Number));
        Write(PartitionFolder / "start", std::to_string(Partition.Start));
        Write(PartitionFolder / "size", std::to_string(Partition.Size));
        Write(PartitionFolder / "dev", "8:" + std::to_string(FNextMinor++));
        if (Partition.Node) {
            // skip and count are in 512-byte blocks: Start 2048 skips the first 1 MiB. The copy is
            // separate, so later writes to the image do not reach it.
            EXPECT_EQ(RunCommand("dd if='" + AImage + "' of='" + Node(Partition.Name) +
                                 "' bs=512 skip=" + std::to_string(Partition.Start) +
                                 " count=" + std::to_string(Partition.Size) + " status=none"),
                      0);
        }
    }
}

void TFakeMachine::AddMultiDiskVolume(const std::string& AName, const std::string& AImage)
{
    const std::filesystem::path Folder = FRoot / "sys/block" / AName;
    std::filesystem::create_directories(Folder / "queue");
    Write(Folder / "size", std::to_string(std::filesystem::file_size(AImage) / 512));
    Write(Folder / "dev", "9:" + std::to_string(FNextMinor++));
    std::filesystem::create_symlink(AImage, Node(AName));
}

void TFakeMachine::RemoveDevice(const std::string& AName)
{
    // Takes the folders of the disk's partitions along.
    std::filesystem::remove_all(FRoot / "sys/block" / AName);
    // Removes the link itself, not the image behind it.
    std::filesystem::remove(Node(AName));
}

void TFakeMachine::Mount(const std::string& ADevice, const std::string& AMountPoint)
{
    std::ifstream In(FRoot / "sys/block" / ADevice / "dev");
    std::string Device;
    if (!std::getline(In, Device)) {
        // A partition has no folder directly under sys/block, so look for it inside each disk's
        // folder.
        for (const auto& Disk : std::filesystem::directory_iterator(FRoot / "sys/block")) {
            std::ifstream Part(Disk.path() / ADevice / "dev");
            if (std::getline(Part, Device))
                break;
        }
    }
    std::ofstream(FRoot / "mountinfo", std::ios::app)
        << "30 1 " << Device << " / " << AMountPoint << " rw,relatime - vfat /dev/" << ADevice << " rw\n";
}
