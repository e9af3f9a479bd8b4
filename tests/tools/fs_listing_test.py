"""fs-listing through the engine's mount, recognition and analysis, with the kit's stand-in
reader: the golden listing of the stand-in volume (names that need escaping, folders, deleted
entries, a zero time, a winter and a summer time) under UTC and under Europe/Berlin, and the same
through the readers' listing; the partitions of a disk in order with the engine's lost-and-found
folder; an order that does not depend on the order of the records; the exit statuses."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import testkit  # noqa: E402

MKFS = os.path.join(testkit.FIXTURES_SOURCE_DIR, "standin", "mkfs-stand-in")
ZONES = ("UTC", "Europe/Berlin")
T = "2021-05-06T07:08:10Z"

# The stand-in volume of tests/fixtures/standin/make-standin.sh with --data --ids: the hashes are
# those sha256sum gives for the files that went in.
VOLUME = [
    ("0", "d", "-", "0", T, "-", "1", "Docs"),
    ("0", "d", "-", "0", T, "-", "2", "Docs/Sub"),
    ("0", "d", "-", "0", T, "-", "3", "Docs/Sub/deep"),
    ("0", "-", "-", "5", T, "64896f89fd11190013b70103e603a1c5826e56b7fb7d2197ab279b0690043599", "4",
     "Docs/Sub/deep/leaf.txt"),
    ("0", "-", "-", "409600", T, "870130e6ddddd5d74acfa65ae6e060c0bdc135930cc55562c696737c6d046aee", "5",
     "Docs/pieces.bin"),
    ("0", "-", "-", "7", T, "331d26d6d8f862e46ba900811be8a7a1e4dbaa229b14c99becfd5e5151490d95", "6", "Docs/report.txt"),
    ("0", "d", "-", "0", T, "-", "7", "a"),
    ("0", "-", "-", "5", T, "f8359416cedbf4b44bd1cab71b791b4121e3b33748187c530e70207af87c3f39", "9", "a-c.txt"),
    ("0", "-", "-", "2", T, "0263829989b6fd954f72baaf2fc64bc2e2f01d692d4de72986ea808f6e99813f", "8", "a/b.txt"),
    ("0", "-", "-", "10", T, "e6f805fa5fc041ab4bb7aa119641f77ac3e9f42106bc9f92354080692736c8de", "10",
     r"back\\slash.txt"),
    ("0", "-", "-", "10", T, "bc97292fb9268c4282a1db827ae5d63fe014cc4425427ed3dede596f881e2792", "11",
     r"bad\xffname.bin"),
    ("0", "-", "-", "4", T, "49209da58acfd6d520b491f395a8c9bd156b016363e068073b723cb021e4822d", "12", r"del\x7f.txt"),
    ("0", "-", "-", "0", T, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "13", "empty.dat"),
    ("0", "-", "x", "5", T, "4b9f2c32577beb1ebc8ab2a1e226faaa9176a81cd4eedbaa22f8a0db919972b5", "14", "gone.txt"),
    ("0", "-", "-", "8", T, "7ba826f0c347f6adc4686c8d1f61aeb2e2e98322749cd4f82204c926f4022cee", "15",
     r"new\nline.txt"),
    ("0", "d", "x", "0", T, "-", "16", "old"),
    ("0", "d", "x", "0", T, "-", "17", "old/deeper"),
    ("0", "-", "x", "6", T, "940a68104d3b690442453f4be394b0a14721a174127d84c1c2f834b7ad05d684", "18",
     "old/deeper/inner.txt"),
    ("0", "-", "-", "5", T, "6b795180fbb3d0248337be09b7a20bbe2b3b89d34b91f088192deeef51897dea", "19", "pipe|name.txt"),
    ("0", "-", "-", "7", "2021-07-15T12:00:00Z", "47a20475b260593906f64b7f6ee1fab2c0ef1b38a76208ff76e1275eb9b21fc1",
     "20", "summer.txt"),
    ("0", "-", "-", "4", T, "40cfae8acb2627ac5b6b871b5a3ed1dcb5315ff489ad3dd5d192dff5d59405cf", "21",
     r"tab\tname.txt"),
    # 12:00:00.999 on the disk: cut to the second.
    ("0", "-", "-", "7", "2021-01-15T12:00:00Z", "a9b00cf9218c39ac74564d909e86fd75d7a3f5abc91e6ef8626c417eb4cd3f69",
     "22", "winter.txt"),
    ("0", "-", "-", "5", "-", "ff9fb51036a15c5c92c8b80d3dac03262bfb9d081b1490f719ab4127e6069fce", "23",
     "zero-time.txt"),
    ("0", "-", "-", "8", T, "ebc45fabefbabdd06424b3c476b11e93fec784069ff10844e7383d59f491f8cb", "24",
     "\u00dcn\u00efc\u00f6d\u00e9.txt"),
]

# tests/fixtures/standin/make-standin-disk.sh with --ids: partition 1 (NTFS, local time) lost the
# record of its folder "lost" (id 3), partition 2 poses as XFS (UTC).
DISK = [
    ("1", "d", "x", "0", "-", "-", "-10", "Lost and Found"),
    ("1", "d", "x", "0", "-", "-", "3", "Lost and Found/Folder 3"),
    ("1", "-", "-", "7", T, "-", "4", "Lost and Found/Folder 3/orphan.txt"),
    ("1", "d", "-", "0", T, "-", "1", "kept"),
    ("1", "-", "-", "5", T, "-", "2", "kept/file.txt"),
    ("1", "-", "-", "4", T, "-", "5", "top.txt"),
    ("2", "d", "-", "0", T, "-", "1", "folder"),
    ("2", "-", "-", "7", "2021-01-15T12:00:00Z", "-", "2", "folder/winter.txt"),
    ("2", "-", "-", "7", "2021-07-15T12:00:00Z", "-", "3", "summer.txt"),
]


def listing(rows):
    return ("# fs-listing 1\n" + "".join("\t".join(row) + "\n" for row in rows)).encode("utf-8")


def without_columns(rows, *columns):
    return [tuple("-" if index in columns else field for index, field in enumerate(row)) for row in rows]


def run_listing(*arguments, zone="UTC"):
    program = testkit.fs_listing_program()
    environment = dict(os.environ, TZ=zone)
    return subprocess.run([program] + list(arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, timeout=120)


class StandInVolumeTest(unittest.TestCase):
    def setUp(self):
        self.image = testkit.fixture_image(self, "standin")

    def test_the_golden_listing_in_every_zone_and_through_the_readers_listing(self):
        for zone in ZONES:
            for mode in ([], ["--get-files"]):
                with self.subTest(zone=zone, mode=mode):
                    result = run_listing("--stand-in", "--data", "--ids", *mode, self.image, zone=zone)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, listing(VOLUME))

    def test_without_data_or_ids_their_columns_are_dashes(self):
        cases = [([], (5, 6)), (["--data"], (6,)), (["--ids"], (5,))]
        for options, dashed in cases:
            with self.subTest(options=options):
                result = run_listing("--stand-in", *options, self.image)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, listing(without_columns(VOLUME, *dashed)))

    def test_the_listing_agrees_with_the_manifest_of_the_source_tree(self):
        ours = testkit.fs_listing(self, self.image, "--stand-in", "--data")
        with open(self.image + ".manifest", "rb") as handle:
            manifest = handle.read()
        testkit.assert_same_listing(self, ours, manifest)
        # A difference fails the test with listing-diff's report.
        changed = manifest.replace(b"\t5\t2021-05-06T07:08:10Z\t", b"\t6\t2021-05-06T07:08:10Z\t", 1)
        with self.assertRaises(AssertionError) as failure:
            testkit.assert_same_listing(self, ours, changed)
        self.assertIn("size 5 -> 6", str(failure.exception))
        self.assertIn("\n1 difference\n", str(failure.exception))

    def test_stats_count_the_files_and_time_both_phases(self):
        result = run_listing("--stand-in", "--stats", self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        match = re.search(rb"fs-listing stats: files=(\d+) analysis-seconds=([\d.]+) listing-seconds=([\d.]+) "
                          rb"listing-peak-bytes=(-?\d+)", result.stderr)
        self.assertIsNotNone(match, result.stderr)
        self.assertEqual(int(match.group(1)), len(VOLUME))
        self.assertGreater(float(match.group(2)), 0)


class StandInDiskTest(unittest.TestCase):
    def setUp(self):
        self.image = testkit.fixture_image(self, "standin-disk")

    def test_partitions_in_order_with_the_engines_lost_and_found(self):
        for zone in ZONES:
            with self.subTest(zone=zone):
                result = run_listing("--stand-in", "--ids", self.image, zone=zone)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, listing(DISK))

    def test_one_partition_alone(self):
        for partition in ("1", "2"):
            with self.subTest(partition=partition):
                result = run_listing("--stand-in", "--ids", "--partition", partition, self.image)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, listing([row for row in DISK if row[0] == partition]))
        for partition in ("0", "3"):
            with self.subTest(partition=partition):
                result = run_listing("--stand-in", "--partition", partition, self.image)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertIn(b"no partition %s (the disk has partitions 1 to 2)" % partition.encode(), result.stderr)

    def test_the_readers_listing_has_no_lost_and_found(self):
        # Lost folders are made by the engine after an analysis; a listing that the reader gives
        # keeps the file under its parent's id, which names no folder.
        result = run_listing("--stand-in", "--ids", "--get-files", "--partition", "1", self.image)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = [("1", "-", "-", "7", T, "-", "4", "?parent-3/orphan.txt")] + \
            [row for row in DISK if row[0] == "1" and not row[7].startswith("Lost and Found")]
        self.assertEqual(result.stdout, listing(expected))


class OrderAndStatusTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmora-fs-listing-")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def make(self, name, *options):
        image = os.path.join(self.folder, name)
        result = subprocess.run([sys.executable, MKFS] + list(options) + [image], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        return image

    def test_the_order_is_that_of_the_paths_and_lines_whatever_the_order_of_the_records(self):
        source = os.path.join(self.folder, "src")
        os.makedirs(os.path.join(source, "dir"))
        for name, data in (("dup.txt", b"new\n"), ("dir/x", b"x\n"), ("dir-y", b"y\n"), ("Z", b"z\n")):
            with open(os.path.join(source, name), "wb") as handle:
                handle.write(data)
        for path in ("dup.txt", "dir/x", "dir-y", "Z", "dir", ""):
            os.utime(os.path.join(source, path), (1620284890, 1620284890))
        expected = listing([
            ("0", "-", "-", "2", T, "-", "-", "Z"),
            ("0", "d", "-", "0", T, "-", "-", "dir"),
            ("0", "-", "-", "2", T, "-", "-", "dir-y"),
            ("0", "-", "-", "2", T, "-", "-", "dir/x"),
            # The same path twice: the lines in the order of their bytes.
            ("0", "-", "-", "4", T, "-", "-", "dup.txt"),
            ("0", "-", "x", "4", T, "-", "-", "dup.txt"),
        ])
        for seed in range(6):
            with self.subTest(seed=seed):
                image = self.make("shuffled-%d.img" % seed, "--deleted-copy", "dup.txt", "--shuffle", str(seed),
                                  "--tree", source)
                result = run_listing("--stand-in", image)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)

    def test_exit_statuses(self):
        zeros = os.path.join(self.folder, "zeros.img")
        with open(zeros, "wb") as handle:
            handle.truncate(1 << 20)
        os.mkdir(os.path.join(self.folder, "nothing"))
        empty_volume = self.make("empty.img", "--size", str(1 << 20), "--tree", os.path.join(self.folder, "nothing"))
        cases = [
            ("a volume of no known file system", [zeros], 2, b"no file system recognised"),
            ("a stand-in volume without the stand-in reader", [empty_volume], 2, b"no file system recognised"),
            ("a missing image", [os.path.join(self.folder, "missing.img")], 1, b"could not be mounted"),
            ("no image", [], 1, b"usage:"),
            ("an unknown option", ["--colour", zeros], 1, b"usage:"),
        ]
        for name, arguments, status, message in cases:
            with self.subTest(name):
                result = run_listing(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, b"")
        # A volume that is recognised but holds nothing is listed: the header alone.
        result = run_listing("--stand-in", empty_volume)
        self.assertEqual((result.returncode, result.stdout), (0, b"# fs-listing 1\n"), result.stderr)


if __name__ == "__main__":
    testkit.main()
