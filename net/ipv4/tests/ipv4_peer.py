# IPv4 addresses and routes driven by Debian's iproute2 in the guest over a veth pair:
# `ip addr` and `ip route` show what the kernel made, `ip monitor`, started first, sees a
# primary's deletion before its promoted secondary, lifetimes deprecate and expire, and
# python3 reads the FIB proc files, the settings files, SIOCGIFCONF over a Unix socket and the
# FIB look-up protocol (ten thousand destinations against its own longest-prefix search), and
# the link message's IPv4 settings against the conf files; with the peer end in namespace n1,
# routes over v0 follow its carrier ("linkdown", "dead linkdown"), and a rename carries the
# labels and the conf directory.
import array
import fcntl
import os
import random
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

# Ten thousand destinations through the FIB look-up protocol against Python's own
# longest-prefix search over the routes `ip` lists, with a few hundred more routes of four
# types added in one `ip -batch`.
RTN = {"unicast": 1, "blackhole": 6, "unreachable": 7, "prohibit": 8}
ERR = {"blackhole": -22, "unreachable": -113, "prohibit": -13}
rng = random.Random(166)
added = {}
while len(added) < 300:
    length = rng.randint(8, 32)
    base = rng.choice((0xAC100000, 0xC0A80000, 0x64400000))
    net = (base | rng.getrandbits(20)) & ((0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF)
    added[(net, length)] = rng.choice(("unicast", "unicast", "blackhole", "unreachable", "prohibit"))
batch = []
for (net, length), kind in added.items():
    dst = "%s/%d" % (socket.inet_ntoa(struct.pack("!I", net)), length)
    batch.append(("route add %s dev v0" % dst) if kind == "unicast" else ("route add %s %s" % (kind, dst)))
b = subprocess.run([IP, "-batch", "-"], input="\n".join(batch) + "\n", capture_output=True, text=True)
check("ip -batch adds the routes", b.returncode, 0)
# Main and local share one trie while the rules are the defaults, so a look-up in main
# finds local and broadcast routes too.
RTN.update({"local": 2, "broadcast": 3})
main = []
for line in (ip("-4", "route", "show", "table", "main")[1] + ip("-4", "route", "show", "table", "local")[1]).splitlines():
    f = line.split()
    kind = f[0] if f[0] in RTN else "unicast"
    dst = f[1] if f[0] in RTN else f[0]
    if dst == "default":
        dst = "0.0.0.0/0"
    addr, _, length = dst.partition("/")
    length = int(length) if length else 32
    main.append((struct.unpack("!I", socket.inet_aton(addr))[0], length, kind))
check("every added route listed", len(main) >= len(added), True)


by_length = {}
for net, length, kind in main:
    by_length.setdefault(length, {})[net] = kind
lengths = sorted(by_length, reverse=True)


def longest(dst):
    for length in lengths:
        kind = by_length[length].get(dst & ((0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF))
        if kind:
            return length, kind
    return None


def fib_lookup(dst):
    req = struct.pack("=IHHII", 16 + 20, 0, 1, 1, 0) + struct.pack("!I", dst) + struct.pack("=IBBBBBBBBi", 0, 0, 0, 254, 0, 0, 0, 0, 0, 0)
    fl.send(req)
    frn = fl.recv(4096)[16:36]
    return struct.unpack("=i", frn[16:20])[0], frn[12], frn[14]


wrong = []
for i in range(10000):
    if i % 10 < 7:
        net, length, _ = main[rng.randrange(len(main))]
        dst = net | (rng.getrandbits(32) & ((1 << (32 - length)) - 1))
    else:
        dst = rng.getrandbits(32)
    best = longest(dst)
    err, plen, typ = fib_lookup(dst)
    if best is None:
        ok = err != 0
    elif best[1] not in ERR:
        ok = (err, plen, typ) == (0, best[0], RTN[best[1]])
    else:
        ok = err == ERR[best[1]]
    if not ok and len(wrong) < 5:
        wrong.append((socket.inet_ntoa(struct.pack("!I", dst)), best, (err, plen, typ)))
check("10,000 look-ups agree with the longest-prefix search", wrong, [])
b = subprocess.run([IP, "-batch", "-"], input="\n".join(l.replace("route add", "route del") for l in batch) + "\n",
                   capture_output=True, text=True)
check("ip -batch deletes them", b.returncode, 0)

# The link message's IPv4 part holds every setting the device's conf files show.
CONF = ("forwarding mc_forwarding proxy_arp accept_redirects secure_redirects send_redirects shared_media "
        "rp_filter accept_source_route bootp_relay log_martians tag arp_filter medium_id disable_xfrm "
        "disable_policy force_igmp_version arp_announce arp_ignore promote_secondaries arp_accept arp_notify "
        "accept_local src_valid_mark proxy_arp_pvlan route_localnet igmpv2_unsolicited_report_interval "
        "igmpv3_unsolicited_report_interval ignore_routes_with_linkdown drop_unicast_in_l2_multicast "
        "drop_gratuitous_arp bc_forwarding").split()


def attrs(data):
    out = {}
    while len(data) >= 4:
        alen, atype = struct.unpack("=HH", data[:4])
        if alen < 4:
            break
        out[atype & 0x3FFF] = data[4:alen]
        data = data[(alen + 3) & ~3:]
    return out


def inet_conf(name):
    rt = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    rt.bind((0, 0))
    ifi = struct.pack("=BxHiII", 0, 0, socket.if_nametoindex(name), 0, 0)
    rt.send(struct.pack("=IHHII", 16 + len(ifi), 18, 1, 1, 0) + ifi)  # RTM_GETLINK, request
    msg = rt.recv(65536)
    rt.close()
    length = struct.unpack("=I", msg[:4])[0]
    conf = attrs(attrs(attrs(msg[32:length])[26])[socket.AF_INET])[1]  # IFLA_AF_SPEC, AF_INET, IFLA_INET_CONF
    return struct.unpack("=%dI" % (len(conf) // 4), conf)


write("/proc/sys/net/ipv4/conf/v0/arp_announce", "2")
values = inet_conf("v0")
check("thirty-two settings", len(values), 32)
differ = [(n, values[i], read("/proc/sys/net/ipv4/conf/v0/" + n).strip()) for i, n in enumerate(CONF)
          if os.path.exists("/proc/sys/net/ipv4/conf/v0/" + n) and str(values[i]) != read("/proc/sys/net/ipv4/conf/v0/" + n).strip()]
check("IFLA_INET_CONF equals the conf files", differ, [])

# With v1 in namespace n1, its state is v0's carrier: routes over v0 are "linkdown" while v1
# is down, and "dead linkdown" once v0 ignores such routes.
check("ip netns add n1", ip("netns", "add", "n1")[0], 0)
check("ip link set v1 netns n1", ip("link", "set", "v1", "netns", "n1")[0], 0)
check("ip -n n1 link set v1 up", ip("-n", "n1", "link", "set", "v1", "up")[0], 0)
deadline = time.time() + 30
while time.time() < deadline and "linkdown" in ip("route", "show", "dev", "v0")[1]:
    time.sleep(0.5)
rc, out = ip("route", "show", "dev", "v0")
check("carrier back: no linkdown", "linkdown" in out, False)
check("ip -n n1 link set v1 down", ip("-n", "n1", "link", "set", "v1", "down")[0], 0)
deadline = time.time() + 30
while time.time() < deadline and "linkdown" not in ip("route", "show", "dev", "v0")[1]:
    time.sleep(0.5)
rc, out = ip("route", "show", "dev", "v0")
print(out, flush=True)
check("v1 down: v0's route linkdown", "10.0.0.0/24 proto kernel scope link src 10.0.0.2 linkdown" in out, True)
write("/proc/sys/net/ipv4/conf/v0/ignore_routes_with_linkdown", "1")
rc, out = ip("route", "show", "dev", "v0")
check("ignored: dead linkdown", "10.0.0.0/24 proto kernel scope link src 10.0.0.2 dead linkdown" in out, True)

# Renaming a down v0 to wan: labels v0 and v0:1 follow, conf/v0 moves to conf/wan with its
# values.
check("a labelled address", ip("addr", "add", "10.0.1.1/24", "dev", "v0", "label", "v0:1")[0], 0)
check("ip link set v0 down", ip("link", "set", "v0", "down")[0], 0)
check("ip link set v0 name wan", ip("link", "set", "v0", "name", "wan")[0], 0)
rc, out = ip("-4", "-o", "addr", "show", "dev", "wan")
print(out, flush=True)
labels = re.findall(r"inet (\S+) .*? (\S+)\\", out)
check("the labels follow the name", sorted(labels), [("10.0.0.2/24", "wan"), ("10.0.1.1/24", "wan:1")])
check("conf/v0 is gone", os.path.exists("/proc/sys/net/ipv4/conf/v0"), False)
check("conf/wan keeps promote_secondaries", read("/proc/sys/net/ipv4/conf/wan/promote_secondaries").strip(), "1")
check("conf/wan keeps ignore_routes_with_linkdown", read("/proc/sys/net/ipv4/conf/wan/ignore_routes_with_linkdown").strip(), "1")
check("conf/wan keeps arp_announce", read("/proc/sys/net/ipv4/conf/wan/arp_announce").strip(), "2")

check("ip link del wan", ip("link", "del", "wan")[0], 0)
check("ip netns del n1", ip("netns", "del", "n1")[0], 0)
finish("ipv4-peer")
