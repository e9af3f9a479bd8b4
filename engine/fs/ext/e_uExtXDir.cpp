// ext directories: directory blocks with the removed entries left in their records' tails, the
// listing and analysis walks, the scan of unanalysed data blocks for the directories of removed
// folders, and the JBD2 journal pass that gives size-less removed files their block maps back.
#include "e_uExtX.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "uFunctions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// ---- Directory entries (little-endian, offsets from the entry's start)

constexpr int64_t cDeInode = 0;
constexpr int64_t cDeRecordLength = 4;
constexpr int64_t cDeNameLength = 6;
constexpr int64_t cDeFileType = 7;
constexpr int64_t cDeName = 8;
constexpr int64_t cDeHeaderLength = 8;
// The start of a directory's first block: "." (record length 12) and "..".
constexpr int64_t cDirectoryStartLength = 24;
constexpr int64_t cDsDotRecordLength = 4;
constexpr int64_t cDsDotNameLength = 6;
constexpr int64_t cDsDotType = 7;
constexpr int64_t cDsDotName = 8;
constexpr int64_t cDsDotDotNameLength = 18;
constexpr int64_t cDsDotDotType = 19;
constexpr int64_t cDsDotDotName = 20;
constexpr uint8_t cDirEntryDirectory = 2;

constexpr uint32_t cRootInode = 2;
// The inode fields the listing reads of links, devices, FIFOs and sockets.
constexpr int64_t cInMode = 0;
constexpr int64_t cInSizeLow = 4;
constexpr int64_t cInAccessTime = 8;
constexpr int64_t cInChangeTime = 12;
constexpr int64_t cInModificationTime = 16;
constexpr int64_t cInSizeHigh = 108;
constexpr uint32_t cModeFormatMask = 0xF000;
constexpr uint32_t cModeFIFO = 0x1000;
constexpr uint32_t cModeCharacterDevice = 0x2000;
constexpr uint32_t cModeBlockDevice = 0x6000;
constexpr uint32_t cModeSymbolicLink = 0xA000;
constexpr uint32_t cModeSocket = 0xC000;
// An inline directory: the parent's inode number, then entries to the end of the inode's map
// area; more entries follow in the attribute "system.data".
constexpr int64_t cInlineParentLength = 4;
constexpr int64_t cInlineMapLength = 60;

// ---- The journal (JBD2, big-endian, offsets within a journal block)

constexpr uint32_t cJournalMagic = 0xC03B3998;
constexpr int64_t cJhMagic = 0;
constexpr int64_t cJhBlockType = 4;
constexpr uint32_t cJournalDescriptor = 1;
constexpr uint32_t cJournalSuperblockV1 = 3;
constexpr uint32_t cJournalSuperblockV2 = 4;
constexpr int64_t cJsBlockSize = 12;
constexpr int64_t cJsBlocksCount = 16;
constexpr int64_t cJsFeatureIncompat = 40;
constexpr int64_t cJsLength = 1024;
constexpr uint32_t cJournalIncompat64Bit = 0x2;
constexpr uint32_t cJournalIncompatCsumV2 = 0x8;
constexpr uint32_t cJournalIncompatCsumV3 = 0x10;
// Descriptor tags from this offset of the descriptor block.
constexpr int64_t cDescriptorTags = 12;
constexpr int64_t cJtBlockLow = 0;
constexpr int64_t cJtFlagsV3 = 4;
constexpr int64_t cJtFlags = 6;
constexpr int64_t cJtBlockHigh = 8;
constexpr uint32_t cJtSameUuid = 0x2;
constexpr uint32_t cJtLastTag = 0x8;
constexpr int64_t cJtUuidLength = 16;
// Journal blocks of 1 KiB to 64 KiB.
constexpr uint32_t cMinJournalBlockSize = 1024;
constexpr uint32_t cMaxJournalBlockSize = 65536;
// The pass ends at the 16th all-zero journal block in a row.
constexpr int32_t cMaxZeroJournalBlocks = 15;

// ---- Progress of the analysis: the tree walk, the scan, the journal pass

constexpr double cWalkShare = 0.07;
constexpr double cScanShare = 0.83;
constexpr double cJournalStart = 0.90;
constexpr double cJournalShare = 0.1;
// The misses in a row the scan allows on a volume, shared among its groups.
constexpr int64_t cScanMissBudget = 262144;

uint64_t U(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount);
}

uint64_t Be(const TBytes& ABuffer, int64_t AOffset, int64_t ACount)
{
    return GetUIntFromBytes(ABuffer, AOffset, ACount, boBigEndian);
}

int64_t CeilDiv(int64_t A, int64_t B)
{
    return B <= 0 ? 0 : A / B + (A % B != 0 ? 1 : 0);
}

int32_t BytesPerSectorOf(PDriveInfo ADriveInfo)
{
    if (ADriveInfo->BytesPerSector > 0)
        return ADriveInfo->BytesPerSector;
    return Drives != nullptr ? std::max(1, Drives->GetBytesPerSector(ADriveInfo)) : 512;
}

bool IsAllZero(const TBytes& AData)
{
    return std::all_of(AData.begin(), AData.end(), [](uint8_t AByte) { return AByte == 0; });
}

// A name made only of characters a file name may hold; the wildcards * and ? are allowed.
bool IsValidScannedName(const std::string& AName)
{
    return std::none_of(AName.begin(), AName.end(), [](char C) {
        return static_cast<unsigned char>(C) < 0x20 || std::string_view("\\/:\"<>|").find(C) != std::string_view::npos;
    });
}

int64_t ParentOf(uint32_t AInode)
{
    return AInode == cRootInode ? cRootCluster : int64_t(AInode);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Directory blocks
// ---------------------------------------------------------------------------------------------

TExtX::TFileType TExtX::DirEntryTypeToFileType(uint8_t AType)
{
    switch (AType) {
    case 1:
        return ftRegularFile;
    case 2:
        return ftDirectory;
    case 3:
        return ftCharacterDevice;
    case 4:
        return ftBlockDevice;
    case 5:
        return ftFIFO;
    case 6:
        return ftSocket;
    case 7:
        return ftSymbolicLink;
    default:
        return ftUnknown;
    }
}

int64_t TExtX::MinimalRecordLength(const TBytes& AData, int64_t APos)
{
    const int64_t NameLength = static_cast<int64_t>(U(AData, APos + cDeNameLength, 1));
    if (NameLength == 0)
        return 0;
    return (cDeHeaderLength + NameLength + 3) & ~int64_t(3);
}

bool TExtX::IsDirectoryStart(const uint8_t* AData, int64_t ALength, int64_t APos)
{
    if (APos < 0 || APos > ALength - cDirectoryStartLength)
        return false;
    const uint8_t* P = AData + APos;
    return P[cDsDotRecordLength] == 12 && P[cDsDotRecordLength + 1] == 0 && P[cDsDotNameLength] == 1 &&
           P[cDsDotType] == cDirEntryDirectory && P[cDsDotName] == '.' && P[cDsDotName + 1] == 0 &&
           P[cDsDotName + 2] == 0 && P[cDsDotName + 3] == 0 && P[cDsDotDotNameLength] == 2 &&
           P[cDsDotDotType] == cDirEntryDirectory && P[cDsDotDotName] == '.' && P[cDsDotDotName + 1] == '.' &&
           P[cDsDotDotName + 2] == 0 && P[cDsDotDotName + 3] == 0;
}

bool TExtX::IsDirectoryStart(const TBytes& AData, int64_t APos)
{
    return IsDirectoryStart(AData.data(), static_cast<int64_t>(AData.size()), APos);
}

bool TExtX::ParseDirectoryBlock(const TBytes& AData, int64_t APos, bool AFirstBlock, bool AFromScan,
                                TDirectoryEntries& AEntries, uint32_t& ABytes)
{
    ABytes = 0;
    const int64_t Length = static_cast<int64_t>(AData.size());
    int64_t P = APos;
    // The end of the live record whose tail is being looked into.
    int64_t End = 0;
    bool FirstEntry = true;
    // Entries this block has given, for the rule that "." and ".." lead only a directory.
    int32_t Taken = 0;
    if (AFirstBlock && AFromScan && !IsDirectoryStart(AData, P))
        return false;
    for (;;) {
        if (P < 0 || P + cDeHeaderLength > Length)
            return false;
        const bool InTail = P < End;
        int64_t Minimal = MinimalRecordLength(AData, P);
        if (!InTail) {
            const int64_t RecordLength = static_cast<int64_t>(U(AData, P + cDeRecordLength, 2));
            if (RecordLength < 1)
                return false;
            End = P + RecordLength;
        } else if (P + Minimal > Length) {
            Minimal = 0;
        }
        if (Minimal == 0) {
            // The rest of the live record holds nothing to look at.
            P = End;
        } else {
            if (P + Minimal > Length)
                return false;
            TDirectoryEntry Entry;
            Entry.Inode = static_cast<uint32_t>(U(AData, P + cDeInode, 4));
            Entry.FileType = DirEntryTypeToFileType(static_cast<uint8_t>(U(AData, P + cDeFileType, 1)));
            // A live record whose inode is 0 is a removed entry too: the first entry of a block
            // is removed that way, its record kept for the ones after it.
            Entry.Deleted = InTail || Entry.Inode == 0;
            const bool Acceptable = AFromScan ? (Entry.FileType == ftDirectory || Entry.FileType == ftRegularFile)
                                              : Entry.FileType != ftUnknown;
            if (Acceptable) {
                int64_t NameLength = static_cast<int64_t>(U(AData, P + cDeNameLength, 1));
                if (InTail && P + NameLength + cDeHeaderLength > End)
                    NameLength = End - P - cDeHeaderLength;
                if (NameLength > 0) {
                    const uint8_t* Name = AData.data() + P + cDeName;
                    if (InTail) {
                        // Overwritten names end at their first zero byte.
                        const uint8_t* Zero = static_cast<const uint8_t*>(std::memchr(Name, 0, size_t(NameLength)));
                        if (Zero != nullptr) {
                            NameLength = Zero - Name;
                            Minimal = NameLength + cDeHeaderLength;
                        }
                    }
                    Entry.FileName = BytesToString(teUTF8, AData, static_cast<int32_t>(P + cDeName),
                                                   static_cast<int32_t>(NameLength));
                    if (Entry.FileName == ".") {
                        if (!(FirstEntry && AFirstBlock))
                            return false;
                    } else if (Entry.FileName == "..") {
                        // Only as the second entry of a directory's first block.
                        if (!(AFirstBlock && Taken == 1 && AEntries.back().FileName == "."))
                            Entry.FileName.clear();
                    }
                    if (!Entry.FileName.empty()) {
                        AEntries.push_back(std::move(Entry));
                        ++Taken;
                    }
                }
            }
            if (P + Minimal > End) {
                ABytes += static_cast<uint32_t>(End - P);
                P = End;
            } else {
                P += Minimal;
                ABytes += static_cast<uint32_t>(Minimal);
            }
        }
        FirstEntry = false;
        if (!ContinueAnalyse)
            return false;
        if (P >= Length)
            return true;
    }
}

void TExtX::ParseDirectoryBlocks(PDriveInfo ADriveInfo, const TDataBlocks& ADataBlocks, uint32_t& ABytes,
                                 TDirectoryEntries& AEntries, bool AFromScan)
{
    ABytes = 0;
    AEntries.clear();
    const int64_t BlockSize = ADriveInfo->ExtXInfo.BlockSize;
    if (BlockSize <= 0)
        return;
    const int64_t BlocksPerRead = std::max<int64_t>(1, cScanRead / BlockSize);
    TBytes Chunk;
    TBytes Block;
    bool First = true;
    for (const TDataBlock& Run : ADataBlocks) {
        bool RunGoesOn = true;
        for (int64_t J = 0; J < Run.Count && RunGoesOn; J += BlocksPerRead) {
            const int64_t Count = std::min(BlocksPerRead, Run.Count - J);
            if (Run.Start == 0) {
                // A hole reads as zeros, which end the run at its first record.
                Chunk.assign(static_cast<size_t>(Count * BlockSize), 0);
            } else if (!ReadBlocks(ADriveInfo, Run.Start + J, Count, Chunk)) {
                return;
            }
            for (int64_t K = 0; K < Count; ++K) {
                Block.assign(Chunk.begin() + K * BlockSize, Chunk.begin() + (K + 1) * BlockSize);
                ProcessMessages();
                if (!ContinueAnalyse)
                    return;
                uint32_t Bytes = 0;
                const bool Whole = ParseDirectoryBlock(Block, 0, First, AFromScan, AEntries, Bytes);
                First = false;
                ABytes += Bytes;
                if (!Whole) {
                    RunGoesOn = false;
                    break;
                }
            }
        }
    }
}

bool TExtX::ReadBlocks(PDriveInfo ADriveInfo, int64_t ABlock, int64_t ACount, TBytes& ABuffer)
{
    if (General == nullptr || ACount <= 0)
        return false;
    const int64_t BlockSize = ADriveInfo->ExtXInfo.BlockSize;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    if (!SetBytesLength(ABuffer, ACount * BlockSize))
        return false;
    std::fill(ABuffer.begin(), ABuffer.end(), uint8_t(0));
    if (ABlock < 0 || ABlock >= ADriveInfo->ExtXInfo.TotalBlockCount)
        return true;
    const int64_t Position = ABlock * BlockSize;
    int64_t Sectors = CeilDiv(ACount * BlockSize, BytesPerSector);
    const int64_t Sector = Position / BytesPerSector;
    if (ADriveInfo->SectorsCount > 0) {
        if (Sector >= ADriveInfo->SectorsCount)
            return true;
        Sectors = std::min(Sectors, ADriveInfo->SectorsCount - Sector);
    }
    if (Position % BytesPerSector != 0 || Sectors * BytesPerSector > ACount * BlockSize) {
        // Blocks smaller than a sector: read through a sector-aligned buffer.
        const int64_t InSector = Position % BytesPerSector;
        const int64_t Whole = CeilDiv(InSector + ACount * BlockSize, BytesPerSector);
        TBytes Aligned;
        if (!SetBytesLength(Aligned, Whole * BytesPerSector))
            return false;
        std::fill(Aligned.begin(), Aligned.end(), uint8_t(0));
        General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Sector, Whole, Aligned.data(), true);
        std::memcpy(ABuffer.data(), Aligned.data() + InSector, ABuffer.size());
        return true;
    }
    General->ReadSectors(ADriveInfo, ADriveInfo->FirstSector + Sector, Sectors, ABuffer.data(), true);
    return true;
}

void TExtX::ReadDirectoryEntries(PDriveInfo ADriveInfo, uint32_t AInode, const TAnalyzedInode& AInodeInfo,
                                 TDirectoryEntries& AEntries)
{
    AEntries.clear();
    if (!AInodeInfo.HasInlineData) {
        uint32_t Bytes = 0;
        ParseDirectoryBlocks(ADriveInfo, AInodeInfo.DataBlocks, Bytes, AEntries, false);
        return;
    }
    const TBytes& Data = AInodeInfo.InlineData;
    if (static_cast<int64_t>(Data.size()) < cInlineParentLength)
        return;
    // The walks take an inline directory like any other: "." and ".." lead its entries.
    AEntries.push_back({AInode, false, ftDirectory, "."});
    AEntries.push_back({static_cast<uint32_t>(U(Data, 0, 4)), false, ftDirectory, ".."});
    const int64_t Size = static_cast<int64_t>(Data.size());
    const int64_t MapEnd = std::min(Size, cInlineMapLength);
    // The entries of the map area, then those of the attribute: each area is a block of its own,
    // whose last record reaches to the area's end.
    for (const auto& [From, To] : {std::pair<int64_t, int64_t>{cInlineParentLength, MapEnd}, {MapEnd, Size}}) {
        if (To - From < cDeHeaderLength)
            continue;
        const TBytes Area(Data.begin() + From, Data.begin() + To);
        uint32_t Bytes = 0;
        ParseDirectoryBlock(Area, 0, false, false, AEntries, Bytes);
    }
}

bool TExtX::ReadInodeStat(PDriveInfo ADriveInfo, uint32_t AInode, TAnalyzedInode& AInodeInfo)
{
    if (ReadInode(ADriveInfo, AInode, AInodeInfo))
        return true;
    if (!IsSystemFilled(ADriveInfo) || AInode == 0)
        return false;
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    const int64_t G = (int64_t(AInode) - 1) / Info.InodesPerGroup;
    if (G >= static_cast<int64_t>(Info.Groups.size()))
        return false;
    const int64_t Table = Info.Groups[static_cast<size_t>(G)].InodesLocation;
    if (Table <= 0 || Table >= Info.TotalBlockCount)
        return false;
    const int64_t BytesPerSector = BytesPerSectorOf(ADriveInfo);
    const int64_t Position = Table * Info.BlockSize + ((int64_t(AInode) - 1) % Info.InodesPerGroup) * Info.InodeSize;
    const int64_t InSector = Position % BytesPerSector;
    TBytes Inode;
    if (!GetInodeSectors(ADriveInfo, Position / BytesPerSector,
                         static_cast<int32_t>(CeilDiv(InSector + Info.InodeSize, BytesPerSector)), Inode, InSector,
                         Info.InodeSize))
        return false;
    // Symbolic links, devices, FIFOs and sockets: their size and times, no map.
    AInodeInfo = TAnalyzedInode();
    switch (U(Inode, cInMode, 2) & cModeFormatMask) {
    case cModeSymbolicLink:
        AInodeInfo.FileType = ftSymbolicLink;
        break;
    case cModeCharacterDevice:
        AInodeInfo.FileType = ftCharacterDevice;
        break;
    case cModeBlockDevice:
        AInodeInfo.FileType = ftBlockDevice;
        break;
    case cModeFIFO:
        AInodeInfo.FileType = ftFIFO;
        break;
    case cModeSocket:
        AInodeInfo.FileType = ftSocket;
        break;
    default:
        // A free inode (mode 0) or one ReadInode refused.
        return false;
    }
    uint64_t Size = U(Inode, cInSizeLow, 4);
    if (Info.InodeSize > cInSizeHigh)
        Size |= U(Inode, cInSizeHigh, 4) << 32;
    AInodeInfo.Size = static_cast<int64_t>(std::min<uint64_t>(Size, std::numeric_limits<int64_t>::max()));
    AInodeInfo.dtAccessed = UnixTimeToDateTime(static_cast<double>(U(Inode, cInAccessTime, 4)));
    AInodeInfo.dtInodeChanged = UnixTimeToDateTime(static_cast<double>(U(Inode, cInChangeTime, 4)));
    AInodeInfo.dtModified = UnixTimeToDateTime(static_cast<double>(U(Inode, cInModificationTime, 4)));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The listing
// ---------------------------------------------------------------------------------------------

void TExtX::GetFiles(PDriveInfo ADriveInfo, TFileArray& AResult, bool ARootDirOnly, const TOnFilesGotten& OnFilesGotten)
try {
    if (ADriveInfo == nullptr || !GetDriveInfo(ADriveInfo, true, false))
        return;
    bool CanBreak = false;
    TAnalyzedInode Root;
    if (!ReadInode(ADriveInfo, cRootInode, Root) || Root.FileType != ftDirectory)
        return;
    // Each directory is walked once: a link back to an ancestor (a damaged or crafted volume) is
    // listed as an entry but not entered again. The walk keeps its own stack.
    std::set<uint32_t> Walked{cRootInode};
    struct TLevel
    {
        TDirectoryEntries Entries;
        size_t Next = 2;
    };
    std::vector<TLevel> Stack;
    const auto ListDirectory = [&](uint32_t AInode, const TAnalyzedInode& AInfo) {
        TLevel Level;
        ReadDirectoryEntries(ADriveInfo, AInode, AInfo, Level.Entries);
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
        const TDirectoryEntries& Entries = Level.Entries;
        if (Entries.size() <= 2 || Entries[0].FileName != ".")
            return true;
        const int64_t Parent = ParentOf(Entries[0].Inode);
        for (size_t I = 2; I < Entries.size(); ++I) {
            const TDirectoryEntry& Entry = Entries[I];
            TFile File;
            File.ParentCluster = Parent;
            File.FileInfo = TFileInfo();
            File.FileInfo.aDriveNumber = -1;
            File.FileInfo.blnFolder = Entry.FileType == ftDirectory;
            File.FileInfo.blnDeleted = Entry.Deleted;
            File.FileInfo.strName = Entry.FileName;
            // The entry names its inode even when the inode no longer reads (a cleared or
            // reused one): it stays the item's identity and the parent of what lies below it.
            File.FileInfo.FirstCluster = Entry.Inode;
            TAnalyzedInode Info;
            if (ReadInodeStat(ADriveInfo, Entry.Inode, Info)) {
                File.FileInfo.blnFolder = Info.FileType == ftDirectory;
                File.FileInfo.aSize = Info.Size;
                File.FileInfo.TimeStamp.dtModified = Info.dtModified;
                File.FileInfo.TimeStamp.dtAccessed = Info.dtAccessed;
            }
            AResult.push_back(File);
            if (OnFilesGotten)
                OnFilesGotten(ADriveInfo, TFileArray{File}, CanBreak);
            if (CanBreak)
                return false;
            ProcessMessages();
            if (!ContinueAnalyse)
                return false;
        }
        Stack.push_back(std::move(Level));
        return true;
    };
    if (!ListDirectory(cRootInode, Root) || ARootDirOnly)
        return;
    while (!Stack.empty()) {
        TLevel& Top = Stack.back();
        if (Top.Next >= Top.Entries.size()) {
            Stack.pop_back();
            continue;
        }
        const TDirectoryEntry Entry = Top.Entries[Top.Next++];
        if (Entry.FileType != ftDirectory || Walked.count(Entry.Inode) != 0)
            continue;
        TAnalyzedInode Info;
        if (!ReadInode(ADriveInfo, Entry.Inode, Info) || Info.FileType != ftDirectory)
            continue;
        Walked.insert(Entry.Inode);
        if (!ListDirectory(Entry.Inode, Info))
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

// ---------------------------------------------------------------------------------------------
// The analysis
// ---------------------------------------------------------------------------------------------

void TExtX::DoBeforeAnalyse(PDriveInfo)
try {
    TZeroedDrives().swap(FZeroedDrives);
    FWalkedDirectories.clear();
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::AnalyseSystem(int32_t ADriveNumber)
try {
    // Failures that a walk below swallows leave the analysis incomplete.
    const int64_t Failures = AnalyseFailureCount();
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    DoAnalyseProgressChanged(0);
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    Drive->Analysed = aiPartial;
    if (!GetDriveInfo(Drive, true, false))
        return;
    DoBeforeAnalyse(Drive);
    struct TAfter
    {
        TExtX* Reader;
        int32_t Number;
        ~TAfter()
        {
            if (Drives != nullptr && !Drives->IsWrongNumber(Number))
                Reader->DoAfterAnalyse(&Drives->List[static_cast<size_t>(Number)]);
        }
    } After{this, ADriveNumber};
    AnalyseRootDirectory(ADriveNumber);
    if (ContinueAnalyse)
        AnalyseFreeBlocks(ADriveNumber);
    if (ContinueAnalyse)
        AnalyseJournal(ADriveNumber, true);
    if (ContinueAnalyse && AnalyseFailureCount() == Failures) {
        Drives->List[static_cast<size_t>(ADriveNumber)].Analysed = aiFull;
        DoAnalyseProgressChanged(1);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::AnalyseRootDirectory(int32_t ADriveNumber)
try {
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    TAnalyzedInode Root;
    if (!ReadInode(Drive, cRootInode, Root) || Root.FileType != ftDirectory)
        return;
    FWalkedDirectories = {cRootInode};
    SetDirectoryBlocksAnalysed(Drive, Root.DataBlocks);
    // The walk keeps its own stack: per directory its entries and the next one to look at.
    struct TLevel
    {
        TDirectoryEntries Entries;
        size_t Next = 2;
    };
    std::vector<TLevel> Stack;
    const auto AnalyseDirectory = [&](uint32_t AInode, const TAnalyzedInode& AInfo) {
        TLevel Level;
        ReadDirectoryEntries(Drive, AInode, AInfo, Level.Entries);
        ProcessMessages();
        if (!ContinueAnalyse || !AddDirectoryEntries(ADriveNumber, Level.Entries, false))
            return false;
        if (FTotalFolders > 0)
            DoAnalyseProgressChanged(std::min(1.0, double(FAnalyzedFolders) / double(FTotalFolders)) * cWalkShare);
        if (Level.Entries.size() > 2 && Level.Entries[0].FileName == ".")
            Stack.push_back(std::move(Level));
        return true;
    };
    if (!AnalyseDirectory(cRootInode, Root))
        return;
    while (!Stack.empty()) {
        TLevel& Top = Stack.back();
        if (Top.Next >= Top.Entries.size()) {
            Stack.pop_back();
            continue;
        }
        const TDirectoryEntry Entry = Top.Entries[Top.Next++];
        if (Entry.FileType != ftDirectory)
            continue;
        TAnalyzedInode Info;
        if (!ReadInode(Drive, Entry.Inode, Info))
            continue;
        SetDirectoryBlocksAnalysed(Drive, Info.DataBlocks);
        // A directory reached a second time (a link loop, a damaged tree) is not walked again;
        // the visited set also guards volumes without data bitmaps and inline directories.
        const bool Walk = Info.FileType == ftDirectory && (Info.HasInlineData || !Info.DataBlocks.empty()) &&
                          FWalkedDirectories.insert(Entry.Inode).second;
        if (Walk && !AnalyseDirectory(Entry.Inode, Info))
            return;
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

bool TExtX::AddDirectoryEntries(int32_t ADriveNumber, const TDirectoryEntries& AEntries, bool AFromScan)
{
    if (AEntries.size() <= 2 || AEntries[0].FileName != ".")
        return true;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    const uint32_t Self = AEntries[0].Inode;
    const int64_t Parent = ParentOf(Self);
    for (size_t I = 2; I < AEntries.size(); ++I) {
        const TDirectoryEntry& Entry = AEntries[I];
        TFileInfo Info;
        Files->ClearInfo(Info, ADriveNumber);
        Info.blnFolder = Entry.FileType == ftDirectory;
        Info.blnDeleted = AFromScan || Entry.Deleted;
        Info.strName = Entry.FileName;
        // The entry names its inode even when the inode no longer reads: it stays the item's
        // identity, the parent of what the scan finds below it and the key of the journal pass.
        Info.FirstCluster = Entry.Inode;
        bool Keep = true;
        TAnalyzedInode Inode;
        const bool Read = AFromScan ? ReadInode(Drive, Entry.Inode, Inode) : ReadInodeStat(Drive, Entry.Inode, Inode);
        if (Read) {
            Info.aSize = Inode.Size;
            Info.TimeStamp.dtCreated = Inode.dtCreated != 0 ? Inode.dtCreated : Inode.dtInodeChanged;
            Info.TimeStamp.dtModified = Inode.dtModified;
            Info.TimeStamp.dtAccessed = Inode.dtAccessed;
        } else if (AFromScan) {
            // Without an inode, only names that look like a folder's or a file's.
            Keep = (Info.blnFolder || Info.strName.find('.') != std::string::npos) && IsValidScannedName(Info.strName);
        }
        // A folder entry naming its own directory is dropped alone; the entries after it keep
        // their parent.
        if (Keep && Info.blnFolder && Entry.Inode == Self)
            Keep = false;
        if (Keep && (!AFromScan || !Files->IsAdded(Info, Parent))) {
            const int32_t Number = Files->Add(Info, Parent, true);
            if (Number >= 0) {
                if (Info.blnFolder)
                    ++FAnalyzedFolders;
                else if (Info.aSize < 1 && Info.FirstCluster > 0)
                    AddZeroedFile(ADriveNumber, Info.FirstCluster, Number);
            }
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return false;
    }
    return true;
}

void TExtX::SetDirectoryBlocksAnalysed(PDriveInfo ADriveInfo, TDataBlocks& ADataBlocks)
{
    for (size_t R = ADataBlocks.size(); R-- > 0;) {
        const TDataBlock Run = ADataBlocks[R];
        if (Run.Start == 0)
            continue;
        bool Was = false;
        for (int64_t J = Run.Count; J-- > 0;)
            SetBlockAnalysed(ADriveInfo, Run.Start + J, Was);
        // Was now tells about the run's first block.
        if (Was)
            ADataBlocks.erase(ADataBlocks.begin() + static_cast<std::ptrdiff_t>(R));
    }
}

// ---------------------------------------------------------------------------------------------
// The free-block scan
// ---------------------------------------------------------------------------------------------

void TExtX::AnalyseFreeBlocks(int32_t ADriveNumber)
try {
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    std::vector<int64_t> Scanned;
    const TExtXGroups& Groups = Drive->ExtXInfo.Groups;
    for (size_t G = 0; G < Groups.size(); ++G) {
        if (!Groups[G].DataBitmap.empty())
            Scanned.push_back(static_cast<int64_t>(G));
    }
    const int64_t Count = static_cast<int64_t>(Scanned.size());
    for (int64_t I = 0; I < Count && ContinueAnalyse; ++I)
        AnalyseGroupFreeBlocks(ADriveNumber, Scanned[static_cast<size_t>(I)], I, Count);
} catch (...) {
    NoteAnalyseFailure();
}

bool TExtX::FindUnanalysedRun(PDriveInfo ADriveInfo, int64_t ABlock, TDataBlock& ARun) const
{
    if (IsBlockAnalysed(ADriveInfo, ABlock))
        return false;
    ARun.Start = ABlock;
    ARun.Count = cScanRunBlocks;
    for (int64_t I = 1; I < cScanRunBlocks; ++I) {
        if (IsBlockAnalysed(ADriveInfo, ABlock + I)) {
            ARun.Count = I;
            break;
        }
    }
    return true;
}

void TExtX::AnalyseGroupFreeBlocks(int32_t ADriveNumber, int64_t AGroup, int64_t AOrdinal, int64_t AGroupCount)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    const TExtXInfo& Info = Drive->ExtXInfo;
    const int64_t BlockSize = Info.BlockSize;
    const int64_t Bits = 8 * static_cast<int64_t>(Info.Groups[static_cast<size_t>(AGroup)].DataBitmap.size());
    const int64_t DataLocation = Info.Groups[static_cast<size_t>(AGroup)].DataLocation;
    const int64_t Allowed = std::max<int64_t>(1, cScanMissBudget / std::max<int64_t>(1, AGroupCount));
    const int64_t ChunkBlocks = std::max<int64_t>(1, cScanRead / BlockSize);
    int64_t Misses = 0;
    // The group's area is read once, in large pieces; only a block that begins like a directory
    // has its run parsed (and read again where the run leaves the piece).
    TBytes Chunk;
    int64_t ChunkFirst = -1;
    int64_t ChunkCount = 0;
    double LastProgress = -1;
    for (int64_t Q = 0; Q < Bits;) {
        int64_t Step = 1;
        const int64_t Block = DataLocation + Q;
        if (!IsBlockAnalysed(Drive, Block)) {
            if (Block < ChunkFirst || Block >= ChunkFirst + ChunkCount) {
                ChunkFirst = Block;
                ChunkCount = std::min(ChunkBlocks, Bits - Q);
                if (!ReadBlocks(Drive, ChunkFirst, ChunkCount, Chunk))
                    return;
            }
            TDirectoryEntries Entries;
            uint32_t Bytes = 0;
            const int64_t At = (Block - ChunkFirst) * BlockSize;
            TDataBlock Run;
            // Only a block that begins like a directory has its run looked for and parsed.
            if (IsDirectoryStart(Chunk.data(), static_cast<int64_t>(Chunk.size()), At) &&
                FindUnanalysedRun(Drive, Block, Run)) {
                if (Run.Start + Run.Count <= ChunkFirst + ChunkCount) {
                    // The run lies in the piece: parse it from memory.
                    TBytes One;
                    for (int64_t K = 0; K < Run.Count; ++K) {
                        One.assign(Chunk.begin() + At + K * BlockSize, Chunk.begin() + At + (K + 1) * BlockSize);
                        uint32_t Got = 0;
                        const bool Whole = ParseDirectoryBlock(One, 0, K == 0, true, Entries, Got);
                        Bytes += Got;
                        if (!Whole)
                            break;
                    }
                } else {
                    ParseDirectoryBlocks(Drive, TDataBlocks{Run}, Bytes, Entries, true);
                }
            }
            if (!ContinueAnalyse)
                return;
            if (Entries.empty()) {
                if (++Misses > Allowed)
                    return;
            } else {
                Misses = 0;
                if (!AddDirectoryEntries(ADriveNumber, Entries, true))
                    return;
            }
            Step = std::max<int64_t>(1, CeilDiv(Bytes, BlockSize));
        }
        Q += Step;
        const double Progress =
            cWalkShare + cScanShare * std::min(1.0, (double(AOrdinal) + std::min(1.0, double(Q) / double(Bits))) /
                                                        double(AGroupCount));
        if (Progress - LastProgress >= 0.001) {
            DoAnalyseProgressChanged(Progress);
            LastProgress = Progress;
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

// ---------------------------------------------------------------------------------------------
// The journal pass
// ---------------------------------------------------------------------------------------------

void TExtX::AddZeroedFile(int32_t ADriveNumber, int64_t AFirstCluster, int32_t AFileNumber)
{
    auto Drive = std::find_if(FZeroedDrives.begin(), FZeroedDrives.end(),
                              [&](const TZeroedDrive& A) { return A.DriveNumber == ADriveNumber; });
    if (Drive == FZeroedDrives.end()) {
        FZeroedDrives.push_back({ADriveNumber, {}});
        Drive = FZeroedDrives.end() - 1;
    }
    TZeroedFiles& List = Drive->ZeroedFiles;
    const auto At = std::lower_bound(List.begin(), List.end(), AFirstCluster,
                                     [](const TZeroedFile& A, int64_t B) { return A.FirstCluster < B; });
    if (At != List.end() && At->FirstCluster == AFirstCluster)
        return;
    List.insert(At, {AFirstCluster, AFileNumber, 0});
}

void TExtX::DeleteZeroedDrive(int32_t ADriveNumber)
{
    FZeroedDrives.erase(std::remove_if(FZeroedDrives.begin(), FZeroedDrives.end(),
                                       [&](const TZeroedDrive& A) { return A.DriveNumber == ADriveNumber; }),
                        FZeroedDrives.end());
}

void TExtX::AnalyseJournal(int32_t ADriveNumber, bool AShowProgress)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    if (!IsSystemFilled(&Drives->List[static_cast<size_t>(ADriveNumber)]) || !ReadJournalSuperblock(ADriveNumber))
        return;
    AnalyseJournalBlocks(ADriveNumber, AShowProgress);
} catch (...) {
    NoteAnalyseFailure();
}

bool TExtX::ReadJournalSuperblock(int32_t ADriveNumber)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    TExtXJournal& Journal = Drive->ExtXInfo.Journal;
    if (Journal.Inode == 0)
        return false;
    TAnalyzedInode Inode;
    if (ReadInode(Drive, Journal.Inode, Inode))
        Journal.Size = Inode.Size;
    {
        // The journal's runs are read afresh for each pass.
        std::lock_guard Lock(FLock);
        FJournalBlocks = TLastDataBlocks();
    }
    TBytes Head;
    ReadJournalData(Drive, Head, 0, cJsLength);
    if (static_cast<int64_t>(Head.size()) < cJsLength || Be(Head, cJhMagic, 4) != cJournalMagic)
        return false;
    const uint64_t Type = Be(Head, cJhBlockType, 4);
    if (Type != cJournalSuperblockV1 && Type != cJournalSuperblockV2)
        return false;
    Journal.BlockSize = static_cast<uint32_t>(Be(Head, cJsBlockSize, 4));
    Journal.BlocksCount = static_cast<uint32_t>(Be(Head, cJsBlocksCount, 4));
    const uint64_t Features = Be(Head, cJsFeatureIncompat, 4);
    Journal.JBD2_FEATURE_INCOMPAT_64BIT = (Features & cJournalIncompat64Bit) != 0;
    Journal.JBD2_FEATURE_INCOMPAT_CSUM_V2 = (Features & cJournalIncompatCsumV2) != 0;
    Journal.JBD2_FEATURE_INCOMPAT_CSUM_V3 = (Features & cJournalIncompatCsumV3) != 0;
    return true;
}

void TExtX::AnalyseJournalBlocks(int32_t ADriveNumber, bool AShowProgress)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    const TExtXJournal& Journal = Drive->ExtXInfo.Journal;
    const int64_t BlockSize = Journal.BlockSize;
    // A journal block is a power of two of 1 to 64 KiB; anything else is not read.
    if (BlockSize < cMinJournalBlockSize || BlockSize > cMaxJournalBlockSize || !IsPowerOfTwo(uint64_t(BlockSize)))
        return;
    int64_t Count = std::min<int64_t>(Journal.BlocksCount, cMaxJournalBlocks);
    // The journal file holds no more blocks than its size says.
    Count = std::min(Count, Journal.Size / BlockSize);
    if (Count <= 0)
        return;
    const int64_t BlocksPerRead = std::max<int64_t>(1, cScanRead / BlockSize);
    int32_t Zeros = 0;
    std::vector<int64_t> Targets;
    size_t NextTarget = 0;
    TBytes Chunk;
    int64_t ChunkFirst = 0;
    TBytes Block;
    for (int64_t J = 1; J < Count; ++J) {
        if (J == 1 || J >= ChunkFirst + BlocksPerRead) {
            ChunkFirst = J;
            ReadJournalData(Drive, Chunk, J * BlockSize, std::min(BlocksPerRead, Count - J) * BlockSize);
        }
        const int64_t From = (J - ChunkFirst) * BlockSize;
        if (From >= static_cast<int64_t>(Chunk.size()))
            Block.clear();
        else
            Block.assign(Chunk.begin() + From,
                         Chunk.begin() + std::min<int64_t>(From + BlockSize, static_cast<int64_t>(Chunk.size())));
        if (Block.empty() || IsAllZero(Block)) {
            if (++Zeros > cMaxZeroJournalBlocks)
                return;
        } else {
            Zeros = 0;
        }
        // A descriptor, commit or revoke block ends the data of the transaction before it.
        if (Be(Block, cJhMagic, 4) == cJournalMagic) {
            Targets.clear();
            NextTarget = 0;
        }
        if (NextTarget >= Targets.size()) {
            Targets.clear();
            NextTarget = 0;
            ParseDescriptorBlock(Drive, Block, Targets);
        } else {
            AnalyseJournalInodeBlock(ADriveNumber, Block, J * BlockSize, Targets[NextTarget++]);
            Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
        }
        if (AShowProgress)
            DoAnalyseProgressChanged(cJournalStart + cJournalShare * std::min(1.0, double(J) / double(Count)));
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

void TExtX::ParseDescriptorBlock(PDriveInfo ADriveInfo, const TBytes& ABlock, std::vector<int64_t>& ATargets) const
{
    if (Be(ABlock, cJhMagic, 4) != cJournalMagic || Be(ABlock, cJhBlockType, 4) != cJournalDescriptor)
        return;
    const TExtXJournal& Journal = ADriveInfo->ExtXInfo.Journal;
    const bool V3 = Journal.JBD2_FEATURE_INCOMPAT_CSUM_V3;
    const bool Wide = Journal.JBD2_FEATURE_INCOMPAT_64BIT;
    // Tags: 16 bytes with checksum version 3; otherwise 8 (12 with 64-bit block numbers), plus
    // the 2-byte checksum that version 2 adds.
    int64_t TagSize = V3 ? 16 : (Wide ? 12 : 8);
    if (!V3 && Journal.JBD2_FEATURE_INCOMPAT_CSUM_V2)
        TagSize += 2;
    const int64_t Length = static_cast<int64_t>(ABlock.size());
    for (int64_t P = cDescriptorTags; P + TagSize <= Length;) {
        uint64_t Target = Be(ABlock, P + cJtBlockLow, 4);
        const uint64_t Flags = V3 ? Be(ABlock, P + cJtFlagsV3, 4) : Be(ABlock, P + cJtFlags, 2);
        if (Wide)
            Target |= Be(ABlock, P + cJtBlockHigh, 4) << 32;
        ATargets.push_back(static_cast<int64_t>(Target & 0x7FFFFFFFFFFFFFFF));
        if ((Flags & cJtLastTag) != 0)
            return;
        P += TagSize + ((Flags & cJtSameUuid) != 0 ? 0 : cJtUuidLength);
    }
}

bool TExtX::BlockToFirstInode(PDriveInfo ADriveInfo, int64_t ATarget, uint32_t& AInode) const
{
    const TExtXInfo& Info = ADriveInfo->ExtXInfo;
    if (!IsSystemFilled(ADriveInfo) || Info.BlockSize % Info.InodeSize != 0)
        return false;
    // Every group names its own inode table; with flexible groups the tables of a flexible group
    // lie one after the other in its first group, so the group is found among those.
    const int64_t TableBlocks = CeilDiv(int64_t(Info.InodesPerGroup) * Info.InodeSize, Info.BlockSize);
    const int64_t FlexSize = std::max<int64_t>(1, Info.FlexibleBlockGroupsSize);
    const int64_t GroupCount = static_cast<int64_t>(Info.Groups.size());
    const int64_t Home = std::max<int64_t>(0, ATarget - int64_t(Info.FirstDataBlock)) / Info.BlocksPerGroup;
    const int64_t First = Home / FlexSize * FlexSize;
    for (int64_t G = First; G < std::min(GroupCount, First + FlexSize); ++G) {
        const int64_t Table = Info.Groups[static_cast<size_t>(G)].InodesLocation;
        if (Table <= 0 || ATarget < Table || ATarget >= Table + TableBlocks)
            continue;
        const int64_t Inode = G * Info.InodesPerGroup + (ATarget - Table) * Info.BlockSize / Info.InodeSize + 1;
        if (Inode > int64_t(Info.TotalInodeCount))
            return false;
        AInode = static_cast<uint32_t>(Inode);
        return true;
    }
    return false;
}

void TExtX::AnalyseJournalInodeBlock(int32_t ADriveNumber, const TBytes& ABlock, int64_t APosition, int64_t ATarget)
{
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    uint32_t First = 0;
    if (!BlockToFirstInode(Drive, ATarget, First))
        return;
    const int64_t InodeSize = Drive->ExtXInfo.InodeSize;
    const int64_t Slots = static_cast<int64_t>(ABlock.size()) / InodeSize;
    for (int64_t I = 0; I < Slots; ++I) {
        TAnalyzedInode Copy;
        if (!ParseInode(Drive, ABlock, I * InodeSize, Copy) || Copy.FileType != ftRegularFile || Copy.Size <= 0)
            continue;
        CheckJournalInodeCopy(ADriveNumber, int64_t(First) + I, ABlock, I * InodeSize, Copy.Size,
                              APosition + I * InodeSize);
    }
}

void TExtX::CheckJournalInodeCopy(int32_t ADriveNumber, int64_t AInode, const TBytes& ABlock, int64_t AOffset,
                                  int64_t ASize, int64_t APosition)
{
    const auto Drive = std::find_if(FZeroedDrives.begin(), FZeroedDrives.end(),
                                    [&](const TZeroedDrive& A) { return A.DriveNumber == ADriveNumber; });
    if (Drive == FZeroedDrives.end())
        return;
    TZeroedFiles& List = Drive->ZeroedFiles;
    const auto Found = std::lower_bound(List.begin(), List.end(), AInode,
                                        [](const TZeroedFile& A, int64_t B) { return A.FirstCluster < B; });
    if (Found == List.end() || Found->FirstCluster != AInode)
        return;
    if (Files->IsWrongNumber(Found->FileNumber))
        return;
    TFileInfo& Listed = Files->List[static_cast<size_t>(Found->FileNumber)].FileInfo;
    if (ASize < Listed.aSize)
        return;
    // The copy's map, from the copy in hand (what GetFileData will read at APosition).
    TAnalyzedInode Copy;
    if (!ParseInode(&Drives->List[static_cast<size_t>(ADriveNumber)], ABlock, AOffset, Copy))
        return;
    const int32_t Runs = static_cast<int32_t>(std::min<size_t>(Copy.DataBlocks.size(), INT32_MAX));
    if (Runs < Found->DataBlocksCount)
        return;
    Found->DataBlocksCount = Runs;
    TEngineWriteLock Lock;
    Listed.aSize = ASize;
    Listed.JournalPosition = APosition;
}

// ---------------------------------------------------------------------------------------------
// The partition search's directory blocks
// ---------------------------------------------------------------------------------------------

namespace {

bool IsExtFileSystem(TFileSystem AFileSystem)
{
    return AFileSystem == fsExt2 || AFileSystem == fsExt3 || AFileSystem == fsExt4;
}

} // namespace

void TExtX::PartRecDoBeforeAnalyse()
try {
    std::vector<TPartRecDirectoryEntry>().swap(FPartRecDirectoryEntries);
    TZeroedDrives().swap(FZeroedDrives);
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::PartRecAnalyseSectors(const TBytes& buf, int32_t ADriveNumber, int64_t ASectorNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    const int64_t BytesPerSector = BytesPerSectorOf(&Drives->List[static_cast<size_t>(ADriveNumber)]);
    const int64_t Length = static_cast<int64_t>(buf.size());
    if (BytesPerSector <= 0)
        return;
    TDirectoryEntries Entries;
    for (int64_t K = 0; K * BytesPerSector < Length;) {
        const int64_t At = K * BytesPerSector;
        // Most sectors fail the 24-byte test (most already at the "." record's length, looked at
        // here first); only a directory start is parsed, on to buf's end.
        if (buf[static_cast<size_t>(At + cDsDotRecordLength)] != 12 || !IsDirectoryStart(buf.data(), Length, At)) {
            ++K;
            continue;
        }
        Entries.clear();
        uint32_t Bytes = 0;
        ParseDirectoryBlock(buf, At, true, true, Entries, Bytes);
        // A first block of only "." and ".." is kept too: an indexed directory's root block holds
        // nothing else, its entries lie in the blocks its inode names.
        if (Entries.size() >= 2 && Entries[0].FileName == ".") {
            TPartRecDirectoryEntry Record;
            Record.SectorNumber = ASectorNumber + K;
            Record.DirectoryEntries.assign(std::make_move_iterator(Entries.begin()),
                                           std::make_move_iterator(Entries.end()));
            AddPartRecDirectoryToSubDrives(ADriveNumber, Record, true);
            FPartRecDirectoryEntries.push_back(std::move(Record));
        }
        K += Bytes > 0 ? std::max<int64_t>(1, CeilDiv(Bytes, BytesPerSector)) : 1;
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::AddPartRecDirectoryToSubDrives(int32_t AParentDrive, TPartRecDirectoryEntry& ARecord, bool AStrict)
{
    if (Drives->IsWrongNumber(AParentDrive))
        return;
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(AParentDrive)].SubDrives;
    for (const int32_t Sub : SubDrives) {
        if (Drives->IsWrongNumber(Sub))
            continue;
        const TDriveInfo& Drive = Drives->List[static_cast<size_t>(Sub)];
        if (!IsExtFileSystem(Drive.FileSystem) || (AStrict && !Drive.CanBeAnalysed))
            continue;
        AddPartRecDirectory(Sub, ARecord, AStrict);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

void TExtX::AddPartRecDirectory(int32_t ADriveNumber, TPartRecDirectoryEntry& ARecord, bool AStrict)
try {
    if (Drives == nullptr || Files == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    if (ARecord.DirectoryEntries.size() < 2)
        return;
    // The scan holds what a directory's first block gave; a live directory of more blocks is read
    // whole through its inode below.
    TDirectoryEntries Whole;
    const TDirectoryEntries* Use = &ARecord.DirectoryEntries;
    PDriveInfo Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    // The sector just past the volume's end is no part of it.
    if (ARecord.SectorNumber < Drive->FirstSector || ARecord.SectorNumber >= Drive->FirstSector + Drive->SectorsCount)
        return;
    const uint32_t Self = ARecord.DirectoryEntries[0].Inode;
    if (AStrict) {
        // The block must be the first block of the directory its "." names.
        const int64_t BlockSize = Drive->ExtXInfo.BlockSize;
        const int64_t Offset = (ARecord.SectorNumber - Drive->FirstSector) * BytesPerSectorOf(Drive);
        if (BlockSize <= 0 || Offset % BlockSize != 0)
            return;
        const int64_t Block = Offset / BlockSize;
        TAnalyzedInode Directory;
        if (!ReadInode(Drive, Self, Directory) || Directory.FileType != ftDirectory)
            return;
        if (std::none_of(Directory.DataBlocks.begin(), Directory.DataBlocks.end(),
                         [&](const TDataBlock& ARun) { return ARun.Start == Block; }))
            return;
        ReadDirectoryEntries(Drive, Self, Directory, Whole);
        if (Whole.size() > ARecord.DirectoryEntries.size() && Whole[0].FileName == "." && Whole[0].Inode == Self)
            Use = &Whole;
        Drive = &Drives->List[static_cast<size_t>(ADriveNumber)];
    }
    const TDirectoryEntries& Entries = *Use;
    if (Entries.size() <= 2)
        return;
    const int64_t Parent = ParentOf(Self);
    const bool Removed = !AStrict || IsInodeFree(Drive, Self, true);
    for (size_t I = 2; I < Entries.size(); ++I) {
        const TDirectoryEntry& Entry = Entries[I];
        // A folder entry naming its own directory would make a loop.
        if (Entry.FileType == ftDirectory && Entry.Inode == Self)
            continue;
        TFileInfo Info;
        Files->ClearInfo(Info, ADriveNumber);
        Info.blnFolder = Entry.FileType == ftDirectory;
        Info.strName = Entry.FileName;
        Info.blnDeleted = Removed || Entry.Deleted || IsInodeFree(Drive, Entry.Inode, true);
        // The entry's inode stays the item's identity even when it no longer reads: it is the
        // parent of what is found below it and the key of the journal pass.
        Info.FirstCluster = Entry.Inode;
        TAnalyzedInode Inode;
        if (ReadInode(Drive, Entry.Inode, Inode)) {
            Info.aSize = Inode.Size;
            Info.TimeStamp.dtCreated = Inode.dtCreated != 0 ? Inode.dtCreated : Inode.dtInodeChanged;
            Info.TimeStamp.dtModified = Inode.dtModified;
            Info.TimeStamp.dtAccessed = Inode.dtAccessed;
        } else if (!IsValidScannedName(Info.strName)) {
            continue;
        }
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
        // The same block can be offered to a volume more than once (when it is found, when it
        // ends and for the leftovers; a journal copy of a live block): each entry goes in once.
        if (Files->IsAdded(Info, Parent))
            continue;
        const int32_t Number = Files->Add(Info, Parent, true);
        if (Number < 0)
            continue;
        ARecord.Added = true;
        if (Info.blnFolder)
            ++FAnalyzedFolders;
        else if (Info.aSize < 1 && Info.FirstCluster > 0)
            AddZeroedFile(ADriveNumber, Info.FirstCluster, Number);
    }
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::AddPartRecDirectories(int32_t ADriveNumber, bool AStrict)
{
    for (size_t I = FPartRecDirectoryEntries.size(); I-- > 0;) {
        AddPartRecDirectory(ADriveNumber, FPartRecDirectoryEntries[I], AStrict);
        ProcessMessages();
        if (!ContinueAnalyse)
            return;
    }
}

void TExtX::PartRecDriveAnalysed(int32_t ADriveNumber)
try {
    if (Drives == nullptr || Drives->IsWrongNumber(ADriveNumber))
        return;
    if (IsSystemFilled(&Drives->List[static_cast<size_t>(ADriveNumber)]) && !Drives->IsEmpty(ADriveNumber)) {
        // What no volume took in strict mode and lies in this one: directories of removed folders.
        for (TPartRecDirectoryEntry& Record : FPartRecDirectoryEntries) {
            if (Record.Added)
                continue;
            AddPartRecDirectory(ADriveNumber, Record, false);
            ProcessMessages();
            if (!ContinueAnalyse)
                return;
        }
        AnalyseJournal(ADriveNumber, false);
    }
    DeleteZeroedDrive(ADriveNumber);
} catch (...) {
    NoteAnalyseFailure();
}

void TExtX::PartRecDoAfterAnalyse(int32_t ADriveNumber)
try {
    if (Drives != nullptr && !Drives->IsWrongNumber(ADriveNumber) && ContinueAnalyse) {
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives;
        for (const int32_t Sub : SubDrives) {
            if (!Drives->IsWrongNumber(Sub) && IsExtFileSystem(Drives->List[static_cast<size_t>(Sub)].FileSystem) &&
                Drives->List[static_cast<size_t>(Sub)].CanBeAnalysed)
                PartRecDriveAnalysed(Sub);
        }
        ProcessMessages();
        if (ContinueAnalyse && !Drives->IsWrongNumber(ADriveNumber)) {
            // The blocks left go to an ext volume of the parent, or to a new ext4 volume: read as
            // another file system, their inode numbers would name the wrong data.
            int32_t Leftovers = -1;
            for (const int32_t Sub : Drives->List[static_cast<size_t>(ADriveNumber)].SubDrives) {
                if (!Drives->IsWrongNumber(Sub) && IsExtFileSystem(Drives->List[static_cast<size_t>(Sub)].FileSystem)) {
                    Leftovers = Sub;
                    break;
                }
            }
            const bool SomeLeft = std::any_of(FPartRecDirectoryEntries.begin(), FPartRecDirectoryEntries.end(),
                                              [](const TPartRecDirectoryEntry& ARecord) { return !ARecord.Added; });
            if (Leftovers < 0 && SomeLeft)
                Leftovers = Drives->PartRecAddSubdrive(ADriveNumber, fsExt4);
            if (!Drives->IsWrongNumber(Leftovers))
                AddPartRecDirectories(Leftovers, false);
        }
    }
    std::vector<TPartRecDirectoryEntry>().swap(FPartRecDirectoryEntries);
    DoAfterAnalyse(nullptr);
} catch (...) {
    NoteAnalyseFailure();
    std::vector<TPartRecDirectoryEntry>().swap(FPartRecDirectoryEntries);
}
