// The attribute lookups: the first opcode byte, the escape tables with their prefix variants, the
// groups told apart by ModRM and the VEX/EVEX maps. A table that does not exist (or was not yet
// stored by init_insn_attr_tables) reads as 0, which the stages take as "nothing follows".
#include "early-boot/decoder/insn.h"

namespace early {

uint32_t insn_opcode_attr(uint8_t byte) { return opcode_attr_table[byte]; }

uint8_t insn_last_prefix_id(uint8_t byte) {
  const uint8_t prefix_class = insn_prefix_class(opcode_attr_table[byte]);
  return prefix_class <= kInsnPrefixRepne ? prefix_class : 0;
}

uint32_t insn_escape_attr(uint8_t opcode, uint8_t last_prefix_id, uint32_t attributes) {
  const uint8_t escape = insn_escape_of(attributes);
  const uint32_t *table = escape_attr_tables[escape][0];
  if (!table) return 0;
  const uint32_t entry = table[opcode];
  if (!(entry & kInsnVariants) || last_prefix_id == 0 || last_prefix_id >= kInsnVariantCount) return entry;
  const uint32_t *variant = escape_attr_tables[escape][last_prefix_id];
  return variant ? variant[opcode] : 0;
}

uint32_t insn_group_attr(uint8_t modrm, uint8_t last_prefix_id, uint32_t attributes) {
  const uint32_t common = attributes & ~kInsnGroupMask;
  const uint8_t group = insn_group_of(attributes);
  const uint32_t *table = group_attr_tables[group][0];
  if (!table) return common;
  const unsigned member = (modrm >> 3) & 7;
  uint32_t entry = table[member];
  if ((entry & kInsnVariants) && last_prefix_id != 0 && last_prefix_id < kInsnVariantCount) {
    const uint32_t *variant = group_attr_tables[group][last_prefix_id];
    if (!variant) return common;
    entry = variant[member];
  }
  return common | entry;
}

uint32_t insn_vex_attr(uint8_t opcode, uint8_t map, uint8_t pp) {
  if (map >= kInsnVexMapCount || pp >= kInsnVariantCount) return 0;
  const uint32_t *base = vex_attr_tables[map][0];
  if (!base) return 0;
  const uint32_t entry = base[opcode];
  // A group decides by its members, each with its own prefix variants.
  if (insn_group_of(entry) || pp == 0) return entry;
  const uint32_t *variant = vex_attr_tables[map][pp];
  return variant ? variant[opcode] : 0;
}

}  // namespace early
