# Netlink driven by real programs in the guest: Debian's iproute2 (`genl`) asks the
# controller, Debian's python3 talks AF_NETLINK with messages packed by struct, pyroute2
# decodes the replies, /proc/net/netlink is parsed as tools parse it, and the uevent
# socket carries a device's "add" and the messages programs relay through it.
import os
import socket
import struct
import subprocess

from nl_wire import align, attr, attrs, message, messages, u32
from peer_check import check, finish

NETLINK_GENERIC = 16
NETLINK_KOBJECT_UEVENT = 15
SOL_NETLINK = 270
NETLINK_EXT_ACK = 11
NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP = 1, 4, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_ACK_TLVS = 0x200
GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_CMD_NEWFAMILY = 16, 3, 1
CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME = 1, 2
EPERM, EINVAL = 1, 22


def genl(cmd, payload=b""):
    return struct.pack("BBH", cmd, 1, 0) + payload


def ask(s, data):
    s.send(data)
    got = []
    while True:
        chunk = s.recv(65536)
        ms = messages(chunk)
        got += ms
        if not ms or ms[-1][0] in (NLMSG_ERROR, NLMSG_DONE) or not (ms[-1][1] & 2):
            break
    return got


# --- the controller through python's own socket ---
g = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
g.bind((0, 0))
g.setsockopt(SOL_NETLINK, NETLINK_EXT_ACK, 1)
my_pid = g.getsockname()[0]
check("the first socket's port id is the process id", my_pid, os.getpid())

req = message(GENL_ID_CTRL, NLM_F_REQUEST, 1, genl(CTRL_CMD_GETFAMILY, attr(CTRL_ATTR_FAMILY_NAME, b"nlctrl\0")))
by_name = ask(g, req)
check("one reply by name", len(by_name), 1)
t, fl, seq, payload, raw_by_name = by_name[0]
check("reply type and command", (t, payload[0], payload[1]), (GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, 2))
a = attrs(payload[4:])
check("name", a[2], b"nlctrl\0")
check("id", struct.unpack("H", a[1][:2])[0], 16)
check("version, header size, maxattr", (u32(a[3]), u32(a[4]), u32(a[5])), (2, 0, 7))
ops = attrs(a[6])
op = attrs(ops[1])
check("one operation 3 with flags 0xE", (len(ops), u32(op[1]), u32(op[2])), (1, 3, 0xE))
grp = attrs(attrs(a[7])[1])
check("group notify 16", (grp[1], u32(grp[2])), (b"notify\0", 16))

by_id = ask(g, message(GENL_ID_CTRL, NLM_F_REQUEST, 2, genl(CTRL_CMD_GETFAMILY, attr(CTRL_ATTR_FAMILY_ID, struct.pack("H", 16)))))
check("by id the same description", by_id[0][3], payload)

dump = ask(g, message(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, 3, genl(CTRL_CMD_GETFAMILY)))
names = [attrs(m[3][4:]).get(2) for m in dump if m[0] == GENL_ID_CTRL]
check("the dump lists nlctrl", b"nlctrl\0" in names, True)
check("and ends with DONE 0", (dump[-1][0], struct.unpack("i", dump[-1][3][:4])[0]), (NLMSG_DONE, 0))

# A name longer than the policy allows: the error quotes the request and points at it.
bad = message(GENL_ID_CTRL, NLM_F_REQUEST, 4, genl(CTRL_CMD_GETFAMILY, attr(CTRL_ATTR_FAMILY_NAME, b"x" * 20 + b"\0")))
err = ask(g, bad)
t, fl, seq, payload, raw_err = err[0]
check("error reply", (t, seq, struct.unpack("i", payload[:4])[0]), (NLMSG_ERROR, 4, -EINVAL))
check("it quotes the whole request", payload[4:4 + len(bad)], bad)
check("with extended attributes", fl & NLM_F_ACK_TLVS, NLM_F_ACK_TLVS)
tlv = attrs(payload[align(4 + len(bad)):])
check("the offending attribute's offset", u32(tlv.get(2, b"\0\0\0\0")), 20)
check("a text comes with it", len(tlv.get(1, b"")) > 1, True)

# pyroute2 decodes the same bytes to the same values.
try:
    from pyroute2.netlink import nlmsgerr
    from pyroute2.netlink.generic import ctrlmsg

    m = ctrlmsg(raw_by_name)
    m.decode()
    check("pyroute2: name and id", (m.get_attr("CTRL_ATTR_FAMILY_NAME"), m.get_attr("CTRL_ATTR_FAMILY_ID")), ("nlctrl", 16))
    check("pyroute2: version and maxattr", (m.get_attr("CTRL_ATTR_VERSION"), m.get_attr("CTRL_ATTR_MAXATTR")), (2, 7))
    groups = [(x.get_attr("CTRL_ATTR_MCAST_GRP_NAME"), x.get_attr("CTRL_ATTR_MCAST_GRP_ID")) for x in m.get_attr("CTRL_ATTR_MCAST_GROUPS")]
    check("pyroute2: groups", groups, [("notify", 16)])
    e = nlmsgerr(raw_err)
    e.decode()
    check("pyroute2: the error number", e["error"], -EINVAL)
    check("pyroute2: the offset", e.get_attr("NLMSGERR_ATTR_OFFS"), 20)
except Exception as ex:  # noqa: BLE001 - any failure to decode is a failed check
    check("pyroute2 decodes", repr(ex), "")

# --- iproute2 ---
out = subprocess.run(["/usr/sbin/genl", "ctrl", "list"], capture_output=True, text=True)
check("genl ctrl list exits 0", out.returncode, 0)
check("lists nlctrl with its id", "Name: nlctrl" in out.stdout and "ID: 0x10" in out.stdout, True)
out = subprocess.run(["/usr/sbin/genl", "ctrl", "get", "name", "nlctrl"], capture_output=True, text=True)
check("genl ctrl get exits 0", out.returncode, 0)
text = " ".join(out.stdout.split())
for want in ("Name: nlctrl", "ID: 0x10", "Version: 0x2", "max attribs: 7", "ID-0x3", "name: notify", "ID-0x10"):
    check(f"genl shows {want!r}", want in text, True)
if out.returncode or "ID-0x3" not in text:
    print(out.stdout, out.stderr, flush=True)

# --- /proc/net/netlink ---
u = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
u.bind((0, 1))
u_pid = u.getsockname()[0]
with open("/proc/net/netlink") as f:
    lines = f.read().splitlines()
check("header", lines[0].split(), ["sk", "Eth", "Pid", "Groups", "Rmem", "Wmem", "Dump", "Locks", "Drops", "Inode"])
rows = [l.split() for l in lines[1:]]
table = {(int(r[1]), int(r[2])): int(r[3], 16) for r in rows}
check("my generic socket, no groups", table.get((16, my_pid)), 0)
check("my uevent socket with group 1", table.get((15, u_pid)), 1)
check("the kernel's generic and uevent sockets", ((16, 0) in table, (15, 0) in table), (True, True))

# --- the uevent socket ---
def find_uevent():
    # A platform device: it belongs to a set that sends events.
    for top, dirs, files in os.walk("/sys/devices/platform"):
        if "uevent" in files and top != "/sys/devices/platform":
            return top
    return None


dev = find_uevent()
check("a device with a uevent file", dev is not None, True)
with open(dev + "/uevent", "w") as f:
    f.write("add")
u.settimeout(5)
ev = u.recv(8192).split(b"\0")
devpath = dev[len("/sys"):]
check("the head", ev[0], b"add@" + devpath.encode())
keys = [x.split(b"=")[0] for x in ev[1:] if x]
check("ACTION and DEVPATH first, SEQNUM last", (keys[:2], keys[-1]), ([b"ACTION", b"DEVPATH"], b"SEQNUM"))
check("SUBSYSTEM among them", b"SUBSYSTEM" in keys, True)
check("ACTION=add", b"ACTION=add" in ev, True)
check("DEVPATH", b"DEVPATH=" + devpath.encode() in ev, True)

relay_body = b"change@/devices/relayed\0ACTION=change\0"
relay = message(16, NLM_F_REQUEST | NLM_F_ACK, 9, relay_body)

# Without CAP_SYS_ADMIN (another user), the relay is refused.
pid = os.fork()
if pid == 0:
    os.setgid(65534)
    os.setuid(65534)
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
    s.setsockopt(SOL_NETLINK, NETLINK_EXT_ACK, 1)
    s.bind((0, 0))
    s.send(relay)
    r = messages(s.recv(4096))
    ok = len(r) == 1 and r[0][0] == NLMSG_ERROR and struct.unpack("i", r[0][3][:4])[0] == -EPERM
    txt = attrs(r[0][3][align(4 + len(relay)):]).get(1, b"") if r else b""
    ok = ok and txt == b"missing CAP_SYS_ADMIN capability\0"
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
check("an unprivileged relay gets -EPERM with its text", status, 0)

s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
s.setsockopt(SOL_NETLINK, NETLINK_EXT_ACK, 1)
s.bind((0, 0))
s.send(relay)
ack = messages(s.recv(4096))
check("the relay is acknowledged", struct.unpack("i", ack[0][3][:4])[0], 0)
copy = u.recv(8192)
check("the listener gets the payload without a header", copy.startswith(relay_body), True)
check("and SEQNUM after it", copy[len(relay_body):].startswith(b"SEQNUM=") and copy.endswith(b"\0"), True)
big = message(16, NLM_F_REQUEST, 10, b"a" * 2040)
s.send(big)
r = messages(s.recv(4096))
check("a message too big", struct.unpack("i", r[0][3][:4])[0], -EINVAL)
check("says so", attrs(r[0][3][align(4 + len(big)):]).get(1), b"uevent message too big\0")

finish("netlink peer")
