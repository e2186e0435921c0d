// unpack_kernel_image applying the relocation table: the fix-ups, the bounds of their locations,
// and when the table is not read at all.
#include <gtest/gtest.h>

#include "boot-protocol/kernel-payload.h"
#include "early-boot/unpack/unpack.h"
#include "unpack-fixture.h"

namespace {

using namespace unpack_test;

TEST_F(UnpackTest, RelocatesForTheVirtualAddress) {
  for (uint64_t virtual_address : {kMoved, kLinkBase + 0x3FE00000, uint64_t{0}}) {
    install(build_kernel_file(relocatable_kernel()));
    OutputBuffer out(buffer_size);
    const uint64_t delta = virtual_address - kLinkBase;
    EXPECT_EQ(unpack(out, virtual_address), 0x40u);
    // 32-bit fix-ups wrap within their word: no carry reaches the neighbour.
    EXPECT_EQ(out.u32(0x10), static_cast<uint32_t>(0xFFFFFFF0 + delta)) << std::hex << delta;
    EXPECT_EQ(out.u32(0x14), 0x11111111u);
    EXPECT_EQ(out.u32(0x30), static_cast<uint32_t>(0x01000040 + delta));
    EXPECT_EQ(out.u64(0x20), 0xFFFFFFFF81000500 + delta);
  }
}

TEST_F(UnpackTest, TheLinkAddressReadsNoRelocationEntry) {
  Bytes file = build_kernel_file(relocatable_kernel());
  put<uint32_t>(file, file.size() - 4, 0x7FFFFFFF);  // garbage that halts whenever it is read
  install(file);
  OutputBuffer out(buffer_size);
  EXPECT_EQ(unpack(out, kLinkBase), 0x40u);
  EXPECT_EQ(out.u32(0x10), 0xFFFFFFF0u);
  EXPECT_EQ(halt_message(file, kMoved), "32-bit relocation outside of kernel!\n");
}

// Locations at output + reloc_limit are fixed up; one at output - 1 halts with its run's message.
// The buffer spans the whole relocation range (mapped lazily).
TEST_F(UnpackTest, RelocationBounds) {
  const uint64_t limit = boot_protocol::kRelocLimit;
  struct Case {
    bool run64;
    int64_t offset;
    uint64_t memory_size;
    const char *halt;  // nullptr: applied
  };
  const Case cases[] = {
      {false, static_cast<int64_t>(limit), limit + 8, nullptr},
      {true, static_cast<int64_t>(limit), limit + 8, nullptr},
      {false, -1, limit + 8, "32-bit relocation outside of kernel!\n"},
      {true, -1, limit + 8, "64-bit relocation outside of kernel!\n"},
      {false, static_cast<int64_t>(limit) + 1, limit + 8, "32-bit relocation outside of kernel!\n"},
      {true, static_cast<int64_t>(limit) + 4, limit + 16, "64-bit relocation outside of kernel!\n"},
      // Inside the range but past the end of the buffer the caller gave.
      {false, 0x10000 - 3, 0x10000, "32-bit relocation outside of kernel!\n"},
      {true, 0x10000 - 8, 0x10000, nullptr},
      {true, 0x10000 - 7, 0x10000, "64-bit relocation outside of kernel!\n"},
  };
  for (const Case &c : cases) {
    KernelLayout layout = relocatable_kernel();
    layout.relocs32.clear();
    layout.relocs64.clear();
    (c.run64 ? layout.relocs64 : layout.relocs32).push_back(entry_for_offset(c.offset));
    const Bytes file = build_kernel_file(layout);
    if (c.halt) {
      EXPECT_EQ(halt_message(file, kMoved, c.memory_size), c.halt) << c.offset;
      continue;
    }
    install(file, c.memory_size);
    OutputBuffer out(buffer_size);
    EXPECT_EQ(unpack(out, kMoved), 0x40u);
    if (c.run64)
      EXPECT_EQ(out.u64(c.offset), 0x2200000u);
    else
      EXPECT_EQ(out.u32(c.offset), 0x2200000u);
  }
}

TEST_F(UnpackTest, WithoutAGivenLengthTheFrameDecidesTheData) {
  // zstd may then copy up to 32 bytes past the data's end: the kernel's memory size covers them.
  const Bytes file = build_kernel_file(relocatable_kernel());
  install(file, file.size() + 32, /*give_length=*/false);
  OutputBuffer out(buffer_size);
  EXPECT_EQ(unpack(out, kMoved), 0x40u);
  EXPECT_EQ(out.u64(0x20), 0xFFFFFFFF81000500 + 0x2200000);
}

}  // namespace
