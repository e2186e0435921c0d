/* The C library names zstd calls, provided by early-boot/text/string-routines.cpp. zstd reaches them
 * through its zstd_deps.h; the early-boot build puts this directory on the include path in place of
 * a C library. */
#pragma once

#include <stddef.h>

void *memcpy(void *d, const void *s, size_t n);
void *memmove(void *d, const void *s, size_t n);
void *memset(void *d, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
