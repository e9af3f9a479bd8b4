"""The APFS reader's listings of the filled containers against sleuthkit's view of the volume
(fls and icat through the container, -P apfs) and against what went into the images: the small
tree, the tree with an older root version that held old-only.txt, and the tree with an orphaned
leaf that holds orphan.bin. Our listing puts each volume in a folder of its name under the drive;
the volume's private directory is listed there too, which sleuthkit leaves out."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

sys.path.insert(0, testkit.TOOLS_DIR)
import fslisting  # noqa: E402

VOLUME = "TESTVOL"
# The volume superblock of every container mkapfs makes lies at block 20002.
POOL = ("-P", "apfs", "-B", "20002")
ZONES = ("UTC", "Europe/Berlin")


def entry_lines(listing):
    return [line for line in listing.decode("utf-8", "surrogateescape").split("\n")
            if line and not line.startswith("#")]


def as_listing(lines):
    return ("\n".join([fslisting.HEADER] + fslisting.sorted_lines(lines)) + "\n").encode("utf-8", "surrogateescape")


def volume_entries(listing, keep_prefix=True):
    """The entries inside the volume's folder, without the folder itself and its private
    directory; with keep_prefix False the paths start at the volume's root."""
    lines = []
    for line in entry_lines(listing):
        fields = line.split("\t")
        if fields[7] in (VOLUME, VOLUME + "/private-dir"):
            continue
        if not fields[7].startswith(VOLUME + "/"):
            raise AssertionError("outside the volume's folder: %r" % line)
        if not keep_prefix:
            fields[7] = fields[7][len(VOLUME) + 1:]
        lines.append("\t".join(fields))
    return as_listing(lines)


def manifest(image, live_only=False):
    with open(image + ".manifest", "rb") as handle:
        lines = entry_lines(handle.read())
    return as_listing([line for line in lines if not (live_only and line.split("\t")[2] == "x")])


class ApfsListingTest(unittest.TestCase):
    def sleuthkit_listing(self, image):
        testkit.need_tool(self, "fls", "icat")
        result = testkit.run_tool("fls2listing", "--data", *POOL, "--prefix", VOLUME, image,
                                  env=dict(os.environ, TZ="UTC"), timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        return result.stdout

    def test_small_tree_equals_sleuthkit_and_the_manifest(self):
        image = testkit.fixture_image(self, "apfs-tree")
        theirs = self.sleuthkit_listing(image)
        for zone in ZONES:
            analysed = testkit.fs_listing(self, image, "--data", zone=zone)
            testkit.assert_same_listing(self, volume_entries(analysed), theirs)
            listed = testkit.fs_listing(self, image, "--get-files", zone=zone)
            testkit.assert_same_listing(self, volume_entries(listed), theirs)
        testkit.assert_same_listing(self, volume_entries(analysed, False), manifest(image))
        folder = [line.split("\t") for line in entry_lines(analysed) if line.split("\t")[7] == VOLUME]
        self.assertEqual(len(folder), 1)
        self.assertEqual(folder[0][1:3], ["d", "-"])

    def test_older_root_version_and_orphaned_leaf_give_deleted_files(self):
        for name, gone in (("apfs-versions", "old-only.txt"), ("apfs-orphan", "orphan.bin")):
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                analysed = testkit.fs_listing(self, image, "--data")
                # The live tree and the file that is gone, deleted, with its bytes.
                testkit.assert_same_listing(self, volume_entries(analysed, False), manifest(image))
                paths = [line.split("\t")[7] for line in entry_lines(analysed)]
                self.assertEqual(len(paths), len(set(paths)), "an entry listed twice")
                self.assertIn(VOLUME + "/" + gone, paths)
                # The listing shows the live tree only.
                listed = testkit.fs_listing(self, image, "--get-files")
                testkit.assert_same_listing(self, volume_entries(listed, False), manifest(image, live_only=True))


if __name__ == "__main__":
    testkit.main()
