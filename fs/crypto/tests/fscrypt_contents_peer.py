#!/usr/bin/python3
# File contents read raw from an unmounted image (debugfs "dump" does not decrypt) against
# python3-cryptography: the file's key is derived as fscrypt derives it, and each 4096-byte
# block of the zero-padded plaintext encrypted under the block's IV must give the stored
# bytes. Usage: fscrypt_contents_peer.py POLICY MASTERHEX NONCEHEX INO UUIDHEX RAW PLAIN
# with POLICY one of xts, essiv, lblk64, v1.
import hashlib
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

policy, master, nonce = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
ino, uuid = int(sys.argv[4]), bytes.fromhex(sys.argv[5])
raw, plain = open(sys.argv[6], "rb").read(), open(sys.argv[7], "rb").read()
BLOCK = 4096


def hkdf(context, info, length):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=bytes(64), info=b"fscrypt\0" + bytes([context]) + info).derive(master)


if policy == "xts":
    key = hkdf(2, nonce, 64)
elif policy == "essiv":
    key = hkdf(2, nonce, 16)
elif policy == "lblk64":
    key = hkdf(4, bytes([1]) + uuid, 64)  # mode 1: AES-256-XTS
elif policy == "v1":
    e = Cipher(algorithms.AES(nonce), modes.ECB()).encryptor()
    key = e.update(master[:64]) + e.finalize()
else:
    sys.exit("unknown policy " + policy)


def encrypt_block(lblk, data):
    value = (ino << 32 | lblk) if policy == "lblk64" else lblk
    iv = struct.pack("<Q", value) + bytes(8)
    if policy == "essiv":
        salt = hashlib.sha256(key).digest()
        e = Cipher(algorithms.AES(salt), modes.ECB()).encryptor()
        iv = e.update(iv) + e.finalize()
        e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    else:
        e = Cipher(algorithms.AES(key), modes.XTS(iv)).encryptor()
    return e.update(data) + e.finalize()


if len(raw) != len(plain):
    sys.exit("sizes differ: %d stored, %d plaintext" % (len(raw), len(plain)))
padded = plain + bytes((-len(plain)) % BLOCK)
want = b"".join(encrypt_block(i, padded[i * BLOCK : (i + 1) * BLOCK]) for i in range(len(padded) // BLOCK))
if raw != want[: len(raw)]:
    first = next(i for i in range(len(raw)) if raw[i] != want[i])
    sys.exit("ciphertext differs from byte %d (block %d)" % (first, first // BLOCK))
# A short file's few bytes may equal their ciphertext by chance (one byte: 1 in 256).
if len(plain) >= 16 and raw[: len(plain)] == plain:
    sys.exit("stored in plaintext")
print("blocks match", len(padded) // BLOCK)
