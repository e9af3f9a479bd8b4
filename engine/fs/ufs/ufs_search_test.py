"""The partition search for UFS volumes (tests/fixtures/partrec/make-partrec-btrfs-ufs.sh): a
600 MiB GPT disk with UFS1 and UFS2 (and Btrfs) of one tree, without its tables, and without its
superblocks as well. The sub-drives the search makes and their listings against sleuthkit's view
of the volumes (fls2listing, icat for the data) and against the tree that went in."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

VOLUMES = [("UFS1", 2048, "ufs1"), ("UFS2", 133120, "ufs2")]
LISTINGS = {}


def search(test, name):
    if name not in LISTINGS:
        image = testkit.fixture_image(test, name)
        LISTINGS[name] = (image, testkit.fs_listing(test, image, "--full-search", "btrfs,ufs", "--data"))
    return LISTINGS[name]


def sub_drives(listing):
    result = []
    for line in listing.decode("utf-8").splitlines():
        if line.startswith("# sub-drive "):
            fields = line.split()
            result.append((fields[3], int(fields[4]), int(fields[5])))
    return result


def rows(listing, partition, renumber=1, deleted=None):
    lines = [b"# fs-listing 1"]
    for line in listing.split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        fields = line.split(b"\t")
        if fields[0] != str(partition).encode():
            continue
        fields[0] = str(renumber).encode()
        if deleted is not None:
            fields[2] = deleted
        lines.append(b"\t".join(fields))
    return b"\n".join(lines) + b"\n"


def paths(listing):
    return [line.split(b"\t")[7] for line in listing.split(b"\n")[1:] if line]


class UFSSearchTest(unittest.TestCase):
    def test_volumes_found_by_their_superblocks_list_as_sleuthkit_lists_them(self):
        image, ours = search(self, "partrec-bu-tableless")
        drives = sub_drives(ours)
        for partition, (system, start, kind) in enumerate(VOLUMES, 1):
            with self.subTest(system=system):
                self.assertEqual(drives[partition - 1], (system, start, 131072))
                found = rows(ours, partition)
                # Blocks found by the scan and attached verified give each entry once.
                self.assertEqual(len(paths(found)), len(set(paths(found))))
                theirs = testkit.fls_listing(self, image, "ufs", "--partition", "1", "-o", str(start), "--data")
                testkit.assert_same_listing(self, found, theirs)

    def test_directory_blocks_without_a_volume_end_in_one_extra_sub_drive_deleted(self):
        image, ours = search(self, "partrec-bu-wiped")
        testkit.need_tool(self, "fls")
        for system, start, kind in VOLUMES:
            result = subprocess.run(["fls", "-f", kind, "-o", str(start), "-r", "-p", image], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.assertNotEqual(result.returncode, 0, "sleuthkit reads no %s volume without its superblocks" % system)
            self.assertIn(b"Invalid magic value", result.stderr)
        drives = sub_drives(ours)
        extra = [index for index, drive in enumerate(drives, 1) if drive[0] in ("UFS1", "UFS2")]
        self.assertEqual([drives[index - 1] for index in extra], [("UFS2", 0, 1228800)])
        found = rows(ours, extra[0])
        self.assertTrue(all(line.split(b"\t")[2] == b"x" for line in found.split(b"\n")[1:] if line))
        disk = testkit.fixture_image(self, "partrec-bu-disk")
        with open(disk + ".manifest", "rb") as handle:
            source = rows(handle.read(), 1)
        # The names of the tree under their folders, each once (both volumes hold the same tree).
        self.assertEqual(sorted(paths(found)), sorted(paths(source)))

    def test_a_block_its_volume_does_not_place_there_is_listed_deleted_at_the_volumes_end(self):
        # The UFS2 volume's docs block copied to a free fragment, its file renamed: the "." inode
        # describes another fragment, so the block is not attached as live; once the scan has
        # passed the volume it is attached as deleted entries.
        image = testkit.fixture_image(self, "partrec-bu-tableless")
        folder = tempfile.mkdtemp(prefix="velmora-ufs-search-")
        try:
            copy = os.path.join(folder, "moved.img")
            subprocess.run(["cp", "--sparse=always", image, copy], check=True)
            start = 133120 * 512
            with open(copy, "r+b") as handle:
                handle.seek(start)
                volume = handle.read(131072 * 512)
                at = -1
                for offset in range(0, len(volume), 512):
                    block = volume[offset:offset + 512]
                    if block[4:10] == b"\x0c\x00\x04\x01.\x00" and b"readme.txt" in block:
                        at = offset
                        break
                self.assertGreaterEqual(at, 0, "no docs block in the UFS2 volume")
                block = volume[at:at + 512].replace(b"readme.txt", b"readme.old")
                # 60 MiB into the volume, a fragment the tree does not reach.
                self.assertEqual(volume[60 << 20:(60 << 20) + 512], bytes(512))
                handle.seek(start + (60 << 20))
                handle.write(block)
            ours = testkit.fs_listing(self, copy, "--full-search", "ufs")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        drives = sub_drives(ours)
        self.assertEqual(drives[1], ("UFS2", 133120, 131072))
        found = rows(ours, 2)
        moved = [line for line in found.split(b"\n")[1:] if line.endswith(b"\tdocs/readme.old")]
        self.assertEqual(len(moved), 1, found)
        self.assertEqual(moved[0].split(b"\t")[2], b"x")
        live = [line for line in found.split(b"\n")[1:] if line.endswith(b"\tdocs/readme.txt")]
        self.assertEqual([line.split(b"\t")[2] for line in live], [b"-"])

    def test_a_volume_whose_first_superblocks_are_lost_is_found_by_a_group_copy_at_its_start(self):
        # The UFS1 volume's superblock at 8 KiB and its first group's copy at 16 KiB zeroed: only
        # the copy in its second cylinder group (113,088 sectors in) names it,
        # and that copy places the volume at its own start, listing as sleuthkit lists it intact.
        image = testkit.fixture_image(self, "partrec-bu-tableless")
        folder = tempfile.mkdtemp(prefix="velmora-ufs-search-")
        start = 2048 * 512
        try:
            copy = os.path.join(folder, "copy.img")
            subprocess.run(["cp", "--sparse=always", image, copy], check=True)
            with open(copy, "r+b") as handle:
                for offset in (8192, 16384, 113088 * 512):
                    handle.seek(start + offset + 1372)
                    self.assertEqual(handle.read(4), b"\x54\x19\x01\x00", offset)
                handle.seek(start + 8192)
                handle.write(bytes(16384))
            ours = testkit.fs_listing(self, copy, "--full-search", "ufs")
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        drives = sub_drives(ours)
        self.assertEqual(drives[:2], [("UFS1", 2048, 131072), ("UFS2", 133120, 131072)])
        found = rows(ours, 1)
        self.assertEqual(len(paths(found)), len(set(paths(found))))
        theirs = testkit.fls_listing(self, image, "ufs", "--partition", "1", "-o", "2048")
        testkit.assert_same_listing(self, found, theirs)

    def test_directory_blocks_that_name_each_other_as_subfolders_list_each_name_once(self):
        # The wiped disk with two blocks past its volumes whose folders name each other, and
        # hostile Btrfs leaves beside them: the search ends, the blocks join the extra sub-drive.
        image, ours = search(self, "partrec-bu-hostile")
        drives = sub_drives(ours)
        extra = [index for index, drive in enumerate(drives, 1) if drive[0] in ("UFS1", "UFS2")]
        self.assertEqual([drives[index - 1] for index in extra], [("UFS2", 0, 1228800)])
        names = [path.rsplit(b"/", 1)[-1] for path in paths(rows(ours, extra[0]))]
        for name in (b"loop-a", b"loop-b", b"loop-f.txt", b"loop-g.txt"):
            self.assertEqual(names.count(name), 1, name)
        _, wiped = search(self, "partrec-bu-wiped")
        # The hostile Btrfs leaves make no volume: the sub-drives are the wiped disk's.
        self.assertEqual(drives, sub_drives(wiped))
        wiped_extra = [index for index, drive in enumerate(sub_drives(wiped), 1) if drive[0] in ("UFS1", "UFS2")]
        before = sorted(paths(rows(wiped, wiped_extra[0])))
        after = sorted(path for path in paths(rows(ours, extra[0])) if b"loop-" not in path)
        self.assertEqual(after, before)


if __name__ == "__main__":
    testkit.main()
