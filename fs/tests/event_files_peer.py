# The event files driven by Debian's python3 in the guest: select.epoll over pipes and an
# eventfd (level-, edge-triggered and one-shot items, the masks the kernel reports), os.eventfd
# counters in semaphore mode and at the top of the count, a 10 ms periodic timerfd and a
# signalfd for SIGUSR1 reached through the C library with ctypes, the fdinfo lines, and
# inotify records on a tmpfs parsed with struct.
# Every expected value is the number the calls are defined to give.
import ctypes
import os
import select
import signal
import re
import struct
import sys
import time

from peer_check import check, finish


def errno_of(fn):
    try:
        fn()
    except OSError as e:
        return e.errno
    return 0


libc = ctypes.CDLL(None, use_errno=True)

# epoll over pipes.
ep = select.epoll()
lt_r, lt_w = os.pipe()
et_r, et_w = os.pipe()
os_r, os_w = os.pipe()
ep.register(lt_r, select.EPOLLIN)
ep.register(et_r, select.EPOLLIN | select.EPOLLET)
ep.register(os_r, select.EPOLLIN | select.EPOLLONESHOT)
check("nothing ready", ep.poll(0), [])
for w in (lt_w, et_w, os_w):
    os.write(w, b"x")
check("all three once", sorted(ep.poll(0)), sorted([(lt_r, 1), (et_r, 1), (os_r, 1)]))
check("level-triggered again", ep.poll(0), [(lt_r, 1)])
os.write(et_w, b"y")
os.write(os_w, b"y")
check("edge after a new write, one-shot off", sorted(ep.poll(0)), sorted([(lt_r, 1), (et_r, 1)]))
ep.modify(os_r, select.EPOLLIN | select.EPOLLONESHOT)
check("one-shot re-armed by MOD", sorted(ep.poll(0)), sorted([(lt_r, 1), (os_r, 1)]))
os.close(et_w)
check("hang-up reported unasked", [e for e in ep.poll(0) if e[0] == et_r], [(et_r, select.EPOLLIN | select.EPOLLHUP)])
check("register twice", errno_of(lambda: ep.register(lt_r, select.EPOLLIN)), 17)
check("EPOLLEXCLUSIVE with MOD", errno_of(lambda: ep.modify(lt_r, select.EPOLLIN | select.EPOLLEXCLUSIVE)), 22)
ep2 = select.epoll()
ep.register(ep2.fileno(), select.EPOLLIN)
check("loop", errno_of(lambda: ep2.register(ep.fileno(), select.EPOLLIN)), 40)

# eventfd counters.
efd = os.eventfd(3, os.EFD_SEMAPHORE | os.EFD_NONBLOCK)
check("semaphore reads", [os.eventfd_read(efd) for _ in range(3)], [1, 1, 1])
check("then empty", errno_of(lambda: os.eventfd_read(efd)), 11)
top = os.eventfd(0, os.EFD_NONBLOCK)
os.write(top, struct.pack("=Q", 2**64 - 2))
check("one below the top, then full", errno_of(lambda: os.write(top, struct.pack("=Q", 1))), 11)
check("ULLONG_MAX refused", errno_of(lambda: os.write(top, struct.pack("=Q", 2**64 - 1))), 22)
check("7-byte read", errno_of(lambda: os.read(top, 7)), 22)
ep.register(top, select.EPOLLIN | select.EPOLLOUT)
check("full counter polls IN only", [e for e in ep.poll(0) if e[0] == top], [(top, select.EPOLLIN)])
with open(f"/proc/self/fdinfo/{top}") as f:
    info = f.read()
check("eventfd-count line", "eventfd-count: fffffffffffffffe\n" in info, True)
with open(f"/proc/self/fdinfo/{ep.fileno()}") as f:
    lines = [l for l in f.read().splitlines() if l.startswith("tfd:")]
check("epoll fdinfo line", f"tfd: {top:8d} events: {0x1d:8x} data: {top:16x}  pos:0" in "\n".join(lines), True)

# A 10 ms periodic timerfd, read after about 55 ms.
class itimerspec(ctypes.Structure):
    _fields_ = [("i_sec", ctypes.c_long), ("i_nsec", ctypes.c_long), ("v_sec", ctypes.c_long), ("v_nsec", ctypes.c_long)]


tfd = libc.timerfd_create(1, os.O_NONBLOCK)  # CLOCK_MONOTONIC
check("timerfd on CLOCK_PROCESS_CPUTIME_ID", (libc.timerfd_create(2, 0), ctypes.get_errno()), (-1, 22))
bad = itimerspec(0, 0, 0, 1000000000)
check("tv_nsec 1000000000", (libc.timerfd_settime(tfd, 0, ctypes.byref(bad), None), ctypes.get_errno()), (-1, 22))
spec = itimerspec(0, 10000000, 0, 10000000)
# The count is every 10 ms period that ended between the set and the read, however long a
# loaded host keeps the guest from running: bounded by the time read around both calls.
before = time.monotonic()
check("settime", libc.timerfd_settime(tfd, 0, ctypes.byref(spec), None), 0)
after = time.monotonic()
time.sleep(0.055)
start = time.monotonic()
(ticks,) = struct.unpack("=Q", os.read(tfd, 8))
end = time.monotonic()
check("periodic expiries counted", (ticks >= 5 and int((start - after) / 0.01) <= ticks <= int((end - before) / 0.01)),
      True)
with open(f"/proc/self/fdinfo/{tfd}") as f:
    info = f.read()
check("timerfd fdinfo", "clockid: 1\n" in info and "it_interval: (0, 10000000)\n" in info, True)

# A signalfd for SIGUSR1.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
mask = ctypes.c_uint64(1 << (signal.SIGUSR1 - 1))
sfd = libc.signalfd(-1, ctypes.byref(mask), 0)
check("signalfd made", sfd >= 0, True)
os.kill(os.getpid(), signal.SIGUSR1)
ep.register(sfd, select.EPOLLIN)
check("signalfd ready under epoll", [e for e in ep.poll(0) if e[0] == sfd], [(sfd, select.EPOLLIN)])
rec = os.read(sfd, 300)
check("one 128-byte record", len(rec), 128)
signo, _, code, pid, uid = struct.unpack_from("=IiiII", rec)
check("record fields", (signo, code, pid, uid), (signal.SIGUSR1, 0, os.getpid(), os.getuid()))

# inotify on a tmpfs, through the C library: records of 16 bytes and names NUL-padded to a
# multiple of 16, parsed with struct; a rename is one MOVED_FROM and MOVED_TO pair.
IN_MODIFY, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x2, 0x40, 0x80, 0x100, 0x200
IN_DELETE_SELF, IN_IGNORED, IN_ISDIR, IN_NONBLOCK = 0x400, 0x8000, 0x40000000, os.O_NONBLOCK
libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


def records(fd):
    try:
        data = os.read(fd, 4096)
    except BlockingIOError:
        return []
    out, off = [], 0
    while off < len(data):
        wd, mask, cookie, length = struct.unpack_from("=iIII", data, off)
        name = data[off + 16 : off + 16 + length]
        out.append((wd, mask, cookie, length, name))
        off += 16 + length
    return out


os.makedirs("/ino", exist_ok=True)
check("tmpfs mounted", libc.mount(b"none", b"/ino", b"tmpfs", 0, None), 0)
check("bad init flag", (libc.inotify_init1(1), ctypes.get_errno()), (-1, 22))
ino = libc.inotify_init1(IN_NONBLOCK)
check("instance made", ino >= 0, True)
check("bit 0x1000 refused", (libc.inotify_add_watch(ino, b"/ino", 0x1000), ctypes.get_errno()), (-1, 22))
wd = libc.inotify_add_watch(ino, b"/ino", IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)
check("first watch descriptor", wd, 1)
with open("/ino/abcde", "w") as f:
    fwd = libc.inotify_add_watch(ino, b"/ino/abcde", IN_MODIFY | IN_DELETE_SELF)
    f.write("x")
    f.flush()
    f.write("y")
    f.flush()
os.mkdir("/ino/d")
got = records(ino)
check("create, two merged modifications, mkdir", [(r[0], r[1], r[3]) for r in got],
      [(wd, IN_CREATE, 16), (fwd, IN_MODIFY, 0), (wd, IN_CREATE | IN_ISDIR, 16)])
check("name padded to 16", got[0][4], b"abcde" + b"\0" * 11)
os.rename("/ino/abcde", "/ino/a-name-of-sixteen")
frm, to = records(ino)
check("rename pair", (frm[1], to[1], frm[0], to[0]), (IN_MOVED_FROM, IN_MOVED_TO, wd, wd))
check("one cookie", frm[2] == to[2] and frm[2] != 0, True)
check("names padded", (frm[3], frm[4].rstrip(b"\0"), to[3], to[4]),
      (16, b"abcde", 32, b"a-name-of-sixteen" + b"\0" * 15))
os.unlink("/ino/a-name-of-sixteen")
check("unlink", [(r[0], r[1]) for r in records(ino)], [(fwd, IN_DELETE_SELF), (fwd, IN_IGNORED), (wd, IN_DELETE)])
with open(f"/proc/self/fdinfo/{ino}") as f:
    info = f.read()
# The watch line ends with the directory's file handle as tmpfs encodes it: type 1, three
# little-endian words of generation and inode number (low, high).
line = re.search(r"inotify wd:1 ino:([0-9a-f]+) sdev:[0-9a-f]+ mask:3c0 ignored_mask:0 "
                 r"fhandle-bytes:c fhandle-type:1 f_handle:([0-9a-f]{24})\n", info)
check("fdinfo watch line", line is not None, True)
if line:
    gen, lo, hi = struct.unpack("<III", bytes.fromhex(line.group(2)))
    check("handle names the inode", (hi << 32 | lo, int(line.group(1), 16)), (os.stat("/ino").st_ino,) * 2)
os.close(ino)
libc.umount(b"/ino")

finish("event files")
