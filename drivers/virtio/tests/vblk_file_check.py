#!/usr/bin/env python3
"""After the written run of the virtio-blk suite: the disk file holds the suite's three
patterns at sectors 0, 7 and 8184 (the later write over the earlier where they overlap) and
every other byte as the seeded original had it.

  vblk_file_check.py copy ORIGINAL DISK   makes DISK a fresh copy of ORIGINAL
  vblk_file_check.py check ORIGINAL DISK  checks DISK after the run
"""
import shutil
import sys

SECTOR = 512
WRITES = (0, 7, 8192 - 8)  # in the suite's order; each 4096 bytes of (sector * 31 + i) & 0xff


def expected(original):
    data = bytearray(original)
    for s in WRITES:
        data[s * SECTOR:s * SECTOR + 4096] = bytes((s * 31 + i) & 0xFF for i in range(4096))
    return bytes(data)


def main():
    mode, original, disk = sys.argv[1:4]
    if mode == "copy":
        shutil.copyfile(original, disk)
        return 0
    want = expected(open(original, "rb").read())
    got = open(disk, "rb").read()
    if len(got) != len(want):
        print("vblk: the disk is %d bytes, was %d" % (len(got), len(want)))
        return 1
    bad = [i for i in range(0, len(want), SECTOR) if got[i:i + SECTOR] != want[i:i + SECTOR]]
    if bad:
        print("vblk: %d sectors differ, the first %s" % (len(bad), [b // SECTOR for b in bad[:8]]))
        return 1
    print("vblk: the three writes are in the file, every other sector unchanged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
