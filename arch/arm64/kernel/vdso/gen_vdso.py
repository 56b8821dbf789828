#!/usr/bin/env python3
"""Build-time checks and symbol offsets of the vDSO images.

  gen_vdso.py check IMAGE            fail unless IMAGE can be mapped as it is
  gen_vdso.py offsets HEADER abi=IMAGE...   write each image's exported offsets
  gen_vdso.py size FILE N            fail unless FILE holds exactly N bytes

The kernel maps an image's bytes without relocating or loading anything: so the image must
be one ELF shared object of at most one page, its one loadable segment at address 0, with
no dynamic relocations and no undefined symbols.
"""
import struct
import sys

PAGE = 4096
SHT_DYNSYM, SHT_RELA, SHT_REL, SHT_DYNAMIC = 11, 4, 9, 6
PT_LOAD = 1
DT_RELA, DT_REL, DT_JMPREL, DT_TEXTREL = 7, 17, 23, 22
STT_FUNC = 2


class Elf:
    def __init__(self, path):
        self.path = path
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b'\x7fELF':
            self.fail('not an ELF file')
        self.is64 = d[4] == 2
        if d[5] != 1:
            self.fail('not little-endian')
        if self.is64:
            (self.type, self.machine, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize,
             shnum, _) = struct.unpack_from('<HHIQQQIHHHHHH', d, 16)
        else:
            (self.type, self.machine, _, _, phoff, shoff, _, _, phentsize, phnum, shentsize,
             shnum, _) = struct.unpack_from('<HHIIIIIHHHHHH', d, 16)
        self.phdrs = [self.phdr(phoff + i * phentsize) for i in range(phnum)]
        self.shdrs = [self.shdr(shoff + i * shentsize) for i in range(shnum)]

    def fail(self, why):
        sys.exit('%s: %s' % (self.path, why))

    def phdr(self, off):
        if self.is64:
            t, _, o, va, _, fsz, msz, _ = struct.unpack_from('<IIQQQQQQ', self.data, off)
        else:
            t, o, va, _, fsz, msz, _, _ = struct.unpack_from('<IIIIIIII', self.data, off)
        return {'type': t, 'offset': o, 'vaddr': va, 'filesz': fsz, 'memsz': msz}

    def shdr(self, off):
        if self.is64:
            _, t, _, _, o, sz, link, _, _, ent = struct.unpack_from('<IIQQQQIIQQ', self.data, off)
        else:
            _, t, _, _, o, sz, link, _, _, ent = struct.unpack_from('<IIIIIIIIII', self.data, off)
        return {'type': t, 'offset': o, 'size': sz, 'link': link, 'entsize': ent}

    def string(self, table, off):
        start = table['offset'] + off
        return self.data[start:self.data.index(b'\0', start)].decode()

    def dynsyms(self):
        """(name, value, type, section index) of every dynamic symbol but the null one."""
        out = []
        for sh in self.shdrs:
            if sh['type'] != SHT_DYNSYM:
                continue
            strtab = self.shdrs[sh['link']]
            for i in range(1, sh['size'] // sh['entsize']):
                off = sh['offset'] + i * sh['entsize']
                if self.is64:
                    name, info, _, shndx, value, _ = struct.unpack_from('<IBBHQQ', self.data, off)
                else:
                    name, value, _, info, _, shndx = struct.unpack_from('<IIIBBH', self.data, off)
                out.append((self.string(strtab, name), value, info & 0xf, shndx))
        return out

    def dynamic_tags(self):
        tags = []
        for sh in self.shdrs:
            if sh['type'] != SHT_DYNAMIC:
                continue
            fmt, size = ('<qQ', 16) if self.is64 else ('<iI', 8)
            for off in range(sh['offset'], sh['offset'] + sh['size'], size):
                tags.append(struct.unpack_from(fmt, self.data, off)[0])
        return tags


def check(path):
    elf = Elf(path)
    if elf.type != 3:
        elf.fail('not a shared object')
    if len(elf.data) > PAGE:
        elf.fail('%d bytes: the image must fit one page' % len(elf.data))
    loads = [p for p in elf.phdrs if p['type'] == PT_LOAD]
    if len(loads) != 1 or loads[0]['vaddr'] != 0 or loads[0]['offset'] != 0:
        elf.fail('one loadable segment at address 0 expected')
    if loads[0]['memsz'] != loads[0]['filesz']:
        elf.fail('the image has zero-filled memory')
    if any(s['type'] in (SHT_REL, SHT_RELA) and s['size'] for s in elf.shdrs):
        elf.fail('the image has relocations')
    if set(elf.dynamic_tags()) & {DT_RELA, DT_REL, DT_JMPREL, DT_TEXTREL}:
        elf.fail('the image asks for relocation')
    undefined = [n for n, _, _, shndx in elf.dynsyms() if shndx == 0]
    if undefined:
        elf.fail('undefined symbols: ' + ', '.join(undefined))
    return elf


def offsets(header, images):
    lines = ['/* Written by the build from the vDSO images: the offset of each exported',
             ' * function from its image\'s start (a Thumb function\'s without bit 0). */',
             '#ifndef ASM_VDSO_OFFSETS_H', '#define ASM_VDSO_OFFSETS_H', '']
    for arg in images:
        abi, path = arg.split('=', 1)
        elf = check(path)
        for name, value, kind, _ in sorted(elf.dynsyms(), key=lambda s: s[1]):
            if kind != STT_FUNC:
                continue
            if not elf.is64:
                value &= ~1
            lines.append('#define %s_offset_%s 0x%x' % (abi, name, value))
        lines.append('')
    lines.append('#endif')
    text = '\n'.join(lines) + '\n'
    try:
        with open(header) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    import os
    os.makedirs(os.path.dirname(header), exist_ok=True)
    with open(header, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'check':
        check(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == 'size':
        with open(sys.argv[2], 'rb') as f:
            size = len(f.read())
        if size != int(sys.argv[3]):
            sys.exit('%s: %d bytes, %s expected' % (sys.argv[2], size, sys.argv[3]))
    elif len(sys.argv) >= 4 and sys.argv[1] == 'offsets':
        offsets(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
