#include "early-boot/host/setup-host.h"

#include <string.h>

#include "early-boot/cpu/cpu.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/realmode/setup-hw.h"

// The definition below takes its C linkage from this declaration.
extern "C" boot_protocol::setup_header setup_hdr;
boot_protocol::setup_header setup_hdr;

namespace early::setup {
namespace {

uint8_t memory[kFarLimit + 0x10];
host::bios_handler handler;
void *handler_context;

// Objects outside the fake setup segment that were handed to a BIOS call, by the offset they got:
// offsets from 0xFF00 up, one per object, reused round robin.
constexpr unsigned kHandles = 64;
constexpr uint16_t kFirstHandle = 0xFF00;
const void *handles[kHandles];
unsigned next_handle;

uint8_t *segment_base() { return memory + host::kSetupSegment * 16u; }

}  // namespace

namespace host {

machine_state machine;

uint8_t *far_memory() { return memory; }
void clear_far_memory() { memset(memory, 0, sizeof(memory)); }

void *buffer_at(uint16_t offset) {
  if (offset >= kFirstHandle && offset < kFirstHandle + kHandles) return const_cast<void *>(handles[offset - kFirstHandle]);
  return segment_base() + offset;
}

void set_bios_handler(bios_handler h, void *context) {
  handler = h;
  handler_context = context;
}

}  // namespace host

void install_port_io() {}
uint16_t current_segment() { return host::kSetupSegment; }

uint16_t segment_offset(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  // The range stops at 0xFF00 so that a real offset cannot be mistaken for a handle.
  if (b >= segment_base() && b < segment_base() + kFirstHandle) return static_cast<uint16_t>(b - segment_base());
  // An object still in the list keeps its offset from one call to the next.
  for (unsigned i = 0; i < kHandles; ++i)
    if (handles[i] == p) return static_cast<uint16_t>(kFirstHandle + i);
  // The 65th object takes slot 0 again, and 0xFF00 then leads to it instead of the first one. A
  // handle therefore holds only until 64 more objects have been entered.
  const unsigned slot = next_handle++ % kHandles;
  handles[slot] = p;
  return static_cast<uint16_t>(kFirstHandle + slot);
}

uintptr_t segment_pointer(uint32_t offset) { return reinterpret_cast<uintptr_t>(segment_base() + offset); }
uint16_t setup_end_offset() { return host::machine.setup_end; }

// With A20 off, address bits from 20 up are dropped: 0x100010 becomes 0x00010.
uint32_t a20_gate(uint32_t linear) { return host::machine.a20_off ? linear & 0xFFFFF : linear; }
uint8_t far_read8(uint32_t linear) {
  linear = a20_gate(linear);
  // Reads beyond the array give 0xFF, and far_write8 drops writes there.
  return linear < kFarLimit ? memory[linear] : 0xFF;
}
// Low byte first, with each byte gated on its own: with A20 off, a word at 0xFFFFF takes its high
// byte from address 0.
uint16_t far_read16(uint32_t linear) { return static_cast<uint16_t>(far_read8(linear) | far_read8(linear + 1) << 8); }
uint32_t far_read32(uint32_t linear) { return far_read16(linear) | static_cast<uint32_t>(far_read16(linear + 2)) << 16; }
void far_write8(uint32_t linear, uint8_t value) {
  linear = a20_gate(linear);
  if (linear < kFarLimit) memory[linear] = value;
}
void far_write16(uint32_t linear, uint16_t value) {
  far_write8(linear, static_cast<uint8_t>(value));
  far_write8(linear + 1, static_cast<uint8_t>(value >> 8));
}

bool eflags_bit_toggles(uint32_t mask) {
  // Bit 18 is AC and bit 21 is ID, the flag whose toggling shows that CPUID exists.
  if (mask == (1u << 18)) return host::machine.has_ac_flag;
  if (mask == (1u << 21)) return host::machine.has_id_flag;
  return false;
}

void setup_cpuid(uint32_t leaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
  // The subleaf is fixed at 0, so a test must list its answers under subleaf 0 for them to be
  // found.
  early::cpuid_subleaf(leaf, 0, eax, ebx, ecx, edx);
}
uint64_t setup_rdmsr(uint32_t index) { return early::cpu_read_msr(index); }
void setup_wrmsr(uint32_t index, uint64_t value) { early::cpu_write_msr(index, value); }

void x87_probe(uint16_t *status, uint16_t *control) { early::cpu_x87_probe(status, control); }

void load_descriptor_tables(const void *gdt_pointer, const void *idt_pointer) {
  // Six bytes are a 16-bit limit and a 32-bit base, the operand size outside 64-bit mode.
  memcpy(host::machine.gdt_pointer, gdt_pointer, 6);
  memcpy(host::machine.idt_pointer, idt_pointer, 6);
}

void far_call(uint32_t segment_offset) {
  ++host::machine.far_calls;
  host::machine.last_far_call = segment_offset;
}

void io_delay() {}
void disable_interrupts() { host::machine.interrupts_disabled = true; }
uint32_t stack_pointer() { return host::machine.stack_pointer; }

void halt_forever() { throw early::host::halted{}; }

}  // namespace early::setup

using namespace early::setup;

extern "C" void setup_bios_call(uint8_t interrupt, const bios_regs *in, bios_regs *out) {
  // Starting from the input means registers the handler leaves alone come back unchanged. Working
  // on a local copy lets in and out be the same object.
  bios_regs result = *in;
  if (handler)
    handler(interrupt, *in, result, handler_context);
  else
    result.eflags |= kFlagCarry;
  // With no handler the carry flag is set, the usual BIOS sign of failure. A caller that needs no
  // results may pass a null out.
  if (out) *out = result;
}

extern "C" void setup_pm_jump(uint32_t entry, uint32_t boot_params) { throw host::protected_mode_jump{entry, boot_params}; }
