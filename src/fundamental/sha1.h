// SHA-1 of FIPS 180-4, for the name-based GUIDs that identify the machine by its SMBIOS texts.
// Nothing secret passes through it. Plain C++ without firmware calls, like SHA-256 beside it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace stub {

inline constexpr size_t kSha1DigestSize = 20;
inline constexpr size_t kSha1BlockSize = 64;

// Owned by the caller, usually on its stack.
struct sha1_ctx {
  uint32_t state[5];
  uint32_t count[2];  // bits processed so far, low word first
  uint8_t buffer[kSha1BlockSize];  // input not yet processed: (count[0] / 8) % 64 bytes
};
static_assert(offsetof(sha1_ctx, count) == 20);
static_assert(offsetof(sha1_ctx, buffer) == 28);
static_assert(sizeof(sha1_ctx) == 92);

// The FIPS 180-4 initial hash value, nothing counted, an empty buffer.
void sha1_init_ctx(sha1_ctx *ctx);

// Feeds length bytes at data, of any length and at any address; data may be NULL when length is 0.
void sha1_process_bytes(const void *data, size_t length, sha1_ctx *ctx);

// The compression function over the one 64-byte block at block (any alignment), added into state.
void sha1_process_block(uint32_t state[5], const uint8_t block[kSha1BlockSize]);

// Pads, processes the last block or blocks and writes the digest (the five state words big-endian)
// to out, which is returned. The context is zeroed afterwards: initialise it again to hash anew.
uint8_t *sha1_finish_ctx(sha1_ctx *ctx, uint8_t out[kSha1DigestSize]);

}  // namespace stub
