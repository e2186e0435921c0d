/*
 * Turns a failed zstd result into one of four fixed messages, passes it to the caller's error
 * callback and returns -1.
 */
#include "early-boot/unpack/unpack.h"

namespace early {
namespace {

// zstd's published error codes (zstd_errors.h).
constexpr uint32_t kZstdPrefixUnknown = 10;
constexpr uint32_t kZstdCorruptionDetected = 20;
constexpr uint32_t kZstdChecksumWrong = 22;
constexpr uint32_t kZstdMemoryAllocation = 64;
constexpr uint32_t kZstdDstSizeTooSmall = 70;

}  // namespace

// The caller must already know that code is an error, since a success value would also be reported
// as a failure. Negating the low 32 bits is enough: (size_t)-20 ends in 0xFFFFFFEC, which gives
// 20, the corruption case.
int report_zstd_error(size_t code, decompress_error_fn error) {
  // zstd returns errors as (size_t)-code.
  const uint32_t zstd_error = 0u - static_cast<uint32_t>(code);
  const char *message;
  switch (zstd_error) {
    case kZstdMemoryAllocation:
      message = "ZSTD decompressor ran out of memory";
      break;
    case kZstdPrefixUnknown:
      message = "Input is not in the ZSTD format (wrong magic bytes)";
      break;
    case kZstdCorruptionDetected:
    case kZstdChecksumWrong:
    case kZstdDstSizeTooSmall:
      message = "ZSTD-compressed data is corrupt";
      break;
    default:
      message = "ZSTD-compressed data is probably corrupt";
      break;
  }
  error(message);
  // Reached only when the callback returns, as the EFI stub's does, so the caller still has to act
  // on the failure.
  return -1;
}

}  // namespace early
