// The boot-parameters page, shared by the early-boot environment and the EFI entry stub. The
// extraction entry or efi_stub_entry stores it before anything reads the command line or the
// console cursor through it.
#pragma once

#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

namespace early EARLY_HIDDEN {

extern boot_protocol::boot_params *shared_boot_params;

}  // namespace early
