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
  calls     (cortex-a76, then cortex-a57) usr/ext4_calls of both ABIs on an empty volume:
            writes and reads, stores through a shared mapping, renames, a file unlinked
            while open, a sparse file, an O_DIRECT read, 10,000 files in one directory and
            1,000 files from each of four processes on four CPUs into another;
            afterwards e2fsck -fn finds the volume clean and debugfs finds every file's
            bytes, no unlinked file and all 10,000 names
  cuts      usr/ext4_cut's seeded workload (20 directories of files created, written,
            truncated, renamed, linked and unlinked; kept files fsynced with their
            directory and named with their length and CRC-32) killed after a seeded
            number of kept files, in data=ordered, data=journal and
            data=writeback,journal_checksum in turn; one copy of the image is mounted by
            the next boot (replay, orphan cleanup), another replayed by e2fsck -fy; each
            is then clean under e2fsck -fn and holds every kept file byte for byte.
            --cuts N runs N seeds from --seed on; a failing seed is printed and
            --cuts 1 --seed S runs it alone
  tree      a host tree of 10,000 files in ten directories, a deep chain of directories,
            hard links, sparse files, FIFOs, character and block devices, fast and slow
            symlinks and several owners and modes, made into an image by mke2fs -t ext4 -d:
            usr/ext4_tree lists it in the guest (names, types, modes, owners, sizes, link
            counts, device numbers, modification times, CRC-32 of bytes and targets), which
            must equal the host's tree, then removes half the files; e2fsck -fn is clean and
            the free counts statfs gave equal dumpe2fs's
  verity    (cortex-a76, then cortex-a57) usr/ext4_verity of both ABIs on a mkfs.ext4
            -O verity volume holding a 16 MiB file for each: a boot seals both
            (FS_IOC_ENABLE_VERITY), reads them from four processes on four CPUs, measures
            them and is refused an open for writing; the digests equal fsverity digest's of
            the host's files; the next boot measures the same digests and reads every page;
            then the host overwrites one data block of the 64-bit file (its address from
            debugfs bmap) and the next boot's read of that page alone fails with EIO and
            "FILE CORRUPTED!"; e2fsck -fn finds the volume clean after every boot
  verity-cut  (a64, then a32) the program enables verity on its 16 MiB file and the machine is cut
            while the tree is built (the suite holds the enable and commits the journal
            first): a copy replayed by debugfs journal_run shows the inode as the first orphan,
            a tree block mapped past the size and no verity flag; the next boot's mount
            replays the journal and truncates the file ("1 truncate cleaned up"); e2fsck -fn
            is clean, no orphan is left, debugfs shows the block count of before, nothing
            mapped past the size and the file's bytes
  grow      usr/ext4_grow of both ABIs on a 256 MiB volume at the start of a 2 GiB disk, made
            with the resize inode and again with -O ^resize_inode: the 64-bit program grows
            it online to 1 GiB and the 32-bit one to 2 GiB (EXT4_IOC_RESIZE), each while four
            processes write an 8 MiB file each on four CPUs; the volume without the resize
            inode is converted to meta groups first ("Converting file system to meta_bg");
            afterwards e2fsck -fn is clean, dumpe2fs shows 524,288 blocks in 16 groups with
            the superblock backups of groups 1, 3, 5, 7 and 9, and debugfs dump finds every
            writer's bytes
  ioctls    usr/ext4_ioctls of both ABIs on an empty volume: the flag commands (the 32-bit
            forms through the 32-bit entry) and the 28-byte attribute record, a file written
            in turn with another page by page moved into a preallocated donor
            (EXT4_IOC_MOVE_EXTENTS), the boot-loader swap twice (the 32-bit entry refuses it),
            FITRIM of the whole volume, whose count is the bytes the disk was asked to
            discard; afterwards each moved file is one extent in debugfs ex and dumps
            byte-exact, the swapped file is restored, every free block of the volume (filled
            with 0xA5 before mkfs.ext4) reads zeros and e2fsck -fn finds the volume clean
  root      (cortex-a76, then cortex-a57) no initramfs: the root is an image that
            mke2fs -t ext4 -d made of the test initramfs's tree, mounted from the host-file
            disk; its /init runs as on the archive (a child, /proc, a file of three names)
            and powers off, and the volume is clean afterwards

The user programs of both ABIs (suites of ext4_attr_quota_ktest.cpp):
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
import random
import sys
import zlib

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
           "--log", log, "--timeout", "240", "--host-disk", img] + (["--ktest", ktest] if ktest else []) + list(extra)
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def field(img, label):
    m = re.search(r"^" + re.escape(label) + r":\s*(.*)$", sh("dumpe2fs", "-h", img).stdout, re.M)
    return m.group(1).strip() if m else None


def fsck_clean(img, what):
    r = sh("e2fsck", "-fn", img)
    if r.returncode:
        fail(f"{what}: e2fsck -fn: {r.stdout}")


def cut_boot(a, img, ktest, kill_on, *extra, log=None):
    """Boots the suite until the console shows kill_on and the machine is cut; the volume it
    leaves must need recovery."""
    rc, out = boot(a, img, ktest, log or a.log, "cortex-a76", *extra, "--kill-on", kill_on)
    if rc:
        sys.stdout.write(out)
        fail("the cut run failed")
    if "needs_recovery" not in (field(img, "Filesystem features") or ""):
        fail("the cut volume does not need recovery")


def recover_boot(a, img, log, what):
    """The boot after a cut: its mount replays the journal; the console's text."""
    rc, out = boot(a, img, "ext4_recover", log, "cortex-a76", "--expect", "ext4-ktest: unmounted")
    if rc:
        sys.stdout.write(out)
        fail(f"{what}: the boot after the cut failed")
    if not re.search(r"EXT4-fs \(\S+\): recovery complete$", out, re.M):
        fail(f"{what}: the mount after the cut did not replay the journal")
    return out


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
    cut_boot(a, img, "ext4_cut", r"ext4-ktest: worker 2 round 300", "--param", f"ktest.ext4_ino={ino}")
    rc, out = boot(a, img, "ext4_recover", a.log + ".recover", "cortex-a76", "--expect", "ext4-ktest: unmounted")
    sys.stdout.write(out)
    if rc:
        fail("the recovery boot failed")
    if not re.search(r"EXT4-fs \(\S+\): recovery complete$", out, re.M):
        fail("the mount did not replay the journal")
    fsck_clean(img, "after recovery")
    print("ext4-check: the cut volume was replayed and is clean")


def pattern(n):
    return bytes(((i * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(n))


def dumped(img, path, work):
    out = os.path.join(work, "dumped")
    if os.path.exists(out):
        os.unlink(out)
    sh("debugfs", "-R", f"dump {path} {out}", img)
    if not os.path.exists(out):
        fail(f"debugfs has no {path}")
    with open(out, "rb") as f:
        return f.read()


def check_calls(a, cpu):
    img = os.path.join(a.work, "calls.img")
    if os.path.exists(img):
        os.unlink(img)
    r = sh("mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "32768", "-E", "lazy_itable_init=0", img, "256M")
    if r.returncode:
        fail("mkfs.ext4: " + r.stdout)
    rc, out = boot(a, img, "ext4_calls", f"{a.log}.{cpu}", cpu)
    sys.stdout.write(out)
    if rc:
        fail(f"{cpu}: the run failed")
    fsck_clean(img, cpu)
    abis = re.findall(r"ext4-calls: (a64|a32) done$", out, re.M)
    if "a64" not in abis:
        fail(f"{cpu}: the 64-bit program did not finish")
    mapped = bytearray(3 * 4096)
    mapped[4096 + 7] = ord("M")
    mapped[2 * 4096 + 4095] = ord("N")
    want = {
        "data": pattern(15000),
        "map": bytes(mapped),
        "x": b"yyyyyy",
        "y": b"xxxx",
        "s": bytes(1 << 20) + b"S" * 4096,
    }
    for abi in abis:
        for name, data in want.items():
            if dumped(img, f"/{abi}/{name}", a.work) != data:
                fail(f"{cpu}: /{abi}/{name} does not hold what the program wrote")
        if "File not found" not in sh("debugfs", "-R", f"stat /{abi}/u", img).stdout:
            fail(f"{cpu}: /{abi}/u is still there")
        names = set(re.findall(r"\bn(\d+)\b", sh("debugfs", "-R", f"ls /{abi}/big", img).stdout))
        if names != {str(i) for i in range(10000)}:
            fail(f"{cpu}: /{abi}/big lists {len(names)} of the 10,000 names")
        names = set(re.findall(r"\b([a-d]\d+)\b", sh("debugfs", "-R", f"ls /{abi}/four", img).stdout))
        if names != {f"{c}{i}" for c in "abcd" for i in range(1000)}:
            fail(f"{cpu}: /{abi}/four lists {len(names)} of the 4,000 names of the four processes")
    check_hashes(img, out, abis, cpu, a.work)
    print(f"ext4-check: {cpu}: {' and '.join(abis)} files are on disk byte for byte, the volume is clean")


def check_hashes(img, out, abis, cpu, work):
    """The positions the guest's hashed listing gave n0..n99 are debugfs's half-MD4 hashes
    of those names under the volume's seed: both hashes for a 64-bit caller, the major
    one's upper 31 bits for a 32-bit one."""
    seed = re.search(r"Directory Hash Seed:\s+(\S+)", sh("dumpe2fs", "-h", img).stdout).group(1)
    cmds = os.path.join(work, "dx_hash.cmds")
    with open(cmds, "w") as f:
        for k in range(100):
            f.write(f"dx_hash -h half_md4 -s {seed} n{k}\n")
    text = sh("debugfs", "-f", cmds, img).stdout
    want = {int(n): (int(h, 16), int(m, 16))
            for n, h, m in re.findall(r"Hash of n(\d+) is 0x([0-9a-f]+) \(minor 0x([0-9a-f]+)\)", text)}
    if len(want) != 100:
        fail(f"{cpu}: debugfs hashed {len(want)} of the 100 names")
    for abi in abis:
        seen = {int(k): int(v, 16) for k, v in re.findall(rf"ext4-calls: {abi} n(\d+) at ([0-9a-f]+)$", out, re.M)}
        for k, (major, minor) in want.items():
            pos = major >> 1 if abi == "a32" else (major >> 1) << 32 | minor
            if seen.get(k) != pos:
                fail(f"{cpu}: {abi} found n{k} at {seen.get(k, 0):#x}, debugfs hashes it to {pos:#x}")
    print(f"ext4-check: {cpu}: the hashed positions of 100 names agree with debugfs dx_hash")


DATA_MODES = ("data=ordered", "data=journal", "data=writeback,journal_checksum")


def check_kept(img, kept, work, what):
    for n, path, length, crc in kept:
        data = dumped(img, path, work)
        if len(data) != length or zlib.crc32(data) != crc:
            fail(f"{what}: kept file {n} {path} has {len(data)} bytes of CRC {zlib.crc32(data)}, "
                 f"not {length} of {crc}")


def check_cut_run(a, seed):
    data = seed % len(DATA_MODES) if a.data is None else a.data
    what = f"seed {seed} ({DATA_MODES[data]})"
    img = os.path.join(a.work, "cut.img")
    for f in (img, img + ".fy"):
        if os.path.exists(f):
            os.unlink(f)
    r = sh("mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0", img, "256M")
    if r.returncode:
        fail("mkfs.ext4: " + r.stdout)
    at = random.Random(seed).randrange(5, 200)
    # Every kept file's line must reach the console: /dev/kmsg without its rate limit.
    rc, out = boot(a, img, "ext4_cut_calls", f"{a.log}.cut{seed}", "cortex-a76", "--param", f"ktest.ext4_seed={seed}",
                   "--param", f"ktest.ext4_data={data}", "--param", "printk.devkmsg=on",
                   "--kill-on", rf"ext4-cut: kept {at} ")
    if rc:
        sys.stdout.write(out)
        fail(f"{what}: the workload run failed")
    if "ext4-cut: failed" in out:
        fail(f"{what}: a kept file's write or fsync failed")
    kept = [(int(n), p, int(l), int(c)) for n, p, l, c in
            re.findall(r"ext4-cut: kept (\d+) (\S+) (\d+) (\d+)$", out, re.M)]
    if len(kept) < at + 1:
        fail(f"{what}: {len(kept)} kept files named, the cut was after {at + 1}")
    shutil.copyfile(img, img + ".fy")
    recover_boot(a, img, f"{a.log}.recover{seed}", what)
    fsck_clean(img, f"{what}, after our replay")
    check_kept(img, kept, a.work, f"{what}, after our replay")
    r = sh("e2fsck", "-fy", img + ".fy")
    if r.returncode not in (0, 1):
        fail(f"{what}: e2fsck -fy: {r.stdout}")
    fsck_clean(img + ".fy", f"{what}, after e2fsck's replay")
    check_kept(img + ".fy", kept, a.work, f"{what}, after e2fsck's replay")
    print(f"ext4-check: {what}: cut after {len(kept)} kept files, both replays clean and every kept file intact")


def make_tree(top):
    shutil.rmtree(top, ignore_errors=True)
    rnd = random.Random(94)
    for d in range(10):
        os.makedirs(os.path.join(top, "many", f"d{d}"))
        for i in range(1000):
            with open(os.path.join(top, "many", f"d{d}", f"f{i}"), "wb") as f:
                f.write(rnd.randbytes(rnd.randrange(0, 3000)))
    deep = os.path.join(top, "deep", *[f"level{i}" for i in range(12)])
    os.makedirs(deep)
    with open(os.path.join(deep, "bottom1"), "wb") as f:
        f.write(b"the bottom of the chain\n")
    os.makedirs(os.path.join(top, "links"))
    with open(os.path.join(top, "links", "orig"), "wb") as f:
        f.write(rnd.randbytes(9000))
    for n in ("l1", "l3"):
        os.link(os.path.join(top, "links", "orig"), os.path.join(top, "links", n))
    os.makedirs(os.path.join(top, "sparse"))
    for n, (at, size) in enumerate(((512 << 10, 1 << 20), (0, 8 << 20), (5 << 20, (5 << 20) + 4097))):
        with open(os.path.join(top, "sparse", f"s{n}"), "wb") as f:
            f.seek(at)
            f.write(rnd.randbytes(4096))
            f.truncate(size)
    os.makedirs(os.path.join(top, "special"))
    os.mkfifo(os.path.join(top, "special", "fifo1"))
    os.mknod(os.path.join(top, "special", "char1"), 0o620 | 0o020000, os.makedev(4, 64))
    os.mknod(os.path.join(top, "special", "block1"), 0o660 | 0o060000, os.makedev(7, 300))
    os.symlink("short", os.path.join(top, "special", "fast1"))
    os.symlink("x" * 59, os.path.join(top, "special", "fast59"))
    os.symlink("y" * 60, os.path.join(top, "special", "slow60"))
    os.symlink("/" + "z" * 200, os.path.join(top, "special", "slow201"))
    for n, (mode, uid, gid) in enumerate(((0o600, 1000, 1000), (0o4755, 0, 0), (0o640, 33, 4), (0o1777, 65534, 65534))):
        p = os.path.join(top, "special", f"owned{n}")
        with open(p, "wb") as f:
            f.write(b"owned")
        os.chown(p, uid, gid)
        os.chmod(p, mode)


def tree_manifest(top):
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            kind = st.st_mode >> 12
            if kind == 8:
                with open(p, "rb") as f:
                    crc = zlib.crc32(f.read())
            elif kind == 10:
                crc = zlib.crc32(os.readlink(p).encode())
            else:
                crc = 0
            dev = st.st_rdev if kind in (2, 6) else 0
            nlink = 2 + sum(os.path.isdir(os.path.join(p, e)) and not os.path.islink(os.path.join(p, e))
                            for e in os.listdir(p)) if kind == 4 else st.st_nlink
            out["/" + os.path.relpath(p, top)] = (f"{kind} {st.st_mode & 0o7777} {st.st_uid} {st.st_gid} "
                                                  f"{0 if kind == 4 else st.st_size} {nlink} {os.major(dev)} "
                                                  f"{os.minor(dev)} {int(st.st_mtime)} {crc}")
    return out


def check_tree(a):
    top, img = os.path.join(a.work, "tree"), os.path.join(a.work, "tree.img")
    make_tree(top)
    want = tree_manifest(top)
    if os.path.exists(img):
        os.unlink(img)
    r = sh("mke2fs", "-q", "-F", "-t", "ext4", "-N", "16384", "-d", top, img, "256M")
    if r.returncode:
        fail("mke2fs -d: " + r.stdout)
    rc, out = boot(a, img, "ext4_tree", a.log, "cortex-a76")
    if rc:
        sys.stdout.write(out)
        fail("the tree run failed")
    m = re.search(r"ext4-tree: entries (\d+) removed (\d+) bfree (\d+) ffree (\d+)$", out, re.M)
    if not m:
        fail("the guest gave no counts")
    got = {}
    for line in dumped(img, "/manifest", a.work).decode().splitlines():
        path, rest = line.split(" ", 1)
        got[path] = rest
    for path in sorted(set(want) | set(got)):
        if want.get(path) != got.get(path):
            fail(f"{path}: the host has {want.get(path)}, the guest saw {got.get(path)}")
    if int(m.group(1)) != len(want):
        fail(f"the guest listed {m.group(1)} entries, the tree has {len(want)}")
    removed = sum(1 for p, v in want.items() if v.startswith("8 ") and p[-1] in "02468")
    if int(m.group(2)) != removed:
        fail(f"the guest removed {m.group(2)} files, not {removed}")
    fsck_clean(img, "after the removals")
    for label, n in (("Free blocks", m.group(3)), ("Free inodes", m.group(4))):
        if field(img, label) != n:
            fail(f"dumpe2fs has {label} {field(img, label)}, the guest's statfs {n}")
    print(f"ext4-check: {len(want)} entries of the mke2fs -d tree read back equal, {removed} removed, "
          "the volume is clean and its free counts are statfs's")


def check_root(a, cpu):
    tree, img = os.path.join(a.work, "tree"), os.path.join(a.work, "root.img")
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    archive = os.path.join(os.path.dirname(os.path.abspath(a.image)), "usr", "initramfs.cpio.gz")
    r = subprocess.run(f"gzip -dc {archive} | cpio -idm --quiet", shell=True, cwd=tree,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode or not os.path.exists(os.path.join(tree, "init")):
        fail(f"unpacking {archive}: {r.stdout}")
    if os.path.exists(img):
        os.unlink(img)
    r = sh("mke2fs", "-q", "-F", "-t", "ext4", "-d", tree, img, "64M")
    if r.returncode:
        fail("mke2fs -d: " + r.stdout)
    rc, out = boot(a, img, "", f"{a.log}.{cpu}", cpu, "--bootargs", "root=/dev/hostdisk0 rootfstype=ext4 rw init=/init",
                   "--expect", r"VFS: Mounted root \(ext4 filesystem\)", "--expect", "Run /init as init process",
                   "--expect", "init: pid 1", "--expect", "init: mount proc 0", "--expect", "init: exit status 7",
                   "--expect", r"init:  ino (\d+) nlink 3 size \d+ sum (\d+)[\s\S]*?init:  ino \1 nlink 3",
                   "--expect", "reboot: Power down", "--reject", "Trying to unpack rootfs image as initramfs")
    if rc:
        sys.stdout.write(out)
        fail(f"{cpu}: the boot from the ext4 root failed")
    fsck_clean(img, f"{cpu}: the root volume")
    print(f"ext4-check: {cpu}: /init ran from an ext4 root and the volume is clean")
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
    cut_boot(a, img, "ext4_quota_cut", r"quota-cut: worker 2 round 300")
    rc, out = boot(a, img, "ext4_quota_recover", a.log + ".recover", "cortex-a76",
                   "--expect", "ext4-calls: unmounted")
    sys.stdout.write(out)
    if rc:
        fail("the recovery boot failed")
    if not re.search(r"EXT4-fs \(\S+\): recovery complete$", out, re.M):
        fail("the mount did not replay the journal")
    fsck_clean(img, "after recovery")
    print("ext4-check: the journalled-quota volume cut mid-run was replayed and is clean")


def verity_pattern(n):
    return bytes(((i * 2654435761) & 0xFFFFFFFF) >> 24 for i in range(n))


def verity_boot(a, img, phase, cpu, log):
    rc, out = boot(a, img, "ext4_verity", log, cpu, "--param", f"ktest.ext4_verity_phase={phase}")
    if rc:
        sys.stdout.write(out)
        fail(f"{cpu}: the verity run (phase {phase}) failed")
    fsck_clean(img, f"{cpu}: verity phase {phase}")
    digests = dict(re.findall(r"ext4-verity: (a64|a32) digest (sha256:[0-9a-f]{64})$", out, re.M))
    if "a64" not in digests:
        fail(f"{cpu}: the 64-bit program did not measure its file")
    checks = {m[0]: (int(m[1]), int(m[2]), int(m[3]))
              for m in re.findall(r"ext4-verity: (a64|a32) bad (\d+) first (-?\d+) wrong (\d+)$", out, re.M)}
    return out, digests, checks


def check_verity(a, cpu):
    data = verity_pattern(16 << 20)
    img = make_volume(a.work, f"verity-{cpu}.img", "128M", "-b", "4096", "-O", "verity",
                      files={"a64.bin": data, "a32.bin": data})
    src = img + ".d"
    want = {}
    for abi in ("a64", "a32"):
        r = sh("fsverity", "digest", "--compact", "--hash-alg=sha256", "--block-size=4096", os.path.join(src, abi + ".bin"))
        if r.returncode:
            fail("fsverity digest: " + r.stdout)
        want[abi] = "sha256:" + r.stdout.split()[0]
    out, digests, _ = verity_boot(a, img, 0, cpu, f"{a.log}.{cpu}.seal")
    for abi, d in digests.items():
        if d != want[abi]:
            fail(f"{cpu}: sealing: {abi} measured {d}, fsverity digest gives {want[abi]}")
    out, again, checks = verity_boot(a, img, 1, cpu, f"{a.log}.{cpu}.check")
    if again != digests:
        fail(f"{cpu}: after the reboot the digests are {again}, not {digests}")
    for abi, c in checks.items():
        if c != (0, -1, 0):
            fail(f"{cpu}: the checking boot read {abi}: bad, first, wrong = {c}")
    # One data block of the 64-bit file changed behind the file system's back.
    block = int(debugfs(img, "bmap /a64.bin 100").split()[-1])
    blocksize = 4096
    with open(img, "r+b") as f:
        f.seek(block * blocksize + 123)
        old = f.read(1)
        f.seek(block * blocksize + 123)
        f.write(bytes([old[0] ^ 0xFF]))
    out, _, checks = verity_boot(a, img, 1, cpu, f"{a.log}.{cpu}.corrupt")
    if checks.get("a64") != (1, 100, 0):
        fail(f"{cpu}: after the change the 64-bit read gave bad, first, wrong = {checks.get('a64')}")
    if "a32" in checks and checks["a32"] != (0, -1, 0):
        fail(f"{cpu}: the untouched 32-bit file read {checks['a32']}")
    if not re.search(r"fs-verity \(hostdisk0, inode \d+\): FILE CORRUPTED! index=100, level=-1", out):
        fail(f"{cpu}: no corruption message for page 100")
    print(f"ext4-check: {cpu}: {' and '.join(sorted(digests))} sealed with fsverity's digests, the same after a reboot, "
          "and a changed block fails its page alone")


def inode_stat(img, path):
    st = debugfs(img, f"stat {path}")
    m = {k: re.search(rf"{k}:\s*(\S+)", st) for k in ("Inode", "Flags", "Blockcount")}
    if not all(m.values()):
        fail(f"debugfs stat {path}: {st}")
    return int(m["Inode"].group(1)), int(m["Flags"].group(1), 16), int(m["Blockcount"].group(1))


def check_verity_cut(a, abi):
    data = verity_pattern(16 << 20)
    path = f"/{abi}.bin"
    img = make_volume(a.work, f"verity-cut-{abi}.img", "128M", "-b", "4096", "-O", "verity",
                      files={f"{abi}.bin": data})
    ino, flags, blocks = inode_stat(img, path)
    # The tree starts at the size rounded up to 64 KiB, its top level first: level 0 follows.
    tree_block = (len(data) + 65535) // 65536 * 16 + 1
    verity_fl = 0x100000
    cut_boot(a, img, "ext4_verity_cut", r"ext4-verity: cut while building inode \d+ \(commit 0\)",
             "--param", f"ktest.ext4_ino={ino}", "--param", f"ktest.ext4_verity_abi={abi[1:]}",
             log=f"{a.log}.{abi}")
    # What the journal holds, replayed on a copy by debugfs (e2fsck would truncate the orphan).
    replayed = img + ".replayed"
    shutil.copyfile(img, replayed)
    sh("debugfs", "-w", "-R", "journal_run", replayed)
    if "needs_recovery" in (field(replayed, "Filesystem features") or ""):
        fail(f"{abi}: debugfs journal_run did not replay the cut volume's journal")
    if field(replayed, "First orphan inode") != str(ino):
        fail(f"{abi}: after the cut the first orphan is {field(replayed, 'First orphan inode')}, not inode {ino}")
    _, cut_flags, cut_blocks = inode_stat(replayed, path)
    if cut_flags & verity_fl:
        fail(f"{abi}: the cut inode has the verity flag: {cut_flags:#x}")
    if int(debugfs(replayed, f"bmap {path} {tree_block}").split()[-1]) == 0 or cut_blocks <= blocks:
        fail(f"{abi}: after the cut nothing of the tree is mapped past the size (block count {cut_blocks})")
    os.unlink(replayed)
    out = recover_boot(a, img, f"{a.log}.{abi}.recover", abi)
    if not re.search(r"EXT4-fs \(\S+\): 1 truncate cleaned up$", out, re.M):
        fail(f"{abi}: the mount after the cut did not truncate the orphan")
    fsck_clean(img, f"{abi}: after the cut")
    if field(img, "First orphan inode"):
        fail(f"{abi}: an orphan is left: inode {field(img, 'First orphan inode')}")
    _, end_flags, end_blocks = inode_stat(img, path)
    if end_flags & verity_fl or end_blocks != blocks:
        fail(f"{abi}: after the mount the flags are {end_flags:#x} and the block count {end_blocks}, not {flags:#x} and {blocks}")
    if int(debugfs(img, f"bmap {path} {tree_block}").split()[-1]) != 0:
        fail(f"{abi}: after the mount a tree block is still mapped past the size")
    if dumped(img, path, a.work) != data:
        fail(f"{abi}: after the mount the file does not hold its bytes")
    print(f"ext4-check: {abi}: a cut while the tree was built left inode {ino} an orphan with {cut_blocks - blocks} "
          "sectors past its size; the next mount truncated it and the volume is clean")


GROW_PAGES = 2048
IOCTL_PAGES = 64


def check_grow(a):
    for name, opts in (("resize-inode", []), ("no-resize-inode", ["-O", "^resize_inode"])):
        img = os.path.join(a.work, f"grow-{name}.img")
        if os.path.exists(img):
            os.unlink(img)
        with open(img, "wb") as f:
            f.truncate(2 << 30)
        r = sh("mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0", *opts, img, "256M")
        if r.returncode:
            fail("mkfs.ext4: " + r.stdout)
        rc, out = boot(a, img, "ext4_grow", f"{a.log}.{name}", "cortex-a76")
        sys.stdout.write(out)
        if rc:
            fail(f"{name}: the run failed")
        for abi in ("a64", "a32"):
            if not re.search(rf"ext4-grow: {abi} done$", out, re.M):
                fail(f"{name}: the {abi} program did not finish")
        converted = "Converting file system to meta_bg" in out
        if converted != (name == "no-resize-inode"):
            fail(f"{name}: conversion to meta_bg {'seen' if converted else 'missing'}")
        fsck_clean(img, name)
        if field(img, "Block count") != "524288":
            fail(f"{name}: block count {field(img, 'Block count')}, not 524288")
        dump = sh("dumpe2fs", img).stdout
        groups = re.findall(r"^Group (\d+):", dump, re.M)
        if len(groups) != 16:
            fail(f"{name}: {len(groups)} groups, not 16")
        for g in (1, 3, 5, 7, 9):
            if f"Backup superblock at {g * 32768}" not in dump:
                fail(f"{name}: no superblock backup in group {g}")
        for abi32, abi in ((0, "a64"), (1, "a32")):
            for w in range(4):
                want = b"".join(bytes([(p * 7 + w * 31 + abi32 * 101) & 0xFF]) * 4096 for p in range(GROW_PAGES))
                if dumped(img, f"/{abi}.w{w}", a.work) != want:
                    fail(f"{name}: /{abi}.w{w} does not hold its writer's bytes")
        print(f"ext4-check: {name}: grown online to 2 GiB while writing, clean, 16 groups with their backups")


def check_ioctls(a):
    img = os.path.join(a.work, "ioctls.img")
    if os.path.exists(img):
        os.unlink(img)
    # Every byte 0xA5 first, and mkfs.ext4 discards nothing: the zeros found later in free
    # blocks are the guest's FITRIM.
    with open(img, "wb") as f:
        f.write(b"\xa5" * (64 << 20))
    r = sh("mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,nodiscard", img, "64M")
    if r.returncode:
        fail("mkfs.ext4: " + r.stdout)
    rc, out = boot(a, img, "ext4_ioctls", a.log, "cortex-a76")
    sys.stdout.write(out)
    if rc:
        fail("the run failed")
    for abi32, abi in ((0, "a64"), (1, "a32")):
        if not re.search(rf"ext4-ioctls: {abi} done$", out, re.M):
            fail(f"the {abi} program did not finish")
        ex = sh("debugfs", "-R", f"ex /{abi}.frag", img).stdout
        # Leaf lines only: their level is the tree's depth (an index may sit above them).
        leaves = [(lo, hi, n) for lv, depth, lo, hi, n in re.findall(
            r"^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s*-\s*(\d+)\s+\d+\s*-\s*\d+\s+(\d+)", ex, re.M)
            if lv == depth]
        if leaves != [("0", str(IOCTL_PAGES - 1), str(IOCTL_PAGES))]:
            fail(f"/{abi}.frag is not one extent of {IOCTL_PAGES} blocks: {ex}")
        want = b"".join(bytes([(p * 13 + abi32 * 77 + 1) & 0xFF]) * 4096 for p in range(IOCTL_PAGES))
        if dumped(img, f"/{abi}.frag", a.work) != want:
            fail(f"/{abi}.frag does not hold its bytes after the move")
        if dumped(img, f"/{abi}.boot", a.work) != want[:3 * 4096]:
            fail(f"/{abi}.boot does not hold its bytes after the swaps")
        m = re.search(rf"ext4-ioctls: {abi} trimmed (\d+) bytes, the disk discarded (\d+)$", out, re.M)
        if not m or int(m.group(1)) == 0 or m.group(1) != m.group(2):
            fail(f"the {abi} program's FITRIM: {m.group(0) if m else 'no report'}")
    # Every block free after the last trim reads zeros: FITRIM left none out.
    with open(img, "rb") as f:
        data = f.read()
    free = free_blocks(img)
    left = [b for b in free if data[b * 4096:(b + 1) * 4096].count(0) != 4096]
    if not free or left:
        fail(f"{len(left)} of {len(free)} free blocks were not discarded, from {left[:8]}")
    fsck_clean(img, "ioctls")
    print(f"ext4-check: ioctls: flags, attributes, a defragmenting move, two swaps and FITRIM ({len(free)} free "
          "blocks zeroed); the volume is clean")


def free_blocks(img):
    """Every block dumpe2fs lists free, group by group."""
    blocks = []
    for ranges in re.findall(r"^\s+Free blocks: (.*)$", sh("dumpe2fs", img).stdout, re.M):
        for r in filter(None, (x.strip() for x in ranges.split(","))):
            lo, _, hi = r.partition("-")
            blocks += range(int(lo), int(hi or lo) + 1)
    return blocks


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["workload", "cut", "calls", "cuts", "root", "tree", "xattr", "quota",
                                    "quota-refusal", "quota-cut", "verity", "verity-cut", "grow", "ioctls"])
    p.add_argument("--cuts", type=int, default=3, help="cuts: how many seeds")
    p.add_argument("--seed", type=int, default=1, help="cuts: the first seed")
    p.add_argument("--data", type=int, choices=range(len(DATA_MODES)),
                   help="cuts: every seed in this data mode (0 ordered, 1 journal, 2 writeback) instead of seed %% 3")
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.mode == "workload":
        for cpu in ("cortex-a76", "cortex-a57"):
            check_workload(a, cpu)
    elif a.mode == "tree":
        check_tree(a)
    elif a.mode == "root":
        for cpu in ("cortex-a76", "cortex-a57"):
            check_root(a, cpu)
    elif a.mode == "cuts":
        for seed in range(a.seed, a.seed + a.cuts):
            check_cut_run(a, seed)
    elif a.mode == "calls":
        for cpu in ("cortex-a76", "cortex-a57"):
            check_calls(a, cpu)
    elif a.mode == "cut":
        check_cut(a)
    elif a.mode == "grow":
        check_grow(a)
    elif a.mode == "ioctls":
        check_ioctls(a)
    elif a.mode == "verity":
        for cpu in ("cortex-a76", "cortex-a57"):
            check_verity(a, cpu)
    elif a.mode == "verity-cut":
        for abi in ("a64", "a32"):
            check_verity_cut(a, abi)
    else:
        {"xattr": check_xattr, "quota": check_quota, "quota-refusal": check_quota_refusal,
         "quota-cut": check_quota_cut}[a.mode](a)


if __name__ == "__main__":
    main()
