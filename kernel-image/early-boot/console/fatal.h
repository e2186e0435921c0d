// Warnings and fatal errors of the early-boot environment, on both consoles.
#pragma once

#include "early-boot/visibility.h"

namespace early EARLY_HIDDEN {

// "\n\n", the message, "\n\n".
void print_warning(const char *message);
// print_warning, then " -- System halted", then halts for ever. Also the error callback that the
// extraction entry hands to unpack_kernel_image.
[[noreturn]] void fatal_error(const char *message);
// Formats into a 1 KiB buffer, drops one trailing "\n", then fatal_error.
[[noreturn]] void fatal_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace early
