# The I/O controller as a user program sees it on the host-file disk: the root group has no
# "io.stat"; a process moved into a child group reads 4 MiB and writes 1 MiB with O_DIRECT
# in 64 KiB pieces, and the child's "io.stat" then holds one line for the disk with exactly
# those bytes and one operation per piece.
import mmap
import os
import stat
import subprocess

from peer_check import check, finish

CG = "/tmp/cg"
CHUNK = 65536
READS, WRITES = 64, 16

os.makedirs(CG)
subprocess.run(["/bin/busybox", "mount", "-t", "cgroup2", "none", CG], check=True)
check("root io.stat", os.path.exists(CG + "/io.stat"), False)
with open(CG + "/cgroup.subtree_control", "w") as f:
    f.write("+io")
os.mkdir(CG + "/child")
check("child io.stat before I/O", open(CG + "/child/io.stat").read(), "")

devno = open("/sys/block/hostdisk0/dev").read().strip()
major, minor = (int(x) for x in devno.split(":"))
node = "/tmp/hostdisk0"
os.mknod(node, stat.S_IFBLK | 0o600, os.makedev(major, minor))

pid = os.fork()
if pid == 0:
    try:
        with open(CG + "/child/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))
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
        os._exit(0)
    except BaseException as e:
        print(f"child: {e!r}", flush=True)
        os._exit(1)
_, status = os.waitpid(pid, 0)
check("the child's I/O", status, 0)

want = f"{devno} rbytes={READS * CHUNK} wbytes={WRITES * CHUNK} rios={READS} wios={WRITES} dbytes=0 dios=0\n"
check("child io.stat", open(CG + "/child/io.stat").read(), want)
# The root sees the child's groups' sums through nothing of its own.
check("root io.stat after I/O", os.path.exists(CG + "/io.stat"), False)
finish("blkcg_io_stat")
