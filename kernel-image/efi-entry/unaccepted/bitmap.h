// Bit ranges of a bitmap of little-endian 64-bit words: bit n is bit n % 64 of word n / 64 (which is
// bit n % 8 of byte n / 8). Each operation touches only the words that hold bits of its range.
#pragma once

#include "efi-entry/visibility.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Set or clear bits [first, first + count); a count of 0 changes nothing.
void bitmap_set_bits(uint64_t *bitmap, uint64_t first, uint64_t count);
void bitmap_clear_bits(uint64_t *bitmap, uint64_t first, uint64_t count);

// The first set (clear) bit at or after start among the first size bits, or size when there is
// none, also when start >= size.
uint64_t bitmap_next_set(const uint64_t *bitmap, uint64_t size, uint64_t start);
uint64_t bitmap_next_clear(const uint64_t *bitmap, uint64_t size, uint64_t start);

}  // namespace efi_stub
