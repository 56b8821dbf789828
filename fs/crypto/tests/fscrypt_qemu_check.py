#!/usr/bin/python3
# usr/fscrypt_calls of both ABIs (fscrypt_calls_ktest.cpp) on a mkfs.ext4 -O encrypt volume
# served as a host-file disk (the 64-bit one also on an "inlinecrypt" mount, as a64i), on cortex-a76 and then cortex-a57, four CPUs each; the volume
# each boot leaves is held to e2fsck -fn, and debugfs must find none of the plaintext names.
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../ext4/tests"))
from ext4_qemu_check import boot, fail, fsck_clean, make_volume, sh  # noqa: E402


def check(a, cpu):
    img = make_volume(a.work, f"fscrypt-{cpu}.img", "256M", "-b", "4096", "-O", "encrypt")
    rc, out = boot(a, img, "fscrypt_calls", f"{a.log}.{cpu}", cpu)
    sys.stdout.write(out)
    if rc:
        fail(f"{cpu}: the run failed")
    fsck_clean(img, cpu)
    abis = re.findall(r"fscrypt-calls: (a64i|a64|a32) done$", out, re.M)
    for need in ("a64", "a64i"):
        if need not in abis:
            fail(f"{cpu}: the 64-bit program did not finish ({need})")
    for abi in abis:
        listing = sh("debugfs", "-R", f"ls /{abi}/enc", img).stdout
        for name in ("page", "big", "sub", "fast", "slow"):
            if re.search(r"\b" + name + r"\b", listing):
                fail(f"{cpu}: /{abi}/enc shows {name} in plaintext on the disk:\n{listing}")
        if not re.search(r"\bplain\b", sh("debugfs", "-R", f"ls /{abi}/plain", img).stdout):
            fail(f"{cpu}: /{abi}/plain lost its unencrypted file")
    print(f"fscrypt-check: {cpu}: {', '.join(abis)} done, e2fsck -fn clean")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu-run", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    for cpu in ("cortex-a76", "cortex-a57"):
        check(a, cpu)


if __name__ == "__main__":
    main()
