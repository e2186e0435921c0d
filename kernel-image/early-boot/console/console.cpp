#include "early-boot/console/console.h"

namespace early {

// Initialised data, so that the words read as 0 before anything has cleared the zero-filled area.
__attribute__((section(".data"))) int serial_port_base = 0;
__attribute__((section(".data"))) int vga_cols = 0;
__attribute__((section(".data"))) int vga_lines = 0;
uint8_t *vga_mem;
uint16_t vga_crtc_port;

void console_write_string(const char *text) {
  if (serial_port_base) {
    for (const char *p = text; *p; ++p) {
      if (*p == '\n') serial_put_char('\r');
      serial_put_char(*p);
    }
  }
  if (vga_lines && vga_cols) vga_write(text);
}

void console_write_number(uint64_t value, unsigned base, unsigned minimum) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr unsigned kMaxDigits = 64;  // a u64 in base 2
  if (base < 2) base = 2;
  if (base > 36) base = 36;
  if (minimum < 1) minimum = 1;
  if (minimum > kMaxDigits) minimum = kMaxDigits;

  char digits[kMaxDigits + 1];
  unsigned pos = kMaxDigits;
  digits[pos] = 0;
  // Every digit of the value, then zeros up to the minimum.
  do {
    digits[--pos] = kDigits[value % base];
    value /= base;
  } while (value != 0 || kMaxDigits - pos < minimum);
  console_write_string(digits + pos);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }
void console_write_dec(uint64_t value) { console_write_number(value, 10, 1); }

}  // namespace early
