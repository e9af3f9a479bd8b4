#!/usr/bin/env python3
# source-check.py: rules of the sources that the compiler does not keep. No unit of the drive
# model (engine/drives) includes a header of a file-system reader (engine/fs): the drive model
# knows the readers only through their hooks.
import pathlib
import re
import sys

Root = pathlib.Path(__file__).resolve().parent.parent
ReaderHeaders = {Path.name for Path in (Root / "engine" / "fs").rglob("*.h")}
Include = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]', re.M)
Faults = []
for Path in sorted((Root / "engine" / "drives").rglob("*")):
    if Path.suffix not in (".cpp", ".h"):
        continue
    for Name in Include.findall(Path.read_text(errors="replace")):
        if pathlib.PurePath(Name).name in ReaderHeaders:
            Faults.append(f"{Path.relative_to(Root)} includes the reader header {Name}")
for Fault in Faults:
    print(Fault)
sys.exit(1 if Faults else 0)
