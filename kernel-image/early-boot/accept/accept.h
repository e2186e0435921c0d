// Unaccepted memory on the boot-loader road: the firmware's unaccepted-memory table found through
// the boot-parameters page, and the acceptance of a range before the kernel is written to it.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// True when the boot-parameters page leads to an unaccepted-memory table, which is then recorded.
bool find_unaccepted_memory_table();
// Accepts [start, end) on the platform this guest runs on (TDX or SEV-SNP); halts on failure.
void platform_accept_memory(uint64_t start, uint64_t end);
// Accepts what the recorded table still marks as unaccepted in [start, start + size) and clears
// its bits; nothing without a table. Provided by the EFI entry stub's bitmap code.
void accept_memory_range(uint64_t start, uint64_t size);

}  // namespace early
