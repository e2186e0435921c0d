/*
 * Builds small PE stubs in memory, hands them with payloads to assemble() and reads the headers
 * back from the returned bytes. Expected offsets are literals worked out from the default stub,
 * with section addresses aligned to 0x1000 and file offsets to 0x200. The cases cover ordinary
 * placement, a stub ending in .bss, empty and absent payloads, repeated names, refused names and a
 * symbol table behind the raw data. The last test skips assembly and feeds short byte strings
 * straight to pe_checksum().
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/pe-checksum.h"
#include "test-support.h"

namespace uki_test {
namespace {

// The default stub: headers to 0x400, raw data to 0xE00, sections in memory up to 0x4200.
constexpr uint32_t kStubRawEnd = 0xE00;
// The section end at 0x4200 rounded up to the 0x1000 section alignment, which is also the address
// the first added section gets.
constexpr uint32_t kStubSizeOfImage = 0x5000;
constexpr uint32_t kPayloadCharacteristics = 0x40000040;

// The name holds 8 characters and a terminator, so ".dtbauto" fits and can still be used as a C
// string by SCOPED_TRACE.
struct ExpectedSection {
  const char name[9];
  uint32_t virtual_address, virtual_size, size_of_raw_data, pointer_to_raw_data;
};

TEST(Assemble, AppendsSectionsInOrderAlignedInMemoryAndFile) {
  std::vector<uint8_t> stub = build_stub();
  // The sizes sit around the rounding edges: 5 bytes take one 0x200 file unit, 0x200 fills a unit
  // exactly, 0x201 spills into a second one, and 0x1234 needs 0x1400 in the file and two pages in
  // memory, from 0x8000 to 0xA000.
  std::vector<uki::Payload> payloads = {payload(".osrel", 5), payload(".cmdline", 0x200), payload(".dtbauto", 0x201),
                                        payload(".initrd", 0x1234)};
  auto out = assemble(stub, payloads);
  ASSERT_TRUE(out.ok()) << out.error().message;

  const ExpectedSection expected[] = {
      {".osrel", 0x5000, 5, 0x200, 0xE00},
      {".cmdline", 0x6000, 0x200, 0x200, 0x1000},
      {".dtbauto", 0x7000, 0x201, 0x400, 0x1200},
      {".initrd", 0x8000, 0x1234, 0x1400, 0x1600},
  };
  std::vector<pe::SectionHeader> before = read_sections(stub);
  std::vector<pe::SectionHeader> after = read_sections(*out);
  ASSERT_EQ(after.size(), before.size() + 4);
  // Eight entries of 40 bytes still fit into the 0x400 header area, so no raw data shifts and the
  // old entries must match byte for byte.
  EXPECT_EQ(std::memcmp(after.data(), before.data(), before.size() * sizeof(pe::SectionHeader)), 0);
  for (size_t i = 0; i < 4; i++) {
    const ExpectedSection &e = expected[i];
    const pe::SectionHeader &h = after[before.size() + i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(std::memcmp(h.Name, e.name, 8), 0);  // NUL-padded; ".dtbauto" fills all 8 bytes
    EXPECT_EQ(h.VirtualAddress, e.virtual_address);
    EXPECT_EQ(h.VirtualSize, e.virtual_size);
    EXPECT_EQ(h.SizeOfRawData, e.size_of_raw_data);
    EXPECT_EQ(h.PointerToRawData, e.pointer_to_raw_data);
    EXPECT_EQ(h.Characteristics, kPayloadCharacteristics);
    EXPECT_EQ(h.PointerToRelocations | h.PointerToLinenumbers | h.NumberOfRelocations | h.NumberOfLinenumbers, 0u);
    const std::vector<uint8_t> &data = payloads[i].data;
    // Guards the two reads below, which would run past the buffer if the header named more bytes
    // than the output has.
    ASSERT_LE(h.PointerToRawData + h.SizeOfRawData, out->size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out->begin() + h.PointerToRawData));
    // File padding behind the payload must be zero: 0x1FB bytes for .osrel, none for .cmdline.
    EXPECT_TRUE(all_zero(*out, h.PointerToRawData + h.VirtualSize, h.PointerToRawData + h.SizeOfRawData));
  }
  EXPECT_EQ(out->size(), 0x2A00u);
  // The stub's raw data is untouched and stays where it was.
  EXPECT_TRUE(std::equal(stub.begin() + 0x400, stub.end(), out->begin() + 0x400));

  pe::OptionalHeader64 was = read_optional(stub);
  pe::OptionalHeader64 now = read_optional(*out);
  EXPECT_EQ(read_coff(*out).NumberOfSections, before.size() + 4);
  EXPECT_EQ(now.SizeOfImage, 0xA000u);
  EXPECT_EQ(now.SizeOfHeaders, 0x400u);
  // Counts the padded file sizes, not the payload lengths, so the 5 bytes of .osrel add 0x200.
  EXPECT_EQ(now.SizeOfInitializedData, was.SizeOfInitializedData + 0x200 + 0x200 + 0x400 + 0x1400);
  EXPECT_EQ(now.SizeOfCode, was.SizeOfCode);
  EXPECT_EQ(now.AddressOfEntryPoint, was.AddressOfEntryPoint);
  EXPECT_NE(now.CheckSum, 0u);
  EXPECT_EQ(now.CheckSum, reference_checksum(*out));
}

TEST(Assemble, NewSectionsFollowTheHighestSectionInMemoryAndTheLastRawData) {
  // A trailing .bss takes memory but no file space: memory placement goes past it, file placement not.
  StubShape shape;
  // The .bss starts at 0x5000 and covers 0x3000 bytes, which puts the image end at 0x8000 while
  // the raw data still ends at 0xE00.
  shape.sections.push_back({.name = ".bss", .virtual_size = 0x3000, .characteristics = pe::kScnCntUninitializedData});
  std::vector<uint8_t> stub = build_stub(shape);
  ASSERT_EQ(read_optional(stub).SizeOfImage, 0x8000u);

  auto out = assemble(stub, {payload(".cmdline", 0x10)});
  ASSERT_TRUE(out.ok()) << out.error().message;
  pe::SectionHeader h = read_sections(*out).back();
  EXPECT_EQ(h.VirtualAddress, 0x8000u);
  EXPECT_EQ(h.PointerToRawData, kStubRawEnd);
  EXPECT_EQ(read_optional(*out).SizeOfImage, 0x9000u);
}

TEST(Assemble, EmptyPayloadGivesAnEmptySection) {
  std::vector<uint8_t> stub = build_stub();
  auto out = assemble(stub, {payload(".osrel", 0), payload(".cmdline", 3)});
  ASSERT_TRUE(out.ok()) << out.error().message;
  std::vector<pe::SectionHeader> s = read_sections(*out);
  // With zero length the first new section advances neither position, so both share address 0x5000
  // and file offset 0xE00. The 3 bytes of .cmdline alone cost a page and a 0x200 file unit.
  const pe::SectionHeader &empty = s[s.size() - 2];
  const pe::SectionHeader &next = s.back();
  EXPECT_EQ(empty.VirtualSize, 0u);
  EXPECT_EQ(empty.SizeOfRawData, 0u);
  EXPECT_EQ(empty.VirtualAddress, 0x5000u);
  EXPECT_EQ(empty.PointerToRawData, kStubRawEnd);
  EXPECT_EQ(next.VirtualAddress, 0x5000u);
  EXPECT_EQ(next.PointerToRawData, kStubRawEnd);
  EXPECT_EQ(out->size(), kStubRawEnd + 0x200u);
  EXPECT_EQ(read_optional(*out).SizeOfImage, 0x6000u);
}

TEST(Assemble, WithoutSectionsOnlyTheChecksumChanges) {
  std::vector<uint8_t> stub = build_stub();
  auto out = assemble(stub, {});
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_EQ(out->size(), stub.size());
  // The sum leaves out the checksum field itself, so the value computed over the stub also holds
  // for the output.
  EXPECT_EQ(read_optional(*out).CheckSum, reference_checksum(stub));
  // Clearing the 4 bytes at the field's file offset undoes the one expected change; the comparison
  // relies on the stub carrying a zero CheckSum.
  size_t field = header_offsets(stub).optional + offsetof(pe::OptionalHeader64, CheckSum);
  std::memset(out->data() + field, 0, 4);
  EXPECT_EQ(*out, stub);
  EXPECT_EQ(read_optional(*out).SizeOfImage, kStubSizeOfImage);
}

TEST(Assemble, ProfilesRepeatNamesAcrossGroupsAndKeepTheirOrder) {
  // A .profile opens a new group, so .cmdline may come back after it; .dtbauto may also repeat
  // inside one group.
  const std::vector<std::string> names = {".osrel",   ".cmdline", ".dtbauto", ".dtbauto", ".profile", ".cmdline",
                                          ".dtbauto", ".dtbauto", ".profile", ".cmdline", ".initrd"};
  auto out = assemble(build_stub(), payloads_named(names));
  ASSERT_TRUE(out.ok()) << out.error().message;
  std::vector<pe::SectionHeader> s = read_sections(*out);
  ASSERT_EQ(s.size(), 4 + names.size());
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(name_of(s[4 + i]), names[i]) << i;
  // Index 4 is the first added section, so comparing neighbours starts at 5.
  for (size_t i = 5; i < s.size(); i++) EXPECT_EQ(s[i].VirtualAddress, s[i - 1].VirtualAddress + 0x1000) << i;
}

TEST(Assemble, AddonTakesItsSections) {
  auto out = assemble(build_stub(), payloads_named({".cmdline", ".dtbauto", ".dtbauto", ".ucode"}),
                      uki::ImageKind::kAddon);
  ASSERT_TRUE(out.ok()) << out.error().message;
  // The stub's 4 sections plus the 4 added ones.
  EXPECT_EQ(read_coff(*out).NumberOfSections, 8);
}

TEST(Assemble, RefusesNamesItsRulesForbid) {
  auto out = assemble(build_stub(), payloads_named({".osrel"}), uki::ImageKind::kAddon);
  ASSERT_FALSE(out.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the list of
  // allowed names follows in the message.
  EXPECT_EQ(out.error().message.rfind("section '.osrel' is not allowed in an addon", 0), 0u) << out.error().message;
}

TEST(Assemble, SymbolTableMovesBehindTheNewSections) {
  std::vector<uint8_t> stub = build_stub({.symbol_table = true});
  const std::vector<uint8_t> block(stub.begin() + kStubRawEnd, stub.end());  // with its padding
  ASSERT_EQ(block.size(), 0x200u);
  // With 0 added, the last section is the stub's own and the block stays at 0xE00. With 20, the 24
  // entries of 40 bytes from 0x188 end at 0x548, so the headers grow from 0x400 to 0x600 and the
  // block must follow that shift too.
  for (size_t added : {0, 1, 20}) {  // 20 also grows the headers
    SCOPED_TRACE(added);
    auto out = assemble(stub, payloads_named(std::vector<std::string>(added, ".dtbauto"), 0x300));
    ASSERT_TRUE(out.ok()) << out.error().message;
    pe::SectionHeader last = read_sections(*out).back();
    uint32_t symbols = last.PointerToRawData + last.SizeOfRawData;
    EXPECT_EQ(read_coff(*out).PointerToSymbolTable, symbols);
    EXPECT_EQ(read_coff(*out).NumberOfSymbols, kSymbolCount);
    ASSERT_EQ(out->size(), symbols + block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out->begin() + symbols));
    EXPECT_EQ(read_optional(*out).CheckSum, reference_checksum(*out));
  }
}

// The field member is the byte offset of the 4 checksum bytes to leave out. An offset of 100 lies
// past the sample data, so nothing is skipped there.
struct ChecksumCase {
  const char *what;
  std::vector<uint8_t> bytes;
  size_t field;
  uint32_t expected;
};

TEST(PeChecksum, FoldsCarriesSkipsTheFieldAndAddsTheLength) {
  // Bytes are summed as little-endian 16-bit words. 0xFFFF + 0xFFFF = 0x1FFFE, and folding the
  // carry gives 0xFFFE + 1 = 0xFFFF before the length is added. In the skipped case 0x0010 +
  // 0x0020 = 0x30, yet the added length of 8 still counts the four field bytes.
  const ChecksumCase cases[] = {
      {"plain words", {0x01, 0x02, 0x03, 0x04}, 100, 0x0201 + 0x0403 + 4},
      {"carry folds back", {0xFF, 0xFF, 0xFF, 0xFF}, 100, 0xFFFF + 4},
      {"odd length pads with zero", {0x01, 0x02, 0x03}, 100, 0x0201 + 0x0003 + 3},
      {"field is skipped", {0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x20, 0x00}, 2, 0x30 + 8},
  };
  for (const ChecksumCase &c : cases) EXPECT_EQ(uki::pe_checksum(c.bytes, c.field), c.expected) << c.what;
}

}  // namespace
}  // namespace uki_test
