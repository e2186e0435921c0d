// The decompressed kernel inside the output buffer, as placement and relocation see it.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

struct unpacked_kernel {
  uint8_t *output;
  size_t data_size;    // decompressed bytes: the ELF file, then the relocation table
  size_t buffer_size;  // what the caller guarantees: at least data_size and kernel_memory_size
};

// Checks the ELF header, moves every load segment from its file offset to its link offset (its
// physical address less 0x1000000) and returns the entry offset. Halts on anything unsound.
uint64_t place_kernel_segments(const unpacked_kernel &kernel);

// Adds delta to every location the relocation table names. Halts on a location outside the bounds.
void relocate_kernel(const unpacked_kernel &kernel, uint64_t delta);

}  // namespace early
