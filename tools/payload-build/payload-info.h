// The sizes that the payload build measures and the image build writes into the kernel image, kept
// in a small text file between the two: one "name=value" line per size, values in decimal or with
// a 0x prefix, "#" starting a comment line.
#pragma once

#include <cstdint>
#include <string>

#include "io/result.h"

namespace payload {

struct PayloadInfo {
  uint32_t payload_size = 0;         // the compressed payload with its 4-byte trailer
  uint32_t unpacked_size = 0;        // the kernel ELF file plus its relocation table; never 0
  uint64_t kernel_memory_size = 0;
  uint64_t kernel_text_bytes = 0;
  // The output buffer the kernel is unpacked into, from the load address: the larger of the
  // decompressed data and the kernel's memory, in whole 2 MiB (boot_protocol::kernel_buffer_size).
  // The kernel image's init_size adds the room for its own copy above it.
  uint64_t init_size = 0;
};

std::string format_payload_info(const PayloadInfo &info);

// Every name must appear exactly once and no other may; unpacked_size must not be 0, which the
// unpacker would take as "no length given".
uki::Result<PayloadInfo> parse_payload_info(const std::string &text);

}  // namespace payload
