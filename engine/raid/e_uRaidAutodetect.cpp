// RAID metadata detection: the driver, the shared reader pieces, the Linux md reader and the
// vendor table.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLVM.h"
#include "uFunctions.h"
#include "uPartitionsInfo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

// Finds RAID arrays from the metadata they leave on disk and turns them into entries of the drive
// list. The constructor fills a table of readers, and DetectRaids runs them one by one, collecting
// layouts in a TRaidsInfo; Autodetect then adds each layout as a drive and marks it so that
// ClearDrives can find it again. The Linux md reader first gathers superblocks from all disks,
// then joins them by UUID into one layout per array. ConnectRaidAutodetect hangs the detector into
// the drive list and needs Drives to exist, while this pointer is tested at each hook call and may
// be set later.
TRaidAutodetect* RaidAutodetect = nullptr;

namespace {

// ---- Linux md (linux/raid/md_p.h)

constexpr uint64_t cMdMagic = 0xA92B4EFC;
constexpr int64_t cMdMagicOffset = 0;
constexpr int64_t cMdMajorVersion = 4;

// Version 0.90 (mdp_superblock_s): 4096 bytes in the last 64 KiB-aligned block of the device.
constexpr int64_t cMd090Bytes = 4096;
// The 0.90 UUID is split: its first word is here and the other three lie together from offset 52,
// so it is read word by word instead of through IdentifierText.
constexpr int64_t cMd090SetUUID0 = 20;
constexpr int64_t cMd090Level = 28;
// Counted in KiB, unlike the sector counts of version 1; AddLinuxSuperblock multiplies it by 1024.
constexpr int64_t cMd090Size = 32;
constexpr int64_t cMd090RaidDisks = 40;
constexpr int64_t cMd090SetUUID1 = 52;
constexpr int64_t cMd090SetUUID2 = 56;
constexpr int64_t cMd090SetUUID3 = 60;
// events_lo and events_hi: the header orders them by the host's byte order, so the pair is one
// 64-bit value in the superblock's own byte order.
constexpr int64_t cMd090Events = 156;
constexpr int64_t cMd090Layout = 256;
// Already in bytes, where the version 1 chunk field counts 512-byte sectors.
constexpr int64_t cMd090ChunkSize = 260;
// this_disk: number at 3968 is the slot in the disks table; raid_disk is the member's role.
constexpr int64_t cMd090ThisDiskRaidDisk = 3980;
constexpr int64_t cMd090ThisDiskState = 3984;
constexpr uint64_t cMd090DiskFaulty = 1u << 0;
constexpr uint64_t cMd090DiskSync = 1u << 2;
constexpr uint64_t cMd090MaxDisks = 27;

// Version 1 (mdp_superblock_1): sector counts in 512-byte units.
constexpr int64_t cMd1HeaderBytes = 256;
// Sixteen contiguous bytes, so IdentifierText can read them in one go.
constexpr int64_t cMd1SetUUID = 16;
constexpr int64_t cMd1SetName = 32;
constexpr int32_t cMd1SetNameBytes = 32;
constexpr int64_t cMd1Level = 72;
constexpr int64_t cMd1Layout = 76;
constexpr int64_t cMd1Size = 80;
constexpr int64_t cMd1ChunkSize = 88;
constexpr int64_t cMd1RaidDisks = 92;
constexpr int64_t cMd1DataOffset = 128;
constexpr int64_t cMd1DataSize = 136;
// An index into the role table at cMd1DevRoles, not the role itself.
constexpr int64_t cMd1DevNumber = 160;
constexpr int64_t cMd1Events = 200;
constexpr int64_t cMd1MaxDev = 220;
// The table follows the 256-byte header directly with two bytes per device, so device 3 has its
// role at offset 262.
constexpr int64_t cMd1DevRoles = 256;
// Roles from 0xFF00 up are no member: spare 0xFFFF, faulty 0xFFFE, journal 0xFFFD.
constexpr uint64_t cMd1RoleMax = 0xFF00;
// The role table of a 4 KiB superblock holds (4096 - 256) / 2 entries.
constexpr uint64_t cMd1MaxDisks = 1920;
constexpr int64_t cMd1Unit = 512;

// The windows: the start (1.1 at 0, 1.2 at 4 KiB) and the last 128 KiB (0.90, 1.0).
constexpr int64_t cMdStartWindowBytes = 4096;
constexpr int64_t cMdVersion12Offset = 4096;
// The 0.90 superblock starts between 64 and 128 KiB before the end of the device, so a window of
// this size holds it whatever the device size is.
constexpr int64_t cMdEndWindowBytes = 131072;
// Bounds the raw field before scaling: in version 1 units 2^21 sectors are 2^30 bytes, which still
// fits the int32_t block size.
constexpr uint64_t cMdMaxChunkField = uint64_t(1) << 21;

// md levels and the layouts of its raid5 personality (drivers/md/raid5.h).
constexpr int32_t cMdLinear = -1;
// Near count 2 in the low byte, far count 1 in the next.
constexpr uint64_t cMdRaid10Near2 = 0x102;
constexpr uint64_t cMdRaid10Far2 = 0x201;
// The offset flag 0x10000 on top of far count 2 and near count 1.
constexpr uint64_t cMdRaid10Offset2 = 0x10201;

// ---- The vendor table

const std::vector<int32_t> cSizesA{16384, 32768, 65536, 131072, 262144, 524288, 1048576};
const std::vector<int32_t> cSizesB{16384, 32768, 65536, 131072, 262144};
const std::vector<int32_t> cSizesC{4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576};
// The sizes offered for the makers that FillVendors fills through its Family helper.
const std::vector<int32_t> cSizesF{8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576};

// Indexed by the numeric value of TRaidManufacturer, so the order here must follow the enum. The
// empty first entry is the name for value 0.
const char* const cVendorNames[] = {"",
                                    "3Ware",
                                    "Adaptec",
                                    "Apple",
                                    "Areca",
                                    "Dawicontrol",
                                    "DDF",
                                    "Dell",
                                    "Fujitsu",
                                    "HP",
                                    "IBM",
                                    "Intel",
                                    "Linux",
                                    "LSI Logic",
                                    "NEC",
                                    "NVidia",
                                    "Oracle",
                                    "Panasonic",
                                    "Promise Technology",
                                    "Silicon Image",
                                    "Unraid OS",
                                    "VIA",
                                    "GEOM Vinum",
                                    "VMware",
                                    "Microsoft",
                                    "ZFS"};
// Fails the build when the enum grows up to a new rmZFS value without a name being added. It
// compares the count, so the order still has to be kept by hand.
static_assert(sizeof(cVendorNames) / sizeof(cVendorNames[0]) == size_t(rmZFS) + 1);

// Both superblock versions get their UUID text from here, which lets arrays and members be matched
// by comparing strings.
std::string FormatIdentifier(const uint32_t (&AWords)[4])
{
    // Four groups of eight hex digits, three dashes and the terminator take 36 bytes.
    char Text[40];
    std::snprintf(Text, sizeof(Text), "%08" PRIx32 "-%08" PRIx32 "-%08" PRIx32 "-%08" PRIx32, AWords[0], AWords[1],
                  AWords[2], AWords[3]);
    return Text;
}

// The lower bound matters: 0 would pass the bit test. A field of 1024 gives 1024 & 1023 = 0 and is
// accepted, while 1536 & 1535 = 1024 is refused.
bool IsPowerOfTwoChunk(uint64_t AField)
{
    return AField >= 1 && AField <= cMdMaxChunkField && (AField & (AField - 1)) == 0;
}

// The md level and layout as a level and block order of the engine. Layouts that the engine has
// no order for leave the order (or, for raid10, the level) open for the user to complete.
void MapLinuxLevel(int32_t ALevel, uint64_t ALayout, int32_t ADisks, TRaidAutodetect::TLinuxRaid& ARaid)
{
    // Reset first, so that an unknown level leaves the type at rtAuto and an unknown layout leaves
    // the order at rboNone instead of values from an earlier call.
    ARaid.RaidType = rtAuto;
    ARaid.BlockOrder = rboNone;
    ARaid.ParityQAbsoluteDiskNumbers = false;
    switch (ALevel) {
    case 0:
        ARaid.RaidType = rt0;
        break;
    case 1:
        ARaid.RaidType = rt1;
        break;
    case 4:
        // md's raid4 keeps parity on the last member whatever the layout says.
        ARaid.RaidType = rt4;
        ARaid.BlockOrder = rboRightParity;
        break;
    case 5:
        ARaid.RaidType = rt5;
        switch (ALayout) {
        case 0:
            ARaid.BlockOrder = rboLeftAsynchronous;
            break;
        case 1:
            ARaid.BlockOrder = rboRightAsynchronous;
            break;
        case 2:
            ARaid.BlockOrder = rboLeftSynchronous;
            break;
        case 3:
            ARaid.BlockOrder = rboRightSynchronous;
            break;
        case 4:
            // Layouts 4 and 5 of raid5 do not rotate parity: it stays on the first or the last
            // member. The engine has that as level 4, so the type set above is replaced.
            ARaid.RaidType = rt4;
            ARaid.BlockOrder = rboLeftParity;
            break;
        case 5:
            ARaid.RaidType = rt4;
            ARaid.BlockOrder = rboRightParity;
            break;
        // The level is known even when the layout is not, so rt5 stays and just the order is left
        // open.
        default:
            break;
        }
        break;
    case 6:
        ARaid.RaidType = rt6;
        switch (ALayout) {
        case 0:
            ARaid.BlockOrder = rboLeftAsynchronousP_Q;
            break;
        case 1:
            ARaid.BlockOrder = rboRightAsynchronous;
            break;
        case 2:
            ARaid.BlockOrder = rboLeftSynchronousP_Q;
            break;
        case 3:
            ARaid.BlockOrder = rboRightSynchronous;
            break;
        // The DDF layouts (ddf-zero-restart, ddf-N-restart, ddf-N-continue) weigh every column
        // of a row in Q by its own number.
        case 8:
            // The same block order as layout 1; what differs is how Q is computed, which the flag
            // below carries. Without it the data would map correctly but rebuilding from Q would
            // not.
            ARaid.BlockOrder = rboRightAsynchronous;
            ARaid.ParityQAbsoluteDiskNumbers = true;
            break;
        case 9:
            ARaid.BlockOrder = rboLeftAsynchronous;
            ARaid.ParityQAbsoluteDiskNumbers = true;
            break;
        case 10:
            ARaid.BlockOrder = rboLeftSynchronousQP;
            ARaid.ParityQAbsoluteDiskNumbers = true;
            break;
        case 16:
            // Layouts 16 to 19 rotate P as raid5 layouts 0 to 3 do over all members but the last,
            // which holds Q throughout.
            ARaid.BlockOrder = rboLeftAsynchronous_QRight;
            break;
        case 17:
            ARaid.BlockOrder = rboRightAsynchronous_QRight;
            break;
        case 18:
            ARaid.BlockOrder = rboLeftSynchronous_QRight;
            break;
        case 19:
            ARaid.BlockOrder = rboRightSynchronous_QRight;
            break;
        case 20:
            // Nothing rotates here: P stays on the first member and Q on the last.
            ARaid.BlockOrder = rboPLeft_QRight;
            break;
        default:
            break;
        }
        break;
    case 10:
        // Near copies in bits 0-7, far copies in bits 8-15, the offset flag in bit 16; two copies
        // are all the engine maps.
        if (ALayout == cMdRaid10Near2) {
            // Two near copies on four members are two plain mirror pairs, which is ordinary RAID
            // 10 and needs no block order. With another count, such as 3 or 6, the copies are
            // described as rt1e with the near order.
            ARaid.RaidType = ADisks == 4 ? rt10 : rt1e;
            ARaid.BlockOrder = ADisks == 4 ? rboNone : rboNear;
        } else if (ALayout == cMdRaid10Far2) {
            ARaid.RaidType = rt1e;
            ARaid.BlockOrder = rboFar;
        } else if (ALayout == cMdRaid10Offset2) {
            ARaid.RaidType = rt1e;
            ARaid.BlockOrder = rboInterleaved;
        }
        break;
    case cMdLinear:
        ARaid.RaidType = rtJbod;
        break;
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The detector
// ---------------------------------------------------------------------------------------------

TRaidAutodetect::TRaidAutodetect()
{
    // The readers are member functions bound through this, so the table belongs to this one
    // object. Each slot index is also the place of the reader in the running order of DetectRaids.
    Readers[rsDetect3Ware] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return Detect3Ware(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectAdaptec] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectAdaptec(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectApple] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectApple(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectAreca] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectAreca(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectDawicontrol] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectDawicontrol(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectDDFPhysical] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectDDFPhysical(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectHP] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectHP(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectIntel] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectIntel(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectLinux] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectLinux(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectVinum] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectVinum(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectPromise] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectPromise(ADrives, ARaidsInfo, ADriveNumber);
    };
    Readers[rsDetectWindows] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectWindows(ADrives, ARaidsInfo, ADriveNumber);
    };
    // This reader has to keep the last slot: DetectRaids loops over the slots before the last one
    // and then runs rsDetectDDF by name.
    Readers[rsDetectDDF] = [this](TDrives& ADrives, TRaidsInfo& ARaidsInfo, int32_t ADriveNumber) {
        return DetectDDF(ADrives, ARaidsInfo, ADriveNumber);
    };
    // Also switches on the recording of engineer items for the first scan.
    Clear();
}

TRaidAutodetect::~TRaidAutodetect()
{
    FEngineerItems.clear();
}

// Brings the detector back to the state before a first scan. The reader table is left alone, and
// since recording is switched on again, the next full scan fills the engineer items anew.
void TRaidAutodetect::Clear()
{
    FEngineerItems.clear();
    FAutodetectedVendors = {};
    FFillEngineerInfo = true;
}

// Runs the readers over one drive, or over all when DriveNumber is -1, and returns whether a
// reader reported an array. With StopAtFirst the readers after the first success are skipped,
// which is enough for a yes-or-no question.
bool TRaidAutodetect::DetectRaids(TDrives& ADrives, TRaidsInfo& RaidsInfo, bool StopAtFirst, int32_t DriveNumber)
{
    bool Result = false;
    // A reader that fails costs its own arrays only: the readers after it still look.
    const auto Run = [&](const TMetadataReader& AReader) {
        try {
            // An empty slot is passed over; calling an empty std::function would throw and be
            // noted as a failed analysis.
            if (AReader && AReader(ADrives, RaidsInfo, DriveNumber))
                Result = true;
        } catch (...) {
            NoteAnalyseFailure();
        }
    };
    try {
        // The caller's list is emptied before the readers append to it, so results of an earlier
        // scan do not mix in.
        RaidsInfo.clear();
        // Copied: a reader may change the table.
        const std::array<TMetadataReader, cReaderCount> Table = Readers;
        // Stops one short of the table's end, because the last slot is run separately below.
        for (size_t I = 0; I < cReaderCount - 1; ++I) {
            if (StopAtFirst && Result)
                break;
            Run(Table[I]);
        }
        // The scan for DDF sections at the end of the drives comes last; it passes over the drives
        // that the arrays found so far use, so an array elsewhere does not hide it.
        if (!(StopAtFirst && Result))
            Run(Table[rsDetectDDF]);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // After a full scan the engineer items are complete. Turning recording off keeps a repeated
    // scan from appending the same items again; Clear turns it back on.
    if (!StopAtFirst)
        FFillEngineerInfo = false;
    return Result;
}

// Scans all drives and adds what was found to the list. The layouts are gathered completely before
// the first AddRaid, so the readers do not run over a list that this loop is extending.
void TRaidAutodetect::Autodetect(TDrives& Sender, bool AddToTreeView)
try {
    TRaidsInfo Found;
    DetectRaids(Sender, Found, false, -1);
    for (const TRaidInfo& Info : Found) {
        FAutodetectedVendors.Include(Info.Manufacturer);
        // This local hides the global engine pointer of the same name, which is why the engine is
        // written ::Raid from here on.
        TRaidFound Raid;
        Raid.Info = Info;
        // Member drives are looked up just for a layout without open fields; an incomplete one is
        // still added, with no drives filled in here.
        if (::Raid != nullptr && !::Raid->HasUndetectedFields(Raid.Info))
            Raid.Drives = ::Raid->FindDrives(Raid.Info, true);
        const int32_t Number = ::Raid != nullptr ? ::Raid->AddRaid(Raid, Sender, AddToTreeView) : -1;
        // A number below zero means that nothing was added, including the case where there is no
        // engine, so there is no entry to mark.
        if (Number >= 0 && !Sender.IsWrongNumber(Number)) {
            // Held for the marking of one entry, after AddRaid has returned, and released before
            // the next array is handled.
            TEngineWriteLock Lock;
            // ClearDrives picks its drives by this mark; without it the array would outlive a
            // clearing of the autodetected drives.
            Sender.List[static_cast<size_t>(Number)].ReceivedType = rtAutodetected;
        }
    }
} catch (...) {
    // The arrays added so far stay.
    NoteAnalyseFailure();
}

// Removes the drives that carry the rtAutodetected mark. The indexes are collected first and
// deleted in one call, because deleting inside the loop would change the list being counted
// through.
void TRaidAutodetect::ClearDrives()
try {
    if (Drives == nullptr)
        return;
    std::vector<int32_t> Numbers;
    for (int32_t I = 0; I < Drives->Count(); ++I) {
        if (Drives->List[static_cast<size_t>(I)].ReceivedType == rtAutodetected)
            Numbers.push_back(I);
    }
    if (!Numbers.empty())
        Drives->Delete(Numbers);
} catch (...) {
}

// Tells whether a reader recognises metadata on at least one of the given drives. It looks in the
// global drive list, asks drive by drive and stops at the first hit; a failure counts as no.
bool TRaidAutodetect::DisksHaveServiceInfo(const std::vector<int32_t>& ADriveNumbers)
try {
    if (Drives == nullptr)
        return false;
    for (int32_t Number : ADriveNumbers) {
        // The layouts themselves are not wanted here, so they go into a list that is dropped after
        // each drive.
        TRaidsInfo Scratch;
        if (DetectRaids(*Drives, Scratch, true, Number))
            return true;
    }
    return false;
} catch (...) {
    return false;
}

// Registers an array found outside the DetectRaids table. The vendor is noted in any case, the
// engineer item just while recording is on, as in AppendLayout.
void TRaidAutodetect::AddAutodetected(const TRaidFound& ARaidFound, const TEngineerItem& AEngineerItem)
try {
    FAutodetectedVendors.Include(ARaidFound.Info.Manufacturer);
    if (FFillEngineerInfo)
        FEngineerItems.push_back(AEngineerItem);
} catch (...) {
}

// ---------------------------------------------------------------------------------------------
// What the readers share
// ---------------------------------------------------------------------------------------------

std::vector<int32_t> TRaidAutodetect::DrivesToExamine(TDrives& ADrives, int32_t ADriveNumber, bool AOrParentless,
                                                      bool ASkipArrays) const
{
    std::vector<int32_t> Result;
    try {
        // A drive named by number is taken even if it is not physical; it is dropped for a wrong
        // number, or for being an array when ASkipArrays asks for that.
        if (ADriveNumber != -1) {
            if (!ADrives.IsWrongNumber(ADriveNumber) && !(ASkipArrays && ADrives.IsRaid(ADriveNumber)))
                Result.push_back(ADriveNumber);
            return Result;
        }
        for (int32_t I = 0; I < ADrives.Count(); ++I) {
            // AOrParentless widens the choice to drives without a physical parent, which
            // IsPhysical alone would leave out.
            const bool Passes = ADrives.IsPhysical(I) || (AOrParentless && ADrives.GetParentPhysicalDrives(I).empty());
            if (Passes && !(ASkipArrays && ADrives.IsRaid(I)))
                Result.push_back(I);
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// Pairs each physical disk record, which carries the partitions, with its number in the drive
// list, which the reading functions need. One requested drive gives at most one entry, and an
// empty result means there is nothing to read.
std::vector<TRaidAutodetect::TPhysicalDisk> TRaidAutodetect::PhysicalDisksToExamine(TDrives& ADrives,
                                                                                    int32_t ADriveNumber) const
{
    std::vector<TPhysicalDisk> Result;
    try {
        if (ADriveNumber < 0) {
            for (const TPhysicalDrive& Disk : ADrives.FPhysicalDrives) {
                for (int32_t I = 0; I < ADrives.Count(); ++I) {
                    // The two lists are joined by their Drive value. The first match ends the
                    // search, so a disk is not examined twice; a disk without a list entry is left
                    // out.
                    if (ADrives.IsPhysical(I) && ADrives.List[static_cast<size_t>(I)].Drive == Disk.Drive) {
                        Result.push_back({I, Disk});
                        break;
                    }
                }
            }
            return Result;
        }
        TPhysicalDisk Disk{ADriveNumber, {}};
        // The number has to be checked before List is indexed, so the order of these conditions
        // matters.
        if (!ADrives.IsWrongNumber(ADriveNumber) && PartitionsInfo != nullptr &&
            PartitionsInfo->GetPhysicalDrive(&ADrives.List[static_cast<size_t>(ADriveNumber)], Disk.Disk))
            Result.push_back(std::move(Disk));
    } catch (...) {
        NoteAnalyseFailure();
    }
    return Result;
}

// Reads ACount sectors, counted from the start of the given drive, into ABuffer. True means that
// the buffer has its full length, not that every sector could be read, so callers have to test the
// content, for instance for a magic number.
bool TRaidAutodetect::ReadWindow(TDrives& ADrives, int32_t ADriveNumber, int64_t ASector, int64_t ACount,
                                 TBytes& ABuffer, bool ACheckSystem) const
try {
    if (General == nullptr || ADrives.IsWrongNumber(ADriveNumber) || ASector < 0 || ACount <= 0)
        return false;
    TDriveInfo& Drive = ADrives.List[static_cast<size_t>(ADriveNumber)];
    const int64_t B = ADrives.GetBytesPerSector(&Drive);
    int64_t Bytes = 0;
    int64_t First = 0;
    // Sector and count can come from on-disk metadata, so both the byte length and the absolute
    // sector are checked for overflow. With 512-byte sectors a count of 9 gives 4608 bytes.
    if (B <= 0 || __builtin_mul_overflow(ACount, B, &Bytes) ||
        __builtin_add_overflow(Drive.FirstSector, ASector, &First))
        return false;
    // One pass of zeros: what the read does not give stays zero.
    ABuffer.clear();
    if (!SetBytesLength(ABuffer, Bytes))
        return false;
    General->ReadSectors(&Drive, First, ACount, ABuffer.data(), ACheckSystem);
    ProcessMessages(false);
    return true;
} catch (...) {
    return false;
}

// Reads four consecutive 32-bit words in the given byte order, so the text depends on that order:
// the bytes 01 02 03 04 become 04030201 when read little-endian.
std::string TRaidAutodetect::IdentifierText(const TBytes& ABuffer, int64_t AOffset, TByteOrder AByteOrder)
{
    uint32_t Words[4];
    for (int64_t I = 0; I < 4; ++I)
        Words[I] = static_cast<uint32_t>(GetUIntFromBytes(ABuffer, AOffset + 4 * I, 4, AByteOrder));
    return FormatIdentifier(Words);
}

// The common way for a reader to hand over a result. The layout is appended every time; the
// engineer item, which adds how the raw metadata described the array, is kept just while recording
// is on.
void TRaidAutodetect::AppendLayout(TRaidsInfo& RaidsInfo, const TRaidInfo& ARaidInfo,
                                   const std::string& AReceivedFunction, TByteOrder AByteOrder,
                                   const std::string& AVersion, const std::string& AOndiskRaidType,
                                   int32_t AOndiskBlockOrder)
{
    RaidsInfo.push_back(ARaidInfo);
    if (!FFillEngineerInfo)
        return;
    TEngineerItem Item;
    Item.ReceivedFunction = AReceivedFunction;
    Item.ByteOrder = AByteOrder;
    Item.Version = AVersion;
    Item.OndiskRaidType = AOndiskRaidType;
    Item.OndiskBlockOrder = AOndiskBlockOrder;
    Item.RaidInfo = ARaidInfo;
    FEngineerItems.push_back(std::move(Item));
}

// Clears a layout through the engine before setting the basic fields, so nothing from an earlier
// use remains. Without an engine it returns false and leaves the layout untouched.
bool TRaidAutodetect::NewLayout(TRaidInfo& ALayout, TRaidManufacturer AManufacturer, TRaidType ARaidType,
                                TRaidBlockOrder ABlockOrder, int32_t ABlockSize, int32_t ADisksInGroup)
{
    if (::Raid == nullptr)
        return false;
    ::Raid->ClearInfo(ALayout);
    ALayout.Manufacturer = AManufacturer;
    ALayout.RaidType = ARaidType;
    ALayout.BlockOrder = ABlockOrder;
    ALayout.BlockSize = ABlockSize;
    ALayout.DisksInGroup = ADisksInGroup;
    return true;
}

// Checks a block size taken from metadata: 65536 is returned as it is, while 1000 (no power of
// two) and 256 (below the smallest) give 0. The upper limit of 2 MiB keeps the cast to int32_t in
// range.
int32_t TRaidAutodetect::MetadataBlockSize(uint64_t ABytes)
{
    constexpr uint64_t cSmallest = 512;
    constexpr uint64_t cLargest = uint64_t(1) << 21;
    return ABytes >= cSmallest && ABytes <= cLargest && IsPowerOfTwo(ABytes) ? static_cast<int32_t>(ABytes) : 0;
}

// Turns a count of units into bytes, such as 2048 sectors of 512 into 1048576. A product that does
// not fit also gives 0, so a caller cannot tell it from a count of zero.
int64_t TRaidAutodetect::MetadataBytes(uint64_t ACount, int64_t AUnit)
{
    int64_t Result = 0;
    // The count is tested before the cast, since a value above INT64_MAX would turn negative.
    if (ACount > uint64_t(INT64_MAX) || AUnit < 0 ||
        __builtin_mul_overflow(static_cast<int64_t>(ACount), AUnit, &Result))
        return 0;
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Linux md
// ---------------------------------------------------------------------------------------------

void TRaidAutodetect::AddLinuxSuperblock(TLinuxInfo& AInfo, const TBytes& ABuffer, int64_t AStart,
                                         TByteOrder AByteOrder, int32_t ADriveNumber, int64_t AAreaStartByte,
                                         int64_t ASuperblockByte) const
{
    // Offsets in the constants count from the superblock, not from the window, hence AStart in
    // every access.
    const auto Field = [&](int64_t AOffset, int64_t AWidth) {
        return GetUIntFromBytes(ABuffer, AStart + AOffset, AWidth, AByteOrder);
    };
    TLinuxRaid Array;
    TLinuxDisk Member;
    Array.ByteOrder = AByteOrder;
    Array.MajorVersion = static_cast<int32_t>(Field(cMdMajorVersion, 4));
    const bool Version090 = Array.MajorVersion == 0;
    // For version 1 just the fixed header has to fit; the role entry behind it gets its own check
    // further down.
    const int64_t Bytes = Version090 ? cMd090Bytes : cMd1HeaderBytes;
    // A superblock that the window cuts is not read.
    if (AStart < 0 || AStart > static_cast<int64_t>(ABuffer.size()) - Bytes)
        return;

    uint64_t RaidDisks = 0;
    uint64_t Layout = 0;
    uint64_t Chunk = 0;
    uint64_t Size = 0;
    uint64_t Position = 0;
    if (Version090) {
        const uint32_t Words[4] = {
            static_cast<uint32_t>(Field(cMd090SetUUID0, 4)), static_cast<uint32_t>(Field(cMd090SetUUID1, 4)),
            static_cast<uint32_t>(Field(cMd090SetUUID2, 4)), static_cast<uint32_t>(Field(cMd090SetUUID3, 4))};
        Array.UUID = FormatIdentifier(Words);
        Array.OndiskRaidType = static_cast<int32_t>(static_cast<uint32_t>(Field(cMd090Level, 4)));
        Size = Field(cMd090Size, 4);
        RaidDisks = Field(cMd090RaidDisks, 4);
        Layout = Field(cMd090Layout, 4);
        Chunk = Field(cMd090ChunkSize, 4);
        Array.Events = Field(cMd090Events, 8);
        // A count of zero is treated as one member. The clamp keeps the cast defined before the
        // limit of 27 is applied to the raw value.
        Array.TotalDisks = RaidDisks == 0 ? 1 : static_cast<int32_t>(std::min<uint64_t>(RaidDisks, INT32_MAX));
        if (RaidDisks > cMd090MaxDisks)
            return;
        // The member's role is this_disk.raid_disk; a faulty disk or a spare (not in sync) holds
        // no member's data.
        const uint64_t State = Field(cMd090ThisDiskState, 4);
        Position = Field(cMd090ThisDiskRaidDisk, 4);
        if ((State & cMd090DiskFaulty) != 0 || (State & cMd090DiskSync) == 0)
            return;
    } else {
        Array.UUID = IdentifierText(ABuffer, AStart + cMd1SetUUID, AByteOrder);
        Array.Name = BytesToString(teUTF8, ABuffer, static_cast<int32_t>(AStart + cMd1SetName), cMd1SetNameBytes);
        Array.OndiskRaidType = static_cast<int32_t>(static_cast<uint32_t>(Field(cMd1Level, 4)));
        Layout = Field(cMd1Layout, 4);
        Size = Field(cMd1Size, 8);
        Chunk = Field(cMd1ChunkSize, 4);
        RaidDisks = Field(cMd1RaidDisks, 4);
        Array.Events = Field(cMd1Events, 8);
        const uint64_t MaxDev = Field(cMd1MaxDev, 4);
        // Both tests below use the corrected count, so zero members pass as one, and a count
        // beyond the device table is refused.
        const uint64_t Counted = RaidDisks == 0 ? 1 : RaidDisks;
        if (Counted > cMd1MaxDisks || Counted > MaxDev)
            return;
        Array.TotalDisks = static_cast<int32_t>(Counted);
        // The role is dev_roles[dev_number]; a device number beyond the table is a spare. When
        // the table entry lies past the window, the device number stands for the role.
        const uint64_t DevNumber = Field(cMd1DevNumber, 4);
        if (DevNumber >= MaxDev)
            return;
        Position = DevNumber;
        const int64_t RoleOffset = AStart + cMd1DevRoles + 2 * static_cast<int64_t>(DevNumber);
        // For version 1.2 on 512-byte sectors the window ends 512 bytes after the superblock
        // starts, which leaves room for 128 roles behind the header. Devices from number 128 on
        // fall back to the device number.
        if (RoleOffset + 2 <= static_cast<int64_t>(ABuffer.size())) {
            const uint64_t Role = GetUIntFromBytes(ABuffer, RoleOffset, 2, AByteOrder);
            if (Role >= cMd1RoleMax)
                return;
            Position = Role;
        }
    }
    // md's assembly makes a role beyond the array's members a spare.
    if (Position >= static_cast<uint64_t>(Array.TotalDisks))
        return;
    // Kept for the engineer item alone. The mapping below gets the whole value, because raid10
    // uses the bits above: 0x201 would shrink to 1 here.
    Array.OndiskBlockOrder = static_cast<int32_t>(Layout & 0xFF);
    MapLinuxLevel(Array.OndiskRaidType, Layout, Array.TotalDisks, Array);

    // A usable version 1 chunk of 128 sectors becomes 65536 bytes, while a 0.90 chunk is taken as
    // bytes. An unusable one gives -1 for levels that have block sizes; for the others the raw
    // number is kept if it fits.
    if (IsPowerOfTwoChunk(Chunk))
        Array.BlockSize = static_cast<int32_t>(Version090 ? Chunk : Chunk * cMd1Unit);
    else if (::Raid != nullptr && ::Raid->HasBlockSizes(Array.RaidType))
        Array.BlockSize = -1;
    else if (Version090 ? Chunk <= uint64_t(INT32_MAX) : Chunk <= uint64_t(INT32_MAX) / cMd1Unit)
        Array.BlockSize = static_cast<int32_t>(Version090 ? Chunk : Chunk * cMd1Unit);
    // The same field read the other way round, kept for the LVM2 probe in ConvertLinuxRaid.
    Array.BlockSizeBigEndian = static_cast<int32_t>(static_cast<uint32_t>(
        GetUIntFromBytes(ABuffer, AStart + (Version090 ? cMd090ChunkSize : cMd1ChunkSize), 4, boBigEndian)));
    // MapLinuxLevel yields rt10 for four members, so such a group has two disks; in the other
    // levels the whole array is one group.
    Array.DisksInGroup = Array.RaidType == rt10 ? Array.TotalDisks / 2 : Array.TotalDisks;

    Member.DriveNumber = ADriveNumber;
    Member.RaidUUID = Array.UUID;
    Member.Pos = static_cast<int32_t>(Position);
    Member.Events = Array.Events;
    // These levels have no redundancy that would force a common member size, so the size comes
    // from the individual member and not from the array-wide field.
    const bool WholeMember = Array.RaidType == rt0 || Array.RaidType == rtJbod;
    if (Version090) {
        Member.Offset = AAreaStartByte;
        // The field has 32 bits, so the product cannot overflow; 1000 becomes 1024000 bytes.
        Member.Size = static_cast<int64_t>(Size) * 1024;
        // Striped and linear members hold data up to their superblock, as md counts them.
        if (WholeMember || Member.Size <= 0)
            Member.Size = ASuperblockByte;
    } else {
        const uint64_t DataOffset = Field(cMd1DataOffset, 8);
        const uint64_t DataSize = Field(cMd1DataSize, 8);
        // The largest sector count whose byte value still fits a signed 64-bit number.
        const uint64_t Limit = uint64_t(INT64_MAX) / cMd1Unit;
        // The member's offset counts from the start of the drive: a data offset of 2048 sectors
        // lies 1 MiB after the start of the area. Values that overflow drop the superblock before
        // anything is recorded.
        if (DataOffset > Limit || Size > Limit || DataSize > Limit ||
            __builtin_add_overflow(AAreaStartByte, static_cast<int64_t>(DataOffset) * cMd1Unit, &Member.Offset))
            return;
        Member.Size = static_cast<int64_t>(Size) * cMd1Unit;
        if (WholeMember || Member.Size <= 0)
            Member.Size = static_cast<int64_t>(DataSize) * cMd1Unit;
    }

    // The superblock with the most events describes the array; the first of equals stays.
    const auto Known = std::find_if(AInfo.Raids.begin(), AInfo.Raids.end(),
                                    [&Array](const TLinuxRaid& ARaid) { return ARaid.UUID == Array.UUID; });
    // This point is reached just by superblocks of active members, so an array known through
    // spares or faulty disks alone does not appear.
    if (Known == AInfo.Raids.end())
        AInfo.Raids.push_back(Array);
    else if (Array.Events > Known->Events)
        *Known = Array;
    // All six fields have to agree. The same superblock reached through a partition and through
    // the whole disk usually differs in its offset, so both stay and ConvertLinuxRaid chooses
    // between them by their order.
    const bool Repeated = std::any_of(AInfo.Disks.begin(), AInfo.Disks.end(), [&Member](const TLinuxDisk& ADisk) {
        return ADisk.DriveNumber == Member.DriveNumber && ADisk.Offset == Member.Offset && ADisk.Size == Member.Size &&
               ADisk.Pos == Member.Pos && ADisk.RaidUUID == Member.RaidUUID && ADisk.Events == Member.Events;
    });
    if (!Repeated)
        AInfo.Disks.push_back(Member);
}

// Builds the engine's layout for one array from the members collected on all disks, with one entry
// per role. It returns false without an engine or members to place; roles nobody filled do not
// make it fail.
bool TRaidAutodetect::ConvertLinuxRaid(const TLinuxInfo& AInfo, const TLinuxRaid& ARaid, TRaidInfo& AResult) const
try {
    if (::Raid == nullptr || ARaid.TotalDisks <= 0)
        return false;
    const size_t N = static_cast<size_t>(ARaid.TotalDisks);
    // One slot per role; the first member found for a role takes it (a partition is read before
    // its whole disk). A member more than one event behind the array is stale and left out, as
    // md's assembly does: its role is rebuilt from the others.
    std::vector<const TLinuxDisk*> Slots(N, nullptr);
    for (const TLinuxDisk& Disk : AInfo.Disks) {
        if (Disk.RaidUUID != ARaid.UUID || Disk.Pos < 0 || static_cast<size_t>(Disk.Pos) >= N)
            continue;
        // With the array at 100 events, a member at 99 is used and one at 98 is not. The test for
        // zero keeps the unsigned subtraction from wrapping round, which would drop every member.
        if (ARaid.Events > 0 && Disk.Events < ARaid.Events - 1)
            continue;
        if (Slots[static_cast<size_t>(Disk.Pos)] == nullptr)
            Slots[static_cast<size_t>(Disk.Pos)] = &Disk;
    }
    ::Raid->ClearInfo(AResult);
    AResult.Manufacturer = rmLinux;
    AResult.RaidType = ARaid.RaidType;
    AResult.BlockOrder = ARaid.BlockOrder;
    AResult.BlockSize = ARaid.BlockSize;
    AResult.DisksInGroup = ARaid.DisksInGroup;
    AResult.ParityQAbsoluteDiskNumbers = ARaid.ParityQAbsoluteDiskNumbers;
    AResult.Name = ARaid.Name;
    AResult.Disks.reserve(N);
    // The position in Disks is the role, so an absent member keeps its place with drive number -1.
    // Skipping it would shift all later members and break the block order.
    for (const TLinuxDisk* Slot : Slots) {
        TRaidDisk Disk;
        Disk.IsParentDrive = false;
        Disk.DriveNumber = -1;
        if (Slot != nullptr) {
            Disk.DriveNumber = Slot->DriveNumber;
            Disk.Offset = Slot->Offset;
            Disk.Size = Slot->Size;
            // Cuts the size to whole blocks: 1000000 bytes with 65536-byte blocks become 983040.
            // Block sizes of 0 and -1 have to be kept away from the remainder.
            if (ARaid.BlockSize > 0)
                Disk.Size -= Disk.Size % ARaid.BlockSize;
        }
        AResult.Disks.push_back(Disk);
    }
    // Status and size are worked out from the layout, so they come after the disks are in place.
    AResult.Status = ::Raid->GetStatus(AResult);
    AResult.Size = ::Raid->GetSize(AResult);

    // A chunk that only reads right big-endian: taken when the array then carries LVM2.
    if (ARaid.BlockSizeBigEndian > 0 && ARaid.BlockSizeBigEndian != AResult.BlockSize && LVM != nullptr) {
        try {
            TDriveInfo Drive = ::Raid->GetRaidPhysical(AResult);
            // If the array already shows LVM2 with the chunk as read, that chunk is confirmed and
            // the other reading is not tried.
            if (!LVM->IsDriveLVM2(&Drive)) {
                // Changes the probe's own copy; the result takes the new chunk just when LVM2 then
                // appears.
                Drive.RaidInfo.BlockSize = ARaid.BlockSizeBigEndian;
                if (LVM->IsDriveLVM2(&Drive))
                    AResult.BlockSize = ARaid.BlockSizeBigEndian;
            }
        } catch (...) {
            // A probe: the chunk read little-endian stands.
        }
    }
    return true;
} catch (...) {
    return false;
}

// Works in two passes: superblocks from every disk are gathered first and arrays are converted
// afterwards, since one array's members are spread over several disks. Returns whether at least
// one layout was appended.
bool TRaidAutodetect::DetectLinux(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    bool Result = false;
    try {
        // The disks to read, each with its drive number.
        std::vector<std::pair<int32_t, TPhysicalDrive>> Disks;
        if (DriveNumber == -1) {
            for (const TPhysicalDrive& Disk : ADrives.FPhysicalDrives) {
                for (int32_t I = 0; I < ADrives.Count(); ++I) {
                    if (ADrives.IsPhysical(I) && ADrives.List[static_cast<size_t>(I)].Drive == Disk.Drive) {
                        Disks.emplace_back(I, Disk);
                        break;
                    }
                }
            }
        } else {
            TPhysicalDrive Disk;
            if (ADrives.IsWrongNumber(DriveNumber) || PartitionsInfo == nullptr ||
                !PartitionsInfo->GetPhysicalDrive(&ADrives.List[static_cast<size_t>(DriveNumber)], Disk))
                return false;
            Disks.emplace_back(DriveNumber, std::move(Disk));
        }

        // Shared by all disks and areas of this call, which is what brings the members of an array
        // together.
        TLinuxInfo Info;
        TBytes Buffer;
        for (const auto& [Number, Disk] : Disks) {
            const int64_t B = ADrives.List[static_cast<size_t>(Number)].BytesPerSector;
            if (B <= 0)
                continue;
            // The partitions first, then the whole disk.
            std::vector<std::pair<int64_t, int64_t>> Areas;
            for (const TVolume& Volume : Disk.Volumes) {
                // Volume fields are unsigned, so values that would turn negative in the cast are
                // dropped.
                if (Volume.StartingSector <= uint64_t(INT64_MAX) && Volume.SectorCount <= uint64_t(INT64_MAX))
                    Areas.emplace_back(static_cast<int64_t>(Volume.StartingSector),
                                       static_cast<int64_t>(Volume.SectorCount));
            }
            if (Disk.BytesPerSector > 0)
                Areas.emplace_back(0, Disk.DiskSize / Disk.BytesPerSector);
            // S and C are the area's first sector and its sector count in units of the drive's
            // sector size.
            for (const auto& [S, C] : Areas) {
                int64_t AreaStart = 0, AreaBytes = 0, End = 0;
                // Areas come from partition tables: sizes that overflow are no area.
                if (C <= 0 || __builtin_mul_overflow(S, B, &AreaStart) || __builtin_mul_overflow(C, B, &AreaBytes) ||
                    __builtin_add_overflow(S, C, &End))
                    continue;
                bool Found = false;
                // One sector more than 4 KiB, so that the header at offset 4096 is inside: 9
                // sectors of 512 bytes, or 2 of 4096.
                const int64_t StartCount = cMdStartWindowBytes / B + 1;
                if (StartCount < C && ReadWindow(ADrives, Number, S, StartCount, Buffer, true)) {
                    for (int64_t Offset : {int64_t(0), cMdVersion12Offset}) {
                        for (TByteOrder Order : {boLittleEndian, boBigEndian}) {
                            if (Found || GetUIntFromBytes(Buffer, Offset + cMdMagicOffset, 4, Order) != cMdMagic)
                                continue;
                            // Set even if the superblock is then refused, for example as a
                            // spare's. The area has shown its metadata, and the end window is not
                            // searched for an older one.
                            Found = true;
                            AddLinuxSuperblock(Info, Buffer, Offset, Order, Number, AreaStart, Offset);
                        }
                    }
                }
                // 256 sectors of 512 bytes or 32 of 4096. An area that is not larger than this is
                // not searched at its end.
                const int64_t EndCount = cMdEndWindowBytes / B;
                if (Found || EndCount < 1 || EndCount >= C ||
                    !ReadWindow(ADrives, Number, S + C - EndCount, EndCount, Buffer, true))
                    continue;
                // Goes sector by sector, since the 0.90 and 1.0 superblocks lie at different
                // distances from the end, which depend on the area's size.
                for (int64_t I = 0; I < EndCount && !Found; ++I) {
                    for (TByteOrder Order : {boLittleEndian, boBigEndian}) {
                        if (Found || GetUIntFromBytes(Buffer, I * B + cMdMagicOffset, 4, Order) != cMdMagic)
                            continue;
                        Found = true;
                        // The last argument is the superblock's place relative to the area. With
                        // 10000 sectors of 512 bytes and I = 112 it is (10000 - 256 + 112) * 512 =
                        // 5046272, and a 0.90 striped member takes that as its data size.
                        AddLinuxSuperblock(Info, Buffer, I * B, Order, Number, AreaStart, (C - EndCount + I) * B);
                    }
                }
            }
        }

        for (const TLinuxRaid& Array : Info.Raids) {
            TRaidInfo Layout;
            // An array that cannot be converted is left out without affecting the others.
            if (!ConvertLinuxRaid(Info, Array, Layout))
                continue;
            AppendLayout(RaidsInfo, Layout, "Linux", Array.ByteOrder, std::string(),
                         std::to_string(Array.OndiskRaidType), Array.OndiskBlockOrder);
            Result = true;
        }
    } catch (...) {
        // What was appended stays.
        NoteAnalyseFailure();
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// The vendor table
// ---------------------------------------------------------------------------------------------

void TRaidAutodetect::FillVendors(TRaidVendorInfos& Vendors) const
{
    try {
        Vendors.clear();
        // Consecutive rows of the same maker go into one vendor entry, since just the last entry
        // is compared. The rows of a maker therefore have to stay together, or it would appear
        // twice.
        const auto Row = [&Vendors](TRaidManufacturer AManufacturer, TRaidType ARaidType, TRaidBlockOrders AOrders,
                                    const std::vector<int32_t>& ASizes, const std::vector<int32_t>& ADefaults,
                                    int32_t ARotateParity, bool AParityGroupOffset) {
            if (Vendors.empty() || Vendors.back().Manufacturer != AManufacturer) {
                Vendors.emplace_back();
                Vendors.back().Manufacturer = AManufacturer;
            }
            TRaidVendorType Type;
            Type.RaidType = ARaidType;
            Type.BlockOrders = AOrders;
            Type.BlockSizes = ASizes;
            Type.DefaultBlockSizes = ADefaults;
            Type.ParityGroupOffsets = {AParityGroupOffset};
            Type.RotateParity = ARotateParity;
            Vendors.back().Raids.push_back(std::move(Type));
        };
        // For makers without a parity rotation count or group offset. Where the size list is
        // empty, the default list is left empty too, so the 0 passed in those rows has no effect.
        const auto Plain = [&Row](TRaidManufacturer AManufacturer, TRaidType ARaidType, TRaidBlockOrders AOrders,
                                  const std::vector<int32_t>& ASizes, int32_t ADefault) {
            Row(AManufacturer, ARaidType, AOrders, ASizes,
                ASizes.empty() ? std::vector<int32_t>() : std::vector<int32_t>{ADefault}, 0, false);
        };
        // Several makers share these seven levels and sizes and differ just in the default block
        // size. The last two rows, the nested levels 50 and 60, set the parity group offset.
        const auto Family = [&Row](TRaidManufacturer AManufacturer, int32_t ADefault) {
            const std::vector<int32_t> Default{ADefault};
            Row(AManufacturer, rt0, {}, cSizesF, Default, 0, false);
            Row(AManufacturer, rt1, {}, {}, {}, 0, false);
            Row(AManufacturer, rt5, {rboLeftSynchronous}, cSizesF, Default, 0, false);
            Row(AManufacturer, rt6, {rboLeftSynchronous}, cSizesF, Default, 0, false);
            Row(AManufacturer, rt10, {}, cSizesF, Default, 0, false);
            Row(AManufacturer, rt50, {rboLeftSynchronous}, cSizesF, Default, 0, true);
            Row(AManufacturer, rt60, {rboLeftSynchronous}, cSizesF, Default, 0, true);
        };

        Plain(rmAdaptec, rt0, {}, cSizesA, 262144);
        Plain(rmAdaptec, rt1, {}, {}, 0);
        Plain(rmAdaptec, rt5, {rboLeftAsynchronous}, cSizesA, 262144);
        Plain(rmAdaptec, rt6, {rboLeftAsynchronousQP}, cSizesA, 262144);
        Plain(rmAdaptec, rt1e, {rboInterleaved}, cSizesA, 262144);
        Plain(rmAdaptec, rt5ee, {rboLeftAsynchronous}, cSizesA, 262144);
        Plain(rmAdaptec, rt10, {}, cSizesA, 262144);
        Plain(rmAdaptec, rt50, {rboLeftAsynchronous}, cSizesA, 262144);
        Plain(rmAdaptec, rt60, {rboLeftAsynchronousQP}, cSizesA, 262144);
        Plain(rmAdaptec, rtJbod, {}, {}, 0);

        Plain(rmApple, rt0, {}, cSizesB, 32768);
        Plain(rmApple, rt1, {}, {}, 0);
        Plain(rmApple, rt10, {}, cSizesB, 32768);
        Plain(rmApple, rtJbod, {}, {}, 0);

        // A single possible size, so the same list serves as choice and default.
        const std::vector<int32_t> HPSize{262144};
        Row(rmHP, rt0, {}, HPSize, HPSize, 0, false);
        Row(rmHP, rt1, {}, {}, {}, 0, false);
        // The 16 is the RotateParity value, given for the four levels with parity that use rboHP.
        Row(rmHP, rt5, {rboHP}, HPSize, HPSize, 16, false);
        Row(rmHP, rt6, {rboHP}, HPSize, HPSize, 16, false);
        Row(rmHP, rt10, {}, HPSize, HPSize, 0, false);
        Row(rmHP, rt50, {rboHP}, HPSize, HPSize, 16, false);
        Row(rmHP, rt60, {rboHP}, HPSize, HPSize, 16, false);

        Plain(rmIntel, rt0, {}, {4096, 8192, 16384, 32768, 65536, 131072}, 65536);
        Plain(rmIntel, rt1, {}, {}, 0);
        Plain(rmIntel, rt5, {rboLeftAsynchronous}, {16384, 32768, 65536, 131072}, 131072);
        Plain(rmIntel, rt10, {}, {4096, 8192, 16384, 32768, 65536}, 65536);

        Plain(rmLinux, rt0, {}, cSizesC, 524288);
        Plain(rmLinux, rt1, {}, {}, 0);
        Plain(rmLinux, rt4, {rboRightParity}, cSizesC, 524288);
        // The orders that MapLinuxLevel gives for raid5 layouts 2, 0, 3 and 1.
        Plain(rmLinux, rt5, {rboLeftSynchronous, rboLeftAsynchronous, rboRightSynchronous, rboRightAsynchronous},
              cSizesC, 524288);
        // Likewise for raid6 layouts 3, 1, 2 and 0; the orders with a P_Q suffix belong to the two
        // left-hand layouts.
        Plain(rmLinux, rt6, {rboRightSynchronous, rboRightAsynchronous, rboLeftSynchronousP_Q, rboLeftAsynchronousP_Q},
              cSizesC, 524288);
        // The three raid10 variants with two copies that MapLinuxLevel expresses as rt1e.
        Plain(rmLinux, rt1e, {rboNear, rboInterleaved, rboFar}, cSizesC, 524288);
        Plain(rmLinux, rt10, {}, cSizesC, 524288);

        Plain(rmUnraid, rtUnraid, {}, {}, 0);
        Plain(rmUnraid, rtUnraidDP, {}, {}, 0);

        Plain(rmWindows, rt0, {}, {65536}, 65536);
        Plain(rmWindows, rt1, {}, {}, 0);
        Plain(rmWindows, rt5, {rboLeftSynchronous}, {65536}, 65536);
        Plain(rmWindows, rtJbod, {}, {}, 0);

        Family(rmDell, 65536);
        Family(rmFujitsu, 65536);
        Family(rmIBM, 131072);
        Family(rmNEC, 65536);
        Family(rmOracle, 65536);
    } catch (...) {
        // What was added stays.
    }
}

std::string TRaidAutodetect::GetName(TRaidManufacturer AManufacturer) const
{
    const size_t Index = static_cast<size_t>(AManufacturer);
    // A value outside the table gives an empty name, and a negative one becomes a large index in
    // the cast and is caught by the same test.
    return Index < sizeof(cVendorNames) / sizeof(cVendorNames[0]) ? cVendorNames[Index] : "";
}

// ---------------------------------------------------------------------------------------------
// The drive list's hooks
// ---------------------------------------------------------------------------------------------

void ConnectRaidAutodetect()
{
    // Without a drive list nothing is installed, so this has to be called after Drives has been
    // created.
    if (Drives == nullptr)
        return;
    // Between the ZFS pools and the LVM volumes of every enumeration.
    Drives->ContainerPasses[cpRaidAutodetect] = [](TDrives& ADrives, bool CanAddToTreeView) {
        // The pointer is looked up when the hook runs and not captured here, so a detector
        // created, replaced or removed later is handled.
        if (RaidAutodetect != nullptr)
            RaidAutodetect->Autodetect(ADrives, CanAddToTreeView);
    };
    Drives->RaidAutodetectHooks.Clear = [] {
        if (RaidAutodetect != nullptr)
            RaidAutodetect->Clear();
    };
    // Without a detector the answer is an empty name, the same as for an unknown maker.
    Drives->RaidAutodetectHooks.GetName = [](TRaidManufacturer AManufacturer) {
        return RaidAutodetect != nullptr ? RaidAutodetect->GetName(AManufacturer) : std::string();
    };
    // Without a detector the drives count as having no RAID metadata.
    Drives->MountHooks.DisksHaveServiceInfo[slRaidAutodetect] = [](const std::vector<int32_t>& ADriveNumbers) {
        return RaidAutodetect != nullptr && RaidAutodetect->DisksHaveServiceInfo(ADriveNumbers);
    };
}
