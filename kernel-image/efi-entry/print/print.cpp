#include "efi-entry/print/print.h"

#include <stdarg.h>

#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"

#include "early-boot/console/formatter.h"

namespace efi_stub {
namespace {

constexpr char kMarker = 0x01;
constexpr size_t kMessageSize = 256;  // a message is at most 255 bytes
// A chunk closes once this many units are gathered; the longest item (CR LF, a surrogate pair)
// then still leaves room for the zero unit in kChunkUnits.
constexpr size_t kChunkFlush = 126;
constexpr size_t kChunkUnits = 128;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

unsigned leading_ones(uint8_t b) {
  unsigned n = 0;
  while (n < 8 && (b & (0x80u >> n))) ++n;
  return n;
}

// The length (2 to 4) of the well-formed, shortest-form UTF-8 sequence of a scalar value at p, with
// its code point; 0 when p starts none. Stops at the first byte that is no continuation byte, so
// it never reads past the terminating zero.
unsigned utf8_sequence(const uint8_t *p, uint32_t *code_point) {
  const unsigned n = leading_ones(p[0]);
  if (n < 2 || n > 4) return 0;
  uint32_t cp = p[0] & (0x7Fu >> n);
  for (unsigned i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  const unsigned needed = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  if (needed != n - 1) return 0;
  *code_point = cp;
  return n;
}

}  // namespace

int32_t stub_log_level = kLogLevelDefault;

void efi_con_out_string(const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out = efi_field(stub_system_table, &EFI_SYSTEM_TABLE::ConOut);
  efi_protocol_call(con_out, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::OutputString, text);
}

void efi_console_puts(const char *text) {
  CHAR16 chunk[kChunkUnits];
  size_t units = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p) {
    if (*p == '\n') chunk[units++] = u'\r';
    uint32_t cp;
    if (const unsigned n = utf8_sequence(p, &cp)) {
      if (cp < 0x10000) {
        chunk[units++] = static_cast<CHAR16>(cp);
      } else {
        chunk[units++] = static_cast<CHAR16>(0xD800 + ((cp - 0x10000) >> 10));
        chunk[units++] = static_cast<CHAR16>(0xDC00 + (cp & 0x3FF));
      }
      p += n;
    } else {
      chunk[units++] = *p++;  // a stray byte shows as its Latin-1 character
    }
    if (*p == 0 || units >= kChunkFlush) {
      chunk[units] = 0;
      efi_con_out_string(chunk);
      units = 0;
    }
  }
}

int efi_log_printf(const char *format, ...) {
  int level = -1;
  if (format[0] == kMarker && is_level_digit(format[1])) level = format[1] - '0';
  if (level >= stub_log_level) return 0;
  if (level != -1) efi_console_puts("EFI stub: ");

  const char *text = format;
  if (text[0] == kMarker && (is_level_digit(text[1]) || text[1] == 'c')) text += 2;
  char message[kMessageSize];
  va_list args;
  va_start(args, format);
  const int length = early::stub_vsnprintf(message, sizeof(message), text, args);
  va_end(args);
  efi_console_puts(message);
  if (static_cast<unsigned>(length) >= kMessageSize) {
    efi_console_puts("[Message truncated]\n");
    return -1;
  }
  return length;
}

}  // namespace efi_stub
