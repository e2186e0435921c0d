// The processor instructions of the early-boot environment that are not specific to one guest kind
// (the SEV and TDX instructions have seams of their own beside their code). The image build inlines
// them; host builds (KIMAGE_HOST) link host/cpu-host.cpp instead, where halting is observable, no
// real port is ever touched, and CPUID, RDRAND, RDTSC, the MSRs and the control registers answer
// from a processor description a test fills (host/host-seams.h).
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
uint64_t cpu_read_msr(uint32_t index);
void cpu_write_msr(uint32_t index, uint64_t value);
uint64_t cpu_read_cr0();
uint64_t cpu_read_cr2();
uint64_t cpu_read_cr3();
uint64_t cpu_read_cr4();
void cpu_write_cr0(uint64_t value);
void cpu_write_cr3(uint64_t value);
void cpu_write_cr4(uint64_t value);
uint64_t cpu_xgetbv(uint32_t index);
void cpu_load_idt(const void *descriptor);
void cpu_clflush(const void *line);
void cpu_mfence();
void cpu_x87_probe(uint16_t *status, uint16_t *control);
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

// RDMSR and WRMSR (Intel SDM vol. 2B): ECX = index, EDX:EAX = value.
inline uint64_t cpu_read_msr(uint32_t index) {
  uint32_t low, high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return static_cast<uint64_t>(high) << 32 | low;
}
inline void cpu_write_msr(uint32_t index, uint64_t value) {
  __asm__ volatile("wrmsr"
                   :
                   : "c"(index), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32))
                   : "memory");
}

// The control registers (Intel SDM vol. 3A, 2.5). Writes are ordered against memory: a new CR3 or
// CR4 changes what every later access means.
inline uint64_t cpu_read_cr0() {
  uint64_t value;
  __asm__ volatile("mov %%cr0, %0" : "=r"(value));
  return value;
}
inline uint64_t cpu_read_cr2() {
  uint64_t value;
  __asm__ volatile("mov %%cr2, %0" : "=r"(value));
  return value;
}
inline uint64_t cpu_read_cr3() {
  uint64_t value;
  __asm__ volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}
inline uint64_t cpu_read_cr4() {
  uint64_t value;
  __asm__ volatile("mov %%cr4, %0" : "=r"(value));
  return value;
}
inline void cpu_write_cr0(uint64_t value) { __asm__ volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }
inline void cpu_write_cr3(uint64_t value) { __asm__ volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
inline void cpu_write_cr4(uint64_t value) { __asm__ volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

// XGETBV (Intel SDM vol. 2D): only when CR4.OSXSAVE is set, else it raises #UD.
inline uint64_t cpu_xgetbv(uint32_t index) {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
  return static_cast<uint64_t>(high) << 32 | low;
}

// LIDT with a 10-byte {u16 limit, u64 base} descriptor.
inline void cpu_load_idt(const void *descriptor) { __asm__ volatile("lidt (%0)" : : "r"(descriptor) : "memory"); }

inline void cpu_clflush(const void *line) { __asm__ volatile("clflush (%0)" : : "r"(line) : "memory"); }
inline void cpu_mfence() { __asm__ volatile("mfence" : : : "memory"); }

// FNINIT, then FNSTSW and FNSTCW into the two words (Intel SDM vol. 1, 8.1.5): on a processor without
// an x87 unit nothing is stored and the words keep what the caller preset. CR0.EM and CR0.TS must be
// clear, or the instructions fault.
inline void cpu_x87_probe(uint16_t *status, uint16_t *control) {
  __asm__ volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}
#endif

}  // namespace early
