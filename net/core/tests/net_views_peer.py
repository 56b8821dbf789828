# The device views from Debian's python3 and iproute2 in the guest: class "net" files of
# dummy0 in their formats, TUN's own files as `ip tuntap show` reads them, /proc/net/dev's
# columns against each link's IFLA_STATS64 from pyroute2, a multicast address added by
# `bridge fdb` in /proc/net/dev_mcast, the interface ioctls against `ip link`, the device
# control ioctl's driver information and feature names, and frames a TAP receives moved to
# the CPUs its rps_cpus names.
import array
import errno
import fcntl
import os
import re
import socket
import struct
import time

from iproute2_run import BRIDGE, IP, ip, run
from peer_check import check, finish

SIOCGIFFLAGS, SIOCGIFMTU, SIOCGIFINDEX, SIOCGIFHWADDR, SIOCETHTOOL = 0x8913, 0x8921, 0x8933, 0x8927, 0x8946
TUNSETIFF, TUNSETPERSIST = 0x400454CA, 0x400454CB
ETHTOOL_GDRVINFO, ETHTOOL_GSTRINGS, ETHTOOL_GSSET_INFO, ETH_SS_FEATURES = 3, 0x1B, 0x37, 4


def read(path):
    with open(path) as f:
        return f.read()


# ---- class "net": dummy0's files ----
base = "/sys/class/net/dummy0/"
check("dummy0 type", read(base + "type"), "1\n")
check("dummy0 flags down", read(base + "flags"), "0x82\n")
check("dummy0 address colon-separated", bool(re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}\n", read(base + "address"))),
      True)
check("dummy0 operstate down", read(base + "operstate"), "down\n")
check("dummy0 statistics", len(os.listdir(base + "statistics")), 24)
check("dummy0 queues", sorted(os.listdir(base + "queues")), ["rx-0", "tx-0"])
check("dummy0 byte queue limits", read(base + "queues/tx-0/byte_queue_limits/limit_max"), "1879048192\n")
formats = {
    "netdev_group": r"-?\d+\n", "dev_id": r"0x[0-9a-f]+\n", "dev_port": r"\d+\n", "iflink": r"\d+\n",
    "ifindex": r"\d+\n", "name_assign_type": r"\d+\n", "addr_assign_type": r"\d+\n", "addr_len": r"6\n",
    "link_mode": r"\d+\n", "broadcast": r"ff(:ff){5}\n", "carrier_changes": r"\d+\n", "mtu": r"\d+\n",
    "tx_queue_len": r"\d+\n", "gro_flush_timeout": r"\d+\n", "proto_down": r"[01]\n",
    "carrier_up_count": r"\d+\n", "carrier_down_count": r"\d+\n", "ifalias": r"(.*\n)?",
}
for name, fmt in formats.items():
    check("dummy0 " + name, bool(re.fullmatch(fmt, read(base + name))), True)
# Files that answer only for a running device, or only with a driver operation.
for name, err in (("speed", errno.EINVAL), ("duplex", errno.EINVAL), ("carrier", errno.EINVAL),
                  ("dormant", errno.EINVAL), ("phys_port_id", errno.EOPNOTSUPP)):
    try:
        read(base + name)
        check("dummy0 " + name + " refused", None, err)
    except OSError as e:
        check("dummy0 " + name + " refused", e.errno, err)
rc, _ = ip("link", "set", "dummy0", "up")
check("ip link set dummy0 up", rc, 0)
check("dummy0 flags up", read(base + "flags"), "0x83\n")
with open(base + "queues/rx-0/rps_cpus", "w") as f:
    f.write("e")
check("rps_cpus", read(base + "queues/rx-0/rps_cpus"), "e\n")
with open(base + "mtu", "w") as f:
    f.write("1400")
check("mtu written", read(base + "mtu"), "1400\n")

# ---- TUN's own files ----
os.makedirs("/dev/net", exist_ok=True)
if not os.path.exists("/dev/net/tun"):
    os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
rc, _ = ip("tuntap", "add", "dev", "tun0", "mode", "tun")
check("ip tuntap add dev tun0 mode tun", rc, 0)
check("tun_flags of a persistent TUN", read("/sys/class/net/tun0/tun_flags"), "0x1801\n")
# One made by TUNSETIFF lives as long as its file and is not persistent.
tun_fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tun_fd, TUNSETIFF, struct.pack("16sH22x", b"tun1", 0x0001 | 0x1000))
check("tun_flags", read("/sys/class/net/tun1/tun_flags"), "0x1001\n")
check("owner", read("/sys/class/net/tun0/owner"), "-1\n")
check("group", read("/sys/class/net/tun0/group"), "-1\n")
rc, out = ip("tuntap", "show")
check("ip tuntap show", rc, 0)
check("tun0 listed", bool(re.search(r"^tun0: tun", out, re.M)), True)

# ---- /proc/net/dev against IFLA_STATS64 ----
from pyroute2 import IPRoute

lines = read("/proc/net/dev").splitlines()
check("dev header", lines[:2], [
    "Inter-|   Receive                                                |  Transmit",
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed"])
rx_cols = lines[1].split("|")[1].split()
tx_cols = lines[1].split("|")[2].split()
proc = {}
for l in lines[2:]:
    name, rest = l.split(":", 1)
    vals = [int(v) for v in rest.split()]
    proc[name.strip()] = (dict(zip(rx_cols, vals[:8])), dict(zip(tx_cols, vals[8:])))
with IPRoute() as ipr:
    links = ipr.get_links()
check("every link in /proc/net/dev", sorted(proc), sorted(l.get_attr("IFLA_IFNAME") for l in links))
for link in links:
    name = link.get_attr("IFLA_IFNAME")
    s = link.get_attr("IFLA_STATS64")
    rx, tx = proc.get(name, ({}, {}))
    want_rx = {"bytes": s["rx_bytes"], "packets": s["rx_packets"], "errs": s["rx_errors"],
               "drop": s["rx_dropped"] + s["rx_missed_errors"], "fifo": s["rx_fifo_errors"],
               "frame": s["rx_length_errors"] + s["rx_over_errors"] + s["rx_crc_errors"] + s["rx_frame_errors"],
               "compressed": s["rx_compressed"], "multicast": s["multicast"]}
    want_tx = {"bytes": s["tx_bytes"], "packets": s["tx_packets"], "errs": s["tx_errors"], "drop": s["tx_dropped"],
               "fifo": s["tx_fifo_errors"], "colls": s["collisions"],
               "carrier": s["tx_carrier_errors"] + s["tx_aborted_errors"] + s["tx_window_errors"] +
               s["tx_heartbeat_errors"], "compressed": s["tx_compressed"]}
    check(name + " receive columns", rx, want_rx)
    check(name + " transmit columns", tx, want_tx)

# ---- dev_mcast ----
rc, _ = run(BRIDGE, "fdb", "add", "01:00:5e:00:00:01", "dev", "dummy0", "self", "permanent")
check("bridge fdb add ... self permanent", rc, 0)
index = int(read(base + "ifindex"))
mc = [l for l in read("/proc/net/dev_mcast").splitlines() if "01005e000001" in l]
check("one dev_mcast line", len(mc), 1)
if mc:
    m = re.fullmatch(r"(\d+)\s+(\S+)\s+(\d+)\s+(\d+)\s+01005e000001", mc[0])
    check("dev_mcast fields", bool(m), True)
    if m:
        check("dev_mcast index and name", (int(m.group(1)), m.group(2)), (index, "dummy0"))
        want = "%-4d %-15s %-5d %-5d %s" % (index, "dummy0", int(m.group(3)), int(m.group(4)), "01005e000001")
        check("dev_mcast layout", mc[0], want)

# ---- interface ioctls against ip link ----
s = socket.socket(socket.AF_INET6 if False else socket.AF_UNIX, socket.SOCK_DGRAM)
rc, out = ip("-o", "link", "show")
for l in out.splitlines():
    m = re.match(r"(\d+): ([^:@]+)[^:]*: <([^>]*)> mtu (\d+) .*link/\S+ ([0-9a-f:]{17})", l)
    if not m:
        continue
    idx, name, mtu, mac = int(m.group(1)), m.group(2), int(m.group(4)), m.group(5)
    req = struct.pack("16s16x", name.encode())
    got = struct.unpack("16si12x", fcntl.ioctl(s, SIOCGIFINDEX, req))[1]
    check(name + " SIOCGIFINDEX", got, idx)
    got = struct.unpack("16si12x", fcntl.ioctl(s, SIOCGIFMTU, req))[1]
    check(name + " SIOCGIFMTU", got, mtu)
    flags = struct.unpack("16sh14x", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1] & 0xffff
    check(name + " SIOCGIFFLAGS up", bool(flags & 1), "UP" in m.group(3).split(","))
    hw = fcntl.ioctl(s, SIOCGIFHWADDR, req)[18:24]
    check(name + " SIOCGIFHWADDR", ":".join("%02x" % b for b in hw), mac)

# ---- the device control ioctl ----
def drvinfo(name):
    rec = array.array("B", struct.pack("I", ETHTOOL_GDRVINFO) + bytes(192))
    addr, _ = rec.buffer_info()
    fcntl.ioctl(s, SIOCETHTOOL, struct.pack("16sQ16x", name.encode(), addr))
    b = rec.tobytes()
    return tuple(b[o:o + 32].split(b"\0")[0].decode() for o in (4, 36, 100))


check("tun0 driver information", drvinfo("tun0"), ("tun", "1.6", "tun"))
rc, _ = ip("link", "add", "ve0", "type", "veth", "peer", "name", "ve1")
check("ip link add ve0 type veth", rc, 0)
check("veth driver information", drvinfo("ve0")[:2], ("veth", "1.0"))
rec = array.array("B", struct.pack("IIQ", ETHTOOL_GSSET_INFO, 0, 1 << ETH_SS_FEATURES) + bytes(4))
fcntl.ioctl(s, SIOCETHTOOL, struct.pack("16sQ16x", b"dummy0", rec.buffer_info()[0]))
check("59 feature names", struct.unpack("IIQI", rec.tobytes()), (ETHTOOL_GSSET_INFO, 0, 1 << ETH_SS_FEATURES, 59))
rec = array.array("B", struct.pack("III", ETHTOOL_GSTRINGS, ETH_SS_FEATURES, 0) + bytes(59 * 32))
fcntl.ioctl(s, SIOCETHTOOL, struct.pack("16sQ16x", b"dummy0", rec.buffer_info()[0]))
names = [rec.tobytes()[12 + 32 * i:12 + 32 * (i + 1)].split(b"\0")[0].decode() for i in range(59)]
check("feature 0", names[0], "tx-scatter-gather")
check("feature 55", names[55], "rx-gro-hw")
check("empty names", [i for i, n in enumerate(names) if not n], [2, 29, 32, 57])

# ---- receive steering: "e" in a TAP's rps_cpus moves what it receives to CPUs 1-3 ----
def processed():
    return [int(l.split()[0], 16) for l in read("/proc/net/softnet_stat").splitlines()]


os.sched_setaffinity(0, {0})
tap_fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(tap_fd, TUNSETIFF, struct.pack("16sH22x", b"rps0", 0x0002 | 0x1000))
check("ip link set rps0 up", ip("link", "set", "rps0", "up")[0], 0)
with open("/sys/class/net/rps0/queues/rx-0/rps_cpus", "w") as f:
    f.write("e")
mac = bytes(int(x, 16) for x in read("/sys/class/net/rps0/address").strip().split(":"))
before = processed()
frames = 300
for i in range(frames):
    # Ethernet, IPv4 and UDP from 192.0.2.(i % 250 + 1), source port 1000 + i: a flow each.
    udp = struct.pack("!HHHH", 1000 + i, 9, 8 + 4, 0) + b"ping"
    ip_hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i, 0, 64, 17, 0,
                         bytes([192, 0, 2, i % 250 + 1]), bytes([192, 0, 2, 254]))
    csum = sum(struct.unpack("!10H", ip_hdr))
    csum = (csum & 0xFFFF) + (csum >> 16)
    csum = ~((csum & 0xFFFF) + (csum >> 16)) & 0xFFFF
    ip_hdr = ip_hdr[:10] + struct.pack("!H", csum) + ip_hdr[12:]
    os.write(tap_fd, mac + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip_hdr + udp)
deadline = time.time() + 20
while time.time() < deadline and sum(a - b for a, b in zip(processed(), before)) < frames:
    time.sleep(0.2)
delta = [a - b for a, b in zip(processed(), before)]
print("frames processed per CPU:", delta, flush=True)
check("every frame processed", sum(delta) >= frames, True)
check("none on the writer's CPU 0", delta[0], 0)
check("each of CPUs 1-3 took some", all(d > 0 for d in delta[1:4]), True)
os.close(tap_fd)
finish("net views")
