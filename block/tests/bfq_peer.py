# bfq as a user program sees it on the host-file disk: the "scheduler" file names it after
# kyber; once attached it shows its ten tunables; a child cgroup's "io.bfq.weight" takes
# and refuses what it should, and the root has none; a process in a child group leaves
# exactly its bytes and operations in "io.stat" through bfq; four processes write and read
# back their own regions while one of them changes groups and its old group is removed,
# and no byte is lost.
import errno
import mmap
import os
import stat
import subprocess

from peer_check import check, finish

CG = "/tmp/cg"
CHUNK = 65536
READS, WRITES = 64, 16
Q = "/sys/block/hostdisk0/queue/"

os.makedirs(CG)
subprocess.run(["/bin/busybox", "mount", "-t", "cgroup2", "none", CG], check=True)
with open(CG + "/cgroup.subtree_control", "w") as f:
    f.write("+io")

check("scheduler", open(Q + "scheduler").read(), "[mq-deadline] kyber bfq none\n")
with open(Q + "scheduler", "w") as f:
    f.write("bfq")
check("scheduler with bfq", open(Q + "scheduler").read(), "mq-deadline kyber [bfq] none\n")
defaults = {"fifo_expire_sync": "125", "fifo_expire_async": "250", "back_seek_max": "16384",
            "back_seek_penalty": "2", "slice_idle": "8", "slice_idle_us": "8000", "max_budget": "0",
            "timeout_sync": "124", "strict_guarantees": "0", "low_latency": "1"}
for name, value in defaults.items():
    check("tunable " + name, open(Q + "iosched/" + name).read(), value + "\n")


def write_error(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
        return 0
    except OSError as e:
        return e.errno


devno = open("/sys/block/hostdisk0/dev").read().strip()
major, minor = (int(x) for x in devno.split(":"))
node = "/tmp/hostdisk0"
os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(major, minor))

os.mkdir(CG + "/w")
W = CG + "/w/io.bfq.weight"
check("root weight file", os.path.exists(CG + "/io.bfq.weight"), False)
check("weight default", open(W).read(), "default 100\n")
for text, err in (("0", errno.ERANGE), ("1001", errno.ERANGE), ("\n", errno.ERANGE),
                  (devno + " heavy", errno.EINVAL), (devno + " 0", errno.ERANGE),
                  ("4095:1048575 5", errno.ENODEV), ("8:", errno.EINVAL), (":0 5", errno.EINVAL)):
    check("weight " + repr(text), write_error(W, text), err)
check("weight unchanged", open(W).read(), "default 100\n")
check("weight 0x64", write_error(W, "0x64"), 0)
check("weight 300 on the disk", write_error(W, devno + " 300"), 0)
check("weight with a device", open(W).read(), f"default 100\n{devno} 300\n")
check("weight default 50", write_error(W, "default 50"), 0)
check("default 50 clears the device's", open(W).read(), "default 50\n")


def child(group, body):
    pid = os.fork()
    if pid == 0:
        try:
            with open(CG + "/" + group + "/cgroup.procs", "w") as f:
                f.write(str(os.getpid()))
            body()
            os._exit(0)
        except BaseException as e:
            print(f"child: {e!r}", flush=True)
            os._exit(1)
    return pid


def reads_and_writes():
    buf = mmap.mmap(-1, CHUNK)
    fd = os.open(node, os.O_RDONLY | os.O_DIRECT)
    for i in range(READS):
        assert os.preadv(fd, [buf], i * CHUNK) == CHUNK
    os.close(fd)
    buf.write(b"\xa5" * CHUNK)
    fd = os.open(node, os.O_WRONLY | os.O_DIRECT)
    for i in range(WRITES):
        assert os.pwritev(fd, [buf], 8 * 1024 * 1024 + i * CHUNK) == CHUNK
    os.close(fd)


os.mkdir(CG + "/child")
_, status = os.waitpid(child("child", reads_and_writes), 0)
check("the child's I/O", status, 0)
want = f"{devno} rbytes={READS * CHUNK} wbytes={WRITES * CHUNK} rios={READS} wios={WRITES} dbytes=0 dios=0\n"
check("child io.stat", open(CG + "/child/io.stat").read(), want)
check("root io.stat", os.path.exists(CG + "/io.stat"), False)

# Four writers of their own 1 MiB regions, in two groups; the first moves itself from
# "a" to "b" halfway, and "a" is removed while the others still write.
REGION = 1024 * 1024
for g in ("a", "b"):
    os.mkdir(CG + "/" + g)


def region_job(index, move):
    def body():
        buf = mmap.mmap(-1, CHUNK)
        fd = os.open(node, os.O_RDWR | os.O_DIRECT)
        base = 2 * 1024 * 1024 + index * REGION
        for i in range(REGION // CHUNK):
            if move and i == REGION // CHUNK // 2:
                with open(CG + "/b/cgroup.procs", "w") as f:
                    f.write(str(os.getpid()))
            buf.seek(0)
            buf.write(bytes([index * 16 + i % 16]) * CHUNK)
            assert os.pwritev(fd, [buf], base + i * CHUNK) == CHUNK
        for i in range(REGION // CHUNK):
            assert os.preadv(fd, [buf], base + i * CHUNK) == CHUNK
            assert buf[:] == bytes([index * 16 + i % 16]) * CHUNK, f"region {index} piece {i}"
        os.close(fd)
    return body


pids = [child("a" if i < 2 else "b", region_job(i, i == 0)) for i in range(4)]
statuses = [os.waitpid(p, 0)[1] for p in pids]
check("every region read back", statuses, [0, 0, 0, 0])
os.rmdir(CG + "/a")
os.rmdir(CG + "/b")
finish("bfq")
