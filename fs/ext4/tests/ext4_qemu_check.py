#!/usr/bin/env python3
"""The host's half of ext4's QEMU checks: makes an ext4 volume with mkfs.ext4 (4 KiB blocks,
journal and metadata_csum, four empty files), boots the test image on it through
tools/qemu-run and looks at the file afterwards.

  workload  (cortex-a76, then cortex-a57) the mount's message names the options given and
            the journal thread runs; four threads on four CPUs change their file's inode in
            handles while the volume is remounted read-only and back and frozen and thawed;
            each file's change time is what the guest last wrote, the mount count went up
            by two (the mount, the writable remount) and e2fsck -fn finds the volume clean
  cut       the same workers killed mid-run; the volume needs recovery, the next mount
            replays the journal ("recovery complete") and e2fsck -fn finds it clean
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

FILES = 4


def sh(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def fail(msg):
    print("ext4-check: FAIL: " + msg)
    sys.exit(1)


def make_image(work):
    src, img = os.path.join(work, "files"), os.path.join(work, "ext4.img")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    for i in range(FILES):
        open(os.path.join(src, f"f{i}"), "w").close()
    if os.path.exists(img):
        os.unlink(img)
    r = sh("mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0", "-d", src, img, "64M")
    if r.returncode:
        fail("mkfs.ext4: " + r.stdout)
    inos = []
    for i in range(FILES):
        m = re.search(r"Inode: (\d+)", sh("debugfs", "-R", f"stat /f{i}", img).stdout)
        if not m:
            fail(f"debugfs has no /f{i}")
        inos.append(int(m.group(1)))
    if inos != list(range(inos[0], inos[0] + FILES)):
        fail(f"the files' inodes are not consecutive: {inos}")
    return img, inos[0]


def boot(a, img, ktest, log, cpu, *extra):
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", cpu,
           "--ktest", ktest, "--log", log, "--timeout", "240", "--host-disk", img] + list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def field(img, label):
    m = re.search(r"^" + re.escape(label) + r":\s*(.*)$", sh("dumpe2fs", "-h", img).stdout, re.M)
    return m.group(1).strip() if m else None


def fsck_clean(img, what):
    r = sh("e2fsck", "-fn", img)
    if r.returncode:
        fail(f"{what}: e2fsck -fn: {r.stdout}")


def check_workload(a, cpu):
    img, ino = make_image(a.work)
    rc, out = boot(a, img, "ext4_hostdisk", f"{a.log}.{cpu}", cpu, "--param", f"ktest.ext4_ino={ino}",
                   "--expect", "ext4-ktest: unmounted")
    sys.stdout.write(out)
    if rc:
        fail(f"{cpu}: the run failed")
    mounted = re.search(r"EXT4-fs \((\S+)\): mounted filesystem with ordered data mode\. Opts: "
                        r"errors=remount-ro,commit=1$", out, re.M)
    if not mounted:
        fail(f"{cpu}: no mount message naming the options")
    # A task's name keeps 15 characters.
    want = f"jbd2/{mounted.group(1)}-8"[:15]
    m = re.search(r"ext4-ktest: journal task (\S+)$", out, re.M)
    if not m or m.group(1) != want:
        fail(f"{cpu}: the journal thread is not {want}")
    last = {int(i): int(c) for i, c in re.findall(r"ext4-ktest: inode (\d+) ctime (\d+)$", out, re.M)}
    if sorted(last) != list(range(ino, ino + FILES)):
        fail(f"{cpu}: the guest named inodes {sorted(last)}")
    for i, ctime in last.items():
        st = sh("debugfs", "-R", f"stat <{i}>", img).stdout
        m = re.search(r"ctime: 0x([0-9a-f]+):", st)
        if not m or int(m.group(1), 16) != ctime:
            fail(f"{cpu}: inode {i}'s change time on disk is not {ctime}: {st}")
    # The mount and the remount to writable each count.
    if field(img, "Mount count") != "2":
        fail(f"{cpu}: mount count {field(img, 'Mount count')}, not 2")
    fsck_clean(img, cpu)
    print(f"ext4-check: {cpu}: {FILES} inodes hold their last change, the volume is clean")


def check_cut(a):
    img, ino = make_image(a.work)
    rc, out = boot(a, img, "ext4_cut", a.log, "cortex-a76", "--param", f"ktest.ext4_ino={ino}",
                   "--kill-on", r"ext4-ktest: worker 2 round 300")
    if rc:
        fail("the cut run failed")
    if "needs_recovery" not in (field(img, "Filesystem features") or ""):
        fail("the cut volume does not need recovery")
    rc, out = boot(a, img, "ext4_recover", a.log + ".recover", "cortex-a76", "--expect", "ext4-ktest: unmounted")
    sys.stdout.write(out)
    if rc:
        fail("the recovery boot failed")
    if not re.search(r"EXT4-fs \(\S+\): recovery complete$", out, re.M):
        fail("the mount did not replay the journal")
    fsck_clean(img, "after recovery")
    print("ext4-check: the cut volume was replayed and is clean")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["workload", "cut"])
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.mode == "workload":
        for cpu in ("cortex-a76", "cortex-a57"):
            check_workload(a, cpu)
    else:
        check_cut(a)


if __name__ == "__main__":
    main()
