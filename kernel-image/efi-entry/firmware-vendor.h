// The system table's FirmwareVendor text, compared with the names of firmware whose quirks the
// stub knows.
#pragma once

#include "efi-entry/visibility.h"

#include <stddef.h>

namespace efi_stub STUB_HIDDEN {

// Whether FirmwareVendor equals expected over units UTF-16 units, expected's terminating zero
// among them: a vendor that only begins with expected differs at that zero. The vendor is read no
// further than its own terminator; a null vendor equals nothing.
bool efi_firmware_vendor_is(const char16_t *expected, size_t units);

template <size_t N>
bool efi_firmware_vendor_is(const char16_t (&expected)[N]) {
  return efi_firmware_vendor_is(expected, N);
}

}  // namespace efi_stub
