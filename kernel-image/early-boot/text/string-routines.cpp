#include "early-boot/text/string-routines.h"

#include <stdint.h>

#include "early-boot/console/fatal.h"

namespace early {
namespace {

// Word access at any alignment; the attribute also tells the compiler that these words alias the
// bytes around them.
typedef uint64_t __attribute__((may_alias, aligned(1))) unaligned_u64;

// True when a forward copy from s to d would overwrite source bytes before reading them.
bool overwrites_source(const void *d, const void *s, size_t n) {
  const uintptr_t dst = reinterpret_cast<uintptr_t>(d);
  const uintptr_t src = reinterpret_cast<uintptr_t>(s);
  return dst > src && dst - src < n;
}

// Each word is read before it is stored, so a destination below the source may overlap it.
void copy_forward(uint8_t *d, const uint8_t *s, size_t n) {
#if KIMAGE_HOST
  // Plain loads and stores, which the host's sanitizers see.
  size_t i = 0;
  for (; n - i >= 8; i += 8)
    *reinterpret_cast<unaligned_u64 *>(d + i) = *reinterpret_cast<const unaligned_u64 *>(s + i);
  for (; i < n; ++i) d[i] = s[i];
#elif defined(__x86_64__)
  // The string instructions move a kernel's segments at close to memory speed, without vector
  // registers. The direction flag is clear (System V ABI, and the start-up code clears it).
  size_t words = n / 8, bytes = n % 8;
  __asm__ volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
#else
  // The real-mode setup's build (16-bit code with 32-bit registers): double words, then bytes.
  size_t words = n / 4, bytes = n % 4;
  __asm__ volatile("rep movsl" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(bytes) : : "memory");
#endif
}

// For a destination above the source. Whole words are safe once the two are at least a word apart:
// no store then reaches a source byte that is still to be read.
void copy_backward(uint8_t *d, const uint8_t *s, size_t n) {
  size_t i = n;
  if (static_cast<size_t>(d - s) >= 8) {
    for (; i >= 8; i -= 8)
      *reinterpret_cast<unaligned_u64 *>(d + i - 8) = *reinterpret_cast<const unaligned_u64 *>(s + i - 8);
  }
  for (; i > 0; --i) d[i - 1] = s[i - 1];
}

}  // namespace

int memcmp(const void *a, const void *b, size_t n) {
  // REPE CMPSB with a count of 0 compares nothing and leaves the flags as they were.
  if (n == 0) return 0;
  bool differ;
  __asm__ volatile("repe cmpsb" : "=@ccnz"(differ), "+D"(a), "+S"(b), "+c"(n) : : "memory");
  return differ ? 1 : 0;
}

int strcmp(const char *a, const char *b) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  while (*x && *x == *y) ++x, ++y;
  return static_cast<int>(*x) - static_cast<int>(*y);
}

int strncmp(const char *a, const char *b, size_t n) {
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    if (*x == 0) break;
  }
  return 0;
}

size_t strnlen(const char *s, size_t n) {
  size_t len = 0;
  while (len < n && s[len]) ++len;
  return len;
}

size_t strlen(const char *s) {
  size_t len = 0;
  while (s[len]) ++len;
  return len;
}

char *strstr(const char *haystack, const char *needle) {
  const size_t needle_len = strlen(needle);
  if (needle_len == 0) return const_cast<char *>(haystack);
  for (size_t left = strlen(haystack); left >= needle_len; --left, ++haystack) {
    if (memcmp(haystack, needle, needle_len) == 0) return const_cast<char *>(haystack);
  }
  return nullptr;
}

char *strchr(const char *s, int c) {
  const char wanted = static_cast<char>(c);
  for (;; ++s) {
    if (*s == wanted) return const_cast<char *>(s);
    if (*s == 0) return nullptr;
  }
}

void *memset(void *d, int c, size_t n) {
  auto *p = static_cast<uint8_t *>(d);
  const uint64_t pattern = static_cast<uint8_t>(c) * 0x0101010101010101ull;
  size_t i = 0;
  for (; n - i >= 8; i += 8) *reinterpret_cast<unaligned_u64 *>(p + i) = pattern;
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(c);
  return d;
}

void *memmove(void *d, const void *s, size_t n) {
  if (d == s) return d;
  if (overwrites_source(d, s, n))
    copy_backward(static_cast<uint8_t *>(d), static_cast<const uint8_t *>(s), n);
  else
    copy_forward(static_cast<uint8_t *>(d), static_cast<const uint8_t *>(s), n);
  return d;
}

void *memcpy(void *d, const void *s, size_t n) {
  if (overwrites_source(d, s, n)) {
    print_warning("Avoiding potentially unsafe overlapping memcpy()!");
    copy_backward(static_cast<uint8_t *>(d), static_cast<const uint8_t *>(s), n);
  } else {
    copy_forward(static_cast<uint8_t *>(d), static_cast<const uint8_t *>(s), n);
  }
  return d;
}

}  // namespace early
