# The key service's proc files and settings as user space sees them after start-up, read
# by Debian's python3: the trusted keyring's line in /proc/keys, root's limits in
# /proc/key-users, and the "keys" sysctl directory with its range checks.
import errno
import os
import re
import stat

from peer_check import check, finish

with open("/proc/keys") as f:
    keys = f.read().splitlines()
trusted = [l for l in keys if ".builtin_trusted_keys" in l]
check("one trusted keyring is listed", len(trusted), 1)
if trusted:
    check("its line", re.fullmatch(
        r"[0-9a-f]{8} I------ +\d+ perm 1f0b0000     0     0 keyring   \.builtin_trusted_keys: empty",
        trusted[0]) is not None, True)
    check("its serial is 3 or more", int(trusted[0][:8], 16) >= 3, True)

with open("/proc/key-users") as f:
    users = f.read()
root = re.search(r"^    0: +\d+ (\d+)/(\d+) (\d+)/1000000 (\d+)/25000000$", users, re.M)
check("root's limits in /proc/key-users", root is not None, True)

d = "/proc/sys/kernel/keys"
check("the settings directory is 0555", stat.S_IMODE(os.stat(d).st_mode), 0o555)
want = {"maxkeys": "200", "maxbytes": "20000", "root_maxkeys": "1000000",
        "root_maxbytes": "25000000", "gc_delay": "300"}
for name, value in want.items():
    with open(f"{d}/{name}") as f:
        check(f"{name} starts at {value}", f.read().strip(), value)
    check(f"{name} is 0644", stat.S_IMODE(os.stat(f"{d}/{name}").st_mode), 0o644)


def write(name, value):
    try:
        with open(f"{d}/{name}", "w") as f:
            f.write(value)
        return 0
    except OSError as e:
        return -e.errno


check("maxkeys 0 is refused", write("maxkeys", "0"), -errno.EINVAL)
check("maxkeys 201 is taken", write("maxkeys", "201"), 0)
with open(f"{d}/maxkeys") as f:
    check("and reads back", f.read().strip(), "201")
check("gc_delay 0 is taken", write("gc_delay", "0"), 0)

finish("keys-proc")
