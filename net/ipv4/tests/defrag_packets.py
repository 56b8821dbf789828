#!/usr/bin/python3
"""Writes the reassembly tests' fragment sets, made by scapy. Each set is a block:
"set <name> <verdict> <hex of the datagram's payload as scapy's defragment rebuilds it, or ->",
then one "frag <hex>" line per IPv4 fragment in the order it arrives, then "end". The verdict
is "ok" (the datagram is delivered), "overlap", "conflict" (two last fragments that disagree)
or "oversize"."""
import random
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, Raw, raw, fragment, defragment

SRC, DST = "10.0.0.2", "10.0.0.1"
out = []
next_id = [100]


def payload(n, seed):
    return bytes((i * 31 + seed + (i >> 8)) & 0xff for i in range(n))


def datagram(n, seed):
    next_id[0] += 1
    return IP(src=SRC, dst=DST, proto=253, id=next_id[0], ttl=64) / Raw(payload(n, seed))


def emit(name, verdict, frags, expect=None):
    if verdict == "ok":
        # scapy's own reassembly gives what the kernel must deliver; it takes each piece
        # once, so a repeated piece is handed to it only the first time.
        seen, once = set(), []
        for f in frags:
            if raw(f) not in seen:
                seen.add(raw(f))
                once.append(f.copy())
        whole = defragment(once)
        assert len(whole) == 1, name
        expect = raw(whole[0][IP].payload)
    out.append(f"set {name} {verdict} {expect.hex() if expect is not None else '-'}")
    for f in frags:
        out.append("frag " + raw(f).hex())
    out.append("end")


def pieces(pkt, size):
    return [IP(raw(f)) for f in fragment(pkt, fragsize=size)]


rng = random.Random(168)
emit("in-order", "ok", pieces(datagram(4000, 1), 1480))
emit("reversed", "ok", list(reversed(pieces(datagram(4000, 2), 1480))))
shuffled = pieces(datagram(6000, 3), 1000)
rng.shuffle(shuffled)
emit("shuffled", "ok", shuffled)
rep = pieces(datagram(4000, 4), 1480)
emit("repeated", "ok", [rep[0], rep[1], rep[1], rep[0], rep[2]])
emit("8-byte-pieces", "ok", pieces(datagram(200, 5), 8))

# The second piece starts one offset unit (8 bytes) inside the first: the smallest overlap
# the offset field can express.
ov = datagram(64, 6)
body = raw(ov[IP].payload)
a = IP(src=SRC, dst=DST, proto=253, id=ov.id, flags="MF", frag=0) / Raw(body[:32])
b = IP(src=SRC, dst=DST, proto=253, id=ov.id, frag=3) / Raw(body[24:])
emit("overlap", "overlap", [IP(raw(a)), IP(raw(b))])

two = datagram(48, 7)
body = raw(two[IP].payload)
first = IP(src=SRC, dst=DST, proto=253, id=two.id, flags="MF", frag=0) / Raw(body[:16])
last_a = IP(src=SRC, dst=DST, proto=253, id=two.id, frag=2) / Raw(body[16:48])
last_b = IP(src=SRC, dst=DST, proto=253, id=two.id, frag=2) / Raw(body[16:40])
emit("two-last", "conflict", [IP(raw(last_a)), IP(raw(last_b)), IP(raw(first))])

# 65535 bytes in all: the last piece holds 3 bytes at offset 65512.
emit("65535", "ok", pieces(datagram(65535 - 20, 8), 1480))

# One byte more: the last piece holds 4 bytes at offset 65512, which no single datagram can.
big = payload(65536 - 20, 9)
next_id[0] += 1
frags = []
for off in range(0, 65512, 1480):
    n = min(1480, 65512 - off)
    frags.append(IP(src=SRC, dst=DST, proto=253, id=next_id[0], flags="MF", frag=off // 8) / Raw(big[off:off + n]))
frags.append(IP(src=SRC, dst=DST, proto=253, id=next_id[0], frag=65512 // 8) / Raw(big[65512:]))
emit("65536", "oversize", [IP(raw(f)) for f in frags])

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
