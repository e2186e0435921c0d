// The 16-bit real-mode setup: what its parts share.
//
// A BIOS boot loader loads the boot sector and the setup sectors below 1 MiB and jumps to the
// setup header's jump at segment offset 0x200. The setup asks the BIOS what only it can tell (the
// memory map, keyboard, disks, video), fills a boot-parameters page of its own, checks that the
// processor can run a 64-bit kernel, turns on A20 and enters code32_start in 32-bit protected mode
// with ESI = the page's linear address.
//
// The image builds these sources for 16-bit real mode (clang -m16: 32-bit code with operand- and
// address-size prefixes) in a link of their own at segment offset 0 (setup.ld), which the image
// carries as a blob from 0x26C. The setup runs with CS = DS = ES = SS = its load segment, so every
// pointer is an offset into that segment; memory outside it is reached through the far accessors
// of setup-hw.h. Host builds compile the same sources over host seams (host/setup-host.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot-protocol/bootparam.h"

namespace early::setup {

// ---------------------------------------------------------------------------------------------------
// BIOS calls.

// The register block of setup_bios_call: the order of PUSHAD (EDI first), then the segment
// registers and the flags, so that setup-entry.S loads and stores it with one string move.
struct bios_regs {
  union { uint32_t edi; uint16_t di; };
  union { uint32_t esi; uint16_t si; };
  union { uint32_t ebp; uint16_t bp; };
  uint32_t esp_slot;  // stored after the call, never loaded
  union { uint32_t ebx; uint16_t bx; struct { uint8_t bl, bh; }; };
  union { uint32_t edx; uint16_t dx; struct { uint8_t dl, dh; }; };
  union { uint32_t ecx; uint16_t cx; struct { uint8_t cl, ch; }; };
  union { uint32_t eax; uint16_t ax; struct { uint8_t al, ah; }; };
  uint16_t gs, fs, es, ds;
  uint32_t eflags;
};
static_assert(sizeof(bios_regs) == 44);
static_assert(offsetof(bios_regs, eax) == 28 && offsetof(bios_regs, gs) == 32 && offsetof(bios_regs, eflags) == 40);

inline constexpr uint32_t kFlagCarry = 1u << 0;
inline constexpr uint32_t kFlagZero = 1u << 6;
inline constexpr uint32_t kFlagInterrupt = 1u << 9;

// A block for a call: all registers 0, the segment registers = the setup segment, interrupts on
// and the carry flag set (a BIOS that does not know the function often leaves the flags alone, so
// a clear carry must come from the BIOS).
void init_regs(bios_regs &regs);
inline bool carry(const bios_regs &regs) { return regs.eflags & kFlagCarry; }

}  // namespace early::setup

// Assembly of setup-entry.S (regparm(3): arguments in EAX, EDX, ECX) or, in host builds, the fake
// BIOS of the test.
extern "C" {
// Loads every register of in (EFLAGS too, ESP not), issues INT interrupt, and stores every register
// and the flags into out unless it is null. Segment registers and flags of the caller survive.
void setup_bios_call(uint8_t interrupt, const early::setup::bios_regs *in, early::setup::bios_regs *out);
// Sets CR0.PE, loads the data selectors and the task register and jumps to entry (a linear
// address) with ESI = boot_params (linear). The GDT and IDT must be loaded.
[[noreturn]] void setup_pm_jump(uint32_t entry, uint32_t boot_params);
// The setup_start stack decision, run on setup_start's scratch stack before anything else: the
// stack pointer the setup continues with.
uint32_t setup_stack_top(uint16_t ss, uint16_t sp);
// The C++ setup, entered by setup_start with its zero-filled data cleared. Never returns.
[[noreturn]] void setup_main();
}

namespace early::setup {

// ---------------------------------------------------------------------------------------------------
// The setup's globals.

// The setup header as the loader left it (segment offset 0x1F1; setup.ld names it).
extern "C" boot_protocol::setup_header setup_hdr;
// The page handed to the protected-mode code.
extern boot_protocol::boot_params setup_boot_params;

// Where the setup's zero-filled data ends (the heap starts there), as a segment offset.
uintptr_t setup_end();

// The stack decision of setup_start, without the machine: same_segment is SS == DS.
uint32_t choose_stack_top(bool same_segment, uint16_t sp, uint8_t loadflags, uint16_t heap_end_ptr,
                          uintptr_t end_of_setup);

// The heap: from the end of the setup up to heap_end, usable only when the loader set
// loadflags bit 7 (kCanUseHeap). heap_end is 0 without one.
extern uintptr_t heap_next;
extern uintptr_t heap_end;
void heap_init(uint32_t stack_pointer);
void heap_reset();  // back to the end of the setup
// Room for n more bytes?
bool heap_has(size_t n);
// n bytes at the given power-of-two alignment; the caller checked heap_has.
void *heap_alloc(size_t n, size_t align);

// ---------------------------------------------------------------------------------------------------
// Output and keyboard: the BIOS teletype and, once configured, the serial line.

void setup_putchar(int c);
void setup_puts(const char *text);
// %s, %d, %u, %x, %X and %c with a field width, zero fill ('0') and left adjustment ('-').
int setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int setup_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void setup_die();  // halts for ever

// INT 16h: wait for a key and return its character; is a key waiting; drop every waiting key.
int read_key();
bool key_waiting();
void flush_keys();
// A key within 30 changes of the real-time clock's seconds, or 0.
int read_key_timeout();

// ---------------------------------------------------------------------------------------------------
// The command line, copied into the setup segment when it lies below 1 MiB.

void load_cmdline();
bool cmdline_readable();
// As the early-boot lookups: the value's length or -1; the 1-based position of a flag or 0. An
// unreadable command line has no options (-1) and no flags (0).
int cmdline_value(const char *option, char *buffer, int size);
int cmdline_flag(const char *option);
// The serial console of "earlyprintk" and "console", read from the copy.
void setup_serial_console();

// ---------------------------------------------------------------------------------------------------
// The CPU check.

inline constexpr unsigned kCpuWords = 22;
inline constexpr uint32_t kRequiredWord0 = 0x0700A169;  // fpu pse msr pae cx8 pge cmov fxsr sse sse2
inline constexpr uint32_t kRequiredWord1 = 1u << 29;    // lm
inline constexpr int kRequiredLevel = 64;

struct cpu_record {
  int level;   // 3 or 4 without CPUID, else the family; 64 with long mode
  int family;
  int model;
  uint32_t vendor[3];  // CPUID leaf 0 EBX, EDX, ECX
  uint32_t flags[kCpuWords];
};
extern cpu_record setup_cpu;

void detect_cpu();
// Bit i set for each word i with required bits missing; the missing bits into missing.
uint32_t missing_features(uint32_t missing[kCpuWords]);
// Detection, remedies and the messages. False when the processor cannot run the kernel.
bool check_cpu();

// ---------------------------------------------------------------------------------------------------
// What the BIOS tells.

void detect_memory();      // E820, E801, 88h
void query_keyboard();     // kbd_status and the typematic rate
void query_ist();          // INT 15h E980h
void query_edd();          // disks: eddbuf and the boot-sector signatures
void set_video();          // video: probe, ask, set, record (video.cpp)

// ---------------------------------------------------------------------------------------------------
// Into protected mode.

// A20 on, or false after 255 attempts.
bool enable_a20();
[[noreturn]] void go_to_protected_mode();

}  // namespace early::setup
