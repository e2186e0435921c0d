// Host stand-ins for efi-entry/cpu.h and efi-entry/kernel-sizes.h.
#include "efi-entry/cpu.h"
#include "efi-entry/host/host-seams.h"
#include "efi-entry/kernel-sizes.h"

namespace efi_stub {
namespace {

constexpr uint64_t kDefaultTextBytes = 0x200000;
uint64_t text_bytes = kDefaultTextBytes;

}  // namespace

bool host::interrupts_disabled;

void host::set_kernel_text_bytes(uint64_t bytes) { text_bytes = bytes; }

void host::reset() {
  interrupts_disabled = false;
  text_bytes = kDefaultTextBytes;
  // The handler is kept outside this file's variables and is cleared too, so that none outlives a
  // reset.
  set_mixed_call_handler(nullptr);
}

void stub_disable_interrupts() { host::interrupts_disabled = true; }

void stub_halt_forever() { throw host::stub_halted{}; }

void stub_enter_kernel(uint64_t entry, boot_protocol::boot_params *page) {
  // The interrupt flag is copied at the moment of the throw, so a later reset does not alter what
  // the catcher sees.
  throw host::kernel_entered{entry, page, host::interrupts_disabled};
}

uint64_t kernel_text_length() { return text_bytes; }

}  // namespace efi_stub
