// Unaccepted memory on the boot-loader road: the firmware's unaccepted-memory table found through
// the boot-parameters page, and the acceptance of a range before the kernel is written to it.
#pragma once

#include "early-boot/visibility.h"

#include "efi/tables/unaccepted-memory.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// The unaccepted-memory table in force, or null. Defined with the EFI entry stub's bitmap code,
// which sets it on the EFI road; find_unaccepted_memory_table sets it on the other roads.
extern unaccepted_memory_table *shared_unaccepted_table;

// True when the boot-parameters page (shared_boot_params) leads to an unaccepted-memory table, which
// is then recorded in shared_unaccepted_table. A page without an EFI signature gives false silently;
// configuration tables that cannot be located give false with a warning; a table of another version
// than 1, or with a unit size of 0, halts.
bool find_unaccepted_memory_table();
// Accepts [start, end) on the platform this guest runs on (TDX or SEV-SNP); halts on failure.
void platform_accept_memory(uint64_t start, uint64_t end);
// Accepts what the recorded table still marks as unaccepted in [start, start + size) and clears
// its bits; nothing without a table. Provided by the EFI entry stub's bitmap code.
void accept_memory_range(uint64_t start, uint64_t size);

// What platform_accept_memory found out about the platform on its first call: it asks CPUID for
// the TDX signature once, independently of detect_tdx_guest. Zero-filled at load.
struct accept_platform_state {
  bool detected;
  bool tdx;
};
extern accept_platform_state accept_platform;

}  // namespace early
