#!/usr/bin/env python3
"""Reads the persistent store's region out of a guest's RAM file after a warm-reset run and
checks dump zone 0 as the format lays it out: the signature, a start and size within the
zone's capacity, and a dump header line followed by the first part's header."""
import re
import struct
import sys

# The run's layout: 1 MiB less 16 KiB of console and 8 KiB of user messages leaves 1024000
# bytes for dumps, 62 zones of 16 KiB records with the remainder spread: 16516 bytes each.
# With 16 parity bytes per 128-byte block (116 parity blocks with the header's) a zone holds
# 14648 bytes of data.
ZONE_SIZE = 16516
ZONE_CAPACITY = 14648


def main():
    mem_file, offset = sys.argv[1], int(sys.argv[2], 0)
    with open(mem_file, "rb") as f:
        f.seek(offset)
        zone = f.read(ZONE_SIZE)
    problems = []
    if zone[:4] != bytes([0x44, 0x42, 0x47, 0x43]):
        problems.append(f"signature {zone[:4].hex()}, not 44424743")
    start, size = struct.unpack_from("<II", zone, 4)
    if size > ZONE_CAPACITY or start > ZONE_CAPACITY:
        problems.append(f"start {start} and size {size} beyond the capacity {ZONE_CAPACITY}")
    data = zone[12:12 + min(size, ZONE_CAPACITY)]
    # Oldest first: from the write position to the end, then from the start.
    if size == ZONE_CAPACITY:
        data = data[start:] + data[:start]
    m = re.match(rb"====\d+\.\d{6}-D\n", data)
    if not m:
        problems.append(f"no dump header at the start: {data[:40]!r}")
    elif not data[m.end():].startswith(b"Panic#1 Part1\n"):
        problems.append(f"the header is not followed by the first part: {data[m.end():m.end() + 20]!r}")
    for p in problems:
        print("pstore region: FAIL: " + p)
    print(f"pstore region: start {start}, size {size}, {len(problems)} problem(s)")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
