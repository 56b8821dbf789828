#!/usr/bin/env python3
"""Boots the test image's power-domain suite with the runner's provider and consumer nodes,
keeps the device tree it booted with, and holds what the kernel says it resolved for the
consumer (phandle and cells) to what dtc's fdtget reads from that blob."""
import argparse
import re
import subprocess
import sys


def fail(msg):
    print("genpd-dtb-check: FAIL: " + msg)
    sys.exit(1)


def fdtget(dtb, node, prop):
    r = subprocess.run(["fdtget", "-t", "x", dtb, node, prop], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    if r.returncode:
        fail(f"fdtget {node} {prop}: {r.stdout.strip()}")
    return [int(w, 16) for w in r.stdout.split()]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--dtb", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("tree", nargs=argparse.REMAINDER)
    a = p.parse_args()
    tree = [w for w in a.tree if w != "--"]
    cmd = [sys.executable, a.qemu_run, "--image", a.image, "--smp", "4", "--ktest", "genpd", "--log", a.log,
           "--save-dtb", a.dtb] + tree
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    sys.stdout.write(r.stdout)
    if r.returncode:
        fail(f"the run failed ({r.returncode})")
    m = re.search(r"genpd-test: consumer names phandle 0x([0-9a-f]+) with (\d+) cell\(s\): (\d+)", r.stdout)
    if not m:
        fail("the kernel did not say what it resolved")
    phandle, cells, index = int(m.group(1), 16), int(m.group(2)), int(m.group(3))
    provider_phandle = fdtget(a.dtb, "/test-pd-provider", "phandle")
    provider_cells = fdtget(a.dtb, "/test-pd-provider", "#power-domain-cells")
    consumer = fdtget(a.dtb, "/test-pd-consumer", "power-domains")
    if provider_phandle != [phandle] or consumer[0] != phandle:
        fail(f"phandle: kernel 0x{phandle:x}, blob provider {provider_phandle}, consumer {consumer}")
    if provider_cells != [cells] or consumer[1:] != [index]:
        fail(f"cells: kernel {cells} ({index}), blob {provider_cells} and consumer {consumer}")
    print(f"genpd-dtb-check: phandle 0x{phandle:x}, {cells} cell, index {index}: as in the blob")


if __name__ == "__main__":
    main()
