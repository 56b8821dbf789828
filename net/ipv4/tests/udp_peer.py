# UDP from Debian's python3 in the guest over a TUN device (tun0, 10.9.0.1/24 with its
# broadcast): python writes struct-built datagrams from 10.9.0.2 and reads what the sockets
# send there, checking the kernel's sums with its own. Peeking, corking, the checksum and
# length checks with nstat's counters, the receive buffer's floor and its drops with
# SO_RXQ_OVFL, /proc/net/udp's lines, segmentation requests on the 1500-byte MTU.
import errno
import fcntl
import os
import select
import socket
import struct
import subprocess
from iproute2_run import ip
from peer_check import check, finish

SOL_UDP = 17
UDP_CORK = 1
UDP_SEGMENT = 103
SO_RXQ_OVFL = 40
SO_NO_CHECK = 11
NSTAT = "/usr/bin/nstat"

ip("link", "set", "lo", "up")
os.makedirs("/dev/net", exist_ok=True)
if not os.path.exists("/dev/net/tun"):
    os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
tun = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tun, 0x400454CA, struct.pack("16sH22x", b"tun0", 0x0001 | 0x1000))
check("10.9.0.1/24 brd + on tun0", ip("addr", "add", "10.9.0.1/24", "brd", "+", "dev", "tun0")[0], 0)
check("tun0 up", ip("link", "set", "tun0", "up")[0], 0)

ME, PEER = "10.9.0.1", "10.9.0.2"


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def addr(a):
    return socket.inet_aton(a)


def udp_sum(src, dst, seg):
    return csum(struct.pack("!4s4sBBH", addr(src), addr(dst), 0, 17, len(seg)) + seg)


def datagram(sport, dport, payload, dst=ME, src=PEER, ulen=None, check_mode="ok"):
    length = 8 + len(payload)
    seg = struct.pack("!HHHH", sport, dport, ulen if ulen is not None else length, 0) + payload
    s = udp_sum(src, dst, seg)
    s = 0xFFFF if s == 0 else s
    if check_mode == "zero":
        s = 0
    elif check_mode == "bad":
        s = (s + 1) & 0xFFFF or 1
    seg = seg[:6] + struct.pack("!H", s) + seg[8:]
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(seg), 1, 0, 64, 17, 0, addr(src), addr(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + seg


def tun_read(timeout=2.0):
    """The next UDP datagram the kernel sent out of tun0: (sport, dport, length, check, ok, payload)."""
    while True:
        r, _, _ = select.select([tun], [], [], timeout)
        if not r:
            return None
        pkt = os.read(tun, 65536)
        if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 17:
            continue
        ihl = (pkt[0] & 15) * 4
        seg = pkt[ihl:]
        sport, dport, length, field = struct.unpack("!HHHH", seg[:8])
        zeroed = seg[:6] + b"\0\0" + seg[8:length]
        want = udp_sum(socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20]), zeroed)
        want = 0xFFFF if want == 0 else want
        return sport, dport, length, field, field == 0 or field == want, seg[8:length]


def nstat():
    p = subprocess.run([NSTAT, "-az"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = {}
    for line in p.stdout.splitlines():
        w = line.split()
        if len(w) >= 2 and w[1].isdigit():
            out[w[0]] = int(w[1])
    return out


def bound(port, reuse=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.setblocking(False)
    return s


def recv_or_none(s, n=70000, flags=0):
    r, _, _ = select.select([s], [], [], 1.0)
    if not r:
        return None
    try:
        return s.recv(n, flags)
    except BlockingIOError:
        return None


# Peeking.
r = bound(7000)
os.write(tun, datagram(5000, 7000, b"first"))
os.write(tun, datagram(5000, 7000, b"second"))
check("MSG_PEEK returns what the next read does", recv_or_none(r, 100, socket.MSG_PEEK), b"first")
check("and the read returns it", recv_or_none(r, 100), b"first")
check("then the next one", recv_or_none(r, 100), b"second")

# Lengths and sums, with nstat's counters.
before = nstat()
rows = [
    ("a good datagram", datagram(5000, 7000, b"x" * 10), b"x" * 10),
    ("checksum 0 passes", datagram(5000, 7000, b"y" * 10, check_mode="zero"), b"y" * 10),
    ("a bad sum is dropped", datagram(5000, 7000, b"z" * 10, check_mode="bad"), None),
    ("a length above the packet is dropped", datagram(5000, 7000, b"w" * 10, ulen=40), None),
    ("a length below 8 is dropped", datagram(5000, 7000, b"v" * 10, ulen=7), None),
]
for name, pkt, want in rows:
    os.write(tun, pkt)
    check(name, recv_or_none(r), want)
os.write(tun, datagram(5000, 7999, b"nobody"))
after = nstat()
d = {k: after.get(k, 0) - before.get(k, 0) for k in ("UdpInDatagrams", "UdpInErrors", "UdpInCsumErrors", "UdpNoPorts")}
check("nstat: 2 in, 3 errors, 1 checksum error, 1 closed port", d,
      {"UdpInDatagrams": 2, "UdpInErrors": 3, "UdpInCsumErrors": 1, "UdpNoPorts": 1})

# Broadcasts reach both sockets on the port.
a = bound(7100, reuse=True)
b = bound(7100, reuse=True)
os.write(tun, datagram(5000, 7100, b"all", dst="10.9.0.255"))
check("a broadcast reaches the first socket", recv_or_none(a), b"all")
check("and the second", recv_or_none(b), b"all")
before = nstat()
os.write(tun, datagram(5000, 7101, b"none", dst="10.9.0.255"))
recv_or_none(a)
check("a broadcast nobody takes counts IgnoredMulti", nstat().get("UdpIgnoredMulti", 0) - before.get("UdpIgnoredMulti", 0), 1)
a.close()
b.close()

# What the kernel sends: corking, MSG_MORE, the checksum forms.
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((ME, 5000))
s.setsockopt(SOL_UDP, UDP_CORK, 1)
s.sendto(b"a" * 100, (PEER, 9))
s.sendto(b"b" * 100, (PEER, 9))
s.sendto(b"c" * 100, (PEER, 9))
s.setsockopt(SOL_UDP, UDP_CORK, 0)
got = tun_read()
check("three corked sends leave as one datagram of 308", got and (got[2], got[4], got[5] == b"a" * 100 + b"b" * 100 + b"c" * 100), (308, True, True))
s.sendto(b"d" * 10, socket.MSG_MORE, (PEER, 9))
s.sendto(b"e" * 10, (PEER, 9))
got = tun_read()
check("MSG_MORE makes one datagram", got and (got[2], got[5]), (28, b"d" * 10 + b"e" * 10))
# 10.9.0.1 -> 10.9.0.2, 5000 -> 9, length 10: these two bytes make the sum 0.
base = udp_sum(ME, PEER, struct.pack("!HHHH", 5000, 9, 10, 0) + b"\0\0")
s.sendto(struct.pack("!H", base), (PEER, 9))
got = tun_read()
check("a computed 0 goes out as 0xFFFF", got and (got[3], got[4]), (0xFFFF, True))
s.setsockopt(socket.SOL_SOCKET, SO_NO_CHECK, 1)
s.sendto(b"f" * 20, (PEER, 9))
got = tun_read()
check("SO_NO_CHECK sends 0", got and got[3], 0)
s.setsockopt(socket.SOL_SOCKET, SO_NO_CHECK, 0)


def err_of(fn):
    try:
        fn()
    except OSError as e:
        return e.errno
    return 0


s.setsockopt(SOL_UDP, UDP_SEGMENT, 1473)
check("UDP_SEGMENT 1473 on the 1500-byte MTU is EINVAL", err_of(lambda: s.sendto(b"g" * 3000, (PEER, 9))), errno.EINVAL)
s.setsockopt(SOL_UDP, UDP_SEGMENT, 1472)
check("1472 is EIO: tun0 offers no checksum offload", err_of(lambda: s.sendto(b"g" * 3000, (PEER, 9))), errno.EIO)
s.close()

# The receive buffer's floor: of two 3000-byte datagrams only the first is queued.
r.close()
r = bound(7200)
r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
check("SO_RCVBUF 1 reads 2304", r.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), 2304)
r.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
before = nstat()
os.write(tun, datagram(5000, 7200, b"x" * 3000))
os.write(tun, datagram(5000, 7200, b"y" * 3000))
select.select([r], [], [], 1.0)
with open("/proc/net/udp") as f:
    row = [l for l in f.read().splitlines()[1:] if l.split()[1].endswith(":1C20")]
check("the receiver's drops column is 1", row[0].split()[-1] if row else None, "1")
check("nstat counts one UdpRcvbufErrors", nstat().get("UdpRcvbufErrors", 0) - before.get("UdpRcvbufErrors", 0), 1)
data, anc, flags, _ = r.recvmsg(4000, socket.CMSG_SPACE(4))
check("only the first was queued", (len(data), data == b"x" * 3000), (3000, True))
os.write(tun, datagram(5000, 7200, b"z" * 10))
select.select([r], [], [], 1.0)
data, anc, flags, _ = r.recvmsg(4000, socket.CMSG_SPACE(4))
check("then the next that fits", data, b"z" * 10)
ovfl = [struct.unpack("I", c[:4])[0] for (lvl, t, c) in anc if lvl == socket.SOL_SOCKET and t == SO_RXQ_OVFL]
check("SO_RXQ_OVFL reports the drop on it", ovfl, [1])
r.close()

# /proc/net/udp: the header, 127 characters a line, addresses as the raw words.
srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
srv.bind(("127.0.0.1", 8080))
cli = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
cli.bind((ME, 0))
cli.connect((PEER, 9))
with open("/proc/net/udp") as f:
    lines = f.read().split("\n")
check("the header", lines[0].rstrip(),
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops")
check("every line is 127 characters", sorted(set(len(l) for l in lines if l)), [127])
mine = [l.split() for l in lines[1:] if l.split()[1:2] == ["0100007F:1F90"]]
check("127.0.0.1:8080 is 0100007F:1F90, state 07", [w[3] for w in mine], ["07"])
if mine:
    check("uid 0", mine[0][7], "0")
    check("the inode of socket:[N]", os.readlink("/proc/self/fd/%d" % srv.fileno()), "socket:[%s]" % mine[0][9])
cport = cli.getsockname()[1]
conn = [l.split() for l in lines[1:] if l.split()[1:2] == ["0100090A:%04X" % cport]]
check("the connected socket is state 01 with its peer", [w[2:4] for w in conn], [["0200090A:0009", "01"]])
with open("/proc/net/udplite") as f:
    check("udplite has the same header", f.readline().rstrip(), lines[0].rstrip())
srv.close()
cli.close()
finish("udp")
