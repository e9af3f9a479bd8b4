"""Virtual disks opened as image files (fs-listing mounts them as the program does, through
TDrives.Mount): a GPT disk with ext4 and FAT32 and a bare ext4 volume, converted by qemu-img into
the format named by VELMORA_VDISK_FORMAT, list line for line as the raw images do, and as
sleuthkit and the source trees (links by their targets) list the raw images; a snapshot chain
(VELMORA_VDISK_FORMAT chain-vmdk or chain-qcow2) lists what qemu-img reads from its child; a
Parallels disk bundle (bundle-hdd), opened as its folder, lists the disk its snapshot changed."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "support"))
import testkit  # noqa: E402

FORMAT = os.environ.get("VELMORA_VDISK_FORMAT", "vmdk")
# The FAT32 side holds 8.3 names only: fls applies the case bits of Windows NT to them, where the
# reader keeps the stored case of the base name; fls gives folders the size of their clusters.
RULES = ["--ignore-folder-sizes"]
for pattern in ("big.bin", "cp.bin", "sub", "sub/*"):
    RULES += ["--ignore-case", pattern]
EXTENSION = {"vmdk-stream": "vmdk", "vhd": "vhd", "hdd": "hdd", "chain-vmdk": "vmdk", "chain-qcow2": "qcow2"}
# The images of the bundle: the disk converted by qemu-img, and the snapshot over it.
BUNDLE_BASE = "disk.hdd.0.{40404040-0000-4000-8000-0000000000b1}.hds"
BUNDLE_TOP = "disk.hdd.0.{5fbaabe3-6958-40ff-92a7-860e329aab41}.hds"


def body(listing):
    return [line.split("\t") for line in listing.decode("utf-8", "surrogateescape").split("\n")
            if line and not line.startswith("#")]


def join(lines):
    lines = sorted(lines, key=lambda fields: (int(fields[0]), fields[7].encode("utf-8", "surrogateescape"),
                                              "\t".join(fields).encode("utf-8", "surrogateescape")))
    return ("\n".join(["# fs-listing 1"] + ["\t".join(fields) for fields in lines]) + "\n").encode(
        "utf-8", "surrogateescape")


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def oracle(image, manifest):
    """sleuthkit's listing of the raw image: fls names a link "NAME -> TARGET" and icat does not
    give a fast link's target, so links take their names and data from the source tree."""
    links = {}
    for fields in body(manifest):
        links[(fields[0], fields[7])] = fields
    lines = []
    for suffix in (".fls1", ".fls2"):
        if not os.path.exists(image + suffix):
            continue
        for fields in body(read(image + suffix)):
            if " -> " in fields[7]:
                fields[7] = fields[7].split(" -> ")[0]
                fields[5] = links[(fields[0], fields[7])][5]
            lines.append(fields)
    return join(lines)


def without_lost_and_found(listing):
    return join([fields for fields in body(listing) if fields[7] != "lost+found"])


class VirtualDiskListingTest(unittest.TestCase):
    def disk_file(self, name):
        folder = testkit.fixture_image(self, "vdisk-fs-" + FORMAT) + ".d"
        return os.path.join(folder, "%s.%s" % (name, EXTENSION.get(FORMAT, FORMAT)))

    def lines(self, listing):
        return listing.decode("utf-8", "replace").split("\n")

    def assert_changed(self, ours):
        # FAT keeps 8.3 names in capitals: paths compare without regard to case.
        files = {(fields[0], fields[7].lower()): fields for fields in body(ours)}
        # The files the child added are there; those it removed are gone or flagged deleted.
        for key in (("1", "docs/added.txt"), ("2", "added.txt")):
            self.assertIn(key, files)
            self.assertEqual(files[key][2], "-", key)
        for key in (("1", "random.bin"), ("2", "cp.bin")):
            self.assertTrue(key not in files or files[key][2] == "x", files.get(key))

    @unittest.skipIf(FORMAT.startswith(("chain-", "bundle-")), "a chain")
    def test_lists_as_the_raw_image(self):
        for name in ("disk", "bare"):
            with self.subTest(image=name):
                raw = testkit.fixture_image(self, "vdisk-fs-" + name)
                ours_raw = testkit.fs_listing(self, raw, "--data")
                ours = testkit.fs_listing(self, self.disk_file(name), "--data")
                self.assertEqual(ours.decode("utf-8", "replace").split("\n"),
                                 ours_raw.decode("utf-8", "replace").split("\n"))
                manifest = read(raw + ".manifest")
                testkit.assert_same_listing(self, ours, oracle(raw, manifest), *RULES)
                # The source trees hold no lost+found; a link's data is its target (readlink).
                testkit.assert_same_listing(self, without_lost_and_found(ours), manifest, *RULES)

    @unittest.skipUnless(FORMAT.startswith("chain-"), "not a chain")
    def test_chain_lists_the_child(self):
        child = self.disk_file("child")
        ours = testkit.fs_listing(self, child, "--data")
        converted = testkit.fs_listing(self, os.path.join(os.path.dirname(child), "child.raw"), "--data")
        self.assertEqual(self.lines(ours), self.lines(converted))
        self.assert_changed(ours)
        base = testkit.fs_listing(self, self.disk_file("base"), "--data")
        self.assertNotEqual(base, ours)

    @unittest.skipUnless(FORMAT.startswith("bundle-"), "not a bundle")
    def test_bundle_lists_its_current_state(self):
        folder = testkit.fixture_image(self, "vdisk-fs-" + FORMAT) + ".d"
        bundle = os.path.join(folder, "disk.hdd")
        changed = testkit.fs_listing(self, os.path.join(folder, "changed.raw"), "--data")
        # The folder, and the snapshot image opened on its own, read through the descriptor's links.
        for opened in (bundle, os.path.join(bundle, BUNDLE_TOP)):
            with self.subTest(opened=os.path.basename(opened)):
                ours = testkit.fs_listing(self, opened, "--data")
                self.assertEqual(self.lines(ours), self.lines(changed))
        self.assert_changed(changed)
        # The base image opened on its own is the disk before the change.
        raw = testkit.fixture_image(self, "vdisk-fs-disk")
        self.assertEqual(self.lines(testkit.fs_listing(self, os.path.join(bundle, BUNDLE_BASE), "--data")),
                         self.lines(testkit.fs_listing(self, raw, "--data")))


if __name__ == "__main__":
    testkit.main()
