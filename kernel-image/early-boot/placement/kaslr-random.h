// The randomness source of load-address randomisation, shared by both roads into the kernel: the
// early-boot environment's own placement and the EFI entry stub's choices.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

// The build identification text that seeds the hash (read-only data; its whole 8-byte words count).
extern const char version_banner[];
extern const size_t version_banner_size;  // bytes of version_banner, its NUL included

// A 64-bit value mixed from the version banner, the boot-parameters page in shared_boot_params (when
// one is set), RDRAND, the time-stamp counter and, only when neither processor source gave anything,
// the i8254 timer through port_io_ops (skipped while the table is empty, as on the EFI road). label
// names the purpose for readers of the call site; it does not influence the value.
uint64_t kaslr_random_u64(const char *label);

}  // namespace early
