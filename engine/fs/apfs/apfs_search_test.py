"""The partition search over the APFS search disks (the orphan container at sector 2048 of a GPT
disk: intact, its container superblocks zeroed, its partition starting at the volume
superblock, its orphaned leaf moved before the first anchor) against sleuthkit's view of the
intact disk (fls and icat through the container, -o 2048 -P apfs) and against what went into
the container; and the partition-search disks of FAT32, exFAT and ext4, which hold no APFS."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

sys.path.insert(0, testkit.TOOLS_DIR)
import fslisting  # noqa: E402

VOLUME = "TESTVOL"
ORPHAN = VOLUME + "/orphan.bin"


def entry_lines(listing):
    return [line for line in listing.decode("utf-8", "surrogateescape").split("\n")
            if line and not line.startswith("#")]


def sub_drives(listing):
    return [line.split()[3:5] for line in listing.decode("utf-8", "surrogateescape").split("\n")
            if line.startswith("# sub-drive ")]


def as_listing(lines):
    return ("\n".join([fslisting.HEADER] + fslisting.sorted_lines(lines)) + "\n").encode("utf-8", "surrogateescape")


def volume_entries(listing, deleted=None):
    """The entries under the volume's folder (without the folder, its private directory and
    orphan.bin), numbered 0; with deleted set, every entry's deleted mark becomes it."""
    lines = []
    for line in entry_lines(listing):
        fields = line.split("\t")
        if fields[7] in (VOLUME, VOLUME + "/private-dir", ORPHAN):
            continue
        fields[0] = "0"
        if deleted is not None:
            fields[2] = deleted
        lines.append("\t".join(fields))
    return as_listing(lines)


class ApfsSearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.theirs = None

    def sleuthkit_listing(self):
        if ApfsSearchTest.theirs is None:
            testkit.need_tool(self, "fls", "icat")
            image = testkit.fixture_image(self, "apfs-search-disk")
            result = testkit.run_tool("fls2listing", "--data", "-o", "2048", "-P", "apfs", "-B", "20002",
                                      "--prefix", VOLUME, image, env=dict(os.environ, TZ="UTC"), timeout=600)
            self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
            ApfsSearchTest.theirs = result.stdout
        return ApfsSearchTest.theirs

    def orphan(self, image):
        with open(image + ".manifest", "rb") as handle:
            for line in entry_lines(handle.read()):
                fields = line.split("\t")
                if fields[7] == "orphan.bin":
                    return fields
        self.fail("orphan.bin is not in the manifest")

    def test_search_disks_equal_sleuthkit_on_the_intact_disk(self):
        for name, deleted in (("apfs-search-disk", None), ("apfs-search-zeroed", "x"),
                              ("apfs-search-broken", "x"), ("apfs-search-early", "x")):
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                ours = testkit.fs_listing(self, image, "--full-search", "apfs", "--data")
                self.assertEqual(sub_drives(ours), [["APFS", "2048"]])
                theirs = self.sleuthkit_listing()
                testkit.assert_same_listing(self, volume_entries(ours), volume_entries(theirs, deleted))
                paths = [line.split("\t")[7] for line in entry_lines(ours)]
                self.assertEqual(len(paths), len(set(paths)), "an entry listed twice")
                # The orphaned leaf's file, once, deleted, with the size and hash that went in.
                found = [line.split("\t") for line in entry_lines(ours) if line.split("\t")[7] == ORPHAN]
                self.assertEqual(len(found), 1)
                expected = self.orphan(image)
                self.assertEqual(found[0][2], "x")
                self.assertEqual(found[0][3], expected[3])
                self.assertEqual(found[0][5], expected[5])

    def test_disks_without_apfs_get_no_apfs_sub_drive(self):
        for name in ("partrec-wiped", "partrec-zeroed"):
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                ours = testkit.fs_listing(self, image, "--full-search", "fat,exfat,ext,apfs")
                systems = [system for system, _ in sub_drives(ours)]
                self.assertTrue(systems)
                self.assertNotIn("APFS", systems)


if __name__ == "__main__":
    testkit.main()
