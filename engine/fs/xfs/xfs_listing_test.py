"""The XFS reader's listings against what went into the images and against the independent
readers of XFS (sleuthkit has none): xfs_db (names, inode numbers, types; sizes and times from
each inode, under TZ=UTC) and fsxfsinfo -H (the paths), for the v5 and v4 protofile images, the
image with a directory loop and the image changed on a loop mount."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

sys.path.insert(0, testkit.TOOLS_DIR)
import fslisting  # noqa: E402

XFS_DB_LISTING = os.path.join(testkit.FIXTURES_SOURCE_DIR, "xfs", "xfs-db-listing")
ZONES = ("UTC", "Europe/Berlin")
# The reader keeps times to the millisecond, rounded (a time 0.9996 s past a second becomes the
# next second); xfs_db prints whole seconds, cut.
XFS_DB_RULES = ("--ignore-folder-sizes", "--mtime-tolerance", "1")
# Symbolic links are listed with their targets as their data (readlink of the source tree);
# xfs-db-listing leaves them out.
LINKS = ("link", "sub/longlink", "longlink")


def entry_lines(listing):
    return [line for line in listing.decode("utf-8", "surrogateescape").split("\n")
            if line and not line.startswith("#")]


def without_links(listing):
    return as_listing([line for line in entry_lines(listing) if line.split("\t")[7] not in LINKS])


def as_listing(lines):
    return ("\n".join([fslisting.HEADER] + fslisting.sorted_lines(lines)) + "\n").encode("utf-8", "surrogateescape")


class XfsListingTest(unittest.TestCase):
    def xfs_db_listing(self, image):
        testkit.need_tool(self, "xfs_db")
        result = subprocess.run([sys.executable, XFS_DB_LISTING, "--ids", image], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=600)
        if result.returncode != 0:
            self.fail("xfs-db-listing %s: %s" % (image, result.stderr.decode("utf-8", "replace")))
        return result.stdout

    def fsxfsinfo_paths(self, image):
        testkit.need_tool(self, "fsxfsinfo")
        result = subprocess.run(["fsxfsinfo", "-H", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split(b"\n")
        start = lines.index(b"File system hierarchy:") + 1
        return {line[1:] for line in lines[start:] if line.startswith(b"/") and line != b"/"}

    def check_protofile_image(self, name):
        image = testkit.fixture_image(self, name)
        theirs = self.xfs_db_listing(image)
        for zone in ZONES:
            # The reader gives UTC: the zone changes nothing.
            listed = testkit.fs_listing(self, image, "--get-files", "--ids", zone=zone)
            testkit.assert_same_listing(self, without_links(listed), theirs, *XFS_DB_RULES)
            analysed = testkit.fs_listing(self, image, "--data", "--ids", zone=zone)
            testkit.assert_same_listing(self, without_links(analysed), theirs, *XFS_DB_RULES)
        # What went in: names, sizes and the bytes. mkfs stamps "now" from the pinned clock, which
        # runs on while it writes: a second or two later than the source tree's time.
        with open(image + ".manifest", "rb") as handle:
            manifest = handle.read()
        testkit.assert_same_listing(self, analysed, manifest, "--ignore-folder-sizes", "--mtime-tolerance", "3")
        # fsxfsinfo's hierarchy, the links in it.
        ours = {fslisting.unescape_name(line.split("\t")[7]) for line in entry_lines(analysed)}
        self.assertEqual(ours, self.fsxfsinfo_paths(image))

    def test_v5_image(self):
        self.check_protofile_image("xfs-v5")

    def test_v4_image(self):
        self.check_protofile_image("xfs-v4")

    def test_directory_loop(self):
        image = testkit.fixture_image(self, "xfs-cycle")
        theirs = self.xfs_db_listing(image)
        for option in ("--get-files", "--data"):
            ours = testkit.fs_listing(self, image, option, "--ids")
            testkit.assert_same_listing(self, ours, theirs, *XFS_DB_RULES)

    def test_loop_mounted_image(self):
        image = testkit.fixture_image(self, "xfs-mount")
        ours = testkit.fs_listing(self, image, "--data", "--ids")
        lines = entry_lines(ours)
        deleted = [line for line in lines if line.split("\t")[2] == "x"]
        self.assertEqual([line.split("\t")[7] for line in deleted], ["d50/file_number_7.dat"])
        with open(image + ".facts", encoding="utf-8") as handle:
            facts = dict(line.split() for line in handle if line.strip())
        self.assertEqual(int(deleted[0].split("\t")[6]), int(facts["deleted-inode"]) & 0xFFFFFFFF)
        live = as_listing([line for line in lines if line not in deleted])
        testkit.assert_same_listing(self, without_links(live), self.xfs_db_listing(image), *XFS_DB_RULES)
        # The data as the kernel gave it through the mount (the removed file's inode is freed:
        # its size is not compared).
        with open(image + ".manifest", "rb") as handle:
            manifest = [line for line in entry_lines(handle.read()) if line.split("\t")[2] != "x"]
        testkit.assert_same_listing(self, live, as_listing(manifest), *XFS_DB_RULES)


if __name__ == "__main__":
    testkit.main()
