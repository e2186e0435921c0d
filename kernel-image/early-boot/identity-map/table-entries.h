// Reading and writing page-table entries by physical address, shared by the mapping builder, the
// flag changes and the boot mapping's set-up.
#pragma once

#include "early-boot/cpu/physical-memory.h"
#include "early-boot/identity-map/identity-map.h"

namespace early EARLY_HIDDEN {

inline uint64_t &table_entry(uint64_t table, uint64_t index) {
  return *physical<uint64_t>(table + index * sizeof(uint64_t));
}

// The table an entry points to.
inline uint64_t entry_table(uint64_t entry) { return entry & physical_address_mask & ~(kPageSize - 1); }

// The end of the step of size step (a power of two) that start lies in, or end when that comes
// first. Written as next - 1 >= end - 1 so that a range ending at the top of the address space
// (end 0) and a step that wraps there both stop at end.
inline uint64_t step_end(uint64_t start, uint64_t step, uint64_t end) {
  uint64_t next = (start + step) & ~(step - 1);
  return next - 1 >= end - 1 ? end : next;
}

}  // namespace early
