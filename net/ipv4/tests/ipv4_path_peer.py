# IPv4 packets over a path of three namespaces, driven from python3 on a TUN device in the
# guest: A and R forward, R to B is a link of MTU 1280, every neighbour is a permanent entry
# from `ip neigh`, and B's protocol-253 handler (the test image's) echoes each datagram.
# Checked: a small echo comes back with TTL 62 (15 once B's "ip_default_ttl" is 17); 1400 bytes reach B as 1276 + 144 (offset
# field 157) and come back the same way; with DF they count FragFails in R, with TTL 2
# InHdrErrors in R; a lone first fragment holds B's "FRAG" line until "ipfrag_time" passes;
# a spoofed source under strict rp_filter counts TcpExtIPReversePathFilter in R, where
# `nstat -az` agrees with python's own parse of "snmp" and "netstat" on every counter.
import fcntl
import os
import select
import struct
import sys
import time

from iproute2_run import IP, ip, run
from peer_check import check, finish

BUSYBOX = "/bin/busybox"
NSTAT = "/usr/bin/nstat"
MAC = {"va": "02:00:00:00:01:01", "ra": "02:00:00:00:01:02", "rb": "02:00:00:00:02:01", "vb": "02:00:00:00:02:02"}


def in_ns(ns, *args):
    return run(IP, "netns", "exec", ns, *args)


def sh(ns, cmd):
    return in_ns(ns, BUSYBOX, "sh", "-c", cmd)


def sysctl(ns, name, value):
    check(f"{ns}: {name} = {value}", sh(ns, f"echo {value} > /proc/sys/net/ipv4/{name}")[0], 0)


def counters(ns):
    """Python's own parse of "snmp" and "netstat": nstat's names to values."""
    out = {}
    for f in ("snmp", "netstat"):
        lines = sh(ns, f"cat /proc/net/{f}")[1].splitlines()
        for head, vals in zip(lines[0::2], lines[1::2]):
            names, values = head.split(), vals.split()
            group = names[0].rstrip(":")
            if (values[0], len(values)) != (names[0], len(names)):
                check(f"{ns} {f} {group}: a value per name", (values[0], len(values)), (names[0], len(names)))
            for n, v in zip(names[1:], values[1:]):
                out[group + n] = int(v)
    return out


def set_up():
    for ns in "ARB":
        check(f"ip netns add {ns}", ip("netns", "add", ns)[0], 0)
    for a, na, b, nb in (("va", "A", "ra", "R"), ("rb", "R", "vb", "B")):
        check(f"veth {a}-{b}", ip("link", "add", a, "type", "veth", "peer", "name", b)[0], 0)
        for dev, ns in ((a, na), (b, nb)):
            check(f"{dev} address", ip("link", "set", dev, "address", MAC[dev])[0], 0)
            check(f"{dev} into {ns}", ip("link", "set", dev, "netns", ns)[0], 0)
    for ns, dev, addr in (("A", "va", "10.0.1.1/24"), ("R", "ra", "10.0.1.2/24"), ("R", "rb", "10.0.2.1/24"),
                          ("B", "vb", "10.0.2.2/24")):
        check(f"{ns}: {addr} on {dev}", ip("-n", ns, "addr", "add", addr, "dev", dev)[0], 0)
        check(f"{ns}: {dev} up", ip("-n", ns, "link", "set", dev, "up")[0], 0)
    for ns in "ARB":
        ip("-n", ns, "link", "set", "lo", "up")
    for ns, dev in (("R", "rb"), ("B", "vb")):
        check(f"{ns}: {dev} mtu 1280", ip("-n", ns, "link", "set", dev, "mtu", "1280")[0], 0)
    check("A: default via R", ip("-n", "A", "route", "add", "default", "via", "10.0.1.2")[0], 0)
    check("R: the TUN side via A", ip("-n", "R", "route", "add", "10.0.9.0/24", "via", "10.0.1.1")[0], 0)
    check("B: default via R", ip("-n", "B", "route", "add", "default", "via", "10.0.2.1")[0], 0)
    for ns, addr, dev, peer in (("A", "10.0.1.2", "va", "ra"), ("R", "10.0.1.1", "ra", "va"),
                                ("R", "10.0.2.2", "rb", "vb"), ("B", "10.0.2.1", "vb", "rb")):
        rc, _ = ip("-n", ns, "neigh", "add", addr, "lladdr", MAC[peer], "dev", dev, "nud", "permanent")
        check(f"{ns}: permanent neighbour {addr}", rc, 0)
    sysctl("A", "ip_forward", 1)
    sysctl("R", "ip_forward", 1)


def csum(b):
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def datagram(n, ident, src="10.0.9.2", ttl=64, df=False, frag=0, mf=False, payload=None):
    body = payload if payload is not None else bytes((i * 7 + ident) & 0xFF for i in range(n - 20))
    flags = (0x4000 if df else 0) | (0x2000 if mf else 0) | frag
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, flags, ttl, 253, 0,
                    bytes(map(int, src.split("."))), bytes([10, 0, 2, 2]))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + body


def inside():
    os.makedirs("/dev/net", exist_ok=True)
    if not os.path.exists("/dev/net/tun"):
        os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, 0x400454CA, struct.pack("16sH22x", b"tun0", 0x0001 | 0x1000))
    check("A: 10.0.9.1/24 on tun0", ip("addr", "add", "10.0.9.1/24", "dev", "tun0")[0], 0)
    check("A: tun0 up", ip("link", "set", "tun0", "up")[0], 0)

    def receive(count, wait=10.0):
        got, end = [], time.time() + wait
        while len(got) < count and time.time() < end:
            r, _, _ = select.select([tun], [], [], 0.2)
            if r:
                pkt = os.read(tun, 65536)
                if len(pkt) >= 20 and pkt[0] >> 4 == 4 and pkt[9] == 253:
                    got.append(pkt)
        return got

    # 100 bytes: echoed by B, TTL 64 less R's and A's hop.
    out = datagram(100, 1)
    os.write(tun, out)
    got = receive(1)
    check("100 bytes echoed", len(got), 1)
    if got:
        check("echo TTL", got[0][8], 62)
        check("echo source is B", got[0][12:16], bytes([10, 0, 2, 2]))
        check("echo payload as sent", got[0][20:] == out[20:], True)

    # B's default TTL is what its echo leaves with.
    sysctl("B", "ip_default_ttl", 17)
    os.write(tun, datagram(100, 7))
    got = receive(1)
    check("echo after ip_default_ttl 17", [p[8] for p in got], [15])
    sysctl("B", "ip_default_ttl", 64)

    # 1400 bytes: R cuts them for the 1280 link; B reassembles, echoes, and cuts its echo
    # the same way, which R and A forward as they are.
    b_before = counters("B")
    out = datagram(1400, 2)
    os.write(tun, out)
    got = receive(2)
    check("1400 bytes come back in two pieces", len(got), 2)
    if len(got) == 2:
        lens = [struct.unpack("!H", p[2:4])[0] for p in got]
        offs = [struct.unpack("!H", p[6:8])[0] & 0x1FFF for p in got]
        check("piece lengths", lens, [1276, 144])
        check("piece offset fields", offs, [0, 157])
        check("pieces carry the echo", got[0][20:] + got[1][20:] == out[20:], True)
    b_after = counters("B")
    check("B reassembled one datagram", b_after["IpReasmOKs"] - b_before["IpReasmOKs"], 1)
    check("B cut its echo in two", b_after["IpFragCreates"] - b_before["IpFragCreates"], 2)

    # DF over the 1280 link: R refuses it.
    r_before = counters("R")
    os.write(tun, datagram(1400, 3, df=True))
    check("a DF datagram gets no echo", len(receive(1, 2.0)), 0)
    r_after = counters("R")
    check("R: FragFails", r_after["IpFragFails"] - r_before["IpFragFails"], 1)

    # TTL 2: A forwards it with TTL 1, R drops it.
    os.write(tun, datagram(100, 4, ttl=2))
    check("TTL 2 gets no echo", len(receive(1, 2.0)), 0)
    check("R: InHdrErrors", counters("R")["IpInHdrErrors"] - r_after["IpInHdrErrors"], 1)

    # A lone first fragment waits in B until its time passes.
    sysctl("B", "ipfrag_time", 1)
    os.write(tun, datagram(0, 5, mf=True, payload=bytes(200)))
    time.sleep(0.3)
    frag = sh("B", "cat /proc/net/sockstat")[1].splitlines()[-1]
    check("B: one queue", frag.startswith("FRAG: inuse 1 memory "), True)
    line = frag
    for _ in range(50):
        time.sleep(0.2)
        line = sh("B", "cat /proc/net/sockstat")[1].splitlines()[-1]
        if line == "FRAG: inuse 0 memory 0":
            break
    check("B: the queue is gone after ipfrag_time", line, "FRAG: inuse 0 memory 0")

    # A source on R's other side arriving from A: strict reverse-path filtering drops it.
    sysctl("R", "conf/all/rp_filter", 1)
    sysctl("R", "conf/ra/rp_filter", 1)
    os.write(tun, datagram(100, 6, src="10.0.2.77"))
    time.sleep(0.5)
    rc, out = in_ns("R", NSTAT, "-az")
    check("R: nstat -az", rc, 0)
    nstat = {}
    for l in out.splitlines():
        f = l.split()
        if len(f) >= 2 and f[1].isdigit():
            nstat[f[0]] = int(f[1])
    ours = counters("R")
    check("R: TcpExtIPReversePathFilter", nstat.get("TcpExtIPReversePathFilter"), 1)
    check("R: python's parse says the same", ours["TcpExtIPReversePathFilter"], 1)
    # Every counter nstat names agrees with the files (R is quiet now).
    differ = [k for k, v in nstat.items() if k in ours and ours[k] != v]
    check("nstat and the files agree", differ, [])
    check("nstat read the files' counters", len([k for k in ours if k in nstat]) > 150, True)
    finish("ipv4 path")


if len(sys.argv) > 1 and sys.argv[1] == "inside":
    inside()
else:
    set_up()
    sys.stdout.flush()
    # The rest runs inside A, where the TUN device is made.
    os.execv(IP, [IP, "netns", "exec", "A", sys.executable, "-B", os.path.abspath(__file__), "inside"])
