// The fake firmware's text console: ConOut records what the stub writes, with the attribute in force,
// and keeps Mode (Attribute, CursorColumn, CursorRow) the way a real console does. ConIn has no keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "efi/devices/console.h"

namespace fake {

struct ConsoleWrite {
  std::u16string text;
  int32_t attribute;  // Mode->Attribute when OutputString was called
};

class Console {
 public:
  static constexpr int32_t kColumns = 80;
  static constexpr int32_t kRows = 25;
  static constexpr int32_t kDefaultAttribute = 0x07;  // light grey on black

  Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  // What the stub sees as ST->ConOut and ST->ConIn. Tests may set mode.CursorColumn and
  // mode.Attribute directly to stage a console state.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out{};
  SIMPLE_TEXT_OUTPUT_MODE mode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in{};

  // Every OutputString call, in order.
  std::vector<ConsoleWrite> writes;
  // Every SetAttribute argument, in order.
  std::vector<UINTN> attributes_set;

  // All text written, joined.
  std::u16string text() const;
  std::string utf8() const;
  // Forgets the recorded writes and attributes; the mode stays.
  void clear();

  // Entry points, called through the protocol.
  EFI_STATUS output_string(const CHAR16 *s);
  EFI_STATUS set_attribute(UINTN attribute);
  EFI_STATUS set_cursor_position(UINTN column, UINTN row);
};

std::string to_utf8(std::u16string_view s);
std::u16string to_utf16(std::string_view utf8);

}  // namespace fake
