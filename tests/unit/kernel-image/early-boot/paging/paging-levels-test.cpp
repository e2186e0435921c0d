// The boot-loader road's paging-level switch under the host seams: the trampoline blob and its
// patch, where the two borrowed pages go, when the level changes, what the new top-level table
// holds, and that low memory comes back as it was.
#include "early-boot/paging/paging-levels.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include "early-boot/host/host-seams.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "paging-fixture.h"

namespace {

using boot_protocol::boot_params;
using early::host::processor;

constexpr uint64_t kLowMemory = 0xA0000;
constexpr uint8_t kLowPattern = 0x5A;

using early_test::kLa57Ecx;
using early_test::u16_at;
using early_test::u32_at;
using early_test::u64_at;

void set_cpuid(uint32_t max_leaf, uint32_t leaf7_ecx) { early_test::set_cpuid_leaf7(max_leaf, leaf7_ecx); }

void add_e820(boot_params &bp, uint64_t addr, uint64_t size, uint32_t type = boot_protocol::kE820Ram) {
  bp.e820_table[bp.e820_entries++] = {addr, size, type};
}

// ---------------------------------------------------------------------------------------------------
// The blob.

TEST(PagingTrampoline, BlobHasItsPublishedLayout) {
  const uint8_t *blob = paging_level_trampoline;
  const uint16_t field = u16_at(blob + early::kTrampolineCodeBytes);
  EXPECT_EQ(field, 0x60);
  EXPECT_EQ(blob[field - 1], 0xEA) << "a far jump with an immediate ptr16:32 target";
  EXPECT_EQ(u16_at(blob + field + 4), PAGING_CODE64_SELECTOR);
  // The target is the 64-bit landing point inside the code, relative to the blob's start.
  EXPECT_EQ(u32_at(blob + field), 0x1Du);
  for (size_t i = early::kTrampolineCodeBytes + 2; i < early::kTrampolineBytes; i++)
    ASSERT_EQ(blob[i], 0) << "byte " << i;
}

TEST(PagingTrampoline, CopyAddsItsRunAddressToTheJumpTarget) {
  struct Case {
    size_t length;
    uint64_t run_address;
  };
  for (Case c : {Case{early::kTrampolineBytes, 0x9E000}, Case{early::kTrampolineCodeBytes, 0xFFFFF000},
                 Case{early::kTrampolineCodeBytes, 0x100000}}) {
    SCOPED_TRACE(c.run_address);
    std::vector<uint8_t> copy(0x100, 0xEE);
    early::copy_paging_trampoline(copy.data(), c.run_address, c.length);
    EXPECT_EQ(u32_at(copy.data() + 0x60), 0x1D + static_cast<uint32_t>(c.run_address));
    std::vector<uint8_t> rest(copy.begin(), copy.begin() + c.length);
    std::memcpy(rest.data() + 0x60, paging_level_trampoline + 0x60, 4);
    EXPECT_EQ(std::memcmp(rest.data(), paging_level_trampoline, c.length), 0) << "only the field changes";
    EXPECT_EQ(copy[c.length], 0xEE) << "nothing past the length is written";
  }
}

// ---------------------------------------------------------------------------------------------------
// Where the two pages go.

struct PlaceCase {
  const char *name;
  uint32_t signature;     // efi_info's loader signature
  uint16_t base_kib;      // BIOS data area word at 0x413
  uint16_t ebda_segment;  // BIOS data area word at 0x40E
  std::vector<boot_protocol::e820_entry> rows;
  uint64_t place;
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

class TrampolinePlaceTest : public early_test::EarlyBootTest, public ::testing::WithParamInterface<PlaceCase> {};

constexpr uint32_t kBios = 0;
const boot_protocol::e820_entry kLowRam{0, 0x9FC00, 1};

const PlaceCase kPlaceCases[] = {
    // EFI roads never trust the BIOS data area.
    {"Efi64", boot_protocol::kEfiLoaderSignature64, 0x40, 0x2000, {kLowRam}, 0x9D000},
    {"Efi32", boot_protocol::kEfiLoaderSignature32, 0x40, 0x2000, {kLowRam}, 0x9D000},
    // Base memory: 0 KiB and 639 KiB are not believed; 512 KiB is.
    {"BaseMemoryZero", kBios, 0, 0, {kLowRam}, 0x9D000},
    {"BaseMemoryAboveLimit", kBios, 639, 0, {kLowRam}, 0x9D000},
    {"BaseMemory512K", kBios, 512, 0, {kLowRam}, 0x7E000},
    {"BaseMemoryNotPageAligned", kBios, 625, 0, {kLowRam}, 0x9A000},  // 0x9C400 -> 0x9C000
    // An EBDA below the limit lowers it (rounded down); one at or below 128 KiB is ignored.
    {"EbdaBelowLimit", kBios, 0, 0x9E80, {kLowRam}, 0x9C000},
    {"EbdaAt128K", kBios, 0, 0x2000, {kLowRam}, 0x9D000},
    {"EbdaAboveBaseMemory", kBios, 512, 0x9E80, {kLowRam}, 0x7E000},
    // The walk starts at the last row: the last RAM row below the limit with room wins.
    {"LastFittingRowWins", boot_protocol::kEfiLoaderSignature64, 0, 0, {kLowRam, {0x10000, 0x20000, 1}}, 0x2E000},
    {"ReservedAndHighRowsSkipped",
     boot_protocol::kEfiLoaderSignature64,
     0,
     0,
     {{0x1000, 0x6000, 1}, {0x40000, 0x10000, 2}, {0x100000, 0x1000000, 1}},
     0x5000},
    {"RowTooSmallSkipped", boot_protocol::kEfiLoaderSignature64, 0, 0, {{0x1000, 0x6000, 1}, {0x50000, 0x1800, 1}}, 0x5000},
    {"RowEndingPastLimitIsCut", boot_protocol::kEfiLoaderSignature64, 0, 0, {{0x80000, ~uint64_t{0}, 1}}, 0x9D000},
    {"NoRowFits", boot_protocol::kEfiLoaderSignature64, 0, 0, {{0x1000, 0x1000, 1}, {0x0, 0x9FC00, 2}}, 0x9D000},
    {"NoRows", kBios, 0, 0, {}, 0x9D000},
};

TEST_P(TrampolinePlaceTest, TopOfTheLastRamRowBelowTheLimit) {
  const PlaceCase &c = GetParam();
  std::vector<uint8_t> bda(0x1000);
  std::memcpy(&bda[0x413], &c.base_kib, 2);
  std::memcpy(&bda[0x40E], &c.ebda_segment, 2);
  early::host::map_physical(0, bda.data(), bda.size());
  params.efi_info.efi_loader_signature = c.signature;
  for (const auto &row : c.rows) add_e820(params, row.addr, row.size, row.type);
  EXPECT_EQ(early::trampoline_place(params), c.place);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrampolinePlaceTest, ::testing::ValuesIn(kPlaceCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A count above the table's 128 rows is not believed: the walk starts at row 127, never past the
// table (here a RAM row planted where row 199 would be would win otherwise).
class E820WalkTest : public early_test::EarlyBootTest {};

TEST_F(E820WalkTest, StaysInsideTheTable) {
  auto buffer = std::make_unique<uint8_t[]>(2 * sizeof(boot_params));
  auto *bp = new (buffer.get()) boot_params{};
  bp->efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
  bp->e820_table[127] = {0x10000, 0x10000, 1};
  boot_protocol::e820_entry planted{0x40000, 0x10000, 1};
  std::memcpy(reinterpret_cast<uint8_t *>(&bp->e820_table[0]) + 199 * sizeof(planted), &planted, sizeof(planted));
  bp->e820_entries = 200;
  EXPECT_EQ(early::trampoline_place(*bp), 0x1E000u);
}

// ---------------------------------------------------------------------------------------------------
// configure_paging_levels.

class ConfigureLevelsTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    five_level_paging = -1;
    top_level_shift = -1;
    p4d_entry_count = -1;
    low = std::vector<uint8_t>(kLowMemory, kLowPattern);
    early::host::map_physical(0, low.data(), low.size());
    params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
    add_e820(params, 0, 0x9FC00);
    set_cmdline("console=ttyS0");
    new_top = std::make_unique<Page>();
    std::memset(new_top->bytes, 0xAB, sizeof(new_top->bytes));
    live = this;
    processor.on_trampoline = [](uint64_t code, uint64_t top) {
      live->at_call.assign(live->low.begin() + static_cast<long>(top), live->low.begin() + static_cast<long>(top) + 0x2000);
      live->cr3_at_call = processor.cr3;
      (void)code;
    };
  }
  void TearDown() override {
    live = nullptr;
    cbit_mask = 0;
    five_level_paging = 0;
    top_level_shift = 39;
    p4d_entry_count = 1;
    EarlyBootTest::TearDown();
  }

  void configure() { configure_paging_levels(&params, reinterpret_cast<uintptr_t>(new_top->bytes)); }
  // A five-level top-level table whose entry 0 names p4d (flags besides the address: NX, the
  // C-bit when there is one, 0x67); returns the CR3 value for it.
  uint64_t five_level_tables() {
    pml5 = std::make_unique<Page>();
    p4d = std::make_unique<Page>();
    std::memset(pml5->bytes, 0, sizeof(pml5->bytes));
    for (size_t i = 0; i < sizeof(p4d->bytes); i++) p4d->bytes[i] = static_cast<uint8_t>(i * 7);
    uint64_t entry = reinterpret_cast<uintptr_t>(p4d->bytes) | uint64_t{1} << 63 | cbit_mask | 0x67;
    std::memcpy(pml5->bytes, &entry, sizeof(entry));
    return reinterpret_cast<uintptr_t>(pml5->bytes) | cbit_mask;
  }
  bool low_memory_untouched() const {
    for (uint8_t b : low)
      if (b != kLowPattern) return false;
    return true;
  }

  struct Page {
    alignas(4096) uint8_t bytes[4096];
  };
  static constexpr uint64_t kPlace = 0x9D000;  // below 0x9F000, the top of the one RAM row
  std::vector<uint8_t> low;
  std::unique_ptr<Page> new_top, pml5, p4d;
  std::vector<uint8_t> at_call;  // the two pages as the trampoline found them
  uint64_t cr3_at_call = 0;
  static ConfigureLevelsTest *live;
};
ConfigureLevelsTest *ConfigureLevelsTest::live = nullptr;

struct LevelCase {
  const char *name;
  uint32_t max_leaf;
  uint32_t leaf7_ecx;
  bool no5lvl;
  bool running_five;
  bool want_five;
};

const LevelCase kLevelCases[] = {
    {"La57FourLevels", 7, kLa57Ecx, false, false, true},
    {"La57FiveLevels", 7, kLa57Ecx, false, true, true},
    {"La57No5lvlFourLevels", 7, kLa57Ecx, true, false, false},
    {"La57No5lvlFiveLevels", 7, kLa57Ecx, true, true, false},
    {"NoLa57FourLevels", 7, 0, false, false, false},
    {"NoLa57No5lvlFourLevels", 7, 0, true, false, false},
    // Leaf 7 is not asked when leaf 0 does not report it, whatever it would say.
    {"NoLeaf7FourLevels", 6, kLa57Ecx, false, false, false},
};

void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

class ConfigureDecisionTest : public ConfigureLevelsTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ConfigureDecisionTest, SwitchesOnlyWhenTheWantedLevelIsNotTheCurrentOne) {
  const LevelCase &c = GetParam();
  set_cpuid(c.max_leaf, c.leaf7_ecx);
  if (c.no5lvl) set_cmdline("console=ttyS0 no5lvl");
  processor.cr4 = 0x20 | (c.running_five ? early::kCr4La57 : 0);
  const uint64_t cr3 = c.running_five ? five_level_tables() : 0x1234000;
  processor.cr3 = cr3;
  configure();

  EXPECT_EQ(five_level_paging, c.want_five ? 1 : 0);
  EXPECT_EQ(top_level_shift, c.want_five ? 48 : 39);
  EXPECT_EQ(p4d_entry_count, c.want_five ? 512 : 1);
  EXPECT_EQ(early::shared_boot_params, &params);
  EXPECT_EQ((processor.cr4 & early::kCr4La57) != 0, c.want_five);
  const bool switched = c.want_five != c.running_five;
  EXPECT_EQ(processor.trampoline_calls, switched ? 1u : 0u);
  if (!switched) {
    // Nothing touched: no table, no CR3 write.
    EXPECT_EQ(processor.cr3_writes, 0u);
    EXPECT_EQ(processor.cr3, cr3);
    EXPECT_EQ(new_top->bytes[0], 0xAB);
  }
  EXPECT_TRUE(low_memory_untouched());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigureDecisionTest, ::testing::ValuesIn(kLevelCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigureLevelsTest, FourToFiveWrapsTheCurrentTableAndGivesTheLowPagesBack) {
  set_cpuid(7, kLa57Ecx);
  processor.cr3 = 0x7FF0000 | 0x18;  // PWT and PCD ride along into the entry
  configure();

  ASSERT_EQ(processor.trampoline_calls, 1u);
  EXPECT_EQ(processor.trampoline_code, kPlace + 0x1000);
  EXPECT_EQ(processor.trampoline_top, kPlace);
  EXPECT_EQ(cr3_at_call, 0x7FF0018u) << "the trampoline loads the new table itself";
  // Page 0: entry 0 = CR3 | 0x67, the rest zero. Page 1: the blob, patched for where it runs.
  ASSERT_EQ(at_call.size(), 0x2000u);
  EXPECT_EQ(u64_at(at_call.data()), 0x7FF0018u | 0x67);
  for (size_t i = 8; i < 0x1000; i++) ASSERT_EQ(at_call[i], 0) << "page 0 byte " << i;
  EXPECT_EQ(u32_at(at_call.data() + 0x1000 + 0x60), 0x1D + kPlace + 0x1000);
  EXPECT_EQ(std::memcmp(at_call.data() + 0x1000, paging_level_trampoline, 0x60), 0);
  for (size_t i = 0x1000 + early::kTrampolineBytes; i < 0x2000; i++) ASSERT_EQ(at_call[i], 0) << "page 1 byte " << i;

  // The table moved to the page the start-up code gave, which is now in CR3.
  EXPECT_EQ(std::memcmp(new_top->bytes, at_call.data(), 0x1000), 0);
  EXPECT_EQ(processor.cr3, reinterpret_cast<uintptr_t>(new_top->bytes));
  EXPECT_NE(processor.cr4 & early::kCr4La57, 0u);
  EXPECT_TRUE(low_memory_untouched());
}

TEST_F(ConfigureLevelsTest, FiveToFourTakesTheFirstP4dTableByItsAddressBits) {
  set_cpuid(7, kLa57Ecx);
  set_cmdline("no5lvl");
  cbit_mask = uint64_t{1} << 51;
  processor.cr3 = five_level_tables();
  processor.cr4 = early::kCr4La57;
  configure();

  ASSERT_EQ(processor.trampoline_calls, 1u);
  EXPECT_EQ(std::memcmp(at_call.data(), p4d->bytes, 0x1000), 0) << "page 0 holds the copied table";
  EXPECT_EQ(std::memcmp(new_top->bytes, p4d->bytes, 0x1000), 0);
  EXPECT_EQ(processor.cr3, reinterpret_cast<uintptr_t>(new_top->bytes));
  EXPECT_EQ(processor.cr4 & early::kCr4La57, 0u);
  EXPECT_EQ(five_level_paging, 0);
  EXPECT_TRUE(low_memory_untouched());
}

TEST_F(ConfigureLevelsTest, CleansThePageUpFirst) {
  // The clean-up drops ext_cmd_line_ptr: the command line must lie below 4 GiB.
  void *text = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(text, MAP_FAILED);
  std::memcpy(text, "no5lvl", 7);
  boot_protocol::set_cmd_line_address(params, reinterpret_cast<uintptr_t>(text));
  set_cpuid(7, kLa57Ecx);
  params.sentinel = 0xFF;
  params.ext_ramdisk_image = 0x1;
  params.hdr.setup_sects = 0x1F;
  configure();
  EXPECT_EQ(params.sentinel, 0);
  EXPECT_EQ(params.ext_ramdisk_image, 0u) << "outside the preserved ranges";
  EXPECT_EQ(five_level_paging, 0) << "the command line was read after the clean-up";
  EXPECT_EQ(params.hdr.setup_sects, 0x1F) << "the setup header is kept";
  EXPECT_EQ(early::shared_boot_params, &params);
  munmap(text, 4096);
}

}  // namespace
