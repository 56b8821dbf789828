#!/usr/bin/env python3
"""Bad executables for the loader's tests, made from one good static program.

Each row of ROWS is one mutation of the good program, written as <out>/<row>.elf, with
the answer exec must give: "noexec" (execve fails with -ENOEXEC and the caller lives on),
"segv" (the failure comes after the point of no return: the child dies of SIGSEGV) or
"runs" (the program still runs and exits as the good one does), "later" (it runs and
sees the bytes of the later of two overlapping segments) or "zeros" (it runs, and given
the address where its last segment's file data ends as its mode, finds zeros from there
to the end of that page). A header lists the rows
for the suite that runs them (ELF_FIXTURE(symbol, file, outcome) per row, and
ELF_FIXTURE_INTERP(symbol, file, path) for the relocatable interpreter):

  elf_fixtures.py GOOD OUT_DIR HEADER [--interp PATH] [--overlap-marker TEXT]

--interp names where the suite puts the "rel_interp" file (a relocatable ELF used as an
interpreter). --overlap-marker is a text that the good program holds in a loaded segment:
the "overlap" row maps a copy of that page, with the marker's first byte changed, over
the original by a later program header, so the program sees the later bytes.
Works for 64- and 32-bit little-endian programs.
"""
import argparse
import os
import struct
import sys

PT_LOAD, PT_INTERP = 1, 3
PF_X, PF_W, PF_R = 1, 2, 4
ET_REL = 1
PAGE = 4096


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            sys.exit("elf_fixtures: not an ELF file")
        self.data = bytearray(data)
        self.is64 = data[4] == 2
        if self.is64:
            self.hfmt, self.pfmt = "<16sHHIQQQIHHHHHH", "<IIQQQQQQ"
        else:
            self.hfmt, self.pfmt = "<16sHHIIIIIHHHHHH", "<IIIIIIII"
        self.hsize = struct.calcsize(self.hfmt)
        self.psize = struct.calcsize(self.pfmt)
        h = list(struct.unpack_from(self.hfmt, self.data, 0))
        (self.ident, self.type, self.machine, self.version, self.entry, self.phoff,
         self.shoff, self.flags, _, self.phentsize, phnum, *self.sections) = h
        self.phdrs = [self.read_phdr(self.phoff + i * self.phentsize) for i in range(phnum)]
        self.task_size = 1 << 39 if self.is64 else 0xFFFFF000

    def read_phdr(self, off):
        f = struct.unpack_from(self.pfmt, self.data, off)
        if self.is64:
            t, flags, offset, vaddr, paddr, filesz, memsz, align = f
        else:
            t, offset, vaddr, paddr, filesz, memsz, flags, align = f
        return dict(type=t, flags=flags, offset=offset, vaddr=vaddr, paddr=paddr,
                    filesz=filesz, memsz=memsz, align=align)

    def pack_phdr(self, p):
        if self.is64:
            return struct.pack(self.pfmt, p["type"], p["flags"], p["offset"], p["vaddr"],
                               p["paddr"], p["filesz"], p["memsz"], p["align"])
        return struct.pack(self.pfmt, p["type"], p["offset"], p["vaddr"], p["paddr"],
                           p["filesz"], p["memsz"], p["flags"], p["align"])

    def loads(self):
        return [p for p in self.phdrs if p["type"] == PT_LOAD]

    def append(self, blob, align=1):
        while len(self.data) % align:
            self.data.append(0)
        off = len(self.data)
        self.data += blob
        return off

    def build(self, phentsize=None, phnum=None, phoff=None, move_table=False):
        """The file with the header and program headers written back. move_table puts
        the table at the end of the file (room for added headers)."""
        table = b"".join(self.pack_phdr(p) for p in self.phdrs)
        if move_table:
            self.phoff = self.append(table, 8)
        else:
            self.data[self.phoff:self.phoff + len(table)] = table
        h = struct.pack(self.hfmt, self.ident, self.type, self.machine, self.version,
                        self.entry, self.phoff if phoff is None else phoff, self.shoff,
                        self.flags, self.hsize, self.psize if phentsize is None else phentsize,
                        len(self.phdrs) if phnum is None else phnum, *self.sections)
        self.data[0:self.hsize] = h
        return bytes(self.data)


def with_interp(elf, path_bytes):
    off = elf.append(path_bytes)
    elf.phdrs.insert(0, dict(type=PT_INTERP, flags=PF_R, offset=off, vaddr=0, paddr=0,
                             filesz=len(path_bytes), memsz=len(path_bytes), align=1))
    return elf.build(move_table=True)


def many_loads(elf, count):
    last = elf.loads()[-1]
    while len(elf.phdrs) < count:
        elf.phdrs.append(dict(last))
    return elf.build(move_table=True)


def readonly_bss(elf):
    last = elf.loads()[-1]
    last["flags"] = PF_R
    if last["memsz"] == last["filesz"]:
        last["memsz"] += 64
    if (last["vaddr"] + last["filesz"]) % PAGE == 0:
        sys.exit("elf_fixtures: the last segment's file data ends on a page boundary")
    return elf.build()


def writable_bss_tail(elf):
    """The last segment made writable with a bss in its last page, and the file's bytes
    from the segment's end to that page's end all 0xFF: the loader must clear them."""
    last = elf.loads()[-1]
    last["flags"] = PF_R | PF_W
    end_va = last["vaddr"] + last["filesz"]
    if end_va % PAGE == 0:
        sys.exit("elf_fixtures: the last segment's file data ends on a page boundary")
    end = last["offset"] + last["filesz"]
    page_end = end + PAGE - end_va % PAGE
    if len(elf.data) < page_end:
        elf.data += bytes(page_end - len(elf.data))
    elf.data[end:page_end] = b"\xff" * (page_end - end)
    last["memsz"] = last["filesz"] + 64
    # The section table may lie in the bytes just filled: the file keeps none.
    elf.shoff = 0
    elf.sections = [elf.sections[0], 0, 0]
    return elf.build()


def overlap(elf, marker):
    if not marker:
        sys.exit("elf_fixtures: the overlap row needs --overlap-marker")
    at = bytes(elf.data).find(marker)
    if at < 0:
        sys.exit("elf_fixtures: the marker is not in the program")
    seg = next((p for p in elf.loads() if p["offset"] <= at < p["offset"] + p["filesz"]), None)
    if seg is None:
        sys.exit("elf_fixtures: the marker is outside the loaded segments")
    page_off = (at - seg["offset"] + (seg["vaddr"] % PAGE)) // PAGE * PAGE
    file_page = seg["offset"] - seg["vaddr"] % PAGE + page_off
    copy = bytearray(elf.data[file_page:file_page + PAGE].ljust(PAGE, b"\0"))
    copy[at - file_page] ^= 0x20  # the marker's first letter changes case
    off = elf.append(bytes(copy), PAGE)
    vaddr = seg["vaddr"] - seg["vaddr"] % PAGE + page_off
    elf.phdrs.append(dict(type=PT_LOAD, flags=seg["flags"] & ~PF_W, offset=off, vaddr=vaddr,
                          paddr=vaddr, filesz=PAGE, memsz=PAGE, align=PAGE))
    return elf.build(move_table=True)


def first_load(elf, **fields):
    elf.loads()[0].update(fields)
    return elf.build()


def rows(elf_of, args):
    max_headers = 73 if elf_of().is64 else 128
    # A segment that cannot be mapped: past every address a program may use.
    huge = (1 << 60) if elf_of().is64 else 0xFFFFF000
    task = elf_of().task_size
    # The first size past the limit that the header's field can hold.
    over_task = task + PAGE if elf_of().is64 else 0xFFFFFFFF
    interp = args.interp.encode() + b"\0"

    def rel(e):
        e.type = ET_REL
        return e.build()

    def entry_at(e, value):
        e.entry = value
        return e.build()

    return [
        ("short", "noexec", lambda e: bytes(e.data[:e.hsize - 1])),
        ("phentsize", "noexec", lambda e: e.build(phentsize=e.psize - 1)),
        ("phnum_zero", "noexec", lambda e: e.build(phnum=0)),
        ("phnum_max", "runs", lambda e: many_loads(e, max_headers)),
        ("phnum_over", "noexec", lambda e: many_loads(e, max_headers + 1)),
        ("phdrs_past_eof", "noexec", lambda e: e.build(phoff=len(e.data))),
        ("interp_1", "noexec", lambda e: with_interp(e, b"\0")),
        ("interp_4097", "noexec", lambda e: with_interp(e, b"/" * 4096 + b"\0")),
        ("interp_no_nul", "noexec", lambda e: with_interp(e, interp[:-1])),
        ("filesz_over_memsz", "segv",
         lambda e: first_load(e, memsz=e.loads()[0]["filesz"] - 1)),
        ("memsz_over_task", "segv", lambda e: first_load(e, memsz=over_task)),
        ("filesz_huge", "segv", lambda e: first_load(e, filesz=huge, memsz=huge)),
        ("entry_at_task", "segv", lambda e: entry_at(e, task)),
        ("rel_interp", "segv", lambda e: with_interp(e, interp)),
        ("readonly_bss", "segv", readonly_bss),
        ("overlap", "later", lambda e: overlap(e, args.overlap_marker.encode())),
        ("bss_tail", "zeros", writable_bss_tail),
    ], rel


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("good")
    ap.add_argument("out_dir")
    ap.add_argument("header")
    ap.add_argument("--interp", default="/rel_interp")
    ap.add_argument("--overlap-marker", default="")
    ap.add_argument("--prefix", default="elf")
    args = ap.parse_args()
    good = open(args.good, "rb").read()
    os.makedirs(args.out_dir, exist_ok=True)

    def elf_of():
        return Elf(good)

    table, rel = rows(elf_of, args)
    lines = ["// Made by tools/elf_fixtures.py: one mutation of a good program per row.",
             ""]
    outcome = {"noexec": "ELF_FIXTURE_NOEXEC", "segv": "ELF_FIXTURE_SEGV", "runs": "ELF_FIXTURE_RUNS",
               "later": "ELF_FIXTURE_LATER", "zeros": "ELF_FIXTURE_ZEROS"}
    for name, expect, make in table + [("rel_interp_file", "runs", rel)]:
        if name == "overlap" and not args.overlap_marker:
            continue
        data = make(elf_of())
        with open(os.path.join(args.out_dir, f"{args.prefix}_{name}.elf"), "wb") as f:
            f.write(data)
        sym = f"{args.prefix}_{name}"
        if name == "rel_interp_file":
            lines.append(f'ELF_FIXTURE_INTERP({sym}, "{sym}.elf", "{args.interp}")')
        else:
            lines.append(f'ELF_FIXTURE({sym}, "{sym}.elf", {outcome[expect]})')
    with open(args.header, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
