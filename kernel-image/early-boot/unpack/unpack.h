// Unpacking the kernel proper: one zstd call decompresses the payload into the caller's buffer,
// the ELF load segments are moved to their link offsets inside it, and the relocation table is
// applied for the chosen virtual address.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

// Takes a message (NUL-terminated 8-bit text). fatal_error never returns; the EFI entry stub's
// callback prints a warning and returns.
using decompress_error_fn = void (*)(const char *message);

inline constexpr uint64_t kUnpackFailed = ~uint64_t{0};
inline constexpr int kZstdWorkspaceSize = 95960;  // sizeof(ZSTD_DCtx) of this zstd build

// output: the buffer (identity-mapped physical address) that holds at least the larger of
// unpacked_size and kernel_memory_size bytes; virtual_address: where the kernel will run, 0x1000000
// meaning not moved. Returns the entry point as an offset from output, or kUnpackFailed after a
// decompression failure reported through error. A payload that decompresses but is no sound kernel
// (not an ELF file, segments or relocations outside the buffer) ends in fatal_error whatever error
// is. The early heap's live count is as before on every return. An unpacked_size of 0 gives no
// length: the frame alone bounds the output, and zstd may then write up to 32 bytes past the data.
uint64_t unpack_kernel_image(uint8_t *output, uint64_t virtual_address, decompress_error_fn error);

// Passes the message for a zstd error result to error; returns -1.
int report_zstd_error(size_t code, decompress_error_fn error);

}  // namespace early
