// The C runtime names the compiler and the firmware image need: calls the compiler emits for
// structure copies and stack protection, and abort. Firmware builds only; the host build has its
// own C library.
#include "boot/core/log.h"
#include "boot/core/memory.h"

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) { return stub::memcpy(dest, src, n); }
void *memset(void *dest, int c, size_t n) { return stub::memset(dest, c, n); }
int memcmp(const void *a, const void *b, size_t n) { return stub::memcmp(a, b, n); }

// Overlapping copies are rare here; direction is chosen by address.
void *memmove(void *dest, const void *src, size_t n) {
  auto *d = static_cast<unsigned char *>(dest);
  const auto *s = static_cast<const unsigned char *>(src);
  if (d < s)
    for (size_t i = 0; i < n; i++) {
      d[i] = s[i];
      __asm__ volatile("" ::: "memory");
    }
  else
    for (size_t i = n; i > 0; i--) {
      d[i - 1] = s[i - 1];
      __asm__ volatile("" ::: "memory");
    }
  return dest;
}

[[noreturn]] void __stack_chk_fail() { stub::stack_check_failed(); }
[[noreturn]] void __stack_chk_fail_local() { __stack_chk_fail(); }
[[noreturn]] void abort() { stub::abort(); }

}
