// The VMFS reader. Every integer of a volume is little-endian. Positions of descriptors and
// block addresses count from the extent's DataBaseSector, which the first descriptor found in
// the descriptor block fixes.
#include "e_uVMFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

// Reads VMFS volumes: it recognises the volume header, finds the extents, loads their file
// descriptors and turns these into a tree of files, deleted ones included. GetDriveInfo comes
// first, since it fills the extents that the other calls work on; AnalyseExtent then reads the
// root directory, loads the resource files and walks the folders. File data goes through
// ReadInodeData, which picks the way to the blocks by the descriptor's ZLA value and also serves
// directories and resource files. The public reading calls share the caches and lists under the
// recursive FLock, which is let go only while a file is handed to the file list.
TVMFS* VMFS = nullptr;

namespace {

constexpr int64_t cMiB = 1048576;
constexpr uint32_t cLVMMagic = 0xC001D00D;
constexpr uint32_t cFSMagic1 = 0x2FABF15E;
constexpr uint32_t cFSMagic2 = 0x2FABF15F;
constexpr uint32_t cDescriptorMagic = 0x10C00001;
// Bounds two searches: the 1 MiB steps at which ReadExtents looks for extent descriptors, and the
// file blocks in which ReadBootstrapDescriptors looks for the descriptor file.
constexpr int64_t cExtentSearchCount = 32;
constexpr int32_t cTypeDirectory = 2;
// Directories and sub-blocks are read in runs of this many sectors: 128 KiB with 512-byte sectors,
// 1 MiB with 4096-byte ones.
constexpr int64_t cChunkSectors = 256;
// The format's limits, checked before anything is sized by them: file blocks of 512 bytes to
// 512 MiB (the large blocks of VMFS6), resource items of at most 1 MiB, headers and areas that
// fit a 32-bit resource file.
constexpr int64_t cMaxBlockSize = 512 * cMiB;
constexpr int64_t cMaxItemSize = cMiB;
// Ends a directory walk even when a damaged descriptor claims an enormous size.
constexpr int64_t cMaxDirectoryBytes = 64 * cMiB;
constexpr int64_t cMaxAreaCount = 1 << 20;

// The files whose positions FillStructure reports. The analysis itself asks for the few it needs
// by their own names.
const char* const cResourceNames[] = {".fbb.sf", ".fdc.sf", ".pbc.sf", ".sbc.sf",
                                      ".vh.sf",  ".pb2.sf", ".sdd.sf", ".jbc.sf"};

// The drive's own value wins when it is positive. Otherwise the drive list is asked, and without a
// list 512 is taken.
int64_t SectorSize(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? Drives->GetBytesPerSector(const_cast<PDriveInfo>(ADriveInfo)) : 512;
}

// Fixes the sector size in the drive record once. Much of the code below divides by BytesPerSector
// directly, so the entry points call this before they read anything; a size already set is left as
// it is.
void SetSectorSize(PDriveInfo ADriveInfo)
{
    if (ADriveInfo->BytesPerSector <= 0) {
        ADriveInfo->BytesPerSector = static_cast<int32_t>(SectorSize(ADriveInfo));
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
}

// ABuffer must already have room for ACount whole sectors, since only its pointer is passed on.
// Callers take a result of zero or less as a failed read.
int32_t ReadSectors(PDriveInfo ADriveInfo, int64_t ASector, int64_t ACount, TBytes& ABuffer)
{
    if (General == nullptr || ACount <= 0 || ASector < 0)
        return 0;
    return General->ReadSectors(ADriveInfo, ASector, ACount, ABuffer.data(), true);
}

// ABytes bytes from the volume's byte AByte (any alignment); zeros where the read fails.
bool ReadVolumeBytes(PDriveInfo ADriveInfo, int64_t AByte, int64_t ABytes, TBytes& ABuffer, int32_t AIncSector = 0)
{
    const int64_t Sector = SectorSize(ADriveInfo);
    if (Sector <= 0 || AByte < 0 || ABytes <= 0)
        return false;
    // The request is widened to whole sectors and cut back afterwards. With 512-byte sectors, 100
    // bytes from byte 1000 give First 1, Skip 488 and Count (488 + 100 + 511) / 512 = 2, so
    // sectors 1 and 2 are read and the copy starts 488 bytes in.
    const int64_t First = AByte / Sector;
    const int64_t Skip = AByte % Sector;
    const int64_t Count = (Skip + ABytes + Sector - 1) / Sector;
    TBytes Whole;
    if (!SetBytesLength(Whole, Count * Sector))
        return false;
    // A failed read does not end the method: the caller still gets ABytes bytes, now zeros, so
    // that the data behind an unreadable place keeps its offset in the file.
    const bool Ok = ReadSectors(ADriveInfo, ADriveInfo->FirstSector + First + AIncSector, Count, Whole) > 0;
    if (!Ok)
        std::fill(Whole.begin(), Whole.end(), uint8_t(0));
    if (!SetBytesLength(ABuffer, ABytes))
        return false;
    std::memcpy(ABuffer.data(), Whole.data() + Skip, static_cast<size_t>(ABytes));
    return Ok;
}

uint32_t U32(const TBytes& ABuffer, int64_t AOffset)
{
    return static_cast<uint32_t>(GetUIntFromBytes(ABuffer, AOffset, 4));
}

int64_t I64(const TBytes& ABuffer, int64_t AOffset)
{
    return static_cast<int64_t>(GetUIntFromBytes(ABuffer, AOffset, 8));
}

// Gives sixteen zero bytes when the buffer ends too early, which IsEmptyUUID then reports as
// empty.
TUUID ReadUUID(const TBytes& ABuffer, int64_t AOffset)
{
    TUUID Result{};
    if (AOffset >= 0 && AOffset + 16 <= static_cast<int64_t>(ABuffer.size()))
        std::memcpy(Result.data(), ABuffer.data() + AOffset, 16);
    return Result;
}

std::string Trimmed(const std::string& AText)
{
    const size_t First = AText.find_first_not_of(" \t\r\n");
    // Text made of blanks alone has no first character to keep; substr would throw if it were
    // given npos as its start.
    if (First == std::string::npos)
        return std::string();
    return AText.substr(First, AText.find_last_not_of(" \t\r\n") - First + 1);
}

std::string Text(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    const int64_t Left = static_cast<int64_t>(ABuffer.size()) - AOffset;
    if (AOffset < 0 || Left <= 0)
        return std::string();
    std::string Result =
        BytesToString(teUTF8, ABuffer, static_cast<int32_t>(AOffset), static_cast<int32_t>(std::min(ACount, Left)));
    // The cut at the first zero byte comes before the trimming. Otherwise blanks that stand just
    // before the zero would stay in the name, and leftovers behind it would count as text.
    const size_t Zero = Result.find('\0');
    if (Zero != std::string::npos)
        Result.resize(Zero);
    return Trimmed(Result);
}

TDateTime UnixTime(uint32_t ASeconds)
{
    return UnixTimeToDateTime(double(ASeconds));
}

// Takes bits AFirst to ALast, both included, with bit 0 the lowest: bits 6 to 31 of 0x1C1 give 7.
// The range must be narrower than 64 bits, because the mask is built by shifting 1 by its width.
int64_t Bits(uint64_t AValue, int AFirst, int ALast)
{
    return static_cast<int64_t>((AValue >> AFirst) & ((uint64_t(1) << (ALast - AFirst + 1)) - 1));
}

// A bitmap header that sizes nothing beyond the format's limits.
bool IsSoundHeader(const TVMFSBitmapHeader& AHeader)
{
    // The fields were cast from unsigned 32-bit values, so a number from 2^31 upwards arrives here
    // as negative and fails these tests as well.
    return AHeader.ItemsPerBitmapEntry > 0 && AHeader.BmpEntriesPerArea > 0 && AHeader.HdrSize >= 0 &&
           AHeader.DataSize > 0 && AHeader.DataSize <= cMaxItemSize && AHeader.AreaSize > 0 && AHeader.AreaCount >= 0 &&
           AHeader.AreaCount <= cMaxAreaCount;
}

bool IsEmptyUUID(const TUUID& AUUID)
{
    return std::all_of(AUUID.begin(), AUUID.end(), [](uint8_t B) { return B == 0; });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Volume header and extents
// ---------------------------------------------------------------------------------------------

bool TVMFS::IsPartition(const TBytes& buf, int64_t AStart)
try {
    // The signature alone is not enough: the size field, whose offset depends on the version, must
    // be positive too. Anything thrown while probing counts as no match.
    if (U32(buf, AStart) != cLVMMagic)
        return false;
    const int32_t Version = static_cast<int32_t>(U32(buf, AStart + 4));
    return I64(buf, AStart + ByVersion(Version, 512, 4096)) > 0;
} catch (...) {
    return false;
}

// Reads the header from 1 MiB behind the volume's first sector and passes it to the overload
// below. That one takes FLock again, which works because the mutex is recursive.
bool TVMFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    if (ADriveInfo == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    SetSectorSize(ADriveInfo);
    const int64_t Sector = ADriveInfo->BytesPerSector;
    TBytes Buffer;
    // Nine sectors reach the furthest field used by the overload: with 512-byte sectors they hold
    // 4608 bytes, while the identifier at 4096 + 84 ends at byte 4196.
    if (!SetBytesLength(Buffer, 9 * Sector))
        return false;
    if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector + cMiB / Sector, 9, Buffer) <= 0)
        return false;
    return GetDriveInfo(ADriveInfo, Buffer, 0);
} catch (...) {
    return false;
}

// Fills the drive record from a header already in memory and then loads the extents. False means
// that the header was not usable; trouble while reading the extents is only noted, and the result
// is still true.
bool TVMFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart)
try {
    if (ADriveInfo == nullptr || U32(buf, AStart) != cLVMMagic)
        return false;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    SetSectorSize(ADriveInfo);
    const int32_t Version = static_cast<int32_t>(U32(buf, AStart + 4));
    if (Version <= 0)
        return false;
    const int64_t S = ByVersion(Version, 512, 4096);
    const int64_t Size = I64(buf, AStart + S);
    if (Size <= 0)
        return false;
    FAnalysedSectors.clear();
    try {
        ADriveInfo->SectorsCount = Size / ADriveInfo->BytesPerSector;
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
        TVMFSInfo& Info = ADriveInfo->VMFSInfo;
        Info.Version = Version;
        Info.VolUUID = ReadUUID(buf, AStart + 130);
        Info.LvmUUID = ReadUUID(buf, AStart + S + 84);
        ADriveInfo->VolumeName = Text(buf, AStart + 46, 49);
        // The second, shorter text field serves only when the first one is empty after trimming.
        if (ADriveInfo->VolumeName.empty())
            ADriveInfo->VolumeName = Text(buf, AStart + 18, 28);
        ReadExtents(ADriveInfo);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Loading the extents reads each root directory and so marks its first sector as seen. Without
    // this second clearing GetFiles, which does not clear the marks itself, would take the roots
    // for directories already read and list nothing below them.
    FAnalysedSectors.clear();
    // The remembered file is held as an extent and descriptor index, and both lists have just been
    // rebuilt.
    FLastFileData = TLastFileData();
    return true;
} catch (...) {
    return false;
}

// Decodes an extent descriptor. A wrong signature leaves AExtent untouched; a block size that is
// not positive fails only after the fields are filled, so callers must drop the extent on false.
bool TVMFS::ReadFSDescriptor(const TBytes& buf, int64_t AOffset, TVMFSExtent& AExtent)
{
    const uint32_t Magic = U32(buf, AOffset);
    if (Magic != cFSMagic1 && Magic != cFSMagic2)
        return false;
    AExtent = TVMFSExtent();
    AExtent.UUID = ReadUUID(buf, AOffset + 9);
    AExtent.Name = Text(buf, AOffset + 29, 128);
    AExtent.DevBlockSize = static_cast<int32_t>(U32(buf, AOffset + 157));
    AExtent.BlockSize = I64(buf, AOffset + 161);
    AExtent.CTime = UnixTime(U32(buf, AOffset + 169));
    AExtent.LvmUUID = ReadUUID(buf, AOffset + 177);
    AExtent.FDCHeaderSize = static_cast<int32_t>(U32(buf, AOffset + 209));
    AExtent.FDCBitmapCount = static_cast<int32_t>(U32(buf, AOffset + 213));
    AExtent.SubblockSize = static_cast<int32_t>(U32(buf, AOffset + 217));
    return AExtent.BlockSize > 0;
}

// Probes the volume at every full MiB from 1 to 32, which with 512-byte sectors means sectors
// 2048, 4096 and so on up to 65536. A failed read ends the search, while a place without a
// descriptor is merely passed over. Descriptors, ids and folder ids from an earlier read are
// dropped with the old extents.
void TVMFS::ReadExtents(PDriveInfo ADriveInfo)
{
    TVMFSInfo& Info = ADriveInfo->VMFSInfo;
    Info.Extents.clear();
    // IdMaps compares only the drive and the counts of ids and extents, so maps of the old extents
    // could pass for those of the new ones if they were kept.
    FIdMaps = TIdMaps();
    const int64_t Sector = ADriveInfo->BytesPerSector;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, Sector))
        return;
    for (int64_t I = 0; I < cExtentSearchCount; ++I) {
        const int64_t Relative = ((I + 1) * cMiB) / Sector;
        if (ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Relative, 1, Buffer) <= 0)
            break;
        TVMFSExtent Extent;
        if (!ReadFSDescriptor(Buffer, 0, Extent))
            continue;
        // A descriptor may turn up at more than one place. The first with a given UUID counts,
        // otherwise one extent would be listed twice.
        if (std::any_of(Info.Extents.begin(), Info.Extents.end(),
                        [&](const TVMFSExtent& E) { return E.UUID == Extent.UUID; }))
            continue;
        // The base has to be stored before LoadExtentInodes runs, because its first reads are
        // measured from it.
        Extent.VMFSBaseSector = Relative;
        Info.Extents.push_back(std::move(Extent));
        LoadExtentInodes(ADriveInfo, static_cast<int32_t>(Info.Extents.size() - 1));
    }
}

// Moves the volume's start so that its header, 1 MiB in, falls on AVolumeInfoSector, and moves the
// extent bases the other way so that they still point at the same sectors of the drive.
void TVMFS::UpdateFirstSector(PDriveInfo ADriveInfo, int64_t AVolumeInfoSector)
try {
    if (ADriveInfo == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    const int64_t B = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : SectorSize(ADriveInfo);
    if (B <= 0)
        return;
    // With FirstSector 2048, 512-byte sectors and a header at sector 4000, Shift is 2048 + 2048 -
    // 4000 = 96. FirstSector becomes 1952 and an extent base of 4096 becomes 4192; their sum stays
    // 6144.
    const int64_t Shift = ADriveInfo->FirstSector + cMiB / B - AVolumeInfoSector;
    ADriveInfo->FirstSector -= Shift;
    for (TVMFSExtent& Extent : ADriveInfo->VMFSInfo.Extents) {
        Extent.VMFSBaseSector += Shift;
        Extent.DataBaseSector += Shift;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Writes an identifier as a path below /vmfs. The first three groups are stored with their low
// byte first and are turned round, the last six bytes are written in order: bytes 00 to 0f give
// 03020100-07060504-0908-0a0b0c0d0e0f. An identifier of zeros gives an empty string.
std::string TVMFS::UUIDToString(const TUUID& AUUID, bool AForVolume)
try {
    if (IsEmptyUUID(AUUID))
        return std::string();
    std::string Result = AForVolume ? "/vmfs/volumes/" : "/vmfs/";
    static const char cHex[] = "0123456789abcdef";
    auto Hex = [&](int I) {
        Result += cHex[AUUID[size_t(I)] >> 4];
        Result += cHex[AUUID[size_t(I)] & 15];
    };
    for (int I : {3, 2, 1, 0})
        Hex(I);
    Result += '-';
    for (int I : {7, 6, 5, 4})
        Hex(I);
    Result += '-';
    Hex(9);
    Hex(8);
    Result += '-';
    for (int I = 10; I < 16; ++I)
        Hex(I);
    return Result;
} catch (...) {
    return std::string();
}

// Answers only for a datastore's own folder, which it recognises by the id that AddExtentFolder
// gave it. Other files and folders get an empty string.
std::string TVMFS::GetDatastoreUUID(const TFile& AFile)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return std::string();
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    const TDriveInfo& Drive = Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    for (const TVMFSExtent& Extent : Drive.VMFSInfo.Extents) {
        if (Extent.RootId.NewID == AFile.FileInfo.FirstCluster)
            return UUIDToString(Extent.UUID, true);
    }
    return std::string();
} catch (...) {
    return std::string();
}

// Gives nameless extents the names datastore1, datastore2 and so on. With ARenameFolders, folders
// already in the file list are renamed as well; GetFiles passes false because it names the extents
// before their folders are made.
void TVMFS::NameDatastores(PDriveInfo ADriveInfo, bool ARenameFolders)
{
    std::vector<TVMFSExtent>& Extents = ADriveInfo->VMFSInfo.Extents;
    int32_t Counter = 0;
    for (TVMFSExtent& Extent : Extents) {
        if (!Trimmed(Extent.Name).empty())
            continue;
        std::string Name;
        // A number whose name is taken is skipped: beside an extent called datastore1, the first
        // nameless one becomes datastore2. The counter runs on across the extents, so a number
        // once tried is not tried again.
        do {
            Name = "datastore" + std::to_string(++Counter);
        } while (std::any_of(Extents.begin(), Extents.end(), [&](const TVMFSExtent& E) { return E.Name == Name; }));
        Extent.Name = Name;
        if (!ARenameFolders || Drives == nullptr || Files == nullptr)
            continue;
        // The folder is found by its id among the children of the root, since its listed name may
        // be empty.
        for (const int64_t Index : Drives->GetParentClusters(ADriveInfo, cRootCluster)) {
            if (Index < 0 || Index >= static_cast<int64_t>(Files->List.size()))
                continue;
            TFileInfo& Info = Files->List[static_cast<size_t>(Index)].FileInfo;
            if (Info.FirstCluster == Extent.RootId.NewID) {
                Info.strName = Name;
                Files->ListedNamesChanged();
                break;
            }
        }
    }
}

// Collects the positions of the volume header, the extents and their resource files, in sectors
// from the volume's first sector. An extent without descriptors is still entered, with no files.
void TVMFS::FillStructure(PDriveInfo ADriveInfo, TVMFSStructure& AValue)
try {
    AValue = TVMFSStructure();
    if (ADriveInfo == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    SetSectorSize(ADriveInfo);
    const int64_t Sector = ADriveInfo->BytesPerSector;
    AValue.VolumeInfo = cMiB / Sector;
    AValue.LVMInfo = (cMiB + ByVersion(ADriveInfo->VMFSInfo.Version, 512, 4096)) / Sector;
    // Clears the marks of sectors already read, because a root directory that an earlier pass has
    // marked would come back empty here.
    DoBeforeAnalyse(ADriveInfo);
    try {
        std::vector<TVMFSExtent>& Extents = ADriveInfo->VMFSInfo.Extents;
        for (size_t E = 0; E < Extents.size(); ++E) {
            TVMFSStructureExtent Entry;
            Entry.Name = Extents[E].Name;
            Entry.Address = Extents[E].VMFSBaseSector;
            if (!Extents[E].Inodes.empty()) {
                TFileRecords Records;
                // The descriptors are sorted by id, and the one with the lowest id is taken as the
                // root directory here and in the analysis.
                ReadDirectory(ADriveInfo, static_cast<int32_t>(E), Extents[E].Inodes[0], Records);
                for (const char* Name : cResourceNames) {
                    TVMFSInode Inode;
                    if (!FindSystemFileInode(Extents[E], Records, Name, true, Inode))
                        continue;
                    int64_t Position = 0;
                    // Only the position matters: one byte is asked for so that ReadInodeData works
                    // out where the file's data begins.
                    ReadInodeData(ADriveInfo, static_cast<int32_t>(E), Inode, 0, 1, Position, 0);
                    if (Position > 0)
                        Entry.Files.push_back({Name, Position / Sector});
                }
            }
            AValue.Extents.push_back(std::move(Entry));
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(ADriveInfo);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Resource files and file descriptors
// ---------------------------------------------------------------------------------------------

void TVMFS::ReadBitmapHeader(const TBytes& buf, int64_t AOffset, TVMFSBitmapHeader& AHeader)
{
    // With fewer than 512 bytes left, AHeader stays as the caller passed it, so callers hand in a
    // fresh one.
    if (AOffset < 0 || static_cast<int64_t>(buf.size()) < AOffset + 512)
        return;
    AHeader = TVMFSBitmapHeader();
    AHeader.ItemsPerBitmapEntry = static_cast<int32_t>(U32(buf, AOffset));
    AHeader.BmpEntriesPerArea = static_cast<int32_t>(U32(buf, AOffset + 4));
    AHeader.HdrSize = static_cast<int32_t>(U32(buf, AOffset + 8));
    AHeader.DataSize = static_cast<int32_t>(U32(buf, AOffset + 12));
    AHeader.AreaSize = static_cast<int32_t>(U32(buf, AOffset + 16));
    AHeader.TotalItems = static_cast<int32_t>(U32(buf, AOffset + 20));
    AHeader.AreaCount = static_cast<int32_t>(U32(buf, AOffset + 24));
}

// Finds an item's byte offset within its resource file. The file starts with a header, followed by
// areas of equal size; each area holds its bitmap entries first and then its items.
int64_t TVMFS::GetResourcePosition(int32_t AVersion, const TVMFSSystemFile& AFile, const TBlockItem& AItem)
{
    const TVMFSBitmapHeader& H = AFile.Header;
    const int64_t I = H.ItemsPerBitmapEntry;
    const int64_t P = I * H.BmpEntriesPerArea;
    if (P <= 0 || I <= 0)
        return 0;
    // With 16 items per entry and 4 entries per area, an area holds 64 items. Entry 5, item 3 is
    // number 83, so it is item 19 of area 1. With a header of 65536, areas of 1048576, bitmap
    // entries of 1024 and items of 4096 bytes, the offset is 65536 + 1048576 + 4096 + 77824 =
    // 1196032.
    const int64_t N = I * AItem.Entry + AItem.Item;
    return int64_t(H.HdrSize) + (N / P) * int64_t(H.AreaSize) +
           int64_t(H.BmpEntriesPerArea) * ByVersion(AVersion, 1024, 8192) + (N % P) * int64_t(H.DataSize);
}

// Decodes one descriptor of 2048 or 8192 bytes, depending on the version. The result holds either
// the data kept inside the descriptor or the list of block addresses. On false AInode may be half
// filled and must not be used.
bool TVMFS::ReadFileDescriptor(const TBytes& buf, int64_t AOffset, int32_t AVersion, TVMFSInode& AInode)
{
    const int64_t F = ByVersion(AVersion, 2048, 8192);
    if (AOffset < 0 || static_cast<int64_t>(buf.size()) < AOffset + F || U32(buf, AOffset) != cDescriptorMagic)
        return false;
    const int64_t H = AOffset + ByVersion(AVersion, 512, 4096);
    AInode = TVMFSInode();
    AInode.Pos = I64(buf, AOffset + 4);
    AInode.Id = MakeId(static_cast<int32_t>(U32(buf, H)), static_cast<int32_t>(U32(buf, H + 4)));
    AInode.iType = static_cast<int32_t>(U32(buf, H + 12));
    AInode.Size = I64(buf, H + 20);
    AInode.BlockSize = I64(buf, H + 28);
    AInode.BlockCount = I64(buf, H + 36);
    AInode.MTime = UnixTime(U32(buf, H + 44));
    AInode.CTime = UnixTime(U32(buf, H + 48));
    AInode.ATime = UnixTime(U32(buf, H + 52));
    AInode.ZLA = static_cast<int32_t>(U32(buf, H + 68));
    // The signature can survive in a slot whose remaining fields make no sense, so the id, the
    // type and the counts are tested as well.
    if (AInode.Id <= 0 || AInode.iType < 2 || AInode.iType > 6 || AInode.BlockSize < 0 || AInode.BlockCount < 0)
        return false;
    const int64_t R = ByVersion(AVersion, 1024, 4608);
    if (AInode.ZLA == 4305) {
        // Data kept inside the descriptor: never more than its own space holds.
        int64_t Length = std::min(AInode.Size, F - R);
        // Without a recorded size, the data is taken to end at the last byte that is not zero.
        // This also replaces the negative length that a negative size would have given.
        if (AInode.Size <= 0) {
            Length = 0;
            for (int64_t I = F - R - 1; I >= 0; --I) {
                if (buf[size_t(AOffset + R + I)] != 0) {
                    Length = I + 1;
                    break;
                }
            }
        }
        AInode.Data.assign(buf.begin() + AOffset + R, buf.begin() + AOffset + R + Length);
    } else {
        // The address table fills the descriptor to its end: 1024 + 256 * 4 = 2048 in the small
        // layout and 5632 + 320 * 8 = 8192 in the large one.
        const int64_t Slots = ByVersion(AVersion, 256, 320);
        const int64_t Width = ByVersion(AVersion, 4, 8);
        const int64_t A = AOffset + ByVersion(AVersion, 1024, 5632);
        int64_t Count = 0;
        // Only the zeros behind the last address are dropped. Zeros between addresses are holes
        // and must stay, because an address's index in the list tells which part of the file it
        // covers.
        for (int64_t I = Slots - 1; I >= 0; --I) {
            if (GetUIntFromBytes(buf, A + I * Width, Width) != 0) {
                Count = I + 1;
                break;
            }
        }
        AInode.Blocks.reserve(static_cast<size_t>(Count));
        for (int64_t I = 0; I < Count; ++I)
            AInode.Blocks.push_back(static_cast<int64_t>(GetUIntFromBytes(buf, A + I * Width, Width)));
    }
    return true;
}

// Keeps the list sorted by id, which the binary searches need and which puts the root first. When
// an id comes twice, the descriptor added earlier stays.
void TVMFS::AddInode(const TVMFSInode& AInode, std::vector<TVMFSInode>& AInodes)
{
    auto It = std::lower_bound(AInodes.begin(), AInodes.end(), AInode.Id,
                               [](const TVMFSInode& A, int64_t AId) { return A.Id < AId; });
    if (It != AInodes.end() && It->Id == AInode.Id)
        return;
    AInodes.insert(It, AInode);
}

// A binary search, valid only on a list that AddInode has built. AIndex is left alone when the id
// is missing.
bool TVMFS::FindInodeIndex(const std::vector<TVMFSInode>& AInodes, int64_t AId, size_t& AIndex)
{
    auto It = std::lower_bound(AInodes.begin(), AInodes.end(), AId,
                               [](const TVMFSInode& A, int64_t AValue) { return A.Id < AValue; });
    if (It == AInodes.end() || It->Id != AId)
        return false;
    AIndex = static_cast<size_t>(It - AInodes.begin());
    return true;
}

// Hands out a copy, so changes to it do not reach the list. The mark is therefore set on the
// list's entry; it tells the passes for lost files and folders that the descriptor has been
// reached.
bool TVMFS::FindInode(std::vector<TVMFSInode>& AInodes, int64_t AId, bool ASetAdded, TVMFSInode& AInode)
{
    size_t Index = 0;
    if (!FindInodeIndex(AInodes, AId, Index))
        return false;
    if (ASetAdded)
        AInodes[Index].Added = true;
    AInode = AInodes[Index];
    return true;
}

int64_t TVMFS::GetInodeSize(const TVMFSInode& AInode)
{
    if (AInode.Size > 0)
        return AInode.Size;
    // The division tests for overflow before the multiplication: with 1 MiB blocks, a count above
    // 2^43 - 1 is refused and the length of the inner data is used instead.
    if (AInode.BlockCount > 0 && AInode.BlockSize > 0 &&
        AInode.BlockCount <= std::numeric_limits<int64_t>::max() / AInode.BlockSize)
        return AInode.BlockCount * AInode.BlockSize;
    return static_cast<int64_t>(AInode.Data.size());
}

// Looks a file up in the root's records without regard to case, then fetches its descriptor. The
// first record with the name decides, even when its id has no descriptor.
bool TVMFS::FindSystemFileInode(TVMFSExtent& AExtent, const TFileRecords& ARecords, const std::string& AName,
                                bool ASetAdded, TVMFSInode& AInode)
{
    for (const TFileRecord& Record : ARecords) {
        if (Record.Name.size() == AName.size() &&
            std::equal(Record.Name.begin(), Record.Name.end(), AName.begin(),
                       [](char A, char B) { return std::tolower(uint8_t(A)) == std::tolower(uint8_t(B)); }))
            return FindInode(AExtent.Inodes, Record.Id, ASetAdded, AInode);
    }
    return false;
}

// Reads from the extent's own base and not from DataBaseSector, which is still unknown while the
// descriptors are being searched. The buffer starts at the beginning of the sector that holds
// AByte, so AByte has to be sector-aligned for offset 0 to be the byte asked for. The length is
// rounded up to whole sectors.
bool TVMFS::ReadExtentSectors(PDriveInfo ADriveInfo, const TVMFSExtent& AExtent, int64_t AByte, int64_t ABytes,
                              TBytes& ABuffer)
{
    const int64_t Sector = ADriveInfo->BytesPerSector;
    if (Sector <= 0 || AByte < 0)
        return false;
    const int64_t Count = (ABytes + Sector - 1) / Sector;
    if (!SetBytesLength(ABuffer, Count * Sector))
        return false;
    return ReadSectors(ADriveInfo, ADriveInfo->FirstSector + AExtent.VMFSBaseSector + AByte / Sector, Count, ABuffer) >
           0;
}

// Finds the first file descriptors without the help of any file. It tries the starts of blocks 1
// to 32 until a valid descriptor stands where the extent's figures put it, then reads sixteen of
// them from there.
bool TVMFS::ReadBootstrapDescriptors(PDriveInfo ADriveInfo, int32_t AExtent)
{
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    Extent.Inodes.clear();
    const int64_t E = ByVersion(Version, 1024, 8192);
    const int64_t F = ByVersion(Version, 2048, 8192);
    if (Extent.BlockSize <= 0 || Extent.BlockSize > cMaxBlockSize || Extent.FDCBitmapCount < 0 ||
        Extent.FDCHeaderSize < 0 || Extent.FDCBitmapCount > (1 << 20))
        return false;
    // The bitmap entries and the header stand before the first descriptor; their sizes come from
    // the extent descriptor, as the file's own header has not been read yet.
    const int64_t O = E * Extent.FDCBitmapCount + Extent.FDCHeaderSize;
    TBytes Buffer;
    int64_t Found = -1;
    for (int64_t D = 1; D <= cExtentSearchCount && Found < 0; ++D) {
        if (!ReadExtentSectors(ADriveInfo, Extent, D * Extent.BlockSize + O, F, Buffer))
            break;
        TVMFSInode Inode;
        if (ReadFileDescriptor(Buffer, 0, Version, Inode))
            Found = D;
    }
    if (Found < 0)
        return false;
    // Once the file is found, its own header gives the offset of the descriptors, and this figure
    // is used for the read of the sixteen.
    TVMFSBitmapHeader Header;
    if (ReadExtentSectors(ADriveInfo, Extent, Found * Extent.BlockSize, 512, Buffer))
        ReadBitmapHeader(Buffer, 0, Header);
    // True with an empty list is possible from here on, so LoadExtentInodes tests the list as well
    // as the result.
    if (Header.HdrSize < 0 || Header.BmpEntriesPerArea < 0 || Header.BmpEntriesPerArea > (1 << 20))
        return true;
    const int64_t G = E * Header.BmpEntriesPerArea + Header.HdrSize;
    const int64_t Sector = ADriveInfo->BytesPerSector;
    if (!ReadExtentSectors(ADriveInfo, Extent, Found * Extent.BlockSize + G, 16 * F, Buffer))
        return true;
    for (int64_t K = 0; K < 16; ++K) {
        TVMFSInode Inode;
        if (!ReadFileDescriptor(Buffer, K * F, Version, Inode))
            continue;
        AddInode(Inode, Extent.Inodes);
        // A descriptor knows its position from the data base, so the distance to where it was
        // really found gives the base. With 512-byte sectors, an extent base of 2048, a place
        // 5242880 bytes behind it and a Pos of 4194304, the difference is 1048576 bytes or 2048
        // sectors, and the base is 4096. The first valid descriptor fixes it.
        if (Extent.DataBaseSector == 0)
            Extent.DataBaseSector = Extent.VMFSBaseSector + (Found * Extent.BlockSize + G + K * F - Inode.Pos) / Sector;
    }
    return true;
}

// Loads the descriptors in two stages: the few found directly are enough to read the root
// directory and the descriptor file, and that file then supplies the full list.
void TVMFS::LoadExtentInodes(PDriveInfo ADriveInfo, int32_t AExtent)
{
    if (!ReadBootstrapDescriptors(ADriveInfo, AExtent))
        return;
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    if (Extent.Inodes.empty())
        return;
    TFileRecords Records;
    const TVMFSInode Root = Extent.Inodes[0];
    ReadDirectory(ADriveInfo, AExtent, Root, Records);
    ReadFDCFile(ADriveInfo, AExtent, Records);
    // This comes after ReadFDCFile, which may replace the whole list. No directory record marks
    // the root, so without this AddLostFolders would pick it up as a lost folder.
    if (!Extent.Inodes.empty())
        Extent.Inodes[0].Added = true;
}

// Reads the descriptors out of the descriptor file, area by area, and puts them in place of the
// bootstrap's list. The file is read through its own descriptor, which the bootstrap has to have
// found.
bool TVMFS::ReadFDCFile(PDriveInfo ADriveInfo, int32_t AExtent, const TFileRecords& ARootRecords)
{
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    TVMFSInode FDC;
    if (!FindSystemFileInode(Extent, ARootRecords, ".fdc.sf", true, FDC))
        return false;
    const TBytes First = ReadInodeBytes(ADriveInfo, AExtent, FDC, 0, 512);
    TVMFSBitmapHeader Header;
    ReadBitmapHeader(First, 0, Header);
    const int64_t E = ByVersion(Version, 1024, 8192);
    const int64_t F = ByVersion(Version, 2048, 8192);
    if (Header.AreaCount < 0 || Header.AreaCount > cMaxAreaCount || Header.AreaSize <= 0 || Header.HdrSize < 0 ||
        Header.BmpEntriesPerArea < 0)
        return false;
    std::vector<TVMFSInode> Inodes;
    // The descriptor file is read in runs of 1 MiB (256 sectors at least).
    const int64_t ChunkBytes = std::max<int64_t>(cChunkSectors * ADriveInfo->BytesPerSector, cMiB);
    bool Short = false;
    for (int64_t Area = 0; Area < Header.AreaCount && !Short && ContinueAnalyse; ++Area) {
        TBytes Chunk;
        int64_t ChunkStart = 0;
        // P runs within one area and starts behind its bitmap entries. A descriptor that would
        // reach past the area's end is not read.
        for (int64_t P = E * Header.BmpEntriesPerArea; P + F <= Header.AreaSize; P += F) {
            const int64_t FileOffset = Area * Header.AreaSize + Header.HdrSize + P;
            // Where the file's size is known, nothing behind its end is taken for a descriptor,
            // even if the header promises more areas.
            if (FDC.Size > 0 && FileOffset >= FDC.Size) {
                Short = true;
                break;
            }
            // A new run begins exactly at the descriptor that no longer fits into the old one, so
            // none is ever split between two runs. Chunk is declared per area, hence each area
            // starts with a fresh read.
            if (Chunk.empty() || FileOffset + F > ChunkStart + static_cast<int64_t>(Chunk.size())) {
                Chunk = ReadInodeBytes(ADriveInfo, AExtent, FDC, FileOffset,
                                       std::min<int64_t>(ChunkBytes, Header.AreaSize - P));
                ChunkStart = FileOffset;
                ProcessMessages();
                // Less than one descriptor means that the file's data has ended, and the areas
                // behind it are given up too.
                if (!ContinueAnalyse || static_cast<int64_t>(Chunk.size()) < F) {
                    Short = true;
                    break;
                }
            }
            TVMFSInode Inode;
            // Slots that hold no valid descriptor are passed over, and the walk goes on with the
            // next one.
            if (ReadFileDescriptor(Chunk, FileOffset - ChunkStart, Version, Inode))
                AddInode(Inode, Inodes);
        }
    }
    // What the bootstrap found stays when the file gave nothing.
    TVMFSExtent& Target = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    if (!Inodes.empty()) {
        // The new entries start unmarked, so the marks set so far, such as that of the descriptor
        // file itself, are carried over before the lists are exchanged. Otherwise system files
        // already reached could appear as lost.
        for (const TVMFSInode& Old : Target.Inodes) {
            if (Old.Added) {
                size_t Index = 0;
                if (FindInodeIndex(Inodes, Old.Id, Index))
                    Inodes[Index].Added = true;
            }
        }
        Target.Inodes = std::move(Inodes);
    }
    return true;
}

// Loads a resource file's descriptor and header. AFile is blank when the file is missing. A
// DataSize of 0 is the sign, tested by the readers below, that nothing can be read through it.
void TVMFS::ReadSystemFile(PDriveInfo ADriveInfo, int32_t AExtent, const TFileRecords& ARootRecords,
                           const std::string& AName, TVMFSSystemFile& AFile)
{
    AFile = TVMFSSystemFile();
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    TVMFSInode Inode;
    if (!FindSystemFileInode(Extent, ARootRecords, AName, true, Inode))
        return;
    const TBytes First = ReadInodeBytes(ADriveInfo, AExtent, Inode, 0, 512);
    TVMFSSystemFile Result;
    Result.Item = Inode;
    Result.Item.Added = true;
    ReadBitmapHeader(First, 0, Result.Header);
    // A header beyond the format's limits turns the reads through the file off.
    if (!IsSoundHeader(Result.Header))
        Result.Header.DataSize = 0;
    AFile = std::move(Result);
}

// ---------------------------------------------------------------------------------------------
// Block addressing and file data
// ---------------------------------------------------------------------------------------------

int32_t TVMFS::ReducedMode(int32_t AZLA, bool& ABased)
{
    // Values from 4302 up stand for the same modes as the small numbers: 4302 becomes 1, 4304
    // becomes 3 and 4305 becomes 4. ABased keeps the difference, because mode 3 uses two levels of
    // pointer blocks when based and one when not.
    ABased = AZLA >= 4302;
    return ABased ? AZLA - 4301 : AZLA;
}

// Splits a block address into type, entry and item. The lowest three bits are the type, with 0 for
// a hole; the other fields depend on type and version. In the older layout 0x1C1 is type 1, entry
// 7. An index outside the list gives an empty item.
TVMFS::TBlockItem TVMFS::DecodeBlockAddress(int32_t AVersion, int64_t ABlockSize,
                                            const std::vector<int64_t>& AAddresses, int64_t AIndex)
{
    TBlockItem Result;
    if (AIndex < 0 || AIndex >= static_cast<int64_t>(AAddresses.size()))
        return Result;
    const uint64_t V = static_cast<uint64_t>(AAddresses[size_t(AIndex)]);
    const bool V6 = AVersion > 5;
    Result.BlockType = static_cast<int32_t>(V & 7);
    int64_t Entry = 0;
    int64_t Item = 0;
    switch (Result.BlockType) {
    case 1:
    case 7:
        // In the newer layout the entry is split over two fields: 3 in bits 15 to 31 and 5 in bits
        // 51 to 59 give 3 * 512 + 5 = 1541. The older layout has it in one piece.
        Entry = V6 ? Bits(V, 15, 31) * 512 + Bits(V, 51, 59) : Bits(V, 6, 31);
        break;
    case 2:
        // The item number of a sub-block is split as well. In the newer layout a low part of 7 and
        // a high part of 2 give 7 + 2 * 256 = 519; in the older one, four low bits and two high
        // bits reach at most 15 + 3 * 16 = 63.
        if (V6) {
            Entry = Bits(V, 6, 13);
            Item = Bits(V, 56, 63) + Bits(V, 14, 17) * 256;
        } else {
            Entry = Bits(V, 6, 27);
            Item = Bits(V, 28, 31) + Bits(V, 3, 4) * 16;
        }
        break;
    case 3:
        Entry = Bits(V, 6, 27);
        Item = Bits(V, 28, 31);
        break;
    case 4:
        Entry = Bits(V, 6, 21);
        Item = Bits(V, 22, 31);
        break;
    case 5:
        Entry = Bits(V, 6, 26);
        Item = Bits(V, 27, 31);
        break;
    default:
        break;
    }
    // A type 7 address names the start of a 512 MiB run, and the index of the slot picks the block
    // inside it. With 1 MiB blocks a run has 512 of them, so slot 1030 adds 1030 % 512 = 6 to the
    // entry.
    if (Result.BlockType == 7 && ABlockSize > 0 && ABlockSize <= 512 * cMiB)
        Entry += AIndex % ((512 * cMiB) / ABlockSize);
    if (Entry > std::numeric_limits<int32_t>::max() || Item > std::numeric_limits<int32_t>::max() || Entry < 0 ||
        Item < 0)
        return TBlockItem();
    Result.Entry = static_cast<int32_t>(Entry);
    Result.Item = static_cast<int32_t>(Item);
    return Result;
}

// Appends exactly ACount bytes for one address, whatever the address turns out to be. The caller
// must keep AOffset + ACount within one block.
void TVMFS::ReadAddressedPart(PDriveInfo ADriveInfo, int32_t AExtent, int64_t ABlockSize,
                              const std::vector<int64_t>& AAddresses, int64_t AIndex, int64_t AOffset, int64_t ACount,
                              int64_t& APosition, int32_t IncDataSector, TBytes& AOut)
{
    const TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    const int64_t Sector = ADriveInfo->BytesPerSector;
    const TBlockItem Item = DecodeBlockAddress(Version, ABlockSize, AAddresses, AIndex);
    const size_t Before = AOut.size();
    const int64_t Position = Extent.DataBaseSector * Sector + int64_t(Item.Entry) * ABlockSize;
    // A position that is not negative was set by an earlier piece and is kept; callers pass -1 to
    // have it filled in.
    if (APosition < 0)
        APosition = Position + AOffset;
    if (Item.BlockType == 1 || Item.BlockType == 7) {
        TBytes Part;
        ReadVolumeBytes(ADriveInfo, Position + AOffset, ACount, Part, IncDataSector);
        AOut.insert(AOut.end(), Part.begin(), Part.end());
    } else if (Item.BlockType == 2) {
        // A sub-block lies inside the sub-block resource file, so the read goes back through
        // ReadInodeData with that file's descriptor. At most one item's length is asked for, since
        // the bytes behind it belong to the next item.
        const TVMFSSystemFile& SBC = Extent.sbcFile;
        if (SBC.Header.DataSize > 0) {
            int64_t Ignored = 0;
            const TBytes Part =
                ReadInodeData(ADriveInfo, AExtent, SBC.Item, GetResourcePosition(Version, SBC, Item) + AOffset,
                              std::min<int64_t>(ACount, SBC.Header.DataSize), Ignored, IncDataSector);
            AOut.insert(AOut.end(), Part.begin(), Part.end());
        }
    }
    // Holes, other address types and short reads are filled with zeros up to ACount. Without this
    // the following blocks would move forward in the file.
    AOut.resize(Before + size_t(ACount), 0);
}

// Reads a file whose descriptor addresses its data directly, either in file blocks or, with
// ASubBlocks, in items of the sub-block file. It stops at the last address, so the result may be
// shorter than ASize.
void TVMFS::ReadBlocks(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart, int64_t ASize,
                       int64_t& APosition, int32_t IncDataSector, bool ASubBlocks, TBytes& AOut)
{
    const TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    const int64_t B = AInode.BlockSize;
    if (B <= 0 || B > cMaxBlockSize || (ASubBlocks && Extent.sbcFile.Header.DataSize <= 0))
        return;
    // With 1 MiB blocks, a read of 1 MiB from byte 1572864 starts in block 1 at offset 524288,
    // takes the 524288 bytes left there, and then as many from the start of block 2.
    int64_t I = AStart / B;
    int64_t O = AStart % B;
    int64_t Remaining = ASize;
    bool First = true;
    while (Remaining > 0 && I < static_cast<int64_t>(AInode.Blocks.size())) {
        const int64_t N = std::min(Remaining, B - O);
        if (N <= 0)
            break;
        Remaining -= N;
        int64_t Position = -1;
        if (ASubBlocks) {
            const TBlockItem Item = DecodeBlockAddress(ADriveInfo->VMFSInfo.Version, B, AInode.Blocks, I);
            const TVMFSSystemFile& SBC = Extent.sbcFile;
            const TBytes Part = ReadInodeData(
                ADriveInfo, AExtent, SBC.Item, GetResourcePosition(ADriveInfo->VMFSInfo.Version, SBC, Item) + O,
                std::min<int64_t>(N, std::max<int64_t>(0, SBC.Header.DataSize - O)), Position, IncDataSector);
            const size_t Before = AOut.size();
            AOut.insert(AOut.end(), Part.begin(), Part.end());
            AOut.resize(Before + size_t(N), 0);
        } else {
            ReadAddressedPart(ADriveInfo, AExtent, B, AInode.Blocks, I, O, N, Position, IncDataSector, AOut);
        }
        // The position reported is that of the first piece; later pieces may lie anywhere on the
        // volume.
        if (First)
            APosition = Position;
        First = false;
        ++I;
        O = 0;
    }
}

// Loads one pointer block as a list of addresses, keeping the last one per cache, so that reading
// a file in sequence does not fetch the same block for every piece.
void TVMFS::ReadPointerBlock(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSSystemFile& AFile,
                             const TBlockItem& AItem, TLastPointerBlock& ACache)
{
    if (ACache.DriveInfo == ADriveInfo && ACache.Extent == AExtent && ACache.Resource == &AFile &&
        ACache.Item.Entry == AItem.Entry && ACache.Item.Item == AItem.Item)
        return;
    // The key is stored before the read. A block that cannot be read is thus remembered as an
    // empty list and is not tried again while the key stays the same.
    ACache.DriveInfo = ADriveInfo;
    ACache.Extent = AExtent;
    ACache.Resource = &AFile;
    ACache.Item = AItem;
    ACache.Blocks.clear();
    const TVMFSBitmapHeader& H = AFile.Header;
    if (H.ItemsPerBitmapEntry <= 0 || H.BmpEntriesPerArea <= 0 || H.DataSize <= 0)
        return;
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    const int64_t K = ByVersion(Version, 4, 8);
    const int64_t P = GetResourcePosition(Version, AFile, AItem);
    // An address beyond the resource file's known size leaves the list empty instead of reading
    // foreign data as addresses.
    if (P < 0 || (AFile.Item.Size > 0 && P >= AFile.Item.Size))
        return;
    const TBytes Data = ReadInodeBytes(ADriveInfo, AExtent, AFile.Item, P, H.DataSize);
    if (static_cast<int64_t>(Data.size()) < K)
        return;
    ACache.Blocks.reserve(Data.size() / size_t(K));
    // Takes whole addresses only, so a remainder shorter than K bytes at the end is ignored.
    for (int64_t I = 0; I + K <= static_cast<int64_t>(Data.size()); I += K)
        ACache.Blocks.push_back(static_cast<int64_t>(GetUIntFromBytes(Data, I, K)));
}

// Reads a file whose descriptor points to pointer blocks, each of them a list of data block
// addresses. AFile is the resource file that holds the pointer blocks, and ACache must be the
// cache used for that level.
void TVMFS::ReadPointerBlocks(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                              int64_t ASize, int64_t& APosition, int32_t IncDataSector, const TVMFSSystemFile& AFile,
                              TLastPointerBlock& ACache, TBytes& AOut)
{
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    const int64_t K = ByVersion(Version, 4, 8);
    const int64_t B = AInode.BlockSize;
    if (AFile.Header.DataSize <= 0 || B <= 0 || B > cMaxBlockSize || AFile.Header.DataSize / K <= 0)
        return;
    // N addresses fit into one pointer block, and Span is the part of the file they cover. Items
    // of 4096 bytes with 4-byte addresses give 1024; with 1 MiB blocks that is 1 GiB. Byte 1.5 GiB
    // is then in pointer block 1, data block 512, offset 0.
    const int64_t N = AFile.Header.DataSize / K;
    const int64_t Span = N * B;
    int64_t P = AStart / Span;
    int64_t O = AStart % Span;
    int64_t Remaining = ASize;
    bool First = true;
    while (Remaining > 0 && P < static_cast<int64_t>(AInode.Blocks.size())) {
        ProcessMessages();
        int64_t Count = std::min(Remaining, Span - O);
        if (Count <= 0)
            return;
        Remaining -= Count;
        const TBlockItem Pointer = DecodeBlockAddress(Version, B, AInode.Blocks, P);
        // A missing pointer block is a hole as wide as its whole span, and the read goes on behind
        // it.
        if (Pointer.BlockType == 0) {
            AOut.resize(AOut.size() + size_t(Count), 0);
        } else {
            ReadPointerBlock(ADriveInfo, AExtent, AFile, Pointer, ACache);
            // A copy: a sub-block read below may go through another pointer block.
            const std::vector<int64_t> Blocks = ACache.Blocks;
            int64_t J = O / B;
            int64_t Q = O % B;
            while (Count > 0) {
                // A pointer block with fewer addresses than expected ends the read here with a
                // short result; ReadDoublePointerBlocks fills such gaps up itself.
                if (J >= static_cast<int64_t>(Blocks.size()))
                    return;
                const int64_t M = std::min(Count, B - Q);
                if (M < 1)
                    return;
                int64_t Position = -1;
                ReadAddressedPart(ADriveInfo, AExtent, B, Blocks, J, Q, M, Position, IncDataSector, AOut);
                if (First)
                    APosition = Position;
                First = false;
                Count -= M;
                ++J;
                Q = 0;
            }
        }
        ++P;
        O = 0;
    }
}

// Reads files with two levels of pointer blocks, both held in the sub-block file. The upper level
// is resolved here, and each address found there is passed to ReadPointerBlocks as if it were a
// small file of its own.
void TVMFS::ReadDoublePointerBlocks(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                                    int64_t ASize, int64_t& APosition, int32_t IncDataSector, TBytes& AOut)
{
    const TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    const TVMFSSystemFile& SBC = Extent.sbcFile;
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    const int64_t K = ByVersion(Version, 4, 8);
    const int64_t B = AInode.BlockSize;
    if (SBC.Header.DataSize <= 0 || B <= 0 || B > cMaxBlockSize || SBC.Header.DataSize / K <= 0)
        return;
    const int64_t N = SBC.Header.DataSize / K;
    const int64_t SecondSpan = N * B;
    // Span grows with the square of N and has to fit 64 bits. Items of 65536 bytes with 8-byte
    // addresses give N = 8192, so with 1 MiB blocks one second-level block covers 8 GiB and one
    // address in the descriptor 64 TiB.
    if (N > std::numeric_limits<int64_t>::max() / SecondSpan)
        return;
    const int64_t Span = N * SecondSpan;
    int64_t P = AStart / Span;
    int64_t O = AStart % Span;
    int64_t Remaining = ASize;
    bool First = true;
    while (Remaining > 0 && P < static_cast<int64_t>(AInode.Blocks.size())) {
        const int64_t Count = std::min(Remaining, Span - O);
        const TBlockItem Pointer = DecodeBlockAddress(Version, B, AInode.Blocks, P);
        if (Pointer.BlockType == 0) {
            // A hole over this address's whole span: zeros, and the read goes on.
            AOut.resize(AOut.size() + size_t(Count), 0);
            Remaining -= Count;
        } else {
            // The two levels use separate caches. With a shared one, each second-level block would
            // push out the first-level block and force it to be read again.
            ReadPointerBlock(ADriveInfo, AExtent, SBC, Pointer, FLastSbcBlock);
            const std::vector<int64_t> Second = FLastSbcBlock.Blocks;
            int64_t S = O / SecondSpan;
            int64_t SO = O % SecondSpan;
            int64_t Left = Count;
            while (Left > 0) {
                if (S >= static_cast<int64_t>(Second.size())) {
                    // Past the addresses the pointer block holds: zeros up to the span's end.
                    AOut.resize(AOut.size() + size_t(Left), 0);
                    break;
                }
                const int64_t Piece = std::min(Left, SecondSpan - SO);
                // One second-level address read as a one-level pointer-block file.
                TVMFSInode Part;
                Part.BlockSize = B;
                Part.Blocks.assign(1, Second[size_t(S)]);
                int64_t Position = -1;
                const size_t Before = AOut.size();
                ReadPointerBlocks(ADriveInfo, AExtent, Part, SO, Piece, Position, IncDataSector, SBC, FLastSbc2Block,
                                  AOut);
                // ReadPointerBlocks may stop early, so the piece is filled up to its full length
                // to keep the next one at its right offset.
                AOut.resize(Before + size_t(Piece), 0);
                // Holes leave Position at -1, so APosition is taken from the first piece that
                // reports a real place.
                if (First && Position >= 0) {
                    APosition = Position;
                    First = false;
                }
                Left -= Piece;
                ++S;
                SO = 0;
            }
            Remaining -= Count;
        }
        ++P;
        O = 0;
    }
}

// The one way to a file's bytes, used for user files, directories and resource files alike. It may
// return fewer bytes than asked for, or none, and callers have to test the size. APosition
// receives the byte position of the first data, counted from the volume's start; IncDataSector
// shifts the reads of data blocks but not those of pointer blocks.
TBytes TVMFS::ReadInodeData(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                            int64_t ASize, int64_t& APosition, int32_t IncDataSector)
{
    TBytes Result;
    if (ASize <= 0 || AStart < 0 || AExtent < 0 || AExtent >= static_cast<int32_t>(ADriveInfo->VMFSInfo.Extents.size()))
        return Result;
    const TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    const int64_t Sector = ADriveInfo->BytesPerSector;
    const int32_t Version = ADriveInfo->VMFSInfo.Version;
    // The descriptor's own position is the starting value, which remains when the chosen mode
    // finds no place for the data.
    APosition = Extent.DataBaseSector * Sector + AInode.Pos;
    bool Based = false;
    const int32_t Mode = ReducedMode(AInode.ZLA, Based);
    // No read is sized beyond what the request and the buffer can hold.
    if (ASize > std::numeric_limits<int32_t>::max())
        ASize = std::numeric_limits<int32_t>::max();
    // Only the memory set aside in advance is limited to 64 MiB; the result itself may grow beyond
    // it.
    Result.reserve(static_cast<size_t>(std::min<int64_t>(ASize, 64 * cMiB)));
    switch (Mode) {
    case 0:
        SetBytesLength(Result, ASize);
        break;
    case 1:
    case 7:
        ReadBlocks(ADriveInfo, AExtent, AInode, AStart, ASize, APosition, IncDataSector, false, Result);
        break;
    case 2:
        ReadBlocks(ADriveInfo, AExtent, AInode, AStart, ASize, APosition, IncDataSector, true, Result);
        break;
    case 3:
        // The based form goes through two levels in the sub-block file. The plain form has one
        // level, whose blocks are in the sub-block file from version 6 on and in the pointer-block
        // file before.
        if (Based)
            ReadDoublePointerBlocks(ADriveInfo, AExtent, AInode, AStart, ASize, APosition, IncDataSector, Result);
        else
            ReadPointerBlocks(ADriveInfo, AExtent, AInode, AStart, ASize, APosition, IncDataSector,
                              Version > 5 ? Extent.sbcFile : Extent.pbcFile, FLastPbcBlock, Result);
        break;
    case 4: {
        APosition = Extent.DataBaseSector * Sector + AInode.Pos + ByVersion(Version, 1024, 4608);
        // A start behind the end of the inner data makes N zero or negative, and the result stays
        // empty.
        const int64_t N = std::min(ASize, static_cast<int64_t>(AInode.Data.size()) - AStart);
        if (N > 0)
            Result.assign(AInode.Data.begin() + AStart, AInode.Data.begin() + AStart + N);
        break;
    }
    case 5:
        ReadPointerBlocks(ADriveInfo, AExtent, AInode, AStart, ASize, APosition, IncDataSector, Extent.pb2File,
                          FLastPb2Block, Result);
        break;
    default:
        break;
    }
    return Result;
}

// For callers that need neither the position nor a sector shift, as with headers, descriptors and
// pointer blocks.
TBytes TVMFS::ReadInodeBytes(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& AInode, int64_t AStart,
                             int64_t ASize)
{
    int64_t Position = 0;
    return ReadInodeData(ADriveInfo, AExtent, AInode, AStart, ASize, Position, 0);
}

// Leaves the place of the file's descriptor in FLastFileData, from which the callers take it.
// Successive reads of one file skip the search.
bool TVMFS::FindFileInode(PDriveInfo ADriveInfo, const TFile& AFile)
{
    // The remembered indexes are tested against the present lists, which may have become shorter
    // since they were stored.
    if (FLastFileData.DriveInfo == ADriveInfo && FLastFileData.FirstCluster == AFile.FileInfo.FirstCluster &&
        FLastFileData.ExtentNumber >= 0 &&
        FLastFileData.ExtentNumber < static_cast<int32_t>(ADriveInfo->VMFSInfo.Extents.size()) &&
        FLastFileData.InodeNumber <
            static_cast<int32_t>(ADriveInfo->VMFSInfo.Extents[size_t(FLastFileData.ExtentNumber)].Inodes.size()))
        return true;
    int32_t Extent = -1;
    int64_t ObjectId = 0;
    if (!FindObjectId(ADriveInfo, AFile.FileInfo.FirstCluster, Extent, ObjectId))
        return false;
    size_t Index = 0;
    if (!FindInodeIndex(ADriveInfo->VMFSInfo.Extents[size_t(Extent)].Inodes, ObjectId, Index))
        return false;
    FLastFileData = {ADriveInfo, AFile.FileInfo.FirstCluster, Extent, static_cast<int32_t>(Index)};
    return true;
}

// Reads a part of a listed file. The result is empty for a file without a known descriptor, for a
// range outside the file and after any exception.
void TVMFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                        int32_t IncDataSector)
try {
    AResult.clear();
    if (ADriveInfo == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    SetSectorSize(ADriveInfo);
    const int64_t Size = AFile.FileInfo.aSize;
    // The range is cut at the size in the listing: 500 bytes from byte 900 of a file of 1000
    // become 100.
    const int64_t Count = std::min(ASize, Size - AStart);
    if (Size <= 0 || Count <= 0 || AStart < 0 || !FindFileInode(ADriveInfo, AFile))
        return;
    const TVMFSInode Inode =
        ADriveInfo->VMFSInfo.Extents[size_t(FLastFileData.ExtentNumber)].Inodes[size_t(FLastFileData.InodeNumber)];
    int64_t Position = 0;
    AResult = ReadInodeData(ADriveInfo, FLastFileData.ExtentNumber, Inode, AStart, Count, Position, IncDataSector);
} catch (...) {
    AResult.clear();
}

// Lists the runs of sectors that hold a file, in file order and counted from the volume's first
// sector. A run with first sector -1 is a hole. After an exception the runs found so far remain in
// the result.
void TVMFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    SetSectorSize(Drive);
    const int64_t Sector = Drive->BytesPerSector;
    // T is the file's length in whole sectors, rounded up, and D below counts the sectors already
    // described.
    const int64_t T = (AFile.FileInfo.aSize + Sector - 1) / Sector;
    if (T < 1 || !FindFileInode(Drive, AFile))
        return;
    const int32_t E = FLastFileData.ExtentNumber;
    const TVMFSExtent& Extent = Drive->VMFSInfo.Extents[size_t(E)];
    const TVMFSInode Inode = Extent.Inodes[size_t(FLastFileData.InodeNumber)];
    const int32_t Version = Drive->VMFSInfo.Version;
    int64_t D = 0;
    // Adds a run and joins it to the one before when both touch on the drive. A run is cut at the
    // file's end: with T = 10 and blocks of 8 sectors, the second block adds 2.
    auto Add = [&](int64_t S, int64_t L) {
        const int64_t Take = std::min(L, T - D);
        if (!AResult.empty() && S >= 0 && S == AResult.back().FirstSectorInDrive + AResult.back().SectorCount)
            AResult.back().SectorCount += Take;
        else
            AResult.push_back({S, D, Take});
        // D grows by the full length and not by the cut one, so after the last block it is at or
        // past T and the loops end.
        D += L;
    };
    bool Based = false;
    const int32_t Mode = ReducedMode(Inode.ZLA, Based);
    const int64_t B = Inode.BlockSize;
    const int64_t BlockSectors = B / Sector;
    switch (Mode) {
    case 0:
        Add(-1, T);
        break;
    case 1:
    case 7:
        if (BlockSectors <= 0 || B > cMaxBlockSize)
            break;
        for (int64_t I = 0; I < static_cast<int64_t>(Inode.Blocks.size()) && D < T; ++I) {
            const TBlockItem Item = DecodeBlockAddress(Version, B, Inode.Blocks, I);
            Add(Item.BlockType > 0 ? Extent.DataBaseSector + int64_t(Item.Entry) * BlockSectors : -1, BlockSectors);
        }
        break;
    case 2:
    case 4: {
        int64_t Position = 0;
        // Data in a sub-block or inside the descriptor is given as a single run, whose start comes
        // from reading one byte.
        ReadInodeData(Drive, E, Inode, 0, 1, Position, 0);
        Add(Position / Sector, T);
        break;
    }
    case 3:
    case 5: {
        if (Based)
            break;
        const TVMFSSystemFile& File = Mode == 5 ? Extent.pb2File : (Version > 5 ? Extent.sbcFile : Extent.pbcFile);
        TLastPointerBlock& Cache = Mode == 5 ? FLastPb2Block : FLastPbcBlock;
        const int64_t K = ByVersion(Version, 4, 8);
        if (File.Header.DataSize <= 0 || BlockSectors <= 0 || B > cMaxBlockSize)
            break;
        for (int64_t P = 0; P < static_cast<int64_t>(Inode.Blocks.size()) && D < T; ++P) {
            const TBlockItem Pointer = DecodeBlockAddress(Version, B, Inode.Blocks, P);
            if (Pointer.BlockType == 0) {
                // One missing pointer block stands for as many data blocks as it could address,
                // and they become a single hole.
                Add(-1, (File.Header.DataSize / K) * BlockSectors);
                continue;
            }
            ReadPointerBlock(Drive, E, File, Pointer, Cache);
            ProcessMessages();
            const std::vector<int64_t> Blocks = Cache.Blocks;
            for (int64_t J = 0; J < static_cast<int64_t>(Blocks.size()) && D < T; ++J) {
                const TBlockItem Item = DecodeBlockAddress(Version, B, Blocks, J);
                Add(Item.Entry > 0 || Item.Item > 0 ? Extent.DataBaseSector + int64_t(Item.Entry) * BlockSectors : -1,
                    BlockSectors);
            }
        }
        break;
    }
    default:
        break;
    }
} catch (...) {
}

// Sums up what the used addresses of the descriptor stand for. The listed size is returned when
// the drive, the descriptor or the mode gives nothing to count with.
int64_t TVMFS::GetSizeOnDisk(const TFile& AFile)
try {
    const int64_t Size = AFile.FileInfo.aSize;
    if (Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return Size;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    if (!FindFileInode(Drive, AFile))
        return Size;
    const TVMFSExtent& Extent = Drive->VMFSInfo.Extents[size_t(FLastFileData.ExtentNumber)];
    const TVMFSInode& Inode = Extent.Inodes[size_t(FLastFileData.InodeNumber)];
    const int32_t Version = Drive->VMFSInfo.Version;
    const int64_t K = ByVersion(Version, 4, 8);
    bool Based = false;
    const int32_t Mode = ReducedMode(Inode.ZLA, Based);
    const int64_t B = Inode.BlockSize;
    // Multiplies the number of addresses that are not holes by what one of them covers.
    auto Count = [&](int64_t AUnit) {
        int64_t Result = 0;
        for (int64_t I = 0; I < static_cast<int64_t>(Inode.Blocks.size()); ++I) {
            if (DecodeBlockAddress(Version, B, Inode.Blocks, I).BlockType > 0)
                Result += AUnit;
        }
        return Result;
    };
    switch (Mode) {
    case 0:
        return 0;
    case 1:
    case 7:
        return Count(B);
    case 2:
        return Count(Extent.sbcFile.Header.DataSize);
    case 4:
        // Data inside the descriptor takes up no block of its own, so the descriptor's size is
        // given.
        return Size > 0 ? ByVersion(Version, 2048, 8192) : 0;
    case 3:
    case 5: {
        // The resource file the mode reads its pointer blocks from.
        const TVMFSSystemFile& File =
            Mode == 5 ? Extent.pb2File : (Version > 5 || Based ? Extent.sbcFile : Extent.pbcFile);
        if (File.Header.DataSize <= 0)
            return Size;
        const int64_t N = File.Header.DataSize / K;
        // The pointer blocks are not opened, so each used address counts with its full span, holes
        // below it included. With 1024 addresses per block and 1 MiB blocks, one address adds 1
        // GiB.
        return Count((Based ? N * N : N) * B);
    }
    default:
        return Size;
    }
} catch (...) {
    return AFile.FileInfo.aSize;
}

// ---------------------------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------------------------

bool TVMFS::ReadFileRecord(const TBytes& buf, int64_t AOffset, int32_t AVersion, TFileRecord& ARecord)
{
    if (AOffset < 0 || static_cast<int64_t>(buf.size()) < AOffset + 24)
        return false;
    ARecord = TFileRecord();
    ARecord.iType = static_cast<int32_t>(U32(buf, AOffset));
    ARecord.Id = MakeId(static_cast<int32_t>(U32(buf, AOffset + 4)), static_cast<int32_t>(U32(buf, AOffset + 8)));
    if (AVersion > 5)
        ARecord.OffInFile = I64(buf, AOffset + 16);
    if (ARecord.iType < 2 || ARecord.iType > 6)
        return false;
    // The name follows the fixed fields, which take 24 bytes in the newer layout and 12 in the
    // older; there 12 + 128 gives the record length of 140 used by ReadDirectory5.
    const int64_t NameOffset = AOffset + (AVersion > 5 ? 24 : 12);
    const int64_t L = std::min<int64_t>(128, static_cast<int64_t>(buf.size()) - NameOffset);
    if (L < 2)
        return false;
    // N becomes the length up to the last byte that is not zero. A name field holding nothing but
    // zeros marks an unused slot.
    int64_t N = 0;
    for (int64_t I = L - 1; I >= 0; --I) {
        if (buf[size_t(NameOffset + I)] != 0) {
            N = I + 1;
            break;
        }
    }
    if (N == 0)
        return false;
    // Two zero bytes at an even offset, with other bytes behind them, show that this is not a name
    // field. For N = 5 the pairs at 0, 2 and 4 are tested.
    for (int64_t I = 0; I <= 2 * ((N - 1) / 2); I += 2) {
        if (GetUIntFromBytes(buf, NameOffset + I, 2) == 0)
            return false;
    }
    ARecord.Name = Text(buf, NameOffset, 128);
    return !ARecord.Name.empty();
}

// Drops a record whose type, id and name are already in the list. Deleted is not compared, so the
// state of the record that came first stays.
void TVMFS::AddFileRecord(const TFileRecord& ARecord, TFileRecords& ARecords)
{
    for (const TFileRecord& Old : ARecords) {
        if (Old.iType == ARecord.iType && Old.Id == ARecord.Id && Old.Name == ARecord.Name)
            return;
    }
    ARecords.push_back(ARecord);
}

// Tells whether a sector has been seen, and with AAdd records a new one. The call that adds a
// sector still returns false, so the first visitor goes ahead and later ones are turned away.
bool TVMFS::IsSectorAnalysed(int64_t ASector, bool AAdd)
{
    // Runs [first, last] sorted by first, never touching.
    auto It = std::upper_bound(FAnalysedSectors.begin(), FAnalysedSectors.end(), ASector,
                               [](int64_t S, const std::pair<int64_t, int64_t>& R) { return S < R.first; });
    // It is the first run that starts behind ASector, so only the run before it can contain the
    // sector.
    if (It != FAnalysedSectors.begin() && std::prev(It)->second >= ASector)
        return true;
    if (!AAdd)
        return false;
    const bool JoinsPrev = It != FAnalysedSectors.begin() && std::prev(It)->second + 1 == ASector;
    const bool JoinsNext = It != FAnalysedSectors.end() && It->first == ASector + 1;
    // The new sector may close the gap between two runs: adding 13 to [10, 12] and [14, 20] leaves
    // [10, 20]. Joining keeps the runs apart from each other, which the search above relies on.
    if (JoinsPrev && JoinsNext) {
        std::prev(It)->second = It->second;
        FAnalysedSectors.erase(It);
    } else if (JoinsPrev) {
        std::prev(It)->second = ASector;
    } else if (JoinsNext) {
        It->first = ASector;
    } else {
        FAnalysedSectors.insert(It, {ASector, ASector});
    }
    return false;
}

// Replaces ARecords with the directory's entries. The list stays empty when the directory's first
// sector was already marked in this pass, so callers clear the marks before they start anew.
void TVMFS::ReadDirectory(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& ADirectory, TFileRecords& ARecords)
{
    ARecords.clear();
    if (ADriveInfo->VMFSInfo.Version > 5)
        ReadDirectory6(ADriveInfo, AExtent, ADirectory, ARecords);
    else
        ReadDirectory5(ADriveInfo, AExtent, ADirectory, ARecords);
}

// Walks records of 140 bytes that stand one behind another, up to the first that is not valid.
// Records behind the directory's recorded size are kept and marked as deleted.
void TVMFS::ReadDirectory5(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& ADirectory, TFileRecords& ARecords)
{
    constexpr int64_t cRecord = 140;
    const int64_t Sector = ADriveInfo->BytesPerSector;
    const int64_t ChunkBytes = cChunkSectors * Sector;
    int64_t ChunkStart = 0;
    int64_t P = 0;
    TBytes Chunk = ReadInodeData(ADriveInfo, AExtent, ADirectory, 0, ChunkBytes, P, 0);
    int64_t O = 0;
    bool FirstRecord = true;
    while (ChunkStart < cMaxDirectoryBytes) {
        // A record cut by the chunk's end is read again at the start of the next chunk. A chunk of
        // 131072 bytes holds 936 records, and the next one starts at byte 131040.
        if (static_cast<int64_t>(Chunk.size()) - (O - ChunkStart) < cRecord) {
            ChunkStart = O;
            Chunk = ReadInodeData(ADriveInfo, AExtent, ADirectory, ChunkStart, ChunkBytes, P, 0);
            if (static_cast<int64_t>(Chunk.size()) < cRecord)
                return;
        }
        TFileRecord Record;
        if (!ReadFileRecord(Chunk, O - ChunkStart, 5, Record))
            return;
        // The sector where the data starts identifies the directory. It is marked only after a
        // valid record was found, so a failed read does not block a later try.
        if (FirstRecord && IsSectorAnalysed(P / Sector, true))
            return;
        FirstRecord = false;
        // In a directory of 280 bytes the record at 280 ends at 420, behind the size, and is
        // therefore deleted; the one at 140 ends exactly at 280 and is not.
        Record.Deleted = O + cRecord > ADirectory.Size;
        AddFileRecord(Record, ARecords);
        O += cRecord;
        // Deleted records are looked for only up to the end of the chunk in which the directory's
        // size falls.
        if (ChunkStart >= ADirectory.Size)
            return;
    }
}

// Walks the newer layout, in which records stand in fixed slots of 4096-byte blocks. Unlike the
// older layout, an invalid slot does not end the walk, because used ones may follow it.
void TVMFS::ReadDirectory6(PDriveInfo ADriveInfo, int32_t AExtent, const TVMFSInode& ADirectory, TFileRecords& ARecords)
{
    constexpr int64_t cBlock = 4096;
    constexpr int64_t cRecord = 288;
    constexpr int64_t cFirstBlocks = 0x11000;
    const int64_t Sector = ADriveInfo->BytesPerSector;
    const int64_t ChunkBytes = cChunkSectors * Sector;
    int64_t ChunkStart = 0;
    int64_t P = 0;
    TBytes Chunk = ReadInodeData(ADriveInfo, AExtent, ADirectory, 0, ChunkBytes, P, 0);
    for (int64_t B = 0; ChunkStart < ADirectory.Size && ChunkStart < cMaxDirectoryBytes; ++B) {
        // The first block has two slots; the blocks with entries follow from 0x11000 on, so block
        // 1 is at 69632 and block 2 at 73728. The space between is not read as records.
        const int64_t BlockOffset = B == 0 ? 0 : cFirstBlocks + (B - 1) * cBlock;
        if (static_cast<int64_t>(Chunk.size()) - (BlockOffset - ChunkStart) < cBlock || BlockOffset < ChunkStart) {
            ChunkStart = BlockOffset;
            if (ChunkStart >= ADirectory.Size)
                return;
            Chunk = ReadInodeData(ADriveInfo, AExtent, ADirectory, ChunkStart, ChunkBytes, P, 0);
            if (static_cast<int64_t>(Chunk.size()) < cBlock)
                return;
        }
        const int64_t Count = B == 0 ? 2 : 14;
        for (int64_t K = 0; K < Count; ++K) {
            // The two slots of the first block are at 952 and 1240, one record length apart. In
            // other blocks fourteen records start at 64 and fill the block: 64 + 14 * 288 = 4096.
            const int64_t Offset = B == 0 ? (K == 0 ? 952 : 1240) : 64 + K * cRecord;
            TFileRecord Record;
            if (!ReadFileRecord(Chunk, BlockOffset - ChunkStart + Offset, 6, Record))
                continue;
            if (B == 0 && K == 0 && IsSectorAnalysed(P / Sector, true))
                return;
            Record.Deleted = BlockOffset + Offset + cRecord > ADirectory.Size;
            AddFileRecord(Record, ARecords);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// File ids
// ---------------------------------------------------------------------------------------------

TVMFS::TIdMaps& TVMFS::IdMaps(PDriveInfo ADriveInfo)
{
    const std::vector<TVMFSExtent>& Extents = ADriveInfo->VMFSInfo.Extents;
    size_t Count = 0;
    for (const TVMFSExtent& Extent : Extents)
        Count += Extent.IDs.size();
    // The maps are built again when the drive, the number of ids or the number of extents differs.
    // Ids must therefore be added through GetFileId, which changes the lists, the maps and the
    // count together.
    if (FIdMaps.DriveInfo != ADriveInfo || FIdMaps.Count != Count || FIdMaps.ByObject.size() != Extents.size()) {
        FIdMaps = TIdMaps();
        FIdMaps.DriveInfo = ADriveInfo;
        FIdMaps.Count = Count;
        FIdMaps.ByObject.resize(Extents.size());
        for (size_t E = 0; E < Extents.size(); ++E) {
            for (const TVMFSID& Id : Extents[E].IDs) {
                FIdMaps.ByObject[E].emplace(Id.ObjectID, Id.NewID);
                FIdMaps.ByFileId.emplace(Id.NewID, std::make_pair(static_cast<int32_t>(E), Id.ObjectID));
            }
        }
    }
    return FIdMaps;
}

// Translates an object id of one extent into the id under which the file is listed, which is
// unique across the extents. With AAdd an unknown object gets a new id, otherwise -1 comes back.
int64_t TVMFS::GetFileId(PDriveInfo ADriveInfo, int32_t AExtent, int64_t AObjectId, bool AAdd)
{
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    // The root directory answers with the id of the datastore's folder, so that it does not get a
    // second one.
    if (Extent.RootId.ObjectID != 0 && Extent.RootId.ObjectID == AObjectId)
        return Extent.RootId.NewID;
    TIdMaps& Maps = IdMaps(ADriveInfo);
    auto It = Maps.ByObject[size_t(AExtent)].find(AObjectId);
    if (It != Maps.ByObject[size_t(AExtent)].end())
        return It->second;
    if (!AAdd)
        return -1;
    // The new id is the number of ids in all extents: with 40 in one and 2 in another it is 42.
    // This stays unique only as long as no id is ever removed.
    const int64_t N = static_cast<int64_t>(Maps.Count);
    // Appended here, put in order when the pass ends (SortIds).
    Extent.IDs.push_back({AObjectId, N});
    Maps.ByObject[size_t(AExtent)].emplace(AObjectId, N);
    Maps.ByFileId.emplace(N, std::make_pair(AExtent, AObjectId));
    ++Maps.Count;
    return N;
}

// Brings the ids into object order at the end of a pass. The lookup maps hold values and not
// positions, so they stay valid.
void TVMFS::SortIds(PDriveInfo ADriveInfo)
{
    for (TVMFSExtent& Extent : ADriveInfo->VMFSInfo.Extents) {
        if (!std::is_sorted(Extent.IDs.begin(), Extent.IDs.end(),
                            [](const TVMFSID& A, const TVMFSID& B) { return A.ObjectID < B.ObjectID; }))
            std::sort(Extent.IDs.begin(), Extent.IDs.end(),
                      [](const TVMFSID& A, const TVMFSID& B) { return A.ObjectID < B.ObjectID; });
    }
}

// The way back from a listed id to extent and object. The extent number is tested because the
// caller uses it as an index.
bool TVMFS::FindObjectId(PDriveInfo ADriveInfo, int64_t AFileId, int32_t& AExtent, int64_t& AObjectId)
{
    TIdMaps& Maps = IdMaps(ADriveInfo);
    auto It = Maps.ByFileId.find(AFileId);
    if (It == Maps.ByFileId.end())
        return false;
    AExtent = It->second.first;
    AObjectId = It->second.second;
    return AExtent >= 0 && AExtent < static_cast<int32_t>(ADriveInfo->VMFSInfo.Extents.size());
}

std::string TVMFS::GetLostAndFoundName(PDriveInfo ADriveInfo, int64_t AId, bool)
try {
    // At least five digits, never cut: ids above 99,999 keep all of theirs.
    std::string S = std::to_string(AId);
    // Id 42 becomes 00042, and with the name of its extent datastore1_00042.
    if (S.size() < 5)
        S.insert(0, 5 - S.size(), '0');
    if (ADriveInfo == nullptr)
        return S;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    int32_t Extent = -1;
    int64_t ObjectId = 0;
    if (!FindObjectId(ADriveInfo, AId, Extent, ObjectId))
        return S;
    // A nameless extent gets its name now, since lost files are named during the analysis, before
    // DoAfterAnalyse would do it.
    if (Trimmed(ADriveInfo->VMFSInfo.Extents[size_t(Extent)].Name).empty())
        NameDatastores(ADriveInfo, true);
    return ADriveInfo->VMFSInfo.Extents[size_t(Extent)].Name + "_" + S;
} catch (...) {
    return std::string();
}

// ---------------------------------------------------------------------------------------------
// Analysis and listing
// ---------------------------------------------------------------------------------------------

template <class TAction>
void TVMFS::Unlocked(TAction AAction)
{
    // Gives up one level of the lock, so the caller must hold it. Where that was the only level,
    // other threads can enter the reader during the action, and what was read before it may have
    // changed.
    FLock.unlock();
    // An exception must not get past this point: the lock has to be taken again, or the caller's
    // lock_guard would release a mutex it no longer holds.
    try {
        AAction();
    } catch (...) {
        NoteAnalyseFailure();
    }
    FLock.lock();
}

void TVMFS::ClearCaches()
{
    FAnalysedRecords = 0;
    FAnalysedSectors.clear();
}

void TVMFS::DoBeforeAnalyse(PDriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    ClearCaches();
} catch (...) {
    NoteAnalyseFailure();
}

// The counterpart of DoBeforeAnalyse: puts the ids in order, names the extents that have no name,
// folders already listed included, and clears the marks for the next pass.
void TVMFS::DoAfterAnalyse(PDriveInfo ADriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (ADriveInfo != nullptr) {
        SortIds(ADriveInfo);
        NameDatastores(ADriveInfo, true);
    }
    ClearCaches();
} catch (...) {
    NoteAnalyseFailure();
}

// Adds up the descriptors whose data lies in file blocks. Data in sub-blocks or inside descriptors
// is left out, and a size that would overflow the sum is skipped.
int64_t TVMFS::GetExtentFilesSize(const TVMFSExtent& AExtent) const
{
    int64_t Result = 0;
    for (const TVMFSInode& Inode : AExtent.Inodes) {
        bool Based = false;
        const int32_t Mode = ReducedMode(Inode.ZLA, Based);
        if ((Mode == 1 || Mode == 3 || Mode == 5 || Mode == 7) && Inode.Size > 0 &&
            Result <= std::numeric_limits<int64_t>::max() - Inode.Size)
            Result += Inode.Size;
    }
    return Result;
}

// Makes the folder that stands for an extent and gives it the id under which the root's entries
// are placed, so it has to run before these are added.
void TVMFS::AddExtentFolder(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing)
{
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    // During the analysis a folder id other than zero means that the extent's folder has already
    // been made.
    if (!AListing.Emit && Extent.RootId.NewID != 0)
        return;
    TFileInfo Info;
    if (Files != nullptr)
        Files->ClearInfo(Info, AListing.Emit ? -1 : AListing.DriveNumber);
    Info.blnFolder = true;
    // Folder ids count down from the largest 64-bit value while file ids count up from 0, so the
    // two do not meet. Extent 0 has the largest value, extent 1 the one below it.
    Info.FirstCluster = std::numeric_limits<int64_t>::max() - AExtent;
    Info.aSize = GetExtentFilesSize(Extent);
    if (TIconLookup* Icons = GetIconLookup())
        Info.IconIndex = Icons->GetStandardIcon(itDrive, false);
    Info.strName = Extent.Name;
    Info.TimeStamp.dtCreated = Extent.CTime;
    Extent.RootId.NewID = Info.FirstCluster;
    if (AListing.Emit) {
        TFile File;
        File.ParentCluster = cRootCluster;
        File.FileInfo = Info;
        if (AListing.Result != nullptr)
            AListing.Result->push_back(std::move(File));
        return;
    }
    if (Files != nullptr)
        Unlocked([&] { Files->Add(Info, cRootCluster, true); });
}

// Lists the records and everything below them, either into the file list or, with Emit, into the
// caller's result. The descriptors reached are marked as added, which is what later sets the lost
// ones apart.
void TVMFS::AddDirectoryEntries(PDriveInfo ADriveInfo, int32_t AExtent, const TFileRecords& ARecords, int64_t AParent,
                                bool ADeleted, TListing& AListing)
{
    // An explicit stack of folders still to walk; a folder's descriptor is walked once.
    struct TPending
    {
        TFileRecords Records;
        int64_t Parent;
        bool Deleted;
    };
    std::vector<TPending> Stack;
    Stack.push_back({ARecords, AParent, ADeleted});
    // Holds the folders already entered, by object id. A damaged folder that contains itself or
    // one of its parents would otherwise keep the walk going without end.
    std::unordered_set<int64_t> Walked;
    const size_t ExtentCount = ADriveInfo->VMFSInfo.Extents.size();
    while (!Stack.empty() && !AListing.CanBreak) {
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
        TPending Current = std::move(Stack.back());
        Stack.pop_back();
        std::vector<TPending> Children;
        for (const TFileRecord& Record : Current.Records) {
            if (AListing.CanBreak)
                return;
            if (Record.Name == "." || Record.Name == "..")
                continue;
            ++FAnalysedRecords;
            TFileInfo Info;
            if (Files != nullptr)
                Files->ClearInfo(Info, AListing.Emit ? -1 : AListing.DriveNumber);
            Info.FirstCluster = GetFileId(ADriveInfo, AExtent, Record.Id, true);
            Info.blnFolder = Record.iType == cTypeDirectory;
            // Everything below a deleted folder counts as deleted too, whatever its own record
            // says.
            Info.blnDeleted = Current.Deleted || Record.Deleted;
            Info.strName = Record.Name;
            TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
            TVMFSInode Inode;
            const bool Found = FindInode(Extent.Inodes, Record.Id, true, Inode);
            if (Found) {
                if (!Info.blnFolder)
                    Info.aSize = GetInodeSize(Inode);
                Info.TimeStamp.dtCreated = Inode.CTime;
                Info.TimeStamp.dtModified = Inode.MTime;
                Info.TimeStamp.dtAccessed = Inode.ATime;
            }
            if (AListing.Emit) {
                // A deleted record may repeat an entry that is already listed, so it is dropped
                // when id, kind and name agree. Live records are not tested.
                if (Info.blnDeleted && AListing.Result != nullptr &&
                    std::any_of(AListing.Result->begin(), AListing.Result->end(), [&](const TFile& F) {
                        return F.FileInfo.FirstCluster == Info.FirstCluster && F.FileInfo.blnFolder == Info.blnFolder &&
                               F.FileInfo.strName == Info.strName;
                    }))
                    continue;
                TFile File;
                File.ParentCluster = Current.Parent;
                File.FileInfo = Info;
                if (AListing.Result != nullptr)
                    AListing.Result->push_back(File);
                if (AListing.OnFilesGotten != nullptr && *AListing.OnFilesGotten) {
                    (*AListing.OnFilesGotten)(ADriveInfo, TFileArray{File}, AListing.CanBreak);
                    if (AListing.CanBreak)
                        return;
                }
                // Skips the descent below, so that nothing but the entries of the starting folder
                // is listed.
                if (AListing.RootDirOnly)
                    continue;
            } else {
                if (Info.blnDeleted && Files != nullptr && Files->IsAdded(Info, Current.Parent))
                    continue;
                if (Files != nullptr) {
                    const int64_t Parent = Current.Parent;
                    Unlocked([&] { Files->Add(Info, Parent, true); });
                }
                const int64_t DescriptorCount = static_cast<int64_t>(Extent.Inodes.size());
                // Each extent has an equal share of the bar. In the second of two extents, with
                // half as many records as descriptors done, the value is 1/2 + 0.5/2 = 0.75. The
                // limit of 1.0 holds the share when there are more records than descriptors.
                if (AListing.ShowProgress && DescriptorCount > 0 && ExtentCount > 0)
                    DoAnalyseProgressChanged(double(AExtent) / double(ExtentCount) +
                                             std::min(1.0, double(FAnalysedRecords) / double(DescriptorCount)) /
                                                 double(ExtentCount));
            }
            // A folder without a descriptor is listed but cannot be opened, because its data is
            // found only through the descriptor.
            if (Info.blnFolder && Found && Walked.insert(Record.Id).second) {
                TPending Child;
                ReadDirectory(ADriveInfo, AExtent, Inode, Child.Records);
                Child.Parent = Info.FirstCluster;
                Child.Deleted = Info.blnDeleted;
                Children.push_back(std::move(Child));
            }
        }
        // Folders in record order: the last child goes on the stack first.
        for (auto It = Children.rbegin(); It != Children.rend(); ++It)
            Stack.push_back(std::move(*It));
    }
}

// Searches the sub-block file of the older versions for directory records that no longer belong to
// any reachable folder, and lists what they name as deleted.
void TVMFS::ScanSubBlocks(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing)
{
    if (ADriveInfo->VMFSInfo.Version > 5)
        return;
    constexpr int64_t cRecord = 140;
    const TVMFSSystemFile SBC = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].sbcFile;
    const TVMFSBitmapHeader& H = SBC.Header;
    if (!IsSoundHeader(H))
        return;
    const int64_t Sector = ADriveInfo->BytesPerSector;
    const int64_t ChunkBytes = cChunkSectors * Sector;
    for (int64_t Area = 0; Area < H.AreaCount && ContinueAnalyse; ++Area) {
        // Starts behind the area's bitmap entries, which are 1024 bytes each in the versions
        // handled here.
        int64_t P = int64_t(H.BmpEntriesPerArea) * 1024;
        TFileRecords Pending;
        int64_t PendingParent = 0;
        TBytes Chunk;
        int64_t ChunkStart = 0;
        int64_t ChunkPosition = 0;
        while (P < H.AreaSize) {
            if (Chunk.empty() || static_cast<int64_t>(Chunk.size()) - (P - ChunkStart) < cRecord) {
                ChunkStart = P;
                Chunk = ReadInodeData(ADriveInfo, AExtent, SBC.Item, Area * H.AreaSize + H.HdrSize + P,
                                      std::min<int64_t>(ChunkBytes, H.AreaSize - P), ChunkPosition, 0);
                if (static_cast<int64_t>(Chunk.size()) < cRecord)
                    break;
            }
            TFileRecord Record;
            if (ReadFileRecord(Chunk, P - ChunkStart, 5, Record)) {
                // The record named "." holds the directory's own id, which becomes the parent of
                // the whole run.
                if (Record.Name == ".")
                    PendingParent = GetFileId(ADriveInfo, AExtent, Record.Id, true);
                Record.Deleted = true;
                AddFileRecord(Record, Pending);
                P += cRecord;
            } else {
                // The first place without a valid record ends the run, and what was gathered is
                // listed together. Without a "." record, the sector of the current chunk supplies
                // an id for the parent.
                if (!Pending.empty()) {
                    if (PendingParent == 0)
                        PendingParent = GetFileId(ADriveInfo, AExtent, ChunkPosition / Sector, true);
                    AddDirectoryEntries(ADriveInfo, AExtent, Pending, PendingParent, true, AListing);
                    Pending.clear();
                    PendingParent = 0;
                }
                // The search goes on at the next multiple of 512: from 1540 it moves to 2048, and
                // from 2048 to 2560, so it always advances.
                P = (P / 512) * 512 + 512;
            }
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
    }
}

// Opens the directories that no record has led to and lists their entries as deleted. Directories
// found below them are marked during the walk and are then passed over here.
void TVMFS::AddLostFolders(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing)
{
    for (size_t I = 0; I < ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].Inodes.size(); ++I) {
        TVMFSInode& Inode = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].Inodes[I];
        if (Inode.Added || Inode.iType != cTypeDirectory)
            continue;
        Inode.Added = true;
        // A copy is read, so that no reference into the list is held while AddDirectoryEntries
        // lets go of the lock.
        const TVMFSInode Copy = Inode;
        TFileRecords Records;
        ReadDirectory(ADriveInfo, AExtent, Copy, Records);
        if (!Records.empty())
            AddDirectoryEntries(ADriveInfo, AExtent, Records, GetFileId(ADriveInfo, AExtent, Copy.Id, true), true,
                                AListing);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Lists the files that no directory led to. It has to run last, when the walks before it have
// marked all they could reach.
void TVMFS::AddLostFiles(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing)
{
    std::vector<TVMFSInode>& Inodes = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].Inodes;
    // The reached descriptors by size, for the test of an identical one.
    std::unordered_multimap<int64_t, size_t> AddedBySize;
    for (size_t J = 0; J < Inodes.size(); ++J) {
        if (Inodes[J].Added)
            AddedBySize.emplace(Inodes[J].Size, J);
    }
    for (size_t I = 0; I < Inodes.size(); ++I) {
        if (Inodes[I].Added || Inodes[I].iType == cTypeDirectory)
            continue;
        Inodes[I].Added = true;
        const int64_t Size = GetInodeSize(Inodes[I]);
        bool Same = false;
        const auto Range = AddedBySize.equal_range(Inodes[I].Size);
        for (auto It = Range.first; It != Range.second && !Same; ++It)
            Same = It->second != I && IsSameInode(Inodes[It->second], Inodes[I]);
        // Entered even when the file is not listed, so that among several lost descriptors with
        // the same blocks only the first appears.
        AddedBySize.emplace(Inodes[I].Size, I);
        if (Size <= 0 || Same)
            continue;
        TFileInfo Info;
        if (Files != nullptr)
            Files->ClearInfo(Info, AListing.DriveNumber);
        const int64_t Id = GetFileId(ADriveInfo, AExtent, Inodes[I].Id, true);
        Info.FirstCluster = Id;
        Info.blnFolder = false;
        Info.blnDeleted = true;
        Info.strName = GetLostAndFoundName(ADriveInfo, Id, false);
        Info.aSize = Size;
        Info.TimeStamp.dtCreated = Inodes[I].CTime;
        Info.TimeStamp.dtModified = Inodes[I].MTime;
        Info.TimeStamp.dtAccessed = Inodes[I].ATime;
        if (Files != nullptr)
            Unlocked([&] { Files->Add(Info, cLostAndFoundCluster, true); });
        ++FAnalysedRecords;
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Compares where the data lies, or the inner data itself, without reading any file contents. Two
// descriptors of equal size with neither blocks nor inner data do not count as the same.
bool TVMFS::IsSameInode(const TVMFSInode& A, const TVMFSInode& B)
{
    if (A.Size != B.Size)
        return false;
    if (!A.Blocks.empty())
        return A.Blocks == B.Blocks;
    if (!A.Data.empty())
        return A.Data == B.Data;
    return false;
}

// Works through one extent. The order matters: the folder supplies the parent id, the resource
// files open the way to larger files and folders, and the searches for lost entries rely on the
// marks left by the normal walk.
void TVMFS::AnalyseExtent(PDriveInfo ADriveInfo, int32_t AExtent, TListing& AListing)
{
    AddExtentFolder(ADriveInfo, AExtent, AListing);
    TVMFSExtent& Extent = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)];
    if (Extent.Inodes.empty())
        return;
    // Set before the first GetFileId call, so that a record pointing back to the root gets the
    // folder's id.
    Extent.RootId.ObjectID = Extent.Inodes[0].Id;
    TFileRecords Records;
    const TVMFSInode Root = Extent.Inodes[0];
    ReadDirectory(ADriveInfo, AExtent, Root, Records);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    {
        // Loaded before the walk, because directories and files kept in sub-blocks or behind
        // pointer blocks cannot be read without these headers.
        TVMFSSystemFile File;
        ReadSystemFile(ADriveInfo, AExtent, Records, ".pbc.sf", File);
        ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].pbcFile = File;
        ReadSystemFile(ADriveInfo, AExtent, Records, ".pb2.sf", File);
        ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].pb2File = File;
        ReadSystemFile(ADriveInfo, AExtent, Records, ".sbc.sf", File);
        ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].sbcFile = File;
        // The pointer-block caches recognise a resource file by its address in memory, and that
        // address stays the same when the file is loaded anew. Old addresses could be taken for
        // current ones if the caches were kept.
        FLastPbcBlock = FLastPb2Block = FLastSbcBlock = FLastSbc2Block = TLastPointerBlock();
    }
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    FAnalysedRecords = 0;
    const int64_t RootFolder = ADriveInfo->VMFSInfo.Extents[size_t(AExtent)].RootId.NewID;
    AddDirectoryEntries(ADriveInfo, AExtent, Records, RootFolder, false, AListing);
    // A listing for a caller ends with the entries the directories lead to; the searches for lost
    // ones belong to the full analysis.
    if (AListing.Emit || AListing.CanBreak || !ContinueAnalyse)
        return;
    ScanSubBlocks(ADriveInfo, AExtent, AListing);
    if (!ContinueAnalyse)
        return;
    AddLostFolders(ADriveInfo, AExtent, AListing);
    if (!ContinueAnalyse)
        return;
    AddLostFiles(ADriveInfo, AExtent, AListing);
    FAnalysedRecords = 0;
}

// Analyses a whole drive into the file list. An extent that fails is noted and the next one is
// still tried.
void TVMFS::AnalyseSystem(int32_t ADriveNumber)
try {
    // The count at the start is compared at the end, so failures from before this run do not
    // matter.
    const int64_t Failures = AnalyseFailureCount();
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // Set before any work, so that leaving early for whatever reason shows the drive as partly
    // analysed.
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive))
        return;
    DoBeforeAnalyse(Drive);
    try {
        TListing Listing;
        Listing.ShowProgress = true;
        Listing.DriveNumber = ADriveNumber;
        for (size_t E = 0; E < Drive->VMFSInfo.Extents.size(); ++E) {
            try {
                AnalyseExtent(Drive, static_cast<int32_t>(E), Listing);
            } catch (...) {
                NoteAnalyseFailure();
            }
            ProcessMessages();
            if (!ContinueAnalyse)
                break;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(Drive);
    // The drive counts as fully analysed only when the run was not stopped and no failure was
    // noted on the way.
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Lists the files for a caller without touching the file list. AResult is added to and not
// cleared, and a callback may end the listing through CanBreak.
void TVMFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    // Reads the extents anew each time, so the ids handed out start again from 0 and earlier ones
    // are no longer known.
    if (!GetDriveInfo(ADriveInfo))
        return;
    TListing Listing;
    Listing.Emit = true;
    Listing.RootDirOnly = ARootDirOnly;
    Listing.Result = &AResult;
    Listing.OnFilesGotten = &OnFilesGotten;
    for (size_t E = 0; E < ADriveInfo->VMFSInfo.Extents.size() && !Listing.CanBreak && ContinueAnalyse; ++E) {
        try {
            // The extents are named first because the folders go out with the names they have at
            // that moment; there is no later renaming in the result.
            NameDatastores(ADriveInfo, false);
            AnalyseExtent(ADriveInfo, static_cast<int32_t>(E), Listing);
        } catch (...) {
            NoteAnalyseFailure();
        }
        ProcessMessages();
    }
    SortIds(ADriveInfo);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterVMFSReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsVMFS}, atVMFS, VMFS);
}

void FreeVMFSReader()
{
    FreeReader(VMFS);
}
