#!/usr/bin/python3
"""Writes the classic-filter tests' packets, made by scapy: one Ethernet frame per line,
"<name> <hex bytes>"."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, Dot1Q, IP, IPv6, TCP, UDP, ICMP, ARP, Raw, raw

pay = bytes((i * 29 + 3) & 0xff for i in range(900))
me, bc = "02:00:00:00:00:01", "ff:ff:ff:ff:ff:ff"
out = []

def add(name, pkt):
    out.append(f"{name} {raw(pkt).hex()}")

e = Ether(src=me, dst="02:00:00:00:00:02")
add("tcp80", e / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(sport=1234, dport=80, flags="S") / Raw(pay[:40]))
add("tcp81", e / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(sport=80, dport=81, flags="A") / Raw(pay[:40]))
add("tcp80-opts", e / IP(src="192.0.2.1", dst="192.0.2.2", options=b"\x01\x01\x01\x00") /
    TCP(sport=7, dport=80) / Raw(pay[:700]))
add("udp", e / IP(src="192.0.2.1", dst="192.0.2.2") / UDP(sport=53, dport=80) / Raw(pay[:30]))
add("vlan-udp", e / Dot1Q(vlan=7) / IP(src="192.0.2.1", dst="192.0.2.2") / UDP(sport=1, dport=2) / Raw(pay[:30]))
add("vlan-tcp", e / Dot1Q(vlan=7) / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(dport=80) / Raw(pay[:30]))
add("big-ip", e / IP(src="192.0.2.1", dst="192.0.2.2") / UDP() / Raw(pay[:600]))
add("ip-577", e / IP(src="192.0.2.1", dst="192.0.2.2") / UDP() / Raw(pay[:549]))
add("ip-576", e / IP(src="192.0.2.1", dst="192.0.2.2") / UDP() / Raw(pay[:548]))
add("broadcast-arp", Ether(src=me, dst=bc) / ARP(psrc="192.0.2.1", pdst="192.0.2.2"))
add("echo-request", e / IP(src="192.0.2.1", dst="192.0.2.2") / ICMP(type=8) / Raw(pay[:56]))
add("echo-reply", e / IP(src="192.0.2.1", dst="192.0.2.2") / ICMP(type=0) / Raw(pay[:56]))
add("v6-syn", e / IPv6(src="2001:db8::1", dst="2001:db8::2") / TCP(dport=443, flags="S") / Raw(pay[:20]))
add("v6-ack", e / IPv6(src="2001:db8::1", dst="2001:db8::2") / TCP(dport=443, flags="A") / Raw(pay[:20]))
add("short", (e / IP(src="192.0.2.1", dst="192.0.2.2") / TCP(dport=80)).build()[:30])

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
