// A made-up machine for the drive enumeration: sysfs, /dev, the mount table and the udev database
// in a temporary folder, the drive list's system paths pointed at them; its device nodes are
// image files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct TFakePartition
{
    std::string Name;
    int32_t Number;
    int64_t Start;
    int64_t Size;
    // The partition's node is a copy of its bytes (a volume the system knows), or none.
    bool Node;
};

class TFakeMachine
{
public:
    // Points the engine's drive list (which must exist) at the new tree.
    TFakeMachine();
    ~TFakeMachine();
    TFakeMachine(const TFakeMachine&) = delete;
    TFakeMachine& operator=(const TFakeMachine&) = delete;

    std::string Image(const std::string& AName) const { return (FRoot / "images" / AName).string(); }
    std::string Node(const std::string& AName) const { return (FRoot / "dev" / AName).string(); }
    const std::filesystem::path& Root() const { return FRoot; }

    // A disk whose node is the image; sizes in 512-byte units as sysfs counts them.
    void AddDisk(const std::string& AName, const std::string& AImage, const std::string& ASerial, bool ARemovable,
                 const std::vector<TFakePartition>& APartitions, const std::string& AModel = {});
    // A volume on no single disk (md, dm) whose node is the image.
    void AddMultiDiskVolume(const std::string& AName, const std::string& AImage);
    void RemoveDevice(const std::string& AName);
    void Mount(const std::string& ADevice, const std::string& AMountPoint);

private:
    std::filesystem::path FRoot;
    int32_t FNextMinor = 0;
};
