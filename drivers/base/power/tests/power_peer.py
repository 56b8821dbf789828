# Device power management as user space sees it: the "power" directories of the serial
# line, the real-time clock and the line's terminal, the "wakeup" class, and the CPU wake-up
# latency limit of /dev/cpu_dma_latency, set by a program of our own (cpu_dma_latency) and
# read back here with struct.
import errno
import os
import struct
import subprocess
import time

from peer_check import check, finish

AMBA = "/sys/bus/amba/devices"


def read(path):
    with open(path) as f:
        return f.read()


def write(path, text):
    try:
        with open(path, "w") as f:
            f.write(text)
        return 0
    except OSError as e:
        return -e.errno


uart = f"{AMBA}/9000000.pl011/power"
check("pl011 runtime_status", read(f"{uart}/runtime_status"), "active\n")
check("pl011 control", read(f"{uart}/control"), "auto\n")
check("pl011 autosuspend_delay_ms without autosuspend", write(f"{uart}/autosuspend_delay_ms", "5"), -errno.EIO)
check("pl011 control refuses maybe", write(f"{uart}/control", "maybe"), -errno.EINVAL)
check("pl011 control kept", read(f"{uart}/control"), "auto\n")
first = int(read(f"{uart}/runtime_active_time"))
# Milliseconds of the guest's own clock: wait until it has moved on by more than one.
deadline = time.monotonic() + 30
while int(read(f"{uart}/runtime_active_time")) <= first + 1 and time.monotonic() < deadline:
    time.sleep(0.05)
check("pl011 runtime_active_time grows", int(read(f"{uart}/runtime_active_time")) > first, True)

tty = "/sys/class/tty/ttyAMA0/power"
check("ttyAMA0 wakeup", read(f"{tty}/wakeup"), "disabled\n")
check("ttyAMA0 wakeup refuses enable", write(f"{tty}/wakeup", "enable"), -errno.EINVAL)
check("ttyAMA0 wakeup kept", read(f"{tty}/wakeup"), "disabled\n")
check("ttyAMA0 wakeup takes enabled", write(f"{tty}/wakeup", "enabled"), 0)
check("ttyAMA0 wakeup now", read(f"{tty}/wakeup"), "enabled\n")
names = [read(f"/sys/class/wakeup/{d}/name") for d in sorted(os.listdir("/sys/class/wakeup"))]
check("a wakeup class device named ttyAMA0", "ttyAMA0\n" in names, True)

major, minor = read("/sys/class/misc/cpu_dma_latency/dev").strip().split(":")
os.makedirs("/dev", exist_ok=True)
node = "/dev/cpu_dma_latency"
if not os.path.exists(node):
    os.mknod(node, 0o600 | 0o020000, os.makedev(int(major), int(minor)))
os.chmod("/peer/cpu_dma_latency.a64.exec", 0o755)
run = subprocess.run(["/peer/cpu_dma_latency.a64.exec"], capture_output=True)
check("cpu_dma_latency program", run.returncode, 0)
check("its two answers", struct.unpack("<ii", run.stdout) if len(run.stdout) == 8 else run.stdout,
      (2000000000, 1000))

fd = os.open(node, os.O_RDWR)
check("a new opener reads the default", struct.unpack("<i", os.read(fd, 4))[0], 2000000000)
os.write(fd, b"3e8")
try:
    os.write(fd, b"zz")
    bad = 0
except OSError as e:
    bad = -e.errno
check("zz is refused", bad, -errno.EINVAL)
check("the request is kept", struct.unpack("<i", os.pread(fd, 4, 0))[0], 1000)
os.close(fd)

# Last, as it takes the clock away: its driver let go of it, runtime PM is disabled again.
check("pl031 runtime_status bound", read(f"{AMBA}/9010000.pl031/power/runtime_status"), "active\n")
check("unbind pl031", write("/sys/bus/amba/drivers/rtc-pl031/unbind", "9010000.pl031"), 0)
check("pl031 runtime_status", read(f"{AMBA}/9010000.pl031/power/runtime_status"), "unsupported\n")

finish("power peer")
