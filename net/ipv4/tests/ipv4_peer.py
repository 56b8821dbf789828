# IPv4 addresses and routes driven by Debian's iproute2 in the guest over a veth pair:
# `ip addr` and `ip route` show what the kernel made, `ip monitor`, started first, sees a
# primary's deletion before its promoted secondary, lifetimes deprecate and expire, and
# python3 reads the FIB proc files, the settings files, SIOCGIFCONF over a Unix socket and the
# FIB look-up protocol.
import array
import fcntl
import re
import socket
import struct
import subprocess
import time

from iproute2_run import IP, ip, run
from peer_check import check, finish


def write(path, value):
    with open(path, "w") as f:
        f.write(value)


def read(path):
    with open(path) as f:
        return f.read()


rc, _ = ip("link", "add", "v0", "type", "veth", "peer", "name", "v1")
check("ip link add v0 type veth peer name v1", rc, 0)
for dev in ("v0", "v1"):
    check("ip link set %s up" % dev, ip("link", "set", dev, "up")[0], 0)
check("10.0.0.1/24 on v0", ip("addr", "add", "10.0.0.1/24", "dev", "v0")[0], 0)
check("10.0.0.2/24 on v0", ip("addr", "add", "10.0.0.2/24", "dev", "v0")[0], 0)

rc, out = ip("route")
check("ip route", rc, 0)
check("the prefix route", "10.0.0.0/24 dev v0 proto kernel scope link src 10.0.0.1" in out, True)
rc, out = ip("-4", "addr", "show", "dev", "v0")
check("10.0.0.2 is secondary", bool(re.search(r"inet 10\.0\.0\.2/24 .*secondary", out)), True)

# The trie and the main table's legacy list hold what `ip route` lists.
trie = read("/proc/net/fib_trie")
check("fib_trie shows the prefix", "/24 link UNICAST" in trie, True)
check("fib_trie shows the local address", "/32 host LOCAL" in trie, True)
route = read("/proc/net/route").splitlines()
check("route's header", route[0].startswith("Iface\tDestination\tGateway"), True)
check("route's v0 line", any(l.startswith("v0\t0000000A\t00000000\t0001") for l in route), True)

# Settings files and the link message's IPv4 part agree.
check("promote_secondaries starts 0", read("/proc/sys/net/ipv4/conf/v0/promote_secondaries").strip(), "0")
write("/proc/sys/net/ipv4/conf/v0/promote_secondaries", "1")

mon = subprocess.Popen([IP, "monitor", "address", "route"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
time.sleep(1)
check("delete 10.0.0.1", ip("addr", "del", "10.0.0.1/24", "dev", "v0")[0], 0)
time.sleep(1)
mon.terminate()
seen = mon.communicate()[0]
print(seen, flush=True)
gone = seen.find("Deleted")
back = seen.find("inet 10.0.0.2/24")
check("the deletion is seen", gone >= 0, True)
check("the promotion comes after it", back > gone, True)
rc, out = ip("route")
check("the prefix route's source is the promoted address", "10.0.0.0/24 dev v0 proto kernel scope link src 10.0.0.2" in out, True)

check("a short-lived address", ip("addr", "add", "10.5.0.1/24", "dev", "v0", "valid_lft", "5", "preferred_lft", "0")[0], 0)
rc, out = ip("-4", "addr", "show", "dev", "v0")
check("deprecated at once", bool(re.search(r"inet 10\.5\.0\.1/24 .*deprecated", out)), True)
deadline = time.time() + 30
while time.time() < deadline and "10.5.0.1" in ip("-4", "addr", "show", "dev", "v0")[1]:
    time.sleep(1)
check("gone when its lifetime ran out", "10.5.0.1" in ip("-4", "addr", "show", "dev", "v0")[1], False)

# SIOCGIFCONF over a Unix socket: the addresses in `ip -4 addr`'s order.
SIOCGIFCONF = 0x8912
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
buf = bytearray(40 * 32)
a = array.array("B", buf)
addr, _ = a.buffer_info()
res = fcntl.ioctl(s.fileno(), SIOCGIFCONF, struct.pack("iL", len(buf), addr))
n = struct.unpack("iL", res)[0]
names = []
for i in range(0, n, 40):
    ent = a[i:i + 40].tobytes()
    names.append((ent[:16].rstrip(b"\0").decode(), socket.inet_ntoa(ent[20:24])))
    check("bytes 32 to 39 of an entry are zero", ent[32:40], bytes(8))
print(names, flush=True)
rc, out = ip("-4", "-o", "addr", "show")
listed = re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/\d+ .*? (\S+)\\", out)
check("in ip -4 addr's order", names, [(label, a) for a, label in listed])
check("v0's address listed", ("v0", "10.0.0.2") in names, True)

# The FIB look-up protocol answers from the main table.
fl = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 10)
fl.bind((0, 0))
req = struct.pack("=IHHII", 16 + 20, 0, 1, 1, 0) + socket.inet_aton("10.0.0.9") + struct.pack("=IBBBBBBBBi", 0, 0, 0, 254, 0, 0, 0, 0, 0, 0)
fl.send(req)
ans = fl.recv(4096)
frn = ans[16:36]
plen, typ, err = frn[12], frn[14], struct.unpack("=i", frn[16:20])[0]
check("look-up answer", (err, plen, typ), (0, 24, 1))

check("ip link del v0", ip("link", "del", "v0")[0], 0)
finish("ipv4-peer")
