// The random-seed configuration table, the one record the boot stub and the kernel image's EFI
// entry stub both write: each installs a new table before it wipes and frees the previous one, and
// the booted kernel takes its seed from whichever is in force.
#pragma once

#include "efi/efi.h"

// {u32 size, size seed bytes}, in EfiACPIReclaimMemory pool memory.
struct random_seed_table {
  UINT32 size;
  UINT8 seed[];
};
static_assert(offsetof(random_seed_table, seed) == 4);

// The most seed bytes of a previous table that a writer takes in, wipes and frees. A table claiming
// more was not written by a writer that keeps to this bound; it is left as it is.
inline constexpr UINT32 kRandomSeedTableMaxSize = 512;

inline constexpr EFI_GUID SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
