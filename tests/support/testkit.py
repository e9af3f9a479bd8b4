"""What the python tests of the kit share: tool and fixture-image lookup with the rule that a
missing tool skips locally and fails under CI, the project's folders, and a runner whose exit
status 77 tells CTest that every test was skipped."""

import os
import shutil
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ.get("VELMORA_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VELMORA_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
FIXTURE_DIR = os.path.join(BUILD_DIR, "fixtures")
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


def run_tool(name, *args, **kwargs):
    """Runs one of the kit's tools (tests/tools/NAME) with this python."""
    return subprocess.run([sys.executable, os.path.join(TOOLS_DIR, name)] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def main():
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_STATUS)
    sys.exit(0)
