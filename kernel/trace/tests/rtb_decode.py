#!/usr/bin/env python3
"""Decodes the register trace buffer's records that the zrm_rtb suite printed as hexadecimal
lines, from the dump tools' 40-byte layout (sentinel, type, idx, caller, data, time stamp,
counter), and checks them: every record starts FF AA FF, each CPU's records lie in the slots
congruent to its number, and each CPU's indices rise by the step without a gap."""
import re
import struct
import sys

RECORD = struct.Struct("<3sBIQQQQ")
STEP, ENTRIES = 4, 1024


def main(log):
    text = open(log, errors="replace").read()
    lines = re.findall(r"rtb-record ([0-9a-f]{80})", text)
    count = re.search(r"rtb-records (\d+) of (\d+)", text)
    failures = []
    if not count:
        failures.append("no record count")
    elif int(count.group(1)) != len(lines):
        failures.append(f"{len(lines)} lines for {count.group(1)} records")
    by_cpu = {}
    kinds = set()
    for hexline in lines:
        sentinel, kind, idx, caller, data, stamp, counter = RECORD.unpack(bytes.fromhex(hexline))
        if sentinel != b"\xff\xaa\xff":
            failures.append(f"sentinel {sentinel.hex()} in {hexline}")
        kinds.add(kind & 0x7F)
        by_cpu.setdefault(idx % STEP, []).append(idx)
    for cpu, idxs in sorted(by_cpu.items()):
        idxs.sort()
        gaps = [(a, b) for a, b in zip(idxs, idxs[1:]) if b - a != STEP]
        if gaps:
            failures.append(f"CPU {cpu}: indices do not rise by {STEP}: {gaps[:4]}")
        slots = {i % ENTRIES for i in idxs}
        if len(slots) != len(idxs):
            failures.append(f"CPU {cpu}: two records in one slot")
    for kind, name in ((1, "LOGK_READL"), (2, "LOGK_WRITEL"), (5, "LOGK_CTXID"), (9, "LOGK_IRQ")):
        if kind not in kinds:
            failures.append(f"no {name} record")
    if len(by_cpu) != STEP:
        failures.append(f"records of {len(by_cpu)} CPUs")
    for f in failures:
        print("rtb_decode:", f)
    print(f"rtb_decode: {len(lines)} records of CPUs {sorted(by_cpu)}, kinds {sorted(kinds)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
