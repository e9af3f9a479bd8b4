"""fs-listing over the physical volumes of an LVM2 volume group (tests/fixtures/raid/make-lvm.sh):
the ext4 volume written into the striped volume stx lists as sleuthkit lists the source volume,
data included, once, named by the volume's caption. With a physical volume left out the volume
is incomplete: a file whose blocks touch the missing ranges has "!" for its data, a file that
lies wholly on the present volumes (itself and its folders) has its bytes."""

import os
import re
import subprocess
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

    def source_blocks(self, source, path):
        """The 1 KiB blocks of PATH in the source ext4 volume, as sleuthkit's istat gives them."""
        inode = subprocess.run(["ifind", "-n", path, source], stdout=subprocess.PIPE, check=True).stdout.split()[0]
        report = subprocess.run(["istat", source, inode], stdout=subprocess.PIPE, check=True).stdout.decode()
        return [int(word) for word in report.split("Direct Blocks:", 1)[1].split() if word.isdigit()]

    def test_a_left_out_physical_volume_makes_the_volume_incomplete(self):
        testkit.need_tool(self, "ifind", "istat")
        image = testkit.fixture_image(self, "lvm")
        with open(image + ".vg.txt", encoding="utf-8") as handle:
            text = handle.read()
        stx = re.search(r"\n\t\tstx \{.*?stripes = \[(.*?)\]", text, re.S).group(1)
        stripes = [int(name) for name in re.findall(r'"pv(\d)"', stx)]
        chunk = 64 << 10
        # The images, the volume, its source, whether a place of the volume (in bytes) lies on a
        # physical volume that is there, and whether a file that is listed touches the missing ranges
        # (the striped volume's data folder lies on pv2, and with it big.bin and odd.bin).
        cases = [
            ("striped, pv2 left out", [image, image + ".1", image + ".3"], "vg2.stx", image + ".ext4",
             lambda at: stripes[(at // chunk) % len(stripes)] != 2, False),
            ("linear, its second volume left out", [image + ".l0"], "vgl.lin", image + ".l.ext4",
             lambda at: at < 9 << 20, True),
        ]
        for name, images, caption, source, present, touches in cases:
            with self.subTest(name):
                ours = testkit.fs_listing(self, images[0], *images[1:], "--data")
                self.assertEqual(len(comments(ours)), 1, ours.decode())
                _, shown, size, state = comments(ours)[0]
                self.assertEqual((shown, size, state), (caption, str(12 << 20), "incomplete"))
                listed = {}
                for line in ours.decode().split("\n"):
                    fields = line.split("\t")
                    if not line.startswith("#") and len(fields) == 8:
                        listed[fields[7]] = fields
                theirs = testkit.fls_listing(self, source, "ext4", "--data").decode()
                touching = marked = 0
                for line in theirs.split("\n")[1:]:
                    fields = line.split("\t")
                    if len(fields) != 8 or fields[7].startswith("$Orphan"):
                        continue
                    path = fields[7]
                    whole = all(present(block << 10) for block in self.source_blocks(source, path))
                    parents = ["/".join(path.split("/")[:n]) for n in range(1, path.count("/") + 1)]
                    reachable = all(all(present(block << 10) for block in self.source_blocks(source, parent))
                                    for parent in parents)
                    if fields[1] == "d":
                        continue
                    if path not in listed:
                        self.assertFalse(whole and reachable, "%s lies on the present volumes" % path)
                        continue
                    self.assertEqual(listed[path][3], fields[3], path)
                    if whole:
                        self.assertEqual(listed[path][5], fields[5], "%s lies on the present volumes" % path)
                    else:
                        touching += 1
                        marked += listed[path][5] == "!"
                        self.assertEqual(listed[path][5], "!", "%s touches the missing ranges" % path)
                self.assertEqual(touching > 0, touches, "listed files that touch the missing ranges")
                self.assertEqual(marked, touching)


if __name__ == "__main__":
    testkit.main()
