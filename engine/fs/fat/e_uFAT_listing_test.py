"""The FAT reader through the reader test kit: fs-listing (the analysis and the listing operation)
against sleuthkit's view and the source trees of the fixture images (tests/fixtures/fat/make-fat.sh),
made, listed and read by fls in one time zone."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..",
                                                                                    "..", "..")), "tests", "support"))
import testkit  # noqa: E402

# fls applies the case bits of Windows NT to 8.3 entries without long names, where the reader keeps
# the stored case of the base name and lower-cases the extension; a deleted short name's lost first
# character is "?" here and "_" there; fls gives folders the size of their clusters.
SHORT_NAMES = ["*lower.txt", "*empty.dat", "*EADME.TXT", "*IMG0001.JPG", "*eep", "*eep/*", "*otes.txt"]
FLS_RULES = ["--ignore-folder-sizes", "--deleted-first-char", "?=_"]
for pattern in SHORT_NAMES:
    FLS_RULES += ["--ignore-case", pattern]
# Against the source tree: every deleted first character, and FAT's 2-second mtimes.
MANIFEST_RULES = ["--ignore-folder-sizes", "--deleted-first-char", "*=_", "--mtime-tolerance", "1"]
for pattern in SHORT_NAMES:
    MANIFEST_RULES += ["--ignore-case", pattern]

TREES = [
    ("fat12-tree", "fat12", "UTC"),
    ("fat16-tree", "fat16", "UTC"),
    ("fat32-tree", "fat32", "UTC"),
    ("fat12-tree-berlin", "fat12", "Europe/Berlin"),
    ("fat16-tree-berlin", "fat16", "Europe/Berlin"),
    ("fat32-tree-berlin", "fat32", "Europe/Berlin"),
]


class FatListingTest(unittest.TestCase):
    def test_analysis_and_listing_equal_fls_in_both_zones(self):
        for name, fs_type, zone in TREES:
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                theirs = testkit.fls_listing(self, image, fs_type, zone=zone)
                for options in ([], ["--get-files"]):
                    ours = testkit.fs_listing(self, image, *options, zone=zone)
                    testkit.assert_same_listing(self, ours, theirs, *FLS_RULES)

    def test_contents_equal_the_source_trees(self):
        for name, _, zone in TREES:
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                with open(image + ".manifest", "rb") as handle:
                    manifest = handle.read()
                ours = testkit.fs_listing(self, image, "--data", zone=zone)
                testkit.assert_same_listing(self, ours, manifest, *MANIFEST_RULES)

    def test_the_partition_of_a_disk_lists_like_fls_with_its_offset(self):
        image = testkit.fixture_image(self, "fat32-disk")
        theirs = testkit.fls_listing(self, image, "fat32", "--partition", "1", "-o", "2048")
        ours = testkit.fs_listing(self, image, "--partition", "1")
        testkit.assert_same_listing(self, ours, theirs, *FLS_RULES)
        with open(image + ".manifest", "rb") as handle:
            manifest = handle.read()
        testkit.assert_same_listing(self, testkit.fs_listing(self, image, "--partition", "1", "--data"), manifest,
                                    *MANIFEST_RULES)


if __name__ == "__main__":
    testkit.main()
