#!/usr/bin/env python3
"""Boot benchmark under QEMU with instruction counting (guest time follows the instruction
count, so one run gives a repeatable figure): the kernel's entry to /init, and the rootfs
step over a 16 MiB tree packed with gzip and with lz4 -l. Not run by ctest; run by hand:

  python3 bench/boot_bench.py [--build build]

It prints the guest time at which /init is run and how long the rootfs step took (the
initcall timing's "usecs", nanoseconds / 1024), per compressor."""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_tree(folder):
    """16 MiB in 256 files of 64 KiB: text-like bytes that compress about as source does."""
    rnd = random.Random(45)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
    lines = ["dir /tree 0755", "dir /dev 0755", "nod /dev/console 0600 c 5 1"]
    for i in range(256):
        body = bytearray()
        while len(body) < 64 << 10:
            body += rnd.choice(words) + (b"\n" if rnd.random() < 0.1 else b" ")
        path = os.path.join(folder, f"f{i:03d}")
        with open(path, "wb") as f:
            f.write(body[: 64 << 10])
        lines.append(f"file /tree/f{i:03d} {path} 0644")
    # The first program: it reports and powers off.
    lines.append(f"file /init {os.path.join(args.build, 'image/usr/init.a64.exec')} 0755")
    listing = os.path.join(folder, "tree.list")
    with open(listing, "w") as f:
        f.write("\n".join(lines) + "\n")
    return listing


def boot(archive):
    out = subprocess.run(["python3", os.path.join(TOP, "tools/qemu-run"), "--image",
                          os.path.join(args.build, "image/Image"), "--initramfs", archive, "--icount",
                          "--param", "initcall_debug", "--param", "debug", "--timeout", "600"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    run = re.search(r"^\[\s*(\d+\.\d+)\]\[\s*T1\] Run /init as init process", out, re.M)
    # The initcall that printed the unpacker's first line is the rootfs step (the symbol
    # table may print only its address).
    unpack = out.find("Trying to unpack rootfs image as initramfs")
    calls = list(re.finditer(r"calling  (\S+) @", out[:unpack])) if unpack >= 0 else []
    populate = calls and re.search(r"initcall " + re.escape(calls[-1].group(1)) + r" returned 0 after (\d+) usecs",
                                   out[unpack:])
    if not run or not populate:
        sys.exit("boot_bench: the boot did not reach /init:\n" + out[-3000:])
    return float(run.group(1)), int(populate.group(1))


p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(TOP, "build"))
args = p.parse_args()
with tempfile.TemporaryDirectory(prefix="ombri-boot-bench-") as tmp:
    listing = make_tree(tmp)
    print(f"{'archive':10} {'size':>10} {'to /init (s)':>13} {'rootfs step (us)':>17}")
    for method in ("gzip", "lz4"):
        archive = os.path.join(tmp, f"tree.{method}")
        subprocess.run(["python3", os.path.join(TOP, "tools/mkinitramfs"), "--compress", method, "-o", archive,
                        listing], check=True)
        at, usecs = boot(archive)
        print(f"{method:10} {os.path.getsize(archive):>10} {at:>13.6f} {usecs:>17}")
