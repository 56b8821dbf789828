# The neighbour netlink interface driven by Debian's python3-pyroute2 and iproute2 in the
# guest, over the test table ("test_cache", family 12) on the test devices nt0 and nt1:
# entries added, read, replaced, listed (with proxy entries) and deleted; an entry asked to
# resolve is seen incomplete, then its notifications on the neighbour group say reachable and
# stale at the real tick; `ip ntable show` lists the table with its thresholds, queue length
# and times; lnstat reads the table's statistics file, whose count agrees with the table's.
import re
import socket
import struct
import time

from iproute2_run import ip, run
from peer_check import check, finish
from pyroute2 import IPRoute

FAMILY = 12
NUD_INCOMPLETE, NUD_REACHABLE, NUD_STALE, NUD_PERMANENT = 0x01, 0x02, 0x04, 0x80
NTF_USE, NTF_PROXY = 0x01, 0x08
RTNLGRP_NEIGH = 3

ipr = IPRoute()
idx = {name: ipr.link_lookup(ifname=name)[0] for name in ("nt0", "nt1")}


def entries(**kw):
    return list(ipr.get_neighbours(family=FAMILY, **kw))


def state_of(dst, dev):
    for m in entries():
        if m.get_attr("NDA_DST") == dst and m["ifindex"] == idx[dev]:
            return m["state"]
    return None


def raw_dump(ndm_flags):
    # A dump whose header carries the flags (the proxy dump is asked by them), decoded by
    # pyroute2.
    from pyroute2.netlink.rtnl.ndmsg import ndmsg
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
    s.bind((0, 0))
    body = struct.pack("=BBHiHBB", FAMILY, 0, 0, 0, 0, ndm_flags, 0)
    s.send(struct.pack("=IHHII", 16 + len(body), 30, 0x301, 1, 0) + body)
    out, done = [], False
    while not done:
        data = s.recv(65536)
        off = 0
        while off + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, off)
            if kind == 3:
                done = True
            elif kind == 28:
                m = ndmsg(data[off:off + length])
                m.decode()
                out.append(m)
            off += (length + 3) & ~3
    s.close()
    return out


# Adds, a get, a replace, the dumps and deletes.
ipr.neigh("add", family=FAMILY, dst="10.0.0.1", lladdr="02:00:00:00:00:aa", ifindex=idx["nt0"], state=NUD_PERMANENT)
ipr.neigh("add", family=FAMILY, dst="10.0.0.2", lladdr="02:00:00:00:00:bb", ifindex=idx["nt1"], state=NUD_REACHABLE)
got = ipr.neigh("get", family=FAMILY, dst="10.0.0.1", ifindex=idx["nt0"])
check("get: address", got[0].get_attr("NDA_LLADDR"), "02:00:00:00:00:aa")
check("get: state", got[0]["state"], NUD_PERMANENT)
try:
    ipr.neigh("add", family=FAMILY, dst="10.0.0.1", lladdr="02:00:00:00:00:cc", ifindex=idx["nt0"],
              state=NUD_PERMANENT)
    check("an exclusive add of an existing entry fails", False, True)
except Exception as e:
    check("an exclusive add of an existing entry fails", getattr(e, "code", None), 17)
ipr.neigh("replace", family=FAMILY, dst="10.0.0.1", lladdr="02:00:00:00:00:cc", ifindex=idx["nt0"],
          state=NUD_PERMANENT)
got = ipr.neigh("get", family=FAMILY, dst="10.0.0.1", ifindex=idx["nt0"])
check("replace: address", got[0].get_attr("NDA_LLADDR"), "02:00:00:00:00:cc")
check("dump: both entries", sorted(m.get_attr("NDA_DST") for m in entries()), ["10.0.0.1", "10.0.0.2"])
check("dump by device", [m.get_attr("NDA_DST") for m in entries(ifindex=idx["nt1"])], ["10.0.0.2"])
ipr.neigh("add", family=FAMILY, dst="10.0.0.9", ifindex=0, flags=NTF_PROXY)
check("proxy dump", [(m.get_attr("NDA_DST"), m["flags"], m["ifindex"]) for m in raw_dump(NTF_PROXY)],
      [("10.0.0.9", NTF_PROXY, 0)])
check("entry dump leaves proxies out", sorted(m.get_attr("NDA_DST") for m in raw_dump(0)), ["10.0.0.1", "10.0.0.2"])
ipr.neigh("del", family=FAMILY, dst="10.0.0.9", ifindex=0, flags=NTF_PROXY)
check("proxy deleted", len(raw_dump(NTF_PROXY)), 0)
ipr.neigh("del", family=FAMILY, dst="10.0.0.2", ifindex=idx["nt1"])
check("deleted entry gone", state_of("10.0.0.2", "nt1"), None)

# Resolution at the real tick: the listener joins first.
mon = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
mon.bind((0, 1 << (RTNLGRP_NEIGH - 1)))
ipr.neigh("add", family=FAMILY, dst="10.0.0.5", ifindex=idx["nt0"], flags=NTF_USE)
check("resolving", state_of("10.0.0.5", "nt0"), NUD_INCOMPLETE)
from pyroute2.netlink.rtnl.ndmsg import ndmsg

seen = []
mon.settimeout(0.5)
deadline = time.time() + 15
while time.time() < deadline and NUD_STALE not in seen:
    try:
        data = mon.recv(65536)
    except socket.timeout:
        continue
    off = 0
    while off + 16 <= len(data):
        length = int.from_bytes(data[off:off + 4], "little")
        kind = int.from_bytes(data[off + 4:off + 6], "little")
        if kind == 28:
            m = ndmsg(data[off:off + length])
            m.decode()
            if m.get_attr("NDA_DST") == "10.0.0.5":
                seen.append(m["state"])
        off += (length + 3) & ~3
check("notifications follow the entry", seen, [NUD_REACHABLE, NUD_STALE])

# The table through iproute2.
rc, out = ip("ntable", "show", "name", "test_cache")
check("ip ntable show", rc, 0)
check("the table is listed", "test_cache" in out, True)
check("thresholds", bool(re.search(r"thresh1 128 thresh2 512 thresh3 4096", out)), True)
check("queue length", bool(re.search(r"queue 30\b", out)), True)
check("base reachable time", bool(re.search(r"base_reachable 1000\b", out)), True)
check("retransmission time", bool(re.search(r"retrans 1000\b", out)), True)

# The table and its parameter sets as messages, decoded by pyroute2: the table with its
# default set, then one message per device set.
from pyroute2.netlink.rtnl.ndtmsg import ndtmsg

tsock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
tsock.bind((0, 0))
tsock.send(struct.pack("=IHHII", 20, 66, 0x301, 1, 0) + struct.pack("=BBH", FAMILY, 0, 0))
tables, done = [], False
while not done:
    data = tsock.recv(65536)
    off = 0
    while off + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, off)
        if kind == 3:
            done = True
        elif kind == 64:
            m = ndtmsg(data[off:off + length])
            m.decode()
            tables.append(m)
        off += (length + 3) & ~3
check("table messages", [m.get_attr("NDTA_NAME") for m in tables], ["test_cache"] * 3)
check("the table's thresholds", [tables[0].get_attr(a) for a in ("NDTA_THRESH1", "NDTA_THRESH2", "NDTA_THRESH3")],
      [128, 512, 4096])
sets = [m.get_attr("NDTA_PARMS") for m in tables]
check("the default set names no device", sets[0].get_attr("NDTPA_IFINDEX"), None)
check("one set per device", sorted(p.get_attr("NDTPA_IFINDEX") for p in sets[1:]), sorted(idx.values()))
check("queue length in packets", sets[0].get_attr("NDTPA_QUEUE_LEN"), 30)
check("retransmission time in ms", sets[0].get_attr("NDTPA_RETRANS_TIME"), 1000)

# The statistics file through lnstat, against the table's own count.
# One round of one file; the tool's status after its last round is not its reading's.
rc, out = run("/usr/bin/lnstat", "-f", "test_cache", "-c", "1", "-i", "1", "-s", "1")
check("lnstat names the file's columns", "entries" in out and "table_fu" in out, True)
lines = [l for l in out.splitlines() if l.strip() and re.match(r"^\s*\d", l)]
check("lnstat printed a row", len(lines) >= 1, True)
stat = open("/proc/net/stat/test_cache").read().splitlines()
entries_now = int(stat[1].split()[0], 16)
check("lnstat's entries agree", int(lines[-1].split("|")[0].strip()) if lines else -1, entries_now)
check("the file's count is the table's", entries_now, len(entries()))

finish("neighbour peer")
