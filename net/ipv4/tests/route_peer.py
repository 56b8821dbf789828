# IPv4 routes as Debian's iproute2 asks for them in the guest, over two veth pairs (vr1 with
# 10.0.1.1/24 towards va, vr2 with 10.0.2.1/24 towards vb): `ip route get` with an input
# interface while forwarding and without, a redirect hint decoded from python3's own
# strict RTM_GETROUTE, a martian counted in stat/rt_cache, `ip rule` with the rules it
# adds and the ports a rule matches, and a weighted `ip nexthop` group under a route, as
# its members and their device go.
import json
import socket
import struct

from iproute2_run import ip
from peer_check import check, finish


def write(path, value):
    with open(path, "w") as f:
        f.write(value)


def martian_dst():
    lines = open("/proc/net/stat/rt_cache").read().splitlines()
    return sum(int(l.split()[6], 16) for l in lines[1:])


for a, b in (("vr1", "va"), ("vr2", "vb")):
    check("ip link add %s" % a, ip("link", "add", a, "type", "veth", "peer", "name", b)[0], 0)
    for dev in (a, b):
        check("ip link set %s up" % dev, ip("link", "set", dev, "up")[0], 0)
check("10.0.1.1/24 on vr1", ip("addr", "add", "10.0.1.1/24", "dev", "vr1")[0], 0)
check("10.0.2.1/24 on vr2", ip("addr", "add", "10.0.2.1/24", "dev", "vr2")[0], 0)

write("/proc/sys/net/ipv4/ip_forward", "1")
rc, out = ip("route", "get", "10.0.2.2", "from", "10.0.1.2", "iif", "vr1")
check("forwarded: route get", rc, 0)
check("forwarded out of vr2", "dev vr2" in out, True)
write("/proc/sys/net/ipv4/ip_forward", "0")
rc, out = ip("route", "get", "10.0.2.2", "from", "10.0.1.2", "iif", "vr1")
check("not forwarding: refused", rc != 0, True)
check("not forwarding: host unreachable", "No route to host" in out, True)
write("/proc/sys/net/ipv4/ip_forward", "1")

# python3's own strict request: back out of vr1 towards an on-link sender.
NLMSG_ERROR, RTM_NEWROUTE, RTM_GETROUTE = 2, 24, 26
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
s.setsockopt(270, 11, 1)  # extended acknowledgements
s.setsockopt(270, 12, 1)  # strict checking
s.bind((0, 0))


def attr(t, v):
    return struct.pack("=HH", 4 + len(v), t) + v + b"\0" * ((4 - len(v) % 4) % 4)


def route_get(dst, src, iif, dst_len=32):
    body = struct.pack("=BBBBBBBBI", socket.AF_INET, dst_len, 32, 0, 0, 0, 0, 0, 0)
    body += attr(1, socket.inet_aton(dst)) + attr(2, socket.inet_aton(src)) + attr(3, struct.pack("=I", iif))
    s.send(struct.pack("=IHHII", 16 + len(body), RTM_GETROUTE, 1 | 4, 7, 0) + body)
    # The answer, then the acknowledgement with the error (0 after an answer).
    rtm = None
    while True:
        data = s.recv(65536)
        at = 0
        while at + 16 <= len(data):
            length, typ = struct.unpack("=IH", data[at:at + 6])
            if typ == NLMSG_ERROR:
                return struct.unpack("=i", data[at + 16:at + 20])[0], rtm
            if typ == RTM_NEWROUTE:
                rtm = struct.unpack("=BBBBBBBBI", data[at + 16:at + 28])
            at += (length + 3) & ~3


vr1 = socket.if_nametoindex("vr1")
err, rtm = route_get("10.0.1.3", "10.0.1.2", vr1)
check("back out of vr1: answered", err, 0)
check("back out of vr1: the redirect hint", rtm[8] & 0x01000000, 0x01000000)
err, _ = route_get("10.0.1.3", "10.0.1.2", vr1, dst_len=24)
check("strict: a prefix is refused", err, -22)

before = martian_dst()
rc, out = ip("route", "get", "127.0.0.1", "from", "10.0.1.2", "iif", "vr1")
check("a loop-back destination from vr1 is refused", rc != 0, True)
check("EINVAL", "Invalid argument" in out, True)
check("in_martian_dst over the CPUs", martian_dst(), before + 1)

# Rules: the first added lands just above main's, and a transport rule keeps its port.
check("ip rule add from 10.0.1.0/24 table 100", ip("rule", "add", "from", "10.0.1.0/24", "table", "100")[0], 0)
rc, out = ip("rule")
check("ip rule", rc, 0)
check("the defaults", all(x in out for x in ("0:\tfrom all lookup local", "32766:\tfrom all lookup main",
                                              "32767:\tfrom all lookup default")), True)
check("the new rule at 32765", "32765:\tfrom 10.0.1.0/24 lookup 100" in out, True)
check("a transport rule", ip("rule", "add", "iif", "vr1", "ipproto", "6", "dport", "80", "table", "200")[0], 0)
check("table 200 prohibits 10.0.2.0/24", ip("route", "add", "prohibit", "10.0.2.0/24", "table", "200")[0], 0)
rc, out = ip("rule")
check("the port shown", "dport 80 lookup 200" in out, True)
rc, out = ip("route", "get", "10.0.2.2", "from", "10.0.3.2", "iif", "vr1", "ipproto", "6", "dport", "80")
check("dport 80 takes table 200", "Permission denied" in out, True)
rc, out = ip("route", "get", "10.0.2.2", "from", "10.0.3.2", "iif", "vr1", "ipproto", "6", "dport", "81")
check("dport 81 does not", (rc, "dev vr2" in out), (0, True))
rc, out = ip("-4", "route", "get", "10.0.2.2")
check("an output query", (rc, "dev vr2 src 10.0.2.1" in out), (0, True))

# Nexthop objects: two gateways on vr2 in a group of weights 2 and 4, under a route.
check("nexthop 1", ip("nexthop", "add", "id", "1", "via", "10.0.2.2", "dev", "vr2")[0], 0)
check("nexthop 2", ip("nexthop", "add", "id", "2", "via", "10.0.2.3", "dev", "vr2")[0], 0)
check("group 10", ip("nexthop", "add", "id", "10", "group", "1,2/2,4")[0], 0)
check("a route over group 10", ip("route", "add", "10.0.9.0/24", "nhid", "10")[0], 0)
rc, out = ip("-j", "nexthop")
check("ip -j nexthop", rc, 0)
objs = {o["id"]: o for o in json.loads(out)}
check("the members' gateways", (objs[1].get("gateway"), objs[2].get("gateway")), ("10.0.2.2", "10.0.2.3"))
check("the group's weights", [(m["id"], m["weight"]) for m in objs[10]["group"]], [(1, 2), (2, 4)])
rc, out = ip("route", "show", "10.0.9.0/24")
check("the route names its object", "nhid 10" in out, True)
rc, out = ip("route", "get", "10.0.9.1")
check("by the first member", (rc, "via 10.0.2.2 dev vr2" in out), (0, True))
check("ip nexthop del id 1", ip("nexthop", "del", "id", "1")[0], 0)
rc, out = ip("-j", "nexthop", "show", "id", "10")
check("one member left", [m["id"] for m in json.loads(out)[0]["group"]] if rc == 0 else rc, [2])
rc, out = ip("route", "get", "10.0.9.1")
check("by the second", (rc, "via 10.0.2.3 dev vr2" in out), (0, True))
check("ip link set vr2 down", ip("link", "set", "vr2", "down")[0], 0)
rc, out = ip("-j", "nexthop")
check("no nexthop left", json.loads(out) if rc == 0 and out.strip() else [], [])
rc, out = ip("route", "show", "10.0.9.0/24")
check("nor the route", out.strip(), "")

for a in ("vr1", "vr2"):
    check("ip link del %s" % a, ip("link", "del", a)[0], 0)
finish("route-peer")
