# SEOmbri's socket checks seen by Debian's python3: the network test policy (written here
# by the policy tool's own model) loaded and enforcing, the interpreter moved into user_t.
# A socket pair's ends each answer SO_PEERSEC with the other's context, and a request to
# make a link on the route socket, which user_t may not ask for, raises PermissionError.
import os
import socket
import subprocess
import sys

sys.path.insert(0, "/peer")
from peer_check import check, finish
import seombri_policy

SO_PEERSEC = 31
USER = b"system_u:system_r:user_t\0"

os.makedirs("/sys/fs/seombri", exist_ok=True)
subprocess.run(["/bin/busybox", "mount", "-t", "seombrifs", "seombrifs", "/sys/fs/seombri"], check=True)
image = seombri_policy.emit(seombri_policy.net_policy(qemu=True))
with open("/sys/fs/seombri/load", "wb", buffering=0) as f:
    check("policy load", f.write(image), len(image))
with open("/sys/fs/seombri/enforce", "w") as f:
    f.write("1")
with open("/proc/self/attr/current", "w") as f:
    f.write("system_u:system_r:user_t")
with open("/proc/self/attr/current", "rb") as f:
    check("domain", f.read().rstrip(b"\0\n"), USER[:-1])

a, b = socket.socketpair()
check("SO_PEERSEC of the first end", a.getsockopt(socket.SOL_SOCKET, SO_PEERSEC, 256), USER)
check("SO_PEERSEC of the second end", b.getsockopt(socket.SOL_SOCKET, SO_PEERSEC, 256), USER)
a.close()
b.close()

rt = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
# RTM_NEWLINK (16) with NLM_F_REQUEST, and an empty interface record.
newlink = (32).to_bytes(4, "little") + (16).to_bytes(2, "little") + (1).to_bytes(2, "little") + bytes(24)
try:
    rt.sendto(newlink, (0, 0))
    check("RTM_NEWLINK refused", "sent", "PermissionError")
except PermissionError:
    check("RTM_NEWLINK refused", "PermissionError", "PermissionError")
rt.close()
finish("seombri_net")
