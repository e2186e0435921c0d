// Memory routines and the allocation that cannot fail. The stub has no allocator of its own: its
// working memory is firmware pool memory (EfiLoaderData), released with FreePool.
#pragma once

#include <stddef.h>

#include "efi/efi.h"

namespace stub {

// memcpy and memset go through the firmware's CopyMem and SetMem once the boot-services pointer is
// stored, and through byte loops before that.
void *memcpy(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
// Returns -1, 0 or 1 only. NULL pointers are ordered first; n of 0 compares equal.
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *p, int c, size_t n);

// n x size; an overflowing product halts through an assertion.
[[nodiscard]] size_t size_multiply(size_t n, size_t size);

// Never return NULL: a failed allocation or an overflowing size halts through an assertion.
[[nodiscard]] void *xmalloc(size_t size);
[[nodiscard]] void *xmalloc_multiply(size_t n, size_t size);

template <typename T>
[[nodiscard]] T *xnew(size_t n = 1) {
  return static_cast<T *>(xmalloc_multiply(n, sizeof(T)));
}

// FreePool of p; NULL does nothing.
void free(void *p);

// Frees each element up to the first NULL, then the array; NULL does nothing.
void string_array_free(CHAR16 **array);

// Owns one pool allocation and frees it when it goes out of scope.
template <typename T>
class PoolPtr {
 public:
  PoolPtr() = default;
  explicit PoolPtr(T *p) : p_(p) {}
  ~PoolPtr() { free(p_); }
  PoolPtr(PoolPtr &&o) : p_(o.release()) {}
  PoolPtr &operator=(PoolPtr &&o) {
    reset(o.release());
    return *this;
  }
  PoolPtr(const PoolPtr &) = delete;
  PoolPtr &operator=(const PoolPtr &) = delete;

  T *get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    free(p_);
    p_ = p;
  }

 private:
  T *p_ = nullptr;
};

}  // namespace stub
