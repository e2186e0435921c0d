// Host driver of the differential check (insn-llvm-diff.py): decodes one instruction per input
// line, "64 HEX" or "32 HEX", and prints where its parts lie:
//   result length prefixes opcode modrm sib disp imm imm2
// (after the result and the length, the byte counts of the parts, which follow each other in that
// order).
#include "early-boot/decoder/insn.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

int main() {
  early::init_insn_attr_tables();
  char line[512];
  while (fgets(line, sizeof(line), stdin)) {
    int mode = 0;
    char hex[400] = "";
    if (sscanf(line, "%d %399s", &mode, hex) < 1) continue;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < strlen(hex); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    early::insn_state s{};
    const int result = early::insn_decode_buffer(&s, bytes.data(), static_cast<int>(bytes.size()), mode == 64 ? 1 : 0);
    const int prefixes = s.emulate_prefix_len + s.legacy_prefixes.count + s.rex_bytes.count + s.vex_bytes.count;
    printf("%d %d %d %d %d %d %d %d %d\n", result, s.length, prefixes, s.opcode_bytes.count, s.modrm_byte.count,
           s.sib_byte.count, s.displacement.count, s.first_immediate.count, s.second_immediate.count);
  }
  return 0;
}
