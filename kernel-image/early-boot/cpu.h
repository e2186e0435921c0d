// The few processor instructions the console, the halt path and the randomness source need. The
// image build inlines them; host builds (KIMAGE_HOST) link host/cpu-host.cpp instead, where halting
// is observable, no real port is ever touched and CPUID, RDRAND and RDTSC answer from a processor
// description a test fills (host/host-seams.h).
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

#if KIMAGE_HOST
void cpu_pause();
[[noreturn]] void cpu_halt_forever();
uint8_t cpu_inb(uint16_t port);
void cpu_outb(uint8_t value, uint16_t port);
void cpu_outw(uint16_t value, uint16_t port);
void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
bool cpu_rdrand64(uint64_t *value);
uint64_t cpu_rdtsc();
#else
inline void cpu_pause() { __asm__ volatile("pause"); }

// Interrupts are off in the early-boot environment, so HLT only wakes for an NMI or an SMI; the loop
// puts the processor back to sleep.
[[noreturn]] inline void cpu_halt_forever() {
  for (;;) __asm__ volatile("hlt");
}

inline uint8_t cpu_inb(uint16_t port) {
  uint8_t value;
  __asm__ volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void cpu_outb(uint8_t value, uint16_t port) { __asm__ volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
inline void cpu_outw(uint16_t value, uint16_t port) { __asm__ volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }

// CPUID with EAX = leaf and ECX = subleaf. Under SEV-ES the instruction traps to the #VC handler,
// which serves it; nothing here needs to know.
inline void cpuid_subleaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx,
                          uint32_t *edx) {
  __asm__ volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "a"(leaf), "c"(subleaf));
}

// One 64-bit RDRAND. False (and *value unspecified) when the processor had no value ready: the
// instruction reports that with CF clear (Intel SDM vol. 2B, RDRAND). Only for processors whose
// CPUID leaf 1 ECX bit 30 is set.
inline bool cpu_rdrand64(uint64_t *value) {
  uint8_t ok;
  __asm__ volatile("rdrand %0\n\tsetc %1" : "=r"(*value), "=qm"(ok) : : "cc");
  return ok != 0;
}

// The time-stamp counter, EDX:EAX as one value. Only for processors whose CPUID leaf 1 EDX bit 4 is
// set.
inline uint64_t cpu_rdtsc() {
  uint32_t low, high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return static_cast<uint64_t>(high) << 32 | low;
}
#endif

}  // namespace early
