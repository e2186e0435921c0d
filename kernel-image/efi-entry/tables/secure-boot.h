// Firmware variables the stub reads for the kernel proper (the Secure Boot state) or sets for the
// next reset (the memory-overwrite request).
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// GetVariable of the runtime services: attributes and data may be null (a size query).
EFI_STATUS efi_read_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, UINTN *size,
                             void *data);

// The value for boot_params.secure_boot: 3 when Secure Boot is in force ("SecureBoot" 1, not in
// setup mode, and no volatile "MokSBStateRT" of the shim turning validation off), 2 when it is off,
// 1 when "SecureBoot" cannot be read.
uint8_t efi_secure_boot_state();

// Asks the firmware to clear memory on the next reset, when it offers
// "MemoryOverwriteRequestControl". Silent; a refused request changes nothing.
void efi_request_memory_overwrite();

}  // namespace efi_stub
