// The kernel image's one formatter, stub_vsnprintf, belongs to the EFI entry stub; the early-boot
// environment formats its fatal messages with it.
#pragma once

#include "early-boot/visibility.h"

#include <stdarg.h>
#include <stddef.h>

namespace early EARLY_HIDDEN {

// Writes at most size - 1 characters and a NUL (when size is not 0); returns the length the whole
// text would have.
int stub_vsnprintf(char *buffer, size_t size, const char *format, va_list args);

}  // namespace early
