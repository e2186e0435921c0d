#include "efi-entry/config-table.h"

#include "efi-entry/globals.h"

namespace efi_stub {

// Entries are 24 bytes here. 32-bit firmware lays them out in 20 bytes with a 32-bit pointer; that
// walk comes with the mixed-mode road.
void *efi_find_config_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE *st = stub_system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++) {
    const EFI_CONFIGURATION_TABLE &entry = st->ConfigurationTable[i];
    if (entry.VendorGuid == guid) return entry.VendorTable;
  }
  return nullptr;
}

}  // namespace efi_stub
