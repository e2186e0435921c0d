/*
 * Provides the text console's protocol tables and the state behind them. Most output functions
 * forward to the console of the firmware that current() returns, ignoring the protocol pointer
 * they are given. Written text is stored with its attribute and then moves the cursor; no grid of
 * screen cells is kept. The two conversions at the end let recorded UTF-16 be compared with UTF-8
 * text.
 */
#include "fake/firmware/fake-console.h"

#include "fake/firmware/fake-firmware.h"

namespace fake {

namespace {

// Reset only homes the cursor: the attribute and the recorded writes survive it.
EFI_STATUS EFIAPI out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return current().console.set_cursor_position(0, 0);
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *s) {
  return current().console.output_string(s);
}

EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  if (mode != 0) return EFI_UNSUPPORTED;
  if (columns) *columns = Console::kColumns;
  if (rows) *rows = Console::kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
  if (mode != 0) return EFI_UNSUPPORTED;
  return current().console.set_cursor_position(0, 0);
}

EFI_STATUS EFIAPI set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
  return current().console.set_attribute(attribute);
}

// Homes the cursor without dropping writes, so text() still returns what was written before the
// clear.
EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return current().console.set_cursor_position(0, 0); }

EFI_STATUS EFIAPI set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
  return current().console.set_cursor_position(column, row);
}

EFI_STATUS EFIAPI enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
  current().console.mode.CursorVisible = visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// Events swaps this entry for one that reads from its key queue.
EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) { return EFI_NOT_READY; }

}  // namespace

Console::Console() {
  // The protocol's Mode points at this member, so callers see cursor and attribute changes at
  // once, including those a test makes directly.
  mode = {.MaxMode = 1, .Mode = 0, .Attribute = kDefaultAttribute, .CursorColumn = 0, .CursorRow = 0,
          .CursorVisible = TRUE};
  out = {
      .Reset = out_reset,
      .OutputString = fake::output_string,
      .TestString = test_string,
      .QueryMode = query_mode,
      .SetMode = set_mode,
      .SetAttribute = fake::set_attribute,
      .ClearScreen = clear_screen,
      .SetCursorPosition = fake::set_cursor_position,
      .EnableCursor = enable_cursor,
      .Mode = &mode,
  };
  in = {.Reset = in_reset, .ReadKeyStroke = read_key_stroke, .WaitForKey = nullptr};
}

EFI_STATUS Console::output_string(const CHAR16 *s) {
  if (!s) return EFI_INVALID_PARAMETER;
  std::u16string text(s);
  // The text is copied and stored with the current attribute, so later changes to the caller's
  // buffer or the colour do not alter the record.
  writes.push_back({text, mode.Attribute});
  // The cursor moves as on a text console: "\r" returns, "\n" goes down, backspace goes back, and a
  // full line wraps.
  for (char16_t c : text) {
    switch (c) {
      case u'\r':
        mode.CursorColumn = 0;
        break;
      case u'\n':
        // On the last row, 24, the row stays put, as it would when a screen scrolls.
        if (mode.CursorRow < kRows - 1) mode.CursorRow++;
        break;
      case u'\b':
        // Backspace stops at column 0 and does not climb to the previous row.
        if (mode.CursorColumn > 0) mode.CursorColumn--;
        break;
      default:
        // Wraps as soon as column 79 is filled: a character written there in row 3 leaves the
        // cursor at column 0 of row 4. Each UTF-16 unit counts as one column, so a surrogate pair
        // takes two.
        if (++mode.CursorColumn == kColumns) {
          mode.CursorColumn = 0;
          if (mode.CursorRow < kRows - 1) mode.CursorRow++;
        }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Console::set_attribute(UINTN attribute) {
  // Recorded before the range check: 0x80 shows up in attributes_set although mode.Attribute keeps
  // its old value.
  attributes_set.push_back(attribute);
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  mode.Attribute = static_cast<int32_t>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS Console::set_cursor_position(UINTN column, UINTN row) {
  // A refused position leaves both coordinates as they were.
  if (column >= kColumns || row >= kRows) return EFI_UNSUPPORTED;
  mode.CursorColumn = static_cast<int32_t>(column);
  mode.CursorRow = static_cast<int32_t>(row);
  return EFI_SUCCESS;
}

std::u16string Console::text() const {
  std::u16string all;
  for (const ConsoleWrite &w : writes) all += w.text;
  return all;
}

std::string Console::utf8() const { return to_utf8(text()); }

void Console::clear() {
  writes.clear();
  attributes_set.clear();
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    // Joins a surrogate pair, and ++i consumes its second half. D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF)
      c = 0xFFFD;  // a lone surrogate
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00E9 becomes C3 A9: the top bits give 3, the low six bits 0x29.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Well-formed UTF-8 only: tests write their expectations with it.
std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<uint8_t>(utf8[i]);
    // The lead byte alone decides the length, so 0xC3 means two bytes. A continuation byte in this
    // place would be misread as a lead.
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    // The bound on i + k keeps a sequence cut off at the end from reading past the string.
    for (size_t k = 1; k < len && i + k < utf8.size(); k++) c = (c << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    i += len;
    // Beyond 16 bits a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, which splits into
    // D83D and DE00.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace fake
