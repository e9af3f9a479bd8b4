"""The UFS reader's listings (fs-listing --data --ids) against sleuthkit (fls through fls2listing,
icat and istat) and against the trees that went into makefs's volumes: UFS1 and UFS2 in both
byte orders, with a file removed as unlink leaves it, a folder removed as `rm -r` leaves it and,
on UFS1, a zeroed single-indirect pointer."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

ZONES = ("UTC", "Europe/Berlin")
IMAGES = (("ufs1-le", "ufs1"), ("ufs1-be", "ufs1"), ("ufs2-le", "ufs2"), ("ufs2-be", "ufs2"))
GONE = "sub/gone"
# Files whose bytes are also checked against icat: the holey file, the unlinked one, the one
# that needs indirect blocks on every geometry, and one found by the free-space scan.
ICAT_PATHS = ("holey.bin", "sub/deep/f010.dat", "sub/big.bin", "ten.bin", "small.txt")
# Symbolic links are listed with their targets as their data (readlink of the source); fls names
# them "NAME -> TARGET", and what tsk_recover writes for a short one is not its target.
LINKS = ("fastlink", "sub/slowlink")


def rows(listing):
    return [line.split("\t") for line in listing.decode("utf-8", "surrogateescape").split("\n")[1:]
            if line and not line.startswith("#")]


def build(fields_list):
    text = "# fs-listing 1\n" + "".join("\t".join(fields) + "\n" for fields in fields_list)
    return text.encode("utf-8", "surrogateescape")


def without_scanned(listing):
    """The listing without the entries that only the free-space scan finds (what went into the
    removed folder): sleuthkit does not look at free fragments."""
    return build([fields for fields in rows(listing) if not fields[7].startswith(GONE + "/")])


def gone_without_time(listing):
    """The removed folder's inode is freed: the reader lists its name without inode data."""
    result = []
    for fields in rows(listing):
        fields[7] = fields[7].split(" -> ")[0]
        if fields[7] == GONE:
            fields[4] = "-"
            # fls calls the freed inode "d/-": a folder by its entry, not by its mode.
            fields[1] = "d"
        result.append(fields)
    return build(result)


class UFSListingTest(unittest.TestCase):
    def test_listings_equal_sleuthkit_and_the_source(self):
        for name, fs_type in IMAGES:
            image = testkit.fixture_image(self, name)
            for zone in ZONES:
                with self.subTest(image=name, zone=zone):
                    ours = testkit.fs_listing(self, image, "--data", "--ids", zone=zone)
                    theirs = testkit.fls_listing(self, image, fs_type, "--ids", zone=zone)
                    testkit.assert_same_listing(self, without_scanned(ours), gone_without_time(theirs))
                    with open(image + ".manifest", "rb") as handle:
                        source = gone_without_time(handle.read())
                    # The manifest gives folders size 0; the reader gives their inodes' sizes.
                    testkit.assert_same_listing(self, ours, source, "--ignore-folder-sizes")

    def test_deleted_entries(self):
        for name, fs_type in IMAGES:
            image = testkit.fixture_image(self, name)
            with self.subTest(image=name):
                ours = {fields[7]: fields for fields in rows(testkit.fs_listing(self, image, "--data", "--ids"))}
                fls = subprocess.run(["fls", "-f", fs_type, "-r", "-p", image], stdout=subprocess.PIPE,
                                     check=True).stdout.decode()
                unlinked = re.search(r"^r/r \* (\d+)\(realloc\):\tsub/deep/f010\.dat$", fls, re.M)
                self.assertIsNotNone(unlinked, fls)
                self.assertEqual(ours["sub/deep/f010.dat"][2], "x")
                self.assertEqual(ours["sub/deep/f010.dat"][6], unlinked.group(1))
                folder = re.search(r"^d/- \* (\d+)\(realloc\):\tsub/gone$", fls, re.M)
                self.assertIsNotNone(folder, fls)
                self.assertEqual(ours[GONE][1:3], ["d", "x"])
                self.assertEqual(ours[GONE][6], folder.group(1))
                for child in ("a.txt", "b.txt", "c.txt"):
                    self.assertEqual(ours[GONE + "/" + child][1:3], ["-", "x"], child)

    def test_every_files_bytes_equal_tsk_recover_and_the_source(self):
        # One tsk_recover run dumps every allocated file (icat per file would take 20 s an image);
        # it writes no empty file, so those must hash as nothing on our side.
        testkit.need_tool(self, "tsk_recover")
        empty = hashlib.sha256(b"").hexdigest()
        for name, fs_type in IMAGES:
            image = testkit.fixture_image(self, name)
            ours = {fields[7]: fields for fields in rows(testkit.fs_listing(self, image, "--data"))}
            with open(image + ".manifest", "rb") as handle:
                source = {fields[7]: fields for fields in rows(handle.read())}
            live = {path: fields for path, fields in ours.items() if fields[1:3] == ["-", "-"]}
            with self.subTest(image=name), tempfile.TemporaryDirectory() as folder:
                subprocess.run(["tsk_recover", "-a", "-f", fs_type, image, folder], stdout=subprocess.DEVNULL,
                               check=True)
                recovered = {}
                for top, _, names in os.walk(folder):
                    for file_name in names:
                        path = os.path.join(top, file_name)
                        with open(path, "rb") as handle:
                            recovered[os.path.relpath(path, folder)] = hashlib.sha256(handle.read()).hexdigest()
                self.assertGreater(len(recovered), 2200)
                self.assertEqual(sorted(recovered), sorted(path for path, fields in live.items() if fields[5] != empty))
                for path, fields in sorted(live.items()):
                    if path not in LINKS:
                        self.assertEqual(fields[5], recovered.get(path, empty), path)
                    self.assertEqual(fields[3:4] + fields[5:6], source[path][3:4] + source[path][5:6], path)

    def test_bytes_and_times_equal_icat_and_istat(self):
        testkit.need_tool(self, "icat", "istat")
        for name, fs_type in IMAGES:
            image = testkit.fixture_image(self, name)
            ours = {fields[7]: fields for fields in rows(testkit.fs_listing(self, image, "--data", "--ids"))}
            for path in ICAT_PATHS + (GONE + "/a.txt",):
                with self.subTest(image=name, path=path):
                    inode = ours[path][6]
                    data = subprocess.run(["icat", "-f", fs_type, image, inode], stdout=subprocess.PIPE,
                                          check=True).stdout
                    self.assertEqual(ours[path][5], hashlib.sha256(data).hexdigest())
                    istat = subprocess.run(["istat", "-f", fs_type, image, inode], stdout=subprocess.PIPE,
                                           check=True, env=dict(os.environ, TZ="UTC")).stdout.decode()
                    modified = re.search(r"File Modified:\s+(\S+) (\d\d:\d\d:\d\d)", istat)
                    self.assertIsNotNone(modified, istat)
                    self.assertEqual(ours[path][4], "%sT%sZ" % modified.groups())


if __name__ == "__main__":
    testkit.main()
