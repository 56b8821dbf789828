#!/usr/bin/python3
"""libseccomp's resolver against this kernel's tables: seccomp and keyctl get in each
architecture the number the table gives them, and each table's slot holds the call."""
import re
import subprocess
import sys

src = sys.argv[1]
tables = {"aarch64": src + "/arch/arm64/kernel/syscall_list64.h", "arm": src + "/arch/arm64/kernel/syscall_list32.h"}
want = {("aarch64", "seccomp"): 277, ("arm", "seccomp"): 383, ("aarch64", "keyctl"): 219, ("arm", "keyctl"): 311}
failed = False
for (arch, call), number in sorted(want.items()):
    got = int(subprocess.run(["scmp_sys_resolver", "-a", arch, call], check=True, capture_output=True,
                             text=True).stdout.strip())
    slot = re.search(r"__SYSCALL\((\d+), %s, (\w+)\)" % call, open(tables[arch]).read())
    ok = got == number and slot and int(slot.group(1)) == number and slot.group(2) != "sys_ni_syscall"
    print("%s %s: resolver %d, table %s" % (arch, call, got, slot.group(0) if slot else "none"))
    failed |= not ok
sys.exit(1 if failed else 0)
