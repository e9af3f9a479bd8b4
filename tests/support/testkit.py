"""What the python tests of the kit share: tool and fixture-image lookup with the rule that a
missing tool skips locally and fails under CI, the project's folders, and a runner whose exit
status 77 tells CTest that every test was skipped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VELMORA_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VELMORA_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
FIXTURE_DIR = os.environ.get("VELMORA_FIXTURE_DIR") or os.path.join(BUILD_DIR, "fixtures")
TOOLS_DIR = os.path.join(SOURCE_DIR, "tests", "tools")
FIXTURES_SOURCE_DIR = os.path.join(SOURCE_DIR, "tests", "fixtures")
SKIP_STATUS = 77


def is_ci():
    return bool(os.environ.get("CI"))


def need_tool(test, *tools):
    """Skips the test when a tool is missing; under CI that is a failure, since
    tools/install-deps.sh installs every tool the tests use."""
    for tool in tools:
        if shutil.which(tool) is None:
            if is_ci():
                test.fail("missing tool: %s" % tool)
            test.skipTest("missing tool: %s" % tool)


def fixture_image(test, name):
    """The path of fixture image NAME, or the test ends: skipped with the maker's reason, or
    failed when the image was never made."""
    image = os.path.join(FIXTURE_DIR, name + ".img")
    if os.path.exists(image + ".skip"):
        with open(image + ".skip", encoding="utf-8", errors="replace") as handle:
            test.skipTest("fixture image %s skipped: %s" % (name, handle.readline().strip()))
    if not os.path.isfile(image):
        test.fail("fixture image %s was not made: run the tests through ctest (setup test fixture-%s)" % (image, name))
    return image


def fs_listing_program():
    """The fs-listing program of the build tree (tests/tools/fs-listing.cpp)."""
    return os.environ.get("VELMORA_FS_LISTING") or os.path.join(BUILD_DIR, "tests", "tools", "fs-listing")


def fs_listing(test, image, *options, zone="UTC"):
    """fs-listing's listing of IMAGE under time zone ZONE, as bytes; the test fails unless
    fs-listing exits 0."""
    result = subprocess.run([fs_listing_program()] + list(options) + [image], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, TZ=zone), timeout=600)
    if result.returncode != 0:
        test.fail("fs-listing %s %s: exit %d: %s" % (" ".join(options), image, result.returncode,
                                                    result.stderr.decode("utf-8", "replace")))
    return result.stdout


def fls_listing(test, image, fs_type, *options, zone="UTC"):
    """fls2listing's listing (sleuthkit's view) of IMAGE under ZONE, as bytes: OPTIONS as
    fls2listing takes them (--data, --ids, --partition N, -o SECTOR). Needs fls, and icat with
    --data."""
    need_tool(test, "fls", *(["icat"] if "--data" in options else []))
    result = run_tool("fls2listing", *(list(options) + ["-f", fs_type, image]), env=dict(os.environ, TZ=zone),
                      timeout=600)
    if result.returncode != 0:
        test.fail("fls2listing -f %s %s: exit %d: %s" % (fs_type, image, result.returncode,
                                                        result.stderr.decode("utf-8", "replace")))
    return result.stdout


def assert_same_listing(test, ours, theirs, *rules):
    """listing-diff RULES between two listings given as bytes (ours as A, theirs as B); the test
    fails with listing-diff's report unless they agree."""
    folder = tempfile.mkdtemp(prefix="velmora-listings-")
    try:
        paths = []
        for name, listing in (("ours.listing", ours), ("theirs.listing", theirs)):
            paths.append(os.path.join(folder, name))
            with open(paths[-1], "wb") as handle:
                handle.write(listing)
        result = run_tool("listing-diff", *(list(rules) + paths))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if result.returncode != 0:
        test.fail("the listings differ (A: ours, B: theirs; rules: %s):\n%s%s" % (
            " ".join(rules) or "none", result.stdout.decode("utf-8", "replace"),
            result.stderr.decode("utf-8", "replace")))


def run_tool(name, *args, **kwargs):
    """Runs one of the kit's tools (tests/tools/NAME) with this python."""
    return subprocess.run([sys.executable, os.path.join(TOOLS_DIR, name)] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


class ShardLoader(unittest.TestLoader):
    """Loads the tests of shard K of N ($VELMORA_TEST_SHARD="K/N", K from 1): every Nth test of the
    module in the order of their names, so that the shards together run each test once."""

    def __init__(self, shard):
        super().__init__()
        self.index, self.count = shard

    def loadTestsFromModule(self, module, *args, **kwargs):
        tests = []

        def flatten(suite):
            for test in suite:
                if isinstance(test, unittest.TestSuite):
                    flatten(test)
                else:
                    tests.append(test)

        flatten(super().loadTestsFromModule(module, *args, **kwargs))
        tests.sort(key=lambda test: test.id())
        return self.suiteClass(tests[self.index - 1::self.count])


def shard_of_environment():
    text = os.environ.get("VELMORA_TEST_SHARD", "")
    if not text:
        return None
    index, _, count = text.partition("/")
    if not (index.isdigit() and count.isdigit() and 1 <= int(index) <= int(count)):
        sys.stderr.write("bad VELMORA_TEST_SHARD %r (K/N, 1 <= K <= N)\n" % text)
        sys.exit(2)
    return int(index), int(count)


def main():
    shard = shard_of_environment()
    loader = ShardLoader(shard) if shard else unittest.defaultTestLoader
    program = unittest.main(exit=False, verbosity=2, testLoader=loader)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_STATUS)
    sys.exit(0)
