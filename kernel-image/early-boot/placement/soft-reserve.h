// The one question the randomisation asks the EFI entry stub: whether specific-purpose
// ("soft-reserved") memory stays out of use. The stub's option parser decides it ("efi=nosoftreserve"
// clears it); on the boot-loader road that parser never runs, so the answer there is true.
#pragma once

#include "early-boot/visibility.h"

namespace early EARLY_HIDDEN {

// Provided by the EFI entry stub (efi-entry/options/options.cpp).
bool efi_soft_reserve_allowed();

}  // namespace early
