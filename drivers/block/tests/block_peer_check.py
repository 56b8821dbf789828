#!/usr/bin/env python3
"""The host's half of the checks of zram and the loop devices against real peers: makes
the files a run serves as host-file disks, boots the test image on them through
tools/qemu-run, and judges what the guest printed and what reached the files.

  zram   a corpus of 256 pages (text, runs, repeated words, zeros, random bytes): the
         guest's compr_data_size with "lz4" equals the sum of the lengths the host's liblz4
         gives for one block each (LZ4_compress_default, through ctypes), with "lzo" the sum
         of python3-lzo's level-1 lengths without header; pages at or above the huge-class
         size the guest prints count 4096, same-filled pages 0. (python3-lz4's
         lz4.block.compress searches matches as a fresh stream does, with a 32-bit table,
         and so finds other, often shorter, encodings of the same pages than the one-block
         call the kernel makes.)
  loop   an 8 MiB image with three partitions made by sfdisk, bound to a loop device
         with partition scanning: the partitions the guest prints have sfdisk --json's
         starts and sizes; a pattern written through the second partition is, in the copy
         the guest writes back, at that partition's start, everything else as it was, and
         sfdisk --json of the copy gives the same table
  ramdisk  ext2 images made by mke2fs loaded into the RAM disk as the old initrd path loads
         /initrd.image: the plain image (found as ext2, loaded with its KiB and "done."),
         the same gzip'd (found as gzip), each leaving ram0 with the image's zlib.crc32, and
         one of 9 MiB, larger than the 8 MiB RAM disk, refused as too big
"""
import os
import random
import re
import struct
import subprocess
import sys

from hostdisk_check import main_of, run

PAGE = 4096


def fail(msg):
    print("block-peer-check: FAIL: " + msg)
    sys.exit(1)


def corpus():
    """256 pages of kinds that compress from not at all to entirely."""
    rnd = random.Random(86152)
    words = [b"zram", b"page", b"swap", b"the", b"of", b"compressed", b"memory", b"block", b"device", b"\n"]
    pages = []
    for i in range(256):
        kind = i % 8
        if kind == 0:
            page = bytes(PAGE)
        elif kind == 1:
            page = struct.pack("<Q", rnd.getrandbits(64)) * (PAGE // 8)
        elif kind in (2, 3):
            text = b""
            while len(text) < PAGE:
                text += rnd.choice(words) + b" "
            page = text[:PAGE]
        elif kind == 4:
            page = rnd.randbytes(PAGE)
        elif kind == 5:
            page = rnd.randbytes(PAGE // 2) + bytes(PAGE // 2)
        elif kind == 6:
            page = bytes(rnd.randrange(4) for _ in range(PAGE))
        else:
            page = b"".join(bytes([rnd.randrange(256)]) * rnd.randrange(1, 64) for _ in range(300))[:PAGE]
            page += bytes(PAGE - len(page))
        pages.append(page)
    return pages


def same_filled(page):
    return page == page[:8] * (PAGE // 8)


def check_zram(a):
    import ctypes
    import lzo
    liblz4 = ctypes.CDLL("liblz4.so.1")
    out = ctypes.create_string_buffer(2 * PAGE)

    def lz4_block(p):
        n = liblz4.LZ4_compress_default(p, out, len(p), len(out))
        if n <= 0:
            fail("liblz4 refused a page")
        return n
    pages = corpus()
    path = os.path.join(a.work, "corpus")
    with open(path, "wb") as f:
        f.write(b"".join(pages))
    rc, out = run(a, [path + ":ro"], "zram_peer")
    if rc:
        fail("the run failed")
    m = re.search(r"zram-peer: huge_class_size (\d+)$", out, re.M)
    if not m:
        fail("the guest printed no huge-class size")
    huge = int(m.group(1))
    got = {alg: (int(c), int(s), int(h)) for alg, c, s, h in re.findall(
        r"zram-peer: (\w+) compr_data_size (\d+) same_pages (\d+) huge_pages (\d+)$", out, re.M)}
    lengths = {
        "lz4": lz4_block,
        "lzo": lambda p: len(lzo.compress(p, 1, False)),
    }
    for alg, length in lengths.items():
        if alg not in got:
            fail(f"no counts printed for {alg}")
        total = same = nhuge = 0
        for p in pages:
            if same_filled(p):
                same += 1
                continue
            n = length(p)
            if n >= huge:
                n = PAGE
                nhuge += 1
            total += n
        if got[alg] != (total, same, nhuge):
            fail(f"{alg}: the guest counted compr_data_size {got[alg][0]}, same {got[alg][1]}, huge {got[alg][2]}; "
                 f"the library gives {total}, {same}, {nhuge}")
        print(f"block-peer-check: {alg}: compr_data_size {total}, same {same}, huge {nhuge} (huge class {huge})")


def sfdisk_table(path):
    import json
    r = subprocess.run(["sfdisk", "--json", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode:
        fail(f"sfdisk --json {path}: {r.stderr.strip()}")
    return [(p["start"], p["size"]) for p in json.loads(r.stdout)["partitiontable"]["partitions"]]


def check_loop(a):
    image = os.path.join(a.work, "parted")
    copy = os.path.join(a.work, "copy")
    orig = random.Random(86151).randbytes(8 << 20)
    with open(image, "wb") as f:
        f.write(orig)
    script = "label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=6144, type=83\nstart=12288, type=83\n"
    r = subprocess.run(["sfdisk", "--no-reread", "--no-tell-kernel", image], input=script, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode:
        fail("sfdisk could not write the table: " + r.stdout)
    table = sfdisk_table(image)
    with open(image, "rb") as f:
        orig = f.read()
    with open(copy, "wb") as f:
        f.write(bytes(len(orig)))
    rc, out = run(a, [image + ":ro", copy], "loop_peer", "--param", "loop.max_part=15",
                  "--expect", "loop-peer: copied")
    if rc:
        fail("the run failed")
    seen = [(int(s), int(n)) for p, s, n in re.findall(r"loop-peer: loop0p(\d+) start (\d+) size (\d+)$", out, re.M)]
    if seen != table:
        fail(f"the guest found partitions {seen}, sfdisk wrote {table}")
    got = open(copy, "rb").read()
    start = table[1][0] * 512
    pattern = bytes((i * 13 + 5) & 0xFF for i in range(65536))
    if got[start:start + len(pattern)] != pattern:
        fail(f"the pattern is not at byte {start} of the copy")
    want = orig[:start] + pattern + orig[start + len(pattern):]
    if got != want:
        first = next(i for i in range(len(got)) if got[i] != want[i])
        fail(f"byte {first} of the copy changed")
    if sfdisk_table(copy) != table:
        fail(f"the copy's table is {sfdisk_table(copy)}, was {table}")
    print(f"block-peer-check: partitions {table} seen through the loop, the pattern at byte {start} of the copy")


def mke2fs(path, kib):
    with open(path, "wb") as f:
        f.truncate(kib * 1024)
    r = subprocess.run(["mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-E", "root_owner=0:0", path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode:
        fail("mke2fs: " + r.stdout)
    with open(path, "rb") as f:
        return f.read()


def check_ramdisk(a):
    import gzip
    import zlib
    plain = os.path.join(a.work, "plain")
    packed = os.path.join(a.work, "packed")
    big = os.path.join(a.work, "big")
    image = mke2fs(plain, 2048)
    data = gzip.compress(image, 9, mtime=0)
    with open(packed, "wb") as f:
        # The guest reads the disk in pages: zeros after the stream fill the last.
        f.write(data + bytes(-len(data) % 4096))
    mke2fs(big, 9216)
    rc, out = run(a, [plain + ":ro", packed + ":ro", big + ":ro"], "ramdisk_load",
                  "--expect", re.escape("RAMDISK: ext2 filesystem found at block 0"),
                  "--expect", re.escape("RAMDISK: Loading 2048KiB [1 disk] into ram disk... ") + ".*done\\.",
                  "--expect", re.escape("RAMDISK: gzip image found at block 0"),
                  "--expect", re.escape("RAMDISK: image too big! (9216KiB/8192KiB)"),
                  "--expect", "ramdisk-ktest: done")
    if rc:
        fail("the run failed")
    want = zlib.crc32(image)
    for kind in ("plain", "gzip"):
        m = re.search(rf"ramdisk-ktest: {kind} crc ([0-9a-f]{{8}})$", out, re.M)
        if not m:
            fail(f"no CRC printed after the {kind} load")
        if int(m.group(1), 16) != want:
            fail(f"after the {kind} load ram0 holds CRC {m.group(1)}, the image's is {want:08x}")
    print(f"block-peer-check: both loads leave ram0 with the image's CRC {want:08x}; the 9 MiB one refused")


if __name__ == "__main__":
    main_of({"zram": check_zram, "loop": check_loop, "ramdisk": check_ramdisk}, __doc__)
