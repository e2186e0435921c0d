// What host builds (KIMAGE_HOST) of the EFI entry stub put in place of the processor's last steps
// and of the build constants the image carries.
#pragma once

#include "boot-protocol/bootparam.h"

#include <stdint.h>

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

// Puts the seams back to their start: interrupts on, the default text length.
void reset();

}  // namespace efi_stub::host
