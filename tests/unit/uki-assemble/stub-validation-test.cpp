/*
 * Checks that uki::parse_stub refuses damaged stubs for the right reason, and that it measures an
 * intact one correctly. Each row of a table pairs a function that damages a freshly built stub
 * with a piece of the expected error message, and one parameterized test runs the rows. The damage
 * is written straight into the image bytes, at offsets found through header_offsets or fixed by
 * the default layout. A change to the default StubShape therefore also changes which numbers are
 * right here.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "test-support.h"

namespace uki_test {
namespace {

using Image = std::vector<uint8_t>;

// The width written is sizeof(T), so callers passing a plain number name the type: an int literal
// would write 4 bytes and spill over a 16-bit field's neighbour. The image does not grow, so the
// field must lie inside it.
template <typename T>
void patch(Image &image, size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof(T));
}

// These helpers read the offsets from the image at the time of the call, so they need headers that
// are still intact enough to be followed.
size_t optional_field(const Image &image, size_t field) { return header_offsets(image).optional + field; }
size_t coff_field(const Image &image, size_t field) { return header_offsets(image).coff + field; }
// In the default stub, index 0 is .text and index 3 is .sbat.
size_t section_field(const Image &image, size_t index, size_t field) {
  return header_offsets(image).section_table + index * sizeof(pe::SectionHeader) + field;
}

struct BrokenStub {
  const char *what;
  std::function<void(Image &)> damage;
  const char *message;  // a part of the refusal
};

// The numbers rest on the default layout: .text at file offset 0x400, .sbat at 0xC00, end of file
// at 0xE00. Cutting at 0xD00 thus splits .sbat. Its raw size 0xFFFFFF00 plus 0xC00 is 0x100000B00,
// which in 32 bits wraps to 0xB00 and would seem to lie inside the file. SizeOfImage 0x4100 covers
// .sbat's VirtualSize, which ends at 0x4031, but not its raw size, which ends at 0x4200. The
// section table spans 0x188 to 0x228, so a SizeOfHeaders of 0x200 cuts it.
const BrokenStub kBrokenStubs[] = {
    {"empty file", [](Image &i) { i.clear(); }, "too short for a DOS header"},
    {"truncated DOS header", [](Image &i) { i.resize(40); }, "too short for a DOS header"},
    {"no MZ", [](Image &i) { i[0] = 'X'; }, "no 'MZ' signature"},
    {"e_lfanew past the end", [](Image &i) { patch<uint32_t>(i, pe::kDosLfanewOffset, 0x100000); },
     "e_lfanew 0x100000 is outside the file"},
    {"e_lfanew at the very end", [](Image &i) { patch<uint32_t>(i, pe::kDosLfanewOffset, uint32_t(i.size() - 8)); },
     "is outside the file"},
    {"e_lfanew inside the DOS header", [](Image &i) { patch<uint32_t>(i, pe::kDosLfanewOffset, 0x20); },
     "e_lfanew 0x20 points into the DOS header"},
    {"e_lfanew unaligned", [](Image &i) { patch<uint32_t>(i, pe::kDosLfanewOffset, 0x84); }, "not 8-byte aligned"},
    {"no PE signature", [](Image &i) { i[0x81] = 'X'; }, "no 'PE\\0\\0' signature"},
    {"i386 machine", [](Image &i) { patch(i, coff_field(i, 0), pe::kMachineI386); }, "machine 0x14c is not x86-64"},
    {"32-bit PE", [](Image &i) { patch(i, optional_field(i, 0), pe::kOptionalMagicPe32); }, "PE32 (32-bit) image"},
    {"unknown optional magic", [](Image &i) { patch<uint16_t>(i, optional_field(i, 0), 0x107); }, "magic 0x107"},
    {"optional header too small",
     [](Image &i) { patch<uint16_t>(i, coff_field(i, offsetof(pe::CoffHeader, SizeOfOptionalHeader)), 100); },
     "optional header of 100 bytes is truncated"},
    {"too many data directories",
     [](Image &i) { patch<uint32_t>(i, optional_field(i, offsetof(pe::OptionalHeader64, NumberOfRvaAndSizes)), 17); },
     "17 data directories"},
    {"odd file alignment",
     [](Image &i) { patch<uint32_t>(i, optional_field(i, offsetof(pe::OptionalHeader64, FileAlignment)), 0x300); },
     "FileAlignment 0x300"},
    {"section alignment below file alignment",
     [](Image &i) { patch<uint32_t>(i, optional_field(i, offsetof(pe::OptionalHeader64, SectionAlignment)), 0x100); },
     "SectionAlignment 0x100"},
    {"no sections", [](Image &i) { patch<uint16_t>(i, coff_field(i, offsetof(pe::CoffHeader, NumberOfSections)), 0); },
     "no sections"},
    {"section table past the end",
     [](Image &i) { patch<uint16_t>(i, coff_field(i, offsetof(pe::CoffHeader, NumberOfSections)), 0xFFFF); },
     "section table is outside the file"},
    {"section table past SizeOfHeaders",
     [](Image &i) { patch<uint32_t>(i, optional_field(i, offsetof(pe::OptionalHeader64, SizeOfHeaders)), 0x200); },
     "SizeOfHeaders 0x200 does not cover the section table"},
    {"truncated in the last section", [](Image &i) { i.resize(0xD00); },
     "section '.sbat' has raw data outside the file"},
    {"raw data size overflows",
     [](Image &i) { patch<uint32_t>(i, section_field(i, 3, offsetof(pe::SectionHeader, SizeOfRawData)), 0xFFFFFF00); },
     "section '.sbat' has raw data outside the file"},
    {"raw data inside the headers",
     [](Image &i) { patch<uint32_t>(i, section_field(i, 0, offsetof(pe::SectionHeader, PointerToRawData)), 0x200); },
     "section '.text' has raw data inside the headers"},
    {"section past SizeOfImage",
     [](Image &i) { patch<uint32_t>(i, optional_field(i, offsetof(pe::OptionalHeader64, SizeOfImage)), 0x4100); },
     "section '.sbat' ends past SizeOfImage"},
    {"headers overlap the first section",
     [](Image &i) { patch<uint32_t>(i, section_field(i, 0, offsetof(pe::SectionHeader, VirtualAddress)), 0x200); },
     "headers overlap the first section"},
    {"debug directory outside every section",
     [](Image &i) { write_directory(i, pe::kDirectoryDebug, {0x9000, sizeof(pe::DebugDirectory)}); },
     "debug directory at RVA 0x9000"},
    {"debug directory of a partial entry", [](Image &i) { write_directory(i, pe::kDirectoryDebug, {0x2000, 20}); },
     "debug directory size 0x14"},
    {"signed",
     [](Image &i) {
       // The security directory holds a file offset, not a memory address. It is written before
       // the file grows, so that the old size is where the appended bytes begin.
       write_directory(i, pe::kDirectorySecurity, {uint32_t(i.size()), 0x100});
       i.resize(i.size() + 0x100, 0x30);
     },
     "stub is signed; assemble before signing"},
    {"symbol table past the end",
     [](Image &i) {
       i = build_stub({.symbol_table = true});
       // At 18 bytes a symbol this is 0x120000000 bytes, more than 32 bits can hold.
       patch<uint32_t>(i, coff_field(i, offsetof(pe::CoffHeader, NumberOfSymbols)), 0x10000000);
     },
     "stub's COFF symbol table at 0xe00 runs past the end of the file"},
    {"string table truncated",
     [](Image &i) {
       i = build_stub({.symbol_table = true});
       // The string table's length field follows the three symbols, at 0xE00 + 54 = 0xE36. The
       // file ends at 0x1000, so a table of 0x1000 bytes cannot fit.
       patch<uint32_t>(i, 0xE00 + kSymbolCount * 18, 0x1000);
     },
     "stub's COFF symbol table at 0xe00 is followed by a truncated string table"},
    {"string table too short for its size",
     [](Image &i) {
       i = build_stub({.symbol_table = true});
       // The length includes its own 4-byte field, so 2 is impossible even though it stays inside
       // the file.
       patch<uint32_t>(i, 0xE00 + kSymbolCount * 18, 2);
     },
     "truncated string table"},
    {"data between the sections and the symbol table",
     [](Image &i) {
       i = build_stub({.symbol_table = true});
       // The symbol table moves up by 4 bytes and its pointer follows. The two leading zeros could
       // pass for padding, so the message names 0xE02, where the first nonzero byte lies.
       i.insert(i.begin() + 0xE00, {0, 0, 7, 0});
       patch<uint32_t>(i, coff_field(i, offsetof(pe::CoffHeader, PointerToSymbolTable)), 0xE04);
     },
     "stub has data at 0xe02 between its last section and its symbol table"},
    {"data after the symbol table",
     [](Image &i) {
       i = build_stub({.symbol_table = true});
       // The tables take 74 bytes from 0xE00 and zeros fill the file up to 0x1000, which leaves
       // 438 bytes. The 3 nonzero bytes added here make 441, so the padding counts once something
       // other than zero follows it.
       i.resize(i.size() + 3, 1);
     },
     "stub has 441 bytes of data after its last section and its symbol table"},
    {"data after the last section", [](Image &i) { i.resize(i.size() + 16, 0xEE); },
     "16 bytes of data after its last section"},
};

class BrokenStubs : public testing::TestWithParam<BrokenStub> {};

// ASSERT_FALSE ends the test if the stub was accepted, so the error is read only when there is
// one.
TEST_P(BrokenStubs, AreRefusedWithTheReason) {
  Image stub = build_stub();
  GetParam().damage(stub);
  uki::Result<uki::StubImage> parsed = uki::parse_stub(stub);
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().message.find(GetParam().message), std::string::npos) << parsed.error().message;
}

// Test names may not contain spaces or punctuation, so only letters and digits of the description
// are kept: "no MZ" becomes "noMZ". Descriptions must still differ after that.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenStubs, testing::ValuesIn(kBrokenStubs),
                         [](const testing::TestParamInfo<BrokenStub> &info) {
                           std::string name;
                           for (const char *c = info.param.what; *c; c++)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(StubImage, FindsTheEndsAndTheDebugDirectory) {
  StubShape shape{.debug_directory = true};
  // Takes memory but no file bytes, which pulls the file end and the memory end apart.
  shape.sections.push_back({.name = ".bss", .virtual_size = 0x1800, .characteristics = pe::kScnCntUninitializedData});
  Image stub = build_stub(shape);
  uki::Result<uki::StubImage> parsed = uki::parse_stub(stub);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->sections.size(), 6u);
  EXPECT_EQ(parsed->raw_end, stub.size());
  // .bss starts at 0x6000 and is 0x1800 long. This is the exact end, not the rounded SizeOfImage
  // of 0x8000.
  EXPECT_EQ(parsed->virtual_end, 0x7800u);
  EXPECT_EQ(parsed->lowest_virtual_address, 0x1000u);
  ASSERT_TRUE(parsed->debug_directory.has_value());
  // .buildid is the second section, right behind the 0x200 bytes of .text at 0x400.
  EXPECT_EQ(parsed->debug_directory->file_offset, 0x600u);
  EXPECT_EQ(parsed->debug_directory->entries, 1u);
}

}  // namespace
}  // namespace uki_test
