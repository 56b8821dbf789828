# The I/O ring driven by Debian's liburing in the guest, loaded with ctypes: the library sets
# the ring up, hands out entries, submits and waits; the script fills each entry and reads
# the completions from the ring words the library mapped. NOP, vector writes and reads of a
# regular file, fsync, polls armed, removed and woken on a pipe, a linked read that reads
# short, a timeout with a count, the must-be-zero fields of the opcode table refused without
# touching the file, and a teardown with a poll and timeouts outstanding.
# Every expected value is the number the calls are defined to give.
import ctypes
import os
import struct

from peer_check import check, finish

EINVAL, ENOENT, ECANCELED, ETIME = 22, 2, 125, 62
NOP, READV, WRITEV, FSYNC, POLL_ADD, POLL_REMOVE, SYNC_FILE_RANGE, TIMEOUT = 0, 1, 2, 3, 6, 7, 8, 11
IO_LINK = 4
POLLIN = 1

lib = ctypes.CDLL("liburing.so.2", use_errno=True)
lib.io_uring_get_sqe.restype = ctypes.c_void_p
lib.io_uring_get_sqe.argtypes = [ctypes.c_void_p]
lib.io_uring_queue_init.argtypes = [ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint]
lib.io_uring_submit.argtypes = [ctypes.c_void_p]
lib.io_uring_queue_exit.argtypes = [ctypes.c_void_p]
get_cqe = getattr(lib, "__io_uring_get_cqe")
get_cqe.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p]

# Every buffer the kernel reads or writes stays alive until the script ends.
keep = []


class Ring:
    def __init__(self, entries):
        # Larger than the library's own record of a ring.
        self.mem = ctypes.create_string_buffer(512)
        check("queue_init", lib.io_uring_queue_init(entries, self.mem, 0), 0)
        # The record starts with the address of the SQ head, the first word of the area.
        self.base = struct.unpack_from("<Q", self.mem.raw, 0)[0]

    def word(self, off):
        return ctypes.c_uint32.from_address(self.base + off)

    def sqe(self, opcode, fd=-1, off=0, addr=0, length=0, op_flags=0, user_data=0, flags=0, buf_index=0, ioprio=0):
        at = lib.io_uring_get_sqe(self.mem)
        check("sqe", at is not None, True)
        ctypes.memset(at, 0, 64)
        struct.pack_into("<BBHiQQII", (ctypes.c_char * 64).from_address(at), 0, opcode, flags, ioprio, fd,
                         off & (2**64 - 1), addr, length, op_flags)
        struct.pack_into("<QH", (ctypes.c_char * 64).from_address(at), 32, user_data, buf_index)

    def submit(self):
        return lib.io_uring_submit(self.mem)

    def wait(self, n):
        cqe = ctypes.c_void_p()
        check("wait", get_cqe(self.mem, ctypes.byref(cqe), 0, n, None), 0)

    def reap(self):
        head, tail = self.word(0x80), self.word(0xc0)
        mask = self.word(0x104).value
        out = []
        h = head.value
        while h != tail.value:
            at = self.base + 0x140 + 16 * (h & mask)
            user_data, res, flags = struct.unpack("<QiI", ctypes.string_at(at, 16))
            out.append((user_data, res))
            h = (h + 1) & 0xffffffff
        head.value = h
        return out

    def run(self, n):
        check("submitted", self.submit(), n)
        self.wait(n)
        return self.reap()

    def exit(self):
        lib.io_uring_queue_exit(self.mem)


def iovec(data):
    buf = ctypes.create_string_buffer(data, len(data))
    vec = (ctypes.c_uint64 * 2)(ctypes.addressof(buf), len(data))
    keep.extend([buf, vec])
    return buf, ctypes.addressof(vec)


ring = Ring(16)

# A NOP.
ring.sqe(NOP, user_data=1)
check("nop", ring.run(1), [(1, 0)])

# Vector writes and reads of a regular file, then fsync.
path = "/uring-peer-data"
fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
blocks = [bytes([0x30 + i]) * 4096 for i in range(4)]
for i, b in enumerate(blocks):
    _, vec = iovec(b)
    ring.sqe(WRITEV, fd, off=i * 4096, addr=vec, length=1, user_data=10 + i)
check("writes", sorted(ring.run(4)), [(10, 4096), (11, 4096), (12, 4096), (13, 4096)])
reads = []
for i in range(4):
    buf, vec = iovec(bytes(4096))
    reads.append(buf)
    ring.sqe(READV, fd, off=i * 4096, addr=vec, length=1, user_data=20 + i)
check("reads", sorted(ring.run(4)), [(20, 4096), (21, 4096), (22, 4096), (23, 4096)])
check("bytes read", [r.raw for r in reads] == blocks, True)
with open(path, "rb") as f:
    check("bytes in the file", f.read() == b"".join(blocks), True)
ring.sqe(FSYNC, fd, user_data=30)
check("fsync", ring.run(1), [(30, 0)])

# A poll armed on an empty pipe and removed: both complete with 0; one woken by a write
# reports the pipe's events.
r, w = os.pipe()
ring.sqe(POLL_ADD, r, op_flags=POLLIN, user_data=40)
check("poll armed", ring.submit(), 1)
ring.sqe(POLL_REMOVE, addr=40, user_data=41)
# The removal and the poll it ends complete apart (the poll's entry may come later): both
# are waited for.
check("submitted", ring.submit(), 1)
ring.wait(2)
check("poll removed", sorted(ring.reap()), [(40, 0), (41, 0)])
ring.sqe(POLL_REMOVE, addr=40, user_data=42)
check("poll removed again", ring.run(1), [(42, -ENOENT)])
ring.sqe(POLL_ADD, r, op_flags=POLLIN, user_data=43)
check("poll armed again", ring.submit(), 1)
os.write(w, b"x")
ring.wait(1)
check("poll woken", ring.reap(), [(43, 0x41)])
os.read(r, 1)

# A linked read that reads short (the file holds 16 KiB) cancels its successor.
_, vec = iovec(bytes(8192))
ring.sqe(READV, fd, off=12288, addr=vec, length=1, user_data=50, flags=IO_LINK)
ring.sqe(NOP, user_data=51)
check("short linked read", ring.run(2), [(50, 4096), (51, -ECANCELED)])

# A timeout counting one completion ends with 0 after it.
ts = (ctypes.c_int64 * 2)(5, 0)
keep.append(ts)
ring.sqe(TIMEOUT, addr=ctypes.addressof(ts), length=1, off=1, user_data=60)
ring.sqe(NOP, user_data=61)
check("timeout by count", ring.run(2), [(61, 0), (60, 0)])

# Each must-be-zero field set in turn is refused, and the file keeps its bytes.
_, vec = iovec(b"\xee" * 64)
zero_fields = [
    (WRITEV, dict(addr=vec, length=1, buf_index=1)),
    (READV, dict(addr=vec, length=1, buf_index=1)),
    (FSYNC, dict(addr=1)), (FSYNC, dict(ioprio=1)), (FSYNC, dict(buf_index=1)),
    (POLL_ADD, dict(op_flags=POLLIN, addr=1)), (POLL_ADD, dict(op_flags=POLLIN, ioprio=1)),
    (POLL_ADD, dict(op_flags=POLLIN, off=1)), (POLL_ADD, dict(op_flags=POLLIN, length=1)),
    (POLL_ADD, dict(op_flags=POLLIN, buf_index=1)),
    (POLL_REMOVE, dict(ioprio=1)), (POLL_REMOVE, dict(off=1)), (POLL_REMOVE, dict(length=1)),
    (POLL_REMOVE, dict(buf_index=1)), (POLL_REMOVE, dict(op_flags=1)),
    (SYNC_FILE_RANGE, dict(addr=1)), (SYNC_FILE_RANGE, dict(ioprio=1)), (SYNC_FILE_RANGE, dict(buf_index=1)),
    (TIMEOUT, dict(addr=ctypes.addressof(ts), length=1, flags=2)),
    (TIMEOUT, dict(addr=ctypes.addressof(ts), length=1, ioprio=1)),
    (TIMEOUT, dict(addr=ctypes.addressof(ts), length=1, buf_index=1)),
    (TIMEOUT, dict(addr=ctypes.addressof(ts), length=1, op_flags=1)),
    (TIMEOUT, dict(addr=ctypes.addressof(ts), length=2)),
]
for n, (op, fields) in enumerate(zero_fields):
    ring.sqe(op, fd if op != TIMEOUT else -1, user_data=100 + n, **fields)
    check("refused %d %s" % (op, sorted(fields)), ring.run(1), [(100 + n, -EINVAL)])
with open(path, "rb") as f:
    check("file untouched", f.read() == b"".join(blocks), True)

# Teardown with a poll armed and timeouts pending ends, and the descriptors go back.
ring.sqe(POLL_ADD, r, op_flags=POLLIN, user_data=70)
ring.sqe(TIMEOUT, addr=ctypes.addressof(ts), length=1, user_data=71)
ring.sqe(TIMEOUT, addr=ctypes.addressof(ts), length=1, off=9, user_data=72)
check("outstanding", ring.submit(), 3)
ring.exit()
lowest = os.open("/", os.O_RDONLY)
check("ring descriptor given back", lowest <= 6, True)
os.close(lowest)
os.close(fd)
os.close(r)
os.close(w)
finish("liburing")
