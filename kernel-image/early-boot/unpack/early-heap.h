// The early heap: a bump allocator over 192 KiB of the image's zero-filled data. Blocks are never
// given back one by one; the heap rewinds when the last live allocation is released.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr size_t kEarlyHeapSize = 0x30000;

extern uint8_t early_heap[kEarlyHeapSize];
extern uint8_t *early_heap_start;  // 0: not yet set
extern uint8_t *early_heap_end;    // 0: no limit
extern uintptr_t early_heap_cursor;  // next free address; 0: the start of the heap
extern int early_heap_count;       // live allocations

// Points the heap at early_heap; the extraction entry does this itself, the EFI road on first use.
void early_heap_init();

// An 8-byte-aligned block, or NULL for a negative size or when the block would reach the heap's
// end. A failed request leaves the cursor past the end, so later requests fail too until the heap
// next rewinds. A request for 0 bytes succeeds and counts as live.
void *early_heap_alloc(int size);
// The pointer is not looked at: only the live count matters.
void early_heap_release(void *block);

}  // namespace early
