// SHA-256 of FIPS 180-4 with an incremental interface: the random-seed derivation feeds it a label,
// inputs of any length and alignment, and one-byte suffixes. Plain C++ without firmware calls, so
// that the firmware image and the host tests run the same code.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stub {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256BlockSize = 64;

// Owned by the caller, usually on its stack. Callers that hash secrets overwrite it with zeros when
// done: it holds the tail of the input and the state derived from all of it.
struct sha256_ctx {
  uint32_t H[8];
  uint32_t total[2];  // bytes processed so far, low half first
  uint32_t buflen;    // bytes waiting in buffer
  // Input not yet processed, and at the end the padding: up to two blocks.
  alignas(uint32_t) uint8_t buffer[2 * kSha256BlockSize];
};
static_assert(offsetof(sha256_ctx, total) == 32);
static_assert(offsetof(sha256_ctx, buflen) == 40);
static_assert(offsetof(sha256_ctx, buffer) == 44);
static_assert(sizeof(sha256_ctx) == 172);

// The FIPS 180-4 initial hash value, nothing counted, nothing waiting.
void sha256_init_ctx(sha256_ctx *ctx);

// Feeds length bytes at data, of any length and at any address; data may be NULL when length is 0.
void sha256_process_bytes(const void *data, size_t length, sha256_ctx *ctx);

// Runs the compression function over each 64-byte block of data and counts length. length must be
// a multiple of 64 and data 32-bit aligned.
void sha256_process_block(const void *data, size_t length, sha256_ctx *ctx);

// Pads, processes the last block or blocks and writes the digest (H0 to H7 big-endian) to out, which
// is returned. The context is spent afterwards: initialise it again to hash anew.
uint8_t *sha256_finish_ctx(sha256_ctx *ctx, uint8_t out[kSha256DigestSize]);

}  // namespace stub
