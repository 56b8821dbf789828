#!/usr/bin/env python3
"""The host's half of the block-special-file checks: makes a 1 MiB disk file of seeded
random bytes and a read-only 64 KiB one, boots the test image on them (suite
blkdev_files), and compares: the guest's SHA-256 of the disk read through its node with
the file's, the bytes written and fsynced (6000 at 4096) and written then synced with
sync(2) alone (8192 at 65536) with the file afterwards, every other byte unchanged, and
the same disk read with O_DIRECT, 32 KiB written with O_DIRECT at 196608, and the
read-only file unchanged (mode "files"); pieces written and fsynced one by one until the
runner kills the machine, every reported one in the file (mode "kill").
"""
import argparse
import hashlib
import os
import random
import re
import subprocess
import sys

MIB = 1 << 20


def pattern(seed, n):
    return bytes((seed * 13 + i * 5 + 3) & 0xFF for i in range(n))


def fail(msg):
    print("blkdev-check: FAIL: " + msg)
    sys.exit(1)


def run(a, files, ktest, *extra):
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", ktest, "--log", a.log, "--timeout", "240"]
    for f in files:
        cmd += ["--host-disk", f]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(r.stdout)
    return r.returncode, r.stdout


def check_kill(a, work):
    disk = os.path.join(work, "disk")
    with open(disk, "wb") as f:
        f.write(bytes(MIB))
    rc, out = run(a, [disk], "blkdev_files_kill", "--kill-on", r"blkdev-ktest: piece 100 fsynced$")
    if rc:
        fail("the run failed")
    if "blkdev-ktest: piece 199 fsynced" in out:
        fail("every piece was written: the kill came too late to show anything")
    got = open(disk, "rb").read()
    for b in range(101):
        if got[b * 4096:(b + 1) * 4096] != pattern(10 + b, 4096):
            fail(f"piece {b} was reported fsynced but is not in the file")
    print("blkdev-check: pieces 0-100 fsynced before the kill are in the file")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=("files", "kill"))
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    work = os.path.join(os.path.abspath(a.work), "blkdev-" + a.mode)
    os.makedirs(work, exist_ok=True)
    disk = os.path.join(work, "disk")
    ro = os.path.join(work, "read-only")
    try:
        if a.mode == "kill":
            check_kill(a, work)
            return
        orig = random.Random(87).randbytes(MIB)
        with open(disk, "wb") as f:
            f.write(orig)
        ro_bytes = random.Random(88).randbytes(64 * 1024)
        with open(ro, "wb") as f:
            f.write(ro_bytes)
        rc, out = run(a, [disk, ro + ":ro"], "blkdev_files", "--expect", "blkdev-ktest: writes durable")
        if rc:
            fail("the run failed")
        m = re.search(r"blkdev-ktest: size (\d+)$", out, re.M)
        if not m or int(m.group(1)) != MIB:
            fail(f"lseek(SEEK_END) said {m.group(1) if m else 'nothing'}, want {MIB}")
        m = re.search(r"blkdev-ktest: sha256 ([0-9a-f]{64})$", out, re.M)
        if not m or m.group(1) != hashlib.sha256(orig).hexdigest():
            fail("the guest's SHA-256 of the disk differs from the file's")
        m = re.search(r"blkdev-ktest: direct sha256 ([0-9a-f]{64})$", out, re.M)
        if not m:
            fail("no SHA-256 of the direct read")
        # The direct read ran after the buffered writes were made durable.
        after = bytearray(orig)
        after[4096:4096 + 6000] = pattern(1, 6000)
        after[65536:65536 + 8192] = pattern(2, 8192)
        if m.group(1) != hashlib.sha256(bytes(after)).hexdigest():
            fail("the guest's SHA-256 of the direct read differs from the file's")
        want = bytearray(orig)
        want[4096:4096 + 6000] = pattern(1, 6000)
        want[65536:65536 + 8192] = pattern(2, 8192)
        want[196608:196608 + 32768] = pattern(3, 32768)
        got = open(disk, "rb").read()
        if got[196608:196608 + 32768] != want[196608:196608 + 32768]:
            fail("the direct write is not in the file")
        if got[4096:4096 + 6000] != want[4096:4096 + 6000]:
            fail("the fsynced write is not in the file")
        if got[65536:65536 + 8192] != want[65536:65536 + 8192]:
            fail("the write followed by sync(2) is not in the file")
        if got != bytes(want):
            fail("bytes outside the writes changed")
        if open(ro, "rb").read() != ro_bytes:
            fail("the read-only disk's file changed")
        print("blkdev-check: SHA-256 equal, fsynced and synced writes in the file, read-only file unchanged")
    finally:
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
