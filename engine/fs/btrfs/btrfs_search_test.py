"""The partition search for Btrfs volumes (tests/fixtures/partrec/make-partrec-btrfs-ufs.sh): a
600 MiB GPT disk with UFS1, UFS2 and Btrfs of one tree, the disk without its tables, the disk
without its superblocks as well, the Btrfs volume at sector 63 of an MBR disk without its
superblocks, a volume with removed files in a GPT partition, and bare volumes of xxhash and sha256
checksums without their superblocks. The sub-drives the search makes
and their listings against the tree that went in."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

BTRFS_START = 264192
MAGIC = b"_BHRfS_M"
# Each image is searched once; the tests share the listings.
LISTINGS = {}


def search(test, name):
    if name not in LISTINGS:
        image = testkit.fixture_image(test, name)
        LISTINGS[name] = (image, testkit.fs_listing(test, image, "--full-search", "btrfs,ufs", "--data"))
    return LISTINGS[name]


def sub_drives(listing):
    """(file system, first sector, sectors) of each '# sub-drive' line."""
    result = []
    for line in listing.decode("utf-8").splitlines():
        if line.startswith("# sub-drive "):
            fields = line.split()
            result.append((fields[3], int(fields[4]), int(fields[5])))
    return result


def rows(listing, partition, renumber=1, deleted=None):
    """The entry lines of PARTITION renumbered RENUMBER, with the deleted flag set to DELETED when
    given; the header first."""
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


def manifest(image, partition):
    with open(image + ".manifest", "rb") as handle:
        return rows(handle.read(), partition)


class BtrfsSearchTest(unittest.TestCase):
    def test_a_disk_without_tables_gives_its_three_volumes_and_the_btrfs_one_lists_its_tree(self):
        image, ours = search(self, "partrec-bu-tableless")
        self.assertEqual(sub_drives(ours), [("UFS1", 2048, 131072), ("UFS2", 133120, 131072),
                                            ("Btrfs", BTRFS_START, 614400)])
        disk = testkit.fixture_image(self, "partrec-bu-disk")
        testkit.assert_same_listing(self, rows(ours, 3), manifest(disk, 3), "--ignore-folder-sizes")

    def test_a_volume_without_superblocks_is_rebuilt_from_its_leaves_where_they_vote(self):
        image, ours = search(self, "partrec-bu-wiped")
        with open(image, "rb") as handle:
            for offset in (65536, 67108864):
                handle.seek(BTRFS_START * 512 + offset + 64)
                self.assertNotEqual(handle.read(8), MAGIC, "superblock at %d left" % offset)
        volumes = [drive for drive in sub_drives(ours) if drive[0] == "Btrfs"]
        self.assertEqual(volumes, [("Btrfs", BTRFS_START, 1228800 - BTRFS_START)])
        partition = sub_drives(ours).index(volumes[0]) + 1
        found = rows(ours, partition)
        self.assertTrue(all(line.split(b"\t")[2] == b"x" for line in found.split(b"\n")[1:] if line))
        # The names, sizes, times and bytes that went in, each once.
        disk = testkit.fixture_image(self, "partrec-bu-disk")
        testkit.assert_same_listing(self, rows(ours, partition, deleted=b"-"), manifest(disk, 3),
                                    "--ignore-folder-sizes")

    def test_leaves_on_the_last_sector_of_a_search_block_are_found(self):
        # At sector 63 several leaves begin on the last sector of a block of 256 sectors.
        image, ours = search(self, "partrec-bu-mbr63")
        self.assertEqual(sub_drives(ours), [("Btrfs", 63, 616448 - 63)])
        testkit.assert_same_listing(self, rows(ours, 1, deleted=b"-"), manifest(image, 1), "--ignore-folder-sizes")

    def test_removed_files_of_a_live_volume_are_listed_deleted_once_at_their_places(self):
        image, ours = search(self, "partrec-bu-del")
        self.assertEqual(sub_drives(ours), [("Btrfs", 2048, 524288)])
        deleted = sorted(line.split(b"\t")[7] for line in rows(ours, 1).split(b"\n")[1:]
                         if line and line.split(b"\t")[2] == b"x")
        self.assertEqual(deleted, [b"docs", b"docs/d1.txt", b"docs/d2.txt", b"docs/d3.txt", b"sub/deep/f007.dat"])
        testkit.assert_same_listing(self, rows(ours, 1), manifest(image, 1), "--ignore-folder-sizes")

    def test_volumes_of_xxhash_and_sha256_checksums_are_rebuilt_from_their_leaves(self):
        for kind in ("xxhash", "sha256"):
            with self.subTest(kind):
                image, ours = search(self, "partrec-bu-csum-" + kind)
                self.assertEqual(sub_drives(ours), [("Btrfs", 0, 614400)])
                found = rows(ours, 1)
                self.assertTrue(all(line.split(b"\t")[2] == b"x" for line in found.split(b"\n")[1:] if line))
                testkit.assert_same_listing(self, rows(ours, 1, deleted=b"-"), manifest(image, 1),
                                            "--ignore-folder-sizes")


if __name__ == "__main__":
    testkit.main()
