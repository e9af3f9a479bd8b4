"""The ReiserFS reader's listings (fs-listing --data) of the volumes that the kernel wrote in a
libguestfs appliance (tests/fixtures/reiserfs/make-reiserfs.sh) against the tree that went in,
against guestfish's checksums and against debugreiserfs's view of the live tree: the bare 3.6
volume, the volume on a GPT disk, the partition search over the disk without its tables, without
its primary superblock, and at sector 63 of an MBR disk; and an empty 3.5 volume."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

ZONES = ("UTC", "Europe/Berlin")
# The kernel makes its private folder (extended attributes) at the first mount, stamped with the
# appliance's clock; the manifest's folders have size 0.
RULES = ("--ignore-folder-sizes", "--drop-pseudo", ".reiserfs_priv")
DEEP = 300


def rows(listing, partition=None):
    result = []
    for line in listing.split(b"\n")[1:]:
        if not line or line.startswith(b"#"):
            continue
        fields = line.split(b"\t")
        if partition is None or fields[0] == str(partition).encode():
            result.append(fields)
    return result


def build(fields_list, partition=None):
    lines = [b"# fs-listing 1"]
    for fields in fields_list:
        fields = list(fields)
        if partition is not None:
            fields[0] = str(partition).encode()
        lines.append(b"\t".join(fields))
    return b"\n".join(lines) + b"\n"


def live(fields_list):
    return [fields for fields in fields_list if fields[2] != b"x"]


def manifest(image):
    with open(image + ".manifest", "rb") as handle:
        return handle.read()


def sub_drives(listing):
    result = []
    for line in listing.decode("utf-8").splitlines():
        if line.startswith("# sub-drive "):
            fields = line.split()
            result.append((fields[3], int(fields[4]), int(fields[5])))
    return result


class ReiserFSListingTest(unittest.TestCase):
    def check_volume(self, ours, partition, source):
        """The live entries equal the source's, the removed ones are listed deleted under their
        folders, and no live path is listed twice."""
        found = rows(ours, partition)
        testkit.assert_same_listing(self, build(live(found), 0), build(live(rows(source)), 0), *RULES)
        live_paths = [fields[7] for fields in live(found)]
        self.assertEqual(len(live_paths), len(set(live_paths)))
        deleted = {fields[7]: fields for fields in found if fields[2] == b"x"}
        self.assertEqual(len([fields for fields in found if fields[2] == b"x"]), len(deleted))
        self.assertIn(b"photo.jpg", deleted)
        self.assertEqual(deleted[b"photo.jpg"][1], b"-")
        deep = [path for path in deleted if re.fullmatch(rb"sub/deep/f\d{3}\.dat", path)]
        self.assertEqual(len(deep), DEEP)
        self.assertTrue(set(deleted) <= {b"photo.jpg", b"sub/deep"} | set(deep), sorted(deleted))
        return found

    def test_bare_volume_equals_the_source_and_its_oracles(self):
        image = testkit.fixture_image(self, "reiserfs-36")
        source = manifest(image)
        with open(image + ".debug", "rb") as handle:
            debug = handle.read()
        # The removed files are not in the live tree, the kernel kept directory items in old
        # keys, and the live names are there.
        self.assertIsNone(re.search(rb"f\d{3}\.dat", debug))
        self.assertRegex(debug, rb"DIR \(3\).*format old")
        for name in (b"small.txt", b"big.bin", b"tail.bin", b"empty.bin"):
            self.assertIn(name, debug)
        for zone in ZONES:
            with self.subTest(zone=zone):
                ours = testkit.fs_listing(self, image, "--data", zone=zone)
                found = self.check_volume(ours, 0, source)
        sums = {}
        with open(image + ".sums", "rb") as handle:
            for line in handle.read().split(b"\n"):
                if line:
                    digest, path = line.split(b" ", 1)
                    sums[path] = digest
        self.assertEqual(len(sums), 3)
        ours = {fields[7]: fields[5] for fields in live(found)}
        for path, digest in sums.items():
            self.assertEqual(ours[path], digest, path)
        # The listing walks the live tree alone.
        listed = testkit.fs_listing(self, image, "--get-files", "--data")
        testkit.assert_same_listing(self, listed, build(live(rows(source))), *RULES)

    def test_volume_on_a_gpt_disk(self):
        image = testkit.fixture_image(self, "reiserfs-gpt")
        base = testkit.fixture_image(self, "reiserfs-36")
        self.check_volume(testkit.fs_listing(self, image, "--data"), 1, manifest(base))

    def test_search_finds_the_volume_by_its_superblock_or_a_journal_copy(self):
        base = testkit.fixture_image(self, "reiserfs-36")
        with open(base, "rb") as handle:
            volume = handle.read()
        # The primary superblock and copies of it in the journal (blocks 18 on), each logged in a
        # transaction that a descriptor block begins.
        copies = [block for block in range(0, len(volume) // 4096)
                  if volume[block * 4096 + 52:block * 4096 + 61] == b"ReIsEr2Fs"]
        descriptors = [block for block in range(0, len(volume) // 4096)
                       if volume[block * 4096 + 4084:block * 4096 + 4092] == b"ReIsErLB"]
        self.assertEqual(copies[0], 16)
        self.assertGreater(len(copies), 1)
        self.assertEqual(descriptors[0], 18)
        for block in copies[1:]:
            self.assertTrue(18 < block < 18 + 8193 and any(d < block for d in descriptors), block)
        for name, start in (("reiserfs-wiped", 2048), ("reiserfs-nosuper", 2048), ("reiserfs-mbr63", 63)):
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                ours = testkit.fs_listing(self, image, "--full-search", "reiserfs", "--data")
                drives = sub_drives(ours)
                self.assertEqual(drives, [("ReiserFS", start, 131072)], ours[:400])
                self.check_volume(ours, 1, manifest(base))

    def test_empty_35_volume_lists_nothing(self):
        image = testkit.fixture_image(self, "reiserfs-35")
        with open(image + ".debug", "rb") as handle:
            self.assertIn(b"format 3.5", handle.read())
        self.assertEqual(rows(testkit.fs_listing(self, image, "--data")), [])


if __name__ == "__main__":
    testkit.main()
