// The stub's one formatting engine: an 8-bit printf-style format producing UTF-16 text, either onto
// the firmware console or into new pool memory. Beyond the usual conversions, "%m" prints the text
// of an EFI status, and "%ls" takes a UTF-16 string.
#pragma once

#include <stdarg.h>

#include "efi/efi.h"

namespace stub {

// Console mode (allocate false) writes the text with one ConOut->OutputString and returns NULL;
// allocating mode returns the text as a new string. status is what "%m" shows.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate);

// New UTF-16 string; "%m" in it prints "Success".
CHAR16 *xasprintf(const char *format, ...);

// The text "%m" prints for a status, or NULL when it has none.
const char *status_text(EFI_STATUS status);

}  // namespace stub
