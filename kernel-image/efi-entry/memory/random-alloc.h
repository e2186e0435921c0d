// The EFI road's physical placement: one aligned slot out of all the places in free conventional
// memory where the kernel fits, picked by a random value and allocated at its exact address.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Counts the slots (aligned start addresses from which size bytes, rounded up to 4 KiB, fit inside
// one EfiConventionalMemory descriptor, at or above lowest and ending at or below highest) of a
// private copy of the memory map, then allocates slot (total * random) >> 32 with
// AllocatePages(AllocateAddress, memory_type). Hot-pluggable memory never counts; specific-purpose
// memory counts only when efi_soft_reserve_allowed() is false; when any slot lies in more-reliable
// memory, only such memory counts. alignment is at least 4 KiB and taken as its highest power of
// two; lowest 0 means the alignment. random 0 picks the first slot in map order. On success *out
// holds the address; EFI_OUT_OF_RESOURCES when there is no slot, else the firmware's status (no
// other slot is tried when it refuses the chosen one).
EFI_STATUS efi_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t *out, uint32_t random,
                                 uint32_t memory_type, uint64_t lowest, uint64_t highest);

}  // namespace efi_stub
