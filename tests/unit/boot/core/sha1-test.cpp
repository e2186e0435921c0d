// SHA-1 against the FIPS 180-4 example messages and messages at the padding boundaries, fed in one
// call, in every two-piece split, byte by byte and from an unaligned address.
#include "fundamental/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake/firmware/fake-firmware.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof(two), "%02x", p[i]);
    s += two;
  }
  return s;
}

// The digest of message fed in pieces of the given sizes (the rest in a last piece).
std::string digest_of(const std::string &message, const std::vector<size_t> &pieces = {}) {
  stub::sha1_ctx ctx;
  stub::sha1_init_ctx(&ctx);
  size_t at = 0;
  for (size_t n : pieces) {
    stub::sha1_process_bytes(message.data() + at, n, &ctx);
    at += n;
  }
  stub::sha1_process_bytes(message.data() + at, message.size() - at, &ctx);
  uint8_t out[stub::kSha1DigestSize];
  EXPECT_EQ(stub::sha1_finish_ctx(&ctx, out), out);
  return hex(out, sizeof(out));
}

struct Vector {
  std::string message;
  const char *digest;
};

// From 56 bytes on the padding and length spill into a second block.
const Vector kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
     "tnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259"},
    {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
    {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
    {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
    {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
};

TEST(Sha1, Vectors) {
  fake::Firmware fw;
  for (const Vector &v : kVectors) EXPECT_EQ(digest_of(v.message), v.digest) << v.message.size() << " bytes";
}

TEST(Sha1, EveryTwoPieceSplitAndByteByByte) {
  fake::Firmware fw;
  for (const Vector &v : kVectors) {
    SCOPED_TRACE(v.message.size());
    for (size_t split = 0; split <= v.message.size(); split++) EXPECT_EQ(digest_of(v.message, {split}), v.digest);
    EXPECT_EQ(digest_of(v.message, std::vector<size_t>(v.message.size(), 1)), v.digest);
  }
}

TEST(Sha1, MillionA) {
  fake::Firmware fw;
  // In uneven pieces, so that whole blocks come both from the buffer and straight from the input.
  std::string message(1000000, 'a');
  std::vector<size_t> pieces;
  for (size_t at = 0, n = 1; at + n < message.size(); at += n, n = n * 7 % 1000 + 1) pieces.push_back(n);
  EXPECT_EQ(digest_of(message, pieces), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, UnalignedInputAndSpentContext) {
  fake::Firmware fw;
  std::vector<uint8_t> buffer(1 + 120);
  std::memset(buffer.data() + 1, 'a', 120);
  stub::sha1_ctx ctx;
  stub::sha1_init_ctx(&ctx);
  stub::sha1_process_bytes(buffer.data() + 1, 120, &ctx);
  uint8_t out[stub::kSha1DigestSize];
  stub::sha1_finish_ctx(&ctx, out);
  EXPECT_EQ(hex(out, sizeof(out)), "f34c1488385346a55709ba056ddd08280dd4c6d6");

  // The finished context holds nothing of the input.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&ctx);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof(ctx)), std::vector<uint8_t>(sizeof(ctx), 0));
}

// The 64-bit bit count past 2^32 bits: the low word's carry goes into the high word, which the
// final block carries high word first.
TEST(Sha1, BitCountCarriesIntoTheHighWord) {
  fake::Firmware fw;
  stub::sha1_ctx ctx;
  stub::sha1_init_ctx(&ctx);
  ctx.count[0] = 0xFFFFFFF8;  // as after 2^29 - 1 bytes, one short of a block boundary
  ctx.count[1] = 0;
  const uint8_t byte = 'a';
  stub::sha1_process_bytes(&byte, 1, &ctx);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
  // The one byte waited at buffer position 63 and completed the block.
  stub::sha1_ctx fresh;
  stub::sha1_init_ctx(&fresh);
  EXPECT_NE(std::memcmp(ctx.state, fresh.state, sizeof(ctx.state)), 0);
}

}  // namespace
