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

The user programs of both ABIs (suites of ext4_calls_ktest.cpp):
  xattr          on an inline_data volume with 256-byte inodes: attributes set, replaced
                 and removed, a symlink's, a raw access ACL, four workers' small files;
                 e2fsck -fn finds the volume clean, debugfs ea_list shows what stayed and
                 not what was removed, every worker's file dumps byte-exact and the small
                 ones keep their data inline, the largest in blocks
  quota          on a quota volume: each user stopped at its 1 MiB limit, the warning on
                 the terminal; e2fsck -fn agrees with the quota inodes and debugfs lq shows
                 the guest's limits and usage
  quota-refusal  the group quota inode set to 5: the mount fails with ext4's messages, and
                 two user quota file names in one option string are refused
  quota-cut      a journalled user quota file written on four CPUs until the machine is
                 killed; the next mount replays the journal and e2fsck -fn finds it clean
"""
import argparse
import os
import re
import shutil
import struct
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


XC_FILES = 50


def xc_file(w, j):
    return bytes((w * 31 + j * 7 + off + 1) & 0xFF for off in range((j * 4 + w) % 200 + 1))


def make_volume(work, name, size, *mkfs, files=None):
    img = os.path.join(work, name)
    if os.path.exists(img):
        os.unlink(img)
    cmd = ["mkfs.ext4", "-q", "-F", "-I", "256", "-E", "lazy_itable_init=0"] + list(mkfs)
    if files:
        src = os.path.join(work, name + ".d")
        shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src)
        for fname, data in files.items():
            with open(os.path.join(src, fname), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(src, fname), 0o600)
        cmd += ["-d", src]
    r = sh(*(cmd + [img, size]))
    if r.returncode:
        fail("mkfs.ext4: " + r.stdout)
    return img


def debugfs(img, req):
    return sh("debugfs", "-R", req, img).stdout


def abis(out):
    done = re.findall(r"ext4-calls: (a64|a32) done$", out, re.M)
    if "a64" not in done:
        fail("the 64-bit program did not finish")
    return done


def hexbytes(text):
    m = re.search(r"\) = ([0-9a-f ]+)", text)
    return bytes.fromhex(m.group(1)) if m else None


def check_xattr(a):
    img = make_volume(a.work, "xattr.img", "64M", "-b", "4096", "-O", "inline_data,metadata_csum")
    rc, out = boot(a, img, "ext4_xattr_calls", a.log, "cortex-a76")
    sys.stdout.write(out)
    if rc:
        fail("the run failed")
    fsck_clean(img, "xattr")
    dump = os.path.join(a.work, "dump")
    for abi in abis(out):
        listed = debugfs(img, f"ea_list /{abi}/f")
        if "trusted.big (100)" not in listed or "user.colour" in listed:
            fail(f"{abi}/f: ea_list shows {listed!r}")
        listed = debugfs(img, f"ea_list /{abi}/l")
        if not re.search(r'trusted\.link \(4\) = "to-f"', listed):
            fail(f"{abi}/l: ea_list shows {listed!r}")
        big = debugfs(img, f"ea_get -x /{abi}/f trusted.big")
        if hexbytes(big) != bytes((i * 3 + 1) & 0xFF for i in range(100)):
            fail(f"{abi}/f: trusted.big reads {big!r}")
        # The guest's five-entry ACL in ext4's own form (version 1; the owner, group, mask
        # and other entries without an id): 28 bytes. The mask became the group bits.
        listed = debugfs(img, f"ea_list /{abi}/acl")
        acl = re.search(r"system\.posix_acl_access \((\d+)\) = ([0-9a-f ]+)", listed)
        want = struct.pack("<IHHHHIHHHHHH", 1, 1, 6, 2, 4, 1001, 4, 0, 0x10, 4, 0x20, 0)
        if not acl or int(acl.group(1)) != 28 or bytes.fromhex(acl.group(2)) != want:
            fail(f"{abi}/acl: ea_list shows {listed!r}")
        if not re.search(r"Mode:\s+0640\b", debugfs(img, f"stat /{abi}/acl")):
            fail(f"{abi}/acl: the mode is not 0640")
        for w in range(4):
            for j in range(XC_FILES):
                path = f"/{abi}/w{w}_{j}"
                if os.path.exists(dump):
                    os.unlink(dump)
                sh("debugfs", "-R", f"dump {path} {dump}", img)
                want = xc_file(w, j)
                got = open(dump, "rb").read() if os.path.exists(dump) else b""
                st = debugfs(img, f"stat {path}")
                size = re.search(r"Size: (\d+)\n", st)
                inline = "Size of inline data" in st
                # debugfs dumps an inline file's whole inline area: past the file's size
                # it holds zeroes.
                if inline and len(got) > len(want) and not any(got[len(want):]):
                    got = got[:len(want)]
                if not size or int(size.group(1)) != len(want) or got != want:
                    fail(f"{path}: size {size.group(1) if size else '?'}, {len(got)} bytes dumped, "
                         f"not the {len(want)} written")
                if (len(want) <= 60 or len(want) >= 190) and inline != (len(want) <= 60):
                    fail(f"{path} of {len(want)} bytes is {'' if inline else 'not '}inline")
    print("ext4-check: attributes, ACLs and inline files are on the volume as the guest left them, and it is clean")


def check_quota(a):
    img = make_volume(a.work, "quota.img", "64M", "-b", "4096", "-O", "quota",
                      "-E", "lazy_itable_init=0,quotatype=usrquota:grpquota")
    rc, out = boot(a, img, "ext4_quota_calls", a.log, "cortex-a76",
                   "--expect", r"write failed, user block limit reached\.")
    sys.stdout.write(out)
    if rc:
        fail("the run failed")
    fsck_clean(img, "quota")
    # Only the worker whose session took the serial port first has a terminal to warn on.
    done = abis(out)
    warned = len(re.findall(r"^hostdisk0: write failed, user block limit reached\.", out, re.M))
    if warned != len(done):
        fail(f"{warned} limit warnings on the terminal for {len(done)} runs")
    rows = {}
    for line in debugfs(img, "lq user").splitlines():
        f = line.split()
        if len(f) == 7 and all(x.isdigit() for x in f):
            rows[int(f[0])] = [int(x) for x in f[1:]]
    for abi in done:
        base = 1000 if abi == "a64" else 2000
        for w in range(4):
            # Blocks used in bytes, then the soft and hard limits in KiB.
            space = (1 << 20) + (64 << 10 if w == 0 else 0)
            row = rows.get(base + w)
            if not row or row[0] != space or row[2] != 1024:
                fail(f"lq user {base + w}: {row}, want {space} bytes used under a 1024 KiB hard limit")
    print("ext4-check: each user stopped at its limit; lq shows the limits, e2fsck agrees with the usage")


def check_quota_refusal(a):
    img = make_volume(a.work, "badinum.img", "16M", "-O", "quota", "-E",
                      "lazy_itable_init=0,quotatype=usrquota:grpquota")
    r = sh("debugfs", "-w", "-R", "ssv grp_quota_inum 5", img)
    if r.returncode or debugfs(img, "stats").find("Group quota inode:        5") < 0:
        fail("debugfs could not set the group quota inode: " + r.stdout)
    plain = make_volume(a.work, "plain.img", "16M")
    rc, out = boot(a, img, "ext4_quota_refusal", a.log, "cortex-a76", "--host-disk", plain,
                   "--expect", r"Bad quota inum: 5, type: 1",
                   "--expect", r"Failed to enable quota tracking \(type=1, err=-117, ino=5\)\. Please run e2fsck to fix\.",
                   "--expect", r"user quota file already specified",
                   "--expect", r"ext4-calls: refusals done")
    sys.stdout.write(out)
    if rc:
        fail("the run failed")
    print("ext4-check: the bad quota inode and the second quota file name were refused")


def check_quota_cut(a):
    # An empty quota file of format vfsv1: the header and the tree's root block.
    head = struct.pack("<8I", 0xD9C01F11, 1, 604800, 604800, 0, 2, 0, 0)
    img = make_volume(a.work, "jquota.img", "64M", "-b", "4096",
                      files={"aquota.user": head + bytes(2048 - len(head))})
    rc, out = boot(a, img, "ext4_quota_cut", a.log, "cortex-a76",
                   "--kill-on", r"quota-cut: worker 2 round 300")
    if rc:
        sys.stdout.write(out)
        fail("the cut run failed")
    if "needs_recovery" not in (field(img, "Filesystem features") or ""):
        fail("the cut volume does not need recovery")
    rc, out = boot(a, img, "ext4_quota_recover", a.log + ".recover", "cortex-a76",
                   "--expect", "ext4-calls: unmounted")
    sys.stdout.write(out)
    if rc:
        fail("the recovery boot failed")
    if not re.search(r"EXT4-fs \(\S+\): recovery complete$", out, re.M):
        fail("the mount did not replay the journal")
    fsck_clean(img, "after recovery")
    print("ext4-check: the journalled-quota volume cut mid-run was replayed and is clean")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["workload", "cut", "xattr", "quota", "quota-refusal", "quota-cut"])
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.mode == "workload":
        for cpu in ("cortex-a76", "cortex-a57"):
            check_workload(a, cpu)
    elif a.mode == "cut":
        check_cut(a)
    else:
        {"xattr": check_xattr, "quota": check_quota, "quota-refusal": check_quota_refusal,
         "quota-cut": check_quota_cut}[a.mode](a)


if __name__ == "__main__":
    main()
