// The setup's output (BIOS teletype and the serial line), its small formatter and the keyboard.
#include <stdarg.h>

#include "early-boot/console/console.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

void teletype(char c) {
  bios_regs regs;
  init_regs(regs);
  regs.bx = 0x0007;  // page 0, attribute 7
  regs.ah = 0x0E;
  regs.al = static_cast<uint8_t>(c);
  setup_bios_call(0x10, &regs, nullptr);
}

// Appends to a bounded buffer; what does not fit is counted but dropped.
struct sink {
  char *buffer;
  size_t size;
  size_t length;
  void put(char c) {
    if (length + 1 < size) buffer[length] = c;
    ++length;
  }
};

void put_padded(sink &out, const char *text, size_t length, int width, bool left, char fill) {
  int pad = width > static_cast<int>(length) ? width - static_cast<int>(length) : 0;
  if (!left)
    for (; pad > 0; --pad) out.put(fill);
  for (size_t i = 0; i < length; ++i) out.put(text[i]);
  for (; pad > 0; --pad) out.put(' ');
}

// The forms the setup's messages use: %s %c %d %u %x %X, a width, '0' fill, '-' left adjustment.
size_t format(char *buffer, size_t size, const char *fmt, va_list args) {
  sink out{buffer, size, 0};
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    ++fmt;
    bool left = false;
    char fill = ' ';
    for (;; ++fmt) {
      if (*fmt == '-')
        left = true;
      else if (*fmt == '0')
        fill = '0';
      else
        break;
    }
    int width = 0;
    for (; *fmt >= '0' && *fmt <= '9'; ++fmt) width = width * 10 + (*fmt - '0');
    if (left) fill = ' ';
    char digits[12];
    size_t n = 0;
    switch (*fmt) {
      case 's': {
        const char *s = va_arg(args, const char *);
        if (!s) s = "(null)";
        put_padded(out, s, early::strlen(s), width, left, ' ');
        continue;
      }
      case 'c':
        digits[n++] = static_cast<char>(va_arg(args, int));
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        uint32_t value = va_arg(args, uint32_t);
        bool negative = *fmt == 'd' && static_cast<int32_t>(value) < 0;
        if (negative) value = 0u - value;
        const unsigned base = (*fmt == 'x' || *fmt == 'X') ? 16 : 10;
        const char *alphabet = *fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        char reversed[11];
        size_t r = 0;
        do {
          reversed[r++] = alphabet[value % base];
          value /= base;
        } while (value);
        // A minus sign goes before zero fill, so that "%05d" of -42 reads "-0042".
        if (negative) {
          if (fill == '0') {
            out.put('-');
            if (width > 0) --width;
          } else {
            digits[n++] = '-';
          }
        }
        while (r) digits[n++] = reversed[--r];
        break;
      }
      case '\0':
        --fmt;
        continue;
      default:
        digits[n++] = *fmt;
        break;
    }
    put_padded(out, digits, n, width, left, fill);
  }
  if (size) buffer[out.length < size ? out.length : size - 1] = '\0';
  return out.length;
}

}  // namespace

void setup_putchar(int c) {
  if (c == '\n') setup_putchar('\r');
  teletype(static_cast<char>(c));
  if (early::serial_port_base) early::serial_put_char(static_cast<char>(c));
}

void setup_puts(const char *text) {
  for (; *text; ++text) setup_putchar(*text);
}

int setup_snprintf(char *buffer, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const size_t n = format(buffer, size, fmt, args);
  va_end(args);
  return static_cast<int>(n);
}

int setup_printf(const char *fmt, ...) {
  char buffer[160];
  va_list args;
  va_start(args, fmt);
  const size_t n = format(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  setup_puts(buffer);
  return static_cast<int>(n);
}

void setup_die() { halt_forever(); }

int read_key() {
  bios_regs in, out;
  init_regs(in);  // AH = 00h: wait for a key
  setup_bios_call(0x16, &in, &out);
  return out.al;
}

bool key_waiting() {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x01;  // ZF clear when a key waits
  setup_bios_call(0x16, &in, &out);
  return !(out.eflags & kFlagZero);
}

void flush_keys() {
  while (key_waiting()) read_key();
}

namespace {

// The real-time clock's seconds (BCD, INT 1Ah AH=02h), or 0xFF when the clock does not answer.
uint8_t rtc_seconds() {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x02;
  setup_bios_call(0x1A, &in, &out);
  return carry(out) ? 0xFF : out.dh;
}

}  // namespace

int read_key_timeout() {
  uint8_t last = rtc_seconds();
  for (int changes = 30; changes > 0;) {
    if (key_waiting()) return read_key();
    const uint8_t now = rtc_seconds();
    if (now != last) {
      last = now;
      --changes;
    }
  }
  return 0;
}

}  // namespace early::setup
