#!/usr/bin/python3
"""scapy's side of the ICMP and raw-socket host tests.

"build FILE" writes the packets the tests inject, one "pkt <name> <hex of the IPv4 packet>"
line each. "check FILE" reads what the kernel sent: "want <name>" for each request
the test made, then a "frame <name> <hex of the Ethernet frame>" line per frame sent in
answer (none for requests that must go unanswered), decodes each with scapy and checks it
against the request of the same name; it prints every mismatch and exits 1 if any."""
import struct
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import IP, ICMP, UDP, Ether, Raw, raw
from scapy.utils import checksum

HOST, PEER = "10.0.0.1", "10.0.0.2"
ECHO_DATA = bytes(range(56))


def icmp_bytes(type_, code, rest, data):
    """An ICMP message of any length, its checksum computed here (scapy's ICMP layer adds
    the timestamp fields of type 13 itself, which the short cases must not have)."""
    hdr = struct.pack("!BBH", type_, code, 0) + rest + data
    c = checksum(hdr)
    return hdr[:2] + struct.pack("!H", c) + hdr[4:]


def packets():
    p = {}
    p["echo"] = IP(src=PEER, dst=HOST, tos=0x10) / ICMP(type=8, id=0x1234, seq=7) / Raw(ECHO_DATA)
    p["echo_badsum"] = IP(src=PEER, dst=HOST) / ICMP(type=8, id=1, seq=1, chksum=0xdead) / Raw(b"x" * 8)
    p["echo_bcast"] = IP(src=PEER, dst="10.0.0.255") / ICMP(type=8, id=2, seq=1) / Raw(b"x" * 8)
    p["ts3"] = IP(src=PEER, dst=HOST, proto=1) / Raw(icmp_bytes(13, 0, b"\x00\x05\x00\x01", b"\x01\x02\x03"))
    p["ts4"] = IP(src=PEER, dst=HOST, proto=1) / Raw(icmp_bytes(13, 0, b"\x00\x05\x00\x02", b"\x0a\x0b\x0c\x0d"))
    p["type40"] = IP(src=PEER, dst=HOST, proto=1) / Raw(icmp_bytes(40, 0, b"\x00" * 4, b"\x00" * 8))
    p["echoreply"] = IP(src=PEER, dst=HOST) / ICMP(type=0, id=9, seq=3) / Raw(b"r" * 8)
    p["big253"] = IP(src=PEER, dst=HOST, proto=253) / Raw(bytes((i * 7) & 0xff for i in range(1980)))
    p["plain253"] = IP(src=PEER, dst=HOST, proto=253) / Raw(b"\x5a" * 8)
    # Packets no error may be about, and two that may have one.
    p["about_echo"] = IP(src=PEER, dst=HOST) / ICMP(type=8, id=3, seq=1) / Raw(b"e" * 8)
    p["about_253"] = IP(src=PEER, dst=HOST, proto=253) / Raw(b"\x5a" * 8)
    p["never_icmp_error"] = IP(src=PEER, dst=HOST) / ICMP(type=3, code=3) / IP(src=HOST, dst=PEER) / UDP()
    p["never_icmp_type40"] = IP(src=PEER, dst=HOST, proto=1) / Raw(icmp_bytes(40, 0, b"\x00" * 4, b"\x00" * 8))
    p["never_fragment"] = IP(src=PEER, dst=HOST, proto=253, frag=185) / Raw(b"\x5a" * 8)
    p["never_bcast"] = IP(src=PEER, dst="10.0.0.255", proto=253) / Raw(b"\x5a" * 8)
    p["never_mcast"] = IP(src=PEER, dst="224.0.0.5", proto=253) / Raw(b"\x5a" * 8)
    p["never_llbcast"] = IP(src=PEER, dst=HOST, proto=253) / Raw(b"\x5a" * 8)
    # An error quoting a datagram this host sent to the subnet's broadcast address.
    p["bogus"] = IP(src=PEER, dst=HOST) / ICMP(type=3, code=3) / IP(src=HOST, dst="10.0.0.255") / UDP(sport=5000, dport=53)
    return p


def build(path):
    with open(path, "w") as out:
        for name, pkt in packets().items():
            out.write("pkt %s %s\n" % (name, raw(pkt).hex()))


def csum_ok(layer):
    """Whether scapy computes the checksum the kernel wrote."""
    fresh = layer.__class__(raw(layer))
    wrote = fresh.chksum
    del fresh.chksum
    return fresh.__class__(raw(fresh)).chksum == wrote


def check(path):
    sent = packets()
    frames, wanted = {}, set()
    for line in open(path):
        kind, name, *hexed = line.split()
        wanted.add(name)
        if kind == "frame":
            frames.setdefault(name, []).append(Ether(bytes.fromhex(hexed[0])))
    bad = []

    def expect(cond, what):
        if not cond:
            bad.append(what)

    def one(name):
        if name not in wanted:
            return None
        got = frames.get(name, [])
        expect(len(got) == 1, "%s: %d frames, want 1" % (name, len(got)))
        return got[0] if got else None

    for name in ("echo_badsum", "echo_bcast", "ts3", "type40"):
        expect(name not in frames, "%s: answered" % name)
    for name in wanted - set(sent) - {"hdrincl_nodf", "hdrincl_df"}:
        bad.append("%s: no such request" % name)

    f = one("echo")
    if f:
        ip, ic = f[IP], f[ICMP]
        expect((ip.src, ip.dst) == (HOST, PEER), "echo: addresses %s -> %s" % (ip.src, ip.dst))
        expect(ip.tos == 0x10, "echo: tos %#x" % ip.tos)
        expect((ic.type, ic.code, ic.id, ic.seq) == (0, 0, 0x1234, 7), "echo: %s" % ic.summary())
        expect(raw(ic.payload) == ECHO_DATA, "echo: data changed")
        expect(csum_ok(ip) and csum_ok(ic), "echo: checksums")

    f = one("ts4")
    if f:
        ip, ic = f[IP], f[ICMP]
        expect(ip.len == 40, "ts4: IP length %d" % ip.len)
        expect((ic.type, ic.code, ic.id, ic.seq) == (14, 0, 5, 2), "ts4: %s" % ic.summary())
        expect(ic.ts_ori == 0x0a0b0c0d, "ts4: originate %#x" % ic.ts_ori)
        expect(ic.ts_rx == ic.ts_tx and ic.ts_rx < 86400000, "ts4: times %d %d" % (ic.ts_rx, ic.ts_tx))
        expect(csum_ok(ic), "ts4: checksum")

    f = one("big253")
    if f:
        ip, ic = f[IP], f[ICMP]
        expect(ip.len == 576, "big253: IP length %d" % ip.len)
        expect(ip.tos == 0xc0, "big253: tos %#x" % ip.tos)
        expect((ic.type, ic.code) == (3, 2), "big253: %s" % ic.summary())
        quoted = raw(ic)[8:]
        expect(len(quoted) == 548 and quoted == raw(sent["big253"])[:548], "big253: quoted %d bytes" % len(quoted))
        expect(csum_ok(ip) and csum_ok(ic), "big253: checksums")

    for name, df in (("hdrincl_nodf", False), ("hdrincl_df", True)):
        f = one(name)
        if f:
            ip = f[IP]
            expect(ip.src == HOST, "%s: source %s" % (name, ip.src))
            expect(csum_ok(ip), "%s: header checksum" % name)
            expect((ip.id == 0) == df, "%s: identifier %d" % (name, ip.id))

    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(sys.argv[2])
    else:
        sys.exit(check(sys.argv[2]))
