#!/usr/bin/env python3
"""The applet list tools/busybox-applets reads from a busybox program without running it:
Debian's two programs (arm64 and armhf) as tools/install-deps unpacks them, and small
files that hold a damaged table, each refused with its reason."""
import importlib.machinery
import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.normpath(os.path.join(here, "..", ".."))
loader = importlib.machinery.SourceFileLoader("busybox_applets", os.path.join(top, "tools", "busybox-applets"))
spec = importlib.util.spec_from_loader("busybox_applets", loader)
ba = importlib.util.module_from_spec(spec)
loader.exec_module(ba)

failures = []


def expect(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


# A shell user's tools, and what `make run` itself relies on.
NEEDED = {"[", "[[", "sh", "ash", "init", "poweroff", "reboot", "mount", "hostname", "ls", "cat", "ps",
          "dmesg", "head", "tail", "sleep", "mkdir", "df", "uname", "vi", "od"}
for abi in ("arm64", "armhf"):
    prog = os.path.join(top, "build", "busybox", abi, "bin", "busybox")
    with open(prog, "rb") as f:
        names = ba.applets(f.read())
    expect(NEEDED <= set(names), f"{abi}: the table holds {sorted(NEEDED - set(names)) or 'every applet needed'}")
    expect(names == sorted(names) and len(set(names)) == len(names), f"{abi}: {len(names)} names, sorted, none twice")
    expect(all("/" not in n and n for n in names), f"{abi}: no name holds a slash or is empty")

TABLES = [
    (b"\x7fELF....[\0[[\0ash\0cat\0sh\0\0tail", ["[", "[[", "ash", "cat", "sh"], None),
    # The last name just before the end of the file still needs its NUL and the empty name.
    (b"[\0[[\0ash\0sh", None, "runs off the end"),
    (b"no table here", None, "no applet table"),
    (b"[\0[[\0sh\0ash\0\0", None, "out of order"),
    (b"[\0[[\0ash\0ash\0\0", None, "out of order"),
    (b"[\0[[\0../x\0\0", None, "bad applet name"),
    (b"[\0[[\0\0", None, "empty"),
    (b"[\0[[\0ash\0\0....[\0[[\0sh\0\0", None, "two candidate"),
]
for data, want, why in TABLES:
    try:
        got, err = ba.applets(data), None
    except ValueError as e:
        got, err = None, str(e)
    if why is None:
        expect(got == want, f"{data[:24]!r}: {got}")
    else:
        expect(err is not None and why in err, f"{data[:24]!r} is refused: {err!r}")

sys.exit(1 if failures else 0)
