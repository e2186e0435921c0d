// Bounds-checked access to little-endian structures in a byte buffer. Offsets and lengths come from
// the files we read, so every range is checked in 64-bit arithmetic, which cannot overflow for the
// 32-bit quantities a PE file holds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace uki {

// The PE structures are copied as they lie in the file.
static_assert(std::endian::native == std::endian::little);

// Whether [offset, offset + length) lies inside a buffer of size bytes.
constexpr bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// alignment is a power of two; value stays far below 2^63.
constexpr uint64_t align_up(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

constexpr bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

template <typename T>
std::optional<T> load(std::span<const uint8_t> bytes, uint64_t offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!range_fits(offset, sizeof(T), bytes.size())) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// For buffers this tool laid out itself: a range outside them is a bug, not bad input.
template <typename T>
void store(std::span<uint8_t> bytes, uint64_t offset, const T &value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!range_fits(offset, sizeof(T), bytes.size())) std::abort();
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

}  // namespace uki
