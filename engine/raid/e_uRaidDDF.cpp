// SNIA DDF metadata (the "Common RAID Disk Data Format"): the anchor reader, the end-of-drive scan
// and the decoding of the sections both share.
#include "e_uRaidAutodetect.h"

#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr uint64_t cDdfHeaderMagic = 0xDE11DE11;
constexpr uint64_t cDdfHeaderMagicOld = 0x31907157;
constexpr uint64_t cDdfHeaderMagicReversed = 0x11DE11DE;
constexpr uint64_t cDdfHeaderMagicOldReversed = 0x57719031;
constexpr uint64_t cDdfControllerMagic = 0xAD111111;
constexpr uint64_t cDdfControllerMagicReversed = 0x111111AD;
constexpr uint64_t cDdfPhysicalRecordsMagic = 0x22222222;
constexpr uint64_t cDdfVirtualRecordsMagic = 0xDDDDDDDD;
constexpr uint64_t cDdfConfigurationMagic = 0xEEEEEEEE;
constexpr uint64_t cDdfDiskDataMagic = 0x33333333;
constexpr uint64_t cDdfNone32 = 0xFFFFFFFF;

// Header (anchor, primary and secondary copies).
constexpr int64_t cDdfHeaderRevision = 32;
constexpr int32_t cDdfHeaderRevisionBytes = 8;
constexpr int64_t cDdfHeaderPrimary = 96;
constexpr int64_t cDdfHeaderSecondary = 104;
constexpr int64_t cDdfHeaderMaxPrimaryEntries = 136;
constexpr int64_t cDdfHeaderController = 192;
constexpr int64_t cDdfHeaderPhysicalRecords = 200;
constexpr int64_t cDdfHeaderVirtualRecords = 208;
constexpr int64_t cDdfHeaderConfiguration = 216;
constexpr int64_t cDdfHeaderDiskData = 224;
constexpr int64_t cDdfHeaderVendor = 248;
constexpr int32_t cDdfDefaultMaxPrimaryEntries = 256;

// Controller data: the first 8 bytes of the controller GUID name its vendor.
constexpr int32_t cDdfControllerVendor = 8;
constexpr int32_t cDdfControllerVendorBytes = 8;

// Virtual disk records.
constexpr int64_t cDdfVirtualCount = 8;
constexpr uint64_t cDdfVirtualMaxCount = 255;
constexpr int64_t cDdfVirtualFirst = 64;
constexpr int64_t cDdfVirtualEntryBytes = 64;
constexpr int64_t cDdfVirtualID = 16;
constexpr int64_t cDdfVirtualType = 28;
constexpr uint64_t cDdfVirtualUnicodeName = 1u << 2;
constexpr int64_t cDdfVirtualName = 48;
constexpr int32_t cDdfVirtualNameBytes = 16;

// Vendor records (little-endian metadata), one a sector.
constexpr int64_t cDdfVendorSkip = 8;
constexpr int64_t cDdfVendorID = 8;
constexpr int64_t cDdfVendorBlockSize = 92;
constexpr int64_t cDdfVendorBlockSizeOther = 96;

// Configuration record.
constexpr int64_t cDdfConfID = 24;
constexpr int64_t cDdfConfPrimaryCount = 64;
constexpr int64_t cDdfConfStripExponent = 66;
constexpr int64_t cDdfConfLevel = 67;
constexpr int64_t cDdfConfQualifier = 68;
constexpr int64_t cDdfConfSecondaryCount = 69;
constexpr int64_t cDdfConfSecondarySequence = 70;
constexpr int64_t cDdfConfBlocks = 72;
constexpr int64_t cDdfConfSize = 80;
constexpr int64_t cDdfConfRotate = 90;
constexpr int64_t cDdfConfReferences = 512;
constexpr int64_t cDdfConfInferFrom = 512 + 17;
constexpr int32_t cDdfMaxElements = 256;
constexpr int64_t cDdfMaxSlots = 65536;

// Physical disk data.
constexpr int64_t cDdfDiskReference = 32;

// Window sizes in sectors.
constexpr int64_t cDdfControllerSectors = 1;
constexpr int64_t cDdfVirtualSectors = 32;
constexpr int64_t cDdfVendorSectors = 64;
constexpr int64_t cDdfConfigurationSectors = 64;
constexpr int64_t cDdfDiskDataSectors = 1;

// The scan: 13 windows of 4096 sectors from the end of the drive.
constexpr int64_t cDdfScanWindows = 13;
constexpr int64_t cDdfScanWindowSectors = 4096;

constexpr uint64_t cMaxBlockExponent = 21;

// A section field: 0 and all ones stand for none.
uint32_t SectionField(const TBytes& ABuffer, int64_t AOffset, TByteOrder AByteOrder)
{
    const uint64_t Value = GetUIntFromBytes(ABuffer, AOffset, 4, AByteOrder);
    return Value == cDdfNone32 ? 0 : static_cast<uint32_t>(Value);
}

// The last 8 bytes of a 24-byte GUID; the 4-byte form when the second word is empty.
uint64_t Identifier(const TBytes& ABuffer, int64_t AOffset, TByteOrder AByteOrder)
{
    const uint64_t Second = GetUIntFromBytes(ABuffer, AOffset + 4, 4, AByteOrder);
    if (Second != 0 && Second != cDdfNone32)
        return GetUIntFromBytes(ABuffer, AOffset, 8, AByteOrder);
    return GetUIntFromBytes(ABuffer, AOffset, 4, AByteOrder);
}

bool EmptyIdentifier(uint64_t AID)
{
    return AID == 0 || AID == cDdfNone32 || AID == ~uint64_t(0);
}

bool IsPowerOfTwoUpTo21(uint64_t AValue)
{
    return AValue >= 1 && AValue <= (uint64_t(1) << cMaxBlockExponent) && (AValue & (AValue - 1)) == 0;
}

TRaidType LevelMap(bool AAdaptec, uint32_t ALevel, bool ASeveralGroups)
{
    if (AAdaptec) {
        switch (ALevel) {
        case 0x00:
            return rt0;
        case 0x01:
            return ASeveralGroups ? rt10 : rt1;
        case 0x05:
            return ASeveralGroups ? rt50 : rt5;
        case 0x0F:
            return rtJbod;
        case 0x11:
            return rt1e;
        case 0x16:
            return ASeveralGroups ? rt60 : rt6;
        case 0x35:
            return rt5ee;
        default:
            break;
        }
    }
    switch (ALevel) {
    case 0x00:
        return rt0;
    case 0x01:
        return ASeveralGroups ? rt10 : rt1;
    case 0x04:
        return rt4;
    case 0x05:
        return ASeveralGroups ? rt50 : rt5;
    case 0x06:
        return ASeveralGroups ? rt60 : rt6;
    case 0x0B:
        return rt1e;
    case 0x0F:
        return rt5e;
    case 0x11:
        return rt10;
    case 0x19:
        return rt5ee;
    case 0x23:
        return ASeveralGroups ? rt50 : rt5;
    default:
        return rtAuto;
    }
}

void BlockOrderMap(bool AAdaptec, TRaidType ARaidType, uint32_t AQualifier, TRaidAutodetect::TDdfRaid& ARaid)
{
    if (AAdaptec) {
        ARaid.ParityGroupOffset = false;
        if (ARaidType == rt6 || ARaidType == rt60)
            ARaid.BlockOrder = rboLeftAsynchronousQP;
        else if (ARaidType == rt1e)
            ARaid.BlockOrder = AQualifier == 1 ? rboInterleaved : rboNear;
        else
            ARaid.BlockOrder = rboLeftAsynchronous;
        return;
    }
    ARaid.ParityGroupOffset = true;
    switch (AQualifier) {
    case 0:
        ARaid.BlockOrder = rboRightAsynchronous;
        break;
    case 2:
        ARaid.BlockOrder = rboLeftAsynchronous;
        break;
    case 3:
        ARaid.BlockOrder = rboLeftSynchronous;
        break;
    default:
        ARaid.BlockOrder = rboNone;
        break;
    }
}

// The strip exponent counts 512-byte sectors; a default from the vendor records wins outside
// 2 to 11. An exponent whose size does not fit a block size leaves it to be found.
int32_t BlockSizeRule(uint32_t AExponent, int32_t ADefault)
{
    if (ADefault > 0 && !(AExponent >= 2 && AExponent <= 11))
        return ADefault;
    if (AExponent > cMaxBlockExponent)
        return -1;
    return int32_t(512) << AExponent;
}

// The member count of a configuration record that the scan met without a header: the first
// byte after the used references that is not 0xFF starts the offsets.
int32_t InferMaxPrimaryEntries(const TBytes& AWindow, int64_t ARecord)
{
    const int64_t Size = static_cast<int64_t>(AWindow.size());
    for (int64_t P = ARecord + cDdfConfInferFrom; P < Size; ++P) {
        if (AWindow[static_cast<size_t>(P)] == 0xFF)
            continue;
        const int64_t Distance = P - (ARecord + cDdfConfReferences);
        return Distance % 4 == 0 ? static_cast<int32_t>(Distance / 4) : cDdfDefaultMaxPrimaryEntries;
    }
    return cDdfDefaultMaxPrimaryEntries;
}

void AddConfiguration(const TBytes& AWindow, int64_t ARecord, const TRaidAutodetect::TDdfHeader& AHeader,
                      TByteOrder AOrder, TRaidManufacturer AManufacturer, TRaidAutodetect::TDdfInfo& AInfo, bool& AUsed)
{
    const auto Field = [&](int64_t AOffset, int64_t AWidth) {
        return GetUIntFromBytes(AWindow, ARecord + AOffset, AWidth, AOrder);
    };
    TRaidAutodetect::TDdfRaid Raid;
    Raid.ID = Identifier(AWindow, ARecord + cDdfConfID, AOrder);
    Raid.ByteOrder = AOrder;
    Raid.Manufacturer = AManufacturer;
    Raid.Version = AHeader.Version;
    const uint32_t Level = static_cast<uint32_t>(Field(cDdfConfLevel, 1));
    const uint32_t Qualifier = static_cast<uint32_t>(Field(cDdfConfQualifier, 1));
    Raid.OndiskRaidType = static_cast<int32_t>(Level);
    Raid.OndiskBlockOrder = static_cast<int32_t>(Qualifier);
    const uint64_t Elements = Field(cDdfConfPrimaryCount, 2);
    if (Elements < 1 || Elements > uint64_t(cDdfMaxElements))
        return;
    Raid.DisksInGroup = static_cast<int32_t>(Elements);

    int64_t Groups = static_cast<int64_t>(Field(cDdfConfSecondaryCount, 1));
    if (Groups == 0)
        Groups = 1;
    int32_t Default = 0;
    const auto Known =
        std::find_if(AInfo.VirtualDisks.begin(), AInfo.VirtualDisks.end(),
                     [&Raid](const TRaidAutodetect::TDdfVirtualDisk& ADisk) { return ADisk.ID == Raid.ID; });
    if (Known != AInfo.VirtualDisks.end()) {
        if (Known->GroupsInRaid > 0)
            Groups *= Known->GroupsInRaid;
        Default = Known->DefaultBlockSize;
    }
    const int64_t Group = std::min<int64_t>(static_cast<int64_t>(Field(cDdfConfSecondarySequence, 1)), Groups - 1);

    const bool Adaptec = AManufacturer == rmAdaptec;
    const bool Several = Groups > 1;
    Raid.RaidType = Adaptec ? LevelMap(true, Level, Several) : rtAuto;
    if (Raid.RaidType == rtAuto)
        Raid.RaidType = LevelMap(false, Level, Several);
    BlockOrderMap(Adaptec, Raid.RaidType, Qualifier, Raid);
    Raid.BlockSize = BlockSizeRule(static_cast<uint32_t>(Field(cDdfConfStripExponent, 1)), Default);
    const uint64_t Rotate = Field(cDdfConfRotate, 1);
    Raid.RotateParity = Level == 0x23 && Rotate <= 30 ? int32_t(1) << Rotate : 0;

    const uint64_t Blocks = Field(cDdfConfBlocks, 8);
    Raid.DiskSize = Blocks > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(Blocks);
    if (Adaptec) {
        const int64_t VirtualSize = static_cast<int64_t>(Field(cDdfConfSize, 8));
        int64_t Total = 0;
        Raid.RaidSize = VirtualSize < 0 || __builtin_mul_overflow(VirtualSize, Groups, &Total) || Total < 0 ? 0 : Total;
    }

    // Groups x DisksInGroup slots, bounded whatever the counts say.
    const int64_t Slots = Groups * Raid.DisksInGroup;
    if (Slots > cDdfMaxSlots)
        return;
    Raid.Disks.assign(static_cast<size_t>(Slots), TRaidAutodetect::TDdfRaidDisk());
    int64_t Entries = AHeader.MaxPrimaryEntries;
    if (Entries < 0)
        Entries = InferMaxPrimaryEntries(AWindow, ARecord);
    const int64_t Size = static_cast<int64_t>(AWindow.size());
    const int64_t References = ARecord + cDdfConfReferences;
    const int64_t Offsets = References + 4 * Entries;
    for (int64_t I = 0; I < Raid.DisksInGroup; ++I) {
        const int64_t At = References + 4 * I;
        if (At + 4 > Size)
            break;
        const uint64_t Reference = GetUIntFromBytes(AWindow, At, 4, AOrder);
        if (Reference != 0 && Reference != cDdfNone32)
            Raid.Disks[static_cast<size_t>(Group * Raid.DisksInGroup + I)].ID = static_cast<uint32_t>(Reference);
    }
    for (int64_t I = 0; I < Raid.DisksInGroup; ++I) {
        const int64_t At = Offsets + 8 * I;
        if (At + 8 > Size)
            break;
        const int64_t Start = static_cast<int64_t>(GetUIntFromBytes(AWindow, At, 8, AOrder));
        if (Start > 0)
            Raid.Disks[static_cast<size_t>(Group * Raid.DisksInGroup + I)].Offset = Start;
    }

    // The records of an array's other groups lie on other drives and fill its empty slots.
    const auto Stored = std::find_if(AInfo.Raids.begin(), AInfo.Raids.end(),
                                     [&Raid](const TRaidAutodetect::TDdfRaid& AOther) { return AOther.ID == Raid.ID; });
    if (Stored != AInfo.Raids.end()) {
        if (Raid.Disks.empty() || Raid.Disks.size() != Stored->Disks.size())
            return;
        for (size_t I = 0; I < Raid.Disks.size(); ++I) {
            if (Stored->Disks[I].ID == 0 && Raid.Disks[I].ID != 0)
                Stored->Disks[I] = Raid.Disks[I];
        }
        AUsed = true;
        return;
    }
    if (!Adaptec && Level == 0x11)
        Raid.DisksInGroup = 2;
    AInfo.Raids.push_back(std::move(Raid));
    AUsed = true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------

bool TRaidAutodetect::ParseDdfHeader(const TBytes& AWindow, TByteOrder AByteOrder, TDdfHeader& AHeader)
{
    const uint64_t Magic = GetUIntFromBytes(AWindow, 0, 4, AByteOrder);
    if (Magic != cDdfHeaderMagic && Magic != cDdfHeaderMagicOld)
        return false;
    AHeader = TDdfHeader();
    AHeader.Version = BytesToString(teWindows1252, AWindow, cDdfHeaderRevision, cDdfHeaderRevisionBytes);
    const int64_t Primary = static_cast<int64_t>(GetUIntFromBytes(AWindow, cDdfHeaderPrimary, 8, AByteOrder));
    const int64_t Secondary = static_cast<int64_t>(GetUIntFromBytes(AWindow, cDdfHeaderSecondary, 8, AByteOrder));
    AHeader.Primary = Primary > 0 ? Primary : 0;
    AHeader.Secondary = Secondary > 0 ? Secondary : 0;
    const uint64_t Entries = GetUIntFromBytes(AWindow, cDdfHeaderMaxPrimaryEntries, 2, AByteOrder);
    AHeader.MaxPrimaryEntries =
        Entries == 0 || Entries == 0xFFFF ? cDdfDefaultMaxPrimaryEntries : static_cast<int32_t>(Entries);
    AHeader.Controller = SectionField(AWindow, cDdfHeaderController, AByteOrder);
    AHeader.PhysicalDiskRecords = SectionField(AWindow, cDdfHeaderPhysicalRecords, AByteOrder);
    AHeader.VirtualDisk = SectionField(AWindow, cDdfHeaderVirtualRecords, AByteOrder);
    AHeader.Configuration = SectionField(AWindow, cDdfHeaderConfiguration, AByteOrder);
    AHeader.PhysicalDiskData = SectionField(AWindow, cDdfHeaderDiskData, AByteOrder);
    AHeader.DiagnosticSpace = SectionField(AWindow, cDdfHeaderVendor, AByteOrder);
    return true;
}

TRaidManufacturer TRaidAutodetect::ParseDdfController(const TBytes& AWindow)
{
    std::string Vendor = BytesToString(teWindows1252, AWindow, cDdfControllerVendor, cDdfControllerVendorBytes);
    std::transform(Vendor.begin(), Vendor.end(), Vendor.begin(),
                   [](unsigned char AChar) { return static_cast<char>(std::toupper(AChar)); });
    static const std::pair<const char*, TRaidManufacturer> cVendors[] = {
        {"ADAP", rmAdaptec},      {"DELL", rmDell}, {"FSC", rmFujitsu},  {"IBM", rmIBM},
        {"LSILOGIC", rmLSILogic}, {"NEC", rmNEC},   {"ORACLE", rmOracle}};
    for (const auto& [Text, Manufacturer] : cVendors) {
        if (Vendor.find(Text) != std::string::npos)
            return Manufacturer;
    }
    return rmUnknown;
}

bool TRaidAutodetect::ParseDdfVirtualDisks(const TBytes& AWindow, TByteOrder AByteOrder, TDdfInfo& AInfo)
{
    if (GetUIntFromBytes(AWindow, 0, 4, AByteOrder) != cDdfVirtualRecordsMagic)
        return false;
    const uint64_t Count = GetUIntFromBytes(AWindow, cDdfVirtualCount, 2, AByteOrder);
    if (Count < 1 || Count > cDdfVirtualMaxCount)
        return false;
    TDdfVirtualDisks Drive;
    for (uint64_t I = 0; I < Count; ++I) {
        const int64_t Entry = cDdfVirtualFirst + static_cast<int64_t>(I) * cDdfVirtualEntryBytes;
        if (Entry + cDdfVirtualEntryBytes > static_cast<int64_t>(AWindow.size()))
            break;
        const uint64_t ID = Identifier(AWindow, Entry + cDdfVirtualID, AByteOrder);
        if (EmptyIdentifier(ID))
            continue;
        const auto Known =
            std::find_if(Drive.begin(), Drive.end(), [ID](const TDdfVirtualDisk& ADisk) { return ADisk.ID == ID; });
        if (Known != Drive.end()) {
            ++Known->GroupsInRaid;
            continue;
        }
        TDdfVirtualDisk Disk;
        Disk.ID = ID;
        Disk.GroupsInRaid = 1;
        if (AWindow[static_cast<size_t>(Entry + cDdfVirtualName)] != 0) {
            const bool Unicode =
                (GetUIntFromBytes(AWindow, Entry + cDdfVirtualType, 4, AByteOrder) & cDdfVirtualUnicodeName) != 0;
            const TTextEncoding Encoding = Unicode ? (AByteOrder == boLittleEndian ? teUTF16LE : teUTF16BE) : teASCII;
            Disk.Name =
                BytesToString(Encoding, AWindow, static_cast<int32_t>(Entry + cDdfVirtualName), cDdfVirtualNameBytes);
        }
        Drive.push_back(std::move(Disk));
    }
    for (const TDdfVirtualDisk& Disk : Drive) {
        if (std::none_of(AInfo.VirtualDisks.begin(), AInfo.VirtualDisks.end(),
                         [&Disk](const TDdfVirtualDisk& AKnown) { return AKnown.ID == Disk.ID; }))
            AInfo.VirtualDisks.push_back(Disk);
    }
    return !Drive.empty();
}

bool TRaidAutodetect::ParseDdfVendorRecords(const TBytes& AWindow, int32_t ABytesPerSector, int32_t ASectors,
                                            TDdfInfo& AInfo)
{
    bool Result = false;
    if (ABytesPerSector <= 0)
        return false;
    for (int64_t S = 0; S < ASectors; ++S) {
        const int64_t Record = S * ABytesPerSector;
        if (Record + ABytesPerSector > static_cast<int64_t>(AWindow.size()))
            break;
        const uint64_t ID = Identifier(AWindow, Record + cDdfVendorID, boLittleEndian);
        if (EmptyIdentifier(ID))
            continue;
        const auto Known = std::find_if(AInfo.VirtualDisks.begin(), AInfo.VirtualDisks.end(),
                                        [ID](const TDdfVirtualDisk& ADisk) { return ADisk.ID == ID; });
        if (Known == AInfo.VirtualDisks.end() || Known->DefaultBlockSize != 0)
            continue;
        uint64_t Sectors = GetUIntFromBytes(AWindow, Record + cDdfVendorBlockSize, 4, boLittleEndian);
        if (!IsPowerOfTwoUpTo21(Sectors))
            Sectors = GetUIntFromBytes(AWindow, Record + cDdfVendorBlockSizeOther, 4, boLittleEndian);
        const uint64_t Bytes = Sectors * static_cast<uint64_t>(ABytesPerSector);
        if (!IsPowerOfTwoUpTo21(Sectors) || Bytes > uint64_t(INT32_MAX))
            continue;
        Known->DefaultBlockSize = static_cast<int32_t>(Bytes);
        Result = true;
    }
    return Result;
}

bool TRaidAutodetect::ParseDdfConfigurations(const TBytes& AWindow, int32_t ABytesPerSector, const TDdfHeader& AHeader,
                                             TByteOrder AByteOrder, TRaidManufacturer AManufacturer, TDdfInfo& AInfo)
{
    bool Used = false;
    if (ABytesPerSector <= 0)
        return false;
    for (int64_t Record = 0; Record + 4 <= static_cast<int64_t>(AWindow.size()); Record += ABytesPerSector) {
        if (GetUIntFromBytes(AWindow, Record, 4, AByteOrder) == cDdfConfigurationMagic)
            AddConfiguration(AWindow, Record, AHeader, AByteOrder, AManufacturer, AInfo, Used);
    }
    return Used;
}

bool TRaidAutodetect::ParseDdfDiskData(const TBytes& AWindow, TByteOrder AByteOrder, int32_t ADriveNumber,
                                       TDdfInfo& AInfo)
{
    if (GetUIntFromBytes(AWindow, 0, 4, AByteOrder) != cDdfDiskDataMagic)
        return false;
    const uint32_t Reference = static_cast<uint32_t>(GetUIntFromBytes(AWindow, cDdfDiskReference, 4, AByteOrder));
    if (std::none_of(AInfo.Disks.begin(), AInfo.Disks.end(),
                     [Reference](const TDdfDisk& ADisk) { return ADisk.ID == Reference; }))
        AInfo.Disks.push_back({ADriveNumber, Reference});
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

void TRaidAutodetect::ReadDdfSections(TDrives& ADrives, int32_t ADriveNumber, const TDdfHeader& AHeader,
                                      TByteOrder AByteOrder, TDdfInfo& AInfo) const
{
    const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(ADriveNumber)];
    const int64_t Sectors = Drive.SectorsCount;
    const int32_t B = ADrives.GetBytesPerSector(&Drive) > 0 ? ADrives.GetBytesPerSector(&Drive) : 512;
    TBytes Window;
    // A section's window at the primary copy, else at the secondary one, until AUse accepts it;
    // always read from this drive, whatever the header says.
    const auto Section = [&](uint32_t AOffset, int64_t ASkip, int64_t ACount, const auto& AUse) {
        if (AOffset == 0)
            return;
        for (const int64_t Copy : {AHeader.Primary, AHeader.Secondary}) {
            int64_t Sector = 0;
            if (Copy <= 0 || __builtin_add_overflow(Copy, int64_t(AOffset) + ASkip, &Sector) || Sector >= Sectors)
                continue;
            if (ReadWindow(ADrives, ADriveNumber, Sector, ACount, Window, false) && AUse(Window))
                return;
        }
    };
    TRaidManufacturer Manufacturer = rmUnknown;
    Section(AHeader.Controller, 0, cDdfControllerSectors, [&](const TBytes& ABytes) {
        const uint64_t Magic = GetUIntFromBytes(ABytes, 0, 4, AByteOrder);
        if (Magic != cDdfControllerMagic)
            return false;
        Manufacturer = ParseDdfController(ABytes);
        return Manufacturer != rmUnknown;
    });
    Section(AHeader.VirtualDisk, 0, cDdfVirtualSectors,
            [&](const TBytes& ABytes) { return ParseDdfVirtualDisks(ABytes, AByteOrder, AInfo); });
    if (AByteOrder == boLittleEndian) {
        Section(AHeader.DiagnosticSpace, cDdfVendorSkip, cDdfVendorSectors, [&](const TBytes& ABytes) {
            return ParseDdfVendorRecords(ABytes, B, static_cast<int32_t>(cDdfVendorSectors), AInfo);
        });
    }
    Section(AHeader.Configuration, 0, cDdfConfigurationSectors, [&](const TBytes& ABytes) {
        return ParseDdfConfigurations(ABytes, B, AHeader, AByteOrder, Manufacturer, AInfo);
    });
    Section(AHeader.PhysicalDiskData, 0, cDdfDiskDataSectors,
            [&](const TBytes& ABytes) { return ParseDdfDiskData(ABytes, AByteOrder, ADriveNumber, AInfo); });
}

bool TRaidAutodetect::ConvertDdf(TDrives& ADrives, const TDdfInfo& AInfo, TRaidsInfo& RaidsInfo)
{
    bool Result = false;
    for (const TDdfRaid& Raid : AInfo.Raids) {
        try {
            if (::Raid == nullptr)
                break;
            TRaidInfo Layout;
            ::Raid->ClearInfo(Layout);
            Layout.Manufacturer = Raid.Manufacturer;
            Layout.RaidType = Raid.RaidType;
            Layout.BlockOrder = Raid.BlockOrder;
            Layout.BlockSize = Raid.BlockSize;
            Layout.DisksInGroup = Raid.DisksInGroup;
            Layout.ParityGroupOffset = Raid.ParityGroupOffset;
            Layout.RotateParity = Raid.RotateParity;
            if (Raid.RaidSize > 0 && Raid.RaidSize <= INT64_MAX / 512)
                Layout.Size = Raid.RaidSize * 512;
            const auto Named = std::find_if(AInfo.VirtualDisks.begin(), AInfo.VirtualDisks.end(),
                                            [&Raid](const TDdfVirtualDisk& ADisk) { return ADisk.ID == Raid.ID; });
            if (Named != AInfo.VirtualDisks.end())
                Layout.Name = Named->Name;
            for (const TDdfRaidDisk& Slot : Raid.Disks) {
                TRaidDisk Disk{false, -1, 0, 0};
                const auto Seen = std::find_if(AInfo.Disks.begin(), AInfo.Disks.end(),
                                               [&Slot](const TDdfDisk& ADisk) { return ADisk.ID == Slot.ID; });
                if (Slot.ID != 0 && Seen != AInfo.Disks.end() && !ADrives.IsWrongNumber(Seen->DiskNumber)) {
                    const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Seen->DiskNumber)];
                    const int64_t B = ADrives.GetBytesPerSector(&Drive) > 0 ? ADrives.GetBytesPerSector(&Drive) : 512;
                    Disk.DriveNumber = Seen->DiskNumber;
                    if (__builtin_mul_overflow(Slot.Offset, B, &Disk.Offset))
                        Disk.Offset = 0;
                    const int64_t Units = Raid.DiskSize > 0 ? Raid.DiskSize : Drive.SectorsCount;
                    if (__builtin_mul_overflow(Units, B, &Disk.Size) || Disk.Size < 0)
                        Disk.Size = 0;
                } else if (__builtin_mul_overflow(Raid.DiskSize, int64_t(512), &Disk.Size)) {
                    Disk.Size = 0;
                }
                Layout.Disks.push_back(Disk);
            }
            Layout.Status = ::Raid->GetStatus(Layout);
            AppendLayout(RaidsInfo, Layout, "DDF", Raid.ByteOrder, Raid.Version, std::to_string(Raid.OndiskRaidType),
                         Raid.OndiskBlockOrder);
            Result = true;
        } catch (...) {
            // That array is dropped; the others are converted.
            NoteAnalyseFailure();
        }
    }
    return Result;
}

bool TRaidAutodetect::DetectDDFPhysical(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TDdfInfo Info;
    try {
        TBytes Anchor;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, true, true)) {
            try {
                const int64_t Sectors = ADrives.List[static_cast<size_t>(Number)].SectorsCount;
                if (Sectors < 1 || !ReadWindow(ADrives, Number, Sectors - 1, 1, Anchor, true))
                    continue;
                for (const TByteOrder Order : {boBigEndian, boLittleEndian}) {
                    TDdfHeader Header;
                    if (!ParseDdfHeader(Anchor, Order, Header))
                        continue;
                    ReadDdfSections(ADrives, Number, Header, Order, Info);
                    break;
                }
            } catch (...) {
                // That drive contributes what it gave.
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return ConvertDdf(ADrives, Info, RaidsInfo);
}

bool TRaidAutodetect::DetectDDF(TDrives& ADrives, TRaidsInfo& RaidsInfo, int32_t DriveNumber)
{
    TDdfInfo Info;
    try {
        // Drives that an array found by another reader uses are not scanned again.
        std::vector<int32_t> Members;
        if (DriveNumber == -1) {
            for (const TRaidInfo& Found : RaidsInfo) {
                for (const TRaidDisk& Disk : Found.Disks) {
                    if (!Disk.IsParentDrive && Disk.DriveNumber >= 0)
                        Members.push_back(Disk.DriveNumber);
                }
            }
        }
        TBytes Window;
        for (const int32_t Number : DrivesToExamine(ADrives, DriveNumber, true, true)) {
            try {
                const TDriveInfo& Drive = ADrives.List[static_cast<size_t>(Number)];
                const int64_t Sectors = Drive.SectorsCount;
                const int64_t B = ADrives.GetBytesPerSector(&Drive) > 0 ? ADrives.GetBytesPerSector(&Drive) : 512;
                if (Sectors < cDdfScanWindows * cDdfScanWindowSectors ||
                    std::find(Members.begin(), Members.end(), Number) != Members.end())
                    continue;
                // A drive given by number still passes the tests of the walk.
                if (DriveNumber != -1 && !ADrives.IsPhysical(Number) &&
                    !ADrives.GetParentPhysicalDrives(Number).empty())
                    continue;
                TDdfHeader Header;
                Header.MaxPrimaryEntries = -1;
                TByteOrder Order = boLittleEndian;
                int64_t Controller = 0, Physical = 0, Virtual = 0, Configuration = 0, DiskData = 0;
                for (int64_t K = 0; K < cDdfScanWindows; ++K) {
                    const int64_t First = Sectors - cDdfScanWindowSectors * (K + 1);
                    if (!ReadWindow(ADrives, Number, First, cDdfScanWindowSectors, Window, true))
                        break;
                    for (int64_t S = 0; S < cDdfScanWindowSectors; ++S) {
                        const int64_t At = S * B;
                        const uint64_t Value = GetUIntFromBytes(Window, At, 4, boBigEndian);
                        const int64_t Position = First + S;
                        switch (Value) {
                        case cDdfHeaderMagic:
                        case cDdfHeaderMagicOld:
                            if (Header.Primary == 0) {
                                Header.Primary = Position;
                                Order = boBigEndian;
                            }
                            break;
                        case cDdfHeaderMagicReversed:
                        case cDdfHeaderMagicOldReversed:
                            if (Header.Primary == 0) {
                                Header.Primary = Position;
                                Order = boLittleEndian;
                            }
                            break;
                        case cDdfControllerMagic:
                        case cDdfControllerMagicReversed:
                            if (Controller == 0)
                                Controller = Position;
                            break;
                        case cDdfPhysicalRecordsMagic:
                            if (Physical == 0)
                                Physical = Position;
                            break;
                        case cDdfVirtualRecordsMagic:
                            if (Virtual == 0)
                                Virtual = Position;
                            break;
                        case cDdfConfigurationMagic:
                            if (Configuration == 0) {
                                Configuration = Position;
                                Order = GetUIntFromBytes(Window, At + cDdfConfPrimaryCount, 2, boBigEndian) >= 256
                                            ? boLittleEndian
                                            : boBigEndian;
                            }
                            break;
                        case cDdfDiskDataMagic:
                            if (DiskData == 0)
                                DiskData = Position;
                            break;
                        default:
                            break;
                        }
                    }
                }
                if (Configuration == 0)
                    continue;
                int64_t Base = Sectors;
                for (const int64_t Position :
                     {Header.Primary, Controller, Physical, Virtual, Configuration, DiskData}) {
                    if (Position > 0)
                        Base = std::min(Base, Position);
                }
                const auto Relative = [Base](int64_t APosition) {
                    return APosition > 0 ? static_cast<uint32_t>(APosition - Base) : uint32_t(0);
                };
                Header.Primary = Base;
                Header.Controller = Relative(Controller);
                Header.PhysicalDiskRecords = Relative(Physical);
                Header.VirtualDisk = Relative(Virtual);
                Header.Configuration = Relative(Configuration);
                Header.PhysicalDiskData = Relative(DiskData);
                ReadDdfSections(ADrives, Number, Header, Order, Info);
            } catch (...) {
                // That drive contributes what it gave.
                NoteAnalyseFailure();
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    return ConvertDdf(ADrives, Info, RaidsInfo);
}
