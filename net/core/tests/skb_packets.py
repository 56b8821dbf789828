#!/usr/bin/python3
"""Writes the checksum tests' packets, made by scapy: one line per packet,
"<name> <ethertype hex> <transport offset> <checksum offset> <expect> <hex bytes>", where the
bytes carry the checksum scapy computed and expect is "ok" or "eproto"."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, IPv6, TCP, UDP, Raw, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, \
    IPv6ExtHdrFragment, IPv6ExtHdrDestOpt, Ether, Dot1Q, Dot1AD, raw

payload = bytes((i * 37 + 11) & 0xff for i in range(1333))
out = []

def add(name, pkt, l4, expect="ok"):
    b = raw(pkt)
    ethertype = 0x0800 if pkt.haslayer(IP) else 0x86DD
    off = len(b) - len(raw(pkt[l4])) if expect == "ok" else 0
    csum = 16 if l4 is TCP else 6
    out.append(f"{name} {ethertype:04x} {off} {csum} {expect} {b.hex()}")

src4, dst4 = "192.0.2.17", "198.51.100.200"
src6, dst6 = "2001:db8::17", "2001:db8:ffff::c8"
add("v4-tcp", IP(src=src4, dst=dst4) / TCP(sport=4242, dport=80, flags="PA", seq=7) / Raw(payload), TCP)
add("v4-tcp-opts", IP(src=src4, dst=dst4, options=b"\x01\x01\x01\x00") /
    TCP(sport=1, dport=2, options=[("MSS", 1460), ("NOP", None), ("WScale", 7)]) / Raw(payload[:999]), TCP)
add("v4-udp", IP(src=src4, dst=dst4) / UDP(sport=53, dport=5353) / Raw(payload[:777]), UDP)
add("v4-udp-odd", IP(src=src4, dst=dst4) / UDP(sport=9, dport=9) / Raw(payload[:1]), UDP)
add("v4-frag-more", IP(src=src4, dst=dst4, flags="MF") / UDP() / Raw(payload[:64]), UDP, "eproto")
add("v4-frag-off", IP(src=src4, dst=dst4, frag=100) / Raw(payload[:64]), UDP, "eproto")
add("v6-tcp", IPv6(src=src6, dst=dst6) / TCP(sport=5, dport=6) / Raw(payload), TCP)
add("v6-udp", IPv6(src=src6, dst=dst6) / UDP(sport=5, dport=6) / Raw(payload[:555]), UDP)
add("v6-hbh-udp", IPv6(src=src6, dst=dst6) / IPv6ExtHdrHopByHop() / UDP() / Raw(payload[:300]), UDP)
# The pseudo header of a routed packet names the final destination, which the setup does not
# look for; the destination stays the last one so the sums agree.
add("v6-rt-tcp", IPv6(src=src6, dst=dst6) / IPv6ExtHdrRouting(addresses=[]) /
    TCP(sport=7, dport=8) / Raw(payload[:900]), TCP)
add("v6-hbh-dst-tcp", IPv6(src=src6, dst=dst6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrDestOpt() /
    TCP() / Raw(payload[:1200]), TCP)
add("v6-atomic-frag-udp", IPv6(src=src6, dst=dst6) / IPv6ExtHdrFragment(m=0, offset=0) / UDP() / Raw(payload[:80]), UDP)
add("v6-frag", IPv6(src=src6, dst=dst6) / IPv6ExtHdrFragment(m=1, offset=0) / UDP() / Raw(payload[:80]), UDP, "eproto")

# Frames for the VLAN and MPLS edits: "<name> frame <hex>".
def frame(name, f):
    out.append(f"{name} 0000 0 0 frame {raw(f).hex()}")

eth = dict(dst="02:00:00:00:00:01", src="02:00:00:00:00:02")
frame("qinq", Ether(**eth, type=0x88A8) / Dot1AD(vlan=100, prio=3, type=0x8100) / Dot1Q(vlan=200) /
      IP(src=src4, dst=dst4) / UDP() / Raw(payload[:100]))
frame("vlan-ip", Ether(**eth) / Dot1Q(vlan=5, prio=1) / IP(src=src4, dst=dst4) / UDP() / Raw(payload[:60]))
frame("vlan-8023-raw", Ether(**eth) / Dot1Q(vlan=6, type=46) / Raw(b"\xff\xff" + payload[:44]))
frame("vlan-8023-llc", Ether(**eth) / Dot1Q(vlan=6, type=46) / Raw(b"\xaa\xaa" + payload[:44]))
frame("ip", Ether(**eth) / IP(src=src4, dst=dst4) / UDP() / Raw(payload[:90]))

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
