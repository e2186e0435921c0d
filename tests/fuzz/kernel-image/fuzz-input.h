// Reading a fuzzer's input as a sequence of fields, and checking what the code made of it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace fuzz_input {

// The next sizeof(T) bytes as a T, zero-filled where the input has run out; data and size move on.
template <typename T>
T take(const uint8_t *&data, size_t &size) {
  T value{};
  const size_t n = size < sizeof(T) ? size : sizeof(T);
  memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// A broken promise of the code under test: stops the run where the fuzzer sees it.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace fuzz_input
