#include "early-boot/unpack/early-heap.h"

namespace early {

alignas(16) uint8_t early_heap[kEarlyHeapSize];
uint8_t *early_heap_start;
uint8_t *early_heap_end;
uintptr_t early_heap_cursor;
int early_heap_count;

void early_heap_init() {
  early_heap_start = early_heap;
  early_heap_end = early_heap + kEarlyHeapSize;
}

void *early_heap_alloc(int size) {
  if (size < 0) return nullptr;
  const uintptr_t cursor = early_heap_cursor ? early_heap_cursor : reinterpret_cast<uintptr_t>(early_heap_start);
  uintptr_t base, next;
  // A cursor that would wrap the address space has gone past any end.
  if (__builtin_add_overflow(cursor, uintptr_t{7}, &base) ||
      __builtin_add_overflow(base & ~uintptr_t{7}, static_cast<uintptr_t>(size), &next)) {
    early_heap_cursor = UINTPTR_MAX;
    return nullptr;
  }
  base &= ~uintptr_t{7};
  early_heap_cursor = next;
  if (early_heap_end && next >= reinterpret_cast<uintptr_t>(early_heap_end)) return nullptr;
  ++early_heap_count;
  return reinterpret_cast<void *>(base);
}

void early_heap_release(void *) {
  // A release without a live allocation has nothing to give back.
  if (early_heap_count == 0) return;
  if (--early_heap_count == 0) early_heap_cursor = reinterpret_cast<uintptr_t>(early_heap_start);
}

}  // namespace early
