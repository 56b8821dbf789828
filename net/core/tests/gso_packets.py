#!/usr/bin/python3
"""Writes the segmentation tests' streams, made by scapy: one line per frame,
"<name> <header bytes> <mss> <hex bytes>", an Ethernet frame whose headers are followed by
the payload a GSO packet carries."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, IPv6, TCP, UDP, Dot1Q, Raw, raw

eth = dict(dst="02:00:00:00:00:01", src="02:00:00:00:00:02")
out = []

def add(name, hdr, mss, nbytes):
    payload = bytes((i * 29 + 3 + (i >> 9)) & 0xff for i in range(nbytes))
    b = raw(hdr / Raw(payload))
    out.append(f"{name} {len(raw(hdr))} {mss} {b.hex()}")

add("v4-tcp", Ether(**eth) / IP(src="192.0.2.1", dst="198.51.100.2") / TCP(sport=1000, dport=80), 1448, 3 * 1448 + 1)
add("v6-tcp", Ether(**eth) / IPv6(src="2001:db8::1", dst="2001:db8::2") / TCP(sport=5, dport=6), 1000, 3 * 1000 + 1)
add("vlan-v4-udp", Ether(**eth) / Dot1Q(vlan=7) / IP(src="192.0.2.1", dst="198.51.100.2") / UDP(), 500, 3 * 500 + 1)
add("v4-tcp-64k", Ether(**eth) / IP(src="192.0.2.1", dst="198.51.100.2") / TCP(sport=1000, dport=80), 1448, 65536 - 54)

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
