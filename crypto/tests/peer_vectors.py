#!/usr/bin/env python3
"""Writes the vectors of the crypto algorithm tests that come from Python peers: keyed and
short BLAKE2b from hashlib; XChaCha20 from pycryptodome, and XChaCha12 from the ChaCha
model below, which is first held to pycryptodome at 20 rounds; NHPoly1305 and Adiantum
from a model of the published construction over pycryptodome's AES. Messages are the
pattern the tests rebuild: byte i is (i * 31 + seed) mod 256."""
import hashlib
import random
import struct
import sys

from Cryptodome.Cipher import AES, ChaCha20


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xff for i in range(n))


def c_hex(b):
    return '"' + b.hex() + '"'


def blake2b_rows():
    rows = []
    rng = random.Random(99)
    lengths = (0, 1, 55, 56, 63, 64, 111, 112, 127, 128, 129, 255, 256, 1000)
    for size in (20, 32, 48, 64):
        for keylen in (0, 1, 32, 64):
            for n in lengths + tuple(rng.randrange(5001) for _ in range(4)):
                key = pattern(keylen, 99)
                msg = pattern(n, size + keylen)
                d = hashlib.blake2b(msg, digest_size=size, key=key).digest()
                rows.append('\t{%d, %s, %d, %d, %s},' % (size, c_hex(key), n, size + keylen, c_hex(d)))
    return rows


MASK = 0xffffffff


def rotl(v, s):
    return ((v << s) | (v >> (32 - s))) & MASK


def chacha_permute(x, nrounds):
    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK; x[b] = rotl(x[b] ^ x[c], 7)
    for _ in range(nrounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return x


def chacha_state(key, iv16):
    return [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + \
        list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', iv16))


def chacha_stream(key, iv16, nrounds, n):
    st = chacha_state(key, iv16)
    out = b''
    while len(out) < n:
        x = chacha_permute(list(st), nrounds)
        out += struct.pack('<16I', *[(a + b) & MASK for a, b in zip(x, st)])
        st[12] = (st[12] + 1) & MASK
    return out[:n]


def xchacha_model(key, iv32, nrounds, data):
    x = chacha_permute(chacha_state(key, iv32[:16]), nrounds)
    subkey = struct.pack('<8I', *(x[0:4] + x[12:16]))
    stream = chacha_stream(subkey, iv32[24:32] + iv32[16:24], nrounds, len(data))
    return bytes(a ^ b for a, b in zip(data, stream))


def xchacha_rows(rng):
    rows = []
    for i, n in enumerate((0, 1, 63, 64, 65, 200, 1000, 4096)):
        key = bytes(rng.getrandbits(8) for _ in range(32))
        nonce = bytes(rng.getrandbits(8) for _ in range(24))
        counter = (0, 1, 7)[i % 3]
        iv = nonce + struct.pack('<II', counter, 0)
        data = pattern(n, i)
        c = ChaCha20.new(key=key, nonce=nonce)
        c.seek(64 * counter)
        peer = c.encrypt(data)
        assert xchacha_model(key, iv, 20, data) == peer, 'the ChaCha model disagrees with pycryptodome'
        rows.append('\t{20, %s, %s, %d, %d, %s},' % (c_hex(key), c_hex(iv), n, i, c_hex(peer)))
        rows.append('\t{12, %s, %s, %d, %d, %s},' % (c_hex(key), c_hex(iv), n, i,
                                                     c_hex(xchacha_model(key, iv, 12, data))))
    # All-zero key and IV: the 12-round keystream itself.
    zero = bytes(32)
    rows.append('\t{12, %s, %s, %d, %d, %s},' % (c_hex(zero), c_hex(zero), 64, 0,
                                                 c_hex(xchacha_model(zero, zero, 12, pattern(64, 0)))))
    return rows


P1305 = (1 << 130) - 5


def poly1305_no_final(rkey16, msg):
    """Poly1305 over whole 16-byte blocks, each with the 2^128 bit, without adding s."""
    r = int.from_bytes(rkey16, 'little') & 0x0ffffffc0ffffffc0ffffffc0fffffff
    h = 0
    for i in range(0, len(msg), 16):
        h = (h + int.from_bytes(msg[i:i + 16], 'little') + (1 << 128)) * r % P1305
    return h % (1 << 128)


def nh(key_words, chunk):
    sums = [0, 0, 0, 0]
    for u in range(len(chunk) // 16):
        m = struct.unpack('<4I', chunk[16 * u:16 * u + 16])
        for p in range(4):
            k = key_words[4 * u + 4 * p:4 * u + 4 * p + 4]
            sums[p] += ((m[0] + k[0]) & MASK) * ((m[2] + k[2]) & MASK)
            sums[p] += ((m[1] + k[1]) & MASK) * ((m[3] + k[3]) & MASK)
    return struct.pack('<4Q', *[x % (1 << 64) for x in sums])


def nhpoly1305(key, msg):
    rkey, key_words = key[:16], list(struct.unpack('<268I', key[16:1088]))
    if len(msg) % 16:
        msg = msg + bytes(16 - len(msg) % 16)
    nh_out = b''.join(nh(key_words, msg[i:i + 1024]) for i in range(0, len(msg), 1024))
    return poly1305_no_final(rkey, nh_out)


def adiantum_model(key, tweak, data, nrounds, enc):
    km = xchacha_model(key, b'\x01' + bytes(31), nrounds, bytes(1136))
    ke, kt, khash = km[:32], km[32:48], km[48:]
    aes = AES.new(ke, AES.MODE_ECB)
    bulk_len = len(data) - 16

    def hash_of(bulk):
        header = struct.pack('<Q', bulk_len * 8) + bytes(8)
        return (poly1305_no_final(kt, header + tweak) + nhpoly1305(khash, bulk)) % (1 << 128)

    left, right = data[:bulk_len], data[bulk_len:]
    mid = ((int.from_bytes(right, 'little') + hash_of(left)) % (1 << 128)).to_bytes(16, 'little')
    if enc:
        mid = aes.encrypt(mid)
    # The stream's IV: the middle block, then the 32-bit words 1, 0, 0, 0.
    out_left = xchacha_model(key, mid + struct.pack('<4I', 1, 0, 0, 0), nrounds, left)
    if not enc:
        mid = aes.decrypt(mid)
    out_right = ((int.from_bytes(mid, 'little') - hash_of(out_left)) % (1 << 128)).to_bytes(16, 'little')
    return out_left + out_right


def nhpoly_rows(rng):
    rows = []
    for i, n in enumerate((0, 1, 15, 16, 17, 1008, 1023, 1024, 1025, 2048, 3000, 4096)):
        key = bytes(rng.getrandbits(8) for _ in range(1088))
        msg = pattern(n, i + 3)
        rows.append('\t{%s, %d, %d, %s},' % (c_hex(key), n, i + 3,
                                            c_hex(nhpoly1305(key, msg).to_bytes(16, 'little'))))
    return rows


def adiantum_rows(rng):
    rows = []
    for nrounds in (12, 20):
        for i, n in enumerate((16, 17, 31, 32, 48, 63, 64, 65, 100, 512, 1000, 1040, 4096)):
            key = bytes(rng.getrandbits(8) for _ in range(32))
            tweak = bytes(rng.getrandbits(8) for _ in range(32))
            pt = pattern(n, i + nrounds)
            ct = adiantum_model(key, tweak, pt, nrounds, True)
            assert adiantum_model(key, tweak, ct, nrounds, False) == pt, 'the Adiantum model does not round-trip'
            rows.append('\t{%d, %s, %s, %d, %d, %s},' % (nrounds, c_hex(key), c_hex(tweak), n, i + nrounds,
                                                         c_hex(ct)))
    return rows


def main():
    out = sys.argv[1]
    lines = ['// Made at build time by crypto/tests/peer_vectors.py from Python\'s hashlib.',
             '#pragma once',
             'struct blake2b_peer_row {',
             '\tunsigned int digest_size;',
             '\tconst char *key;',
             '\tunsigned int length, seed;',
             '\tconst char *digest;',
             '};',
             'static const struct blake2b_peer_row blake2b_peer_rows[] = {']
    lines += blake2b_rows()
    lines.append('};')
    rng = random.Random(100)
    lines += ['struct xchacha_peer_row {',
              '\tint nrounds;',
              '\tconst char *key, *iv;',
              '\tunsigned int length, seed;',
              '\tconst char *out;',
              '};',
              'static const struct xchacha_peer_row xchacha_peer_rows[] = {']
    lines += xchacha_rows(rng)
    lines.append('};')
    lines += ['struct nhpoly1305_peer_row {',
              '\tconst char *key;',
              '\tunsigned int length, seed;',
              '\tconst char *digest;',
              '};',
              'static const struct nhpoly1305_peer_row nhpoly1305_peer_rows[] = {']
    lines += nhpoly_rows(rng)
    lines.append('};')
    lines += ['struct adiantum_peer_row {',
              '\tint nrounds;',
              '\tconst char *key, *tweak;',
              '\tunsigned int length, seed;',
              '\tconst char *ciphertext;',
              '};',
              'static const struct adiantum_peer_row adiantum_peer_rows[] = {']
    lines += adiantum_rows(rng)
    lines.append('};')
    with open(out, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
