"""The HFS+ reader's listings (fs-listing --data --ids) against sleuthkit (fls through fls2listing,
icat for the data) and against the trees that went into xorriso's volumes, under UTC and
Europe/Berlin: the known tree with 2 KiB and 512-byte blocks, a file in eleven extents, records
without BSD modes, a dropped leaf record with and without a journal copy, and a volume whose main
header was zeroed."""

import os
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

ZONES = ("UTC", "Europe/Berlin")
# fls lists the special files at the root; the reader lists only the catalog's folders and files.
SPECIAL_FILES = ("$ExtentsFile", "$CatalogFile", "$BadBlockFile", "$AllocationFile")
# Symbolic links are file records with a link mode whose data fork holds the target: the reader
# lists them with the target as their data, as the source tree's readlink gives it (fls names
# them "NAME -> TARGET").


def transform(listing, drop=(), nfd=False, keep=lambda fields: True):
    """The listing with the root entries named in DROP left out, paths in NFD when asked (the
    source trees spell names composed, HFS+ keeps them decomposed), and only lines KEEP takes."""
    lines = listing.decode("utf-8", "surrogateescape").split("\n")
    header, body = lines[0], []
    for line in lines[1:]:
        if not line:
            continue
        if line.startswith("#"):
            continue
        fields = line.split("\t")
        # fls names a symbolic link "NAME -> TARGET".
        fields[7] = fields[7].split(" -> ")[0]
        if fields[7] in drop or not keep(fields):
            continue
        if nfd:
            fields[7] = unicodedata.normalize("NFD", fields[7])
        body.append(fields)
    body.sort(key=lambda fields: (int(fields[0]), fields[7].encode("utf-8", "surrogateescape"),
                                  "\t".join(fields).encode("utf-8", "surrogateescape")))
    text = "\n".join([header] + ["\t".join(fields) for fields in body]) + "\n"
    return text.encode("utf-8", "surrogateescape")


def manifest(image, **options):
    with open(image + ".manifest", "rb") as handle:
        return transform(handle.read(), nfd=True, **options)


class HFSListingTest(unittest.TestCase):
    def compare_with_fls_and_source(self, name, fls_data=True):
        image = testkit.fixture_image(self, name)
        for zone in ZONES:
            with self.subTest(zone=zone):
                ours = testkit.fs_listing(self, image, "--data", "--ids", zone=zone)
                options = ["--ids"] + (["--data"] if fls_data else [])
                theirs = testkit.fls_listing(self, image, "hfs", *options, zone=zone)
                testkit.assert_same_listing(self, ours, transform(theirs, drop=SPECIAL_FILES))
                testkit.assert_same_listing(self, ours, manifest(image))
        return ours

    def test_tree_with_2k_blocks(self):
        self.compare_with_fls_and_source("hfs")

    def test_tree_with_512_byte_blocks(self):
        self.compare_with_fls_and_source("hfs512")

    def test_file_in_eleven_extents(self):
        ours = self.compare_with_fls_and_source("hfs-frag")
        self.assertIn(b"\tbig.bin\n", ours)

    def test_records_without_bsd_modes_are_listed_with_their_subtree(self):
        ours = self.compare_with_fls_and_source("hfs-mode0")
        for path in (b"\tone\n", b"\tdocs\n", b"\tdocs/deep/deeper/n.txt\n"):
            self.assertIn(path, ours)

    def test_dropped_leaf_record_is_listed_once_deleted(self):
        for name in ("hfs-drop", "hfs-journal", "hfs-journal-wipe"):
            image = testkit.fixture_image(self, name)
            for zone in ZONES:
                with self.subTest(image=name, zone=zone):
                    ours = testkit.fs_listing(self, image, "--data", "--ids", zone=zone)
                    deleted = [line for line in ours.split(b"\n")[1:] if line.split(b"\t")[2:3] == [b"x"]]
                    self.assertEqual(len(deleted), 1, deleted)
                    self.assertTrue(deleted[0].endswith(b"\td/f0012.dat"), deleted)
                    # What went in, the dropped file flagged deleted, with its size and bytes.
                    testkit.assert_same_listing(self, ours, manifest(image))
                    # fls sees the live catalog only.
                    theirs = testkit.fls_listing(self, image, "hfs", "--ids", zone=zone)
                    live = transform(ours, keep=lambda fields: fields[2] != "x")
                    testkit.assert_same_listing(self, live, transform(theirs, drop=SPECIAL_FILES))

    def test_zeroed_main_header_lists_from_the_alternate_header(self):
        image = testkit.fixture_image(self, "hfs")
        folder = tempfile.mkdtemp(prefix="velmora-hfs-")
        try:
            copy = os.path.join(folder, "copy.img")
            shutil.copyfile(image, copy)
            with open(copy, "r+b") as handle:
                handle.seek(1024)
                handle.write(bytes(512))
            for zone in ZONES:
                with self.subTest(zone=zone):
                    self.assertEqual(testkit.fs_listing(self, copy, "--data", "--ids", zone=zone),
                                     testkit.fs_listing(self, image, "--data", "--ids", zone=zone))
            testkit.need_tool(self, "fls")
            result = subprocess.run(["fls", "-r", "-p", "-f", "hfs", copy], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.assertNotEqual(result.returncode, 0, "sleuthkit reads no alternate header")
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    testkit.main()
