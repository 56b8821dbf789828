# Inet sockets from Debian's python3 in the guest, over the test image's connection
# protocol 254 and loopback: bind conflicts and the reuse options, automatic and
# connect-time ports over a two-port range, IP_TOS on a stream socket and SIOCGIFADDR.
import errno
import fcntl
import socket
import struct
from iproute2_run import ip
from peer_check import check, finish

PROTO = 254
ip("link", "set", "lo", "up")


def sock():
    return socket.socket(socket.AF_INET, socket.SOCK_STREAM, PROTO)


def err_of(fn):
    try:
        fn()
    except OSError as e:
        return e.errno
    return 0


a, b = sock(), sock()
a.bind(("127.0.0.1", 5000))
check("a second bind of 127.0.0.1:5000 is EADDRINUSE", err_of(lambda: b.bind(("127.0.0.1", 5000))), errno.EADDRINUSE)
a.close()
b.close()

a, b, c = sock(), sock(), sock()
for s in (a, b, c):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
a.bind(("127.0.0.1", 5000))
check("SO_REUSEADDR shares the port", err_of(lambda: b.bind(("127.0.0.1", 5000))), 0)
a.listen(8)
check("until one listens", err_of(lambda: b.listen(8)), errno.EADDRINUSE)
check("then a third bind is refused", err_of(lambda: c.bind(("127.0.0.1", 5000))), errno.EADDRINUSE)
for s in (a, b, c):
    s.close()

a, b = sock(), sock()
for s in (a, b):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", 5001))
    s.listen(8)
check("two SO_REUSEPORT listeners share 127.0.0.1:5001", True, True)
a.close()
b.close()

with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40001")
bound = [sock() for _ in range(3)]
names = []
for s in bound[:2]:
    s.bind(("0.0.0.0", 0))
    names.append(s.getsockname())
check("binds to port 0 get 40001 then 40000", names, [("0.0.0.0", 40001), ("0.0.0.0", 40000)])
check("then EADDRINUSE", err_of(lambda: bound[2].bind(("0.0.0.0", 0))), errno.EADDRINUSE)
for s in bound:
    s.close()

l7000, l7001 = sock(), sock()
l7000.bind(("127.0.0.1", 7000))
l7000.listen(8)
l7001.bind(("127.0.0.1", 7001))
l7001.listen(8)
conns = [sock() for _ in range(3)]
ports = []
for s in conns[:2]:
    s.connect(("127.0.0.1", 7000))
    ports.append(s.getsockname()[1])
check("connects to 7000 get 40000 then 40001", ports, [40000, 40001])
check("then EADDRNOTAVAIL", err_of(lambda: conns[2].connect(("127.0.0.1", 7000))), errno.EADDRNOTAVAIL)
other = sock()
other.connect(("127.0.0.1", 7001))
check("a connect to 7001 gets 40000 again", other.getsockname()[1], 40000)

t = sock()
t.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 0xFF)
check("IP_TOS 0xff reads 0xfc on a stream socket", t.getsockopt(socket.IPPROTO_IP, socket.IP_TOS), 0xFC)
req = struct.pack("16s24s", b"lo", b"")
out = fcntl.ioctl(t, 0x8915, req)
check("SIOCGIFADDR gives lo's 127.0.0.1", (len(out), socket.inet_ntoa(out[20:24])), (40, "127.0.0.1"))
finish("inet sockets")
