/*
 * Turns digit text into 64-bit values. Both parsers let detect_base settle the base and step past
 * a prefix, then accumulate digits until digit_value gives one not below the base. The unchecked
 * parser reports where it stopped, which is how the size parser finds its suffix letter; the
 * checked one refuses overflow and trailing text.
 */
#include "early-boot/text/number-parse.h"

namespace early {
namespace {

constexpr unsigned kNotADigit = ~0u;  // not below any base

// The value of c as a digit, or kNotADigit.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return kNotADigit;
}

bool starts_with_hex_prefix(const char *s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Chooses the base and steps past a "0x" prefix that belongs to it.
unsigned detect_base(const char *&s, unsigned base) {
  if (base == 0) {
    // Without a digit after the prefix the text counts as octal: "0xg" gives 0 and stops at the
    // "x".
    if (starts_with_hex_prefix(s) && digit_value(s[2]) != kNotADigit) {
      s += 2;
      return 16;
    }
    return s[0] == '0' ? 8 : 10;
  }
  if (base == 16 && starts_with_hex_prefix(s)) s += 2;
  return base;
}

}  // namespace

uint64_t string_to_u64(const char *s, char **end, unsigned base) {
  base = detect_base(s, base);
  uint64_t value = 0;
  for (unsigned digit; (digit = digit_value(*s)) < base; ++s) value = value * base + digit;
  if (end) *end = const_cast<char *>(s);
  return value;
}

int string_to_u64_checked(const char *s, unsigned base, uint64_t *result) {
  if (*s == '+') ++s;
  base = detect_base(s, base);
  uint64_t value = 0;
  bool overflow = false;
  const char *digits = s;
  for (unsigned digit; (digit = digit_value(*s)) < base; ++s) {
    // Every base, not only those up to 16, is tested exactly.
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value)) overflow = true;
  }
  // Tested before the trailing text, so an overlong number followed by other characters still
  // reports kErrorRange.
  if (overflow) return kErrorRange;
  // digits was taken after the prefix, so a bare "0x" in base 16 ends here.
  if (s == digits) return kErrorInvalid;
  if (*s == '\n') ++s;
  if (*s != 0) return kErrorInvalid;
  *result = value;
  return 0;
}

int string_to_ulong_checked(const char *s, unsigned base, uint64_t *result) {
  return string_to_u64_checked(s, base, result);
}

uint64_t parse_size_with_suffix(const char *s, char **end) {
  char *stop;
  uint64_t value = string_to_u64(s, &stop, 0);
  unsigned shift = 0;
  // In hexadecimal an "E" is already consumed as a digit: "0x1E" is 30, while "1E" is 1 shifted by
  // 60.
  switch (*stop) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
  }
  if (shift) {
    value <<= shift;
    ++stop;
  }
  if (end) *end = stop;
  return value;
}

}  // namespace early
