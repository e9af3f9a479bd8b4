"""fs-listing over the physical volumes of an LVM2 volume group (tests/fixtures/raid/make-lvm.sh):
the ext4 volume written into the striped volume stx lists as sleuthkit lists the source volume,
data included, once, named by the volume's caption."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import testkit  # noqa: E402


def comments(listing):
    return [line.split("\t")[1:] for line in listing.decode("utf-8").split("\n") if line.startswith("# volume\t")]


class LVMListingTest(unittest.TestCase):
    def test_ext4_in_the_striped_volume_lists_as_fls_lists_the_source(self):
        image = testkit.fixture_image(self, "lvm")
        ours = testkit.fs_listing(self, image, image + ".1", image + ".2", image + ".3", "--data")
        # The one recognised volume, once although it lies on three of the images.
        self.assertEqual(len(comments(ours)), 1, ours.decode())
        number, caption, size, state = comments(ours)[0]
        self.assertEqual((caption, size, state), ("vg2.stx", str(12 << 20), "plain"))
        theirs = testkit.fls_listing(self, image + ".ext4", "ext4", "--data")
        lines = theirs.split(b"\n")
        theirs = b"\n".join(lines[:1] + [re.sub(rb"^0\t", number.encode() + b"\t", line) for line in lines[1:]])
        testkit.assert_same_listing(self, ours, theirs)


if __name__ == "__main__":
    testkit.main()
