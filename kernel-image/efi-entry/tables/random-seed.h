// The random-seed configuration table the kernel proper takes its first entropy from.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

namespace efi_stub STUB_HIDDEN {

// Installs a new random_seed_table holding, without gaps, 32 bytes of the firmware's RNG, the
// "RandomSeed" variable's bytes (the variable is deleted) and the seed of the table an earlier
// loader installed (when it holds at most 512 bytes; that one is then wiped and freed once the new
// one is in force). A source that gives nothing takes no room. Every buffer that held seed bytes is
// zeroed before it is freed. Returns the LocateProtocol status when there is neither an RNG nor the
// variable, or the status of the last firmware call that failed when no table was installed.
EFI_STATUS efi_publish_random_seed();

}  // namespace efi_stub
