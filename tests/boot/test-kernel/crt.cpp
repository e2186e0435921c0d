// The memory routines the compiler may call on its own in freestanding code. no_builtin keeps it
// from turning these loops back into calls to themselves.
#include <stddef.h>
#include <stdint.h>

extern "C" {

__attribute__((visibility("hidden"), no_builtin)) void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(c);
  return dst;
}

__attribute__((visibility("hidden"), no_builtin)) void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}

__attribute__((visibility("hidden"), no_builtin)) void *memcpy(void *dst, const void *src, size_t n) {
  return memmove(dst, src, n);
}

__attribute__((visibility("hidden"), no_builtin)) int memcmp(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
}
