#!/usr/bin/env python3
"""The host's half of the block-special-file checks: makes a 1 MiB disk file of seeded
random bytes and a read-only 64 KiB one, boots the test image on them (suite
blkdev_files), and compares: the guest's SHA-256 of the disk read through its node with
the file's, the bytes written and fsynced (6000 at 4096) and written then synced with
sync(2) alone (8192 at 65536) with the file afterwards, every other byte unchanged, and
the read-only file unchanged.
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


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    work = os.path.join(os.path.abspath(a.work), "blkdev-files")
    os.makedirs(work, exist_ok=True)
    disk = os.path.join(work, "disk")
    ro = os.path.join(work, "read-only")
    try:
        orig = random.Random(87).randbytes(MIB)
        with open(disk, "wb") as f:
            f.write(orig)
        ro_bytes = random.Random(88).randbytes(64 * 1024)
        with open(ro, "wb") as f:
            f.write(ro_bytes)
        cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
               "--ktest", "blkdev_files", "--log", a.log, "--timeout", "240",
               "--host-disk", disk, "--host-disk", ro + ":ro",
               "--expect", "blkdev-ktest: writes durable"]
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write(r.stdout)
        if r.returncode:
            fail("the run failed")
        m = re.search(r"blkdev-ktest: size (\d+)$", r.stdout, re.M)
        if not m or int(m.group(1)) != MIB:
            fail(f"lseek(SEEK_END) said {m.group(1) if m else 'nothing'}, want {MIB}")
        m = re.search(r"blkdev-ktest: sha256 ([0-9a-f]{64})$", r.stdout, re.M)
        if not m or m.group(1) != hashlib.sha256(orig).hexdigest():
            fail("the guest's SHA-256 of the disk differs from the file's")
        want = bytearray(orig)
        want[4096:4096 + 6000] = pattern(1, 6000)
        want[65536:65536 + 8192] = pattern(2, 8192)
        got = open(disk, "rb").read()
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
