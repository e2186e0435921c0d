// Numbers in command-line text. Base detection (base 0): "0x" or "0X" followed by a hexadecimal
// digit selects base 16, another leading "0" base 8 (the "0" is read as a digit), anything else
// base 10. With base 16 a leading "0x" is skipped whatever follows it. Digits are 0-9, a-f and A-F;
// one whose value is not below the base ends the number.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr int kErrorInvalid = -22;  // no digits, or characters after them
inline constexpr int kErrorRange = -34;    // the value does not fit 64 bits

// Parses without an overflow test (the value wraps) and stores where it stopped through end, which
// may be NULL.
uint64_t string_to_u64(const char *s, char **end, unsigned base);

// After an optional "+", the whole text must be the number, optionally followed by one line feed.
// Returns 0 and stores the value, or kErrorInvalid or kErrorRange and stores nothing.
int string_to_u64_checked(const char *s, unsigned base, uint64_t *result);
int string_to_ulong_checked(const char *s, unsigned base, uint64_t *result);

// A number with base detection, multiplied by 2^10 ... 2^60 for a following K, M, G, T, P or E in
// either case (shifts, no overflow test); end, which may be NULL, receives the position after it.
uint64_t parse_size_with_suffix(const char *s, char **end);

}  // namespace early
