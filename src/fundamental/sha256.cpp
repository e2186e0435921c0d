/*
 * Computes a SHA-256 digest over input that arrives in pieces. After sha256_init_ctx,
 * sha256_process_bytes completes what waits in the context's buffer, runs whole blocks and keeps
 * the tail; sha256_process_block does the hashing through compress and advances the byte total.
 * Bytes still in the buffer are thus not yet in the total, and sha256_finish_ctx adds them before
 * it writes the length into the padding. The two-block buffer leaves room for a tail whose padding
 * spills into a second block.
 */
#include "fundamental/sha256.h"

#include "boot/core/log.h"
#include "boot/core/util.h"

namespace stub {

namespace {

// FIPS 180-4 section 4.2.2.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// FIPS 180-4 section 5.3.3.
constexpr uint32_t kInitialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

constexpr uint32_t load_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr void store_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Byte copies within the context: small, and free of firmware calls so that the hash runs the same
// before and after the boot-services pointer is stored. memmove semantics (dest never lies after
// src here, so a forward loop suffices).
void move_bytes(uint8_t *dest, const uint8_t *src, size_t n) {
  for (size_t i = 0; i < n; i++) dest[i] = src[i];
}

bool is_word_aligned(const void *p) { return reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0; }

// Joins the halves so that a carry out of the low word reaches the high one: 0xffffffc0 + 64 gives
// total[0] = 0 and total[1] = 1.
void count_bytes(sha256_ctx *ctx, size_t length) {
  uint64_t total = (uint64_t{ctx->total[1]} << 32) | ctx->total[0];
  total += length;
  ctx->total[0] = static_cast<uint32_t>(total);
  ctx->total[1] = static_cast<uint32_t>(total >> 32);
}

void compress(uint32_t H[8], const uint8_t *block) {
  uint32_t w[64];
  for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 64; t++) {
    uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }

  uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
  for (int t = 0; t < 64; t++) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[t] + w[t];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from h down to a, so each variable takes its neighbour's value from before
    // this round. t1 and t2 are computed first because they need the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  H[0] += a;
  H[1] += b;
  H[2] += c;
  H[3] += d;
  H[4] += e;
  H[5] += f;
  H[6] += g;
  H[7] += h;

  // The message schedule is derived from the input, which may be secret.
  for (uint32_t &x : w) {
    x = 0;
    __asm__ volatile("" ::: "memory");
  }
}

}  // namespace

void sha256_init_ctx(sha256_ctx *ctx) {
  ASSERT(ctx);
  for (int i = 0; i < 8; i++) ctx->H[i] = kInitialHash[i];
  ctx->total[0] = ctx->total[1] = 0;
  ctx->buflen = 0;
}

void sha256_process_block(const void *data, size_t length, sha256_ctx *ctx) {
  ASSERT(ctx);
  const auto *p = static_cast<const uint8_t *>(data);
  // A tail shorter than a block would be counted below but not hashed, hence the rule that length
  // is a multiple of 64.
  for (size_t done = 0; done + kSha256BlockSize <= length; done += kSha256BlockSize) compress(ctx->H, p + done);
  count_bytes(ctx, length);
}

void sha256_process_bytes(const void *data, size_t length, sha256_ctx *ctx) {
  ASSERT(ctx);
  const auto *p = static_cast<const uint8_t *>(data);

  // Complete what waits in the buffer first.
  if (ctx->buflen != 0) {
    size_t left_over = ctx->buflen;
    // Fills up to both blocks of the buffer. With 20 bytes waiting and 150 arriving, add is 108,
    // both blocks run and 42 bytes of input remain.
    size_t add = min(sizeof(ctx->buffer) - left_over, length);
    move_bytes(ctx->buffer + left_over, p, add);
    ctx->buflen += add;
    // Exactly 64 bytes stay waiting, so buflen can be 64 between calls. The next bytes to arrive
    // push them through, or sha256_finish_ctx does.
    if (ctx->buflen > kSha256BlockSize) {
      size_t whole = ctx->buflen & ~(kSha256BlockSize - 1);
      sha256_process_block(ctx->buffer, whole, ctx);
      ctx->buflen &= kSha256BlockSize - 1;
      move_bytes(ctx->buffer, ctx->buffer + whole, ctx->buflen);
    }
    p += add;
    length -= add;
  }

  // Whole blocks straight from the input when it is aligned, else one by one through the buffer.
  if (length >= kSha256BlockSize) {
    size_t whole = length & ~(kSha256BlockSize - 1);
    if (is_word_aligned(p))
      sha256_process_block(p, whole, ctx);
    else
      for (size_t done = 0; done < whole; done += kSha256BlockSize) {
        // The buffer is free for staging: input is left after the step above only if that step
        // filled all 128 bytes, which were then processed, so buflen is 0.
        move_bytes(ctx->buffer, p + done, kSha256BlockSize);
        sha256_process_block(ctx->buffer, kSha256BlockSize, ctx);
      }
    p += whole;
    length &= kSha256BlockSize - 1;
  }

  if (length > 0) {
    size_t left_over = ctx->buflen;
    move_bytes(ctx->buffer + left_over, p, length);
    left_over += length;
    if (left_over >= kSha256BlockSize) {
      sha256_process_block(ctx->buffer, kSha256BlockSize, ctx);
      left_over -= kSha256BlockSize;
      move_bytes(ctx->buffer, ctx->buffer + kSha256BlockSize, left_over);
    }
    ctx->buflen = static_cast<uint32_t>(left_over);
  }
}

uint8_t *sha256_finish_ctx(sha256_ctx *ctx, uint8_t out[kSha256DigestSize]) {
  ASSERT(ctx);
  ASSERT(out);
  size_t bytes = ctx->buflen;
  // Only the tail is added here, before the length is stored. The call to sha256_process_block
  // below counts tail and padding again, but by then the total is no longer used.
  count_bytes(ctx, bytes);
  // Pads to 8 bytes short of a block end. 3 waiting bytes give pad = 53 and one block (3 + 53 + 8
  // = 64); 60 bytes leave no room for the length, so pad = 60 and two blocks run (128).
  size_t pad = bytes < 56 ? 56 - bytes : 120 - bytes;

  ctx->buffer[bytes] = 0x80;
  for (size_t i = 1; i < pad; i++) ctx->buffer[bytes + i] = 0;

  // The length in bits, big-endian, shifted across the two halves.
  store_be32(ctx->buffer + bytes + pad, (ctx->total[1] << 3) | (ctx->total[0] >> 29));
  // The three bits this shift drops are the ones stored in the high word: 0x20000000 bytes give 1
  // there and 0 here.
  store_be32(ctx->buffer + bytes + pad + 4, ctx->total[0] << 3);

  sha256_process_block(ctx->buffer, bytes + pad + 8, ctx);

  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->H[i]);
  return out;
}

}  // namespace stub
