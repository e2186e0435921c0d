// What host builds (KIMAGE_HOST) of the EFI entry stub put in place of the processor's last steps
// and of the build constants the image carries.
#pragma once

#include "boot-protocol/bootparam.h"

#include <stdint.h>

#include <functional>

namespace efi_stub::host {

// Thrown where the image halts for ever (after Exit returned, or when leaving boot services failed
// beyond recovery).
struct stub_halted {};

// Thrown where the image jumps to the kernel: the entry address and the page in RSI, and whether
// interrupts had been disabled by then.
struct kernel_entered {
  uint64_t entry;
  boot_protocol::boot_params *page;
  bool interrupts_disabled;
};

// Whether stub_disable_interrupts ran since the last reset.
extern bool interrupts_disabled;

// kernel_text_bytes of the image build; the host default is 0x200000.
void set_kernel_text_bytes(uint64_t bytes);

// Puts the seams back to their start: interrupts on, the default text length, no mixed-mode
// call handler.
void reset();

// What the host build's mixed_call_thunk does with a call: the function's 32-bit address and the
// eight argument cells (a pointer cell carries the whole host pointer; the firmware would see its
// low half). Without a handler a call answers EFI_UNSUPPORTED in its 32-bit form.
using mixed_call_handler = std::function<uint32_t(uint32_t function, const uint64_t (&cells)[8])>;
void set_mixed_call_handler(mixed_call_handler handler);

// The descriptor-table arithmetic of mixed_entry32, assembled from the same macro
// (mixed/gdt-layout.inc) for the host: from the firmware's GDT limit and the stack pointer at
// entry, the new descriptor's selector, the copy's limit and the copy's base.
struct mixed_gdt_layout {
  uint32_t selector;
  uint32_t limit;
  uint32_t base;
};
mixed_gdt_layout mixed_gdt_place(uint32_t firmware_limit, uint32_t stack_pointer);

}  // namespace efi_stub::host
