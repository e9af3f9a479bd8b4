// The ReiserFS 3 reader: superblock, tree walk, journal, file data and the partition search's
// lost leaves.
#include "e_uReiserFS.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uPartRecFound.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <limits>

// Reads ReiserFS 3 volumes by parsing the superblock, walking the tree from the root block to its
// leaves and turning leaf items into files. Directory items supply names and the other items
// supply sizes, times and leaf numbers; the two are joined by object id when a file is finished,
// and an object without a known name stays pending. The same item handling serves a full analysis,
// a plain listing and the search for leaves outside known volumes. These paths share member state
// under one recursive lock, which is released only while a file is added to the engine's list.
TReiserFS* ReiserFS = nullptr;

namespace {

// Superblock fields (from the start of the superblock).
constexpr int64_t cSbBlockCount = 0;
constexpr int64_t cSbFreeBlocks = 4;
constexpr int64_t cSbRootBlock = 8;
constexpr int64_t cSbJournalBlock = 12;
constexpr int64_t cSbJournalSize = 20;
constexpr int64_t cSbBlockSize = 44;
constexpr int64_t cSbSignature = 52;
constexpr int32_t cSbSignatureSize = 12;
constexpr int64_t cSbTreeHeight = 68;
constexpr int64_t cSbBitmapNumber = 70;
constexpr int64_t cSbVersion = 72;
constexpr int64_t cSbLabel = 100;
constexpr int32_t cSbLabelSize = 16;
constexpr int64_t cSuperBlockOffset = 65536;
constexpr char cSignatureText[] = "REISER";
// The first bytes of every signature ("ReIsErFs", "ReIsEr2Fs", "ReIsEr3Fs").
constexpr char cSignatureStart[] = "ReIsEr";
// A journal block that begins a transaction carries this 12 bytes before its end.
constexpr char cJournalDescriptor[] = "ReIsErLB";
constexpr int64_t cJournalDescriptorFromEnd = 12;

// Block heads, item heads and their fields.
constexpr int64_t cBlockHeadSize = 24;
// Bytes 8 to 23 of a block head must all be zero for IsTreeBlock to accept the block.
constexpr int64_t cBlockHeadZeroFrom = 8;
constexpr int64_t cKeySize = 16;
// Only the first six bytes of a pointer are read: four of block number and two of size.
constexpr int64_t cPointerSize = 8;
constexpr int64_t cItemHeadSize = 24;
constexpr int64_t cDirEntrySize = 16;
constexpr uint16_t cLeafLevel = 1;
// An exclusive bound: a root, or a block taken from the journal, must have a level below 32.
constexpr uint16_t cRootMaxLevel = 32;

// Version 0 items keep their type as a full 32-bit number, later ones as four bits, so the same
// kind of item has two codes. The pair must be chosen by the item's version, as IsStatData and its
// siblings do.
constexpr uint32_t cOldStatData = 0;
constexpr uint32_t cOldIndirect = 0xFFFFFFFE;
constexpr uint32_t cOldDirect = 0xFFFFFFFF;
constexpr uint32_t cOldDirectory = 500;
constexpr uint32_t cNewStatData = 0;
constexpr uint32_t cNewIndirect = 1;
constexpr uint32_t cNewDirect = 2;
constexpr uint32_t cNewDirectory = 3;

// ReadStatData tells the two stat layouts apart by this length and not by the item's version.
constexpr int64_t cOldStatDataSize = 32;
// These are the top four bits of the 16-bit file mode, after a shift by 12.
constexpr uint32_t cModeDirectory = 4;
constexpr uint32_t cModeRegular = 8;

constexpr uint32_t cRootObjectID = 2;
// Object ids are unsigned 32-bit numbers, so a negative parent can't collide with a real object.
constexpr int64_t cRootParent = -8;

// The journal is read this much at a time, and no further than this many blocks.
constexpr int64_t cJournalReadBytes = 1048576;
constexpr int64_t cJournalMaxBlocks = 8388608;
// A lost leaf is read whole from its start when it runs past the search's buffer.
constexpr int64_t cLostLeafBytes = 4096;

// The size stored in the drive wins; the drive list is asked only when none is stored, and 512 is
// the last resort.
int64_t SectorSize(const TDriveInfo* ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
}

uint64_t U(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount);
}

// A zero time stamp stays the zero date, so an unset field does not turn into 1 January 1970.
TDateTime UnixTime(uint64_t ASeconds)
{
    return ASeconds == 0 ? 0 : UnixTimeToDateTime(double(ASeconds));
}

// Children of the root directory get the parent -8 in place of object id 2. FinishFile compares
// with the same value when only the root directory is listed.
int64_t ParentOf(uint32_t AObjectID)
{
    return AObjectID == cRootObjectID ? cRootParent : int64_t(AObjectID);
}

// The extension of a name with its dot, as a path's extension is cut off.
size_t ExtensionLength(const std::string& AName)
{
    // Searching for the slash as well keeps a dot in a folder name from counting: "a.txt" gives 4,
    // "a.b/c" gives 0, and a name that ends in a dot gives 1.
    const size_t Dot = AName.find_last_of("./");
    if (Dot == std::string::npos || AName[Dot] != '.')
        return 0;
    return AName.size() - Dot;
}

bool IsReiserFSDrive(const TDriveInfo& ADrive)
{
    return ADrive.FileSystem == fsReiserFS;
}

// Upper-cases the ASCII letters (the signature is plain ASCII).
std::string Upper(std::string AText)
{
    for (char& C : AText) {
        if (C >= 'a' && C <= 'z')
            C = static_cast<char>(C - 'a' + 'A');
    }
    return AText;
}

// The format version of the superblock at AStart. A 3.5 volume ("ReIsErFs") keeps 0 there: it
// counts as version 1, so that the old format is not taken for a missing field.
uint16_t VersionOf(const TBytes& buf, int64_t AStart)
{
    const auto Version = static_cast<uint16_t>(U(buf, AStart + cSbVersion, 2));
    constexpr char cOldMagic[] = "ReIsErFs";
    const int64_t At = AStart + cSbSignature;
    // Nine bytes are compared, the closing zero included, so the whole old signature must match
    // and not just the start that the signatures share.
    if (Version == 0 && At >= 0 && At + 9 <= static_cast<int64_t>(buf.size()) &&
        std::memcmp(buf.data() + At, cOldMagic, 9) == 0)
        return 1;
    return Version;
}

// Runs the action with the lock released and takes the lock again whether or not the action threw;
// an exception is noted and goes no further. Only one level of the recursive lock is given up, so
// the caller must hold it exactly once for other threads to get in.
template <class TAction>
void Unlocked(std::recursive_mutex& ALock, TAction AAction)
{
    ALock.unlock();
    try {
        AAction();
    } catch (...) {
        NoteAnalyseFailure();
    }
    ALock.lock();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The set of blocks read
// ---------------------------------------------------------------------------------------------

bool TReiserFS::TBlockSet::Check(int64_t ABlock, bool AAdd)
{
    // Returns whether the block was known before this call, so a caller that adds learns in one
    // step if it is the first to see it. Without AAdd this is a plain query. Set gives the fast
    // lookup, while Runs holds the same blocks as ranges, and both must change together.
    if (Set.count(ABlock) != 0)
        return true;
    if (AAdd) {
        Set.insert(ABlock);
        CheckAnalysedBlock(ABlock, Runs, true);
    }
    return false;
}

void TReiserFS::TBlockSet::Trim(int64_t APosition)
{
    int64_t Low = 0;
    int64_t High = static_cast<int64_t>(Runs.size()) - 1;
    // The halving depends on Runs being ordered by Start without overlaps.
    while (Low <= High) {
        const int64_t Mid = (Low + High) / 2;
        const TAnalysedBlock& Run = Runs[static_cast<size_t>(Mid)];
        if (Run.Start + int64_t(Run.Size) <= APosition)
            Low = Mid + 1;
        else if (Run.Start <= APosition)
            break;
        else
            High = Mid - 1;
    }
    // The blocks of the runs to be dropped leave Set first, because the runs that name them are
    // erased right after.
    for (int64_t I = 0; I < Low && I < static_cast<int64_t>(Runs.size()); ++I) {
        const TAnalysedBlock& Run = Runs[static_cast<size_t>(I)];
        for (int64_t B = Run.Start; B < Run.Start + int64_t(Run.Size); ++B)
            Set.erase(B);
    }
    Runs.erase(Runs.begin(), Runs.begin() + std::min<int64_t>(Low, static_cast<int64_t>(Runs.size())));
    // A first run that straddles the position keeps its tail. With Start 10, Size 8 and position
    // 14, blocks 10 to 13 leave Set and the run becomes Start 14, Size 4.
    if (!Runs.empty() && Runs.front().Start < APosition &&
        Runs.front().Start + int64_t(Runs.front().Size) > APosition) {
        for (int64_t B = Runs.front().Start; B < APosition; ++B)
            Set.erase(B);
        // Size is reduced before Start moves, since the difference is taken from the old Start.
        Runs.front().Size -= static_cast<uint32_t>(APosition - Runs.front().Start);
        Runs.front().Start = APosition;
    }
}

void TReiserFS::TBlockSet::Clear()
{
    // Swapping with an empty temporary gives the memory back, which clear() need not do.
    TAnalysedBlocks().swap(Runs);
    std::unordered_set<int64_t>().swap(Set);
}

// ---------------------------------------------------------------------------------------------
// The superblock
// ---------------------------------------------------------------------------------------------

bool TReiserFS::HasSuperblockMagic(const TBytes& buf, int64_t AStart)
{
    // Compares just the six bytes common to the signatures, with case, and without the closing
    // zero of the constant. This is a quick filter; the fields of the superblock are not looked at
    // here.
    const int64_t At = AStart + cSbSignature;
    const int64_t Length = sizeof(cSignatureStart) - 1;
    return AStart >= 0 && At + Length <= static_cast<int64_t>(buf.size()) &&
           std::memcmp(buf.data() + At, cSignatureStart, static_cast<size_t>(Length)) == 0;
}

// A superblock passes when its count, size, height, bitmap and version fields are non-zero and the
// signature area holds "REISER" in any case. The buffer must reach at least 64 bytes past AStart
// (52 + 12). An exception on the way counts as no partition.
bool TReiserFS::IsPartition(const TBytes& buf, int64_t AStart)
try {
    if (AStart < 0 || U(buf, AStart + cSbBlockCount, 4) == 0 || U(buf, AStart + cSbBlockSize, 2) == 0 ||
        U(buf, AStart + cSbTreeHeight, 2) == 0 || U(buf, AStart + cSbBitmapNumber, 2) == 0 ||
        VersionOf(buf, AStart) == 0)
        return false;
    if (AStart + cSbSignature + cSbSignatureSize > static_cast<int64_t>(buf.size()))
        return false;
    const std::string Signature =
        BytesToString(teWindows1252, buf, static_cast<int32_t>(AStart + cSbSignature), cSbSignatureSize);
    return Upper(Signature).find(cSignatureText) != std::string::npos;
} catch (...) {
    return false;
}

// The basic check only asks that the needed fields are non-zero. The additional one, used for
// candidates of the partition search, also wants a root block inside the volume, a block size that
// is a multiple of 512 and a version from 1 to 64.
bool TReiserFS::IsSystemFilled(const TDriveInfo* ADriveInfo, bool AdditionalCheck)
{
    if (ADriveInfo == nullptr)
        return false;
    const TReiserFSInfo& Info = ADriveInfo->ReiserFSInfo;
    if (Info.TotalBlockCount == 0 || Info.BlockSize == 0 || Info.TreeHeight == 0 || Info.BitmapNumber == 0 ||
        Info.Version == 0)
        return false;
    if (!AdditionalCheck)
        return true;
    return Info.RootBlock != 0 && Info.RootBlock <= Info.TotalBlockCount && Info.BlockSize >= 512 &&
           Info.BlockSize % 512 == 0 && Info.Version >= 1 && Info.Version <= 64;
}

bool TReiserFS::ParseSuperBlock(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool AdditionalCheck)
{
    if (ADriveInfo == nullptr || AStart < 0)
        return false;
    // The sector size is filled in only when the drive has none, because the sector counts below
    // are divided by it.
    if (ADriveInfo->BytesPerSector < 1) {
        ADriveInfo->BytesPerSector = Drives != nullptr ? Drives->GetBytesPerSector(ADriveInfo) : 512;
        ADriveInfo->DefaultBytesPerSector = ADriveInfo->BytesPerSector;
    }
    // The fields go straight into the drive before they are checked, so after a false return the
    // drive holds the values of a rejected superblock and they must not be used.
    TReiserFSInfo& Info = ADriveInfo->ReiserFSInfo;
    Info.TotalBlockCount = static_cast<uint32_t>(U(buf, AStart + cSbBlockCount, 4));
    Info.FreeBlockCount = static_cast<uint32_t>(U(buf, AStart + cSbFreeBlocks, 4));
    Info.RootBlock = static_cast<uint32_t>(U(buf, AStart + cSbRootBlock, 4));
    Info.JournalBlock = static_cast<uint32_t>(U(buf, AStart + cSbJournalBlock, 4));
    Info.JournalSize = static_cast<uint32_t>(U(buf, AStart + cSbJournalSize, 4));
    Info.BlockSize = static_cast<uint16_t>(U(buf, AStart + cSbBlockSize, 2));
    Info.TreeHeight = static_cast<uint16_t>(U(buf, AStart + cSbTreeHeight, 2));
    Info.BitmapNumber = static_cast<uint16_t>(U(buf, AStart + cSbBitmapNumber, 2));
    Info.Version = VersionOf(buf, AStart);
    if (!IsSystemFilled(ADriveInfo, AdditionalCheck))
        return false;
    if (AStart + cSbSignature + cSbSignatureSize > static_cast<int64_t>(buf.size()))
        return false;
    // All twelve bytes, zeros included.
    const std::string Signature =
        DecodeText(teWindows1252, buf.data() + AStart + cSbSignature, static_cast<size_t>(cSbSignatureSize));
    if (Upper(Signature).find(cSignatureText) == std::string::npos)
        return false;
    const int64_t BytesPerSector = ADriveInfo->BytesPerSector;
    if (BytesPerSector <= 0)
        return false;
    // A sector count known already is kept. Otherwise it follows from the block count: 1,000,000
    // blocks of 4096 bytes make 8,000,000 sectors of 512. The product is formed in 64 bits because
    // it can exceed 32.
    if (ADriveInfo->SectorsCount < 1) {
        ADriveInfo->SectorsCount = int64_t(Info.TotalBlockCount) * Info.BlockSize / BytesPerSector;
        ADriveInfo->DefaultSectorsCount = ADriveInfo->SectorsCount;
    }
    ADriveInfo->DefaultSectorsPerCluster = static_cast<int32_t>(Info.BlockSize / BytesPerSector);
    ADriveInfo->aFreeSize = int64_t(Info.FreeBlockCount) * Info.BlockSize;
    // The label is optional: a buffer that ends before byte 116 of the superblock leaves the
    // volume name as it was and the parse still succeeds.
    if (AStart + cSbLabel + cSbLabelSize <= static_cast<int64_t>(buf.size()))
        ADriveInfo->VolumeName = BytesToString(teUTF8, buf, static_cast<int32_t>(AStart + cSbLabel), cSbLabelSize);
    return true;
}

bool TReiserFS::GetDriveInfo(PDriveInfo ADriveInfo, const TBytes& buf, int64_t AStart, bool AdditionalCheck)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    return ParseSuperBlock(ADriveInfo, buf, AStart, AdditionalCheck);
} catch (...) {
    return false;
}

// Reads the superblock from the drive and parses it with the basic check only. The caller must
// hold FLock, as both users in the analysis and listing paths do.
bool TReiserFS::ReadDriveInfo(PDriveInfo ADriveInfo)
{
    if (ADriveInfo == nullptr || General == nullptr || Drives == nullptr)
        return false;
    const int64_t B = Drives->GetBytesPerSector(ADriveInfo);
    if (B <= 0)
        return false;
    // Zero stands for the usual place, 65536 bytes in, which is sector 128 at 512 bytes per
    // sector. A non-zero value, such as one set by GetFirstSectorFromSuperBlock, is kept, so that
    // a volume known only from a copy is read through that copy.
    if (ADriveInfo->ReiserFSInfo.SuperBlockSector == 0)
        ADriveInfo->ReiserFSInfo.SuperBlockSector = cSuperBlockOffset / B;
    TBytes Buffer;
    if (!SetBytesLength(Buffer, 2 * B))
        return false;
    if (General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + ADriveInfo->ReiserFSInfo.SuperBlockSector, 2,
                             Buffer.data(), true) <= 0)
        return false;
    return ParseSuperBlock(ADriveInfo, Buffer, 0, false);
}

bool TReiserFS::GetDriveInfo(PDriveInfo ADriveInfo)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    return ReadDriveInfo(ADriveInfo);
} catch (...) {
    return false;
}

bool TReiserFS::IsSuperBlockCopy(const TDriveInfo* ADriveInfo, int64_t ASuperBlockSector)
{
    // Tells whether a sector falls inside the volume's journal, both ends included. With first
    // sector 0, journal block 18, 8193 journal blocks of 4096 bytes and 512-byte sectors, the
    // range is 144 to 65688. The volume's own superblock at sector 128 lies before it and is not
    // taken for a copy.
    if (ADriveInfo == nullptr || ADriveInfo->BytesPerSector <= 0)
        return false;
    const TReiserFSInfo& Info = ADriveInfo->ReiserFSInfo;
    const int64_t J =
        ADriveInfo->FirstSector + int64_t(Info.JournalBlock) * Info.BlockSize / ADriveInfo->BytesPerSector;
    return J <= ASuperBlockSector &&
           ASuperBlockSector <= J + int64_t(Info.BlockSize) * Info.JournalSize / ADriveInfo->BytesPerSector;
}

// Finds the start of a volume from a superblock that may be a copy inside the journal.
// ASuperBlockSector counts from the parent's first sector. The usual distance of 65536 bytes is
// assumed first and stays in force when the journal fields are unusable or no transaction start is
// found before the superblock.
void TReiserFS::GetFirstSectorFromSuperBlock(PDriveInfo AParentDrive, PDriveInfo ADriveInfo, int64_t ASuperBlockSector)
try {
    if (AParentDrive == nullptr || ADriveInfo == nullptr || ADriveInfo->BytesPerSector <= 0)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    const int64_t Own = ADriveInfo->BytesPerSector;
    ADriveInfo->FirstSector = AParentDrive->FirstSector + ASuperBlockSector - cSuperBlockOffset / Own;
    const TReiserFSInfo& Info = ADriveInfo->ReiserFSInfo;
    if (Info.JournalBlock == 0 || Info.JournalSize < 2 || General == nullptr)
        return;
    const int64_t Parent = SectorSize(AParentDrive);
    const int64_t PerBlock = Info.BlockSize / Parent;
    if (PerBlock <= 0)
        return;
    TBytes Block;
    if (!SetBytesLength(Block, PerBlock * Parent))
        return;
    int64_t Descriptor = -1;
    // A copy can't lie farther from the journal's start than the journal is long, which limits the
    // steps back.
    const int64_t Steps = std::min<int64_t>(int64_t(Info.JournalSize) - 1, cJournalMaxBlocks);
    for (int64_t I = 1; I <= Steps; ++I) {
        const int64_t S = ASuperBlockSector - I * PerBlock;
        if (AParentDrive->FirstSector + S < 0)
            break;
        // Cleared before each read, so that a block of which nothing could be read looks empty and
        // ends the scan, instead of showing the previous block's bytes again.
        std::fill(Block.begin(), Block.end(), uint8_t(0));
        General->ReadSectors(AParentDrive, AParentDrive->FirstSector + S, PerBlock, Block.data(), true);
        const int64_t At = int64_t(Info.BlockSize) - cJournalDescriptorFromEnd;
        // A later hit replaces an earlier one, so the descriptor farthest before the superblock is
        // kept as the start of the journal. An entirely empty block ends the search; other blocks
        // are passed over.
        if (At >= 0 && At + 8 <= static_cast<int64_t>(Block.size()) &&
            std::memcmp(Block.data() + At, cJournalDescriptor, 8) == 0)
            Descriptor = S;
        else if (std::all_of(Block.begin(), Block.end(), [](uint8_t AByte) { return AByte == 0; }))
            break;
        if (!ContinueAnalyse)
            break;
    }
    if (Descriptor < 0)
        return;
    // The descriptor is taken as the journal's first block, so the volume starts JournalBlock
    // blocks before it. With the parent at 0, the superblock at sector 1000, a descriptor at 984
    // and journal block 18 of 4096 bytes, FirstSector is 984 - 144 = 840 and SuperBlockSector 160.
    ADriveInfo->FirstSector =
        AParentDrive->FirstSector + Descriptor - int64_t(Info.JournalBlock) * Info.BlockSize / Own;
    ADriveInfo->ReiserFSInfo.SuperBlockSector = AParentDrive->FirstSector + ASuperBlockSector - ADriveInfo->FirstSector;
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// Block parsers
// ---------------------------------------------------------------------------------------------

bool TReiserFS::IsTreeBlock(const TBytes& ABuffer, int64_t AOffset, int64_t ABlockSize, uint16_t& ALevel,
                            uint16_t& AItemCount)
{
    // Level and count are filled in as soon as the head fits into the buffer, even when the
    // verdict is false. UseTreeBlock in its lenient mode and LoadFileData go by these values
    // despite a failed verdict, so they must be set before the checks.
    ALevel = 0;
    AItemCount = 0;
    if (AOffset < 0 || AOffset + cBlockHeadSize > static_cast<int64_t>(ABuffer.size()))
        return false;
    ALevel = static_cast<uint16_t>(U(ABuffer, AOffset, 2));
    AItemCount = static_cast<uint16_t>(U(ABuffer, AOffset + 2, 2));
    const uint64_t FreeSpace = U(ABuffer, AOffset + 4, 2);
    if (AItemCount == 0)
        return false;
    // A block size of 0 skips these limits, which the partition search uses because it has no
    // volume for the sector yet. For 4096-byte blocks at most 170 items fit (4096 / 24).
    if (ABlockSize > 0 && (AItemCount > ABlockSize / cItemHeadSize || int64_t(FreeSpace) >= ABlockSize))
        return false;
    const uint8_t* Head = ABuffer.data() + AOffset;
    return std::all_of(Head + cBlockHeadZeroFrom, Head + cBlockHeadSize, [](uint8_t AByte) { return AByte == 0; });
}

// The pointers follow the keys: with AOffset 24 and three keys they begin at 24 + 3 * 16 = 72. The
// loop does not stop after the pointers that belong to the keys but goes on to the first zero
// behind them, so pointers left in the block's free space are followed too. A zero among the first
// AItemCount pointers is just skipped.
TReiserFS::TPointers TReiserFS::ReadPointers(const TBytes& ABuffer, int64_t AOffset, int64_t AItemCount)
{
    TPointers Result;
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    for (int64_t I = 0;; ++I) {
        const int64_t At = AOffset + AItemCount * cKeySize + I * cPointerSize;
        if (At < 0 || At + cPointerSize >= Length || !ContinueAnalyse)
            break;
        const auto Block = static_cast<uint32_t>(U(ABuffer, At, 4));
        if (Block == 0) {
            if (I < AItemCount)
                continue;
            break;
        }
        Result.push_back({Block, static_cast<uint16_t>(U(ABuffer, At + 4, 2))});
    }
    return Result;
}

// Collects the 24-byte item heads that begin at AOffset. The result is shorter than AItemCount
// when the buffer ends first, so callers must go by its size and not by the count in the block
// head.
TReiserFS::TLeafHeaders TReiserFS::ReadItemHeaders(const TBytes& ABuffer, int64_t AOffset, int64_t AItemCount)
{
    TLeafHeaders Result;
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    for (int64_t I = 0; I < AItemCount; ++I) {
        const int64_t At = AOffset + cItemHeadSize * I;
        if (At < 0 || At + cItemHeadSize >= Length)
            break;
        TLeafHeader Header;
        Header.Key.ParentID = static_cast<uint32_t>(U(ABuffer, At, 4));
        Header.Key.ObjectID = static_cast<uint32_t>(U(ABuffer, At + 4, 4));
        Header.Count = static_cast<uint16_t>(U(ABuffer, At + 16, 2));
        Header.Length = static_cast<uint16_t>(U(ABuffer, At + 18, 2));
        Header.Offset = static_cast<uint16_t>(U(ABuffer, At + 20, 2));
        Header.Version = static_cast<uint16_t>(U(ABuffer, At + 22, 2));
        // In version 0 the type is the whole last four bytes of the key. Otherwise it is the upper
        // half of the key's last byte, so a byte of 0x20 gives type 2, a direct item.
        Header.Key.AType = Header.Version == 0 ? static_cast<uint32_t>(U(ABuffer, At + 12, 4))
                                               : static_cast<uint32_t>(ABuffer[static_cast<size_t>(At + 15)] >> 4);
        Result.push_back(Header);
    }
    return Result;
}

// The type code has a meaning only together with the version, so each of these four tests picks
// its constant by version 0 or any other.
bool TReiserFS::IsStatData(const TLeafHeader& AHeader)
{
    return AHeader.Key.AType == (AHeader.Version == 0 ? cOldStatData : cNewStatData);
}

bool TReiserFS::IsIndirect(const TLeafHeader& AHeader)
{
    return AHeader.Key.AType == (AHeader.Version == 0 ? cOldIndirect : cNewIndirect);
}

bool TReiserFS::IsDirect(const TLeafHeader& AHeader)
{
    return AHeader.Key.AType == (AHeader.Version == 0 ? cOldDirect : cNewDirect);
}

bool TReiserFS::IsDirectory(const TLeafHeader& AHeader)
{
    return AHeader.Key.AType == (AHeader.Version == 0 ? cOldDirectory : cNewDirectory);
}

// A directory item begins with an array of 16-byte entry heads, and the item's Count is their
// number. Reading stops at the end of the buffer, so a cut leaf still yields its first entries.
// ParentID and ObjectID belong to the object the entry points to, not to the directory.
TReiserFS::TDirectoryHeaders TReiserFS::ReadDirectoryHeaders(const TBytes& ABuffer, int64_t ABody,
                                                             const TLeafHeader& AHeader)
{
    TDirectoryHeaders Result;
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    for (int64_t I = 0; I < AHeader.Count; ++I) {
        const int64_t At = ABody + I * cDirEntrySize;
        if (At < 0 || At + cDirEntrySize >= Length)
            break;
        TDirectoryHeader Entry;
        Entry.ParentID = static_cast<uint32_t>(U(ABuffer, At + 4, 4));
        Entry.ObjectID = static_cast<uint32_t>(U(ABuffer, At + 8, 4));
        Entry.NameOffset = static_cast<uint16_t>(U(ABuffer, At + 12, 2));
        Result.push_back(Entry);
    }
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------------------------

void TReiserFS::ReadStatData(const TBytes& ABuffer, int64_t ABody, const TLeafHeader& AHeader)
{
    // Fills the last pending file, so BeginFile or its counterpart in PartRecReadLeaf must have
    // opened the entry for this object first. An item that does not lie wholly in the buffer is
    // ignored.
    if (FAnalysedFiles.empty() || ABody < 0 || AHeader.Length == 0 ||
        ABody + AHeader.Length > static_cast<int64_t>(ABuffer.size()))
        return;
    TPendingFile& File = FAnalysedFiles.back();
    // The top four bits of the mode give the kind: 0x41ED gives 4, a directory, and 0x81A4 gives
    // 8, a regular file. Other kinds leave the pending entry untouched.
    const uint32_t Type = static_cast<uint32_t>(U(ABuffer, ABody, 2)) >> 12;
    if (Type != cModeDirectory && Type != cModeRegular)
        return;
    File.Folder = Type == cModeDirectory;
    // A field past the item's own bytes reads as 0.
    const auto Field = [&](int64_t AOffset, int64_t ACount) {
        return AOffset + ACount <= AHeader.Length ? U(ABuffer, ABody + AOffset, ACount) : 0;
    };
    // The 32-byte layout has a 32-bit size and its times from byte 12. The other one has a 64-bit
    // size and its times from byte 24; that size is capped so that it can't become negative in a
    // signed field.
    if (AHeader.Length == cOldStatDataSize) {
        File.Size = static_cast<int64_t>(Field(8, 4));
        File.dtAccessed = UnixTime(Field(12, 4));
        File.dtModified = UnixTime(Field(16, 4));
        File.dtCreated = UnixTime(Field(20, 4));
    } else {
        File.Size = static_cast<int64_t>(std::min<uint64_t>(Field(8, 8), uint64_t(INT64_MAX)));
        File.dtAccessed = UnixTime(Field(24, 4));
        File.dtModified = UnixTime(Field(28, 4));
        File.dtCreated = UnixTime(Field(32, 4));
    }
}

// Records the leaf that holds an item of the file, not a data block. Neighbouring items in one
// leaf give one entry, and the order of the leaves is kept because LoadFileData builds the file in
// that order. In the partition search the number is a sector.
void TReiserFS::AddFileBlock(int64_t ABlock)
{
    if (FAnalysedFiles.empty())
        return;
    std::vector<int64_t>& Blocks = FAnalysedFiles.back().Blocks;
    if (Blocks.empty() || Blocks.back() != ABlock)
        Blocks.push_back(ABlock);
}

void TReiserFS::AddDirectoryNames(const TBytes& ABuffer, int64_t ABody, const TLeafHeader& AHeader)
{
    const TDirectoryHeaders Entries = ReadDirectoryHeaders(ABuffer, ABody, AHeader);
    const int64_t Length = static_cast<int64_t>(ABuffer.size());
    // Names are laid out from the end of the item backwards, so each one ends where the name
    // before it began. In an item of 80 bytes with offsets 70 and 60, the first name takes bytes
    // 70 to 79 and the second 60 to 69.
    int64_t End = AHeader.Length;
    for (const TDirectoryHeader& Entry : Entries) {
        const int64_t NameLength = End - Entry.NameOffset;
        // An offset that does not lie below the previous one breaks this layout, and the remaining
        // entries can't be measured any more.
        if (NameLength <= 0)
            break;
        End = Entry.NameOffset;
        // A name past the end of the bytes at hand (a lost leaf cut by the search's buffer) is
        // skipped.
        const int64_t From = ABody + Entry.NameOffset;
        const int64_t Count = NameLength;
        if (From < 0 || From + Count > Length)
            continue;
        const std::string Name =
            BytesToString(teUTF8, ABuffer, static_cast<int32_t>(From), static_cast<int32_t>(Count));
        // The "." entry carries the directory's own id and ".." that of its parent; storing them
        // would overwrite the real names of those directories.
        if (Name.empty() || Name == "." || Name == "..")
            continue;
        // The map holds one name for each object id, and the last one read wins. The parent is the
        // directory that owns this item, taken from the item's key.
        TAnalysedName& Known = FAnalysedNames[Entry.ObjectID];
        Known.ParentID = AHeader.Key.ObjectID;
        Known.Name = Name;
    }
}

// Sends one item to its reader by type. Item offsets count from the start of the block head, so
// ABase must be that start and not the start of the item heads. ABlock is stored with the file as
// the place of the leaf.
void TReiserFS::HandleItem(const TBytes& ABuffer, int64_t ABase, const TLeafHeader& AHeader, int64_t ABlock)
{
    const int64_t Body = ABase + AHeader.Offset;
    if (IsStatData(AHeader)) {
        ReadStatData(ABuffer, Body, AHeader);
    } else if (IsIndirect(AHeader) || IsDirect(AHeader)) {
        AddFileBlock(ABlock);
    } else if (IsDirectory(AHeader)) {
        // The entries inside the bytes at hand are read, those beyond skipped.
        AddDirectoryNames(ABuffer, Body, AHeader);
    }
}

// ---------------------------------------------------------------------------------------------
// The tree walk
// ---------------------------------------------------------------------------------------------

bool TReiserFS::ReadBlocks(PDriveInfo ADriveInfo, int64_t ABlock, int64_t ACount, TBytes& ABuffer, int32_t AIncSector)
{
    const int64_t BlockSize = ADriveInfo->ReiserFSInfo.BlockSize;
    const int64_t Sector = SectorSize(ADriveInfo);
    if (General == nullptr || BlockSize <= 0 || Sector <= 0 || ACount <= 0)
        return false;
    const int64_t Bytes = BlockSize * ACount;
    // Rounded up, because the drive is read in whole sectors; the surplus is cut off below.
    const int64_t Sectors = (Bytes + Sector - 1) / Sector;
    // Where nothing could be read the sector read leaves zeros.
    if (!SetBytesLength(ABuffer, Sectors * Sector))
        return false;
    const int64_t First = ADriveInfo->FirstSector + ABlock * BlockSize / Sector + AIncSector;
    const bool Ok = General->ReadSectors(ADriveInfo, First, Sectors, ABuffer.data(), true) > 0;
    // The buffer gets the exact length of the blocks even when the read failed. ScanJournal cuts
    // its run into blocks by that length, and most callers here look at the content rather than
    // the result.
    ABuffer.resize(static_cast<size_t>(Bytes));
    return Ok;
}

void TReiserFS::ReadTreeBlock(TWalk& AWalk, uint32_t ABlock, uint16_t AMaxLevel, bool AStrict)
{
    // The block is marked before it is read, so a pointer that leads back to a block already seen
    // ends here instead of recursing without end.
    if (FAnalysedBlocks.Check(ABlock, true))
        return;
    // One buffer serves every level: an internal block's pointers are taken out before its
    // children are read.
    ReadBlocks(AWalk.Drive, ABlock, 1, FBlockBuffer);
    ProcessMessages();
    if (!ContinueAnalyse)
        return;
    UseTreeBlock(AWalk, ABlock, FBlockBuffer, AMaxLevel, AStrict);
}

// Handles a block whose bytes are at hand, from the tree or from the journal. Strict mode rejects
// a block that fails IsTreeBlock, which the journal needs because its blocks can hold anything.
// The lenient mode of the tree walk goes on with the level and count of a doubtful head.
void TReiserFS::UseTreeBlock(TWalk& AWalk, uint32_t ABlock, const TBytes& ABuffer, uint16_t AMaxLevel, bool AStrict)
{
    uint16_t Level = 0;
    uint16_t Count = 0;
    const bool Verdict = IsTreeBlock(ABuffer, 0, AWalk.Drive->ReiserFSInfo.BlockSize, Level, Count);
    if ((!Verdict && AStrict) || Level >= AMaxLevel)
        return;
    if (Level == cLeafLevel) {
        ReadLeafBlock(AWalk, ABlock, ABuffer, 0, Count, AStrict);
        return;
    }
    const TPointers Children = ReadPointers(ABuffer, cBlockHeadSize, Count);
    const bool IsRoot = ABlock == AWalk.Drive->ReiserFSInfo.RootBlock;
    for (size_t I = 0; I < Children.size(); ++I) {
        // The block's own level becomes the exclusive limit for its children. Levels therefore
        // fall with each step down, which bounds the depth of the recursion even in a damaged
        // tree.
        ReadTreeBlock(AWalk, Children[I].Block, Level, AStrict);
        if (AWalk.CanBreak)
            return;
        // Only the root's children move the progress, and the tree gets the first 95 percent: the
        // third of ten children reports 0.3 * 0.95 = 0.285. ScanJournal fills the rest.
        if (AWalk.Progress && IsRoot)
            DoAnalyseProgressChanged(double(I + 1) / double(Children.size()) * 0.95);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// Opens a pending file when the object id changes, and finishes the previous one at that moment.
// This works because the items of one object stand next to each other in key order. A previous
// file without a known name is left in the list for a later flush.
void TReiserFS::BeginFile(TWalk& AWalk, const TLeafHeader& AHeader, bool AStrict)
{
    if (!FAnalysedFiles.empty() && FAnalysedFiles.back().ObjectID == AHeader.Key.ObjectID)
        return;
    if (!FAnalysedFiles.empty())
        FinishFile(AWalk, FAnalysedFiles.size() - 1, AStrict);
    TPendingFile File;
    File.ParentID = AHeader.Key.ParentID;
    File.ObjectID = AHeader.Key.ObjectID;
    // A listing is given a drive but no number, so its files carry -1.
    File.DriveNumber = AWalk.Emit ? -1 : AWalk.DriveNumber;
    FAnalysedFiles.push_back(std::move(File));
}

void TReiserFS::ReadLeafBlock(TWalk& AWalk, int64_t ABlock, const TBytes& ABuffer, int64_t AOffset, uint16_t AItemCount,
                              bool AStrict)
{
    const TLeafHeaders Headers = ReadItemHeaders(ABuffer, AOffset + cBlockHeadSize, AItemCount);
    // All heads are checked before the first is used, so that a journal block that only resembles
    // a leaf adds no files or names at all.
    if (AStrict) {
        const int64_t BlockSize = AWalk.Drive->ReiserFSInfo.BlockSize;
        for (const TLeafHeader& Header : Headers) {
            if (Header.Length == 0 || Header.Offset == 0 || int64_t(Header.Offset) + Header.Length > BlockSize ||
                Header.Version > 2)
                return;
        }
    }
    for (const TLeafHeader& Header : Headers) {
        BeginFile(AWalk, Header, AStrict);
        // BeginFile may have passed a file to the listing's callback, which can ask to stop.
        if (AWalk.CanBreak)
            return;
        HandleItem(ABuffer, AOffset, Header, ABlock);
    }
}

void TReiserFS::WalkTree(TWalk& AWalk)
{
    ReadTreeBlock(AWalk, AWalk.Drive->ReiserFSInfo.RootBlock, cRootMaxLevel, false);
    // A file is finished only when the next one begins, so the last one of the walk needs this
    // extra call.
    if (!FAnalysedFiles.empty() && !AWalk.CanBreak)
        FinishFile(AWalk, FAnalysedFiles.size() - 1, false);
}

void TReiserFS::ScanJournal(TWalk& AWalk)
{
    const TReiserFSInfo& Info = AWalk.Drive->ReiserFSInfo;
    // A journal as large as the volume or larger can't be real, and the scan is skipped.
    if (Info.JournalBlock == 0 || Info.JournalSize == 0 || Info.JournalSize >= Info.TotalBlockCount ||
        Info.BlockSize == 0)
        return;
    const int64_t Total = std::min<int64_t>(Info.JournalSize, cJournalMaxBlocks);
    // With 4096-byte blocks this makes 256 blocks for each read.
    const int64_t PerRead = std::max<int64_t>(1, cJournalReadBytes / Info.BlockSize);
    const int64_t BlockSize = Info.BlockSize;
    TBytes Run;
    TBytes Block;
    for (int64_t K = 0; K < Total; K += PerRead) {
        const int64_t Count = std::min(PerRead, Total - K);
        ReadBlocks(AWalk.Drive, int64_t(Info.JournalBlock) + K, Count, Run);
        for (int64_t J = 0; J < Count; ++J) {
            const int64_t Number = int64_t(Info.JournalBlock) + K + J;
            // Tree block numbers are 32 bits wide; a larger number would wrap in the cast below
            // and name another block.
            if (Number > int64_t(std::numeric_limits<uint32_t>::max()))
                return;
            if (!FAnalysedBlocks.Check(Number, true)) {
                Block.assign(Run.begin() + J * BlockSize, Run.begin() + (J + 1) * BlockSize);
                // Strict mode does double duty: BeginFile hands it to FinishFile as the deleted
                // mark, so files completed while journal leaves are read are listed as deleted. An
                // internal block found here also leads on to the children it points to, in the
                // same mode.
                UseTreeBlock(AWalk, static_cast<uint32_t>(Number), Block, cRootMaxLevel, true);
            }
            // The journal covers the last 5 percent: 4096 of 8192 blocks done reports 0.95 + 0.025
            // = 0.975.
            if (AWalk.Progress)
                DoAnalyseProgressChanged(0.95 + double(K + J + 1) / double(Info.JournalSize) * 0.05);
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
    }
}

bool TReiserFS::ResolveFileName(TPendingFile& AFile, bool ADeleted, TFile& AResult)
{
    // Without a name there is no result, and the caller keeps the object pending, since a
    // directory item read later may still name it.
    const auto Found = FAnalysedNames.find(AFile.ObjectID);
    if (Found == FAnalysedNames.end())
        return false;
    AResult = TFile();
    if (Files != nullptr)
        Files->ClearInfo(AResult.FileInfo, AFile.DriveNumber);
    else
        AResult.FileInfo.aDriveNumber = AFile.DriveNumber;
    TFileInfo& Info = AResult.FileInfo;
    AResult.ParentCluster = ParentOf(Found->second.ParentID);
    Info.strName = Found->second.Name;
    // The object id serves as the file's identity, and ParentCluster holds the parent's object id
    // in the same way. FirstClusters below lists the leaves that describe the file, from which
    // LoadFileData finds the data.
    Info.FirstCluster = AFile.ObjectID;
    Info.blnFolder = AFile.Folder;
    Info.aSize = AFile.Size;
    Info.TimeStamp.dtAccessed = AFile.dtAccessed;
    Info.TimeStamp.dtModified = AFile.dtModified;
    Info.TimeStamp.dtCreated = AFile.dtCreated;
    Info.FirstClusters = AFile.Blocks;
    if (ADeleted) {
        Info.blnDeleted = true;
        const size_t Extension = ExtensionLength(Info.strName);
        // A deleted entry marked as a folder, with size 0 and an extension of up to three
        // characters after the dot, is treated as a file. "photo.jpg" has an extension length of 4
        // and changes; "backup.2020" has 5 and stays a folder.
        if (Info.blnFolder && Info.aSize == 0 && Extension >= 1 && Extension <= 4)
            Info.blnFolder = false;
        UpdateFileSize(AResult);
    }
    return true;
}

// Gives a file of size 0 the size of the data its leaves still describe. Three blocks of 4096
// bytes and a tail of 100 give 12388, so the last block counts in full. The drive number and the
// leaf numbers must fit together before the call.
void TReiserFS::UpdateFileSize(TFile& AFile)
{
    if (AFile.FileInfo.aSize != 0 || Drives == nullptr || Drives->IsWrongNumber(AFile.FileInfo.aDriveNumber))
        return;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(AFile.FileInfo.aDriveNumber)];
    if (!LoadFileData(Drive, AFile))
        return;
    AFile.FileInfo.aSize = static_cast<int64_t>(FLastFileData.Tail.size()) +
                           static_cast<int64_t>(FLastFileData.DataBlocks.size()) * Drive->ReiserFSInfo.BlockSize;
}

// Returns -1 when there is no file list or when adding threw. While the lock is free another
// thread can load a different file into FLastFileData, so nothing taken from it may be relied on
// after this call.
int32_t TReiserFS::AddToFiles(const TFileInfo& AInfo, int64_t AParentCluster)
{
    int32_t Index = -1;
    if (Files == nullptr)
        return Index;
    // A preview may wait for the reader's lock while it holds the engine's read lock, which adding
    // must wait for.
    Unlocked(FLock, [&] { Index = Files->Add(AInfo, AParentCluster, true); });
    return Index;
}

bool TReiserFS::IsAddedUnlocked(const TFileInfo& AInfo, int64_t AParentCluster)
{
    return Files != nullptr && Files->IsAdded(AInfo, AParentCluster);
}

void TReiserFS::FinishFile(TWalk& AWalk, size_t AIndex, bool ADeleted)
{
    if (AIndex >= FAnalysedFiles.size())
        return;
    TFile File;
    // A file without a name stays in the pending list. For a listing the deleted mark is dropped,
    // so the size and folder corrections are not made.
    if (!ResolveFileName(FAnalysedFiles[AIndex], ADeleted && !AWalk.Emit, File))
        return;
    // The entry is removed before the file is added, because adding releases the lock and File is
    // by then a full copy.
    FAnalysedFiles.erase(FAnalysedFiles.begin() + static_cast<std::ptrdiff_t>(AIndex));
    if (AWalk.Emit) {
        if (AWalk.RootDirOnly && File.ParentCluster != cRootParent)
            return;
        if (AWalk.Result != nullptr)
            AWalk.Result->push_back(File);
        // The callback gets one file at a time and can set CanBreak, which the leaf and tree loops
        // check to end the walk.
        if (AWalk.OnFilesGotten != nullptr && *AWalk.OnFilesGotten)
            (*AWalk.OnFilesGotten)(AWalk.Drive, TFileArray{File}, AWalk.CanBreak);
        return;
    }
    // An old leaf that a stale pointer in an internal block's free space leads to holds the
    // objects again: one listed already with the same name, parent and id is not added twice.
    if ((ADeleted || FAddedObjects.count(File.FileInfo.FirstCluster) != 0) &&
        IsAddedUnlocked(File.FileInfo, File.ParentCluster))
        return;
    // Remembering the ids spares the query of the file list for a live object that is met for the
    // first time.
    FAddedObjects.insert(File.FileInfo.FirstCluster);
    AddToFiles(File.FileInfo, File.ParentCluster);
}

void TReiserFS::FlushPendingFiles(TWalk& AWalk)
{
    // Backwards, because FinishFile erases the entry it completes and that shifts the ones behind
    // it. Names found late in the walk are applied here, and the files count as deleted.
    for (size_t I = FAnalysedFiles.size(); I > 0; --I)
        FinishFile(AWalk, I - 1, true);
}

// ---------------------------------------------------------------------------------------------
// Analysis and listing
// ---------------------------------------------------------------------------------------------

void TReiserFS::DoBeforeAnalyse(PDriveInfo)
try {
    // The recursive lock lets AnalyseSystem and GetFiles call this while they hold it. The
    // containers are swapped out so that their memory is freed after a large volume.
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    FAnalysedBlocks.Clear();
    TPendingFiles().swap(FAnalysedFiles);
    TAnalysedNames().swap(FAnalysedNames);
    std::unordered_set<int64_t>().swap(FAddedObjects);
    TBytes().swap(FBlockBuffer);
} catch (...) {
    NoteAnalyseFailure();
}

void TReiserFS::DoAfterAnalyse(PDriveInfo ADriveInfo)
{
    DoBeforeAnalyse(ADriveInfo);
}

void TReiserFS::AnalyseSystem(int32_t ADriveNumber)
try {
    // The failure count is taken at the start, so that the end can tell whether anything was noted
    // during this run.
    const int64_t Failures = AnalyseFailureCount();
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // Set before any work: a return, a stop or a failure leaves the drive marked as partly
    // analysed.
    Drive->Analysed = aiPartial;
    if (!ReadDriveInfo(Drive))
        return;
    DoBeforeAnalyse(Drive);
    try {
        TWalk Walk;
        Walk.Drive = Drive;
        Walk.DriveNumber = ADriveNumber;
        Walk.Progress = true;
        WalkTree(Walk);
        // The journal comes after the tree, so the live objects are listed first and an old copy
        // of one can be recognised in FinishFile. The flush comes last, when all names have been
        // gathered.
        if (ContinueAnalyse)
            ScanJournal(Walk);
        if (ContinueAnalyse)
            FlushPendingFiles(Walk);
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Reached after an exception too, so no pending state is carried into the next run.
    DoAfterAnalyse(Drive);
    if (ContinueAnalyse && AnalyseFailureCount() == Failures && !Drives->IsWrongNumber(ADriveNumber)) {
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

// Lists the files of a drive with the same tree walk as the analysis, but without the journal and
// without adding to the engine's list. Files are appended to AResult and, if set, passed to the
// callback. The walk keeps a pointer to the callback, which is valid only for this call.
void TReiserFS::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly,
                         const TOnFilesGotten& OnFilesGotten)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (!ReadDriveInfo(ADriveInfo))
        return;
    DoBeforeAnalyse(ADriveInfo);
    try {
        TWalk Walk;
        Walk.Drive = ADriveInfo;
        Walk.Emit = true;
        Walk.RootDirOnly = ARootDirOnly;
        Walk.Result = &AResult;
        Walk.OnFilesGotten = &OnFilesGotten;
        WalkTree(Walk);
    } catch (...) {
        NoteAnalyseFailure();
    }
    DoAfterAnalyse(ADriveInfo);
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// File data
// ---------------------------------------------------------------------------------------------

bool TReiserFS::LoadFileData(PDriveInfo ADriveInfo, const TFile& AFile)
{
    // Collects the data blocks and the tail of a file into FLastFileData by reading its leaves
    // again. The caller must hold FLock for as long as it uses the result. A repeated request for
    // the same drive, object and leaves is answered without reading.
    if (ADriveInfo == nullptr || !IsSystemFilled(ADriveInfo, false))
        return false;
    const TFileInfo& Info = AFile.FileInfo;
    // Two entries of one object (a live file and an old copy of it) differ in their leaves.
    if (FLastFileData.DriveInfo == ADriveInfo && FLastFileData.FirstCluster == Info.FirstCluster &&
        FLastFileData.Leaves == Info.FirstClusters)
        return true;
    FLastFileData = TLastFileData();
    FLastFileData.DriveInfo = ADriveInfo;
    FLastFileData.FirstCluster = Info.FirstCluster;
    FLastFileData.Leaves = Info.FirstClusters;
    const int64_t BlockSize = ADriveInfo->ReiserFSInfo.BlockSize;
    TBytes Buffer;
    for (const int64_t Leaf : Info.FirstClusters) {
        if (Leaf < 0 || Leaf > int64_t(std::numeric_limits<uint32_t>::max()))
            break;
        ReadBlocks(ADriveInfo, Leaf, 1, Buffer);
        uint16_t Level = 0;
        uint16_t Count = 0;
        IsTreeBlock(Buffer, 0, BlockSize, Level, Count);
        // A leaf whose block now holds something else ends the loading; what was gathered up to
        // there is kept and the call still succeeds.
        if (Level != cLeafLevel)
            break;
        const TLeafHeaders Headers = ReadItemHeaders(Buffer, cBlockHeadSize, Count);
        for (const TLeafHeader& Header : Headers) {
            // A leaf is shared by several objects, so only the items with this file's id count.
            if (int64_t(Header.Key.ObjectID) != Info.FirstCluster)
                continue;
            const int64_t End = int64_t(Header.Offset) + Header.Length;
            if (End > static_cast<int64_t>(Buffer.size()))
                continue;
            // An indirect item is an array of 32-bit block numbers: 16 bytes give four blocks.
            // Zeros are kept as holes, because the position in DataBlocks is the block's position
            // in the file.
            if (IsIndirect(Header) && Header.Length >= 4) {
                for (int64_t At = Header.Offset; At + 4 <= End; At += 4)
                    FLastFileData.DataBlocks.push_back(static_cast<uint32_t>(U(Buffer, At, 4)));
            } else if (IsDirect(Header) && Header.Length > 0) {
                FLastFileData.Tail.insert(FLastFileData.Tail.end(), Buffer.begin() + Header.Offset,
                                          Buffer.begin() + End);
            }
        }
    }
    return true;
}

// Copies a range of the file into AResult, first from the data blocks and then from the tail. The
// result can be shorter than asked when the leaves describe less data, and it is empty on invalid
// input or an exception. IncDataSector shifts the reads of data blocks but not those of the
// leaves.
void TReiserFS::GetFileData(PDriveInfo ADriveInfo, TBytes& AResult, const TFile& AFile, int64_t AStart, int64_t ASize,
                            int32_t IncDataSector)
try {
    AResult.clear();
    const int64_t FileSize = AFile.FileInfo.aSize;
    if (ADriveInfo == nullptr || FileSize <= 0 || AStart < 0 || ASize <= 0 || AStart >= FileSize)
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    if (!LoadFileData(ADriveInfo, AFile))
        return;
    const int64_t BlockSize = ADriveInfo->ReiserFSInfo.BlockSize;
    // Never past the file's end, whatever the start.
    const int64_t Wanted = std::min(ASize, FileSize - AStart);
    const std::vector<uint32_t>& Blocks = FLastFileData.DataBlocks;
    const int64_t Mapped = static_cast<int64_t>(Blocks.size()) * BlockSize;
    int64_t Done = 0;
    TBytes Buffer;
    for (int64_t I = AStart / BlockSize; I < static_cast<int64_t>(Blocks.size()) && Done < Wanted; ++I) {
        // With 4096-byte blocks, AStart 5000 and 4000 bytes wanted, block 1 gives 3192 bytes from
        // offset 904, then block 2 gives the remaining 808 from offset 0.
        const int64_t Offset = (AStart + Done) % BlockSize;
        const int64_t Count = std::min(Wanted - Done, BlockSize - Offset);
        const uint32_t Block = Blocks[static_cast<size_t>(I)];
        // Block number 0 is a hole in the file: it reads as zeros and the drive is not touched.
        if (Block != 0)
            ReadBlocks(ADriveInfo, Block, 1, Buffer, IncDataSector);
        else
            Buffer.assign(static_cast<size_t>(BlockSize), 0);
        // Keeps the copy below within the buffer when the read returned early without sizing it.
        if (static_cast<int64_t>(Buffer.size()) < Offset + Count)
            Buffer.resize(static_cast<size_t>(Offset + Count), 0);
        AResult.insert(AResult.end(), Buffer.begin() + Offset, Buffer.begin() + Offset + Count);
        Done += Count;
        ProcessMessages();
    }
    const TBytes& Tail = FLastFileData.Tail;
    if (Done < Wanted && !Tail.empty()) {
        // The tail continues the file right after the mapped blocks. With two blocks of 4096 bytes
        // a start of 8200 is byte 8 of the tail. A start beyond the tail makes Count zero or
        // negative, and nothing is copied.
        const int64_t Offset = AStart + Done - Mapped;
        const int64_t Count = std::min(Wanted - Done, static_cast<int64_t>(Tail.size()) - Offset);
        if (Offset >= 0 && Count > 0)
            AResult.insert(AResult.end(), Tail.begin() + Offset, Tail.begin() + Offset + Count);
    }
} catch (...) {
    AResult.clear();
}

// Describes where the file's blocks lie, as runs of sectors counted from the start of the volume,
// with -1 for holes. A file kept only in its tail has no fragments.
void TReiserFS::GetFileFragments(const TFile& AFile, TFileFragments& AResult)
try {
    AResult.clear();
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    if (!LoadFileData(Drive, AFile) || FLastFileData.DataBlocks.empty())
        return;
    const int64_t Sector = SectorSize(Drive);
    const int64_t S = Drive->ReiserFSInfo.BlockSize / Sector;
    if (S <= 0)
        return;
    // The file's size in sectors, rounded up, limits the last fragment so that the unused end of
    // the last block is left out.
    const int64_t Total = (std::max<int64_t>(0, AFile.FileInfo.aSize) + Sector - 1) / Sector;
    int64_t Done = 0;
    for (const uint32_t Block : FLastFileData.DataBlocks) {
        if (Done >= Total)
            break;
        const int64_t Count = std::min(S, Total - Done);
        // With 8 sectors a block, blocks 100, 101, 0, 200 and a size of 14000 bytes (28 sectors),
        // the fragments are 16 sectors at 800, 8 at -1 and 4 at 1600.
        const int64_t First = Block == 0 ? -1 : int64_t(Block) * S;
        if (!AResult.empty()) {
            TFileFragment& Last = AResult.back();
            // A hole extends only a hole, and a block extends only a run that ends right before it
            // on the drive.
            const bool Continues =
                Block == 0 ? Last.FirstSectorInDrive == -1
                           : Last.FirstSectorInDrive != -1 && First == Last.FirstSectorInDrive + Last.SectorCount;
            if (Continues) {
                Last.SectorCount += Count;
                Done += Count;
                continue;
            }
        }
        AResult.push_back({First, Done, Count});
        Done += Count;
    }
} catch (...) {
    AResult.clear();
}

int64_t TReiserFS::GetSizeOnDisk(const TFile& AFile)
try {
    // Counts the blocks really allocated, so holes cost nothing: blocks 100, 0 and 200 of 4096
    // bytes give 8192. The tail lies inside leaves and counts only when there are no data blocks.
    // For an invalid drive number the plain file size is returned, and 0 when the data can't be
    // loaded.
    const int32_t DriveNumber = AFile.FileInfo.aDriveNumber;
    if (Drives == nullptr || Drives->IsWrongNumber(DriveNumber))
        return AFile.FileInfo.aSize;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(DriveNumber)];
    if (!LoadFileData(Drive, AFile))
        return 0;
    const int64_t Used = std::count_if(FLastFileData.DataBlocks.begin(), FLastFileData.DataBlocks.end(),
                                       [](uint32_t ABlock) { return ABlock != 0; });
    const int64_t Result = Used * Drive->ReiserFSInfo.BlockSize;
    return Result != 0 ? Result : static_cast<int64_t>(FLastFileData.Tail.size());
} catch (...) {
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

int64_t TReiserFS::BlockToSector(const TDriveInfo& ADrive, int64_t ABlock)
{
    // Gives the first sector of a block on the whole drive: block 10 of 4096 bytes in a volume at
    // sector 2048 is sector 2048 + 80 = 2128 at 512 bytes per sector.
    if (ADrive.BytesPerSector <= 0)
        return ABlock;
    return ADrive.FirstSector + ABlock * ADrive.ReiserFSInfo.BlockSize / ADrive.BytesPerSector;
}

// The reverse of BlockToSector: sector 2128 in that volume is block 10 again. A sector well before
// the volume gives a negative block, at which LoadFileData stops.
int64_t TReiserFS::SectorToBlock(const TDriveInfo& ADrive, int64_t ASector)
{
    if (ADrive.ReiserFSInfo.BlockSize == 0)
        return ASector;
    return (ASector - ADrive.FirstSector) * ADrive.BytesPerSector / ADrive.ReiserFSInfo.BlockSize;
}

void TReiserFS::PartRecDoBeforeAnalyse()
try {
    // The state emptied here lives through the whole search, across calls of
    // PartRecAnalyseSectors, so that a name from one leaf can serve an object from another. In
    // this state FAnalysedBlocks holds sectors, not blocks.
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    FAnalysedBlocks.Clear();
    TPendingFiles().swap(FAnalysedFiles);
    TAnalysedNames().swap(FAnalysedNames);
} catch (...) {
    NoteAnalyseFailure();
}

void TReiserFS::PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    const int64_t S = Drives->GetBytesPerSector(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    if (S <= 0)
        return;
    const int64_t Length = static_cast<int64_t>(buf.size());
    int64_t I = 0;
    try {
        while (I * S < Length) {
            const int64_t Used = PartRecCheckLeaf(buf, ADriveNumber, ASectorNumber + I, I * S);
            // A leaf is stepped over by the bytes it uses, rounded up to sectors: 1300 bytes at
            // 512 per sector advance by 3. Anything else advances by one sector, so the loop
            // always moves on.
            I += std::max<int64_t>(1, (Used + S - 1) / S);
            if (!ContinueAnalyse)
                break;
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    FAnalysedBlocks.Trim(ASectorNumber + I);
} catch (...) {
    NoteAnalyseFailure();
}

// The block size of the ReiserFS volumes of the search (the first one met), else the usual 4 KiB.
int64_t TReiserFS::LostLeafBytes(int32_t ADriveNumber) const
{
    for (const int32_t Sub : Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives) {
        if (!Drives->IsWrongNumber(Sub) && IsReiserFSDrive(Drives->List[static_cast<size_t>(Sub)]) &&
            Drives->List[static_cast<size_t>(Sub)].ReiserFSInfo.BlockSize >= 512)
            return Drives->List[static_cast<size_t>(Sub)].ReiserFSInfo.BlockSize;
    }
    return cLostLeafBytes;
}

// Returns how many bytes the leaf at AOffset uses, or 0 when there is none or it is known already.
// ASector is the drive sector of that offset and becomes the leaf's number.
int64_t TReiserFS::PartRecCheckLeaf(const TBytes& buf, int32_t ADriveNumber, int64_t ASector, int64_t AOffset)
{
    // Most sectors fail on the level's bytes (a leaf's are 01 00) before any parse.
    if (AOffset + cBlockHeadSize > static_cast<int64_t>(buf.size()) || buf[static_cast<size_t>(AOffset)] != 1 ||
        buf[static_cast<size_t>(AOffset + 1)] != 0)
        return 0;
    uint16_t Level = 0;
    uint16_t Count = 0;
    // The query does not add the sector. The set is filled by PartRecAnalyseDrive, so a leaf
    // already read as part of a volume is not taken for a lost one.
    if (!IsTreeBlock(buf, AOffset, 0, Level, Count) || Level != cLeafLevel || FAnalysedBlocks.Check(ASector, false))
        return 0;
    int64_t Used = 0;
    // A leaf that runs past the buffer is read whole from the drive.
    const int64_t LeafBytes = LostLeafBytes(ADriveNumber);
    // A leaf is worth the extra read only if its item heads fit into it: ten items end at 24 + 240
    // = 264 bytes. When the read fails, the part in the buffer is used below.
    const int64_t HeadsEnd = AOffset + cBlockHeadSize + int64_t(Count) * cItemHeadSize;
    if (AOffset + LeafBytes > static_cast<int64_t>(buf.size()) && HeadsEnd <= AOffset + LeafBytes &&
        General != nullptr) {
        PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
        const int64_t Sector = SectorSize(Drive);
        TBytes Whole;
        if (Sector > 0 && SetBytesLength(Whole, (LeafBytes + Sector - 1) / Sector * Sector)) {
            std::fill(Whole.begin(), Whole.end(), uint8_t(0));
            if (General->ReadSectors(Drive, ASector, static_cast<int64_t>(Whole.size()) / Sector, Whole.data(), true) >
                0) {
                if (!PartRecReadLeaf(Whole, ADriveNumber, ASector, 0, Count, Used))
                    return 0;
                return Used;
            }
        }
    }
    if (!PartRecReadLeaf(buf, ADriveNumber, ASector, AOffset, Count, Used))
        return 0;
    return Used;
}

// Works in two passes: the first rejects the leaf on any impossible item head and finds the end of
// the farthest item for AUsed, the second changes the pending files. A rejected leaf thus leaves
// no trace. Pending files carry over from leaf to leaf, as in the tree walk.
bool TReiserFS::PartRecReadLeaf(const TBytes& buf, int32_t ADriveNumber, int64_t ASector, int64_t AOffset,
                                uint16_t ACount, int64_t& AUsed)
{
    AUsed = 0;
    const TLeafHeaders Headers = ReadItemHeaders(buf, AOffset + cBlockHeadSize, ACount);
    if (Headers.empty())
        return false;
    for (const TLeafHeader& Header : Headers) {
        if (Header.Length == 0 || Header.Offset == 0 || Header.Version > 2)
            return false;
        AUsed = std::max<int64_t>(AUsed, int64_t(Header.Offset) + Header.Length);
    }
    for (const TLeafHeader& Header : Headers) {
        if (FAnalysedFiles.empty() || FAnalysedFiles.back().ObjectID != Header.Key.ObjectID) {
            if (!FAnalysedFiles.empty())
                PartRecFinishFile(ADriveNumber, FAnalysedFiles.size() - 1);
            TPendingFile File;
            File.ParentID = Header.Key.ParentID;
            File.ObjectID = Header.Key.ObjectID;
            FAnalysedFiles.push_back(std::move(File));
        }
        // The sector takes the place of the block number here; PartRecFinishFile converts it for
        // each volume.
        HandleItem(buf, AOffset, Header, ASector);
        if (!ContinueAnalyse)
            break;
    }
    return true;
}

// Adds the file as deleted to each ReiserFS volume found on the drive that can be analysed. False
// means that the file has no name yet or that the search was stopped, and the entry then stays
// pending. With no suitable volume the entry is still removed and true returned.
bool TReiserFS::PartRecFinishFile(int32_t ADriveNumber, size_t AIndex)
{
    if (AIndex >= FAnalysedFiles.size() || Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return false;
    TFile Entry;
    if (!ResolveFileName(FAnalysedFiles[AIndex], true, Entry))
        return false;
    // Taken as a copy, because adding files and processing messages let other code run while the
    // loop is under way.
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (Drives->IsWrongNumber(Sub))
            continue;
        const TDriveInfo& SubDrive = Drives->List[static_cast<size_t>(Sub)];
        if (!IsReiserFSDrive(SubDrive) || !SubDrive.CanBeAnalysed)
            continue;
        TFile Copy = Entry;
        Copy.FileInfo.aDriveNumber = Sub;
        // Leaf sectors become block numbers of this volume before the size is worked out, because
        // UpdateFileSize reads the leaves through the volume named in the copy.
        for (int64_t& Value : Copy.FileInfo.FirstClusters)
            Value = SectorToBlock(SubDrive, Value);
        UpdateFileSize(Copy);
        AddToFiles(Copy.FileInfo, Copy.ParentCluster);
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
    }
    // The index is tested again since the lock was released while the copies were added.
    if (AIndex < FAnalysedFiles.size())
        FAnalysedFiles.erase(FAnalysedFiles.begin() + static_cast<std::ptrdiff_t>(AIndex));
    return true;
}

void TReiserFS::PartRecFlushFiles(int32_t ADriveNumber)
{
    // Backwards for the same reason as in FlushPendingFiles: finished entries are erased on the
    // way.
    for (size_t I = FAnalysedFiles.size(); I > 0; --I) {
        PartRecFinishFile(ADriveNumber, I - 1);
        if (!ContinueAnalyse)
            return;
    }
}

void TReiserFS::PartRecAnalyseForNewDrive(int32_t ADriveNumber, int64_t ASectorNumber)
try {
    // Runs for every sector: the candidates are looked through only when there is a ReiserFS one.
    if (Drives == nullptr || Drives->PartRecFoundCount(atReiserFS) == 0)
        return;
    const int32_t Sub = PartRecOpenFoundDrive(*Drives, ADriveNumber, ASectorNumber, {fsReiserFS});
    if (Drives->IsWrongNumber(Sub))
        return;
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    PartRecAnalyseDrive(Sub);
} catch (...) {
    NoteAnalyseFailure();
}

void TReiserFS::PartRecAnalyseDrive(int32_t ASubDrive)
{
    // The search's state is set aside while the new volume is walked. The walk counts in blocks
    // and the search in sectors, and object ids of the volume must not mix with those of the lost
    // leaves.
    TBlockSet Blocks;
    TPendingFiles Pending;
    TAnalysedNames Names;
    std::swap(Blocks, FAnalysedBlocks);
    std::swap(Pending, FAnalysedFiles);
    std::swap(Names, FAnalysedNames);
    std::unordered_set<int64_t>().swap(FAddedObjects);
    try {
        if (!Drives->IsWrongNumber(ASubDrive) && ReadDriveInfo(&Drives->List[static_cast<size_t>(ASubDrive)])) {
            TWalk Walk;
            Walk.Drive = &Drives->List[static_cast<size_t>(ASubDrive)];
            Walk.DriveNumber = ASubDrive;
            WalkTree(Walk);
            // The list may have grown under the walk.
            Walk.Drive = &Drives->List[static_cast<size_t>(ASubDrive)];
            if (ContinueAnalyse)
                ScanJournal(Walk);
            if (ContinueAnalyse)
                FlushPendingFiles(Walk);
            if (!Drives->IsWrongNumber(ASubDrive)) {
                const TDriveInfo& Sub = Drives->List[static_cast<size_t>(ASubDrive)];
                // The blocks read in the volume are entered into the search's set as sectors, so
                // that their leaves are not found again as lost ones. The first sector of each
                // block is enough, since PartRecCheckLeaf asks for the sector where a leaf begins.
                for (const TAnalysedBlock& Run : FAnalysedBlocks.Runs) {
                    for (int64_t B = Run.Start; B < Run.Start + int64_t(Run.Size); ++B)
                        Blocks.Check(BlockToSector(Sub, B), true);
                }
            }
        }
    } catch (...) {
        NoteAnalyseFailure();
    }
    // Reached after an exception as well, so the search goes on with its own state and what is
    // left of the walk's is dropped.
    FAnalysedBlocks = std::move(Blocks);
    FAnalysedFiles = std::move(Pending);
    FAnalysedNames = std::move(Names);
}

void TReiserFS::PartRecDoAfterAnalyse(int32_t ADriveNumber)
try {
    std::lock_guard<std::recursive_mutex> Lock(FLock);
    try {
        // Files still waiting get their last chance here, when the names from all leaves of the
        // search are known; those without a name are dropped with the containers.
        PartRecFlushFiles(ADriveNumber);
    } catch (...) {
        NoteAnalyseFailure();
    }
    FAnalysedBlocks.Clear();
    TPendingFiles().swap(FAnalysedFiles);
    TAnalysedNames().swap(FAnalysedNames);
} catch (...) {
    NoteAnalyseFailure();
}

// Fills a candidate volume from a possible superblock and says whether it is worth keeping. With
// AddSuperblockOffset, AStart is the start of the volume and the superblock lies 65536 bytes on;
// without it, AStart and the candidate's FirstSector point at the superblock itself.
bool TReiserFS::PartRecReadCandidate(TDriveInfo& ACandidate, const TBytes& buf, int64_t AStart,
                                     bool AddSuperblockOffset, bool& ACopy)
try {
    ACopy = false;
    if (Drives == nullptr)
        return false;
    const int32_t Main = Drives->PartRecInfo.MainDrive;
    if (Drives->IsWrongNumber(Main))
        return false;
    const int64_t At = AddSuperblockOffset ? AStart + cSuperBlockOffset : AStart;
    if (!GetDriveInfo(&ACandidate, buf, At, true))
        return false;
    const int64_t BytesPerSector = ACandidate.BytesPerSector > 0 ? ACandidate.BytesPerSector : 512;
    // The sector of the superblock, in the frame of the drives' FirstSector.
    const int64_t SuperBlock =
        AddSuperblockOffset ? ACandidate.FirstSector + cSuperBlockOffset / BytesPerSector : ACandidate.FirstSector;
    // A superblock inside the journal of a volume held already is that volume's copy.
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Main)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (!Drives->IsWrongNumber(Sub) && IsReiserFSDrive(Drives->List[static_cast<size_t>(Sub)]) &&
            IsSuperBlockCopy(&Drives->List[static_cast<size_t>(Sub)], SuperBlock))
            return false;
    }
    // Volumes found but not yet opened are checked in the same way as the sub-drives above.
    for (const TDriveInfo& Found : Drives->PartRecInfo.FoundDrives) {
        if (IsReiserFSDrive(Found) && IsSuperBlockCopy(&Found, SuperBlock))
            return false;
    }
    PDriveInfo Parent = &Drives->List[static_cast<size_t>(Main)];
    if (AddSuperblockOffset) {
        ACandidate.ReiserFSInfo.SuperBlockSector = 0;
    } else {
        ACandidate.ReiserFSInfo.SuperBlockSector = 0;
        GetFirstSectorFromSuperBlock(Parent, &ACandidate, SuperBlock - Parent->FirstSector);
        // Only a journal descriptor found before the superblock sets this field, so a non-zero
        // value marks the superblock as a journal copy.
        ACopy = ACandidate.ReiserFSInfo.SuperBlockSector != 0;
    }
    // Rejects a volume that would begin before the drive does: a superblock at sector 100 gives
    // 100 - 128 = -28.
    return ACandidate.FirstSector >= 0 && ACandidate.SectorsCount > 0;
} catch (...) {
    NoteAnalyseFailure();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

void RegisterReiserFSReader(TDrives& ADrives)
{
    RegisterReader(ADrives, {fsReiserFS}, atReiserFS, ReiserFS);
    // The superblock's signature "ReIsEr", 52 bytes in.
    TPartRecHooks& PartRec = ADrives.PartRecHooks[atReiserFS];
    PartRec.StartOffset = cSbSignature;
    PartRec.StartBytes.set('R');
    // Looks only at the six signature bytes; the fields are checked later by PartRecReadCandidate.
    PartRec.MayStart = [](const TBytes& buf, int64_t AStart, int64_t) {
        return TReiserFS::HasSuperblockMagic(buf, AStart);
    };
}

void FreeReiserFSReader()
{
    FreeReader(ReiserFS);
}
