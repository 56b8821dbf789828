#!/usr/bin/env python3
"""The host's half of swap on the host-file disk: mkswap makes a 128 MiB area in a host file,
the test image swaps on it as hostdisk0 and pages out 16384 pages, each tagged with a magic
and its index, and the host then looks at the file.

  kill     the machine is killed once the program says "paged out": every tagged page is in
           the file exactly once, page-aligned in slots 1 and up, slot 0 is still mkswap's
           header, and swaplabel still reads the label and the UUID mkswap wrote
  swapoff  the program switches the area off with its pages (and a tmpfs file's) out and
           checks them itself
"""
import argparse
import os
import re
import struct
import subprocess
import sys

MIB = 1 << 20
PAGES = 16384
MAGIC = 0x5357415054414721


def fail(msg):
    print("swap-hostdisk-check: FAIL: " + msg)
    sys.exit(1)


def run(a, path, *extra):
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", "swap_hostdisk", "--log", a.log, "--timeout", "240", "--host-disk", path,
           # No "SS": the disk is rotational.
           "--expect", r"Adding 131068k swap on /dev/hostdisk0\.  Priority:-1 extents:1 across:131068k *$"]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(r.stdout)
    return r.returncode, r.stdout


def make_area(a):
    # One file a mode: the two runs may go at once.
    path = os.path.join(a.work, "swap128-" + a.mode)
    if os.path.exists(path):
        os.unlink(path)
    with open(path, "wb") as f:
        f.truncate(128 * MIB)
    subprocess.run(["/usr/sbin/mkswap", "-q", "-L", "ombri-swap", path], check=True)
    with open(path, "rb") as f:
        header = f.read(4096)
    uuid = header[1036:1052]
    return path, header, uuid


def label_and_uuid(path):
    r = subprocess.run(["/usr/sbin/swaplabel", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.stdout


def uuid_text(b):
    h = b.hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def check_kill(a):
    path, header, uuid = make_area(a)
    rc, out = run(a, path, "--param", "ktest.swap_kill=1", "--kill-on", r"swap_hostdisk: paged out$")
    if rc:
        fail("the run failed")
    with open(path, "rb") as f:
        data = f.read()
    if data[:4096] != header:
        fail("slot 0 is no longer mkswap's header")
    seen = {}
    for slot in range(1, len(data) // 4096):
        magic, index = struct.unpack_from("<QQ", data, slot * 4096)
        if magic != MAGIC:
            continue
        if index in seen:
            fail(f"page {index} is in slots {seen[index]} and {slot}")
        seen[index] = slot
    missing = [i for i in range(PAGES) if i not in seen]
    if missing:
        fail(f"{len(missing)} tagged pages are not in the file, the first {missing[0]}")
    if len(seen) != PAGES:
        fail(f"{len(seen)} tagged pages in the file, want {PAGES}")
    text = label_and_uuid(path)
    if "LABEL: ombri-swap" not in text or "UUID:  " + uuid_text(uuid) not in text:
        fail("swaplabel reads: " + text)
    print(f"swap-hostdisk-check: {PAGES} tagged pages each once in slots 1-{max(seen.values())}, "
          "the header, label and UUID as mkswap wrote them")


def check_swapoff(a):
    path, _, _ = make_area(a)
    rc, _ = run(a, path)
    if rc:
        fail("the run failed")
    print("swap-hostdisk-check: swapoff brought every page back")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["kill", "swapoff"])
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    {"kill": check_kill, "swapoff": check_swapoff}[a.mode](a)


if __name__ == "__main__":
    main()
