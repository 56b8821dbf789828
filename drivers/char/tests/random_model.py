#!/usr/bin/env python3
"""An independent model of the generator's first outputs, for random_test.cpp.

The cycle counter reads 0x1000, 0x1001, ... from a fresh pool; the test mixes one device
record, reads 100 bytes and one u64 while the pool is empty, credits 300 bits, then reads
two u64 values. BLAKE2s comes from hashlib, the ChaCha20 key stream from openssl's command
line (zero plaintext, counter and nonce 0). Prints the values the test states."""
import hashlib
import struct
import subprocess

counter = [0x1000]


def cycles():
    v = counter[0]
    counter[0] += 1
    return v


def chacha20(key, nbytes):
    out = subprocess.run(["openssl", "enc", "-chacha20", "-K", key.hex(), "-iv", "00" * 16],
                         input=bytes(nbytes), capture_output=True, check=True).stdout
    assert len(out) == nbytes
    return out


class Pool:
    def __init__(self):
        self.h = hashlib.blake2s(digest_size=32)

    def mix(self, b):
        self.h.update(b)

    def extract(self):
        reads = b"".join(struct.pack("<Q", cycles()) for _ in range(4))
        seed = self.h.digest()
        next_key = hashlib.blake2s(reads + struct.pack("<Q", 0), key=seed).digest()
        self.h = hashlib.blake2s(digest_size=32, key=next_key)
        return hashlib.blake2s(reads + struct.pack("<Q", 1), key=seed).digest()


def erasure(key, n):
    """One request from key: (new key, n bytes of output after the first 32)."""
    ks = chacha20(key, 64 + ((max(n - 32, 0) + 63) // 64) * 64)
    return ks[:32], ks[32:32 + n] if n <= 32 else ks[32:64] + ks[64:64 + n - 32]


pool = Pool()
pool.mix(struct.pack("<Q", cycles()) + b"fixed input")

base = pool.extract()
base, first = erasure(base, 100)
print("bytes100", first.hex())

base = pool.extract()
base, u = erasure(base, 8)
print("u64_unready %#018x" % struct.unpack("<Q", u)[0])

base = pool.extract()  # 300 bits credited: the reseed
base, cpu_key = erasure(base, 32)
cpu_key, batch = erasure(cpu_key, 96)
print("u64_ready %#018x %#018x" % struct.unpack("<QQ", batch[:16]))
