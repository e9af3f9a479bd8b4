"""fs-listing over a set of images: Linux md member sets (tests/fixtures/raid/make-md-sets.sh)
given in a shuffled order, complete and with members withheld, list what sleuthkit lists on the
ext4 volume they were cut from, data included, with a volume comment that names the array and
its state; a set too short to read is named and lists nothing; plain images and arrays share one
numbering, which --partition follows."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import testkit  # noqa: E402

SIZE = str(8 << 20)


def run_listing(*arguments):
    return subprocess.run([testkit.fs_listing_program()] + list(arguments), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"), timeout=120)


def comments(listing):
    return [line.split("\t")[1:] for line in listing.decode("utf-8").split("\n") if line.startswith("# volume\t")]


def files(listing):
    return [line for line in listing.decode("utf-8").split("\n")[1:] if line and not line.startswith("#")]


class ArrayListingTest(unittest.TestCase):
    oracle = {}

    def setUp(self):
        self.image = testkit.fixture_image(self, "md-sets")

    def members(self, name, *indices):
        return ["%s.%s.%d" % (self.image, name, index) for index in indices]

    def theirs(self, partition):
        """sleuthkit's listing of the source volume (made once) with the volume index PARTITION."""
        if "source" not in self.oracle:
            self.oracle["source"] = testkit.fls_listing(self, self.image, "ext4", "--data")
        lines = self.oracle["source"].split(b"\n")
        return b"\n".join(lines[:1] + [re.sub(rb"^0\t", partition.encode() + b"\t", line) for line in lines[1:]])

    def test_every_level_complete_and_degraded_lists_the_source_volume(self):
        cases = [
            ("RAID 5 of 3", "r5", (2, 0, 1), "healthy"),
            ("RAID 5, one member withheld", "r5", (2, 0), "degraded"),
            ("RAID 6 of 4, two members withheld", "r6", (3, 0), "degraded"),
            ("RAID 1 of 2, one member withheld", "r1", (1,), "degraded"),
            ("RAID 0 of 2", "r0", (1, 0), "healthy"),
            ("RAID 0 of 2 in GPT partitions", "gpt", (1, 0), "healthy"),
        ]
        for name, array, order, state in cases:
            with self.subTest(name):
                ours = testkit.fs_listing(self, *self.members(array, *order), "--data")
                self.assertEqual(len(comments(ours)), 1, ours.decode())
                number, caption, size, shown = comments(ours)[0]
                self.assertEqual((number, size, shown), ("1", SIZE, state))
                self.assertTrue(caption.startswith("lab:" + array), caption)
                testkit.assert_same_listing(self, ours, self.theirs("1"))

    def test_an_array_too_short_to_read_is_named_and_lists_nothing(self):
        result = run_listing("--data", *self.members("r5", 1))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(files(result.stdout), [])
        self.assertEqual(len(comments(result.stdout)), 1, result.stdout)
        number, caption, size, state = comments(result.stdout)[0]
        self.assertEqual((number, state), ("1", "broken"))
        self.assertTrue(caption.startswith("lab:r5"), caption)
        self.assertIn(b"too many members are missing", result.stderr)
        # Beside a readable volume the broken array is still named, and the listing succeeds.
        result = run_listing(self.image, *self.members("r6", 0))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([(c[0], c[3]) for c in comments(result.stdout)], [("1", "plain"), ("2", "broken")])
        self.assertTrue(files(result.stdout))
        self.assertTrue(all(line.startswith("1\t") for line in files(result.stdout)))

    def test_plain_images_and_arrays_share_one_numbering(self):
        images = [self.image] + self.members("r0", 1, 0)
        ours = testkit.fs_listing(self, *images, "--data")
        self.assertEqual([(c[0], c[2], c[3]) for c in comments(ours)], [("1", SIZE, "plain"), ("2", SIZE, "healthy")])
        self.assertEqual(comments(ours)[0][1], os.path.basename(self.image))
        both = self.theirs("1") + b"".join(line + b"\n" for line in self.theirs("2").split(b"\n")[1:] if line)
        testkit.assert_same_listing(self, ours, both)
        # --partition takes a number of the same count.
        alone = testkit.fs_listing(self, *images, "--data", "--partition", "2")
        self.assertEqual([c[0] for c in comments(alone)], ["2"])
        testkit.assert_same_listing(self, alone, self.theirs("2"))
        result = run_listing("--partition", "3", *images)
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        self.assertIn(b"no partition 3 (the images have volumes 1 to 2)", result.stderr)
        result = run_listing(self.image, self.image + ".missing")
        self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
        self.assertIn(b".missing: the image could not be mounted", result.stderr)

    def test_one_image_lists_as_it_stands(self):
        # A bare volume alone: partition 0, no volume comments.
        ours = testkit.fs_listing(self, self.image, "--data")
        self.assertEqual(comments(ours), [])
        testkit.assert_same_listing(self, ours, self.theirs("0"))


if __name__ == "__main__":
    testkit.main()
