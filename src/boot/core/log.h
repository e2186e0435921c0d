// Messages, assertions and halting. Runtime failures are reported with log_error or log_warning and
// their status handed back to the caller; programming errors (a forbidden NULL, an overflowing size,
// a failed allocation) are assertions that print one line and halt the machine.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

namespace stub {

inline constexpr uint8_t kLogAttributeError = 0x0C;    // light red on black
inline constexpr uint8_t kLogAttributeWarning = 0x0E;  // yellow on black

extern uint32_t log_count;
extern bool assertion_active;

// Prints one message line in the given attribute and returns status unchanged, so that a caller can
// report and return in one statement.
EFI_STATUS log_internal(EFI_STATUS status, uint8_t attribute, const char *format, ...);

// Pauses min(log_count, 4) x 2.5 s when messages were printed since the last wait, then resets the
// count.
void log_wait();

[[noreturn]] void efi_assert(const char *expr, const char *file, unsigned line, const char *function);
// Prints message without formatting or allocation, then freezes.
[[noreturn]] void panic(const CHAR16 *message);
// Stalls forever; the message stays on screen.
[[noreturn]] void freeze();
[[noreturn]] void stack_check_failed();
[[noreturn]] void abort();

// Seeds the stack-protector guard from the RNG protocol, or mixes in the image's load address. It
// runs before any protected frame exists and carries no check itself.
__attribute__((no_stack_protector)) void stack_guard_init();

// The address of the first byte of the running image: the PE image in the firmware build, the test
// program in the host build.
uintptr_t image_load_address();

}  // namespace stub

// The guard word the compiler's stack protector reads (MinGW flavour). It holds a build-time value
// until stack_guard_init re-seeds it.
extern "C" uint64_t __stack_chk_guard;

#define log_error(status, format, ...)                                                                  \
  ::stub::log_internal((status), ::stub::kLogAttributeError, "%s:%i@%s: " format, __FILE__, (int)__LINE__, \
                       __func__ __VA_OPT__(, ) __VA_ARGS__)
#define log_warning(status, format, ...)                                                                  \
  ::stub::log_internal((status), ::stub::kLogAttributeWarning, "%s:%i@%s: " format, __FILE__, (int)__LINE__, \
                       __func__ __VA_OPT__(, ) __VA_ARGS__)

// Always evaluated, in every build.
#define ASSERT(expr) ((expr) ? (void)0 : ::stub::efi_assert(#expr, __FILE__, __LINE__, __func__))
#define assert_not_reached() ::stub::efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)
