#!/usr/bin/env python3
"""The probed program's places: every up_ symbol of the executable with its address, as
llvm-nm reads them, written as a header for the in-kernel probe suite.

With --check, llvm-objdump's reading of the executable is held to the class each place
stands for: the instruction at every probed label is the one its routine is named after."""
import re
import subprocess
import sys

# The instruction each probed place must hold, as llvm-objdump prints it.
EXPECTED = {
    "up_adrp": r"adrp\s+x0,",
    "up_adr": r"adr\s+x1,",
    "up_b": r"b\s+0x",
    "up_bl": r"bl\s+0x",
    "up_bcond": r"b\.eq\s+0x",
    "up_cbz_w": r"cbz\s+w7,",
    "up_cbz_x": r"cbz\s+x7,",
    "up_cbnz_w": r"cbnz\s+w7,",
    "up_cbnz_x": r"cbnz\s+x7,",
    "up_tbz": r"tbz\s+x9, #33,",
    "up_tbnz": r"tbnz\s+x9, #33,",
    "up_br": r"br\s+x11$",
    "up_blr": r"blr\s+x11$",
    "up_ret": r"ret$",
    "up_ldr_w": r"ldr\s+w15, 0x",
    "up_ldr_x": r"ldr\s+x16, 0x",
    "up_ldrsw": r"ldrsw\s+x17, 0x",
    "up_nop": r"nop$",
    "up_add": r"add\s+x0, x1, x2$",
    "up_ldxr": r"ldxr\s+x3, \[x19\]$",
    "up_daif": r"mrs\s+x4, DAIF$",
    "up_tpidr": r"mrs\s+x5, TPIDR_EL0$",
    "up_foreign": r"brk\s+#0x5$",
}


def places(exe):
    out = subprocess.run(["llvm-nm-14", exe], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2].startswith("up_"):
            found[parts[2]] = int(parts[0], 16)
    return found


def check(exe):
    syms = places(exe)
    text = subprocess.run(["llvm-objdump-14", "-d", "--no-show-raw-insn", exe], check=True, capture_output=True,
                          text=True).stdout
    insn = {}
    for line in text.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(.*?)\s*$", line)
        if m:
            insn[int(m.group(1), 16)] = m.group(2).split("//")[0].strip()
    bad = 0
    for name, pattern in EXPECTED.items():
        if name not in syms:
            print("missing place %s" % name)
            bad += 1
            continue
        got = insn.get(syms[name], "")
        if not re.match(pattern, got):
            print("%s at %#x holds %r, not %s" % (name, syms[name], got, pattern))
            bad += 1
    print("%d places checked, %d wrong" % (len(EXPECTED), bad))
    return 1 if bad else 0


if sys.argv[1] == "--check":
    sys.exit(check(sys.argv[2]))
exe, out = sys.argv[1], sys.argv[2]
with open(out, "w") as f:
    f.write("/* Generated from %s by llvm-nm. */\n" % exe.rsplit("/", 1)[-1])
    for name, addr in sorted(places(exe).items()):
        f.write("#define UT_SYM_%s 0x%016xUL\n" % (name, addr))
