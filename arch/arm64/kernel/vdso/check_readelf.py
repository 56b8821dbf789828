#!/usr/bin/env python3
"""The vDSO images as llvm-readelf-14 reads them: soname, version and exported names of each
ABI, machine and class, and the build's offsets header against the symbol values.

  check_readelf.py VDSO64 VDSO32 OFFSETS_HEADER
"""
import re
import subprocess
import sys

EXPECTED = {
    'vdso': ('ELF64', 'AArch64', 'OMBRI_2.6.39', {
        '__kernel_clock_gettime', '__kernel_gettimeofday', '__kernel_clock_getres', '__kernel_time',
        '__kernel_rt_sigreturn'}),
    'vdso32': ('ELF32', 'ARM', 'OMBRI_2.6', {
        '__vdso_clock_gettime', '__vdso_clock_gettime64', '__vdso_gettimeofday', '__vdso_clock_getres',
        '__vdso_time', '__kernel_sigreturn_arm', '__kernel_rt_sigreturn_arm', '__kernel_sigreturn_thumb',
        '__kernel_rt_sigreturn_thumb'}),
}

failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


def readelf(path):
    return subprocess.run(['llvm-readelf-14', '-h', '-d', '--dyn-syms', '-V', '-r', path], check=True,
                          capture_output=True, text=True).stdout


def check(abi, path, offsets):
    cls, machine, version, names = EXPECTED[abi]
    out = readelf(path)
    expect(re.search(r'Class:\s+%s\b' % cls, out), '%s: class %s' % (abi, cls))
    expect(re.search(r'Machine:\s+%s\b' % machine, out), '%s: machine %s' % (abi, machine))
    expect(re.search(r'Type:\s+DYN\b', out), '%s: a shared object' % abi)
    expect('Library soname: [ombri-vdso.so.1]' in out, '%s: soname' % abi)
    expect(re.search(r'Flags: none\s+Index: 2\s+Cnt: 1\s+Name: %s\n' % re.escape(version), out),
           '%s: version definition %s' % (abi, version))
    expect('There are no relocations in this file.' in out, '%s: no relocations' % abi)
    syms = re.findall(r'^\s+\d+: ([0-9a-f]+)\s+\d+ (\w+)\s+(\w+)\s+\w+\s+(\w+) (\S+)$', out, re.M)
    exported = {}
    for value, kind, bind, ndx, name in syms:
        base, _, ver = name.partition('@@')
        expect(kind == 'FUNC' and bind == 'GLOBAL' and ndx != 'UND', '%s: %s a defined function' % (abi, base))
        expect(ver == version, '%s: %s under %s' % (abi, base, version))
        exported[base] = int(value, 16)
    expect(set(exported) == names, '%s: names %s' % (abi, sorted(set(exported) ^ names)))
    for name, value in exported.items():
        thumb = name.endswith('_thumb')
        expect(bool(value & 1) == thumb, '%s: %s %s' % (abi, name, 'is Thumb' if thumb else 'is not Thumb'))
        key = '%s_offset_%s' % (abi, name)
        expect(offsets.get(key) == value & ~1, '%s: %s = 0x%x in the header' % (abi, key, value & ~1))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[3]) as f:
        offsets = {m.group(1): int(m.group(2), 16)
                   for m in re.finditer(r'#define (\w+) (0x[0-9a-f]+)', f.read())}
    check('vdso', sys.argv[1], offsets)
    check('vdso32', sys.argv[2], offsets)
    for f in failures:
        print('FAIL:', f)
    if failures:
        sys.exit(1)
    print('vDSO images: soname, versions, names and offsets as expected')


if __name__ == '__main__':
    main()
