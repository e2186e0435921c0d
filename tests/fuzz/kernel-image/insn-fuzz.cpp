// The instruction decoder on arbitrary bytes, in 64- and 32-bit mode: no read past the buffer (the
// bytes sit in an allocation of exactly their size), only the errors it may give, and on success a
// state it may reach: length within the buffer and at most 15, every part done, and the parts'
// byte counts adding up to the length. The stages called one by one agree with the whole decode.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "early-boot/decoder/insn.h"

namespace {

void check(const std::vector<uint8_t> &bytes, int mode) {
  early::insn_state whole{};
  const int length_arg = static_cast<int>(bytes.size());
  const int result = early::insn_decode_buffer(&whole, bytes.data(), length_arg, mode);
  if (result != 0 && result != early::kInsnNoData && result != early::kInsnInvalid) __builtin_trap();
  if (whole.cursor < whole.start || whole.cursor > whole.end) __builtin_trap();
  if (whole.end - whole.start > early::kInsnMaxLength || whole.end - whole.start > length_arg) __builtin_trap();
  if (result == early::kInsnInvalid && whole.opcode_bytes.done && whole.modrm_byte.done && whole.attributes)
    __builtin_trap();
  if (result != 0) return;
  if (whole.length == 0 || whole.length > early::kInsnMaxLength || whole.length > bytes.size() ||
      whole.length != whole.cursor - whole.start)
    __builtin_trap();
  if (!(whole.legacy_prefixes.done && whole.rex_bytes.done && whole.vex_bytes.done && whole.opcode_bytes.done &&
        whole.modrm_byte.done && whole.sib_byte.done && whole.displacement.done && whole.first_immediate.done &&
        whole.second_immediate.done))
    __builtin_trap();
  const unsigned counted = whole.emulate_prefix_len + whole.legacy_prefixes.count + whole.rex_bytes.count +
                           whole.vex_bytes.count + whole.opcode_bytes.count + whole.modrm_byte.count +
                           whole.sib_byte.count + whole.displacement.count + whole.first_immediate.count +
                           whole.second_immediate.count;
  if (counted != whole.length) __builtin_trap();
  if (whole.operand_size != 2 && whole.operand_size != 4 && whole.operand_size != 8) __builtin_trap();

  early::insn_state staged{};
  early::insn_setup(&staged, bytes.data(), length_arg, mode == 1);
  if (early::insn_read_sib(&staged) || early::insn_read_immediate(&staged) || early::insn_read_length(&staged) ||
      staged.length != whole.length || staged.attributes != whole.attributes)
    __builtin_trap();
  early::insn_has_rep(&staged);
  early::insn_is_rip_relative(&staged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool tables = (early::init_insn_attr_tables(), true);
  (void)tables;
  const std::vector<uint8_t> bytes(data, data + (size > 32 ? 32 : size));
  check(bytes, 1);
  check(bytes, 0);
  return 0;
}
