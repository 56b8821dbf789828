#!/usr/bin/python3
"""Writes the flow dissector tests' frames to a pcap with scapy, then reads the pcap back and
writes, per frame, the keys scapy parses from those bytes: one line per frame,
"<name> <dissection flags> <expected result> key=value ...". Values are decimal; addresses
are hex of their network-order bytes."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import (Ether, IP, GRE_PPTP, IPv6, TCP, UDP, ICMP, Dot1Q, Dot1AD, PPPoE, PPP, GRE, ARP, Raw, AH,
                       IPv6ExtHdrFragment, IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, raw, wrpcap, rdpcap)
from scapy.contrib.mpls import MPLS
import socket
import struct

PARSE_1ST_FRAG, STOP_AT_FLOW_LABEL, STOP_AT_ENCAP = 1, 2, 4
IS_FRAGMENT, FIRST_FRAG, ENCAPSULATION = 1, 2, 4

eth = dict(dst="02:00:00:00:00:01", src="02:00:00:00:00:02")
A4, B4, C4, D4 = "192.0.2.1", "198.51.100.2", "203.0.113.7", "203.0.113.9"
A6, B6 = "2001:db8::1", "2001:db8::2"

frames = []   # (name, flags, ok, frame, expectation function)


def add(name, pkt, flags=0, ok=1, expect=None):
    frames.append((name, flags, ok, pkt, expect))


def off(p, layer, nth=1):
    """Byte offset of the nth `layer` in the parsed frame."""
    sub = p.getlayer(layer, nth)
    return len(raw(p)) - len(raw(sub))


def v4(ip):
    return dict(addr_type=2, src=socket.inet_aton(ip.src).hex(), dst=socket.inet_aton(ip.dst).hex(),
                tos=ip.tos, ttl=ip.ttl)


def v6(ip):
    return dict(addr_type=3, src=socket.inet_pton(socket.AF_INET6, ip.src).hex(),
                dst=socket.inet_pton(socket.AF_INET6, ip.dst).hex())


def l4(p, layer, nth=1):
    t = p.getlayer(layer, nth)
    return dict(thoff=off(p, layer, nth), sport=t.sport, dport=t.dport)


def tcp_keys(p, ip_layer=IP):
    k = dict(n_proto=0x0800 if ip_layer is IP else 0x86DD, ip_proto=6, flags=0)
    k.update(v4(p[IP]) if ip_layer is IP else v6(p[IPv6]))
    k.update(l4(p, TCP))
    k["tcp_flags"] = int(p[TCP].flags)
    return k


# Plain IPv4 and IPv6 transport.
add("v4-tcp", Ether(**eth) / IP(src=A4, dst=B4, tos=0x28, ttl=33) / TCP(sport=1000, dport=80, flags="SA"),
    expect=lambda p: tcp_keys(p))
add("v4-udp", Ether(**eth) / IP(src=A4, dst=B4) / UDP(sport=5353, dport=53),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=17, flags=0, **v4(p[IP]), **l4(p, UDP)))
add("v6-tcp", Ether(**eth) / IPv6(src=A6, dst=B6) / TCP(sport=443, dport=51000, flags="PA"),
    expect=lambda p: tcp_keys(p, IPv6))
add("v6-udp", Ether(**eth) / IPv6(src=A6, dst=B6) / UDP(sport=7, dport=9),
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=17, flags=0, **v6(p[IPv6]), **l4(p, UDP)))
add("v4-icmp", Ether(**eth) / IP(src=A4, dst=B4) / ICMP(type=8, code=0),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=1, thoff=off(p, ICMP), icmp_type=p[ICMP].type,
                          icmp_code=p[ICMP].code, sport=0, dport=0, **v4(p[IP])))
# AH carries the ports of nothing but its own SPI, 4 bytes in.
add("v4-ah", Ether(**eth) / IP(src=A4, dst=B4) / AH(spi=0x01020304, nh=59),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=51, thoff=off(p, AH), sport=0x0102, dport=0x0304))

# IPv4 fragments: first with and without parsing into it, then a later piece.
first = Ether(**eth) / IP(src=A4, dst=B4, flags="MF", frag=0) / UDP(sport=4000, dport=4001) / Raw(b"x" * 16)
add("v4-frag-first", first,
    expect=lambda p: dict(n_proto=0x0800, ip_proto=17, flags=IS_FRAGMENT | FIRST_FRAG, thoff=off(p, UDP),
                          sport=0, dport=0))
add("v4-frag-first-parsed", first, PARSE_1ST_FRAG,
    expect=lambda p: dict(n_proto=0x0800, ip_proto=17, flags=IS_FRAGMENT | FIRST_FRAG, **l4(p, UDP)))
later = Ether(**eth) / IP(src=A4, dst=B4, frag=185, proto=17) / Raw(bytes(range(1, 25)))
for name, fl in (("v4-frag-later", 0), ("v4-frag-later-parsed", PARSE_1ST_FRAG)):
    add(name, later, fl,
        expect=lambda p: dict(n_proto=0x0800, ip_proto=p[IP].proto, flags=IS_FRAGMENT,
                              thoff=off(p, Raw), sport=0, dport=0, **v4(p[IP])))

# IPv6 fragment headers.
f6 = Ether(**eth) / IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(offset=0, m=1) / UDP(sport=11, dport=12)
add("v6-frag-first", f6,
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=44, flags=IS_FRAGMENT | FIRST_FRAG,
                          thoff=off(p, IPv6ExtHdrFragment), sport=0, dport=0))
add("v6-frag-first-parsed", f6, PARSE_1ST_FRAG,
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=17, flags=IS_FRAGMENT | FIRST_FRAG, **l4(p, UDP)))
add("v6-frag-later", Ether(**eth) / IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(offset=100, nh=17) / Raw(b"y" * 8),
    PARSE_1ST_FRAG,
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=44, flags=IS_FRAGMENT, thoff=off(p, IPv6ExtHdrFragment),
                          sport=0, dport=0))
# Extension headers are walked to the transport header.
add("v6-ext-tcp", Ether(**eth) / IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting() /
    TCP(sport=22, dport=2222),
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=6, **l4(p, TCP)))

# Flow labels: the stop flag ends at the IPv6 header.
lab = Ether(**eth) / IPv6(src=A6, dst=B6, fl=0xabcde) / UDP(sport=100, dport=200)
add("v6-label-stop", lab, STOP_AT_FLOW_LABEL,
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=17, thoff=off(p, UDP), sport=0, dport=0,
                          flow_label=p[IPv6].fl, **v6(p[IPv6])))
add("v6-label", lab,
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=17, flow_label=p[IPv6].fl, **l4(p, UDP)))


def vlan_keys(p, tags):
    k = dict(n_proto=0x0800, ip_proto=17, **v4(p[IP]), **l4(p, UDP))
    t1, t2 = tags[0], tags[1]
    k.update(vlan_id=t1.vlan, vlan_prio=t1.prio, vlan_dei=t1.id, vlan_tpid=p.type, vlan_eth_type=t1.type,
             cvlan_id=t2.vlan, cvlan_prio=t2.prio, cvlan_tpid=t1.type, cvlan_eth_type=t2.type)
    return k


# VLAN stacks: three 802.1Q tags, and an 802.1ad service tag over a customer tag.
add("vlan3", Ether(**eth) / Dot1Q(vlan=10, prio=5, id=1) / Dot1Q(vlan=20, prio=2) / Dot1Q(vlan=30) /
    IP(src=A4, dst=B4) / UDP(sport=1, dport=2),
    expect=lambda p: vlan_keys(p, [p.getlayer(Dot1Q, 1), p.getlayer(Dot1Q, 2)]))
add("qinq", Ether(**eth) / Dot1AD(vlan=100, prio=3) / Dot1Q(vlan=200) / IP(src=A4, dst=B4) / UDP(sport=3, dport=4),
    expect=lambda p: vlan_keys(p, [p[Dot1AD], p[Dot1Q]]))

# PPPoE session carrying IPv4.
# The PPP protocol goes uncompressed, two bytes, as on a PPPoE session.
add("pppoe", Ether(**eth, type=0x8864) / PPPoE(sessionid=7) / Raw(b"\x00\x21") / IP(src=A4, dst=B4) /
    TCP(sport=3000, dport=25, flags="S"),
    expect=lambda p: tcp_keys(p))

# MPLS: the entropy label indicator (label 7) followed by the entropy label.
add("mpls-entropy", Ether(**eth, type=0x8847) / MPLS(label=7, s=0, ttl=64, cos=5) /
    MPLS(label=0x12345, s=1, ttl=1) / IP(src=A4, dst=B4) / UDP(),
    expect=lambda p: dict(n_proto=0x8847, ip_proto=0, thoff=14, mpls_label=p[MPLS].label, mpls_ttl=p[MPLS].ttl,
                          mpls_tc=p[MPLS].cos, mpls_bos=p[MPLS].s, mpls_entropy=p.getlayer(MPLS, 2).label << 12))

# A plain label stack gives the label and no entropy key.
add("mpls-plain", Ether(**eth, type=0x8847) / MPLS(label=100, s=0, ttl=9) / MPLS(label=0x54321, s=1) / IP() / UDP(),
    expect=lambda p: dict(n_proto=0x8847, ip_proto=0, thoff=14, mpls_label=p[MPLS].label, mpls_ttl=p[MPLS].ttl,
                          mpls_bos=p[MPLS].s, mpls_entropy=0))

# GRE: with a key and an IPv4 payload; with the routing bit (stops at GRE); bridging Ethernet.
add("gre-key", Ether(**eth) / IP(src=A4, dst=B4) / GRE(key_present=1, key=0xfeed1234) /
    IP(src=C4, dst=D4) / UDP(sport=6000, dport=6001),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=17, flags=ENCAPSULATION, keyid=p[GRE].key,
                          **v4(p.getlayer(IP, 2)), **l4(p, UDP)))
add("gre-routing", Ether(**eth) / IP(src=A4, dst=B4) / GRE(routing_present=1, proto=0x0800) / Raw(b"\0" * 8) /
    IP(src=C4, dst=D4) / UDP(),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=47, flags=0, thoff=off(p, GRE), sport=0, dport=0,
                          **v4(p[IP])))
add("gre-teb", Ether(**eth) / IP(src=A4, dst=B4) / GRE(proto=0x6558) / Ether(**eth) / IPv6(src=A6, dst=B6) /
    TCP(sport=9, dport=10, flags="F"),
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=6, flags=ENCAPSULATION, **v6(p[IPv6]), **l4(p, TCP)))

# PPTP's GRE: the key's call-id half is the key id, then a PPP header before IPv4.
add("gre-pptp", Ether(**eth) / IP(src=A4, dst=B4) / GRE_PPTP(seqnum_present=1, call_id=0x4242, seqence_number=5) /
    Raw(b"\xff\x03\x00\x21") / IP(src=C4, dst=D4) / UDP(sport=1701, dport=1702),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=17, flags=ENCAPSULATION, keyid=p[GRE_PPTP].call_id,
                          **v4(p.getlayer(IP, 2)), **l4(p, UDP)))
# GRE version 1 that is not PPTP stops at the GRE header.
add("gre-v1-other", Ether(**eth) / IP(src=A4, dst=B4) / GRE(version=1, proto=0x0800) / IP(src=C4, dst=D4) / UDP(),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=47, flags=0, thoff=off(p, GRE), **v4(p[IP])))

# IP in IP, followed and stopped at.
ipip = Ether(**eth) / IP(src=A4, dst=B4) / IP(src=C4, dst=D4) / TCP(sport=1234, dport=4321, flags="R")
add("ipip", ipip, expect=lambda p: dict(n_proto=0x0800, ip_proto=6, flags=ENCAPSULATION,
                                        **v4(p.getlayer(IP, 2)), **l4(p, TCP)))
add("ipip-stop", ipip, STOP_AT_ENCAP,
    expect=lambda p: dict(n_proto=0x0800, ip_proto=4, flags=ENCAPSULATION, thoff=off(p, IP, 2),
                          sport=0, dport=0, **v4(p[IP])))

# Seventeen nested IPv4 headers: the walk gives up after the sixteenth, with success.
nest = IP(src=C4, dst=D4) / UDP(sport=77, dport=88)
for i in range(16):
    nest = IP(src="10.0.0.%d" % (i + 1), dst="10.1.0.%d" % (i + 1)) / nest
add("nest17", Ether(**eth) / nest,
    expect=lambda p: dict(n_proto=0x0800, ip_proto=4, flags=ENCAPSULATION, thoff=off(p, IP, 17), sport=0,
                          dport=0, **v4(p.getlayer(IP, 16))))

# ARP request.
add("arp", Ether(**eth) / ARP(op=1, hwsrc="02:00:00:00:00:02", psrc=A4, hwdst="00:00:00:00:00:00", pdst=B4),
    expect=lambda p: dict(n_proto=0x0806, ip_proto=0, thoff=14, arp_op=p[ARP].op,
                          arp_sip=socket.inet_aton(p[ARP].psrc).hex(), arp_tip=socket.inet_aton(p[ARP].pdst).hex(),
                          arp_sha=p[ARP].hwsrc.replace(":", ""), arp_tha=p[ARP].hwdst.replace(":", "")))

# ARP over other hardware is not understood.
add("arp-bad", Ether(**eth) / ARP(hwtype=6, op=1, psrc=A4, pdst=B4), ok=0,
    expect=lambda p: dict(n_proto=0x0806, ip_proto=0, thoff=14))

# FCoE: a full header is passed over; a short one is not understood.
add("fcoe", Ether(**eth, type=0x8906) / Raw(bytes(38)),
    expect=lambda p: dict(n_proto=0x8906, ip_proto=0, thoff=14 + 38))
add("fcoe-short", Ether(**eth, type=0x8906) / Raw(bytes(37)), ok=0,
    expect=lambda p: dict(n_proto=0x8906, ip_proto=0, thoff=14))

# B.A.T.M.A.N. unicast (packet type 0x40, version 15, TTL, TT version, destination) carrying
# an Ethernet frame with IPv4; and one of another version.
batman = bytes([0x40, 15, 50, 1]) + bytes.fromhex("020000000003")
inner = raw(Ether(**eth) / IP(src=C4, dst=D4) / TCP(sport=5, dport=6, flags="S"))
add("batman", Ether(**eth, type=0x4305) / Raw(batman + inner),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=6, flags=ENCAPSULATION, thoff=14 + 10 + 14 + 20,
                          sport=5, dport=6, addr_type=2, src=socket.inet_aton(C4).hex(),
                          dst=socket.inet_aton(D4).hex()))
add("batman-v14", Ether(**eth, type=0x4305) / Raw(bytes([0x40, 14]) + batman[2:] + inner), ok=0,
    expect=lambda p: dict(n_proto=0x4305, ip_proto=0, thoff=14))

# TIPC: the key is the fourth header word; a keep-alive (all three bits set) gets a random one.
tipc = struct.pack("!IIII", 0x40000000 | 0x0100000, 0x11111111, 0x22222222, 0xcafe0042) + bytes(8)
add("tipc", Ether(**eth, type=0x88CA) / Raw(tipc),
    expect=lambda p: dict(n_proto=0x88CA, ip_proto=0, thoff=14, addr_type=8,
                          tipc_key=raw(p[Raw])[12:16].hex()))

# Malformed: an IPv4 header length of 4 words, and an IPv4 header cut short.
bad = bytearray(raw(Ether(**eth) / IP(src=A4, dst=B4) / UDP()))
bad[14] = 0x44
add("v4-ihl4", Ether(bytes(bad)), ok=0, expect=lambda p: dict(n_proto=0x0800, ip_proto=0, thoff=14))
add("v4-short", Ether(raw(Ether(**eth) / IP(src=A4, dst=B4))[:14 + 12]), ok=0,
    expect=lambda p: dict(n_proto=0x0800, ip_proto=0, thoff=14))
add("unknown-type", Ether(**eth, type=0x1234) / Raw(b"\0" * 30), ok=0,
    expect=lambda p: dict(n_proto=0x1234, ip_proto=0, thoff=14))

# Flows and their replies for the hashes; an IPv6 flow with a label and no ports.
for name, ip, a, b in (("hash-v4", IP, A4, B4), ("hash-v6", IPv6, A6, B6)):
    for suffix, s, d, sp, dp in (("ab", a, b, 1000, 80), ("ba", b, a, 80, 1000)):
        add(f"{name}-{suffix}", Ether(**eth) / ip(src=s, dst=d) / TCP(sport=sp, dport=dp, flags="A"),
            expect=lambda p, ip=ip: dict(ip_proto=6, **l4(p, TCP)))
add("v6-label-noports", Ether(**eth) / IPv6(src=A6, dst=B6, fl=0x12345, nh=59) / Raw(b"z" * 4),
    expect=lambda p: dict(n_proto=0x86DD, ip_proto=59, thoff=54, sport=0, dport=0, flow_label=p[IPv6].fl))
add("v4-tcp-doff3", Ether(raw(Ether(**eth) / IP(src=A4, dst=B4) / TCP(sport=1, dport=2, dataofs=3))),
    expect=lambda p: dict(n_proto=0x0800, ip_proto=6, thoff=34, sport=1, dport=2))

pcap, keys = sys.argv[1], sys.argv[2]
wrpcap(pcap, [f[3] for f in frames])
lines = []
for (name, flags, ok, _, expect), p in zip(frames, rdpcap(pcap)):
    k = expect(Ether(raw(p)))
    lines.append(f"{name} {flags} {ok} " + " ".join(f"{a}={b}" for a, b in k.items()))
with open(keys, "w") as f:
    f.write("\n".join(lines) + "\n")
