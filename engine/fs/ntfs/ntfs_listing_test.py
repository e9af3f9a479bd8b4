"""The NTFS reader's listing (fs-listing, through the engine's mount and analysis) against sleuthkit's
(fls2listing) and against what went into the image (the manifest), under UTC and Europe/Berlin, on
the three ntfs-3g fixtures (4096- and 512-byte clusters, 4096-byte sectors). The reader's own
listing (GetFiles) hands its entries on without a drive number, so fs-listing --get-files has
nothing to show for NTFS: e_uNTFS_test checks it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

IMAGES = ("ntfs", "ntfs-c512", "ntfs-s4096")
ZONES = ("UTC", "Europe/Berlin")
# fs-listing loads the English texts: the engine's pseudo folder of the volume's metadata files.
SYSTEM_FOLDER = "$ System Data"
# A time stamp of 0 (1601-01-01, as mkntfs leaves the $MFT's) is shown by sleuthkit through a
# 32-bit conversion that wraps to this moment.
FLS_ZERO_TIME = "2076-11-29T08:54:34Z"
ZERO_TIME = "1601-01-01T00:00:00Z"


def parse(listing):
    header, lines = [], []
    for line in listing.decode("utf-8", "surrogateescape").split("\n"):
        if not line:
            continue
        if line.startswith("#"):
            header.append(line)
        else:
            lines.append(line.split("\t"))
    return header, lines


def join(header, lines):
    return ("\n".join(header[:1] + ["\t".join(fields) for fields in lines]) + "\n").encode("utf-8", "surrogateescape")


def is_metadata_name(component):
    return component.startswith("$") and "." not in component


def fls_as_ours(listing, stream_only):
    """fls2listing's lines as this reader lists the volume: the $FILE_NAME lines left out; a named
    stream folded into its file (a file fls shows only by its streams, as $Secure, stays once, its
    size that of no stream: 0, and its path goes to STREAM_ONLY); the record number as the id; the
    metadata files of the root under the system-data folder. A deleted folder's body line has the
    mode "-/d...", which fls2listing does not take for a folder: its $I30 index (type 144) says it
    is one."""
    header, lines = parse(listing)
    files = {}
    streams = {}
    for fields in lines:
        path = fields[7]
        if path.endswith(" ($FILE_NAME)"):
            continue
        record = fields[6].split("-")
        fields[6] = record[0]
        if len(record) > 1 and record[1] == "144" and ":" not in path:
            fields[1] = "d"
        if fields[4] == FLS_ZERO_TIME:
            fields[4] = ZERO_TIME
        top = path.split("/")[0]
        if is_metadata_name(top.split(":")[0]):
            path = SYSTEM_FOLDER + "/" + path
        last = path.rsplit("/", 1)[-1]
        if ":" in last:
            base = path[: len(path) - len(last)] + last.split(":")[0]
            fields[7] = base
            fields[3] = "0"
            streams.setdefault((base, fields[2]), fields)
            continue
        fields[7] = path
        files[(path, fields[2])] = fields
    for key, fields in streams.items():
        if key not in files:
            files[key] = fields
            stream_only.add(key[0])
    return join(header, sorted(files.values(), key=lambda f: (f[7], f)))


def ours_as_compared(listing, stream_only):
    """fs-listing's lines without the system-data folder itself (a pseudo folder, not on the
    volume); a file fls shows only by its streams with size 0."""
    header, lines = parse(listing)
    kept = []
    for fields in lines:
        if fields[7] == SYSTEM_FOLDER:
            continue
        if fields[7] in stream_only:
            fields[3] = "0"
        kept.append(fields)
    return join(header, kept)


class NtfsListingTest(unittest.TestCase):
    def test_listing_equals_fls(self):
        for name in IMAGES:
            image = testkit.fixture_image(self, name)
            for zone in ZONES:
                with self.subTest(image=name, zone=zone):
                    ours = testkit.fs_listing(self, image, "--ids", zone=zone)
                    theirs = testkit.fls_listing(self, image, "ntfs", "--ids", zone=zone)
                    stream_only = set()
                    theirs = fls_as_ours(theirs, stream_only)
                    self.assertIn(SYSTEM_FOLDER + "/$Secure", stream_only)
                    # fls gives a folder the size of its index root; this reader that of its name.
                    testkit.assert_same_listing(self, ours_as_compared(ours, stream_only), theirs,
                                                "--ignore-folder-sizes")

    def test_listing_equals_the_manifest(self):
        for name in IMAGES:
            image = testkit.fixture_image(self, name)
            with open(image + ".manifest", "rb") as handle:
                manifest = handle.read()
            for zone in ZONES:
                with self.subTest(image=name, zone=zone):
                    # The data of every file (deleted ones too) against its source copy, once.
                    options = ("--data",) if zone == "UTC" else ()
                    ours = testkit.fs_listing(self, image, *options, zone=zone)
                    # The metadata files are not in the source tree; folders carry no size there.
                    testkit.assert_same_listing(self, ours, manifest, "--drop-pseudo", SYSTEM_FOLDER,
                                                "--ignore-folder-sizes")


if __name__ == "__main__":
    testkit.main()
