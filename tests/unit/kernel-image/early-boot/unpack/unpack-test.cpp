// unpack_kernel_image on payloads made from hand-made ELF files: segment placement, the ELF checks,
// the payload's frame and the heap.
#include "early-boot/unpack/unpack.h"

#include <gtest/gtest.h>

#include "early-boot/unpack/early-heap.h"
#include "unpack-fixture.h"

namespace {

using namespace unpack_test;

// Three segments: one moving down over the headers, one moving down onto the first one's source,
// one moving up over itself.
KernelLayout three_segments() {
  KernelLayout layout;
  layout.entry = kLinkBase + 0x123;
  layout.segments = {
      {.offset = 0x1000, .paddr = kLinkBase, .bytes = pattern(0x1800, 1)},
      {.offset = 0x3000, .paddr = kLinkBase + 0x2000, .bytes = pattern(0x800, 2), .align = 0x400000},
      {.offset = 0x4000, .paddr = kLinkBase + 0x4400, .bytes = pattern(0x900, 3), .align = 0},
  };
  return layout;
}

TEST_F(UnpackTest, MovesLoadSegmentsToTheirLinkOffsets) {
  install(build_kernel_file(three_segments()), 0x6000);
  OutputBuffer out(buffer_size);
  EXPECT_EQ(unpack(out), 0x123u);
  EXPECT_EQ(out.slice(0, 0x1800), pattern(0x1800, 1));
  EXPECT_EQ(out.slice(0x2000, 0x800), pattern(0x800, 2));
  EXPECT_EQ(out.slice(0x4400, 0x900), pattern(0x900, 3));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(early::early_heap_count, 0);
}

TEST_F(UnpackTest, OtherProgramHeadersAreSkippedAlignmentAndAll) {
  KernelLayout layout;
  layout.segments = {
      {.type = 4, .offset = 0x7FFFFFFF, .paddr = 3, .align = 3, .filesz = 0x100000},  // PT_NOTE, nonsense
      {.offset = 0x1000, .paddr = kLinkBase, .bytes = pattern(0x100, 4)},
      {.type = 6, .offset = 0, .paddr = 0, .align = 1, .filesz = 0x40},  // PT_PHDR
  };
  install(build_kernel_file(layout));
  OutputBuffer out(buffer_size);
  EXPECT_EQ(unpack(out), 0u);
  EXPECT_EQ(out.slice(0, 0x100), pattern(0x100, 4));
}

TEST_F(UnpackTest, LoadSegmentAlignment) {
  struct Case {
    uint64_t align;
    bool accepted;
  };
  const Case cases[] = {
      {0, true},           {0x200000, true},  {0x400000, true}, {0x200000ull << 20, true},
      {0x1000, false},     {0x200001, false}, {0x300000, false}, {1, false},
  };
  for (const Case &c : cases) {
    KernelLayout layout;
    layout.segments = {{.offset = 0x1000, .paddr = kLinkBase, .bytes = pattern(0x40, 5), .align = c.align}};
    if (c.accepted) {
      install(build_kernel_file(layout));
      OutputBuffer out(buffer_size);
      EXPECT_EQ(unpack(out), 0u) << std::hex << c.align;
    } else {
      EXPECT_EQ(halt_message(build_kernel_file(layout)), "Alignment of LOAD segment isn't multiple of 2MB")
          << std::hex << c.align;
    }
  }
}

TEST_F(UnpackTest, NotAnElfFileHalts) {
  KernelLayout layout = three_segments();
  layout.elf_magic = false;
  EXPECT_EQ(halt_message(build_kernel_file(layout)), "Kernel is not a valid ELF file");
  // Less than a header's worth of data is no ELF file either.
  EXPECT_EQ(halt_message(Bytes{0x7F, 'E', 'L', 'F'}), "Kernel is not a valid ELF file");
}

TEST_F(UnpackTest, AnEntryOutsideTheKernelHalts) {
  // 0xFFFFFF would give the offset 2^64 - 1, which callers take for a failed decompression.
  for (uint64_t entry : {kLinkBase - 1, kLinkBase + 0x6000, uint64_t{0}}) {
    KernelLayout layout = three_segments();
    layout.entry = entry;
    EXPECT_EQ(halt_message(build_kernel_file(layout), kLinkBase, 0x6000), "Kernel is not a valid ELF file") << entry;
  }
}

TEST_F(UnpackTest, ProgramHeadersThatDoNotFitTheHeapHalt) {
  KernelLayout layout = three_segments();
  layout.phnum = 0xFFFF;  // 3.6 MB of headers
  EXPECT_EQ(halt_message(build_kernel_file(layout)), "Failed to allocate space for phdrs");
}

// A decompressed file whose headers point outside it, or whose segments would land outside the
// buffer, is no kernel: the unpacker halts before it reads or writes there.
TEST_F(UnpackTest, HeadersAndSegmentsOutsideTheBufferHalt) {
  struct Case {
    const char *what;
    SegmentLayout segment;
    std::optional<uint64_t> phoff;
  };
  const Case cases[] = {
      {"file bytes beyond the data", {.offset = 0x1000, .paddr = kLinkBase, .filesz = 0x100000}, {}},
      {"file offset wrapping", {.offset = ~0ull - 8, .paddr = kLinkBase, .filesz = 0x10}, {}},
      {"below the link address", {.offset = 0x1000, .paddr = kLinkBase - 0x1000, .bytes = pattern(0x10, 1)}, {}},
      {"beyond the buffer", {.offset = 0x1000, .paddr = kLinkBase + 0x10000, .bytes = pattern(0x10, 1)}, {}},
      {"program headers beyond the data", {.offset = 0x1000, .paddr = kLinkBase, .bytes = pattern(0x10, 1)}, 0x100000},
  };
  for (const Case &c : cases) {
    KernelLayout layout;
    layout.segments = {c.segment};
    layout.phoff = c.phoff;
    EXPECT_EQ(halt_message(build_kernel_file(layout), kLinkBase, 0x8000), "Kernel is not a valid ELF file") << c.what;
  }
}

TEST_F(UnpackTest, OnlyTheFirstFrameIsDecompressed) {
  const Bytes file = build_kernel_file(relocatable_kernel());
  Bytes bytes = early_test::compress_frame(file);
  const Bytes second = early_test::compress_frame(pattern(0x1000, 9));
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01});  // junk, then the trailer
  bytes.resize(bytes.size() + 4);
  put<uint32_t>(bytes, bytes.size() - 4, static_cast<uint32_t>(file.size()));
  payload = std::make_unique<InstalledPayload>(bytes, static_cast<uint32_t>(file.size()), 0);
  OutputBuffer out(file.size() + 0x1000, 0xCC);
  EXPECT_EQ(early::unpack_kernel_image(out.data(), kMoved, record_warning), 0x40u);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(out.u32(file.size()), 0xCCCCCCCCu);  // nothing written past the first frame's data
}

TEST_F(UnpackTest, TheEfiRoadSetsUpTheHeapOnFirstUse) {
  ASSERT_EQ(early::early_heap_start, nullptr);
  install(build_kernel_file(three_segments()), 0x6000);
  OutputBuffer out(buffer_size);
  EXPECT_EQ(unpack(out), 0x123u);
  EXPECT_EQ(early::early_heap_start, early::early_heap);
  EXPECT_EQ(early::early_heap_end, early::early_heap + early::kEarlyHeapSize);
  // A caller's live allocation stays live and in place across the call.
  void *held = early::early_heap_alloc(24);
  const uintptr_t cursor = early::early_heap_cursor;
  EXPECT_EQ(unpack(out), 0x123u);
  EXPECT_EQ(early::early_heap_count, 1);
  EXPECT_GT(early::early_heap_cursor, cursor);  // the heap only rewinds when nothing is live
  early::early_heap_release(held);
  EXPECT_EQ(early::early_heap_cursor, reinterpret_cast<uintptr_t>(early::early_heap));
}

}  // namespace
