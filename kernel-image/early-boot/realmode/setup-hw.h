// What the real-mode setup does to the machine besides BIOS calls and port I/O (which go through
// early::port_io_ops): memory outside its segment, the segment itself, CPUID and MSRs, the flags
// register, the x87 probe and halting. The 16-bit build inlines them; host builds (KIMAGE_HOST)
// link host/setup-host.cpp, where memory below 1 MiB + 64 KiB is an array and the processor is the
// early-boot fake (host/host-seams.h).
#pragma once

#include <stdint.h>

#include "early-boot/console/port-io.h"

namespace early::setup {

// Real mode reaches linear addresses up to 0x10FFEF through a segment and an offset below 64 KiB.
inline constexpr uint32_t kFarLimit = 0x10FFF0;

#if KIMAGE_HOST
void install_port_io();
uint16_t current_segment();
uint16_t segment_offset(const void *p);
uintptr_t segment_pointer(uint32_t offset);
uint16_t setup_end_offset();
uint8_t far_read8(uint32_t linear);
uint16_t far_read16(uint32_t linear);
uint32_t far_read32(uint32_t linear);
void far_write8(uint32_t linear, uint8_t value);
void far_write16(uint32_t linear, uint16_t value);
bool eflags_bit_toggles(uint32_t mask);
void setup_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);
uint64_t setup_rdmsr(uint32_t index);
void setup_wrmsr(uint32_t index, uint64_t value);
void x87_probe(uint16_t *status, uint16_t *control);
void load_descriptor_tables(const void *gdt_pointer, const void *idt_pointer);
void far_call(uint32_t segment_offset);
void io_delay();
void disable_interrupts();
uint32_t stack_pointer();
[[noreturn]] void halt_forever();
#else
inline uint16_t current_segment() {
  uint16_t ds;
  __asm__("movw %%ds, %0" : "=rm"(ds));
  return ds;
}

// The plain IN/OUT routines into early::port_io_ops (host builds keep the test's table).
inline void install_port_io() { early::port_io_install_defaults(); }

// What a BIOS call is told about a buffer of the setup: its offset in the setup segment; and the
// other way round.
inline uint16_t segment_offset(const void *p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }
inline uintptr_t segment_pointer(uint32_t offset) { return offset; }

// The end of the setup's zero-filled data (setup.ld), where the heap begins.
extern "C" char _end[];
inline uint16_t setup_end_offset() { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(_end)); }

// FS = the segment that holds linear (the highest one for addresses above 1 MiB), and the offset
// into it.
inline uint32_t set_fs_for(uint32_t linear) {
  const uint32_t segment = linear >= 0x100000 ? 0xFFFF : linear >> 4;
  __asm__ volatile("movw %w0, %%fs" : : "rm"(static_cast<uint16_t>(segment)));
  return linear - segment * 16;
}
inline uint8_t far_read8(uint32_t linear) {
  uint8_t value;
  __asm__ volatile("movb %%fs:(%1), %0" : "=q"(value) : "r"(set_fs_for(linear)) : "memory");
  return value;
}
inline uint16_t far_read16(uint32_t linear) {
  uint16_t value;
  __asm__ volatile("movw %%fs:(%1), %0" : "=r"(value) : "r"(set_fs_for(linear)) : "memory");
  return value;
}
inline uint32_t far_read32(uint32_t linear) {
  uint32_t value;
  __asm__ volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(set_fs_for(linear)) : "memory");
  return value;
}
inline void far_write8(uint32_t linear, uint8_t value) {
  __asm__ volatile("movb %0, %%fs:(%1)" : : "q"(value), "r"(set_fs_for(linear)) : "memory");
}
inline void far_write16(uint32_t linear, uint16_t value) {
  __asm__ volatile("movw %0, %%fs:(%1)" : : "r"(value), "r"(set_fs_for(linear)) : "memory");
}

// Whether a bit of EFLAGS can be changed: AC (bit 18) tells a 486 from a 386, ID (bit 21) tells
// that CPUID exists (Intel SDM vol. 1, 3.4.3 and 20.1.2). The flags are put back as they were.
inline bool eflags_bit_toggles(uint32_t mask) {
  uint32_t before, after;
  __asm__ volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      : "ri"(mask));
  return ((before ^ after) & mask) != 0;
}

inline void setup_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  __asm__ volatile("cpuid" : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx) : "a"(leaf), "c"(0));
}
inline uint64_t setup_rdmsr(uint32_t index) {
  uint32_t low, high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return static_cast<uint64_t>(high) << 32 | low;
}
inline void setup_wrmsr(uint32_t index, uint64_t value) {
  __asm__ volatile("wrmsr" : : "c"(index), "a"(static_cast<uint32_t>(value)), "d"(static_cast<uint32_t>(value >> 32)));
}

// The x87 probe of the early-boot CPU detection: CR0.EM and CR0.TS cleared, then FNINIT, FNSTSW
// and FNSTCW into the two words, which keep what the caller preset when no unit answers
// (cpu/x87.h judges them).
inline void x87_probe(uint16_t *status, uint16_t *control) {
  uint32_t cr0;
  __asm__ volatile("movl %%cr0, %0" : "=r"(cr0));
  if (cr0 & 0xC) __asm__ volatile("movl %0, %%cr0" : : "r"(cr0 & ~0xCu));
  __asm__ volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

inline void load_descriptor_tables(const void *gdt_pointer, const void *idt_pointer) {
  __asm__ volatile("lgdtl %0\n\tlidtl %1" : : "m"(*static_cast<const uint8_t(*)[6]>(gdt_pointer)),
                   "m"(*static_cast<const uint8_t(*)[6]>(idt_pointer)));
}

// A far call to a loader's hook (segment in the high half, offset in the low half).
inline void far_call(uint32_t segment_offset) {
  __asm__ volatile("lcallw *%0" : : "m"(segment_offset) : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}

// A write to port 0x80, the POST-code port that nothing decodes, takes about a microsecond.
inline void io_delay() { __asm__ volatile("outb %%al, $0x80" : : : "memory"); }

inline void disable_interrupts() { __asm__ volatile("cli" : : : "memory"); }

inline uint32_t stack_pointer() {
  uint32_t sp;
  __asm__ volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}

[[noreturn]] inline void halt_forever() {
  for (;;) __asm__ volatile("hlt");
}
#endif

}  // namespace early::setup
