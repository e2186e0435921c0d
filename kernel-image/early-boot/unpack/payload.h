// The compressed kernel proper and the build-time sizes that go with it. The image build writes
// them into the image's read-only data (kernel_payload sits in the text section straight after the
// start-up code); the code only reads them, through position-independent addresses. Host builds
// hand the unpacker a payload of their own through host/host-seams.h.
//
// kernel_payload: one zstd frame, then a u32 little-endian trailer with the decompressed length.
// Decompressed: the kernel's ELF64 file, then the relocation table, which ends at the end of the
// data (boot-protocol/kernel-payload.h has the format).
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

#if !KIMAGE_HOST
extern "C" {
extern const uint8_t kernel_payload[] __attribute__((visibility("hidden")));
extern const uint32_t payload_size __attribute__((visibility("hidden")));  // including the trailer
extern const uint32_t unpacked_size __attribute__((visibility("hidden")));  // ELF file + relocations
// From the start of the kernel's text to the end of its zero-filled data; the output buffer holds
// at least the larger of this and unpacked_size.
extern const uint64_t kernel_memory_size __attribute__((visibility("hidden")));
// Length from the start of the placed kernel that holds its executable text.
extern const uint64_t kernel_text_bytes __attribute__((visibility("hidden")));
}
#endif

namespace early EARLY_HIDDEN {

struct kernel_payload_info {
  const uint8_t *data;
  uint32_t size;           // payload_size
  uint32_t unpacked_size;  // 0: not given
  uint64_t memory_size;    // kernel_memory_size
};

kernel_payload_info current_kernel_payload();

}  // namespace early
