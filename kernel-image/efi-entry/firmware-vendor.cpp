/*
 * Compares the firmware's vendor text, reached through the saved system table, with an expected
 * name unit by unit, the terminating zero included.
 */
#include "efi-entry/firmware-vendor.h"

#include "efi-entry/efi-call.h"

namespace efi_stub {

bool efi_firmware_vendor_is(const char16_t *expected, size_t units) {
  const CHAR16 *vendor = efi_field(stub_system_table, &EFI_SYSTEM_TABLE::FirmwareVendor);
  if (vendor == nullptr) return false;
  for (size_t i = 0; i < units; i++) {
    if (vendor[i] != expected[i]) return false;
    if (vendor[i] == 0) return i + 1 == units;
  }
  return true;
}

}  // namespace efi_stub
