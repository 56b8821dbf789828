# Network namespaces driven by Debian's python3 in the guest through the C library's unshare
# and setns (ctypes): the process moves into a new namespace, back home and away again by
# descriptors opened before, and each namespace's identity is read back from /proc/self/ns.
import ctypes
import os

from peer_check import check, finish

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000
CLONE_NEWUTS = 0x04000000


def ns():
    return os.readlink("/proc/self/ns/net")


def call(fn, *args):
    ctypes.set_errno(0)
    r = fn(*args)
    return (r, ctypes.get_errno() if r < 0 else 0)


first = ns()
check("the link names a net namespace", first.startswith("net:[") and first.endswith("]"), True)
check("the link names the file's inode", first, f"net:[{os.stat('/proc/self/ns/net').st_ino}]")
home = os.open("/proc/self/ns/net", os.O_RDONLY)

check("unshare", call(libc.unshare, CLONE_NEWNET), (0, 0))
second = ns()
check("a new namespace", second != first, True)
away = os.open("/proc/self/ns/net", os.O_RDONLY)
check("its file is another inode", os.fstat(away).st_ino != os.fstat(home).st_ino, True)

check("setns home", call(libc.setns, home, CLONE_NEWNET), (0, 0))
check("at home", ns(), first)
check("setns away, any type", call(libc.setns, away, 0), (0, 0))
check("away again", ns(), second)

# A child shares its parent's namespace.
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, ns().encode())
    os._exit(0)
os.close(w)
got = os.read(r, 64).decode()
os.waitpid(pid, 0)
check("a child shares the namespace", got, second)

check("a net file as a UTS namespace", call(libc.setns, home, CLONE_NEWUTS), (-1, 22))
check("still away", ns(), second)
check("/proc/net follows the task", os.readlink("/proc/net"), "self/net")
finish("net namespaces")
