# Debian's ethtool(8) in the guest over the device control ioctl (it asks generic netlink for
# its own family first, finds none and falls back to the ioctl): driver information of TUN,
# veth and dummy devices, the loopback link, offload features by their names, veth's
# statistics, and every command family against the test image's "etht0", whose driver
# answers from a scripted state (the EEPROM pattern and register bytes below are the
# driver's).
import array
import fcntl
import os
import re
import socket
import struct
import subprocess

from iproute2_run import ip
from peer_check import check, finish

ETHTOOL = "/sbin/ethtool"
SIOCETHTOOL, ETHTOOL_GSTRINGS, ETH_SS_FEATURES = 0x8946, 0x1B, 4


def ethtool(*args, raw=False):
    p = subprocess.run([ETHTOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if raw:
        print("$ ethtool " + " ".join(args) + f"  [{p.returncode}] {len(p.stdout)} bytes", flush=True)
        return p.returncode, p.stdout
    out = p.stdout.decode(errors="replace")
    print("$ ethtool " + " ".join(args) + f"  [{p.returncode}]\n" + out, flush=True)
    return p.returncode, out


def fields(out):
    """The "name: value" lines of a report, stripped."""
    d = {}
    for l in out.splitlines():
        m = re.match(r"\s*([^:]+):\s*(.*)$", l)
        if m:
            d.setdefault(m.group(1).strip(), m.group(2).strip())
    return d


def eeprom_byte(off):
    return (off * 7 + off // 251 + 3) & 0xff


# ---- driver information ----
os.makedirs("/dev/net", exist_ok=True)
if not os.path.exists("/dev/net/tun"):
    os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
check("ip tuntap add dev tap0 mode tap", ip("tuntap", "add", "dev", "tap0", "mode", "tap")[0], 0)
check("ip link add ve0 type veth", ip("link", "add", "ve0", "type", "veth", "peer", "name", "ve1")[0], 0)
for dev, want in (("tap0", ("tun", "1.6", "tap")), ("ve0", ("veth", "1.0", "")), ("dummy0", ("dummy", "1.0", ""))):
    rc, out = ethtool("-i", dev)
    f = fields(out)
    check(dev + " ethtool -i", (rc, f.get("driver"), f.get("version"), f.get("bus-info")), (0, *want))

# ---- the loopback link ----
rc, out = ethtool("lo")
check("ethtool lo: link detected", "Link detected: yes" in out, True)

# ---- offload features by name ----
rc, out = ethtool("-k", "dummy0")
check("ethtool -k dummy0", rc, 0)
feats = fields(out)
for name in ("tx-scatter-gather", "tx-checksum-ip-generic", "tx-tcp-segmentation", "rx-gro-hw",
             "generic-receive-offload", "loopback"):
    check("feature " + name + " listed", name in feats, True)
# The kernel's own 59 names (four empty), as the ioctl lists them: ethtool shows each named one.
rec = array.array("B", struct.pack("III", ETHTOOL_GSTRINGS, ETH_SS_FEATURES, 0) + bytes(59 * 32))
with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
    fcntl.ioctl(s, SIOCETHTOOL, struct.pack("16sQ16x", b"dummy0", rec.buffer_info()[0]))
names = [rec.tobytes()[12 + 32 * i:12 + 32 * (i + 1)].split(b"\0")[0].decode() for i in range(59)]
# ethtool shows eight of them under its older names.
legacy = {"tx-vlan-hw-insert": "tx-vlan-offload", "rx-vlan-hw-parse": "rx-vlan-offload",
          "tx-generic-segmentation": "generic-segmentation-offload", "rx-gro": "generic-receive-offload",
          "rx-lro": "large-receive-offload", "rx-ntuple-filter": "ntuple-filters", "rx-hashing": "receive-hashing",
          "rx-checksum": "rx-checksumming"}
check("59 names, the 55 named ones shown", [n for n in names if n and legacy.get(n, n) not in feats], [])
check("tx-scatter-gather on", feats.get("tx-scatter-gather"), "on")
check("rx-gro-hw fixed off", feats.get("rx-gro-hw"), "off [fixed]")
check("ethtool -K dummy0 tx-scatter-gather off", ethtool("-K", "dummy0", "tx-scatter-gather", "off")[0], 0)
feats = fields(ethtool("-k", "dummy0")[1])
check("tx-scatter-gather off", feats.get("tx-scatter-gather"), "off")
check("ethtool -K dummy0 tx-scatter-gather on", ethtool("-K", "dummy0", "tx-scatter-gather", "on")[0], 0)
check("tx-scatter-gather on again", fields(ethtool("-k", "dummy0")[1]).get("tx-scatter-gather"), "on")

# ---- veth's statistics ----
rc, out = ethtool("-S", "ve0")
stats = fields(out)
peer_index = int(open("/sys/class/net/ve1/ifindex").read())
check("ethtool -S ve0", rc, 0)
check("peer_ifindex", stats.get("peer_ifindex"), str(peer_index))
for name in ("rx_queue_0_xdp_packets", "rx_queue_0_xdp_bytes", "rx_queue_0_xdp_drops"):
    check(name, stats.get(name), "0")

# ---- TUN's receive batch: at most 64 ----
check("ethtool -C tap0 rx-frames 80", ethtool("-C", "tap0", "rx-frames", "80")[0], 0)
check("tap0 rx-frames after 80", fields(ethtool("-c", "tap0")[1]).get("rx-frames"), "64")

# ---- the test driver ----
rc, out = ethtool("-i", "etht0")
f = fields(out)
check("etht0 ethtool -i", (rc, f.get("driver"), f.get("version"), f.get("bus-info"),
                           f.get("supports-eeprom-access"), f.get("supports-register-dump"), f.get("supports-test")),
      (0, "ethtest", "2.1", "test-bus", "yes", "yes", "yes"))

rc, data = ethtool("-e", "etht0", "raw", "on", raw=True)
check("ethtool -e etht0 raw on", (rc, len(data)), (0, 10000))
check("EEPROM pattern exact", data == bytes(eeprom_byte(i) for i in range(10000)), True)
rc, data = ethtool("-e", "etht0", "offset", "4000", "length", "300", "raw", "on", raw=True)
check("EEPROM window", (rc, data), (0, bytes(eeprom_byte(i) for i in range(4000, 4300))))

rc, data = ethtool("-d", "etht0", "raw", "on", raw=True)
check("ethtool -d etht0 raw on", (rc, data), (0, bytes(range(0x40, 0x80))))


def sections(out):
    """A report in two sections (maximums, then current settings): the fields of each."""
    parts = re.split(r"Current hardware settings:", out)
    return fields(parts[0]), fields(parts[1]) if len(parts) > 1 else {}


rc, out = ethtool("-g", "etht0")
top, cur = sections(out)
check("ethtool -g etht0", (rc, top.get("RX"), top.get("TX"), cur.get("RX"), cur.get("TX")), (0, "4096", "4096", "512", "512"))
check("ethtool -G etht0 rx 1024 tx 256", ethtool("-G", "etht0", "rx", "1024", "tx", "256")[0], 0)
top, cur = sections(ethtool("-g", "etht0")[1])
check("rings round-trip", (cur.get("RX"), cur.get("TX")), ("1024", "256"))
check("ethtool -G etht0 rx 8192 refused", ethtool("-G", "etht0", "rx", "8192")[0] != 0, True)

rc, out = ethtool("-l", "etht0")
top, cur = sections(out)
check("ethtool -l etht0", (rc, top.get("Combined"), cur.get("Combined"), cur.get("Other")), (0, "4", "4", "1"))
check("ethtool -L etht0 combined 2", ethtool("-L", "etht0", "combined", "2")[0], 0)
check("channels round-trip", sections(ethtool("-l", "etht0")[1])[1].get("Combined"), "2")

rc, out = ethtool("-c", "etht0")
c = fields(out)
check("ethtool -c etht0", (rc, c.get("rx-usecs"), c.get("rx-frames")), (0, "10", "32"))
check("ethtool -C etht0 rx-usecs 20 rx-frames 16", ethtool("-C", "etht0", "rx-usecs", "20", "rx-frames", "16")[0], 0)
c = fields(ethtool("-c", "etht0")[1])
check("coalescing round-trip", (c.get("rx-usecs"), c.get("rx-frames")), ("20", "16"))


def indirection(out):
    table = []
    for l in out.splitlines():
        m = re.match(r"\s+(\d+):((?:\s+\d+)+)\s*$", l)
        if m:
            table += [int(v) for v in m.group(2).split()]
    return table


def hash_key(out):
    m = re.search(r"RSS hash key:\n([0-9a-f:\n]+)", out)
    return m.group(1).replace("\n", "") if m else None


rc, out = ethtool("-x", "etht0")
check("ethtool -x etht0", rc, 0)
check("table of 128 entries over 4 rings", indirection(out), [i % 4 for i in range(128)])
check("hash key", hash_key(out), ":".join("%02x" % (0xa0 + i) for i in range(40)))
check("toeplitz on", bool(re.search(r"toeplitz:\s*on", out)), True)
key = ":".join("%02x" % (0x10 + i) for i in range(40))
check("ethtool -X etht0 equal 2 hkey ...", ethtool("-X", "etht0", "equal", "2", "hkey", key)[0], 0)
out = ethtool("-x", "etht0")[1]
check("table round-trip", indirection(out), [i % 2 for i in range(128)])
check("key round-trip", hash_key(out), key)
check("ethtool -X etht0 equal 5 refused", ethtool("-X", "etht0", "equal", "5")[0] != 0, True)
check("table kept", indirection(ethtool("-x", "etht0")[1]), [i % 2 for i in range(128)])

rc, out = ethtool("-n", "etht0")
check("ethtool -n etht0", (rc, "4 RX rings available" in out, "Total 0 rules" in out), (0, True, True))
rc, _ = ethtool("-N", "etht0", "flow-type", "tcp4", "dst-ip", "192.0.2.7", "dst-port", "80", "action", "2", "loc", "1")
check("ethtool -N etht0 flow-type tcp4 ... loc 1", rc, 0)
rc, out = ethtool("-n", "etht0")
check("one rule", "Total 1 rules" in out, True)
check("rule 1 read back", [bool(re.search(p, out)) for p in (r"Filter: 1", r"Rule Type: TCP over IPv4",
                                                              r"Dest IP addr: 192\.0\.2\.7 mask: 0\.0\.0\.0",
                                                              r"Dest port: 80 mask: 0x0",
                                                              r"Action: Direct to queue 2")], [True] * 5)
check("ethtool -N etht0 rx-flow-hash udp4 sdfn", ethtool("-N", "etht0", "rx-flow-hash", "udp4", "sdfn")[0], 0)
out = ethtool("-n", "etht0", "rx-flow-hash", "udp4")[1]
check("hash fields round-trip", [w in out for w in ("IP SA", "IP DA", "L4 bytes 0 & 1", "L4 bytes 2 & 3")], [True] * 4)
check("ethtool -N etht0 delete 1", ethtool("-N", "etht0", "delete", "1")[0], 0)
check("no rule", "Total 0 rules" in ethtool("-n", "etht0")[1], True)

rc, out = ethtool("--get-tunable", "etht0", "rx-copybreak", "tx-copybreak")
check("ethtool --get-tunable etht0", (rc, fields(out).get("rx-copybreak"), fields(out).get("tx-copybreak")),
      (0, "256", "128"))
check("ethtool --set-tunable etht0 rx-copybreak 512", ethtool("--set-tunable", "etht0", "rx-copybreak", "512")[0], 0)
check("tunable round-trip", fields(ethtool("--get-tunable", "etht0", "rx-copybreak")[1]).get("rx-copybreak"), "512")

rc, out = ethtool("-t", "etht0", "offline")
check("ethtool -t etht0 offline: FAIL reported", (rc != 0, "The test result is FAIL" in out), (True, True))
results = [re.search(name + r"\s+(\d+)", out) for name in (r"register \(offline\)", r"loopback \(offline\)")]
check("test results", [m.group(1) if m else None for m in results], ["0", "5"])

stats = fields(ethtool("-S", "etht0")[1])
check("etht0 statistics", (stats.get("rx_frames"), stats.get("tx_frames"), stats.get("drops")), ("1000", "2000", "3"))
finish("ethtool")
