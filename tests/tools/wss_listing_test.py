"""fs-listing over the member disks of the Storage Spaces pools (tests/fixtures/wss/make-wss.sh),
given in a shuffled order: each pool's space carries the source disk's ext4 and FAT32 partitions,
which list as sleuthkit lists them on the source disk, data included; healthy with every member,
degraded without one where the space keeps a copy or parity."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import testkit  # noqa: E402

# Each pool, its members, and the member it can do without (None: it cannot).
POOLS = [("simple", 2, None), ("mirror3", 3, 1), ("mirror4", 4, 2), ("mirror11", 4, 3), ("parity", 3, 0)]
FAT_RULES = ["--ignore-folder-sizes"]
for pattern in ("*.bin", "sub", "sub/*", "*.txt"):
    FAT_RULES += ["--ignore-case", pattern]


def comments(listing):
    return [line.split("\t")[1:] for line in listing.decode("utf-8").split("\n") if line.startswith("# volume\t")]


class WSSListingTest(unittest.TestCase):
    theirs = None

    def source_listing(self, image):
        """sleuthkit's listing of the source disk's ext4 (1) and FAT32 (2) partitions, made once."""
        if WSSListingTest.theirs is None:
            ext = testkit.fls_listing(self, image, "ext4", "--data", "--partition", "1", "-o", "1024000")
            fat = testkit.fls_listing(self, image, "fat32", "--data", "--partition", "2", "-o", "1556480")
            WSSListingTest.theirs = ext + b"".join(line + b"\n" for line in fat.split(b"\n")[1:] if line)
        return WSSListingTest.theirs

    def test_every_pool_lists_the_source_disk(self):
        image = testkit.fixture_image(self, "wss")
        shuffle = random.Random(84)
        for name, members, spare in POOLS:
            with self.subTest(name):
                files = ["%s.%s.%d" % (image, name, index) for index in range(members)]
                shuffle.shuffle(files)
                ours = testkit.fs_listing(self, *files, "--data")
                volumes = comments(ours)
                self.assertEqual([(v[2], v[3]) for v in volumes], [(str(64 << 20), "healthy"),
                                                                     ("1300207104", "healthy")], ours[:400])
                testkit.assert_same_listing(self, ours, self.source_listing(image), *FAT_RULES)
            if spare is None:
                continue
            with self.subTest(name + " without a member"):
                rest = ["%s.%s.%d" % (image, name, index) for index in range(members) if index != spare]
                ours = testkit.fs_listing(self, *rest)
                self.assertEqual([v[3] for v in comments(ours)], ["degraded", "degraded"], ours[:400])


if __name__ == "__main__":
    testkit.main()
