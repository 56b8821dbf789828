# Routes learning from ICMP, driven from python3 on a TAP device in the guest: the guest's
# echo reply to 198.51.100.7 leaves through gateway 10.0.3.3, whose "fragmentation needed"
# (next-hop MTU 1400) quoting that reply makes `ip route get` show "mtu 1400"; packets the
# guest must forward back out of the TAP they came in on draw redirects to 10.0.3.3, nine of
# them with "redirect_load" 1, then silence.
import fcntl
import os
import select
import struct
import time

from iproute2_run import ip, run
from peer_check import check, finish

GUEST_IP, PEER_IP, GW_IP = "10.0.3.1", "10.0.3.2", "10.0.3.3"
PEER_MAC = bytes.fromhex("020000000302")
GW_MAC = bytes.fromhex("020000000303")
FAR, FAR2 = "198.51.100.7", "198.51.100.8"


def addr(s):
    return bytes(map(int, s.split(".")))


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(src, dst, proto, body, ident=1, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, 0, ttl, proto, 0, addr(src), addr(dst))
    return h[:10] + struct.pack("!H", csum(h)) + h[12:] + body


def icmp(kind, code, rest, payload):
    m = struct.pack("!BBH4s", kind, code, 0, rest) + payload
    return m[:2] + struct.pack("!H", csum(m)) + m[4:]


def sysctl(name, value):
    check(f"{name} = {value}", run("/bin/busybox", "sh", "-c", f"echo {value} > /proc/sys/net/ipv4/{name}")[0], 0)


def main():
    os.makedirs("/dev/net", exist_ok=True)
    if not os.path.exists("/dev/net/tun"):
        os.mknod("/dev/net/tun", 0o666 | 0o020000, os.makedev(10, 200))
    tap = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tap, 0x400454CA, struct.pack("16sH22x", b"tap0", 0x0002 | 0x1000))
    ip("link", "set", "lo", "up")
    check("10.0.3.1/24 on tap0", ip("addr", "add", GUEST_IP + "/24", "dev", "tap0")[0], 0)
    check("tap0 up", ip("link", "set", "tap0", "up")[0], 0)
    for who, mac in ((PEER_IP, PEER_MAC), (GW_IP, GW_MAC)):
        rc, _ = ip("neigh", "add", who, "lladdr", mac.hex(":"), "dev", "tap0", "nud", "permanent")
        check(f"permanent neighbour {who}", rc, 0)
    check("198.51.100.0/24 via 10.0.3.3", ip("route", "add", "198.51.100.0/24", "via", GW_IP)[0], 0)
    guest_mac = bytes.fromhex(open("/sys/class/net/tap0/address").read().strip().replace(":", ""))

    def send(src_mac, packet):
        os.write(tap, guest_mac + src_mac + b"\x08\x00" + packet)

    def frames(wait, want=lambda p: True, count=None):
        got, end = [], time.time() + wait
        while time.time() < end and (count is None or len(got) < count):
            r, _, _ = select.select([tap], [], [], 0.1)
            if r:
                f = os.read(tap, 65536)
                if len(f) >= 34 and f[12:14] == b"\x08\x00" and want(f[14:]):
                    got.append(f[14:])
        return got

    # An echo from afar: the reply leaves through the gateway.
    send(GW_MAC, ipv4(FAR, GUEST_IP, 1, icmp(8, 0, struct.pack("!HH", 0x77, 1), b"ping" * 16)))
    replies = frames(10, lambda p: p[9] == 1 and p[20] == 0 and p[16:20] == addr(FAR), 1)
    check("echo reply to 198.51.100.7", len(replies), 1)
    check("before: no path MTU", "mtu" in ip("route", "get", FAR)[1], False)
    if replies:
        quoted = replies[0][:28]
        send(GW_MAC, ipv4(GW_IP, GUEST_IP, 1, icmp(3, 4, struct.pack("!HH", 0, 1400), quoted)))
    learnt = False
    for _ in range(20):
        learnt = " mtu 1400" in ip("route", "get", FAR)[1]
        if learnt:
            break
        time.sleep(0.5)
    check("ip route get shows mtu 1400", learnt, True)

    # Forwarded back out of tap0 towards 10.0.3.3: the sender is told to use it directly,
    # nine times with doubling gaps from one tick, then not at all.
    sysctl("ip_forward", 1)
    sysctl("route/redirect_load", 1)
    redirects = 0
    end = time.time() + 6
    n = 0
    while time.time() < end:
        n += 1
        send(PEER_MAC, ipv4(PEER_IP, FAR2, 17, struct.pack("!HHHH", 9, 9, 8, 0), ident=n))
        for p in frames(0.02, lambda p: p[9] == 1 and p[20] == 5):
            check("redirect to 10.0.3.2", p[16:20], addr(PEER_IP))
            check("redirect names 10.0.3.3", p[24:28], addr(GW_IP))
            redirects += 1
    redirects += len(frames(1, lambda p: p[9] == 1 and p[20] == 5))
    check(f"redirects for {n} forwarded packets", redirects, 9)
    finish("route-tap")


main()
