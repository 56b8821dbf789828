#!/usr/bin/python3
"""Reads the kernel's fragments as the IPv4 output test wrote them ("set <name> <hex of the
datagram's payload>", then one "frame <hex>" per Ethernet frame sent, then "end") and checks
each with scapy: every header checksum is what scapy computes, and scapy's defragment
rebuilds the payload. Prints one line per set and exits non-zero on any failure."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, IP, raw, defragment

failed = 0
name, want, frames = None, None, []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "set":
        name, want, frames = f[1], bytes.fromhex(f[2]), []
    elif f[0] == "frame":
        frames.append(Ether(bytes.fromhex(f[1])))
    elif f[0] == "end":
        ips = [fr[IP] for fr in frames]
        sums_ok = True
        for p in ips:
            q = IP(raw(p))
            del q.chksum
            sums_ok &= p.chksum == IP(raw(q)).chksum
        whole = defragment([IP(raw(p)) for p in ips])
        got = raw(whole[0][IP].payload) if len(whole) == 1 else b""
        ok = sums_ok and got == want
        failed += not ok
        print(f"{'ok' if ok else 'not ok'} - {name}: {len(ips)} pieces, checksums {sums_ok}, "
              f"{len(got)} of {len(want)} bytes rebuilt", flush=True)
sys.exit(1 if failed else 0)
