#!/usr/bin/env python3
"""The host's half of the inline-encryption check against real peers: serves an empty file
as hostdisk0, boots the test image's blk_crypto_peer suite on it through tools/qemu-run, and
holds what the fallback wrote to the ciphers of the host.

  AES-256-XTS   two 4096-byte units from sector 0, the first numbered 2^64 - 1: each equals
                python3-cryptography's AES-XTS (OpenSSL's libcrypto underneath; `openssl
                enc` has no XTS) of the plain text under the tweak of the unit, its number
                as 16 little-endian bytes (so the second tweak is 0 then 1)
  AES-128-CBC-ESSIV  the two units from sector 64 equal `openssl enc -aes-128-cbc -nopad`
                under the IV that `openssl enc -aes-256-ecb` makes of the unit's number with
                the key's SHA-256 (`openssl dgst -sha256`) as its key
  Adiantum      the two units from sector 128 differ from the plain text in every 16 bytes
                (the guest read them back as written)
The guest also runs four tasks under 100 keys on a fallback of three slots and checks that
no evicted slot keeps a key; the host sees its verdict in the run's result.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "drivers", "block", "tests"))
from hostdisk_check import main_of, run  # noqa: E402

UNIT = 4096


def fail(msg):
    print("blk-crypto-peer-check: FAIL: " + msg)
    sys.exit(1)


# The guest makes the same bytes (blk_crypto_peer_ktest.cpp).
def plain(seed):
    return bytes((i * 131 + seed + i // 4096) & 0xFF for i in range(2 * UNIT))


def key(size, seed):
    return bytes((seed + i * 29 + (7 if i >= 32 else 0)) & 0xFF for i in range(size))


def dun_bytes(n):
    return n.to_bytes(16, "little")


def openssl(args, data):
    r = subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode:
        fail("openssl " + " ".join(args) + ": " + r.stderr.decode(errors="replace"))
    return r.stdout


def xts_units(k, text, first):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    out = b""
    for u in range(len(text) // UNIT):
        tweak = dun_bytes(first + u)
        enc = Cipher(algorithms.AES(k), modes.XTS(tweak)).encryptor()
        out += enc.update(text[u * UNIT:(u + 1) * UNIT]) + enc.finalize()
    return out


def essiv_units(k, text, first):
    salt = openssl(["dgst", "-sha256", "-binary"], k)
    out = b""
    for u in range(len(text) // UNIT):
        iv = openssl(["enc", "-aes-256-ecb", "-nopad", "-K", salt.hex()], dun_bytes(first + u))
        out += openssl(["enc", "-aes-128-cbc", "-nopad", "-K", k.hex(), "-iv", iv.hex()],
                       text[u * UNIT:(u + 1) * UNIT])
    return out


def check(a):
    path = os.path.join(a.work, "crypt")
    with open(path, "wb") as f:
        f.write(bytes(4 << 20))
    rc, out = run(a, [path], "blk_crypto_peer", "--param", "blk_crypto_fallback.num_keyslots=3",
                  "--expect", "blk-crypto-peer: adiantum written",
                  "--expect", "blk-crypto-peer: 4 tasks, 100 keys, 3 slots: all read back")
    if rc:
        fail("the run failed")
    with open(path, "rb") as f:
        disk = f.read()
    first = (1 << 64) - 1
    got = disk[0:2 * UNIT]
    if got != xts_units(key(64, 1), plain(1), first):
        fail("AES-256-XTS units differ from python3-cryptography's")
    got = disk[64 * 512:64 * 512 + 2 * UNIT]
    if got != essiv_units(key(16, 2), plain(2), first):
        fail("AES-128-CBC-ESSIV units differ from openssl enc's")
    got = disk[128 * 512:128 * 512 + 2 * UNIT]
    p = plain(3)
    same = [i for i in range(0, len(p), 16) if got[i:i + 16] == p[i:i + 16]]
    if same:
        fail(f"Adiantum left plain text at offsets {same[:8]}")
    print("blk-crypto-peer-check: XTS, ESSIV and Adiantum units as the host's ciphers make them")


if __name__ == "__main__":
    main_of({"fallback": check}, __doc__)
