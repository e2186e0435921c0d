// SHA-256 against the FIPS 180-4 example messages and messages at the padding boundaries: fed in
// one call, in every two-piece split, in fixed-size chunks, and from addresses that are not word
// aligned, all must give the published digests.
#include "fundamental/sha256.h"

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

struct Vector {
  const char *name;
  std::string message;
  const char *digest;
};

// Bytes that differ from block to block: with them a block hashed twice, skipped or taken from
// the wrong place changes the digest, as it does not for a run of one letter.
std::string varied(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * i + 7 * i + (i >> 8)) & 0xFF);
  return s;
}

// FIPS 180-4 examples, then runs of 'a' around the padding boundaries (55 bytes take one final
// block, 56 to 63 two; 119 and 120 do the same one block further on) and varied bytes over many
// blocks. The digests of those come from an independent implementation.
const std::vector<Vector> &vectors() {
  static const std::vector<Vector> v = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 a", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 a", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"63 a", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 a", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 a", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"119 a", std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {"120 a", std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {"1000 varied", varied(1000), "492211d94b458c7df9260ae6bec6c4f53c634eb3f0cae9daf211fad4ffeb64f2"},
  };
  return v;
}

constexpr const char *kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
constexpr const char *kVaried100003 = "50ea8ad4923a428f7409760090001b327019fb90ffc11c94af496f38d67d7da6";

// The digest of data fed in pieces of the given sizes (the rest in one last piece).
std::string digest_in_pieces(const uint8_t *data, size_t size, const std::vector<size_t> &pieces) {
  stub::sha256_ctx ctx;
  stub::sha256_init_ctx(&ctx);
  size_t at = 0;
  for (size_t piece : pieces) {
    size_t n = std::min(piece, size - at);
    stub::sha256_process_bytes(data + at, n, &ctx);
    at += n;
  }
  stub::sha256_process_bytes(data + at, size - at, &ctx);
  uint8_t out[stub::kSha256DigestSize];
  EXPECT_EQ(stub::sha256_finish_ctx(&ctx, out), out);
  return hex(out, sizeof(out));
}

// The message copied to an address `offset` bytes past a word boundary.
struct Placed {
  std::vector<uint32_t> storage;
  const uint8_t *data;
  Placed(const std::string &message, size_t offset) : storage((message.size() + offset) / 4 + 1) {
    auto *p = reinterpret_cast<uint8_t *>(storage.data()) + offset;
    std::memcpy(p, message.data(), message.size());
    data = p;
  }
};

TEST(Sha256, VectorsInEveryTwoPieceSplitAtEveryAlignment) {
  for (const Vector &v : vectors())
    for (size_t offset = 0; offset < 4; offset++) {
      SCOPED_TRACE(std::string(v.name) + " at offset " + std::to_string(offset));
      Placed placed(v.message, offset);
      EXPECT_EQ(digest_in_pieces(placed.data, v.message.size(), {}), v.digest);
      for (size_t split = 0; split <= v.message.size(); split++)
        EXPECT_EQ(digest_in_pieces(placed.data, v.message.size(), {split}), v.digest) << "split at " << split;
    }
}

TEST(Sha256, VectorsByteByByte) {
  for (const Vector &v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(digest_in_pieces(reinterpret_cast<const uint8_t *>(v.message.data()), v.message.size(),
                               std::vector<size_t>(v.message.size(), 1)),
              v.digest);
  }
}

// Chunk sizes that leave every amount waiting in the buffer, straddle it, fill it exactly and run
// past the 128 bytes it holds. From the unaligned offsets, the chunk sizes whose whole blocks go
// through the buffer one by one (in the middle of a chunk, or the whole message at once).
TEST(Sha256, MillionAInChunksAtEveryAlignment) {
  const std::string message(1000000, 'a');
  const std::vector<size_t> all = {1, 3, 55, 63, 64, 65, 127, 128, 129, 4099, message.size()};
  const std::vector<size_t> unaligned = {64, 4099, message.size()};
  for (size_t offset = 0; offset < 4; offset++) {
    Placed placed(message, offset);
    for (size_t chunk : offset == 0 ? all : unaligned) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", chunks of " + std::to_string(chunk));
      std::vector<size_t> pieces(message.size() / chunk, chunk);
      EXPECT_EQ(digest_in_pieces(placed.data, message.size(), pieces), kMillionA);
    }
  }
}

TEST(Sha256, VariedBytesInChunksAtEveryAlignment) {
  const std::string message = varied(100003);
  for (size_t offset = 0; offset < 4; offset++) {
    Placed placed(message, offset);
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{127},
                         size_t{128}, size_t{129}, size_t{4099}, message.size()}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(digest_in_pieces(placed.data, message.size(), std::vector<size_t>(message.size() / chunk, chunk)),
                kVaried100003);
    }
  }
}

// Chunks that vary in size, so that the bytes waiting in the buffer and the alignment of the rest
// change from one call to the next.
TEST(Sha256, MillionAInVaryingChunks) {
  const std::string message(1000000, 'a');
  std::vector<size_t> pieces;
  for (size_t at = 0, i = 0; at < message.size(); i++) {
    size_t n = 1 + (i * 37) % 200;
    pieces.push_back(n);
    at += n;
  }
  EXPECT_EQ(digest_in_pieces(reinterpret_cast<const uint8_t *>(message.data()), message.size(), pieces), kMillionA);
}

TEST(Sha256, InitStartsAfreshAndEmptyInputChangesNothing) {
  stub::sha256_ctx ctx;
  stub::sha256_init_ctx(&ctx);
  stub::sha256_process_bytes("abcdef", 6, &ctx);
  uint8_t out[stub::kSha256DigestSize];
  stub::sha256_finish_ctx(&ctx, out);

  stub::sha256_init_ctx(&ctx);
  stub::sha256_process_bytes(nullptr, 0, &ctx);
  stub::sha256_process_bytes("abc", 3, &ctx);
  stub::sha256_process_bytes(nullptr, 0, &ctx);
  EXPECT_EQ(hex(stub::sha256_finish_ctx(&ctx, out), sizeof(out)), vectors()[1].digest);
}

// The byte count is kept in two 32-bit halves; the carry must reach the high one.
TEST(Sha256, ByteCountCarriesIntoTheHighHalf) {
  stub::sha256_ctx ctx;
  stub::sha256_init_ctx(&ctx);
  ctx.total[0] = 0xFFFFFFC0;
  alignas(4) const uint8_t block[64] = {};
  stub::sha256_process_block(block, sizeof(block), &ctx);
  EXPECT_EQ(ctx.total[0], 0u);
  EXPECT_EQ(ctx.total[1], 1u);
}

TEST(Sha256, NullContextIsAnAssertion) {
  fake::Firmware fw;
  EXPECT_THROW(stub::sha256_process_bytes("x", 1, nullptr), fake::Halted);
  EXPECT_NE(fw.console_utf8().find("Assertion 'ctx' failed at src/fundamental/sha256.cpp"), std::string::npos)
      << fw.console_utf8();
}

}  // namespace
