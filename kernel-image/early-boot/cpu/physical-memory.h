// Physical memory as the early-boot environment reaches it. Both roads run on an identity mapping
// (the loader's, the start-up tables or the boot mapping, which the page-fault handler extends on
// first touch), so in the image a physical address is simply a pointer. Host builds (KIMAGE_HOST)
// translate addresses that fall into windows a test mapped onto buffers (host/host-seams.h), so
// that code which reads firmware tables at fixed addresses (0x40E, 0xE0000, a page-table pool) runs
// over fake memory.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

#if KIMAGE_HOST
// The host pointer for [address, address + length): inside a mapped window when one covers the
// start (the whole range must lie in it, else the test aborts), else the address itself.
void *physical_pointer(uint64_t address, uint64_t length);
#else
inline void *physical_pointer(uint64_t address, uint64_t) { return reinterpret_cast<void *>(address); }
#endif

// A typed view of the object at a physical address.
template <typename T>
inline T *physical(uint64_t address) {
  return static_cast<T *>(physical_pointer(address, sizeof(T)));
}

// A copy of the object at a physical address, which need not be aligned for T (firmware tables pack
// their fields).
template <typename T>
inline T read_physical(uint64_t address) {
  T value;
  __builtin_memcpy(&value, physical_pointer(address, sizeof(T)), sizeof(T));
  return value;
}

}  // namespace early
