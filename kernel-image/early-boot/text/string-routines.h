// The image's own string and memory library, shared by the early-boot environment, the EFI entry
// stub and the zstd decompressor. In the image these carry the C library names with C linkage,
// because the compiler and zstd call them by those names. Host builds (KIMAGE_HOST) keep them as
// ordinary functions of namespace early, so that they are tested without replacing the host's own.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>

#if KIMAGE_HOST
#define EARLY_LIBC_LINKAGE
#else
#define EARLY_LIBC_LINKAGE extern "C"
#endif

namespace early EARLY_HIDDEN {

// 0 when the n bytes are equal, 1 when they differ; no order.
EARLY_LIBC_LINKAGE int memcmp(const void *a, const void *b, size_t n);
// Difference of the first differing bytes as unsigned values (a - b), 0 when equal.
EARLY_LIBC_LINKAGE int strcmp(const char *a, const char *b);
// -1, 0 or 1 by the first differing byte (unsigned) within n bytes.
EARLY_LIBC_LINKAGE int strncmp(const char *a, const char *b, size_t n);
EARLY_LIBC_LINKAGE size_t strnlen(const char *s, size_t n);
EARLY_LIBC_LINKAGE size_t strlen(const char *s);
// An empty needle gives the haystack; NULL when absent.
EARLY_LIBC_LINKAGE char *strstr(const char *haystack, const char *needle);
// The terminator counts when c is 0.
EARLY_LIBC_LINKAGE char *strchr(const char *s, int c);
EARLY_LIBC_LINKAGE void *memset(void *d, int c, size_t n);
// Overlap-safe: backwards when d lies above s within n bytes, else forwards.
EARLY_LIBC_LINKAGE void *memmove(void *d, const void *s, size_t n);
// Forward copy. A copy that would overwrite its own source warns on the console and then copies
// backwards, so the bytes still arrive as memmove would leave them.
EARLY_LIBC_LINKAGE void *memcpy(void *d, const void *s, size_t n);

}  // namespace early
