# Links driven by Debian's iproute2 in the guest: `ip link` lists, creates, changes and
# deletes links, a listener of the link group joined first sees the same changes, `ip -s
# link` and `ip stats` read the counters, `bridge fdb` adds and removes a static entry, and
# python3 sends the strict requests `ip` does not, with their extended-acknowledgement
# texts, pyroute2 decoding a reply.
import re
import socket
import struct
import subprocess
import time

from iproute2_run import BRIDGE, IP, ip, run
from nl_wire import attr, attrs, messages
from peer_check import check, finish

NETLINK_ROUTE, SOL_NETLINK = 0, 270
NETLINK_CAP_ACK, NETLINK_EXT_ACK, NETLINK_GET_STRICT_CHK = 10, 11, 12
NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP = 1, 4, 0x300
NLMSG_ERROR, NLMSG_DONE, NLMSGERR_ATTR_MSG = 2, 3, 1
RTM_NEWLINK, RTM_GETLINK, RTM_SETLINK, RTM_GETSTATS = 16, 18, 19, 94
RTNLGRP_LINK = 1
IFLA_ADDRESS, IFLA_IFNAME, IFLA_MTU = 1, 3, 4


rc, out = ip("link", "show")
check("ip link show", rc, 0)
check("lo is index 1", bool(re.search(r"^1: lo: <LOOPBACK[^>]*> mtu 65536 ", out, re.M)), True)
check("lo's queue", "qlen 1000" in out, True)
check("lo's address", "link/loopback 00:00:00:00:00:00" in out, True)
check("dummy0 made at start-up", bool(re.search(r"^\d+: dummy0: ", out, re.M)), True)
before = [l.split(":")[1].strip() for l in out.splitlines() if re.match(r"^\d+: ", l)]

# A listener of the link group, joined before the changes.
mon_sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE)
mon_sock.bind((0, 1 << (RTNLGRP_LINK - 1)))

rc, _ = ip("link", "add", "type", "dummy")
check("ip link add type dummy", rc, 0)
rc, out = ip("-d", "link", "show", "dummy1")
check("dummy1 exists", rc, 0)
m = re.search(r"link/ether ([0-9a-f:]{17})", out)
check("an Ethernet address", bool(m), True)
if m:
    first = int(m.group(1)[:2], 16)
    check("locally administered unicast", (first & 3), 2)
check("no MTU limits", "minmtu 0 maxmtu 0" in out, True)
check("the kind", bool(re.search(r"^\s+dummy ", out, re.M)), True)
check("queues and GSO limits", "numtxqueues 1 numrxqueues 1 gso_max_size 65536 gso_max_segs 65535" in out, True)

rc, _ = ip("link", "set", "dummy1", "up", "mtu", "9000", "txqueuelen", "500", "alias", "uplink", "name", "d1")
check("ip link set ... name d1", rc, 0)
rc, out = ip("-d", "link", "show", "d1")
check("d1 exists", rc, 0)
check("d1 is up", bool(re.search(r"<[^>]*\bUP\b[^>]*>", out)), True)
check("mtu 9000", " mtu 9000 " in out, True)
check("qlen 500", "qlen 500" in out, True)
check("alias", "alias uplink" in out, True)

rc, out = ip("-s", "link", "show", "d1")
check("ip -s link show d1", rc, 0)
rc, out = ip("stats", "show", "dev", "d1", "group", "link")
check("ip stats show dev d1 group link", rc, 0)
check("the stats group reports d1", "d1" in out, True)

rc, _ = run(BRIDGE, "fdb", "add", "02:00:00:00:00:01", "dev", "d1", "self", "permanent")
check("bridge fdb add", rc, 0)
rc, out = ip("-d", "link", "show", "d1")
check("the entry makes d1 promiscuous", "promiscuity 1" in out, True)
rc, out = run("/bin/busybox", "dmesg")
check("the log tells", "device d1 entered promiscuous mode" in out, True)
rc, out = run(BRIDGE, "fdb", "show", "dev", "d1")
check("bridge fdb show lists the entry", bool(re.search(r"02:00:00:00:00:01 .*self permanent", out)), True)
rc, _ = run(BRIDGE, "fdb", "del", "02:00:00:00:00:01", "dev", "d1", "self", "permanent")
check("bridge fdb del", rc, 0)
rc, out = ip("-d", "link", "show", "d1")
check("promiscuity back to 0", "promiscuity 0" in out, True)
rc, out = run("/bin/busybox", "dmesg")
check("the log tells again", "device d1 left promiscuous mode" in out, True)
rc, out = run(BRIDGE, "fdb", "show", "dev", "d1")
check("the entry is gone", "02:00:00:00:00:01" in out, False)

# Bad input: refused with the right error, and nothing is left behind.
rc, out = ip("link", "add", "d9", "address", "01:00:5e:00:00:01", "type", "dummy")
check("a multicast address", (rc != 0, "Cannot assign requested address" in out), (True, True))
rc, out = ip("link", "set", "d1", "address", "00:00:00:00:00:00")
check("a zero address", (rc != 0, "Cannot assign requested address" in out), (True, True))
# ip refuses a short address itself; pyroute2 sends it (below).
rc, out = ip("link", "add", "x0", "type", "nosuch")
check("an unknown kind", (rc != 0, "not supported" in out.lower() or "Unknown device type" in out), (True, True))

mon_sock.setblocking(False)
seen = []
while True:
    try:
        data = mon_sock.recv(65536)
    except BlockingIOError:
        break
    for t, fl, _, payload, _ in messages(data):
        if t == RTM_NEWLINK:
            a = attrs(payload[16:])
            seen.append((a.get(IFLA_IFNAME, b"").rstrip(b"\0").decode(), struct.unpack("I", a[IFLA_MTU])[0]))
print("announced:", seen, flush=True)
check("the listener saw dummy1 made", ("dummy1", 1500) in seen, True)
check("the listener saw d1 with its new MTU", ("d1", 9000) in seen, True)

# Strict requests, and one ip will not send: the texts of their refusals, with pyroute2
# decoding a reply.
def request(sock, t, flags, payload):
    sock.send(struct.pack("IHHII", 16 + len(payload), t, flags | NLM_F_REQUEST | NLM_F_ACK, 7, 0) + payload)
    out = []
    while True:
        data = sock.recv(65536)
        done = False
        for mt, fl, _, p, _ in messages(data):
            if mt in (NLMSG_ERROR, NLMSG_DONE):
                err = struct.unpack_from("i", p)[0]
                skip = 4 + (16 if mt == NLMSG_ERROR else 0)
                text = attrs(p[skip:]).get(NLMSGERR_ATTR_MSG, b"").rstrip(b"\0").decode()
                return err, text, out
            out.append((mt, p))


def ifinfo(index=0, flags=0, change=0):
    return struct.pack("BBHiII", 0, 0, 0, index, flags, change)


with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_ROUTE) as s:
    s.bind((0, 0))
    for opt in (NETLINK_CAP_ACK, NETLINK_EXT_ACK, NETLINK_GET_STRICT_CHK):
        s.setsockopt(SOL_NETLINK, opt, 1)
    err, text, _ = request(s, RTM_GETLINK, NLM_F_DUMP, ifinfo(1))
    check("a strict dump by index", (err, text), (-22, "Filter by device index not supported for link dumps"))
    err, text, _ = request(s, RTM_GETSTATS, 0, struct.pack("BBHII", 0, 0, 0, 1, 0x20))
    check("a strict stats request", (err, text), (-22, "Invalid stats requested through filter mask"))
    d1 = int(ip("link", "show", "d1")[1].split(":")[0])
    err, text, _ = request(s, RTM_SETLINK, 0, ifinfo(d1) + attr(IFLA_ADDRESS, b"\x02\0\0\0\1"))
    check("a five-byte address", err, -22)
    err, text, got = request(s, RTM_GETLINK, 0, ifinfo(d1))
    check("a strict get", (err, len(got)), (0, 1))
    from pyroute2.netlink.rtnl.ifinfmsg import ifinfmsg
    m = ifinfmsg(struct.pack("IHHII", 16 + len(got[0][1]), RTM_NEWLINK, 0, 7, 0) + got[0][1])
    m.decode()
    check("pyroute2 decodes d1", (m.get_attr("IFLA_IFNAME"), m.get_attr("IFLA_MTU"), m.get_attr("IFLA_IFALIAS")), ("d1", 9000, "uplink"))

# A move to another namespace, named by a process that lives in it; seen from inside
# through the process's namespace file (setns).
holder = subprocess.Popen(["/bin/busybox", "unshare", "-n", "/bin/busybox", "sleep", "60"])
time.sleep(0.5)
pid = str(holder.pid)
rc, _ = ip("link", "set", "d1", "netns", pid)
check("ip link set d1 netns <pid>", rc, 0)
rc, out = run("/bin/busybox", "nsenter", "-t", pid, "-n", IP, "link", "show", "d1")
check("d1 is in the other namespace", (rc, " d1: " in out), (0, True))
rc, out = ip("link", "show", "d1")
check("and gone from here", rc != 0, True)
rc, _ = run("/bin/busybox", "nsenter", "-t", pid, "-n", IP, "link", "set", "d1", "netns", "1")
check("and back", rc, 0)
holder.kill()
holder.wait()

rc, _ = ip("link", "del", "d1")
check("ip link del d1", rc, 0)
rc, out = ip("link", "show")
after = [l.split(":")[1].strip() for l in out.splitlines() if re.match(r"^\d+: ", l)]
check("nothing left behind", after, before)

finish("rtnetlink-peer")
