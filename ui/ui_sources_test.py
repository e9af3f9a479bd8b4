"""The shape of the interface's sources: only the main window's own units (ui/main/uMain*) and the
program's main.cpp include the main window's header, the panels tell the window through signals;
and no catch block in ui/ is empty, a failure of a handler goes through the one Guarded wrapper.
The test files of the main window read its header too and are not panels."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "tests", "support"))
import testkit  # noqa: E402

UI_DIR = os.path.dirname(os.path.realpath(__file__))

INCLUDE_MAIN = re.compile(r'^\s*#\s*include\s*[<"](?:[^">]*/)?uMain\.h[">]', re.M)
# A catch block that holds nothing but blanks and comments.
EMPTY_CATCH = re.compile(r"catch\s*\([^)]*\)\s*\{(?:\s|//[^\n]*\n|/\*.*?\*/)*\}", re.S)


def sources(root):
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/"), path


def main_header_readers(root):
    """The files of ROOT (an interface tree) that include uMain.h but may not."""
    found = []
    for relative, path in sources(root):
        name = os.path.basename(relative)
        own = relative.startswith("main/uMain") or relative == "main/main.cpp"
        if own or name.endswith("_test.cpp"):
            continue
        with open(path, encoding="utf-8") as source:
            if INCLUDE_MAIN.search(source.read()):
                found.append(relative)
    return found


def empty_catches(root):
    """Where ROOT holds an empty catch block: (file, line)."""
    found = []
    for relative, path in sources(root):
        with open(path, encoding="utf-8") as source:
            text = source.read()
        for match in EMPTY_CATCH.finditer(text):
            found.append((relative, text.count("\n", 0, match.start()) + 1))
    return found


class RulesTest(unittest.TestCase):
    """The checks themselves, on small trees written here."""

    def check(self, files):
        with tempfile.TemporaryDirectory(prefix="velmora-ui-sources-") as root:
            for relative, text in files.items():
                path = os.path.join(root, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
            return main_header_readers(root), empty_catches(root)

    def test_who_may_include_the_main_window(self):
        cases = [
            ("main/uFileList.cpp", '#include "uMain.h"\n', ["main/uFileList.cpp"]),
            ("controls/uDiskView.cpp", '#include "main/uMain.h"\n', ["controls/uDiskView.cpp"]),
            ("tools/uHexViewer.h", '  #  include <uMain.h>\n', ["tools/uHexViewer.h"]),
            ("main/uMain.cpp", '#include "uMain.h"\n', []),
            ("main/uMainEvents.cpp", '#include "uMain.h"\n', []),
            ("main/main.cpp", '#include "uMain.h"\n', []),
            ("main/uStatusBar_test.cpp", '#include "uMain.h"\n', []),
            ("main/uNavigation.cpp", '#include "uMainRules.h"\n// uMain.h is not read here\n', []),
        ]
        for relative, text, expected in cases:
            with self.subTest(relative=relative, text=text):
                readers, _ = self.check({relative: text})
                self.assertEqual(readers, expected)

    def test_empty_catch_blocks_are_found(self):
        cases = [
            ("try {\n    F();\n} catch (...) {\n}\n", [3]),
            ("try { F(); } catch (...) {}\n", [1]),
            ("try {\n    F();\n} catch (const std::exception&) {\n    // nothing to do\n}\n", [3]),
            ("try {\n    F();\n} catch (...) { /* dropped */ }\n", [3]),
            ("try {\n    F();\n} catch (...) {\n    return false;\n}\n", []),
            ("return Guarded([this] { F(); })();\n", []),
        ]
        for text, lines in cases:
            with self.subTest(text=text):
                _, catches = self.check({"main/uX.cpp": text})
                self.assertEqual(catches, [("main/uX.cpp", line) for line in lines])


class SourcesTest(unittest.TestCase):
    """The rules over the interface as it is."""

    def test_only_the_main_window_includes_its_header(self):
        self.assertEqual(main_header_readers(UI_DIR), [])

    def test_no_catch_block_is_empty(self):
        self.assertEqual(empty_catches(UI_DIR), [])


if __name__ == "__main__":
    testkit.main()
