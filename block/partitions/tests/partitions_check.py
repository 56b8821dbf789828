#!/usr/bin/env python3
"""The host's half of the partition suite: copies the images sgdisk and sfdisk wrote at
build time, boots the test image with them as hostdisk0 (GPT) and hostdisk1 (MS-DOS), and
holds what the kernel printed to sfdisk's own reading of the images, then looks in the files
for what the guest wrote through the partitions."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

SECTOR = 512


def fail(msg):
    print("partitions-check: FAIL: " + msg)
    sys.exit(1)


def sfdisk_json(path):
    r = subprocess.run(["sfdisk", "--json", path], check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(r.stdout)["partitiontable"]


def check_ioctls(a):
    """The ioctl programs of both ABIs on an 8 MiB disk of 0xEE (afterwards exactly the two
    zeroed ranges are zero) and on two sparse disks of about 2 TiB."""
    path = os.path.join(a.work, "ioctl.img")
    size = 8 << 20
    with open(path, "wb") as f:
        f.write(b"\xee" * size)
    # Sparse disks of 4,294,967,295 and 2^32 sectors, for the sizes past 32 bits.
    sparse = []
    for name, sectors in (("sectors_ffffffff.img", (1 << 32) - 1), ("sectors_100000000.img", 1 << 32)):
        sparse.append(os.path.join(a.work, name))
        with open(sparse[-1], "wb") as f:
            f.truncate(sectors * SECTOR)
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", "blkdev_calls", "--log", a.log, "--timeout", "240", "--host-disk", path]
    for f in sparse:
        cmd += ["--host-disk", f]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for f in sparse:
        os.unlink(f)
    sys.stdout.write(r.stdout)
    if r.returncode:
        fail("the run failed")
    with open(path, "rb") as f:
        data = f.read()
    want = bytearray(b"\xee" * size)
    want[1 << 20:(1 << 20) + (64 << 10)] = bytes(64 << 10)
    want[size - 4096:] = bytes(4096)
    if data != bytes(want):
        first = next(i for i in range(size) if data[i] != want[i])
        fail(f"byte {first} of the disk is {data[first]:#x}, want {want[first]:#x}")
    print("partitions-check: BLKZEROOUT zeroed its two ranges and nothing else")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["tables", "ioctls"])
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--tables", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if a.mode == "ioctls":
        check_ioctls(a)
        return
    gpt = os.path.join(a.work, "gpt3.img")
    dos = os.path.join(a.work, "dos_ext.img")
    shutil.copy(os.path.join(a.tables, "gpt3.img"), gpt)
    shutil.copy(os.path.join(a.tables, "dos_ext.img"), dos)
    tables = {"hostdisk0": sfdisk_json(gpt), "hostdisk1": sfdisk_json(dos)}

    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--cpu", "cortex-a76",
           "--ktest", "partitions", "--log", a.log, "--timeout", "240", "--host-disk", gpt, "--host-disk", dos,
           "--expect", "partitions-ktest: wrote p8"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(r.stdout)
    if r.returncode:
        fail("the run failed")
    out = r.stdout

    seen = {}
    for name, partn, start, size in re.findall(r"partitions-ktest: part (\S+) partn (\d+) start (\d+) size (\d+)$",
                                               out, re.M):
        seen[name] = (int(partn), int(start), int(size))
    proc = {}
    for blocks, name in re.findall(r"partitions-ktest: proc +\d+ +\d+ +(\d+) (\S+)$", out, re.M):
        proc[name] = int(blocks)
    for disk, table in tables.items():
        for part in table["partitions"]:
            node = part["node"]
            n = int(re.search(r"(\d+)$", node).group(1))
            name = "%sp%d" % (disk, n)
            size = part["size"]
            if part.get("type") == "5":
                size = 2  # the extended partition's own device: its first two sectors
            if seen.get(name) != (n, part["start"], size):
                fail(f"{name}: the kernel has {seen.get(name)}, sfdisk says {(n, part['start'], size)}")
            if proc.get(name) != size // 2:
                fail(f"{name}: /proc/partitions lists {proc.get(name)} KiB, want {size // 2}")
        names = {k for k in seen if k.startswith(disk)}
        if len(names) != len(table["partitions"]):
            fail(f"{disk}: the kernel has {sorted(names)}, sfdisk lists {len(table['partitions'])}")
    for part in tables["hostdisk0"]["partitions"]:
        n = int(re.search(r"(\d+)$", part["node"]).group(1))
        want = ["PARTN=%d" % n, "PARTNAME=%s" % part["name"]]
        got = re.findall(r"partitions-ktest: uevent hostdisk0p%d (PART\S+)$" % n, out, re.M)
        if got != want:
            fail(f"hostdisk0p{n}: uevent variables {got}, want {want}")
    got = re.findall(r"partitions-ktest: uevent hostdisk1p5 (PART\S+)$", out, re.M)
    if got != ["PARTN=5"]:
        fail(f"hostdisk1p5: uevent variables {got}, want only PARTN=5")

    # The pattern written through hostdisk0p3 is at p3's start and nowhere else.
    with open(gpt, "rb") as f:
        data = f.read()
    p3 = next(q for q in tables["hostdisk0"]["partitions"] if q["node"].endswith("3"))["start"] * SECTOR
    hits = [m.start() for m in re.finditer(re.escape(b"\xa3" * 4096), data)]
    if hits != [p3]:
        fail(f"the 4 KiB pattern of p3 is at {hits} of the GPT file, want [{p3}]")
    with open(os.path.join(a.tables, "gpt3.img"), "rb") as f:
        orig = f.read()
    if data[:p3] != orig[:p3] or data[p3 + 4096:] != orig[p3 + 4096:]:
        fail("bytes of the GPT file outside p3's first 4 KiB changed")
    # ...and the one written through the partition BLKPG added at sector 25600.
    with open(dos, "rb") as f:
        data = f.read()
    hits = [m.start() for m in re.finditer(re.escape(b"\xb8" * 4096), data)]
    if hits != [25600 * SECTOR]:
        fail(f"the 4 KiB pattern of p8 is at {hits} of the MS-DOS file, want [{25600 * SECTOR}]")
    print("partitions-check: the kernel's partitions, sizes and names are sfdisk's, the writes landed")


main()
