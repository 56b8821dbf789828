# The fuse ROM over real memory: the runner fills a no-map region with fuse-rom.bin and
# describes it as a "bnqe,dravik" node with three cells, one past the 4 KiB window. The cell
# files must hold exactly the file's bytes, the bit field as computed here from them.
import os
import subprocess

from peer_check import check, finish

rom = open("/peer/fuse-rom.bin", "rb").read()
d = "/sys/bus/nvmem/devices/dravik0"
check("cell files", sorted(n for n in os.listdir(d) if n in ("serial", "calib", "past")), ["calib", "serial"])
check("serial", open(d + "/serial", "rb").read(), rom[0x100:0x110])
# "bits" <4 6> over the little-endian bytes 0x200-0x201: bits 4 to 9, the second byte cleared.
word = rom[0x200] | rom[0x201] << 8
check("calib", open(d + "/calib", "rb").read(), bytes([(word >> 4) & 0x3F, 0]))
check("serial mode", oct(os.stat(d + "/serial").st_mode & 0o777), "0o444")
check("calib size", os.stat(d + "/calib").st_size, 2)
with open(d + "/serial", "rb") as f:
    f.seek(5)
    check("serial from offset 5", f.read(3), rom[0x105:0x108])
# The cell past the window was refused at boot, by name.
log = subprocess.run(["/bin/busybox", "dmesg"], capture_output=True, text=True).stdout
check("past refused", "nvmem dravik0: cell past out of the nvmem's 4096 bytes" in log, True)
finish("fuse-rom")
