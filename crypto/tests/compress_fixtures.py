#!/usr/bin/env python3
"""Writes the compressor fixtures of the in-kernel suite: one input and its compressed forms
as the real tools make them (Python's zlib, python3-lzo, python3-lz4, the zstd program), as
a C header."""
import random
import subprocess
import sys
import zlib

import lz4.block
import lzo


def make_input():
    # Words from a small vocabulary with zero runs between: every compressor finds matches.
    rng = random.Random(101)
    words = [b"page ", b"swap ", b"zero ", b"compress ", b"kernel ", b"lru ", b"anon "]
    out = bytearray()
    while len(out) < 8192:
        if rng.randrange(9) == 0:
            out += bytes(rng.randrange(300))
        else:
            out += rng.choice(words)
    return bytes(out[:8192])


def raw_deflate(data):
    o = zlib.compressobj(6, zlib.DEFLATED, -11)
    return o.compress(data) + o.flush()


def main():
    out = sys.argv[1]
    data = make_input()
    zstd = subprocess.run(["zstd", "-q", "-3", "-c"], input=data, capture_output=True, check=True).stdout
    forms = [
        ("deflate", raw_deflate(data)),
        ("zlib-deflate", zlib.compress(data, 3)),
        ("lzo", lzo.compress(data, 1, False)),
        ("lzo-rle", lzo.compress(data, 1, False)),
        ("lz4", lz4.block.compress(data, store_size=False)),
        ("zstd", zstd),
    ]

    def array(name, b):
        body = ",".join(str(x) for x in b)
        return "static const unsigned char %s[%d] = {%s};\n" % (name, max(len(b), 1), body)

    with open(out, "w") as f:
        f.write("/* Written by crypto/tests/compress_fixtures.py. */\n")
        f.write(array("compress_fixture_input", data))
        for i, (_, b) in enumerate(forms):
            f.write(array("compress_fixture_%d" % i, b))
        f.write("static const struct compress_fixture compress_fixtures[] = {\n")
        for i, (name, b) in enumerate(forms):
            f.write('\t{"%s", compress_fixture_%d, %d},\n' % (name, i, len(b)))
        f.write("};\n")


if __name__ == "__main__":
    main()
