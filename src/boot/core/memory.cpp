#include "boot/core/memory.h"

#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/util.h"

namespace stub {

// The byte loops serve the calls made before the entry point stores the boot-services pointer. The
// empty asm keeps the compiler from turning them back into calls to memcpy and memset, which in the
// firmware image are these very functions.
void *memcpy(void *dest, const void *src, size_t n) {
  if (!dest || !src || n == 0) return dest;
  if (BS) {
    BS->CopyMem(dest, src, n);
    return dest;
  }
  auto *d = static_cast<uint8_t *>(dest);
  const auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < n; i++) {
    d[i] = s[i];
    __asm__ volatile("" ::: "memory");
  }
  return dest;
}

void *memset(void *dest, int c, size_t n) {
  if (!dest || n == 0) return dest;
  if (BS) {
    BS->SetMem(dest, n, static_cast<uint8_t>(c));
    return dest;
  }
  auto *d = static_cast<uint8_t *>(dest);
  for (size_t i = 0; i < n; i++) {
    d[i] = static_cast<uint8_t>(c);
    __asm__ volatile("" ::: "memory");
  }
  return dest;
}

int memcmp(const void *a, const void *b, size_t n) {
  if (n == 0) return 0;
  if (!a || !b) return CMP(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return CMP(x[i], y[i]);
  return 0;
}

void *memchr(const void *p, int c, size_t n) {
  if (!p) return nullptr;
  const auto *s = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (s[i] == static_cast<uint8_t>(c)) return const_cast<uint8_t *>(s + i);
  return nullptr;
}

size_t size_multiply(size_t n, size_t size) {
  ASSERT(MUL_ASSIGN_SAFE(&size, n));
  return size;
}

void *xmalloc(size_t size) {
  void *p;
  ASSERT(BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS);
  return p;
}

void *xmalloc_multiply(size_t n, size_t size) { return xmalloc(size_multiply(n, size)); }

void free(void *p) {
  if (p) BS->FreePool(p);
}

void string_array_free(CHAR16 **array) {
  if (!array) return;
  for (CHAR16 **s = array; *s; s++) free(*s);
  free(array);
}

}  // namespace stub
