# Debian's python3 in the guest, dynamically linked against Debian's C library: the loader,
# the shared libraries and the standard library all come from the initramfs. The script
# checks what a program of its kind takes for granted of the kernel: its own identity, a
# child process, a pipe, a file on tmpfs, a thread, a memory map and a C extension module
# loaded from lib-dynload.
import mmap
import os
import sys
import threading

from peer_check import check, finish


check("machine", os.uname().machine, "aarch64")
check("pid 1 is /init's shell", os.getppid(), 1)

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.write(w, b"from the child")
    os._exit(7)
_, status = os.waitpid(pid, 0)
check("child's exit status", os.waitstatus_to_exitcode(status), 7)
check("pipe", os.read(r, 100), b"from the child")

with open("/tmp/peer-file", "wb") as f:
    f.write(b"x" * 10000)
check("tmpfs file size", os.stat("/tmp/peer-file").st_size, 10000)

seen = []
t = threading.Thread(target=lambda: seen.append(threading.get_ident()))
t.start()
t.join()
check("a second thread ran", len(seen) == 1 and seen[0] != threading.get_ident(), True)

m = mmap.mmap(-1, 65536)
m[4096:4100] = b"page"
check("anonymous map", m[4096:4100], b"page")

finish(f"python3 {sys.version.split()[0]}")
