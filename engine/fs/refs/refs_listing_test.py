"""The ReFS reader's listings (fs-listing, --get-files) against the manifests that
tests/fixtures/refs/build-refs.py writes from its own inputs: bare volumes of versions 3 and 1,
64 KiB clusters, 4096-byte sectors and a GPT disk, under UTC and Europe/Berlin."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "tests", "support"))
import testkit  # noqa: E402

FIXTURES = ("refs-v3", "refs-v3-64k", "refs-v3-4kn", "refs-v1", "refs-disk")


def manifest(image):
    with open(image + ".manifest", "rb") as handle:
        return handle.read()


def rows(listing):
    return [line.split(b"\t") for line in listing.split(b"\n")[1:] if line and not line.startswith(b"#")]


def build(fields_list):
    return b"# fs-listing 1\n" + b"".join(b"\t".join(fields) + b"\n" for fields in fields_list)


def without_scan(listing):
    """What a listing without the analysis gives: no page found only by the scan (orphan), and no
    parent check (the live file under the folder that only a deleted row names stays live)."""
    result = []
    for fields in rows(listing):
        path = fields[7]
        if path == b"orphan" or path.startswith(b"orphan/"):
            continue
        if path == b"hidden/inside.txt":
            fields = fields[:2] + [b"-"] + fields[3:]
        result.append(fields)
    return build(result)


class ReFSListingTest(unittest.TestCase):
    def test_listing_equals_the_manifest(self):
        for name in FIXTURES:
            with self.subTest(name):
                image = testkit.fixture_image(self, name)
                source = manifest(image)
                self.assertGreater(len(rows(source)), 1000)
                for zone in ("UTC", "Europe/Berlin"):
                    testkit.assert_same_listing(self, testkit.fs_listing(self, image, zone=zone), source)

    def test_several_images_list_as_numbered_volumes(self):
        images = [testkit.fixture_image(self, name) for name in ("refs-v3", "refs-v1")]
        result = subprocess.run([testkit.fs_listing_program()] + images, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, TZ="Europe/Berlin"), timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        expected = []
        for number, image in enumerate(images, 1):
            expected += [[b"%d" % number] + fields[1:] for fields in rows(manifest(image))]
        self.assertEqual(sorted(rows(result.stdout)), sorted(expected))

    def test_a_zeroed_header_is_read_from_its_copy(self):
        image = testkit.fixture_image(self, "refs-v3")
        with tempfile.TemporaryDirectory() as folder:
            copy = os.path.join(folder, "zeroed.img")
            subprocess.run(["cp", "--sparse=always", image, copy], check=True)
            with open(copy, "r+b") as handle:
                handle.write(b"\0" * 512)
            testkit.assert_same_listing(self, testkit.fs_listing(self, copy), manifest(image))

    def test_get_files_lists_the_tables_without_the_scan(self):
        for name in ("refs-v3", "refs-v1"):
            with self.subTest(name):
                image = testkit.fixture_image(self, name)
                ours = testkit.fs_listing(self, image, "--get-files")
                testkit.assert_same_listing(self, ours, without_scan(manifest(image)))

    def test_outside_tools_see_the_header(self):
        image = testkit.fixture_image(self, "refs-v3")
        testkit.need_tool(self, "blkid", "file")
        blkid = subprocess.run(["blkid", "-p", "-o", "export", image], stdout=subprocess.PIPE).stdout.decode()
        self.assertIn("TYPE=ReFS", blkid)
        described = subprocess.run(["file", "-s", image], stdout=subprocess.PIPE).stdout.decode()
        self.assertIn("ReFS filesystem image", described)

    def test_testdisk_finds_the_header_and_its_copy(self):
        image = testkit.fixture_image(self, "refs-disk")
        testkit.need_tool(self, "testdisk")
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["testdisk", "/log", "/cmd", image, "analyze,search"], cwd=folder,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
            with open(os.path.join(folder, "testdisk.log"), errors="replace") as handle:
                log = handle.read()
        # One-sector entries at the header (the partition's first sector, 2048) and at the copy
        # in its last sector (2048 + 131072 - 1).
        found = set()
        lines = log.split("\n")
        for before, line in zip(lines, lines[1:]):
            if line.strip() == "ReFS, 512 B":
                found.add(int(before.split()[-3]))
        self.assertEqual(found, {2048, 133119}, log[-2000:])


if __name__ == "__main__":
    testkit.main()
