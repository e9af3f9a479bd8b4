"""The partition search for NTFS volumes (tests/fixtures/ntfs/make-ntfs-search-disk.sh): a 256 MiB
disk of old data whose table was wiped, with two ntfs-3g volumes (a folder and five files removed
in the second), as made and with the second volume's two boot sectors zeroed; the sub-drives the
search makes and their listings against sleuthkit's view of the volumes (fls2listing on the disk
as made) and against the tree that went in."""

import os
import subprocess
import sys
import unittest

Here = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(Here, "..", "..", "..", "tests", "support"))
sys.path.insert(0, Here)
import testkit  # noqa: E402
import ntfs_listing_test as listing  # noqa: E402


def layout(image):
    with open(image + ".layout") as handle:
        return [int(field) for field in handle.read().split()]


def sub_drives(ours):
    result = []
    for line in ours.decode("utf-8").splitlines():
        if line.startswith("# sub-drive "):
            fields = line.split()
            result.append((fields[3], int(fields[4]), int(fields[5])))
    return result


def renumbered(ours, numbers):
    """The lines of the sub-drives in NUMBERS (ours -> new partition index), the others left out."""
    header, lines = listing.parse(ours)
    kept = []
    for fields in lines:
        if fields[0] in numbers:
            fields[0] = numbers[fields[0]]
            kept.append(fields)
    return listing.join(header, kept)


def keys(ours, partition):
    """(folder, deleted, id, path) of every entry of PARTITION but the system-data folder itself."""
    return sorted((fields[1], fields[2], fields[6], fields[7]) for fields in listing.parse(ours)[1]
                  if fields[0] == partition and fields[7] != listing.SYSTEM_FOLDER)


class NtfsSearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cache = {}

    def once(self, key, make):
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def image(self):
        return testkit.fixture_image(self, "ntfs-search")

    def ours(self, name):
        image = self.image()
        return self.once(("ours", name), lambda: testkit.fs_listing(
            self, image + name, "--full-search", "ntfs", "--ids", "--data"))

    def theirs(self, partition, number):
        """sleuthkit's listing of volume PARTITION (1 or 2) of the disk as made, as NUMBER."""
        image = self.image()
        start = layout(image)[0 if partition == 1 else 2]

        def make():
            stream_only = set()
            fls = testkit.fls_listing(self, image, "ntfs", "--ids", "-o", str(start), "--partition", number)
            return listing.fls_as_ours(fls, stream_only), stream_only
        return self.once(("theirs", partition, number), make)

    def assert_as_sleuthkit(self, ours, partition, number):
        theirs, stream_only = self.theirs(partition, number)
        mine = renumbered(ours, {number: number})
        # No data in sleuthkit's listing: ours is compared without it.
        header, lines = listing.parse(listing.ours_as_compared(mine, stream_only))
        for fields in lines:
            fields[5] = "-"
        testkit.assert_same_listing(self, listing.join(header, lines), theirs, "--ignore-folder-sizes")

    def manifest(self):
        with open(self.image() + ".manifest", "rb") as handle:
            return handle.read()

    def assert_as_the_tree(self, ours, numbers, drop=()):
        """The files of the sub-drives in NUMBERS (ours -> the manifest's partition) with their
        bytes against the tree that went in, the removed ones deleted."""
        mine = renumbered(ours, numbers)
        header, lines = listing.parse(self.manifest())
        manifest = listing.join(header, [fields for fields in lines if fields[0] in numbers.values()])
        testkit.assert_same_listing(self, mine, manifest, "--drop-pseudo", listing.SYSTEM_FOLDER,
                                    "--ignore-folder-sizes")

    def test_the_disk_as_made_gives_two_analysed_volumes_as_sleuthkit_lists_them(self):
        p1, p1_sectors, p2, p2_sectors = layout(self.image())
        ours = self.ours("")
        # mkntfs leaves the partition's last sector for the backup boot sector.
        self.assertEqual(sub_drives(ours), [("NTFS", p1, p1_sectors - 1), ("NTFS", p2, p2_sectors - 1)])
        self.assert_as_sleuthkit(ours, 1, "1")
        self.assert_as_sleuthkit(ours, 2, "2")
        self.assert_as_the_tree(ours, {"1": "1", "2": "2"})

    def test_a_volume_without_boot_sectors_keeps_its_paths_flags_and_record_numbers(self):
        image = self.image()
        p1, p1_sectors, p2, _ = layout(image)
        testkit.need_tool(self, "fls")
        result = subprocess.run(["fls", "-o", str(p2), image + ".zeroed"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.assertNotEqual(result.returncode, 0, "sleuthkit reads no volume without its boot sectors")
        ours = self.ours(".zeroed")
        drives = sub_drives(ours)
        # The first volume at its start only (not at its backup boot sector); the second, found
        # by its records alone, placed at its volume's start by its MFT and the mirror's copy of
        # record 0 (its end is the disk's: no boot sector tells its size).
        self.assertEqual(len(drives), 2, drives)
        self.assertEqual(drives[0], ("NTFS", p1, p1_sectors - 1))
        self.assertEqual(drives[1][:2], ("NTFS", p2))
        self.assert_as_sleuthkit(ours, 1, "1")
        # Both volumes' bytes, the second's removed files too, read through the records found.
        self.assert_as_the_tree(ours, {"1": "1", "2": "2"})
        theirs, _ = self.theirs(2, "2")
        found = keys(ours, "2")
        self.assertEqual(found, keys(theirs, "2"))
        self.assertEqual(len(found), len(set(path for _, _, _, path in found)), "a file listed twice")
        self.assertEqual(sum(1 for _, deleted, _, _ in found if deleted == "x"), 31)


if __name__ == "__main__":
    testkit.main()
