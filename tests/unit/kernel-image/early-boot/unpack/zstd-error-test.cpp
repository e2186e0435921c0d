// Decompression failures: every message, from real corrupted frames where zstd can produce the
// error, and the callbacks that receive them.
#include <gtest/gtest.h>
#include <string.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <string>
#include <vector>

#include "early-boot/unpack/early-heap.h"
#include "early-boot/console/fatal.h"
#include "early-boot/unpack/unpack.h"
#include "early-state.h"
#include "kernel-builder.h"

namespace {

using early_test::Bytes;
using early_test::InstalledPayload;
using early_test::OutputBuffer;

// Feeds unpack_kernel_image damaged, cut or mislabelled payloads and checks what the callback was
// told, so a missing or second message fails a test as surely as a wrong one. A good kernel file
// and its frame are built for each UnpackErrorTest; the tests damage copies of that frame and send
// them through unpack, which installs the payload, runs the unpacker and demands kUnpackFailed.
// The callback only appends to this shared list, so it has to be emptied before each measured
// call.
std::vector<std::string> warnings;
void record_warning(const char *message) { warnings.push_back(message); }

constexpr const char kWrongMagic[] = "Input is not in the ZSTD format (wrong magic bytes)";
constexpr const char kCorrupt[] = "ZSTD-compressed data is corrupt";
constexpr const char kProbablyCorrupt[] = "ZSTD-compressed data is probably corrupt";

TEST(EarlyReportZstdError, MapsPublishedCodesToMessages) {
  struct Case {
    ZSTD_ErrorCode code;
    const char *message;
  };
  const Case cases[] = {
      {ZSTD_error_memory_allocation, "ZSTD decompressor ran out of memory"},
      {ZSTD_error_prefix_unknown, kWrongMagic},
      {ZSTD_error_corruption_detected, kCorrupt},
      {ZSTD_error_checksum_wrong, kCorrupt},
      {ZSTD_error_dstSize_tooSmall, kCorrupt},
      {ZSTD_error_srcSize_wrong, kProbablyCorrupt},
      {ZSTD_error_GENERIC, kProbablyCorrupt},
      {ZSTD_error_frameParameter_windowTooLarge, kProbablyCorrupt},
  };
  for (const Case &c : cases) {
    warnings.clear();
    // zstd returns an error as the negated code in a size_t: code 20 becomes 2^64 - 20. The cast
    // to int comes before the minus, because negating an unsigned 32-bit value and then widening
    // it would give 0xFFFFFFEC, which is no error value.
    EXPECT_EQ(early::report_zstd_error(static_cast<size_t>(-static_cast<int>(c.code)), record_warning), -1);
    EXPECT_EQ(warnings, std::vector<std::string>{c.message}) << c.code;
  }
}

class UnpackErrorTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    warnings.clear();
    early::early_heap_init();
    file = early_test::build_kernel_file({.segments = {{.offset = 0x1000, .bytes = early_test::pattern(0x4000, 7)}}});
    frame = early_test::compress_frame(file, 19);
  }
  // Unpacks a payload of these bytes and the length trailer (or only the bytes: a payload cut short)
  // with the returning callback; returns the messages.
  std::vector<std::string> unpack(Bytes bytes, uint32_t unpacked_size = 0, bool trailer = true) {
    const uint32_t size = unpacked_size ? unpacked_size : static_cast<uint32_t>(file.size());
    if (trailer) {
      bytes.resize(bytes.size() + 4);
      memcpy(bytes.data() + bytes.size() - 4, &size, 4);
    }
    InstalledPayload installed(bytes, size, 0);
    // The buffer has the file's full size whatever length the payload states, so too short a
    // stated length fails on its own account and not for want of room.
    OutputBuffer out(file.size());
    warnings.clear();
    EXPECT_EQ(early::unpack_kernel_image(out.data(), early_test::kLinkBase, record_warning), early::kUnpackFailed);
    return warnings;
  }
  // The frame with one byte changed, chosen where zstd reports exactly the wanted error.
  Bytes corrupted_with(ZSTD_ErrorCode wanted) {
    // Starting at 8 leaves the magic bytes right, and stopping before the last four leaves the
    // stored checksum alone.
    for (size_t pos = 8; pos + 4 < frame.size(); ++pos) {
      Bytes bad = frame;
      bad[pos] ^= 0x5A;
      std::vector<uint8_t> out(file.size());
      const size_t r = ZSTD_decompress(out.data(), out.size(), bad.data(), bad.size());
      if (ZSTD_isError(r) && ZSTD_getErrorCode(r) == wanted) return bad;
    }
    ADD_FAILURE() << "no single-byte change gives zstd error " << wanted;
    return frame;
  }

  Bytes file, frame;
};

TEST_F(UnpackErrorTest, WrongMagic) {
  Bytes bad = frame;
  bad[0] ^= 0xFF;
  EXPECT_EQ(unpack(bad), std::vector<std::string>{kWrongMagic});
  EXPECT_EQ(unpack(early_test::pattern(64, 1)), std::vector<std::string>{kWrongMagic});
}

TEST_F(UnpackErrorTest, FlippedByteInTheCompressedData) {
  EXPECT_EQ(unpack(corrupted_with(ZSTD_error_corruption_detected)), std::vector<std::string>{kCorrupt});
}

TEST_F(UnpackErrorTest, BadChecksum) {
  Bytes bad = frame;
  bad[bad.size() - 1] ^= 0x01;  // the last byte of the frame is its content checksum's
  EXPECT_EQ(unpack(bad), std::vector<std::string>{kCorrupt});
}

TEST_F(UnpackErrorTest, TruncatedPayload) {
  // 0 and 3 bytes are less than the four-byte magic, and size - 1 lacks only the last checksum
  // byte. A trailer would put four bytes after the cut that could pass for frame data.
  for (size_t keep : {size_t{0}, size_t{3}, size_t{10}, frame.size() / 2, frame.size() - 1}) {
    EXPECT_EQ(unpack(Bytes(frame.begin(), frame.begin() + keep), 0, /*trailer=*/false),
              std::vector<std::string>{kProbablyCorrupt})
        << keep;
  }
}

TEST_F(UnpackErrorTest, OutputLargerThanTheGivenLength) {
  EXPECT_EQ(unpack(frame, static_cast<uint32_t>(file.size() - 1)), std::vector<std::string>{kCorrupt});
}

TEST_F(UnpackErrorTest, NoRoomForTheWorkspace) {
  // The block is sized so that at most kZstdWorkspaceSize bytes stay free, and the workspace
  // request has to fail even then.
  void *held = early::early_heap_alloc(static_cast<int>(early::kEarlyHeapSize) - early::kZstdWorkspaceSize);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(unpack(frame), std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
  EXPECT_EQ(early::early_heap_count, 1);
  early::early_heap_release(held);
}

// The EFI road's callback returns: every failure leaves the heap's live count as it was, and the
// heap usable for the next try.
TEST_F(UnpackErrorTest, AReturningCallbackLeavesTheHeapAsItWas) {
  void *held = early::early_heap_alloc(16);
  Bytes checksum = frame;
  checksum.back() ^= 1;
  // The three inputs fail at different depths: data that ends after 20 bytes, a checksum that can
  // only be judged once everything is decoded, and bytes that are no frame at all. With one block
  // held, a leak would show as 2 and a release too many as 0.
  for (const Bytes &bad : {Bytes(frame.begin(), frame.begin() + 20), checksum, early_test::pattern(32, 3)}) {
    EXPECT_EQ(unpack(bad).size(), 1u);
    EXPECT_EQ(early::early_heap_count, 1);
  }
  early::early_heap_release(held);
  EXPECT_EQ(early::early_heap_count, 0);
  EXPECT_EQ(early::early_heap_cursor, reinterpret_cast<uintptr_t>(early::early_heap_start));
}

TEST_F(UnpackErrorTest, FatalErrorAsTheCallbackHalts) {
  Bytes bad = frame;
  bad[0] = 0;
  // Four zero bytes stand where the length trailer goes. The unpack helper cannot be used here,
  // since it expects the call to return.
  bad.resize(bad.size() + 4);
  InstalledPayload installed(bad, static_cast<uint32_t>(file.size()), 0);
  OutputBuffer out(file.size());
  EXPECT_EQ(fatal_message([&] { early::unpack_kernel_image(out.data(), early_test::kLinkBase, early::fatal_error); }),
            kWrongMagic);
}

}  // namespace
