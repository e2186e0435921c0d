/*
 * Expands a format piece by piece into one growing UTF-16 buffer. printf_internal walks the
 * format, gives literal runs and line breaks to push_str and each '%' to handle_format_specifier,
 * which parses the specification, fetches its argument and ends in push_str or push_num. The
 * buffer, the read position and the argument list travel in one printf_state, while each piece
 * starts from a cleared conversion_spec. Both pushes reserve their whole field through grow_buf
 * first, so the writes that follow are unchecked. An unknown conversion halts through an
 * assertion, whose message comes back through this formatter.
 */
#include "boot/core/format.h"

#include <stdint.h>

#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/core/util.h"

namespace stub {

namespace {

// The state of one formatting call. Pushes keep n below n_buf, so room for the NUL always remains.
struct printf_state {
  CHAR16 stack_buf[128];
  // NULL until the text outgrows stack_buf.
  CHAR16 *dyn_buf;
  // Points at stack_buf or dyn_buf, so a copied printf_state would still write into the original's
  // buffer.
  CHAR16 *buf;
  // Counted in CHAR16 units, not bytes.
  size_t n_buf;
  size_t n;
  EFI_STATUS status;
  const char *format;
  va_list ap;
};

// The settings of one % specification, or of one literal run (text in str, its length in precision).
struct conversion_spec {
  size_t width;
  size_t precision;  // SIZE_MAX: unset
  bool pad_zero;
  bool align_left;
  bool alternative_form;
  bool long_arg;
  bool longlong_arg;
  bool in_precision;
  const char *str;
  // When set, push_str reads this and ignores str.
  const CHAR16 *wstr;
  bool is_signed;
  bool lowercase;
  uint8_t base;
  // '-', '+' or ' ', or 0 for no sign.
  char sign_char;
};

// Assigned afresh for each piece so that no flag leaks into the next; members not named here start
// as zero, false or NULL.
constexpr conversion_spec kClearSpec = {.width = 0, .precision = SIZE_MAX};

// Widths and precisions must fit an int, as in printf.
constexpr size_t kMaxFieldNumber = 2147483647;

// "%m" texts: success and warnings by status value, errors by the value without the error bit.
constexpr const char *kSuccessTexts[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};

// The position is the error number, so entries cannot be reordered, and 29 and 30 need
// placeholders to keep "End of file" at 31. The assertion below catches a changed count, not a
// changed order.
constexpr const char *kErrorTexts[] = {
    "Error",                // 0
    "Load error",           // 1
    "Invalid parameter",    // 2
    "Unsupported",          // 3
    "Bad buffer size",      // 4
    "Buffer too small",     // 5
    "Not ready",            // 6
    "Device error",         // 7
    "Write protected",      // 8
    "Out of resources",     // 9
    "Volume corrupt",       // 10
    "Volume full",          // 11
    "No media",             // 12
    "Media changed",        // 13
    "Not found",            // 14
    "Access denied",        // 15
    "No response",          // 16
    "No mapping",           // 17
    "Time out",             // 18
    "Not started",          // 19
    "Already started",      // 20
    "Aborted",              // 21
    "ICMP error",           // 22
    "TFTP error",           // 23
    "Protocol error",       // 24
    "Incompatible version", // 25
    "Security violation",   // 26
    "CRC error",            // 27
    "End of media",         // 28
    "Reserved (29)",        // 29
    "Reserved (30)",        // 30
    "End of file",          // 31
    "Invalid language",     // 32
    "Compromised data",     // 33
    "IP address conflict",  // 34
    "HTTP error",           // 35
};
static_assert(elementsof(kErrorTexts) == 36);

// Makes room for more code units plus the NUL. The new buffer is twice what is needed, so a run of
// small pushes does not reallocate each time.
void grow_buf(printf_state *ctx, size_t more) {
  // need leaves out the NUL, hence the strict comparison: with n at 100 in the 128-unit buffer, 27
  // more give 127 and fit, while 28 more give 128 and move the text to 256 units.
  size_t need = more;
  ASSERT(INC_SAFE(&need, ctx->n));
  if (need < ctx->n_buf) return;

  ctx->n_buf = size_multiply(2, need);
  auto *grown = xnew<CHAR16>(ctx->n_buf);
  // Copy before freeing: from the second growth on, buf and dyn_buf are the same allocation.
  memcpy(grown, ctx->buf, ctx->n * sizeof(CHAR16));
  free(ctx->dyn_buf);
  ctx->buf = ctx->dyn_buf = grown;
}

void push_spaces(printf_state *ctx, size_t count) {
  for (size_t i = 0; i < count; i++) ctx->buf[ctx->n++] = u' ';
}

// Copies the precision units of str or wstr, padded with spaces to the width (never with zeros).
void push_str(printf_state *ctx, conversion_spec *sp) {
  // precision is the exact number of units to copy here, not a limit, so callers must have
  // measured the text already.
  ASSERT(sp->str || sp->wstr);
  size_t count = sp->precision;
  size_t pad = sp->width > count ? sp->width - count : 0;
  grow_buf(ctx, max(sp->width, count));

  if (!sp->align_left) push_spaces(ctx, pad);
  // The cast to uint8_t stops bytes from 0x80 up being sign-extended. Each byte becomes one unit;
  // UTF-8 sequences are not decoded.
  for (size_t i = 0; i < count; i++)
    ctx->buf[ctx->n++] = sp->wstr ? sp->wstr[i] : static_cast<uint8_t>(sp->str[i]);
  if (sp->align_left) push_spaces(ctx, pad);
  ASSERT(ctx->n < ctx->n_buf);
}

// Lays out padding, sign, "0x", zeros and digits in that order. With "%#06x" and 42 there are 2
// digits and a prefix of 2, the field is 6, and two zeros fill it: "0x002a". With "%5d" and -42
// the number takes 3 units and two spaces go in front. precision must be set by now, since
// SIZE_MAX would count as a minimum number of digits.
void push_num(printf_state *ctx, conversion_spec *sp, uint64_t value) {
  ASSERT(IN_SET(sp->base, 10, 16));
  const char *digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";

  if (value == 0 && sp->precision == 0) return;

  if (sp->is_signed && static_cast<int64_t>(value) < 0) {
    sp->sign_char = '-';
    value = 0 - value;  // the magnitude, also of INT64_MIN
  }

  // Ample for 64 bits, which need at most 20 decimal digits. They are produced lowest first and
  // read back in reverse.
  char tmp[32];
  size_t n_digits = 0;
  do {
    tmp[n_digits++] = digits[value % sp->base];
    value /= sp->base;
  } while (value != 0);

  size_t prefix = (sp->sign_char ? 1 : 0) + (sp->alternative_form ? 2 : 0);
  size_t number_width = max(n_digits, sp->precision) + prefix;
  size_t field = max(sp->width, number_width);
  grow_buf(ctx, field);

  size_t pad = 0;
  // Zero padding widens the number itself, so the zeros land between the prefix and the digits and
  // no spaces remain.
  if (sp->pad_zero)
    number_width = field;
  else
    pad = field - number_width;

  if (!sp->align_left) push_spaces(ctx, pad);
  if (sp->sign_char) ctx->buf[ctx->n++] = static_cast<uint8_t>(sp->sign_char);
  if (sp->alternative_form) {
    ctx->buf[ctx->n++] = u'0';
    ctx->buf[ctx->n++] = sp->lowercase ? u'x' : u'X';
  }
  for (size_t i = prefix + n_digits; i < number_width; i++) ctx->buf[ctx->n++] = u'0';
  while (n_digits > 0) ctx->buf[ctx->n++] = static_cast<uint8_t>(tmp[--n_digits]);
  if (sp->align_left) push_spaces(ctx, pad);
  ASSERT(ctx->n < ctx->n_buf);
}

// Reads the decimal number that starts at the read position, leaving the position on its last digit.
size_t read_field_number(printf_state *ctx) {
  size_t v = 0;
  for (;;) {
    v = v * 10 + static_cast<size_t>(*ctx->format - '0');
    // Checking after each digit keeps v small enough that the next multiplication cannot wrap.
    if (v > kMaxFieldNumber) assert_not_reached();
    char next = ctx->format[1];
    if (next < '0' || next > '9') return v;
    ctx->format++;
  }
}

// A NULL string prints as "(null)". The precision caps the length, so "%.4s" of "kernel" gives
// "kern", and with a precision the text needs no NUL within that many bytes.
void push_text8(printf_state *ctx, conversion_spec *sp, const char *s) {
  sp->str = s ? s : "(null)";
  sp->precision = strnlen8(sp->str, sp->precision);
  push_str(ctx, sp);
}

// As "%#x" of a 64-bit value: the form of pointers and of statuses without a text.
void push_hex_pointer(printf_state *ctx, conversion_spec *sp, uint64_t value) {
  if (sp->precision == SIZE_MAX) sp->precision = 1;
  sp->base = 16;
  sp->lowercase = true;
  sp->alternative_form = true;
  push_num(ctx, sp, value);
}

// Reads the bytes after a '%' (the read position is on it) up to and including the conversion
// letter, and pushes the conversion.
void handle_format_specifier(printf_state *ctx, conversion_spec *sp) {
  for (;;) {
    char c = *++ctx->format;
    switch (c) {
      case ' ':
      case '+':
        sp->sign_char = c;
        continue;
      case '#':
        sp->alternative_form = true;
        continue;
      case '-':
        sp->align_left = true;
        continue;
      case '0':
        // Only a zero before the width is a flag: in "%010d" the first 0 sets padding and
        // read_field_number consumes the whole 10.
        if (!sp->in_precision) {
          sp->pad_zero = true;
          continue;
        }
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (sp->in_precision)
          sp->precision = read_field_number(ctx);
        else
          sp->width = read_field_number(ctx);
        continue;
      case '*': {
        int v = va_arg(ctx->ap, int);
        if (sp->in_precision) {
          // A negative precision argument is ignored, as in printf.
          if (v >= 0) sp->precision = static_cast<size_t>(v);
        } else {
          if (v < 0) sp->align_left = true;
          // Widened before negation, because -INT_MIN does not fit an int.
          sp->width = v < 0 ? static_cast<size_t>(-static_cast<int64_t>(v)) : static_cast<size_t>(v);
        }
        continue;
      }
      case '.':
        sp->in_precision = true;
        continue;
      case 'h':
        // No effect on fetching: a short argument already arrives promoted to int.
        continue;
      case 'l':
        if (sp->long_arg) {
          sp->long_arg = false;
          sp->longlong_arg = true;
        } else
          sp->long_arg = true;
        continue;
      case 'j':
      case 'z':
      case 't':
        sp->long_arg = false;
        sp->longlong_arg = true;
        continue;
      default:
        break;
    }

    // A conversion letter; every one ends the % sequence.
    bool wide = sp->long_arg || sp->longlong_arg;
    // One digit at least, so 0 prints as "0"; an explicit precision of 0 prints nothing for it.
    if (IN_SET(c, 'd', 'i', 'u', 'x', 'X') && sp->precision == SIZE_MAX) sp->precision = 1;
    switch (c) {
      case 'c': {
        CHAR16 unit = static_cast<CHAR16>(va_arg(ctx->ap, int));
        // Points at a local, which is fine only because push_str copies the unit before this block
        // ends.
        sp->wstr = &unit;
        sp->precision = 1;
        push_str(ctx, sp);
        return;
      }
      case 's':
        if (sp->long_arg) {
          const CHAR16 *w = va_arg(ctx->ap, const CHAR16 *);
          if (!w) return push_text8(ctx, sp, nullptr);
          sp->wstr = w;
          sp->precision = strnlen16(w, sp->precision);
          return push_str(ctx, sp);
        }
        return push_text8(ctx, sp, va_arg(ctx->ap, const char *));
      case '%':
        return push_text8(ctx, sp, "%");
      case 'p': {
        const void *p = va_arg(ctx->ap, const void *);
        if (!p) return push_text8(ctx, sp, nullptr);
        return push_hex_pointer(ctx, sp, reinterpret_cast<uintptr_t>(p));
      }
      case 'm': {
        const char *text = status_text(ctx->status);
        if (text) return push_text8(ctx, sp, text);
        return push_hex_pointer(ctx, sp, ctx->status);
      }
      case 'd':
      case 'i':
        sp->is_signed = true;
        sp->base = 10;
        // An int is sign-extended to 64 bits on the way, so -5 keeps its sign for push_num, which
        // turns it back into '-' and 5.
        return push_num(ctx, sp, wide ? va_arg(ctx->ap, int64_t) : va_arg(ctx->ap, int));
      case 'u':
        sp->base = 10;
        return push_num(ctx, sp, wide ? va_arg(ctx->ap, uint64_t) : va_arg(ctx->ap, unsigned));
      case 'x':
      case 'X':
        sp->base = 16;
        sp->lowercase = c == 'x';
        return push_num(ctx, sp, wide ? va_arg(ctx->ap, uint64_t) : va_arg(ctx->ap, unsigned));
      default:
        // Also reached when the format ends inside a specification, so the caller never steps past
        // the NUL.
        assert_not_reached();
    }
  }
}

}  // namespace

// Small values index the success table directly and errors lose their top bit first: 4 gives
// "Buffer too small", the error bit plus 14 gives "Not found". The EFI_ERROR test keeps an
// unlisted warning such as 9 from borrowing an error's text.
const char *status_text(EFI_STATUS status) {
  if (status < elementsof(kSuccessTexts)) return kSuccessTexts[status];
  if (EFI_ERROR(status) && (status & ~EFI_ERROR_BIT) < elementsof(kErrorTexts))
    return kErrorTexts[status & ~EFI_ERROR_BIT];
  return nullptr;
}

CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list ap, bool allocate) {
  ASSERT(format);

  printf_state ctx;
  ctx.dyn_buf = nullptr;
  ctx.buf = ctx.stack_buf;
  ctx.n_buf = elementsof(ctx.stack_buf);
  ctx.n = 0;
  ctx.status = status;
  ctx.format = format;
  // Works on a copy; the caller still ends its own list.
  va_copy(ctx.ap, ap);

  while (*ctx.format != 0) {
    conversion_spec sp = kClearSpec;
    if (*ctx.format == '\n') {
      // Only line feeds in the format gain a carriage return; those inside "%s" arguments are
      // copied as they are.
      sp.str = "\r\n";
      sp.precision = 2;
      push_str(&ctx, &sp);
      ctx.format++;
    } else if (*ctx.format != '%') {
      const char *run = ctx.format;
      while (*ctx.format != 0 && *ctx.format != '\n' && *ctx.format != '%') ctx.format++;
      sp.str = run;
      sp.precision = static_cast<size_t>(ctx.format - run);
      push_str(&ctx, &sp);
    } else {
      handle_format_specifier(&ctx, &sp);
      // The handler stops on the conversion letter; step past it.
      ctx.format++;
    }
  }
  va_end(ctx.ap);

  // The NUL goes into the unit the pushes kept free: a text of 127 units still fits stack_buf.
  ASSERT(ctx.n < ctx.n_buf);
  ctx.buf[ctx.n] = 0;

  if (!allocate) {
    ST->ConOut->OutputString(ST->ConOut, ctx.buf);
    free(ctx.dyn_buf);
    return nullptr;
  }
  // Ownership passes to the caller, spare capacity included. A text still in stack_buf must be
  // copied out, because that buffer ends with this call.
  if (ctx.dyn_buf) return ctx.dyn_buf;
  auto *text = xnew<CHAR16>(ctx.n + 1);
  memcpy(text, ctx.stack_buf, (ctx.n + 1) * sizeof(CHAR16));
  return text;
}

// The caller releases the result with free.
CHAR16 *xasprintf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *text = printf_internal(EFI_SUCCESS, format, ap, /*allocate=*/true);
  va_end(ap);
  return text;
}

}  // namespace stub
