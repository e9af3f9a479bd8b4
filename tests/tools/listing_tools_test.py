"""Tests of the listing format, the fls body-line rules of fls2listing, and listing-diff's rules,
on small listings written here (the FAT16 image tests are in fls2listing_test.py)."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import fslisting  # noqa: E402
import testkit  # noqa: E402


def load_tool(name):
    path = os.path.join(testkit.TOOLS_DIR, name)
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), path)
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


fls2listing = load_tool("fls2listing")


class EscapeTest(unittest.TestCase):
    def test_names_escape_to_one_line_and_back(self):
        cases = [
            (b"plain name.txt", "plain name.txt"),
            (b"back\\slash", "back\\\\slash"),
            (b"tab\there", "tab\\there"),
            (b"new\nline", "new\\nline"),
            (b"bell\x07 del\x7f cr\r", "bell\\x07 del\\x7f cr\\x0d"),
            (b"bad \xff\xfe utf8 \xc3", "bad \\xff\\xfe utf8 \\xc3"),
            ("Ünïcödé naïve.dat".encode("utf-8"), "Ünïcödé naïve.dat"),
            (b"pipe|name", "pipe|name"),
            (b"literal \\x41", "literal \\\\x41"),
        ]
        for raw, escaped in cases:
            with self.subTest(raw=raw):
                self.assertEqual(fslisting.escape_name(raw), escaped)
                self.assertEqual(fslisting.unescape_name(escaped), raw)
                self.assertNotIn("\n", escaped)
                self.assertNotIn("\t", escaped)

    def test_times_are_utc_seconds_and_zero_is_a_dash(self):
        self.assertEqual(fslisting.format_time(1688214896), "2023-07-01T12:34:56Z")
        self.assertEqual(fslisting.format_time(0), "-")
        self.assertEqual(fslisting.format_time(-86400), "1969-12-31T00:00:00Z")
        self.assertEqual(fslisting.parse_time("2023-07-01T12:34:56Z"), 1688214896)

    def test_lines_sort_by_partition_then_path_bytes(self):
        lines = [
            fslisting.format_line(1, False, False, 1, 0, None, None, "a"),
            fslisting.format_line(0, False, False, 1, 0, None, None, "b"),
            fslisting.format_line(0, False, False, 1, 0, None, None, "B"),
            fslisting.format_line(0, False, True, 2, 0, None, None, "a"),
            fslisting.format_line(0, False, False, 2, 0, None, None, "a"),
            fslisting.format_line(0, False, False, 1, 0, None, None, "\u00e4"),
            fslisting.format_line(10, False, False, 1, 0, None, None, "a"),
        ]
        paths = [(line.split("\t")[0], line.split("\t")[2], line.split("\t")[7]) for line in fslisting.sorted_lines(lines)]
        self.assertEqual(paths, [("0", "-", "B"), ("0", "-", "a"), ("0", "x", "a"), ("0", "-", "b"), ("0", "-", "\u00e4"),
                                 ("1", "-", "a"), ("10", "-", "a")])


class BodyLineTest(unittest.TestCase):
    def test_a_pipe_in_a_name_survives_the_split(self):
        cases = [
            (b"0|/plain.txt|12|r/rrwxrwxrwx|0|0|5|1|100|2|3", b"/plain.txt", "12", 5, 100),
            (b"0|/a|b|c (deleted)|7-128-1|r/rrwxrwxrwx|0|0|9|1|200|2|3", b"/a|b|c (deleted)", "7-128-1", 9, 200),
            (b"0|/ends with|||3|d/drwxrwxrwx|0|0|2048|0|0|0|0", b"/ends with||", "3", 2048, 0),
            (b"d41d8cd98f00b204e9800998ecf8427e|/|starts|4|r/r---------|0|0|1|0|5|0|0", b"/|starts", "4", 1, 5),
        ]
        for raw, path, inode, size, mtime in cases:
            with self.subTest(raw=raw):
                body = fls2listing.parse_body_line(raw)
                self.assertEqual((body.path, body.inode, body.size, body.mtime), (path, inode, size, mtime))
        with self.assertRaises(ValueError):
            fls2listing.parse_body_line(b"r/r 12:\tplain.txt")

    def test_entries_that_are_not_files_of_the_volume_are_dropped(self):
        def body(path, mode="r/rrwxrwxrwx"):
            return fls2listing.BodyLine(path, "3", mode, 0, 0)

        cases = [
            ("fat16", body(b"/$MBR", "v/v---------"), True),
            ("fat16", body(b"/$OrphanFiles", "V/V---------"), True),
            ("fat16", body(b"/$OrphanFiles/_ILE.TXT (deleted)"), True),
            ("fat16", body(b"/TESTVOL     (Volume Label Entry)"), True),
            ("exfat", body(b"/$ALLOC_BITMAP"), True),
            ("exfat", body(b"/$UPCASE_TABLE"), True),
            ("exfat", body(b"/Docs/$ALLOC_BITMAP"), False),
            ("fat16", body(b"/$ALLOC_BITMAP"), False),
            ("fat16", body(b"/$OrphanFilesLike.txt"), False),
            ("fat16", body(b"/README.TXT (deleted)"), False),
        ]
        for fs_type, entry, expected in cases:
            with self.subTest(fs_type=fs_type, path=entry.path):
                self.assertEqual(fls2listing.is_dropped(entry, fs_type), expected)

    def test_deleted_suffixes_become_the_flag(self):
        self.assertEqual(fls2listing.split_deleted(b"/a.txt (deleted)"), (b"/a.txt", True))
        self.assertEqual(fls2listing.split_deleted(b"/a.txt (deleted-realloc)"), (b"/a.txt", True))
        self.assertEqual(fls2listing.split_deleted(b"/a (deleted).txt"), (b"/a (deleted).txt", False))


def line(path, folder=False, deleted=False, size=10, mtime=1688214896, data="-", ident="-", partition=0):
    return fslisting.format_line(partition, folder, deleted, size, mtime, data, ident, path)


BASE = [
    line("Docs", folder=True, size=2048),
    line("Docs/report.bin", size=100000, data="aa" * 32),
    line("README.TXT", size=6, data="bb" * 32),
    line("_EADME.TXT", deleted=True, size=6, data="cc" * 32),
]


class ListingDiffTest(unittest.TestCase):
    def diff(self, lines_a, lines_b, *rules, header_a=fslisting.HEADER):
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for name, lines, header in (("a", lines_a, header_a), ("b", lines_b, fslisting.HEADER)):
                path = os.path.join(folder, name)
                with open(path, "w", encoding="utf-8") as handle:
                    handle.write("\n".join([header] + lines) + "\n")
                paths.append(path)
            result = testkit.run_tool("listing-diff", *rules, *paths)
        output = result.stdout.decode("utf-8").splitlines()
        return result.returncode, output[:-1], output[-1] if output else ""

    def test_rules_are_opt_in(self):
        def replaced(old, new):
            return [new if entry == old else entry for entry in BASE]

        cases = [
            ("identical", BASE, [], 0),
            ("folder size", replaced(BASE[0], line("Docs", folder=True, size=4096)), [], 1),
            ("folder size ignored", replaced(BASE[0], line("Docs", folder=True, size=4096)),
             ["--ignore-folder-sizes"], 0),
            ("file size with folder rule", replaced(BASE[2], line("README.TXT", size=7, data="bb" * 32)),
             ["--ignore-folder-sizes"], 1),
            ("mtime 2 s off", replaced(BASE[2], line("README.TXT", size=6, mtime=1688214898, data="bb" * 32)), [], 1),
            ("mtime within tolerance", replaced(BASE[2], line("README.TXT", size=6, mtime=1688214898, data="bb" * 32)),
             ["--mtime-tolerance", "2"], 0),
            ("mtime beyond tolerance", replaced(BASE[2], line("README.TXT", size=6, mtime=1688214899, data="bb" * 32)),
             ["--mtime-tolerance", "2"], 1),
            ("zero time is no time", replaced(BASE[2], line("README.TXT", size=6, mtime=0, data="bb" * 32)),
             ["--mtime-tolerance", "100000000"], 1),
            ("case differs", replaced(BASE[2], line("README.txt", size=6, data="bb" * 32)), [], 2),
            ("case ignored", replaced(BASE[2], line("README.txt", size=6, data="bb" * 32)), ["--ignore-case", "*.txt"], 0),
            ("case ignored elsewhere", replaced(BASE[2], line("README.txt", size=6, data="bb" * 32)),
             ["--ignore-case", "*.bin"], 2),
            ("deleted first char", replaced(BASE[3], line("?EADME.TXT", deleted=True, size=6, data="cc" * 32)), [], 2),
            ("deleted first char mapped", replaced(BASE[3], line("?EADME.TXT", deleted=True, size=6, data="cc" * 32)),
             ["--deleted-first-char", "_=?"], 0),
            ("any deleted first char", replaced(BASE[3], line("XEADME.TXT", deleted=True, size=6, data="cc" * 32)),
             ["--deleted-first-char", "*=?"], 0),
            ("live names keep their first char", replaced(BASE[2], line("?EADME.TXT", size=6, data="bb" * 32)),
             ["--deleted-first-char", "*=?"], 2),
            ("pseudo folder", BASE + [line("Lost Files", folder=True, size=0), line("Lost Files/x.bin")], [], 2),
            ("pseudo folder dropped", BASE + [line("Lost Files", folder=True, size=0), line("Lost Files/x.bin")],
             ["--drop-pseudo", "Lost Files"], 0),
            ("no hashes on one side", [entry.replace("aa" * 32, "-").replace("bb" * 32, "-").replace("cc" * 32, "-")
                                       for entry in BASE], [], 0),
            ("one hash differs", replaced(BASE[1], line("Docs/report.bin", size=100000, data="dd" * 32)), [], 1),
            # Data the oracle could not read is a difference, even when it could read no file at all.
            ("one file unreadable", replaced(BASE[1], line("Docs/report.bin", size=100000, data="!")), [], 1),
            ("every file unreadable", [entry.replace("aa" * 32, "!").replace("bb" * 32, "!").replace("cc" * 32, "!")
                                       for entry in BASE], [], 3),
            ("ids on one side only", [line("Docs", folder=True, size=2048, ident="5")] + BASE[1:], [], 0),
            ("one duplicate fewer", BASE + [BASE[2]], [], 1),
        ]
        for name, other, rules, count in cases:
            with self.subTest(name):
                status, differences, summary = self.diff(BASE, other, *rules)
                self.assertEqual(len(differences), count, differences)
                self.assertEqual(summary, "%d difference%s" % (count, "" if count == 1 else "s"))
                self.assertEqual(status, 1 if count else 0)

    def test_a_changed_entry_is_one_difference_naming_each_field(self):
        other = [BASE[0], BASE[1], line("README.TXT", deleted=True, size=7, data="bb" * 32), BASE[3]]
        status, differences, _ = self.diff(BASE, other)
        self.assertEqual(status, 1)
        self.assertEqual(differences, ["changed:\t0\tREADME.TXT\tdeleted - -> x, size 6 -> 7"])

    def test_a_file_that_is_not_a_listing_is_an_error(self):
        status, _, _ = self.diff(BASE, BASE, header_a="# something else")
        self.assertEqual(status, 2)
        status, _, _ = self.diff(BASE + ["0\t-\t-\t1\tyesterday\t-\t-\tx"], BASE)
        self.assertEqual(status, 2)


if __name__ == "__main__":
    testkit.main()
