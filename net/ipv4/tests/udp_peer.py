# UDP from Debian's python3 in the guest over 127.0.0.1: peeking, corking, the receive
# buffer's floor and its drops with SO_RXQ_OVFL and nstat, /proc/net/udp's lines, and four
# pinned processes sending numbered datagrams to one socket.
import os
import re
import socket
import struct
import subprocess
from iproute2_run import ip
from peer_check import check, finish

ip("link", "set", "lo", "up")
SOL_UDP = 17
UDP_CORK = 1
SO_RXQ_OVFL = 40


def pair():
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.bind(("127.0.0.1", 0))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(r.getsockname())
    return r, s


r, s = pair()
s.send(b"first")
s.send(b"second")
check("MSG_PEEK returns what the next read does", r.recv(100, socket.MSG_PEEK), b"first")
check("and the read returns it", r.recv(100), b"first")
check("then the next one", r.recv(100), b"second")

s.setsockopt(SOL_UDP, UDP_CORK, 1)
s.send(b"a" * 100)
s.send(b"b" * 100)
s.setsockopt(SOL_UDP, UDP_CORK, 0)
s.send(b"c" * 10, socket.MSG_MORE)
s.send(b"d" * 10)
r.setblocking(False)
check("UDP_CORK makes one datagram", r.recv(1000), b"a" * 100 + b"b" * 100)
check("MSG_MORE makes one datagram", r.recv(1000), b"c" * 10 + b"d" * 10)
r.close()
s.close()


def nstat(name):
    p = subprocess.run(["/usr/bin/nstat", "-az"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in p.stdout.splitlines():
        w = line.split()
        if w and w[0] == name:
            return int(w[1])
    print(p.stdout, flush=True)
    return None


r, s = pair()
r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
check("SO_RCVBUF 1 reads 2304", r.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF), 2304)
r.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
errors_before = nstat("UdpRcvbufErrors")
s.send(b"x" * 3000)
s.send(b"y" * 3000)
port = r.getsockname()[1]
with open("/proc/net/udp") as f:
    text = f.read()
row = [l for l in text.splitlines()[1:] if l.split()[1].endswith(":%04X" % port)]
check("the receiver has one line", len(row), 1)
check("its drops column is 1", row[0].split()[-1] if row else None, "1")
check("nstat counts one UdpRcvbufErrors", (nstat("UdpRcvbufErrors") or 0) - (errors_before or 0), 1)
data, anc, flags, addr = r.recvmsg(4000, socket.CMSG_SPACE(4))
check("only the first 3000-byte datagram was queued", data, b"x" * 3000)
s.send(b"z" * 10)
data, anc, flags, addr = r.recvmsg(4000, socket.CMSG_SPACE(4))
check("then the next that fit", data, b"z" * 10)
ovfl = [struct.unpack("I", d[:4])[0] for (lvl, t, d) in anc if lvl == socket.SOL_SOCKET and t == SO_RXQ_OVFL]
check("SO_RXQ_OVFL reports the drop on the next", ovfl, [1])
r.close()
s.close()

# /proc/net/udp: the header, 127 characters a line, the addresses as raw words.
srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
srv.bind(("127.0.0.1", 8080))
cli = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
cli.connect(("127.0.0.1", 8080))
cli.send(b"q" * 7)
with open("/proc/net/udp") as f:
    lines = f.read().split("\n")
check("the header", lines[0].rstrip(),
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops")
check("every line is 127 characters", sorted(set(len(l) for l in lines if l)), [127])
mine = [l for l in lines[1:] if "0100007F:1F90" in l.split()[1:2]]
check("127.0.0.1:8080 is 0100007F:1F90", len(mine), 1)
if mine:
    w = mine[0].split()
    check("unconnected: state 07", w[3], "07")
    check("one datagram's memory queued", int(w[4].split(":")[1], 16) > 0, True)
    check("uid 0", w[7], "0")
    ino = os.stat("/proc/self/fd/%d" % srv.fileno()).st_ino
    check("the inode of socket:[N]", os.readlink("/proc/self/fd/%d" % srv.fileno()), "socket:[%s]" % w[9])
cport = cli.getsockname()[1]
conn = [l for l in lines[1:] if l.split()[1:2] == ["0100007F:%04X" % cport]]
check("the connected sender is state 01 with its peer", [l.split()[2:4] for l in conn], [["0100007F:1F90", "01"]])
with open("/proc/net/udplite") as f:
    check("udplite has the same header", f.readline().rstrip(), lines[0].rstrip())
srv.close()
cli.close()

# Four processes pinned to CPUs 0-3 send 10,000 numbered datagrams each to one socket: each
# arrives once or counts in the drops column.
N = 10000
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("127.0.0.1", 0))
rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
dest = rx.getsockname()
pids = []
for cpu in range(4):
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, {cpu})
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(N):
            tx.sendto(struct.pack("!II", cpu, i), dest)
        os._exit(0)
    pids.append(pid)
seen = set()
dups = 0
rx.settimeout(0.2)
done = 0
while True:
    try:
        d = rx.recv(64)
    except socket.timeout:
        if done == 4:
            break
        continue
    finally:
        while done < 4:
            p, _ = os.waitpid(-1, os.WNOHANG)
            if p == 0:
                break
            done += 1
    if d in seen:
        dups += 1
    seen.add(d)
with open("/proc/net/udp") as f:
    row = [l for l in f.read().splitlines()[1:] if l.split()[1].endswith(":%04X" % dest[1])]
drops = int(row[0].split()[-1]) if row else -1
check("no datagram arrives twice", dups, 0)
check("every datagram arrived or was dropped", len(seen) + drops, 4 * N)
rx.close()
finish("udp")
