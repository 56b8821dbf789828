#!/usr/bin/python3
"""Filters made by libseccomp, as a real peer of the kernel's checker: default allow, getppid
answered with EPERM, getuid trapped, getgid logged, getegid killing the process. One file per
architecture (aarch64 and arm): the four call numbers libseccomp resolved for it (little-endian
32-bit words), then the raw classic program libseccomp exported. The benchmark's 20-call allow
list goes into a third file of the same layout (its numbers unused)."""
import os
import struct
import sys

import seccomp

CALLS = ("getppid", "getuid", "getgid", "getegid")


def build(arch, path):
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    # Only the named architecture: any other call record is refused by the filter itself.
    f.add_arch(arch)
    f.remove_arch(seccomp.Arch.NATIVE)
    f.add_rule(seccomp.ERRNO(1), "getppid")
    f.add_rule(seccomp.TRAP, "getuid")
    f.add_rule(seccomp.LOG, "getgid")
    f.add_rule(seccomp.KILL_PROCESS, "getegid")
    numbers = [seccomp.resolve_syscall(arch, c) for c in CALLS]
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(struct.pack("<4i", *numbers))
        out.flush()
        f.export_bpf(out)
    os.replace(tmp, path)


# The benchmark's allow list: twenty calls, getppid added last; anything else kills.
BENCH_ALLOWED = ("read", "write", "close", "exit", "exit_group", "mmap", "munmap", "brk", "openat", "fstat",
                 "rt_sigreturn", "rt_sigaction", "rt_sigprocmask", "getpid", "gettid", "clock_gettime",
                 "nanosleep", "futex", "prctl", "getppid")


def build_bench(path):
    f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
    f.add_arch(seccomp.Arch.AARCH64)
    f.remove_arch(seccomp.Arch.NATIVE)
    for call in BENCH_ALLOWED:
        f.add_rule(seccomp.ALLOW, call)
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(struct.pack("<4i", 0, 0, 0, 0))
        out.flush()
        f.export_bpf(out)
    os.replace(tmp, path)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    build(seccomp.Arch.AARCH64, os.path.join(out_dir, "aarch64.bpf"))
    build(seccomp.Arch.ARM, os.path.join(out_dir, "arm.bpf"))
    build_bench(os.path.join(out_dir, "bench_aarch64.bpf"))


if __name__ == "__main__":
    main()
