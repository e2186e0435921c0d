#include "boot/core/string.h"

#include <stdint.h>

#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/util.h"

namespace stub {

namespace {

template <typename C>
size_t strnlen_of(const C *s, size_t n) {
  if (!s) return 0;
  size_t len = 0;
  while (len < n && s[len] != 0) len++;
  return len;
}

// NULL orders before any string, as the comparisons of both kinds promise.
template <typename C>
bool null_order(const C *a, const C *b, int *ret) {
  if (a && b) return false;
  *ret = CMP(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
  return true;
}

constexpr CHAR16 fold_ascii(CHAR16 c) { return c >= u'A' && c <= u'Z' ? static_cast<CHAR16>(c + (u'a' - u'A')) : c; }

template <typename C>
C *xstrndup_of(const C *s, size_t n) {
  if (!s) return nullptr;
  size_t len = strnlen_of(s, n);
  C *copy = xnew<C>(len + 1);
  memcpy(copy, s, len * sizeof(C));
  copy[len] = 0;
  return copy;
}

// UTF-8 lead bytes of multi-byte sequences: the bits that mark the length, and the sequence length.
struct Utf8Lead {
  uint8_t mask, marker, length;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xE0, 0xC0, 2}, {0xF0, 0xE0, 3}, {0xF8, 0xF0, 4}, {0xFC, 0xF8, 5}, {0xFE, 0xFC, 6},
};

}  // namespace

size_t strlen8(const char *s) { return strnlen_of(s, SIZE_MAX); }
size_t strlen16(const CHAR16 *s) { return strnlen_of(s, SIZE_MAX); }
size_t strnlen8(const char *s, size_t n) { return strnlen_of(s, n); }
size_t strnlen16(const CHAR16 *s, size_t n) { return strnlen_of(s, n); }

int strcmp16(const CHAR16 *a, const CHAR16 *b) {
  int ret;
  if (null_order(a, b, &ret)) return ret;
  while (*a != 0 && *a == *b) a++, b++;
  return CMP(*a, *b);
}

int strncmp8(const char *a, const char *b, size_t n) {
  int ret;
  if (null_order(a, b, &ret)) return ret;
  for (size_t i = 0; i < n; i++) {
    auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return CMP(x, y);
    if (x == 0) break;
  }
  return 0;
}

int strcasecmp16(const CHAR16 *a, const CHAR16 *b) {
  int ret;
  if (null_order(a, b, &ret)) return ret;
  while (*a != 0 && fold_ascii(*a) == fold_ascii(*b)) a++, b++;
  return CMP(fold_ascii(*a), fold_ascii(*b));
}

CHAR16 *endswith_no_case(const CHAR16 *s, const CHAR16 *suffix) {
  ASSERT(s);
  ASSERT(suffix);
  size_t n = strlen16(s), n_suffix = strlen16(suffix);
  if (n_suffix > n) return nullptr;
  const CHAR16 *tail = s + n - n_suffix;
  return strcasecmp16(tail, suffix) == 0 ? const_cast<CHAR16 *>(tail) : nullptr;
}

char *xstrndup8(const char *s, size_t n) { return xstrndup_of(s, n); }
CHAR16 *xstrndup16(const CHAR16 *s, size_t n) { return xstrndup_of(s, n); }

// A byte that cannot start a character is skipped alone; a sequence is consumed to its announced
// length even when a byte inside breaks it, so that the breaking byte goes with it. Only values a
// single UTF-16 unit can carry, and no surrogates, are emitted; over-long forms are let through.
CHAR16 *xstrn8_to_16(const char *s, size_t n) {
  if (!s || n == 0) return nullptr;
  // SIZE_MAX asks for the whole string; bounding it there keeps the walk and the allocation inside.
  if (n == SIZE_MAX) n = strlen8(s);

  CHAR16 *out = xnew<CHAR16>(n + 1);
  const auto *in = reinterpret_cast<const uint8_t *>(s);
  size_t i = 0, j = 0;
  while (i < n && in[i] != 0) {
    uint8_t lead = in[i];
    if (lead < 0x80) {
      out[j++] = lead;
      i++;
      continue;
    }
    size_t length = 0;
    uint32_t value = 0;
    for (const Utf8Lead &l : kUtf8Leads)
      if ((lead & l.mask) == l.marker) {
        length = l.length;
        value = lead & static_cast<uint8_t>(~l.mask);
        break;
      }
    if (length == 0) {
      i++;
      continue;
    }
    if (length > n - i) break;

    bool valid = true;
    for (size_t k = 1; k < length && valid; k++) {
      valid = (in[i + k] & 0xC0) == 0x80;
      value = (value << 6) | (in[i + k] & 0x3F);
    }
    i += length;
    if (valid && (value <= 0xD7FF || (value >= 0xE000 && value <= 0xFFFF))) out[j++] = static_cast<CHAR16>(value);
  }
  out[j] = 0;
  return out;
}

}  // namespace stub
