// Fake physical memory for host builds: windows of physical addresses that tests map onto buffers.
#include <stdio.h>
#include <stdlib.h>

#include "early-boot/cpu/physical-memory.h"
#include "early-boot/host/host-seams.h"

namespace early {
namespace {

// Covers base up to but not including base + size. The buffer stays the test's and must outlive
// the mapping.
struct window {
  uint64_t base;
  uint8_t *buffer;
  uint64_t size;
};
window windows[16];
unsigned window_count;

}  // namespace

void host::map_physical(uint64_t base, void *buffer, uint64_t size) {
  if (window_count == sizeof(windows) / sizeof(windows[0])) {
    fprintf(stderr, "early-boot host build: too many physical windows\n");
    abort();
  }
  windows[window_count++] = {base, static_cast<uint8_t *>(buffer), size};
}

// Old entries stay in the array, but lookups stop at the count.
void host::unmap_all_physical() { window_count = 0; }

void *physical_pointer(uint64_t address, uint64_t length) {
  for (unsigned i = 0; i < window_count; i++) {
    // Where windows overlap, the one mapped first wins.
    const window &w = windows[i];
    if (address < w.base || address - w.base >= w.size) continue;
    // Comparing with the bytes left avoids a sum that could wrap. In a window at 0x1000 of size
    // 0x100, address 0x10F0 leaves 0x10 bytes, so a length of 0x20 aborts.
    if (length > w.size - (address - w.base)) {
      fprintf(stderr, "early-boot host build: physical range %#llx+%#llx leaves its window\n",
              static_cast<unsigned long long>(address), static_cast<unsigned long long>(length));
      abort();
    }
    return w.buffer + (address - w.base);
  }
  return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

}  // namespace early
