// The test kernel's report channel: "key=value\n" lines, byte by byte on QEMU's debugcon (port
// 0xE9), and the end of the run through isa-debug-exit (port 0xF4).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace test_kernel {

// QEMU exits with (value << 1) | 1: 0x10 gives 33, the boot tests' only success status.
inline constexpr uint8_t kExitSuccess = 0x10;
inline constexpr uint8_t kExitFailure = 0x11;
[[noreturn]] void exit_qemu(uint8_t value);

// One report line, finished when the object goes away: Line("k").hex(1).str(",").dec(2);
class Line {
 public:
  explicit Line(const char *key);
  // For numbered keys: Line("e820", 3) writes "e820.3=".
  Line(const char *key, uint64_t index);
  ~Line();
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  Line &str(const char *text);
  // At most length bytes, stopping at a NUL; bytes outside printable ASCII appear as \xNN.
  Line &text(const char *text, size_t length);
  Line &dec(uint64_t value);
  Line &hex(uint64_t value);  // 0x-prefixed, lower case
  Line &hex_bytes(const uint8_t *bytes, size_t length);  // two digits per byte, no prefix
};

}  // namespace test_kernel
