// The processor instructions of the EFI entry stub's last steps. The image build inlines them and
// jumps through efi_enter_kernel (efi-entry/entry-points.S); host builds (KIMAGE_HOST) link
// host/cpu-host.cpp, where halting and the jump are observable and unwind back into the test.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

#if !KIMAGE_HOST
// void efi_enter_kernel(uint64_t entry, boot_params *page): disables interrupts, clears the
// argument registers it does not pass and jumps to entry with RSI = page. Never returns.
extern "C" [[noreturn]] STUB_HIDDEN void efi_enter_kernel(uint64_t entry, boot_protocol::boot_params *page);
#endif

namespace efi_stub STUB_HIDDEN {

#if KIMAGE_HOST
void stub_disable_interrupts();
[[noreturn]] void stub_halt_forever();
[[noreturn]] void stub_enter_kernel(uint64_t entry, boot_protocol::boot_params *page);
#else
// CLI (Intel SDM vol. 2A). Once ExitBootServices has succeeded no firmware timer may run: its
// handler lives in memory that now belongs to the kernel.
inline void stub_disable_interrupts() { __asm__ volatile("cli" : : : "memory"); }

[[noreturn]] inline void stub_halt_forever() {
  for (;;) __asm__ volatile("hlt");
}

[[noreturn]] inline void stub_enter_kernel(uint64_t entry, boot_protocol::boot_params *page) {
  efi_enter_kernel(entry, page);
}
#endif

}  // namespace efi_stub
