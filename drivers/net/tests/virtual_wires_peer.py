# Virtual wires through Debian's iproute2 in the guest: a veth pair whose peer is made in a
# child's namespace (ip link add ... peer name v1 netns PID), what `ip -d link show` says of
# both ends, deletion from either side; a persistent TAP made by `ip tuntap`, joined from
# here with TUNSETIFF, written to, and described by `ip -d link show`; and a TUN with
# packet information and virtio-net headers whose reads Python's struct takes apart.
import fcntl
import os
import re
import select
import struct
import subprocess
import time

from iproute2_run import IP, ip, run
from peer_check import check, finish

BUSYBOX = "/bin/busybox"
TUNSETIFF, TUNGETIFF, TUNSETPERSIST = 0x400454CA, 0x800454D2, 0x400454CB
TUNSETVNETHDRSZ = 0x400454D8
IFF_TUN, IFF_TAP, IFF_NO_PI, IFF_VNET_HDR = 0x0001, 0x0002, 0x1000, 0x4000


def ifreq(name, flags):
    return struct.pack("16sH22x", name.encode(), flags)


def in_child(pid, *args):
    return run(BUSYBOX, "nsenter", "-t", str(pid), "-n", IP, *args)


# ---- veth ----
child = subprocess.Popen([BUSYBOX, "unshare", "-n", BUSYBOX, "sleep", "120"])
home = os.stat("/proc/self/ns/net").st_ino
deadline = time.monotonic() + 30
while time.monotonic() < deadline and os.stat(f"/proc/{child.pid}/ns/net").st_ino == home:
    time.sleep(0.05)
rc, _ = ip("link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", str(child.pid))
check("ip link add v0 type veth peer name v1 netns <pid>", rc, 0)
rc, out = ip("-d", "link", "show", "v0")
check("ip -d link show v0", rc, 0)
check("v0 names its peer's index in the child", bool(re.search(r"^\d+: v0@if2: ", out, re.M)), True)
check("and the peer's namespace", "link-netnsid 0" in out, True)
check("and its kind", bool(re.search(r"^\s+veth\b", out, re.M)), True)
v0_index = int(out.split(":")[0])
rc, out = in_child(child.pid, "-d", "link", "show", "v1")
check("v1 is in the child", rc, 0)
check("v1 names v0's index", bool(re.search(rf"^2: v1@if{v0_index}: ", out, re.M)), True)
rc, out = ip("link", "show", "v1")
check("and not here", rc != 0, True)
rc, out = ip("link", "show", "v0")
check("v0 starts without carrier", "NO-CARRIER" in out or "state DOWN" in out, True)
rc, _ = ip("link", "set", "v0", "up")
rc, out = ip("link", "show", "v0")
check("one end up: no carrier", "NO-CARRIER" in out, True)
rc, _ = in_child(child.pid, "link", "set", "v1", "up")
rc, out = ip("link", "show", "v0")
check("both up: carrier", ("NO-CARRIER" not in out, "LOWER_UP" in out), (True, True))
rc, _ = ip("link", "del", "v0")
check("ip link del v0", rc, 0)
rc, _ = in_child(child.pid, "link", "show", "v1")
check("v1 went with it", rc != 0, True)
child.kill()
child.wait()

# ---- TAP ----
os.makedirs("/dev/net", exist_ok=True)
if not os.path.exists("/dev/net/tun"):
    os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
rc, _ = ip("tuntap", "add", "dev", "tap0", "mode", "tap")
check("ip tuntap add dev tap0 mode tap", rc, 0)
rc, out = ip("-d", "link", "show", "tap0")
check("ip -d link show tap0", rc, 0)
check("tap, no packet information, no headers, persistent",
      bool(re.search(r"tun type tap pi off vnet_hdr off persist on", out)), True)
fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
got = fcntl.ioctl(fd, TUNSETIFF, ifreq("tap0", IFF_TAP | IFF_NO_PI))
check("TUNSETIFF joins tap0", struct.unpack("16sH", got[:18])[0].rstrip(b"\0"), b"tap0")
got = fcntl.ioctl(fd, TUNGETIFF, bytes(40))
check("TUNGETIFF flags", struct.unpack("16sH", got[:18])[1] & 0x7933, IFF_TAP | IFF_NO_PI | 0x0800)
rc, _ = ip("link", "set", "tap0", "up")
poll = select.poll()
poll.register(fd, select.POLLIN | select.POLLOUT)
check("writable once up", [e & select.POLLOUT for _, e in poll.poll(1000)][:1], [select.POLLOUT])
frame = b"\x02\x00\x00\x00\x00\x01" + b"\x02\x00\x00\x00\x00\x99" + struct.pack(">H", 0x88B5) + bytes(range(46))
check("a 60-byte frame is written", os.write(fd, frame), 60)
try:
    os.write(fd, frame[:13])
    short = 0
except OSError as e:
    short = e.errno
check("13 bytes: EINVAL", short, 22)
rc, out = ip("-s", "link", "show", "tap0")
rx = re.search(r"RX:.*\n\s+(\d+)\s+(\d+)", out)
check("the interface counted what it received", rx and (int(rx.group(2)), int(rx.group(1))) >= (1, 60), True)
os.close(fd)
rc, _ = ip("tuntap", "del", "dev", "tap0", "mode", "tap")
check("ip tuntap del", rc, 0)

# ---- TUN with packet information and virtio-net headers ----
fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
got = fcntl.ioctl(fd, TUNSETIFF, ifreq("", IFF_TUN | IFF_VNET_HDR))
name = struct.unpack("16sH", got[:18])[0].rstrip(b"\0").decode()
check("an empty name takes the first free number", re.fullmatch(r"tun\d+", name) is not None, True)
fcntl.ioctl(fd, TUNSETVNETHDRSZ, struct.pack("i", 12))
rc, out = ip("-d", "link", "show", name)
check(f"ip -d link show {name}", bool(re.search(r"tun type tun pi on vnet_hdr on persist off", out)), True)
try:
    os.write(fd, struct.pack("=H", 0) + struct.pack(">H", 0x0800) + bytes(12) + bytes([0x45]) + bytes(19))
    err = 0
except OSError as e:
    err = e.errno
check("a write to an interface that is down: EIO", err, 5)
rc, _ = ip("link", "set", name, "up")
ipv4 = bytes([0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2])
# Packet information (flags host order, protocol big-endian), then 12 header bytes.
check("a write with both headers", os.write(fd, struct.pack("=H", 0) + struct.pack(">H", 0x0800) + bytes(12) + ipv4), 36)
try:
    os.write(fd, struct.pack("=H", 0) + struct.pack(">H", 0x0800) + bytes(11))
    err = 0
except OSError as e:
    err = e.errno
check("a write short of the header: EINVAL", err, 22)
hdr = struct.pack("<BBHHHH", 0, 1, 40, 0, 0, 0)  # TCP over IPv4 with gso_size 0
try:
    os.write(fd, b"\0\0\x08\0" + hdr + b"\0\0" + ipv4)
    err = 0
except OSError as e:
    err = e.errno
check("gso_size 0: EINVAL", err, 22)
os.close(fd)
rc, out = ip("link", "show", name)
check("the last close takes a plain interface along", rc != 0, True)

finish("virtual wires")
