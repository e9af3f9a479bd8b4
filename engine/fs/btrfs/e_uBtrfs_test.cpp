// Tests of the Btrfs reader: superblock and recognition, the chunk map with its RAID profiles,
// logical reads, and the tree walk, against btrfs-progs' view of images made by mkfs.btrfs (and,
// where a loop mount is allowed, volumes the kernel wrote) and against small hand-made nodes.
#include "e_uBtrfs.h"

#include "LargestAllocation.h"
#include "TestSupport.h"
#include "e_uDrives.h"
#include "e_uEngine.h"
#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uRaid.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#include <zstd.h>

namespace fs = std::filesystem;

// The reader's private steps, for the tests.
struct TBtrfsTestView
{
    // The plan comes from the chunk map in ADrive's own BtrfsInfo, so a test shapes it by setting
    // Chunks on the record it passes. The record need not be in the drive list: the plan tests
    // pass a local copy.
    static TBtrfs::TReadBlocks Plan(PDriveInfo ADrive, int64_t AAddress, int64_t ACount)
    {
        TBtrfs::TReadBlocks Result;
        Btrfs->GetChunkReadBlocks(ADrive, AAddress, ACount, Result);
        return Result;
    }
    // The item is taken to start at offset 0 of ABuffer, without its key. ALogical stands for the
    // key's offset, which is where Btrfs stores a chunk's logical start, so it has to be passed
    // beside the bytes.
    static bool ParseChunkItem(const TBytes& ABuffer, int64_t ALogical, TBtrfsChunk& AChunk)
    {
        return TBtrfs::ParseChunkItem(ABuffer, 0, ALogical, AChunk);
    }
    static bool AddChunk(const TBtrfsChunk& AChunk, std::vector<TBtrfsChunk>& AChunks)
    {
        return Btrfs->AddChunk(AChunk, AChunks);
    }
    // The last two arguments are the same for every test, so a walk differs only by its start
    // address. ACollections is filled in place; pass a fresh one, or the counts the tests compare
    // would include the records of an earlier walk.
    static void ReadTree(PDriveInfo ADrive, int64_t AAddress, TBtrfs::TCollections& ACollections)
    {
        Btrfs->ReadTree(ADrive, AAddress, ACollections, false, -1);
    }
    static int64_t GetNewID(PDriveInfo ADrive, int64_t ASubVolume, int64_t AObject, bool ACreate)
    {
        return Btrfs->GetNewID(ADrive, ASubVolume, AObject, ACreate);
    }
    static int64_t MapRootDir(int64_t AObject) { return TBtrfs::MapRootDir(AObject); }
    static int64_t GetObjectID(PDriveInfo ADrive, int64_t ANewID) { return Btrfs->GetObjectID(ADrive, ANewID); }
    // Counts what the engine has noted so far, not one walk alone. A test that compares it with
    // device reads therefore has to start from a new engine and install its read counter before
    // the walk.
    static size_t AnalysedNodes() { return Btrfs->FAnalysedNodes.size(); }
    static size_t PartRecNodes() { return Btrfs->FPartRecNodes.size(); }
    // Going through a set sorts the addresses and folds equal ones, so this can be smaller than
    // PartRecNodes(), which counts the stored nodes. Take it before PartRecDoAfterAnalyse: the
    // rebuild test expects the node list to be empty after that call.
    static std::set<int64_t> PartRecNodeAddresses()
    {
        std::set<int64_t> Result;
        for (const TBtrfs::TPartRecNode& Node : Btrfs->FPartRecNodes)
            Result.insert(Node.VirtualAddress);
        return Result;
    }
    static void ClearAnalysedNodes() { Btrfs->FAnalysedNodes.clear(); }
};

namespace {

// The entries of the rootdir fixture's tree below its root: 206 folders and files and 4 symbolic
// links.
constexpr size_t cRootdirEntries = 210;

// ---------------------------------------------------------------------------------------------
// Hand-made structures
// ---------------------------------------------------------------------------------------------

void Put(TBytes& ABuffer, size_t AOffset, uint64_t AValue, size_t AWidth)
{
    // Growing on demand lets a caller start from an empty buffer, as the damaged-image test does
    // to turn a number into raw bytes. Bytes between the old end and the new field become zero.
    if (ABuffer.size() < AOffset + AWidth)
        ABuffer.resize(AOffset + AWidth);
    // Lowest byte first, whatever the host's byte order: 0x1234 with width 2 is stored as 34 12. A
    // value wider than AWidth loses its high bytes, and AWidth may be at most 8, because a shift
    // by 64 bits or more is undefined.
    for (size_t I = 0; I < AWidth; ++I)
        ABuffer[AOffset + I] = static_cast<uint8_t>(AValue >> (8 * I));
}

// The counterpart of Put for raw bytes such as UUIDs, names and item data: it grows the buffer in
// the same way but copies the bytes in the order given, with no change of byte order.
void PutBytes(TBytes& ABuffer, size_t AOffset, const void* AData, size_t ALength)
{
    if (ABuffer.size() < AOffset + ALength)
        ABuffer.resize(AOffset + ALength);
    std::memcpy(ABuffer.data() + AOffset, AData, ALength);
}

TUUID MakeUUID(uint8_t ASeed)
{
    // Seed s gives the bytes s*16+1 to s*16+16, so seed 1 runs from 17 to 32 and seed 2 from 33 to
    // 48. Different seeds up to 14 share no byte, and a mix-up of two UUIDs shows at the first
    // byte. Seed 15 would wrap its last byte to 0.
    TUUID Result{};
    for (size_t I = 0; I < Result.size(); ++I)
        Result[I] = static_cast<uint8_t>(ASeed * 16 + I + 1);
    return Result;
}

// The file-system UUID of the hand-made volumes. Its seed, 9, differs from the seeds the tests use
// for devices and for the chunk tree, so a reader that took a UUID from the wrong offset would not
// match by chance.
const TUUID cFSID = MakeUUID(9);

// A 4 KiB superblock: sector size, node size, leaf size, label and device item as given.
struct TSuperblockFields
{
    // The defaults describe a superblock that both the buffer test and GetDriveInfo accept. A test
    // changes only the field it is about, so a refusal can be put down to that field.
    uint32_t SectorSize = 4096;
    uint32_t NodeSize = 16384;
    // Stands in when the node size is 0: the superblock test expects 16,384 to be stored in that
    // case, and a refusal when both are 0.
    uint32_t LeafSize = 16384;
    std::string Label = "label";
    uint32_t DevSectorSize = 4096;
    // 256 MiB, which is 524,288 sectors of 512 bytes. That is the drive size the label test
    // expects when the device item is usable.
    uint64_t DevTotalBytes = 268435456;
    // Only the stated length of the system chunk array. The array's bytes are written by the test
    // itself, at offset 811, so the length and the contents can disagree on purpose.
    uint32_t ArraySize = 0;
};

TBytes MakeSuperblock(const TSuperblockFields& AFields)
{
    // Fields that are not written below stay zero, the checksum in the first 32 bytes among them.
    // The tests still expect such a superblock to be accepted, so they would fail if the reader
    // began to compare the checksum.
    TBytes Buffer(4096, 0);
    PutBytes(Buffer, 32, cFSID.data(), 16);          // fsid
    PutBytes(Buffer, 64, "_BHRfS_M", 8);             // magic
    Put(Buffer, 80, 30801920, 8);                    // root
    Put(Buffer, 88, 22020096, 8);                    // chunk root
    Put(Buffer, 112, 314572800, 8);                  // total bytes
    Put(Buffer, 120, 16728064, 8);                   // bytes used
    Put(Buffer, 136, 1, 8);                          // devices
    Put(Buffer, 144, AFields.SectorSize, 4);         // sector size
    Put(Buffer, 148, AFields.NodeSize, 4);           // node size
    Put(Buffer, 152, AFields.LeafSize, 4);           // leaf size
    Put(Buffer, 160, AFields.ArraySize, 4);          // system chunk array size
    // The device item is embedded at 201 and is 98 bytes long, so it ends at 299, exactly where
    // the label starts. DevItemData builds the same layout from offset 0 for the items found in a
    // tree leaf.
    Put(Buffer, 201, 1, 8);                          // dev item: id
    Put(Buffer, 201 + 8, AFields.DevTotalBytes, 8);  // total bytes
    Put(Buffer, 201 + 16, 117440512, 8);             // bytes used
    Put(Buffer, 201 + 32, AFields.DevSectorSize, 4); // sector size
    const TUUID Dev = MakeUUID(1);
    PutBytes(Buffer, 201 + 66, Dev.data(), 16);                                               // device uuid
    PutBytes(Buffer, 201 + 82, cFSID.data(), 16);                                             // fsid
    // The label field has 256 bytes. A longer label is cut here so that it can't run into the
    // fields behind it, and one of exactly 256 bytes has no zero at its end, a case the label test
    // uses.
    PutBytes(Buffer, 299, AFields.Label.data(), std::min<size_t>(AFields.Label.size(), 256)); // label
    return Buffer;
}

struct TStripe
{
    // In a chunk item a stripe takes 32 bytes: device id, byte offset on that device, device UUID.
    // The dump parser uses the same type for the stripes that btrfs-progs prints, so both sides
    // compare field by field.
    uint64_t DevID;
    uint64_t Offset;
    TUUID UUID;
};

// A chunk item: length, stripe length, type, stripes and sub-stripes as given; AStripeCount
// overrides the stored count (for counts that do not match the stripes written).
TBytes MakeChunkItem(uint64_t ALength, uint64_t AType, const std::vector<TStripe>& AStripes,
                     uint64_t AStripeLength = 65536, uint16_t ASubStripes = 1, int32_t AStripeCount = -1)
{
    // A header of 48 bytes and 32 for each stripe, so one stripe gives 80 bytes and four give 176.
    // The buffer is sized by the stripes really passed, never by AStripeCount, which is how an
    // item comes to claim more than it holds.
    TBytes Item(48 + 32 * AStripes.size(), 0);
    Put(Item, 0, ALength, 8);                                                       // length
    Put(Item, 8, 2, 8);                                                             // owner
    Put(Item, 16, AStripeLength, 8);                                                // stripe length
    Put(Item, 24, AType, 8);                                                        // type
    Put(Item, 32, 65536, 4);                                                        // io align
    Put(Item, 36, 65536, 4);                                                        // io width
    Put(Item, 40, 4096, 4);                                                         // sector size
    // Any count from 0 up replaces the real one; -1 keeps it. The field is two bytes wide, so
    // 65,535 is the largest claim that can be stored.
    Put(Item, 44, AStripeCount >= 0 ? uint64_t(AStripeCount) : AStripes.size(), 2); // stripes
    Put(Item, 46, ASubStripes, 2);                                                  // sub-stripes
    for (size_t I = 0; I < AStripes.size(); ++I) {
        Put(Item, 48 + 32 * I, AStripes[I].DevID, 8);
        Put(Item, 48 + 32 * I + 8, AStripes[I].Offset, 8);
        PutBytes(Item, 48 + 32 * I + 16, AStripes[I].UUID.data(), 16);
    }
    return Item;
}

struct TLeafItem
{
    // Object, Type and Offset are the three parts of a Btrfs key. The types used in these tests
    // are 1 inode, 12 inode reference, 84 directory entry, 108 file extent, 132 root, 144 and 156
    // root references, 216 device and 228 chunk.
    uint64_t Object;
    uint8_t Type;
    uint64_t Offset;
    TBytes Data;
};

TBytes MakeLeaf(uint32_t ANodeSize, uint64_t ABytenr, uint64_t AOwner, const std::vector<TLeafItem>& AItems)
{
    // Item headers of 25 bytes grow upwards from offset 101 while their data is packed downwards
    // from the node's end. Nothing checks that the two meet, so the caller has to keep the items
    // small enough for ANodeSize. Items are written in the order given, not sorted by key, and
    // several tests depend on that.
    TBytes Node(ANodeSize, 0);
    PutBytes(Node, 32, cFSID.data(), 16); // fsid
    Put(Node, 48, ABytenr, 8);            // bytenr
    Put(Node, 88, AOwner, 8);             // owner
    Put(Node, 96, AItems.size(), 4);      // items
    Put(Node, 100, 0, 1);                 // level
    size_t End = ANodeSize;
    for (size_t I = 0; I < AItems.size(); ++I) {
        const TLeafItem& Item = AItems[I];
        // The first item's data ends exactly at the node's end and the next one's ends where the
        // first begins. The partition search relies on this layout when it derives a node's size
        // from the first item.
        End -= Item.Data.size();
        const size_t At = 101 + 25 * I;
        Put(Node, At, Item.Object, 8);
        Put(Node, At + 8, Item.Type, 1);
        Put(Node, At + 9, Item.Offset, 8);
        // Data offsets count from the end of the 101-byte header, not from the node's start. In a
        // 4,096-byte leaf a first item of 160 bytes starts at 3,936 and is stored as 3,835.
        Put(Node, At + 17, End - 101, 4);
        Put(Node, At + 21, Item.Data.size(), 4);
        PutBytes(Node, End, Item.Data.data(), Item.Data.size());
    }
    return Node;
}

TBytes MakeInternal(uint32_t ANodeSize, uint64_t ABytenr, uint64_t AOwner, uint8_t ALevel,
                    const std::vector<uint64_t>& AChildren)
{
    // A pointer takes 33 bytes: a key of 17, the child's address and its generation. Only the
    // address is written, so keys and generations stay zero and the walk under test can't depend
    // on them. A node of 4,096 bytes holds at most 121 pointers, one of 64 KiB well over the 1,000
    // that the chunk tree test needs.
    TBytes Node(ANodeSize, 0);
    PutBytes(Node, 32, cFSID.data(), 16);
    Put(Node, 48, ABytenr, 8);
    Put(Node, 88, AOwner, 8);
    Put(Node, 96, AChildren.size(), 4);
    Put(Node, 100, ALevel, 1);
    for (size_t I = 0; I < AChildren.size(); ++I)
        Put(Node, 101 + 33 * I + 17, AChildren[I], 8);
    return Node;
}

TBytes InodeData(uint32_t AMode, uint64_t ASize, int64_t ATime = 1709294400)
{
    // The four times are set 100 seconds apart. With the default start, atime ends in 4400, ctime
    // in 4500, mtime in 4600 and otime in 4700, so a reader that swapped two of them is caught.
    // Each time takes 12 bytes: 8 of seconds and 4 of nanoseconds, which stay zero.
    TBytes Data(160, 0);
    Put(Data, 16, ASize, 8);                               // size
    Put(Data, 52, AMode, 4);                               // mode
    Put(Data, 112, static_cast<uint64_t>(ATime), 8);       // atime
    Put(Data, 124, static_cast<uint64_t>(ATime + 100), 8); // ctime
    Put(Data, 136, static_cast<uint64_t>(ATime + 200), 8); // mtime
    Put(Data, 148, static_cast<uint64_t>(ATime + 300), 8); // otime
    return Data;
}

TBytes NameData(size_t AHeader, size_t ALengthAt, const std::string& AName)
{
    // Three item kinds share this shape: a fixed header holding a two-byte name length somewhere,
    // then the name with no terminating zero. AHeader and ALengthAt say where; the header's other
    // bytes stay zero for the caller to fill in.
    TBytes Data(AHeader, 0);
    Put(Data, ALengthAt, AName.size(), 2);
    PutBytes(Data, AHeader, AName.data(), AName.size());
    return Data;
}

TBytes InodeRefData(const std::string& AName)
{
    // The header is an index of 8 bytes and the name length. The parent directory is not in the
    // data at all: it is the offset of the item's key, which the tests give in TLeafItem.
    return NameData(10, 8, AName);
}

TBytes DirItemData(uint64_t AObject, uint8_t AType, const std::string& AName)
{
    // The name length lies at 27 and the entry type at 29, the last byte of the 30-byte header. Of
    // the location key only object and type are set, its offset stays 0.
    TBytes Data = NameData(30, 27, AName);
    Put(Data, 0, AObject, 8); // location key object id
    Put(Data, 8, 1, 1);       // location key type: inode item
    Put(Data, 29, AType, 1);  // entry type
    return Data;
}

TBytes RootRefData(uint64_t ADirID, const std::string& AName)
{
    // ADirID is the directory that holds the subvolume's entry. Which tree is the parent and which
    // the child is told by the key alone, and the two swap places between a forward reference
    // (156) and a back reference (144).
    TBytes Data = NameData(18, 16, AName);
    Put(Data, 0, ADirID, 8);
    return Data;
}

TBytes RootItemData(uint64_t ARoot)
{
    // Only the address of the tree's root node is set, at 176. It is what the walk follows, so
    // pointing it back at the leaf that holds the item builds a loop.
    TBytes Data(439, 0);
    Put(Data, 176, ARoot, 8);
    return Data;
}

// ---------------------------------------------------------------------------------------------
// btrfs-progs' view
// ---------------------------------------------------------------------------------------------

std::string ReadText(const fs::path& APath)
{
    // A file that can't be opened gives an empty text rather than an error. The parsers below then
    // return nothing, and it is the callers' checks on the number of results that turn this into a
    // failure.
    std::ifstream Stream(APath);
    std::stringstream Text;
    Text << Stream.rdbuf();
    return Text.str();
}

TUUID ParseUUID(const std::string& AText)
{
    // Hex digits are taken in pairs and dashes are passed over: "12ab-34" gives 0x12, 0xAB, 0x34.
    // Text that is too short leaves the remaining bytes zero, and std::stoi throws when a pair
    // does not start with a hex digit.
    TUUID Result{};
    size_t J = 0;
    for (size_t I = 0; I + 1 < AText.size() && J < 16; ++I) {
        if (AText[I] == '-')
            continue;
        Result[J++] = static_cast<uint8_t>(std::stoi(AText.substr(I, 2), nullptr, 16));
        // With the loop's own step this moves on by two digits. A dash advances by one only, which
        // keeps the pairs aligned after it.
        ++I;
    }
    return Result;
}

// The fields of each superblock that dump-super prints, one map per member.
std::vector<std::map<std::string, std::string>> ParseDumpSuper(const std::string& AText)
{
    // A line starting with "superblock:" opens a new map and the lines after it fill that map, so
    // a dump of several members gives one map for each, in the order printed. Lines before the
    // first such header are dropped.
    std::vector<std::map<std::string, std::string>> Result;
    std::istringstream Lines(AText);
    std::string Line;
    while (std::getline(Lines, Line)) {
        if (Line.rfind("superblock:", 0) == 0) {
            Result.emplace_back();
            continue;
        }
        // Indented lines only continue the field above them, for example the names of flags, and
        // have no key of their own.
        if (Result.empty() || Line.empty() || Line[0] == '\t' || Line[0] == ' ')
            continue;
        const size_t Gap = Line.find_first_of(" \t");
        const std::string Key = Line.substr(0, Gap);
        // The value is everything after the run of blanks, inner blanks included, so a label of
        // several words survives. A key with nothing behind it, such as an empty label, gives an
        // empty value.
        std::string Value = Gap == std::string::npos
                                ? ""
                                : Line.substr(Line.find_first_not_of(" \t", Gap) == std::string::npos
                                                  ? Line.size()
                                                  : Line.find_first_not_of(" \t", Gap));
        // dump-super marks a checksum or UUID that agrees with its counterpart by this suffix. It
        // has to go before the value is parsed or compared.
        const size_t Match = Value.find(" [match]");
        if (Match != std::string::npos)
            Value.resize(Match);
        // The first value printed for a key is kept, so a later line starting with the same word
        // can't replace it.
        if (Result.back().count(Key) == 0)
            Result.back()[Key] = Value;
    }
    return Result;
}

struct TOracleChunk
{
    // Numbers as btrfs-progs prints them, with the profile kept as text. ProfileRaidType turns
    // that text into the reader's own type when the two views are compared.
    int64_t Logical = 0;
    int64_t Length = 0;
    int64_t StripeLength = 0;
    std::string Profile;
    int64_t SectorSize = 0;
    int64_t Stripes = 0;
    int64_t SubStripes = 0;
    std::vector<TStripe> StripeList;
};

std::vector<TOracleChunk> ParseDumpChunks(const std::string& AText)
{
    // The parser works on the last chunk opened: an item line adds one and the detail lines below
    // it fill it in. sscanf returns how many values it converted, so comparing with the full
    // number tells one kind of line from another, and a leading blank in a format accepts any
    // indentation.
    std::vector<TOracleChunk> Result;
    std::istringstream Lines(AText);
    std::string Line;
    while (std::getline(Lines, Line)) {
        long long A = 0, B = 0, C = 0;
        char Text[64] = {};
        if (std::sscanf(Line.c_str(), " item %lld key (FIRST_CHUNK_TREE CHUNK_ITEM %lld)", &A, &B) == 2) {
            Result.emplace_back();
            Result.back().Logical = B;
        } else if (Result.empty()) {
            // The chunk tree's device items sort before its chunks, so their lines arrive while
            // there is no chunk to attach them to.
            continue;
        } else if (std::sscanf(Line.c_str(), " length %lld owner %lld stripe_len %lld type %63s", &A, &B, &C, Text) ==
                   4) {
            Result.back().Length = A;
            Result.back().StripeLength = C;
            const std::string Type = Text;
            // "METADATA|DUP" gives "DUP". Without a bar find returns npos, and npos + 1 wraps to
            // 0, so the whole text is kept.
            Result.back().Profile = Type.substr(Type.find('|') + 1);
        } else if (std::sscanf(Line.c_str(), " io_align %lld io_width %lld sector_size %lld", &A, &B, &C) == 3) {
            Result.back().SectorSize = C;
        } else if (std::sscanf(Line.c_str(), " num_stripes %lld sub_stripes %lld", &A, &B) == 2) {
            Result.back().Stripes = A;
            Result.back().SubStripes = B;
        } else if (std::sscanf(Line.c_str(), " stripe %lld devid %lld offset %lld", &A, &B, &C) == 3) {
            Result.back().StripeList.push_back({static_cast<uint64_t>(B), static_cast<uint64_t>(C), {}});
        } else if (std::sscanf(Line.c_str(), " dev_uuid %63s", Text) == 1 && !Result.back().StripeList.empty()) {
            // The UUID is printed on the line after its stripe, so it belongs to the stripe added
            // last.
            Result.back().StripeList.back().UUID = ParseUUID(Text);
        }
    }
    return Result;
}

// The logical addresses of every node dump-tree prints.
std::vector<int64_t> ParseNodeAddresses(const std::string& AText)
{
    // The set drops repeated addresses and hands them back in ascending order. These formats have
    // no leading blank, so an indented line does not match. The word after the number does not
    // filter: sscanf has already counted the conversion by then.
    std::set<int64_t> Seen;
    std::istringstream Lines(AText);
    std::string Line;
    while (std::getline(Lines, Line)) {
        long long Address = 0;
        if (std::sscanf(Line.c_str(), "leaf %lld items", &Address) == 1 ||
            std::sscanf(Line.c_str(), "node %lld level", &Address) == 1)
            Seen.insert(Address);
    }
    return {Seen.begin(), Seen.end()};
}

// An inode of tree 5 as dump-tree prints it.
struct TOracleInode
{
    // An inode joined from two kinds of item: size, mode and times from the inode item, parent and
    // name from the inode reference. Times are whole seconds.
    int64_t Object = 0;
    int64_t Size = 0;
    uint32_t Mode = 0;
    int64_t Times[4] = {}; // atime, ctime, mtime, otime
    int64_t Parent = 0;
    std::string Name;
};

std::map<int64_t, TOracleInode> ParseDumpInodes(const std::string& AText, int64_t& ADirItems)
{
    // Current or RefObject says which item the indented lines belong to, and at most one of them
    // is set. Current may point into the map because std::map keeps its elements in place when
    // others are inserted.
    std::map<int64_t, TOracleInode> Result;
    ADirItems = 0;
    std::istringstream Lines(AText);
    std::string Line;
    TOracleInode* Current = nullptr;
    int64_t RefObject = -1;
    while (std::getline(Lines, Line)) {
        long long A = 0, B = 0, C = 0;
        char Type[32] = {};
        if (std::sscanf(Line.c_str(), " item %lld key (%lld %31s %lld)", &A, &B, Type, &C) == 4) {
            const std::string T = Type;
            // Reset for every new item, also for kinds that are not collected here. Otherwise the
            // detail lines of an extent item would be read as part of the inode before it.
            Current = nullptr;
            RefObject = -1;
            if (T == "INODE_ITEM") {
                Current = &Result[B];
                Current->Object = B;
            } else if (T == "INODE_REF") {
                RefObject = B;
                Result[B].Parent = C;
            } else if (T == "DIR_ITEM") {
                // Each entry of a directory also has a DIR_INDEX item. Only DIR_ITEM is counted,
                // so the result can be compared with the entries the walk collects, one for each
                // name.
                ++ADirItems;
            }
            continue;
        }
        if (Current != nullptr) {
            // The mode is printed in octal, hence %o; the tests compare it with octal constants
            // such as 0040000 for a folder.
            unsigned Mode = 0;
            long long Seconds = 0;
            if (std::sscanf(Line.c_str(), " generation %lld transid %lld size %lld", &A, &B, &C) == 3)
                Current->Size = C;
            else if (std::sscanf(Line.c_str(), " block group %lld mode %o", &A, &Mode) == 2)
                Current->Mode = Mode;
            else if (std::sscanf(Line.c_str(), " atime %lld.", &Seconds) == 1)
                Current->Times[0] = Seconds;
            else if (std::sscanf(Line.c_str(), " ctime %lld.", &Seconds) == 1)
                Current->Times[1] = Seconds;
            else if (std::sscanf(Line.c_str(), " mtime %lld.", &Seconds) == 1)
                Current->Times[2] = Seconds;
            else if (std::sscanf(Line.c_str(), " otime %lld.", &Seconds) == 1)
                Current->Times[3] = Seconds;
        } else if (RefObject >= 0) {
            // The name is the rest of the line after "name: " (six characters), so names
            // containing blanks stay whole. A name already stored is not replaced.
            const size_t Name = Line.find("name: ");
            if (Name != std::string::npos && Result[RefObject].Name.empty())
                Result[RefObject].Name = Line.substr(Name + 6);
        }
    }
    return Result;
}

TRaidType ProfileRaidType(const std::string& AProfile)
{
    // DUP, RAID1, RAID1C3 and RAID1C4 differ in the number and placement of copies, but all are
    // mirrors and map to rt1. A profile not listed gives rtAuto, which no accepted chunk in these
    // tests carries, so the comparison fails visibly.
    static const std::map<std::string, TRaidType> Types = {{"single", rtJbod}, {"DUP", rt1},     {"RAID0", rt0},
                                                           {"RAID1", rt1},     {"RAID10", rt10}, {"RAID5", rt5},
                                                           {"RAID6", rt6},     {"RAID1C3", rt1}, {"RAID1C4", rt1}};
    const auto Found = Types.find(AProfile);
    return Found == Types.end() ? rtAuto : Found->second;
}

// ---------------------------------------------------------------------------------------------
// Drives
// ---------------------------------------------------------------------------------------------

// The members of a set fixture: IMAGE (device 1), IMAGE.2 ... IMAGE.N.
std::vector<fs::path> SetMembers(const fs::path& AImage)
{
    // Numbering starts at 2 because the image itself is device 1, and it stops at the first number
    // without a file. The index in the result plus 1 is therefore the device id, which MountSet
    // uses to withhold members.
    std::vector<fs::path> Result = {AImage};
    for (int I = 2; fs::exists(AImage.string() + "." + std::to_string(I)); ++I)
        Result.push_back(AImage.string() + "." + std::to_string(I));
    return Result;
}

// Mounts the files as drives of the list; their numbers, in order.
std::vector<int32_t> MountAll(const std::vector<fs::path>& AFiles)
{
    // A failed mount is not reported here; its number goes into the list as it is. Callers check
    // for values below 0 before they hand a number to DriveOf.
    std::vector<int32_t> Result;
    for (const fs::path& File : AFiles)
        Result.push_back(Drives->Mount(File.string(), false));
    return Result;
}

PDriveInfo DriveOf(int32_t ANumber)
{
    // The pointer names a place in the list, not a volume: after a drive is deleted the same
    // address can hold the next one, as a test below shows. A negative number is not caught here
    // and would index far outside the list.
    return &Drives->List[static_cast<size_t>(ANumber)];
}

// A file of AMegabytes whose every 8-byte word holds its own byte offset.
fs::path MakePatternFile(const fs::path& AFolder, int64_t AMegabytes)
{
    const fs::path Path = AFolder / "pattern.img";
    std::ofstream Out(Path, std::ios::binary);
    // 131,072 words of 8 bytes make one block of 1 MiB. Word 128 of block 2 holds 2 * 1048576 +
    // 1024 = 2,098,176, so any aligned word that a read delivers tells which device offset it
    // really came from.
    std::vector<uint64_t> Words(131072);
    for (int64_t Block = 0; Block < AMegabytes; ++Block) {
        for (size_t I = 0; I < Words.size(); ++I)
            Words[I] = static_cast<uint64_t>(Block) * 1048576 + I * 8;
        Out.write(reinterpret_cast<const char*>(Words.data()), 1048576);
    }
    return Path;
}

// Counts the device reads of each (path, byte offset), for the tests that read nodes once.
struct TReadCounter
{
    // The hook may be called from whichever thread reads, so the map and the list are changed
    // under the lock. Reads counts by path and offset and shows repeated reads; Ranges keeps the
    // lengths too, for tests that ask whether a place was touched at all.
    std::mutex Lock;
    std::map<std::pair<std::string, int64_t>, int32_t> Reads;
    std::vector<std::pair<int64_t, int64_t>> Ranges;

    void Install()
    {
        TDeviceHooks Hooks;
        // The hook keeps a pointer to this counter, so the counter must neither move nor die while
        // it is installed. It returns true for every read, and the tests that count also check the
        // data read, so counting must not stand in the way of the read.
        Hooks.OnRead = [this](const std::string& APath, int64_t AOffset, int64_t ALength) {
            std::lock_guard<std::mutex> Guard(Lock);
            ++Reads[{APath, AOffset}];
            Ranges.push_back({AOffset, ALength});
            return true;
        };
        General->SetDeviceHooks(Hooks);
    }
    ~TReadCounter()
    {
        // Removes the hook before the counter's memory goes away. The engine may already have been
        // freed by then, hence the test for null. Whatever hooks are set at that moment are
        // replaced by empty ones.
        if (General != nullptr)
            General->SetDeviceHooks({});
    }
    void Clear()
    {
        std::lock_guard<std::mutex> Guard(Lock);
        Reads.clear();
        Ranges.clear();
    }
};

class BtrfsTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        TEngineTest::SetUp();
        // A global flag that an analysis watches to see whether it was cancelled. Some tests clear
        // it on purpose, so each test starts with it set; tests that build a new engine in a loop
        // set it again themselves.
        ContinueAnalyse = true;
    }
};

// The fixture images of the sets, by profile.
struct TSetCase
{
    // Profile is the last part of the image's name, after "btrfs-mkfs-" or "btrfs-mount-". Devices
    // is the number of member files expected beside it.
    const char* Profile;
    int32_t Devices;
    // Members withheld in the degraded reads, each entry a list of device ids.
    std::vector<std::vector<int32_t>> Withheld;
};

// Only profiles that survive the loss of a member list any: one at a time for raid1, raid10 and
// raid5, two for raid6 and raid1c3. single, dup and raid0 keep no second copy on another device,
// so nothing can be withheld from them.
const TSetCase cSetCases[] = {
    {"single", 1, {}},
    {"dup", 1, {}},
    {"raid0", 2, {}},
    {"raid1", 2, {{1}, {2}}},
    {"raid10", 4, {{1}, {2}, {3}, {4}}},
    {"raid5", 3, {{1}, {2}, {3}}},
    {"raid6", 4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}},
    {"raid1c3", 3, {{1, 2}, {1, 3}, {2, 3}}},
};

// The drives of a set with some members left out: the numbers of the mounted ones, in device order.
std::vector<int32_t> MountSet(const fs::path& AImage, const std::vector<int32_t>& AWithheld)
{
    std::vector<fs::path> Files;
    const std::vector<fs::path> Members = SetMembers(AImage);
    for (size_t I = 0; I < Members.size(); ++I)
        if (std::find(AWithheld.begin(), AWithheld.end(), static_cast<int32_t>(I + 1)) == AWithheld.end())
            Files.push_back(Members[I]);
    return MountAll(Files);
}

std::string Describe(const std::vector<int32_t>& AWithheld)
{
    // Used as a trace text: {1, 3} gives "withheld: 1 3", and a complete set just "withheld:".
    std::string Result = "withheld:";
    for (const int32_t Device : AWithheld)
        Result += " " + std::to_string(Device);
    return Result;
}

// ---------------------------------------------------------------------------------------------
// Superblock and recognition
// ---------------------------------------------------------------------------------------------

TEST_F(BtrfsTest, SuperblockFieldsAreCheckedBeforeTheyAreTaken)
{
    // Two checks of different strictness are compared on the same bytes. IsPartition looks
    // roughly, GetDriveInfo decides: a sector size of 1,536 is a multiple of 512 and passes the
    // first, but is no power of two and fails the second.
    struct TCase
    {
        const char* Name;
        TSuperblockFields Fields;
        // May be true while Parsed is false, never the other way round in this table: a superblock
        // that parses must have been recognised first.
        bool Recognised;   // the buffer test
        bool Parsed;       // GetDriveInfo
        uint32_t NodeSize; // stored when parsed
    };
    TSuperblockFields Leaf;
    Leaf.NodeSize = 0;
    // Starts from the accepted defaults and lets the row change one thing, so rows stay short and
    // independent of each other.
    auto With = [](auto AChange) {
        TSuperblockFields Fields;
        AChange(Fields);
        return Fields;
    };
    const TCase Cases[] = {
        {"a plain superblock", {}, true, true, 16384},
        {"node size 0, leaf size 16 KiB", Leaf, true, true, 16384},
        {"sector size 0", With([](auto& F) { F.SectorSize = 0; }), false, false, 0},
        {"sector size 256", With([](auto& F) { F.SectorSize = 256; }), false, false, 0},
        {"sector size 520", With([](auto& F) { F.SectorSize = 520; }), false, false, 0},
        {"sector size 1536 (no power of two)", With([](auto& F) { F.SectorSize = 1536; }), true, false, 0},
        {"sector size 2^31", With([](auto& F) { F.SectorSize = 0x80000000u; }), true, false, 0},
        {"sector size 128 KiB", With([](auto& F) {
             // The node size is raised along with the sector size. If it stayed at 16 KiB the row
             // would also break the rule that a node is no smaller than a sector, and would not
             // show that 128 KiB sectors are refused for themselves.
             F.SectorSize = 131072;
             F.NodeSize = 131072;
         }),
         true, false, 0},
        {"node size 0xFFFFFFFF", With([](auto& F) { F.NodeSize = 0xFFFFFFFFu; }), true, false, 0},
        {"node size below the sector size", With([](auto& F) { F.NodeSize = 2048; }), true, false, 0},
        {"node size 24 KiB", With([](auto& F) { F.NodeSize = 24576; }), true, false, 0},
        {"node and leaf size 0", With([](auto& F) {
             // With both sizes 0 there is no leaf size to fall back on, unlike in the second row,
             // so even the rough check says no.
             F.NodeSize = 0;
             F.LeafSize = 0;
         }),
         false, false, 0},
        {"64 KiB sectors and nodes", With([](auto& F) {
             // The largest sizes accepted; twice as much is refused in the row above for 128 KiB.
             F.SectorSize = 65536;
             F.NodeSize = 65536;
         }),
         true, true, 65536},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The superblock is put behind 512 bytes of zeros and read with that offset. A reader that
        // forgot to add the offset to some field would find zeros there.
        TBytes Buffer(512, 0);
        const TBytes Superblock = MakeSuperblock(Case.Fields);
        Buffer.insert(Buffer.end(), Superblock.begin(), Superblock.end());
        EXPECT_EQ(Btrfs->IsPartition(Buffer, 512), Case.Recognised);
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        // A marker value: after a refusal it must still be there, which shows that the fields are
        // checked before any is stored.
        Drive.SectorsCount = 99;
        EXPECT_EQ(Btrfs->GetDriveInfo(&Drive, Buffer, 512), Case.Parsed);
        EXPECT_EQ(Drive.BtrfsInfo.NodeSize, Case.NodeSize);
        if (!Case.Parsed) {
            EXPECT_EQ(Drive.SectorsCount, 99) << "a refused superblock changes nothing";
            EXPECT_TRUE(Drive.VolumeName.empty());
        }
    }
}

TEST_F(BtrfsTest, BufferTestFailsOnShortBuffers)
{
    // The lengths cut the superblock inside a field the test needs: 70 inside the magic (64 to
    // 71), 147 one byte before the sector size ends, 150 inside the node size. 156 is the first
    // length that holds everything up to the leaf size, and it is enough.
    const TBytes Superblock = MakeSuperblock({});
    for (const size_t Length : {size_t(0), size_t(70), size_t(147), size_t(150)}) {
        SCOPED_TRACE(Length);
        const TBytes Short(Superblock.begin(), Superblock.begin() + static_cast<std::ptrdiff_t>(Length));
        EXPECT_FALSE(Btrfs->IsPartition(Short, 0));
    }
    EXPECT_TRUE(Btrfs->IsPartition(TBytes(Superblock.begin(), Superblock.begin() + 156), 0));
    EXPECT_FALSE(Btrfs->IsPartition(Superblock, -1));
}

TEST_F(BtrfsTest, LabelDeviceItemAndSizes)
{
    // Covers what is derived from the superblock rather than copied: the label's end, and the
    // drive size, which is taken from the device item only when its sector size is usable.
    struct TCase
    {
        const char* Name;
        TSuperblockFields Fields;
        std::string VolumeName;
        // 0 together with a sector count of 99, the marker set before the call, means that the
        // device item was ignored as a whole. The rest of the superblock is still accepted in
        // those rows.
        int64_t DevID;
        int64_t SectorsCount;
    };
    auto With = [](auto AChange) {
        TSuperblockFields Fields;
        AChange(Fields);
        return Fields;
    };
    const TCase Cases[] = {
        {"label cut at its zero and trimmed", With([](auto& F) { F.Label = std::string("  lab-single  \0xyz", 18); }),
         "lab-single", 1, 524288},
        {"a label of 256 bytes without a zero", With([](auto& F) { F.Label = std::string(256, 'L'); }),
         std::string(256, 'L'), 1, 524288},
        {"a device item without a sector size says nothing", With([](auto& F) { F.DevSectorSize = 0; }), "label", 0,
         99},
        {"a device item whose sector size is no multiple of 512", With([](auto& F) { F.DevSectorSize = 1000; }),
         "label", 0, 99},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.SectorsCount = 99;
        ASSERT_TRUE(Btrfs->GetDriveInfo(&Drive, MakeSuperblock(Case.Fields), 0));
        EXPECT_EQ(Drive.VolumeName, Case.VolumeName);
        EXPECT_EQ(Drive.BtrfsInfo.DevItem.ID, Case.DevID);
        EXPECT_EQ(Drive.SectorsCount, Case.SectorsCount);
        // The drive keeps counting in sectors of 512 bytes although the volume's own sector is
        // 4,096. Addresses handed to the sector functions and SectorsCount are in the smaller
        // unit.
        EXPECT_EQ(Drive.BytesPerSector, 512);
        EXPECT_EQ(Drive.BtrfsInfo.SectorSize, 4096u);
        EXPECT_EQ(Drive.BtrfsInfo.Root, 30801920);
        EXPECT_EQ(Drive.BtrfsInfo.Chunck, 22020096);
        EXPECT_EQ(Drive.BtrfsInfo.UUID, cFSID);
        // The superblock alone doesn't complete the chunk map. The flag is set once the chunk tree
        // has been read, which other tests check after ReadChunkTree.
        EXPECT_FALSE(Drive.BtrfsInfo.ChunksFilled);
    }
}

// Superblock fields and device item of a drive against dump-super's view of that member.
void ExpectSameSuperblock(const TDriveInfo& ADrive, std::map<std::string, std::string> AOracle)
{
    // The map is passed by value because operator[] needs a map it may insert into. A key that
    // dump-super did not print then reads as an empty text, and for a number std::stoll throws, so
    // a lacking field can't pass as 0.
    const TBtrfsInfo& Info = ADrive.BtrfsInfo;
    EXPECT_EQ(Info.UUID, ParseUUID(AOracle["fsid"]));
    EXPECT_EQ(ADrive.VolumeName, AOracle["label"]);
    EXPECT_EQ(Info.Root, std::stoll(AOracle["root"]));
    EXPECT_EQ(Info.Chunck, std::stoll(AOracle["chunk_root"]));
    EXPECT_EQ(Info.TotalBytes, std::stoll(AOracle["total_bytes"]));
    EXPECT_EQ(Info.BytesUsed, std::stoll(AOracle["bytes_used"]));
    EXPECT_EQ(Info.DevCount, std::stoll(AOracle["num_devices"]));
    EXPECT_EQ(Info.SectorSize, std::stoul(AOracle["sectorsize"]));
    EXPECT_EQ(Info.NodeSize, std::stoul(AOracle["nodesize"]));
    EXPECT_EQ(Info.DevItem.ID, std::stoll(AOracle["dev_item.devid"]));
    EXPECT_EQ(Info.DevItem.TotalBytes, std::stoll(AOracle["dev_item.total_bytes"]));
    EXPECT_EQ(Info.DevItem.BytesUsed, std::stoll(AOracle["dev_item.bytes_used"]));
    EXPECT_EQ(Info.DevItem.UUID, ParseUUID(AOracle["dev_item.uuid"]));
    EXPECT_EQ(Info.DevItem.FSUUID, ParseUUID(AOracle["dev_item.fsid"]));
    // Each member gets the size of its own device. TotalBytes above covers all devices together,
    // so on a set the two differ, and using it here would let reads run past the member's end.
    EXPECT_EQ(ADrive.SectorsCount, Info.DevItem.TotalBytes / 512) << "the size of this device";
    EXPECT_EQ(ADrive.aFreeSize, Info.DevItem.TotalBytes - Info.DevItem.BytesUsed);
}

TEST_F(BtrfsTest, RootdirImageSuperblockEqualsDumpSuper)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    // The text beside the image holds dump-super's output for it. It is parsed first, so a lacking
    // or empty file ends the test before anything is compared.
    const auto Oracle = ParseDumpSuper(ReadText(Image.string() + ".super"));
    ASSERT_EQ(Oracle.size(), 1u);
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    const PDriveInfo Drive = DriveOf(Number);
    EXPECT_EQ(Drive->FileSystem, fsBtrfs);
    ExpectSameSuperblock(*Drive, Oracle[0]);
    EXPECT_EQ(Drive->VolumeName, "lab-single");
}

TEST_F(BtrfsTest, EveryMemberOfEverySetEqualsDumpSuper)
{
    // The reasons are collected instead of skipping at once, because GTEST_SKIP returns from the
    // test and the profiles after the first absent image would not run.
    std::string Skipped;
    for (const TSetCase& Case : cSetCases) {
        SCOPED_TRACE(Case.Profile);
        const std::string Name = std::string("btrfs-mkfs-") + Case.Profile;
        const TFixtureImage Fixture = FindFixtureImage(Name);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        // A new engine for each profile empties the drive list, so drive numbers start over and no
        // member of the set before can be taken for one of this set.
        FreeEngine();
        CreateEngine();
        const auto Oracle = ParseDumpSuper(ReadText(Fixture.Image.string() + ".super"));
        const std::vector<int32_t> Numbers = MountAll(SetMembers(Fixture.Image));
        ASSERT_EQ(Numbers.size(), static_cast<size_t>(Case.Devices));
        // One printed superblock for each member, in the same order as the mounted files; the loop
        // below pairs them by index.
        ASSERT_EQ(Oracle.size(), Numbers.size());
        for (size_t I = 0; I < Numbers.size(); ++I) {
            SCOPED_TRACE(I + 1);
            ASSERT_GE(Numbers[I], 0);
            EXPECT_EQ(DriveOf(Numbers[I])->FileSystem, fsBtrfs);
            ExpectSameSuperblock(*DriveOf(Numbers[I]), Oracle[I]);
        }
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

TEST_F(BtrfsTest, DamagedMainSuperblockFallsBackToCopyOne)
{
    VELMORA_NEED_TOOL("btrfs");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    TTempDir Temp;
    const fs::path Copy = Temp.Path() / "zeroed.img";
    // A seek of 16 blocks of 4 KiB leads to byte 65,536, so exactly the main superblock is
    // overwritten with zeros. conv=notrunc keeps the rest of the image, including copy 1 at 64
    // MiB.
    ASSERT_EQ(RunCommand("cp --sparse=always '" + Image.string() + "' '" + Copy.string() + "' && dd if=/dev/zero of='" +
                         Copy.string() + "' bs=4096 seek=16 count=1 conv=notrunc status=none"),
              0);
    std::string Text;
    // dump-super is asked for copy 1 explicitly (-s 1), as the main place holds nothing to print
    // any more. The address 67,108,864 checked below confirms that this copy was printed.
    ASSERT_EQ(RunCommand("btrfs inspect-internal dump-super -s 1 '" + Copy.string() + "'", &Text), 0);
    const auto Oracle = ParseDumpSuper(Text);
    ASSERT_EQ(Oracle.size(), 1u);
    ASSERT_EQ(Oracle[0].at("bytenr"), "67108864");

    const int32_t Number = Drives->Mount(Copy.string(), false);
    ASSERT_GE(Number, 0);
    const PDriveInfo Drive = DriveOf(Number);
    EXPECT_EQ(Drive->FileSystem, fsBtrfs) << "recognised by its copy";
    ExpectSameSuperblock(*Drive, Oracle[0]);
    // Forgets everything the mount stored, so the comparison after the direct call can't succeed
    // on values left over from it.
    Drive->BtrfsInfo = TBtrfsInfo();
    EXPECT_TRUE(Btrfs->GetDriveInfo(Drive));
    ExpectSameSuperblock(*Drive, Oracle[0]);

    // The copies alone: the main place is never read.
    TReadCounter Counter;
    Counter.Install();
    EXPECT_TRUE(Btrfs->IsPartition(Drive, false));
    // Without this check the loop below would also pass if the hook had seen no read at all.
    ASSERT_FALSE(Counter.Ranges.empty());
    // Two ranges overlap when each begins before the other ends: a read touches the main
    // superblock if it starts below 69,632 and ends above 65,536. Larger reads that merely cover
    // the place are caught too.
    for (const auto& Range : Counter.Ranges)
        EXPECT_FALSE(Range.first < 65536 + 4096 && Range.first + Range.second > 65536)
            << "read " << Range.second << " bytes at " << Range.first;
}

TEST_F(BtrfsTest, FillStructureListsThePlacesInsideTheDrive)
{
    struct TCase
    {
        const char* Name;
        // In sectors of 512 bytes, like the addresses expected below: 128 is 64 KiB, 131,072 is 64
        // MiB and 536,870,912 is 256 GiB. A place whose address equals the sector count is still
        // listed, as the row of exactly 64 MiB shows.
        int64_t SectorsCount;
        size_t Places;
    };
    const TCase Cases[] = {
        {"32 MiB", 65536, 1},
        {"100 MiB", 204800, 2},
        {"exactly 64 MiB", 131072, 2},
        {"300 GiB", 629145600, 3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        Drive.BytesPerSector = 512;
        Drive.SectorsCount = Case.SectorsCount;
        TBtrfsStructure Structure;
        Btrfs->FillStructure(&Drive, Structure);
        ASSERT_EQ(Structure.size(), Case.Places);
        const std::pair<const char*, int64_t> Expected[] = {{"Main", 128}, {"Copy 1", 131072}, {"Copy 2", 536870912}};
        // Only as many places as the case states are compared. The list grows from the front, so a
        // small drive has "Main" alone and never a later copy without the earlier ones.
        for (size_t I = 0; I < Structure.size(); ++I) {
            EXPECT_EQ(Structure[I].Name, Expected[I].first);
            EXPECT_EQ(Structure[I].Address, Expected[I].second);
        }
    }
}

TEST_F(BtrfsTest, SparseThreeHundredGigabyteImage)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-big");
    const auto Oracle = ParseDumpSuper(ReadText(Image.string() + ".super"));
    ASSERT_EQ(Oracle.size(), 1u);
    // 274,877,906,944 is 256 GiB. The text beside this image describes copy 2, so the comparison
    // at the end is between that copy on disk and that copy as printed.
    EXPECT_EQ(Oracle[0].at("bytenr"), "274877906944");
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    TFileSystemStructure Result;
    General->FillStructure(DriveOf(Number), Result);
    ASSERT_TRUE(std::holds_alternative<TBtrfsStructure>(Result));
    const TBtrfsStructure& Structure = std::get<TBtrfsStructure>(Result);
    ASSERT_EQ(Structure.size(), 3u);
    EXPECT_EQ(Structure[2].Name, "Copy 2");
    EXPECT_EQ(Structure[2].Address, 536870912);
    // The last copy alone describes the volume.
    TBytes Buffer(4096);
    // Eight sectors of 512 bytes are the 4 KiB of one superblock. Parsing them into a cleared
    // record shows that the last copy is enough by itself, without values from the mount.
    ASSERT_GT(General->ReadSectors(DriveOf(Number), 536870912, 8, Buffer.data(), true), 0);
    TDriveInfo Copy;
    Drives->ClearInfo(Copy);
    ASSERT_TRUE(Btrfs->GetDriveInfo(&Copy, Buffer, 0));
    ExpectSameSuperblock(Copy, Oracle[0]);
}

// ---------------------------------------------------------------------------------------------
// The chunk map
// ---------------------------------------------------------------------------------------------

TEST_F(BtrfsTest, ChunkItemsThatTheMapCannotUseAreRefused)
{
    // Items are refused before they reach the map if a later division, shift or lookup could not
    // work with them: a length or stripe length of 0, stripes that the item doesn't hold, or too
    // few devices for the profile.
    const TUUID U = MakeUUID(1);
    const std::vector<TStripe> One = {{1, 1048576, U}};
    const std::vector<TStripe> Four = {{1, 0, U}, {2, 0, U}, {3, 0, U}, {4, 0, U}};
    struct TCase
    {
        const char* Name;
        TBytes Item;
        bool Accepted;
        // rtAuto in the refused rows is only a filler; the type is compared for accepted items
        // alone.
        TRaidType RaidType;
    };
    TBytes Truncated = MakeChunkItem(8388608, 0x1, Four);
    // The header still says four stripes while the bytes of the last one are cut off. 144 bytes
    // remain of 176.
    Truncated.resize(48 + 32 * 3);
    // The low type bits say what a chunk holds, the higher ones its profile, so 0x24 is metadata
    // with DUP. A bit without a known profile is read as plain data. The accepted stripe lengths
    // start at 4 KiB and end below 2 MiB. The length 2^63 - 1 is refused because adding the start
    // at 1 MiB would leave the signed 64-bit range.
    const TCase Cases[] = {
        {"single data", MakeChunkItem(8388608, 0x1, One), true, rtJbod},
        {"DUP metadata", MakeChunkItem(8388608, 0x24, {{1, 0, U}, {1, 8388608, U}}), true, rt1},
        {"RAID1C3 is a mirror over all stripes", MakeChunkItem(8388608, 0x201, {{1, 0, U}, {2, 0, U}, {3, 0, U}}), true,
         rt1},
        {"RAID1C4", MakeChunkItem(8388608, 0x401, Four), true, rt1},
        {"an unknown profile", MakeChunkItem(8388608, 0x801, One), true, rtJbod},
        {"length 0", MakeChunkItem(0, 0x1, One), false, rtAuto},
        {"length past the address space", MakeChunkItem(0x7FFFFFFFFFFFFFFFull, 0x1, One), false, rtAuto},
        {"stripe length 0", MakeChunkItem(8388608, 0x1, One, 0), false, rtAuto},
        {"stripe length 3000", MakeChunkItem(8388608, 0x1, One, 3000), false, rtAuto},
        {"stripe length 2 KiB", MakeChunkItem(8388608, 0x1, One, 2048), false, rtAuto},
        {"stripe length 2 MiB", MakeChunkItem(8388608, 0x1, One, 2097152), false, rtAuto},
        {"stripe length 4 KiB", MakeChunkItem(8388608, 0x1, One, 4096), true, rtJbod},
        {"no stripes", MakeChunkItem(8388608, 0x1, {}), false, rtAuto},
        {"stripes past the item", Truncated, false, rtAuto},
        {"65,535 stripes", MakeChunkItem(8388608, 0x1, One, 65536, 1, 65535), false, rtAuto},
        {"RAID5 with one stripe", MakeChunkItem(8388608, 0x81, One), false, rtAuto},
        {"RAID5 with two stripes", MakeChunkItem(8388608, 0x81, {{1, 0, U}, {2, 0, U}}), true, rt5},
        {"RAID6 with two stripes", MakeChunkItem(8388608, 0x101, {{1, 0, U}, {2, 0, U}}), false, rtAuto},
        {"RAID10 with sub-stripes 0", MakeChunkItem(8388608, 0x41, Four, 65536, 0), false, rtAuto},
        {"RAID10 with sub-stripes 1", MakeChunkItem(8388608, 0x41, Four, 65536, 1), false, rtAuto},
        {"RAID10 with sub-stripes 3 of 4", MakeChunkItem(8388608, 0x41, Four, 65536, 3), false, rtAuto},
        {"RAID10 with sub-stripes 2 of 4", MakeChunkItem(8388608, 0x41, Four, 65536, 2), true, rt10},
        {"shorter than a chunk item", TBytes(47, 0), false, rtAuto},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBtrfsChunk Chunk;
        ASSERT_EQ(TBtrfsTestView::ParseChunkItem(Case.Item, 1048576, Chunk), Case.Accepted);
        if (Case.Accepted) {
            EXPECT_EQ(Chunk.RaidType, Case.RaidType);
            EXPECT_EQ(Chunk.AddressVirtual, 1048576);
            // Comes from the item's sector size field at 40, not from its io alignment, which
            // MakeChunkItem sets to 65,536.
            EXPECT_EQ(Chunk.MinimalIO, 4096u);
            // For RAID10 this is the number of copies in a mirror group (the sub-stripes),
            // otherwise the number of all stripes. The sub-stripes of the other profiles are
            // ignored: MakeChunkItem stores 1 for them even when there are several stripes.
            EXPECT_EQ(Chunk.DisksInGroup, Case.RaidType == rt10 ? 2 : static_cast<int32_t>(Chunk.Items.size()));
        }
    }
}

TEST_F(BtrfsTest, SystemChunkArrayIsCutAndStopsAtForeignEntries)
{
    const TUUID U = MakeUUID(1);
    // An entry is a key of 17 bytes followed directly by its chunk item. Entries have no stored
    // length, so the walk has to work out each one's size from its stripe count.
    auto Entry = [](uint64_t ALogical, uint8_t AType, const TBytes& AItem) {
        TBytes Result(17, 0);
        Put(Result, 0, 256, 8);
        Put(Result, 8, AType, 1);
        Put(Result, 9, ALogical, 8);
        Result.insert(Result.end(), AItem.begin(), AItem.end());
        return Result;
    };
    // Two stripes make this entry 17 + 48 + 64 = 129 bytes and the next, with one stripe, 97. A
    // walk that stepped by a fixed size would lose the second chunk.
    const TBytes Dup = Entry(22020096, 228, MakeChunkItem(8388608, 0x22, {{1, 22020096, U}, {1, 30408704, U}}));
    const TBytes Single = Entry(40000000, 228, MakeChunkItem(8388608, 0x2, {{1, 50000000, U}}));
    // Its key type is 216 instead of 228. The walk can't know how long such an entry is, so it has
    // to stop there, and the usable entry placed behind it must not show up.
    const TBytes Foreign = Entry(60000000, 216, MakeChunkItem(8388608, 0x2, {{1, 70000000, U}}));
    struct TCase
    {
        const char* Name;
        std::vector<TBytes> Entries;
        int64_t StatedSize; // -1: the entries' own length
        std::vector<int64_t> Chunks;
    };
    // In the row that cuts the second entry, 129 + 60 bytes are stated: 17 for the second key and
    // 43 of its item, less than the 48 of a chunk item's header. With the oversized length the
    // walk goes on into the zeros behind the entries, where the key type is 0, and ends there.
    const TCase Cases[] = {
        {"two entries of different stripe counts", {Dup, Single}, -1, {22020096, 40000000}},
        {"a size word of 0xFFFFFFFF is cut at 2,048 bytes", {Dup, Single}, 0xFFFFFFFFu, {22020096, 40000000}},
        {"a size that cuts the second entry", {Dup, Single}, static_cast<int64_t>(Dup.size() + 60), {22020096}},
        {"a foreign entry ends the walk", {Dup, Foreign, Single}, -1, {22020096}},
        {"size 0 loads nothing", {Dup}, 0, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSuperblockFields Fields;
        TBytes Array;
        for (const TBytes& Part : Case.Entries)
            Array.insert(Array.end(), Part.begin(), Part.end());
        // The stated size goes into the superblock's own field, while the full array is always
        // written. The difference between the two is what the rows test.
        Fields.ArraySize = static_cast<uint32_t>(Case.StatedSize >= 0 ? Case.StatedSize : int64_t(Array.size()));
        TBytes Superblock = MakeSuperblock(Fields);
        // The system chunk array starts at 811. Even a full 2,048 bytes end at 2,859, inside the
        // superblock's 4 KiB.
        PutBytes(Superblock, 811, Array.data(), Array.size());
        TDriveInfo Drive;
        Drives->ClearInfo(Drive);
        ASSERT_TRUE(Btrfs->GetDriveInfo(&Drive, Superblock, 0));
        std::vector<int64_t> Found;
        for (const TBtrfsChunk& Chunk : Drive.BtrfsInfo.Chunks)
            Found.push_back(Chunk.AddressVirtual);
        EXPECT_EQ(Found, Case.Chunks);
    }
}

TEST_F(BtrfsTest, AddChunkKeepsTheMapSortedWithoutOverlaps)
{
    // Chunks are half-open ranges: (100, 10) covers 100 to 109, so a chunk at 110 is a neighbour
    // and not an overlap.
    auto Chunk = [](int64_t AStart, int64_t ASize) {
        TBtrfsChunk Result;
        Result.AddressVirtual = AStart;
        Result.Size = ASize;
        return Result;
    };
    std::vector<TBtrfsChunk> Map;
    EXPECT_TRUE(TBtrfsTestView::AddChunk(Chunk(100, 10), Map));
    EXPECT_TRUE(TBtrfsTestView::AddChunk(Chunk(50, 10), Map));
    EXPECT_TRUE(TBtrfsTestView::AddChunk(Chunk(110, 5), Map)) << "adjacent";
    EXPECT_FALSE(TBtrfsTestView::AddChunk(Chunk(100, 1), Map)) << "same start";
    EXPECT_FALSE(TBtrfsTestView::AddChunk(Chunk(55, 2), Map)) << "inside the one before";
    // 90 + 11 = 101 reaches one byte into the chunk at 100. The same start with a length of 10 is
    // accepted below, which also shows that the refused attempt left nothing behind in the map.
    EXPECT_FALSE(TBtrfsTestView::AddChunk(Chunk(90, 11), Map)) << "runs into the one after";
    EXPECT_TRUE(TBtrfsTestView::AddChunk(Chunk(90, 10), Map));
    std::vector<int64_t> Starts;
    for (const TBtrfsChunk& Item : Map)
        Starts.push_back(Item.AddressVirtual);
    // Sorted by start although the chunks came as 100, 50, 110, 90. The order and the lack of
    // overlaps are what allow a search by address to look at neighbouring chunks only.
    EXPECT_EQ(Starts, (std::vector<int64_t>{50, 90, 100, 110}));
}

// A drive of the list that poses as the member of device ADevID of the test volume.
int32_t AddMember(int64_t ADevID)
{
    // The id and the UUID both follow from ADevID, as in MakeChunk, so a chunk naming device 2
    // finds the record made by AddMember(2). There is no file behind the record, which is enough
    // for tests that plan reads but don't carry them out.
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    Drive.Caption = "member " + std::to_string(ADevID);
    Drive.FileSystem = fsBtrfs;
    Drive.BytesPerSector = 512;
    Drive.SectorsCount = 524288;
    Drive.BtrfsInfo.UUID = cFSID;
    Drive.BtrfsInfo.SectorSize = 4096;
    Drive.BtrfsInfo.NodeSize = 16384;
    Drive.BtrfsInfo.DevItem.ID = ADevID;
    Drive.BtrfsInfo.DevItem.UUID = MakeUUID(static_cast<uint8_t>(ADevID));
    return Drives->Add(Drive, false);
}

TBtrfsChunk MakeChunk(int64_t AStart, int64_t ASize, TRaidType AType, const std::vector<int64_t>& ADevices,
                      int32_t ADisksInGroup = 0)
{
    TBtrfsChunk Chunk;
    Chunk.AddressVirtual = AStart;
    Chunk.Size = ASize;
    Chunk.RaidType = AType;
    Chunk.BlockSize = 65536;
    Chunk.MinimalIO = 4096;
    for (size_t I = 0; I < ADevices.size(); ++I)
        Chunk.Items.push_back(
            {ADevices[I], static_cast<int64_t>(I) * 1048576 + 1048576, MakeUUID(static_cast<uint8_t>(ADevices[I]))});
    // 0 means one group of all devices. RAID10 has to pass its number of copies, as MakeChunk
    // can't tell it from the list.
    Chunk.DisksInGroup = ADisksInGroup > 0 ? ADisksInGroup : static_cast<int32_t>(ADevices.size());
    return Chunk;
}

TEST_F(BtrfsTest, ReadPlanOfChunks)
{
    // Device 1 is the drive being read; devices 2 to 4 are other drives of the list, device 5 none.
    const int32_t A = AddMember(1);
    // The later drives are added so that the chunk's devices can be looked up in the list. Their
    // numbers are kept because the expected plans name drives by number, not by device id.
    const int32_t B = AddMember(2);
    const int32_t C = AddMember(3);
    const int32_t D = AddMember(4);
    (void)A;
    struct TDiskWant
    {
        // The drive being read is marked by this flag and has -1 as its number. -1 without the
        // flag means that no drive in the list holds the device.
        bool Parent;
        int32_t Drive;
    };
    struct TBlockWant
    {
        // False for a stretch that no chunk covers but that lies before the first one, or when the
        // map is empty. StartingByte is then an offset on the drive itself, while inside a chunk
        // it counts from the chunk's logical start.
        bool IsRaid;
        int64_t StartingByte;
        int64_t BytesCount;
        TRaidType RaidType;
        TRaidBlockOrder Order;
        std::vector<TDiskWant> Disks;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TBtrfsChunk> Chunks;
        int64_t Address;
        int64_t Count;
        std::vector<TBlockWant> Blocks;
    };
    const int64_t M = 1048576;
    // In the first row 1,049,600 - 1,048,576 = 1,024 bytes into the chunk. The range over two
    // chunks splits at 2 MiB into 16,384 and 49,152 bytes. A gap ends the plan, so bytes behind it
    // are not planned. For RAID5 the last device moves to the front: right-synchronous order puts
    // the first row's parity on the first disk, and Btrfs puts it on the chunk's last stripe.
    // RAID6 moves its last two for the same reason.
    const TCase Cases[] = {
        {"one single chunk",
         {MakeChunk(M, 8 * M, rtJbod, {1})},
         1049600,
         512,
         {{true, 1024, 512, rtJbod, rboNone, {{true, -1}}}}},
        {"an empty map reads the drive", {}, 5000, 100, {{false, 5000, 100, rtAuto, rboNone, {}}}},
        {"before the first chunk",
         {MakeChunk(M, M, rtJbod, {1})},
         M - 100,
         300,
         {{false, M - 100, 100, rtAuto, rboNone, {}}, {true, 0, 200, rtJbod, rboNone, {{true, -1}}}}},
        {"across adjacent chunks",
         {MakeChunk(M, M, rtJbod, {1}), MakeChunk(2 * M, M, rt0, {1, 2})},
         2 * M - 16384,
         65536,
         {{true, M - 16384, 16384, rtJbod, rboNone, {{true, -1}}},
          {true, 0, 49152, rt0, rboNone, {{true, -1}, {false, B}}}}},
        {"into a gap",
         {MakeChunk(M, M, rtJbod, {1}), MakeChunk(3 * M, M, rtJbod, {1})},
         2 * M - 16384,
         65536,
         {{true, M - 16384, 16384, rtJbod, rboNone, {{true, -1}}}}},
        {"inside a gap", {MakeChunk(M, M, rtJbod, {1}), MakeChunk(3 * M, M, rtJbod, {1})}, 2 * M + 5, 10, {}},
        {"past the last chunk", {MakeChunk(M, M, rtJbod, {1})}, 2 * M, 10, {}},
        {"DUP", {MakeChunk(M, 8 * M, rt1, {1, 1})}, M, 4096, {{true, 0, 4096, rt1, rboNone, {{true, -1}, {true, -1}}}}},
        {"RAID5 on A, B, C is C, A, B",
         {MakeChunk(M, 8 * M, rt5, {1, 2, 3})},
         M,
         4096,
         {{true, 0, 4096, rt5, rboRightSynchronous, {{false, C}, {true, -1}, {false, B}}}}},
        {"RAID6 on A, B, C, D is C, D, A, B",
         {MakeChunk(M, 8 * M, rt6, {1, 2, 3, 4})},
         M,
         4096,
         {{true, 0, 4096, rt6, rboRightSynchronous, {{false, C}, {false, D}, {true, -1}, {false, B}}}}},
        {"a device no drive holds is missing",
         {MakeChunk(M, 8 * M, rt1, {5, 2})},
         M,
         4096,
         {{true, 0, 4096, rt1, rboNone, {{false, -1}, {false, B}}}}},
        {"RAID10",
         {MakeChunk(M, 8 * M, rt10, {1, 2, 3, 4}, 2)},
         M,
         4096,
         {{true, 0, 4096, rt10, rboNone, {{true, -1}, {false, B}, {false, C}, {false, D}}}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A copy of the list's record for device 1, with the row's chunks. The record in the list
        // matches device 1 as well, yet the plan has to name the drive being read and not its twin
        // in the list.
        TDriveInfo Reading = Drives->List[static_cast<size_t>(A)];
        Reading.BtrfsInfo.Chunks = Case.Chunks;
        const TBtrfs::TReadBlocks Plan = TBtrfsTestView::Plan(&Reading, Case.Address, Case.Count);
        ASSERT_EQ(Plan.size(), Case.Blocks.size());
        for (size_t I = 0; I < Plan.size(); ++I) {
            SCOPED_TRACE(I);
            const TBlockWant& Want = Case.Blocks[I];
            EXPECT_EQ(Plan[I].IsRaid, Want.IsRaid);
            EXPECT_EQ(Plan[I].StartingByte, Want.StartingByte);
            EXPECT_EQ(Plan[I].BytesCount, Want.BytesCount);
            // A raw stretch has no RAID description worth comparing, so type, order and disks in
            // such rows are fillers.
            if (!Want.IsRaid)
                continue;
            const TRaidInfo& Info = Plan[I].RaidInfo;
            EXPECT_EQ(Info.RaidType, Want.RaidType);
            EXPECT_EQ(Info.BlockOrder, Want.Order);
            // The unit of the RAID description is the chunk's minimal IO, 4,096, and not the
            // drive's 512. Code that passes sector numbers to Raid has to divide by this value.
            EXPECT_EQ(Info.BytesPerSector, 4096);
            EXPECT_EQ(Info.BlockSize, 65536);
            EXPECT_EQ(Info.ByteOrder, rboStandard);
            ASSERT_EQ(Info.Disks.size(), Want.Disks.size());
            for (size_t J = 0; J < Info.Disks.size(); ++J) {
                SCOPED_TRACE(J);
                EXPECT_EQ(Info.Disks[J].IsParentDrive, Want.Disks[J].Parent);
                EXPECT_EQ(Info.Disks[J].DriveNumber, Want.Disks[J].Drive);
            }
        }
    }
}

TEST_F(BtrfsTest, ChunkDescriptionsFollowTheDriveList)
{
    // The plan must follow changes made after a chunk was first described. The test plans the same
    // read again and again, each time after changing the drive list or the chunk, so a description
    // kept from an earlier call would show.
    const int32_t A = AddMember(1);
    const int64_t M = 1048576;
    TDriveInfo Reading = Drives->List[static_cast<size_t>(A)];
    Reading.BtrfsInfo.Chunks = {MakeChunk(M, 8 * M, rt1, {1, 2})};
    TBtrfs::TReadBlocks Plan = TBtrfsTestView::Plan(&Reading, M, 4096);
    ASSERT_EQ(Plan.size(), 1u);
    EXPECT_EQ(Plan[0].RaidInfo.Disks[1].DriveNumber, -1) << "device 2 is not there yet";
    const int32_t B = AddMember(2);
    Plan = TBtrfsTestView::Plan(&Reading, M, 4096);
    EXPECT_EQ(Plan[0].RaidInfo.Disks[1].DriveNumber, B) << "a member that arrives is used";
    // The device id is still 2, but the UUID no longer agrees with the chunk's stripe, and both
    // have to match before a drive is read as a member.
    Drives->List[static_cast<size_t>(B)].BtrfsInfo.DevItem.UUID = MakeUUID(7);
    Plan = TBtrfsTestView::Plan(&Reading, M, 4096);
    EXPECT_EQ(Plan[0].RaidInfo.Disks[1].DriveNumber, -1) << "a drive that no longer matches is not read";
    // Now the chunk itself names the new UUID. Nothing in the drive list changed since the last
    // plan, so this step fails if only changes of the list lead to a new description.
    Reading.BtrfsInfo.Chunks[0].Items[1].DeviceUUID = MakeUUID(7);
    Plan = TBtrfsTestView::Plan(&Reading, M, 4096);
    EXPECT_EQ(Plan[0].RaidInfo.Disks[1].DriveNumber, B) << "a changed chunk is described anew";
}

TEST_F(BtrfsTest, ReadLogicalThroughOneChunk)
{
    TTempDir Temp;
    const int32_t Number = Drives->Mount(MakePatternFile(Temp.Path(), 12).string(), false);
    ASSERT_GE(Number, 0);
    const PDriveInfo Drive = DriveOf(Number);
    // The pattern file holds no file system, so the fields a read needs are set by hand: the
    // sector size, and the device id and UUID by which the chunk's stripes are recognised as this
    // drive.
    Drive->FileSystem = fsBtrfs;
    Drive->BtrfsInfo.SectorSize = 4096;
    Drive->BtrfsInfo.DevItem.ID = 1;
    Drive->BtrfsInfo.DevItem.UUID = MakeUUID(1);
    const int64_t M = 1048576;
    // Logical 1 MiB .. 9 MiB is device 2 MiB ..; logical 9 MiB .. 10 MiB is a DUP chunk at 10 MiB.
    TBtrfsChunk Single = MakeChunk(M, 8 * M, rtJbod, {1});
    // With the chunk starting at logical 1 MiB, device offset = logical address + 1 MiB throughout
    // this chunk.
    Single.Items[0].Offset = 2 * M;
    TBtrfsChunk Dup = MakeChunk(9 * M, M, rt1, {1, 1});
    // The two copies of a DUP chunk lie on the same device. The pattern makes them hold different
    // words, so the expected value 10 MiB shows that the first copy was read.
    Dup.Items[0].Offset = 10 * M;
    Dup.Items[1].Offset = 11 * M;
    Drive->BtrfsInfo.Chunks = {Single, Dup};
    auto Word = [](const TBytes& ABuffer, size_t AIndex) {
        // memcpy instead of a cast, since the buffer is an array of bytes and a cast would break
        // the aliasing rules.
        uint64_t Value = 0;
        std::memcpy(&Value, ABuffer.data() + AIndex * 8, 8);
        return Value;
    };
    struct TCase
    {
        const char* Name;
        int64_t Address;
        int64_t Count;
        // Shifts the start on the device: with -1,000 the first 1,000 bytes come from in front of
        // the address. Count includes them, which is why that row asks for 8,192 + 1,000 bytes.
        int64_t Extra;
        int64_t Delivered;
        std::vector<std::pair<size_t, uint64_t>> Words; // (word index, device offset it holds)
    };
    // Traces: 1,049,600 lies 1,024 into the chunk, so word 0 holds 2 MiB + 1,024 and word 63 lies
    // 504 bytes further. In the row crossing the chunks, 4,096 bytes end the first one, so word
    // 512 is the first of the DUP chunk. With 1,000 leading bytes, word 125 is where the range
    // proper begins.
    const TCase Cases[] = {
        {"an unaligned start", 1049600, 512, 0, 512, {{0, 2 * M + 1024}, {63, 2 * M + 1024 + 504}}},
        {"whole sectors", M + 8192, 8192, 0, 8192, {{0, 2 * M + 8192}, {1023, 2 * M + 16384 - 8}}},
        {"across into the DUP chunk", 9 * M - 4096, 8192, 0, 8192, {{0, 2 * M + 8 * M - 4096}, {512, 10 * M}}},
        {"leading bytes before the range",
         M + 8192,
         8192 + 1000,
         -1000,
         9192,
         {{0, 2 * M + 8192 - 1000}, {125, 2 * M + 8192}}},
        {"before the first chunk the drive's own bytes", 4096, 16, 0, 16, {{0, 4096}, {1, 4104}}},
        {"past the map", 10 * M, 4096, 0, 0, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The filler 0xEE can't be mistaken for the pattern, so words that the read reported but
        // did not write would be seen.
        TBytes Buffer(static_cast<size_t>(Case.Count), 0xEE);
        EXPECT_EQ(Btrfs->ReadLogical(Drive, Case.Address, Case.Count, Buffer.data(), Case.Extra), Case.Delivered);
        for (const auto& [Index, Value] : Case.Words)
            EXPECT_EQ(Word(Buffer, Index), Value) << "word " << Index;
    }
}

TEST_F(BtrfsTest, FlagMetadataChunkFindsTheChunkThatHoldsTheNode)
{
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    const int64_t M = 1048576;
    Drive.BtrfsInfo.Chunks = {MakeChunk(M, M, rtJbod, {1}), MakeChunk(2 * M, M, rtJbod, {1}),
                              MakeChunk(5 * M, M, rtJbod, {1})};
    // 2 MiB is the end of the first chunk and the start of the second. Only the second may be
    // flagged, as a chunk's end is exclusive. 4 MiB lies in the gap before the third and flags
    // nothing.
    Btrfs->FlagMetadataChunk(&Drive, 2 * M);
    Btrfs->FlagMetadataChunk(&Drive, 4 * M);
    EXPECT_FALSE(Drive.BtrfsInfo.Chunks[0].HasMetadata);
    EXPECT_TRUE(Drive.BtrfsInfo.Chunks[1].HasMetadata);
    EXPECT_FALSE(Drive.BtrfsInfo.Chunks[2].HasMetadata);
}

// Writes nodes into a sparse image at their addresses (the drive has no chunk map, so logical
// addresses are byte offsets) and mounts it as a drive with the test volume's sizes.
PDriveInfo MountNodes(const TTempDir& ATemp, const std::vector<std::pair<int64_t, TBytes>>& ANodes,
                      uint32_t ANodeSize = 4096)
{
    // Opened twice: first to create the file and give it 16 MiB by writing its last byte, then for
    // reading and writing, because opening for output alone would empty it again. Node addresses
    // have to stay below 16 MiB.
    const fs::path Path = ATemp.Path() / "nodes.img";
    {
        std::ofstream Out(Path, std::ios::binary);
        Out.seekp(16 * 1048576 - 1);
        Out.put(0);
    }
    std::fstream Out(Path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [Address, Node] : ANodes) {
        Out.seekp(Address);
        Out.write(reinterpret_cast<const char*>(Node.data()), static_cast<std::streamsize>(Node.size()));
    }
    Out.close();
    const int32_t Number = Drives->Mount(Path.string(), false);
    // The caller checks for null, directly or through NumberOf, which turns it into -1.
    if (Number < 0)
        return nullptr;
    const PDriveInfo Drive = DriveOf(Number);
    // The image has no superblock, so nothing is recognised on mounting and the fields needed by
    // the tree walk are filled in here.
    Drive->FileSystem = fsBtrfs;
    Drive->BtrfsInfo.UUID = cFSID;
    Drive->BtrfsInfo.SectorSize = 4096;
    Drive->BtrfsInfo.NodeSize = ANodeSize;
    return Drive;
}

TEST_F(BtrfsTest, ChunkTreeWalkReadsEachNodeOnce)
{
    const TUUID U = MakeUUID(1);
    // Nodes of 64 KiB, because 1,000 pointers of 33 bytes and the header take 33,101 bytes and fit
    // in no smaller power of two.
    const uint32_t N = 65536;
    const int64_t K = N;
    auto ChunkLeaf = [&](int64_t AAddress) {
        // The chunk starts at 16 MiB, behind all nodes. Once it is in the map, the nodes lie
        // before the first chunk and are still read from the drive's own bytes; a lower start
        // would change where the next node is looked for.
        return MakeLeaf(N, AAddress, 3, {{256, 228, 16 * 1048576, MakeChunkItem(1048576, 0x1, {{1, 0, U}})}});
    };
    struct TCase
    {
        const char* Name;
        std::vector<std::pair<int64_t, TBytes>> Nodes;
        size_t Chunks;
        // Counts nodes read, also those thrown away afterwards: a root above level 7 costs one
        // read, and a child of the wrong level is read before its level can be seen.
        int32_t Reads; // node reads of the walk
    };
    // Eight levels, each node naming the next 1,000 times: 1,000^7 reads without a visited set.
    std::vector<std::pair<int64_t, TBytes>> Deep;
    for (int Level = 7; Level >= 1; --Level) {
        // Level 7 lies at 64 KiB and level 1 at 448 KiB, each naming the address 64 KiB further
        // on. The leaf closes the chain at 512 KiB.
        const int64_t Address = (8 - Level) * K;
        Deep.push_back({Address, MakeInternal(N, Address, 3, static_cast<uint8_t>(Level),
                                              std::vector<uint64_t>(1000, Address + K))});
    }
    Deep.push_back({8 * K, ChunkLeaf(8 * K)});
    const TCase Cases[] = {
        {"eight levels naming their child 1,000 times", Deep, 1, 8},
        {"one child named 1,000 times",
         {{K, MakeInternal(N, K, 3, 1, std::vector<uint64_t>(1000, 2 * K))}, {2 * K, ChunkLeaf(2 * K)}},
         1,
         2},
        {"a node naming itself", {{K, MakeInternal(N, K, 3, 1, {K, K, 2 * K})}, {2 * K, ChunkLeaf(2 * K)}}, 1, 2},
        {"a level above 7", {{K, MakeInternal(N, K, 3, 8, {2 * K})}, {2 * K, ChunkLeaf(2 * K)}}, 0, 1},
        {"a child whose level is not one below",
         {{K, MakeInternal(N, K, 3, 2, {2 * K})}, {2 * K, ChunkLeaf(2 * K)}},
         0,
         2},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FreeEngine();
        CreateEngine();
        TTempDir Temp;
        const PDriveInfo Drive = MountNodes(Temp, Case.Nodes, N);
        ASSERT_NE(Drive, nullptr);
        TReadCounter Counter;
        Counter.Install();
        // The first node of a row is the root of its tree, so the order of the rows' nodes
        // matters.
        Btrfs->ReadChunkTree(Drive, Case.Nodes.front().first, -1);
        // Set also in the rows where no chunk was found. The flag says that the tree was walked,
        // not that it had any contents.
        EXPECT_TRUE(Drive->BtrfsInfo.ChunksFilled);
        EXPECT_EQ(Drive->BtrfsInfo.Chunks.size(), Case.Chunks);
        int32_t Reads = 0;
        for (const auto& [Key, Count] : Counter.Reads) {
            EXPECT_EQ(Count, 1) << "offset " << Key.second;
            Reads += Count;
        }
        EXPECT_EQ(Reads, Case.Reads);
    }
}

// Every node address that dump-tree prints reads back with that address at +48 and the fsid at +32.
void ExpectNodesReadBack(const fs::path& AImage, const std::vector<int32_t>& AWithheld)
{
    // Reads each node through the chunk map and lets the node confirm its own address. With
    // members withheld, the same nodes have to come out of the remaining copies or parity. An
    // ASSERT in here ends only this helper; the caller goes on with the next set of members.
    SCOPED_TRACE(Describe(AWithheld));
    FreeEngine();
    CreateEngine();
    ContinueAnalyse = true;
    const std::vector<int32_t> Numbers = MountSet(AImage, AWithheld);
    ASSERT_FALSE(Numbers.empty());
    for (const int32_t Number : Numbers)
        ASSERT_GE(Number, 0);
    const PDriveInfo Drive = DriveOf(Numbers.front());
    ASSERT_EQ(Drive->FileSystem, fsBtrfs);
    // A node can lie in a chunk that the superblock's system array doesn't list, so the whole
    // chunk tree has to be read before the addresses are tried.
    Btrfs->ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
    const std::vector<int64_t> Addresses = ParseNodeAddresses(ReadText(AImage.string() + ".tree"));
    ASSERT_FALSE(Addresses.empty());
    TBytes Node(Drive->BtrfsInfo.NodeSize);
    int32_t Good = 0;
    for (const int64_t Address : Addresses) {
        // Clears the node read before, so a read that delivers nothing can't pass with old bytes.
        std::fill(Node.begin(), Node.end(), uint8_t(0));
        EXPECT_EQ(Btrfs->ReadLogical(Drive, Address, static_cast<int64_t>(Node.size()), Node.data()),
                  static_cast<int64_t>(Node.size()));
        TBtrfs::TNodeHeader Header;
        ASSERT_TRUE(TBtrfs::ParseHeader(Node, 0, Header));
        // The address in the header proves that the right node was read, and the UUID that it
        // belongs to this volume. Both are needed, since a wrong stripe may hold another valid
        // node.
        if (Header.LogicalAddress == Address && Header.FSUUID == Drive->BtrfsInfo.UUID)
            ++Good;
        else
            ADD_FAILURE() << "node " << Address << " reads as " << Header.LogicalAddress;
    }
    EXPECT_EQ(Good, static_cast<int32_t>(Addresses.size()));
}

TEST_F(BtrfsTest, ChunkMapEqualsDumpTreeOnEveryProfile)
{
    std::string Skipped;
    for (const TSetCase& Case : cSetCases) {
        SCOPED_TRACE(Case.Profile);
        const TFixtureImage Fixture = FindFixtureImage(std::string("btrfs-mkfs-") + Case.Profile);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        FreeEngine();
        CreateEngine();
        const std::vector<int32_t> Numbers = MountAll(SetMembers(Fixture.Image));
        // The first member's drive is the one read; the others only have to be mounted so that its
        // chunks can find them.
        ASSERT_GE(Numbers.front(), 0);
        const PDriveInfo Drive = DriveOf(Numbers.front());
        Btrfs->ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
        EXPECT_TRUE(Drive->BtrfsInfo.ChunksFilled);
        const std::vector<TOracleChunk> Oracle = ParseDumpChunks(ReadText(Fixture.Image.string() + ".chunk"));
        const std::vector<TBtrfsChunk>& Chunks = Drive->BtrfsInfo.Chunks;
        // Both lists are ordered by logical address: the map is kept sorted, and dump-tree prints
        // in key order. Equal sizes are required first, as the loop pairs them by index.
        ASSERT_EQ(Chunks.size(), Oracle.size());
        for (size_t I = 0; I < Chunks.size(); ++I) {
            SCOPED_TRACE(Oracle[I].Logical);
            EXPECT_EQ(Chunks[I].AddressVirtual, Oracle[I].Logical);
            EXPECT_EQ(Chunks[I].Size, Oracle[I].Length);
            EXPECT_EQ(Chunks[I].BlockSize, Oracle[I].StripeLength);
            EXPECT_EQ(Chunks[I].MinimalIO, Oracle[I].SectorSize);
            EXPECT_EQ(Chunks[I].RaidType, ProfileRaidType(Oracle[I].Profile)) << Oracle[I].Profile;
            // Sub-stripes are the group size for RAID10 alone; for the other profiles all stripes
            // form one group.
            EXPECT_EQ(Chunks[I].DisksInGroup, Chunks[I].RaidType == rt10 ? Oracle[I].SubStripes : Oracle[I].Stripes);
            ASSERT_EQ(Chunks[I].Items.size(), Oracle[I].StripeList.size());
            for (size_t J = 0; J < Chunks[I].Items.size(); ++J) {
                EXPECT_EQ(Chunks[I].Items[J].DeviceID, static_cast<int64_t>(Oracle[I].StripeList[J].DevID));
                EXPECT_EQ(Chunks[I].Items[J].Offset, static_cast<int64_t>(Oracle[I].StripeList[J].Offset));
                EXPECT_EQ(Chunks[I].Items[J].DeviceUUID, Oracle[I].StripeList[J].UUID);
            }
        }
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

TEST_F(BtrfsTest, NodesReadBackOnEveryProfileAlsoWithMembersWithheld)
{
    std::string Skipped;
    for (const TSetCase& Case : cSetCases) {
        SCOPED_TRACE(Case.Profile);
        const TFixtureImage Fixture = FindFixtureImage(std::string("btrfs-mkfs-") + Case.Profile);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        // The complete set first. If this fails as well, the trouble lies in the mapping and not
        // in the rebuilding from copies or parity.
        ExpectNodesReadBack(Fixture.Image, {});
        for (const std::vector<int32_t>& Withheld : Case.Withheld)
            ExpectNodesReadBack(Fixture.Image, Withheld);
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

TEST_F(BtrfsTest, HasRaidInfoDescribesTheMembers)
{
    struct TCase
    {
        const char* Fixture;
        std::vector<int32_t> Withheld;
        bool Result;
        size_t Disks;
    };
    // A single volume still gets a list with one disk, though the answer is false. A withheld
    // member stays in the list as an empty place, so raid5 with device 3 left out still shows
    // three disks.
    const TCase Cases[] = {
        {"btrfs-mkfs-single", {}, false, 1},
        {"btrfs-mkfs-dup", {}, true, 2},
        {"btrfs-mkfs-raid1", {}, true, 2},
        {"btrfs-mkfs-raid5", {3}, true, 3},
    };
    std::string Skipped;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Fixture);
        const TFixtureImage Fixture = FindFixtureImage(Case.Fixture);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        FreeEngine();
        CreateEngine();
        const std::vector<int32_t> Numbers = MountSet(Fixture.Image, Case.Withheld);
        const PDriveInfo Drive = DriveOf(Numbers.front());
        // Starts as true so that the call has to clear it: a member list derived from chunks is
        // not for the user to edit.
        bool CanEdit = true;
        EXPECT_EQ(Drives->HasRaidInfo(Drive, CanEdit), Case.Result);
        EXPECT_FALSE(CanEdit);
        // The test never reads the chunk tree itself, so HasRaidInfo must have done it to know the
        // members.
        EXPECT_TRUE(Drive->BtrfsInfo.ChunksFilled);
        const TRaidDisks& Disks = Drive->RaidInfo.Disks;
        ASSERT_EQ(Disks.size(), Case.Disks);
        EXPECT_EQ(Drive->DefaultRaidInfo.Disks.size(), Disks.size());
        if (std::string(Case.Fixture) == "btrfs-mkfs-dup") {
            // Both copies lie on the drive itself, hence two entries that are marked as the
            // parent, carry no drive number and state no size.
            for (const TRaidDisk& Disk : Disks) {
                EXPECT_TRUE(Disk.IsParentDrive);
                EXPECT_EQ(Disk.DriveNumber, -1);
                EXPECT_EQ(Disk.Size, 0);
            }
        }
        if (std::string(Case.Fixture) == "btrfs-mkfs-raid1") {
            // Which of the two stripes belongs to the drive being read depends on the image, so
            // the entries are told apart by their flag and not by their position.
            const TRaidDisk& Itself = Disks[0].IsParentDrive ? Disks[0] : Disks[1];
            const TRaidDisk& Other = Disks[0].IsParentDrive ? Disks[1] : Disks[0];
            EXPECT_TRUE(Itself.IsParentDrive);
            EXPECT_EQ(Itself.Size, 0);
            EXPECT_EQ(Other.DriveNumber, Numbers[1]);
            EXPECT_EQ(Other.Size, DriveOf(Numbers[1])->SectorsCount * 512);
        }
        if (std::string(Case.Fixture) == "btrfs-mkfs-raid5") {
            // A place without a drive: not the drive itself, and no number. The members that are
            // mounted have one of the two.
            const size_t Missing =
                static_cast<size_t>(std::count_if(Disks.begin(), Disks.end(), [](const TRaidDisk& D) {
                    return !D.IsParentDrive && D.DriveNumber == -1;
                }));
            EXPECT_EQ(Missing, 1u) << "the member not mounted";
            EXPECT_EQ(Drive->RaidInfo.RaidType, rt5);
        }
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

// ---------------------------------------------------------------------------------------------
// Volumes written by the kernel
// ---------------------------------------------------------------------------------------------

struct TLabelExtent
{
    // FileOffset is the place in the file, DiskByte the logical address of the extent, Inner the
    // distance into that extent and Length the bytes used. The data therefore starts at DiskByte +
    // Inner.
    int64_t FileOffset, DiskByte, Inner, Length;
};

std::vector<TLabelExtent> ReadLabelExtents(const fs::path& AImage)
{
    std::vector<TLabelExtent> Result;
    std::ifstream In(AImage.string() + ".label");
    TLabelExtent Extent{};
    // Four numbers for each extent, separated by blanks or line ends. Reading stops at the first
    // thing that is no number, and an absent file gives an empty list, which the caller refuses.
    while (In >> Extent.FileOffset >> Extent.DiskByte >> Extent.Inner >> Extent.Length)
        Result.push_back(Extent);
    return Result;
}

// Reads label.bin block by block at its extent addresses, in requests of ARequest bytes.
void ExpectLabelBlocks(PDriveInfo ADrive, const std::vector<TLabelExtent>& AExtents, int64_t ARequest)
{
    // Block k of label.bin holds the number k in all its 512 words, so each block tells which one
    // it is. ARequest has to be a multiple of 4,096, because the check below steps through whole
    // blocks of each request.
    SCOPED_TRACE("requests of " + std::to_string(ARequest));
    int64_t Wrong = 0;
    int64_t Blocks = 0;
    TBytes Buffer(static_cast<size_t>(ARequest));
    for (const TLabelExtent& Extent : AExtents) {
        for (int64_t Done = 0; Done < Extent.Length; Done += ARequest) {
            const int64_t Count = std::min(ARequest, Extent.Length - Done);
            ASSERT_EQ(Btrfs->ReadLogical(ADrive, Extent.DiskByte + Extent.Inner + Done, Count, Buffer.data()), Count);
            for (int64_t At = 0; At < Count; At += 4096) {
                // The block number follows from the place in the file: an extent at 1 MiB, read
                // 8,192 bytes in, has to hold (1048576 + 8192) / 4096 = 258.
                const uint64_t K = static_cast<uint64_t>((Extent.FileOffset + Done + At) / 4096);
                for (int64_t Word = 0; Word < 4096; Word += 8) {
                    uint64_t Value = 0;
                    std::memcpy(&Value, Buffer.data() + At + Word, 8);
                    if (Value != K) {
                        ++Wrong;
                        // One wrong word is enough, so a bad block counts once and the total can
                        // be read as a number of blocks.
                        break;
                    }
                }
                ++Blocks;
            }
        }
    }
    // 8 MiB in blocks of 4 KiB. Checking the number as well catches an extent list that leaves out
    // part of the file, which would otherwise yield no wrong block.
    EXPECT_EQ(Blocks, 2048);
    EXPECT_EQ(Wrong, 0);
}

TEST_F(BtrfsTest, LabelBlocksReadBackOnEveryProfile)
{
    std::string Skipped;
    for (const TSetCase& Case : cSetCases) {
        SCOPED_TRACE(Case.Profile);
        const TFixtureImage Fixture = FindFixtureImage(std::string("btrfs-mount-") + Case.Profile);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        const std::vector<TLabelExtent> Extents = ReadLabelExtents(Fixture.Image);
        ASSERT_FALSE(Extents.empty());
        // The first run withholds nothing. For raid1c3 the pairs of the table are not used; one
        // chosen member is left out instead.
        std::vector<std::vector<int32_t>> Runs = {{}};
        for (const std::vector<int32_t>& Withheld : Case.Withheld)
            if (std::string(Case.Profile) != "raid1c3")
                Runs.push_back(Withheld);
        if (std::string(Case.Profile) == "raid1c3") {
            // The member that holds stripe 0 of label.bin's chunk.
            std::ifstream Map(Fixture.Image.string() + ".map");
            int64_t Logical = 0, Device = 0, Physical = 0;
            // A line of the map file holds a logical address, the device id and the byte offset on
            // that device. Leaving out the device of the first line forces the reads of its chunk
            // onto another copy.
            ASSERT_TRUE(Map >> Logical >> Device >> Physical);
            Runs.push_back({static_cast<int32_t>(Device)});
        }
        for (const std::vector<int32_t>& Withheld : Runs) {
            SCOPED_TRACE(Describe(Withheld));
            FreeEngine();
            CreateEngine();
            const std::vector<int32_t> Numbers = MountSet(Fixture.Image, Withheld);
            const PDriveInfo Drive = DriveOf(Numbers.front());
            ASSERT_EQ(Drive->FileSystem, fsBtrfs);
            Btrfs->ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
            // Small requests test the mapping block by block. Requests of 1 MiB run over many
            // stripes of 64 KiB, so the pieces also have to be put together in the right order.
            ExpectLabelBlocks(Drive, Extents, 4096);
            ExpectLabelBlocks(Drive, Extents, 1048576);
        }
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

TEST_F(BtrfsTest, ReadPlanAgreesWithBtrfsMapLogical)
{
    std::string Skipped;
    for (const TSetCase& Case : cSetCases) {
        SCOPED_TRACE(Case.Profile);
        const TFixtureImage Fixture = FindFixtureImage(std::string("btrfs-mount-") + Case.Profile);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        FreeEngine();
        CreateEngine();
        const std::vector<int32_t> Numbers = MountAll(SetMembers(Fixture.Image));
        const PDriveInfo Drive = DriveOf(Numbers.front());
        Btrfs->ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
        // Compares where the reader would look with where btrfs-map-logical found the address. No
        // data is read here, so a mapping to a copy holding the same bytes in the wrong place
        // would still be noticed.
        std::ifstream Map(Fixture.Image.string() + ".map");
        int64_t Logical = 0, Device = 0, Physical = 0;
        int32_t Checked = 0;
        while (Map >> Logical >> Device >> Physical) {
            SCOPED_TRACE(Logical);
            const TBtrfs::TReadBlocks Plan = TBtrfsTestView::Plan(Drive, Logical, 4096);
            // 4,096 bytes at an address from the map lie within one chunk, so more than one piece
            // would mean a wrong split.
            ASSERT_EQ(Plan.size(), 1u);
            ASSERT_TRUE(Plan[0].IsRaid);
            const TRaidInfo& Info = Plan[0].RaidInfo;
            const TRaid::TRaidReadBlocks Blocks =
                Raid->GetReadBlocks(Info, Plan[0].StartingByte / 4096, 1, Info.BytesPerSector);
            ASSERT_EQ(Blocks.size(), 1u);
            const TRaid::TRaidReadBlock& Block = Blocks[0];
            // A piece on the drive being read carries the parent flag and no number, so it is
            // translated to the first mounted member.
            const int32_t MemberDrive = Block.IsParentDrive ? Numbers.front() : Block.DriveNumber;
            ASSERT_GE(MemberDrive, 0);
            EXPECT_EQ(DriveOf(MemberDrive)->BtrfsInfo.DevItem.ID, Device);
            // The stripe's offset on the device, plus the sector within the stripe's run, plus
            // what the division cut off, must equal the physical byte address.
            EXPECT_EQ(Block.Offset + Block.StartingSector * 4096 + Plan[0].StartingByte % 4096, Physical);
            ++Checked;
        }
        // The map file of each image is expected to hold 20 addresses. The count also catches a
        // lacking or cut file, with which the loop would end early and find nothing wrong.
        EXPECT_EQ(Checked, 20);
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

// ---------------------------------------------------------------------------------------------
// The tree walk
// ---------------------------------------------------------------------------------------------

// The walk's records of one tree against dump-tree's inodes of that tree.
void ExpectSameRecords(const TBtrfs::TCollections& ACollections, int64_t ATree,
                       const std::map<int64_t, TOracleInode>& AOracle)
{
    // Keyed by object id, which the walk leaves in FirstCluster until the ids of the found file
    // list are given out. Records of other trees are left out, because the same object id occurs
    // in several trees.
    std::map<int64_t, const TBtrfs::TDirFile*> Ours;
    for (const TBtrfs::TDirFile& DirFile : ACollections.DirFiles)
        if (DirFile.SubVolumeID == ATree) {
            EXPECT_EQ(Ours.count(DirFile.AFile.FileInfo.FirstCluster), 0u) << DirFile.AFile.FileInfo.FirstCluster;
            Ours[DirFile.AFile.FileInfo.FirstCluster] = &DirFile;
        }
    // Compared in size first, so after each of the oracle's inodes has been found no additional
    // record can remain.
    ASSERT_EQ(Ours.size(), AOracle.size());
    for (const auto& [Object, Inode] : AOracle) {
        SCOPED_TRACE(Inode.Name);
        ASSERT_EQ(Ours.count(Object), 1u);
        const TFile& File = Ours[Object]->AFile;
        EXPECT_EQ(File.FileInfo.strName, Inode.Name);
        EXPECT_EQ(File.ParentCluster, Inode.Parent);
        EXPECT_EQ(File.FileInfo.aSize, Inode.Size);
        // 0170000 masks the file type out of the mode and 0040000 is a directory; the lower bits
        // are permissions.
        EXPECT_EQ(File.FileInfo.blnFolder, (Inode.Mode & 0170000) == 0040000);
        EXPECT_FALSE(File.FileInfo.blnDeleted);
        const TTimeStamp& T = File.FileInfo.TimeStamp;
        // The reader keeps times as floating-point dates, so a conversion back to seconds may miss
        // by a fraction. Half a second allows for that and still tells two seconds apart.
        EXPECT_NEAR(DateTimeToUnixTime(T.dtAccessed), Inode.Times[0], 0.5);
        EXPECT_NEAR(DateTimeToUnixTime(T.dtMetadataModified), Inode.Times[1], 0.5);
        EXPECT_NEAR(DateTimeToUnixTime(T.dtModified), Inode.Times[2], 0.5);
        EXPECT_NEAR(DateTimeToUnixTime(T.dtCreated), Inode.Times[3], 0.5);
    }
}

TEST_F(BtrfsTest, RootdirWalkCollectsEveryInodeOnce)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    int64_t DirItems = 0;
    const auto Oracle = ParseDumpInodes(ReadText(Image.string() + ".fs"), DirItems);
    // One more than the entries: the root directory is an inode too, but no entry of a directory
    // names it. That is why the number of directory items is one smaller.
    ASSERT_EQ(Oracle.size(), cRootdirEntries + 1);
    ASSERT_EQ(DirItems, static_cast<int64_t>(cRootdirEntries));
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    const PDriveInfo Drive = DriveOf(Number);
    Btrfs->ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
    TReadCounter Counter;
    // Installed after the chunk tree has been read, so only the reads of the tree walk are
    // counted.
    Counter.Install();
    TBtrfs::TCollections Collections;
    TBtrfsTestView::ReadTree(Drive, Drive->BtrfsInfo.Root, Collections);
    ExpectSameRecords(Collections, 5, Oracle);
    EXPECT_EQ(Collections.DirFiles.size(), cRootdirEntries + 3)
        << "besides tree 5: the root tree's 6 and the relocation tree's 256";
    bool RootTreeDir = false;
    bool RelocationRoot = false;
    for (const TBtrfs::TDirFile& DirFile : Collections.DirFiles) {
        RootTreeDir |= DirFile.SubVolumeID == 1 && DirFile.AFile.FileInfo.FirstCluster == 6;
        RelocationRoot |= DirFile.SubVolumeID == -9 && DirFile.AFile.FileInfo.FirstCluster == 256;
    }
    EXPECT_TRUE(RootTreeDir);
    EXPECT_TRUE(RelocationRoot);
    // Equal to the number of names in the tree, so an entry found through both its DIR_ITEM and
    // its DIR_INDEX must not be collected twice.
    EXPECT_EQ(Collections.DirItems.size(), cRootdirEntries);
    size_t Links = 0;
    for (const TBtrfs::TDirItem& Item : Collections.DirItems) {
        ASSERT_EQ(Oracle.count(Item.ObjectID), 1u) << Item.Name;
        EXPECT_EQ(Oracle.at(Item.ObjectID).Name, Item.Name);
        EXPECT_EQ(Oracle.at(Item.ObjectID).Parent, Item.ParentID);
        const uint32_t Type = Oracle.at(Item.ObjectID).Mode & 0170000;
        // The reader takes the type from the directory entry and the oracle from the inode's mode:
        // 0040000 is a folder and 0120000 a symbolic link. The image has no other special files,
        // so the rest are regular.
        EXPECT_EQ(Item.FileType, Type == 0040000   ? TBtrfs::ftDirectory
                                 : Type == 0120000 ? TBtrfs::ftSymbolicLink
                                                   : TBtrfs::ftRegularFile);
        Links += Type == 0120000 ? 1 : 0;
    }
    EXPECT_EQ(Links, 4u);
    // Each node once: every piece of the device read once, as many as the nodes visited.
    int32_t NodeReads = 0;
    for (const auto& [Key, Count] : Counter.Reads) {
        EXPECT_EQ(Count, 1) << "offset " << Key.second;
        NodeReads += Count;
    }
    // Ties the two counts together: a node noted as analysed without a read, or read without being
    // noted, would make them differ.
    EXPECT_EQ(NodeReads, static_cast<int32_t>(TBtrfsTestView::AnalysedNodes()));
    // Files with data name the leaves of their extent items.
    for (const TBtrfs::TDirFile& DirFile : Collections.DirFiles) {
        // big.bin is too large to be stored inline, so its data is described by extent items, and
        // the leaves holding them have to be remembered for reading the file later.
        if (DirFile.SubVolumeID == 5 && DirFile.AFile.FileInfo.strName == "big.bin") {
            EXPECT_FALSE(DirFile.AFile.FileInfo.FirstClusters.empty());
        }
    }
}

TEST_F(BtrfsTest, AnalysisWalksTheVolumeAndListsItsFiles)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    std::vector<double> Progress;
    // Records each reported position. The tests fix the two ends, 0.0 first and 1.0 last, and
    // leave the steps between them open.
    OnAnalyseProgressChanged = [&Progress](double APosition) { Progress.push_back(APosition); };
    Btrfs->AnalyseSystem(Number);
    const PDriveInfo Drive = DriveOf(Number);
    EXPECT_EQ(Drive->Analysed, aiFull);
    EXPECT_TRUE(Drive->BtrfsInfo.ChunksFilled);
    size_t Live = 0;
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->List[I].FileInfo.aDriveNumber == Number && !Files->List[I].FileInfo.blnDeleted)
            ++Live;
    EXPECT_EQ(Live, cRootdirEntries) << "the source tree without its root";
    ASSERT_FALSE(Progress.empty());
    EXPECT_EQ(Progress.front(), 0.0);
    EXPECT_EQ(Progress.back(), 1.0);
    // One flagged chunk is enough. The flag marks where nodes were read, and the scan for lost
    // leaves has to know which chunks hold metadata.
    bool Flagged = false;
    for (const TBtrfsChunk& Chunk : Drive->BtrfsInfo.Chunks)
        Flagged |= Chunk.HasMetadata;
    EXPECT_TRUE(Flagged) << "the chunks whose nodes were read";
}

TEST_F(BtrfsTest, Raid1WalkIsTheSameWithEitherMemberWithheld)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-mount-raid1");
    int64_t DirItems = 0;
    const auto Oracle = ParseDumpInodes(ReadText(Image.string() + ".fs"), DirItems);
    ASSERT_EQ(Oracle.size(), 208u) << "the source tree and label.bin";
    // The complete set, then each member alone. Every run has to give the same records, so a node
    // must never depend on which of the two copies is at hand.
    for (const std::vector<int32_t>& Withheld : {std::vector<int32_t>{}, {1}, {2}}) {
        SCOPED_TRACE(Describe(Withheld));
        FreeEngine();
        CreateEngine();
        ContinueAnalyse = true;
        const std::vector<int32_t> Numbers = MountSet(Image, Withheld);
        const PDriveInfo Drive = DriveOf(Numbers.front());
        ASSERT_EQ(Drive->FileSystem, fsBtrfs);
        Btrfs->ReadChunkTree(Drive, Drive->BtrfsInfo.Chunck, -1);
        TBtrfs::TCollections Collections;
        TBtrfsTestView::ReadTree(Drive, Drive->BtrfsInfo.Root, Collections);
        ExpectSameRecords(Collections, 5, Oracle);
        EXPECT_EQ(static_cast<int64_t>(Collections.DirItems.size()), DirItems);
    }
}

TEST_F(BtrfsTest, TreeWalkEdgeCases)
{
    // Small nodes at 4 KiB steps, mounted without a chunk map, so an address is also the byte
    // offset. The first node of each row is where the walk starts.
    const int64_t K = 4096;
    const uint32_t Dir = 040755;
    const uint32_t Reg = 0100644;
    struct TDirFileWant
    {
        // The wanted records are compared in order, as the walk meets the inodes. Name "" and
        // parent 0 mean that no usable reference followed the inode item.
        int64_t SubVolume;
        int64_t Object;
        std::string Name;
        int64_t Parent;
    };
    struct TCase
    {
        const char* Name;
        std::vector<std::pair<int64_t, TBytes>> Nodes;
        std::vector<TDirFileWant> DirFiles;
        size_t DirItems;
        size_t SubVolumes;
        size_t NodeReads;
    };
    // A file 257 named "a" in directory 256. Most rows reuse it, so a row that reaches this leaf
    // yields that record and one that refuses it yields none.
    const TBytes Leaf = MakeLeaf(4096, 2 * K, 5, {{257, 1, 0, InodeData(Reg, 10)}, {257, 12, 256, InodeRefData("a")}});
    // An inode item opens a record and a reference fills the one opened last if the object agrees:
    // a reference that comes first is lost, and an inode met again after another opens a second
    // record. Of the six directory entries three are kept: the link, the file and the folder. The
    // FIFO, the repeated file and the entry for object 0 are dropped. Root items are followed like
    // children, with the same guard against a second read.
    const TCase Cases[] = {
        {"an internal node naming the same child twice reads it once",
         {{K, MakeInternal(4096, K, 5, 1, {2 * K, 2 * K})}, {2 * K, Leaf}},
         {{5, 257, "a", 256}},
         0,
         0,
         2},
        {"a child whose level is not one below is skipped",
         {{K, MakeInternal(4096, K, 5, 2, {2 * K})}, {2 * K, Leaf}},
         {},
         0,
         0,
         2},
        {"a node above level 7 is refused", {{K, MakeInternal(4096, K, 5, 9, {2 * K})}, {2 * K, Leaf}}, {}, 0, 0, 1},
        {"an inode reference before its inode item is dropped",
         {{K, MakeLeaf(4096, K, 5, {{257, 12, 256, InodeRefData("a")}, {257, 1, 0, InodeData(Reg, 10)}})}},
         {{5, 257, "", 0}},
         0,
         0,
         1},
        {"two inode items of one inode fill one record",
         {{K,
           MakeLeaf(
               4096, K, 5,
               {{257, 1, 0, InodeData(Reg, 10)}, {257, 1, 0, InodeData(Reg, 20)}, {257, 12, 256, InodeRefData("a")}})}},
         {{5, 257, "a", 256}},
         0,
         0,
         1},
        {"the same inode after another gets a second record",
         {{K, MakeLeaf(4096, K, 5,
                       {{257, 1, 0, InodeData(Reg, 10)},
                        {258, 1, 0, InodeData(Dir, 0)},
                        {257, 1, 0, InodeData(Reg, 10)},
                        {257, 12, 256, InodeRefData("b")}})}},
         {{5, 257, "", 0}, {5, 258, "", 0}, {5, 257, "b", 256}},
         0,
         0,
         1},
        {"a link makes a record, FIFOs and devices make none",
         {{K, MakeLeaf(4096, K, 5,
                       {{257, 1, 0, InodeData(0120777, 4)},
                        {258, 1, 0, InodeData(010644, 0)},
                        {259, 1, 0, InodeData(020644, 0)},
                        {260, 1, 0, InodeData(060644, 0)},
                        {256, 84, 1, DirItemData(257, 7, "link")},
                        {256, 84, 2, DirItemData(258, 5, "fifo")},
                        {256, 84, 3, DirItemData(261, 1, "file")},
                        {256, 84, 4, DirItemData(262, 2, "dir")},
                        {256, 84, 5, DirItemData(261, 1, "file")},
                        {256, 84, 6, DirItemData(0, 1, "zero")}})}},
         {{5, 257, "", 0}},
         3,
         0,
         1},
        {"a subvolume named by both references is collected once",
         {{K, MakeLeaf(4096, K, 1,
                       {{5, 156, 257, RootRefData(256, "vol")},
                        {257, 144, 5, RootRefData(256, "vol")},
                        {5, 156, 258, RootRefData(256, "")}})}},
         {},
         0,
         1,
         1},
        {"a leaf whose root item names the leaf itself is read once",
         {{K,
           MakeLeaf(
               4096, K, 5,
               {{256, 132, 0, RootItemData(K)}, {257, 1, 0, InodeData(Reg, 10)}, {257, 12, 256, InodeRefData("a")}})}},
         {{5, 257, "a", 256}},
         0,
         0,
         1},
        {"two leaves whose root items name each other are read once each",
         {{K, MakeLeaf(4096, K, 1, {{5, 132, 0, RootItemData(2 * K)}})},
          {2 * K,
           MakeLeaf(
               4096, 2 * K, 5,
               {{256, 132, 0, RootItemData(K)}, {257, 1, 0, InodeData(Reg, 10)}, {257, 12, 256, InodeRefData("a")}})}},
         {{5, 257, "a", 256}},
         0,
         0,
         2},
        {"a root item leads into the tree it names",
         {{K, MakeLeaf(4096, K, 1, {{5, 132, 0, RootItemData(2 * K)}, {6, 132, 0, RootItemData(2 * K)}})},
          {2 * K, Leaf}},
         {{5, 257, "a", 256}},
         0,
         0,
         2},
        {"names and data too short are skipped",
         {{K, MakeLeaf(4096, K, 5,
                       {{257, 1, 0, TBytes(100, 0)}, {258, 1, 0, InodeData(Reg, 1)}, {258, 12, 256, TBytes(9, 1)}})}},
         {{5, 258, "", 0}},
         0,
         0,
         1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FreeEngine();
        CreateEngine();
        ContinueAnalyse = true;
        TTempDir Temp;
        const PDriveInfo Drive = MountNodes(Temp, Case.Nodes);
        ASSERT_NE(Drive, nullptr);
        TReadCounter Counter;
        Counter.Install();
        TBtrfs::TCollections Collections;
        TBtrfsTestView::ReadTree(Drive, Case.Nodes.front().first, Collections);
        // Asserted, since the loop below indexes the walk's records by the row's own count.
        ASSERT_EQ(Collections.DirFiles.size(), Case.DirFiles.size());
        for (size_t I = 0; I < Case.DirFiles.size(); ++I) {
            SCOPED_TRACE(I);
            const TBtrfs::TDirFile& Got = Collections.DirFiles[I];
            EXPECT_EQ(Got.SubVolumeID, Case.DirFiles[I].SubVolume);
            EXPECT_EQ(Got.AFile.FileInfo.FirstCluster, Case.DirFiles[I].Object);
            EXPECT_EQ(Got.AFile.FileInfo.strName, Case.DirFiles[I].Name);
            EXPECT_EQ(Got.AFile.ParentCluster, Case.DirFiles[I].Parent);
        }
        EXPECT_EQ(Collections.DirItems.size(), Case.DirItems);
        EXPECT_EQ(Collections.SubVolumes.size(), Case.SubVolumes);
        // Counts different offsets, and the loop after it demands one read of each. Together they
        // say that exactly the expected nodes were read, once each.
        EXPECT_EQ(Counter.Reads.size(), Case.NodeReads);
        for (const auto& [Place, Count] : Counter.Reads)
            EXPECT_EQ(Count, 1) << "offset " << Place.second;
    }
}

TEST_F(BtrfsTest, InodeAttributesAndTimes)
{
    const int64_t K = 4096;
    TBytes Inode = InodeData(0100444, 1234, 1709294400);
    // The inode's flags lie at 64. Bits 2 and 11 together are 4 + 2,048 = 2,052.
    Put(Inode, 64, (1u << 2) | (1u << 11), 8); // read-only and compressed
    TTempDir Temp;
    const PDriveInfo Drive =
        MountNodes(Temp, {{K, MakeLeaf(4096, K, 5, {{257, 1, 0, Inode}, {257, 12, 256, InodeRefData("f")}})}});
    ASSERT_NE(Drive, nullptr);
    TBtrfs::TCollections Collections;
    TBtrfsTestView::ReadTree(Drive, K, Collections);
    ASSERT_EQ(Collections.DirFiles.size(), 1u);
    const TFileInfo& Info = Collections.DirFiles[0].AFile.FileInfo;
    EXPECT_FALSE(Info.blnFolder);
    EXPECT_TRUE(Info.Atributes.blnReadOnly);
    EXPECT_TRUE(Info.Atributes.blnCompressed);
    EXPECT_EQ(Info.aSize, 1234);
    // The walk doesn't know the drive's number; it is filled in when the record goes into the file
    // list.
    EXPECT_EQ(Info.aDriveNumber, -1);
    // No extent item follows the inode here, so no leaf is noted for it.
    EXPECT_EQ(Info.FirstClusters.size(), 0u);
    // access +112, change +124, modification +136, creation +148
    EXPECT_NEAR(DateTimeToUnixTime(Info.TimeStamp.dtAccessed), 1709294400, 0.5);
    EXPECT_NEAR(DateTimeToUnixTime(Info.TimeStamp.dtMetadataModified), 1709294500, 0.5);
    EXPECT_NEAR(DateTimeToUnixTime(Info.TimeStamp.dtModified), 1709294600, 0.5);
    EXPECT_NEAR(DateTimeToUnixTime(Info.TimeStamp.dtCreated), 1709294700, 0.5);
}

TEST_F(BtrfsTest, NewIDsOfTheFoundFileList)
{
    // The rows build on each other: ids are given out in sequence, so 1, 2 and 3 are right only in
    // this order. A row with Create false may look an id up but must not use a new one.
    TDriveInfo Drive;
    Drives->ClearInfo(Drive);
    struct TCase
    {
        int64_t SubVolume;
        int64_t Object;
        bool Create;
        int64_t Result;
    };
    // Trees below 256 count as one and share number 255, so a pair made for tree 1 is found again
    // for tree 254. The top-level root directory becomes -8 and keeps that value instead of an
    // index. In subvolume 256 the same -8 is an ordinary object and gets index 3.
    const TCase Cases[] = {
        {5, TBtrfsTestView::MapRootDir(256), true, -8}, // the top-level root directory is the drive's root
        {255, -8, false, -8},                           // the same pair
        {257, 256, true, 1},                            // a subvolume's root directory: a fresh index
        {257, 256, true, 1},
        {257, 256, false, 1},
        {5, 300, false, -1},
        {1, 300, true, 2}, // the special trees share number 255
        {254, 300, false, 2},
        {256, -8, true, 3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.SubVolume) + "/" + std::to_string(Case.Object));
        EXPECT_EQ(TBtrfsTestView::GetNewID(&Drive, Case.SubVolume, Case.Object, Case.Create), Case.Result);
    }
    EXPECT_EQ(TBtrfsTestView::MapRootDir(257), 257);
    EXPECT_EQ(TBtrfsTestView::GetObjectID(&Drive, 1), 256);
    EXPECT_EQ(TBtrfsTestView::GetObjectID(&Drive, 2), 300);
    // Only three ids have been given out, so 4 leads to nothing. -8 is no index either, and
    // looking it up must not reach outside the list.
    EXPECT_EQ(TBtrfsTestView::GetObjectID(&Drive, 4), -1);
    EXPECT_EQ(TBtrfsTestView::GetObjectID(&Drive, -8), -1);
    // A new analysis gives the ids anew. The list and the lookup built on it have to be emptied
    // together, or an old pair would still be found with an index into a list that no longer holds
    // it.
    Btrfs->DoBeforeAnalyse(&Drive);
    EXPECT_TRUE(Drive.BtrfsInfo.IDs.empty());
    EXPECT_EQ(TBtrfsTestView::GetNewID(&Drive, 257, 256, false), -1) << "the index follows the cleared map";
}

// ---------------------------------------------------------------------------------------------
// Damaged volumes
// ---------------------------------------------------------------------------------------------

TEST_F(BtrfsTest, DamagedVolumesGiveNeutralResults)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    struct TCase
    {
        // Each row writes one number over a superblock field, given as 65,536 plus the field's
        // offset: 144 sector size, 148 node size, 160 array size, 88 chunk root, 80 root. An
        // offset of -1 stands for the row that cuts the file.
        const char* Name;
        int64_t Offset;
        uint64_t Value;
        int32_t Width;
        // Only damage to the sizes makes the volume unknown. With a bad tree address the
        // superblock itself still parses, and the analysis then has to cope with what it finds
        // there.
        bool Recognised;
    };
    const TCase Cases[] = {
        {"node size 0xFFFFFFFF", 65536 + 148, 0xFFFFFFFFu, 4, false},
        {"sector size 2^31", 65536 + 144, 0x80000000u, 4, false},
        {"system chunk array of 0xFFFFFFFF bytes", 65536 + 160, 0xFFFFFFFFu, 4, true},
        {"chunk root at 1", 65536 + 88, 1, 8, true},
        {"root at the chunk root", 65536 + 80, 22020096, 8, true},
        {"image cut at half", -1, 0, 0, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FreeEngine();
        CreateEngine();
        ContinueAnalyse = true;
        TTempDir Temp;
        const fs::path Copy = Temp.Path() / "damaged.img";
        ASSERT_EQ(RunCommand("cp --sparse=always '" + Image.string() + "' '" + Copy.string() + "'"), 0);
        if (Case.Offset < 0) {
            fs::resize_file(Copy, fs::file_size(Copy) / 2);
        } else {
            // Every copy of the superblock carries the damage.
            for (const int64_t Place : {int64_t(0), int64_t(67108864 - 65536)}) {
                std::fstream Out(Copy, std::ios::binary | std::ios::in | std::ios::out);
                TBytes Bytes;
                Put(Bytes, 0, Case.Value, static_cast<size_t>(Case.Width));
                Out.seekp(Case.Offset + Place);
                Out.write(reinterpret_cast<const char*>(Bytes.data()), Case.Width);
            }
        }
        const int32_t Number = Drives->Mount(Copy.string(), false);
        ASSERT_GE(Number, 0);
        const PDriveInfo Drive = DriveOf(Number);
        EXPECT_EQ(Btrfs->GetDriveInfo(Drive), Case.Recognised);
        // Runs for unrecognised volumes as well. It has to come back, whatever the damaged
        // addresses point to.
        Btrfs->AnalyseSystem(Number);
        // What is still readable is listed, never more than the source tree's entries once each.
        EXPECT_LE(Files->List.size(), cRootdirEntries);
        // Either a checked size or none: a damaged node size must not be stored, because buffers
        // are sized by it.
        EXPECT_LE(Drive->BtrfsInfo.NodeSize, 65536u);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// File extents and data
// ---------------------------------------------------------------------------------------------

namespace {

TBtrfs::TExtent RegularExtent(int64_t AFileOffset, int64_t ASize, int64_t AGeneration)
{
    // Only the place, length and generation vary, for these are what ordering and overlap depend
    // on. The address is the same in all of them, as nothing is read in this test.
    TBtrfs::TExtent Extent;
    Extent.FileOffset = AFileOffset;
    Extent.FileSize = ASize;
    Extent.Generation = AGeneration;
    Extent.AType = 1;
    Extent.VirtualAddress = 1 << 20;
    Extent.ExtentSize = ASize;
    return Extent;
}

} // namespace

TEST_F(BtrfsTest, ExtentListAndRangeEdgeCases)
{
    // Two steps in one table: AddExtent builds the list from items in leaf order, then
    // GetExtentBlocks cuts a range out of it. Kept checks the first, Blocks the second.
    const int64_t K = 1024;
    struct TBlockWant
    {
        int64_t ExtentFileOffset; // -1: a hole
        // Counts from the extent's own start, not from the file's. For a hole it is 0.
        int64_t Offset;
        int64_t Size;
    };
    struct TCase
    {
        const char* Name;
        std::vector<TBtrfs::TExtent> Added;            // in the order the leaves list them
        std::vector<std::pair<int64_t, int64_t>> Kept; // (file offset, generation)
        int64_t Start;
        int64_t Size;
        int64_t FileSize;
        // When set, places without an extent become blocks of their own, so the blocks cover the
        // whole range. When not, the list ends at the first gap.
        bool FillHoles;
        std::vector<TBlockWant> Blocks;
    };
    // The first row starts at 131,000: 72 bytes remain to 131,072, and the other 928 come from the
    // next extent. Of two items at one offset the first stays. In a partial overlap the newer
    // generation wins and the older extent goes completely, it is not trimmed. An extent whose end
    // would pass the largest signed 64-bit number is dropped, as its end could not be worked out.
    const TCase Cases[] = {
        {"a read across two extents",
         {RegularExtent(0, 128 * K, 5), RegularExtent(131072, 64 * K, 5)},
         {{0, 5}, {131072, 5}},
         131000,
         1000,
         192 * K,
         true,
         {{0, 131000, 72}, {131072, 0, 928}}},
        {"the first of two items at one offset stays, whatever the generations",
         {RegularExtent(0, 4 * K, 10), RegularExtent(0, 4 * K, 12)},
         {{0, 10}},
         0,
         4 * K,
         4 * K,
         true,
         {{0, 0, 4 * K}}},
        {"an older extent overlapping the tail of a newer one is dropped",
         {RegularExtent(0, 8 * K, 11), RegularExtent(4 * K, 8 * K, 9)},
         {{0, 11}},
         0,
         8 * K,
         8 * K,
         true,
         {{0, 0, 8 * K}}},
        {"a newer extent overlapping the tail of an older one replaces it",
         {RegularExtent(0, 8 * K, 11), RegularExtent(4 * K, 8 * K, 13)},
         {{4 * K, 13}},
         4 * K,
         8 * K,
         12 * K,
         true,
         {{4 * K, 0, 8 * K}}},
        {"a gap between extents and after the last reads as a hole",
         {RegularExtent(0, 4 * K, 1), RegularExtent(5 * K * K, 4 * K, 1)},
         {{0, 1}, {5 * K * K, 1}},
         0,
         6 * K * K,
         6 * K * K,
         true,
         {{0, 0, 4 * K}, {-1, 0, 5 * K * K - 4 * K}, {5 * K * K, 0, 4 * K}, {-1, 0, K * K - 4 * K}}},
        {"without holes the range ends at the gap",
         {RegularExtent(0, 4 * K, 1), RegularExtent(5 * K * K, 4 * K, 1)},
         {{0, 1}, {5 * K * K, 1}},
         0,
         6 * K * K,
         6 * K * K,
         false,
         {{0, 0, 4 * K}}},
        {"the range is cut at the file's end",
         {RegularExtent(0, 64 * K, 1)},
         {{0, 1}},
         60 * K,
         16 * K,
         62 * K,
         true,
         {{0, 60 * K, 2 * K}}},
        {"an extent of no bytes or past the largest offset is dropped",
         {RegularExtent(0, 0, 1), RegularExtent(INT64_MAX - 10, 100, 1)},
         {},
         0,
         4 * K,
         4 * K,
         false,
         {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBtrfs::TExtents Extents;
        for (const TBtrfs::TExtent& Extent : Case.Added)
            TBtrfs::AddExtent(Extents, Extent);
        std::vector<std::pair<int64_t, int64_t>> Kept;
        for (const TBtrfs::TExtent& Extent : Extents)
            Kept.emplace_back(Extent.FileOffset, Extent.Generation);
        EXPECT_EQ(Kept, Case.Kept);
        const TBtrfs::TExtentBlocks Blocks =
            TBtrfs::GetExtentBlocks(Extents, Case.Start, Case.Size, Case.FileSize, Case.FillHoles);
        ASSERT_EQ(Blocks.size(), Case.Blocks.size());
        for (size_t I = 0; I < Blocks.size(); ++I) {
            // A hole has no extent, which is shown as -1 in the table. The pointer has to be
            // tested before its offset is read.
            EXPECT_EQ(Blocks[I].Extent == nullptr ? -1 : Blocks[I].Extent->FileOffset, Case.Blocks[I].ExtentFileOffset);
            EXPECT_EQ(Blocks[I].Offset, Case.Blocks[I].Offset);
            EXPECT_EQ(Blocks[I].Size, Case.Blocks[I].Size);
        }
    }
}

TEST_F(BtrfsTest, FileExtentItemsAreParsedWithinTheirBytes)
{
    // The fields are set by single bytes, apart from the helper used elsewhere: byte 23 is the
    // third of the address at 21, so 0x10 there means 0x10 << 16 = 0x100000, and byte 30 is the
    // second of the disk size at 29, so 0x10 means 4,096.
    TBytes Regular(53);
    Regular[0] = 7;                       // generation
    Regular[8] = 0x00, Regular[9] = 0x40; // decoded size 16,384
    Regular[16] = 1;                      // zlib
    Regular[20] = 1;                      // regular
    Regular[23] = 0x10;                   // disk address 0x100000
    Regular[30] = 0x10;                   // disk size 4,096
    Regular[46] = 0x40;                   // file bytes 16,384
    TBtrfs::TExtent Extent;
    ASSERT_TRUE(TBtrfs::ParseFileExtent(Regular, Extent));
    EXPECT_EQ(Extent.Generation, 7);
    EXPECT_EQ(Extent.DecodedSize, 16384u);
    EXPECT_EQ(Extent.Compression, 1);
    EXPECT_EQ(Extent.VirtualAddress, 0x100000);
    EXPECT_EQ(Extent.ExtentSize, 4096);
    EXPECT_EQ(Extent.FileSize, 16384);
    TBtrfs::TExtent Short;
    // A regular item needs all 53 bytes. 20 bytes are too short even for the 21-byte header shared
    // with inline extents, so the type could not be read.
    EXPECT_FALSE(TBtrfs::ParseFileExtent(TBytes(Regular.begin(), Regular.begin() + 52), Short));
    EXPECT_FALSE(TBtrfs::ParseFileExtent(TBytes(20), Short));
    // Byte 20, the type, stays 0, which is an inline extent. Its data begins at 21, where a
    // regular item would have its disk address.
    TBytes Inline(21 + 5);
    Inline[8] = 5; // decoded size
    for (int I = 0; I < 5; ++I)
        Inline[21 + static_cast<size_t>(I)] = static_cast<uint8_t>('a' + I);
    TBtrfs::TExtent InlineExtent;
    ASSERT_TRUE(TBtrfs::ParseFileExtent(Inline, InlineExtent));
    EXPECT_EQ(InlineExtent.FileSize, 5);
    EXPECT_EQ(std::string(InlineExtent.InlineData.begin(), InlineExtent.InlineData.end()), "abcde");
    // A hostile decoded size of an inline extent covers nothing rather than 2^63 bytes.
    Inline[15] = 0xFF;
    TBtrfs::TExtent Hostile;
    ASSERT_TRUE(TBtrfs::ParseFileExtent(Inline, Hostile));
    EXPECT_EQ(Hostile.FileSize, 0);
}

namespace {

// The key type of file extent items, which the tests put into the leaves of the hand-made files.
constexpr uint8_t cExtentDataKey = 108;
// The first object id behind the root directory, which is 256.
constexpr uint64_t cFirstFile = 257;

// A file extent item: regular (or prealloc) with its disk address, or inline with its data.
TBytes RegularExtentItem(uint64_t AGeneration, uint64_t ADecodedSize, uint8_t ACompression, uint64_t AAddress,
                         uint64_t ADiskSize, uint64_t AOffset, uint64_t AFileBytes)
{
    // AAddress and ADiskSize describe the extent as it lies on disk, ADecodedSize its length once
    // unpacked. AOffset and AFileBytes pick the part this file uses, counted in unpacked bytes.
    // Two files can thus share an extent and use different parts of it.
    TBytes Item(53, 0);
    Put(Item, 0, AGeneration, 8);
    Put(Item, 8, ADecodedSize, 8);
    Put(Item, 16, ACompression, 1);
    Put(Item, 20, 1, 1); // regular
    Put(Item, 21, AAddress, 8);
    Put(Item, 29, ADiskSize, 8);
    Put(Item, 37, AOffset, 8);
    Put(Item, 45, AFileBytes, 8);
    return Item;
}

TBytes InlineExtentItem(uint64_t AGeneration, uint64_t ADecodedSize, uint8_t ACompression, const TBytes& AData)
{
    // The type at 20 stays 0 for inline, and the data follows the header directly. With
    // compression AData is the packed stream, while ADecodedSize states the length after
    // unpacking.
    TBytes Item(21, 0);
    Put(Item, 0, AGeneration, 8);
    Put(Item, 8, ADecodedSize, 8);
    Put(Item, 16, ACompression, 1);
    Item.insert(Item.end(), AData.begin(), AData.end());
    return Item;
}

TBytes TextBytes(const std::string& AText)
{
    // Without a terminating zero, so the extent's length equals the text's length.
    return TBytes(AText.begin(), AText.end());
}

int32_t NumberOf(PDriveInfo ADrive)
{
    // Turns the pointer from MountNodes into a number by its distance from the list's start. The
    // pointer has to come from the list. Tests that mount several volumes take the number at once,
    // because it is what they need to find the record again later.
    return ADrive == nullptr ? -1 : static_cast<int32_t>(ADrive - Drives->List.data());
}

// A file of the hand-made volume: the first inode of the top-level tree, its extents in ALeaves.
TFile HandMadeFile(PDriveInfo ADrive, int32_t ANumber, const std::vector<int64_t>& ALeaves, int64_t ASize)
{
    TFile File;
    File.FileInfo.aDriveNumber = ANumber;
    // Registers the pair (5, 257) with the drive, for GetFileData has to get from the record's id
    // back to the object id whose extent items it looks for. On a fresh drive this is the first id
    // given out, so two volumes get the same one.
    File.FileInfo.FirstCluster = TBtrfsTestView::GetNewID(ADrive, 5, cFirstFile, true);
    File.FileInfo.FirstClusters = ALeaves;
    // With fciNormal the entries of FirstClusters are logical addresses of leaves. The partition
    // search uses fciSector instead, where they are sectors.
    File.FileInfo.FirstClusterInfo = fciNormal;
    File.FileInfo.aSize = ASize;
    return File;
}

} // namespace

TEST_F(BtrfsTest, ExtentsOfTheLastFileAreKeptPerVolume)
{
    // Two volumes whose files have the same id and the same leaf address but other extents: the
    // second volume's file is read with its own.
    const int64_t Leaf = 1048576;
    TTempDir TempA;
    TTempDir TempB;
    // Both texts are 16 bytes long. The files then agree in id, leaf address, size and generation,
    // and only the drive tells them apart.
    const auto LeafHolding = [&](const std::string& AText) {
        return MakeLeaf(4096, Leaf, 5,
                        {{cFirstFile, cExtentDataKey, 0, InlineExtentItem(1, AText.size(), 0, TextBytes(AText))}});
    };
    const int32_t NumberA = NumberOf(MountNodes(TempA, {{Leaf, LeafHolding("the first volume")}}));
    const int32_t NumberB = NumberOf(MountNodes(TempB, {{Leaf, LeafHolding("a second volume!")}}));
    ASSERT_GE(NumberA, 0);
    ASSERT_GE(NumberB, 0);
    TFile FileA = HandMadeFile(DriveOf(NumberA), NumberA, {Leaf}, 16);
    TFile FileB = HandMadeFile(DriveOf(NumberB), NumberB, {Leaf}, 16);
    ASSERT_EQ(FileA.FileInfo.FirstCluster, FileB.FileInfo.FirstCluster);
    // Two rounds, so each volume is also read right after the other one. In the first round the
    // first file would be read before anything could be mixed up.
    for (int Round = 0; Round < 2; ++Round) {
        TBytes Data;
        Btrfs->GetFileData(DriveOf(NumberA), Data, FileA, 0, 16, 0);
        EXPECT_EQ(std::string(Data.begin(), Data.end()), "the first volume");
        Btrfs->GetFileData(DriveOf(NumberB), Data, FileB, 0, 16, 0);
        EXPECT_EQ(std::string(Data.begin(), Data.end()), "a second volume!");
    }
}

TEST_F(BtrfsTest, ExtentsOfARemovedDriveAreNotTakenForTheDriveInItsPlace)
{
    // Two volumes whose files have the same id, leaf address, extent address and generation but
    // other bytes. The first one's file is read, then its drive is removed: the second drive takes
    // its number and its record's place in the list, and its file is still read with its own
    // extents and its own decoded bytes.
    const int64_t M = 1048576;
    const int64_t Leaf = 4 * M;
    const auto Zlib = [](const std::string& AText) {
        // compressBound gives the largest size the stream can have; compress2 then stores the real
        // one in Length, and the buffer is cut to it.
        uLongf Length = compressBound(AText.size());
        TBytes Stream(Length);
        compress2(Stream.data(), &Length, reinterpret_cast<const Bytef*>(AText.data()), AText.size(), 9);
        Stream.resize(Length);
        return Stream;
    };
    struct TCase
    {
        const char* Name;
        bool Compressed;
    };
    // The inline row tests the extents kept for the last file, the zlib row also the decoded
    // bytes, which come from the same address with the same generation in both volumes.
    const TCase Cases[] = {{"inline extents", false}, {"zlib extents at one address", true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FreeEngine();
        CreateEngine();
        ContinueAnalyse = true;
        const auto Volume = [&](const TTempDir& ATemp, const std::string& AText) {
            // The stream is written at 2 MiB in both rows, but the inline item does not refer to
            // it.
            const TBytes Item = Case.Compressed
                                    ? RegularExtentItem(1, AText.size(), 1, 2 * M, Zlib(AText).size(), 0, AText.size())
                                    : InlineExtentItem(1, AText.size(), 0, TextBytes(AText));
            return NumberOf(
                MountNodes(ATemp, {{2 * M, Zlib(AText)},
                                   {Leaf, MakeLeaf(4096, Leaf, 5, {{cFirstFile, cExtentDataKey, 0, Item}})}}));
        };
        TTempDir TempA;
        TTempDir TempB;
        const int32_t NumberA = Volume(TempA, "the first volume");
        const int32_t NumberB = Volume(TempB, "a second volume!");
        // The first volume has to be number 0, so that the second moves into its place when it is
        // deleted.
        ASSERT_EQ(NumberA, 0);
        ASSERT_GT(NumberB, NumberA);
        TFile FileA = HandMadeFile(DriveOf(NumberA), NumberA, {Leaf}, 16);
        TFile FileB = HandMadeFile(DriveOf(NumberB), NumberB, {Leaf}, 16);
        ASSERT_EQ(FileA.FileInfo.FirstCluster, FileB.FileInfo.FirstCluster);
        TBytes Data;
        Btrfs->GetFileData(DriveOf(NumberA), Data, FileA, 0, 16, 0);
        EXPECT_EQ(std::string(Data.begin(), Data.end()), "the first volume");
        // Kept only to compare the address later. After the deletion it must not be read as if it
        // still showed the first drive.
        const PDriveInfo Removed = DriveOf(NumberA);
        Drives->Delete(NumberA);
        ASSERT_GE(Drives->Count(), 1);
        // Checks the premise of the test: the second volume now has the number and the address of
        // the first. If the list worked in another way, the final read would prove nothing.
        ASSERT_EQ(DriveOf(0)->Drive, (TempB.Path() / "nodes.img").string());
        ASSERT_EQ(DriveOf(0), Removed) << "the second drive now lies where the first one did";
        // The file's record still carries the old number and has to follow its drive.
        FileB.FileInfo.aDriveNumber = 0;
        Btrfs->GetFileData(DriveOf(0), Data, FileB, 0, 16, 0);
        EXPECT_EQ(std::string(Data.begin(), Data.end()), "a second volume!");
    }
}

TEST_F(BtrfsTest, HostileSizesOfACompressedExtentReadAsZeros)
{
    // A zlib extent of 8 KiB of 'x' at 2 MiB; each row's leaf describes it with other sizes. Btrfs
    // compresses at most 128 KiB per extent and keeps an inline extent within a sector: beyond
    // that the extent reads as zeros, and nothing is allocated for the sizes the disk names.
    const int64_t M = 1048576;
    const TBytes Plain(8192, 'x');
    uLongf Length = compressBound(Plain.size());
    TBytes Stream(Length);
    ASSERT_EQ(compress2(Stream.data(), &Length, Plain.data(), Plain.size(), 9), Z_OK);
    Stream.resize(Length);
    struct TCase
    {
        const char* Name;
        TBytes Item;
        bool Readable;
    };
    // 2^40 bytes is far more than any buffer here could be, so a reader that reserved the size
    // named on disk would be caught by the allocation watch.
    const uint64_t Huge = uint64_t(1) << 40;
    // Sizes are refused from one byte above the limit: 131,073 is 128 KiB + 1. 2^63 + 1 would be
    // negative when read as a signed number and could slip below an upper limit. The inline row
    // decodes to 8,192 bytes, more than the sector of 4,096. The generations differ, so no two
    // rows describe the same version of the extent.
    const TCase Cases[] = {
        {"the extent as written", RegularExtentItem(1, 8192, 1, 2 * M, Length, 0, 8192), true},
        {"a decoded size of 2^40", RegularExtentItem(2, Huge, 1, 2 * M, Length, 0, 8192), false},
        {"a decoded size just above 128 KiB", RegularExtentItem(3, 131073, 1, 2 * M, Length, 0, 8192), false},
        {"a disk size of 2^40", RegularExtentItem(4, 8192, 1, 2 * M, Huge, 0, 8192), false},
        {"a disk size just above 128 KiB", RegularExtentItem(5, 8192, 1, 2 * M, 131073, 0, 8192), false},
        {"a decoded size of 2^63 + 1", RegularExtentItem(6, (uint64_t(1) << 63) + 1, 1, 2 * M, Length, 0, 8192), false},
        {"an inline extent decoding beyond a sector", InlineExtentItem(7, 8192, 1, Stream), false},
    };
    std::vector<std::pair<int64_t, TBytes>> Nodes = {{2 * M, Stream}};
    std::vector<int64_t> Leaves;
    for (size_t I = 0; I < std::size(Cases); ++I) {
        const int64_t Leaf = 4 * M + static_cast<int64_t>(I) * 4096;
        // A leaf of its own for each row, at 4 MiB plus 4 KiB times the row. All regular items
        // point to the same stream at 2 MiB.
        Nodes.emplace_back(
            Leaf, MakeLeaf(4096, static_cast<uint64_t>(Leaf), 5, {{cFirstFile, cExtentDataKey, 0, Cases[I].Item}}));
        Leaves.push_back(Leaf);
    }
    TTempDir Temp;
    const int32_t Number = NumberOf(MountNodes(Temp, Nodes));
    ASSERT_GE(Number, 0);
    for (size_t I = 0; I < std::size(Cases); ++I) {
        SCOPED_TRACE(Cases[I].Name);
        TFile File = HandMadeFile(DriveOf(Number), Number, {Leaves[I]}, 8192);
        TBytes Data;
        {
            // Only the read happens while the watch is alive, and the limit is tested before it
            // ends. The comparison below would otherwise add allocations of its own.
            std::optional<largest_allocation::TWatch> Watch(std::in_place);
            Btrfs->GetFileData(DriveOf(Number), Data, File, 0, 8192, 0);
            EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(1) << 20);
        }
        // Also an unreadable extent delivers the full 8,192 bytes, as zeros. The file keeps its
        // length, and data behind the extent would stay in its place.
        EXPECT_EQ(Data, Cases[I].Readable ? Plain : TBytes(8192, 0));
    }
}

TEST_F(BtrfsTest, FileDataEdgeCases)
{
    // One drive: 'P' in its first 64 KiB, 'F' in the 4 KiB before 2 MiB, a plain extent of four
    // 4 KiB blocks 'a' to 'd' at 2 MiB, a zlib extent of 16 KiB (4 KiB on disk) at 3 MiB, zstd
    // frames of 'z' from 4 MiB on (one whose header claims 4 GiB, then windows of 2^17, 2^18 and
    // 2^27 bytes), and a leaf per row from 8 MiB on.
    const int64_t K = 1024;
    const int64_t M = 1048576;
    // Four blocks with a letter each, so a wrong offset into the extent shows which block was
    // read.
    TBytes Blocks;
    for (char Block = 'a'; Block <= 'd'; ++Block)
        Blocks.insert(Blocks.end(), 4096, static_cast<uint8_t>(Block));
    TBytes Text;
    // Numbered lines compress well and yet differ, so both the length and the place of the
    // unpacked text can be checked. The last line is cut to reach exactly 16,384 bytes.
    for (int I = 0; Text.size() < 16384; ++I) {
        const std::string Line = "line " + std::to_string(I) + " of the extent\n";
        Text.insert(Text.end(), Line.begin(), Line.end());
    }
    Text.resize(16384);
    uLongf Length = compressBound(Text.size());
    TBytes Zlib(Length);
    ASSERT_EQ(compress2(Zlib.data(), &Length, Text.data(), Text.size(), 9), Z_OK);
    Zlib.resize(Length);
    // The items state 4,096 bytes on disk. The stream has to be shorter, so that zeros follow it
    // within that size and the decoder must stop at the stream's own end.
    ASSERT_LT(Zlib.size(), 4096u);
    // zstd frames of 64 KiB of 'z' with the window given: claiming 4 GiB of content, or of a size
    // not told (fed, then ended).
    const TBytes Zs(65536, 'z');
    const auto ZstdFrame = [&Zs](int AWindowLog, bool AClaim4GiB) {
        // The frame can't outgrow the bound for 64 KiB of input; the 64 bytes on top leave room
        // for headers.
        TBytes Frame(ZSTD_compressBound(Zs.size()) + 64);
        ZSTD_CCtx* Context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(Context, ZSTD_c_windowLog, AWindowLog);
        // The claimed size goes into the frame header before any data is fed. The frame is flushed
        // and left unfinished below, because zstd refuses to end a frame whose input doesn't match
        // the size promised.
        if (AClaim4GiB)
            ZSTD_CCtx_setPledgedSrcSize(Context, uint64_t(4) << 30);
        ZSTD_outBuffer Output{Frame.data(), Frame.size(), 0};
        ZSTD_inBuffer Input{Zs.data(), Zs.size(), 0};
        // The input is fed by a call of its own and the frame ended later. If the first call
        // already ended the frame, zstd would know the length and write it into the header, and
        // could shrink the window to fit.
        ZSTD_compressStream2(Context, &Output, &Input, AClaim4GiB ? ZSTD_e_flush : ZSTD_e_continue);
        if (!AClaim4GiB) {
            ZSTD_inBuffer None{nullptr, 0, 0};
            // Returns how many bytes are still waiting to be written, 0 once the frame is
            // complete.
            while (ZSTD_compressStream2(Context, &Output, &None, ZSTD_e_end) > 0) {
            }
        }
        ZSTD_freeCCtx(Context);
        Frame.resize(Output.pos);
        return Frame;
    };
    const TBytes Zstd = ZstdFrame(17, true);
    // Makes sure that the header really claims 4 GiB, and below that the other frames claim
    // nothing. The rows are about these headers and would test something else if zstd wrote them
    // differently.
    ASSERT_EQ(ZSTD_getFrameContentSize(Zstd.data(), Zstd.size()), uint64_t(4) << 30);
    const TBytes Window17 = ZstdFrame(17, false);
    const TBytes Window18 = ZstdFrame(18, false);
    const TBytes Window27 = ZstdFrame(27, false);
    for (const TBytes* Frame : {&Window17, &Window18, &Window27})
        ASSERT_EQ(ZSTD_getFrameContentSize(Frame->data(), Frame->size()), ZSTD_CONTENTSIZE_UNKNOWN);
    const auto Run = [](std::initializer_list<std::pair<char, int64_t>> ARuns) {
        TBytes Result;
        for (const auto& [Byte, Count] : ARuns)
            Result.insert(Result.end(), static_cast<size_t>(Count), static_cast<uint8_t>(Byte));
        return Result;
    };
    const auto Concat = [](TBytes A, const TBytes& B) {
        A.insert(A.end(), B.begin(), B.end());
        return A;
    };
    const TBytes Short(Text.begin(), Text.begin() + 600);
    struct TCase
    {
        const char* Name;
        TBytes Item;
        int64_t FileSize;
        int64_t Start;
        int64_t Size;
        // Sectors of 512 bytes to include in front of the file's data. With -1 the size asked,
        // 1,024, is split into 512 bytes before the data and 512 of it.
        int32_t IncDataSector;
        TBytes Expected;
        // The size counted for the disk: the packed size for a compressed extent, and 0 for an
        // inline one, whose bytes lie within the tree.
        int64_t SizeOnDisk; // -1: not checked
    };
    // Offset 5,000 in a file that uses the extent from 8,192 on is 13,192 in the extent, inside
    // the block of 'd' that starts at 12,288. The sector in front of a file exists only where data
    // lies plainly on disk, hence the 'F' written before 2 MiB; compressed and inline files get
    // zeros. Windows above 128 KiB are refused, even though the data itself could be decoded.
    const TCase Cases[] = {
        {"a hole extent (address 0) reads zeros, not the drive's first sectors",
         RegularExtentItem(1, 8192, 0, 0, 8192, 0, 8192), 8192, 0, 8192, 0, TBytes(8192, 0), -1},
        {"an extent referenced from 8,192 on gives the extent's bytes from there",
         RegularExtentItem(1, 16384, 0, 2 * M, 16384, 8192, 8192), 8192, 0, 8192, 0, Run({{'c', 4096}, {'d', 4096}}),
         16384},
        {"the same, read from inside its second block", RegularExtentItem(1, 16384, 0, 2 * M, 16384, 8192, 8192), 8192,
         5000, 3000, 0, Run({{'d', 3000}}), -1},
        {"an unknown compression id 4 reads zeros of the block's size",
         RegularExtentItem(1, 16384, 4, 3 * M, 4096, 0, 16384), 16384, 0, 16384, 0, TBytes(16384, 0), 4096},
        {"an inline extent with compression id 4 reads zeros", InlineExtentItem(1, 600, 4, Short), 600, 0, 600, 0,
         TBytes(600, 0), 0},
        {"a zlib extent of 4,096 bytes on disk and 16,384 decoded",
         RegularExtentItem(1, 16384, 1, 3 * M, 4096, 0, 16384), 16384, 0, 16384, 0, Text, 4096},
        {"one sector in front of a plain file: the 512 bytes before its data on disk",
         RegularExtentItem(1, 16384, 0, 2 * M, 16384, 0, 16384), 16384, 0, 1024, -1, Run({{'F', 512}, {'a', 512}}), -1},
        {"one sector in front of a compressed file: zeros", RegularExtentItem(1, 16384, 1, 3 * M, 4096, 0, 16384),
         16384, 0, 1024, -1, Concat(TBytes(512, 0), TBytes(Text.begin(), Text.begin() + 512)), -1},
        {"one sector in front of an inline file: zeros", InlineExtentItem(1, 600, 0, Short), 600, 0, 1024, -1,
         Concat(TBytes(512, 0), TBytes(Short.begin(), Short.begin() + 512)), -1},
        {"a zstd frame claiming 4 GiB gives no more than the extent's decoded size",
         RegularExtentItem(1, 8192, 3, 4 * M, static_cast<uint64_t>(Zstd.size()), 0, 8192), 8192, 0, 8192, 0,
         Run({{'z', 8192}}), static_cast<int64_t>(Zstd.size())},
        {"a zstd frame with the 128 KiB window of Btrfs",
         RegularExtentItem(1, 65536, 3, 5 * M, static_cast<uint64_t>(Window17.size()), 0, 65536), 65536, 0, 65536, 0,
         Zs, -1},
        {"a zstd frame with a window of 256 KiB, more than Btrfs writes, reads as zeros",
         RegularExtentItem(1, 65536, 3, 6 * M, static_cast<uint64_t>(Window18.size()), 0, 65536), 65536, 0, 65536, 0,
         TBytes(65536, 0), -1},
        {"a zstd frame with a window of 128 MiB reads as zeros",
         RegularExtentItem(1, 65536, 3, 7 * M, static_cast<uint64_t>(Window27.size()), 0, 65536), 65536, 0, 65536, 0,
         TBytes(65536, 0), -1},
    };
    // Not only nodes: the first entries are plain data at the places the items refer to. The 'P'
    // at the start would show up if the hole with address 0 were read from the drive.
    std::vector<std::pair<int64_t, TBytes>> Nodes = {{0, TBytes(64 * K, 'P')},
                                                     {2 * M - 4096, TBytes(4096, 'F')},
                                                     {2 * M, Blocks},
                                                     {3 * M, Zlib},
                                                     {4 * M, Zstd},
                                                     {5 * M, Window17},
                                                     {6 * M, Window18},
                                                     {7 * M, Window27}};
    for (size_t I = 0; I < std::size(Cases); ++I) {
        const int64_t Leaf = 8 * M + static_cast<int64_t>(I) * 4096;
        Nodes.emplace_back(
            Leaf, MakeLeaf(4096, static_cast<uint64_t>(Leaf), 5, {{cFirstFile, cExtentDataKey, 0, Cases[I].Item}}));
    }
    TTempDir Temp;
    const int32_t Number = NumberOf(MountNodes(Temp, Nodes));
    ASSERT_GE(Number, 0);
    DriveOf(Number)->BtrfsInfo.TotalBytes = 16 * M;
    for (size_t I = 0; I < std::size(Cases); ++I) {
        const TCase& Case = Cases[I];
        SCOPED_TRACE(Case.Name);
        TFile File = HandMadeFile(DriveOf(Number), Number, {8 * M + static_cast<int64_t>(I) * 4096}, Case.FileSize);
        TBytes Data;
        {
            std::optional<largest_allocation::TWatch> Watch(std::in_place);
            Btrfs->GetFileData(DriveOf(Number), Data, File, Case.Start, Case.Size, Case.IncDataSector);
            EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(1) << 20);
        }
        EXPECT_EQ(Data.size(), Case.Expected.size());
        // Compared as a plain condition, so a failure doesn't print up to 64 KiB of bytes. The
        // size is compared on its own before.
        EXPECT_TRUE(Data == Case.Expected);
        if (Case.SizeOnDisk >= 0) {
            EXPECT_EQ(Btrfs->GetSizeOnDisk(File), Case.SizeOnDisk);
        }
    }
}

TEST_F(BtrfsTest, FragmentsLieOnThisDeviceOrNowhere)
{
    // Device 1 of a two-device volume: a RAID1 chunk with its copy at 2 MiB of this device, a
    // single chunk on device 2, a RAID0 chunk over both, a single chunk of this device at 8 MiB.
    const int64_t M = 1048576;
    const int64_t Leaf = 12 * M;
    TBtrfsChunk Single = MakeChunk(400 * M, M, rtJbod, {1});
    // The chunk at logical 400 MiB lies at 8 MiB of this device, instead of the 1 MiB that
    // MakeChunk gives to a first stripe.
    Single.Items[0].Offset = 8 * M;
    // The leaf itself is at 12 MiB, before the first chunk, and is therefore read straight from
    // the drive, while the extents lie at 100 MiB and above, where the map applies. The extents
    // are only located, never read, so nothing is written there.
    const std::vector<TLeafItem> Items = {
        {cFirstFile, cExtentDataKey, 0, RegularExtentItem(1, 8192, 0, 100 * M, 8192, 0, 8192)},
        {cFirstFile, cExtentDataKey, 8192, RegularExtentItem(1, 4096, 0, 200 * M, 4096, 0, 4096)},
        {cFirstFile, cExtentDataKey, 12288, RegularExtentItem(1, 4096, 0, 300 * M, 4096, 0, 4096)},
        // A part of an uncompressed extent starts inside it; a compressed one at its start.
        {cFirstFile, cExtentDataKey, 16384, RegularExtentItem(1, 16384, 0, 400 * M, 16384, 4096, 4096)},
        {cFirstFile, cExtentDataKey, 20480, RegularExtentItem(1, 65536, 1, 400 * M + 65536, 4096, 8192, 4096)},
        // Behind a hole that no item covers (a no-holes volume).
        {cFirstFile, cExtentDataKey, 1 * M, RegularExtentItem(1, 4096, 0, 100 * M + 65536, 4096, 0, 4096)},
    };
    TTempDir Temp;
    const int32_t Number = NumberOf(MountNodes(Temp, {{Leaf, MakeLeaf(4096, Leaf, 5, Items)}}));
    ASSERT_GE(Number, 0);
    PDriveInfo Drive = DriveOf(Number);
    Drive->BtrfsInfo.DevCount = 2;
    Drive->BtrfsInfo.DevItem.ID = 1;
    Drive->BtrfsInfo.DevItem.UUID = MakeUUID(1);
    Drive->BtrfsInfo.TotalBytes = 1 << 30;
    Drive->BtrfsInfo.Chunks = {MakeChunk(100 * M, M, rt1, {2, 1}), MakeChunk(200 * M, M, rtJbod, {2}),
                               MakeChunk(300 * M, M, rt0, {1, 2}), Single};
    // Marks the map set by hand as complete, since this volume has no chunk tree to read one from.
    Drive->BtrfsInfo.ChunksFilled = true;
    TFile File = HandMadeFile(Drive, Number, {Leaf}, M + 4096);
    TFileFragments Fragments;
    Btrfs->GetFileFragments(File, Fragments);
    struct TWant
    {
        int64_t InFile;
        int64_t Count;
        int64_t InDrive;
    };
    // In sectors of 512 bytes; the RAID1 chunk's copy on this device is its second stripe (2 MiB).
    const std::vector<TWant> Want = {{0, 16, 2 * M / 512},
                                     {16, 8, -1},
                                     {24, 8, -1},
                                     {32, 8, (8 * M + 4096) / 512},
                                     {40, 8, (8 * M + 65536) / 512},
                                     {M / 512, 8, (2 * M + 65536) / 512}};
    ASSERT_EQ(Fragments.size(), Want.size());
    for (size_t I = 0; I < Want.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Fragments[I].FirstSectorInFile, Want[I].InFile);
        EXPECT_EQ(Fragments[I].SectorCount, Want[I].Count);
        EXPECT_EQ(Fragments[I].FirstSectorInDrive, Want[I].InDrive);
    }
    // The size on disk counts the extents behind the hole too, a compressed one by its disk bytes.
    EXPECT_EQ(Btrfs->GetSizeOnDisk(File), 8192 + 4096 + 4096 + 16384 + 4096 + 4096);
}

TEST_F(BtrfsTest, FragmentsOfAKernelWrittenFileHoldItsBytesOnEveryMember)
{
    // label.bin (8 MiB; its 4 KiB block k holds the 64-bit number k 512 times) as the kernel wrote
    // it: on a single device and on either RAID1 member every fragment's sectors hold the file's
    // bytes; on RAID0 members no extent lies in one run of a device.
    struct TCase
    {
        const char* Profile;
        bool OnDevice;
    };
    // OnDevice false means that the file's extents are spread over stripes on both members, so no
    // fragment can be given as one run of sectors of either.
    const TCase Cases[] = {{"single", true}, {"raid1", true}, {"raid0", false}};
    std::string Skipped;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Profile);
        const TFixtureImage Fixture = FindFixtureImage(std::string("btrfs-mount-") + Case.Profile);
        if (!Fixture.SkipReason.empty()) {
            // The other rows still run; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        const std::vector<fs::path> Members = SetMembers(Fixture.Image);
        const std::vector<int32_t> Numbers = MountAll(Members);
        for (size_t M = 0; M < Numbers.size(); ++M) {
            SCOPED_TRACE(Members[M].string());
            ASSERT_GE(Numbers[M], 0);
            // Each member is analysed as a drive of its own, and the engine is not renewed between
            // them. The file list thus holds label.bin once for every drive analysed, and the
            // drive number below picks the right one.
            Btrfs->AnalyseSystem(Numbers[M]);
            TFile Label;
            for (size_t I = 0; I < Files->List.size(); ++I) {
                const TFileInfo& Info = Files->List[I].FileInfo;
                if (Info.strName == "label.bin" && Info.aDriveNumber == Numbers[M] && !Info.blnDeleted)
                    Label = Files->List[I];
            }
            // A record that was not found has another size, so this also ends the test when
            // label.bin is not in the list.
            ASSERT_EQ(Label.FileInfo.aSize, 8 * 1048576);
            TFileFragments Fragments;
            Btrfs->GetFileFragments(Label, Fragments);
            ASSERT_FALSE(Fragments.empty());
            // The member's file is read directly and not through the engine, so the sector numbers
            // are tested by themselves.
            std::ifstream Member(Members[M], std::ios::binary);
            int64_t Sectors = 0;
            for (const TFileFragment& Fragment : Fragments) {
                Sectors += Fragment.SectorCount;
                if (!Case.OnDevice) {
                    EXPECT_EQ(Fragment.FirstSectorInDrive, -1);
                    continue;
                }
                ASSERT_GE(Fragment.FirstSectorInDrive, 0);
                TBytes Bytes(static_cast<size_t>(Fragment.SectorCount * 512));
                Member.seekg(Fragment.FirstSectorInDrive * 512);
                ASSERT_TRUE(
                    Member.read(reinterpret_cast<char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size())));
                for (size_t Word = 0; Word < Bytes.size(); Word += 8) {
                    uint64_t Value = 0;
                    std::memcpy(&Value, Bytes.data() + Word, 8);
                    // From the place in the file to the block number: sector 16 of the file is
                    // byte 8,192, so its words must hold 2.
                    const uint64_t Block = static_cast<uint64_t>((Fragment.FirstSectorInFile * 512 + Word) / 4096);
                    ASSERT_EQ(Value, Block) << "at sector " << Fragment.FirstSectorInDrive << " + byte " << Word;
                }
            }
            // 16,384 sectors, the whole file. Fragments that leave something out would otherwise
            // pass, as only what is listed gets compared.
            EXPECT_EQ(Sectors, 8 * 1048576 / 512);
        }
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

TEST_F(BtrfsTest, SparseFileWithoutHoleItemsReadsZerosUpToItsSize)
{
    // sparse.bin as the kernel wrote it on a no-holes volume (plain and with compress-force=zlib):
    // 4 KiB of 'A' at 0 and 4 KiB of 'B' at 5 MiB, no item for the hole between. A read gives
    // min(size asked, file size - start) bytes, zeros where no extent lies.
    const int64_t K = 4096;
    // K is a block of 4,096 bytes in this test, not 1,024.
    const int64_t M = 1048576;
    const auto Pattern = [](std::initializer_list<std::pair<char, int64_t>> ARuns) {
        TBytes Result;
        for (const auto& [Byte, Count] : ARuns)
            Result.insert(Result.end(), static_cast<size_t>(Count), static_cast<uint8_t>(Byte));
        return Result;
    };
    struct TRead
    {
        int64_t Start;
        int64_t Size;
        TBytes Expected;
    };
    // Reads at the edges: within the first block, out of it into the hole, inside the hole alone,
    // from the hole into the last block, and over the end. 5 MiB + 4,000 leaves 96 bytes of the
    // file. A start exactly at the end gives no bytes rather than zeros.
    const TRead Reads[] = {
        {0, K / 2, Pattern({{'A', K / 2}})},
        {0, 2 * K, Pattern({{'A', K}, {0, K}})},
        {K, M, Pattern({{0, M}})},
        {5 * M - 100, M, Pattern({{0, 100}, {'B', K}})},
        {5 * M + 4000, K, Pattern({{'B', 96}})},
        {5 * M + K, 10, TBytes()},
    };
    std::string Skipped;
    for (const char* Name : {"btrfs-del", "btrfs-zlib"}) {
        SCOPED_TRACE(Name);
        const TFixtureImage Fixture = FindFixtureImage(Name);
        if (!Fixture.SkipReason.empty()) {
            // The other image still runs; the test is skipped at the end with every reason.
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        const int32_t Number = Drives->Mount(Fixture.Image.string(), false);
        ASSERT_GE(Number, 0);
        Btrfs->AnalyseSystem(Number);
        TFile Sparse;
        for (size_t I = 0; I < Files->List.size(); ++I) {
            const TFileInfo& Info = Files->List[I].FileInfo;
            if (Info.strName == "sparse.bin" && Info.aDriveNumber == Number && !Info.blnDeleted)
                Sparse = Files->List[I];
        }
        // The file's size includes the hole. The inode states it, so the end of the last extent
        // isn't needed to know where reads must stop.
        ASSERT_EQ(Sparse.FileInfo.aSize, 5 * M + K);
        for (const TRead& Read : Reads) {
            SCOPED_TRACE(std::to_string(Read.Start) + " + " + std::to_string(Read.Size));
            TBytes Data;
            Btrfs->GetFileData(DriveOf(Number), Data, Sparse, Read.Start, Read.Size, 0);
            EXPECT_EQ(Data.size(), Read.Expected.size());
            EXPECT_TRUE(Data == Read.Expected);
        }
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

TEST_F(BtrfsTest, FileDataIsReadWhileTheAnalysisRuns)
{
    // A preview thread reads file data under the engine's read lock through a whole analysis,
    // which adds its files under the write lock: neither may wait for the other for ever.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    // One analysis in advance gives the file's record and the expected bytes, before any thread
    // runs.
    Btrfs->AnalyseSystem(Number);
    TFile Big;
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->List[I].FileInfo.strName == "big.bin")
            Big = Files->List[I];
    ASSERT_EQ(Big.FileInfo.aSize, 3 * 1024 * 1024 + 123);
    TBytes Expected;
    Btrfs->GetFileData(DriveOf(Number), Expected, Big, 0, 65536, 0);
    ASSERT_EQ(Expected.size(), 65536u);
    // Shared between the two threads without a lock, hence atomic. The results are compared after
    // the join, on the test's own thread.
    std::atomic<bool> Stop{false};
    std::atomic<int> Reads{0};
    std::atomic<int> Wrong{0};
    std::thread Preview([&] {
        while (!Stop) {
            // Taken anew in every round and released at its end, so the analysis gets its turn at
            // the write lock. A reader holding it through the whole loop would block the analysis
            // for ever.
            std::shared_lock<std::shared_mutex> Lock(EngineLock());
            TBytes Data;
            // The drive is looked up under the lock each time. A pointer kept from before could be
            // out of date once the analysis has changed the lists.
            Btrfs->GetFileData(&Drives->List[static_cast<size_t>(Number)], Data, Big, 0, 65536, 0);
            // While an analysis gives the ids anew, the record's id may not be given yet: then the
            // read finds nothing, but never another file's bytes.
            if (!Data.empty() && Data != Expected)
                ++Wrong;
            ++Reads;
        }
    });
    // Several analyses in a row, so the reader meets the moments between clearing the ids and
    // giving them again more than once.
    for (int Round = 0; Round < 3; ++Round)
        Btrfs->AnalyseSystem(Number);
    // Set before the join, or the join would wait for a thread that never ends.
    Stop = true;
    Preview.join();
    EXPECT_GT(Reads.load(), 0);
    EXPECT_EQ(Wrong.load(), 0);
    EXPECT_EQ(DriveOf(Number)->Analysed, aiFull);
}

TEST_F(BtrfsTest, CancelledAnalysisKeepsWhatItFound)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    // Cancelled once the walk has reported its live trees (progress past 0.2: the lost-leaf scan).
    OnAnalyseProgressChanged = [](double APosition) {
        // The cancel comes from within the progress callback, on a condition of position and not
        // of time, so the test stops at the same stage in every run.
        if (APosition > 0.2)
            ContinueAnalyse = false;
    };
    Btrfs->AnalyseSystem(Number);
    // Set back at once, since the flag is global and would also stop what runs after this.
    ContinueAnalyse = true;
    EXPECT_EQ(DriveOf(Number)->Analysed, aiPartial);
    size_t Live = 0;
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->List[I].FileInfo.aDriveNumber == Number && !Files->List[I].FileInfo.blnDeleted)
            ++Live;
    // The live files are complete although the analysis is marked partial: they are added before
    // the scan for lost leaves starts.
    EXPECT_EQ(Live, cRootdirEntries);
}

namespace {

// A hand-made single-chunk volume: a superblock at 64 KiB (4 KiB sectors and nodes, ADevices
// devices), a chunk tree leaf with one metadata chunk of 4 MiB at cVolumeRoot, mapped to the same
// place of device 1, and the nodes given. The root tree's leaf is at cVolumeRoot.
constexpr int64_t cVolumeRoot = 30801920;

int32_t MountVolume(const TTempDir& ATemp, const std::vector<std::pair<int64_t, TBytes>>& ANodes, uint64_t ADevices)
{
    // MakeSuperblock already names 30,801,920 as root and 22,020,096 as chunk root. The nodes are
    // put exactly there, so this volume is found the normal way, from its superblock on.
    const int64_t M = 1048576;
    const fs::path Path = ATemp.Path() / "volume.img";
    {
        std::ofstream Out(Path, std::ios::binary);
        Out.seekp(cVolumeRoot + 4 * M - 1);
        Out.put(0);
    }
    TSuperblockFields Fields;
    Fields.NodeSize = 4096;
    Fields.LeafSize = 4096;
    TBytes Superblock = MakeSuperblock(Fields);
    // MakeSuperblock always writes one device. The number alone is changed: the volume still has a
    // single member, but the analysis has to treat it as part of a set.
    Put(Superblock, 136, ADevices, 8);
    // Logical and physical start are the same, so a node's address is its byte offset here too.
    // The chunk tree's own leaf lies below the first chunk and is read straight from the drive,
    // before the map is known.
    const TBytes ChunkLeaf =
        MakeLeaf(4096, 22020096, 3,
                 {{256, 228, static_cast<uint64_t>(cVolumeRoot),
                   MakeChunkItem(4 * M, 0x4, {{1, static_cast<uint64_t>(cVolumeRoot), MakeUUID(1)}})}});
    std::vector<std::pair<int64_t, TBytes>> Nodes = {{65536, Superblock}, {22020096, ChunkLeaf}};
    Nodes.insert(Nodes.end(), ANodes.begin(), ANodes.end());
    std::fstream Out(Path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [Address, Node] : Nodes) {
        Out.seekp(Address);
        Out.write(reinterpret_cast<const char*>(Node.data()), static_cast<std::streamsize>(Node.size()));
    }
    Out.close();
    const int32_t Number = Drives->Mount(Path.string(), false);
    if (Number >= 0)
        DriveOf(Number)->FileSystem = fsBtrfs;
    return Number;
}

// The found files of a drive as "path|deleted|size|leaves", folders ending in '/'; the path
// follows the ParentCluster links up to the drive's root.
std::vector<std::string> ListingOf(int32_t ANumber, const TFileArray& AFiles)
{
    // Built first, so that a parent can be found whether it comes before or after its children.
    // The pointers refer to AFiles, which must not change while the paths are made.
    std::map<int64_t, const TFile*> ByCluster;
    for (const TFile& File : AFiles)
        if (File.FileInfo.aDriveNumber == ANumber)
            ByCluster[File.FileInfo.FirstCluster] = &File;
    std::vector<std::string> Result;
    for (const TFile& File : AFiles) {
        if (File.FileInfo.aDriveNumber != ANumber)
            continue;
        std::string Path = File.FileInfo.strName + (File.FileInfo.blnFolder ? "/" : "");
        int64_t Parent = File.ParentCluster;
        // Goes up until the root is reached. The limit of 16 steps ends the walk if parents refer
        // to each other in a ring; an unknown parent is shown as "?".
        for (int Depth = 0; Parent != cRootCluster && Depth < 16; ++Depth) {
            const auto Found = ByCluster.find(Parent);
            if (Found == ByCluster.end()) {
                Path = "?/" + Path;
                break;
            }
            Path = Found->second->FileInfo.strName + "/" + Path;
            Parent = Found->second->ParentCluster;
        }
        std::string Leaves;
        // A leaf is written as its node number, so the address of node 3 becomes 3. This only
        // makes sense for leaves given as logical addresses of the volumes made by MountVolume.
        for (const int64_t Leaf : File.FileInfo.FirstClusters)
            Leaves += (Leaves.empty() ? "" : ",") + std::to_string((Leaf - cVolumeRoot) / 4096);
        Result.push_back(Path + "|" + (File.FileInfo.blnDeleted ? "deleted" : "live") + "|" +
                         std::to_string(File.FileInfo.aSize) + "|" + Leaves);
    }
    // Sorted, so the expected lists don't depend on the order in which the analysis finds the
    // files.
    std::sort(Result.begin(), Result.end());
    return Result;
}

std::vector<std::string> FoundListing(int32_t ANumber)
{
    // Copied out of the engine's list, since ListingOf also has to work on the plain array that
    // GetFiles returns.
    TFileArray Found;
    for (size_t I = 0; I < Files->List.size(); ++I)
        Found.push_back(Files->List[I]);
    return ListingOf(ANumber, Found);
}

TBytes ExtentItemOf(uint64_t ASize)
{
    // The data lies 3 MiB into the chunk of 4 MiB, well away from the nodes at its start, so the
    // scan of the chunk does not take it for a node.
    return RegularExtentItem(1, ASize, 0, static_cast<uint64_t>(cVolumeRoot) + 3 * 1048576, 4096, 0, ASize);
}

} // namespace

TEST_F(BtrfsTest, AnalysisEdgeCases)
{
    // Node k of a volume lies at cVolumeRoot + k x 4 KiB: 0 the root tree, 1 the top-level tree,
    // 2 a subvolume's tree, 3 and on leaves that no tree reaches (a stale copy of the top-level
    // tree). Leaves are listed by their node number.
    const uint32_t Dir = 040755;
    const uint32_t Reg = 0100644;
    const auto Node = [](int64_t AIndex) { return static_cast<uint64_t>(cVolumeRoot + AIndex * 4096); };
    // The one live file of the volumes: an inode, its name and its directory entry. Rows that need
    // more add items, as the orphan row does, or put them in another leaf.
    const std::vector<TLeafItem> Top = {{257, 1, 0, InodeData(Reg, 10)},
                                        {257, 12, 256, InodeRefData("top.txt")},
                                        {256, 84, 1, DirItemData(257, 1, "top.txt")}};
    struct TCase
    {
        const char* Name;
        // The three lists are the contents of nodes 1, 2 and 3. An empty one for the subvolume or
        // the stale leaf leaves out the node, and with it the root entries that would name it.
        std::vector<TLeafItem> TopTree;
        std::vector<TLeafItem> SubVolume; // none: no subvolume
        std::vector<TLeafItem> Stale;     // none: no leaf outside the trees
        uint64_t Devices;
        bool FullSearch;
        std::vector<std::string> Listing;
    };
    // Listings read as path, state, size, leaves. Node 3 is reached by no tree, so what stands
    // only there is deleted; an inode there is known with its size and extent leaf, a mere
    // directory entry only by name. An entry for an inode that is alive adds nothing. In a full
    // search the stale leaves of a one-device volume are left alone, but with two devices they are
    // scanned.
    const TCase Cases[] = {
        {"a subvolume is a folder in the root holding the files of its root directory",
         Top,
         {{256, 1, 0, InodeData(Dir, 0)},
          {257, 1, 0, InodeData(Reg, 20)},
          {257, 12, 256, InodeRefData("inner.txt")},
          {257, 108, 0, ExtentItemOf(20)}},
         {},
         1,
         false,
         {"top.txt|live|10|", "vol/inner.txt|live|20|2", "vol/|live|0|"}},
        {"an inode found only in a stale leaf is deleted, with its size and its leaf",
         Top,
         {},
         {{258, 1, 0, InodeData(Reg, 30)}, {258, 12, 256, InodeRefData("gone.txt")}, {258, 108, 0, ExtentItemOf(30)}},
         1,
         false,
         {"gone.txt|deleted|30|3", "top.txt|live|10|"}},
        {"a directory entry without its inode is a deleted empty file; beside its live file none",
         Top,
         {},
         {{256, 84, 1, DirItemData(257, 1, "top.txt")}, {256, 84, 2, DirItemData(259, 1, "lost.txt")}},
         1,
         false,
         {"lost.txt|deleted|0|", "top.txt|live|10|"}},
        {"an inode with a name but no parent is added by the final pass, as deleted",
         {Top[0], Top[1], Top[2], {260, 1, 0, InodeData(Reg, 40)}, {260, 12, 0, InodeRefData("orphan.txt")}},
         {},
         {},
         1,
         false,
         {"?/orphan.txt|deleted|40|", "top.txt|live|10|"}},
        {"a stale leaf whose root item names the leaf itself is taken once",
         Top,
         {},
         {{5, 132, 0, RootItemData(Node(3))},
          {258, 1, 0, InodeData(Reg, 30)},
          {258, 12, 256, InodeRefData("gone.txt")},
          {258, 108, 0, ExtentItemOf(30)}},
         1,
         false,
         {"gone.txt|deleted|30|3", "top.txt|live|10|"}},
        {"a full partition search skips the stale leaves of a one-device volume",
         Top,
         {},
         {{258, 1, 0, InodeData(Reg, 30)}, {258, 12, 256, InodeRefData("gone.txt")}},
         1,
         true,
         {"top.txt|live|10|"}},
        {"a full partition search still scans a two-device volume",
         Top,
         {},
         {{258, 1, 0, InodeData(Reg, 30)}, {258, 12, 256, InodeRefData("gone.txt")}},
         2,
         true,
         {"gone.txt|deleted|30|", "top.txt|live|10|"}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FreeEngine();
        CreateEngine();
        ContinueAnalyse = true;
        std::vector<TLeafItem> Roots = {{5, 132, 0, RootItemData(Node(1))}};
        std::vector<std::pair<int64_t, TBytes>> Nodes;
        if (!Case.SubVolume.empty()) {
            Roots.push_back({256, 132, 0, RootItemData(Node(2))});
            // The reference names the subvolume: parent tree 5, child 256, in directory 256 of the
            // parent, as "vol". Without it the tree would be walked, but its folder would have no
            // name.
            Roots.push_back({5, 156, 256, RootRefData(256, "vol")});
            Nodes.emplace_back(Node(2), MakeLeaf(4096, Node(2), 256, Case.SubVolume));
        }
        Nodes.emplace_back(Node(0), MakeLeaf(4096, Node(0), 1, Roots));
        Nodes.emplace_back(Node(1), MakeLeaf(4096, Node(1), 5, Case.TopTree));
        // The leaf states tree 5 as its owner, like a former version of the top-level tree, but no
        // root item or pointer leads to it.
        if (!Case.Stale.empty())
            Nodes.emplace_back(Node(3), MakeLeaf(4096, Node(3), 5, Case.Stale));
        TTempDir Temp;
        const int32_t Number = MountVolume(Temp, Nodes, Case.Devices);
        ASSERT_GE(Number, 0);
        // A global setting that outlives the engine of this row, so it is put back right after the
        // analysis.
        const bool WasFull = PartRecAnalyseInfo.FullAnalyse;
        PartRecAnalyseInfo.FullAnalyse = Case.FullSearch;
        Btrfs->AnalyseSystem(Number);
        PartRecAnalyseInfo.FullAnalyse = WasFull;
        EXPECT_EQ(DriveOf(Number)->Analysed, aiFull);
        EXPECT_EQ(FoundListing(Number), Case.Listing);
    }
}

TEST_F(BtrfsTest, GetFilesListsTheRootOnlyAndStopsWhenAsked)
{
    // The volume of the subvolume row above: the folder "vol" and top.txt in the root, inner.txt in
    // "vol".
    const uint32_t Reg = 0100644;
    const auto Node = [](int64_t AIndex) { return static_cast<uint64_t>(cVolumeRoot + AIndex * 4096); };
    TTempDir Temp;
    const int32_t Number = MountVolume(
        Temp,
        {{Node(0), MakeLeaf(4096, Node(0), 1,
                            {{5, 132, 0, RootItemData(Node(1))},
                             {256, 132, 0, RootItemData(Node(2))},
                             {5, 156, 256, RootRefData(256, "vol")}})},
         {Node(1),
          MakeLeaf(4096, Node(1), 5, {{257, 1, 0, InodeData(Reg, 10)}, {257, 12, 256, InodeRefData("top.txt")}})},
         {Node(2),
          MakeLeaf(4096, Node(2), 256, {{257, 1, 0, InodeData(Reg, 20)}, {257, 12, 256, InodeRefData("inner.txt")}})}},
        1);
    ASSERT_GE(Number, 0);
    // GetFiles records carry no drive: give them this one to read their paths.
    const auto Listing = [Number](TFileArray AFiles) {
        for (TFile& File : AFiles)
            File.FileInfo.aDriveNumber = Number;
        return ListingOf(Number, AFiles);
    };
    struct TCase
    {
        const char* Name;
        bool RootDirOnly;
        // A break after one record leaves exactly the first one in the result. The expected "vol/"
        // shows that subvolume folders are handed over before the files.
        int32_t BreakAfter; // records handed before the callback sets CanBreak; -1 never
        std::vector<std::string> Listing;
        int32_t Calls;
    };
    const TCase Cases[] = {
        {"the whole live tree", false, -1, {"top.txt|live|10|", "vol/inner.txt|live|20|", "vol/|live|0|"}, 3},
        {"the root directory only: the subvolume folder and top.txt",
         true,
         -1,
         {"top.txt|live|10|", "vol/|live|0|"},
         2},
        {"a callback that breaks after the first record", false, 1, {"vol/|live|0|"}, 1},
        {"the root directory only, broken after the first record", true, 1, {"vol/|live|0|"}, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFileArray Result;
        int32_t Calls = 0;
        // Called with one record at a time. Setting CanBreak ends the search, but the record just
        // handed over stays in the result.
        TOnFilesGotten OnFilesGotten = [&](PDriveInfo ADrive, const TFileArray& AFiles, bool& CanBreak) {
            EXPECT_EQ(ADrive, DriveOf(Number));
            EXPECT_EQ(AFiles.size(), 1u);
            ++Calls;
            if (Case.BreakAfter >= 0 && Calls >= Case.BreakAfter)
                CanBreak = true;
        };
        Btrfs->GetFiles(DriveOf(Number), Result, Case.RootDirOnly, OnFilesGotten);
        EXPECT_EQ(Calls, Case.Calls);
        for (const TFile& File : Result)
            EXPECT_EQ(File.FileInfo.aDriveNumber, -1);
        EXPECT_EQ(Listing(Result), Case.Listing);
    }
    // On the kernel's own volume: the root directory's entries as dump-tree names them.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-rootdir");
    int64_t DirItems = 0;
    const auto Oracle = ParseDumpInodes(ReadText(Image.string() + ".fs"), DirItems);
    std::set<std::string> InRoot;
    // The root directory refers to itself as its parent, so it has to be left out of its own
    // entries.
    for (const auto& [Object, Inode] : Oracle)
        if (Inode.Parent == 256 && Object != 256)
            InRoot.insert(Inode.Name);
    ASSERT_FALSE(InRoot.empty());
    const int32_t Rootdir = Drives->Mount(Image.string(), false);
    ASSERT_GE(Rootdir, 0);
    TFileArray Result;
    // No callback at all is allowed too; the records then come in the array alone.
    Btrfs->GetFiles(DriveOf(Rootdir), Result, true, nullptr);
    std::set<std::string> Names;
    for (const TFile& File : Result) {
        EXPECT_EQ(File.ParentCluster, cRootCluster) << File.FileInfo.strName;
        Names.insert(File.FileInfo.strName);
    }
    EXPECT_EQ(Names, InRoot);
    // The set of names hides repeated entries, so the plain number is compared as well.
    EXPECT_EQ(Result.size(), InRoot.size());
}

TEST_F(BtrfsTest, CancelledScanOfDeletedEntriesKeepsWhatItFound)
{
    // btrfs-del: docs/, d3.txt and f007.dat are named only by stale leaves. Cancelled once the
    // scan has added its first deleted entry: the live tree and the deleted entries added until the
    // cancel is seen stay, each as a full analysis lists it, and the drive stays partly analysed.
    VELMORA_NEED_FIXTURE_IMAGE(Image, "btrfs-del");
    const int32_t Number = Drives->Mount(Image.string(), false);
    ASSERT_GE(Number, 0);
    // Path, state and size of the live or of the deleted entries; a folder without its size (a
    // deleted one takes it from the newest inode version, which the scan may not have met yet).
    const auto Listing = [](int32_t ANumber, bool ADeleted) {
        std::vector<std::string> Result;
        for (std::string Entry : FoundListing(ANumber)) {
            if ((Entry.find("|deleted|") != std::string::npos) != ADeleted)
                continue;
            Entry.erase(Entry.rfind('|'));
            if (Entry.find("/|") != std::string::npos)
                Entry.erase(Entry.rfind('|'));
            Result.push_back(Entry);
        }
        return Result;
    };
    // The full analysis comes first and sets the standard for the cancelled one. The engine is
    // renewed in between, so that nothing of the first run is left in the file list.
    Btrfs->AnalyseSystem(Number);
    ASSERT_EQ(DriveOf(Number)->Analysed, aiFull);
    const std::vector<std::string> Live = Listing(Number, false);
    const std::vector<std::string> Deleted = Listing(Number, true);
    ASSERT_FALSE(Live.empty());
    ASSERT_FALSE(Deleted.empty());

    FreeEngine();
    CreateEngine();
    ContinueAnalyse = true;
    const int32_t Again = Drives->Mount(Image.string(), false);
    ASSERT_GE(Again, 0);
    std::vector<std::string> AtCancel;
    Files->OnAdded = [Again, &AtCancel, &Listing](int32_t AFileNumber) {
        // Acts on the first deleted entry only: clearing the flag makes the condition false for
        // the entries that follow. What is listed at that moment is taken down before the cancel.
        if (ContinueAnalyse && !Files->IsWrongNumber(AFileNumber) &&
            Files->List[static_cast<size_t>(AFileNumber)].FileInfo.blnDeleted) {
            AtCancel = Listing(Again, true);
            ContinueAnalyse = false;
        }
    };
    Btrfs->AnalyseSystem(Again);
    // The handler refers to variables of this test, so it is removed before they go out of scope.
    Files->OnAdded = nullptr;
    ContinueAnalyse = true;
    ASSERT_FALSE(AtCancel.empty()) << "the scan added a deleted entry";
    EXPECT_EQ(DriveOf(Again)->Analysed, aiPartial);
    EXPECT_EQ(Listing(Again, false), Live);
    const std::vector<std::string> Kept = Listing(Again, true);
    // The scan may add some more entries before it notices the cancel, so equality would be too
    // strict. Instead the entries at the cancel have to be among those kept, and those kept among
    // the ones of a full analysis.
    EXPECT_TRUE(std::includes(Kept.begin(), Kept.end(), AtCancel.begin(), AtCancel.end()))
        << "what was added before the cancel stays";
    EXPECT_TRUE(std::includes(Deleted.begin(), Deleted.end(), Kept.begin(), Kept.end()))
        << "each as the full analysis lists it";
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

namespace {

// A leaf as the search meets it: a checksum, a chunk tree UUID and the back-reference byte.
TBytes SearchLeaf(uint32_t ANodeSize, uint64_t ABytenr, uint64_t AOwner, const std::vector<TLeafItem>& AItems)
{
    // MakeLeaf leaves the checksum, the back-reference byte, the chunk tree UUID and the
    // generation at zero, which is enough for a walk that comes from a parent. The search has no
    // parent to go by and refuses a leaf with most of these at zero, so they are filled in here.
    TBytes Node = MakeLeaf(ANodeSize, ABytenr, AOwner, AItems);
    // The eight bytes are negative when read as a signed number. Every leaf made here has this
    // property, so a search that took only positive values would find none of them.
    Put(Node, 0, 0x8000000012345678ull, 8); // checksum: top bit set
    const TUUID Chunk = MakeUUID(5);
    PutBytes(Node, 64, Chunk.data(), 16); // chunk tree uuid
    Put(Node, 63, 1, 1);                  // back-reference revision
    Put(Node, 80, 7, 8);                  // generation
    return Node;
}

TBytes DevItemData(uint64_t AID, const TUUID& ADevice, const TUUID& AFS)
{
    // A device item as it stands in the chunk tree, 98 bytes. It names both the device and the
    // file system, so one such leaf is enough for the search to set up a volume.
    TBytes Data(98, 0);
    Put(Data, 0, AID, 8);       // id
    Put(Data, 8, 268435456, 8); // total bytes
    Put(Data, 32, 4096, 4);     // sector size
    PutBytes(Data, 66, ADevice.data(), 16);
    PutBytes(Data, 82, AFS.data(), 16);
    return Data;
}

} // namespace

TEST_F(BtrfsTest, PartitionSearchLeafTest)
{
    // Each row changes one field of a leaf that is accepted, so the row tells which field made the
    // search refuse it.
    const TBytes Good = SearchLeaf(16384, 1048576, 5, {{257, 1, 0, InodeData(0100644, 5)}});
    struct TCase
    {
        const char* Name;
        size_t Offset;
        uint64_t Value;
        size_t Width;
        bool Leaf;
    };
    // 2,617 is the limit because a node of 64 KiB has 65,435 bytes behind its header, and 65,435 /
    // 25 gives 2,617 whole item headers. The limit is the same for this leaf of 16 KiB, as the
    // real node size is not known when the header is tested.
    const TCase Cases[] = {
        {"as made", 0, 0x8000000012345678ull, 8, true},
        // A checksum whose first bytes read as a negative number is a leaf's like any other.
        {"checksum with its top bit set", 0, 0xFFFFFFFFFFFFFFFFull, 8, true},
        {"checksum of eight zero bytes", 0, 0, 8, false},
        {"back-reference revision 0", 63, 0, 1, false},
        {"level 1", 100, 1, 1, false},
        {"no items", 96, 0, 4, false},
        {"2,617 items", 96, 2617, 4, true},
        {"2,618 items", 96, 2618, 4, false},
        {"logical address 0", 48, 0, 8, false},
        {"file-system uuid zero", 32, 0, 8, false},
        {"chunk tree uuid zero", 64, 0, 8, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Node = Good;
        Put(Node, Case.Offset, Case.Value, Case.Width);
        // A UUID is 16 bytes and Put writes at most 8, so the second half is cleared by another
        // call. Half a UUID left over would not be a zero one.
        if (Case.Offset == 32 || Case.Offset == 64)
            Put(Node, Case.Offset + 8, 0, 8);
        TBtrfs::TNodeHeader Header;
        EXPECT_EQ(TBtrfs::IsPartRecLeaf(Node, 0, Header), Case.Leaf);
    }
    TBtrfs::TNodeHeader Header;
    // One byte less than the 101 of a node header.
    EXPECT_FALSE(TBtrfs::IsPartRecLeaf(TBytes(Good.begin(), Good.begin() + 100), 0, Header));
}

TEST_F(BtrfsTest, PartitionSearchNodeSizeFromTheFirstItem)
{
    struct TCase
    {
        const char* Name;
        uint32_t DataOffset;
        uint32_t DataSize;
        int64_t NodeSize;
    };
    // The first item's data ends at the node's end, so size = 101 + offset + length. 1,000 + 160 +
    // 101 = 1,261 is no whole sector, and 65,535 + 101 = 65,636 exceeds 64 KiB. In both cases the
    // answer is 0 for "not known", and the caller has to choose a size.
    const TCase Cases[] = {
        {"ends at 16,384", 16384 - 101 - 160, 160, 16384},
        {"ends at 65,536", 65536 - 101 - 160, 160, 65536},
        {"ends inside a sector (damaged)", 1000, 160, 0},
        {"claims 65,535 bytes", 0, 65535, 0},
        {"ends past 64 KiB", 65536, 512, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Header and first item are all that the function needs, so a buffer of 512 bytes does,
        // even where the size found is 65,536.
        TBytes Node = SearchLeaf(512, 1048576, 5, {});
        Put(Node, 96, 1, 4);
        Put(Node, 101 + 17, Case.DataOffset, 4);
        Put(Node, 101 + 21, Case.DataSize, 4);
        EXPECT_EQ(TBtrfs::GetPartRecNodeSize(Node, 0), Case.NodeSize);
    }
    // 120 bytes hold the node header but not the first item's 25 bytes, which end at 126.
    EXPECT_EQ(TBtrfs::GetPartRecNodeSize(TBytes(120, 0), 0), 0);
}

// A candidate of the search's found drives is taken by the sector hook once the scan is within
// its range, as sector numbers of the searched drive (here starting at sector 1000) place it:
// the sector after its last one leaves it waiting, its last one takes it.
TEST_F(BtrfsTest, PartitionSearchTakesAFoundVolumeBySectorsOfTheSearchedDrive)
{
    struct TCase
    {
        const char* Name;
        int64_t Sector;
        bool Taken;
    };
    const TCase Cases[] = {{"the sector after its end", 6001, false}, {"its last sector", 6000, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Takes down and sets up the whole test environment, not just the engine, so the settings
        // and lists of the search start fresh for each row.
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        TDriveInfo Disk;
        // There is no file behind this drive. The search gets its block handed over, so nothing
        // needs to be read.
        Disk.Drive = "memory";
        Disk.DriveTypes = {dtMounted};
        Disk.BytesPerSector = 512;
        Disk.FirstSector = 1000;
        Disk.SectorsCount = 100000;
        const int32_t Parent = Drives->Add(Disk, false);
        ASSERT_GE(Parent, 0);
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atBtrfs};
        Drives->PartRecClearInfo(Parent);
        Btrfs->PartRecDoBeforeAnalyse();
        TDriveInfo Candidate = Disk;
        Candidate.FileSystem = fsBtrfs;
        // The candidate starts at sector 5,000 of the disk and has 2,000 sectors, while the
        // searched drive itself starts at 1,000: 5,000 + 2,000 - 1,000 = 6,000 is the highest
        // number at which the hook takes it.
        Candidate.FirstSector = 5000;
        Candidate.SectorsCount = 2000;
        Drives->PartRecInfo.FoundDrives.push_back(Candidate);
        ASSERT_TRUE(Drives->PartRecHooks[atBtrfs].AnalyseForNewDrive);
        // All zeros, so the block holds no leaf and a volume can only come from the candidate
        // waiting in the list.
        const TBytes Block(256 * 512, 0);
        Drives->PartRecHooks[atBtrfs].AnalyseForNewDrive(Block, 0, Parent, Case.Sector);
        // Taking the candidate removes it from the waiting list and adds it as a sub-drive. Both
        // sides are checked, so it can be neither lost nor added twice.
        EXPECT_EQ(Drives->PartRecInfo.FoundDrives.empty(), Case.Taken);
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
        ASSERT_EQ(SubDrives.size(), Case.Taken ? 1u : 0u);
        if (Case.Taken) {
            EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FileSystem, fsBtrfs);
            EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FirstSector, 5000);
        }
        Btrfs->PartRecDoAfterAnalyse(Parent);
        PartRecAnalyseInfo.FullAnalyse = false;
    }
}

// The volume that a leaf's device item makes takes the leaf's node size: from where the first
// item's data ends, or 65,536 when that end is no node size.
TEST_F(BtrfsTest, PartitionSearchVolumeTakesTheNodeSizeOfTheFirstItemOr65536)
{
    struct TCase
    {
        const char* Name;
        bool Damaged;
        uint32_t NodeSize;
    };
    const TCase Cases[] = {{"first item ends at 16,384", false, 16384},
                           {"first item ends inside a sector", true, 65536}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TEngineTest::TearDown();
        TEngineTest::SetUp();
        ContinueAnalyse = true;
        TDriveInfo Disk;
        Disk.Drive = "memory";
        Disk.DriveTypes = {dtMounted};
        Disk.BytesPerSector = 512;
        Disk.FirstSector = 1000;
        Disk.SectorsCount = 100000;
        const int32_t Parent = Drives->Add(Disk, false);
        ASSERT_GE(Parent, 0);
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atBtrfs};
        Drives->PartRecClearInfo(Parent);
        Btrfs->PartRecDoBeforeAnalyse();
        // The device item is the second one on purpose: the node size comes from the first item,
        // which can be damaged without harming the data that makes the volume.
        TBytes Node = SearchLeaf(16384, 1048576, 3,
                                 {{1, 254, 0, TBytes(16, 0)}, {1, 216, 1, DevItemData(1, MakeUUID(3), cFSID)}});
        if (Case.Damaged)
            Put(Node, 101 + 17, 1000, 4);
        TBytes Block(256 * 512, 0);
        // Placed at sector 3 and not at the block's start: leaves are looked for at every sector
        // of a block.
        std::copy(Node.begin(), Node.end(), Block.begin() + 3 * 512);
        Btrfs->PartRecAnalyseSectors(Block, Parent, 1256);
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
        ASSERT_EQ(SubDrives.size(), 1u);
        EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FileSystem, fsBtrfs);
        EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].BtrfsInfo.NodeSize, Case.NodeSize);
        Btrfs->PartRecDoAfterAnalyse(Parent);
        PartRecAnalyseInfo.FullAnalyse = false;
    }
}

// A volume without superblock on a drive whose FirstSector is 1000: a chunk-tree leaf (device
// and chunk), and an inode, a directory item and an inline extent of one file in three other
// leaves, one of them 4 KiB before the end of a search block. The leaves vote for a start 2,048
// sectors into the drive.
TEST_F(BtrfsTest, PartitionSearchRebuildsAVolumeFromItsLeaves)
{
    // The volume begins at sector 3,048 of the disk. Its first leaf has the logical address
    // 1,048,576 but lies at byte 1,060,864 of the volume, so the start can only be worked out with
    // the chunk item: sector of the leaf minus 2,072.
    constexpr int64_t cFirst = 1000;
    constexpr int64_t cVolume = cFirst + 2048;
    constexpr uint64_t cLogical = 1048576;
    constexpr uint64_t cPhysical = 1060864; // 2,072 sectors
    constexpr uint32_t cNode = 16384;
    const TUUID Device = MakeUUID(3);
    TTempDir Folder;
    const fs::path Path = Folder.Path() / "disk.img";
    TBytes Disk(static_cast<size_t>(cVolume + cPhysical / 512 + 8 * 32 + 512) * 512, 0);
    // Writes leaf ALeaf at its physical place and returns its sector on the disk, counted from the
    // disk's start and not from the searched drive's.
    const auto Place = [&](int64_t ALeaf, const TBytes& ANode) {
        const size_t At = static_cast<size_t>(cVolume * 512 + cPhysical + ALeaf * cNode);
        std::copy(ANode.begin(), ANode.end(), Disk.begin() + static_cast<std::ptrdiff_t>(At));
        return static_cast<int64_t>(At / 512);
    };
    TBytes Extent(21 + 5, 0);
    Put(Extent, 8, 5, 8); // decoded size
    PutBytes(Extent, 21, "hello", 5);
    // The chunk tree leaf tells the search both the device and how logical addresses map to it.
    // The three leaves below carry addresses only, and are placed by this mapping.
    Place(0, SearchLeaf(cNode, cLogical, 3,
                        {{1, 216, 1, DevItemData(1, Device, cFSID)},
                         {256, 228, cLogical, MakeChunkItem(8388608, 0x6, {{1, cPhysical, Device}})}}));
    Place(2, SearchLeaf(cNode, cLogical + 2 * cNode, 5, {{256, 84, 99, DirItemData(257, 1, "file.txt")}}));
    const int64_t ExtentLeaf = Place(3, SearchLeaf(cNode, cLogical + 3 * cNode, 5, {{257, 108, 0, Extent}}));
    const int64_t InodeLeaf =
        Place(7, SearchLeaf(cNode, cLogical + 7 * cNode, 5, {{257, 1, 0, InodeData(0100644, 5)}}));
    // Makes sure the inode leaf begins eight sectors before the end of a search block. It is 32
    // sectors long, so the search has to read on to get the inode, whose data lies at the node's
    // end.
    ASSERT_EQ((InodeLeaf - cFirst) % 256, 248);
    {
        std::ofstream Out(Path, std::ios::binary);
        Out.write(reinterpret_cast<const char*>(Disk.data()), static_cast<std::streamsize>(Disk.size()));
    }
    ASSERT_TRUE(Drives->RegisterImagePath(Path.string()));
    TDriveInfo Info;
    Info.Drive = Path.string();
    Info.DriveTypes = {dtMounted};
    Info.BytesPerSector = 512;
    Info.FirstSector = cFirst;
    Info.SectorsCount = static_cast<int64_t>(Disk.size() / 512) - cFirst;
    const int32_t Parent = Drives->Add(Info, false);
    ASSERT_GE(Parent, 0);
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = {atBtrfs};
    Drives->PartRecClearInfo(Parent);
    Btrfs->PartRecDoBeforeAnalyse();
    TBytes Block(256 * 512);
    for (int64_t Start = cFirst; Start + 256 <= cFirst + Info.SectorsCount; Start += 256) {
        // Cleared for every block, so where a read delivers less than asked the rest is zero and
        // not the block before.
        std::fill(Block.begin(), Block.end(), 0);
        General->ReadSectors(&Drives->List[static_cast<size_t>(Parent)], Start, 256, Block.data(), true);
        Btrfs->PartRecAnalyseSectors(Block, Parent, Start);
    }
    EXPECT_EQ(TBtrfsTestView::PartRecNodes(), 4u);
    Btrfs->PartRecDoAfterAnalyse(Parent);
    PartRecAnalyseInfo.FullAnalyse = false;
    // The nodes gathered are used up when the volume is built, and must not be there for the next
    // search.
    EXPECT_EQ(TBtrfsTestView::PartRecNodes(), 0u);
    const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
    ASSERT_EQ(SubDrives.size(), 1u);
    const TDriveInfo& Volume = Drives->List[static_cast<size_t>(SubDrives[0])];
    EXPECT_EQ(Volume.FileSystem, fsBtrfs);
    EXPECT_EQ(Volume.FirstSector, cVolume);
    // The volume reaches from its start to the end of the searched drive, as no superblock was
    // there to tell its size.
    EXPECT_EQ(Volume.SectorsCount, Info.SectorsCount - 2048);
    EXPECT_EQ(Volume.BtrfsInfo.NodeSize, cNode);
    EXPECT_EQ(Volume.BtrfsInfo.Chunks.size(), 1u);
    EXPECT_EQ(Volume.BtrfsInfo.DevItem.UUID, Device);
    std::vector<TFile> Found;
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->List[I].FileInfo.aDriveNumber == SubDrives[0])
            Found.push_back(Files->List[I]);
    ASSERT_EQ(Found.size(), 1u);
    TFile& File = Found[0];
    EXPECT_EQ(File.FileInfo.strName, "file.txt");
    EXPECT_TRUE(File.FileInfo.blnDeleted);
    EXPECT_FALSE(File.FileInfo.blnFolder);
    EXPECT_EQ(File.FileInfo.aSize, 5);
    EXPECT_EQ(File.ParentCluster, -8);
    // The leaf is given as a sector and not as a logical address: 2,072 + 3 * 32 = 2,168 from the
    // volume's start.
    EXPECT_EQ(File.FileInfo.FirstClusterInfo, fciSector);
    // The extent leaf's sector, relative to the volume's place.
    EXPECT_EQ(File.FileInfo.FirstClusters, std::vector<int64_t>{ExtentLeaf - cVolume});
    TBytes Data;
    Btrfs->GetFileData(&Drives->List[static_cast<size_t>(SubDrives[0])], Data, File, 0, 5, 0);
    EXPECT_EQ(std::string(Data.begin(), Data.end()), "hello");
}

// Volumes of xxhash and sha256 checksums without their superblocks: the search takes every leaf
// that dump-tree printed, those whose checksum has its top bit set too, and rebuilds the volume.
TEST_F(BtrfsTest, PartitionSearchFindsEveryLeafOfEveryChecksumKind)
{
    std::string Skipped;
    for (const char* Kind : {"xxhash", "sha256"}) {
        SCOPED_TRACE(Kind);
        const TFixtureImage Fixture = FindFixtureImage(std::string("partrec-bu-csum-") + Kind);
        if (!Fixture.SkipReason.empty()) {
            Skipped += Fixture.SkipReason + "; ";
            continue;
        }
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        FreeEngine();
        CreateEngine();
        // The leaves and their places on the image, as btrfs-progs gave them.
        std::map<int64_t, int64_t> Leaves;
        // The file beside the image holds pairs of logical and physical address, one for each
        // leaf.
        std::istringstream Lines(ReadText(Fixture.Image.string() + ".leaves"));
        for (int64_t Logical = 0, Physical = 0; Lines >> Logical >> Physical;)
            Leaves[Logical] = Physical;
        ASSERT_GE(Leaves.size(), 20u);
        size_t TopBit = 0;
        {
            std::ifstream In(Fixture.Image, std::ios::binary);
            for (const auto& [Logical, Physical] : Leaves) {
                unsigned char Checksum[8] = {};
                In.seekg(Physical);
                ASSERT_TRUE(In.read(reinterpret_cast<char*>(Checksum), 8)) << Logical;
                // The eighth byte is the highest of a little-endian number, so 0x80 in it is the
                // sign bit. xxhash and sha256 fill all eight bytes, which a checksum of four bytes
                // does not.
                TopBit += (Checksum[7] & 0x80) != 0 ? 1 : 0;
            }
        }
        // Without such a leaf in the image the test could not show what it is about, so that
        // counts as a failure as well.
        EXPECT_GT(TopBit, 0u) << "no leaf has a checksum with its top bit set";
        ASSERT_TRUE(Drives->RegisterImagePath(Fixture.Image.string()));
        TDriveInfo Info;
        Info.Drive = Fixture.Image.string();
        Info.DriveTypes = {dtMounted};
        Info.BytesPerSector = 512;
        Info.FirstSector = 0;
        Info.SectorsCount = static_cast<int64_t>(fs::file_size(Fixture.Image) / 512);
        const int32_t Parent = Drives->Add(Info, false);
        ASSERT_GE(Parent, 0);
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atBtrfs};
        Drives->PartRecClearInfo(Parent);
        Btrfs->PartRecDoBeforeAnalyse();
        TBytes Block(256 * 512);
        for (int64_t Start = 0; Start + 256 <= Info.SectorsCount; Start += 256) {
            std::fill(Block.begin(), Block.end(), 0);
            General->ReadSectors(&Drives->List[static_cast<size_t>(Parent)], Start, 256, Block.data(), true);
            Btrfs->PartRecAnalyseSectors(Block, Parent, Start);
        }
        // Has to be taken before PartRecDoAfterAnalyse, which empties the list of nodes.
        const std::set<int64_t> Found = TBtrfsTestView::PartRecNodeAddresses();
        std::vector<int64_t> Missing;
        for (const auto& [Logical, Physical] : Leaves)
            if (Found.count(Logical) == 0)
                Missing.push_back(Logical);
        EXPECT_EQ(Missing, std::vector<int64_t>{})
            << "leaves not found of " << Leaves.size() << ", " << TopBit << " with the top bit set";
        Btrfs->PartRecDoAfterAnalyse(Parent);
        PartRecAnalyseInfo.FullAnalyse = false;
        const std::vector<int32_t> SubDrives = Drives->List[static_cast<size_t>(Parent)].SubDrives;
        ASSERT_EQ(SubDrives.size(), 1u);
        EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FileSystem, fsBtrfs);
        // The image is the volume itself, so the start worked out from its leaves has to be the
        // first sector.
        EXPECT_EQ(Drives->List[static_cast<size_t>(SubDrives[0])].FirstSector, 0);
    }
    if (!Skipped.empty())
        GTEST_SKIP() << Skipped;
}

// Hostile leaves in one search block of a drive that has no bytes behind it: a first item that
// claims 65,535 bytes, a chunk item that claims 65,535 stripes, a leaf that runs past the block
// (its read on fails), and 2,617 items of zero bytes. Nothing is made of them.
TEST_F(BtrfsTest, PartitionSearchHostileLeavesStayNeutral)
{
    TDriveInfo Info;
    Info.Drive = "memory";
    Info.DriveTypes = {dtMounted};
    Info.BytesPerSector = 512;
    // The drive claims 512 MiB but has nothing behind it, so a read for the part of a leaf beyond
    // the block fails, and the search has to go on without it.
    Info.SectorsCount = 1 << 20;
    const int32_t Parent = Drives->Add(Info, false);
    ASSERT_GE(Parent, 0);
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = {atBtrfs};
    Drives->PartRecClearInfo(Parent);
    Btrfs->PartRecDoBeforeAnalyse();
    TBytes Block(256 * 512, 0);
    // Copies only as much of the node as the block still has room for, which is how the last leaf
    // comes to be cut at the block's end.
    const auto Place = [&](size_t ASector, const TBytes& ANode) {
        std::copy(ANode.begin(),
                  ANode.begin() + static_cast<std::ptrdiff_t>(std::min(ANode.size(), Block.size() - ASector * 512)),
                  Block.begin() + static_cast<std::ptrdiff_t>(ASector * 512));
    };
    TBytes Claims = SearchLeaf(4096, 1048576, 5, {{257, 1, 0, InodeData(0100644, 5)}});
    // Offset 0 and a length of 65,535 reach 65,636 bytes from the node's start, past the 4,096 it
    // has and past the largest node size.
    Put(Claims, 101 + 17, 0, 4);     // data offset
    Put(Claims, 101 + 21, 65535, 4); // data size
    Place(0, Claims);
    TBytes Chunk = MakeChunkItem(8388608, 0x6, {{1, 1048576, MakeUUID(3)}}, 65536, 1, 65535);
    Place(16, SearchLeaf(4096, 2097152, 3, {{256, 228, 1048576, Chunk}}));
    TBytes Empty = SearchLeaf(4096, 3145728, 5, {});
    Put(Empty, 96, 2617, 4);
    Place(32, Empty);
    // Sector 248 leaves 4 KiB of the 16 KiB in the block. The directory entry's data lies at the
    // end of the node, in the part that can't be read.
    Place(248, SearchLeaf(16384, 4194304, 5, {{257, 84, 0, DirItemData(258, 1, "x")}}));
    {
        // Nothing is sized by the claims: the largest allocation is the extended buffer's.
        largest_allocation::TWatch Watch;
        Btrfs->PartRecAnalyseSectors(Block, Parent, 0);
        Btrfs->PartRecDoAfterAnalyse(Parent);
        // 256 KiB leaves room for the block of 128 KiB extended by a node of at most 64 KiB.
        // Reserving room for 65,535 stripes of 32 bytes would take about 2 MiB and fail here.
        EXPECT_LE(largest_allocation::TWatch::Bytes(), size_t(256) << 10);
    }
    PartRecAnalyseInfo.FullAnalyse = false;
    EXPECT_TRUE(Drives->List[static_cast<size_t>(Parent)].SubDrives.empty());
    EXPECT_EQ(TBtrfsTestView::PartRecNodes(), 0u);
}
