"""The partition search over whole disks (tests/fixtures/partrec/make-partrec.sh): the sub-drives it
makes of a GPT disk whose tables were wiped, and of the same disk with the volumes' first structures
zeroed too, their places and sizes, and their listings against sleuthkit's view of the intact disk
and against our own listing of it; and the last short block of a drive, which is scanned too."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                                                    "..")), "tests", "support"))
import testkit  # noqa: E402

# The file systems whose search hooks run, and the search option of each volume's kind.
SEARCH = "fat,exfat,ext"
OPTIONS = {"FAT32": "fat", "exFAT": "exfat", "Ext4": "ext"}
# What the file systems give as their own sizes (fsstat, dump.exfat, dumpe2fs) and sleuthkit's names.
SIZES = {"FAT32": 327663, "exFAT": 131072, "Ext4": 327680}
FLS_TYPES = {"FAT32": "fat32", "exFAT": "exfat", "Ext4": "ext4"}
# fls applies the NT case bits to short names the reader spells as stored; FAT names compare
# case-insensitively anyway. fls gives folders the size of their clusters.
FLS_RULES = ["--ignore-folder-sizes", "--ignore-case", "*"]


def sub_drives(listing):
    """(index, file system, first sector, sectors, sectors per cluster, data sector) of each
    '# sub-drive' line."""
    result = []
    for line in listing.decode("utf-8").splitlines():
        if line.startswith("# sub-drive "):
            fields = line.split()
            result.append((int(fields[2]), fields[3], int(fields[4]), int(fields[5]), int(fields[6]),
                           int(fields[7])))
    return result


def only_partition(listing, index, new_index):
    """The lines of partition INDEX, renumbered NEW_INDEX, with the listing's header."""
    lines = [b"# fs-listing 1"]
    for line in listing.split(b"\n"):
        if line and not line.startswith(b"#") and line.split(b"\t", 1)[0] == str(index).encode():
            lines.append(str(new_index).encode() + b"\t" + line.split(b"\t", 1)[1])
    return b"\n".join(lines) + b"\n"


def same_deleted(listing):
    """The listing with every entry's deleted flag cleared."""
    lines = []
    for line in listing.split(b"\n"):
        if line and not line.startswith(b"#"):
            fields = line.split(b"\t")
            fields[2] = b"-"
            line = b"\t".join(fields)
        lines.append(line)
    return b"\n".join(lines)


def split_folder(listing, folders):
    """(the listing without the entries inside FOLDERS, the names of the files inside them)."""
    lines, names = [], []
    for line in listing.split(b"\n"):
        path = line.split(b"\t")[-1] if line and not line.startswith(b"#") else b""
        inside = [folder for folder in folders if path.startswith(folder + b"/")]
        if not inside:
            lines.append(line)
        elif line.split(b"\t")[1] != b"d":
            names.append(path.rsplit(b"/", 1)[1])
    return b"\n".join(lines), names


class PartitionSearchTest(unittest.TestCase):
    def partitions(self, disk):
        testkit.need_tool(self, "sfdisk")
        table = json.loads(subprocess.run(["sfdisk", "--json", disk], stdout=subprocess.PIPE, check=True).stdout)
        return [part["start"] for part in table["partitiontable"]["partitions"]]

    def test_a_wiped_disk_gives_one_sub_drive_per_partition_listing_like_fls(self):
        disk = testkit.fixture_image(self, "partrec-disk")
        wiped = testkit.fixture_image(self, "partrec-wiped")
        starts = self.partitions(disk)
        ours = testkit.fs_listing(self, wiped, "--full-search", SEARCH)
        found = sub_drives(ours)
        kinds = {"FAT32": starts[0], "exFAT": starts[1], "Ext4": starts[2]}
        kinds = {fs: start for fs, start in kinds.items() if OPTIONS[fs] in SEARCH.split(",")}
        self.assertEqual([(fs, first) for _, fs, first, _, _, _ in found], sorted(kinds.items(), key=lambda k: k[1]),
                         "one sub-drive per partition, at its start (none at start+6, start+12 or an ext backup)")
        for index, fs, first, sectors, _, _ in found:
            with self.subTest(fs):
                self.assertEqual(sectors, SIZES[fs], "the file system's own size")
                theirs = testkit.fls_listing(self, disk, FLS_TYPES[fs], "--partition", str(index), "-o", str(first))
                testkit.assert_same_listing(self, only_partition(ours, index, index), theirs, *FLS_RULES)

    def test_a_zeroed_disk_is_placed_by_its_folders_and_its_trees_link(self):
        disk = testkit.fixture_image(self, "partrec-disk")
        zeroed = testkit.fixture_image(self, "partrec-zeroed")
        starts = self.partitions(disk)
        ours = testkit.fs_listing(self, zeroed, "--full-search", SEARCH)
        found = sub_drives(ours)
        # Without boot sectors the FAT and exFAT sub-drives start with the disk; their cluster grids
        # are found. The ext4 volume is placed by its group-1 superblock copy at its true start.
        self.assertEqual([(fs, spc, data) for _, fs, _, _, spc, data in found if fs != "Ext4"],
                         [("FAT32", 4, starts[0] + 1312), ("exFAT", 8, starts[1] + 4096)])
        self.assertEqual([(fs, first, sectors) for _, fs, first, sectors, _, _ in found if fs == "Ext4"],
                         [("Ext4", starts[2], SIZES["Ext4"])])
        for (index, fs, _, _, _, _), partition in zip(found, (1, 2, 3)):
            with self.subTest(fs):
                # fls cannot read a volume without its boot sector: the intact disk's own listing
                # stands in.
                intact = testkit.fs_listing(self, disk, "--partition", str(partition))
                mine = only_partition(ours, index, partition)
                if fs == "exFAT":
                    # Without its allocation bitmap, what the scanned folders of an exFAT volume
                    # hold counts as deleted (the root's entries do not).
                    deleted = [line.split(b"\t")[2] for line in mine.split(b"\n")[1:] if line and b"/" in line]
                    self.assertEqual(set(deleted), {b"x"})
                    mine, intact = same_deleted(mine), same_deleted(intact)
                if fs != "Ext4":
                    # Without its allocation table a FAT or exFAT volume's folders are read as far
                    # as their clusters run on; the folder of many entries was written in two
                    # pieces, and of its later piece only what begins with a whole entry is found,
                    # under Lost and Found. Those names are the folder's own (one cut where its
                    # cluster ends), none twice; everything else links as on the intact disk.
                    intact, theirs = split_folder(intact, [b"Many entries"])
                    mine, found_names = split_folder(mine, [b"Many entries", b"Lost and Found"])
                    mine = b"\n".join(line for line in mine.split(b"\n")
                                      if not line.endswith(b"\tLost and Found") and b"\tLost and Found/" not in line)
                    self.assertGreaterEqual(len(found_names), 15, "at least the folder's first cluster")
                    self.assertEqual(len(found_names), len(set(found_names)), "each entry once")
                    for name in found_names:
                        self.assertTrue(any(real.startswith(name) for real in theirs), name)
                testkit.assert_same_listing(self, mine, intact, "--ignore-folder-sizes")

    def test_an_ext_backup_superblock_makes_no_second_volume(self):
        disk = testkit.fixture_image(self, "partrec-disk")
        wiped = testkit.fixture_image(self, "partrec-wiped")
        start = self.partitions(disk)[2]
        # The volume's main superblock and its copy in group 1 (block 32,768) are both met.
        found = sub_drives(testkit.fs_listing(self, wiped, "--full-search", "ext"))
        self.assertEqual([(fs, first, sectors) for _, fs, first, sectors, _, _ in found],
                         [("Ext4", start, SIZES["Ext4"])])

    def test_the_last_short_block_of_a_drive_is_scanned(self):
        tail = testkit.fixture_image(self, "partrec-tail")
        ours = testkit.fs_listing(self, tail, "--full-search", "fat")
        # Its short name, as the reader spells it.
        self.assertIn(b"\tlast/z.txt\n", ours.lower())


if __name__ == "__main__":
    unittest.main()
