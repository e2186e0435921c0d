// The processor instructions of the paging-level switch and the encryption-bit check that the
// general CPU seam (cpu/cpu.h) lacks. The image inlines them; host builds (KIMAGE_HOST) link
// host/paging-host.cpp, which records them in host::processor.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

#if KIMAGE_HOST
void cpu_load_gdt(const void *descriptor);
[[noreturn]] void cpu_stop_without_stack();
#else
// LGDT with a 10-byte {u16 limit, u64 base} descriptor.
inline void cpu_load_gdt(const void *descriptor) { __asm__ volatile("lgdt (%0)" : : "r"(descriptor) : "memory"); }

// Stops for good with the stack pointer at 0 - 4096, where nothing is mapped: an NMI or exception
// that wakes the HLT faults on its first push and cannot run code on a stack the hypervisor could
// read.
[[noreturn]] inline void cpu_stop_without_stack() {
  __asm__ volatile(
      "movq $-4096, %%rsp\n"
      "1: hlt\n"
      "jmp 1b"
      :
      :
      : "memory");
  __builtin_unreachable();
}
#endif

}  // namespace early
