#!/usr/bin/env python3
"""Regions for the boot tests from packed archives: a compressed archive, 512 zero bytes and
a plain archive in one region; and the compressed archive cut in half."""
import sys

compressed, plain, combined, cut = sys.argv[1:5]
body = open(compressed, "rb").read()
with open(combined, "wb") as f:
    f.write(body + bytes(512) + open(plain, "rb").read())
with open(cut, "wb") as f:
    f.write(body[: len(body) // 2])
