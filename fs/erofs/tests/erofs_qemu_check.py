#!/usr/bin/env python3
"""The host's half of the EROFS QEMU check: lays out a source tree (files of 0, 1, 4095,
4096 and 4097 bytes, 1 MiB and 64 MiB random and compressible, a directory of 300 names, a
254-byte name, links of 10 and 4095 bytes, device nodes, a FIFO, a hard link, and "user.",
"trusted." and "security." attributes, one of them on several files, and ACLs), packs it with
mkfs.erofs in each variant, boots the test image on the volume as a read-only host-file
disk, and holds every line the guest prints (erofs_ktest.cpp) to what hashlib, os.lstat and
os.listxattr give on the source tree.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import stat
import subprocess
import sys

VARIANTS = [
    ("plain", []),
    ("lz4", ["-zlz4"]),
    ("lz4hc", ["-zlz4hc,12"]),
    ("legacy", ["-zlz4", "-Elegacy-compress"]),
    ("compact-inodes", ["-T0"]),
    ("noinline", ["-Enoinline_data"]),
]


def fail(msg):
    print("erofs-check: FAIL: " + msg)
    sys.exit(1)


def make_tree(root):
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(os.path.join(root, "big"))
    os.makedirs(os.path.join(root, "sub"))
    rnd = random.Random(98)

    def put(name, data):
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)

    for n in (0, 1, 4095, 4096, 4097):
        put(f"r{n}", rnd.randbytes(n))
        put(f"c{n}", (b"compressible " * (n // 13 + 1))[:n])
    put("rmib", rnd.randbytes(1 << 20))
    put("cmib", b"".join(b"line %d of a compressible file\n" % (i % 97) for i in range(40000))[: 1 << 20])
    put("r64mib", rnd.randbytes(64 << 20))
    put("c64mib", b"".join(b"%d erofs line\n" % i for i in range(6000000))[: 64 << 20])
    for i in range(1, 301):
        put(f"big/name{i}", b"%d\n" % i)
    put("n" * 254, b"long name")
    os.symlink("0123456789", os.path.join(root, "l10"))
    os.symlink("t" * 4095, os.path.join(root, "l4095"))
    os.mknod(os.path.join(root, "cdev"), stat.S_IFCHR | 0o644, os.makedev(1, 3))
    os.mknod(os.path.join(root, "bdev"), stat.S_IFBLK | 0o600, os.makedev(7, 9))
    os.mkfifo(os.path.join(root, "fifo"))
    os.link(os.path.join(root, "r1"), os.path.join(root, "hard"))
    put("sub/f", b"sub\n")
    for f in ("r4095", "c4097", "sub/f"):
        os.setxattr(os.path.join(root, f), "user.shared", b"same value")
    os.setxattr(os.path.join(root, "r4096"), "user.own", b"own")
    os.setxattr(os.path.join(root, "c4096"), "trusted.t", b"tv")
    os.setxattr(os.path.join(root, "r4097"), "security.s", b"sv")
    os.setxattr(os.path.join(root, "sub"), "user.dir", b"d")
    os.chown(os.path.join(root, "r4096"), 1234, 5678)
    os.chmod(os.path.join(root, "r4096"), 0o4750)
    for args in (["-m", "u:1234:rw", "r4095"], ["-d", "-m", "u:1234:rx", "sub"]):
        subprocess.run(["setfacl"] + args[:-1] + [os.path.join(root, args[-1])], check=True)


def expected(root):
    lines = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            sha = "-"
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    sha = hashlib.sha256(f.read()).hexdigest()
            link = "-"
            if stat.S_ISLNK(st.st_mode):
                link = hashlib.sha256(os.fsencode(os.readlink(full))).hexdigest()
            rdev = "0:0"
            if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                rdev = f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"
            xattrs = {}
            for x in os.listxattr(full, follow_symlinks=False):
                xattrs[x] = os.getxattr(full, x, follow_symlinks=False).hex()
            size = None if stat.S_ISDIR(st.st_mode) else st.st_size
            lines[rel] = (sha, st.st_mode, st.st_uid, st.st_gid, size, st.st_nlink, rdev, link, xattrs)
    return lines


LINE = re.compile(r"erofs-peer: (\S+) sha=(\S+) mode=([0-7]+) uid=(\d+) gid=(\d+) size=(-?\d+) "
                  r"nlink=(\d+) rdev=(\d+:\d+) link=(\S+) xattrs=(\S*) layout=(\d)$", re.M)


def parse(out):
    got, layouts = {}, {}
    for m in LINE.finditer(out):
        xattrs = {}
        for pair in filter(None, m.group(10).split(",")):
            name, _, value = pair.partition("=")
            xattrs[name] = value
        got[m.group(1)] = (m.group(2), int(m.group(3), 8), int(m.group(4)), int(m.group(5)), int(m.group(6)),
                           int(m.group(7)), m.group(8), m.group(9), xattrs)
        layouts[m.group(1)] = int(m.group(11))
    return got, layouts


def check_variant(a, name, opts, want):
    img = os.path.join(a.work, name + ".img")
    if os.path.exists(img):
        os.unlink(img)
    r = subprocess.run(["mkfs.erofs", "--quiet"] + opts + [img, os.path.join(a.work, "src")],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode:
        fail(f"{name}: mkfs.erofs: {r.stdout}")
    log = f"{a.log}.{name}"
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", "erofs_peer", "--log", log, "--timeout", "300", "--host-disk", img + ":ro",
           "--expect", "erofs-peer: unmounted"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode:
        sys.stdout.write(r.stdout)
        fail(f"{name}: the run failed")
    got, layouts = parse(r.stdout)
    # The compressible files of the LZ4 variants are stored compressed, in the full index
    # for the legacy variant and the compact one otherwise.
    want_layout = {"lz4": 3, "lz4hc": 3, "legacy": 1}.get(name)
    if want_layout is not None and layouts.get("c64mib") != want_layout:
        fail(f"{name}: c64mib has layout {layouts.get('c64mib')}, not {want_layout}")
    if sorted(got) != sorted(want):
        missing = sorted(set(want) - set(got))[:5]
        extra = sorted(set(got) - set(want))[:5]
        fail(f"{name}: paths differ: missing {missing}, extra {extra}")
    fields = ("sha256", "mode", "uid", "gid", "size", "nlink", "rdev", "link", "xattrs")
    for path, w in want.items():
        g = got[path]
        for i, field in enumerate(fields):
            if w[i] is None:
                continue
            if g[i] != w[i]:
                fail(f"{name}: {path}: {field} is {g[i]}, the source has {w[i]}")
    os.unlink(img)
    print(f"erofs-check: {name}: {len(got)} paths hold what the source tree holds")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--variant", action="append")
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    src = os.path.join(a.work, "src")
    make_tree(src)
    want = expected(src)
    for name, opts in VARIANTS:
        if a.variant and name not in a.variant:
            continue
        check_variant(a, name, opts, want)
    shutil.rmtree(src)


if __name__ == "__main__":
    main()
