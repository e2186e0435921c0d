#!/usr/bin/env python3
"""Differential check of the early-boot instruction decoder against LLVM's x86 disassembler.

usage: insn-llvm-diff.py INSN_DUMP [--random N] [--windows N] [--seed S] [--verbose]

Samples (all drawn with a fixed seed):
  - real 64-bit code: windows of the text sections of binaries on the machine, cut into
    instructions by objdump -d;
  - real 32-bit code: a sample assembled here with llvm-mc -triple i386, cut by objdump -d;
  - random byte strings in 64- and 32-bit mode, some of them led by escape, VEX, EVEX or prefix
    bytes so that every map is reached.

For each sample the decoder (through INSN_DUMP) and llvm-mc-14 --disassemble decode the first
instruction. Where LLVM decodes it, the two must agree on the length, on where the displacement
lies (its bytes hold the displacement of LLVM's memory operand) and on where the immediates lie
(their bytes hold LLVM's immediate operands); where objdump cut the code, the length must also be
objdump's. The ModRM and SIB bytes are what lies between the opcode and the displacement, so the
length and the displacement fix them too. Any difference outside the classes below fails the check.

Differences by design (the sample is counted under its class and not compared):
  prefixes-5      more than four distinct legacy prefixes: the decoder keeps four and reads the
                  fifth as the opcode; LLVM takes them all as prefixes.
  rex-not-last    a REX byte followed by a legacy prefix or another REX (64-bit): the decoder takes
                  the REX and reads the next byte as the opcode; LLVM ignores the early REX.
  last-prefix     66 together with F2/F3, or F2 with F3, or any of them followed by another legacy
                  prefix, before an 0F opcode: the decoder picks the prefix variant by the prefix
                  read last (none when that is a segment, LOCK or 67 prefix); LLVM gives F2/F3
                  precedence and finds a mandatory prefix anywhere among the prefixes.
  emulate         the first and second emulate-prefix signatures (0F 0B and three bytes), skipped
                  by the decoder.
  xop             AMD's XOP prefix (8F with a map field of 8 or more): the decoder reads POP Ev.
  shared-slot     EVEX.66 and EVEX.F2 0F 78 share their slot with SSE4a's EXTRQ/INSERTQ, whose
                  two immediate bytes the table keeps.
  llvm-split      other prefixes before a LOCK, XACQUIRE or XRELEASE that LLVM prints as an
                  instruction of its own: LLVM then decodes the rest without the earlier prefixes
                  (a 67 before F3 88 loses its 16-bit addressing).
Value checks left out (lengths are still compared):
  3dnow           the 3DNow! suffix byte, read as an immediate, is an opcode to LLVM.
  is4             a register in the upper half of the immediate byte (VEX 0F 3A 48-4C, 5C-5F,
                  68-6F, 78-7F): LLVM shows a register.
Not compared:
  llvm-invalid    LLVM refuses the bytes: invalid and reserved opcodes, the opcodes that 64-bit
                  mode does not know (which the decoder takes as one byte), forms LLVM 14 does not
                  know (REX2, APX in EVEX map 4, user-MSR in VEX map 7, CMPccXADD), prefixes that
                  make an instruction #UD (REX or 66/F2/F3 before VEX, VEX.L where it is reserved).
"""

import argparse
import collections
import os
import random
import re
import subprocess
import sys
import tempfile

LLVM_MC = 'llvm-mc-14'
OBJDUMP = 'objdump'
PAD = 15  # NOPs after each sample: the tail of a sample cannot reach the marker behind them
BINARIES = [
    '/usr/lib/x86_64-linux-gnu/libc.so.6',
    '/usr/lib/x86_64-linux-gnu/libcrypto.so.3',
    '/usr/lib/x86_64-linux-gnu/libzstd.so.1',
    '/usr/lib/llvm-14/lib/libLLVM-14.so.1',
    '/usr/bin/qemu-system-x86_64',
    '/usr/bin/cmake',
]
LEGACY_PREFIXES = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65}
# The first and second emulate-prefix signatures, which the decoder steps over.
EMULATE_PREFIXES = (b'\x0f\x0b\x78\x65\x6e', b'\x0f\x0b\x6b\x76\x6d')

# 32-bit code to assemble: every operand form the maps know in 32-bit mode, with 16-bit
# addressing and operands, far pointers and moffs.
I386_SAMPLE = r'''
  add %al, (%eax)
  add $0x12345678, %eax
  addw $0x1234, %ax
  add $-3, %ecx
  movl 0x12345678(,%ebx,4), %edx
  movl -8(%ebp), %eax
  movl (%esp), %eax
  movl 0x10(%esp,%esi,8), %eax
  movw (%bx,%si), %ax
  addr16 movl 0x1234(%bp), %eax
  addr16 movl 0x12(%bx,%di), %eax
  movl 0x11223344, %eax
  movb 0x11223344, %al
  addr16 movl 0x1122, %eax
  movw %ax, 0x11223344
  lcall $0x10, $0x12345678
  ljmp $0x10, $0x12345678
  lcallw $0x10, $0x1234
  enter $0x20, $1
  ret $8
  lret $8
  int $0x80
  push $0x12
  push $0x12345678
  pushw $0x1234
  imul $0x12345678, (%ecx), %eax
  imul $5, %ecx, %edx
  inc %eax
  dec %ebx
  les (%eax), %eax
  lds (%ebx), %ecx
  bound %eax, (%ecx)
  aam $10
  aad $10
  arpl %ax, (%ebx)
  pusha
  popa
  daa
  in $0x71, %al
  out %al, $0x80
  outw %ax, %dx
  rep outsb
  rep insw
  cpuid
  rdtsc
  rdtscp
  movzbl (%eax), %ecx
  movsbw %al, %cx
  bt $5, (%eax)
  shld $3, %eax, (%ebx)
  cmpxchg8b (%esi)
  movaps (%eax), %xmm1
  movups %xmm0, 0x10(%esp)
  pshufd $0x1b, %xmm1, %xmm2
  palignr $3, %xmm1, %xmm2
  pcmpistri $0x0c, (%eax), %xmm1
  vaddps %ymm1, %ymm2, %ymm3
  vpshufb (%eax), %xmm1, %xmm2
  vpermq $0x4e, %ymm1, %ymm2
  vaddps %zmm1, %zmm2, %zmm3
  vpternlogd $0x96, 0x40(%eax), %zmm1, %zmm2
  vaddph %zmm1, %zmm2, %zmm3
  andn %eax, %ebx, %ecx
  blsr %eax, %ebx
  rorx $3, %eax, %ebx
  fadd %st(1), %st
  fldl 8(%eax)
  jmp .+0x100
  jmp .+2
  je .+0x100
  jecxz .+2
  loop .+2
  call .+0x1000
  xbegin .+0x100
  xabort $1
  movl $0x12345678, (%eax)
  movb $0x12, 4(%eax)
  testb $1, (%eax)
  testl $0x100, %eax
  notl (%eax)
  lgdt (%eax)
  sldt %eax
  prefetcht0 (%eax)
  clflush (%eax)
  lfence
  rdrand %eax
  femms
  pfadd %mm1, %mm2
  nop
  nopw 0(%eax,%eax,1)
  xchg %ax, %ax
'''


def run(cmd, stdin_text=None):
    return subprocess.run(cmd, input=stdin_text, capture_output=True, text=True, check=False)


# ---------------------------------------------------------------------------------------------------
# Samples: (mode, bytes as read from memory, length objdump gave or None, where).

def text_section(path):
    out = run([OBJDUMP, '-h', path]).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 6 and f[1] == '.text':
            return int(f[3], 16), int(f[2], 16), int(f[5], 16)  # vma, size, file offset
    return None


def objdump_instructions(path, start, stop):
    out = run([OBJDUMP, '-d', '--insn-width=15', f'--start-address={start:#x}',
               f'--stop-address={stop:#x}', path]).stdout
    for line in out.splitlines():
        m = re.match(r'^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$', line)
        if m:
            yield int(m.group(1), 16), len(m.group(2).split()), m.group(3)


def binary_samples(rng, windows):
    samples = []
    used = 0
    for path in BINARIES:
        if not os.path.exists(path):
            continue
        section = text_section(path)
        if not section:
            continue
        vma, size, offset = section
        with open(path, 'rb') as f:
            f.seek(offset)
            text = f.read(size)
        used += 1
        for _ in range(windows):
            start = vma + rng.randrange(0, max(1, size - 4096))
            listed = list(objdump_instructions(path, start, start + 1024))
            # The first instructions of a window may start inside an instruction: objdump has
            # found the real boundaries again after a few.
            for address, length, text_part in listed[8:]:
                if '(bad)' in text_part or 'data16' in text_part or address + 16 > start + 1024:
                    continue
                at = address - vma
                samples.append((64, text[at:at + 15], length, f'{os.path.basename(path)}+{address:#x}'))
    if used < 3:
        sys.exit(f'insn-llvm-diff: fewer than three of {BINARIES} found')
    return samples


def i386_samples():
    with tempfile.TemporaryDirectory() as tmp:
        source, obj = os.path.join(tmp, 'sample.s'), os.path.join(tmp, 'sample.o')
        with open(source, 'w') as f:
            f.write('.text\n' + I386_SAMPLE + '\n' + '\n'.join(['nop'] * 16) + '\n')
        r = run([LLVM_MC, '-triple', 'i386', '-mattr=+avx512f,+avx512fp16', '-filetype=obj', source, '-o', obj])
        if r.returncode:
            sys.exit('insn-llvm-diff: the 32-bit sample does not assemble:\n' + r.stderr)
        vma, size, offset = text_section(obj)
        with open(obj, 'rb') as f:
            f.seek(offset)
            text = f.read(size)
        listed = list(objdump_instructions(obj, vma, vma + size))
    return [(32, text[a - vma:a - vma + 15], n, f'i386 sample +{a:#x}: {t}') for a, n, t in listed]


def random_samples(rng, count, mode):
    leads = [b'', b'', b'', b'\x0f', b'\x0f\x38', b'\x0f\x3a', b'\xc5', b'\xc4', b'\x62', b'\x66', b'\xf3',
             b'\xf2', b'\x66\x0f', b'\xf3\x0f', b'\xf2\x0f', b'\x66\x0f\x38', b'\x66\x0f\x3a', b'\x48', b'\x67']
    samples = []
    for i in range(count):
        lead = leads[i % len(leads)]
        tail = bytes(rng.randrange(256) for _ in range(15 - len(lead)))
        samples.append((mode, lead + tail, None, f'random {mode}-bit #{i}'))
    return samples


# ---------------------------------------------------------------------------------------------------
# The decoder and LLVM.

def decode_ours(dump, samples):
    text = ''.join(f'{mode} {data.hex()}\n' for mode, data, _, _ in samples)
    r = run([dump], text)
    if r.returncode:
        sys.exit('insn-llvm-diff: insn-dump failed:\n' + r.stderr)
    rows = [list(map(int, line.split())) for line in r.stdout.splitlines()]
    if len(rows) != len(samples):
        sys.exit('insn-llvm-diff: insn-dump gave a wrong number of lines')
    keys = ('result', 'length', 'prefixes', 'opcode', 'modrm', 'sib', 'disp', 'imm', 'imm2')
    return [dict(zip(keys, row)) for row in rows]


MARK_64 = 0x5A7E5A7E
PREFIX_MNEMONICS = {'lock', 'xacquire', 'xrelease', 'rep', 'repe', 'repz', 'repne', 'repnz', 'data16',
                    'data32', 'addr16', 'addr32', 'notrack', 'rex64'}


def marker(mode, index):
    if mode == 64:  # movabs r11, imm64
        return b'\x49\xbb' + (index | (MARK_64 << 32)).to_bytes(8, 'little')
    return b'\xbb' + (index | (0x5A7E << 16)).to_bytes(4, 'little')  # mov ebx, imm32


def is_marker(mode, encoding, index_limit):
    if mode == 64:
        if len(encoding) != 10 or encoding[:2] != [0x49, 0xBB]:
            return None
        value = int.from_bytes(bytes(encoding[2:]), 'little')
        return value & 0xFFFFFFFF if value >> 32 == MARK_64 and (value & 0xFFFFFFFF) < index_limit else None
    if len(encoding) != 5 or encoding[0] != 0xBB:
        return None
    value = int.from_bytes(bytes(encoding[1:]), 'little')
    return value & 0xFFFF if value >> 16 == 0x5A7E and (value & 0xFFFF) < index_limit else None


def decode_llvm(samples, mode, cuts):
    """[index] -> None when LLVM refuses the first instruction of data[:cut] followed by NOPs, else
    (immediates, mnemonic, followers): followers are the instructions LLVM found between the first
    one and the marker, which are PAD one-byte NOPs exactly when LLVM's instruction is cut long.

    --show-encoding prints LLVM's own encoding of what it decoded, not the bytes it read, so the
    length is measured by the NOPs that follow: the instruction took them when it is longer than
    the cut, and the bytes it left show up before them when it is shorter."""
    results = [None] * len(samples)
    chunk = 30000
    for base in range(0, len(samples), chunk):
        part = samples[base:base + chunk]
        lines = []
        for i, (_, data, _, _) in enumerate(part):
            stream = data[:cuts[base + i]] + b'\x90' * PAD + marker(mode, i)
            lines.append(' '.join(f'0x{b:02x}' for b in stream))
        triple = 'x86_64' if mode == 64 else 'i386'
        r = run([LLVM_MC, '--disassemble', f'-triple={triple}', '--show-encoding', '--show-inst'],
                '\n'.join(lines) + '\n')
        refused = {}  # line -> the first byte offset where LLVM found no instruction
        for m in re.finditer(r'<stdin>:(\d+):(\d+): warning: invalid instruction encoding', r.stderr):
            line, offset = int(m.group(1)) - 1, (int(m.group(2)) - 1) // 5
            refused[line] = min(offset, refused.get(line, offset))
        records = []  # [encoding, [imm values], mnemonic, bytes of lone prefixes before it]
        for line in r.stdout.splitlines():
            m = re.search(r'^\t([^#]*)# encoding: \[([^\]]*)\]', line)
            if m:
                encoding = [int(x, 16) if x.startswith('0x') else 0 for x in m.group(2).split(',')]
                words = m.group(1).split()
                mnemonic = ' '.join(w for w in words if w in PREFIX_MNEMONICS) or ''
                rest = [w for w in words if w not in PREFIX_MNEMONICS]
                mnemonic = (mnemonic + ' ' + rest[0]).strip() if rest else mnemonic + ' -'
                records.append([encoding, [], mnemonic, 0])
                continue
            m = re.search(r'<MCOperand Imm:(-?\d+)>', line)
            if m and records:
                records[-1][1].append(int(m.group(1)))
        # LLVM prints some prefixes (lock, xacquire, xrelease, rep, ...) as instructions of their
        # own: they belong to the instruction after them.
        folded = []
        for record in records:
            if folded and folded[-1][2].endswith(' -') and is_marker(mode, record[0], len(part)) is None:
                prefix = folded.pop()
                record = [prefix[0] + record[0], prefix[1] + record[1], prefix[2][:-2] + ' ' + record[2],
                          prefix[3] + len(prefix[0])]
            folded.append(record)
        index = 0
        group = []
        for record in folded:
            k = is_marker(mode, record[0], len(part))
            if k is not None and k == index:
                # Refused at the first byte, or after the prefixes (which LLVM then prints alone or
                # drops); a refusal further on is of bytes that LLVM's first instruction left.
                leading = max(group[0][3], len(prefix_run(part[index][1], mode))) if group else 0
                if group and refused.get(index, PAD + 15) > leading:
                    first = group[0]
                    results[base + index] = (first[1], first[2], [(g[2], g[0]) for g in group[1:]], first[3])
                index += 1
                group = []
                continue
            group.append(record)
        if index != len(part):
            sys.exit(f'insn-llvm-diff: lost the markers in LLVM\'s output ({index} of {len(part)})')
    return results


# ---------------------------------------------------------------------------------------------------
# Classes by design.

def prefix_run(data, mode):
    """The legacy and REX bytes before the opcode, as LLVM sees them."""
    i = 0
    while i < len(data) and (data[i] in LEGACY_PREFIXES or (mode == 64 and 0x40 <= data[i] <= 0x4F)):
        i += 1
    return data[:i]


def by_design(data, mode):
    run_ = prefix_run(data, mode)
    legacy = [b for b in run_ if b in LEGACY_PREFIXES]
    if len(set(legacy)) > 4:
        return 'prefixes-5'
    if mode == 64:
        for b in run_[:-1]:
            if 0x40 <= b <= 0x4F:
                return 'rex-not-last'
    if data[:5] in EMULATE_PREFIXES:
        return 'emulate'
    mandatory = {b for b in legacy if b in (0x66, 0xF2, 0xF3)}
    if mandatory and (len(mandatory) > 1 or legacy[-1] not in mandatory) and data[len(run_):len(run_) + 1] == b'\x0f':
        return 'last-prefix'
    rest = data[len(run_):]
    if rest[:1] == b'\x8f' and len(rest) > 1 and (rest[1] & 0x1F) >= 8 and (mode == 64 or rest[1] >= 0xC0):
        return 'xop'
    if rest[:1] == b'\x62' and len(rest) >= 5 and (mode == 64 or rest[1] >= 0xC0):
        if rest[1] & 7 == 1 and rest[2] & 3 in (1, 3) and rest[4] == 0x78:
            return 'shared-slot'
    return None


def value_check_exempt(data, ours):
    opcode = data[ours['prefixes']:ours['prefixes'] + ours['opcode']]
    if opcode[:2] == b'\x0f\x0f':
        return '3dnow'
    first = data[ours['prefixes']] if ours['prefixes'] < len(data) else None
    is4 = set(range(0x48, 0x4D)) | set(range(0x5C, 0x60)) | set(range(0x68, 0x70)) | set(range(0x78, 0x80))
    # VEX map 3: a three-byte VEX with map 3 (the two-byte form has no map 3).
    lead = data[:ours['prefixes']]
    for i in range(len(lead) - 2):
        if lead[i] == 0xC4 and lead[i + 1] & 0x1F == 3 and first in is4:
            return 'is4'
    return None


def le(data, start, count):
    return int.from_bytes(data[start:start + count], 'little')


def compare(data, ours, llvm, objdump_length):
    """None when they agree, else a description of the difference."""
    immediates, mnemonic, followers, _ = llvm
    if objdump_length is not None and ours['length'] != objdump_length:
        return f'length {ours["length"]} vs objdump {objdump_length}'
    if followers != [('nop', [0x90])] * PAD:
        taken = sum(1 for f in followers if f == ('nop', [0x90]))
        return f'length {ours["length"]} vs LLVM {mnemonic}, which ' + (
            f'took {PAD - taken} of the NOPs after it' if len(followers) == taken else
            'left bytes: ' + ' '.join(f[0] for f in followers[:3]))
    if value_check_exempt(data, ours):
        return None
    at = ours['prefixes'] + ours['opcode'] + ours['modrm'] + ours['sib']
    if ours['disp']:
        value = le(data, at, ours['disp'])
        bits = 8 * ours['disp']
        # EVEX scales a one-byte displacement by the size of the memory operand (disp8*N).
        scales = [1 << n for n in range(7)] if bits == 8 and b'\x62' in data[:ours['prefixes']] else [1]
        signed = value - (1 << bits) if value >> (bits - 1) else value
        if not any((v - value) % (1 << bits) == 0 or v in (signed * n for n in scales) for v in immediates):
            return f'displacement {value:#x} ({ours["disp"]} bytes) not among LLVM {mnemonic} {immediates}'
    at += ours['disp']
    parts = []
    if ours['imm'] == 4 and ours['imm2'] == 4:
        parts.append((at, 8))
    else:
        if ours['imm']:
            parts.append((at, ours['imm']))
        if ours['imm2']:
            parts.append((at + ours['imm'], ours['imm2']))
    for start, count in parts:
        value = le(data, start, count)
        bits = 8 * count
        if not any((v - value) % (1 << bits) == 0 for v in immediates):
            return f'immediate {value:#x} ({count} bytes) not among LLVM {mnemonic} {immediates}'
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('dump')
    parser.add_argument('--random', type=int, default=12000, help='random samples per mode')
    parser.add_argument('--windows', type=int, default=8, help='1 KiB windows per binary')
    parser.add_argument('--seed', type=int, default=20240611)
    parser.add_argument('--verbose', action='store_true')
    args = parser.parse_args()
    rng = random.Random(args.seed)

    samples = binary_samples(rng, args.windows) + i386_samples()
    samples += random_samples(rng, args.random, 64) + random_samples(rng, args.random, 32)
    ours = decode_ours(args.dump, samples)
    # LLVM on each sample cut where the decoder ends it (all of it where the decoder fails), and
    # on all of it: the second run tells an instruction LLVM refuses from one cut too short.
    cut = [len(s[1]) if o['result'] else o['length'] for s, o in zip(samples, ours)]
    whole = [len(s[1]) for s in samples]
    llvm, llvm_whole = [None] * len(samples), [None] * len(samples)
    for mode in (64, 32):
        picked = [i for i, s in enumerate(samples) if s[0] == mode]
        chosen = [samples[i] for i in picked]
        for target, cuts in ((llvm, cut), (llvm_whole, whole)):
            for i, result in zip(picked, decode_llvm(chosen, mode, [cuts[i] for i in picked])):
                target[i] = result

    counts = collections.Counter()
    failures = []
    for (mode, data, objdump_length, where), mine, theirs, theirs_whole in zip(samples, ours, llvm, llvm_whole):
        design = by_design(data, mode)
        if design:
            counts[design] += 1
            continue
        if theirs_whole is None:
            counts['llvm-invalid'] += 1
            if objdump_length is not None:
                # Code objdump cut: the decoder must still agree on its length.
                if mine['result'] != 0 or mine['length'] != objdump_length:
                    failures.append(f'{where}: {data.hex()}: decoder {mine["result"]}/{mine["length"]} '
                                    f'vs objdump {objdump_length} (LLVM refuses)')
            continue
        if theirs is not None and theirs[3] and len(prefix_run(data, mode)) > theirs[3]:
            counts['llvm-split'] += 1
            continue
        if mine['result'] != 0:
            difference = f'decoder {mine["result"]}, LLVM {theirs_whole[1]}'
        elif theirs is None:
            difference = f'LLVM {theirs_whole[1]} needs more than the decoder\'s {mine["length"]} bytes'
        else:
            difference = compare(data, mine, theirs, objdump_length)
        if difference:
            failures.append(f'{where}: {data.hex()}: {difference}')
        else:
            counts['agree'] += 1
            exempt = value_check_exempt(data, mine)
            if exempt:
                counts[exempt] += 1
    real = sum(1 for s in samples if s[2] is not None)
    print(f'insn-llvm-diff: {len(samples)} samples ({real} from objdump), ' +
          ', '.join(f'{k} {v}' for k, v in sorted(counts.items())))
    for line in failures[:60 if not args.verbose else None]:
        print('  ' + line)
    if failures:
        print(f'{counts["agree"]} passed, {len(failures)} failed')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
