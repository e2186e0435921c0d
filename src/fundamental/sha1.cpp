/*
 * Computes a SHA-1 digest over input that arrives in pieces. After sha1_init_ctx,
 * sha1_process_bytes gathers input in the context's buffer and passes full 64-byte blocks to
 * sha1_process_block, which folds them into the five state words. sha1_finish_ctx sends its
 * padding down the same path. The bit counter doubles as the buffer's fill level, so the two must
 * move together.
 */
#include "fundamental/sha1.h"

#include "boot/core/log.h"

namespace stub {

namespace {

// FIPS 180-4 section 5.3.1.
constexpr uint32_t kInitialHash[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

constexpr uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Byte copies free of firmware calls, as in SHA-256: the hash runs the same in every phase.
void copy_bytes(uint8_t *dest, const uint8_t *src, size_t n) {
  for (size_t i = 0; i < n; i++) dest[i] = src[i];
}

// The volatile writes keep the final wipe in sha1_finish_ctx, although nothing there reads the
// context again.
void zero_bytes(void *p, size_t n) {
  auto *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; i++) b[i] = 0;
}

}  // namespace

void sha1_init_ctx(sha1_ctx *ctx) {
  ASSERT(ctx);
  for (int i = 0; i < 5; i++) ctx->state[i] = kInitialHash[i];
  ctx->count[0] = ctx->count[1] = 0;
  zero_bytes(ctx->buffer, sizeof(ctx->buffer));
}

void sha1_process_block(uint32_t state[5], const uint8_t block[kSha1BlockSize]) {
  uint32_t w[80];
  for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 80; t++) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; t++) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void sha1_process_bytes(const void *data, size_t length, sha1_ctx *ctx) {
  ASSERT(ctx);
  const auto *p = static_cast<const uint8_t *>(data);
  // The fill level comes from the bit count before it advances: after 70 bytes, 560 >> 3 = 70 and
  // the mask leaves j = 6.
  size_t j = (ctx->count[0] >> 3) & (kSha1BlockSize - 1);

  // The 64-bit bit count: length x 8 into the low word with its carry, length >> 29 into the high.
  uint32_t low = ctx->count[0] + static_cast<uint32_t>(length << 3);
  if (low < ctx->count[0]) ctx->count[1]++;
  ctx->count[0] = low;
  ctx->count[1] += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

  if (j + length < kSha1BlockSize) {
    copy_bytes(ctx->buffer + j, p, length);
    return;
  }

  // At least one block is complete here. With j = 6 and length = 150, 58 bytes fill the buffer, 64
  // run straight from the input and the last 28 wait.
  size_t i = kSha1BlockSize - j;
  copy_bytes(ctx->buffer + j, p, i);
  sha1_process_block(ctx->state, ctx->buffer);
  for (; i + kSha1BlockSize <= length; i += kSha1BlockSize) sha1_process_block(ctx->state, p + i);
  copy_bytes(ctx->buffer, p + i, length - i);
}

uint8_t *sha1_finish_ctx(sha1_ctx *ctx, uint8_t out[kSha1DigestSize]) {
  ASSERT(ctx);
  ASSERT(out);
  // Saved before padding, because the padding bytes advance ctx->count too.
  uint8_t count[8];
  store_be32(count, ctx->count[1]);
  store_be32(count + 4, ctx->count[0]);

  static constexpr uint8_t kPadStart = 0x80;
  static constexpr uint8_t kZero = 0;
  // Padding ends 56 bytes into a block, leaving 8 for the length: a 3-byte message gets 0x80 and
  // 52 zeros.
  sha1_process_bytes(&kPadStart, 1, ctx);
  while ((ctx->count[0] & 511) != 448) sha1_process_bytes(&kZero, 1, ctx);
  sha1_process_bytes(count, sizeof(count), ctx);

  for (int i = 0; i < 5; i++) store_be32(out + 4 * i, ctx->state[i]);
  zero_bytes(ctx, sizeof(*ctx));
  return out;
}

}  // namespace stub
