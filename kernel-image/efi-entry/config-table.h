// Lookup in the system table's configuration table.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

namespace efi_stub STUB_HIDDEN {

// The VendorTable of the first entry whose VendorGuid equals guid, or null.
void *efi_find_config_table(EFI_GUID guid);

}  // namespace efi_stub
