// Random bytes from the firmware's EFI_RNG_PROTOCOL.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Fills count bytes at buffer with the firmware's default RNG algorithm. The status of
// LocateProtocol when there is no RNG protocol, else that of GetRNG (the buffer may be partly
// written on failure).
EFI_STATUS efi_rng_bytes(uint64_t count, void *buffer);

}  // namespace efi_stub
