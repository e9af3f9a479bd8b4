"""The VMFS reader's listings of the datastores that make-vmfs.py writes, against what went in
(the manifest and the lost descriptors' list) and against the independent readers: debugvmfs
(vmfs-tools) and debugvmfs6 (vmfs6-tools) `ls -l` of every folder, and the trees vmfs-fuse and
vmfs6-fuse mounted when the images were made."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

sys.path.insert(0, testkit.TOOLS_DIR)
import fslisting  # noqa: E402

# Image, tool, partition of the volume, and the files each tool reads (the address modes it knows).
IMAGES = (
    ("vmfs5", "debugvmfs", 0, ("small.txt", "sub/plain.bin", "sub/mode1.bin", "sub/mode3.bin")),
    ("vmfs6", "debugvmfs6", 0, ("small.txt", "sub/plain.bin", "sub/mode3.bin", "sub/thin.vmdk", "sub/mode5.bin")),
    ("vmfs5-gpt", "debugvmfs", 1, ()),
)
STORE = "datastore1"
LOST = "Lost and Found"
RULES = ("--ignore-folder-sizes", "--drop-pseudo", LOST)


def rows(listing):
    return [line.split("\t") for line in listing.decode("utf-8", "surrogateescape").split("\n")
            if line and not line.startswith("#")]


def as_listing(lines):
    return ("\n".join([fslisting.HEADER] + fslisting.sorted_lines(lines)) + "\n").encode("utf-8", "surrogateescape")


def without_store_time(listing):
    # The datastore's folder has a creation time only; the manifest gives its source folder's.
    out = []
    for fields in rows(listing):
        if fields[7] == STORE:
            fields[4] = "-"
        out.append("\t".join(fields))
    return as_listing(out)


class VmfsListingTest(unittest.TestCase):
    def test_listings_equal_the_manifest(self):
        for name, _, _, _ in IMAGES:
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                with open(image + ".manifest", "rb") as handle:
                    manifest = without_store_time(handle.read())
                analysed = without_store_time(testkit.fs_listing(self, image, "--data"))
                testkit.assert_same_listing(self, analysed, manifest, *RULES)
                # The lighter listing: no lost files and no data, the rest alike.
                listed = without_store_time(testkit.fs_listing(self, image, "--get-files"))
                testkit.assert_same_listing(self, listed, manifest, *RULES)
                self.assertNotIn(LOST, [fields[7] for fields in rows(listed)])

    def test_unreached_descriptors_are_lost_files(self):
        for name, _, partition, _ in IMAGES:
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                with open(image + ".lost") as handle:
                    wanted = sorted(tuple(line.split()) for line in handle if line.strip())
                ours = [fields for fields in rows(testkit.fs_listing(self, image, "--data", "--ids"))
                        if fields[7].startswith(LOST + "/")]
                self.assertEqual(sorted((fields[3], fields[5]) for fields in ours), wanted)
                for fields in ours:
                    self.assertEqual(fields[0:3], [str(partition), "-", "x"])
                    # The datastore's name and the file id, five digits at least.
                    self.assertEqual(fields[7], "%s/%s_%05d" % (LOST, STORE, int(fields[6])))

    def tool_listing(self, tool, volume, folder):
        result = subprocess.run([tool, volume, "ls", "-l", folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        entries = {}
        for line in result.stdout.decode("utf-8", "replace").split("\n"):
            match = re.match(r"^([d-])\S+\s+\d+\s+\S+\s+\S+\s+(\d+)\s+\S+\s+\S+\s+(.+)$", line)
            if match and match.group(3) not in (".", ".."):
                entries[match.group(3)] = (match.group(1), int(match.group(2)))
        return entries

    def test_live_entries_equal_the_tools_listing(self):
        for name, tool, _, _ in IMAGES[:2]:
            with self.subTest(image=name):
                testkit.need_tool(self, tool)
                image = testkit.fixture_image(self, name)
                ours = [fields for fields in rows(testkit.fs_listing(self, image))
                        if fields[7].startswith(STORE + "/") and fields[2] == "-"]
                theirs = {}
                pending = [""]
                while pending:
                    folder = pending.pop()
                    for entry, (kind, size) in self.tool_listing(tool, image, folder or "/").items():
                        path = folder + "/" + entry if folder else entry
                        theirs[path] = (kind, size)
                        if kind == "d":
                            pending.append(path)
                self.assertEqual({fields[7][len(STORE) + 1:]: fields[1] for fields in ours},
                                 {path: kind for path, (kind, _) in theirs.items()})
                for fields in ours:
                    if fields[1] == "-":
                        self.assertEqual(int(fields[3]), theirs[fields[7][len(STORE) + 1:]][1], fields[7])

    def test_bytes_equal_the_mounted_tree(self):
        for name, _, _, readable in IMAGES[:2]:
            with self.subTest(image=name):
                image = testkit.fixture_image(self, name)
                if not os.path.exists(image + ".fuse"):
                    self.skipTest("no FUSE mount when %s was made" % name)
                with open(image + ".fuse") as handle:
                    mounted = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in handle if line.strip())
                ours = {fields[7][len(STORE) + 1:]: fields[5] for fields in rows(testkit.fs_listing(self, image, "--data"))
                        if fields[7].startswith(STORE + "/") and fields[1:3] == ["-", "-"]}
                self.assertEqual(sorted(mounted), sorted(ours))
                for path in readable + tuple(p for p in mounted if p.endswith(".sf")):
                    self.assertEqual(ours[path], mounted[path], path)


if __name__ == "__main__":
    testkit.main()
