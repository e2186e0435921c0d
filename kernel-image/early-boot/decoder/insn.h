// The x86 instruction decoder of the #VC handler: one instruction of at most 15 bytes, decoded in
// stages (prefixes, opcode, ModRM, SIB, displacement, immediate). Each stage runs the stages before
// it that are not done yet and marks its own part done even when the instruction has no such part,
// so any stage can be asked for directly. What follows an opcode is described by its attribute
// word, looked up in tables generated from the published opcode maps (tools/insn-tables/).
//
// Every stage returns 0, kInsnNoData (-61) when a byte it needs lies at or past `end`, or when the
// operand or address size gives no width for an immediate or memory offset, or kInsnInvalid (-22)
// when the attributes make the opcode invalid. No stage reads at or past `end`.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr int kInsnNoData = -61;
inline constexpr int kInsnInvalid = -22;
inline constexpr int kInsnMaxLength = 15;

// One decoded part of an instruction: its value (the bytes as read, little-endian; 8- and 16-bit
// displacements and immediates sign-extended to 32 bits), whether the stage that reads it has run,
// and how many bytes it took.
struct insn_part {
  union {
    uint32_t value;
    uint8_t bytes[4];
  };
  uint8_t done;
  uint8_t count;
};
static_assert(sizeof(insn_part) == 8);

struct insn_state {
  insn_part legacy_prefixes;   // up to four distinct prefix bytes; count includes repeats
  insn_part rex_bytes;         // REX (count 1), or 0xD5 and the REX2 payload (count 2)
  insn_part vex_bytes;         // VEX or EVEX prefix bytes (count 2, 3 or 4)
  insn_part opcode_bytes;      // one to three opcode bytes
  insn_part modrm_byte;        // count 0 or 1
  insn_part sib_byte;
  insn_part displacement;
  insn_part first_immediate;   // also a far pointer's offset, the low half of a 64-bit value
  insn_part second_immediate;  // the second (byte) immediate, a far pointer's selector, a high half
  int emulate_prefix_len;      // 5 when an emulate-prefix signature was skipped, else 0
  uint32_t attributes;         // attribute word of the opcode
  uint8_t operand_size;        // 2, 4 or 8
  uint8_t address_size;        // 2, 4 or 8
  uint8_t length;              // the instruction's length once known
  uint8_t long_mode;           // 1 for 64-bit code
  const uint8_t *start;        // the first byte
  const uint8_t *end;          // one past the last readable byte
  const uint8_t *cursor;       // the next byte to read
};

// ---------------------------------------------------------------------------------------------------
// Attribute word.

// Bits 0-4: the prefix class of a byte that is a prefix. Classes 1-3 are also the last-prefix ids
// that select the prefix variants of an escape or group entry (and VEX pp 1-3 selects the same).
inline constexpr uint32_t kInsnPrefixClassMask = 0x1F;
inline constexpr uint8_t kInsnPrefixOperandSize = 1;  // 0x66
inline constexpr uint8_t kInsnPrefixRep = 2;          // 0xF3
inline constexpr uint8_t kInsnPrefixRepne = 3;        // 0xF2
inline constexpr uint8_t kInsnPrefixLock = 4;         // 0xF0
inline constexpr uint8_t kInsnPrefixCs = 5;           // 0x2E
inline constexpr uint8_t kInsnPrefixDs = 6;           // 0x3E
inline constexpr uint8_t kInsnPrefixEs = 7;           // 0x26
inline constexpr uint8_t kInsnPrefixFs = 8;           // 0x64
inline constexpr uint8_t kInsnPrefixGs = 9;           // 0x65
inline constexpr uint8_t kInsnPrefixSs = 10;          // 0x36
inline constexpr uint8_t kInsnPrefixAddressSize = 11; // 0x67
inline constexpr uint8_t kInsnPrefixRex = 12;         // 0x40-0x4F
inline constexpr uint8_t kInsnPrefixVex2 = 13;        // 0xC5
inline constexpr uint8_t kInsnPrefixVex3 = 14;        // 0xC4
inline constexpr uint8_t kInsnPrefixEvex = 15;        // 0x62
inline constexpr uint8_t kInsnPrefixRex2 = 16;        // 0xD5
inline constexpr uint8_t kInsnLastLegacyClass = kInsnPrefixAddressSize;

// Bits 5-6: the byte leads to escape table 1 (after 0x0F), 2 (0x0F 0x38) or 3 (0x0F 0x3A).
inline constexpr unsigned kInsnEscapeShift = 5;
inline constexpr uint32_t kInsnEscapeMask = 0x3u << kInsnEscapeShift;
// Bits 7-11: group 1-31, whose members are told apart by bits 3-5 of ModRM.
inline constexpr unsigned kInsnGroupShift = 7;
inline constexpr uint32_t kInsnGroupMask = 0x1Fu << kInsnGroupShift;
// Bits 12-14: the kind of immediate.
inline constexpr unsigned kInsnImmediateShift = 12;
inline constexpr uint32_t kInsnImmediateMask = 0x7u << kInsnImmediateShift;
inline constexpr uint8_t kInsnImmByte = 1;
inline constexpr uint8_t kInsnImmWord = 2;
inline constexpr uint8_t kInsnImmDword = 3;
inline constexpr uint8_t kInsnImmQword = 4;
inline constexpr uint8_t kInsnImmFarPointer = 5;   // offset by operand size, then a selector
inline constexpr uint8_t kInsnImmWordOrDword = 6;  // 2 bytes for operand size 2, else 4
inline constexpr uint8_t kInsnImmFull = 7;         // 2, 4 or 8 bytes by operand size

inline constexpr uint32_t kInsnModrm = 1u << 15;           // a ModRM byte follows
inline constexpr uint32_t kInsnForce64 = 1u << 16;         // operand size 8 in 64-bit mode
inline constexpr uint32_t kInsnSecondImmediate = 1u << 17; // one more byte immediate follows
inline constexpr uint32_t kInsnMemoryOffset = 1u << 18;    // moffs operand, width by address size
inline constexpr uint32_t kInsnVariants = 1u << 19;        // prefix variants exist
inline constexpr uint32_t kInsnVexAllowed = 1u << 20;      // valid with a VEX or EVEX prefix
inline constexpr uint32_t kInsnVexOnly = 1u << 21;         // valid only with a VEX or EVEX prefix
inline constexpr uint32_t kInsnEvexOnly = 1u << 22;        // valid only with an EVEX prefix
// The rows that refuse a REX2 prefix (jumps, calls, port I/O, memory-offset moves and the string
// instructions beside them). Carried for completeness; this decoder does not test it.
inline constexpr uint32_t kInsnNoRex2 = 1u << 23;
inline constexpr uint32_t kInsnVexWordOperand = 1u << 25;  // VEX pp 1 with W clear: operand size 2
inline constexpr uint32_t kInsnInvalid64 = 1u << 26;       // invalid in 64-bit mode

inline constexpr uint8_t insn_prefix_class(uint32_t attributes) { return attributes & kInsnPrefixClassMask; }
inline constexpr uint8_t insn_escape_of(uint32_t attributes) { return (attributes & kInsnEscapeMask) >> kInsnEscapeShift; }
inline constexpr uint8_t insn_group_of(uint32_t attributes) { return (attributes & kInsnGroupMask) >> kInsnGroupShift; }
inline constexpr uint8_t insn_immediate_of(uint32_t attributes) {
  return (attributes & kInsnImmediateMask) >> kInsnImmediateShift;
}

// ---------------------------------------------------------------------------------------------------
// Attribute tables.

inline constexpr unsigned kInsnEscapeCount = 3;   // escapes 1-3
inline constexpr unsigned kInsnGroupCount = 31;   // groups 1-31
inline constexpr unsigned kInsnVexMapCount = 32;  // VEX/EVEX maps 0-31
inline constexpr unsigned kInsnVariantCount = 4;  // last prefix id (or VEX pp) 0-3

// One word per first opcode byte; read-only data.
extern const uint32_t opcode_attr_table[256];

// Where the read-only tables lie, filled by init_insn_attr_tables (the image is position-independent
// and nothing relocates it, so no initialised data may hold these addresses). Index 0 of the escape
// and group arrays is unused; a null entry is a table that does not exist.
extern const uint32_t *escape_attr_tables[kInsnEscapeCount + 1][kInsnVariantCount];  // 256 words each
extern const uint32_t *group_attr_tables[kInsnGroupCount + 1][kInsnVariantCount];    // 8 words each
extern const uint32_t *vex_attr_tables[kInsnVexMapCount][kInsnVariantCount];         // 256 words each

// Stores the table addresses into the three arrays above; before the first decode.
void init_insn_attr_tables();

// ---------------------------------------------------------------------------------------------------
// Lookups.

uint32_t insn_opcode_attr(uint8_t byte);
// The class of a prefix byte when it is 1-3 (0x66, 0xF3, 0xF2), else 0.
uint8_t insn_last_prefix_id(uint8_t byte);
// The entry of an escape table (escape from attributes' bits 5-6), or its prefix variant.
uint32_t insn_escape_attr(uint8_t opcode, uint8_t last_prefix_id, uint32_t attributes);
// attributes without their group, combined with the group member that ModRM selects.
uint32_t insn_group_attr(uint8_t modrm, uint8_t last_prefix_id, uint32_t attributes);
// The entry of VEX/EVEX map `map` for prefix pp.
uint32_t insn_vex_attr(uint8_t opcode, uint8_t map, uint8_t pp);

// ---------------------------------------------------------------------------------------------------
// Stages.

// A zeroed state over bytes[0, min(length, 15)) (a negative length reads nothing) for 64-bit code
// when long_mode is set, else for 32-bit code.
void insn_setup(insn_state *s, const void *bytes, int length, bool long_mode);

int insn_read_prefixes(insn_state *s);
int insn_read_opcode(insn_state *s);
int insn_read_modrm(insn_state *s);
int insn_read_sib(insn_state *s);
int insn_read_displacement(insn_state *s);
int insn_read_immediate(insn_state *s);
// insn_read_immediate, then length = cursor - start.
int insn_read_length(insn_state *s);

// Sets up for bytes (mode 1 or 2: 64-bit, any other: 32-bit) and decodes the whole instruction;
// -22 also when a part was left undone.
int insn_decode_buffer(insn_state *s, const void *bytes, int length, int mode);

// 64-bit code with a ModRM byte that addresses relative to RIP.
bool insn_is_rip_relative(insn_state *s);
// A stored legacy prefix is REP or REPNE; false until the prefixes have been read.
bool insn_has_rep(const insn_state *s);

}  // namespace early
