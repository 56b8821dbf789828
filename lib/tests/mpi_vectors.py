#!/usr/bin/env python3
"""Reference values for the MPI tests, from Python's own integers and pow().

Usage: mpi_vectors.py SEED

Prints one case a line, numbers in hexadecimal:
  powm NEG BASE EXP MOD RESULT   RESULT = pow(-BASE if NEG else BASE, EXP, MOD)
  mul A B PRODUCT
  sqr A SQUARE
  div N D QUOTIENT REMAINDER     D's top limb has its top bit set
"""
import random
import sys

rng = random.Random(int(sys.argv[1]))
out = []


def bits(n):
    return rng.getrandbits(n) | (1 << (n - 1)) if n else 0


def powm(b, e, m, neg=False):
    out.append("powm %d %x %x %x %x" % (neg, b, e, m, pow(-b if neg else b, e, m)))


# The case the kernel cares about: 2048-bit RSA-sized operands.
for _ in range(6):
    m = bits(2048)
    powm(rng.getrandbits(2048), bits(2048), m)
    powm(rng.getrandbits(2048), 65537, m | 1)
    powm(rng.getrandbits(2048), bits(2048), m, neg=True)

# Moduli of every limb count up to and past the Karatsuba threshold, odd and even sizes,
# with top limbs that need large and no normalising shifts.
for limbs in range(1, 41):
    for top_bits in (1, 17, 64):
        m = bits(64 * (limbs - 1) + top_bits)
        powm(rng.getrandbits(64 * limbs + 40), bits(rng.randint(1, 300)), m)
    powm(rng.getrandbits(64 * limbs), 3, (1 << (64 * limbs)) - 1)

# Bases that reduce to zero and to one, and all-ones limbs.
m = bits(1024)
powm(m * 5, 12345, m)
powm(m + 1, bits(512), m)
powm((1 << 1024) - 1, (1 << 200) - 1, (1 << 1023) + 1)

# Products of every size pair around the threshold, including unequal ones.
for ul in (1, 2, 15, 16, 17, 31, 32, 33, 47, 64, 65, 100):
    for vl in (1, 15, 16, 17, 32, 33, 64):
        if vl > ul:
            continue
        a, b = bits(64 * ul), bits(64 * vl)
        out.append("mul %x %x %x" % (a, b, a * b))
for n in (1, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 128):
    a = bits(64 * n)
    out.append("sqr %x %x" % (a, a * a))
# Operands whose halves differ in order, and all-ones operands.
a = (1 << (64 * 32)) - 1
out.append("mul %x %x %x" % (a, a, a * a))
out.append("sqr %x %x" % (a, a * a))

for nl, dl in ((2, 1), (5, 1), (2, 2), (3, 2), (10, 3), (40, 17), (64, 32), (65, 64)):
    d = bits(64 * dl)
    n = rng.getrandbits(64 * nl)
    out.append("div %x %x %x %x" % (n, d, n // d, n % d))
# Dividends whose quotient estimates are at their worst: top limbs equal to the divisor's.
for dl in (2, 3, 8):
    d = bits(64 * dl)
    n = (d << 64) - 1
    out.append("div %x %x %x %x" % (n, d, n // d, n % d))
    n = (d >> 64 << (64 * dl)) | ((1 << (64 * dl)) - 1)
    out.append("div %x %x %x %x" % (n, d, n // d, n % d))

print("\n".join(out))
