// The randomness source of load-address randomisation, shared by both roads into the kernel: the
// early-boot environment's own placement and the EFI entry stub's choices.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// A 64-bit value mixed from the whole 8-byte words of the version banner (its text and NUL,
// placement/version-banner.h), the boot-parameters page in shared_boot_params (when one is set),
// RDRAND, the time-stamp counter and, only when neither processor source gave anything, the i8254
// timer through port_io_ops (skipped while the table is empty, as on the EFI road). The processor
// sources are those that cpu_has_feature reports. label names the purpose for readers of the call
// site; it does not influence the value.
uint64_t kaslr_random_u64(const char *label);

}  // namespace early
