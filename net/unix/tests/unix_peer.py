# Unix-domain sockets driven by Debian's python3 in the guest: socket pairs, descriptors
# passed with send_fds/recv_fds, abstract names byte for byte, credentials with
# SO_PASSCRED and SO_PEERCRED, sequenced-packet boundaries, multiprocessing's connection
# over a path under /run, and /proc/net/unix and /proc/net/protocols parsed as tools do.
import array
import os
import socket
import struct

from peer_check import check, finish

SO_PASSCRED = 16
SO_PEERCRED = 17
SCM_CREDENTIALS = 2

# A stream pair moves bytes both ways.
a, b = socket.socketpair()
a.sendall(b"hello")
check("socketpair carries bytes", b.recv(16), b"hello")
b.sendall(b"back")
check("and back", a.recv(16), b"back")

# A descriptor passed over the pair reads the file it names.
with open("/tmp/named", "w") as f:
    f.write("the file itself")
fd = os.open("/tmp/named", os.O_RDONLY)
socket.send_fds(a, [b"x"], [fd])
msg, fds, flags, _ = socket.recv_fds(b, 16, 4)
check("one descriptor arrived", (msg, len(fds)), (b"x", 1))
check("it reads the file", os.read(fds[0], 64), b"the file itself")
check("it is another number for the same file", os.fstat(fds[0]).st_ino, os.fstat(fd).st_ino)
os.close(fds[0])
os.close(fd)

# Credentials: the sender's pid, uid and gid as three ints.
b.setsockopt(socket.SOL_SOCKET, SO_PASSCRED, 1)
a.sendall(b"c")
data, anc, _, _ = b.recvmsg(16, socket.CMSG_SPACE(12))
creds = [struct.unpack("3i", d) for (lvl, typ, d) in anc if lvl == socket.SOL_SOCKET and typ == SCM_CREDENTIALS]
check("SCM_CREDENTIALS", creds, [(os.getpid(), os.getuid(), os.getgid())])
peer = struct.unpack("3i", a.getsockopt(socket.SOL_SOCKET, SO_PEERCRED, 12))
check("SO_PEERCRED", peer, (os.getpid(), os.getuid(), os.getgid()))

# Abstract names come back byte for byte.
name = b"\0peer-abstract\0x"
d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
d.bind(name)
check("getsockname of an abstract name", d.getsockname(), name)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(b"to-abstract", name)
check("a datagram to it", d.recv(64), b"to-abstract")

# Sequenced packets keep their boundaries.
p, q = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
p.send(b"one")
p.send(b"two!")
check("seqpacket boundaries", (q.recv(64), q.recv(64)), (b"one", b"two!"))
p.shutdown(socket.SHUT_WR)
q.setblocking(False)
check("a shut-down peer ends the stream", q.recv(64), b"")

# A listener on a path under /run.
path = "/run/peer.sock"
lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
lst.bind(path)
lst.listen(3)


def proc_unix():
    rows = []
    with open("/proc/net/unix") as f:
        header = f.readline().split()
        for line in f:
            cols = line.split()
            rows.append({
                "refcount": int(cols[1], 16),
                "protocol": int(cols[2], 16),
                "flags": int(cols[3], 16),
                "type": int(cols[4], 16),
                "state": int(cols[5], 16),
                "inode": int(cols[6]),
                "path": cols[7] if len(cols) > 7 else None,
            })
    return header, rows


def inode_of(sock):
    link = os.readlink(f"/proc/self/fd/{sock.fileno()}")
    check(f"descriptor {sock.fileno()} names a socket inode", link.startswith("socket:["), True)
    return int(link[8:-1])


header, rows = proc_unix()
check("the header", header, ["Num", "RefCount", "Protocol", "Flags", "Type", "St", "Inode", "Path"])
by_inode = {r["inode"]: r for r in rows}
row = by_inode.get(inode_of(lst))
check("the listener's row", row and (row["path"], row["flags"], row["type"], row["state"]),
      (path, 0x10000, socket.SOCK_STREAM, 1))
row = by_inode.get(inode_of(d))
check("the abstract name shows with @ for its NULs", row and row["path"], "@peer-abstract@x")
check("a datagram socket's type", row and row["type"], socket.SOCK_DGRAM)
row = by_inode.get(inode_of(a))
check("a connected pair end", row and (row["type"], row["state"], row["path"]), (socket.SOCK_STREAM, 3, None))
row = by_inode.get(inode_of(p))
check("a sequenced-packet end", row and row["type"], socket.SOCK_SEQPACKET)
found = {r["path"] for r in rows if r["path"]}
check("the names python made are listed", {path, "@peer-abstract@x"} <= found, True)

# multiprocessing's connection over a path: a listener, a client, objects both ways.
from multiprocessing.connection import Client, Listener

mp_path = "/run/mp.sock"
listener = Listener(mp_path, family="AF_UNIX")
pid = os.fork()
if pid == 0:
    c = Client(mp_path, family="AF_UNIX")
    c.send({"ask": [1, 2, 3]})
    reply = c.recv()
    os._exit(0 if reply == "sum 6" else 1)
conn = listener.accept()
req = conn.recv()
conn.send(f"sum {sum(req['ask'])}")
_, status = os.waitpid(pid, 0)
check("multiprocessing.connection over /run", (req, status), ({"ask": [1, 2, 3]}, 0))
conn.close()
listener.close()

# The namespace's datagram queue limit, read and changed through its sysctl: a receiver
# made afterwards takes that many plus one.
qlen = "/proc/sys/net/unix/max_dgram_qlen"
with open(qlen) as f:
    check("max_dgram_qlen", f.read(), "10\n")
with open(qlen, "w") as f:
    f.write("3")
rx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
rx.bind(b"\0peer-qlen")
tx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
tx.setblocking(False)
taken = 0
try:
    for _ in range(10):
        tx.sendto(b"q", b"\0peer-qlen")
        taken += 1
except BlockingIOError:
    pass
check("a receiver made with max_dgram_qlen 3 takes 4", taken, 4)
with open(qlen, "w") as f:
    f.write("10")

# The family's row of /proc/net/protocols.
with open("/proc/net/protocols") as f:
    rows = [line.split() for line in f if line.startswith("UNIX ")]
check("one UNIX row", len(rows), 1)
if rows:
    r = rows[0]
    check("its memory, pressure, slab and module", (r[3], r[4], r[6], r[7]), ("-1", "NI", "yes", "kernel"))

finish("unix peer")
