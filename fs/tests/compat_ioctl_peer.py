# The terminal commands of the 32-bit ioctl entry's compatible-command table, as this system
# numbers them, against Debian's python3 in the guest: its termios module's numbers must be
# the same, and the kernel must answer them under those numbers.
import fcntl
import os
import struct
import termios

from peer_check import check, finish

# The values the compatible-command table holds (fs/compat_ioctl.cpp); fcntl and socket of
# this python3 carry none of the table's commands.
TABLE = {
    "TIOCOUTQ": 0x5411,
    "FIONREAD": 0x541B,
    "FIONBIO": 0x5421,
    "FIONCLEX": 0x5450,
    "FIOCLEX": 0x5451,
    "FIOASYNC": 0x5452,
}

for name, value in TABLE.items():
    check(f"termios.{name}", getattr(termios, name), value)

# The kernel answers under python's numbers: FIONREAD on a pipe, FIOCLEX on a descriptor.
r, w = os.pipe()
os.write(w, b"x" * 100)
avail = struct.unpack("i", fcntl.ioctl(r, termios.FIONREAD, bytes(4)))[0]
check("FIONREAD on a pipe holding 100 bytes", avail, 100)
os.set_inheritable(r, True)
fcntl.ioctl(r, termios.FIOCLEX)
check("FIOCLEX clears inheritance", os.get_inheritable(r), False)
finish("compat_ioctl")
