// The unaccepted-memory table of the EFI entry stub: taking over or building it before
// ExitBootServices, marking the final map's type-15 ranges, the acceptance the early-boot
// environment asks for, exit_boot with unaccepted memory, and the firmware's SEV memory-acceptance
// protocol. The platform below is the fake TDX module, which records what was accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "early-boot/accept/accept.h"
#include "efi-entry/unaccepted/unaccepted-memory.h"
#include "efi/security/sev-memory-acceptance.h"
#include "fake-tdx-module.h"
#include "kernel-image/efi-entry/fixtures/memory-map-fixture.h"

namespace efi_test {
namespace {

using early_test::FakeTdxModule;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs the stub and early-boot code on hand-made tables and memory maps and compares two outcomes:
// the address ranges the fake module accepted and the bits left in the bitmap. Setup yields a
// table with no bits set, marking sets bits or accepts at once, and accept_memory_range accepts
// marked units and clears their bits. These steps share the global pointer
// early::shared_unaccepted_table, which a test sets itself or lets setup and exit_boot fill in.
constexpr uint64_t KiB = 1024;
constexpr uint64_t kBase = 4 * GiB;

// A table of its own allocation, exactly as large as its bitmap.
struct Table {
  Table(uint64_t base, uint32_t unit, uint64_t bitmap_bytes) : bytes(sizeof(unaccepted_memory_table) + bitmap_bytes) {
    *table() = {kUnacceptedTableVersion, unit, base, bitmap_bytes};
  }
  unaccepted_memory_table *table() { return reinterpret_cast<unaccepted_memory_table *>(bytes.data()); }
  std::set<uint64_t> set_bits() {
    std::set<uint64_t> bits;
    // The table's size counts bytes, so a size of 8 gives bits 0 to 63. Bit 0 is the lowest bit of
    // byte 0 and stands for the unit at phys_base.
    for (uint64_t n = 0; n < table()->size * 8; n++)
      if (table()->bitmap[n / 8] >> (n % 8) & 1) bits.insert(n);
    return bits;
  }
  void set(std::initializer_list<uint64_t> bits) {
    for (uint64_t n : bits) table()->bitmap[n / 8] |= 1 << (n % 8);
  }
  std::vector<uint64_t> bytes;  // whole words, so the bitmap is 8-aligned
};

// The table in force and a TDX guest to accept on, both gone after the test.
class UnacceptedTest : public ::testing::Test {
 protected:
  // The pointer is global and tests aim it at tables on their own stack, so it is cleared on both
  // sides: no test starts with, or leaves behind, a pointer to a table that is gone.
  UnacceptedTest() { early::shared_unaccepted_table = nullptr; }
  ~UnacceptedTest() override { early::shared_unaccepted_table = nullptr; }
  FakeTdxModule tdx;
};

// ---------------------------------------------------------------------------------------------------
// efi_mark_unaccepted

TEST_F(UnacceptedTest, MarkingPutsWholeUnitsInTheBitmapAndAcceptsTheRest) {
  // Each address of [start, end) must end up either accepted or marked, since memory in neither
  // state would be lost track of. What the bitmap cannot express, such as part of a unit or memory
  // outside its coverage, has to be accepted now. The 3 MiB row contains the whole unit 1 and is
  // still accepted in full, while the 4 MiB row of whole units is only marked.
  struct Case {
    const char *what;
    uint32_t unit;
    uint64_t start, end;
    Ranges accepted;
    std::set<uint64_t> bits;
  };
  // 64 units of 2 MiB from 4 GiB: the coverage is [4 GiB, 4 GiB + 128 MiB).
  const Case cases[] = {
      {"3 MiB: accepted at once", 0x200000, kBase + 2 * MiB, kBase + 5 * MiB, {{kBase + 2 * MiB, kBase + 5 * MiB}}, {}},
      {"an unaligned start",
       0x200000,
       kBase + 4 * KiB,
       kBase + 8 * MiB,
       {{kBase + 4 * KiB, kBase + 2 * MiB}},
       {1, 2, 3}},
      {"an unaligned end", 0x200000, kBase, kBase + 5 * MiB, {{kBase + 4 * MiB, kBase + 5 * MiB}}, {0, 1}},
      {"whole units only", 0x200000, kBase + 2 * MiB, kBase + 6 * MiB, {}, {1, 2}},
      {"partly below phys_base", 0x200000, kBase - 4 * MiB, kBase + 4 * MiB, {{kBase - 4 * MiB, kBase}}, {0, 1}},
      {"wholly below phys_base", 0x200000, 2 * GiB, 2 * GiB + 8 * MiB, {{2 * GiB, 2 * GiB + 8 * MiB}}, {}},
      {"across the end of the coverage",
       0x200000,
       kBase + 124 * MiB,
       kBase + 132 * MiB,
       {{kBase + 128 * MiB, kBase + 132 * MiB}},
       {62, 63}},
      {"wholly beyond the coverage", 0x200000, 5 * GiB, 5 * GiB + 8 * MiB, {{5 * GiB, 5 * GiB + 8 * MiB}}, {}},
      {"empty", 0x200000, kBase, kBase, {}, {}},
      {"a firmware table's own 4 KiB units", 0x1000, kBase + 4 * KiB, kBase + 16 * KiB, {}, {1, 2, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh module for each row keeps the accepts of earlier rows out of the comparison, which
    // reads this one and not the fixture's tdx.
    FakeTdxModule platform;
    // Eight bitmap bytes are 64 units. In the row with 4 KiB units they cover only 256 KiB, and
    // its range from 4 KiB to 16 KiB gives bits 1 to 3.
    Table t(kBase, c.unit, 8);
    early::shared_unaccepted_table = t.table();
    efi_stub::efi_mark_unaccepted(c.start, c.end);
    EXPECT_EQ(platform.accepted_ranges(), c.accepted);
    EXPECT_EQ(t.set_bits(), c.bits);
  }
}

// With no bitmap to remember the range in, deferring is impossible, so all 64 MiB are accepted on
// the spot.
TEST_F(UnacceptedTest, MarkingWithoutATableAcceptsAtOnce) {
  efi_stub::efi_mark_unaccepted(kBase, kBase + 64 * MiB);
  EXPECT_EQ(tdx.accepted_ranges(), (Ranges{{kBase, kBase + 64 * MiB}}));
}

// ---------------------------------------------------------------------------------------------------
// accept_memory_range

TEST_F(UnacceptedTest, AcceptingTakesEachRunOfMarkedUnitsInOneCall) {
  // Only marked units may be accepted, and their bits must be cleared with them. The request is
  // widened to whole units, because one bit cannot say that half a unit is done: 4 KiB at 3 MiB
  // accepts all of unit 1, from 2 MiB to 4 MiB. It is also cut to the coverage, so 8 MiB from 126
  // MiB reaches unit 63 alone and leaves bit 62 set.
  struct Case {
    const char *what;
    std::initializer_list<uint64_t> marked;
    uint64_t start, size;
    Ranges accepted;
    std::set<uint64_t> left;
  };
  const Case cases[] = {
      {"units 1-3 with only bit 2 set", {2}, kBase + 2 * MiB, 6 * MiB, {{kBase + 4 * MiB, kBase + 6 * MiB}}, {}},
      {"part of a unit accepts it whole", {1, 2}, kBase + 3 * MiB, 4 * KiB, {{kBase + 2 * MiB, kBase + 4 * MiB}}, {2}},
      {"two runs",
       {1, 2, 4, 5, 6, 9},
       kBase,
       16 * MiB,
       {{kBase + 2 * MiB, kBase + 6 * MiB}, {kBase + 8 * MiB, kBase + 14 * MiB}},
       {9}},
      {"from below phys_base", {0, 3}, 3 * GiB, GiB + 2 * MiB, {{kBase, kBase + 2 * MiB}}, {3}},
      {"entirely below phys_base", {0}, 3 * GiB, GiB, {}, {0}},
      {"across the end of the coverage",
       {62, 63},
       kBase + 126 * MiB,
       8 * MiB,
       {{kBase + 126 * MiB, kBase + 128 * MiB}},
       {62}},
      {"beyond the coverage", {63}, kBase + 128 * MiB, 8 * MiB, {}, {63}},
      {"nothing marked", {}, kBase, 128 * MiB, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTdxModule platform;
    Table t(kBase, 0x200000, 8);
    t.set(c.marked);
    early::shared_unaccepted_table = t.table();
    early::accept_memory_range(c.start, c.size);
    EXPECT_EQ(platform.accepted_ranges(), c.accepted);
    EXPECT_EQ(t.set_bits(), c.left);
    // Each run is one platform call: 2 MiB pages, one accept each, and no more.
    uint64_t pages = 0;
    // In the row with two runs this gives 2 + 3 = 5 accepts for two ranges, so contiguous accepts
    // are reported joined.
    for (const auto &[s, e] : c.accepted) pages += (e - s) / (2 * MiB);
    EXPECT_EQ(platform.accepts.size(), pages);
  }
}

TEST_F(UnacceptedTest, AcceptedUnitsCostNothingTheSecondTime) {
  Table t(kBase, 0x200000, 8);
  t.set({4, 5});
  early::shared_unaccepted_table = t.table();
  early::accept_memory_range(kBase, 32 * MiB);
  // Bits 4 and 5 are two units of 2 MiB, one accept each. The call clears them, which is why the
  // same request below finds nothing left to do.
  ASSERT_EQ(tdx.accepts.size(), 2u);
  early::accept_memory_range(kBase, 32 * MiB);  // the fake module refuses a page accepted twice
  EXPECT_EQ(tdx.accepts.size(), 2u);
  EXPECT_TRUE(t.set_bits().empty());
}

// The opposite of marking without a table: here a missing table means that no memory is waiting,
// so the platform must not be called at all.
TEST_F(UnacceptedTest, AcceptingWithoutATableDoesNothing) {
  early::accept_memory_range(kBase, GiB);
  EXPECT_TRUE(tdx.calls.empty());
}

// ---------------------------------------------------------------------------------------------------
// efi_setup_unaccepted_table

// A fetched map of the given descriptors, as exit_boot hands it over.
struct MapBuffer {
  // The default stride of 48 is larger than the 40 bytes of an EFI_MEMORY_DESCRIPTOR on x86-64, as
  // UEFI allows. Code that steps through the map by sizeof instead of the descriptor size reads
  // the second entry wrongly. The buffer is rounded up to whole 8-byte words for alignment.
  explicit MapBuffer(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors, uint64_t desc_size = 48)
      : bytes((sizeof(efi_stub::memory_map_buffer) + descriptors.size() * desc_size + 7) / 8) {
    auto *m = map();
    *m = {descriptors.size() * desc_size, desc_size, 1, 0, descriptors.size() * desc_size};
    for (size_t i = 0; i < descriptors.size(); i++)
      std::memcpy(m->descriptor(i), &descriptors[i], sizeof(descriptors[i]));
  }
  efi_stub::memory_map_buffer *map() { return reinterpret_cast<efi_stub::memory_map_buffer *>(bytes.data()); }
  uint32_t count() { return static_cast<uint32_t>(map()->count()); }
  std::vector<uint64_t> bytes;
};

class SetupTableTest : public UnacceptedTest {
 protected:
  // The map lives only for this call, so the table that setup leaves behind must not point into
  // it.
  EFI_STATUS setup(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors) {
    MapBuffer m(descriptors);
    return efi_stub::efi_setup_unaccepted_table(m.count(), m.map());
  }
  fake::Firmware fw;
  // Declared after fw because it is constructed from it.
  FirmwareMemoryMap firmware_map{fw};
};

TEST_F(SetupTableTest, NoUnacceptedMemoryNoTable) {
  // The address is never meant to be read. Setup has to overwrite the pointer even when it builds
  // nothing, and a type-15 descriptor of zero length counts as no unaccepted memory.
  early::shared_unaccepted_table = reinterpret_cast<unaccepted_memory_table *>(0x1234);  // a stale one
  EXPECT_EQ(setup({descriptor(EfiConventionalMemory, MiB, 64 * MiB), descriptor(EfiUnacceptedMemoryType, GiB, 0)}),
            EFI_SUCCESS);
  EXPECT_EQ(early::shared_unaccepted_table, nullptr);
  EXPECT_TRUE(fw.pool.requests.empty());
  EXPECT_EQ(fw.configuration_tables.find(UNACCEPTED_TABLE_GUID), nullptr);
}

TEST_F(SetupTableTest, BuildsAnEmptyTableThatSpansAllUnacceptedMemory) {
  struct Case {
    const char *what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    uint64_t base, size;
  };
  // The span runs from the lowest start to the highest end, gaps included, whatever the order of
  // the map. In the first row 4 GiB to 7 GiB is 1536 units of 2 MiB, or 192 bytes. In the second,
  // the end at 8 MiB + 4 KiB rounds up to 10 MiB, giving 5 units and one 8-byte word.
  const Case cases[] = {
      {"two ranges",
       {descriptor(EfiUnacceptedMemoryType, 4 * GiB, GiB), descriptor(EfiConventionalMemory, 5 * GiB, GiB),
        descriptor(EfiUnacceptedMemoryType, 6 * GiB, GiB)},
       4 * GiB,
       192},  // 1536 units
      {"unaligned ends round outward, in whole words",
       {descriptor(EfiUnacceptedMemoryType, 4 * GiB + 4 * KiB, 8 * MiB)},
       4 * GiB,
       8},  // 5 units: one word
      {"out of order",
       {descriptor(EfiUnacceptedMemoryType, 8 * GiB, 2 * MiB), descriptor(EfiUnacceptedMemoryType, 6 * GiB, 2 * MiB)},
       6 * GiB,
       136},  // 1025 units: 17 words
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Firmware f;
    FirmwareMemoryMap m(f);
    ASSERT_EQ(setup(c.map), EFI_SUCCESS);
    unaccepted_memory_table *table = early::shared_unaccepted_table;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(f.configuration_tables.find(UNACCEPTED_TABLE_GUID), table);
    const fake::PoolBlock *block = f.pool.block(table);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    // The header in front of the bitmap takes 24 bytes: two 32-bit fields, version and unit size,
    // and two 64-bit ones, base and size.
    EXPECT_EQ(block->size, 24 + c.size);
    EXPECT_EQ(table->version, 1u);
    EXPECT_EQ(table->unit_size, 0x200000u);
    EXPECT_EQ(table->phys_base, c.base);
    EXPECT_EQ(table->size, c.size);
    // UEFI pool memory comes uninitialised, so setup must zero the bitmap itself. A stray bit
    // would have a unit accepted that was never marked.
    for (uint64_t i = 0; i < c.size; i++) ASSERT_EQ(table->bitmap[i], 0) << "byte " << i;
    // Drop the global pointer before the block it refers to is freed. Installing a null table
    // removes the entry for that GUID.
    early::shared_unaccepted_table = nullptr;
    f.pool.free(table);
    f.configuration_tables.install(&UNACCEPTED_TABLE_GUID, nullptr);
  }
}

TEST_F(SetupTableTest, FirmwareTableIsTakenOverUnchanged) {
  // 16 bytes of 4 KiB units cover just 512 KiB from 2 GiB, far from the unaccepted range at 4 GiB.
  // The table is still neither grown nor replaced; marking accepts at once whatever lies outside
  // it.
  Table firmware(2 * GiB, 0x1000, 16);
  fw.configuration_tables.install(&UNACCEPTED_TABLE_GUID, firmware.table());
  fw.publish_configuration_tables();
  const std::vector<uint64_t> before = firmware.bytes;
  EXPECT_EQ(setup({descriptor(EfiUnacceptedMemoryType, 4 * GiB, GiB)}), EFI_SUCCESS);
  EXPECT_EQ(early::shared_unaccepted_table, firmware.table());
  EXPECT_EQ(firmware.bytes, before);
  EXPECT_TRUE(fw.pool.requests.empty());
}

TEST_F(SetupTableTest, FirmwareTablesItCannotReadAreRefused) {
  // Each row has one bad field and one good one, so each check is reached on its own. A unit size
  // of 0 gives no way to turn an address into a bit number.
  struct Case {
    uint32_t version, unit;
    const char *message;
  };
  const Case cases[] = {
      {2, 0x200000, "EFI stub: ERROR: Unknown version of unaccepted memory table\r\n"},
      {1, 0, "EFI stub: ERROR: Unaccepted memory table with a unit size of 0\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    fake::Firmware f;
    FirmwareMemoryMap m(f);
    Table firmware(2 * GiB, c.unit, 16);
    // The constructor writes the supported version, so the row's value has to be put in
    // afterwards.
    firmware.table()->version = c.version;
    f.configuration_tables.install(&UNACCEPTED_TABLE_GUID, firmware.table());
    f.publish_configuration_tables();
    EXPECT_EQ(setup({descriptor(EfiUnacceptedMemoryType, 4 * GiB, GiB)}), EFI_UNSUPPORTED);
    EXPECT_EQ(f.console_utf8(), c.message);
    EXPECT_EQ(early::shared_unaccepted_table, nullptr);
  }
}

TEST_F(SetupTableTest, AllocationAndInstallationFailuresLeaveNothingBehind) {
  struct Case {
    const char *what;
    std::function<void(fake::Firmware &, FirmwareMemoryMap &)> arrange;
    const char *message;
  };
  // The first row fails before there is a block. The second fails once the block exists, so setup
  // must also give it back and keep the global pointer null.
  const Case cases[] = {
      {"no pool", [](auto &f, auto &) { f.pool.fail_next(1); },
       "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n"},
      {"table refused", [](auto &, auto &m) { m.install_table_status = EFI_OUT_OF_RESOURCES; },
       "EFI stub: ERROR: Failed to install unaccepted memory config table!\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Firmware f;
    FirmwareMemoryMap m(f);
    c.arrange(f, m);
    EXPECT_EQ(setup({descriptor(EfiUnacceptedMemoryType, 4 * GiB, GiB)}), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(f.console_utf8(), c.message);
    EXPECT_EQ(early::shared_unaccepted_table, nullptr);
    EXPECT_EQ(f.configuration_tables.find(UNACCEPTED_TABLE_GUID), nullptr);
    EXPECT_EQ(f.memory_problems(), "");
  }
}

// ---------------------------------------------------------------------------------------------------
// exit_boot with unaccepted memory

EFI_HANDLE const kImage = reinterpret_cast<EFI_HANDLE>(0x1234);

// The first unaccepted range ends 4 KiB into a unit and the second starts 4 KiB into one. This way
// one run of exit_boot shows marked units, an accepted tail and an accepted head together.
TEST_F(UnacceptedTest, ExitBootMarksTheFinalMapAndReportsUnacceptedMemoryAsRam) {
  Machine m({descriptor(EfiConventionalMemory, MiB, 15 * MiB),
             descriptor(EfiUnacceptedMemoryType, 16 * MiB, 8 * MiB + 4 * KiB),
             descriptor(EfiACPIReclaimMemory, 24 * MiB + 4 * KiB, 4 * KiB),
             descriptor(EfiUnacceptedMemoryType, 4 * GiB + 4 * KiB, 8 * MiB - 4 * KiB)});
  auto page = std::make_unique<boot_protocol::boot_params>();
  ASSERT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_SUCCESS);

  unaccepted_memory_table *table = early::shared_unaccepted_table;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(m.fw.configuration_tables.find(UNACCEPTED_TABLE_GUID), table);
  // Bits count from the lowest unaccepted address, not from 0: 4 GiB + 2 MiB lies 4082 MiB above
  // 16 MiB, which is unit 2041.
  EXPECT_EQ(table->phys_base, 16 * MiB);
  // Units of [16 MiB, 24 MiB) are bits 0-3, those of [4 GiB + 2 MiB, 4 GiB + 8 MiB) bits 2041-2043.
  std::set<uint64_t> bits;
  for (uint64_t n = 0; n < table->size * 8; n++)
    if (table->bitmap[n / 8] >> (n % 8) & 1) bits.insert(n);
  EXPECT_EQ(bits, (std::set<uint64_t>{0, 1, 2, 3, 2041, 2042, 2043}));
  // The unit at 24 MiB also holds the ACPI descriptor, so it cannot be marked as a whole and its
  // first 4 KiB are accepted instead.
  EXPECT_EQ(tdx.accepted_ranges(), (Ranges{{24 * MiB, 24 * MiB + 4 * KiB}, {4 * GiB + 4 * KiB, 4 * GiB + 2 * MiB}}));

  // Conventional and unaccepted memory make one RAM row; the e820 rows are packed, so copied out.
  struct Row {
    uint64_t addr, size;
    uint32_t type;
    bool operator==(const Row &o) const { return addr == o.addr && size == o.size && type == o.type; }
  };
  std::vector<Row> rows;
  for (unsigned i = 0; i < page->e820_entries; i++)
    rows.push_back({page->e820_table[i].addr, page->e820_table[i].size, page->e820_table[i].type});
  // The first row joins 15 MiB of conventional memory with the 8 MiB + 4 KiB behind it. E820 type
  // 1 is usable RAM and type 3 is reclaimable ACPI memory.
  EXPECT_EQ(rows, (std::vector<Row>{{MiB, 23 * MiB + 4 * KiB, 1},
                                    {24 * MiB + 4 * KiB, 4 * KiB, 3},
                                    {4 * GiB + 4 * KiB, 8 * MiB - 4 * KiB, 1}}));
  // Marking works on the final map, so it has to manage with the bitmap and the platform alone,
  // without firmware calls.
  EXPECT_TRUE(m.map.calls_after_first_exit().empty());
}

TEST_F(UnacceptedTest, TableFailuresMakeExitBootFailWithBootServicesUp) {
  struct Case {
    const char *what;
    std::function<void(Machine &)> arrange;
  };
  // The pool failure is aimed by size: 8 MiB are 4 units, so one 8-byte word behind the 24-byte
  // header. Requests of other sizes made by exit_boot still succeed, and the failure hits the
  // table.
  const Case cases[] = {
      {"no pool for the table",
       [](Machine &m) { m.fw.pool.fail_when([](const fake::PoolRequest &r) { return r.size == 24 + 8; }); }},
      {"table refused", [](Machine &m) { m.map.install_table_status = EFI_OUT_OF_RESOURCES; }},
      {"a firmware table of version 2",
       [](Machine &m) {
         // Static because exit_boot reads the table after this lambda has returned; a local one
         // would be gone by then.
         static Table firmware(GiB, 0x200000, 8);
         firmware.table()->version = 2;
         m.fw.configuration_tables.install(&UNACCEPTED_TABLE_GUID, firmware.table());
         m.fw.publish_configuration_tables();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(
        {descriptor(EfiConventionalMemory, MiB, 15 * MiB), descriptor(EfiUnacceptedMemoryType, 16 * MiB, 8 * MiB)});
    c.arrange(m);
    auto page = std::make_unique<boot_protocol::boot_params>();
    // Any error will do here; the setup tests above check the exact status and message.
    EXPECT_TRUE(EFI_ERROR(efi_stub::exit_boot(kImage, page.get())));
    // The failure must come before the first attempt to leave, while the caller can still print
    // and use the firmware. The memory-map table must not stay installed either.
    EXPECT_EQ(m.map.count("ExitBootServices"), 0u);
    EXPECT_FALSE(efi_stub::efi_boot_services_exit_attempted());
    EXPECT_EQ(m.fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID), nullptr);
    // The row with version 2 installed this entry itself, so it is taken out before the memory
    // check.
    m.fw.configuration_tables.install(&UNACCEPTED_TABLE_GUID, nullptr);
    EXPECT_EQ(m.fw.memory_problems(), "");
  }
}

// ---------------------------------------------------------------------------------------------------
// The firmware's SEV memory-acceptance protocol

struct AcceptanceProtocol {
  SEV_MEMORY_ACCEPTANCE_PROTOCOL protocol{notify};
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<SEV_MEMORY_ACCEPTANCE_PROTOCOL *> calls;
  // The firmware interface takes a plain function pointer, so notify has no other way to reach the
  // status and the call list. It must be set before the protocol is called, since notify uses it
  // unchecked.
  static inline AcceptanceProtocol *live = nullptr;
  static EFI_STATUS EFIAPI notify(SEV_MEMORY_ACCEPTANCE_PROTOCOL *self) {
    live->calls.push_back(self);
    return live->status;
  }
};

TEST(SevMemoryAcceptance, CalledWithItselfAndAFailureIsPrinted) {
  for (EFI_STATUS status : {EFI_SUCCESS, EFI_UNSUPPORTED}) {
    SCOPED_TRACE(status);
    Machine m;
    AcceptanceProtocol p;
    p.status = status;
    AcceptanceProtocol::live = &p;
    m.fw.protocols.install(nullptr, SEV_MEMORY_ACCEPTANCE_PROTOCOL_GUID, &p.protocol);
    efi_stub::efi_call_sev_memory_acceptance();
    // Comparing the whole list checks both that there was exactly one call and that it received
    // the installed interface as its argument.
    EXPECT_EQ(p.calls, std::vector<SEV_MEMORY_ACCEPTANCE_PROTOCOL *>{&p.protocol});
    EXPECT_EQ(m.fw.console_utf8(),
              status == EFI_SUCCESS ? "" : "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
  }
}

// A platform without this protocol is a normal case: one lookup, no message.
TEST(SevMemoryAcceptance, AbsentIsNothing) {
  Machine m;
  efi_stub::efi_call_sev_memory_acceptance();
  EXPECT_EQ(m.map.calls, std::vector<std::string>{"LocateProtocol"});
  EXPECT_EQ(m.fw.console_utf8(), "");
}

}  // namespace
}  // namespace efi_test
