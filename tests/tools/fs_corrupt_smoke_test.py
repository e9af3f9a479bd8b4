"""fs-corrupt-smoke over the stand-in volume: the bits a seed flips (1 to 16, inside the
manifest's metadata ranges, the same on every run), a planted hang and a planted crash in the
stand-in reader reported with their seeds and nothing else, a planted read past a buffer
reported as a sanitizer finding in the sanitizer build, and the exit statuses."""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import testkit  # noqa: E402

SMOKE = os.path.join(testkit.TOOLS_DIR, "fs-corrupt-smoke")


def load_smoke():
    loader = importlib.machinery.SourceFileLoader("fs_corrupt_smoke", SMOKE)
    spec = importlib.util.spec_from_loader("fs_corrupt_smoke", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


smoke = load_smoke()


def run_smoke(*arguments, timeout=300):
    return subprocess.run([sys.executable, SMOKE, "--fs-listing", testkit.fs_listing_program()] + list(arguments),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)


def failed_seeds(output):
    """Seed number -> reason, from the smoke's report lines."""
    return {int(match.group(1)): match.group(2)
            for match in re.finditer(r"^seed (\d+): (.*) \(flipped [\d: ]+\)$", output, re.MULTILINE)}


class FlipsTest(unittest.TestCase):
    RANGES = [(512, 1024), (4096, 4100), (10000, 20000)]

    def test_each_seed_flips_one_to_sixteen_bits_inside_the_ranges_the_same_every_time(self):
        counts = set()
        for seed in range(1, 301):
            flips = smoke.flips_of(seed, self.RANGES, 1 << 20)
            self.assertEqual(flips, smoke.flips_of(seed, self.RANGES, 1 << 20))
            self.assertTrue(1 <= len(flips) <= 16, (seed, flips))
            self.assertEqual(len(set(flips)), len(flips))
            for offset, bit in flips:
                self.assertTrue(any(start <= offset < end for start, end in self.RANGES), (seed, offset))
                self.assertTrue(0 <= bit < 8)
            counts.add(len(flips))
        self.assertEqual(counts, set(range(1, 17)), "every count from 1 to 16 occurs")
        # The numbers come from the seed alone: fixed values guard against a change of generator.
        self.assertEqual(smoke.flips_of(1, [(0, 512)], 512), [(171, 6), (396, 7)])
        self.assertNotEqual(smoke.flips_of(1, self.RANGES, 1 << 20), smoke.flips_of(2, self.RANGES, 1 << 20))

    def test_ranges_past_the_end_of_the_image_are_cut(self):
        for seed in range(1, 50):
            for offset, _ in smoke.flips_of(seed, [(0, 100), (200, 5000)], 300):
                self.assertTrue(offset < 100 or 200 <= offset < 300, offset)
        with self.assertRaises(smoke.SmokeError):
            smoke.flips_of(1, [(1000, 2000)], 500)

    def test_seed_ranges(self):
        self.assertEqual(smoke.parse_seeds("7"), [7])
        self.assertEqual(smoke.parse_seeds("1-3,9"), [1, 2, 3, 9])
        for bad in ("", "3-1", "a", "1-"):
            with self.subTest(bad=bad), self.assertRaises(smoke.SmokeError):
                smoke.parse_seeds(bad)


class PlantedDefectTest(unittest.TestCase):
    # Few seeds and a short time limit keep the hang's runs short.
    SEEDS = "1-12"

    def setUp(self):
        self.image = testkit.fixture_image(self, "standin")
        self.manifest = self.image + ".manifest"

    def planted(self, plant, timeout="10"):
        return run_smoke("--listing-arg=--stand-in=" + plant, "--timeout", timeout, self.image, self.manifest,
                         self.SEEDS)

    def assert_reported_alone(self, plant, reasons, timeout):
        """Each seed reported fails when run alone with the same reason; each seed not reported
        passes alone."""
        for seed in range(1, 13):
            with self.subTest(plant=plant, seed=seed):
                alone = run_smoke("--listing-arg=--stand-in=" + plant, "--timeout", timeout, self.image,
                                  self.manifest, str(seed))
                if seed in reasons:
                    self.assertEqual(alone.returncode, 1, alone.stdout + alone.stderr)
                    self.assertEqual(failed_seeds(alone.stdout), {seed: reasons[seed]})
                else:
                    self.assertEqual(alone.returncode, 0, alone.stdout + alone.stderr)

    def test_without_a_defect_every_seed_passes(self):
        result = run_smoke("--listing-arg=--stand-in", self.image, self.manifest, self.SEEDS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("12 seeds passed", result.stdout)

    def test_a_planted_crash_is_reported_with_its_seeds(self):
        result = self.planted("crash")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        reasons = failed_seeds(result.stdout)
        self.assertTrue(reasons, result.stdout)
        self.assertLess(len(reasons), 12, "seeds that only damage the header find no volume and pass")
        for seed, reason in reasons.items():
            self.assertTrue(reason == "killed by SIGSEGV" or reason.startswith("sanitizer report: "), (seed, reason))
        self.assertIn("%d of 12 seeds failed: %s" % (len(reasons), " ".join(map(str, sorted(reasons)))),
                      result.stdout)
        self.assert_reported_alone("crash", reasons, "10")

    def test_a_planted_hang_is_reported_as_a_timeout_with_its_seeds(self):
        # A limit short enough for quick runs, long enough for a seed that does not hang: the
        # sanitizer build alone takes most of a second to start.
        limit = "5" if smoke.is_sanitized(testkit.fs_listing_program()) else "1"
        result = self.planted("hang", timeout=limit)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        reasons = failed_seeds(result.stdout)
        self.assertTrue(reasons, result.stdout)
        self.assertEqual(set(reasons.values()), {"timeout after %s s" % limit})
        # The same seeds as the crash: both defects wake on the same damaged records.
        self.assertEqual(set(reasons), set(failed_seeds(self.planted("crash").stdout)))
        self.assert_reported_alone("hang", reasons, limit)

    def test_a_read_past_a_buffer_is_a_sanitizer_report_in_the_sanitizer_build(self):
        if not smoke.is_sanitized(testkit.fs_listing_program()):
            self.skipTest("fs-listing is built without AddressSanitizer here; the asan pass of .ci/run runs this")
        result = self.planted("overread")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        reasons = failed_seeds(result.stdout)
        self.assertTrue(reasons, result.stdout)
        for seed, reason in reasons.items():
            self.assertIn("AddressSanitizer: heap-buffer-overflow", reason, seed)

    def test_kept_copies_are_the_damaged_images(self):
        keep = tempfile.mkdtemp(prefix="velmora-smoke-keep-")
        try:
            result = run_smoke("--listing-arg=--stand-in=crash", "--keep", keep, self.image, self.manifest,
                               self.SEEDS)
            reasons = failed_seeds(result.stdout)
            self.assertEqual(sorted(os.listdir(keep)), sorted("seed-%d.img" % seed for seed in reasons))
            with open(self.image, "rb") as handle:
                original = handle.read()
            ranges = smoke.read_ranges(self.manifest)
            for seed in reasons:
                with open(os.path.join(keep, "seed-%d.img" % seed), "rb") as handle:
                    damaged = bytearray(handle.read())
                for offset, bit in smoke.flips_of(seed, ranges, len(original)):
                    damaged[offset] ^= 1 << bit
                self.assertEqual(bytes(damaged), original, seed)
            # The copies do make the defect show again.
            seed = min(reasons)
            again = subprocess.run([testkit.fs_listing_program(), "--data", "--stand-in=crash",
                                    os.path.join(keep, "seed-%d.img" % seed)], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            self.assertNotIn(again.returncode, (0, 2))
        finally:
            shutil.rmtree(keep, ignore_errors=True)


class DamagedRunTest(unittest.TestCase):
    """fs-listing --damage reads the image as the damaged copy holds it: each seed's listing is the
    listing of that copy, and the image is not written."""

    def test_a_damaged_run_lists_what_the_damaged_copy_holds(self):
        image = testkit.fixture_image(self, "standin")
        ranges = smoke.read_ranges(image + ".manifest")
        with open(image, "rb") as handle:
            original = handle.read()
        folder = tempfile.mkdtemp(prefix="velmora-smoke-damage-")
        try:
            program = testkit.fs_listing_program()
            copy = os.path.join(folder, "copy.img")
            damage = os.path.join(folder, "damage")
            differing = 0
            for seed in range(1, 9):
                flips = smoke.flips_of(seed, ranges, len(original))
                with open(damage, "w", encoding="ascii") as handle:
                    handle.write("%d\t%s\n" % (seed, " ".join("%d:%d" % flip for flip in flips)))
                damaged = subprocess.run([program, "--data", "--stand-in", "--damage", damage, image],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                smoke.damaged_copy(image, copy, flips)
                direct = subprocess.run([program, "--data", "--stand-in", copy], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                with self.subTest(seed=seed):
                    self.assertEqual(damaged.returncode, 0, damaged.stderr)
                    self.assertEqual(damaged.stdout, direct.stdout)
                    self.assertIn(("fs-listing: seed %d end %d" % (seed, direct.returncode)).encode(),
                                  damaged.stderr)
                differing += damaged.stdout != subprocess.run(
                    [program, "--data", "--stand-in", image], stdout=subprocess.PIPE).stdout
            self.assertGreater(differing, 0, "some seeds change what is listed")
            with open(image, "rb") as handle:
                self.assertEqual(handle.read(), original)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class StatusTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velmora-smoke-test-")
        self.image = os.path.join(self.folder, "x.img")
        with open(self.image, "wb") as handle:
            handle.truncate(4096)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def write_manifest(self, text):
        path = os.path.join(self.folder, "x.img.manifest")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        return path

    def test_statuses(self):
        ranged = self.write_manifest("# fs-listing 1\n# metadata\t0\t512\tboot sector\n")
        # Zeros with flipped bits are no file system: fs-listing exits 2, which passes.
        result = run_smoke(self.image, ranged, "1-5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        bare = self.write_manifest("# fs-listing 1\n")
        cases = [
            ("no metadata ranges", [self.image, bare, "1"], 2, "has no metadata ranges"),
            ("a bad seed range", [self.image, ranged, "5-1"], 2, "bad seed range"),
        ]
        for name, arguments, status, message in cases:
            with self.subTest(name):
                result = run_smoke(*arguments)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
        with open(self.image + ".skip", "w", encoding="utf-8") as handle:
            handle.write("missing tool: mkfs.example\n")
        result = run_smoke(self.image, ranged, "1")
        self.assertEqual(result.returncode, 77)
        self.assertIn("skipped: missing tool: mkfs.example", result.stdout)


if __name__ == "__main__":
    testkit.main()
