// stub_vsnprintf: the bounded formatter of the whole kernel image. Plain code with no firmware in it,
// built into the early-boot object (its fatal messages) as well as serving the EFI entry stub, and
// usable after the console is gone. Nothing is allocated: the only buffer is the digit buffer on
// the stack.
#include "early-boot/console/formatter.h"

#include <stdint.h>

namespace early {
namespace {

// UTF-16 text may sit at any byte offset (the OptionalData of an EFI_LOAD_OPTION does).
typedef uint16_t __attribute__((may_alias, aligned(1))) unaligned_u16;

constexpr int kNoPrecision = -1;
constexpr int kMaxCount = 0x7FFFFFFF;
constexpr size_t kDigitBufferSize = 22;  // the 22 octal digits of a 64-bit value
constexpr char kDigits[] = "0123456789ABCDEF";
constexpr char kLowerCase = 0x20;        // the bit that turns the table's letters to lower case

enum class length_qualifier { none, half, char_size, longer, long_long };

struct conversion_spec {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  int width = 0;
  int precision = kNoPrecision;
  length_qualifier length = length_qualifier::none;
};

// The va_list inside a struct, so that helpers can take it by reference on every ABI.
struct argument_list {
  va_list ap;
};

// The position counter: every byte counts, a byte is stored only below size.
struct output {
  char *buffer;
  size_t size;
  size_t position;

  void put(char c) {
    if (position < size) buffer[position] = c;
    ++position;
  }
  void repeat(char c, int n) {
    for (; n > 0; --n) put(c);
  }
  // A multi-byte UTF-8 character is stored only when it ends before the buffer's last byte, so the
  // terminator still fits and no character is ever cut; otherwise its first position is cleared.
  void put_sequence(const char *bytes, unsigned n) {
    if (position + n < size) {
      for (unsigned i = 0; i < n; ++i) buffer[position + i] = bytes[i];
    } else if (position < size) {
      buffer[position] = 0;
    }
    position += n;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_high_surrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decimal digits up to 0x7FFFFFFF; a longer run saturates rather than overflowing.
int read_count(const char *&f) {
  int value = 0;
  for (; is_digit(*f); ++f) value = value < 200'000'000 ? value * 10 + (*f - '0') : kMaxCount;
  return value;
}

// Division by 10000 for every g below 1,128,862,040, and by 10 below 10000, as multiplications.
uint32_t div10000(uint32_t g) { return static_cast<uint32_t>((static_cast<uint64_t>(g) * 879609303u) >> 43); }
uint32_t div10(uint32_t x) { return (x * 3277u) >> 15; }

char *put_group(char *p, uint32_t group) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t q = div10(group);
    *--p = static_cast<char>('0' + (group - q * 10));
    group = q;
  }
  return p;
}

// The 20 decimal digits of v from 32-bit multiplications and shifts only: v's four 16-bit pieces are
// regrouped into base-10000 groups through 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296
// and 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656, each carrying into the next.
char *decimal_digits(uint64_t v, char *end) {
  const uint32_t d0 = v & 0xFFFF, d1 = (v >> 16) & 0xFFFF, d2 = (v >> 32) & 0xFFFF, d3 = v >> 48;
  uint32_t g = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
  uint32_t carry = div10000(g);
  char *p = put_group(end, g - carry * 10000);
  g = carry + 6 * d1 + 9496 * d2 + 7671 * d3;
  carry = div10000(g);
  p = put_group(p, g - carry * 10000);
  g = carry + 42 * d2 + 4749 * d3;
  carry = div10000(g);
  p = put_group(p, g - carry * 10000);
  g = carry + 281 * d3;
  carry = div10000(g);
  p = put_group(p, g - carry * 10000);
  p = put_group(p, carry);
  while (p < end && *p == '0') ++p;
  return p;
}

// Digits of v in base 8 or 16, from shifts; the value 0 has none.
char *power_of_two_digits(uint64_t v, unsigned shift, char letter_case, char *end) {
  char *p = end;
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  for (; v != 0; v >>= shift) *--p = static_cast<char>(kDigits[v & mask] | letter_case);
  return p;
}

uint64_t fetch_unsigned(argument_list &args, length_qualifier length) {
  switch (length) {
    case length_qualifier::char_size: return static_cast<uint8_t>(va_arg(args.ap, unsigned int));
    case length_qualifier::half: return static_cast<uint16_t>(va_arg(args.ap, unsigned int));
    case length_qualifier::longer:
    case length_qualifier::long_long: return va_arg(args.ap, unsigned long long);
    case length_qualifier::none: break;
  }
  return va_arg(args.ap, unsigned int);
}

int64_t fetch_signed(argument_list &args, length_qualifier length) {
  switch (length) {
    case length_qualifier::char_size: return static_cast<int8_t>(va_arg(args.ap, int));
    case length_qualifier::half: return static_cast<int16_t>(va_arg(args.ap, int));
    case length_qualifier::longer:
    case length_qualifier::long_long: return va_arg(args.ap, long long);
    case length_qualifier::none: break;
  }
  return va_arg(args.ap, int);
}

void put_number(output &out, const conversion_spec &spec, char conversion, uint64_t magnitude, char sign) {
  char digits[kDigitBufferSize];
  char *const end = digits + kDigitBufferSize;
  const char *first;
  switch (conversion) {
    case 'o': first = power_of_two_digits(magnitude, 3, 0, end); break;
    case 'x':
    case 'p': first = power_of_two_digits(magnitude, 4, kLowerCase, end); break;
    case 'X': first = power_of_two_digits(magnitude, 4, 0, end); break;
    default: first = decimal_digits(magnitude, end); break;
  }
  const int count = static_cast<int>(end - first);

  int precision = spec.precision != kNoPrecision ? spec.precision : conversion == 'p' ? 16 : 1;
  if (precision < count) precision = count;
  int width = spec.width;
  if (sign) --width;
  bool prefix = false;
  if (spec.alt) {
    if (conversion == 'o') {
      if (precision == count) ++precision;  // a leading zero only where the digits lack one
    } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
      prefix = true;
      width -= 2;
    }
  }
  if (spec.zero && !spec.left && spec.precision == kNoPrecision && precision < width) precision = width;

  const int padding = width - precision;
  if (!spec.left) out.repeat(' ', padding);
  if (sign) out.put(sign);
  if (prefix) {
    out.put('0');
    out.put(conversion == 'X' ? 'X' : 'x');
  }
  out.repeat('0', precision - count);
  for (const char *p = first; p < end; ++p) out.put(*p);
  if (spec.left) out.repeat(' ', padding);
}

// One UTF-16 code point as UTF-8 (1 to 4 bytes); returns the byte count.
unsigned encode_utf8(uint32_t cp, char *bytes) {
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
  bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void put_code_point(output &out, uint32_t cp) {
  char bytes[4];
  const unsigned n = encode_utf8(cp, bytes);
  if (n == 1) {
    out.put(bytes[0]);
  } else {
    out.put_sequence(bytes, n);
  }
}

void put_text(output &out, const conversion_spec &spec, const char *text, int length) {
  if (!spec.left) out.repeat(' ', spec.width - length);
  for (int i = 0; i < length; ++i) out.put(text[i]);
  if (spec.left) out.repeat(' ', spec.width - length);
}

// A lone unit of either surrogate half stands for U+FFFD.
constexpr uint32_t kReplacement = 0xFFFD;

void put_utf16(output &out, const conversion_spec &spec, const unaligned_u16 *s) {
  // First the UTF-8 length, stopping before a unit whose bytes would pass the limit. A high
  // surrogate that would end exactly at the limit stops too: whether it pairs would need a look at
  // a unit that may lie beyond the caller's buffer.
  const int limit = spec.precision != kNoPrecision ? spec.precision : kMaxCount;
  int count = 0;
  size_t units = 0;
  while (count < limit && s[units] != 0) {
    const uint16_t c = s[units];
    int n = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    if (n > limit - count) break;
    size_t taken = 1;
    if (is_high_surrogate(c)) {
      if (n == limit - count) break;
      if (is_low_surrogate(s[units + 1])) {
        ++n;
        taken = 2;
      }
    }
    count += n;
    units += taken;
  }

  if (!spec.left) out.repeat(' ', spec.width - count);
  for (size_t i = 0; i < units; ++i) {
    const uint16_t c = s[i];
    if (is_high_surrogate(c) && i + 1 < units && is_low_surrogate(s[i + 1])) {
      put_code_point(out, 0x10000 + ((uint32_t{c} - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
      ++i;
    } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
      put_code_point(out, kReplacement);
    } else {
      put_code_point(out, c);
    }
  }
  if (spec.left) out.repeat(' ', spec.width - count);
}

// Reads the flags, width, precision and qualifier after a '%'; f is left on the conversion
// character.
conversion_spec read_spec(const char *&f, argument_list &args) {
  conversion_spec spec;
  for (;; ++f) {
    if (*f == '-') spec.left = true;
    else if (*f == '+') spec.plus = true;
    else if (*f == ' ') spec.space = true;
    else if (*f == '#') spec.alt = true;
    else if (*f == '0') spec.zero = true;
    else break;
  }
  if (*f == '*') {
    ++f;
    const int width = va_arg(args.ap, int);
    if (width < 0) {
      spec.left = true;
      spec.width = width == INT32_MIN ? kMaxCount : -width;
    } else {
      spec.width = width;
    }
  } else {
    spec.width = read_count(f);
  }
  if (*f == '.') {
    ++f;
    if (*f == '*') {
      ++f;
      const int precision = va_arg(args.ap, int);
      spec.precision = precision < 0 ? kNoPrecision : precision;
    } else {
      spec.precision = read_count(f);
    }
  }
  if (*f == 'h') {
    ++f;
    spec.length = length_qualifier::half;
    if (*f == 'h') {
      ++f;
      spec.length = length_qualifier::char_size;
    }
  } else if (*f == 'l') {
    ++f;
    spec.length = length_qualifier::longer;
    if (*f == 'l') {
      ++f;
      spec.length = length_qualifier::long_long;
    }
  }
  return spec;
}

// Formats one conversion; false for a character that is no conversion, which ends the output.
bool convert(output &out, conversion_spec spec, char conversion, argument_list &args) {
  const bool wide = spec.length == length_qualifier::longer;
  switch (conversion) {
    case 'c':
      if (wide) {
        const uint16_t unit = static_cast<uint16_t>(va_arg(args.ap, int));
        const uint32_t cp = is_high_surrogate(unit) || is_low_surrogate(unit) ? kReplacement : unit;
        char bytes[4];
        const int n = static_cast<int>(encode_utf8(cp, bytes));
        if (!spec.left) out.repeat(' ', spec.width - n);
        put_code_point(out, cp);
        if (spec.left) out.repeat(' ', spec.width - n);
      } else {
        const char c = static_cast<char>(va_arg(args.ap, int));
        put_text(out, spec, &c, 1);
      }
      return true;
    case 's': {
      const void *pointer = va_arg(args.ap, const void *);
      if (!pointer) {
        if (spec.precision == kNoPrecision || spec.precision > 5) put_text(out, spec, "(null)", 6);
        else put_text(out, spec, "", 0);
      } else if (wide) {
        put_utf16(out, spec, static_cast<const unaligned_u16 *>(pointer));
      } else {
        const char *text = static_cast<const char *>(pointer);
        int length = 0;
        while ((spec.precision == kNoPrecision || length < spec.precision) && length < kMaxCount && text[length])
          ++length;
        put_text(out, spec, text, length);
      }
      return true;
    }
    case 'd':
    case 'i': {
      const int64_t value = fetch_signed(args, spec.length);
      char sign = 0;
      if (value < 0) sign = '-';
      else if (spec.plus) sign = '+';
      else if (spec.space) sign = ' ';
      const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      put_number(out, spec, 'd', magnitude, sign);
      return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      put_number(out, spec, conversion, fetch_unsigned(args, spec.length), 0);
      return true;
    case 'p':
      put_number(out, spec, 'p', reinterpret_cast<uintptr_t>(va_arg(args.ap, const void *)), 0);
      return true;
    default:
      return false;
  }
}

}  // namespace

int stub_vsnprintf(char *buffer, size_t size, const char *format, va_list caller_args) {
  argument_list args;
  va_copy(args.ap, caller_args);
  output out{buffer, size, 0};
  for (const char *f = format; *f;) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.put('%');
      ++f;
      continue;
    }
    const conversion_spec spec = read_spec(f, args);
    if (!convert(out, spec, *f, args)) break;
    ++f;
  }
  va_end(args.ap);
  if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
  return static_cast<int>(static_cast<uint32_t>(out.position));
}

int stub_snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int length = stub_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

}  // namespace early
