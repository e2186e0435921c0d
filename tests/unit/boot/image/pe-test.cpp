// Section lookup and profile groups over synthetic section tables, and the PE header checks over
// synthetic images.
#include "boot/image/pe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake/firmware/fake-firmware.h"

namespace {

using stub::section_vector;

// Only the name, address and size vary between tests; table_of derives the file-side fields from
// these two numbers, so no row spells them out.
struct Section {
  const char *name;  // up to 8 bytes; exactly 8 leaves no NUL in the header
  uint32_t va, vs;
};

// Builds headers in the order given, since order decides which duplicate wins and which profile a
// section belongs to. Fields not set here stay zero. A row {".osrel", 0x5000, 0x300} becomes raw
// size 0x400 at file offset 0x2800.
std::vector<pe::SectionHeader> table_of(std::initializer_list<Section> sections) {
  std::vector<pe::SectionHeader> table;
  for (const Section &s : sections) {
    pe::SectionHeader h = {};
    // The zeroed header supplies the padding: ".dtb" is followed by four NULs, while ".cmdline"
    // fills all eight bytes and has no terminator. A longer name would be cut to eight bytes.
    std::memcpy(h.Name, s.name, std::min<size_t>(std::strlen(s.name), 8));
    h.VirtualAddress = s.va;
    h.VirtualSize = s.vs;
    // Raw size differs from virtual size so that a lookup taking the wrong one is noticed. The sum
    // is 32 bits wide, so a virtual size of 0xFFFFFFFF wraps to a raw size of 0xFF.
    h.SizeOfRawData = s.vs + 0x100;
    h.PointerToRawData = s.va / 2;
    table.push_back(h);
  }
  return table;
}

// Image base handed to the lookups. The tests map nothing there, and expected offsets are the
// plain VirtualAddress values, without this base added.
constexpr uint64_t kBase = 0x10000000;
// SizeOfImage of the synthetic tables: every section they place lies inside it.
constexpr uint64_t kImageSize = 0x100000;

// An expected entry: index selects both the slot in the sections array and its known name, va is
// compared with memory_offset and vs with memory_size.
struct Found {
  size_t index;
  uint32_t va, vs;
};

// Checks the whole array, not just the listed entries: whatever is not in found must read as
// absent, so an empty list asserts that nothing was located. The array must have _SECTION_MAX
// elements.
void expect_sections(const section_vector *sections, std::initializer_list<Found> found) {
  std::vector<bool> seen(stub::_SECTION_MAX);
  for (const Found &f : found) {
    SCOPED_TRACE(stub::known_section_names[f.index]);
    EXPECT_EQ(sections[f.index].memory_offset, f.va);
    EXPECT_EQ(sections[f.index].memory_size, f.vs);
    seen[f.index] = true;
  }
  // This second pass catches entries filled by mistake. Presence is what counts here: an entry
  // with an offset but size 0 still passes as absent.
  for (size_t i = 0; i < stub::_SECTION_MAX; i++)
    if (!seen[i]) EXPECT_FALSE(stub::section_present(sections[i])) << stub::known_section_names[i];
}

// The .dtb and .dtbauto rows try a prefix in both directions, so a comparison that stops at the
// shorter of the two names would fail.
TEST(PeSectionName, ComparesAtMostEightBytes) {
  struct Case {
    // Spelled out byte by byte because C++ does not let an eight-character string literal, nine
    // bytes with its NUL, initialise an array of eight.
    const char field[8];
    const char *wanted;
    bool equal;
  } cases[] = {
      {{'.', 'c', 'm', 'd', 'l', 'i', 'n', 'e'}, ".cmdline", true},
      {{'.', 'd', 't', 'b', 'a', 'u', 't', 'o'}, ".dtbauto", true},
      {{'.', 'd', 't', 'b', 0}, ".dtb", true},
      {{'.', 'd', 't', 'b', 0}, ".dtbauto", false},
      {{'.', 'd', 't', 'b', 'a', 'u', 't', 'o'}, ".dtb", false},
      {{'.', 't', 'a', 'v', 'i', 'k', 0}, ".tavik", true},
      {{'.', 't', 'a', 'v', 'i', 'x', 0}, ".tavik", false},
      // A wanted name longer than the field matches on its first eight bytes.
      {{'.', 'c', 'm', 'd', 'l', 'i', 'n', 'e'}, ".cmdlinex", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(stub::pe_section_name_equal(reinterpret_cast<const uint8_t *>(c.field), c.wanted), c.equal)
        << c.wanted;
}

TEST(PeLocateSections, FirstMatchWinsEvenWhenEmpty) {
  fake::Firmware fw;
  // Both names occur twice. For .initrd the first has contents, so 0x3000 wins over 0x4000; for
  // .cmdline the first is empty.
  auto table = table_of({{".cmdline", 0x1000, 0}, {".cmdline", 0x2000, 5}, {".initrd", 0x3000, 9},
                         {".initrd", 0x4000, 7}});
  section_vector sections[stub::_SECTION_MAX] = {};
  stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, kBase, kImageSize, sections);
  // The earlier ".cmdline" has VirtualSize 0: the entry reads as absent, the later one is not used.
  expect_sections(sections, {{stub::SECTION_INITRD, 0x3000, 9}});
  // Since size 0 reads as absent, only the offset tells an entry claimed by the empty section from
  // one that was never filled.
  EXPECT_EQ(sections[stub::SECTION_CMDLINE].memory_offset, 0x1000u);
}

// The raw size is 0x400 here, so a file_size copied straight from the header would fail the check
// for 0x300.
TEST(PeLocateSections, FillsAllFourFields) {
  fake::Firmware fw;
  auto table = table_of({{".osrel", 0x5000, 0x300}});
  section_vector sections[stub::_SECTION_MAX] = {};
  stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, kBase, kImageSize, sections);
  EXPECT_EQ(sections[stub::SECTION_OSREL].memory_size, 0x300u);
  EXPECT_EQ(sections[stub::SECTION_OSREL].memory_offset, 0x5000u);
  EXPECT_EQ(sections[stub::SECTION_OSREL].file_size, 0x300u);  // the smaller of raw and virtual size
  // Half of 0x5000, as table_of sets it, which keeps the file offset distinct from the memory
  // offset.
  EXPECT_EQ(sections[stub::SECTION_OSREL].file_offset, 0x2800u);
}

// With this base, adding 0xFFFFF000 passes the 64-bit limit, while 0x3000 + 9 still fits. The
// skipped header must not count as the first match, so the second .initrd is taken.
TEST(PeLocateSections, SkipsSectionsWhoseEndOverflowsTheAddressSpace) {
  fake::Firmware fw;
  auto table = table_of({{".initrd", 0xFFFFF000, 0xFFFFFFFF}, {".initrd", 0x3000, 9}});
  section_vector sections[stub::_SECTION_MAX] = {};
  // The image size is set to the maximum so that the bounds check cannot be what rejects the first
  // section: its end relative to the base, 0x1FFFFEFFF, lies far below it.
  stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, UINT64_MAX - 0x10000, UINT64_MAX,
                           sections);
  EXPECT_EQ(sections[stub::SECTION_INITRD].memory_offset, 0x3000u);
}

// The limit is inclusive for a section's end: with an image size of 0x10000, 0xF000 + 0x1000 is
// accepted and 0xF000 + 0x1001 is not.
TEST(PeLocateSections, SectionsOutsideTheImageAreNotFound) {
  fake::Firmware fw;
  struct Case {
    const char *what;
    uint32_t address, size;
    bool found;
  } cases[] = {
      {"ends at SizeOfImage", 0xF000, 0x1000, true},
      {"one byte beyond", 0xF000, 0x1001, false},
      {"starts beyond", 0x10000, 0x10, false},
      {"empty at the end", 0x10000, 0, true},
      {"far outside, as an addon file may say", 0x66700040, 0xA00, false},
  };
  for (const Case &c : cases) {
    auto table = table_of({{".osrel", c.address, c.size}});
    section_vector sections[stub::_SECTION_MAX] = {};
    stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, kBase, 0x10000, sections);
    // Offsets are compared instead of presence because the empty section at the end is found and
    // yet reads as absent. A rejected one leaves the initial 0, which is no row's address.
    EXPECT_EQ(sections[stub::SECTION_OSREL].memory_offset == c.address, c.found) << c.what;
  }

  // A ".hwids" outside the image is not read when ".dtbauto" is looked for: the device table is
  // never reached, so the ".dtbauto" candidate stays unchosen.
  auto table = table_of({{".hwids", 0x66700040, 0xA00}, {".dtbauto", 0x1000, 0x40}, {".dtb", 0x2000, 0x40}});
  section_vector sections[stub::_SECTION_MAX] = {};
  stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, kBase, kImageSize, sections);
  expect_sections(sections, {{stub::SECTION_DTB, 0x2000, 0x40}});
}

// There is no .hwids in this table to match a device against. Standing first in the table gives
// .dtbauto no advantage; the plain .dtb is filled as usual.
TEST(PeLocateSections, DtbautoIsNotChosenWithoutAMatch) {
  fake::Firmware fw;
  auto table = table_of({{".dtbauto", 0x1000, 0x40}, {".dtb", 0x2000, 0x40}});
  section_vector sections[stub::_SECTION_MAX] = {};
  stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, kBase, kImageSize, sections);
  expect_sections(sections, {{stub::SECTION_DTB, 0x2000, 0x40}});
}

// Lookups only add or replace entries, which is what lets a profile be layered over the base group
// in the same array.
TEST(PeLocateSections, NeverClearsAnEntry) {
  fake::Firmware fw;
  auto table = table_of({{".initrd", 0x3000, 9}});
  section_vector sections[stub::_SECTION_MAX] = {};
  sections[stub::SECTION_CMDLINE] = {1, 2, 3, 4};
  stub::pe_locate_sections(table.data(), table.size(), stub::known_section_names, kBase, kImageSize, sections);
  EXPECT_EQ(sections[stub::SECTION_CMDLINE].memory_size, 1u);
  // A null table with count 0 is a valid argument and must leave the .initrd from the previous
  // call in place.
  stub::pe_locate_sections(nullptr, 0, stub::known_section_names, kBase, kImageSize, sections);
  EXPECT_EQ(sections[stub::SECTION_INITRD].memory_size, 9u);
}

// One lookup of a profile over the base entries, as the main flow does it.
struct ProfileCase {
  // Shown through SCOPED_TRACE, so failures inside expect_sections name their row.
  const char *what;
  std::vector<pe::SectionHeader> table;
  // Profiles count from 0 in table order; UINT32_MAX asks for the base group, the sections before
  // the first .profile.
  uint32_t profile;
  EFI_STATUS status;
  // An initializer_list does not own its elements. The backing arrays live as long as the cases
  // array they are written in, so do not copy a row to somewhere that outlives it.
  std::initializer_list<Found> found;
};

// Each .profile header opens a group that runs to the next .profile or the end of the table, and a
// lookup must fill entries from the chosen group alone.
TEST(PeLocateProfileSections, Groups) {
  fake::Firmware fw;
  // Header 0 is the base group, headers 1 and 2 are profile 0, headers 3 and 4 are profile 1.
  // Every address and size is different, so a section taken from the wrong group cannot pass.
  auto five = table_of({{".tavik", 0x1000, 1}, {".profile", 0x2000, 2}, {".cmdline", 0x3000, 3},
                        {".profile", 0x4000, 4}, {".cmdline", 0x5000, 5}});
  auto none = table_of({{".tavik", 0x1000, 1}, {".cmdline", 0x3000, 3}});
  auto empty_base = table_of({{".profile", 0x2000, 2}, {".cmdline", 0x3000, 3}});
  // An empty base group and a missing profile are different outcomes: the first succeeds with
  // nothing found, the second returns EFI_NOT_FOUND. UINT32_MAX - 1 is the largest number that
  // still means a profile.
  const ProfileCase cases[] = {
      {"base group stops at the first .profile", five, UINT32_MAX, EFI_SUCCESS, {{stub::SECTION_TAVIK, 0x1000, 1}}},
      {"profile 0 holds its own .profile", five, 0, EFI_SUCCESS,
       {{stub::SECTION_PROFILE, 0x2000, 2}, {stub::SECTION_CMDLINE, 0x3000, 3}}},
      {"profile 1", five, 1, EFI_SUCCESS, {{stub::SECTION_PROFILE, 0x4000, 4}, {stub::SECTION_CMDLINE, 0x5000, 5}}},
      {"profile out of range", five, 2, EFI_NOT_FOUND, {}},
      {"profile UINT32_MAX - 1 out of range", five, UINT32_MAX - 1, EFI_NOT_FOUND, {}},
      {"no profiles: the base group is the whole table", none, UINT32_MAX, EFI_SUCCESS,
       {{stub::SECTION_TAVIK, 0x1000, 1}, {stub::SECTION_CMDLINE, 0x3000, 3}}},
      {"no profiles: profile 0 is not found", none, 0, EFI_NOT_FOUND, {}},
      {"a first .profile leaves the base group empty", empty_base, UINT32_MAX, EFI_SUCCESS, {}},
      {"empty base, profile 0", empty_base, 0, EFI_SUCCESS,
       {{stub::SECTION_PROFILE, 0x2000, 2}, {stub::SECTION_CMDLINE, 0x3000, 3}}},
  };
  for (const ProfileCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts zeroed for every row, so the EFI_NOT_FOUND rows also prove that a failed lookup
    // filled nothing.
    section_vector sections[stub::_SECTION_MAX] = {};
    EXPECT_EQ(stub::pe_locate_profile_sections(c.table.data(), c.table.size(), c.profile, kBase, kImageSize, sections), c.status);
    expect_sections(sections, c.found);
  }
}

// Both calls share one array. The base puts .cmdline at 0x1800; profile 0 replaces it with 0x3000
// and adds .profile, while .tavik and .initrd, which the profile lacks, stay from the base.
TEST(PeLocateProfileSections, ProfileLayersOverBase) {
  fake::Firmware fw;
  auto table = table_of({{".tavik", 0x1000, 1}, {".cmdline", 0x1800, 8}, {".initrd", 0x1900, 9},
                         {".profile", 0x2000, 2}, {".cmdline", 0x3000, 3}});
  section_vector sections[stub::_SECTION_MAX] = {};
  ASSERT_EQ(stub::pe_locate_profile_sections(table.data(), table.size(), UINT32_MAX, kBase, kImageSize, sections), EFI_SUCCESS);
  ASSERT_EQ(stub::pe_locate_profile_sections(table.data(), table.size(), 0, kBase, kImageSize, sections), EFI_SUCCESS);
  expect_sections(sections, {{stub::SECTION_TAVIK, 0x1000, 1},
                             {stub::SECTION_CMDLINE, 0x3000, 3},
                             {stub::SECTION_INITRD, 0x1900, 9},
                             {stub::SECTION_PROFILE, 0x2000, 2}});
}

// Without a table even the base group is not found, unlike a table that begins with .profile,
// where the empty base group succeeds.
TEST(PeLocateProfileSections, NoTable) {
  fake::Firmware fw;
  section_vector sections[stub::_SECTION_MAX] = {};
  EXPECT_EQ(stub::pe_locate_profile_sections(nullptr, 0, UINT32_MAX, kBase, kImageSize, sections), EFI_NOT_FOUND);
  EXPECT_EQ(stub::pe_locate_profile_sections(nullptr, 0, 0, kBase, kImageSize, sections), EFI_NOT_FOUND);
}

// The length counts from start up to the next .profile, and a .profile at start counts itself:
// indexes 0 and 1 give 2, indexes 2 to 4 give 3, and the last header alone gives 1.
TEST(PeLocateProfileSections, FindProfileLength) {
  fake::Firmware fw;
  auto table = table_of({{".tavik", 0x1000, 1}, {".osrel", 0x1800, 1}, {".profile", 0x2000, 2},
                         {".cmdline", 0x3000, 3}, {".initrd", 0x3800, 3}, {".profile", 0x4000, 4}});
  EXPECT_EQ(stub::pe_section_table_find_profile_length(table.data(), table.size(), &table[0]), 2u);
  EXPECT_EQ(stub::pe_section_table_find_profile_length(table.data(), table.size(), &table[2]), 3u);
  EXPECT_EQ(stub::pe_section_table_find_profile_length(table.data(), table.size(), &table[5]), 1u);
  // One past the end breaks the precondition that start points into the table. The fake firmware
  // turns the halt into a Halted exception, and the console keeps the assertion's text.
  EXPECT_THROW(stub::pe_section_table_find_profile_length(table.data(), table.size(), table.data() + table.size()),
               fake::Halted);
  EXPECT_NE(fw.console_utf8().find("Assertion 'start < section_table + n_section_table' failed"), std::string::npos);
}

// A minimal image: DOS header, PE header, an optional header of the given size, the section table.
std::vector<uint8_t> image(uint16_t machine, uint16_t magic, uint16_t n_sections, uint32_t e_lfanew = 0x80,
                           uint16_t optional_size = 0xF0) {
  // 24 is the 4-byte signature plus the 20-byte COFF header, and 40 the size of one section
  // header. The defaults with one section give 128 + 24 + 240 + 40 = 432 bytes, ending right after
  // the table with no section contents.
  std::vector<uint8_t> b(e_lfanew + 24 + optional_size + 40 * n_sections);
  b[0] = 'M';
  b[1] = 'Z';
  std::memcpy(&b[0x3C], &e_lfanew, 4);
  std::memcpy(&b[e_lfanew], "PE\0\0", 4);
  // Machine, section count and optional header size sit at 4, 6 and 20 from the signature; the
  // magic at 24 is the first field of the optional header.
  std::memcpy(&b[e_lfanew + 4], &machine, 2);
  std::memcpy(&b[e_lfanew + 6], &n_sections, 2);
  std::memcpy(&b[e_lfanew + 20], &optional_size, 2);
  std::memcpy(&b[e_lfanew + 24], &magic, 2);
  // Seven bytes, so the zeroed buffer terminates the name. Addresses and sizes stay 0 unless a
  // test patches them in.
  for (uint16_t i = 0; i < n_sections; i++) std::memcpy(&b[e_lfanew + 24 + optional_size + 40 * i], ".initrd", 7);
  return b;
}

// Only the verdict is compared. Both optional header magics, 0x20B and 0x10B, must pass for
// x86-64, and the compatibility allowance admits machine 0 but not IA-32.
TEST(PeHeaders, Checks) {
  fake::Firmware fw;
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    bool allow_compatibility, ok;
  };
  auto no_mz = image(0x8664, 0x20B, 1);
  no_mz[0] = 'X';
  auto small_lfanew = image(0x8664, 0x20B, 1, 0x3C);
  auto bad_signature = image(0x8664, 0x20B, 1);
  // The signature starts at 0x80, so this changes its second letter.
  bad_signature[0x81] = 'X';
  auto truncated_table = image(0x8664, 0x20B, 2);
  // Two headers are announced but the last byte of the second is gone, the smallest possible
  // overrun.
  truncated_table.resize(truncated_table.size() - 1);
  auto lfanew_outside = image(0x8664, 0x20B, 1);
  // Near the 32-bit limit on purpose: 0xFFFFFFF0 + 24 would wrap to 8 in 32-bit arithmetic and
  // look as if it lay inside the buffer.
  uint32_t far = 0xFFFFFFF0;
  std::memcpy(&lfanew_outside[0x3C], &far, 4);
  auto valid = image(0x8664, 0x20B, 1);
  // The 64 bytes are a complete DOS header whose e_lfanew still says 0x80, past the end of this
  // buffer.
  std::vector<uint8_t> dos_only(valid.begin(), valid.begin() + 64);
  const Case cases[] = {
      {"x86-64 PE32+", valid, false, true},
      {"x86-64 PE32", image(0x8664, 0x10B, 1), false, true},
      {"lowest e_lfanew", image(0x8664, 0x20B, 1, 0x40), false, true},
      {"e_lfanew below 64", small_lfanew, false, false},
      {"no MZ", no_mz, false, false},
      {"bad PE signature", bad_signature, false, false},
      {"IA-32", image(0x014C, 0x20B, 1), true, false},
      {"machine 0 without the compatibility allowance", image(0, 0x20B, 1), false, false},
      {"machine 0 with it", image(0, 0x20B, 1), true, true},
      {"no sections", image(0x8664, 0x20B, 0), false, false},
      {"bad optional magic", image(0x8664, 0x30B, 1), false, false},
      {"section table past the end", truncated_table, false, false},
      {"e_lfanew past the end", lfanew_outside, false, false},
      {"only a DOS header", dos_only, false, false},
  };
  for (const Case &c : cases) {
    stub::pe_image_headers h;
    EXPECT_EQ(stub::pe_headers_from_buffer(c.bytes.data(), c.bytes.size(), c.allow_compatibility, &h), c.ok) << c.what;
  }
}

// This entry point gets no buffer length, so the section bounds come from SizeOfImage in the
// headers. The buffer really ends after the section table: the lookup may read headers only, not
// the section at 0x2000.
TEST(PeHeaders, MemoryLocateSections) {
  fake::Firmware fw;
  auto b = image(0x8664, 0x20B, 1);
  uint32_t va = 0x2000, vs = 0x10, size_of_image = 0x2010;
  // 0x80 + 24 + 0xF0 is where the section table starts; VirtualSize is at 8 and VirtualAddress at
  // 12 within a header. SizeOfImage is at 56 in the optional header.
  std::memcpy(&b[0x80 + 24 + 0xF0 + 8], &vs, 4);
  std::memcpy(&b[0x80 + 24 + 0xF0 + 12], &va, 4);
  std::memcpy(&b[0x80 + 24 + 56], &size_of_image, 4);
  section_vector sections[stub::_SECTION_MAX] = {};
  EXPECT_EQ(stub::pe_memory_locate_sections(b.data(), stub::known_section_names, sections), EFI_SUCCESS);
  EXPECT_EQ(sections[stub::SECTION_INITRD].memory_offset, 0x2000u);
  // The same section one byte beyond SizeOfImage is not found.
  size_of_image = 0x200F;
  std::memcpy(&b[0x80 + 24 + 56], &size_of_image, 4);
  // A new array is needed because a lookup does not clear entries, and the .initrd found above
  // would still be there.
  section_vector again[stub::_SECTION_MAX] = {};
  // The status speaks for the headers, not for what was found, so it is success here too.
  EXPECT_EQ(stub::pe_memory_locate_sections(b.data(), stub::known_section_names, again), EFI_SUCCESS);
  EXPECT_FALSE(stub::section_present(again[stub::SECTION_INITRD]));
  // Without the M of the DOS signature the header check fails, and that is reported as
  // EFI_LOAD_ERROR.
  b[0] = 0;
  EXPECT_EQ(stub::pe_memory_locate_sections(b.data(), stub::known_section_names, sections), EFI_LOAD_ERROR);
}

}  // namespace
