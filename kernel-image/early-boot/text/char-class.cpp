/*
 * Expands a list of character ranges into a table of class bits, indexed by character code, during
 * compilation, so no start-up code has to fill it.
 */
#include "early-boot/text/char-class.h"

namespace early {
namespace {

// Both ends are inclusive: a single character has first equal to last.
struct class_range {
  uint8_t first, last, bits;
};

// One row per range of the character-class chart; characters in no row (0x80-0x9F) have no class.
constexpr class_range kRanges[] = {
    {0x00, 0x08, kCharControl},
    {0x09, 0x0D, kCharControl | kCharSpace},
    {0x0E, 0x1F, kCharControl},
    {0x20, 0x20, kCharSpace | kCharHardSpace},
    {0x21, 0x2F, kCharPunct},
    {0x30, 0x39, kCharDigit},
    {0x3A, 0x40, kCharPunct},
    {0x41, 0x46, kCharUpper | kCharHexLetter},
    {0x47, 0x5A, kCharUpper},
    {0x5B, 0x60, kCharPunct},
    {0x61, 0x66, kCharLower | kCharHexLetter},
    {0x67, 0x7A, kCharLower},
    {0x7B, 0x7E, kCharPunct},
    {0x7F, 0x7F, kCharControl},
    {0xA0, 0xA0, kCharSpace | kCharHardSpace},
    {0xA1, 0xBF, kCharPunct},
    {0xC0, 0xD6, kCharUpper},
    {0xD7, 0xD7, kCharPunct},
    {0xD8, 0xDE, kCharUpper},
    {0xDF, 0xF6, kCharLower},
    {0xF7, 0xF7, kCharPunct},
    {0xF8, 0xFF, kCharLower},
};

constexpr char_class_set build_char_classes() {
  char_class_set set{};
  for (const class_range &range : kRanges) {
    // The counter is wider than uint8_t because the last row ends at 0xFF, where an 8-bit one
    // would wrap to 0 and never finish.
    for (unsigned c = range.first; c <= range.last; ++c) set.bits[c] = range.bits;
  }
  return set;
}

}  // namespace

constexpr char_class_set char_class_table = build_char_classes();

static_assert(char_class_table.bits[0x09] == 0x28 && char_class_table.bits[0x20] == 0xA0);
// F and f share 0x40, the hex-letter bit, beside 0x01 for upper and 0x02 for lower.
static_assert(char_class_table.bits[0x46] == 0x41 && char_class_table.bits[0x66] == 0x42);
static_assert(char_class_table.bits[0x90] == 0 && char_class_table.bits[0xFF] == 0x02);

}  // namespace early
