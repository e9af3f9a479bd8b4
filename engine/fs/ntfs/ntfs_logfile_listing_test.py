"""The files the $LogFile pass adds, as the program lists them (fs-listing --data, through the
engine's mount and analysis), on the volumes whose log tests/fixtures/ntfs/ntfs_synth_logfile.py
wrote (4096- and 512-byte clusters): exactly the live files sleuthkit lists, the removed file read
through its record image with the bytes that went in, a name only the log knows listed with no
data, the two page-boundary names dated by their index keys, and nothing of the records the pass
must skip."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

IMAGES = ("ntfs-logfile", "ntfs-logfile-c512")
# The moment the generator writes into its index keys.
KEY_TIME = "2022-06-18T04:26:40Z"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
SYSTEM_FOLDER = "$ System Data"


def lines(listing):
    """path -> fields of a listing's file lines."""
    result = {}
    for line in listing.decode("utf-8", "surrogateescape").split("\n"):
        if line and not line.startswith("#"):
            fields = line.split("\t")
            result.setdefault(fields[7], []).append(fields)
    return result


class NTFSLogFileListingTest(unittest.TestCase):
    def check(self, name):
        image = testkit.fixture_image(self, name)
        ours = lines(testkit.fs_listing(self, image, "--data"))
        fls = lines(testkit.fls_listing(self, image, "ntfs", "--data"))
        # Everything outside the volume's metadata: the maker's files and what the log gave.
        files = {path: entries for path, entries in ours.items()
                 if not path.startswith(SYSTEM_FOLDER) and not path.startswith("$")}
        self.assertEqual(sorted(files), ["crossing.txt", "docs", "docs/journal-only.txt", "docs/keep.txt",
                                         "docs/reuser.txt", "docs/victim.bin", "straddle.txt"])
        for path, entries in files.items():
            self.assertEqual(len(entries), 1, "%s listed %d times" % (path, len(entries)))
        # The live files as sleuthkit lists them: folder, deleted, size, time and data.
        for path in ("docs", "docs/keep.txt", "docs/reuser.txt"):
            with self.subTest(path=path):
                self.assertEqual(files[path][0][2], "-")
                if path != "docs":
                    self.assertEqual(files[path][0][1:6], fls[path][0][1:6])
        # The removed file, read through its record image: the size the later record set.
        with open(image + ".src/victim.bin", "rb") as handle:
            victim = handle.read()
        self.assertEqual(files["docs/victim.bin"][0][1:4], ["-", "x", "10000"])
        self.assertEqual(files["docs/victim.bin"][0][5], hashlib.sha256(victim).hexdigest())
        # Its record now holds reuser.txt under another sequence number: a size and no data.
        self.assertEqual(files["docs/journal-only.txt"][0][1:4], ["-", "x", "777"])
        self.assertEqual(files["docs/journal-only.txt"][0][5], EMPTY_SHA256)
        for path, size in (("straddle.txt", "4321"), ("crossing.txt", "1234")):
            with self.subTest(path=path):
                self.assertEqual(files[path][0][1:5], ["-", "x", size, KEY_TIME])

    def test_files_from_the_log(self):
        for name in IMAGES:
            with self.subTest(image=name):
                self.check(name)


if __name__ == "__main__":
    testkit.main()
