"""The exFAT reader through the kit: fs-listing (the analysis, and the readers' listing with
--get-files) against sleuthkit's fls and against the source trees that went into the fixture
images, under UTC and under Europe/Berlin.

fls ignores the UTC-offset byte and takes every exFAT stamp for local time in its TZ; exfat-fuse
writes UTC stamps (offset 0x80), so fls is right under TZ=UTC only and runs under it, whatever
zone our side uses. fls also drops the 10-ms field: its times match ours within a second, while
ours equal the source's exactly."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(
    os.path.realpath(__file__)), "..", "..", "..")), "tests", "support"))
import testkit  # noqa: E402

ZONES = ("UTC", "Europe/Berlin")


def manifest(image):
    with open(image + ".manifest", "rb") as handle:
        return handle.read()


class ExFATListingTest(unittest.TestCase):
    def check_volume(self, name, fls_options=(), listing_options=(), data=True):
        image = testkit.fixture_image(self, name)
        data_option = ["--data"] if data else []
        theirs = testkit.fls_listing(self, image, "exfat", *(data_option + list(fls_options)), zone="UTC")
        for zone in ZONES:
            for way in ([], ["--get-files"]):
                with self.subTest(zone=zone, way=way or "analysis"):
                    ours = testkit.fs_listing(self, image, *(data_option + way + list(listing_options)), zone=zone)
                    testkit.assert_same_listing(self, ours, theirs, "--mtime-tolerance", "1")
                    if data:
                        testkit.assert_same_listing(self, ours, manifest(image), "--ignore-folder-sizes")

    def test_volumes_with_4k_and_128k_clusters(self):
        for name in ("exfat", "exfat-128k"):
            with self.subTest(image=name):
                self.check_volume(name)

    def test_a_full_folder_without_a_chain_keeps_its_neighbours_files(self):
        # A (cluster 6) is full and has no end marker; inB.txt in B (cluster 7) is B's alone.
        self.check_volume("exfat-contig-folder", data=False)
        ours = testkit.fs_listing(self, testkit.fixture_image(self, "exfat-contig-folder"))
        self.assertEqual([line for line in ours.split(b"\n") if line.endswith(b"inB.txt")],
                         [b"0\t-\t-\t2\t2021-05-06T07:08:10Z\t-\t-\tB/inB.txt"])

    def test_partitions_of_disk_images(self):
        # The MBR disk's second partition at 206,848, and a GPT partition beyond sector 2^32.
        for name, start, partition in (("exfat-disk", 206848, 2), ("exfat-huge", 4294969344, 1)):
            with self.subTest(image=name):
                self.check_volume(name, fls_options=("-o", str(start), "--partition", str(partition)),
                                  listing_options=("--partition", str(partition)))

    def test_bytes_past_the_valid_data_length_are_zeros(self):
        # icat and exfat-fuse give the stale bytes: the manifest holds the source's first 100,000
        # bytes of contig.bin and zeros after them.
        image = testkit.fixture_image(self, "exfat-vdl")
        for way in ([], ["--get-files"]):
            with self.subTest(way=way or "analysis"):
                ours = testkit.fs_listing(self, image, "--data", *way)
                testkit.assert_same_listing(self, ours, manifest(image), "--ignore-folder-sizes")

    def test_without_sector_0_the_backup_boot_sector_serves(self):
        # fls cannot read this copy at all; it lists like the intact one.
        intact = testkit.fs_listing(self, testkit.fixture_image(self, "exfat"), "--data")
        for way in ([], ["--get-files"]):
            with self.subTest(way=way or "analysis"):
                ours = testkit.fs_listing(self, testkit.fixture_image(self, "exfat-nosector0"), "--data", *way)
                testkit.assert_same_listing(self, ours, intact)


if __name__ == "__main__":
    testkit.main()
