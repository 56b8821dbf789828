# The RTC's ioctls that busybox's hwclock does not make, driven by Debian's python3 in the
# guest with fcntl.ioctl and struct: the time set and read back, a wake alarm two seconds
# ahead that a blocking read reports, and the periodic frequency set and read. The node is
# made from the class device's "dev" file.
import fcntl
import os
import stat
import struct
import time

from peer_check import check, finish

RTC_RD_TIME = 0x80247009
RTC_SET_TIME = 0x4024700A
RTC_WKALM_SET = 0x4028700F
RTC_WKALM_RD = 0x80287010
RTC_IRQP_READ = 0x8008700B
RTC_IRQP_SET = 0x4008700C
TM = "9i"  # sec, min, hour, mday, mon, year, wday, yday, isdst
WKALRM = "BBxx" + TM

major, minor = map(int, open("/sys/class/rtc/rtc0/dev").read().split(":"))
os.mknod("/tmp/rtc0", stat.S_IFCHR | 0o600, os.makedev(major, minor))
fd = os.open("/tmp/rtc0", os.O_RDONLY)


def read_time():
    return struct.unpack(TM, fcntl.ioctl(fd, RTC_RD_TIME, bytes(struct.calcsize(TM))))


# 2031-06-15 12:00:00 (tm_year 131, tm_mon 5).
fcntl.ioctl(fd, RTC_SET_TIME, struct.pack(TM, 0, 0, 12, 15, 5, 131, 0, 0, 0))
now = read_time()
check("the time set reads back", now[1:6], (0, 12, 15, 5, 131))
check("within its first second or two", now[0] in (0, 1), True)
since = int(open("/sys/class/rtc/rtc0/since_epoch").read())
check("since_epoch", since in (1939291200, 1939291201), True)

alarm = (now[0] + 2,) + now[1:]
fcntl.ioctl(fd, RTC_WKALM_SET, struct.pack(WKALRM, 1, 0, *alarm))
back = struct.unpack(WKALRM, fcntl.ioctl(fd, RTC_WKALM_RD, bytes(struct.calcsize(WKALRM))))
check("the wake alarm reads back enabled", back[0], 1)
check("at the time set", back[2:8], alarm[:6])
start = time.monotonic()
(event,) = struct.unpack("Q", os.read(fd, 8))
waited = time.monotonic() - start
check("one alarm event", event, 0x1A0)
check("about two seconds later", 0.9 < waited < 3.1, True)

fcntl.ioctl(fd, RTC_IRQP_SET, 32)
(freq,) = struct.unpack("Q", fcntl.ioctl(fd, RTC_IRQP_READ, bytes(8)))
check("the periodic frequency", freq, 32)
os.close(fd)
finish("rtc ioctls")
