"""fs-listing over the member sets of tests/fixtures/raid/make-vendor-sets-a.sh (older Adaptec, HP
Smart Array, Promise and 3Ware metadata around the RAID source disk) and make-vendor-sets-b.sh
(Areca, Dawicontrol, Apple software RAID and GEOM Vinum), given in a shuffled order: each set is
detected as one healthy array whose two volumes list what sleuthkit lists on the source disk's
partitions, data included."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                                                    "..")), "tests", "support"))
import testkit  # noqa: E402

# Each set: its fixture image, its member files, and the name its metadata gives the array (HP's
# and Dawicontrol's name none: the drive list's caption of an array).
SETS = [("raid-vendors-a", "adaptec", 3, "adaptec r0"), ("raid-vendors-a", "hp", 4, "RAID Disk 0"),
        ("raid-vendors-a", "promise", 2, "promise r0"), ("raid-vendors-a", "3ware", 4, "3ware r10"),
        ("raid-vendors-b", "areca", 4, "areca r6"), ("raid-vendors-b", "dawicontrol", 3, "RAID Disk 0"),
        ("raid-vendors-b", "apple", 2, "apple r10"), ("raid-vendors-b", "vinum", 3, "vinum0")]
# The FAT32 partition's 8.3 names: fls applies the case bits, the reader keeps the stored case
# of the base name; a deleted name's lost first character is "?" here and "_" there; fls gives
# folders the size of their clusters.
FAT_RULES = ["--ignore-folder-sizes", "--deleted-first-char", "?=_"]
for pattern in ("*.bin", "sub", "sub/*", "*one.txt"):
    FAT_RULES += ["--ignore-case", pattern]


def comments(listing):
    return [line.split("\t")[1:] for line in listing.decode("utf-8").split("\n") if line.startswith("# volume\t")]


class VendorSetsListingTest(unittest.TestCase):
    theirs = None

    def source_listing(self, image):
        """sleuthkit's listing of the source disk's ext4 (1) and FAT32 (2) partitions, made once."""
        if VendorSetsListingTest.theirs is None:
            ext = testkit.fls_listing(self, image, "ext4", "--data", "--partition", "1", "-o", "2048")
            fat = testkit.fls_listing(self, image, "fat32", "--data", "--partition", "2", "-o", "51200")
            VendorSetsListingTest.theirs = ext + b"".join(line + b"\n" for line in fat.split(b"\n")[1:] if line)
        return VendorSetsListingTest.theirs

    def test_every_set_lists_the_source_disk(self):
        shuffle = random.Random(85)
        for fixture, name, members, caption in SETS:
            with self.subTest(name):
                image = testkit.fixture_image(self, fixture)
                files = ["%s.%s.%d" % (image, name, index) for index in range(members)]
                shuffle.shuffle(files)
                ours = testkit.fs_listing(self, *files, "--data")
                volumes = comments(ours)
                self.assertEqual([(v[0], v[2], v[3]) for v in volumes],
                                 [("1", str(24 << 20), "healthy"), ("2", "40861696", "healthy")], ours[:400])
                self.assertEqual([v[1] for v in volumes], [caption + ", Volume 0", caption + ", Volume 1 (DATA)"])
                testkit.assert_same_listing(self, ours, self.source_listing(testkit.fixture_image(self, "raid-source")),
                                            *FAT_RULES)


if __name__ == "__main__":
    testkit.main()
