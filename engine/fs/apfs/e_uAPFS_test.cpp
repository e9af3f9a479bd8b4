// Tests of the APFS reader: decoders and leaf parsers on hand-made records, a small hand-made
// container where no tool makes the structure (a file-system tree of two levels with two root
// versions, checkpoint copies, damaged nodes), and mkapfs's containers checked against
// sleuthkit's pstat and libfsapfs's fsapfsinfo.
#include "e_uAPFS.h"

#include "LargestAllocation.h"
#include "MountedVolumes.h"
#include "TestSupport.h"

#include "e_uFiles.h"
#include "e_uGeneral.h"
#include "e_uGlobals.h"
#include "e_uLanguage.h"
#include "uFunctions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Size of each hand-made object and the unit of each block number in the image builders below.
// With 512-byte sectors a block is 8 sectors, so block 20 begins at sector 160. Changing the
// BlockSize field of a container spec alters only the number written into the superblock, not the
// size of the buffers built here.
constexpr uint32_t cBlock = 4096;

// ---------------------------------------------------------------------------------------------
// Hand-made bytes (little-endian, as APFS keeps them)
// ---------------------------------------------------------------------------------------------

void PutLE(TBytes& AData, size_t AOffset, uint64_t AValue, int ACount)
{
    // The buffer grows on demand, so records can be built from an empty TBytes by writing fields
    // in any order, with zeros in the gaps. A write past the end of a full block would also
    // enlarge it, and TContainer::Put would then copy the excess over the next block.
    if (AData.size() < AOffset + ACount)
        AData.resize(AOffset + ACount);
    // Takes the lowest byte first and shifts the rest down, so 0x1234 with a count of 2 gives 34
    // 12. Bits above ACount bytes are dropped without notice, which the callers use when they pass
    // wider values for narrow fields.
    for (int I = 0; I < ACount; ++I) {
        AData[AOffset + I] = static_cast<uint8_t>(AValue);
        AValue >>= 8;
    }
}

// Writes the bytes of the text without a terminating zero. The record builders add the zero
// themselves, while a volume name inside a superblock is ended by the zeros that already fill the
// block.
void PutText(TBytes& AData, size_t AOffset, const std::string& AText)
{
    if (AData.size() < AOffset + AText.size())
        AData.resize(AOffset + AText.size());
    std::memcpy(AData.data() + AOffset, AText.data(), AText.size());
}

// Raw key and value of one B-tree entry, laid into a block by Node. Nothing here sorts or checks
// them, so the order in a leaf is the order in which the caller lists the records.
struct TRecord
{
    TBytes Key;
    TBytes Value;
};

// Packs a record's kind into the top four bits above the object's identifier, which must therefore
// stay below 2^60. Kind(2, 9), a directory record under the root folder, gives 0x9000000000000002.
uint64_t Kind(uint64_t AID, uint64_t AKind)
{
    return AID | (AKind << 60);
}

// An inode key is nothing but the packed identifier with kind 3, eight bytes long. Directory
// records and file extents start with the same eight bytes and then add a name or a logical
// offset.
TBytes InodeKey(uint64_t AID)
{
    TBytes Key;
    PutLE(Key, 0, Kind(AID, 3), 8);
    return Key;
}

constexpr int64_t cTime = 1709294400LL * 1000000000LL; // 2024-03-01 12:00:00 UTC in nanoseconds

// An inode value with name and data-stream fields (ASize < 0: no data stream).
TBytes InodeValue(uint64_t AParent, uint16_t AMode, const std::string& AName, int64_t ASize = -1)
{
    // The fixed part takes 96 bytes, followed by 4-byte field descriptors and then the field data,
    // each field padded to 8 bytes. For "docs" without a stream that is 96 + 4 + 8 = 108 bytes;
    // "a.txt" with a size takes 96 + 8 + 8 + 40 = 152.
    TBytes Value(96, 0);
    PutLE(Value, 0, AParent, 8);
    PutLE(Value, 16, cTime, 8);
    PutLE(Value, 24, cTime + 1500000, 8); // 1.5 ms later: rounds to 2 ms
    PutLE(Value, 40, cTime, 8);
    PutLE(Value, 80, AMode, 2);
    // A size of zero still gets a data stream field; only a negative size leaves it out. The count
    // must agree with the descriptors written below, because the field data is taken to begin
    // right after the last descriptor.
    const uint16_t Count = ASize >= 0 ? 2 : 1;
    PutLE(Value, 92, Count, 2);
    PutLE(Value, 96, 4, 1); // name
    PutLE(Value, 97, 2, 1);
    // The stored size includes the terminating zero but not the padding, so "docs" is written as 5
    // although it occupies 8 bytes.
    PutLE(Value, 98, AName.size() + 1, 2);
    if (ASize >= 0) {
        PutLE(Value, 100, 8, 1); // data stream
        PutLE(Value, 101, 0x20, 1);
        PutLE(Value, 102, 40, 2);
    }
    // Field data starts behind all descriptors: at 100 with the name alone, at 104 with name and
    // data stream. It has to be computed from the final count, or the name would overwrite the
    // second descriptor.
    size_t Position = 96 + 4 * Count;
    PutText(Value, Position, AName);
    PutLE(Value, Position + AName.size(), 0, 1);
    // Moves on by the name with its zero, rounded up to 8 bytes. For "docs" this is (4 + 1 + 7) /
    // 8 * 8 = 8, so a data stream field would follow 8 bytes after the name's start.
    Position += (AName.size() + 1 + 7) / 8 * 8;
    if (ASize >= 0) {
        PutLE(Value, Position, uint64_t(ASize), 8);
        PutLE(Value, Position + 8, 4096, 8);
        PutLE(Value, Position + 24, uint64_t(ASize), 8);
        PutLE(Value, Position + 32, 0, 8);
        Position += 40;
    }
    // Without a data stream the last write ended at the name's zero, so the padding does not exist
    // yet. Resizing adds it as zeros and gives the value its full length.
    Value.resize(Position);
    // Length of the field data alone, without the fixed part and the descriptors. It depends on
    // the padded size, hence it comes after the resize; for "docs" it is 108 - 96 - 4 = 8.
    PutLE(Value, 94, Value.size() - 96 - 4 * Count, 2);
    return Value;
}

// Pairs the key and value of one inode. The identifier appears only in the key and the parent only
// in the value, so the two numbers are independent and a test can place an inode under a folder
// that does not exist.
TRecord Inode(uint64_t AID, uint64_t AParent, uint16_t AMode, const std::string& AName, int64_t ASize = -1)
{
    return {InodeKey(AID), InodeValue(AParent, AMode, AName, ASize)};
}

// Builds an entry that names AID inside the folder AParent. The type is independent of the mode in
// the target's inode; the records here use 4 for a folder, 8 for a regular file, 10 for a symbolic
// link and 14 for a whiteout.
TRecord DirRecord(uint64_t AParent, const std::string& AName, uint64_t AID, uint16_t AType)
{
    TRecord Result;
    PutLE(Result.Key, 0, Kind(AParent, 9), 8);
    // The low ten bits hold the name's length with its zero, and a made-up hash sits above them.
    // "a.txt" stores 6 in the low bits; the largest length that fits is 0x3FF, which the damage
    // tests write to point past the key.
    PutLE(Result.Key, 8, (AName.size() + 1) | (0x12345u << 10), 4);
    PutText(Result.Key, 12, AName);
    PutLE(Result.Key, 12 + AName.size(), 0, 1);
    PutLE(Result.Value, 0, AID, 8);
    PutLE(Result.Value, 8, cTime, 8);
    PutLE(Result.Value, 16, AType, 2);
    return Result;
}

// One extent of exactly one block: the length in the value is fixed at 4096 bytes. A longer file
// needs several records with logical offsets 0, 4096 and so on, and a test that wants another
// length patches the first eight bytes of the value.
TRecord FileExtent(uint64_t AID, uint64_t ALogical, uint64_t APhysical)
{
    TRecord Result;
    PutLE(Result.Key, 0, Kind(AID, 8), 8);
    PutLE(Result.Key, 8, ALogical, 8);
    PutLE(Result.Value, 0, 4096, 8);
    PutLE(Result.Value, 8, APhysical, 8);
    PutLE(Result.Value, 16, 0, 8);
    return Result;
}

// An object-map entry says where the object AID lies as of transaction AXid. Several entries with
// one identifier are its versions and are listed oldest first. Key and value are 16 bytes each,
// matching the sizes given in the roots of the fixed-size trees below.
TRecord MapRecord(uint64_t AID, uint64_t AXid, uint64_t ABlock)
{
    TRecord Result;
    PutLE(Result.Key, 0, AID, 8);
    PutLE(Result.Key, 8, AXid, 8);
    PutLE(Result.Value, 0, 0, 4);
    PutLE(Result.Value, 4, cBlock, 4);
    PutLE(Result.Value, 8, ABlock, 8);
    return Result;
}

// Entry of an index node: the first key found under a child, and the child itself. In the
// object-map trees the child is a block number, while in the file-system tree it is an object
// identifier that still has to be looked up in the volume's map.
TRecord IndexRecord(uint64_t AFirstKey, uint64_t AChild, size_t AKeySize = 8)
{
    TRecord Result;
    // Object-map keys are 16 bytes, so the part after the identifier, the transaction, stays zero.
    // That makes the separator sort before each real version of the same object.
    Result.Key.resize(AKeySize);
    PutLE(Result.Key, 0, AFirstKey, 8);
    PutLE(Result.Value, 0, AChild, 8);
    return Result;
}

// POSIX modes: the top hex digit tells the kind of object, 4 for a folder, 8 for a regular file
// and A for a symbolic link, with the permission bits below. The reader keeps folders and regular
// files and refuses links.
constexpr uint16_t cModeDir = 0x41ED;
constexpr uint16_t cModeFile = 0x81A4;
constexpr uint16_t cModeLink = 0xA1ED;

// A node of cBlock bytes: the object header, the node header, the table of contents, keys from
// the key area's start and values from the value area's end; a root node ends in its footer.
struct TNodeSpec
{
    // The tests fill this struct by position, as in {11, 1, true, 0, true, true, 11, 0x17, 16,
    // 16}. Adding or moving a field in the middle would shift these values silently wherever the
    // types still convert, so new fields belong at the end.
    uint64_t ObjectID = 0;
    uint64_t Transaction = 1;
    // Decides three things together: the object type in the header, the root flag, and whether the
    // last 40 bytes are a footer that moves the value area forward.
    bool Root = false;
    uint16_t Level = 0;
    // Fixed entries take 4 bytes and hold only the two offsets. The lengths of keys and values are
    // then known from the root's footer alone.
    bool Fixed = false;
    bool Physical = false;
    uint16_t SubType = 14;
    uint32_t TreeFlags = 0;
    // Written into the footer of a root only. A node below the root carries no sizes, so the
    // reader has to remember those of the root it read before.
    uint32_t KeySize = 0;
    uint32_t ValueSize = 0;
};

// Lays the records out as the reader expects them, keys growing upward and values downward. There
// is no check that they meet in the middle, so the caller must keep the total within a block. The
// checksum field stays zero; a caller that needs it valid applies Seal.
TBytes Node(const TNodeSpec& ASpec, const std::vector<TRecord>& ARecords)
{
    TBytes Block(cBlock, 0);
    PutLE(Block, 8, ASpec.ObjectID, 8);
    PutLE(Block, 16, ASpec.Transaction, 8);
    PutLE(Block, 24, ASpec.Root ? 2 : 3, 2);
    PutLE(Block, 26, ASpec.Physical ? 0x4000 : 0, 2);
    PutLE(Block, 28, ASpec.SubType, 4);
    // Bit 1 marks a root, bit 2 a leaf and bit 4 fixed-size entries. The leaf bit follows from
    // level 0, so level and flag agree unless a test patches one of them afterwards.
    const uint16_t Flags = (ASpec.Root ? 1 : 0) | (ASpec.Level == 0 ? 2 : 0) | (ASpec.Fixed ? 4 : 0);
    PutLE(Block, 32, Flags, 2);
    PutLE(Block, 34, ASpec.Level, 2);
    PutLE(Block, 36, ARecords.size(), 4);
    const size_t EntrySize = ASpec.Fixed ? 4 : 8;
    const size_t TableLength = EntrySize * ARecords.size();
    PutLE(Block, 40, 0, 2);
    PutLE(Block, 42, TableLength, 2);
    // Keys start directly after the table of contents, whose length depends on the number of
    // records. Six variable entries take 48 bytes, so the key area then begins at 56 + 48 = 104.
    const size_t KeyArea = 56 + TableLength;
    // Value offsets count back from here: byte 4056 in a root, because the footer takes 40 bytes,
    // and byte 4096 elsewhere. Mixing the two would shift each value of the node by 40 bytes.
    const size_t ValueEnd = ASpec.Root ? cBlock - 40 : cBlock;
    size_t KeyOffset = 0;
    size_t ValueOffset = 0;
    for (size_t I = 0; I < ARecords.size(); ++I) {
        const TRecord& Record = ARecords[I];
        // The offset is raised before the copy because it names the distance from the area's end
        // back to the value's first byte. The 18 bytes of a directory record take 24, so as the
        // first value of a node without footer it starts at 4096 - 24 = 4072.
        ValueOffset += (Record.Value.size() + 7) / 8 * 8;
        std::memcpy(Block.data() + KeyArea + KeyOffset, Record.Key.data(), Record.Key.size());
        std::memcpy(Block.data() + ValueEnd - ValueOffset, Record.Value.data(), Record.Value.size());
        const size_t Entry = 56 + I * EntrySize;
        // A fixed entry has no room for lengths, so writing the eight-byte form here would overlap
        // the next entry.
        if (ASpec.Fixed) {
            PutLE(Block, Entry, KeyOffset, 2);
            PutLE(Block, Entry + 2, ValueOffset, 2);
        } else {
            PutLE(Block, Entry, KeyOffset, 2);
            PutLE(Block, Entry + 2, Record.Key.size(), 2);
            PutLE(Block, Entry + 4, ValueOffset, 2);
            PutLE(Block, Entry + 6, Record.Value.size(), 2);
        }
        // Raised after the copy, unlike the value offset, because key offsets point forward from
        // the start of the key area. Keys are padded to 8 bytes; a 13-byte key moves the next one
        // by 16.
        KeyOffset += (Record.Key.size() + 7) / 8 * 8;
    }
    if (ASpec.Root) {
        PutLE(Block, cBlock - 40, ASpec.TreeFlags, 4);
        // The footer also records the node size. One of the anchor tests changes this word to 4000
        // to get a root that is refused.
        PutLE(Block, cBlock - 36, cBlock, 4);
        PutLE(Block, cBlock - 32, ASpec.KeySize, 4);
        PutLE(Block, cBlock - 28, ASpec.ValueSize, 4);
    }
    return Block;
}

// The object that leads to a map's tree; the tree itself is a separate node. The block number
// doubles as the object's identifier, as with the other physical objects here, and this is what
// lets the partition search work out where a container starts.
TBytes ObjectMap(uint64_t ABlock, uint64_t ATree)
{
    TBytes Block(cBlock, 0);
    PutLE(Block, 8, ABlock, 8);
    PutLE(Block, 16, 1, 8);
    PutLE(Block, 24, 11, 2);
    PutLE(Block, 26, 0x4000, 2);
    PutLE(Block, 48, ATree, 8);
    return Block;
}

// Stores the checksum over the whole block. The sum leaves out the checksum's own field, so
// sealing again after a change needs no clearing first. It must be the last step, since a later
// change to the block makes the stored value wrong.
void Seal(TBytes& AData, size_t AOffset = 0)
{
    PutLE(AData, AOffset, TAPFS::Fletcher64(AData.data() + AOffset, cBlock), 8);
}

// What the tests vary in a container superblock. The transaction decides which copy counts as
// newest, and the block count serves as a label that shows which copy was read.
struct TContainerSpec
{
    uint64_t Transaction = 2;
    uint64_t BlockCount = 64;
    uint32_t BlockSize = cBlock;
    // When false, the volume slot stays zero. Such a superblock has a valid checksum but names no
    // volume, and the checkpoint test expects it to be passed over.
    bool WithVolume = true;
};

TBytes ContainerSuperblock(const TContainerSpec& ASpec)
{
    TBytes Block(cBlock, 0);
    PutLE(Block, 8, 1, 8);
    PutLE(Block, 16, ASpec.Transaction, 8);
    PutLE(Block, 24, 1, 2);
    PutLE(Block, 26, 0x8000, 2);
    PutLE(Block, 32, 0x4253584E, 4);
    PutLE(Block, 36, ASpec.BlockSize, 4);
    PutLE(Block, 40, ASpec.BlockCount, 8);
    // Sixteen consecutive bytes from 0xA0 to 0xAF, so that a UUID read from a shifted offset or
    // cut short would show in the checks of its first and last byte.
    for (int I = 0; I < 16; ++I)
        PutLE(Block, 72 + I, 0xA0 + I, 1);
    PutLE(Block, 104, 8, 4); // checkpoint descriptor area: blocks 1..8
    PutLE(Block, 112, 1, 8);
    PutLE(Block, 120, 9, 8);
    PutLE(Block, 160, 10, 8);
    // The first slot of the volume list holds an object identifier, not a block. It is resolved
    // through the container's object map; a second volume goes into the next slot, eight bytes on.
    if (ASpec.WithVolume)
        PutLE(Block, 184, 1026, 8);
    Seal(Block);
    return Block;
}

// A volume superblock for identifier 1026 with default references that fit TContainer. It is
// returned unsealed. A caller that wants another volume overwrites the identifier at offset 8 or
// the UUID at offset 240 afterwards.
TBytes VolumeSuperblock(const std::string& AName, uint64_t AAllocCount = 40, uint64_t AMap = 21, uint64_t ARoot = 1027)
{
    TBytes Block(cBlock, 0);
    PutLE(Block, 8, 1026, 8);
    PutLE(Block, 16, 1, 8);
    PutLE(Block, 24, 13, 2);
    PutLE(Block, 32, 0x42535041, 4);
    PutLE(Block, 88, AAllocCount, 8);
    PutLE(Block, 128, AMap, 8);
    PutLE(Block, 136, ARoot, 8);
    PutLE(Block, 144, 26, 8);
    PutLE(Block, 152, 27, 8);
    PutLE(Block, 184, 3, 8);
    PutLE(Block, 192, 1, 8);
    // Bytes 0xB0 to 0xBF, distinct from the container's UUID, so a reader that took one for the
    // other would be noticed. All volumes made here share this UUID unless a test changes it, and
    // the search treats them as the same volume.
    for (int I = 0; I < 16; ++I)
        PutLE(Block, 240 + I, 0xB0 + I, 1);
    PutText(Block, 704, AName);
    return Block;
}

// A container of 64 blocks: its superblock at block 0, the checkpoint descriptor area at 1..8,
// the container's object map at 10 (tree 11) naming volume 1026 at block 20; the volume's
// object map at 21 (a tree of two levels: 22 over 23 and 24) names the file-system root 1027 in
// two versions (30 the older leaf, 31 the newer index node) and the leaves 1028 (32) and 1029
// (33, in two versions that are the same block).
struct TContainer
{
    TBytes Data = TBytes(64 * cBlock, 0);

    // Copies the bytes over the start of a block, without any bounds check. It relies on ABytes
    // being no longer than what is left of Data from that block on, so a shortened image must be
    // cut after the last Put.
    void Put(uint32_t ABlock, const TBytes& ABytes)
    {
        std::memcpy(Data.data() + size_t(ABlock) * cBlock, ABytes.data(), ABytes.size());
    }
    // Returns a copy, so changing the result leaves the container as it was until it is handed
    // back through Put. Objects with a checked checksum must be sealed in between.
    TBytes Get(uint32_t ABlock) const
    {
        return TBytes(Data.begin() + size_t(ABlock) * cBlock, Data.begin() + size_t(ABlock + 1) * cBlock);
    }

    // Places the blocks so that a walk meets the interesting cases at once: a map of two levels,
    // two versions of the root and one leaf with two map entries. Only the spec of block 0 can be
    // varied here; the tests change the rest by putting other blocks over it.
    TContainer(const TContainerSpec& ASpec = {})
    {
        Put(0, ContainerSuperblock(ASpec));
        Put(10, ObjectMap(10, 11));
        // The container's own map has a single entry, so its root is also its leaf. It translates
        // the volume identifier 1026 into block 20.
        Put(11, Node({11, 1, true, 0, true, true, 11, 0x17, 16, 16}, {MapRecord(1026, 1, 20)}));
        Put(20, VolumeSuperblock("HAND"));
        Put(21, ObjectMap(21, 22));
        Put(22, Node({22, 2, true, 1, true, true, 11, 0x17, 16, 16},
                     {IndexRecord(1027, 23, 16), IndexRecord(1029, 24, 16)}));
        // Identifier 1027 appears twice: transaction 1 leads to the old root at block 30 and
        // transaction 2 to the new one at block 31. The walk has to visit both, newest first, to
        // find what was removed in between.
        Put(23, Node({23, 2, false, 0, true, true, 11},
                     {MapRecord(1027, 1, 30), MapRecord(1027, 2, 31), MapRecord(1028, 2, 32)}));
        // Both versions of 1029 lie at block 33. Without a record of the blocks already visited,
        // the leaf would be read and its files added a second time.
        Put(24, Node({24, 2, false, 0, true, true, 11}, {MapRecord(1029, 1, 33), MapRecord(1029, 2, 33)}));
        // The older root is a leaf of its own. The file it names occurs nowhere in the newer tree,
        // so it is expected in the results as deleted.
        Put(30, Node({1027, 1, true, 0},
                     {DirRecord(2, "old-only.txt", 19, 8), Inode(19, 2, cModeFile, "old-only.txt", 1700)}));
        // The newer root is an index node. Its children are the identifiers 1028 and 1029, which
        // the volume's map turns into blocks 32 and 33.
        Put(31, Node({1027, 2, true, 1}, {IndexRecord(Kind(2, 9), 1028), IndexRecord(Kind(18, 3), 1029)}));
        // A folder, a file inside it and two extents of that file. Both extents lie in the same
        // leaf, so the walk should note this leaf once for file 17 and not twice.
        Put(32, Node({1028, 2, false, 0},
                     {DirRecord(2, "docs", 16, 4), Inode(16, 2, cModeDir, "docs"), DirRecord(16, "a.txt", 17, 8),
                      Inode(17, 16, cModeFile, "a.txt", 6), FileExtent(17, 0, 40), FileExtent(17, 4096, 41)}));
        // Besides one ordinary file the leaf has three records that must not appear in the
        // results: a link's directory record, the link's inode and a name containing "-dead". The
        // records are not in key order, so the leaf has to be read entry by entry.
        Put(33, Node({1029, 2, false, 0},
                     {DirRecord(2, "b.txt", 18, 8), Inode(18, 2, cModeFile, "b.txt", 5), FileExtent(18, 0, 42),
                      DirRecord(2, "link", 40, 10), Inode(40, 2, cModeLink, "link"), DirRecord(2, "x-dead-y", 41, 8)}));
    }
};

// Counts the requests that reach the device.
struct TReadCounter
{
    // Guards Ranges, because reads may reach the device hook from two threads at once. The mutex
    // is not recursive: code holding it must not call Reads or ReadsTouching, which lock it
    // themselves.
    std::mutex Lock;
    // Offset and length of each request in bytes, in order of arrival.
    std::vector<std::pair<int64_t, int64_t>> Ranges;
};

// The rows of a table of fixture images that a test could not run, and why: the other rows
// still run. At the end, a test none of whose rows ran is skipped with every reason; one where
// some ran passes or fails on those, and the reasons of the others are noted in its output.
class TSkippedRows
{
public:
    // Whether the row's image can be used; when its maker skipped it, notes the reason.
    bool Usable(const std::string& AName, const TFixtureImage& AFixture)
    {
        // Looks at the skip reason alone. An image whose making failed with an error counts as
        // run, and the caller then asserts that the error is empty, so a failure cannot pass for a
        // skip.
        if (AFixture.SkipReason.empty()) {
            FRan = true;
            return true;
        }
        Note("fixture image " + AName + " skipped: " + AFixture.SkipReason);
        return false;
    }
    // Notes a reason once, however many rows give it.
    void Note(const std::string& AReason)
    {
        // The set only answers whether a reason is new; the text keeps the reasons in the order
        // they were first given, separated by semicolons.
        if (FNoted.insert(AReason).second)
            FReasons += (FReasons.empty() ? "" : "; ") + AReason;
    }
    bool NoneRan() const { return !FRan; }
    const std::string& Reasons() const { return FReasons; }
    // Notes the reasons in the output and the test's properties when some rows ran.
    void Report() const
    {
        // When no row ran, the skip message already carries the reasons, and when none was skipped
        // there is nothing to tell.
        if (!FRan || FReasons.empty())
            return;
        ::testing::Test::RecordProperty("skipped_rows", FReasons);
        // Not gtest's own skip marker, which would make CTest count the test as skipped.
        std::cout << "[   NOTE   ] " << ::testing::UnitTest::GetInstance()->current_test_info()->name()
                  << " ran without: " << FReasons << std::endl;
    }

private:
    // Set by the first usable row and not reset, so one instance belongs to one test.
    bool FRan = false;
    std::set<std::string> FNoted;
    std::string FReasons;
};

// Ends a table test: skipped with every reason when no row ran, else reports the skipped rows.
#define VELMORA_FINISH_ROWS(Rows)                                                                                      \
    do {                                                                                                               \
        if ((Rows).NoneRan())                                                                                          \
            GTEST_SKIP() << (Rows).Reasons();                                                                          \
        (Rows).Report();                                                                                               \
    } while (0)

// Base of the APFS tests. It counts the requests that reach the device, writes byte buffers as
// image files into a temporary folder and registers them as drives. The tests then call the reader
// directly and compare both its results and its number of reads.
class TAPFSTest : public TEngineTest
{
protected:
    void SetUp() override
    {
        // The base class is set up first, since the lines after it use the engine's globals. The
        // texts are fixed to English because captions such as "Data (3 volumes)" are compared
        // literally.
        TEngineTest::SetUp();
        UseEnglishTexts();
        ContinueAnalyse = true;
        // The hook notes the range of each device request. It captures this fixture, so it is
        // usable only while the fixture is alive.
        General->SetDeviceHooks({nullptr, [this](const std::string&, int64_t AOffset, int64_t ALength) {
                                     std::lock_guard<std::mutex> Lock(FReads.Lock);
                                     FReads.Ranges.emplace_back(AOffset, ALength);
                                     return true;
                                 }});
    }
    void ResetReads()
    {
        // Called after recognising a drive and before the step to be measured, so that the reads
        // of the recognition are not counted in.
        std::lock_guard<std::mutex> Lock(FReads.Lock);
        FReads.Ranges.clear();
    }
    int64_t Reads()
    {
        std::lock_guard<std::mutex> Lock(FReads.Lock);
        // The number of requests, whatever their length. One request over ten blocks counts as
        // one.
        return int64_t(FReads.Ranges.size());
    }
    int64_t ReadsTouching(int64_t AOffset, int64_t ALength)
    {
        std::lock_guard<std::mutex> Lock(FReads.Lock);
        // Counts requests that overlap the half-open range. A request for bytes 0 to 8191 touches
        // the block at 4096, while one that ends exactly at 4096 does not. The sum of offset and
        // length must not overflow, hence the callers pass half of the largest number for
        // "everything from here on".
        int64_t Result = 0;
        for (const auto& [Offset, Length] : FReads.Ranges)
            Result += Offset < AOffset + ALength && AOffset < Offset + Length;
        return Result;
    }
    int32_t AddDrive(const TBytes& AData, int32_t ABytesPerSector = 512)
    {
        // The running number gives each image a file name of its own, since one test may add many
        // containers to the same temporary folder.
        const std::filesystem::path Path = FFolder.Path() / ("image" + std::to_string(FImages++) + ".img");
        std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(AData.data()), AData.size());
        return AddDrive(Path, ABytesPerSector);
    }
    int32_t AddDrive(const std::filesystem::path& APath, int32_t ABytesPerSector = 512)
    {
        // Registers the image as one APFS drive without looking for partitions or a file system.
        // The record has no APFS details yet: the caller runs GetDriveInfo or AnalyseSystem, and
        // so decides what is measured. A trailing part of a sector is not counted in SectorsCount.
        EXPECT_TRUE(Drives->RegisterImagePath(APath.string()));
        TDriveInfo Drive;
        Drive.Drive = APath.string();
        Drive.DriveTypes = {dtMounted};
        Drive.FileSystem = fsAPFS;
        Drive.BytesPerSector = ABytesPerSector;
        Drive.SectorsCount = int64_t(std::filesystem::file_size(APath)) / ABytesPerSector;
        return Drives->Add(Drive, false);
    }
    // Points into the drive list itself, so what GetDriveInfo fills in is seen by later calls with
    // the same number.
    PDriveInfo Drive(int32_t ANumber) { return &Drives->List[static_cast<size_t>(ANumber)]; }
    // Unlike AddDrive this goes through the engine's own mounting, with recognition of the file
    // system. It gives -1 unless exactly one volume was found, and the callers check for that
    // before using the number as an index.
    int32_t MountFixture(const std::filesystem::path& AImage)
    {
        std::vector<TMountedVolume> Volumes;
        MountImageVolumes(AImage.string(), Volumes);
        return Volumes.size() == 1 ? Volumes[0].DriveNumber : -1;
    }

    TTempDir FFolder;
    TReadCounter FReads;
    int32_t FImages = 0;
};

std::string Tool(const std::string& ACommand)
{
    // Error output is thrown away and the exit status is not looked at. A tool that fails gives an
    // empty or partial text, which then shows up as a mismatch in the comparison that uses it.
    std::string Output;
    RunCommand(ACommand + " 2>/dev/null", &Output);
    return Output;
}

// The first group of the pattern in the text, or empty.
std::string Field(const std::string& AText, const std::string& APattern)
{
    // Returning an empty text for a missing match keeps the comparisons simple: the numbers they
    // are compared with are never written as empty text, so a changed output format of a tool
    // fails the test instead of passing it.
    std::smatch Match;
    return std::regex_search(AText, Match, std::regex(APattern)) ? Match[1].str() : std::string();
}

// Writes the bytes in stored order with hyphens before bytes 4, 6, 8 and 10, giving groups of 8,
// 4, 4, 4 and 12 digits in lower case, as the tools print them.
std::string UUIDText(const TUUID& AUUID)
{
    static const char* Digits = "0123456789abcdef";
    std::string Result;
    for (size_t I = 0; I < AUUID.size(); ++I) {
        if (I == 4 || I == 6 || I == 8 || I == 10)
            Result += '-';
        Result += Digits[AUUID[I] >> 4];
        Result += Digits[AUUID[I] & 15];
    }
    return Result;
}

// A listing line without id and data: folder, deleted, size, mtime, path.
std::string ListingLine(bool AFolder, bool ADeleted, int64_t ASize, TDateTime AModified, const std::string& APath)
{
    std::string Time = "-";
    if (AModified != 0) {
        // The time is kept as a floating-point number of days, so a whole second may come back
        // slightly too small. The added microsecond stops floor from turning 12:00:00 into
        // 11:59:59, and it is far below the milliseconds the reader keeps.
        const time_t Seconds = static_cast<time_t>(std::floor(DateTimeToUnixTime(AModified) + 1e-6));
        std::tm Parts{};
        gmtime_r(&Seconds, &Parts);
        char Text[32];
        std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
        Time = Text;
    }
    return std::string(AFolder ? "d" : "-") + "\t" + (ADeleted ? "x" : "-") + "\t" + std::to_string(ASize) + "\t" +
           Time + "\t" + APath;
}

// The manifest's lines in the form of ListingLine.
std::multiset<std::string> ManifestLines(const std::filesystem::path& AManifest)
{
    // A multiset, so an entry listed twice on one side does not compare equal to one listed once
    // on the other.
    std::multiset<std::string> Result;
    std::ifstream Stream(AManifest);
    std::string Line;
    while (std::getline(Stream, Line)) {
        // Lines starting with # are not files. Some of them, the "# metadata" lines, give byte
        // ranges that other tests read from the same manifest.
        if (Line.empty() || Line[0] == '#')
            continue;
        std::vector<std::string> Fields;
        size_t Start = 0;
        // Splits at tabs and keeps empty fields. The last field has no tab behind it and is added
        // after the loop.
        for (size_t Tab; (Tab = Line.find('\t', Start)) != std::string::npos; Start = Tab + 1)
            Fields.push_back(Line.substr(Start, Tab - Start));
        Fields.push_back(Line.substr(Start));
        // Only lines with exactly eight columns are entries. Columns 1 to 4 and 7 are taken; the
        // others have no counterpart in ListingLine and are left out on both sides.
        if (Fields.size() == 8)
            Result.insert(Fields[1] + "\t" + Fields[2] + "\t" + Fields[3] + "\t" + Fields[4] + "\t" + Fields[7]);
    }
    return Result;
}

// The walk's inodes as listing lines, their paths through the folders' parents (the root folder
// is 2; mkapfs's own objects under 1 are left out).
std::multiset<std::string> WalkLines(const TAPFS::TTreeWalk& AWalk)
{
    // All folders are collected before any path is built, because the walk may list a file ahead
    // of the folder that holds it.
    std::map<int64_t, std::pair<int64_t, std::string>> Folders;
    for (const TFile& File : AWalk.Files)
        if (File.FileInfo.blnFolder)
            Folders[File.FileInfo.FirstCluster] = {File.ParentCluster, File.FileInfo.strName};
    std::multiset<std::string> Result;
    for (const TFile& File : AWalk.Files) {
        if (File.ParentCluster == 1)
            continue;
        std::string Path = File.FileInfo.strName;
        int64_t Parent = File.ParentCluster;
        // The limit of 64 steps ends the climb when damaged or wrong parents form a circle. A path
        // cut off this way matches nothing in the manifest and so fails the comparison.
        for (int Depth = 0; Parent != 2 && Depth < 64; ++Depth) {
            if (!Folders.count(Parent)) {
                // A parent that is no known folder is written into the path with its number, so
                // the entry stays in the listing and the failure message shows which folder was
                // missing.
                Path = "?" + std::to_string(Parent) + "/" + Path;
                break;
            }
            Path = Folders[Parent].second + "/" + Path;
            Parent = Folders[Parent].first;
        }
        Result.insert(ListingLine(File.FileInfo.blnFolder, File.FileInfo.blnDeleted, File.FileInfo.aSize,
                                  File.FileInfo.TimeStamp.dtModified, Path));
    }
    return Result;
}

// The pointers refer to the walk's own file list. They are valid only until that walk is filled
// again or destroyed. If one identifier were listed twice the later entry would win, and the size
// of the map would then be smaller than the list.
std::map<int64_t, const TFile*> ByID(const TAPFS::TTreeWalk& AWalk)
{
    std::map<int64_t, const TFile*> Result;
    for (const TFile& File : AWalk.Files)
        Result[File.FileInfo.FirstCluster] = &File;
    return Result;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Objects and checksums
// ---------------------------------------------------------------------------------------------

TEST_F(TAPFSTest, Fletcher64OfKnownObjects)
{
    // The first eight bytes stand for the stored checksum and are left out of the sum, so each
    // buffer starts with them and the counted words begin behind.
    TBytes Counting(8);
    for (uint8_t I = 1; I <= 32; ++I)
        Counting.push_back(I);
    // A single word of value 1 makes both running sums 1. The low half becomes 0xFFFFFFFF - 2 =
    // 0xFFFFFFFD, and the high half 0xFFFFFFFF - (0xFFFFFFFD + 1) = 1, which is the expected
    // 0x00000001FFFFFFFD.
    TBytes One(8);
    PutLE(One, 8, 1, 4);
    const struct
    {
        const char* Name;
        TBytes Data;
        uint64_t Checksum;
    } Cases[] = {
        {"zero block", TBytes(cBlock, 0), 0xFFFFFFFFFFFFFFFFull},
        {"one word 1", One, 0x00000001FFFFFFFDull},
        {"bytes 1..32", Counting, 0xE1BD99758DB9E611ull},
        // Words of 0xFFFFFFFF are 0 modulo 2^32 - 1.
        {"all ones", TBytes(24, 0xFF), 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(TAPFS::Fletcher64(Case.Data.data(), Case.Data.size()), Case.Checksum);
    }
    // The stored checksum is not part of the sum; a sealed object checks, a changed one not.
    TBytes Object = ContainerSuperblock({});
    EXPECT_TRUE(TAPFS::IsChecksumValid(Object, 0, cBlock));
    // One changed bit in the body is enough to make the stored checksum wrong.
    Object[100] ^= 1;
    EXPECT_FALSE(TAPFS::IsChecksumValid(Object, 0, cBlock));
    // From offset 1 the block would need one byte more than the buffer has. The answer must be
    // false without reading past the end.
    EXPECT_FALSE(TAPFS::IsChecksumValid(Object, 1, cBlock));
}

// The type word carries the object type in its low bits and storage flags at the top. The cases
// show that subtype 0x10F is read as 15, that type word 0x3800010D gives type 13, and that a word
// with both top bits set counts as ephemeral only.
TEST_F(TAPFSTest, ObjectHeaderFlagsAndTypes)
{
    const struct
    {
        uint32_t TypeWord;
        uint32_t SubType;
        uint8_t Type;
        TAPFS::TObjectFlags Flags;
        uint8_t SubTypeRead;
    } Cases[] = {
        {0x80000001, 0, 1, TAPFS::ofEphemeral, 0},
        {0x4000000B, 0, 11, TAPFS::ofPhysical, 0},
        {0x00000002, 14, 2, TAPFS::ofVirtual, 14},
        {0xC0000003, 0x10F, 3, TAPFS::ofEphemeral, 15},
        {0x3800010D, 0, 13, TAPFS::ofVirtual | TAPFS::ofNoHeader | TAPFS::ofEncrypted | TAPFS::ofNonPersistent, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.TypeWord);
        // Exactly 32 bytes, the length of a full header, so the accepted cases also show that
        // nothing behind the header is needed.
        TBytes Object(32, 0);
        PutLE(Object, 8, 77, 8);
        PutLE(Object, 16, 5, 8);
        PutLE(Object, 24, Case.TypeWord, 4);
        PutLE(Object, 28, Case.SubType, 4);
        TAPFS::TObjectHeader Header;
        TAPFS::ReadObjectHeader(Object, 0, Header);
        EXPECT_EQ(Header.ObjectID, 77);
        EXPECT_EQ(Header.TransactionID, 5);
        EXPECT_EQ(Header.ObjectType, Case.Type);
        EXPECT_EQ(Header.Flags, Case.Flags);
        EXPECT_EQ(Header.SubType, Case.SubTypeRead);
    }
    // A header cut short reads as zeros.
    TAPFS::TObjectHeader Header;
    TAPFS::ReadObjectHeader(TBytes(20, 0xFF), 0, Header);
    EXPECT_EQ(Header.TransactionID, 0);
    EXPECT_EQ(Header.ObjectType, 0);
}

// ---------------------------------------------------------------------------------------------
// B-tree nodes
// ---------------------------------------------------------------------------------------------

TEST_F(TAPFSTest, TableOfContentsFixedAndVariable)
{
    // One node of each layout. The two with fixed entries differ in having a footer: only the root
    // states the sizes 16 and 16, and the node below it has to be read with them.
    const TBytes Variable =
        Node({1, 1, true, 0, false, false, 14, 0, 0, 0}, {Inode(16, 2, cModeDir, "d"), FileExtent(17, 0, 5)});
    const TBytes Fixed = Node({2, 1, true, 0, true, true, 11, 0x17, 16, 16}, {MapRecord(5, 1, 9), MapRecord(6, 1, 10)});
    const TBytes NotRoot = Node({3, 1, false, 0, true, true, 11}, {MapRecord(5, 1, 9)});
    const struct
    {
        const char* Name;
        const TBytes& Node;
        size_t Entries;
        uint32_t KeyLength;
        uint32_t ValLength;
        int64_t ValueAreaEnd;
    } Cases[] = {
        {"variable, root", Variable, 2, 8, uint32_t(InodeValue(2, cModeDir, "d").size()), cBlock - 40},
        {"fixed, root: sizes from its footer", Fixed, 2, 16, 16, cBlock - 40},
        {"fixed below a root: the sizes of the root read last", NotRoot, 1, 16, 16, cBlock},
    };
    // One TBtreeInfo serves all cases on purpose. The third node has no footer and depends on the
    // sizes that the second case left here, so the order of the cases matters and the variable
    // must not move into the loop.
    TAPFS::TBtreeInfo Info;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TAPFS::TNodeHeader Header;
        TAPFS::ReadNodeHeader(Case.Node, 32, Header);
        int64_t KeyAreaStart = 0;
        int64_t ValueAreaEnd = 0;
        // Runs before ReadTOC because it takes the key and value sizes from a root's footer into
        // Info. Read in the other order, a fixed root's table would be built with the sizes of the
        // node before it.
        ASSERT_TRUE(TAPFS::NodeAreas(Case.Node, Header, Info, KeyAreaStart, ValueAreaEnd));
        EXPECT_EQ(ValueAreaEnd, Case.ValueAreaEnd);
        EXPECT_EQ(KeyAreaStart, 56 + Header.TableLength);
        TAPFS::TBtreeTOCElements TOC;
        TAPFS::ReadTOC(Case.Node, 56 + Header.TableOffset, Header, Info, TOC);
        ASSERT_EQ(TOC.size(), Case.Entries);
        EXPECT_EQ(TOC[0].KeyOffset, 0u);
        EXPECT_EQ(TOC[0].KeyLength, Case.KeyLength);
        // Variable entries carry the value's length themselves, and fixed ones get it from Info.
        EXPECT_EQ(TOC[0].ValLength, Case.ValLength);
    }
    EXPECT_TRUE(Info.Flags & TAPFS::bfPhysical);
    // The fixed root was written with tree flags 0x17, which have bit 0 set, yet the flags in Info
    // are expected without that bit.
    EXPECT_FALSE(Info.Flags & 0x01);
}

// The number of entries taken is the smallest of three: the key count, what the table's length
// holds, and what fits before the node's end. Ten keys with a 16-byte table give 2 entries of 8
// bytes; the largest key count with a table of 0xFFFF gives (4096 - 56) / 8 = 505.
TEST_F(TAPFSTest, TableOfContentsBounds)
{
    const struct
    {
        const char* Name;
        uint32_t Keys;
        uint16_t TableOffset;
        uint16_t TableLength;
        bool Fixed;
        size_t Entries;
        // Whether the key area still begins inside the node. The two answers are independent: a
        // node without a table has no entries but its areas are in order, while an oversized table
        // yields entries and still has its key area outside.
        bool AreasInside;
    } Cases[] = {
        {"keys beyond the table", 10, 0, 16, false, 2, true},
        {"table beyond the keys", 1, 0, 64, true, 1, true},
        {"2^32-1 keys, table of 0xFFFF: entries end at the node's end", 0xFFFFFFFFu, 0, 0xFFFF, false,
         (cBlock - 56) / 8, false},
        {"table starts past the node", 5, 0x2000, 40, false, 0, false},
        {"no table", 5, 0, 0, false, 0, true},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Block(cBlock, 0);
        // Neither root nor leaf is set, so no footer is involved and Info keeps its initial
        // values.
        PutLE(Block, 32, Case.Fixed ? 4 : 0, 2);
        PutLE(Block, 36, Case.Keys, 4);
        PutLE(Block, 40, Case.TableOffset, 2);
        PutLE(Block, 42, Case.TableLength, 2);
        TAPFS::TNodeHeader Header;
        TAPFS::ReadNodeHeader(Block, 32, Header);
        TAPFS::TBtreeInfo Info;
        TAPFS::TBtreeTOCElements TOC;
        TAPFS::ReadTOC(Block, 56 + Header.TableOffset, Header, Info, TOC);
        EXPECT_EQ(TOC.size(), Case.Entries);
        int64_t KeyAreaStart = 0;
        int64_t ValueAreaEnd = 0;
        EXPECT_EQ(TAPFS::NodeAreas(Block, Header, Info, KeyAreaStart, ValueAreaEnd), Case.AreasInside);
    }
}

// The map is ordered by identifier and then by transaction. The cases look at the start, the
// middle and the end, and ask for missing identifiers below, between and above the known ones,
// which give an empty result.
TEST_F(TAPFSTest, FilterMapTakesOneIdentifiersVersionsOldestFirst)
{
    const TAPFS::TMap Map = {{5, 1, 50, 0}, {7, 1, 70, 0}, {7, 3, 71, 0}, {7, 9, 72, 0}, {8, 2, 80, 0}};
    const struct
    {
        int64_t ID;
        std::vector<int64_t> Addresses;
    } Cases[] = {{7, {70, 71, 72}}, {5, {50}}, {8, {80}}, {6, {}}, {9, {}}, {0, {}}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.ID);
        TAPFS::TMap Result;
        TAPFS::FilterMap(Case.ID, Map, Result);
        std::vector<int64_t> Addresses;
        for (const TAPFS::TMapElement& Element : Result)
            Addresses.push_back(Element.Address);
        EXPECT_EQ(Addresses, Case.Addresses);
    }
}

// The first argument is a block number, and the second says whether to record it. Asking without
// recording leaves the block unvisited, and recording answers whether it had been there before.
TEST_F(TAPFSTest, VisitedBlocksCountOnlyOnceASetIsOpen)
{
    // Without an open set nothing is remembered, so the same block is reported as new both times.
    EXPECT_FALSE(APFS->IsBlockAnalysed(5, true));
    EXPECT_FALSE(APFS->IsBlockAnalysed(5, true));
    EXPECT_EQ(APFS->LastAnalysedBlocks(), nullptr);
    APFS->OpenAnalysedBlocks();
    EXPECT_FALSE(APFS->IsBlockAnalysed(9, false));
    EXPECT_FALSE(APFS->IsBlockAnalysed(9, true));
    EXPECT_TRUE(APFS->IsBlockAnalysed(9, true));
    EXPECT_FALSE(APFS->IsBlockAnalysed(3, true));
    ASSERT_NE(APFS->LastAnalysedBlocks(), nullptr);
    // Order keeps the sequence of first visits, not the numeric order, and block 9 appears once
    // although it was offered twice. The walk tests rely on this to check the path through a tree.
    EXPECT_EQ(APFS->LastAnalysedBlocks()->Order, (std::vector<int64_t>{9, 3}));
    // Each volume has a set of its own.
    APFS->OpenAnalysedBlocks();
    EXPECT_FALSE(APFS->IsBlockAnalysed(9, true));
    APFS->ClearAnalysedBlocks();
    EXPECT_EQ(APFS->LastAnalysedBlocks(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Leaf records
// ---------------------------------------------------------------------------------------------

TEST_F(TAPFSTest, Times)
{
    // Zero and negative times mean "no time" and become 0. Others are rounded to milliseconds at
    // the half: 1,500,000 ns give 2 ms, and 1,499,999 ns give 1 ms.
    const struct
    {
        int64_t Time;
        TDateTime Expected;
    } Cases[] = {
        {0, 0},
        {-1, 0},
        {-cTime, 0},
        {cTime, EncodeDateTime(2024, 3, 1, 12)},
        {cTime + 1500000, EncodeDateTime(2024, 3, 1, 12, 0, 0, 2)},
        {cTime + 1499999, EncodeDateTime(2024, 3, 1, 12, 0, 0, 1)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Time);
        // The unit is a day, so the tolerance of 1e-9 is about 0.09 ms. It absorbs the
        // floating-point error but still tells 1 ms from 2 ms.
        EXPECT_NEAR(TAPFS::APFSTimeToDateTime(Case.Time), Case.Expected, 1e-9);
    }
}

// Checks which inode values are taken and what remains of a damaged one. A damaged field costs the
// name or the size, while the entry itself and its times are kept, so a partly overwritten file
// still shows up.
TEST_F(TAPFSTest, InodeRecords)
{
    // Overwrites the size in one field descriptor, 0 for the name and 1 for the data stream. The
    // second field is found by adding up the sizes before it, so an impossible name size loses the
    // file's size as well.
    auto WithFieldSize = [](TBytes AValue, size_t ADescriptor, uint16_t ASize) {
        PutLE(AValue, 96 + 4 * ADescriptor + 2, ASize, 2);
        return AValue;
    };
    // Shortens the value while its header still announces the fields, as in a record that was
    // partly overwritten.
    auto Cut = [](TBytes AValue, size_t ALength) {
        AValue.resize(ALength);
        return AValue;
    };
    const TBytes File = InodeValue(16, cModeFile, "naïve.txt", 10000);
    // Announces 65,535 descriptors. Their end would lie far past the value, so neither the name
    // nor the size can be located.
    const TBytes FieldCountBeyond = [&] {
        TBytes Value = File;
        PutLE(Value, 92, 0xFFFF, 2);
        return Value;
    }();
    const struct
    {
        const char* Name;
        TBytes Value;
        bool RootDirOnly;
        bool Result;
        bool Folder;
        std::string FileName;
        int64_t Size;
    } Cases[] = {
        {"file with name and data stream", File, false, true, false, "naïve.txt", 10000},
        {"folder", InodeValue(2, cModeDir, "docs"), false, true, true, "docs", 0},
        {"root folder only: parent 2", InodeValue(2, cModeDir, "docs"), true, true, true, "docs", 0},
        {"root folder only: another parent", File, true, false, false, "", 0},
        {"symbolic link", InodeValue(2, cModeLink, "l"), false, false, false, "", 0},
        {"socket", InodeValue(2, 0xC1ED, "s"), false, false, false, "", 0},
        {"value of 96 bytes: no name, no size", Cut(File, 96), false, true, false, "", 0},
        {"name field of 0xFFFF bytes", WithFieldSize(File, 0, 0xFFFF), false, true, false, "", 0},
        {"data stream field past the value", WithFieldSize(File, 1, 0x100), false, true, false, "naïve.txt", 0},
        {"descriptors past the value", FieldCountBeyond, false, true, false, "", 0},
        {"short data stream field", WithFieldSize(File, 1, 4), false, true, false, "naïve.txt", 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The value at a place of its own in a larger buffer.
        TBytes Buffer(64, 0xEE);
        // The 64 filler bytes put the value at a nonzero offset, so any position taken from the
        // buffer's start instead of the value's start would read 0xEE.
        Buffer.insert(Buffer.end(), Case.Value.begin(), Case.Value.end());
        TFile Result;
        ASSERT_EQ(TAPFS::ParseInode(Buffer, Case.RootDirOnly, 64, int64_t(Case.Value.size()), Result), Case.Result);
        // The content of Result has no meaning after a refusal, so nothing more is checked.
        if (!Case.Result)
            continue;
        EXPECT_EQ(Result.FileInfo.blnFolder, Case.Folder);
        EXPECT_EQ(Result.FileInfo.strName, Case.FileName);
        EXPECT_EQ(Result.FileInfo.aSize, Case.Size);
        // The parser knows nothing of the drive it reads from. The number -1 stays until the
        // analysis puts the file into the list.
        EXPECT_EQ(Result.FileInfo.aDriveNumber, -1);
        EXPECT_NEAR(Result.FileInfo.TimeStamp.dtModified, EncodeDateTime(2024, 3, 1, 12, 0, 0, 2), 1e-9);
        EXPECT_NEAR(Result.FileInfo.TimeStamp.dtCreated, EncodeDateTime(2024, 3, 1, 12), 1e-9);
    }
    // A value said to run past the buffer keeps its times but gives no name.
    TFile Result;
    // The length is one byte more than the buffer holds. The fixed part is still inside, so the
    // inode is accepted, but the extended fields are not read.
    ASSERT_TRUE(TAPFS::ParseInode(File, false, 0, int64_t(File.size()) + 1, Result));
    EXPECT_EQ(Result.FileInfo.strName, "");
}

// A directory record is taken for a file or a folder with a usable name. Links, whiteouts, empty
// names, names containing "-dead" and names that run past their key are refused.
TEST_F(TAPFSTest, DirectoryRecords)
{
    // Only the key is changed, since the name and its length are kept there. Offset 8 is the word
    // with the length and the hash.
    auto Patched = [](TRecord ARecord, size_t AOffset, uint64_t AValue, int ACount) {
        PutLE(ARecord.Key, AOffset, AValue, ACount);
        return ARecord;
    };
    const struct
    {
        const char* Name;
        TRecord Record;
        bool Result;
        std::string EntryName;
    } Cases[] = {
        {"file", DirRecord(2, "a.txt", 17, 8), true, "a.txt"},
        {"folder, decomposed name kept", DirRecord(2, "u\xcc\x88n", 16, 4), true, "u\xcc\x88n"},
        {"-dead anywhere", DirRecord(2, "x-dead", 17, 8), false, ""},
        {"-dead at the start", DirRecord(2, "-deadbeef", 17, 8), false, ""},
        {"symbolic link", DirRecord(2, "l", 17, 10), false, ""},
        {"whiteout", DirRecord(2, "w", 17, 14), false, ""},
        {"empty name", DirRecord(2, "", 17, 8), false, ""},
        {"name length past the key", Patched(DirRecord(2, "a", 17, 8), 8, 0x3FF, 4), false, ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBytes Buffer = Case.Record.Key;
        // Key and value are placed back to back, so a name read beyond its key would run into the
        // value's bytes and not simply stop at the end of the buffer.
        const int64_t ValueStart = int64_t(Buffer.size());
        Buffer.insert(Buffer.end(), Case.Record.Value.begin(), Case.Record.Value.end());
        TAPFS::TDirEntry Entry;
        ASSERT_EQ(TAPFS::ParseDirRecord(Buffer, 0, int64_t(Case.Record.Key.size()), ValueStart, Entry), Case.Result);
        if (Case.Result) {
            EXPECT_EQ(Entry.Name, Case.EntryName);
            // Compares with the lowest byte of the stored identifier. This is enough because the
            // identifiers used here are below 256.
            EXPECT_EQ(Entry.ID, Case.Record.Value[0]);
            EXPECT_NEAR(Entry.dtAdded, EncodeDateTime(2024, 3, 1, 12), 1e-9);
        }
    }
}

// Both lists stay sorted by identifier, which allows a binary search later. For extents a new node
// is added to the existing entry, whereas for directory entries the first one wins and later ones
// are dropped.
TEST_F(TAPFSTest, ExtentAndDirectoryListsKeepOneEntryPerID)
{
    TAPFS::TFileExtents Extents;
    // The number in the inner list is the tree node that holds the extent record, not a block of
    // file data. File 17 is met twice in node 32 and once in node 33, which leaves 32 and 33.
    TAPFS::MergeFileExtent({false, 17, {32}}, Extents);
    TAPFS::MergeFileExtent({false, 5, {40}}, Extents);
    TAPFS::MergeFileExtent({false, 17, {32}}, Extents);
    TAPFS::MergeFileExtent({false, 17, {33}}, Extents);
    ASSERT_EQ(Extents.size(), 2u);
    EXPECT_EQ(Extents[0].ID, 5);
    EXPECT_EQ(Extents[1].Blocks, (std::vector<int64_t>{32, 33}));

    TAPFS::TDirEntries Entries;
    TAPFS::InsertDirEntry({false, 9, 2, TAPFS::ftRegularFile, 0, "first"}, Entries);
    TAPFS::InsertDirEntry({false, 3, 2, TAPFS::ftDirectory, 0, "d"}, Entries);
    TAPFS::InsertDirEntry({false, 9, 2, TAPFS::ftRegularFile, 0, "second"}, Entries);
    ASSERT_EQ(Entries.size(), 2u);
    EXPECT_EQ(Entries[0].ID, 3);
    // The walk visits the newest root first, so keeping the first entry means that the current
    // name is preferred to one from an older version.
    EXPECT_EQ(Entries[1].Name, "first");
}

// ---------------------------------------------------------------------------------------------
// Container and volume superblocks on hand-made bytes
// ---------------------------------------------------------------------------------------------

TEST_F(TAPFSTest, ContainerBlockSizes)
{
    // Accepted are powers of two from 4096 to 65536 that are at least as large as a sector. 12288
    // fails for not being a power of two, and 4096 fails with sectors of 8192 bytes.
    const struct
    {
        uint32_t BlockSize;
        int32_t SectorSize;
        bool Accepted;
    } Cases[] = {
        {4096, 512, true},    {8192, 512, true},   {65536, 512, true}, {4096, 4096, true},        {2048, 512, false},
        {131072, 512, false}, {12288, 512, false}, {0, 512, false},    {0x80000000u, 512, false}, {4096, 8192, false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.BlockSize);
        TContainerSpec Spec;
        Spec.BlockSize = Case.BlockSize;
        // Only the number in the superblock changes; the buffer is 4096 bytes in each case. The
        // decision must therefore be made from the field, before anything of that size is read.
        const TBytes Block = ContainerSuperblock(Spec);
        TDriveInfo Record;
        Record.BytesPerSector = Case.SectorSize;
        EXPECT_EQ(APFS->GetDriveInfo(&Record, Block, 0), Case.Accepted);
        // IsPartition is given no sector size, so it can only be held against the cases with the
        // usual 512 bytes.
        if (Case.SectorSize == 512) {
            EXPECT_EQ(APFS->IsPartition(Block, 0), Case.Accepted);
        }
    }
}

// When the first block is a volume superblock, the container's own one is missing. The reader then
// makes up a container with that single volume, but only if allocated blocks, object map and root
// tree are all nonzero.
TEST_F(TAPFSTest, VolumeSuperblockInPlaceOfTheContainerMakesABrokenContainer)
{
    const struct
    {
        const char* Name;
        TBytes Block;
        bool Accepted;
    } Cases[] = {
        {"sound", VolumeSuperblock("HAND", 40, 21, 1027), true},
        {"no allocated blocks", VolumeSuperblock("HAND", 0, 21, 1027), false},
        {"no object map", VolumeSuperblock("HAND", 40, 0, 1027), false},
        {"no root tree", VolumeSuperblock("HAND", 40, 21, 0), false},
        {"no signature", TBytes(cBlock, 0), false},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // The superblock starts 512 bytes into the buffer, to show that both calls use the offset
        // they are given.
        TBytes Buffer(512, 0);
        Buffer.insert(Buffer.end(), Case.Block.begin(), Case.Block.end());
        EXPECT_EQ(APFS->IsPartition(Buffer, 512), Case.Accepted);
        TDriveInfo Record;
        Record.BytesPerSector = 512;
        ASSERT_EQ(APFS->GetDriveInfo(&Record, Buffer, 512), Case.Accepted);
        if (!Case.Accepted)
            continue;
        EXPECT_TRUE(Record.APFSInfo.IsContainerBroken);
        EXPECT_EQ(Record.APFSInfo.BlockSize, 4096u);
        // With no container superblock to give a size, the volume's count of allocated blocks
        // stands in for it: 40 blocks are 320 sectors of 512 bytes.
        EXPECT_EQ(Record.APFSInfo.TotalBlockCount, 40);
        EXPECT_EQ(Record.SectorsCount, 40 * 8);
        ASSERT_EQ(Record.APFSInfo.Volumes.size(), 1u);
        EXPECT_EQ(Record.APFSInfo.Volumes[0].VolumeName, "HAND");
        // The record starts at the volume superblock, so its sector relative to the drive is 0.
        EXPECT_EQ(Record.APFSInfo.Volumes[0].SuperBlockSector, 0);
    }
}

// Follows the whole chain from block 0: the container's map at block 10 resolves volume 1026 to
// block 20, whose fields are then compared with what VolumeSuperblock wrote.
TEST_F(TAPFSTest, HandMadeContainerFields)
{
    const int32_t Number = AddDrive(TContainer().Data);
    ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
    const TAPFSInfo& Info = Drive(Number)->APFSInfo;
    EXPECT_FALSE(Info.IsContainerBroken);
    EXPECT_EQ(Info.BlockSize, cBlock);
    EXPECT_EQ(Info.TotalBlockCount, 64);
    EXPECT_EQ(Info.MapID, 10);
    EXPECT_EQ(Info.UUID[0], 0xA0);
    EXPECT_EQ(Info.UUID[15], 0xAF);
    ASSERT_EQ(Info.Volumes.size(), 1u);
    const TAPFSVolume& Volume = Info.Volumes[0];
    // Superblock positions are kept in sectors from the container's start, and map references in
    // blocks; block 20 becomes sector 160.
    EXPECT_EQ(Volume.SuperBlockSector, 20 * 8);
    EXPECT_EQ(Volume.ID, 1026);
    EXPECT_EQ(Volume.UUID[1], 0xB1);
    EXPECT_EQ(Volume.AllocBlockCount, 40);
    EXPECT_EQ(Volume.MapID, 21);
    EXPECT_EQ(Volume.RootID, 1027);
    EXPECT_EQ(Volume.FilesCount, 3);
    EXPECT_EQ(Volume.FoldersCount, 1);
    EXPECT_FALSE(Volume.Encrypted);
    EXPECT_EQ(Drive(Number)->VolumeName, "HAND");
    // 64 blocks, 40 of them the volume's.
    EXPECT_EQ(Drive(Number)->aFreeSize, 24 * int64_t(cBlock));
    EXPECT_EQ(APFS->GetCaption(Drive(Number)), "HAND");
}

// The caption is the volume's name or, without one, a general text. The number of volumes is added
// only when there is more than one.
TEST_F(TAPFSTest, Captions)
{
    TDriveInfo Record;
    EXPECT_EQ(APFS->GetCaption(&Record), Lang::e_Drives[38]);
    Record.VolumeName = "Data";
    Record.APFSInfo.Volumes.resize(1);
    EXPECT_EQ(APFS->GetCaption(&Record), "Data");
    Record.APFSInfo.Volumes.resize(3);
    EXPECT_EQ(APFS->GetCaption(&Record), "Data (3 volumes)");
    Record.VolumeName.clear();
    EXPECT_EQ(APFS->GetCaption(&Record), Lang::e_Drives[38] + " (3 volumes)");
}

// Both functions take lengths of their own. Different lengths are never equal even if the shorter
// one is a prefix, two empty values are equal, and an empty value also counts as an all-zero one.
TEST_F(TAPFSTest, UUIDComparisons)
{
    const uint8_t A[] = {1, 2, 3, 4};
    const uint8_t B[] = {1, 2, 3, 4, 5};
    const uint8_t Zero[] = {0, 0, 0};
    EXPECT_TRUE(TAPFS::IsSameUUID(A, 4, B, 4));
    EXPECT_FALSE(TAPFS::IsSameUUID(A, 4, B, 5));
    EXPECT_TRUE(TAPFS::IsSameUUID(A, 0, B, 0));
    EXPECT_FALSE(TAPFS::IsSameUUID(A, 3, B + 1, 3));
    EXPECT_TRUE(TAPFS::IsEmptyUUID(Zero, 3));
    EXPECT_TRUE(TAPFS::IsEmptyUUID(Zero, 0));
    EXPECT_FALSE(TAPFS::IsEmptyUUID(A, 4));
}

// The newest sound checkpoint superblock that lists a volume is taken; its block count tells
// which one it was.
TEST_F(TAPFSTest, CheckpointChoice)
{
    // A valid superblock with a chosen transaction and block count. Block 0 of each container has
    // transaction 2 and 64 blocks, so any other count in the result must come from one of the
    // copies.
    auto Copy = [](uint64_t ATransaction, uint64_t ABlockCount, bool AWithVolume = true) {
        TContainerSpec Spec;
        Spec.Transaction = ATransaction;
        Spec.BlockCount = ABlockCount;
        Spec.WithVolume = AWithVolume;
        return ContainerSuperblock(Spec);
    };
    // Changes the block count after sealing, so the checksum no longer fits, as after an
    // interrupted write. The altered count is one lower, so a torn copy taken by mistake would
    // also show in the result.
    auto Torn = [&](uint64_t ATransaction, uint64_t ABlockCount) {
        TBytes Block = Copy(ATransaction, ABlockCount);
        PutLE(Block, 40, ABlockCount - 1, 8);
        return Block;
    };
    const struct
    {
        const char* Name;
        std::vector<std::pair<uint32_t, TBytes>> Copies;
        int64_t BlockCount;
    } Cases[] = {
        {"block 0 alone", {}, 64},
        {"a newer sound copy", {{3, Copy(3, 60)}}, 60},
        {"the newest of several", {{3, Copy(3, 60)}, {5, Copy(5, 58)}, {4, Copy(4, 59)}}, 58},
        {"a torn newest copy is skipped", {{3, Copy(3, 60)}, {5, Torn(4, 58)}}, 60},
        {"a torn copy and a sound one of the same transaction", {{3, Torn(4, 58)}, {5, Copy(4, 59)}}, 59},
        {"the newest lists no volume", {{3, Copy(3, 60, false)}}, 64},
        {"same transaction as block 0: block 0 is used", {{3, Copy(2, 60)}}, 64},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TContainer Container;
        // The copies go into blocks 3 to 5, inside the descriptor area of blocks 1 to 8. Their
        // place does not follow their transaction, so the newest has to be found by comparing and
        // not by position.
        for (const auto& [Block, Bytes] : Case.Copies)
            Container.Put(Block, Bytes);
        const int32_t Number = AddDrive(Container.Data);
        ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
        EXPECT_EQ(Drive(Number)->APFSInfo.TotalBlockCount, Case.BlockCount);
        EXPECT_EQ(Drive(Number)->APFSInfo.Volumes.size(), 1u);
    }
    // With no sound container superblock at all, the drive is not a container.
    TContainer Torn0;
    // Breaks the checksum of block 0. The descriptor area of this container is empty, so no other
    // superblock can take its place.
    Torn0.Data[100] ^= 1;
    EXPECT_FALSE(APFS->GetDriveInfo(Drive(AddDrive(Torn0.Data))));
}

// A checkpoint descriptor area kept as a B-tree: its leaves name the areas scanned, and an index
// node that names itself 1,026 times is read once.
TEST_F(TAPFSTest, CheckpointTree)
{
    // A leaf record naming a run of blocks: the first block and the count. The key has no bearing
    // on the areas, so it is the same for all.
    auto Area = [](uint64_t ABase, uint64_t ACount) {
        TRecord Record;
        PutLE(Record.Key, 0, 1, 8);
        PutLE(Record.Value, 0, ABase, 8);
        PutLE(Record.Value, 8, ACount, 8);
        return Record;
    };
    for (bool SelfLoop : {false, true}) {
        SCOPED_TRACE(SelfLoop ? "index node naming itself" : "index over a leaf");
        TContainer Container;
        TBytes Superblock = Container.Get(0);
        // With the top bit set the count no longer gives a plain run of blocks, and the address at
        // offset 112 names the root of a tree. The superblock has to be sealed again, because its
        // checksum is checked before the fields are used.
        PutLE(Superblock, 104, 0x80000001u, 4);
        PutLE(Superblock, 112, 40, 8);
        Seal(Superblock);
        Container.Put(0, Superblock);
        std::vector<TRecord> Children;
        for (int I = 0; I < 1026; ++I)
            Children.push_back(IndexRecord(I, SelfLoop ? 40 : 41));
        Children.resize(SelfLoop ? 1026 : 1);
        // 1,026 entries of 8+8 bytes do not fit a block: keep what fits.
        Children.resize(std::min<size_t>(Children.size(), (cBlock - 96) / 24 - 1));
        // The real leaf comes last, so it is reached only if the references of the node to itself
        // are passed over without ending the search.
        Children.push_back(IndexRecord(9, 41));
        Container.Put(40, Node({40, 1, true, 1, false, true, 0, 0x10}, Children));
        // The leaf names blocks 3 and 4. The newer superblock is put into block 4, so it is found
        // only if the second block of the run is scanned too.
        Container.Put(41, Node({41, 1, false, 0, false, true, 0}, {Area(3, 2)}));
        TContainerSpec Spec;
        Spec.Transaction = 3;
        Spec.BlockCount = 60;
        Container.Put(4, ContainerSuperblock(Spec));
        const int32_t Number = AddDrive(Container.Data);
        ResetReads();
        ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
        EXPECT_EQ(Drive(Number)->APFSInfo.TotalBlockCount, 60);
        // One read of the index node for all its references to itself, apart from the limit on the
        // total that follows.
        EXPECT_EQ(ReadsTouching(40 * int64_t(cBlock), cBlock), 1);
        EXPECT_LT(Reads(), 40);
    }
}

// The map knows the volume at transactions 1 and 4. A checkpoint of transaction 2 must take the
// older one, since the newer is not part of its state; transactions 4 and 9 both take the version
// of 4.
TEST_F(TAPFSTest, VolumeVersionIsTheNewestTheCheckpointKnows)
{
    const struct
    {
        uint64_t Transaction;
        std::string Name;
    } Cases[] = {{2, "HAND"}, {4, "NEWER"}, {9, "NEWER"}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Transaction);
        TContainerSpec Spec;
        Spec.Transaction = Case.Transaction;
        TContainer Container(Spec);
        Container.Put(
            11, Node({11, 1, true, 0, true, true, 11, 0x17, 16, 16}, {MapRecord(1026, 1, 20), MapRecord(1026, 4, 25)}));
        Container.Put(25, VolumeSuperblock("NEWER"));
        const int32_t Number = AddDrive(Container.Data);
        ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
        ASSERT_EQ(Drive(Number)->APFSInfo.Volumes.size(), 1u);
        EXPECT_EQ(Drive(Number)->APFSInfo.Volumes[0].VolumeName, Case.Name);
    }
}

// ---------------------------------------------------------------------------------------------
// The file-system tree walk on hand-made bytes
// ---------------------------------------------------------------------------------------------

TEST_F(TAPFSTest, TreeWalkOfTwoRootVersions)
{
    const int32_t Number = AddDrive(TContainer().Data);
    ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
    // Recognition has already read the map objects and superblocks, so the counter restarts to
    // cover the walk alone.
    ResetReads();
    TAPFS::TTreeWalk Walk;
    // Walks volume 0 without the limit to the root folder. The results go into Walk as three
    // lists: inodes, the nodes holding file extents, and directory entries.
    APFS->WalkVolume(Drive(Number), 0, false, Walk);

    const auto Files = ByID(Walk);
    ASSERT_EQ(Files.size(), 4u) << "symbolic links are not taken";
    const struct
    {
        int64_t ID;
        int64_t Parent;
        std::string Name;
        bool Folder;
        bool Deleted;
        int64_t Size;
    } Expected[] = {
        {16, 2, "docs", true, false, 0},
        {17, 16, "a.txt", false, false, 6},
        {18, 2, "b.txt", false, false, 5},
        {19, 2, "old-only.txt", false, true, 1700},
    };
    for (const auto& Item : Expected) {
        SCOPED_TRACE(Item.Name);
        ASSERT_TRUE(Files.count(Item.ID));
        const TFile& File = *Files.at(Item.ID);
        EXPECT_EQ(File.ParentCluster, Item.Parent);
        EXPECT_EQ(File.FileInfo.strName, Item.Name);
        EXPECT_EQ(File.FileInfo.blnFolder, Item.Folder);
        EXPECT_EQ(File.FileInfo.blnDeleted, Item.Deleted);
        EXPECT_EQ(File.FileInfo.aSize, Item.Size);
    }
    ASSERT_EQ(Walk.Extents.size(), 2u);
    EXPECT_EQ(Walk.Extents[0].ID, 17);
    // The numbers are leaves of the tree. File 17 has extents at logical 0 and 4096, both stored
    // in block 32, so the block is listed once.
    EXPECT_EQ(Walk.Extents[0].Blocks, std::vector<int64_t>{32}) << "two records in one node";
    EXPECT_EQ(Walk.Extents[1].ID, 18);
    EXPECT_EQ(Walk.Extents[1].Blocks, std::vector<int64_t>{33});
    std::vector<std::string> Names;
    for (const TAPFS::TDirEntry& Entry : Walk.DirEntries)
        Names.push_back(std::to_string(Entry.ParentID) + "/" + Entry.Name + "=" + std::to_string(Entry.ID));
    // The expected order is by identifier, not by place in the tree, as InsertDirEntry keeps it.
    EXPECT_EQ(Names, (std::vector<std::string>{"2/docs=16", "16/a.txt=17", "2/b.txt=18", "2/old-only.txt=19"}));

    // Every node once, in one request each; block 33 has two map versions.
    for (uint32_t Block : {22u, 23u, 24u, 30u, 31u, 32u, 33u}) {
        SCOPED_TRACE(Block);
        EXPECT_EQ(ReadsTouching(int64_t(Block) * cBlock, cBlock), 1);
    }
    ASSERT_NE(APFS->LastAnalysedBlocks(), nullptr);
    // First the map tree, 22 with its leaves 23 and 24, then the newest root 31 with its leaves 32
    // and 33, and the old root 30 last. This order makes current records come before outdated
    // ones.
    EXPECT_EQ(APFS->LastAnalysedBlocks()->Order, (std::vector<int64_t>{22, 23, 24, 31, 32, 33, 30}));

    // Only the root folder's records.
    APFS->WalkVolume(Drive(Number), 0, true, Walk);
    std::set<int64_t> RootOnly;
    for (const TFile& File : Walk.Files)
        RootOnly.insert(File.FileInfo.FirstCluster);
    EXPECT_EQ(RootOnly, (std::set<int64_t>{16, 18, 19}));
    for (const TAPFS::TDirEntry& Entry : Walk.DirEntries)
        EXPECT_EQ(Entry.ParentID, 2);
}

// Damaged containers give what can still be read, with a bounded number of reads.
TEST_F(TAPFSTest, DamagedContainersStayNeutral)
{
    // Makes a patch that can be applied later to a fresh container. The arguments are captured by
    // value because the returned function outlives the call. Sealing is needed where the checksum
    // is checked, as in block 0; the map and tree nodes here carry none.
    auto PatchBlock = [](uint32_t ABlock, size_t AOffset, uint64_t AValue, int ACount, bool ASeal = false) {
        return [=](TContainer& AContainer) {
            TBytes Block = AContainer.Get(ABlock);
            PutLE(Block, AOffset, AValue, ACount);
            if (ASeal)
                Seal(Block);
            AContainer.Put(ABlock, Block);
        };
    };
    // Offsets inside node 32: its first record (the directory record "docs") and the inode "docs".
    const size_t KeyArea = 56 + 6 * 8;
    // Values count back from the end of block 32. The directory record takes 24 bytes and the
    // inode value of 108 bytes takes 112, so the inode value starts at 4096 - 136 = 3960, and the
    // word at +98 is the size of its name field.
    const size_t InodeValueAt = cBlock - (24 + (InodeValue(2, cModeDir, "docs").size() + 7) / 8 * 8);
    // Each case patches one link of the chain. In block 23 the third value, at 4096 - 48, belongs
    // to object 1028, so writing 31 there sends the index node back to itself. In block 22 the
    // first child is redirected, which hides the root identifier 1027 and leaves no files.
    const struct
    {
        const char* Name;
        std::function<void(TContainer&)> Patch;
        // Only a container that cannot be recognised gives false. Damage further in still gives a
        // drive, with fewer files or none.
        bool DriveInfo;
        std::set<int64_t> Files;
        std::string InodeName; // of inode 16, when it is found
        std::string DirName;   // of the directory record naming 16
    } Cases[] = {
        {"sound", [](TContainer&) {}, true, {16, 17, 18, 19}, "docs", "docs"},
        {"block size 0x80000000", PatchBlock(0, 36, 0x80000000u, 4, true), false, {}, "", ""},
        {"file and folder counts of 2^62",
         [&](TContainer& C) {
             PatchBlock(20, 184, uint64_t(1) << 62, 8)(C);
             PatchBlock(20, 192, uint64_t(1) << 62, 8, true)(C);
         },
         true,
         {16, 17, 18, 19},
         "docs",
         "docs"},
        {"2^32-1 keys and a table of 0xFFFF",
         [&](TContainer& C) {
             // The key count and the table length are wrong together. Block 32 then yields
             // nothing, while the files of block 33 and of the old root are unaffected.
             PatchBlock(32, 36, 0xFFFFFFFFu, 4)(C);
             PatchBlock(32, 42, 0xFFFF, 2)(C);
         },
         true,
         {18, 19},
         "",
         ""},
        {"name field of 0xFFFF bytes",
         PatchBlock(32, InodeValueAt + 98, 0xFFFF, 2),
         true,
         {16, 17, 18, 19},
         "",
         "docs"},
        {"name length past the node", PatchBlock(32, KeyArea + 8, 0x3FF, 4), true, {16, 17, 18, 19}, "docs", ""},
        {"key offset past the node", PatchBlock(32, 56, 0xFFF0, 2), true, {16, 17, 18, 19}, "docs", ""},
        {"value offset past the node", PatchBlock(32, 56 + 4, 0xFFF0, 2), true, {16, 17, 18, 19}, "docs", ""},
        {"an index node whose child is itself", PatchBlock(23, cBlock - 48 + 8, 31, 8), true, {18, 19}, "", ""},
        {"a child not below its parent's level", PatchBlock(32, 34, 1, 2), true, {18, 19}, "", ""},
        {"a map tree that names itself", PatchBlock(22, cBlock - 40 - 8, 22, 8), true, {}, "", ""},
        {"a root of level 32", PatchBlock(22, 34, 32, 2), true, {}, "", ""},
        {"an object map that is not one", PatchBlock(21, 24, 3, 2), true, {}, "", ""},
        {"an object map tree past the container", PatchBlock(21, 48, 64, 8), true, {}, "", ""},
        {"the image cut at half", [](TContainer& C) { C.Data.resize(C.Data.size() / 2); }, true, {19}, "", ""},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TContainer Container;
        // The damage is applied to a container built new for this case, so the cases do not add
        // up.
        Case.Patch(Container);
        const int32_t Number = AddDrive(Container.Data);
        ResetReads();
        // Recognition and the walk allocate no more than a few blocks at once, whatever the
        // damaged fields say.
        std::optional<largest_allocation::TWatch> Watch(std::in_place);
        const bool Recognised = APFS->GetDriveInfo(Drive(Number));
        TAPFS::TTreeWalk Walk;
        if (Recognised)
            APFS->WalkVolume(Drive(Number), 0, false, Walk);
        // Ends the watch before the results are compared, so allocations of the checks below are
        // not measured with it.
        Watch.reset();
        EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(4) << 20);
        ASSERT_EQ(Recognised, Case.DriveInfo);
        if (!Case.DriveInfo)
            continue;
        const auto Files = ByID(Walk);
        std::set<int64_t> IDs;
        for (const auto& [ID, File] : Files)
            IDs.insert(ID);
        EXPECT_EQ(IDs, Case.Files);
        if (Files.count(16)) {
            EXPECT_EQ(Files.at(16)->FileInfo.strName, Case.InodeName);
        }
        std::string DirName;
        for (const TAPFS::TDirEntry& Entry : Walk.DirEntries)
            if (Entry.ID == 16)
                DirName = Entry.Name;
        EXPECT_EQ(DirName, Case.DirName);
        // The limit holds for all cases together with the recognition, and shows that neither
        // loops nor huge counts lead to repeated reading.
        EXPECT_LT(Reads(), 40);
    }
}

// ---------------------------------------------------------------------------------------------
// mkapfs containers
// ---------------------------------------------------------------------------------------------

TEST_F(TAPFSTest, MkapfsContainersEqualPstatAndFsapfsinfo)
{
    VELMORA_NEED_TOOL("pstat");
    VELMORA_NEED_TOOL("fsapfsinfo");
    TSkippedRows Rows;
    for (const char* Name : {"apfs", "apfs-1g"}) {
        SCOPED_TRACE(Name);
        const TFixtureImage Fixture = FindFixtureImage(Name);
        // An image that could not be made is left out, and the reason is kept for the end of the
        // test. The other image is still compared.
        if (!Rows.Usable(Name, Fixture))
            continue;
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        const std::string Pstat = Tool("pstat '" + Fixture.Image.string() + "'");
        const std::string Info = Tool("fsapfsinfo '" + Fixture.Image.string() + "'");
        const int32_t Number = MountFixture(Fixture.Image);
        ASSERT_GE(Number, 0);
        const TDriveInfo& Record = *Drive(Number);
        EXPECT_EQ(Record.FileSystem, fsAPFS);
        const TAPFSInfo& Container = Record.APFSInfo;
        // Numbers are compared as text, so a field that was not found in the tool's output is an
        // empty string and fails the comparison instead of being converted.
        EXPECT_EQ(std::to_string(Container.BlockSize), Field(Pstat, R"(Block Size:\s+(\d+) B)"));
        EXPECT_EQ(std::to_string(Container.TotalBlockCount), Field(Pstat, R"(Number of Blocks:\s+(\d+))"));
        EXPECT_EQ(UUIDText(Container.UUID), Field(Info, R"(Container information:\s+Identifier\s+:\s+(\S+))"));
        EXPECT_EQ(UUIDText(Container.UUID), "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ(std::to_string(Container.Volumes.size()), Field(Info, R"(Number of volumes\s+:\s+(\d+))"));
        ASSERT_EQ(Container.Volumes.size(), 1u);
        const TAPFSVolume& Volume = Container.Volumes[0];
        EXPECT_EQ(UUIDText(Volume.UUID), Field(Info, R"(Volume: 1 information:\s+Identifier\s+:\s+(\S+))"));
        EXPECT_EQ(Volume.VolumeName, Field(Info, R"(Name\s+:\s+(\S+))"));
        // The tool counts in blocks and the record in sectors of 512 bytes, eight to a block.
        EXPECT_EQ(std::to_string(Volume.SuperBlockSector / 8), Field(Pstat, R"(APSB Block Number:\s+(\d+))"));
        EXPECT_EQ(std::to_string(Volume.ID), Field(Pstat, R"(APSB oid:\s+(\d+))"));
        EXPECT_EQ(Volume.SuperBlockSector, 20002 * 8);
        EXPECT_EQ(Volume.FilesCount, 0);
        EXPECT_EQ(Volume.FoldersCount, 0);
        EXPECT_NE(Record.Caption.find("TESTVOL"), std::string::npos) << Record.Caption;
        EXPECT_EQ(APFS->GetCaption(Drive(Number)), "TESTVOL");
    }
    VELMORA_FINISH_ROWS(Rows);
}

TEST_F(TAPFSTest, MkapfsObjectsCarryTheirChecksums)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs");
    std::ifstream Stream(Image, std::ios::binary);
    // Superblock, checkpoint blocks and the first objects behind the spare area. These come from
    // another program, so the checksum is confirmed on data that Seal did not produce.
    for (int64_t Block : {0, 1, 2, 20000, 20001, 20002, 20003, 20004, 20005, 20006, 20007}) {
        SCOPED_TRACE(Block);
        TBytes Data(cBlock);
        Stream.seekg(Block * cBlock);
        Stream.read(reinterpret_cast<char*>(Data.data()), cBlock);
        EXPECT_TRUE(TAPFS::IsChecksumValid(Data, 0, cBlock));
        // Changes the top bit of the last byte, which fails only if the sum covers the block to
        // its very end.
        Data[cBlock - 1] ^= 0x80;
        EXPECT_FALSE(TAPFS::IsChecksumValid(Data, 0, cBlock));
    }
}

// The structure gives positions in blocks, unlike SuperBlockSector in the drive record. The volume
// superblock is 20002 here and 160016 there.
TEST_F(TAPFSTest, MkapfsStructureMap)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    TAPFSStructure Structure;
    APFS->FillStructure(Drive(Number), Structure);
    EXPECT_EQ(Structure.Container.Superblock, 0);
    EXPECT_EQ(Structure.Container.ObjectMap, 20000);
    EXPECT_EQ(Structure.Container.CheckpointDescriptor, 1);
    EXPECT_EQ(Structure.Container.CheckpointData, 65);
    ASSERT_EQ(Structure.Volumes.size(), 1u);
    EXPECT_EQ(Structure.Volumes[0].Superblock, 20002);
    EXPECT_EQ(Structure.Volumes[0].ObjectMap, 20003);
    EXPECT_EQ(Structure.Volumes[0].ExtentTree, 20006);
    EXPECT_EQ(Structure.Volumes[0].SnapshotTree, 20007);
    EXPECT_EQ(Structure.Volumes[0].VolumeName, "TESTVOL");
    // Through the engine's dispatcher too.
    TFileSystemStructure Any;
    // Calls the hook registered for APFS, which returns the same structure inside the variant
    // shared by all file systems.
    Drives->ReaderHooks[fsAPFS].FillStructure(Drive(Number), Any);
    ASSERT_TRUE(std::holds_alternative<TAPFSStructure>(Any));
    EXPECT_EQ(std::get<TAPFSStructure>(Any).Volumes.size(), 1u);
}

TEST_F(TAPFSTest, MkapfsTreeEqualsFsapfsinfo)
{
    VELMORA_NEED_TOOL("fsapfsinfo");
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs");
    const std::string Entries = Tool("fsapfsinfo -E all '" + Image.string() + "'");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    TAPFS::TTreeWalk Walk;
    APFS->WalkVolume(Drive(Number), 0, false, Walk);
    const auto Files = ByID(Walk);
    ASSERT_EQ(Files.size(), 2u);
    // Takes identifier, name, size and creation time from each entry that the tool prints. The
    // fields have to follow one another in this order to match.
    const std::regex Entry(
        R"(Identifier\s+:\s+(\d+)\s+Name\s+:\s+(\S+)\s+Size\s+:\s+(\d+)\s+Creation time\s+:\s+(\S+)\s)");
    int Compared = 0;
    for (std::sregex_iterator I(Entries.begin(), Entries.end(), Entry), End; I != End; ++I) {
        const int64_t ID = std::stoll((*I)[1].str());
        SCOPED_TRACE(ID);
        ASSERT_TRUE(Files.count(ID));
        const TFile& File = *Files.at(ID);
        EXPECT_EQ(File.FileInfo.strName, (*I)[2].str());
        EXPECT_EQ(std::to_string(File.FileInfo.aSize), (*I)[3].str());
        EXPECT_TRUE(File.FileInfo.blnFolder);
        EXPECT_FALSE(File.FileInfo.blnDeleted);
        // These folders hang under the pseudo parent 1, which is why WalkLines leaves them out of
        // the listings.
        EXPECT_EQ(File.ParentCluster, 1);
        // 2023-03-04T10:00:00.932663201Z: the reader keeps milliseconds.
        const std::string Time = (*I)[4].str();
        // The 19 characters before the fraction are date and time, and the next ten are
        // ".932663201". Rounded to 933 ms and divided by 86,400,000 this becomes the part of a day
        // added to the whole seconds.
        const double Nanoseconds = std::stod(Time.substr(19, 10)) * 1e9;
        const TDateTime Expected = EncodeDateTime(std::stoi(Time.substr(0, 4)), std::stoi(Time.substr(5, 2)),
                                                  std::stoi(Time.substr(8, 2)), std::stoi(Time.substr(11, 2)),
                                                  std::stoi(Time.substr(14, 2)), std::stoi(Time.substr(17, 2))) +
                                   std::round(Nanoseconds / 1e6) / 86400000.0;
        EXPECT_NEAR(File.FileInfo.TimeStamp.dtCreated, Expected, 1e-8);
        ++Compared;
    }
    // Without this count the loop could match nothing, after a change in the tool's output for
    // example, and the test would pass without a comparison.
    EXPECT_EQ(Compared, 2);
    std::set<std::string> Names;
    for (const TAPFS::TDirEntry& Item : Walk.DirEntries)
        Names.insert(std::to_string(Item.ParentID) + "/" + Item.Name + "=" + std::to_string(Item.ID));
    EXPECT_EQ(Names, (std::set<std::string>{"1/root=2", "1/private-dir=3"}));
    // The object map root, the tree root, each read once.
    ASSERT_NE(APFS->LastAnalysedBlocks(), nullptr);
    EXPECT_EQ(APFS->LastAnalysedBlocks()->Order, (std::vector<int64_t>{20004, 20005}));
}

TEST_F(TAPFSTest, BrokenContainerIsReadOnce)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-broken");
    // The probe's buffer form.
    TBytes First(cBlock);
    std::ifstream(Image, std::ios::binary).read(reinterpret_cast<char*>(First.data()), cBlock);
    EXPECT_TRUE(APFS->IsPartition(First, 0));
    const int32_t Number = AddDrive(Image);
    ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
    const TAPFSInfo& Info = Drive(Number)->APFSInfo;
    EXPECT_TRUE(Info.IsContainerBroken);
    EXPECT_EQ(Info.BlockSize, 4096u);
    ASSERT_EQ(Info.Volumes.size(), 1u);
    EXPECT_EQ(Info.Volumes[0].VolumeName, "TESTVOL");
    EXPECT_EQ(Info.TotalBlockCount, Info.Volumes[0].AllocBlockCount);
    ResetReads();
    // The record already describes a broken container, so asking again answers from it. There is
    // nothing on the disk that would say more, and the request counter must stay at zero.
    EXPECT_TRUE(APFS->GetDriveInfo(Drive(Number)));
    EXPECT_EQ(Reads(), 0);
    TAPFSStructure Structure;
    APFS->FillStructure(Drive(Number), Structure);
    // Positions that only the missing superblock could give are 0. The volume's own references are
    // still known, because its superblock was found.
    EXPECT_EQ(Structure.Container.ObjectMap, 0);
    EXPECT_EQ(Structure.Container.CheckpointDescriptor, 0);
    ASSERT_EQ(Structure.Volumes.size(), 1u);
    // The volume superblock is the first block of this drive, whereas its object map keeps the
    // number the volume itself stores.
    EXPECT_EQ(Structure.Volumes[0].Superblock, 0);
    EXPECT_EQ(Structure.Volumes[0].ObjectMap, 20003);
}

// The two images differ in whether a valid newer copy exists beside the torn one. The block counts
// 32000 and 32768 tell which superblock was taken, and the transaction is compared with the choice
// of pstat.
TEST_F(TAPFSTest, TornCheckpointAgreesWithPstat)
{
    VELMORA_NEED_TOOL("pstat");
    const struct
    {
        const char* Fixture;
        const char* Transaction;
        int64_t BlockCount;
    } Cases[] = {{"apfs-torn", "2", 32000}, {"apfs-torn-only", "1", 32768}};
    TSkippedRows Rows;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Fixture);
        const TFixtureImage Fixture = FindFixtureImage(Case.Fixture);
        if (!Rows.Usable(Case.Fixture, Fixture))
            continue;
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        EXPECT_EQ(Field(Tool("pstat '" + Fixture.Image.string() + "'"), R"(NX xid:\s+(\d+))"), Case.Transaction);
        // Registered directly, because the choice of the superblock is made by GetDriveInfo and
        // needs no mounting.
        const int32_t Number = AddDrive(Fixture.Image);
        ASSERT_TRUE(APFS->GetDriveInfo(Drive(Number)));
        EXPECT_EQ(Drive(Number)->APFSInfo.TotalBlockCount, Case.BlockCount);
        EXPECT_EQ(Drive(Number)->APFSInfo.Volumes.size(), 1u);
    }
    VELMORA_FINISH_ROWS(Rows);
}

// Containers that build-apfs.py filled: the walk lists what went in, reads each node once, and
// notes for each file with data the node that holds its extent record.
TEST_F(TAPFSTest, TreeWalkOfFilledContainersEqualsTheManifest)
{
    // Fixture name and the number of nodes expected in the file-system tree and in the object map.
    // The last image has 3470 + 32 nodes, so revisiting nodes would be clearly visible in the
    // reads.
    const struct
    {
        const char* Fixture;
        size_t TreeNodes;
        size_t MapNodes;
    } Cases[] = {{"apfs-tree", 1, 1}, {"apfs-versions", 2, 1}, {"apfs-big", 3470, 32}};
    TSkippedRows Rows;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Fixture);
        const TFixtureImage Fixture = FindFixtureImage(Case.Fixture);
        if (!Rows.Usable(Case.Fixture, Fixture))
            continue;
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        const int32_t Number = MountFixture(Fixture.Image);
        ASSERT_GE(Number, 0);
        // Mounting reads the container as well, so the requests are counted from here.
        ResetReads();
        TAPFS::TTreeWalk Walk;
        APFS->WalkVolume(Drive(Number), 0, false, Walk);
        EXPECT_EQ(WalkLines(Walk), ManifestLines(Fixture.Manifest));

        ASSERT_NE(APFS->LastAnalysedBlocks(), nullptr);
        const std::vector<int64_t>& Nodes = APFS->LastAnalysedBlocks()->Order;
        EXPECT_EQ(Nodes.size(), Case.TreeNodes + Case.MapNodes);
        // One request per node, and the object map object's sector.
        std::map<std::pair<int64_t, int64_t>, int> Requests;
        {
            // Held only inside these braces. Reads() in the next check takes the same lock, and
            // holding it longer would block the test for good.
            std::lock_guard<std::mutex> Lock(FReads.Lock);
            for (const auto& Range : FReads.Ranges)
                ++Requests[Range];
        }
        // Each node takes one request, and the one more is for the object map object that names
        // the map tree. That object is not a node, so it is not in Order.
        EXPECT_EQ(Reads(), int64_t(Nodes.size()) + 1);
        for (const auto& [Range, Count] : Requests)
            EXPECT_EQ(Count, 1) << "read twice: " << Range.first;

        const std::set<int64_t> NodeSet(Nodes.begin(), Nodes.end());
        for (const TFile& File : Walk.Files) {
            if (File.FileInfo.blnFolder || File.FileInfo.aSize == 0)
                continue;
            // A binary search, which is possible because the extents are kept sorted by
            // identifier. It returns the first entry not below the wanted one, so the identifier
            // still has to be compared.
            const auto Extent = std::lower_bound(Walk.Extents.begin(), Walk.Extents.end(), File.FileInfo.FirstCluster,
                                                 [](const TAPFS::TFileExtent& A, int64_t B) { return A.ID < B; });
            ASSERT_TRUE(Extent != Walk.Extents.end() && Extent->ID == File.FileInfo.FirstCluster)
                << File.FileInfo.strName;
            // In these images the extent records of each file lie in a single node. The number
            // must be one of the visited nodes, since it is where the reader goes back to for the
            // file's data.
            ASSERT_EQ(Extent->Blocks.size(), 1u);
            EXPECT_TRUE(NodeSet.count(Extent->Blocks[0]));
        }
    }
    VELMORA_FINISH_ROWS(Rows);
}

// Bits flipped at random in the metadata of a filled container (its superblocks, checkpoint
// area, object maps and tree nodes): the container and the walk give what they can, with a
// bounded number of reads and no crash.
TEST_F(TAPFSTest, FlippedBitsInAFilledContainerStayNeutral)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-tree");
    std::vector<std::pair<int64_t, int64_t>> Ranges;
    {
        // The byte ranges of the metadata come from the manifest's "# metadata" lines. Flipping
        // bits there reaches the structures the reader follows, while bits in file data would
        // change nothing that is checked here.
        std::ifstream Manifest(ImageFixture.Manifest);
        std::string Line;
        const std::regex Range(R"(^# metadata\t(\d+)\t(\d+)\t)");
        std::smatch Match;
        while (std::getline(Manifest, Line))
            if (std::regex_search(Line, Match, Range))
                Ranges.emplace_back(std::stoll(Match[1].str()), std::stoll(Match[2].str()));
    }
    ASSERT_FALSE(Ranges.empty());
    int64_t Total = 0;
    for (const auto& [Start, End] : Ranges)
        Total += End - Start;
    // Works on a copy, because the fixture image is shared with other tests.
    const std::filesystem::path Copy = FFolder.Path() / "flipped.img";
    std::filesystem::copy_file(Image, Copy);
    std::fstream Stream(Copy, std::ios::in | std::ios::out | std::ios::binary);
    const int32_t Number = AddDrive(Copy);
    int32_t Walked = 0;
    for (uint32_t Seed = 1; Seed <= 150; ++Seed) {
        SCOPED_TRACE(Seed);
        // Seeded with the loop's number, so a failing round can be repeated from the seed in the
        // trace.
        std::mt19937_64 Random(Seed);
        std::map<int64_t, char> Saved;
        const int Flips = 1 + int(Random() % 16);
        for (int I = 0; I < Flips; ++I) {
            // A position counted over all ranges as if they were joined. The loop turns it into an
            // offset in the image: with ranges 0..4096 and 8192..12288, position 5000 is 904 in
            // the second range and becomes 9096.
            int64_t At = int64_t(Random() % uint64_t(Total));
            for (const auto& [Start, End] : Ranges) {
                if (At < End - Start) {
                    At += Start;
                    break;
                }
                At -= End - Start;
            }
            char Byte = 0;
            Stream.seekg(At);
            Stream.read(&Byte, 1);
            // Keeps the byte of the first visit only. If the same position is drawn again, the
            // byte read now is already changed, and overwriting the saved one would leave damage
            // for the next round.
            Saved.emplace(At, Byte);
            Byte = char(Byte ^ (1 << (Random() % 8)));
            Stream.seekp(At);
            Stream.write(&Byte, 1);
        }
        // The reader opens the image on its own, so the changes must leave this stream's buffer
        // before it is called.
        Stream.flush();
        TDriveInfo& Record = *Drive(Number);
        // Clears what the last round found. A record marked as a broken container would otherwise
        // be answered from memory, and this round's damage would not be read at all.
        Record.APFSInfo = TAPFSInfo();
        ResetReads();
        std::optional<largest_allocation::TWatch> Watch(std::in_place);
        TAPFS::TTreeWalk Walk;
        const bool Recognised = APFS->GetDriveInfo(&Record) && !Record.APFSInfo.Volumes.empty();
        if (Recognised)
            APFS->WalkVolume(&Record, 0, false, Walk);
        Watch.reset();
        if (Recognised) {
            // A generous limit for a small tree, against damaged counts that would multiply the
            // entries.
            EXPECT_LE(Walk.Files.size(), 64u);
            Walked += !Walk.Files.empty();
        }
        EXPECT_LT(largest_allocation::TWatch::Bytes(), size_t(4) << 20);
        EXPECT_LT(Reads(), 400);
        // Puts the original bytes back, so each round starts from the intact container with only
        // its own flips.
        for (const auto& [At, Byte] : Saved) {
            Stream.seekp(At);
            Stream.write(&Byte, 1);
        }
        Stream.flush();
    }
    // Most flips leave the container readable: the walk itself met the damage.
    EXPECT_GT(Walked, 50);
}

// The drive list recognises a container partition of a GPT disk, and a partition that starts at
// a volume superblock as a container whose superblock is missing.
TEST_F(TAPFSTest, ContainerPartitionsOfADisk)
{
    const struct
    {
        const char* Fixture;
        bool Broken;
        int64_t SuperBlockSector;
    } Cases[] = {{"apfs-disk", false, 20002 * 8}, {"apfs-broken-disk", true, 0}};
    TSkippedRows Rows;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Fixture);
        const TFixtureImage Fixture = FindFixtureImage(Case.Fixture);
        if (!Rows.Usable(Case.Fixture, Fixture))
            continue;
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        std::vector<TMountedVolume> Volumes;
        ASSERT_GE(MountImageVolumes(Fixture.Image.string(), Volumes), 0);
        ASSERT_EQ(Volumes.size(), 1u);
        PDriveInfo Partition = Drive(Volumes[0].DriveNumber);
        EXPECT_EQ(Partition->FileSystem, fsAPFS);
        // The intact partition starts at sector 2048. The other starts at the volume superblock,
        // 20002 blocks of 8 sectors further on: 2048 + 160016 = 162064.
        EXPECT_EQ(Partition->FirstSector, Case.Broken ? 162064 : 2048);
        const TAPFSInfo& Info = Partition->APFSInfo;
        EXPECT_EQ(Info.IsContainerBroken, Case.Broken);
        EXPECT_EQ(Info.BlockSize, 4096u);
        ASSERT_EQ(Info.Volumes.size(), 1u);
        EXPECT_EQ(Info.Volumes[0].VolumeName, "TESTVOL");
        EXPECT_EQ(Info.Volumes[0].SuperBlockSector, Case.SuperBlockSector);
        EXPECT_NE(Partition->Caption.find("TESTVOL"), std::string::npos) << Partition->Caption;
        ResetReads();
        // Called again on a drive that the mounting has already recognised. For the broken one
        // this must take no read at all, and for the intact one only the result is checked.
        EXPECT_TRUE(APFS->GetDriveInfo(Partition));
        if (Case.Broken) {
            EXPECT_EQ(Reads(), 0);
        }
    }
    VELMORA_FINISH_ROWS(Rows);
}

// A leaf that no object map entry names is not walked; parsed where it lies (as the scan for
// orphaned nodes does), it gives the file it holds.
TEST_F(TAPFSTest, AnOrphanedLeafIsNotWalkedButParses)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-orphan");
    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    TAPFS::TTreeWalk Walk;
    APFS->WalkVolume(Drive(Number), 0, false, Walk);
    std::multiset<std::string> Expected = ManifestLines(ImageFixture.Manifest);
    // The manifest lists the orphan like any other file. It is taken out of the expected lines
    // after making sure it is there, or the comparison would hold for the wrong reason.
    const std::string Orphan = "-\tx\t6000\t2021-01-02T03:04:05Z\torphan.bin";
    ASSERT_EQ(Expected.count(Orphan), 1u);
    Expected.erase(Orphan);
    EXPECT_EQ(WalkLines(Walk), Expected);
    ASSERT_NE(APFS->LastAnalysedBlocks(), nullptr);
    // A copy of the set, so the blocks of this walk stay known whatever the reader does with its
    // own sets afterwards.
    const std::unordered_set<int64_t> Walked = APFS->LastAnalysedBlocks()->Blocks;

    // The metadata blocks the walk did not visit that are file-system leaves.
    std::ifstream Manifest(ImageFixture.Manifest);
    std::ifstream Stream(Image, std::ios::binary);
    std::string Line;
    std::smatch Match;
    TAPFS::TTreeWalk Found;
    int32_t Leaves = 0;
    while (std::getline(Manifest, Line)) {
        if (!std::regex_search(Line, Match, std::regex(R"(^# metadata\t(\d+)\t(\d+)\t)")))
            continue;
        // Goes through each metadata range block by block. Whatever the walk reached is excluded,
        // which leaves the blocks that no map entry leads to.
        for (int64_t At = std::stoll(Match[1].str()); At < std::stoll(Match[2].str()); At += cBlock) {
            TBytes Block(cBlock);
            Stream.seekg(At);
            Stream.read(reinterpret_cast<char*>(Block.data()), cBlock);
            TAPFS::TObjectHeader Header;
            TAPFS::ReadObjectHeader(Block, 0, Header);
            TAPFS::TNodeHeader Node;
            TAPFS::ReadNodeHeader(Block, 32, Node);
            // Keeps non-root nodes of the file-system tree at level 0. Without the subtype, leaves
            // of object maps would be parsed as files.
            if (Header.ObjectType != 3 || Header.SubType != 14 || Node.Level != 0 || Walked.count(At / cBlock))
                continue;
            ++Leaves;
            TAPFS::TBtreeInfo Info;
            int64_t KeyAreaStart = 0;
            int64_t ValueAreaEnd = 0;
            ASSERT_TRUE(TAPFS::NodeAreas(Block, Node, Info, KeyAreaStart, ValueAreaEnd));
            TAPFS::TBtreeTOCElements TOC;
            TAPFS::ReadTOC(Block, 56 + Node.TableOffset, Node, Info, TOC);
            // The same parser that the walk uses, given the block and its areas directly. Results
            // are added to Found over all leaves, so the counts below also show that nothing else
            // was picked up.
            APFS->ParseLeafRecords(At / cBlock, false, Block, KeyAreaStart, ValueAreaEnd, TOC, true, false, Found.Files,
                                   Found.Extents, Found.DirEntries);
        }
    }
    EXPECT_EQ(Leaves, 1);
    ASSERT_EQ(Found.Files.size(), 1u);
    const TFile& File = Found.Files[0];
    EXPECT_EQ(File.FileInfo.strName, "orphan.bin");
    EXPECT_EQ(File.FileInfo.aSize, 6000);
    // The node alone is no proof that the file still exists, hence what it holds is marked as
    // deleted.
    EXPECT_TRUE(File.FileInfo.blnDeleted);
    EXPECT_EQ(File.ParentCluster, 2);
    ASSERT_EQ(Found.Extents.size(), 1u);
    EXPECT_EQ(Found.Extents[0].ID, File.FileInfo.FirstCluster);
    ASSERT_EQ(Found.DirEntries.size(), 1u);
    EXPECT_EQ(Found.DirEntries[0].Name, "orphan.bin");
    EXPECT_EQ(Found.DirEntries[0].ID, File.FileInfo.FirstCluster);
}

// ---------------------------------------------------------------------------------------------
// Analysis, listing and file data
// ---------------------------------------------------------------------------------------------

namespace {

// The hand-made container with a second, unnamed volume (1030 at block 40, its map at 41 over
// the tree 42 naming the root leaf 1031 at block 43), a leaf at block 50 that no map names, and
// a directory record without an inode in a live leaf of the first volume.
TContainer TwoVolumes()
{
    TContainer Result;
    TBytes Super = Result.Get(0);
    // The second slot of the volume list follows eight bytes after the first. The superblock is
    // sealed again afterwards because block 0 is refused with a wrong checksum.
    PutLE(Super, 192, 1030, 8);
    Seal(Super);
    Result.Put(0, Super);
    Result.Put(11,
               Node({11, 1, true, 0, true, true, 11, 0x17, 16, 16}, {MapRecord(1026, 1, 20), MapRecord(1030, 1, 40)}));
    // Replaces the leaf of TContainer, so the link and the "-dead" record are gone. The entry
    // "ghost" names an object 50 without an inode, in a leaf that the walk does read.
    Result.Put(33, Node({1029, 2, false, 0}, {DirRecord(2, "b.txt", 18, 8), Inode(18, 2, cModeFile, "b.txt", 5),
                                              FileExtent(18, 0, 42), DirRecord(2, "ghost", 50, 8)}));
    TBytes Volume = VolumeSuperblock("", 20, 41, 1031);
    // VolumeSuperblock writes 1026, so the identifier is replaced by the one the container's map
    // uses for this volume.
    PutLE(Volume, 8, 1030, 8);
    Result.Put(40, Volume);
    Result.Put(41, ObjectMap(41, 42));
    Result.Put(42, Node({42, 1, true, 0, true, true, 11, 0x17, 16, 16}, {MapRecord(1031, 1, 43)}));
    // Object identifiers 16 to 18 occur in the first volume as well, which forces numbers to be
    // kept per volume. The file name of three blanks has to be dropped.
    Result.Put(43, Node({1031, 1, true, 0}, {DirRecord(2, ".Trashes", 16, 4), Inode(16, 2, cModeDir, ".Trashes"),
                                             Inode(17, 2, cModeFile, "   ", 5), Inode(18, 16, cModeDir, ".Trash")}));
    // No map names this leaf. Its parent 16 also exists in the first volume as "docs", and
    // "gone.txt" has a directory record but no inode.
    Result.Put(50, Node({1099, 1, false, 0}, {Inode(60, 16, cModeFile, "lost.txt", 5), FileExtent(60, 0, 44),
                                              DirRecord(16, "gone.txt", 61, 8)}));
    // The data of "lost.txt", a block full of one letter, so that a read of the right block is
    // easy to tell from the zeros elsewhere.
    TBytes Data(cBlock, 'L');
    Result.Put(44, Data);
    return Result;
}

// The parts of a listed file that the tests compare, without sizes and times.
struct TListed
{
    int64_t FirstCluster;
    int64_t Parent;
    std::string Name;
    bool Folder;
    bool Deleted;
};

// One line per file as parent/name=number, then d for a folder and x for deleted. "0/docs=1 d-" is
// the folder numbered 1 inside the volume's folder 0.
std::string Describe(const TListed& A)
{
    return std::to_string(A.Parent) + "/" + A.Name + "=" + std::to_string(A.FirstCluster) + (A.Folder ? " d" : " -") +
           (A.Deleted ? "x" : "-");
}

// Sorted, because the tests care about numbers and parents and not about the position in the
// engine's list. The expected lines go through Sorted for the same reason.
std::vector<std::string> DriveFiles(int32_t ANumber)
{
    std::vector<std::string> Result;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        const TFile& File = Files->List[I];
        if (File.FileInfo.aDriveNumber == ANumber)
            Result.push_back(Describe({File.FileInfo.FirstCluster, File.ParentCluster, File.FileInfo.strName,
                                       File.FileInfo.blnFolder, File.FileInfo.blnDeleted}));
    }
    std::sort(Result.begin(), Result.end());
    return Result;
}

// Gives the first file of that name on the drive, in whatever folder. The pointer leads into the
// engine's list, so callers that go on to read data or add drives keep a copy of the file.
const TFile* FindFile(int32_t ANumber, const std::string& AName)
{
    for (size_t I = 0; I < Files->List.size(); ++I)
        if (Files->List[I].FileInfo.aDriveNumber == ANumber && Files->List[I].FileInfo.strName == AName)
            return &Files->List[I];
    return nullptr;
}

std::vector<std::string> Sorted(std::vector<std::string> A)
{
    std::sort(A.begin(), A.end());
    return A;
}

} // namespace

TEST_F(TAPFSTest, NumbersRunAcrossTheVolumesOfAContainer)
{
    const int32_t Number = AddDrive(TwoVolumes().Data);
    APFS->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    // A volume without a name is listed under a text built from its index, here 1 for the second
    // volume. The check after it makes sure that the number is really in the text.
    const std::string Unnamed = FormatText(Lang::e_Drives[21], {std::string("1")});
    ASSERT_NE(Unnamed.find('1'), std::string::npos);
    // The first volume's numbers 0..4 in the order met; the second volume's root continues at 5.
    // The scan adds the orphaned leaf's inode and its directory record without an inode, in the
    // first volume; the live leaves are not parsed again (their record "ghost" without an inode
    // stays dropped), a blank name is dropped.
    EXPECT_EQ(DriveFiles(Number), Sorted({"-8/HAND=0 d-", "0/docs=1 d-", "1/a.txt=2 --", "0/b.txt=3 --",
                                          "0/old-only.txt=4 -x", "-8/" + Unnamed + "=5 d-", "5/.Trashes=6 d-",
                                          "6/.Trash=7 d-", "1/lost.txt=8 -x", "1/gone.txt=9 -x"}));
    // Trash folders get the recycle bin's icon.
    ASSERT_NE(FindFile(Number, ".Trashes"), nullptr);
    EXPECT_EQ(FindFile(Number, ".Trashes")->FileInfo.IconIndex, StandardIcons.RecycleBin);
    EXPECT_EQ(FindFile(Number, ".Trash")->FileInfo.IconIndex, StandardIcons.RecycleBin);
    EXPECT_NE(FindFile(Number, "docs")->FileInfo.IconIndex, StandardIcons.RecycleBin);
    // There is no inode to take times from, so the time at which the directory entry was added
    // serves as the creation time.
    EXPECT_EQ(FindFile(Number, "gone.txt")->FileInfo.TimeStamp.dtCreated, TAPFS::APFSTimeToDateTime(cTime));

    // Every number maps back to its volume and identifier, also through a copy of the record (as
    // after loading a saved analysis) and after a table changed under the same record.
    const auto RoundTrips = [this](PDriveInfo ARecord) {
        for (size_t V = 0; V < ARecord->APFSInfo.Volumes.size(); ++V)
            for (const TAPFSID& ID : ARecord->APFSInfo.Volumes[V].IDs) {
                SCOPED_TRACE(ID.NewID);
                size_t Volume = 99;
                int64_t ObjectID = -1;
                ASSERT_TRUE(APFS->FindObjectID(ARecord, ID.NewID, Volume, ObjectID));
                EXPECT_EQ(Volume, V);
                EXPECT_EQ(ObjectID, ID.ObjectID);
            }
    };
    RoundTrips(Drive(Number));
    TDriveInfo Copy = *Drive(Number);
    RoundTrips(&Copy);
    // Exchanges two numbers while the record stays at the same address. An index built by the
    // earlier look-ups would give the old answers unless it notices the change.
    std::swap(Copy.APFSInfo.Volumes[0].IDs[1].NewID, Copy.APFSInfo.Volumes[0].IDs[2].NewID);
    RoundTrips(&Copy);
    size_t Volume = 0;
    int64_t ObjectID = 0;
    // Numbers 0 to 9 are in use, so 10 is still unknown.
    EXPECT_FALSE(APFS->FindObjectID(&Copy, 10, Volume, ObjectID));
    // With the last argument false an unknown object gets -1 and the table is left alone. With
    // true it receives the next free number, 10.
    EXPECT_EQ(APFS->GetNewID(&Copy, 1, 777, false), -1);
    EXPECT_EQ(APFS->GetNewID(&Copy, 1, 777, true), 10);
    // Known objects keep their number even when a new one may be made. Object 16 had number 1 and
    // now has 2, because of the exchange above.
    EXPECT_EQ(APFS->GetNewID(&Copy, 0, 16, true), 2);
    ASSERT_TRUE(APFS->FindObjectID(&Copy, 10, Volume, ObjectID));
    EXPECT_EQ(Volume, 1u);
    EXPECT_EQ(ObjectID, 777);

    // The orphaned file reads from its own node.
    TBytes Data;
    const TFile Lost = *FindFile(Number, "lost.txt");
    // Asks for 100 bytes of a file with 5. The result is cut to the file's size, and the extent is
    // found in block 50 although no map leads there.
    APFS->GetFileData(Drive(Number), Data, Lost, 0, 100, 0);
    EXPECT_EQ(Data, TBytes(5, 'L'));
}

// The names are compared exactly, with case, and only folders that still exist count. A deleted
// ".Trashes" or a file named ".Trash" is an ordinary entry.
TEST_F(TAPFSTest, TrashFolders)
{
    const struct
    {
        const char* Name;
        bool Folder;
        bool Deleted;
        bool Trash;
    } Cases[] = {{".Trash", true, false, true},   {".Trashes", true, false, true}, {"$RECYCLE.BIN", true, false, true},
                 {".Trashes", true, true, false}, {".Trash", false, false, false}, {".trash", true, false, false},
                 {"Trash", true, false, false}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFile File;
        File.ParentCluster = 7;
        File.FileInfo.strName = Case.Name;
        File.FileInfo.blnFolder = Case.Folder;
        File.FileInfo.blnDeleted = Case.Deleted;
        EXPECT_EQ(TAPFS::IsTrashFolder(File), Case.Trash);
    }
}

// A cancel in the first pass keeps the folder of the volume being walked and drops its files; a
// cancel at the scan's first block keeps the first pass's files; either leaves the drive partly
// analysed.
TEST_F(TAPFSTest, CancelDuringEachPass)
{
    const int32_t Number = AddDrive(TwoVolumes().Data);
    // The position runs from 0 to 1 over both passes. A value just above 0 stops in the first
    // volume's walk, and 0.6 is reached only after the walks, when the scan has begun.
    const struct
    {
        double CancelAt;
        std::vector<std::string> Kept;
    } Cases[] = {
        {0.0001, {"-8/HAND=0 d-"}},
        {0.6,
         {"-8/HAND=0 d-", "0/docs=1 d-", "1/a.txt=2 --", "0/b.txt=3 --", "0/old-only.txt=4 -x",
          "-8/" + FormatText(Lang::e_Drives[21], {std::string("1")}) + "=5 d-", "5/.Trashes=6 d-", "6/.Trash=7 d-"}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.CancelAt);
        // Removes what the case before it left in the list, since both cases analyse the same
        // drive.
        Files->Clear(Number, false);
        ContinueAnalyse = true;
        OnAnalyseProgressChanged = [&Case](double APosition) {
            if (APosition >= Case.CancelAt)
                ContinueAnalyse = false;
        };
        APFS->AnalyseSystem(Number);
        // The callback refers to the current case, so it is taken away before the loop moves on,
        // and the flag is set again for the next run.
        OnAnalyseProgressChanged = nullptr;
        ContinueAnalyse = true;
        EXPECT_EQ(Drive(Number)->Analysed, aiPartial);
        EXPECT_EQ(DriveFiles(Number), Sorted(Case.Kept));
    }
}

TEST_F(TAPFSTest, ListingOfTwoVolumesAndItsStop)
{
    const int32_t Number = AddDrive(TwoVolumes().Data);
    const std::string Unnamed = FormatText(Lang::e_Drives[21], {std::string("1")});
    const auto Names = [](const TFileArray& AFiles) {
        std::vector<std::string> Result;
        for (const TFile& File : AFiles)
            Result.push_back(Describe({File.FileInfo.FirstCluster, File.ParentCluster, File.FileInfo.strName,
                                       File.FileInfo.blnFolder, File.FileInfo.blnDeleted}));
        return Result;
    };
    // The newest root version only, nothing of the scan.
    TFileArray Listed;
    // Counts the files handed to the callback. The listing has 7 entries, but the folders of the
    // two volumes are not delivered this way, which leaves 5.
    int32_t Batches = 0;
    APFS->GetFiles(Drive(Number), Listed, false,
                   [&Batches](PDriveInfo, const TFileArray& AFiles, bool&) { Batches += int32_t(AFiles.size()); });
    EXPECT_EQ(Names(Listed), (std::vector<std::string>{"-8/HAND=0 d-", "0/docs=1 d-", "1/a.txt=2 --", "0/b.txt=3 --",
                                                       "-8/" + Unnamed + "=4 d-", "4/.Trashes=5 d-", "5/.Trash=6 d-"}));
    EXPECT_EQ(Batches, 5);
    // A listing does not enter its files into the engine's list, so they belong to no drive yet.
    for (const TFile& File : Listed)
        EXPECT_EQ(File.FileInfo.aDriveNumber, -1);
    // Only the root folders' children.
    Listed.clear();
    // Numbers are given only to what is listed: with "a.txt" left out, "b.txt" becomes 2 and the
    // second volume starts at 3.
    APFS->GetFiles(Drive(Number), Listed, true, nullptr);
    EXPECT_EQ(Names(Listed), (std::vector<std::string>{"-8/HAND=0 d-", "0/docs=1 d-", "0/b.txt=2 --",
                                                       "-8/" + Unnamed + "=3 d-", "3/.Trashes=4 d-"}));
    // A stop ends the current volume (whose files were all numbered); the next one still gives
    // its folder and its first file.
    Listed.clear();
    // The callback asks to stop at its first call. The second volume still starts at number 4,
    // because the four entries of the first one had been numbered before the files were handed
    // out.
    APFS->GetFiles(Drive(Number), Listed, false,
                   [](PDriveInfo, const TFileArray&, bool& CanBreak) { CanBreak = true; });
    EXPECT_EQ(Names(Listed),
              (std::vector<std::string>{"-8/HAND=0 d-", "0/docs=1 d-", "-8/" + Unnamed + "=4 d-", "4/.Trashes=5 d-"}));
    // Listing alone must not mark the drive as analysed, or a later analysis might be taken for
    // done.
    EXPECT_EQ(Drive(Number)->Analysed, aiNone);
}

// Extents as a file's nodes give them: holes filled, one extent per offset (the first found),
// a block found by its place; sizes from the disk that cannot be true stay bounded.
TEST_F(TAPFSTest, ExtentLists)
{
    // Writes the finished list as offset:block x count. Block 0 stands for a hole, so "0:0x2" is a
    // hole of two blocks at the start. The extents are taken by value because FinishExtents
    // receives the list to work on.
    const auto List = [](std::vector<TAPFS::TExtent> AExtents) {
        TAPFS::TExtentList Result;
        TAPFS::FinishExtents(cBlock, AExtents, Result);
        std::string Text;
        for (const TAPFS::TExtent& Extent : Result.Extents)
            Text += std::to_string(Extent.FileOffset) + ":" + std::to_string(Extent.Block) + "x" +
                    std::to_string(Extent.Count) + " ";
        return Text;
    };
    // The file's first record begins at 8192, so two blocks of hole are put in front of it.
    EXPECT_EQ(List({{8192, 40, 2}}), "0:0x2 8192:40x2 ");
    // Two extents claim offset 4096. The one met first, at block 50, is kept, and the longer one
    // at block 60 is dropped.
    EXPECT_EQ(List({{4096, 50, 1}, {0, 40, 1}, {4096, 60, 3}}), "0:40x1 4096:50x1 ");
    // The gap from 4096 to 5000 is 904 bytes. It is covered by one hole block, since holes are
    // counted in whole blocks.
    EXPECT_EQ(List({{0, 40, 1}, {5000, 41, 1}}), "0:40x1 4096:0x1 5000:41x1 ");
    EXPECT_EQ(List({}), "");

    TAPFS::TExtentList Extents;
    std::vector<TAPFS::TExtent> Many;
    // 100,000 records of one file, met in reverse order.
    for (int64_t I = 100000; I-- > 0;)
        Many.push_back({I * 2 * cBlock, 1000 + I, 1});
    TAPFS::FinishExtents(cBlock, Many, Extents);
    // Each extent is followed by a one-block gap except the last: 100,000 extents and 99,999
    // holes.
    EXPECT_EQ(Extents.Extents.size(), 200000u - 1);
    EXPECT_EQ(Extents.TotalBlocks, 199999);
    int64_t Physical = 0;
    int64_t Run = 0;
    ASSERT_TRUE(TAPFS::FindBlock(Extents, 2 * 77777, Physical, Run));
    EXPECT_EQ(Physical, 1000 + 77777);
    ASSERT_TRUE(TAPFS::FindBlock(Extents, 2 * 77777 + 1, Physical, Run));
    EXPECT_EQ(Physical, 0);
    // 199,999 is the count, so it is the first block past the end. Both this and a negative block
    // are refused.
    EXPECT_FALSE(TAPFS::FindBlock(Extents, 199999, Physical, Run));
    EXPECT_FALSE(TAPFS::FindBlock(Extents, -1, Physical, Run));

    // 2^55 bytes, a block at the end of the numbers, offsets near the top.
    std::vector<TAPFS::TExtent> Huge = {{0, 40, (int64_t(1) << 55) / cBlock},
                                        {int64_t(1) << 55, std::numeric_limits<int64_t>::max(), 4},
                                        {std::numeric_limits<int64_t>::max() - 5, 9, int64_t(1) << 52}};
    TAPFS::FinishExtents(cBlock, Huge, Extents);
    ASSERT_GE(Extents.Extents.size(), 2u);
    // 2^55 bytes are 2^43 blocks, so this asks for the fourth block of the second extent. Its
    // address would exceed the largest number, and the answer is -1, which is distinct from the 0
    // of a hole.
    ASSERT_TRUE(TAPFS::FindBlock(Extents, (int64_t(1) << 43) + 3, Physical, Run));
    EXPECT_EQ(Physical, -1) << "past the numbers: not read";
    // Keeps the number of blocks small enough that multiplying it by the block size still fits
    // into 64 bits.
    EXPECT_LE(Extents.TotalBlocks, std::numeric_limits<int64_t>::max() / cBlock);
}

// Extents of 2^55 bytes and blocks past the container read as the file's size asks, the
// missing blocks as zeros that are never read; a leaf copied over the whole scan window gives
// its file once.
TEST_F(TAPFSTest, DamagedExtentsAndACopiedLeaf)
{
    TContainer Container = TwoVolumes();
    TRecord Huge = FileExtent(17, 0, 45);
    // The extent's length becomes 2^55 bytes, although the file has only 6000 and the container
    // ends at block 64.
    PutLE(Huge.Value, 0, uint64_t(1) << 55, 8);
    Container.Put(
        32, Node({1028, 2, false, 0}, {DirRecord(2, "docs", 16, 4), Inode(16, 2, cModeDir, "docs"),
                                       DirRecord(16, "a.txt", 17, 8), Inode(17, 16, cModeFile, "a.txt", 6000), Huge}));
    // "b.txt" has 5000 bytes but a single block of extent, which lies far outside the container.
    // "sparse" has no extent for its first two blocks.
    Container.Put(33, Node({1029, 2, false, 0}, {DirRecord(2, "b.txt", 18, 8), Inode(18, 2, cModeFile, "b.txt", 5000),
                                                 FileExtent(18, 0, int64_t(1) << 40),
                                                 Inode(19, 2, cModeFile, "sparse", 9000), FileExtent(19, 8192, 46)}));
    Container.Put(45, TBytes(cBlock, 'H'));
    Container.Put(46, TBytes(cBlock, 'I'));
    // The orphaned leaf is copied over all blocks from 51 to the end. The scan meets its records
    // 14 times and must list each file once.
    const TBytes Leaf = Container.Get(50);
    for (uint32_t Block = 51; Block < 64; ++Block)
        Container.Put(Block, Leaf);
    const int32_t Number = AddDrive(Container.Data);
    APFS->AnalyseSystem(Number);
    EXPECT_EQ(Drive(Number)->Analysed, aiFull);
    const std::vector<std::string> Listed = DriveFiles(Number);
    EXPECT_EQ(std::count_if(Listed.begin(), Listed.end(),
                            [](const std::string& A) { return A.find("/lost.txt=") != std::string::npos; }),
              1);
    EXPECT_EQ(std::count_if(Listed.begin(), Listed.end(),
                            [](const std::string& A) { return A.find("/gone.txt=") != std::string::npos; }),
              1);

    const TFile A = *FindFile(Number, "a.txt");
    TBytes Data;
    // Starts 96 bytes before the end of the first block. These come from block 45, the remaining
    // 6000 - 4096 = 1904 from block 46 behind it, and the request for a mebibyte ends at the
    // file's size.
    APFS->GetFileData(Drive(Number), Data, A, 4000, 1 << 20, 0);
    TBytes Expected(96, 'H');
    Expected.insert(Expected.end(), 1904, 'I');
    EXPECT_EQ(Data, Expected);
    // The size on disk is taken from the extents as recorded, not from the file's size, so the
    // damaged length shows here while the reads stay bounded.
    EXPECT_EQ(APFS->GetSizeOnDisk(A), int64_t(1) << 55);
    TFileFragments Fragments;
    APFS->GetFileFragments(A, Fragments);
    ASSERT_EQ(Fragments.size(), 1u);
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, 45 * 8);
    // Fragments cover the file's size rounded up to sectors: 6000 bytes are 12 sectors, and not
    // the 2^55 bytes of the extent.
    EXPECT_EQ(Fragments[0].SectorCount, 12);

    // A leading hole reads as zeros and lies nowhere on the drive.
    const TFile Sparse = *FindFile(Number, "sparse");
    APFS->GetFileData(Drive(Number), Data, Sparse, 0, 1 << 20, 0);
    Expected.assign(8192, 0);
    // The extent starts at 8192, so of the 9000 bytes the last 808 come from block 46.
    Expected.insert(Expected.end(), 808, 'I');
    EXPECT_EQ(Data, Expected);
    APFS->GetFileFragments(Sparse, Fragments);
    ASSERT_EQ(Fragments.size(), 2u);
    // The hole has its own fragment with sector -1. The data then starts at sector 16 of the file
    // and takes 2 sectors for the 808 bytes.
    EXPECT_EQ(Fragments[0].FirstSectorInDrive, -1);
    EXPECT_EQ(Fragments[0].SectorCount, 16);
    EXPECT_EQ(Fragments[1].FirstSectorInDrive, 46 * 8);
    EXPECT_EQ(Fragments[1].FirstSectorInFile, 16);
    EXPECT_EQ(Fragments[1].SectorCount, 2);
    // Holes take no space, so only the one mapped block counts.
    EXPECT_EQ(APFS->GetSizeOnDisk(Sparse), cBlock);

    const TFile B = *FindFile(Number, "b.txt");
    ResetReads();
    APFS->GetFileData(Drive(Number), Data, B, 0, 1 << 20, 0);
    EXPECT_EQ(Data, TBytes(4096, 0)) << "the data ends where the extents do";
    // Nothing behind block 64, the end of the container, may be requested; the missing block is
    // filled with zeros instead.
    EXPECT_EQ(ReadsTouching(64 * cBlock, std::numeric_limits<int64_t>::max() / 2), 0);
}

// Ranged reads of the small tree's files against what sleuthkit recovers (one tsk_recover for
// the image), their fragments against istat's block lists, and their size on disk.
TEST_F(TAPFSTest, RangedReadsFragmentsAndSizeOnDiskEqualSleuthkit)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-tree");
    for (const char* Tool : {"tsk_recover", "istat"})
        if (FindTool(Tool).empty()) {
            // On a build server a missing tool is a failure, because the comparison would
            // otherwise vanish unnoticed. On other machines the test is skipped.
            if (IsCI())
                FAIL() << "missing tool " << Tool;
            GTEST_SKIP() << "missing tool " << Tool;
        }
    const std::filesystem::path Recovered = FFolder.Path() / "recovered";
    std::filesystem::create_directories(Recovered);
    // The volume is addressed by the block of its superblock, 20002. All files are recovered in
    // one run and compared afterwards.
    ASSERT_EQ(RunCommand("tsk_recover -a -P apfs -B 20002 '" + Image.string() + "' '" + Recovered.string() + "'"), 0);
    // Inodes as fls numbers them: n.txt 19, r.bin 20.
    const std::string Blocks = Tool("istat -P apfs -B 20002 '" + Image.string() +
                                    "' 19; echo =; istat -P apfs -B 20002 '" + Image.string() + "' 20");
    std::map<std::string, std::vector<int64_t>> IstatBlocks;
    {
        std::string Name = "docs/deep/n.txt";
        bool InData = false;
        std::istringstream Lines(Blocks);
        std::string Line;
        while (std::getline(Lines, Line)) {
            // A line with "=" separates the two outputs and switches to the second file. The block
            // list of an output begins after its line with the data attribute.
            if (Line == "=") {
                Name = "docs/r.bin";
                InData = false;
            } else if (Line.rfind("Type: DATA", 0) == 0) {
                InData = true;
            } else if (InData) {
                // Reads as many numbers as the line has, since the tool prints several blocks per
                // line.
                std::istringstream Numbers(Line);
                for (int64_t Block; Numbers >> Block;)
                    IstatBlocks[Name].push_back(Block);
            }
        }
    }
    // 108,894 bytes need 27 blocks of 4096 and 10,000 bytes need 3. Checking this first keeps a
    // failed parse from looking like a wrong fragment.
    ASSERT_EQ(IstatBlocks["docs/deep/n.txt"].size(), 27u);
    ASSERT_EQ(IstatBlocks["docs/r.bin"].size(), 3u);

    const int32_t Number = MountFixture(Image);
    ASSERT_GE(Number, 0);
    APFS->AnalyseSystem(Number);
    ASSERT_EQ(Drive(Number)->Analysed, aiFull);
    const struct
    {
        const char* Path;
        const char* Name;
        int64_t Size;
    } Cases[] = {{"zero.txt", "zero.txt", 0},
                 {"a.txt", "a.txt", 6},
                 {"docs/r.bin", "r.bin", 10000},
                 {"docs/deep/n.txt", "n.txt", 108894}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Path);
        const TFile* Found = FindFile(Number, Case.Name);
        ASSERT_NE(Found, nullptr);
        // A copy, so the file does not depend on its place in the engine's list during the reads.
        const TFile File = *Found;
        ASSERT_EQ(File.FileInfo.aSize, Case.Size);
        std::ifstream Stream(Recovered / Case.Path, std::ios::binary);
        const TBytes Theirs((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
        ASSERT_EQ(int64_t(Theirs.size()), Case.Size);
        for (int64_t Start : {0, 100, 4095, 4096, 8000})
            for (int64_t Size : {1, 100, 4096, 131072}) {
                SCOPED_TRACE(std::to_string(Start) + "+" + std::to_string(Size));
                TBytes Data;
                APFS->GetFileData(Drive(Number), Data, File, Start, Size, 0);
                // Both ends are cut to the file's size, so a start behind the end gives an empty
                // range. The starts lie around the first block boundary and the lengths go beyond
                // each file.
                const int64_t From = std::min<int64_t>(Start, Case.Size);
                const int64_t To = std::min<int64_t>(Start + Size, Case.Size);
                EXPECT_EQ(Data, TBytes(Theirs.begin() + From, Theirs.begin() + To));
            }
        TFileFragments Fragments;
        APFS->GetFileFragments(File, Fragments);
        std::vector<int64_t> Ours;
        int64_t Sectors = 0;
        for (const TFileFragment& Fragment : Fragments) {
            // Fragments must follow one another without gaps or overlaps within the file.
            EXPECT_EQ(Fragment.FirstSectorInFile, Sectors);
            Sectors += Fragment.SectorCount;
            // Turns a fragment into block numbers by stepping 8 sectors at a time. A last block
            // that is only partly used still counts: 20 sectors give the steps 0, 8 and 16, hence
            // 3 blocks.
            for (int64_t Sector = 0; Sector < Fragment.SectorCount; Sector += cBlock / 512)
                Ours.push_back((Fragment.FirstSectorInDrive + Sector) / (cBlock / 512));
        }
        EXPECT_EQ(Sectors, (Case.Size + 511) / 512);
        if (IstatBlocks.count(Case.Path)) {
            EXPECT_EQ(Ours, IstatBlocks[Case.Path]);
        }
        EXPECT_EQ(APFS->GetSizeOnDisk(File), int64_t(Ours.size()) * cBlock);
    }

    // The listing of the root folder only: the root's children under the volume's folder.
    TFileArray Listed;
    APFS->GetFiles(Drive(Number), Listed, true, nullptr);
    std::vector<std::string> Names;
    // Entries inside the volume's folder get a leading slash, and the folder itself does not, so
    // the level of each entry is part of the comparison.
    for (const TFile& File : Listed)
        Names.push_back((File.ParentCluster == cRootCluster ? "" : "/") + File.FileInfo.strName);
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, (std::vector<std::string>{"/a.txt", "/docs", "/empty", "/zero.txt", "/ünïcödé", "TESTVOL"}));
}

// Copies of the small tree with r.bin's extent record patched (2^55 bytes; a block past the
// container) and with its leaf copied over every empty block of the scan's window: the analysis
// ends, lists each file once, and reads only what the file's size asks, inside the container.
TEST_F(TAPFSTest, PatchedTreeCopiesStayNeutral)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-tree");
    const int32_t Intact = MountFixture(Image);
    ASSERT_GE(Intact, 0);
    APFS->AnalyseSystem(Intact);
    const std::vector<std::string> Listed = DriveFiles(Intact);
    const TFile* RBin = FindFile(Intact, "r.bin");
    ASSERT_NE(RBin, nullptr);
    ASSERT_EQ(RBin->FileInfo.FirstClusters.size(), 1u);
    // FirstClusters holds the node in which the file's extents are recorded. It is a leaf of the
    // tree and not the first block of the data, which makes it the place to patch.
    const int64_t Leaf = RBin->FileInfo.FirstClusters[0];
    size_t Volume = 0;
    int64_t ObjectID = 0;
    ASSERT_TRUE(APFS->FindObjectID(Drive(Intact), RBin->FileInfo.FirstCluster, Volume, ObjectID));
    // The bytes of the intact file, to be compared with what the patched copies give.
    TBytes Original;
    APFS->GetFileData(Drive(Intact), Original, *RBin, 0, 1 << 20, 0);
    ASSERT_EQ(Original.size(), 10000u);

    // The byte of the image where r.bin's extent value starts.
    TBytes Node(cBlock);
    {
        std::ifstream Stream(Image, std::ios::binary);
        Stream.seekg(Leaf * cBlock);
        Stream.read(reinterpret_cast<char*>(Node.data()), cBlock);
    }
    TAPFS::TNodeHeader Header;
    TAPFS::ReadNodeHeader(Node, 32, Header);
    TAPFS::TBtreeInfo Info;
    int64_t KeyAreaStart = 0;
    int64_t ValueAreaEnd = 0;
    ASSERT_TRUE(TAPFS::NodeAreas(Node, Header, Info, KeyAreaStart, ValueAreaEnd));
    TAPFS::TBtreeTOCElements TOC;
    TAPFS::ReadTOC(Node, 56 + Header.TableOffset, Header, Info, TOC);
    // The loop looks for the extent key of this object in the leaf. The value's place is counted
    // back from the end of the value area, as in Node, and then added to the leaf's position in
    // the image.
    int64_t ExtentValue = -1;
    for (const TAPFS::TBtreeTOCElement& Entry : TOC)
        if (GetUIntFromBytes(Node, KeyAreaStart + Entry.KeyOffset, 8, boLittleEndian) == Kind(ObjectID, 8))
            ExtentValue = Leaf * cBlock + ValueAreaEnd - Entry.ValOffset;
    ASSERT_GT(ExtentValue, 0);

    const struct
    {
        const char* Name;
        int64_t Offset; // in the extent value; -1: the leaf over the window's empty blocks
        uint64_t Value;
        bool SameData;
        int64_t SizeOnDisk;
    } Cases[] = {{"2^55 bytes", 0, uint64_t(1) << 55, true, int64_t(1) << 55},
                 {"block past the container", 8, uint64_t(1) << 40, false, 3 * cBlock},
                 {"leaf over the window", -1, 0, true, 3 * cBlock}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::filesystem::path Copy =
            FFolder.Path() / (std::string("patched-") + std::to_string(FImages) + ".img");
        // A sparse copy, so the large empty parts of the image take neither time nor space for
        // each case.
        ASSERT_EQ(RunCommand("cp --sparse=always '" + Image.string() + "' '" + Copy.string() + "'"), 0);
        {
            std::fstream Stream(Copy, std::ios::in | std::ios::out | std::ios::binary);
            // Either overwrites eight bytes of the extent, the length at offset 0 or the block at
            // offset 8, or fills the empty blocks with the leaf.
            if (Case.Offset >= 0) {
                TBytes Value;
                PutLE(Value, 0, Case.Value, 8);
                Stream.seekp(ExtentValue + Case.Offset);
                Stream.write(reinterpret_cast<const char*>(Value.data()), 8);
            } else {
                TBytes Block(cBlock);
                // Runs from 2048 blocks before the first object to the container's end. Only
                // blocks that are entirely zero are replaced, so the structures of the container
                // stay whole.
                for (int64_t At = 20000 - 2048; At < 32768; ++At) {
                    Stream.seekg(At * cBlock);
                    Stream.read(reinterpret_cast<char*>(Block.data()), cBlock);
                    if (std::all_of(Block.begin(), Block.end(), [](uint8_t A) { return A == 0; })) {
                        Stream.seekp(At * cBlock);
                        Stream.write(reinterpret_cast<const char*>(Node.data()), cBlock);
                    }
                }
            }
        }
        const int32_t Number = AddDrive(Copy);
        // Adding a drive by path does not raise the number, and the copy's name is made from it.
        // Without this the next case would write over the image of this drive.
        ++FImages;
        APFS->AnalyseSystem(Number);
        EXPECT_EQ(Drive(Number)->Analysed, aiFull);
        std::vector<std::string> Found = DriveFiles(Number);
        // The copies of the leaf hold the same files again. The listing must be the same as the
        // intact one, with neither duplicates nor other numbers.
        EXPECT_EQ(Found, Listed);
        const TFile* File = FindFile(Number, "r.bin");
        ASSERT_NE(File, nullptr);
        TBytes Data;
        ResetReads();
        APFS->GetFileData(Drive(Number), Data, *File, 0, 1 << 20, 0);
        // With the block outside the container the data is zeros in the file's full length, and
        // the listing and the size on disk are unchanged.
        EXPECT_EQ(Data, Case.SameData ? Original : TBytes(10000, 0));
        EXPECT_EQ(ReadsTouching(32768 * int64_t(cBlock), std::numeric_limits<int64_t>::max() / 2), 0);
        EXPECT_EQ(APFS->GetSizeOnDisk(*File), Case.SizeOnDisk);
    }
}

// The preview worker reads one file while the engine's thread reads another: each read gets its
// own file's bytes, whichever file the one-entry cache holds at the time.
TEST_F(TAPFSTest, ReadsOfTwoFilesFromTwoThreads)
{
    const int32_t Number = AddDrive(TwoVolumes().Data);
    APFS->AnalyseSystem(Number);
    const TFile Lost = *FindFile(Number, "lost.txt");
    const TFile B = *FindFile(Number, "b.txt");
    TBytes Expected;
    // Block 42 was never filled, so this file reads as zeros while the other one reads as letters.
    // The check below confirms that they differ, as a mix-up could not be noticed otherwise.
    APFS->GetFileData(Drive(Number), Expected, B, 0, 100, 0);
    ASSERT_EQ(Expected.size(), 5u);
    ASSERT_NE(Expected, TBytes(5, 'L'));
    // Both threads add to it, so it is atomic. The results are counted here and checked once after
    // the threads have met, instead of being asserted inside the loops.
    std::atomic<int32_t> Wrong{0};
    // Looked up once before the thread starts, so neither loop goes through the drive list.
    PDriveInfo Record = Drive(Number);
    std::thread Worker([&] {
        for (int32_t I = 0; I < 300; ++I) {
            TBytes Data;
            APFS->GetFileData(Record, Data, Lost, 0, 100, 0);
            Wrong += Data != TBytes(5, 'L');
        }
    });
    for (int32_t I = 0; I < 300; ++I) {
        TBytes Data;
        APFS->GetFileData(Record, Data, B, 0, 100, 0);
        Wrong += Data != Expected;
        TFileFragments Fragments;
        APFS->GetFileFragments(B, Fragments);
        // The fragments are asked between the reads, because they too need the extents of a file
        // while the other thread may be exchanging them.
        Wrong += Fragments.size() != 1 || Fragments[0].FirstSectorInDrive != 42 * 8;
    }
    // The worker refers to local variables of this test, so it must have ended before they are
    // checked and go out of scope.
    Worker.join();
    EXPECT_EQ(Wrong.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Container start from physical objects
// ---------------------------------------------------------------------------------------------

namespace {

using TAnchors = TAPFS::TPhysicalBlockAddresses;

// Builds the list of containers that the search already knows. Start and block size are filled in,
// since these two together identify a container.
TAPFS::TPartRecAddedVolumes Containers(const std::vector<std::pair<int64_t, uint32_t>>& AStarts)
{
    TAPFS::TPartRecAddedVolumes Result;
    for (const auto& [Start, Size] : AStarts) {
        Result.emplace_back();
        Result.back().FirstSector = Start;
        Result.back().BlockSize = Size;
    }
    return Result;
}

// A scanned drive as the search sees it: an image file without a file system.
int32_t AddScannedDrive(const std::filesystem::path& APath, int64_t AFirstSector = 0)
{
    // The record names no file system, and its range runs from AFirstSector to the image's end. A
    // nonzero start makes device sectors differ from sectors within the drive.
    EXPECT_TRUE(Drives->RegisterImagePath(APath.string()));
    TDriveInfo Disk;
    Disk.Drive = APath.string();
    Disk.DriveTypes = {dtMounted};
    Disk.BytesPerSector = 512;
    Disk.FirstSector = AFirstSector;
    Disk.SectorsCount = int64_t(std::filesystem::file_size(APath)) / 512 - AFirstSector;
    return Drives->Add(Disk, false);
}

std::vector<int32_t> APFSSubDrives(int32_t ADrive)
{
    // Collects the containers that a search has attached to the drive, leaving out numbers that
    // are no longer valid and drives of other file systems.
    std::vector<int32_t> Result;
    for (const int32_t Sub : Drives->List[size_t(ADrive)].SubDrives)
        if (!Drives->IsWrongNumber(Sub) && Drives->List[size_t(Sub)].FileSystem == fsAPFS)
            Result.push_back(Sub);
    return Result;
}

void FullSearch(int32_t ADrive)
{
    // The search is steered by global settings. They are set just before the analysis, and the
    // full analysis is turned off afterwards so that a later ordinary one is not affected.
    PartRecAnalyseInfo.FullAnalyse = true;
    PartRecAnalyseInfo.AnalyseTypes = {atAPFS};
    General->AnalyseSystem(ADrive);
    PartRecAnalyseInfo.FullAnalyse = false;
}

// The files of a drive by path under the volume's folder: (deleted, folder, size).
std::map<std::string, std::tuple<bool, bool, int64_t>> FilesByPath(int32_t ADrive, size_t* AEntries = nullptr)
{
    // Entries are gathered first and named second, because a folder may come after its contents.
    // Pseudo entries are left out, and so is everything on other drives.
    std::map<int64_t, std::pair<int64_t, std::string>> Folders;
    std::vector<const TFile*> Own;
    for (size_t I = 0; I < Files->List.size(); ++I) {
        const TFile& File = Files->List[I];
        if (File.FileInfo.aDriveNumber != ADrive || File.ParentCluster == cPseudoEntryParent)
            continue;
        Own.push_back(&File);
        if (File.FileInfo.blnFolder)
            Folders[File.FileInfo.FirstCluster] = {File.ParentCluster, File.FileInfo.strName};
    }
    // The number of entries before they are merged by path. If it is larger than the map, two
    // entries had the same path and one replaced the other.
    if (AEntries != nullptr)
        *AEntries = Own.size();
    std::map<std::string, std::tuple<bool, bool, int64_t>> Result;
    for (const TFile* File : Own) {
        std::string Path = File->FileInfo.strName;
        int64_t Parent = File->ParentCluster;
        for (int Depth = 0; Parent != cRootCluster && Depth < 64; ++Depth) {
            if (!Folders.count(Parent)) {
                Path = "?/" + Path;
                break;
            }
            Path = Folders[Parent].second + "/" + Path;
            Parent = Folders[Parent].first;
        }
        // Folders get size 0 so that their recorded size does not matter, and a repeated path
        // keeps the last entry.
        Result[Path] = {File->FileInfo.blnDeleted, File->FileInfo.blnFolder,
                        File->FileInfo.blnFolder ? 0 : File->FileInfo.aSize};
    }
    return Result;
}

} // namespace

// Two neighbouring anchors give the block size as the sector distance over the block distance, and
// the start by counting back. Sectors 1000 and 1008 with blocks 10 and 11 give 8 sectors per
// block, and 1000 - 10 * 8 = 920. A start is taken once enough pairs agree on both values.
TEST_F(TAPFSTest, ContainerStartFromNeighbouringAnchors)
{
    const struct
    {
        const char* What;
        TAnchors Anchors;
        int32_t MinCount;
        // Start and block size of containers already found. Both must match for a result to be
        // left out, so the same start with another block size counts as new.
        std::vector<std::pair<int64_t, uint32_t>> Excluded;
        bool Found;
        int64_t Start;
        uint32_t BlockSize;
    } Cases[] = {
        {"two anchors of one block give no pair", {{1000, 5}, {1008, 5}, {1016, 5}}, 1, {}, false, 0, 0},
        {"descending blocks are ignored", {{1000, 9}, {1008, 8}, {1016, 7}, {1024, 6}}, 1, {}, false, 0, 0},
        {"the second agreeing pair decides with 2", {{1000, 10}, {1008, 11}, {1024, 13}}, 2, {}, true, 920, 4096},
        {"three pairs are not enough with 4", {{1000, 10}, {1008, 11}, {1024, 13}, {1032, 14}}, 4, {}, false, 0, 0},
        {"the fourth agreeing pair decides with 4",
         {{1000, 10}, {1008, 11}, {1024, 13}, {1032, 14}, {1048, 16}},
         4,
         {},
         true,
         920,
         4096},
        {"a stale anchor breaks only its own pairs",
         {{1000, 10}, {1008, 11}, {1016, 900}, {1024, 13}, {1032, 14}, {1048, 16}, {1056, 17}},
         3,
         {},
         true,
         920,
         4096},
        {"16 KiB blocks", {{4000, 10}, {4032, 11}, {4096, 13}}, 2, {}, true, 3680, 16384},
        {"a known container is not proposed again",
         {{1000, 10}, {1008, 11}, {1024, 13}, {1032, 14}},
         2,
         {{920, 4096}},
         false,
         0,
         0},
        {"the same start with another block size is another container",
         {{1000, 10}, {1008, 11}, {1024, 13}},
         2,
         {{920, 8192}},
         true,
         920,
         4096},
        {"stale anchors far apart propose no 2 GiB blocks",
         {{1000, 1}, {1000 + 4194304, 2}, {1000 + 2 * 4194304, 3}},
         1,
         {},
         false,
         0,
         0},
        {"a size that is no multiple of 4096", {{1000, 10}, {1012, 11}, {1024, 12}}, 1, {}, false, 0, 0},
        {"a start before the drive", {{10, 10}, {18, 11}, {26, 12}}, 1, {}, false, 0, 0},
        {"no more anchors than the count", {{1000, 10}, {1008, 11}}, 2, {}, false, 0, 0},
    };
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        int64_t Start = -1;
        uint32_t Size = 0;
        // Looks at the complete list of anchors at once. The counter further down receives them
        // one at a time and has to come to the same result.
        const bool Found =
            TAPFS::FindContainerStart(&Drive, Case.Anchors, Start, Size, Case.MinCount, Containers(Case.Excluded));
        EXPECT_EQ(Found, Case.Found);
        // The output values have a meaning only after a success, so a wrong answer is reported
        // once and not three times.
        if (Found && Case.Found) {
            EXPECT_EQ(Start, Case.Start);
            EXPECT_EQ(Size, Case.BlockSize);
        }
        // The counts kept as the anchors arrive answer the same at the last anchor.
        TAPFS::TContainerStartCounter Counter;
        bool AtTheLast = false;
        for (const auto& Anchor : Case.Anchors)
            AtTheLast = Counter.Add(Anchor, 512, Case.MinCount, Containers(Case.Excluded), Start, Size);
        EXPECT_EQ(AtTheLast, Case.Found);
        if (AtTheLast && Case.Found) {
            EXPECT_EQ(Start, Case.Start);
        }
    }
    // Anchors of one container at blocks 10, 11 and 13 agree on its start (sector 1000) for every
    // block size; only sizes from 4096 to 65536 that are multiples of 4096 are taken.
    const struct
    {
        int64_t BlockSize;
        bool Taken;
    } Sizes[] = {
        {2048, false},  {4096, true},  {4608, false},  {16384, true},   {61440, true},
        {65024, false}, {65536, true}, {69632, false}, {131072, false}, {int64_t(1) << 31, false},
    };
    for (const auto& Size : Sizes) {
        SCOPED_TRACE(Size.BlockSize);
        // Sectors per block for this size. The anchors are placed so that each pair gives exactly
        // this size, and the decision depends on the limits alone. 61440, which is 15 * 4096, is
        // taken although it is no power of two.
        const int64_t PerBlock = Size.BlockSize / 512;
        const TAnchors Anchors = {{1000 + 10 * PerBlock, 10}, {1000 + 11 * PerBlock, 11}, {1000 + 13 * PerBlock, 13}};
        int64_t Start = -1;
        uint32_t Found = 0;
        EXPECT_EQ(TAPFS::FindContainerStart(&Drive, Anchors, Start, Found, 2, {}), Size.Taken);
        TAPFS::TContainerStartCounter Counter;
        bool AtTheLast = false;
        for (const auto& Anchor : Anchors)
            AtTheLast = Counter.Add(Anchor, 512, 2, {}, Start, Found);
        EXPECT_EQ(AtTheLast, Size.Taken);
        if (AtTheLast && Size.Taken) {
            EXPECT_EQ(Start, 1000);
            EXPECT_EQ(Found, uint32_t(Size.BlockSize));
        }
    }
}

// The counts kept as anchors arrive give, at every anchor, the answer of a full recount over all
// anchors so far, while the containers found join the excluded ones (as the search adds them).
TEST_F(TAPFSTest, ContainerStartCountsEqualAFullRecount)
{
    TDriveInfo Drive;
    Drive.BytesPerSector = 512;
    int Successes = 0;
    for (uint32_t Seed = 1; Seed <= 300; ++Seed) {
        SCOPED_TRACE(Seed);
        // A seed per round makes the stream of anchors repeatable, and the trace names the seed of
        // a failure.
        std::mt19937 Random(Seed);
        const int32_t MinCount = int32_t(Random() % 5);
        // Two containers, 4 KiB and 16 KiB blocks, and noise.
        const int64_t Starts[2] = {2048 + int64_t(Random() % 64) * 8, 500000 + int64_t(Random() % 64) * 8};
        const int64_t Steps[2] = {8, 32};
        TAnchors Anchors;
        TAPFS::TPartRecAddedVolumes Excluded;
        TAPFS::TContainerStartCounter Counter;
        int64_t Sector = 0;
        const size_t Length = 1 + Random() % 80;
        for (size_t I = 0; I < Length; ++I) {
            const uint32_t Kind = Random() % 10;
            Sector += 8 + int64_t(Random() % 4) * 8;
            TAPFS::TPhysicalBlockAddress Anchor;
            // Four of ten anchors belong to the first container, three to the second and three are
            // noise with unrelated sectors and blocks.
            if (Kind < 4) {
                Anchor = {Starts[0] + Sector, Sector / Steps[0]};
            } else if (Kind < 7) {
                // Rounds down to whole blocks of 32 sectors. Otherwise the sector would not fit
                // the block number, and the anchor would not belong to the second container.
                const int64_t At = Sector / Steps[1] * Steps[1];
                Anchor = {Starts[1] + At, At / Steps[1]};
            } else {
                Anchor = {int64_t(Random() % 1000000), int64_t(Random() % 100000) + (Kind == 9 ? 0 : 1)};
            }
            Anchors.push_back(Anchor);
            int64_t FullStart = 0;
            uint32_t FullSize = 0;
            // Recounts the whole list after each new anchor with the same excluded containers,
            // which is slow but simple, and serves as the reference for the counter.
            const bool Full = TAPFS::FindContainerStart(&Drive, Anchors, FullStart, FullSize, MinCount, Excluded);
            int64_t Start = 0;
            uint32_t Size = 0;
            const bool Counted = Counter.Add(Anchor, 512, MinCount, Excluded, Start, Size);
            ASSERT_EQ(Counted, Full) << "anchor " << I;
            if (Full) {
                ++Successes;
                ASSERT_EQ(Start, FullStart);
                ASSERT_EQ(Size, FullSize);
                // Most found containers are added; some are not (a sub-drive that could not be made).
                if (Random() % 4 != 0) {
                    // The found container is excluded from the next anchor on, for both methods.
                    // The counter must therefore cope with a list that grows between its calls.
                    Excluded.emplace_back();
                    Excluded.back().FirstSector = Start;
                    Excluded.back().BlockSize = Size;
                }
            }
        }
    }
    // Makes sure that the rounds really led to containers, since two methods that both find
    // nothing would also agree.
    EXPECT_GT(Successes, 300);
}

// An anchor is an object that knows its own block number: an object map, or a root or leaf of a
// physical tree. Each refused case changes one property of an accepted object, so it shows that
// this property is looked at.
TEST_F(TAPFSTest, PhysicalAnchorObjects)
{
    const TContainer Container;
    TBytes Leaf = Container.Get(23);
    TBytes NoLeafFlag = Leaf;
    // Leaves only the flag for fixed entries. The level is still 0, so level and flags no longer
    // agree.
    PutLE(NoLeafFlag, 32, 4, 2);
    TBytes TooManyKeys = Leaf;
    PutLE(TooManyKeys, 36, 169, 4);
    TBytes ShortTable = Leaf;
    // Two bytes of table cannot hold the entries of three keys.
    PutLE(ShortTable, 42, 2, 2);
    TBytes Virtual = Leaf;
    // Clears the storage flags. The identifier of a virtual object is not a block number, so it
    // says nothing about the container's start.
    PutLE(Virtual, 26, 0, 2);
    TBytes NoTransaction = Leaf;
    PutLE(NoTransaction, 16, 0, 8);
    TBytes FileSystemLeaf = Leaf;
    PutLE(FileSystemLeaf, 28, 14, 4);
    TBytes ExtentRoot = Container.Get(11);
    PutLE(ExtentRoot, 28, 15, 4);
    TBytes OddNodeSize = Container.Get(11);
    // Offset 4060 is the node size in the footer, 36 bytes before the block's end.
    PutLE(OddNodeSize, 4060, 4000, 4);
    TBytes DirtyMap = Container.Get(10);
    // An object map has only zeros behind its fields. One stray byte makes it too doubtful to
    // count as an anchor.
    PutLE(DirtyMap, 200, 1, 1);
    const struct
    {
        const char* What;
        TBytes Object;
        bool Anchor;
        int64_t Block;
    } Cases[] = {
        {"object map", Container.Get(10), true, 10},
        {"object-map tree root", Container.Get(11), true, 11},
        {"extent-reference tree root", ExtentRoot, true, 11},
        {"object-map leaf", Leaf, true, 23},
        {"leaf without its flag", NoLeafFlag, false, 0},
        {"169 keys", TooManyKeys, false, 0},
        {"table shorter than its keys", ShortTable, false, 0},
        {"virtual object", Virtual, false, 0},
        {"no transaction", NoTransaction, false, 0},
        {"file-system leaf", FileSystemLeaf, false, 0},
        {"root whose node size is no multiple of 4096", OddNodeSize, false, 0},
        {"object map with bytes after its fields", DirtyMap, false, 0},
        {"volume superblock", Container.Get(20), false, 0},
        {"zeros", TBytes(cBlock, 0), false, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        int64_t Block = 0;
        EXPECT_EQ(TAPFS::IsPhysicalAnchor(Case.Object, 0, Block), Case.Anchor);
        if (Case.Anchor) {
            EXPECT_EQ(Block, Case.Block);
        }
        // An object cut by the buffer's end is none.
        const TBytes Cut(Case.Object.begin(), Case.Object.begin() + 4000);
        // 4000 bytes are less than the smallest block, so even the sound objects must be refused
        // at the end of a buffer.
        EXPECT_FALSE(TAPFS::IsPhysicalAnchor(Cut, 0, Block));
    }
}

// ---------------------------------------------------------------------------------------------
// The partition search
// ---------------------------------------------------------------------------------------------

namespace {

// The hand-made container without its superblock at sector 2048 of a disk: its anchors are the
// object maps and map nodes at blocks 10, 11, 21, 22, 23 and 24, so that the fourth agreeing
// pair is met at block 23.
constexpr int64_t cHandStart = 2048;

TBytes HandDisk(const TContainer& AContainer)
{
    // Room for the part before the container, the container and 64 sectors after it, all zeros at
    // first.
    TBytes Disk(size_t(cHandStart * 512) + AContainer.Data.size() + 64 * 512, 0);
    // Starts copying at block 1 on both sides. Block 0 stays zero, so the container can be found
    // only through its anchors and its volume superblock.
    std::copy(AContainer.Data.begin() + cBlock, AContainer.Data.end(), Disk.begin() + cHandStart * 512 + cBlock);
    return Disk;
}

TBytes VolumeWithUUID(const std::string& AName, uint8_t AFirstByte)
{
    TBytes Volume = VolumeSuperblock(AName);
    // Changing the first byte is enough to make the superblock that of another volume, since
    // volumes are told apart by their UUID.
    PutLE(Volume, 240, AFirstByte, 1);
    return Volume;
}

} // namespace

// Runs the steps of the partition search by hand: clear, prepare, offer sectors, finish. This
// allows a look at the state between two pieces, which a search through the engine does not give.
class TAPFSSearchTest : public TAPFSTest
{
protected:
    int32_t Begin(const TBytes& ADisk)
    {
        // Keeps the bytes, as the tests need the disk's length. The search itself gets its sectors
        // from the file, through Offer.
        FDisk = ADisk;
        const std::filesystem::path Path = FFolder.Path() / ("disk" + std::to_string(FImages++) + ".img");
        std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(FDisk.data()), FDisk.size());
        return Begin(Path);
    }
    int32_t Begin(const std::filesystem::path& Path)
    {
        FPath = Path;
        // The drive is added and the settings are made before the search is prepared, so that it
        // starts with nothing left over from an earlier drive.
        const int32_t Number = AddScannedDrive(Path);
        PartRecAnalyseInfo.FullAnalyse = true;
        PartRecAnalyseInfo.AnalyseTypes = {atAPFS};
        Drives->PartRecClearInfo(Number);
        APFS->PartRecDoBeforeAnalyse();
        return Number;
    }
    // The disk's sectors [AFirst, AFirst + ACount) offered in pieces of APiece sectors.
    void Offer(int32_t ADrive, int64_t AFirst, int64_t ACount, int64_t APiece = 8)
    {
        for (int64_t S = AFirst; S < AFirst + ACount; S += APiece) {
            // The last piece may be shorter. With the usual 8 sectors a piece is one block, and
            // objects are found because both the container and the pieces start at multiples of 8.
            const int64_t Count = std::min(APiece, AFirst + ACount - S);
            // Zeroed first, so what lies beyond the file's end is offered as zeros.
            TBytes Piece(size_t(Count) * 512, 0);
            std::ifstream(FPath, std::ios::binary)
                .seekg(S * 512)
                .read(reinterpret_cast<char*>(Piece.data()), std::streamsize(Piece.size()));
            APFS->PartRecAnalyseSectors(Piece, ADrive, S);
        }
    }
    void TearDown() override
    {
        // The setting is global, so it is taken back before the base class cleans up, and tests
        // that follow are not run as a full search.
        PartRecAnalyseInfo.FullAnalyse = false;
        TAPFSTest::TearDown();
    }
    TBytes FDisk;
    std::filesystem::path FPath;
};

// Volume superblocks met before, among and after the anchors of their container.
TEST_F(TAPFSSearchTest, VolumeSuperblocksInTheOrderMet)
{
    const struct
    {
        const char* What;
        std::vector<std::pair<uint32_t, TBytes>> Blocks; // placed in the container
        bool MoveVolume;                                 // the volume superblock leaves block 20
        std::vector<std::string> Volumes;
        std::vector<int64_t> SuperBlockSectors;
        // How many superblocks wait for a container just before block 23 is offered. In the last
        // row the only one lies at block 40 and has not been met by then.
        size_t FoundBeforeTheFourthPair;
    } Cases[] = {
        {"a superblock before enough anchors waits and is placed", {}, false, {"HAND"}, {160}, 1},
        {"a second superblock with a known UUID is ignored",
         {{40, VolumeSuperblock("HAND")}},
         false,
         {"HAND"},
         {160},
         1},
        {"a superblock inside the container joins it",
         {{40, VolumeWithUUID("SECOND", 0x51)}},
         false,
         {"HAND", "SECOND"},
         {160, 320},
         1},
        {"a superblock after the anchors fills the empty volume",
         {{40, VolumeSuperblock("HAND")}},
         true,
         {"HAND"},
         {0},
         0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        // Each row needs a fresh engine. The framework sets up and tears down once per test, so
        // the row ends the current state and begins a new one itself.
        TearDown();
        SetUp();
        TContainer Container;
        if (Case.MoveVolume)
            Container.Put(20, TBytes(cBlock, 0));
        for (const auto& [Block, Bytes] : Case.Blocks)
            Container.Put(Block, Bytes);
        const int32_t Disk = Begin(HandDisk(Container));
        // Stops just before block 23. Anchors 10, 11, 21 and 22 form three pairs, one fewer than
        // the search asks for, so no container exists yet.
        Offer(Disk, 0, cHandStart + 23 * 8);
        EXPECT_EQ(APFS->PartRecFoundVolumes().size(), Case.FoundBeforeTheFourthPair);
        EXPECT_TRUE(APFSSubDrives(Disk).empty());
        // Block 23 completes the fourth pair. The container is made, and the waiting superblocks
        // that lie inside it are moved into it, which empties the list.
        Offer(Disk, cHandStart + 23 * 8, int64_t(FDisk.size() / 512) - cHandStart - 23 * 8);
        EXPECT_TRUE(APFS->PartRecFoundVolumes().empty());
        APFS->PartRecDoAfterAnalyse(Disk);
        const std::vector<int32_t> Subs = APFSSubDrives(Disk);
        ASSERT_EQ(Subs.size(), 1u);
        const PDriveInfo Sub = Drive(Subs[0]);
        EXPECT_EQ(Sub->FirstSector, cHandStart);
        EXPECT_TRUE(Sub->APFSInfo.IsContainerBroken);
        EXPECT_EQ(Sub->APFSInfo.BlockSize, cBlock);
        std::vector<std::string> Names;
        std::vector<int64_t> Sectors;
        for (const TAPFSVolume& Volume : Sub->APFSInfo.Volumes) {
            Names.push_back(Volume.VolumeName);
            Sectors.push_back(Volume.SuperBlockSector);
        }
        // Names and sectors are compared in the order in which the volumes joined. Sectors count
        // from the container's start, so block 20 is 160 and block 40 is 320.
        EXPECT_EQ(Names, Case.Volumes);
        EXPECT_EQ(Sectors, Case.SuperBlockSectors);
        // The volume's folder carries its name; no file is listed twice.
        const auto Found = FilesByPath(Subs[0]);
        EXPECT_TRUE(Found.count("HAND")) << ::testing::PrintToString(Found);
        EXPECT_EQ(APFS->PartRecLastVolumeNumber(), -1);
    }
}

// Drives without an APFS trace get no APFS sub-drive; records with no volume to go to get one at
// the drive's start; a stop skips that step.
TEST_F(TAPFSSearchTest, TheFallbackContainerOnlyForWhatWasFound)
{
    const TContainer Container;
    TBytes Leaf = Container.Get(32);
    const struct
    {
        const char* What;
        bool WithLeaf;
        bool Stop;
        size_t SubDrives;
    } Cases[] = {
        {"no APFS trace", false, false, 0},
        {"an orphaned leaf and no volume", true, false, 1},
        {"an orphaned leaf and a stop", true, true, 0},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TearDown();
        SetUp();
        // Two mebibytes of zeros. The leaf is put at sector 1000, where the piece from 768 to 1023
        // contains it as a whole.
        TBytes Disk(4096 * 512, 0);
        if (Case.WithLeaf)
            std::copy(Leaf.begin(), Leaf.end(), Disk.begin() + 1000 * 512);
        const int32_t Number = Begin(Disk);
        Offer(Number, 0, 4096, 256);
        // The stop is set after the sectors were offered, so the record is there and only the
        // finishing step is left out.
        if (Case.Stop)
            ContinueAnalyse = false;
        APFS->PartRecDoAfterAnalyse(Number);
        ContinueAnalyse = true;
        const std::vector<int32_t> Subs = APFSSubDrives(Number);
        ASSERT_EQ(Subs.size(), Case.SubDrives);
        if (!Subs.empty()) {
            // Nothing tells where the container began, so the sub-drive starts where the scanned
            // drive does, with a block size of 4096.
            EXPECT_EQ(Drive(Subs[0])->FirstSector, 0);
            EXPECT_EQ(Drive(Subs[0])->APFSInfo.BlockSize, cBlock);
            const auto Found = FilesByPath(Subs[0]);
            // The path is put together from the leaf's own inodes. The volume has no name and is
            // listed by its index 0.
            EXPECT_EQ(Found.count(FormatText(Lang::e_Drives[21], {std::string("0")}) + "/docs/a.txt"), 1u)
                << ::testing::PrintToString(Found);
        }
        EXPECT_TRUE(APFS->PartRecAddedVolumes().empty());
    }
}

// Damaged disks stay neutral: objects that look like anchors but disagree, one leaf cloned many
// times, and many volume superblocks of their own. The largest single allocation of the scan and
// the finishing step stays under 4 MiB; the list of the 10,000 waiting volumes takes about half.
TEST_F(TAPFSSearchTest, GarbageStaysBounded)
{
    const TContainer Container;
    const size_t cLargestAllocation = size_t(4) << 20;
    // Random physical type-2/3/11 objects in every block.
    {
        std::mt19937 Random(7);
        TBytes Disk(8192 * 512, 0);
        for (size_t Block = 0; Block < Disk.size() / cBlock; ++Block) {
            TBytes Object = Container.Get(std::array<uint32_t, 3>{10, 11, 23}[Random() % 3]);
            // A random block number per object, so neighbouring anchors hardly ever agree and the
            // counts have to deal with many different proposals.
            PutLE(Object, 8, Random() % 100000 + 1, 8);
            std::copy(Object.begin(), Object.end(), Disk.begin() + Block * cBlock);
        }
        const int32_t Number = Begin(Disk);
        std::optional<largest_allocation::TWatch> Watch(std::in_place);
        Offer(Number, 0, 8192, 256);
        APFS->PartRecDoAfterAnalyse(Number);
        Watch.reset();
        EXPECT_LT(largest_allocation::TWatch::Bytes(), cLargestAllocation);
        EXPECT_LE(APFSSubDrives(Number).size(), 2u);
    }
    // 100,000 copies of one leaf, before and inside a container.
    for (const bool InContainer : {false, true}) {
        SCOPED_TRACE(InContainer);
        TearDown();
        SetUp();
        const int32_t Number = Begin(InContainer ? HandDisk(Container) : TBytes(1024 * 512, 0));
        // The container is found first in this variant, so the copies that follow are met while a
        // container is already known.
        if (InContainer)
            Offer(Number, 0, int64_t(FDisk.size() / 512));
        TBytes Copies(256 * 512, 0);
        const TBytes Leaf = Container.Get(32);
        for (size_t I = 0; I < Copies.size(); I += cBlock)
            std::copy(Leaf.begin(), Leaf.end(), Copies.begin() + I);
        // The copies are passed to the search directly and not read from the disk, so their sector
        // numbers may go past the end of the image.
        const int64_t From = 4096;
        std::optional<largest_allocation::TWatch> Watch(std::in_place);
        for (int64_t I = 0; I < 100000 / 32; ++I)
            APFS->PartRecAnalyseSectors(Copies, Number, From + I * 256);
        // The leaf holds two inodes, "docs" and "a.txt". However many copies come, the records
        // waiting for a container must not become more than these two.
        EXPECT_LE(APFS->PartRecAddedVolumes()[0].Files.size(), 2u);
        APFS->PartRecDoAfterAnalyse(Number);
        Watch.reset();
        EXPECT_LT(largest_allocation::TWatch::Bytes(), cLargestAllocation);
        const std::vector<int32_t> Subs = APFSSubDrives(Number);
        ASSERT_EQ(Subs.size(), 1u);
        size_t Entries = 0;
        FilesByPath(Subs[0], &Entries);
        EXPECT_LT(Entries, 20u);
        for (size_t I = 0; I < Files->List.size(); ++I)
            EXPECT_LE(Files->List[I].FileInfo.FirstClusters.size(), 8u);
    }
    // 10,000 volume superblocks with UUIDs of their own, and then a container: at most the 100
    // volumes a container has slots for.
    for (const bool WithContainer : {false, true}) {
        SCOPED_TRACE(WithContainer);
        TearDown();
        SetUp();
        TContainer Hand;
        const int32_t Number = Begin(WithContainer ? HandDisk(Hand) : TBytes(2048 * 512, 0));
        TBytes Volumes(256 * 512, 0);
        const TBytes Volume = VolumeSuperblock("MANY");
        const int64_t cVolumes = 10000;
        int64_t Offered = 0;
        std::optional<largest_allocation::TWatch> Watch(std::in_place);
        for (int64_t I = 0; Offered < cVolumes; ++I) {
            // 32 to a piece of 256 sectors, the last piece holding the 16 that are left.
            std::fill(Volumes.begin(), Volumes.end(), uint8_t(0));
            // A piece takes 32 superblocks, and 10,000 is 312 full pieces and 16 more. The buffer
            // is cleared before each piece, so the last one does not repeat old superblocks.
            for (int64_t J = 0; J < 32 && Offered < cVolumes; ++J) {
                std::copy(Volume.begin(), Volume.end(), Volumes.begin() + J * cBlock);
                // Writes the running number over the first four bytes of the UUID, which makes
                // each superblock a volume of its own.
                PutLE(Volumes, size_t(J * cBlock + 240), uint64_t(++Offered), 4);
            }
            // Over the container's range when there is one, before its anchors are met.
            APFS->PartRecAnalyseSectors(Volumes, Number, 4 + I * 256);
        }
        // Each is a volume of its own, waiting for a container.
        EXPECT_EQ(APFS->PartRecFoundVolumes().size(), size_t(cVolumes));
        if (WithContainer)
            Offer(Number, cHandStart, int64_t(FDisk.size() / 512) - cHandStart);
        APFS->PartRecDoAfterAnalyse(Number);
        Watch.reset();
        EXPECT_LT(largest_allocation::TWatch::Bytes(), cLargestAllocation);
        const std::vector<int32_t> Subs = APFSSubDrives(Number);
        ASSERT_EQ(Subs.size(), 1u);
        EXPECT_LE(Drive(Subs[0])->APFSInfo.Volumes.size(), 100u);
    }
}

// The zeroed disk of the fixtures: the container at 2048 is decided at the fourth agreeing pair
// (anchors at 162,048, 162,056, 162,072, 162,080 and 162,096), with the volume superblock met at
// 162,064 placed in it.
TEST_F(TAPFSSearchTest, TheZeroedDisksContainerAtTheFourthPair)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-search-zeroed");
    const int32_t Number = Begin(Image);
    // These 40 sectors hold four anchors, which make three pairs, and the volume superblock.
    // Sector 162,048 is block 20000 of a container that starts at 2048.
    Offer(Number, 162048, 40);
    EXPECT_TRUE(APFSSubDrives(Number).empty());
    EXPECT_EQ(APFS->PartRecFoundVolumes().size(), 1u);
    // Two more blocks, the second of which is the fifth anchor. Its pair decides, and the waiting
    // superblock goes to 162,064 - 2048 = 160,016.
    Offer(Number, 162088, 16);
    const std::vector<int32_t> Subs = APFSSubDrives(Number);
    ASSERT_EQ(Subs.size(), 1u);
    EXPECT_EQ(Drive(Subs[0])->FirstSector, 2048);
    EXPECT_EQ(Drive(Subs[0])->APFSInfo.BlockSize, 4096u);
    ASSERT_EQ(Drive(Subs[0])->APFSInfo.Volumes.size(), 1u);
    EXPECT_EQ(Drive(Subs[0])->APFSInfo.Volumes[0].SuperBlockSector, 160016);
    EXPECT_EQ(Drive(Subs[0])->APFSInfo.Volumes[0].VolumeName, "TESTVOL");
    APFS->PartRecDoAfterAnalyse(Number);
}

// The whole search through the engine, on drives that start at the disk's start and further on:
// the containers lie at the same device sectors, and the files are those of the intact disk.
TEST_F(TAPFSTest, SearchDisksThroughTheEngine)
{
    // Shift: the disk lies that many sectors into a larger image, and the drive starts there.
    const struct
    {
        const char* Fixture;
        int64_t DriveStart;
        int64_t Shift;
        bool Broken;
    } Cases[] = {
        {"apfs-search-disk", 0, 0, false},     {"apfs-search-disk", 1024, 0, false},
        {"apfs-search-disk", 0, 2048, false},  {"apfs-search-zeroed", 0, 0, true},
        {"apfs-search-zeroed", 1024, 0, true}, {"apfs-search-zeroed", 0, 2048, true},
        {"apfs-search-broken", 0, 0, true},    {"apfs-search-early", 0, 0, true},
    };
    // The listing of the intact disk, filled by the first rows and used by the broken ones. The
    // rows with the intact fixture must therefore stay at the top of the table.
    std::map<std::string, std::tuple<bool, bool, int64_t>> Live;
    // The broken disks are compared with the listing of the intact one, when it could be made.
    bool LiveListed = false;
    TBytes OrphanData;
    TSkippedRows Rows;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(std::string(Case.Fixture) + " from " + std::to_string(Case.DriveStart) + " shifted by " +
                     std::to_string(Case.Shift));
        const TFixtureImage Fixture = FindFixtureImage(Case.Fixture);
        if (!Rows.Usable(Case.Fixture, Fixture))
            continue;
        ASSERT_TRUE(Fixture.Error.empty()) << Fixture.Error;
        // Starts each row with an empty engine. The shifted image can use the same file name each
        // time, because the temporary folder is set up again with the fixture.
        TearDown();
        SetUp();
        std::filesystem::path Image = Fixture.Image;
        if (Case.Shift > 0) {
            Image = FFolder.Path() / "shifted.img";
            ASSERT_EQ(RunCommand("dd if='" + Fixture.Image.string() + "' of='" + Image.string() +
                                 "' bs=512 seek=" + std::to_string(Case.Shift) + " conv=sparse status=none"),
                      0);
        }
        // The drive begins at DriveStart within the disk, and the disk itself begins at Shift
        // within the image.
        const int32_t Number = AddScannedDrive(Image, Case.DriveStart + Case.Shift);
        FullSearch(Number);
        const std::vector<int32_t> Subs = APFSSubDrives(Number);
        ASSERT_EQ(Subs.size(), 1u);
        const PDriveInfo Sub = Drive(Subs[0]);
        // Sectors are counted from the start of the device. The shift of the disk moves the
        // container, while the start of the scanned drive has no influence.
        EXPECT_EQ(Sub->FirstSector, 2048 + Case.Shift);
        EXPECT_EQ(Sub->APFSInfo.BlockSize, 4096u);
        EXPECT_EQ(Sub->APFSInfo.IsContainerBroken, Case.Broken);
        ASSERT_EQ(Sub->APFSInfo.Volumes.size(), 1u);
        EXPECT_EQ(Sub->APFSInfo.Volumes[0].SuperBlockSector, 160016);
        size_t Entries = 0;
        auto Found = FilesByPath(Subs[0], &Entries);
        EXPECT_EQ(Entries, Found.size()) << "a path listed twice";
        // orphan.bin once, deleted, with its size and bytes.
        ASSERT_EQ(Found.count("TESTVOL/orphan.bin"), 1u);
        EXPECT_EQ(Found["TESTVOL/orphan.bin"], std::make_tuple(true, false, int64_t(6000)));
        const TFile* Orphan = FindFile(Subs[0], "orphan.bin");
        ASSERT_NE(Orphan, nullptr);
        TBytes Data;
        APFS->GetFileData(Sub, Data, *Orphan, 0, 1 << 20, 0);
        EXPECT_EQ(Data.size(), 6000u);
        // The first row that runs provides the bytes, and the later rows must give the same ones.
        if (OrphanData.empty())
            OrphanData = Data;
        EXPECT_TRUE(Data == OrphanData);
        // The orphan is deleted on the intact disk as well and was checked above. What remains can
        // then be compared by a single rule for each kind of disk.
        Found.erase("TESTVOL/orphan.bin");
        if (!Case.Broken) {
            // The intact container comes through the engine's found drive, wherever the drive starts.
            for (const auto& [Path, Entry] : Found)
                EXPECT_FALSE(std::get<0>(Entry)) << Path;
            if (!LiveListed)
                Live = Found;
            else
                EXPECT_EQ(Found, Live);
            LiveListed = true;
            continue;
        }
        // Without the intact listing a broken row still checks the container and the orphan. That
        // it was not compared in full is noted for the report.
        if (!LiveListed) {
            Rows.Note(std::string(Case.Fixture) +
                      " not compared with the listing of the intact disk, which was skipped");
            continue;
        }
        // Every file of the intact disk, deleted, with its size.
        std::map<std::string, std::tuple<bool, bool, int64_t>> Expected;
        // The paths, kinds and sizes are those of the intact disk, but each entry is marked
        // deleted, since with the container superblock gone nothing shows that it is current.
        for (const auto& [Path, Entry] : Live)
            Expected[Path] = {true, std::get<1>(Entry), std::get<2>(Entry)};
        EXPECT_EQ(Found, Expected);
    }
    VELMORA_FINISH_ROWS(Rows);
}

// A cancelled search leaves the drive partly analysed and makes no container for the records of
// the pending slot.
TEST_F(TAPFSTest, ACancelledSearchHasNoFinishingStep)
{
    VELMORA_NEED_FIXTURE_IMAGE(Image, "apfs-search-early");
    const int32_t Number = AddScannedDrive(Image);
    // The orphaned leaf lies at sector 100,000, the first anchor at 162,048.
    bool Stopped = false;
    OnAnalyseProgressChanged = [&Stopped](double) {
        // The first element holds the records that have no container yet. Cancelling once it has a
        // file makes sure there was something that the finishing step could have used.
        const auto& Added = APFS->PartRecAddedVolumes();
        if (!Stopped && !Added.empty() && !Added[0].Files.empty()) {
            Stopped = true;
            ContinueAnalyse = false;
        }
    };
    FullSearch(Number);
    OnAnalyseProgressChanged = nullptr;
    ContinueAnalyse = true;
    // Without this the test would also pass if the cancel had never happened.
    EXPECT_TRUE(Stopped);
    EXPECT_EQ(Drive(Number)->FullAnalysed, aiPartial);
    EXPECT_TRUE(APFSSubDrives(Number).empty());
    EXPECT_TRUE(APFS->PartRecAddedVolumes().empty());
}

// A partition of the drive list that starts at a volume superblock is placed in its container
// through the anchors after it (two agreeing pairs), and then lists as the intact disk.
TEST_F(TAPFSTest, ABrokenPartitionIsPlacedInItsContainer)
{
    VELMORA_NEED_FIXTURE_IMAGE(Broken, "apfs-search-broken");
    VELMORA_NEED_FIXTURE_IMAGE(Intact, "apfs-search-disk");
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Intact.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    // The intact disk is analysed to obtain the expected listing. The orphan is taken out of both
    // listings, so only the files of the tree are compared.
    General->AnalyseSystem(Volumes[0].DriveNumber);
    auto Expected = FilesByPath(Volumes[0].DriveNumber);
    Expected.erase("TESTVOL/orphan.bin");

    Volumes.clear();
    const int32_t DiskNumber = MountImageVolumes(Broken.string(), Volumes);
    ASSERT_GE(DiskNumber, 0);
    ASSERT_EQ(Volumes.size(), 1u);
    PDriveInfo Partition = Drive(Volumes[0].DriveNumber);
    ASSERT_TRUE(Partition->APFSInfo.IsContainerBroken);
    EXPECT_EQ(Partition->FirstSector, 162064);
    ResetReads();
    // Given the superblock's sector on the disk, it looks for anchors behind it and moves the
    // start of the partition from 162,064 back to 2048, if they agree.
    ASSERT_TRUE(APFS->GetDriveInfoVolume(Drive(DiskNumber), Partition, 162064));
    // The third anchor after the superblock decides: a few reads only.
    EXPECT_LE(Reads(), 2);
    EXPECT_EQ(Partition->FirstSector, 2048);
    EXPECT_EQ(Partition->APFSInfo.BlockSize, 4096u);
    ASSERT_EQ(Partition->APFSInfo.Volumes.size(), 1u);
    EXPECT_EQ(Partition->APFSInfo.Volumes[0].SuperBlockSector, 160016);
    APFS->AnalyseSystem(Volumes[0].DriveNumber);
    auto Listed = FilesByPath(Volumes[0].DriveNumber);
    Listed.erase("TESTVOL/orphan.bin");
    EXPECT_EQ(Listed, Expected);

    // The same through the search's candidate test while the drive list looks for lost
    // partitions, and not otherwise.
    TBytes Sector(4096, 0);
    std::ifstream(Broken, std::ios::binary).seekg(162064 * 512).read(reinterpret_cast<char*>(Sector.data()), 4096);
    for (const bool Searching : {false, true}) {
        SCOPED_TRACE(Searching);
        TDriveInfo Candidate;
        Candidate.Drive = Drive(DiskNumber)->Drive;
        Candidate.DriveTypes = {dtVolume};
        Candidate.FileSystem = fsAPFS;
        Candidate.BytesPerSector = 512;
        Candidate.FirstSector = 162064;
        // The candidate is moved only while a search for lost partitions is running. The flag is
        // global and is cleared right after the call, before the checks.
        Drives->CanSearch = Searching;
        bool Copy = true;
        const bool Taken = Drives->PartRecHooks[atAPFS].ReadCandidate(Candidate, Sector, 0, false, Copy);
        Drives->CanSearch = false;
        EXPECT_EQ(Taken, Searching);
        EXPECT_FALSE(Copy);
        if (Searching) {
            EXPECT_EQ(Candidate.FirstSector, 2048);
        }
    }
    // A superblock whose container's anchors lie more than 65,536 sectors further on is not placed;
    // 65,000 sectors further on it is.
    for (const int64_t Gap : {int64_t(65000), int64_t(70000)}) {
        SCOPED_TRACE(Gap);
        const std::filesystem::path Path = FFolder.Path() / ("far" + std::to_string(Gap) + ".img");
        {
            std::ofstream Stream(Path, std::ios::binary);
            // Puts the superblock at sector 0 and blocks 10 to 24 of a container at the gap, with
            // zeros between. The first anchor is then block 10 at exactly that distance.
            Stream.write(reinterpret_cast<const char*>(Sector.data()), 4096);
            const TContainer Container;
            Stream.seekp(Gap * 512);
            Stream.write(reinterpret_cast<const char*>(Container.Data.data()) + 10 * cBlock, 15 * cBlock);
        }
        const int32_t FarNumber = AddScannedDrive(Path);
        TDriveInfo Lone = *Drive(FarNumber);
        // One empty volume is prepared in the record, which stands for the superblock the drive
        // starts with.
        Lone.APFSInfo.Volumes.resize(1);
        const bool Placed = APFS->GetDriveInfoVolume(Drive(FarNumber), &Lone, 0);
        EXPECT_EQ(Placed, Gap < 65536);
        if (Placed) {
            // The first anchor is block 10, so the container starts 80 sectors before it.
            EXPECT_EQ(Lone.FirstSector, Gap - 10 * 8);
        }
    }
}

// The drive list's search for lost partitions over the disk whose partition starts at the volume
// superblock: the container it adds starts at 2048 with 4096-byte blocks, and lists as the intact
// disk. It is added once, however often the search meets the superblock.
TEST_F(TAPFSTest, TheLostPartitionSearchPlacesABrokenPartitionInItsContainer)
{
    VELMORA_NEED_FIXTURE_IMAGE(Broken, "apfs-search-broken");
    VELMORA_NEED_FIXTURE_IMAGE(Intact, "apfs-search-disk");
    std::vector<TMountedVolume> Volumes;
    ASSERT_GE(MountImageVolumes(Intact.string(), Volumes), 0);
    ASSERT_EQ(Volumes.size(), 1u);
    General->AnalyseSystem(Volumes[0].DriveNumber);
    auto Expected = FilesByPath(Volumes[0].DriveNumber);
    Expected.erase("TESTVOL/orphan.bin");
    ASSERT_FALSE(Expected.empty());

    Volumes.clear();
    const int32_t DiskNumber = MountImageVolumes(Broken.string(), Volumes);
    ASSERT_GE(DiskNumber, 0);
    ASSERT_EQ(Volumes.size(), 1u);
    EXPECT_EQ(Drive(Volumes[0].DriveNumber)->FirstSector, 162064);
    std::vector<int32_t> Reported;
    Drives->OnFound = [&Reported](int32_t ANumber) { Reported.push_back(ANumber); };
    // The drives that exist now are left out below, so only what the search adds is looked at.
    const int32_t Before = Drives->Count();
    // Searches the whole disk for APFS alone. The search flag is expected to be off again
    // afterwards.
    Drives->Find(DiskNumber, 0, Drive(DiskNumber)->SectorsCount, {fsAPFS});
    Drives->OnFound = nullptr;
    EXPECT_FALSE(Drives->CanSearch);
    std::vector<int32_t> Found;
    for (int32_t I = Before; I < Drives->Count(); ++I)
        if (Drive(I)->DriveTypes.Contains(dtFound))
            Found.push_back(I);
    ASSERT_EQ(Found.size(), 1u);
    // Met in the partition table and again sector by sector: reported each time, added once.
    EXPECT_GE(std::count(Reported.begin(), Reported.end(), Found[0]), 2);
    const PDriveInfo Container = Drive(Found[0]);
    EXPECT_EQ(Container->FileSystem, fsAPFS);
    EXPECT_EQ(Container->FirstSector, 2048);
    EXPECT_EQ(Container->APFSInfo.BlockSize, 4096u);
    EXPECT_TRUE(Container->APFSInfo.IsContainerBroken);
    ASSERT_EQ(Container->APFSInfo.Volumes.size(), 1u);
    EXPECT_EQ(Container->APFSInfo.Volumes[0].SuperBlockSector, 160016);
    EXPECT_EQ(Container->APFSInfo.Volumes[0].VolumeName, "TESTVOL");
    // The container's size may come from a volume's data and not from a container superblock, so
    // it is checked that it does not reach past the disk.
    EXPECT_LE(Container->FirstSector + Container->SectorsCount,
              Drive(DiskNumber)->FirstSector + Drive(DiskNumber)->SectorsCount);
    // The added container is analysed like any other drive and must give the same files as the
    // intact disk, the orphan aside.
    General->AnalyseSystem(Found[0]);
    auto Listed = FilesByPath(Found[0]);
    Listed.erase("TESTVOL/orphan.bin");
    EXPECT_EQ(Listed, Expected);
}
