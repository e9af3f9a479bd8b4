"""The Btrfs reader's listings (fs-listing --data, --get-files) against the trees that went into
the volumes and against `btrfs restore`: a volume made by mkfs.btrfs --rootdir, volumes the kernel
wrote with compress-force=zlib, lzo and zstd (with a sparse file whose hole has no extent item),
and one where files and a folder were removed after a sync, found again in stale leaves."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

COMPRESSED = (("btrfs-zlib", 1), ("btrfs-lzo", 2), ("btrfs-zstd", 3))
REMOVED = ("docs", "docs/d1.txt", "docs/d2.txt", "docs/d3.txt", "sub/deep/f007.dat")


def rows(listing):
    return [line.split("\t") for line in listing.decode("utf-8", "surrogateescape").split("\n")[1:]
            if line and not line.startswith("#")]


def build(fields_list):
    text = "# fs-listing 1\n" + "".join("\t".join(fields) + "\n" for fields in fields_list)
    return text.encode("utf-8", "surrogateescape")


def manifest(image):
    with open(image + ".manifest", "rb") as handle:
        return handle.read()


def live_only(listing):
    return build([fields for fields in rows(listing) if fields[2] != "x"])


class BtrfsListingTest(unittest.TestCase):
    def test_rootdir_listing_equals_the_source(self):
        image = testkit.fixture_image(self, "btrfs-rootdir")
        source = manifest(image)
        # 206 folders and files and 4 symbolic links, whose data is their target (readlink).
        self.assertEqual(len(rows(source)), 210)
        ours = testkit.fs_listing(self, image, "--data")
        # The manifest gives folders size 0; the reader gives their inodes' sizes.
        testkit.assert_same_listing(self, ours, source, "--ignore-folder-sizes")
        testkit.assert_same_listing(self, testkit.fs_listing(self, image, "--get-files", "--data"), source,
                                    "--ignore-folder-sizes")

    def test_rootdir_data_equals_btrfs_restore(self):
        testkit.need_tool(self, "btrfs")
        image = testkit.fixture_image(self, "btrfs-rootdir")
        folder = tempfile.mkdtemp(prefix="velmora-btrfs-restore-")
        try:
            # -S restores the links too: a link's data is its target.
            subprocess.run(["btrfs", "restore", "-i", "-S", image, folder], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=300)
            restored = {}
            for top, folders, names in os.walk(folder):
                for name in names + [name for name in folders if os.path.islink(os.path.join(top, name))]:
                    path = os.path.join(top, name)
                    if os.path.islink(path):
                        data = os.fsencode(os.readlink(path))
                    else:
                        with open(path, "rb") as handle:
                            data = handle.read()
                    restored[os.path.relpath(path, folder)] = hashlib.sha256(data).hexdigest()
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        ours = {fields[7]: fields[5] for fields in rows(testkit.fs_listing(self, image, "--data")) if fields[1] == "-"}
        self.assertEqual(len(ours), 208)
        self.assertEqual(ours, restored)

    def test_compressed_volumes_read_back_equal(self):
        for name, compression in COMPRESSED:
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                with open(image + ".fs", encoding="utf-8") as handle:
                    dump = handle.read()
                # The kernel really compressed extents of this kind, and left the hole without one.
                self.assertIn("compression %d" % compression, dump)
                inode = re.search(r"key \((\d+) INODE_REF \d+\).*\n.*name: sparse\.bin\n", dump).group(1)
                self.assertEqual(re.findall(r"key \(%s EXTENT_DATA (\d+)\)" % inode, dump), ["0", "5242880"])
                testkit.assert_same_listing(self, testkit.fs_listing(self, image, "--data"), manifest(image),
                                            "--ignore-folder-sizes")

    def test_removed_entries_are_found_deleted_with_their_bytes(self):
        image = testkit.fixture_image(self, "btrfs-del")
        with open(image + ".fs", encoding="utf-8") as handle:
            dump = handle.read()
        for name in ("docs", "d3.txt", "f007.dat"):
            self.assertNotIn("name: %s\n" % name, dump)
        source = manifest(image)
        self.assertEqual(sorted(fields[7] for fields in rows(source) if fields[2] == "x"), sorted(REMOVED))
        # The listing is compared as a multiset: a live file listed twice is a difference.
        testkit.assert_same_listing(self, testkit.fs_listing(self, image, "--data"), source, "--ignore-folder-sizes")
        # The quick listing reads the live trees only.
        testkit.assert_same_listing(self, testkit.fs_listing(self, image, "--get-files"), live_only(source),
                                    "--ignore-folder-sizes")


if __name__ == "__main__":
    testkit.main()
