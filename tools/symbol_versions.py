"""Version values of exported symbols, from the types the compiler recorded for them.

An export's value is the CRC-32 of a description of its compiled type: for a function its
return type and the types of its parameters (and whether it takes more), for an object its
type. The description follows every type it names, through pointers, arrays, typedefs and
function types, into every structure, union, class and enumeration it reaches: a record is
spelled out with its size and each member's name, offset, bit range and type, an
enumeration with its size and every enumerator's value. A record is spelled out the first
time the description meets it and only named after that, so records that point at
themselves end. File names and lines are not part of it, so the same sources give the
same values wherever they are built.

The type is read from the DWARF of the object that exports the symbol (llvm-dwarfdump):
EXPORT_SYMBOL leaves a typedef of the symbol's type there (`__kcrc_type_<name>`), so the
export's own declaration is what counts, wherever the symbol is defined. Such an object
must be compiled with -g -fno-eliminate-unused-debug-types (the typedef is never used) and
-fstandalone-debug (a record the file can see is then described in full even where it is
only used through a pointer). A record the file only declares is named without its
members: the header an export is declared in should include the definitions of the
records it hands out.

Used by tools/gen-symvers (the kernel's exports) and tools/gen-module-record (a module's).
"""
import re
import struct
import subprocess
import zlib

DWARFDUMP = "llvm-dwarfdump-14"

_HEADER = re.compile(r"^0x([0-9a-f]+):( +)(DW_TAG_\w+|NULL)")
_ATTR = re.compile(r"^\s+(DW_AT_\w+)\s+\((.*)\)\s*$")
_REF = re.compile(r"^0x([0-9a-f]+)\b")


class Die:
    __slots__ = ("off", "tag", "attrs", "children", "parent")

    def __init__(self, off, tag, parent):
        self.off, self.tag, self.attrs, self.children, self.parent = off, tag, {}, [], parent


def parse_dump(text):
    """The DIEs of llvm-dwarfdump's --debug-info listing: {offset: Die}, and the roots."""
    dies, roots, stack = {}, [], []  # stack: (depth, die)
    cur = None
    for line in text.splitlines():
        m = _HEADER.match(line)
        if m:
            depth = (len(m.group(2)) - 1) // 2
            while stack and stack[-1][0] >= depth:
                stack.pop()
            if m.group(3) == "NULL":
                cur = None
                continue
            parent = stack[-1][1] if stack else None
            cur = Die(int(m.group(1), 16), m.group(3), parent)
            dies[cur.off] = cur
            (parent.children if parent else roots).append(cur)
            stack.append((depth, cur))
            continue
        if cur is None:
            continue
        a = _ATTR.match(line)
        if a:
            cur.attrs[a.group(1)] = a.group(2)
    return dies, roots


def _string(v):
    if v is None:
        return None
    i, j = v.find('"'), v.rfind('"')
    return v[i + 1:j] if 0 <= i < j else v


def _number(v):
    if v is None:
        return None
    v = v.split()[0]
    try:
        return int(v, 0)
    except ValueError:
        return v


def _ref(v):
    m = _REF.match(v) if v else None
    return int(m.group(1), 16) if m else None


class Describer:
    """Spells out types of one object's DWARF."""

    def __init__(self, dies):
        self.dies = dies

    def attr(self, die, name):
        """The attribute, from the DIE or the declaration it completes or instantiates."""
        seen = set()
        while die is not None and die.off not in seen:
            seen.add(die.off)
            if name in die.attrs:
                return die.attrs[name]
            nxt = die.attrs.get("DW_AT_abstract_origin") or die.attrs.get("DW_AT_specification")
            die = self.dies.get(_ref(nxt)) if nxt else None
        return None

    def name(self, die):
        return _string(self.attr(die, "DW_AT_name"))

    def qualified(self, die):
        parts = []
        d = die
        while d is not None and d.tag != "DW_TAG_compile_unit":
            n = self.name(d)
            if d is die or d.tag in ("DW_TAG_namespace", "DW_TAG_structure_type", "DW_TAG_class_type",
                                     "DW_TAG_union_type"):
                parts.append(n if n else "(anonymous)")
            d = d.parent
        return "::".join(reversed(parts))

    def type_of(self, die, seen):
        t = self.attr(die, "DW_AT_type")
        if t is None:
            return "void"
        target = self.dies.get(_ref(t))
        if target is None:
            raise ValueError(f"type reference {t} leads nowhere")
        return self.describe(target, seen)

    def describe(self, die, seen):
        tag = die.tag
        simple = {
            "DW_TAG_pointer_type": "*", "DW_TAG_reference_type": "&", "DW_TAG_rvalue_reference_type": "&&",
            "DW_TAG_const_type": "const ", "DW_TAG_volatile_type": "volatile ", "DW_TAG_restrict_type": "restrict ",
            "DW_TAG_atomic_type": "_Atomic ",
        }
        if tag in simple:
            return simple[tag] + "(" + self.type_of(die, seen) + ")"
        if tag == "DW_TAG_base_type":
            return "base %s size %s %s" % (self.name(die), _number(die.attrs.get("DW_AT_byte_size")),
                                           die.attrs.get("DW_AT_encoding", "").split()[0])
        if tag == "DW_TAG_unspecified_type":
            return "unspecified " + str(self.name(die))
        if tag == "DW_TAG_typedef":
            return "typedef %s = (%s)" % (self.qualified(die), self.type_of(die, seen))
        if tag == "DW_TAG_array_type":
            dims = []
            for c in die.children:
                if c.tag != "DW_TAG_subrange_type":
                    continue
                count = _number(c.attrs.get("DW_AT_count"))
                if count is None and "DW_AT_upper_bound" in c.attrs:
                    count = _number(c.attrs["DW_AT_upper_bound"]) + 1
                dims.append("[%s]" % ("" if count is None else count))
            return "array%s of (%s)" % ("".join(dims), self.type_of(die, seen))
        if tag in ("DW_TAG_subroutine_type", "DW_TAG_subprogram"):
            return "function (%s) returning (%s)" % (self.parameters(die, seen), self.type_of(die, seen))
        if tag == "DW_TAG_ptr_to_member_type":
            owner = self.dies.get(_ref(die.attrs.get("DW_AT_containing_type")))
            return "member of %s: (%s)" % (self.qualified(owner) if owner else "?", self.type_of(die, seen))
        if tag in ("DW_TAG_structure_type", "DW_TAG_class_type", "DW_TAG_union_type"):
            return self.record(die, seen)
        if tag == "DW_TAG_enumeration_type":
            return self.enumeration(die, seen)
        raise ValueError(f"type {tag} at {die.off:#x} has no description")

    def parameters(self, die, seen):
        # The parameters are the DIE's own, or those of the declaration it is an instance of.
        d, visited = die, set()
        while d is not None and d.off not in visited:
            visited.add(d.off)
            params = [c for c in d.children if c.tag in ("DW_TAG_formal_parameter", "DW_TAG_unspecified_parameters")]
            if params:
                break
            nxt = d.attrs.get("DW_AT_abstract_origin") or d.attrs.get("DW_AT_specification")
            d = self.dies.get(_ref(nxt)) if nxt else None
        else:
            params = []
        out = []
        for p in params:
            if p.tag == "DW_TAG_unspecified_parameters":
                out.append("...")
            elif self.attr(p, "DW_AT_artificial") is None:
                out.append(self.type_of(p, seen))
        return ", ".join(out)

    def record(self, die, seen):
        kind = {"DW_TAG_structure_type": "struct", "DW_TAG_class_type": "class", "DW_TAG_union_type": "union"}[die.tag]
        head = "%s %s" % (kind, self.qualified(die))
        if die.off in seen:
            return head
        if die.attrs.get("DW_AT_declaration") == "true":
            return head + " (declared only)"
        seen.add(die.off)
        fields = ["size %s" % _number(die.attrs.get("DW_AT_byte_size"))]
        if "DW_AT_alignment" in die.attrs:
            fields.append("align %s" % _number(die.attrs["DW_AT_alignment"]))
        for c in die.children:
            if c.tag == "DW_TAG_inheritance":
                fields.append("base at %s: (%s)" % (_number(c.attrs.get("DW_AT_data_member_location")),
                                                    self.type_of(c, seen)))
            elif c.tag == "DW_TAG_member" and c.attrs.get("DW_AT_declaration") != "true":
                where = "at %s" % _number(c.attrs.get("DW_AT_data_member_location", "0"))
                if "DW_AT_bit_size" in c.attrs:
                    where = "bits %s at bit %s" % (_number(c.attrs["DW_AT_bit_size"]),
                                                   _number(c.attrs.get("DW_AT_data_bit_offset", "0")))
                fields.append("%s %s: (%s)" % (self.name(c) or "(anonymous)", where, self.type_of(c, seen)))
        return head + " { " + "; ".join(fields) + " }"

    def enumeration(self, die, seen):
        head = "enum %s" % self.qualified(die)
        if die.off in seen:
            return head
        if die.attrs.get("DW_AT_declaration") == "true":
            return head + " (declared only)"
        seen.add(die.off)
        values = ["%s=%s" % (self.name(c), _number(c.attrs.get("DW_AT_const_value")))
                  for c in die.children if c.tag == "DW_TAG_enumerator"]
        return "%s size %s { %s }" % (head, _number(die.attrs.get("DW_AT_byte_size")), ", ".join(values))

    def export(self, name, typedef):
        return "export %s: (%s)" % (name, self.type_of(typedef, set()))


TYPE_PREFIX = "__kcrc_type_"


def export_types(dies):
    """Export name -> the typedef of its type that EXPORT_SYMBOL left at file scope."""
    found = {}
    for die in dies.values():
        if die.tag == "DW_TAG_typedef" and die.parent is not None and die.parent.tag == "DW_TAG_compile_unit":
            n = _string(die.attrs.get("DW_AT_name"))
            if n and n.startswith(TYPE_PREFIX):
                found[n[len(TYPE_PREFIX):]] = die
    return found


def describe_exports(obj, names, dwarfdump=DWARFDUMP):
    """{name: description} for the exported names that obj defines; a name without a type
    there raises ValueError."""
    text = subprocess.run([dwarfdump, "--debug-info", obj], check=True, capture_output=True, text=True).stdout
    dies, _ = parse_dump(text)
    types = export_types(dies)
    d = Describer(dies)
    out = {}
    for n in names:
        if n not in types:
            raise ValueError(f"{obj}: no type recorded for the export {n}: the file must be compiled with "
                             "-g -fno-eliminate-unused-debug-types (re-run cmake, which finds the exporting files)")
        out[n] = d.export(n, types[n])
    return out


def crc(description):
    return zlib.crc32(description.encode()) & 0xFFFFFFFF


def export_crcs(obj, names, dwarfdump=DWARFDUMP):
    return {n: crc(t) for n, t in describe_exports(obj, names, dwarfdump).items()}


EXPORT_TABLES = ("", "_gpl", "_gpl_future")


def section_names(path):
    """The section names of an ELF64 little-endian object, read from its headers alone."""
    with open(path, "rb") as f:
        eh = f.read(64)
        if len(eh) < 64 or eh[:4] != b"\x7fELF" or eh[4] != 2:
            return []
        shoff, = struct.unpack_from("<Q", eh, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", eh, 0x3A)
        if not shoff or shstrndx >= shnum:
            return []
        f.seek(shoff)
        table = f.read(shnum * shentsize)
        headers = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
        f.seek(headers[shstrndx][4])
        strings = f.read(headers[shstrndx][5])
    return [strings[h[0]:strings.index(b"\0", h[0])].decode() for h in headers]


def exported_names(path):
    """{table suffix: [names]} of the exports an object defines (its ___ksymtab+ sections)."""
    tables = {t: [] for t in EXPORT_TABLES}
    for s in section_names(path):
        for t in EXPORT_TABLES:
            prefix = "___ksymtab" + t + "+"
            if s.startswith(prefix):
                tables[t].append(s[len(prefix):])
    return tables


def read_versions(path):
    """A list of "name 0xvalue" lines (a module's exports, or the kernel's): {name: value}."""
    values = {}
    with open(path) as f:
        for line in f:
            if line.strip():
                n, v = line.split()[:2]
                values[n] = int(v, 0)
    return values
