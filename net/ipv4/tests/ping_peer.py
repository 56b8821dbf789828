# ICMP over loopback from Debian's python3 in the guest, on four CPUs: a raw ICMP socket
# (as root) sees the kernel's echo reply to its request; a ping socket is refused under
# the default "ping_group_range" and, once the range admits everyone, gets its replies
# with its own identifier, on each of four sockets; /proc/net/raw and /proc/net/icmp list
# them.
import errno
import os
import socket
import struct
from iproute2_run import ip
from peer_check import check, finish

ip("link", "set", "lo", "up")


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    s += s >> 16
    return ~s & 0xffff


def echo(ident, seq, data):
    h = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return h[:2] + struct.pack("!H", csum(h)) + h[4:]


raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
raw.settimeout(10)
raw.sendto(echo(0x4242, 1, b"x" * 56), ("127.0.0.1", 0))
types = []
for _ in range(2):
    pkt = raw.recv(2048)
    types.append(pkt[20])
check("the raw socket sees its request and the kernel's reply", sorted(types), [0, 8])
with open("/proc/net/raw") as f:
    rows = f.read().splitlines()
check("/proc/net/raw lists it as protocol 1", any(": 00000000:0001 " in r for r in rows[1:]), True)

with open("/proc/sys/net/ipv4/ping_group_range") as f:
    check("the default group range", f.read().split(), ["1", "0"])
try:
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
    refused = 0
except OSError as e:
    refused = e.errno
check("the default range refuses even root", refused, errno.EACCES)
with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
    f.write("0 2147483647")

socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP) for _ in range(4)]
for n, s in enumerate(socks):
    s.settimeout(10)
    s.sendto(echo(0x9999, n + 1, b"p" * 56), ("127.0.0.1", 0))
idents = []
for n, s in enumerate(socks):
    reply, addr = s.recvfrom(2048)
    t, c, _, ident, seq = struct.unpack("!BBHHH", reply[:8])
    check("reply %d: an echo reply with its sequence" % n, (t, c, seq, addr[0]), (0, 0, n + 1, "127.0.0.1"))
    idents.append(ident)
check("each socket has its own identifier, never 0", len(set(idents)) == 4 and 0 not in idents, True)
with open("/proc/net/icmp") as f:
    lines = f.read().splitlines()
check("/proc/net/icmp lists the four", len(lines) - 1, 4)
check("its lines are 127 characters", all(len(l) == 127 for l in lines), True)
for s in socks:
    s.close()
with open("/proc/sys/net/ipv4/ping_group_range", "w") as f:
    f.write("1 0")

finish("ping peer")
