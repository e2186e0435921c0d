#include <gtest/gtest.h>

#include <cstring>

#include "test-support.h"

namespace uki_test {
namespace {

std::vector<uki::Payload> many_dtbs(size_t count) {
  return payloads_named(std::vector<std::string>(count, ".dtbauto"), 0x30);
}

struct GrowthCase {
  bool debug_directory;
  size_t added;
  uint32_t growth;
};

// The section table starts at 0x188; headers end at 0x400. The plain stub has 4 sections and a
// .bss, the one with a debug directory one more.
const GrowthCase kGrowthCases[] = {
    {false, 10, 0},    {false, 11, 0x200}, {false, 23, 0x200}, {false, 24, 0x400},
    {true, 9, 0},      {true, 10, 0x200},  {true, 22, 0x200},  {true, 23, 0x400},
};

// The debug directory is found by RVA but its entry holds a file offset, which must move too.
void expect_debug_record_found(const std::vector<uint8_t> &out) {
  pe::SectionHeader build_id = read_sections(out)[1];
  ASSERT_EQ(name_of(build_id), ".buildid");
  pe::DataDirectory dir = read_directory(out, pe::kDirectoryDebug);
  ASSERT_EQ(dir.VirtualAddress, build_id.VirtualAddress);
  pe::DebugDirectory entry;
  std::memcpy(&entry, out.data() + build_id.PointerToRawData, sizeof(entry));
  EXPECT_EQ(entry.AddressOfRawData, build_id.VirtualAddress + kCodeViewOffsetInBuildId);
  ASSERT_EQ(entry.PointerToRawData, build_id.PointerToRawData + kCodeViewOffsetInBuildId);
  EXPECT_EQ(std::memcmp(out.data() + entry.PointerToRawData, "RSDS", 4), 0);
}

class HeaderGrowth : public testing::TestWithParam<GrowthCase> {};

TEST_P(HeaderGrowth, MovesAllRawDataAndItsFileOffsetsByWholeFileAlignmentUnits) {
  const GrowthCase &c = GetParam();
  // A trailing .bss has no raw data: its zero PointerToRawData, like the absent symbol table's, means
  // "none" and must not move.
  StubShape shape{.debug_directory = c.debug_directory};
  shape.sections.push_back({.name = ".bss", .virtual_size = 0x800, .characteristics = pe::kScnCntUninitializedData});
  std::vector<uint8_t> stub = build_stub(shape);
  auto out = assemble(stub, many_dtbs(c.added));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(read_coff(*out).PointerToSymbolTable, 0u);

  pe::OptionalHeader64 was = read_optional(stub);
  pe::OptionalHeader64 now = read_optional(*out);
  EXPECT_EQ(now.SizeOfHeaders, was.SizeOfHeaders + c.growth);
  EXPECT_EQ(now.CheckSum, reference_checksum(*out));

  std::vector<pe::SectionHeader> before = read_sections(stub);
  std::vector<pe::SectionHeader> after = read_sections(*out);
  ASSERT_EQ(after.size(), before.size() + c.added);
  for (size_t i = 0; i < before.size(); i++) {
    SCOPED_TRACE(name_of(before[i]));
    EXPECT_EQ(after[i].PointerToRawData, before[i].PointerToRawData ? before[i].PointerToRawData + c.growth : 0);
    EXPECT_EQ(after[i].VirtualAddress, before[i].VirtualAddress);
    std::vector<uint8_t> moved(stub.begin() + before[i].PointerToRawData,
                               stub.begin() + before[i].PointerToRawData + before[i].SizeOfRawData);
    if (name_of(before[i]) == ".buildid")  // its file offset is checked below
      std::memcpy(moved.data() + offsetof(pe::DebugDirectory, PointerToRawData),
                  out->data() + after[i].PointerToRawData + offsetof(pe::DebugDirectory, PointerToRawData), 4);
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), out->begin() + after[i].PointerToRawData));
  }
  EXPECT_EQ(after[before.size()].PointerToRawData, stub.size() + c.growth);
  EXPECT_EQ(after[before.size()].VirtualAddress, 0x6000u + (c.debug_directory ? 0x1000u : 0u));

  // The headers: unchanged up to the old table's end, then the new entries, then zeros.
  size_t table_end = header_offsets(stub).section_table + after.size() * sizeof(pe::SectionHeader);
  EXPECT_TRUE(all_zero(*out, table_end, now.SizeOfHeaders));
  EXPECT_TRUE(std::equal(stub.begin(), stub.begin() + header_offsets(stub).coff, out->begin()));
  if (c.debug_directory) expect_debug_record_found(*out);
}

INSTANTIATE_TEST_SUITE_P(Counts, HeaderGrowth, testing::ValuesIn(kGrowthCases),
                         [](const testing::TestParamInfo<GrowthCase> &info) {
                           return std::string(info.param.debug_directory ? "Debug" : "Plain") + "Add" +
                                  std::to_string(info.param.added);
                         });

TEST(HeaderGrowthLimit, HeadersMayReachButNotPassTheFirstSection) {
  // 0x188 + 92 * 40 = 0xFE8: the headers grow to exactly 0x1000, where .text starts.
  std::vector<uint8_t> stub = build_stub();
  auto fits = assemble(stub, many_dtbs(88));
  ASSERT_TRUE(fits.ok()) << fits.error().message;
  EXPECT_EQ(read_optional(*fits).SizeOfHeaders, 0x1000u);

  auto too_many = assemble(stub, many_dtbs(89));
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().message.rfind("too many sections", 0), 0u) << too_many.error().message;
}

TEST(HeaderSlack, RefusesToOverwriteStubBytesAfterTheSectionTable) {
  std::vector<uint8_t> stub = build_stub();
  size_t table_end = header_offsets(stub).section_table + 4 * sizeof(pe::SectionHeader);
  stub[table_end + 39] = 0xCC;  // inside the first new entry
  auto out = assemble(stub, many_dtbs(1));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message.find("right after its section table"), std::string::npos) << out.error().message;
}

TEST(HeaderSlack, KeepsStubBytesPastTheNewEntries) {
  std::vector<uint8_t> stub = build_stub();
  stub[0x3F0] = 0xCC;
  auto out = assemble(stub, many_dtbs(2));
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ((*out)[0x3F0], 0xCC);
}

}  // namespace
}  // namespace uki_test
