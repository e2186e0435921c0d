// The kernel image's one formatter, stub_vsnprintf. Its source, efi-entry/print/formatter.cpp, belongs to
// the EFI entry stub but holds no firmware code, so the early-boot object carries it: the early-boot
// environment formats its fatal messages with it, and the stub prints through it.
#pragma once

#include "early-boot/visibility.h"

#include <stdarg.h>
#include <stddef.h>

namespace early EARLY_HIDDEN {

// Conversions c s d i u o x X p with the flags "-+ #0", a width and a precision (digits or '*') and
// the qualifiers h, hh, l and ll; "%ls" and "%lc" take UTF-16 text and write it as UTF-8. Any other
// conversion ends the output there. Stores at most size - 1 bytes and a NUL (nothing when size is
// 0) and returns the length the whole output has, whatever the buffer size (its low 32 bits). The
// caller's argument list is not advanced.
//
// No printf format attribute: the compiler would take "%ls" for wchar_t text, and ours is UTF-16.
int stub_vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int stub_snprintf(char *buffer, size_t size, const char *format, ...);

}  // namespace early
