# Named network namespaces driven by Debian's iproute2 in the guest: `ip netns add` keeps a
# namespace by binding its file onto /run/netns/NAME, `ip netns list` names it, `ip netns
# exec` runs a command inside it, `ip netns identify` names the namespace of a process,
# and `ip netns delete` lets it go. The inode numbers the kernel shows in /proc/PID/ns/net
# must agree with what ip reports; bad names are refused without leaving anything behind.
import os
import re
import subprocess
import time

from iproute2_run import IP, ip
from peer_check import check, finish

BUSYBOX = "/bin/busybox"


def inode_of(path):
    return os.stat(path).st_ino


home = inode_of("/proc/self/ns/net")

for name in ("blue", "red"):
    rc, _ = ip("netns", "add", name)
    check(f"ip netns add {name}", rc, 0)
blue, red = inode_of("/run/netns/blue"), inode_of("/run/netns/red")
check("each name holds its own namespace", len({home, blue, red}), 3)
check("the name is a namespace file", os.stat("/run/netns/blue").st_dev, os.stat("/proc/self/ns/net").st_dev)
check("this process stayed home", inode_of("/proc/self/ns/net"), home)

rc, out = ip("netns", "list")
check("ip netns list", rc, 0)
check("both names listed", sorted(l.split()[0] for l in out.splitlines() if l.strip()), ["blue", "red"])

# A command run inside: its own namespace file is the one the name holds, and it sees only
# the namespace's own loopback device, down.
rc, out = ip("netns", "exec", "blue", BUSYBOX, "readlink", "/proc/self/ns/net")
check("ip netns exec blue readlink", (rc, out.strip()), (0, f"net:[{blue}]"))
rc, out = ip("netns", "exec", "blue", IP, "link", "show")
check("ip netns exec blue ip link show", rc, 0)
links = [l.split(":")[1].strip() for l in out.splitlines() if re.match(r"^\d+: ", l)]
check("only lo inside", links, ["lo"])
check("lo is down inside", bool(re.search(r"^1: lo: <LOOPBACK>", out, re.M)), True)
rc, _ = ip("netns", "exec", "blue", IP, "link", "set", "lo", "up")
check("lo set up inside", rc, 0)
rc, out = ip("netns", "exec", "blue", IP, "link", "show", "lo")
check("and stays up in the namespace", bool(re.search(r"<LOOPBACK,UP", out)), True)
rc, out = ip("netns", "exec", "red", IP, "link", "show", "lo")
check("red's lo is another, still down", bool(re.search(r"^1: lo: <LOOPBACK>", out, re.M)), True)
rc, out = ip("netns", "exec", "blue", BUSYBOX, "sh", "-c", "exit 7")
check("the command's exit status comes back", rc, 7)

# identify: a process inside one of the named namespaces is named by it; one at home by none.
inside = subprocess.Popen([IP, "netns", "exec", "red", BUSYBOX, "sleep", "60"])
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        if inode_of(f"/proc/{inside.pid}/ns/net") == red:
            break
    except FileNotFoundError:
        pass
    time.sleep(0.1)
check("the sleeper is in red", inode_of(f"/proc/{inside.pid}/ns/net"), red)
rc, out = ip("netns", "identify", str(inside.pid))
check("ip netns identify <pid in red>", (rc, out.strip()), (0, "red"))
rc, out = ip("netns", "identify", str(os.getpid()))
check("ip netns identify <pid at home>", (rc, out.strip()), (0, ""))
rc, out = ip("netns", "pids", "red")
check("ip netns pids red", (rc, str(inside.pid) in out.split()), (0, True))
inside.kill()
inside.wait()

# A listener blocked in its receive dies of SIGKILL at once, at home and inside a namespace.
for where in ([], [IP, "netns", "exec", "blue"]):
    mon = subprocess.Popen(where + [IP, "monitor", "link"], stdout=subprocess.DEVNULL)
    time.sleep(1)
    check(f"ip monitor link {where} is still running", mon.poll(), None)
    mon.kill()
    try:
        status = mon.wait(timeout=10)
    except subprocess.TimeoutExpired:
        status = "still running"
    check(f"ip monitor link {where} ends on SIGKILL", status, -9)

# Bad input: refused, nothing made.
rc, out = ip("netns", "add", "blue")
check("a name in use", (rc != 0, "File exists" in out), (True, True))
rc, out = ip("netns", "add", "a/b")
check("a name with a slash", rc != 0, True)
rc, out = ip("netns", "exec", "green", BUSYBOX, "true")
check("exec in a name that does not exist", (rc != 0, "No such file or directory" in out), (True, True))
rc, out = ip("netns", "identify", "999999")
check("identify a pid that does not exist", rc != 0, True)

# delete: the name goes and so does the mount that kept the namespace.
for name in ("blue", "red"):
    rc, _ = ip("netns", "delete", name)
    check(f"ip netns delete {name}", rc, 0)
rc, out = ip("netns", "list")
check("no names left", (rc, out.strip()), (0, ""))
with open("/proc/self/mounts") as f:
    mounts = f.read()
check("no namespace files mounted", "/run/netns/" in mounts, False)
check("home untouched", inode_of("/proc/self/ns/net"), home)

finish("ip-netns-peer")
