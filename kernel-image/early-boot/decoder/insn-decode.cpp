// The decoding stages. Every read goes through take(), which refuses a byte at or past `end`, so no
// stage reads outside [start, end) whatever the bytes say.
#include "early-boot/decoder/insn.h"

namespace early {
namespace {

// Emulate-prefix signatures: UD2 followed by a hypervisor's name, put before an instruction that
// the hypervisor is asked to emulate. Tried in this order.
constexpr uint8_t kEmulatePrefixes[][5] = {
    {0x0F, 0x0B, 'x', 'e', 'n'},
    {0x0F, 0x0B, 'k', 'v', 'm'},
};
// Both signatures have this length. A skipped signature stays between start and cursor, so these
// bytes count towards the 15-byte limit and the final length.
constexpr int kEmulatePrefixLength = 5;

// The order test comes first because a negative distance cast to size_t would look like a huge
// number of readable bytes.
bool have(const insn_state *s, unsigned count) {
  return s->cursor <= s->end && static_cast<size_t>(s->end - s->cursor) >= count;
}

// Little-endian bytes into part (at most four), the 8- and 16-bit values sign-extended.
int take(insn_state *s, insn_part *part, unsigned count) {
  // A refused read changes nothing: part and cursor stay as they were.
  if (!have(s, count)) return kInsnNoData;
  uint32_t value = 0;
  for (unsigned i = 0; i < count; ++i) value |= static_cast<uint32_t>(s->cursor[i]) << (8 * i);
  // A byte 0xF0 becomes 0xFFFFFFF0. The ModRM and SIB stages do not want this and mask the value
  // back to eight bits.
  if (count == 1) value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value)));
  if (count == 2) value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
  part->value = value;
  part->count = static_cast<uint8_t>(count);
  s->cursor += count;
  return 0;
}

// A value of 8 bytes: the low half into first, the high half into second.
int take_pair(insn_state *s, insn_part *first, insn_part *second) {
  // All 8 bytes are checked before the first half is taken, so a short buffer cannot leave the
  // cursor in the middle of the value.
  if (!have(s, 8)) return kInsnNoData;
  take(s, first, 4);
  return take(s, second, 4);
}

// Only compares; the caller moves the cursor. A buffer that ends inside the signature is a
// mismatch, not an error.
bool matches_emulate_prefix(const insn_state *s, const uint8_t (&signature)[5]) {
  for (int i = 0; i < kEmulatePrefixLength; ++i) {
    if (!have(s, i + 1) || s->cursor[i] != signature[i]) return false;
  }
  return true;
}

uint8_t byte_class(uint8_t byte) { return insn_prefix_class(insn_opcode_attr(byte)); }

// Only meaningful once vex_bytes.count is nonzero; callers check that first.
uint8_t vex_kind(const insn_state *s) { return byte_class(s->vex_bytes.bytes[0]); }

// VEX/EVEX pp: in byte 1 of a two-byte VEX, in byte 2 otherwise.
uint8_t vex_pp(const insn_state *s) {
  return (vex_kind(s) == kInsnPrefixVex2 ? s->vex_bytes.bytes[1] : s->vex_bytes.bytes[2]) & 3;
}

// Relies on read_legacy_prefixes having put the last prefix into slot 3, whatever order the others
// were stored in.
uint8_t last_prefix_id(const insn_state *s) { return insn_last_prefix_id(s->legacy_prefixes.bytes[3]); }

// Clears the attributes so that nothing later acts on those of a refused opcode.
int invalid(insn_state *s) {
  s->attributes = 0;
  return kInsnInvalid;
}

// Prefixes that are up to four distinct bytes of classes 1-11, counted with their repeats.
int read_legacy_prefixes(insn_state *s) {
  insn_part &prefixes = s->legacy_prefixes;
  uint8_t stored = 0, last = 0;
  while (have(s, 1)) {
    const uint8_t byte = *s->cursor;
    const uint8_t prefix_class = byte_class(byte);
    // Class 0 is no prefix at all; REX, VEX, EVEX and REX2 lie above the legacy classes and are
    // left for the steps that follow.
    if (prefix_class < kInsnPrefixOperandSize || prefix_class > kInsnLastLegacyClass) break;
    bool repeated = false;
    for (uint8_t i = 0; i < stored; ++i) repeated |= prefixes.bytes[i] == byte;
    // Only the first occurrence changes a size, so 66 66 gives operand size 2 and does not toggle
    // back to 4.
    if (!repeated) {
      if (stored == 4) break;  // a fifth distinct prefix is left for the opcode
      prefixes.bytes[stored++] = byte;
      if (prefix_class == kInsnPrefixAddressSize) {
        if (s->long_mode)
          s->address_size = s->address_size == 8 ? 4 : 8;
        else
          s->address_size = s->address_size == 4 ? 2 : 4;
      } else if (prefix_class == kInsnPrefixOperandSize) {
        s->operand_size = s->operand_size == 4 ? 2 : 4;
      }
    }
    ++prefixes.count;
    ++s->cursor;
    last = byte;
    // A prefix cannot end an instruction, so running out here is an error. An empty buffer never
    // enters the loop and is reported by the opcode stage.
    if (!have(s, 1)) return kInsnNoData;
  }
  // The prefix read last decides the prefix variants: it ends in slot 3, and the byte slot 3 held
  // takes its places.
  if (prefixes.count) {
    // For 66 F2 the slots go from {66, F2, 0, 0} to {66, F2, 0, F2}. For 66 F2 F3 2E 66 all four
    // are full and slot 3 holds 2E: 2E moves into slot 0, where 66 was, giving {2E, F2, F3, 66},
    // so no prefix is lost.
    const uint8_t previous = prefixes.bytes[3];
    if (previous && previous != last) {
      for (uint8_t &slot : prefixes.bytes) {
        if (slot == last) slot = previous;
      }
    }
    prefixes.bytes[3] = last;
  }
  return 0;
}

// Returns 0 with the cursor unmoved when the byte is no VEX or EVEX prefix, which leaves it to be
// read as the opcode. The caller must have checked that one byte is readable.
int read_vex_prefix(insn_state *s) {
  const uint8_t kind = byte_class(*s->cursor);
  if (kind != kInsnPrefixVex2 && kind != kInsnPrefixVex3 && kind != kInsnPrefixEvex) return 0;
  if (!have(s, 2)) return kInsnNoData;
  // Outside 64-bit mode these bytes are also LDS, LES and BOUND, whose ModRM cannot have mod 3.
  if (!s->long_mode && (s->cursor[1] & 0xC0) != 0xC0) return 0;
  insn_part &vex = s->vex_bytes;
  const unsigned count = kind == kInsnPrefixEvex ? 4 : kind == kInsnPrefixVex3 ? 3 : 2;
  if (!have(s, count)) return kInsnNoData;
  for (unsigned i = 0; i < count; ++i) vex.bytes[i] = s->cursor[i];
  vex.count = static_cast<uint8_t>(count);
  if (kind == kInsnPrefixVex2) {
    // Later code looks for W in bit 7 of byte 2, but a two-byte VEX has no W and uses bit 7 of its
    // byte 1 for something else. C5 F9 therefore stores 0x79 here.
    vex.bytes[2] = vex.bytes[1] & 0x7F;  // reads as W clear
  } else if (s->long_mode && (vex.bytes[2] & 0x80)) {
    s->operand_size = 8;
  }
  s->cursor += count;
  return 0;
}

}  // namespace

void insn_setup(insn_state *s, const void *bytes, int length, bool long_mode) {
  *s = insn_state{};
  // The state keeps pointers into the caller's buffer, so the bytes must outlive the decoding.
  s->start = s->cursor = static_cast<const uint8_t *>(bytes);
  // A length of 20 becomes 15. A length of -3 becomes 0, so end equals start and the first stage
  // that needs a byte returns kInsnNoData.
  const int readable = length < 0 ? 0 : length > kInsnMaxLength ? kInsnMaxLength : length;
  s->end = s->start + readable;
  s->long_mode = long_mode ? 1 : 0;
  s->operand_size = 4;
  s->address_size = long_mode ? 8 : 4;
}

int insn_read_prefixes(insn_state *s) {
  if (s->legacy_prefixes.done) return 0;
  // Has to run before the prefix loop: 0F is no legacy prefix, so the signature would otherwise be
  // decoded as the opcode UD2.
  for (const auto &signature : kEmulatePrefixes) {
    if (matches_emulate_prefix(s, signature)) {
      s->cursor += kEmulatePrefixLength;
      s->emulate_prefix_len = kEmulatePrefixLength;
      break;
    }
  }
  int result = read_legacy_prefixes(s);
  if (result) return result;

  bool rex2 = false;
  // Outside 64-bit mode 0x40-0x4F are INC and DEC, so they must stay opcodes there. REX is read
  // after the legacy prefixes, so in 66 48 its W bit overrides the 16-bit operand size.
  if (s->long_mode && have(s, 1)) {
    const uint8_t byte = *s->cursor;
    const uint8_t prefix_class = byte_class(byte);
    if (prefix_class == kInsnPrefixRex) {
      s->rex_bytes.bytes[0] = byte;
      s->rex_bytes.count = 1;
      ++s->cursor;
      if (byte & 0x08) s->operand_size = 8;  // REX.W
    } else if (prefix_class == kInsnPrefixRex2) {
      if (!have(s, 2)) return kInsnNoData;
      s->rex_bytes.bytes[0] = byte;
      s->rex_bytes.bytes[1] = s->cursor[1];
      s->rex_bytes.count = 2;
      s->cursor += 2;
      if (s->rex_bytes.bytes[1] & 0x08) s->operand_size = 8;  // REX2.W
      rex2 = true;
    }
  }
  // The byte after a REX2 payload is taken as the opcode, so it is not tested for VEX.
  if (!rex2 && have(s, 1)) {
    result = read_vex_prefix(s);
    if (result) return result;
  }
  s->legacy_prefixes.done = s->rex_bytes.done = s->vex_bytes.done = 1;
  return 0;
}

int insn_read_opcode(insn_state *s) {
  if (s->opcode_bytes.done) return 0;
  int result = insn_read_prefixes(s);
  if (result) return result;
  insn_part &opcode = s->opcode_bytes;
  if (!have(s, 1)) return kInsnNoData;
  const uint8_t first = opcode.bytes[0] = *s->cursor++;
  opcode.count = 1;

  uint32_t attributes;
  if (s->vex_bytes.count) {
    const uint8_t kind = vex_kind(s);
    const uint8_t byte1 = s->vex_bytes.bytes[1], byte2 = s->vex_bytes.bytes[2];
    // A two-byte VEX implies map 1, the others name it in byte 1. For C4 E2 79 the map is E2 & 1F
    // = 2 and pp is 79 & 3 = 1.
    const uint8_t map = kind == kInsnPrefixVex2 ? 1 : kind == kInsnPrefixVex3 ? (byte1 & 0x1F) : (byte1 & 0x07);
    const uint8_t pp = vex_pp(s);
    attributes = insn_vex_attr(first, map, pp);
    if ((attributes & kInsnVexWordOperand) && pp == 1 && !(byte2 & 0x80)) s->operand_size = 2;
    if ((attributes & kInsnEvexOnly) && kind != kInsnPrefixEvex) return invalid(s);
    // A group entry passes without kInsnVexAllowed because its members decide; the ModRM stage
    // repeats the test once the member is known. An entry of 0, as from a map without a table, is
    // refused here.
    if (!(attributes & kInsnVexAllowed) && !insn_group_of(attributes)) return invalid(s);
  } else if (s->rex_bytes.count == 2) {
    // REX2.M0 selects the 0F map; no escape bytes follow and nothing is refused here.
    if (s->rex_bytes.bytes[1] & 0x80)
      attributes = insn_escape_attr(first, last_prefix_id(s), 1u << kInsnEscapeShift);
    else
      attributes = insn_opcode_attr(first);
  } else {
    attributes = insn_opcode_attr(first);
    // Opcodes that 64-bit mode does not know take nothing after them.
    if (s->long_mode && (attributes & kInsnInvalid64)) attributes = kInsnInvalid64;
    // For 0F 38 xx, 0F selects table 1, 38 found there selects table 2, and xx ends the loop. The
    // count limit keeps the opcode at three bytes.
    while (insn_escape_of(attributes)) {
      if (opcode.count == 3 || !have(s, 1)) return kInsnNoData;
      const uint8_t next = opcode.bytes[opcode.count++] = *s->cursor++;
      attributes = insn_escape_attr(next, last_prefix_id(s), attributes);
    }
    if (attributes & (kInsnVexOnly | kInsnEvexOnly)) return invalid(s);
  }
  s->attributes = attributes;
  opcode.done = 1;
  return 0;
}

int insn_read_modrm(insn_state *s) {
  if (s->modrm_byte.done) return 0;
  int result = insn_read_opcode(s);
  if (result) return result;
  if (s->attributes & kInsnModrm) {
    result = take(s, &s->modrm_byte, 1);
    if (result) return result;
    s->modrm_byte.value &= 0xFF;
    if (insn_group_of(s->attributes)) {
      const bool vex = s->vex_bytes.count != 0;
      // Members of one group can differ in what follows: 0xF7 carries an immediate as TEST but not
      // as NOT. So this must come before the immediate stage, and before the 64-bit default below,
      // which a member can also request.
      s->attributes = insn_group_attr(s->modrm_byte.bytes[0], vex ? vex_pp(s) : last_prefix_id(s), s->attributes);
      if (vex && !(s->attributes & kInsnVexAllowed)) return invalid(s);
    }
  }
  // Default 64-bit operand size: an operand-size prefix still makes it 16 (PUSH imm16, and the
  // 16-bit relative branches of the processors this guest code runs on).
  if (s->long_mode && (s->attributes & kInsnForce64) && s->operand_size != 2) s->operand_size = 8;
  s->modrm_byte.done = 1;
  return 0;
}

int insn_read_sib(insn_state *s) {
  if (s->sib_byte.done) return 0;
  int result = insn_read_modrm(s);
  if (result) return result;
  if (s->modrm_byte.count && s->address_size != 2) {
    const uint8_t modrm = s->modrm_byte.bytes[0];
    // ModRM 0x44 has mod 1 and rm 4, so a SIB byte follows. With mod 3 the same rm names a
    // register, and 16-bit addressing has no SIB form.
    if ((modrm >> 6) != 3 && (modrm & 7) == 4) {
      result = take(s, &s->sib_byte, 1);
      if (result) return result;
      s->sib_byte.value &= 0xFF;
    }
  }
  s->sib_byte.done = 1;
  return 0;
}

int insn_read_displacement(insn_state *s) {
  if (s->displacement.done) return 0;
  int result = insn_read_sib(s);
  if (result) return result;
  if (s->modrm_byte.count) {
    const uint8_t modrm = s->modrm_byte.bytes[0];
    const uint8_t mod = modrm >> 6, rm = modrm & 7;
    unsigned size = 0;
    if (mod == 1) {
      size = 1;
    } else if (mod == 3) {
      size = 0;
    } else if (s->address_size == 2) {
      // In 16-bit addressing, mod 0 with rm 6 is a bare 16-bit address without a base register.
      if ((mod == 0 && rm == 6) || mod == 2) size = 2;
    } else if ((mod == 0 && rm == 5) || mod == 2 || (s->sib_byte.count && (s->sib_byte.bytes[0] & 7) == 5)) {
      // The SIB test only matters for mod 0, as mod 1 and 3 were handled above. In 8B 04 25 the
      // SIB base is 25 & 7 = 5, so four bytes follow. Displacements stay at four bytes even with
      // 64-bit addresses.
      size = 4;
    }
    if (size) {
      result = take(s, &s->displacement, size);
      if (result) return result;
    }
  }
  s->displacement.done = 1;
  return 0;
}

int insn_read_immediate(insn_state *s) {
  if (s->first_immediate.done) return 0;
  int result = insn_read_displacement(s);
  if (result) return result;
  insn_part *first = &s->first_immediate, *second = &s->second_immediate;
  // The offset's width follows the address size, not the operand size: in 64-bit code A1 takes 8
  // bytes, or 4 after a 67 prefix.
  if (s->attributes & kInsnMemoryOffset) {
    switch (s->address_size) {
      case 2: result = take(s, first, 2); break;
      case 4: result = take(s, first, 4); break;
      case 8: result = take_pair(s, first, second); break;
      default: return kInsnNoData;
    }
  } else {
    // The field has three bits and each of its eight values has a case, so no default is needed.
    switch (insn_immediate_of(s->attributes)) {
      case 0: break;
      case kInsnImmByte: result = take(s, first, 1); break;
      case kInsnImmWord: result = take(s, first, 2); break;
      case kInsnImmDword: result = take(s, first, 4); break;
      case kInsnImmQword: result = take_pair(s, first, second); break;
      case kInsnImmFarPointer:
        if (s->operand_size != 2 && s->operand_size != 4) return kInsnNoData;
        result = take(s, first, s->operand_size);
        if (!result) result = take(s, second, 2);
        break;
      case kInsnImmWordOrDword:
        if (s->operand_size != 2 && s->operand_size != 4 && s->operand_size != 8) return kInsnNoData;
        // Operand size 8 still reads four bytes here; only kInsnImmFull takes a full 64-bit
        // immediate.
        result = take(s, first, s->operand_size == 2 ? 2 : 4);
        break;
      case kInsnImmFull:
        if (s->operand_size == 2 || s->operand_size == 4)
          result = take(s, first, s->operand_size);
        else if (s->operand_size == 8)
          result = take_pair(s, first, second);
        else
          return kInsnNoData;
        break;
    }
  }
  if (result) return result;
  if (s->attributes & kInsnSecondImmediate) {
    result = take(s, second, 1);
    if (result) return result;
  }
  first->done = second->done = 1;
  return 0;
}

int insn_read_length(insn_state *s) {
  // Zero can stand for "not known yet" because a decoded instruction has at least one opcode byte.
  if (s->length) return 0;
  const int result = insn_read_immediate(s);
  if (result) return result;
  s->length = static_cast<uint8_t>(s->cursor - s->start);
  return 0;
}

int insn_decode_buffer(insn_state *s, const void *bytes, int length, int mode) {
  insn_setup(s, bytes, length, mode == 1 || mode == 2);
  const int result = insn_read_length(s);
  if (result) return result;
  const bool complete = s->opcode_bytes.done && s->modrm_byte.done && s->sib_byte.done && s->displacement.done &&
                        s->first_immediate.done;
  return complete ? 0 : kInsnInvalid;
}

bool insn_is_rip_relative(insn_state *s) {
  if (insn_read_modrm(s)) return false;
  // The mask keeps mod and rm and drops the reg field: 0x0D & 0xC7 = 5, so any register operand
  // matches. A failed decode answers false.
  return s->long_mode && s->modrm_byte.count && (s->modrm_byte.bytes[0] & 0xC7) == 5;
}

bool insn_has_rep(const insn_state *s) {
  for (uint8_t byte : s->legacy_prefixes.bytes) {
    // Stopping at the first empty slot misses nothing: with fewer than four distinct prefixes, the
    // one copied to slot 3 is also in its original slot before the gap.
    if (!byte) break;
    if (byte == 0xF2 || byte == 0xF3) return true;
  }
  return false;
}

}  // namespace early
