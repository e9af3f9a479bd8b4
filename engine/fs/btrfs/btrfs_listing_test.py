"""The Btrfs reader's listings (fs-listing --data, --get-files) against the trees that went into
the volumes and against `btrfs restore`: a volume made by mkfs.btrfs --rootdir, volumes the kernel
wrote with compress-force=zlib, lzo and zstd (with a sparse file whose hole has no extent item),
and one where files and a folder were removed after a sync, found again in stale leaves."""

import hashlib
import os
import re
import shutil
import struct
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


def leaves_of_the_fs_tree(data):
    """(offset, generation, {inode: transid of its inode item}, {inode: name}) of every leaf of the
    volume's file tree (owner 5) in the image's bytes, stale ones included."""
    super_block = 0x10000
    fsid = data[super_block + 0x20:super_block + 0x30]
    node_size = struct.unpack_from("<I", data, super_block + 0x94)[0]
    leaves = []
    for node in range(0, len(data) - node_size + 1, node_size):
        if data[node + 0x20:node + 0x30] != fsid or data[node + 100] != 0:
            continue
        generation, owner, count = struct.unpack_from("<QQI", data, node + 80)
        if owner != 5 or count > node_size // 25:
            continue
        transids, names = {}, {}
        for index in range(count):
            objectid, kind, _, offset, size = struct.unpack_from("<QBQII", data, node + 101 + index * 25)
            body = node + 101 + offset
            if offset + size > node_size - 101:
                continue
            if kind == 1 and size >= 160:
                transids[objectid] = struct.unpack_from("<Q", data, body + 8)[0]
            elif kind == 12 and size >= 10:
                length = struct.unpack_from("<H", data, body + 8)[0]
                names[objectid] = data[body + 10:body + 10 + length]
        leaves.append((node, generation, transids, names))
    return leaves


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

    def test_an_older_inode_in_a_leaf_of_the_same_generation_does_not_hide_the_newer(self):
        # The kernel can write a leaf out and change an inode in it again before the commit: leaves
        # of one generation then hold two versions of the inode. Here every stale leaf with the
        # first version of docs/ (the times of its copy) is given the generation of the leaves with
        # the last one: the files are still listed with their last times.
        image = testkit.fixture_image(self, "btrfs-del")
        with open(image, "rb") as handle:
            data = bytearray(handle.read())
        leaves = leaves_of_the_fs_tree(data)
        docs = {inode for _, _, _, names in leaves for inode, name in names.items()
                if name in (b"docs", b"d1.txt", b"d2.txt", b"d3.txt")}
        self.assertEqual(len(docs), 4)
        last = max(transid for _, _, transids, _ in leaves for inode, transid in transids.items() if inode in docs)
        newest = max(generation for _, generation, transids, _ in leaves
                     if any(transids.get(inode) == last for inode in docs))
        older = [node for node, _, transids, _ in leaves if any(transids.get(inode, last) < last for inode in docs)]
        self.assertTrue(older, "no stale leaf holds the first version of docs/")
        for node in older:
            struct.pack_into("<Q", data, node + 80, newest)
        folder = tempfile.mkdtemp(prefix="velmora-btrfs-versions-")
        self.addCleanup(shutil.rmtree, folder, True)
        edited = os.path.join(folder, "btrfs-del.img")
        with open(edited, "wb") as handle:
            handle.write(data)
        testkit.assert_same_listing(self, testkit.fs_listing(self, edited, "--data"), manifest(image),
                                    "--ignore-folder-sizes")


if __name__ == "__main__":
    testkit.main()
