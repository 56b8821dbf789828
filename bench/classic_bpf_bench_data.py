#!/usr/bin/python3
"""Writes the classic-filter benchmark's data as a header: the program libpcap compiles for
"ip and tcp dst port 80" on Ethernet (through pcap_compile_nopcap of the host's
libpcap.so.0.8), and 1,000 Ethernet frames made by scapy from a fixed seed: TCP to port 80
and to other ports, UDP, ICMP, IPv6 and ARP, of assorted lengths."""
import ctypes
import logging
import random
import sys

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import ARP, ICMP, IP, IPv6, TCP, UDP, Ether, Raw, raw

EXPRESSION = b"ip and tcp dst port 80"
DLT_EN10MB = 1
SNAPLEN = 262144


class BpfInsn(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]


class BpfProgram(ctypes.Structure):
    _fields_ = [("bf_len", ctypes.c_uint), ("bf_insns", ctypes.POINTER(BpfInsn))]


def compile_filter():
    pcap = ctypes.CDLL("libpcap.so.0.8")
    prog = BpfProgram()
    if pcap.pcap_compile_nopcap(SNAPLEN, DLT_EN10MB, ctypes.byref(prog), EXPRESSION, 1, 0xffffffff) != 0:
        sys.exit("pcap_compile_nopcap refused the expression")
    insns = [(prog.bf_insns[i].code, prog.bf_insns[i].jt, prog.bf_insns[i].jf, prog.bf_insns[i].k)
             for i in range(prog.bf_len)]
    pcap.pcap_freecode(ctypes.byref(prog))
    return insns


def frames():
    rng = random.Random(80)
    e = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
    out = []
    for _ in range(1000):
        pay = bytes(rng.randrange(256) for _ in range(rng.choice((0, 20, 64, 200, 512))))
        kind = rng.randrange(6)
        if kind == 0:
            p = e / IP(dst="192.0.2.2") / TCP(sport=rng.randrange(1024, 65536), dport=80) / Raw(pay)
        elif kind == 1:
            p = e / IP(dst="192.0.2.2") / TCP(dport=rng.choice((22, 443, 8080))) / Raw(pay)
        elif kind == 2:
            p = e / IP(dst="192.0.2.2") / UDP(dport=80) / Raw(pay)
        elif kind == 3:
            p = e / IP(dst="192.0.2.2") / ICMP(type=8) / Raw(pay)
        elif kind == 4:
            p = e / IPv6(dst="2001:db8::2") / TCP(dport=80) / Raw(pay)
        else:
            p = Ether(src="02:00:00:00:00:01", dst="ff:ff:ff:ff:ff:ff") / ARP(pdst="192.0.2.2")
        out.append(raw(p))
    return out


def main():
    insns = compile_filter()
    pkts = frames()
    lines = ["// Written by bench/classic_bpf_bench_data.py; do not edit.", "#pragma once", "",
             "namespace classic_bench {", "",
             f"constexpr unsigned int kSnaplen = {SNAPLEN};",
             "const struct sock_filter program[] = {"]
    lines += [f"\t{{{c:#06x}, {jt}, {jf}, {k:#x}}}," for c, jt, jf, k in insns]
    lines += ["};", "", f"constexpr unsigned int kFrames = {len(pkts)};",
              "const unsigned int frame_end[] = {"]
    end, ends = 0, []
    for p in pkts:
        end += len(p)
        ends.append(end)
    for i in range(0, len(ends), 12):
        lines.append("\t" + " ".join(f"{x}," for x in ends[i:i + 12]))
    lines += ["};", "const unsigned char frame_bytes[] = {"]
    blob = b"".join(pkts)
    for i in range(0, len(blob), 24):
        lines.append("\t" + " ".join(f"{b:#04x}," for b in blob[i:i + 24]))
    lines += ["};", "", "} // namespace classic_bench", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines))


main()
