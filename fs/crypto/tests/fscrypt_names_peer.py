#!/usr/bin/python3
# The stored names of an encrypted directory, read raw from an unmounted image by debugfs,
# against python3-cryptography: the directory's key is HKDF-SHA512 of the master key with
# "fscrypt\0", context 2 and the directory's nonce; each name is NUL-padded to the policy's
# multiple of 32 and encrypted with AES-256-CBC under a zero IV, the last two blocks
# swapped (CTS). Usage: fscrypt_names_peer.py DIRFILE MASTERHEX NONCEHEX NAME...
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

dirfile, master, nonce = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
names = sys.argv[4:]
key = HKDF(algorithm=hashes.SHA512(), length=32, salt=bytes(64), info=b"fscrypt\0\x02" + nonce).derive(master)


def encrypt(name):
    p = name.encode()
    p += bytes((-len(p)) % 32 or (32 if not p else 0))
    e = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
    c = e.update(p) + e.finalize()
    return c[:-32] + c[-16:] + c[-32:-16]


data = open(dirfile, "rb").read()
stored = set()
for block in range(0, len(data), 4096):
    off = block
    while off < block + 4096 - 12:
        ino, rec_len, name_len, _ = struct.unpack_from("<IHBB", data, off)
        if rec_len < 8:
            break
        if ino and name_len:
            n = data[off + 8 : off + 8 + name_len]
            if n not in (b".", b".."):
                stored.add(n)
        off += rec_len
want = {encrypt(n) for n in names}
if stored != want:
    print("stored:", sorted(x.hex() for x in stored))
    print("want:  ", sorted(x.hex() for x in want))
    sys.exit(1)
print("names match", len(want))
