"""The partition search for HFS+ volumes (tests/fixtures/hfs/make-hfs-search-disks.sh): a 64 MiB
disk whose partition table was wiped, holding one xorriso volume at sector 2048 intact, without
its two volume headers, with a journal and only its alternate header, and with a file left only in
the journal's copy of a catalog leaf; the sub-drives the search makes and their listings against
sleuthkit's view of the volume (fls2listing, icat for the data) and against the tree that went in."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

START = 2048
# fls lists the special files at the root; the reader lists only the catalog's folders and files.
SPECIAL_FILES = {"$ExtentsFile", "$CatalogFile", "$BadBlockFile", "$AllocationFile"}


def sub_drives(listing):
    """(file system, first sector, sectors) of each '# sub-drive' line."""
    result = []
    for line in listing.decode("utf-8").splitlines():
        if line.startswith("# sub-drive "):
            fields = line.split()
            result.append((fields[3], int(fields[4]), int(fields[5])))
    return result


def rows(listing, partition=None, deleted=None, drop=()):
    """The listing's entry lines, renumbered PARTITION, with the deleted flag set to DELETED when
    given and the root entries named in DROP left out; the header first."""
    lines = [b"# fs-listing 1"]
    for line in listing.split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        fields = line.split(b"\t")
        if fields[7].decode("utf-8", "surrogateescape") in drop:
            continue
        if partition is not None:
            fields[0] = str(partition).encode()
        if deleted is not None:
            fields[2] = deleted
        lines.append(b"\t".join(fields))
    return b"\n".join(lines) + b"\n"


def entries(listing):
    return [line for line in listing.split(b"\n") if line and not line.startswith(b"#")]


class HFSSearchTest(unittest.TestCase):
    def search(self, name, *options):
        image = testkit.fixture_image(self, name)
        listing = testkit.fs_listing(self, image, "--full-search", "hfs", *options)
        return image, listing

    def volume_listing(self, image, *options):
        """sleuthkit's listing of the volume the disk was made from, as partition 1."""
        return rows(testkit.fls_listing(self, image + ".volume", "hfs", "--partition", "1", *options),
                    drop=SPECIAL_FILES)

    def manifest(self, image):
        with open(image + ".manifest", "rb") as handle:
            return rows(handle.read(), partition=1)

    def test_an_intact_volume_is_one_sub_drive_listed_as_sleuthkit_lists_it(self):
        image, ours = self.search("hfs-search-intact", "--data", "--ids")
        self.assertEqual(sub_drives(ours), [("HFS+", START, 3312)])
        theirs = rows(testkit.fls_listing(self, image, "hfs", "--partition", "1", "-o", str(START), "--data",
                                          "--ids"), drop=SPECIAL_FILES)
        testkit.assert_same_listing(self, ours, theirs)
        # Neither the alternate header nor the live leaves add anything.
        self.assertFalse([line for line in entries(ours) if line.split(b"\t")[2] == b"x"])

    def test_a_volume_without_headers_gives_every_item_once_deleted(self):
        image, ours = self.search("hfs-search-noheaders")
        self.assertEqual(len(sub_drives(ours)), 1)
        testkit.need_tool(self, "fls")
        result = subprocess.run(["fls", "-f", "hfs", "-o", str(START), "-r", "-p", image], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.assertNotEqual(result.returncode, 0, "sleuthkit reads no volume without its headers")
        self.assertTrue(all(line.split(b"\t")[2] == b"x" for line in entries(ours)))
        # The paths, kinds and sizes of the intact volume, each once.
        testkit.assert_same_listing(self, rows(ours, deleted=b"-"), self.volume_listing(image))

    def test_a_volume_found_through_its_journal_lists_as_sleuthkit_lists_it(self):
        image, ours = self.search("hfs-search-journal", "--data", "--ids")
        # The journal info block at volume block 828 places the volume: 5360 - 828 x 4.
        self.assertEqual(sub_drives(ours), [("HFS+", START, 5368)])
        testkit.assert_same_listing(self, ours, self.volume_listing(image, "--data", "--ids"))

    def test_a_file_left_only_in_the_journal_is_listed_once_deleted_with_its_data(self):
        image, ours = self.search("hfs-search-journal-drop", "--data", "--ids")
        self.assertEqual(sub_drives(ours), [("HFS+", START, 5368)])
        deleted = [line for line in entries(ours) if line.split(b"\t")[2] == b"x"]
        self.assertEqual(len(deleted), 1, deleted)
        self.assertTrue(deleted[0].endswith(b"\tmany/d/f0009.dat"), deleted)
        # What went in, the dropped file deleted with its size and bytes; sleuthkit sees the rest.
        testkit.assert_same_listing(self, ours, self.manifest(image))
        live = rows(b"\n".join(line for line in ours.split(b"\n") if line.split(b"\t")[2:3] != [b"x"]))
        testkit.assert_same_listing(self, live, self.volume_listing(image, "--data", "--ids"))


if __name__ == "__main__":
    testkit.main()
