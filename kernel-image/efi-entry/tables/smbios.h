// SMBIOS records through the firmware's EFI_SMBIOS_PROTOCOL.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/tables/smbios.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// The first record of this structure type, or null (no protocol, no such record).
const SmbiosHeader *efi_smbios_record(uint8_t type);

// String number *number of the record's string set (0 and 1 both name the first string), or null
// for a null record or a number beyond the set's last string (a record without strings has none).
const char *efi_smbios_string(const SmbiosHeader *record, const uint8_t *number);

}  // namespace efi_stub
