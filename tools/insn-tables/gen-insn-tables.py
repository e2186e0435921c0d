#!/usr/bin/env python3
"""Writes the instruction decoder's attribute tables from the opcode description.

usage: gen-insn-tables.py x86-opcodes.txt OUTPUT.cpp

The description (x86-opcodes.txt, beside this script) says what each form of each opcode looks
like in the notation of the published opcode maps; this script turns every slot into the attribute
word of kernel-image/early-boot/decoder/insn.h and writes the read-only tables and
init_insn_attr_tables, which stores their addresses at run time. The build runs it (CMake), so the
tables cannot drift from the description. Any row it cannot read, and any slot whose forms disagree
on what follows the opcode, stops it with the line number.
"""

import re
import sys

# Attribute word (insn.h).
PREFIX_CLASSES = {
    'opsize': 1, 'rep': 2, 'repne': 3, 'lock': 4, 'cs': 5, 'ds': 6, 'es': 7, 'fs': 8, 'gs': 9,
    'ss': 10, 'adsize': 11, 'rex': 12, 'vex2': 13, 'vex3': 14, 'evex': 15, 'rex2': 16,
}
ESCAPE_SHIFT = 5
GROUP_SHIFT = 7
IMM_SHIFT = 12
IMM_BYTE, IMM_WORD, IMM_DWORD, IMM_QWORD, IMM_FAR, IMM_WORD_DWORD, IMM_FULL = range(1, 8)
MODRM = 1 << 15
FORCE64 = 1 << 16
SECOND_IMM = 1 << 17
MOFFSET = 1 << 18
VARIANTS = 1 << 19
VEX_OK = 1 << 20
VEX_ONLY = 1 << 21
EVEX_ONLY = 1 << 22
NO_REX2 = 1 << 23
VEX_66_WORD = 1 << 25
INVALID64 = 1 << 26

VARIANT_IDS = {'66': 1, 'F3': 2, 'F2': 3}
MAPS = ['one-byte', 'escape1', 'escape2', 'escape3', 'vex4', 'vex5', 'vex6', 'vex7']
MODRM_METHODS = set('EGMRNPQUVWCDST')
IMMEDIATES = {'Ib': IMM_BYTE, 'Iw': IMM_WORD, 'Id': IMM_DWORD, 'Iq': IMM_QWORD, 'Iz': IMM_WORD_DWORD,
              'Iv': IMM_FULL, 'Jb': IMM_BYTE, 'Jz': IMM_WORD_DWORD, 'Ap': IMM_FAR, 'L': IMM_BYTE}
FLAGS = {'66', 'F3', 'F2', 'i64', 'o64', 'd64', 'f64', 'v', 'v1', 'ev', '1A', '1B', '1C', 'mod3', 'mem'}


class DescriptionError(Exception):
    pass


class Form:
    """One instruction form: its shape (what follows the opcode) and where it is valid."""

    def __init__(self, text, line, groups_by_name):
        self.text = text
        self.line = line
        self.variant = 0
        self.flags = set()
        for flags in re.findall(r'\(([^)]*)\)', text):
            for flag in flags.split(','):
                flag = flag.strip()
                if flag not in FLAGS:
                    raise DescriptionError(f'line {line}: unknown flag "{flag}"')
                self.flags.add(flag)
                if flag in VARIANT_IDS:
                    self.variant = VARIANT_IDS[flag]
        body = re.sub(r',?\s*\([^)]*\)', ' ', text).split()
        if not body:
            raise DescriptionError(f'line {line}: empty form')
        self.mnemonic = body[0]
        operands = ' '.join(body[1:])
        self.operands = [o.strip() for o in operands.split(',')] if operands else []
        self.special = None     # 'prefix', 'escape', 'none' or None for an instruction
        self.shape = 0          # ModRM, immediates, memory offset, group, escape, prefix class
        self.size_follows_operand_size = False
        if self.mnemonic == 'PREFIX':
            if len(body) != 2 or body[1] not in PREFIX_CLASSES:
                raise DescriptionError(f'line {line}: PREFIX takes one class name')
            self.special = 'prefix'
            self.shape = PREFIX_CLASSES[body[1]]
            return
        if self.mnemonic == 'ESCAPE':
            if len(body) != 2 or body[1] not in ('1', '2', '3'):
                raise DescriptionError(f'line {line}: ESCAPE takes 1, 2 or 3')
            self.special = 'escape'
            self.shape = int(body[1]) << ESCAPE_SHIFT
            return
        if self.mnemonic == '-':
            self.special = 'none'
            return
        if self.mnemonic in groups_by_name:
            self.shape |= MODRM | (groups_by_name[self.mnemonic] << GROUP_SHIFT)
        elif self.mnemonic.startswith('Grp'):
            raise DescriptionError(f'line {line}: no group named {self.mnemonic}')
        immediates = []
        for operand in self.operands:
            self.shape |= self.operand_shape(operand, immediates)
        if len(immediates) > 2 or (len(immediates) == 2 and immediates[1] != IMM_BYTE):
            raise DescriptionError(f'line {line}: a second immediate is one byte')
        if immediates:
            self.shape |= immediates[0] << IMM_SHIFT
        if len(immediates) == 2:
            self.shape |= SECOND_IMM
        if self.flags & {'d64', 'f64'}:
            self.shape |= FORCE64

    def operand_shape(self, operand, immediates):
        # Each alternative of "Rd/Mb" has the same address method class; the first decides.
        token = operand.split('/')[0]
        if not token:
            raise DescriptionError(f'line {self.line}: empty operand')
        if token in IMMEDIATES:
            immediates.append(IMMEDIATES[token])
            if token in ('Iz', 'Iv'):
                self.size_follows_operand_size = True
            return 0
        if token in ('Ob', 'Ov'):
            return MOFFSET
        method, size = token[0], token[1:]
        if method.isupper() and (size == '' or size.islower()):
            if size in ('v', 'z'):
                self.size_follows_operand_size = True
            if method in MODRM_METHODS or (method == 'K' and size in ('r', 'm')):
                return MODRM
            if method in 'BHKXYF' or token == '1':
                return 0
            raise DescriptionError(f'line {self.line}: unknown operand "{operand}"')
        # Fixed registers: AL, rAX, eAX, DX, CL, ES, rReg, 1, ...
        return 0

    @property
    def is_instruction(self):
        return self.special is None

    @property
    def legacy(self):
        return not (self.flags & {'v1', 'ev'})

    @property
    def vex(self):
        return bool(self.flags & {'v', 'v1', 'ev'})

    def stripped_of_vex(self):
        """The form as its row's prefix variants inherit it: legacy only."""
        copy = object.__new__(Form)
        copy.__dict__.update(self.__dict__)
        copy.flags = self.flags - {'v', 'v1', 'ev'}
        copy.variant = 0
        return copy


SHAPE_MASK = MODRM | (7 << IMM_SHIFT) | SECOND_IMM | MOFFSET


def slot_attribute(forms, where, no_rex2, opsize66):
    """The attribute word of one slot from the forms that share it."""
    instructions = [f for f in forms if f.is_instruction]
    word = 0
    shapes = {f.shape & SHAPE_MASK for f in instructions}
    if len(shapes) > 1:
        listed = '; '.join(f'{f.text} (line {f.line})' for f in instructions)
        raise DescriptionError(f'{where}: forms of one slot differ in shape: {listed}')
    for form in forms:
        word |= form.shape
    if instructions:
        if all('i64' in f.flags for f in instructions):
            word |= INVALID64
        if any(f.vex for f in instructions):
            word |= VEX_OK
            if not any(f.legacy for f in instructions):
                word |= VEX_ONLY
                if all('ev' in f.flags for f in instructions):
                    word |= EVEX_ONLY
        if opsize66 and any(f.vex and f.size_follows_operand_size for f in instructions):
            word |= VEX_66_WORD
    if no_rex2 and instructions:
        word |= NO_REX2
    return word


def compatible(inherited, explicit):
    if not explicit:
        return True
    shapes = {f.shape & SHAPE_MASK for f in explicit if f.is_instruction}
    return not shapes or (inherited.shape & SHAPE_MASK) in shapes


def parse_byte_range(text, line):
    m = re.fullmatch(r'([0-9a-f]{2})(?:-([0-9a-f]{2}))?', text)
    if not m:
        raise DescriptionError(f'line {line}: bad opcode "{text}"')
    first = int(m.group(1), 16)
    last = int(m.group(2), 16) if m.group(2) else first
    if last < first:
        raise DescriptionError(f'line {line}: bad range "{text}"')
    return range(first, last + 1)


def read_description(path):
    with open(path) as f:
        lines = [(n + 1, raw.split('#', 1)[0].rstrip()) for n, raw in enumerate(f)]
    # First pass: group names, so that rows may name groups defined further down.
    groups_by_name = {}
    for number, text in lines:
        m = re.fullmatch(r'group\s+(\d+)\s+(\S+)', text.strip())
        if m:
            group = int(m.group(1))
            if not 1 <= group <= 31 or m.group(2) in groups_by_name or group in groups_by_name.values():
                raise DescriptionError(f'line {number}: group number 1-31, each once')
            groups_by_name[m.group(2)] = group
    maps = {name: {'rows': {}, 'no_rex2': set(), 'opsize66': False} for name in MAPS}
    groups = {g: {'name': n, 'rows': {}} for n, g in groups_by_name.items()}
    current = None
    for number, text in lines:
        text = text.strip()
        if not text:
            continue
        words = text.split()
        if words[0] == 'map':
            if len(words) < 2 or words[1] not in maps or not set(words[2:]) <= {'opsize66'}:
                raise DescriptionError(f'line {number}: map {"/".join(MAPS)} [opsize66]')
            current = ('map', words[1])
            maps[words[1]]['opsize66'] = 'opsize66' in words[2:]
            continue
        if words[0] == 'group':
            current = ('group', int(words[1]))
            continue
        if current is None:
            raise DescriptionError(f'line {number}: a row before any map')
        if words[0] == 'norex2':
            if current[0] != 'map':
                raise DescriptionError(f'line {number}: norex2 belongs to a map')
            for r in words[1:]:
                maps[current[1]]['no_rex2'].update(parse_byte_range(r, number))
            continue
        key, sep, rest = text.partition(':')
        if not sep:
            raise DescriptionError(f'line {number}: "OPCODE: FORMS" expected')
        forms = [Form(part.strip(), number, groups_by_name) for part in rest.split('|')]
        if current[0] == 'map':
            for byte in parse_byte_range(key.strip(), number):
                maps[current[1]]['rows'][byte] = forms
        else:
            if not re.fullmatch(r'[0-7]', key.strip()):
                raise DescriptionError(f'line {number}: group members are 0-7')
            for form in forms:
                if not form.is_instruction:
                    raise DescriptionError(f'line {number}: group members are instructions')
            groups[current[1]]['rows'][int(key)] = forms
    return maps, groups


def build_slots(rows, count, where, no_rex2=frozenset(), opsize66=False):
    """[variant][index] -> (word, label): base words and the three prefix variants."""
    table = [[(0, '') for _ in range(count)] for _ in range(4)]
    explicit_variants = [False] * 4
    for index, forms in rows.items():
        base = [f for f in forms if f.variant == 0]
        by_variant = {v: [f for f in forms if f.variant == v] for v in (1, 2, 3)}
        has_variants = any(by_variant.values())
        label = ' | '.join(f.text for f in forms)
        word = slot_attribute(base, f'{where} {index:02x}', index in no_rex2, opsize66)
        if has_variants:
            word |= VARIANTS
        table[0][index] = (word, label)
        for v in (1, 2, 3):
            explicit = by_variant[v]
            if explicit:
                explicit_variants[v] = True
            if not explicit and not has_variants and not (opsize66 and v == 1):
                continue
            inherited = []
            for f in base:
                if not f.is_instruction:
                    continue
                if opsize66 and v == 1 and f.size_follows_operand_size:
                    candidate = f
                elif f.legacy:
                    candidate = f.stripped_of_vex()
                else:
                    continue
                if compatible(candidate, explicit):
                    inherited.append(candidate)
            slot = explicit + inherited
            if slot:
                where_v = f'{where} {index:02x} ({["", "66", "F3", "F2"][v]})'
                table[v][index] = (slot_attribute(slot, where_v, index in no_rex2, opsize66),
                                   ' | '.join(f.text for f in explicit) or '(as the base form)')
    return table, explicit_variants


def generate(maps, groups):
    tables = {}  # C++ name -> (words with labels)
    pointers = []  # (array, index expression, C++ name)

    one = maps['one-byte']
    one_table, variants = build_slots(one['rows'], 256, 'one-byte', one['no_rex2'])
    if any(variants):
        raise DescriptionError('the one-byte map has no prefix variants')
    tables['opcode_attr_table'] = one_table[0]

    for n in (1, 2, 3):
        m = maps[f'escape{n}']
        t, _ = build_slots(m['rows'], 256, f'escape{n}', m['no_rex2'])
        for v in range(4):
            name = f'kEscape{n}Variant{v}'
            tables[name] = t[v]
            pointers.append(('escape_attr_tables', f'[{n}][{v}]', name))
            pointers.append(('vex_attr_tables', f'[{n}][{v}]', name))

    for n in (4, 5, 6, 7):
        m = maps[f'vex{n}']
        t, explicit = build_slots(m['rows'], 256, f'vex{n}', m['no_rex2'], m['opsize66'])
        for v in range(4):
            if v == 0 or explicit[v] or (m['opsize66'] and v == 1):
                name = f'kVexMap{n}Pp{v}'
                tables[name] = t[v]
                pointers.append(('vex_attr_tables', f'[{n}][{v}]', name))

    for g in sorted(groups):
        t, explicit = build_slots(groups[g]['rows'], 8, f'group {g} ({groups[g]["name"]})')
        if not any(word for word, _ in t[0]):
            if any(explicit):
                raise DescriptionError(f'group {g}: variants but no table')
            continue  # the members share the row's attributes: no table
        for v in range(4):
            if v == 0 or explicit[v]:
                name = f'kGroup{g}Variant{v}'
                tables[name] = t[v]
                pointers.append(('group_attr_tables', f'[{g}][{v}]', name))
    return tables, pointers


def write_cpp(tables, pointers, out_path, description_name):
    out = []
    out.append(f'// Generated by tools/insn-tables/gen-insn-tables.py from {description_name}.')
    out.append('// Do not edit: change the description and rebuild.')
    out.append('#include "early-boot/decoder/insn.h"')
    out.append('')
    out.append('namespace early {')
    out.append('')

    def emit(decl, words):
        out.append(f'{decl} = {{')
        for index, (word, label) in enumerate(words):
            comment = f'  // {index:02x} {label}' if label else ''
            out.append(f'    0x{word:08x},{comment}')
        out.append('};')
        out.append('')

    emit('constexpr uint32_t opcode_attr_table[256]', tables['opcode_attr_table'])
    out.append('const uint32_t *escape_attr_tables[kInsnEscapeCount + 1][kInsnVariantCount];')
    out.append('const uint32_t *group_attr_tables[kInsnGroupCount + 1][kInsnVariantCount];')
    out.append('const uint32_t *vex_attr_tables[kInsnVexMapCount][kInsnVariantCount];')
    out.append('')
    out.append('namespace {')
    out.append('')
    for name, words in tables.items():
        if name != 'opcode_attr_table':
            emit(f'constexpr uint32_t {name}[{len(words)}]', words)
    out.append('}  // namespace')
    out.append('')
    out.append('void init_insn_attr_tables() {')
    for array, index, name in pointers:
        out.append(f'  {array}{index} = {name};')
    out.append('}')
    out.append('')
    out.append('}  // namespace early')
    text = '\n'.join(out) + '\n'
    with open(out_path, 'w') as f:
        f.write(text)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        maps, groups = read_description(argv[1])
        tables, pointers = generate(maps, groups)
    except DescriptionError as e:
        print(f'{argv[1]}: {e}', file=sys.stderr)
        return 1
    write_cpp(tables, pointers, argv[2], 'tools/insn-tables/' + argv[1].rsplit('/', 1)[-1])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
