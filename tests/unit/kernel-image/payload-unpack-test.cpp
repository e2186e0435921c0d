// The payload the image build made from the test kernel, unpacked by the early-boot unpacker on
// the host: once in place and once moved by a virtual delta. Every byte of the placed kernel must
// be equal in both, except the places the relocation table names, which must differ by exactly
// the delta (a u32 place by its low 32 bits). This ties the payload build's format to its reader.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "boot-protocol/kernel-payload.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/unpack/unpack.h"
#include "payload-info.h"

namespace {

std::vector<uint8_t> read_all(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void report_error(const char *message) { ADD_FAILURE() << "unpack error: " << message; }

struct Unpacked {
  std::vector<uint8_t> buffer;
  uint64_t entry;
};

Unpacked unpack(const std::vector<uint8_t> &payload, const payload::PayloadInfo &info, uint64_t virtual_address) {
  early::host::set_kernel_payload({payload.data(), info.payload_size, info.unpacked_size, info.kernel_memory_size});
  Unpacked u{std::vector<uint8_t>(std::max<uint64_t>(info.unpacked_size, info.kernel_memory_size)), 0};
  u.entry = early::unpack_kernel_image(u.buffer.data(), virtual_address, report_error);
  return u;
}

// Kernel offsets of the places in the table at the end of the decompressed data.
void read_table(const std::vector<uint8_t> &data, size_t unpacked_size, std::set<uint64_t> *places32,
                std::set<uint64_t> *places64) {
  size_t at = unpacked_size;
  for (std::set<uint64_t> *run : {places32, places64}) {
    for (;;) {
      ASSERT_GE(at, 4u);
      at -= 4;
      uint32_t entry;
      std::memcpy(&entry, data.data() + at, 4);
      if (entry == 0) break;
      run->insert(boot_protocol::relocation_entry_address(entry) - boot_protocol::kKernelVirtualBase);
    }
  }
}

TEST(TestKernelPayload, UnpackerMovesExactlyTheTablesPlacesByTheDelta) {
  std::vector<uint8_t> payload = read_all(KIMAGE_TEST_PAYLOAD);
  std::vector<uint8_t> info_text = read_all(KIMAGE_TEST_PAYLOAD_INFO);
  ASSERT_FALSE(payload.empty());
  auto info = payload::parse_payload_info(std::string(info_text.begin(), info_text.end()));
  ASSERT_TRUE(info.ok()) << info.error().message;

  constexpr uint64_t kDelta = 0x2400000;  // 36 MiB, 2 MiB-aligned
  Unpacked still = unpack(payload, *info, boot_protocol::kKernelPhysicalBase);
  Unpacked moved = unpack(payload, *info, boot_protocol::kKernelPhysicalBase + kDelta);
  ASSERT_EQ(still.entry, moved.entry);
  EXPECT_LT(still.entry, info->kernel_text_bytes);

  std::set<uint64_t> places32, places64;
  read_table(still.buffer, info->unpacked_size, &places32, &places64);
  EXPECT_FALSE(places32.empty());
  EXPECT_FALSE(places64.empty());

  size_t differing = 0;
  for (uint64_t offset = 0; offset < info->kernel_memory_size;) {
    if (places64.count(offset) || places32.count(offset)) {
      size_t width = places64.count(offset) ? 8 : 4;
      uint64_t a = 0, b = 0;
      std::memcpy(&a, still.buffer.data() + offset, width);
      std::memcpy(&b, moved.buffer.data() + offset, width);
      uint64_t mask = width == 8 ? ~uint64_t{0} : 0xFFFFFFFF;
      EXPECT_EQ((b - a) & mask, kDelta & mask) << "at kernel offset " << std::hex << offset;
      offset += width;
      continue;
    }
    if (still.buffer[offset] != moved.buffer[offset]) ++differing;
    ++offset;
  }
  EXPECT_EQ(differing, 0u) << "bytes outside the table's places changed with the delta";
}

}  // namespace
