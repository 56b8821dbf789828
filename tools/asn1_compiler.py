#!/usr/bin/env python3
"""Compiles an ASN.1 grammar into a program for the kernel's BER decoder.

    asn1_compiler.py [--machine-only] <grammar.asn1> <output.h>

The grammar is a list of type definitions, `Name ::= Type`, the first being the one the
program decodes. A type is a universal type (INTEGER, OBJECT IDENTIFIER, BIT STRING, ...),
ANY, a reference to another definition, SEQUENCE { ... }, SET { ... }, SEQUENCE OF T,
SET OF T or CHOICE { ... }, optionally preceded by a tag `[n]`, `[n] EXPLICIT` or
`[n] IMPLICIT` (a bare tag is explicit). Members are `name Type [OPTIONAL | DEFAULT v]`.
`({ action })` after a type names the action called with that element's value.

The output header holds, in namespace <name>_asn1, the byte-code (machine), the numbering of
the actions (ACT_<action>, in alphabetical order) and their names (action_names); without --machine-only it also declares the action
functions, which the parser that includes it defines, and the decoder record built from
them. Jump targets and loop starts are single bytes: a program whose sub-programs would
start beyond 255 is refused rather than emitted wrong.
"""
import re
import sys

OP = {
    'MATCH': 0x00, 'MATCH_OR_SKIP': 0x01, 'MATCH_ACT': 0x02, 'MATCH_ACT_OR_SKIP': 0x03,
    'MATCH_JUMP': 0x04, 'MATCH_JUMP_OR_SKIP': 0x05, 'MATCH_ANY': 0x08, 'MATCH_ANY_OR_SKIP': 0x09,
    'MATCH_ANY_ACT': 0x0a, 'MATCH_ANY_ACT_OR_SKIP': 0x0b, 'COND_MATCH_OR_SKIP': 0x11,
    'COND_MATCH_ACT_OR_SKIP': 0x13, 'COND_MATCH_JUMP_OR_SKIP': 0x15,
    'COND_MATCH_ANY_OR_SKIP': 0x19, 'COND_MATCH_ANY_ACT_OR_SKIP': 0x1b,
    'COND_FAIL': 0x1c, 'COMPLETE': 0x1d, 'ACT': 0x1e, 'MAYBE_ACT': 0x1f,
    'END_SEQ': 0x20, 'END_SET': 0x21, 'END_SEQ_OF': 0x22, 'END_SET_OF': 0x23,
    'END_SEQ_ACT': 0x24, 'END_SET_ACT': 0x25, 'END_SEQ_OF_ACT': 0x26, 'END_SET_OF_ACT': 0x27,
    'RETURN': 0x28,
}

UNIVERSAL = {
    'BOOLEAN': 1, 'INTEGER': 2, 'BIT STRING': 3, 'OCTET STRING': 4, 'NULL': 5,
    'OBJECT IDENTIFIER': 6, 'ENUMERATED': 10, 'UTF8String': 12, 'PrintableString': 19,
    'T61String': 20, 'TeletexString': 20, 'IA5String': 22, 'UTCTime': 23,
    'GeneralizedTime': 24, 'VisibleString': 26, 'UniversalString': 28, 'BMPString': 30,
}


class GrammarError(Exception):
    pass


def tokenize(text):
    text = re.sub(r'--[^\n]*', ' ', text)
    tokens = []
    for m in re.finditer(r'::=|\(\{|\}\)|[{}\[\],]|[A-Za-z][A-Za-z0-9_-]*|\d+|\S', text):
        tokens.append(m.group(0))
    return tokens


class Type:
    """kind: prim (tag), any, ref (name), seq, set (members), seqof, setof (elem), choice."""

    def __init__(self, kind, **kw):
        self.kind = kind
        self.tag = None           # identifier octet for prim, seq, set, seqof, setof
        self.explicit = None      # outer tag of an explicit wrapper, the wrapped type in .inner
        self.inner = None
        self.action = None
        self.__dict__.update(kw)


class Parser:
    def __init__(self, tokens):
        self.t = tokens
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k] if self.i + k < len(self.t) else None

    def take(self, want=None):
        tok = self.peek()
        if tok is None or (want is not None and tok != want):
            raise GrammarError(f'expected {want!r}, found {tok!r}')
        self.i += 1
        return tok

    def definitions(self):
        defs = {}
        order = []
        while self.peek() is not None:
            name = self.take()
            self.take('::=')
            if name in defs:
                raise GrammarError(f'{name} defined twice')
            defs[name] = self.type_()
            order.append(name)
        if not order:
            raise GrammarError('empty grammar')
        return defs, order

    def type_(self):
        if self.peek() == '[':
            self.take('[')
            num = int(self.take())
            self.take(']')
            if num > 30:
                raise GrammarError('tag numbers above 30 need the long form')
            mode = 'EXPLICIT'
            if self.peek() in ('EXPLICIT', 'IMPLICIT'):
                mode = self.take()
            inner = self.type_()
            if mode == 'EXPLICIT':
                return Type('explicit', tag=0xa0 | num, inner=inner)
            return Type('implicit', num=num, inner=inner)
        t = self.base_type()
        if self.peek() == '({':
            self.take('({')
            t.action = self.take()
            self.take('})')
        return t

    def base_type(self):
        tok = self.take()
        two = tok + ' ' + (self.peek() or '')
        if two in UNIVERSAL:
            self.take()
            return Type('prim', tag=UNIVERSAL[two])
        if tok in UNIVERSAL:
            return Type('prim', tag=UNIVERSAL[tok])
        if tok == 'ANY':
            return Type('any')
        if tok in ('SEQUENCE', 'SET'):
            if self.peek() == 'OF':
                self.take()
                return Type('seqof' if tok == 'SEQUENCE' else 'setof', tag=0x30 if tok == 'SEQUENCE' else 0x31,
                            elem=self.type_())
            return Type('seq' if tok == 'SEQUENCE' else 'set', tag=0x30 if tok == 'SEQUENCE' else 0x31,
                        members=self.members())
        if tok == 'CHOICE':
            return Type('choice', members=self.members())
        if re.match(r'[A-Z]', tok):
            return Type('ref', name=tok)
        raise GrammarError(f'unknown type {tok!r}')

    def members(self):
        self.take('{')
        out = []
        while True:
            # Members are named in lower case; an unnamed one is a bare type.
            name = self.take() if re.match(r'[a-z]', self.peek() or '') else None
            t = self.type_()
            optional = False
            if self.peek() == 'OPTIONAL':
                self.take()
                optional = True
            elif self.peek() == 'DEFAULT':
                self.take()
                self.take()
                optional = True
            out.append((name, t, optional))
            if self.peek() == ',':
                self.take()
                continue
            self.take('}')
            return out


class Compiler:
    def __init__(self, defs, order):
        self.defs = defs
        self.top = order[0]
        self.refcount = {}
        self.actions = set()
        for name in order:
            self.count(defs[name])
        self.subs = []            # (label, element) still to emit
        self.sub_labels = {}      # key -> label
        self.code = []            # items: int, ('label', name), ('ref', name), ('comment', text)

    def count(self, t):
        if t.action:
            self.actions.add(t.action)
        if t.kind == 'ref':
            if t.name not in self.defs:
                raise GrammarError(f'{t.name} is not defined')
            self.refcount[t.name] = self.refcount.get(t.name, 0) + 1
        for sub in ([t.inner] if t.inner else []) + ([t.elem] if hasattr(t, 'elem') else []):
            self.count(sub)
        for _, m, _ in getattr(t, 'members', []):
            self.count(m)

    def resolve(self, t, seen=()):
        """The element a type stands for: (kind, tag, type, action, refname)."""
        action = t.action
        name = None
        while t.kind == 'ref':
            if t.name in seen:
                raise GrammarError(f'{t.name} is recursive')
            seen = seen + (t.name,)
            name = name or t.name
            t = self.defs[t.name]
            action = action or t.action
        if t.kind == 'implicit':
            inner_kind, inner_tag, inner, inner_act, _ = self.resolve(t.inner, seen)
            if inner_kind in ('any', 'choice'):
                raise GrammarError('an implicit tag needs a tagged type')
            tag = 0x80 | (inner_tag & 0x20) | t.num
            return inner_kind, tag, inner, action or inner_act, name
        if t.kind == 'explicit':
            return 'explicit', t.tag, t, action, name
        return t.kind, t.tag, t, action, name

    def emit(self, *items):
        self.code.extend(items)

    def element(self, t, optional=False, cond=False):
        kind, tag, body, action, refname = self.resolve(t)
        skip = '_OR_SKIP' if (optional or cond) else ''
        pre = 'COND_' if cond else ''
        if kind == 'choice':
            if cond:
                raise GrammarError('a CHOICE directly inside a CHOICE')
            for i, (_, m, _) in enumerate(body.members):
                if i == 0:
                    self.element(m, optional=True)
                else:
                    self.element(m, cond=True)
            if not optional:
                self.emit(OP['COND_FAIL'])
            if action:
                self.emit(OP['ACT'], ('act', action))
            return
        if kind == 'any':
            op = pre + 'MATCH_ANY' + ('_ACT' if action else '') + skip
            self.emit(OP[op], *([('act', action)] if action else []))
            return
        if kind == 'prim':
            op = pre + 'MATCH' + ('_ACT' if action else '') + skip
            self.emit(OP[op], tag, *([('act', action)] if action else []))
            return
        # Constructed: inline when it must match, a sub-program when it may be skipped
        # (the skipped body must not run) or when several places share it.
        shared = refname is not None and self.refcount.get(refname, 0) > 1
        if optional or cond or shared:
            key = (refname, tag) if refname else ('anon', id(body))
            label = self.sub_labels.get(key)
            if label is None:
                base = refname or 'sub'
                label = f'L_{base}' if refname and f'L_{base}' not in self.sub_labels.values() \
                    else f'L_{base}_{len(self.sub_labels)}'
                self.sub_labels[key] = label
                self.subs.append((label, kind, body))
            self.emit(OP[pre + 'MATCH_JUMP' + skip], tag, ('ref', label))
            if action:
                self.emit(OP['MAYBE_ACT' if skip else 'ACT'], ('act', action))
            return
        self.emit(OP['MATCH'], tag)
        self.body(kind, body, action)

    def body(self, kind, body, action):
        """The instructions inside a matched constructed value, through its END."""
        act = [('act', action)] if action else []
        suffix = '_ACT' if action else ''
        if kind == 'explicit':
            self.element(body.inner)
            self.emit(OP['END_SEQ' + suffix], *act)
        elif kind in ('seq', 'set'):
            for _, m, opt in body.members:
                self.element(m, optional=opt)
            self.emit(OP[('END_SEQ' if kind == 'seq' else 'END_SET') + suffix], *act)
        elif kind in ('seqof', 'setof'):
            loop = f'L_loop_{len(self.code)}'
            self.emit(('label', loop))
            self.element(body.elem)
            self.emit(OP[('END_SEQ_OF' if kind == 'seqof' else 'END_SET_OF') + suffix],
                      ('ref', loop), *act)
        else:
            raise GrammarError(f'cannot compile {kind}')

    def compile(self):
        self.element(Type('ref', name=self.top))
        self.emit(OP['COMPLETE'])
        while self.subs:
            label, kind, body = self.subs.pop(0)
            self.emit(('label', label))
            # A sub-program's caller matched the tag; an action stays with the caller.
            self.body(kind, body, None)
            self.emit(OP['RETURN'])
        return self.assemble()

    def assemble(self):
        labels = {}
        pc = 0
        for item in self.code:
            if isinstance(item, tuple) and item[0] == 'label':
                labels[item[1]] = pc
            else:
                pc += 1
        actions = sorted(self.actions)
        out = []
        for item in self.code:
            if isinstance(item, int):
                out.append(item)
            elif item[0] == 'ref':
                if labels[item[1]] > 255:
                    raise GrammarError(f'{item[1]} starts at {labels[item[1]]}, beyond 255')
                out.append(labels[item[1]])
            elif item[0] == 'act':
                out.append(actions.index(item[1]))
        return out, actions


def write_header(path, stem, source, machine, actions, machine_only):
    guard = re.sub(r'\W', '_', stem).upper() + '_ASN1_H'
    ident = re.sub(r'\W', '_', stem)
    lines = [f'/* Written by tools/asn1_compiler.py from {source}; do not edit. */',
             f'#ifndef {guard}', f'#define {guard}', '', '#include <ombri/asn1_decoder.h>', '']
    # The numbering and the program live in a namespace of their own: a parser may include
    # several grammars whose actions share names.
    lines.append(f'namespace {ident}_asn1 {{')
    lines.append('')
    lines.append('enum {')
    for i, a in enumerate(actions):
        lines.append(f'\tACT_{a} = {i},')
    lines.append('};')
    lines.append(f'constexpr int ACT__NR = {len(actions)};')
    lines.append('constexpr const char *action_names[] = {')
    lines.extend(f'\t"{a}",' for a in actions)
    lines.append('};')
    lines.append('constexpr unsigned char machine[] = {')
    for i in range(0, len(machine), 12):
        lines.append('\t' + ' '.join(f'0x{b:02x},' for b in machine[i:i + 12]))
    lines.append('};')
    lines.append('')
    lines.append(f'}} // namespace {ident}_asn1')
    if not machine_only:
        lines.append('')
        for a in sorted(set(actions)):
            lines.append(f'int {a}(void *context, size_t hdrlen, unsigned char tag, '
                         'const void *value, size_t vlen);')
        lines.append(f'static const asn1_action_t {ident}_action_table[] = {{')
        lines.extend(f'\t{a},' for a in actions)
        lines.append('};')
        lines.append(f'static const struct asn1_decoder {ident}_decoder = {{')
        lines.append(f'\t{ident}_asn1::machine, sizeof({ident}_asn1::machine), {ident}_action_table,')
        lines.append('};')
    lines += ['', '#endif', '']
    with open(path, 'w') as f:
        f.write('\n'.join(lines))


def main(argv):
    machine_only = '--machine-only' in argv
    args = [a for a in argv if a != '--machine-only']
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src, out = args
    stem = re.sub(r'\.asn1$', '', src.rsplit('/', 1)[-1])
    try:
        with open(src) as f:
            defs, order = Parser(tokenize(f.read())).definitions()
        machine, actions = Compiler(defs, order).compile()
    except GrammarError as e:
        print(f'{src}: {e}', file=sys.stderr)
        return 1
    write_header(out, stem, src, machine, actions, machine_only)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
