// Character classes of the 8-bit (ISO/IEC 8859-1) characters, as constant data: the parameter
// splitter needs them before anything could build a table at run time.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr uint8_t kCharUpper = 0x01;
inline constexpr uint8_t kCharLower = 0x02;
inline constexpr uint8_t kCharDigit = 0x04;
inline constexpr uint8_t kCharControl = 0x08;
inline constexpr uint8_t kCharPunct = 0x10;
inline constexpr uint8_t kCharSpace = 0x20;
inline constexpr uint8_t kCharHexLetter = 0x40;
inline constexpr uint8_t kCharHardSpace = 0x80;

struct char_class_set {
  uint8_t bits[256];
};

extern const char_class_set char_class_table;

inline bool char_is_space(char c) { return char_class_table.bits[static_cast<uint8_t>(c)] & kCharSpace; }

}  // namespace early
