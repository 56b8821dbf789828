#!/usr/bin/env python3
"""Export version values (tools/symbol_versions.py) over small files compiled as the
kernel's exporting files are: each change to a type an export reaches changes that
export's value and leaves the others alone; a change that reaches no type changes none."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import symbol_versions as sv  # noqa: E402

FLAGS = ["--target=aarch64-none-elf", "-x", "c++", "-std=gnu++20", "-O2", "-g", "-fstandalone-debug",
         "-fno-eliminate-unused-debug-types", "-ffreestanding", "-c"]

BASE = """
struct inner { int a; unsigned char b; };
enum mode { M_A = 1, M_B = 2 };
struct outer {
	long x;
	const struct inner *in;
	enum mode m;
	int bits : 3;
	int arr[4];
	struct outer *next;
};
typedef struct outer outer_t;
struct hidden;
extern "C" {
int fn(const outer_t *o, int (*cb)(struct inner *), ...);
struct inner obj;
int plain(int);
void opaque(struct hidden *h);
}
typedef __typeof__(fn) __kcrc_type_fn;
typedef __typeof__(obj) __kcrc_type_obj;
typedef __typeof__(plain) __kcrc_type_plain;
typedef __typeof__(opaque) __kcrc_type_opaque;
"""
NAMES = ["fn", "obj", "plain", "opaque"]

# (what, text replaced, replacement, the exports whose values change)
CASES = [
    ("a member added to a record reached through two pointers", "unsigned char b;", "unsigned char b; int c;",
     {"fn", "obj"}),
    ("a member's type", "int a;", "unsigned int a;", {"fn", "obj"}),
    ("a member's name", "int a;", "int z;", {"fn", "obj"}),
    ("members swapped", "long x;\n\tconst struct inner *in;", "const struct inner *in;\n\tlong x;", {"fn"}),
    ("an enumerator's value", "M_B = 2", "M_B = 3", {"fn"}),
    ("an array's length, the layout the same", "int arr[4];", "int arr[3];", {"fn"}),
    ("a bit-field's width", "int bits : 3;", "int bits : 4;", {"fn"}),
    ("a qualifier on a member's target", "const struct inner *in;", "struct inner *in;", {"fn"}),
    ("a parameter added", "int plain(int);", "int plain(int, long);", {"plain"}),
    ("a parameter's type", "int plain(int);", "int plain(long);", {"plain"}),
    ("the return type", "int plain(int);", "long plain(int);", {"plain"}),
    ("variable arguments dropped", "struct inner *), ...);", "struct inner *));", {"fn"}),
    ("a callback's parameter", "int (*cb)(struct inner *)", "int (*cb)(const struct inner *)", {"fn"}),
    ("a typedef's name", "typedef struct outer outer_t;\n", "typedef struct outer outer2_t;\n#define outer_t outer2_t\n",
     {"fn"}),
    ("a record defined that was only declared", "struct hidden;", "struct hidden { int h; };", {"opaque"}),
    ("lines moved and a record nobody reaches", "struct inner {", "\n\n// moved\nstruct unused { int u; };\nstruct inner {",
     set()),
]


def values(tmp, text, tag):
    src = os.path.join(tmp, tag + ".cpp")
    obj = os.path.join(tmp, tag + ".o")
    with open(src, "w") as f:
        f.write(text)
    subprocess.run(["clang-14", *FLAGS, src, "-o", obj], check=True)
    return sv.export_crcs(obj, NAMES)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        base = values(tmp, BASE, "base")
        if len(set(base.values())) != len(NAMES):
            failures.append(f"exports of different types share a value: {base}")
        # A file elsewhere, the same text: the same values.
        other = os.path.join(tmp, "elsewhere")
        os.mkdir(other)
        if values(other, BASE, "base") != base:
            failures.append("the same source in another folder gives other values")
        for i, (what, old, new, changed) in enumerate(CASES):
            assert old in BASE, what
            got = values(tmp, BASE.replace(old, new, 1), f"case{i}")
            moved = {n for n in NAMES if got[n] != base[n]}
            if moved != changed:
                failures.append(f"{what}: values changed for {sorted(moved)}, expected {sorted(changed)}")
        try:
            sv.export_crcs(os.path.join(tmp, "base.o"), ["no_such_export"])
            failures.append("an export without its type was given a value")
        except ValueError:
            pass
    for f in failures:
        print("FAIL:", f)
    print(f"{len(CASES) + 3 - len(failures)} of {len(CASES) + 3} checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
