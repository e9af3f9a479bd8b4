"""fls2listing and listing-diff on the FAT16 fixture image (tests/fixtures/fat/make-fat16.sh):
the listing equals what the source tree and FAT's rules predict, and listing-diff counts each
kind of change once."""

import argparse
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import fslisting  # noqa: E402
import testkit  # noqa: E402

# The maker asks for 4 sectors of 512 bytes per cluster; sleuthkit gives a FAT folder the size
# of its clusters, and every folder of this tree fits in one.
FOLDER_SIZE = 2048
SHORT_PART = r"[A-Z0-9!#$%&'()@^_`{}~-]"


def short_name_only(name):
    """Whether mcopy stores NAME as an 8.3 entry without a long name: it fits 8.3 and each of
    base and extension is all upper or all lower case (the NT case bits keep the lower case)."""
    base, dot, extension = name.partition(".")
    if not re.fullmatch(SHORT_PART + "{1,8}", base.upper()):
        return False
    if dot and not re.fullmatch(SHORT_PART + "{1,3}", extension.upper()):
        return False
    return all(part == part.upper() or part == part.lower() for part in (base, extension))


def expected_from_manifest(manifest_lines):
    """The lines fls2listing --data should print for the image made from the manifest's tree."""
    deleted = {line.split("\t")[7] for line in manifest_lines if line.split("\t")[2] == "x"}
    expected = []
    for line in manifest_lines:
        partition, folder, gone, size, mtime, data, ident, path = line.split("\t")
        parts = path.split("/")
        for index, part in enumerate(parts):
            # A deleted 8.3-only entry loses its first character (0xE5 marks it); sleuthkit
            # shows "_" there. Long names keep the whole name.
            if "/".join(parts[: index + 1]) in deleted and short_name_only(part):
                parts[index] = "_" + part[1:]
        seconds = fslisting.parse_time(mtime)
        expected.append(fslisting.format_line(
            int(partition), folder == "d", gone == "x", FOLDER_SIZE if folder == "d" else int(size),
            seconds - seconds % 2,  # FAT keeps mtimes in 2-second steps
            data, ident, "/".join(parts)))
    return fslisting.sorted_lines(expected)


class Fls2ListingFat16Test(unittest.TestCase):
    def setUp(self):
        testkit.need_tool(self, "fls", "icat")
        # FAT times are local: the maker wrote them under TZ=UTC, so read them under it too.
        os.environ["TZ"] = "UTC"
        self.image = testkit.fixture_image(self, "fat16")
        self.manifest = fslisting.read_listing(self.image + ".manifest")

    def listing(self, *args):
        result = testkit.run_tool("fls2listing", *args)
        self.assertEqual(result.returncode, 0, result.stderr.decode("utf-8", "replace"))
        text = result.stdout.decode("utf-8")
        lines = text.split("\n")
        self.assertEqual(lines[0], fslisting.HEADER)
        self.assertEqual(lines[-1], "")
        return lines[1:-1]

    def diff(self, lines_a, lines_b):
        """listing-diff's run on two listings of these lines."""
        with tempfile.TemporaryDirectory() as folder:
            a, b = os.path.join(folder, "a"), os.path.join(folder, "b")
            for path, lines in ((a, lines_a), (b, lines_b)):
                with open(path, "wb") as handle:
                    fslisting.write_listing(handle, lines)
            return testkit.run_tool("listing-diff", a, b)

    def test_listing_matches_the_source_tree(self):
        listing = self.listing("--data", "-f", "fat16", self.image)
        self.assertEqual(listing, expected_from_manifest(self.manifest))
        paths = [line.split("\t")[7] for line in listing]
        self.assertIn("_EADME.TXT", paths)
        self.assertIn("Docs/Sub Folder/_eep/Ünïcödé naïve.dat", paths)
        for dropped in ("TESTVOL", "$MBR", "$FAT1", "$FAT2", "$OrphanFiles"):
            self.assertFalse([path for path in paths if dropped in path], dropped)

    def test_manifest_and_listing_agree_under_the_fat_rules(self):
        with tempfile.TemporaryDirectory() as folder:
            listing = os.path.join(folder, "fls.listing")
            with open(listing, "wb") as handle:
                fslisting.write_listing(handle, self.listing("--data", "-f", "fat16", self.image))
            strict = testkit.run_tool("listing-diff", self.image + ".manifest", listing)
            ruled = testkit.run_tool("listing-diff", "--ignore-folder-sizes", "--mtime-tolerance", "1",
                                     "--deleted-first-char", "*=_", self.image + ".manifest", listing)
        self.assertEqual(strict.returncode, 1)
        self.assertEqual(ruled.returncode, 0, ruled.stdout.decode("utf-8"))

    def test_the_kit_compares_sleuthkits_view_with_the_manifest_under_the_fat_rules(self):
        # As a reader's listing test does, with fs-listing's listing in place of the manifest.
        theirs = testkit.fls_listing(self, self.image, "fat16", "--data")
        with open(self.image + ".manifest", "rb") as handle:
            manifest = handle.read()
        testkit.assert_same_listing(self, manifest, theirs, "--ignore-folder-sizes", "--mtime-tolerance", "1",
                                    "--deleted-first-char", "*=_")

    def test_ids_are_the_inode_addresses_fls_shows(self):
        plain = subprocess.run(["fls", "-r", "-p", "-f", "fat16", self.image], stdout=subprocess.PIPE, check=True)
        inodes = {}
        for raw in plain.stdout.decode("utf-8").splitlines():
            match = re.match(r"^\S+ (\* )?(\d+):\t(.*)$", raw)
            if match:
                inodes[(match.group(3), "x" if match.group(1) else "-")] = match.group(2)
        listing = self.listing("--ids", "-f", "fat16", self.image)
        self.assertEqual(len(listing), len(self.manifest))
        for line in listing:
            fields = line.split("\t")
            self.assertEqual(fields[6], inodes[(fields[7], fields[2])], line)

    def test_offset_reads_the_volume_inside_a_partitioned_disk(self):
        testkit.need_tool(self, "sfdisk")
        with tempfile.TemporaryDirectory() as folder:
            disk = os.path.join(folder, "disk.img")
            with open(disk, "wb") as handle:
                handle.truncate((2048 + 65536 + 2048) * 512)
            subprocess.run(["sfdisk", "-q", disk], input=b"label: dos\nstart=2048, size=65536, type=6\n", check=True)
            with open(self.image, "rb") as source, open(disk, "r+b") as target:
                target.seek(2048 * 512)
                target.write(source.read())
            inside = self.listing("--partition", "1", "-o", "2048", "-f", "fat16", disk)
        bare = self.listing("-f", "fat16", self.image)
        self.assertEqual(inside, ["1" + line[1:] for line in bare])

    def test_a_file_icat_cannot_read_fails_the_comparison(self):
        loader = importlib.machinery.SourceFileLoader("fls2listing", os.path.join(testkit.TOOLS_DIR, "fls2listing"))
        spec = importlib.util.spec_from_loader(loader.name, loader)
        tool = importlib.util.module_from_spec(spec)
        loader.exec_module(tool)
        where = argparse.Namespace(type="fat16", pool=None, block=None, offset=None, image=self.image)
        # An inode beyond the volume: icat fails on it, and the data field says so.
        self.assertEqual(tool.hash_inode(where, "99999999"), fslisting.UNREADABLE)
        listing = self.listing("--data", "-f", "fat16", self.image)
        unread = []
        for line in listing:
            fields = line.split("\t")
            if fields[5] != "-":
                fields[5] = fslisting.UNREADABLE
            unread.append("\t".join(fields))
        self.assertEqual(self.diff(listing, unread).returncode, 1,
                         "a listing none of whose files could be read compares as different")

    def test_listing_diff_counts_each_change_once(self):
        listing = self.listing("--data", "-f", "fat16", self.image)
        changed = []
        for line in listing:
            fields = line.split("\t")
            if fields[7] == "Docs/report-2024.bin":
                fields[3] = "99999"
            elif fields[7] == "PHOTOS/IMG0001.JPG":
                continue
            elif fields[7] == "lower.txt":
                fields[2] = "x"
            changed.append("\t".join(fields))
        self.assertEqual(len(changed), len(listing) - 1)
        same = self.diff(listing, listing)
        result = self.diff(listing, changed)
        self.assertEqual(same.returncode, 0)
        self.assertEqual(same.stdout.decode("utf-8"), "0 differences\n")
        self.assertEqual(result.returncode, 1)
        report = result.stdout.decode("utf-8").splitlines()
        self.assertEqual(report[-1], "3 differences")
        self.assertEqual(sorted(report[:-1]), sorted([
            "changed:\t0\tDocs/report-2024.bin\tsize 100000 -> 99999",
            "changed:\t0\tlower.txt\tdeleted - -> x",
            "only in A:\t" + next(line for line in listing if line.endswith("\tPHOTOS/IMG0001.JPG")),
        ]))


if __name__ == "__main__":
    testkit.main()
