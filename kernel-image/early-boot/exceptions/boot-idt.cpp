/*
 * Builds the boot IDT in two stages over one static table and descriptor, and later unloads it.
 * Both installers write their gates through set_gate and end in load_table, which fills the
 * descriptor and hands it to LIDT. Stage 2 does not clear the table itself, so the memory must
 * already be zero when it runs.
 */
#include "early-boot/exceptions/exceptions.h"

#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/register-frame.h"
#include "early-boot/exceptions/entry-frame.h"
#include "early-boot/sev/sev.h"
#include "early-boot/startup/boot-segments.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

// The stubs find their fields by these constants: 15 saved registers put the error code at 120 and
// RIP at 128.
static_assert(offsetof(register_frame, error_code) == REGISTER_FRAME_ERROR_CODE);
static_assert(offsetof(register_frame, rip) == REGISTER_FRAME_ERROR_CODE + 8);

// LIDT takes the offset of the last valid byte, not the size: 32 * 16 - 1 = 511.
constexpr uint16_t kTableLimit = kExceptionVectors * sizeof(idt_gate) - 1;  // 0x1FF

template <typename F>
uint64_t address_of(F *function) {
  return reinterpret_cast<uint64_t>(function);
}

void set_gate(unsigned vector, uint64_t handler) {
  const idt_gate gate = make_exception_gate(handler);
  memcpy(&exception_gate_table[vector], &gate, sizeof(gate));
}

void load_table() {
  exception_gate_descriptor.limit = kTableLimit;
  // Taken anew at each load, because stage 2 runs in the relocated image, where the table has
  // another address.
  exception_gate_descriptor.base = reinterpret_cast<uint64_t>(exception_gate_table);
  cpu_load_idt(&exception_gate_descriptor);
}

}  // namespace

alignas(16) idt_gate exception_gate_table[kExceptionVectors];
idt_descriptor exception_gate_descriptor = {kTableLimit, 0};

idt_gate make_exception_gate(uint64_t handler) {
  idt_gate gate;
  // Clearing also sets ist to 0, so the handler stays on the current stack.
  memset(&gate, 0, sizeof(gate));
  // The address is split over three fields: 0x123456789A gives 0x789A, 0x3456 and 0x12.
  gate.offset_low = static_cast<uint16_t>(handler);
  gate.selector = BOOT_CODE64_SELECTOR;
  gate.type_attributes = kTrapGate;
  gate.offset_middle = static_cast<uint16_t>(handler >> 16);
  gate.offset_high = static_cast<uint32_t>(handler >> 32);
  return gate;
}

}  // namespace early

using namespace early;

void install_stage1_idt() {
  memset(exception_gate_table, 0, sizeof(exception_gate_table));
  set_gate(kVectorVmmCommunication, address_of(vc_stage1_entry_stub));
  load_table();
}

void install_stage2_idt() {
  set_gate(kVectorPageFault, address_of(page_fault_entry_stub));
  set_gate(kVectorNmi, address_of(nmi_entry_stub));
  set_gate(kVectorVmmCommunication, (sev_status_word & kSevStatusEs) ? address_of(vc_stage2_entry_stub) : 0);
  load_table();
}

void teardown_exception_handling() {
  // The GHCB goes back while the gates are still loaded; after the LIDT below, any exception ends
  // in a triple fault.
  shutdown_boot_ghcb();
  exception_gate_descriptor.limit = 0;
  exception_gate_descriptor.base = 0;
  cpu_load_idt(&exception_gate_descriptor);
}
