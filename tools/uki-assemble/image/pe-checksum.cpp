#include "image/pe-checksum.h"

namespace uki {

uint32_t pe_checksum(std::span<const uint8_t> file, size_t checksum_offset) {
  uint32_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    if (i >= checksum_offset && i < checksum_offset + 4) continue;
    uint32_t word = file[i];
    if (i + 1 < file.size()) word |= uint32_t{file[i + 1]} << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return sum + static_cast<uint32_t>(file.size());
}

}  // namespace uki
