#!/usr/bin/env python3
"""The host's half of the host-file disk's checks: makes the files a run serves, boots the
test image on them through tools/qemu-run, and then looks at what the guest printed and
what reached the files.

  rw      a 64 MiB image of seeded random bytes: the guest's CRC-32 of every MiB (read by
          four CPUs) against zlib.crc32, then its writes (four CPUs into one MiB, sectors
          0, 1, 2047-2049 and the last) against the file, every other byte unchanged
  blocks  blocks 0-999 written in order, the machine killed once block 500 is reported:
          blocks 0-500 are in the file
  edges   a read-only disk whose file keeps its SHA-256, a 1000-byte file whose last 488
          bytes are never written, a missing file that makes no disk
"""
import argparse
import hashlib
import os
import random
import re
import subprocess
import sys
import zlib

MIB = 1 << 20


def run(a, files, ktest, *extra):
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", ktest, "--log", a.log, "--timeout", "240"]
    for f in files:
        cmd += ["--host-disk", f]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(r.stdout)
    return r.returncode, r.stdout


def fail(msg):
    print("hostdisk-check: FAIL: " + msg)
    sys.exit(1)


def piece_byte(j, i):
    return (j * 7 + i * 3 + 1) & 0xFF


def check_rw(a):
    path = os.path.join(a.work, "image64")
    orig = random.Random(86).randbytes(64 * MIB)
    with open(path, "wb") as f:
        f.write(orig)
    rc, out = run(a, [path], "hostdisk_rw", "--expect", "hostdisk-ktest: writes done")
    if rc:
        fail("the run failed")
    crcs = {int(m): int(c, 16) for m, c in re.findall(r"hostdisk-ktest: MiB (\d+) crc ([0-9a-f]{8})$", out, re.M)}
    if sorted(crcs) != list(range(64)):
        fail(f"CRCs printed for MiBs {sorted(crcs)}, want 0-63")
    for m in range(64):
        want = zlib.crc32(orig[m * MIB:(m + 1) * MIB])
        if crcs[m] != want:
            fail(f"MiB {m}: the guest read CRC {crcs[m]:08x}, the file's is {want:08x}")
    want = bytearray(orig)
    base = 10 * MIB
    for j in range(256):
        want[base + j * 4096:base + (j + 1) * 4096] = bytes(piece_byte(j, i) for i in range(4096))
    last = 64 * MIB // 512 - 1
    for sector, count, fill in ((0, 1, 0xC0), (1, 1, 0xC1), (2047, 3, 0xC2), (last, 1, 0xCF)):
        want[sector * 512:(sector + count) * 512] = bytes([fill]) * (count * 512)
    with open(path, "rb") as f:
        got = f.read()
    if len(got) != len(want):
        fail(f"the file is {len(got)} bytes, was {len(want)}")
    if got != bytes(want):
        first = next(i for i in range(len(got)) if got[i] != want[i])
        fail(f"byte {first} (sector {first // 512}) is {got[first]:#x}, want {want[first]:#x}")
    print("hostdisk-check: 64 CRCs match zlib.crc32, the writes and nothing else are in the file")


def check_blocks(a):
    path = os.path.join(a.work, "blocks")
    with open(path, "wb") as f:
        f.write(bytes(1000 * 4096))
    rc, out = run(a, [path], "hostdisk_blocks", "--kill-on", r"hostdisk-ktest: block 500 done$")
    if rc:
        fail("the run failed")
    if "hostdisk-ktest: block 999 done" in out:
        fail("the machine wrote every block: the kill came too late to show anything")
    with open(path, "rb") as f:
        got = f.read()
    for b in range(501):
        want = bytes((b * 31 + i) & 0xFF for i in range(4096))
        if got[b * 4096:(b + 1) * 4096] != want:
            fail(f"block {b} was reported written but is not in the file")
    print("hostdisk-check: blocks 0-500 are in the file after the kill")


def check_edges(a):
    ro = os.path.join(a.work, "read-only")
    short = os.path.join(a.work, "short1000")
    missing = os.path.join(a.work, "missing")
    if os.path.exists(missing):
        os.unlink(missing)
    with open(ro, "wb") as f:
        f.write(random.Random(1).randbytes(64 * 512))
    short_orig = random.Random(2).randbytes(1000)
    with open(short, "wb") as f:
        f.write(short_orig)
    ro_sum = hashlib.sha256(open(ro, "rb").read()).hexdigest()
    rc, out = run(a, [ro + ":ro", short, missing], "hostdisk_edges",
                  "--expect", re.escape(f"hostdisk: cannot open {missing}"),
                  "--expect", re.escape("Trying to write to read-only block-device hostdisk0 (partno 0)"),
                  "--expect", re.escape("attempt to access beyond end of device"))
    if rc:
        fail("the run failed")
    if hashlib.sha256(open(ro, "rb").read()).hexdigest() != ro_sum:
        fail("the read-only disk's file changed")
    got = open(short, "rb").read()
    if len(got) != 1000:
        fail(f"the 1000-byte file is now {len(got)} bytes")
    if got[:512] != bytes([0x77]) * 512:
        fail("the one sector's write is not in the file")
    if got[512:] != short_orig[512:]:
        fail("the 488 bytes past the last sector were touched")
    if os.path.exists(missing):
        fail("the missing file was made")
    print("hostdisk-check: read-only file unchanged, tail of the short file untouched")


def main_of(checks, doc):
    """Runs the check the command line names (one of checks, by name) in a work folder of
    its own, which is emptied and removed afterwards."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=tuple(checks))
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True, help="a folder for the files (emptied of them afterwards)")
    p.add_argument("--log", required=True)
    a = p.parse_args()
    a.work = os.path.join(os.path.abspath(a.work), a.mode)
    os.makedirs(a.work, exist_ok=True)
    try:
        checks[a.mode](a)
    finally:
        for name in os.listdir(a.work):
            os.unlink(os.path.join(a.work, name))
        os.rmdir(a.work)


if __name__ == "__main__":
    main_of({"rw": check_rw, "blocks": check_blocks, "edges": check_edges}, __doc__)
