#!/usr/bin/python3
"""scapy's side of the ARP host tests. "build FILE" writes the frames the tests inject, one
"pkt <name> <hex of the Ethernet frame>" line each. "check FILE" reads "want <name>" for each
frame the test injected, then a "frame <name> <hex>" line per frame the kernel sent in answer;
it decodes each with scapy, checks it, prints every mismatch and exits 1 if any."""
import sys
import logging
logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import ARP, Ether, raw

HOST_MAC = "02:00:00:00:00:0c"
PEER_MAC, OTHER_MAC = "02:00:00:00:00:02", "02:00:00:00:00:22"
BCAST = "ff:ff:ff:ff:ff:ff"


def req(psrc, pdst, hwsrc=PEER_MAC):
    return Ether(src=hwsrc, dst=BCAST) / ARP(op=1, hwsrc=hwsrc, psrc=psrc, pdst=pdst)


def reply(psrc, hwsrc, pdst="10.0.0.1", hwdst=HOST_MAC):
    return Ether(src=hwsrc, dst=hwdst) / ARP(op=2, hwsrc=hwsrc, psrc=psrc, hwdst=hwdst, pdst=pdst)


def frames():
    f = {}
    f["request"] = req("10.0.0.2", "10.0.0.1")
    f["localnet"] = req("10.0.0.2", "127.0.0.1")
    f["other_if"] = req("10.0.0.2", "10.1.0.1")
    f["proxied"] = req("10.0.0.2", "10.1.0.9")
    f["garp_new"] = req("10.0.0.50", "10.0.0.50", OTHER_MAC)
    f["garp_peer"] = req("10.0.0.2", "10.0.0.2", OTHER_MAC)
    f["reply_a"] = reply("10.0.0.3", PEER_MAC)
    f["reply_b"] = reply("10.0.0.3", OTHER_MAC)
    f["dad"] = req("0.0.0.0", "10.0.0.1")
    f["short_hln"] = Ether(src=PEER_MAC, dst=BCAST) / ARP(op=1, hwlen=4, hwsrc="02:00:00:00", psrc="10.0.0.2", pdst="10.0.0.1")
    return f


def build(path):
    with open(path, "w") as out:
        for name, fr in frames().items():
            out.write("pkt %s %s\n" % (name, raw(fr).hex()))


def check(path):
    got, wanted = {}, []
    for line in open(path):
        kind, name, *rest = line.split()
        if kind == "want":
            wanted.append(name)
        else:
            got.setdefault(name, []).append(Ether(bytes.fromhex(rest[0])))
    bad = []

    def answered(name, psrc, pdst, hwdst):
        fs = got.get(name, [])
        if len(fs) != 1:
            bad.append("%s: %d answers" % (name, len(fs)))
            return
        e, a = fs[0], fs[0][ARP]
        if (a.op, a.hwsrc, a.psrc, a.pdst, a.hwdst) != (2, HOST_MAC, psrc, pdst, hwdst):
            bad.append("%s: %s" % (name, a.summary()))
        if e.dst != hwdst or e.src != HOST_MAC or e.type != 0x0806:
            bad.append("%s: link header %s" % (name, e.summary()))

    expect = {
        "request": ("10.0.0.1", "10.0.0.2", PEER_MAC),
        "localnet_on": ("127.0.0.1", "10.0.0.2", PEER_MAC),
        "other_if_0": ("10.1.0.1", "10.0.0.2", PEER_MAC),
        "proxied": ("10.1.0.9", "10.0.0.2", PEER_MAC),
        "dad": ("10.0.0.1", "0.0.0.0", PEER_MAC),
    }
    for name in wanted:
        if name in expect:
            answered(name, *expect[name])
        elif name.startswith("solicit"):
            for fr in got.get(name, []):
                a = fr[ARP]
                if (fr.dst, a.op, a.psrc, a.pdst, a.hwsrc) != (BCAST, 1, "10.0.0.1", "10.0.0.9", HOST_MAC):
                    bad.append("%s: %s" % (name, a.summary()))
            if len(got.get(name, [])) != 3:
                bad.append("%s: %d requests, want 3" % (name, len(got.get(name, []))))
        elif name in got:
            bad.append("%s: answered" % name)
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(sys.argv[2])
    else:
        sys.exit(check(sys.argv[2]))
