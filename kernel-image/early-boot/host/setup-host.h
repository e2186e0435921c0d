// What host builds put in place of the machine under the real-mode setup (realmode/setup-hw.h):
// the first megabyte and a little more as one array, the setup segment inside it, a BIOS that the
// test answers, and observable halts and jumps. CPUID, MSRs and the x87 probe answer from the
// early-boot fake processor (host-seams.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "early-boot/realmode/setup.h"

namespace early::setup::host {

inline constexpr uint16_t kSetupSegment = 0x1000;

// Linear memory 0 to kFarLimit; the setup segment is its part from kSetupSegment * 16.
uint8_t *far_memory();
void clear_far_memory();

// What a BIOS call's buffer register (DI, SI, BX) points at: a place in the setup segment, or an
// object of the setup (on the host stack or in its globals) that segment_offset handed out.
void *buffer_at(uint16_t offset);

// The fake BIOS: setup_bios_call passes every call here. Without a handler a call returns its
// input with the carry flag set (a BIOS that knows no function).
using bios_handler = void (*)(uint8_t interrupt, const bios_regs &in, bios_regs &out, void *context);
void set_bios_handler(bios_handler handler, void *context);

// The processor state the setup asks about besides CPUID; a value-initialised one is the machine
// the setup starts on.
struct machine_state {
  bool has_ac_flag = true;           // a 486 or later
  bool has_id_flag = true;           // CPUID exists
  uint16_t setup_end = 0x6000;       // the end of the setup's data (segment offset)
  uint32_t stack_pointer = 0xFFF0;   // what the setup finds in ESP
  bool interrupts_disabled = false;  // CLI was executed
  unsigned far_calls = 0;
  uint32_t last_far_call = 0;
  uint8_t gdt_pointer[6] = {}, idt_pointer[6] = {};
  bool a20_off = false;              // addresses from 1 MiB up wrap to the first megabyte
};
extern machine_state machine;

// Thrown by setup_pm_jump: the jump into protected mode, with its two arguments.
struct protected_mode_jump {
  uint32_t entry;
  uint32_t boot_params;
};

}  // namespace early::setup::host
