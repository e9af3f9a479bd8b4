"""The ext reader's listings (fs-listing after the analysis, and through the reader's plain
listing with --get-files) against sleuthkit (fls through fls2listing, icat for the data) and
against the trees that went into mke2fs -d, under UTC and Europe/Berlin; and the removed entries,
the free-block scan, the journal pass and a directory loop on the images made for them."""

import hashlib
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

ZONES = ("UTC", "Europe/Berlin")
# The images of the reader's earlier tests (block sizes, inode sizes, features) and this one's.
IMAGES = ("ext2-1k", "ext3-1k", "ext4-4k", "ext4-1k", "ext4-noflex", "ext4-inline", "ext4-frag", "ext4-8groups",
          "ext4-deleted", "ext4-loop", "ext4-htree")
KIND = {"ext2-1k": "ext2", "ext3-1k": "ext3", "ext4-htree": "ext3"}
# A symbolic link is listed with its target as its data; fls names it "NAME -> TARGET" and icat
# does not give a fast link's target, so against fls its data is not compared.
SYMLINK = "link"


def parse(listing):
    lines = listing.decode("utf-8", "surrogateescape").split("\n")
    return lines[0], [line.split("\t") for line in lines[1:] if line and not line.startswith("#")]


def join(header, body):
    body = sorted(body, key=lambda fields: (int(fields[0]), fields[7].encode("utf-8", "surrogateescape"),
                                            "\t".join(fields).encode("utf-8", "surrogateescape")))
    return ("\n".join([header] + ["\t".join(fields) for fields in body]) + "\n").encode("utf-8", "surrogateescape")


def transform(listing, keep=lambda fields: True, link_data=False):
    """The listing with the symbolic link's data field blanked (unless LINK_DATA), and only the
    lines KEEP takes."""
    header, body = parse(listing)
    result = []
    for fields in body:
        if not keep(fields):
            continue
        if fields[7].split(" -> ")[0] == SYMLINK:
            fields[7] = SYMLINK
            if not link_data:
                fields[5] = "-"
        # An entry without an inode (the removed first entry of a block) has no data: fs-listing
        # hashes the empty read, icat fails on inode 0.
        if fields[6] == "0":
            fields[5] = "-"
        result.append(fields)
    return join(header, result)


def not_index(fields):
    """fls takes a name out of a hashed directory's index data (the "big/^" of ext4-htree) for a
    removed entry; the reader finds no valid entry there."""
    return not (fields[2] == "x" and fields[7] == "big/^")


class ExtListingTest(unittest.TestCase):
    def listings(self, name, zone, *options):
        image = testkit.fixture_image(self, name)
        ours = testkit.fs_listing(self, image, "--ids", *options, zone=zone)
        theirs = testkit.fls_listing(self, image, KIND.get(name, "ext4"), "--ids", *options, zone=zone)
        return image, ours, theirs

    def test_analysis_and_listing_equal_fls(self):
        for name in IMAGES:
            for zone in ZONES:
                for mode in ((), ("--get-files",)):
                    with self.subTest(image=name, zone=zone, mode=mode):
                        # File data on the smaller images only (icat runs once per file).
                        data = ("--data",) if name in ("ext4-4k", "ext4-deleted", "ext4-inline") else ()
                        image = testkit.fixture_image(self, name)
                        ours = testkit.fs_listing(self, image, "--ids", *(mode + data), zone=zone)
                        theirs = testkit.fls_listing(self, image, KIND.get(name, "ext4"), "--ids", *data, zone=zone)
                        testkit.assert_same_listing(self, transform(ours), transform(theirs, not_index))

    def test_listings_equal_the_source_trees(self):
        for name in ("ext2-1k", "ext4-4k", "ext4-inline", "ext4-htree"):
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                ours = testkit.fs_listing(self, image, "--data", zone="UTC")
                with open(image + ".manifest", "rb") as handle:
                    source = handle.read()
                # The source trees hold no lost+found; the link's data is its target.
                keep = lambda fields: fields[7] != "lost+found"  # noqa: E731
                testkit.assert_same_listing(self, transform(ours, keep, True), transform(source, link_data=True),
                                            "--ignore-folder-sizes")

    def test_removed_entries(self):
        image = testkit.fixture_image(self, "ext4-deleted")
        _, body = parse(testkit.fs_listing(self, image, "--data", "--ids"))
        by_path = {fields[7]: fields for fields in body}
        with open(image + ".first-entry") as handle:
            first = "zmany/" + handle.read().strip()
        bbin = by_path["sub/b.bin"]
        self.assertEqual(bbin[2], "x")
        self.assertEqual(bbin[6], "16")
        self.assertEqual(bbin[3], "5000")
        icat = subprocess.run(["icat", image, "16"], stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(bbin[5], hashlib.sha256(icat).hexdigest())
        with open(image + ".manifest", encoding="utf-8") as handle:
            source = {line.split("\t")[7].rstrip("\n"): line.split("\t") for line in handle if not line.startswith("#")}
        self.assertEqual(bbin[5], source["sub/b.bin"][5])
        # The first entry of a block: a live record of inode 0, removed, no data.
        self.assertEqual(by_path[first][1:4] + [by_path[first][6]], ["-", "x", "0", "0"])
        # The removed names are those debugfs ls -d and fls -d show.
        ours = sorted(fields[7] for fields in body if fields[2] == "x")
        fls = subprocess.run(["fls", "-r", "-d", "-p", image], stdout=subprocess.PIPE, check=True).stdout.decode()
        theirs = sorted(line.split(":\t", 1)[1] for line in fls.splitlines()
                        if ":\t" in line and "$OrphanFiles" not in line)
        self.assertEqual(ours, theirs)
        listed = []
        for folder in ("/", "/sub", "/zmany"):
            out = subprocess.run(["debugfs", "-R", "ls -d " + folder, image], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, check=True).stdout.decode()
            # A removed entry is shown as <INODE>, a live record of inode 0 as 0.
            for mark, inode, name in re.findall(r"(<?)(\d+)>?\s+\(\d+\)\s+(\S+)", out):
                if mark or inode == "0":
                    listed.append((folder.strip("/") + "/" + name).lstrip("/"))
        self.assertEqual(ours, sorted(listed))

    def test_free_block_scan_finds_the_folder_of_a_cleared_inode(self):
        image = testkit.fixture_image(self, "ext4-scan")
        for zone in ZONES:
            with self.subTest(zone=zone):
                ours = testkit.fs_listing(self, image, "--data", "--ids", zone=zone)
                _, body = parse(ours)
                found = [fields for fields in body if fields[7] == "sub/deep/c.bin"]
                self.assertEqual(len(found), 1, ours.decode())
                with open(image + ".manifest", encoding="utf-8") as handle:
                    source = {line.split("\t")[7].rstrip("\n"): line.split("\t")
                              for line in handle if not line.startswith("#")}
                self.assertEqual(found[0][1:4] + [found[0][5], found[0][6]],
                                 ["-", "x", "300000", source["sub/deep/c.bin"][5], "18"])
                # Beside what the scan found, the listing is sleuthkit's (fls -d shows only the
                # folder).
                theirs = testkit.fls_listing(self, image, "ext4", "--ids", zone=zone)
                rest = transform(ours, lambda fields: fields[7] != "sub/deep/c.bin")
                testkit.assert_same_listing(self, rest, transform(theirs), "--ignore-folder-sizes")
                fls = subprocess.run(["fls", "-r", "-d", "-p", image], stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(fls.decode().strip().splitlines(), ["d/- * 17(realloc):\tsub/deep"])

    def test_a_directory_loop_is_listed_once_and_both_walks_end(self):
        image = testkit.fixture_image(self, "ext4-loop")
        for mode in ((), ("--get-files",)):
            with self.subTest(mode=mode):
                _, body = parse(testkit.fs_listing(self, image, "--ids", *mode))
                paths = [fields[7] for fields in body]
                self.assertEqual(paths.count("sub/deep/back"), 1)
                self.assertFalse([path for path in paths if path.startswith("sub/deep/back/")])

    def test_journal_copy_gives_the_removed_file_its_bytes(self):
        image = testkit.fixture_image(self, "ext4-journal")
        _, body = parse(testkit.fs_listing(self, image, "--data", "--ids"))
        gone = [fields for fields in body if fields[7] == "gone.bin"]
        self.assertEqual(len(gone), 1)
        with open(image + ".gone", "rb") as handle:
            expected = hashlib.sha256(handle.read()).hexdigest()
        self.assertEqual(gone[0][2:4] + [gone[0][5]], ["x", "20000", expected])


if __name__ == "__main__":
    testkit.main()
