// The boot IDT of the early-boot environment's 64-bit stretch. Stage 1 (before the SEV set-up and
// the self-copy) serves only #VC, without a GHCB; stage 2 (in the relocated image) serves page
// faults, NMIs and, on SEV-ES guests, #VC with a GHCB. Before the kernel is entered the table is
// unloaded. Vectors that no stage fills stay zero: not present.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr unsigned kExceptionVectors = 32;
inline constexpr unsigned kVectorNmi = 2;
inline constexpr unsigned kVectorPageFault = 14;
inline constexpr unsigned kVectorVmmCommunication = 29;  // #VC

// The 64-bit gate layout (Intel SDM vol. 3A, 6.14.1).
struct __attribute__((packed)) idt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t ist;
  uint8_t type_attributes;
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

// The operand of LIDT.
struct __attribute__((packed)) idt_descriptor {
  uint16_t limit;
  uint64_t base;
};
static_assert(sizeof(idt_descriptor) == 10);

// Present, DPL 0, 64-bit trap gate: the gate does not mask interrupts (they are off throughout).
inline constexpr uint8_t kTrapGate = 0x8F;

extern idt_gate exception_gate_table[kExceptionVectors];
extern idt_descriptor exception_gate_descriptor;

// The gate for handler (an entry stub's address, or 0) as every gate of the boot IDT is written.
idt_gate make_exception_gate(uint64_t handler);

}  // namespace early

// The entry stubs (exceptions/entry-stubs.S). Each pushes the registers as an early::register_frame
// and calls its handler with the frame and the error code on a 16-byte aligned stack with the
// direction flag clear; what the handler leaves in the frame is what IRETQ resumes with.
extern "C" {
EARLY_HIDDEN void nmi_entry_stub();         // count_spurious_nmi; pushes 0 as the error code
EARLY_HIDDEN void page_fault_entry_stub();  // handle_page_fault
EARLY_HIDDEN void vc_stage1_entry_stub();   // handle_vc_without_ghcb
EARLY_HIDDEN void vc_stage2_entry_stub();   // handle_vc_with_ghcb

// Zeroes the table (it lies in memory the loader need not have cleared), installs #VC and loads it.
// Called by the 64-bit start-up code before setup_sev_guest.
EARLY_HIDDEN void install_stage1_idt();
// Page faults, NMIs and #VC (the GHCB handler on SEV-ES guests, else a present gate to address 0
// in place of the stage-1 handler); loads the table. Called by the relocated start-up code once
// the zero-filled data is clear.
EARLY_HIDDEN void install_stage2_idt();
// Gives the boot GHCB back and loads an empty IDT (limit 0, base 0).
EARLY_HIDDEN void teardown_exception_handling();
}
