# The trace core's files as a program in the guest sees them, from Debian's python3: tracefs
# mounted at its mount point, markers written from a process pinned to each CPU and read
# back from "trace_pipe" with the writer's command name, pid and CPU, whole pages from each
# CPU's "trace_pipe_raw", and the control files' texts.
import ctypes
import errno
import os
import re

from peer_check import check, finish

T = "/sys/kernel/tracing"
os.system(f"/bin/busybox mount -t tracefs nodev {T}")


def read(name):
    with open(f"{T}/{name}") as f:
        return f.read()


def write(name, text):
    fd = os.open(f"{T}/{name}", os.O_WRONLY)
    try:
        return os.write(fd, text.encode() if isinstance(text, str) else text)
    except OSError as e:
        return -e.errno
    finally:
        os.close(fd)


def drain(path="trace_pipe"):
    fd = os.open(f"{T}/{path}", os.O_RDONLY | os.O_NONBLOCK)
    out = b""
    try:
        while True:
            try:
                piece = os.read(fd, 65536)
            except BlockingIOError:
                break
            if not piece:
                break
            out += piece
    finally:
        os.close(fd)
    return out


check("mounted", os.path.exists(f"{T}/trace_marker"), True)
check("current tracer", read("current_tracer"), "nop\n")
check("available tracers", read("available_tracers"), "nop\n")
check("clock", read("trace_clock"), "[local] global counter uptime perf mono mono_raw boot\n")
check("buffer size before use", read("buffer_size_kb"), "7 (expanded: 1408)\n")
check("zero size", write("buffer_size_kb", "0"), -errno.EINVAL)
check("selecting nop", write("current_tracer", "nop"), 3)
check("buffer size once expanded", read("buffer_size_kb"), "1408\n")
check("cpumask", read("tracing_cpumask"), "f\n")
check("options listing", read("trace_options").split("\n")[:3], ["print-parent", "nosym-offset", "nosym-addr"])
check("marker modes", (os.stat(f"{T}/trace_marker").st_mode & 0o777, os.stat(f"{T}/trace_marker_raw").st_mode & 0o777),
      (0o220, 0o220))
check("per-CPU directories", sorted(os.listdir(f"{T}/per_cpu")), ["cpu0", "cpu1", "cpu2", "cpu3"])
check("per-CPU files", sorted(os.listdir(f"{T}/per_cpu/cpu0")),
      ["buffer_size_kb", "stats", "trace", "trace_pipe", "trace_pipe_raw"])

# One marker from a child pinned to each CPU. An enabled event (with "record-cmd" on) starts
# the task-name recorder, which saves each writer's name when it next leaves its CPU; a
# rarely hit event keeps the pipe to the markers.
check("record-cmd on", "record-cmd" in read("trace_options").split("\n"), True)
check("name recorder's user", write("events/task/task_rename/enable", "1"), 1)
with open("/proc/self/comm") as f:
    comm = f.read().strip()
drain()
pids = {}
for cpu in range(4):
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, {cpu})
        write("trace_marker", f"from-cpu{cpu}")
        os._exit(0)
    os.waitpid(pid, 0)
    pids[cpu] = pid
text = drain().decode(errors="replace")
saved = read("saved_cmdlines").split("\n")
for cpu in range(4):
    m = re.search(rf"^ *(\S+)-(\d+) +\[00{cpu}\] .*: from-cpu{cpu}\n", text, re.M)
    check(f"marker of CPU {cpu}", (m.group(1), int(m.group(2))) if m else text, (comm, pids[cpu]))
    check(f"saved name of CPU {cpu}'s writer", f"{pids[cpu]} {comm}" in saved, True)
check("name recorder stopped", write("events/task/task_rename/enable", "0"), 1)

# Whole pages from each CPU's raw pipe.
for cpu in range(4):
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, {cpu})
        for i in range(20):
            write("trace_marker", "r" * 500)
        os._exit(0)
    os.waitpid(pid, 0)
    fd = os.open(f"{T}/per_cpu/cpu{cpu}/trace_pipe_raw", os.O_RDONLY | os.O_NONBLOCK)
    sizes = []
    try:
        while True:
            try:
                piece = os.read(fd, 4096)
            except BlockingIOError:
                break
            if not piece:
                break
            sizes.append(len(piece))
    finally:
        os.close(fd)
    check(f"raw pages of CPU {cpu}", (len(sizes) >= 2, set(sizes)), (True, {4096}))

check("empty pipe", drain(), b"")
# A marker from a buffer that is not there leaves "<faulted>" and fails (the copy is tried
# with faults off, which on a CPU without PAN is the kernel's own check).
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open(f"{T}/trace_marker", os.O_WRONLY)
got = libc.write(fd, ctypes.c_void_p(0x10), 5)
check("faulting marker", (got, ctypes.get_errno()), (-1, errno.EFAULT))
os.close(fd)
check("faulted record", drain().decode().endswith(": <faulted>\n"), True)
check("raw marker of 3 bytes", write("trace_marker_raw", b"abc"), -errno.EINVAL)
check("raw marker", write("trace_marker_raw", b"\x01\x00\x00\x00data"), 8)
drain()
check("tracing off", write("tracing_on", "0"), 1)
check("marker while off", write("trace_marker", "x"), -errno.EBADF)
check("tracing on", write("tracing_on", "1"), 1)
check("README start", read("README").split("\n")[0], "tracing mini-HOWTO:")
check("saved_cmdlines_size", read("saved_cmdlines_size"), "128\n")
formats = read("printk_formats")
check("IPI name among the tracepoint strings",
      bool(re.search(r'^0x[0-9a-f]{16} : "Rescheduling interrupts"$', formats, re.M)), True)
finish("tracefs")
