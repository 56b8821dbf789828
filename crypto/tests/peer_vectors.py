#!/usr/bin/env python3
"""Writes the vectors of the crypto algorithm tests that come from Python peers: keyed and
short BLAKE2b from hashlib. Messages are the pattern the tests rebuild: byte i is
(i * 31 + seed) mod 256."""
import hashlib
import sys


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xff for i in range(n))


def c_hex(b):
    return '"' + b.hex() + '"'


def blake2b_rows():
    rows = []
    for size in (20, 32, 48, 64):
        for keylen in (0, 1, 32, 64):
            for n in (0, 1, 127, 128, 129, 255, 256, 1000):
                key = pattern(keylen, 99)
                msg = pattern(n, size + keylen)
                d = hashlib.blake2b(msg, digest_size=size, key=key).digest()
                rows.append('\t{%d, %s, %d, %d, %s},' % (size, c_hex(key), n, size + keylen, c_hex(d)))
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
    with open(out, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
