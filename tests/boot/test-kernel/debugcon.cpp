/*
 * Formats report values straight onto the debug port, unbuffered, so chained calls appear in the
 * order they run. A Line writes its key when built and its newline when destroyed; one must
 * therefore end before the next begins, or their text mixes.
 */
#include "debugcon.h"

#include "cpu.h"

namespace test_kernel {
namespace {

constexpr uint16_t kDebugconPort = 0xE9;
constexpr uint16_t kDebugExitPort = 0xF4;

void put(char c) { outb(kDebugconPort, static_cast<uint8_t>(c)); }

void put_hex_digit(unsigned digit) { put(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10)); }

}  // namespace

void exit_qemu(uint8_t value) {
  outb(kDebugExitPort, value);
  // A non-maskable interrupt can end hlt even after cli, so the loop halts again and the function
  // never returns.
  for (;;) __asm__ volatile("cli; hlt");
}

Line::Line(const char *key) {
  str(key);
  put('=');
}

Line::Line(const char *key, uint64_t index) {
  str(key);
  put('.');
  dec(index);
  put('=');
}

Line::~Line() { put('\n'); }

Line &Line::str(const char *text) {
  while (*text) put(*text++);
  return *this;
}

Line &Line::text(const char *text, size_t length) {
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    // The backslash is escaped as well, so \x in the output can only start an escape.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      put(static_cast<char>(c));
    } else {
      put('\\');
      put('x');
      put_hex_digit(c >> 4);
      put_hex_digit(c & 0xF);
    }
  }
  return *this;
}

Line &Line::dec(uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put(digits[--n]);
  return *this;
}

Line &Line::hex(uint64_t value) {
  put('0');
  put('x');
  // The skip stops at shift 0, so 0 still prints as 0x0; 0x1f starts at shift 4.
  int shift = 60;
  while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) put_hex_digit((value >> shift) & 0xF);
  return *this;
}

Line &Line::hex_bytes(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    put_hex_digit(bytes[i] >> 4);
    put_hex_digit(bytes[i] & 0xF);
  }
  return *this;
}

}  // namespace test_kernel
