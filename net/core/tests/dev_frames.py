#!/usr/bin/python3
"""Writes the device data path's frames, made and dissected by scapy: one line per frame,
"<name> <protocol> <packet type> <vlan id or -> <untagged protocol> <tcp checksum or -> <hex bytes>",
numbers in hex. The protocol is what classifying the link header gives, the untagged one
what is left once the outer VLAN tag went into the packet's tag field. A frame with a TCP
checksum is sent with the checksum pending: its checksum field holds the pseudo-header
sum, and the line the checksum scapy computes for the segment."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import Ether, Dot1Q, Dot1AD, Dot3, LLC, IP, TCP, UDP, Raw, raw

DEV = "02:00:00:00:00:01"
OTHER = "02:00:00:00:00:99"
payload = bytes((i * 29 + 3) & 0xff for i in range(301))
out = []

def kind(dst):
    if dst == DEV:
        return "host"
    first = int(dst.split(":")[0], 16)
    if first & 1:
        return "broadcast" if dst == "ff:ff:ff:ff:ff:ff" else "multicast"
    return "otherhost"

def fold(v):
    while v >> 16:
        v = (v & 0xffff) + (v >> 16)
    return v

def add(name, pkt, tcp_csum=False):
    b = raw(pkt)
    e = Ether(b)
    vid = "-"
    if e.haslayer(Dot1Q):
        vid = str(e[Dot1Q].vlan)
    # An Ethernet type field below 0x0600 is a length: raw 802.3 when 0xFFFF follows.
    if isinstance(e, Dot3):
        proto = 0x0001 if raw(e.payload)[:2] == b"\xff\xff" else 0x0004
    else:
        proto = e.type
    untagged = e.payload.type if isinstance(e.payload, (Dot1Q, Dot1AD)) else proto
    csum = "-"
    if tcp_csum:
        csum = f"{e[TCP].chksum:04x}"
        i = e[IP]
        tcp_len = i.len - i.ihl * 4
        words = raw(i)[12:20]
        pseudo = sum(int.from_bytes(words[k:k + 2], "big") for k in range(0, 8, 2)) + 6 + tcp_len
        off = 14 + i.ihl * 4 + 16
        b = b[:off] + fold(pseudo).to_bytes(2, "big") + b[off + 2:]
    if e.haslayer(Dot1AD):
        vid = str(e[Dot1AD].vlan)
    out.append(f"{name} {proto:04x} {kind(e.dst)} {vid} {untagged:04x} {csum} {b.hex()}")

ip = IP(src="192.0.2.1", dst="192.0.2.2")
add("to-host", Ether(dst=DEV, src=OTHER) / ip / UDP(sport=1, dport=2) / Raw(payload[:40]))
add("broadcast", Ether(dst="ff:ff:ff:ff:ff:ff", src=OTHER, type=0x0806) / Raw(payload[:28]))
add("multicast", Ether(dst="01:00:5e:00:00:01", src=OTHER) / ip / UDP() / Raw(payload[:20]))
add("foreign", Ether(dst=OTHER, src=DEV) / ip / UDP() / Raw(payload[:20]))
add("experimental", Ether(dst=DEV, src=OTHER, type=0x88B5) / Raw(payload[:46]))
add("vlan5", Ether(dst=DEV, src=OTHER) / Dot1Q(vlan=5) / ip / UDP() / Raw(payload[:30]))
add("qinq", Ether(dst=DEV, src=OTHER) / Dot1AD(vlan=100) / Dot1Q(vlan=7) / ip / UDP() / Raw(payload[:30]))
# 802.3 frames: a length field, then raw 802.3 (0xFFFF) or an LLC header.
raw3 = Ether(dst=DEV, src=OTHER, type=0x05DC) / Raw(b"\xff\xff" + payload[:60])
add("raw-802.3", raw3)
llc = Ether(dst=DEV, src=OTHER, type=0x05DC) / Raw(b"\x42\x42\x03" + payload[:60])
add("llc-802.2", llc)
# TCP with its checksum left for the device: the frame carries the pseudo-header sum only,
# the line carries the full checksum scapy computes.
seg = Ether(dst=OTHER, src=DEV) / ip / TCP(sport=4242, dport=80, flags="PA", seq=9) / Raw(payload)
full = Ether(raw(seg))
add("tcp-pending", full, tcp_csum=True)

with open(sys.argv[1], "w") as f:
    f.write("\n".join(out) + "\n")
