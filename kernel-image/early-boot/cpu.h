// The few processor instructions the console and the halt path need. The image build inlines them;
// host builds (KIMAGE_HOST) link host/cpu-host.cpp instead, where halting is observable and no real
// port is ever touched.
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
#endif

}  // namespace early
