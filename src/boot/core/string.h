// The stub's two string kinds: 8-bit strings (ASCII or UTF-8 from sections, SMBIOS and device
// trees) and UTF-16 strings (firmware text, file names, variables). Names carry the kind as the
// suffix 8 or 16. Routines whose names begin with x return pool memory the caller frees.
#pragma once

#include <stddef.h>

#include "efi/efi.h"

namespace stub {

size_t strlen8(const char *s);
size_t strlen16(const CHAR16 *s);
size_t strnlen8(const char *s, size_t n);
size_t strnlen16(const CHAR16 *s, size_t n);

// Comparisons return exactly -1, 0 or 1; NULL orders first and two NULLs are equal.
int strcmp16(const CHAR16 *a, const CHAR16 *b);
int strncmp8(const char *a, const char *b, size_t n);
// Folds A-Z to a-z on both sides, nothing else.
int strcasecmp16(const CHAR16 *a, const CHAR16 *b);

// Address within s where the tail equal to suffix (ignoring ASCII case) starts, or NULL.
CHAR16 *endswith_no_case(const CHAR16 *s, const CHAR16 *suffix);

char *xstrndup8(const char *s, size_t n);
CHAR16 *xstrndup16(const CHAR16 *s, size_t n);
// UTF-8 to UTF-16 over at most n bytes; NULL for a NULL s or n of 0.
CHAR16 *xstrn8_to_16(const char *s, size_t n);

}  // namespace stub
