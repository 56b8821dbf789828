#!/usr/bin/env python3
"""The host's half of the journal's QEMU checks: makes an external journal device with
mke2fs -O journal_dev (8 MiB) and an ext4 file system (32 MiB), boots the test image on them
through tools/qemu-run and looks at the files afterwards.

  workload  four threads on four CPUs rewrite 8 blocks each per handle, committed by the
            1 s timer and on request: every block the guest names holds the pattern of the
            transaction it names, and e2fsck -fn finds the file system clean
  cuts N    the same workload killed at N seeded points (a worker's report of a round); a
            second boot recovers the cut files: every block holds the whole pattern of one
            transaction or its bytes from before the run, the 8 blocks a handle rewrote name
            one transaction, that transaction is the last whose commit block reached the
            journal file (debugfs's logdump of the cut file says which), and e2fsck -fn is
            clean. A failing seed is printed; --seed reruns it alone.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys

BLOCK = 4096
WORKERS, PER_HANDLE = 4, 8


def sh(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def fail(msg):
    print("jbd2-check: FAIL: " + msg)
    sys.exit(1)


def pattern(tid, w, i):
    head = b"JBD2" + tid.to_bytes(4, "big") + bytes([w, i])
    return head + bytes([(tid * 7 + w * 3 + i) & 0xFF]) * (BLOCK - 10)


def make_files(work):
    jpath, fpath = os.path.join(work, "journal.img"), os.path.join(work, "fs.img")
    for p in (jpath, fpath):
        if os.path.exists(p):
            os.unlink(p)
    if sh("mke2fs", "-q", "-F", "-O", "journal_dev", "-b", "4096", jpath, "8M").returncode:
        fail("mke2fs -O journal_dev failed")
    if sh("mkfs.ext4", "-q", "-F", "-b", "4096", fpath, "32M").returncode:
        fail("mkfs.ext4 failed")
    out = sh("debugfs", "-R", "ffb 32 6000", fpath).stdout
    m = re.search(r"Free blocks found: ((?:\d+ ?)+)", out)
    blocks = [int(b) for b in m.group(1).split()] if m else []
    if len(blocks) != 32 or blocks != list(range(blocks[0], blocks[0] + 32)):
        fail(f"no run of 32 free blocks: {out}")
    return jpath, fpath, blocks[0]


def boot(a, files, ktest, log, *extra):
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", ktest, "--log", log, "--timeout", "240"]
    for f in files:
        cmd += ["--host-disk", f]
    cmd += list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def read_block(path, b):
    with open(path, "rb") as f:
        f.seek(b * BLOCK)
        return f.read(BLOCK)


def check_workload(a):
    jpath, fpath, home = make_files(a.work)
    rc, out = boot(a, [jpath, fpath], "jbd2_hostdisk", a.log, "--param", f"ktest.jbd2_home={home}",
                   "--expect", "jbd2-ktest: destroyed")
    sys.stdout.write(out)
    if rc:
        fail("the run failed")
    named = {int(b): int(t) for b, t in re.findall(r"jbd2-ktest: block (\d+) tid (\d+)$", out, re.M)}
    if sorted(named) != list(range(home, home + 32)):
        fail(f"the guest named blocks {sorted(named)}")
    for b, tid in named.items():
        w, i = divmod(b - home, PER_HANDLE)
        if read_block(fpath, b) != pattern(tid, w, i):
            fail(f"block {b} does not hold the pattern of transaction {tid}")
    fsck = sh("e2fsck", "-fn", fpath)
    if fsck.returncode:
        fail("e2fsck -fn: " + fsck.stdout)
    print("jbd2-check: 32 blocks hold their last transaction's pattern, e2fsck -fn is clean")


def committed_log(jcopy, fpath):
    """{block: last transaction whose commit block is in the journal file} from logdump."""
    out = sh("debugfs", "-R", f"logdump -a -f {jcopy}", fpath).stdout
    last, pending, seq = {}, {}, None
    for line in out.splitlines():
        m = re.match(r"Found expected sequence (\d+), type (\d+)", line)
        if m:
            s, kind = int(m.group(1)), int(m.group(2))
            if s != seq:
                pending, seq = {}, s
            if kind == 2:
                last.update({b: s for b in pending})
                pending = {}
            continue
        m = re.match(r"\s*FS block (\d+) logged at journal block \d+", line)
        if m and seq is not None:
            pending[int(m.group(1))] = seq
    return last


def one_cut(a, seed, home_cache):
    rng = random.Random(seed)
    jpath, fpath, home = make_files(a.work)
    before = {b: read_block(fpath, b) for b in range(home, home + 32)}
    w, r = rng.randrange(WORKERS), rng.randrange(2, 28)
    rc, out = boot(a, [jpath, fpath], "jbd2_hostdisk", a.log, "--param", f"ktest.jbd2_home={home}",
                   "--kill-on", rf"jbd2-ktest: worker {w} round {r} tid")
    if rc:
        return f"seed {seed}: the cut run failed"
    jcopy = os.path.join(a.work, "journal-cut.img")
    shutil.copyfile(jpath, jcopy)
    in_log = committed_log(jcopy, fpath)
    rc, out = boot(a, [jpath, fpath], "jbd2_recover", a.log + ".recover", "--expect", "jbd2-ktest: recovered")
    if rc:
        return f"seed {seed}: the recovery boot failed"
    for wk in range(WORKERS):
        tids = set()
        for i in range(PER_HANDLE):
            b = home + wk * PER_HANDLE + i
            got = read_block(fpath, b)
            if b in in_log and got != pattern(in_log[b], wk, i):
                return f"seed {seed}: block {b} is not the pattern of transaction {in_log[b]}, the log's last commit of it"
            if got == before[b]:
                tids.add(None)
                continue
            if got[:4] != b"JBD2":
                return f"seed {seed}: block {b} holds neither its old bytes nor a pattern"
            tid = int.from_bytes(got[4:8], "big")
            if got != pattern(tid, wk, i):
                return f"seed {seed}: block {b} holds part of transaction {tid}"
            tids.add(tid)
        if len(tids) != 1:
            return f"seed {seed}: worker {wk}'s blocks name transactions {sorted(map(str, tids))}"
    fsck = sh("e2fsck", "-fn", fpath)
    if fsck.returncode:
        return f"seed {seed}: e2fsck -fn: {fsck.stdout}"
    print(f"jbd2-check: seed {seed}: cut at worker {w} round {r}, {len(in_log)} blocks committed in the log")
    return None


def check_cuts(a):
    seeds = [a.seed] if a.seed is not None else list(range(1, a.count + 1))
    for seed in seeds:
        err = one_cut(a, seed, None)
        if err:
            fail(err + f" (rerun alone with --seed {seed})")
    print(f"jbd2-check: {len(seeds)} cuts recovered to whole transactions")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["workload", "cuts"])
    p.add_argument("--count", type=int, default=5)
    p.add_argument("--seed", type=int)
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    (check_workload if a.mode == "workload" else check_cuts)(a)


if __name__ == "__main__":
    main()
