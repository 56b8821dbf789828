#!/usr/bin/env python3
"""The probed program's places: every up_ symbol of the executable with its address, as
llvm-nm reads them, written as a header for the in-kernel probe suite."""
import subprocess
import sys

exe, out = sys.argv[1], sys.argv[2]
lines = subprocess.run(["llvm-nm-14", exe], check=True, capture_output=True, text=True).stdout.splitlines()
defs = []
for line in lines:
    parts = line.split()
    if len(parts) == 3 and parts[2].startswith("up_"):
        defs.append("#define UT_SYM_%s 0x%sUL\n" % (parts[2], parts[0]))
with open(out, "w") as f:
    f.write("/* Generated from %s by llvm-nm. */\n" % exe.rsplit("/", 1)[-1])
    f.writelines(sorted(defs))
