#include "efi-entry/config-table.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"

namespace efi_stub {

// Entries are 24 bytes on 64-bit firmware and 20 bytes, with a 32-bit pointer, on 32-bit firmware.
void *efi_find_config_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE *st = stub_system_table;
  const UINTN count = efi_field(st, &EFI_SYSTEM_TABLE::NumberOfTableEntries);
  const EFI_CONFIGURATION_TABLE *entries = efi_field(st, &EFI_SYSTEM_TABLE::ConfigurationTable);
  for (UINTN i = 0; i < count; i++) {
    const EFI_CONFIGURATION_TABLE *entry = efi_element(entries, i);
    if (efi_field(entry, &EFI_CONFIGURATION_TABLE::VendorGuid) == guid)
      return efi_field(entry, &EFI_CONFIGURATION_TABLE::VendorTable);
  }
  return nullptr;
}

}  // namespace efi_stub
