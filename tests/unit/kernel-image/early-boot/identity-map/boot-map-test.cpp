// The boot mapping over memory at fixed addresses: init_identity_maps on the 32-bit start-up tables
// and on a 64-bit loader's, add_identity_range, the flag changes that split 2 MiB leaves, and the
// page-fault handler.
#include "early-boot/identity-map/identity-map.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot-protocol/setup-data.h"
#include "early-boot/console/console.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "page-tables.h"

namespace {

using namespace early_test;
using IdentityMapTest = EarlyBootTest;
using boot_protocol::boot_params;

// The image, its page-table area, the boot-parameters page and the command line, all within the
// second GiB: one third-level table and one page directory hold all of them.
constexpr uint64_t kRegion = kGiB;
// Four 2 MiB blocks: the image starts in the first, its page tables in the third, the page and the
// command line in the fourth. The block just past the end, at 0x40800000, stays unmapped and
// serves as the missing address in the fault tests.
constexpr uint64_t kRegionSize = 8 * kMiB;
constexpr uint64_t kHead = kRegion;
constexpr uint64_t kPageTables = kRegion + 4 * kMiB;
// The pool gets the first 32 of these 33 pages, or the 26 behind the six start-up tables when
// those are extended in place.
constexpr uint64_t kImageEnd = kPageTables + 33 * 4096;
constexpr uint64_t kPage = kRegion + 6 * kMiB;
constexpr uint64_t kCmdline = kPage + 0x1000;
// A setup_data node above 4 GiB, read through a fake physical window.
constexpr uint64_t kHighNode = 5 * kGiB + 0x10000;

// Puts real memory at the fixed addresses, since the set-up builds its tables in the image's own
// page-table area. CR3 has to be set before init_identity_maps runs, because the tables it names
// decide whether they are extended or replaced.
class BootMapTest : public IdentityMapTest {
 protected:
  void SetUp() override {
    IdentityMapTest::SetUp();
    memory = std::make_unique<FixedMemory>(kRegion, kRegionSize);
    if (!memory->ok()) GTEST_SKIP() << "no memory at " << std::hex << kRegion;
    early::host::set_image_footprint({kHead, kPageTables, kImageEnd});
    bp = reinterpret_cast<boot_params *>(kPage);
    memset(bp, 0, sizeof(*bp));
    strcpy(reinterpret_cast<char *>(kCmdline), "console=ttyS0");
    boot_protocol::set_cmd_line_address(*bp, kCmdline);
    // Garbage in the pool, which the set-up must clear.
    memset(reinterpret_cast<void *>(kPageTables), 0xA5, 33 * 4096);
  }
  void TearDown() override {
    // Unmaps the region, so that the next test can claim the same address: MAP_FIXED_NOREPLACE
    // refuses a range that is still in use.
    memory.reset();
    IdentityMapTest::TearDown();
  }

  // Makes one zeroed node with len payload bytes the head of the setup_data list; its zero next
  // field ends the list. The bytes sit in a member so that they outlive this call. With len 0x30
  // the node takes 16 + 48 = 64 bytes, so kHighNode + 0x3F is its last one.
  void add_high_node(uint32_t len) {
    node_bytes.assign(sizeof(boot_protocol::setup_data) + len, 0);
    auto *node = reinterpret_cast<boot_protocol::setup_data *>(node_bytes.data());
    node->type = 0x1234;
    node->len = len;
    early::host::map_physical(kHighNode, node_bytes.data(), node_bytes.size());
    bp->hdr.setup_data = kHighNode;
  }
  uint64_t pool_used_pages() const { return early::boot_table_pool.used / 4096; }

  std::unique_ptr<FixedMemory> memory;
  boot_params *bp = nullptr;
  std::vector<uint8_t> node_bytes;
};

// CR3 names a table outside the image, so a new tree is started. Its top-level table is the first
// page the pool gives out, which is why the pool's base and top_level_table are equal.
TEST_F(BootMapTest, ALoadersTablesAreReplacedByTablesFromTheWholePool) {
  TablePages loader(1);
  early::host::processor.cr3 = loader.take() | 0x18;  // PWT/PCD bits are no part of the address
  add_high_node(0x30);
  init_identity_maps(bp);

  EXPECT_EQ(early::boot_table_pool.base, kPageTables);
  EXPECT_EQ(early::boot_table_pool.size, 32u * 4096);
  EXPECT_EQ(early::top_level_table, kPageTables);
  EXPECT_EQ(early::host::processor.cr3, kPageTables);
  EXPECT_EQ(early::shared_boot_params, bp);
  // Top, a third-level table, the page directory of the second GiB and that of the sixth.
  EXPECT_EQ(pool_used_pages(), 4u);
  for (uint64_t a : {kHead, kPageTables, kImageEnd - 1, kPage, kCmdline + 2047, kHighNode + 0x3F}) {
    Translation t = translate(early::top_level_table, a);
    EXPECT_TRUE(t.present && t.physical == a) << std::hex << a;
  }
  EXPECT_FALSE(translate(early::top_level_table, kRegion + 8 * kMiB).present);
  // What the pool did not hand out was cleared.
  for (uint64_t a = kPageTables + 4 * 4096; a < kPageTables + 32 * 4096; a += 8) ASSERT_EQ(*reinterpret_cast<uint64_t *>(a), 0u);
  EXPECT_EQ(*reinterpret_cast<uint8_t *>(kPageTables + 32 * 4096), 0xA5) << "page 32 belongs to the paging switch";
}

// When CR3 leads to the tables at kPageTables, they stay in use and the pool is what lies behind
// their six pages: 32 - 6 = 26. With five levels CR3 names one more table, outside the area, whose
// entry 0 points to kPageTables, so recognising them means following that entry.
TEST_F(BootMapTest, TheStartupTablesAreExtendedInPlace) {
  for (int levels : {4, 5}) {
    SCOPED_TRACE(levels);
    build_startup_tables(kPageTables);
    // The first pass leaves these pages cleared, so the garbage is renewed for the second.
    memset(reinterpret_cast<void *>(kPageTables + 6 * 4096), 0xA5, 26 * 4096);
    TablePages five(1);
    uint64_t cr3 = kPageTables;
    if (levels == 5) {
      early_test::use_five_level_paging();
      cr3 = five.take();
      *reinterpret_cast<uint64_t *>(cr3) = kPageTables | 0x67;
    }
    early::host::processor.cr3 = cr3;
    add_high_node(0x30);
    init_identity_maps(bp);

    EXPECT_EQ(early::top_level_table, cr3);
    EXPECT_EQ(early::boot_table_pool.base, kPageTables + 6 * 4096);
    EXPECT_EQ(early::boot_table_pool.size, 26u * 4096);
    // Everything below 4 GiB was there already; the node above needed one page directory.
    EXPECT_EQ(pool_used_pages(), 1u);
    Translation t = translate(cr3, kHighNode);
    EXPECT_TRUE(t.present && t.physical == kHighNode);
    // 0x183 lacks the accessed and dirty bits (0x60) that a leaf of the boot mapping, 0x1E3, would
    // carry, so a rewritten leaf would show here.
    EXPECT_EQ(translate(cr3, kPage).leaf & 0xFFF, 0x183u) << "the start-up tables' own leaves stay";
    early_test::reset_early_state();
    // The next pass starts from fresh globals, and init_identity_maps needs the footprint to find
    // the page-table area.
    early::host::set_image_footprint({kHead, kPageTables, kImageEnd});
  }
}

TEST_F(BootMapTest, TheEncryptionBitGoesIntoNewEntriesAndOutOfTheAddressMask) {
  build_startup_tables(kPageTables);
  cbit_mask = uint64_t{1} << 51;
  // The start-up tables are recognised under the C-bit that CR3 carries on an SEV guest.
  early::host::processor.cr3 = kPageTables | cbit_mask;
  add_high_node(0x30);
  init_identity_maps(bp);
  // With the C-bit at 51, bits 0 to 50 are left for addresses. A mask that kept bit 51 would turn
  // the address in an encrypted entry into a wrong one.
  EXPECT_EQ(early::physical_address_mask, 0x0007FFFFFFFFFFFFu);
  EXPECT_EQ(early::top_level_table, kPageTables);
  EXPECT_EQ(early::boot_table_pool.base, kPageTables + 6 * 4096);
  const uint64_t pdpt = kPageTables + 4096;
  // The node lies in the sixth GiB, hence entry 5, and its page directory is the first page the
  // pool gives out.
  EXPECT_EQ(entry(pdpt, 5), early::boot_table_pool.base | cbit_mask | 0x63);
  EXPECT_EQ(translate(kPageTables, kHighNode).leaf, (kHighNode & ~(2 * kMiB - 1)) | cbit_mask | 0x1E3);
  EXPECT_EQ(early::host::processor.cr3, kPageTables);
}

// A zero pointer gets no special treatment: the command line's range from address 0 is rounded out
// to [0, 2 MiB), so that block is mapped and the next one is not.
TEST_F(BootMapTest, ACommandLinePointerOfZeroMapsTheFirstBlock) {
  TablePages loader(1);
  early::host::processor.cr3 = loader.take();
  boot_protocol::set_cmd_line_address(*bp, 0);
  init_identity_maps(bp);
  EXPECT_TRUE(translate(early::top_level_table, 0).present);
  EXPECT_FALSE(translate(early::top_level_table, 2 * kMiB).present);
}

TEST_F(BootMapTest, AddedRangesAreRoundedOutToWholeBlocks) {
  struct Case {
    uint64_t start, end;
    std::vector<uint64_t> blocks;  // mapped, in MiB above 5 GiB
  };
  // The start is rounded down and the end up, each on its own, so an empty range inside a block
  // still maps it: 5 MiB becomes [4, 6). In the last case 3 goes down to 2, and 8 MiB plus one
  // byte goes up to 10, which makes the blocks 2, 4, 6 and 8.
  const Case cases[] = {
      {5 * kGiB + 4 * kMiB, 5 * kGiB + 4 * kMiB, {}},                     // empty, at a boundary
      {5 * kGiB + 5 * kMiB, 5 * kGiB + 5 * kMiB, {4}},                    // empty, inside a block
      {5 * kGiB + 7 * kMiB, 5 * kGiB + 7 * kMiB + 1, {6}},                // one byte
      {5 * kGiB + 3 * kMiB, 5 * kGiB + 8 * kMiB + 1, {2, 4, 6, 8}},      // both ends rounded out
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string((c.start - 5 * kGiB) >> 10) + " KiB");
    // Each case needs a new tree, or the blocks mapped by the case before would still be present.
    early_test::reset_early_state();
    early::host::set_image_footprint({kHead, kPageTables, kImageEnd});
    TablePages loader(1);
    early::host::processor.cr3 = loader.take();
    init_identity_maps(bp);
    early::add_identity_range(c.start, c.end);
    // Looks at all six blocks of the first 12 MiB, so that a block mapped beyond the expected ones
    // fails too.
    for (uint64_t mib = 0; mib < 12; mib += 2) {
      bool want = std::find(c.blocks.begin(), c.blocks.end(), mib) != c.blocks.end();
      EXPECT_EQ(translate(early::top_level_table, 5 * kGiB + mib * kMiB).present, want) << mib << " MiB";
    }
  }
}

// The start-up tables already cover the first 4 GiB, so init_identity_maps takes nothing and all
// 26 pages are left. One page directory for each of the GiBs 4 to 29 uses them up, and the range
// at 30 GiB is the first to find none.
TEST_F(BootMapTest, AnExhaustedPoolHalts) {
  build_startup_tables(kPageTables);
  early::host::processor.cr3 = kPageTables;
  init_identity_maps(bp);
  // Each GiB above 4 GiB needs a page directory of its own: 26 fit.
  for (uint64_t gib = 4; gib < 30; ++gib) early::add_identity_range(gib * kGiB, gib * kGiB + 1);
  EXPECT_EQ(pool_used_pages(), 26u);
  EXPECT_EQ(fatal_message([] { early::add_identity_range(30 * kGiB, 30 * kGiB + 1); }),
            "Error: kernel_ident_mapping_init() failed\n");
}

// Starts each test from a finished boot mapping of 2 MiB leaves. The flag changes and the fault
// handler work on that tree and draw new tables from the same pool, so filling the pool makes
// either of them fail.
class PageFlagsTest : public BootMapTest {
 protected:
  void SetUp() override {
    BootMapTest::SetUp();
    // GTEST_SKIP leaves only the base SetUp, which then has not set bp; going on would hand
    // init_identity_maps a null pointer.
    if (IsSkipped()) return;
    TablePages *loader = new TablePages(1);
    loader_tables.reset(loader);
    early::host::processor.cr3 = loader->take();
    init_identity_maps(bp);
  }
  // Reads the page-directory entry itself, which translate does not return once a block is split.
  // It uses entry 0 of the top table and tests no present bit, so the address must lie below 512
  // GiB, in a GiB that has a page directory, under four levels. For kPage the three indices are 0,
  // 1 and 3.
  uint64_t pmd_entry(uint64_t address) {
    uint64_t pud = entry(early::top_level_table, 0) & early::physical_address_mask & ~0xFFFull;
    uint64_t pmd = entry(pud, (address >> 30) & 511) & early::physical_address_mask & ~0xFFFull;
    return entry(pmd, (address >> 21) & 511);
  }
  std::unique_ptr<TablePages> loader_tables;
};

TEST_F(PageFlagsTest, TheFirstChangeSplitsTheBlockAndTheSecondReusesTheTable) {
  const uint64_t page = kPage + 0x3000;
  const uint64_t used = early::boot_table_pool.used;
  const unsigned cr3_writes = early::host::processor.cr3_writes;
  ASSERT_EQ(early::mark_page_not_present(page), 0);
  EXPECT_EQ(early::boot_table_pool.used, used + 4096);
  const uint64_t pmde = pmd_entry(page);
  EXPECT_EQ(pmde & 0xFFF, 0x63u) << "the leaf became a table";
  const uint64_t block = kPage & ~(2 * kMiB - 1);
  // Visits all 512 pages of the block, because the split has to keep the other 511 mapped as they
  // were.
  for (uint64_t a = block; a < block + 2 * kMiB; a += 4096) {
    Translation t = translate(early::top_level_table, a);
    if (a == page) {
      EXPECT_FALSE(t.present);
      continue;
    }
    ASSERT_TRUE(t.present && t.leaf_size == 4096 && t.physical == a) << std::hex << a;
    // The boot mapping's leaf flags without the page-size bit, whatever the old leaf held.
    ASSERT_EQ(t.leaf & 0xFFF, 0x163u);
  }
  EXPECT_GE(early::host::processor.cr3_writes, cr3_writes + 2) << "after the split and after the change";

  ASSERT_EQ(early::mark_page_not_present(page + 0x1000), 0);
  EXPECT_EQ(early::boot_table_pool.used, used + 4096);
  EXPECT_FALSE(translate(early::top_level_table, page + 0x1000).present);
  EXPECT_EQ(early::host::processor.clflush_count, 0u) << "no encryption bit changed";
}

TEST_F(PageFlagsTest, EncryptionChangesFlushThePageFirst) {
  cbit_mask = uint64_t{1} << 47;
  const uint64_t page = kPage + 0x5000;
  // The mapping was built while cbit_mask was zero. With the bit in the leaf flags, the split
  // writes it into the new 4 KiB entries, which the last check, on the neighbouring page, relies
  // on.
  early::boot_ident_map.leaf_flags |= cbit_mask;
  ASSERT_EQ(early::mark_page_encrypted(page), 0);
  EXPECT_NE(translate(early::top_level_table, page).leaf & cbit_mask, 0u);
  // 4096 bytes in cache lines of 64 make 64 flushes; the change back adds another 64.
  EXPECT_EQ(early::host::processor.clflush_count, 64u) << "every line of the page";
  ASSERT_EQ(early::mark_page_unencrypted(page), 0);
  Translation t = translate(early::top_level_table, page);
  EXPECT_EQ(t.leaf & cbit_mask, 0u);
  EXPECT_EQ(t.physical, page);
  EXPECT_EQ(early::host::processor.clflush_count, 128u);
  EXPECT_NE(translate(early::top_level_table, page + 0x1000).leaf & cbit_mask, 0u) << "only that page";
}

TEST_F(PageFlagsTest, NoPageForTheSplitChangesNothing) {
  // A full pool makes the next table allocation fail. The block of kPage is still one leaf, so the
  // change needs a page, and the leaf must stay in place until a new table can replace it.
  early::boot_table_pool.used = early::boot_table_pool.size;
  const uint64_t before = pmd_entry(kPage);
  EXPECT_EQ(early::mark_page_not_present(kPage), early::kNoTablePage);
  EXPECT_EQ(pmd_entry(kPage), before);
  EXPECT_TRUE(translate(early::top_level_table, kPage).present);
}

TEST_F(PageFlagsTest, AFaultOnAMissingMappingMapsItsBlock) {
  early::register_frame regs{};
  regs.rip = kHead + 0x1234;
  // The first block behind the mapped ones. Its page directory exists, so the handler adds one
  // leaf and takes no page from the pool. Only the tables are touched, so no memory has to lie at
  // this address.
  const uint64_t address = kRegion + 8 * kMiB + 0x123;
  ASSERT_FALSE(translate(early::top_level_table, address).present);
  early::host::processor.cr2 = address;
  handle_page_fault(&regs, 0x2);  // a write to a page that is not present
  Translation t = translate(early::top_level_table, address);
  EXPECT_TRUE(t.present && t.physical == address && t.leaf_size == 2 * kMiB);
  EXPECT_EQ(regs.rip, kHead + 0x1234) << "the instruction runs again";
}

TEST_F(PageFlagsTest, FaultsThatAreNoMissingMappingStopWithAReport) {
  struct Case {
    uint64_t error_code;
    bool on_ghcb_page;
    const char *message;
  };
  // Bits 0, 2 and 3 of the error code each stop the handler; bit 1, a write, does not by itself,
  // as the 0x2 in the test above shows.
  const Case cases[] = {
      {0x1, false, "Unexpected page-fault:"},    // protection
      {0x4, false, "Unexpected page-fault:"},    // user mode
      {0x8, false, "Unexpected page-fault:"},    // reserved bit
      {0x0, true, "Page-fault on GHCB page:"},   // not present, in the GHCB page
      {0x3, true, "Unexpected page-fault:"},     // the error code is looked at first
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error_code);
    early::register_frame regs{};
    regs.rip = kHead + 0x5678;
    early_test::FakeUart &uart = ports->uart(0x3F8);
    uart.transmitted.clear();
    early::serial_port_base = 0x3F8;
    bool halted = false;
    try {
      // Called directly instead of through handle_page_fault, so that the case can choose
      // on_ghcb_page. On the host the halt arrives as an exception, after which the report can be
      // read.
      early::serve_page_fault(&regs, c.error_code, kRegion + 8 * kMiB + 0x123, c.on_ghcb_page);
    } catch (const early::host::halted &) {
      halted = true;
    }
    EXPECT_TRUE(halted);
    // The error code is printed as 16 hex digits, so 15 zeros and one digit are enough for codes
    // below 16. The address is shown as the start of its 2 MiB block, 0x40800123 as 0x40800000.
    std::string expected = std::string(c.message) + "\r\nError Code: " + "000000000000000" + "0123456789abcdef"[c.error_code] +
                           "\r\nCR2: 0x0000000040800000\r\nRIP relative to _head: 0x0000000000005678\r\n"
                           "\r\n\r\nStopping.\r\n\r\n\r\n -- System halted";
    EXPECT_EQ(uart.transmitted, expected);
    EXPECT_FALSE(translate(early::top_level_table, kRegion + 8 * kMiB).present);
  }
}

TEST_F(PageFlagsTest, AFaultThatFindsNoTablePageHalts) {
  early::boot_table_pool.used = early::boot_table_pool.size;
  early::register_frame regs{};
  // No page directory covers this GiB yet, so the handler has to ask the full pool for one.
  early::host::processor.cr2 = 7 * kGiB;
  EXPECT_EQ(fatal_message([&] { handle_page_fault(&regs, 0); }), "Error: kernel_ident_mapping_init() failed\n");
  // The last block of the address space cannot be mapped up to its end; it halts rather than
  // returning into the same fault for ever.
  early::host::processor.cr2 = ~uint64_t{0};
  EXPECT_EQ(fatal_message([&] { handle_page_fault(&regs, 0); }), "Error: kernel_ident_mapping_init() failed\n");
}

TEST_F(PageFlagsTest, NmisAreCounted) {
  early::register_frame regs{};
  count_spurious_nmi(&regs, 0);
  count_spurious_nmi(&regs, 0);
  EXPECT_EQ(early::spurious_nmi_count, 2u);
}

}  // namespace
