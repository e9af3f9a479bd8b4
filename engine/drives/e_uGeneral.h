// Sector access: the one path through which every sector of every drive is read, routed by the
// drive's kind to the X-RAID, Storage Spaces, LVM, RAID and virtual-disk layers or down to a
// disk, volume or image file; the engineer tools' sector write; NTFS (LZNT1) decompression.
#pragma once

#include "e_uTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A run of sectors in the numbering of the read that names it.
struct TSectorRange
{
    int64_t StartingSector = 0;
    int64_t SectorCount = 0;
    bool operator==(const TSectorRange&) const = default;
};

// What one read could not deliver. Unreadable holds, in ascending order and merged where they
// touch, the runs of sectors that were left as zeros in the caller's buffer: sectors the device
// refused, sectors past the end of the device or file, and the whole request when the read
// failed. It is empty after a read that delivered everything it was asked for. Every
// ReadSectors form and every layer's ReadSectors takes one as an optional last argument, so
// that a layer can rebuild what a member could not give (from parity, for instance) and report
// only what stayed unread; the runs are in the numbering of that call.
struct TReadStatus
{
    std::vector<TSectorRange> Unreadable;

    void Clear() { Unreadable.clear(); }
    // Adds a run after the last one (a run that touches or overlaps the last one extends it).
    void AddUnreadable(int64_t AStartingSector, int64_t ASectorCount);
    int64_t UnreadableCount() const;
};

// Collects, on the thread that opens it and while it lives, what every outermost sector read
// (one that no other sector read on this thread is serving) left unread, with the key of the
// drive it read: the recovery writer opens one around each piece of a file it writes and so
// learns which sectors of the file's drive came back as zeros. Scopes nest; each sees all.
class TReadErrorScope
{
public:
    struct TEntry
    {
        std::string Drive;
        TSectorRange Range;
    };

    TReadErrorScope();
    ~TReadErrorScope();
    TReadErrorScope(const TReadErrorScope&) = delete;
    TReadErrorScope& operator=(const TReadErrorScope&) = delete;

    const std::vector<TEntry>& Entries() const { return FEntries; }
    int64_t UnreadableCount() const;

private:
    friend class TGeneral;
    std::vector<TEntry> FEntries;
};

// Test hooks of the device layer, never set by the program. OnOpen sees the path of every
// device or file the read opens; OnRead sees every positioned read before it is made (path,
// byte offset, byte count) and, by answering False, makes it fail as a failing disk's read
// fails. Set them before reads start; they are called from the reading threads.
struct TDeviceHooks
{
    std::function<void(const std::string& APath)> OnOpen;
    std::function<bool(const std::string& APath, int64_t AOffset, int64_t ALength)> OnRead;
};

struct TDeviceCache;
struct TDeviceCacheDeleter
{
    void operator()(TDeviceCache* ACache) const;
};

class TGeneral
{
public:
    TGeneral();
    ~TGeneral();
    TGeneral(const TGeneral&) = delete;
    TGeneral& operator=(const TGeneral&) = delete;

    // Reads SectorCount sectors of the drive from StartingSector, in the numbering of the device
    // or layer that serves it (callers add the drive's FirstSector), into Buffer, which holds
    // SectorCount x the drive's sector size. CheckSystem False reads the drive's own sectors
    // without the array and volume-manager layers. Answers the bytes read, 0 or less on failure;
    // wherever nothing was read the buffer holds zeros.
    int32_t ReadSectors(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        bool CheckSystem, TReadStatus* AStatus = nullptr);
    // The device read: the disk (decimal key below four characters), volume (other key below four
    // characters) or file (longer key) that Drive names, read-only. Answers the bytes read, 0 on
    // failure; at most 1 GiB per call. A failing request is retried in halves down to single
    // sectors, so that one bad sector costs only itself; unread sectors are zeros in Buffer.
    int32_t ReadSectors(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, void* Buffer,
                        int32_t BytesPerSector, TReadStatus* AStatus = nullptr);
    // Writes SectorCount x BytesPerSector bytes at StartingSector; the bytes written, 0 on
    // failure. For the engineer tools only; a block device is opened exclusively, so a mounted
    // one is refused.
    int32_t WriteSectors(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, const void* Buffer,
                         int32_t BytesPerSector);
    // Close every cached read handle (the write handle) and forget its key.
    void CloseReadSectorInfo();
    void CloseWriteSectorInfo();

    // Expands ASize bytes of LZNT1 data (NTFS compression) at AMemory into at most AUnitSize
    // bytes, the size the caller knows the data expands to (an NTFS compression unit). Answers
    // the expanded bytes and sets ASize to their count; answers an empty block and leaves ASize
    // alone when the data is malformed or truncated, when a chunk does not fit in AUnitSize, or
    // when it expands to nothing. Chunks after a full AUnitSize are the slack of the unit's last
    // cluster and are ignored.
    TBytes DecompressMemory(const uint8_t* AMemory, uint32_t& ASize, uint32_t AUnitSize);

    void SetDeviceHooks(TDeviceHooks AHooks);

private:
    static TDeviceCache* CreateDeviceCache();
    // Hands what an outermost read left unread to the scopes open on this thread.
    static void Publish(bool AOutermost, const std::string& ADrive, const TReadStatus& AStatus);
    int32_t ReadDevice(const std::string& Drive, int64_t StartingSector, int64_t SectorCount, uint8_t* Buffer,
                       int32_t BytesPerSector, TReadStatus& AStatus);
    int32_t ReadDrive(PDriveInfo DriveInfo, int64_t StartingSector, int64_t SectorCount, uint8_t* Buffer,
                      bool CheckSystem, TReadStatus& AStatus);

    // The drive whose last read failed and the first sector of that read (guarded: the preview
    // reads on its own thread).
    std::mutex FLastReadLock;
    PDriveInfo FLastReadDriveError = nullptr;
    int64_t FLastReadSector = 0;
    // The platform's open handles, one per key, and the write handle.
    std::unique_ptr<TDeviceCache, TDeviceCacheDeleter> FDevices;
    TDeviceHooks FHooks;
};

extern TGeneral* General;

// The engine's singletons, created in start-up order and freed in reverse.
void CreateEngine();
void FreeEngine();
