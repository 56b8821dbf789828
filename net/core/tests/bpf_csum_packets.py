#!/usr/bin/python3
"""Writes the packet helpers' checksum cases, made by scapy: one line per case,
"<name> <before hex> <after hex>", Ethernet frames carrying IPv4 and UDP. The after frame
is the before frame with its IPv4 source rewritten, both with the checksums scapy computes
(a UDP checksum of 0 stays 0: "no checksum" is not recomputed)."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, UDP, Raw, raw

payload = bytes((i * 29 + 3) & 0xff for i in range(301))
out = []

def frame(src, chksum=None):
    udp = UDP(sport=4000, dport=53) if chksum is None else UDP(sport=4000, dport=53, chksum=chksum)
    return raw(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") /
               IP(src=src, dst="198.51.100.7", id=7) / udp / Raw(payload))

for name, new in (("rewrite", "192.0.2.99"), ("rewrite-high", "203.0.113.254")):
    out.append(f"{name} {frame('192.0.2.1').hex()} {frame(new).hex()}")
out.append(f"no-checksum {frame('192.0.2.1', 0).hex()} {frame('192.0.2.99', 0).hex()}")
with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
