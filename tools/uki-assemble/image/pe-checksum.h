// The PE header's CheckSum: the file summed as 16-bit little-endian words with the carries folded
// back in, plus the file's length. Firmware ignores it, but signing and inspection tools report a
// stale one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace uki {

// The four bytes at checksum_offset (the CheckSum field) count as zero.
uint32_t pe_checksum(std::span<const uint8_t> file, size_t checksum_offset);

}  // namespace uki
