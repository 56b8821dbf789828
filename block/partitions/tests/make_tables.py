#!/usr/bin/python3
"""Writes the partition-table images the parser tests read, with the real tools: sgdisk for
GPT, sfdisk for MS-DOS tables. A few images are then damaged on purpose (a header's CRC, a
protective MBR overwritten, an extended chain made to loop), which the tools cannot do.

Usage: make_tables.py OUTDIR. Every image also gets a "<name>.json", sfdisk's own reading
of it, for the tests that compare with it."""
import os
import shutil
import subprocess
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
SECTOR = 512


def path(name):
    return os.path.join(out, name)


def blank(name, size):
    p = path(name)
    if os.path.exists(p):
        os.unlink(p)
    with open(p, "wb") as f:
        f.truncate(size)
    return p


def sgdisk(name, *args):
    subprocess.run(["sgdisk", *args, path(name)], check=True, stdout=subprocess.DEVNULL)


def sfdisk(name, script):
    subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", path(name)], input=script.encode(),
                   check=True, stdout=subprocess.DEVNULL)


def json_of(name):
    with open(path(name) + ".json", "wb") as f:
        subprocess.run(["sfdisk", "--json", path(name)], check=True, stdout=f)


def uuid(n):
    return "11111111-2222-4333-8444-5555555555%02x" % n


def patch(name, offset, data):
    with open(path(name), "r+b") as f:
        f.seek(offset)
        f.write(data)


# Three GPT partitions on a 4 MiB disk, with names and fixed unique GUIDs.
blank("gpt3.img", 4 << 20)
sgdisk("gpt3.img", "-o", "-U", "0a1b2c3d-0000-4000-8000-00000000d15c",
       "-n", "1:2048:+1M", "-c", "1:boot", "-u", "1:" + uuid(1),
       "-n", "2:0:+1M", "-c", "2:system", "-u", "2:" + uuid(2),
       "-n", "3:0:0", "-c", "3:userdata", "-u", "3:" + uuid(3))
json_of("gpt3.img")

# Primaries 1 and 3, extended 2 holding three logicals (5-7).
DOS_EXT = """label: dos
label-id: 0x0a1b2c3d
unit: sectors
{ss}
start={a}, size={a}, type=83
start={d}, size={e}, type=5
start={b}, size={a}, type=83
start={f}, size={a}, type=83
start={g}, size={a}, type=82
start={h}, size={a}, type=83
"""
blank("dos_ext.img", 16 << 20)
sfdisk("dos_ext.img", DOS_EXT.format(ss="", a=2048, b=4096, d=8192, e=16384, f=10240, g=14336, h=18432))
json_of("dos_ext.img")
# The same table on a disk of 4096-byte sectors, where every value counts eight 512-byte
# ones. sfdisk takes a file's sectors as 512 bytes, fdisk is told the size.
blank("dos_ext4k.img", 16 << 20)
subprocess.run(["fdisk", "-b", "4096", path("dos_ext4k.img")], check=True, stdout=subprocess.DEVNULL,
               input=b"o\nn\np\n1\n256\n511\nn\ne\n2\n1024\n3071\nn\np\n3\n512\n767\n"
                     b"n\nl\n1280\n1535\nn\nl\n1792\n2047\nn\nl\n2304\n2559\n"
                     b"t\n6\n82\nx\ni\n0x0a1b2c3d\nr\nw\n")

# A plain MBR written over gpt3's protective one: the disk reads as MS-DOS unless GPT is forced.
blank("dos1.img", 4 << 20)
sfdisk("dos1.img", "label: dos\nlabel-id: 0x12345678\nunit: sectors\n\nstart=2048, size=1024, type=83\n")
shutil.copy(path("gpt3.img"), path("gpt_over_dos.img"))
with open(path("dos1.img"), "rb") as f:
    patch("gpt_over_dos.img", 0, f.read(SECTOR))

# The primary header's CRC broken; the alternate at the last LBA is intact.
shutil.copy(path("gpt3.img"), path("gpt_badcrc.img"))
with open(path("gpt3.img"), "rb") as f:
    f.seek(SECTOR + 16)
    crc = f.read(1)
patch("gpt_badcrc.img", SECTOR + 16, bytes([crc[0] ^ 0xff]))

# An entry array of 129 entries (sgdisk rounds it up to whole sectors), partitions 1-16 and 129.
blank("gpt129.img", 4 << 20)
args = ["-o", "-a", "8", "-S", "129"]
for n in range(1, 17):
    args += ["-n", "%d:%d:+64" % (n, 2048 + (n - 1) * 128)]
args += ["-n", "129:%d:+64" % (2048 + 16 * 128)]
sgdisk("gpt129.img", *args)

# Names: 36 characters, a Latin-1 letter (U+00E9), a control character (U+0007), and none.
blank("gpt_names.img", 4 << 20)
subprocess.run(["sgdisk", "-o", "-a", "8", "-n", "1:2048:+64", "-c", "1:abcdefghijklmnopqrstuvwxyz0123456789",
                "-n", "2:0:+64", "-c", "2:caf\u00e9".encode(), "-n", "3:0:+64", "-c", b"3:a\x07b",
                "-n", "4:0:+64", path("gpt_names.img")], check=True, stdout=subprocess.DEVNULL)

# An extended partition whose first record holds no partition and links to itself.
blank("dos_loop.img", 4 << 20)
sfdisk("dos_loop.img", "label: dos\nunit: sectors\n\nstart=2048, size=1024, type=83\n"
       "start=4096, size=2048, type=5\nstart=4160, size=512, type=83\n")
ebr = 4096 * SECTOR
entry = bytes([0, 0, 0, 0, 5, 0, 0, 0]) + (0).to_bytes(4, "little") + (2048).to_bytes(4, "little")
patch("dos_loop.img", ebr + 446, entry + bytes(16))

# Partitions past the end of a 16 MiB disk, made on a 32 MiB image: p2 ends past it, p3
# starts past it.
blank("dos_beyond.img", 32 << 20)
sfdisk("dos_beyond.img", "label: dos\nunit: sectors\n\nstart=2048, size=2048, type=83\n"
       "start=20480, size=16384, type=83\nstart=40960, size=2048, type=83\n")

# The benchmark's pair: 128 GPT entries and 20 logical partitions.
blank("gpt128.img", 64 << 20)
args = ["-o", "-a", "8"]
for n in range(1, 129):
    args += ["-n", "%d:%d:+256" % (n, 2048 + (n - 1) * 256)]
sgdisk("gpt128.img", *args)
blank("dos20.img", 64 << 20)
script = "label: dos\nunit: sectors\n\nstart=2048, size=2048, type=83\nstart=8192, size=100000, type=5\n"
for n in range(20):
    script += "start=%d, size=2048, type=83\n" % (8192 + 64 + n * 4096)
sfdisk("dos20.img", script)

# Crafted GPTs: gpt3 edited, with the CRCs made right again where the case needs it
# (zlib's CRC-32 is the one GPT uses).
import zlib


def read(name):
    with open(path(name), "rb") as f:
        return bytearray(f.read())


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)


def seal(img, lba=1):
    """Recomputes the entry array's and then the header's CRC of the header at lba."""
    h = lba * SECTOR
    size = int.from_bytes(img[h + 12:h + 16], "little")
    entries = int.from_bytes(img[h + 72:h + 80], "little") * SECTOR
    count = int.from_bytes(img[h + 80:h + 84], "little")
    if count <= 1024:
        img[h + 88:h + 92] = zlib.crc32(bytes(img[entries:entries + count * 128])).to_bytes(4, "little")
    img[h + 16:h + 20] = bytes(4)
    img[h + 16:h + 20] = zlib.crc32(bytes(img[h:h + size])).to_bytes(4, "little")


ENTRIES = 2 * SECTOR
base = read("gpt3.img")
# Entry 2 ends before it starts.
img = bytearray(base)
e = ENTRIES + 128
img[e + 40:e + 48] = (4000).to_bytes(8, "little")
seal(img)
write("gpt_wrap.img", img)
# The entry array's CRC no longer matches.
img = bytearray(base)
img[ENTRIES + 128 + 32] ^= 1
write("gpt_badarray.img", img)
# 32,769 entries: more than the 4 MiB the array may hold.
img = bytearray(base)
img[SECTOR + 80:SECTOR + 84] = (32769).to_bytes(4, "little")
seal(img)
write("gpt_32769.img", img)
# Header sizes of 91 and of 513 (above the block).
for size, name in ((91, "gpt_hdr91.img"), (513, "gpt_hdr513.img")):
    img = bytearray(base)
    img[SECTOR + 12:SECTOR + 16] = size.to_bytes(4, "little")
    seal(img)
    write(name, img)

# An extended record whose four slots all hold logical partitions outside the extended
# partition: those in slots 1 and 2 are taken, those in slots 3 and 4 ignored.
img = read("dos_loop.img")
ebr = 4096 * SECTOR
def dos_entry(kind, start, size):
    return bytes([0, 0, 0, 0, kind, 0, 0, 0]) + start.to_bytes(4, "little") + size.to_bytes(4, "little")
img[ebr + 446:ebr + 510] = b"".join(dos_entry(0x83, 2048 + n * 256, 256) for n in range(4))
write("dos_outside.img", img)

# A record holding a logical partition and a link back to itself: the walk is bounded only
# by the partition numbers it uses up.
img = read("dos_loop.img")
img[ebr + 446:ebr + 510] = dos_entry(0x83, 64, 512) + dos_entry(0x05, 0, 2048) + bytes(32)
write("dos_loop_logical.img", img)
