// The kernel payload that the image carries: the kernel ELF file and its relocation table,
// compressed into one zstd frame with a content checksum, followed by the decompressed length as a
// u32 little-endian trailer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "payload-info.h"
#include "io/result.h"

namespace payload {

inline constexpr int kDefaultCompressionLevel = 19;

struct Payload {
  std::vector<uint8_t> bytes;
  PayloadInfo info;
};

// The decompressed data is the ELF file, zero bytes up to a multiple of 4 so that the table's words
// are aligned, then the relocation table.
uki::Result<Payload> build_payload(std::span<const uint8_t> kernel_elf, int compression_level);

}  // namespace payload
