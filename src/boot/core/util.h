// Small helpers every part of the stub uses: byte ranges, overflow-checked arithmetic, scope guards.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stub {

// A byte range in memory: a section, an initrd piece, the joined initrd, the kernel image.
struct iovec {
  void *iov_base;
  size_t iov_len;
};

constexpr bool iovec_is_set(const iovec &v) { return v.iov_base != nullptr && v.iov_len > 0; }
// Empty is valid; a length without an address is not.
constexpr bool iovec_is_valid(const iovec &v) { return v.iov_base != nullptr || v.iov_len == 0; }

// Overflow-checked updates, named as the assertion texts that guard them. Each returns true when
// the result fit and was stored; on overflow *a is left unchanged.
template <typename T>
[[nodiscard]] constexpr bool MUL_ASSIGN_SAFE(T *a, T b) {
  T r;
  if (__builtin_mul_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}

template <typename T>
[[nodiscard]] constexpr bool INC_SAFE(T *a, T b) {
  T r;
  if (__builtin_add_overflow(*a, b, &r)) return false;
  *a = r;
  return true;
}

inline void *PHYSICAL_ADDRESS_TO_POINTER(uint64_t addr) { return reinterpret_cast<void *>(addr); }
inline uint64_t POINTER_TO_PHYSICAL_ADDRESS(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Little-endian fields of images and records that may lie at any alignment.
constexpr uint16_t read_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t read_le32(const uint8_t *p) {
  return read_le16(p) | (static_cast<uint32_t>(read_le16(p + 2)) << 16);
}

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }
constexpr size_t align4(size_t v) { return align_up(v, 4); }

template <typename T>
constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max(T a, T b) { return a > b ? a : b; }

template <typename T, size_t N>
constexpr size_t elementsof(T (&)[N]) { return N; }

// -1, 0 or 1 as a is below, equal to or above b.
template <typename T>
constexpr int CMP(T a, T b) { return (a > b) - (a < b); }

// Whether x equals one of the candidates.
template <typename T, typename... U>
constexpr bool IN_SET(T x, U... candidates) { return ((x == candidates) || ...); }

// Runs a callable when the scope ends unless release() was called, for clean-up that must happen on
// every early return.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(f) {}
  ~ScopeExit() {
    if (armed_) f_();
  }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace stub
