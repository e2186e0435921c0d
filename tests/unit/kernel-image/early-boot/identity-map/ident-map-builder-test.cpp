// The generic mapping builder over host table pages: which leaves and tables a range makes, at
// which offset, with which flags, what stays untouched, and what happens when pages run out.
#include "early-boot/identity-map/identity-map.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"
#include "early-state.h"
#include "page-tables.h"

namespace {

using namespace early_test;
using IdentityMapTest = EarlyBootTest;
using early::ident_map_params;
using early::kernel_ident_mapping_init;

constexpr uint64_t kLeaf = 0x1E3;
constexpr uint64_t kTable = 0x63;

ident_map_params request(TablePages &pages, uint64_t offset = 0, bool one_gig = false) {
  ident_map_params p{};
  p.alloc_table = TablePages::alloc;
  p.free_table = TablePages::free;
  p.context = &pages;
  p.leaf_flags = kLeaf;
  p.offset = offset;
  p.allow_1g_leaves = one_gig;
  p.table_flags = kTable;
  return p;
}

uint64_t table_of(uint64_t entry) { return entry & early::physical_address_mask & ~uint64_t{0xFFF}; }

std::vector<uint8_t> snapshot(const TablePages &pages) {
  const uint8_t *first = reinterpret_cast<const uint8_t *>(pages.page(0));
  return std::vector<uint8_t>(first, first + pages.count() * 4096);
}

// Every 2 MiB block of [start, end) translates to itself as a 2 MiB leaf; the blocks on either
// side do not.
void expect_mapped_blocks(uint64_t top, uint64_t start, uint64_t end, uint64_t offset = 0) {
  for (uint64_t va = start; va < end; va += 2 * kMiB) {
    Translation t = translate(top, va + 0x1234);
    ASSERT_TRUE(t.present) << std::hex << va;
    EXPECT_EQ(t.physical, va - offset + 0x1234) << std::hex << va;
    EXPECT_EQ(t.leaf_size, 2 * kMiB);
    EXPECT_EQ(t.leaf & 0xFFF, kLeaf);
  }
  EXPECT_FALSE(translate(top, start - 2 * kMiB).present);
  EXPECT_FALSE(translate(top, end).present);
}

TEST_F(IdentityMapTest, RangesAcrossGibAnd512GibBoundariesAreFilledStepByStep) {
  TablePages pages(8);
  uint64_t top = pages.take();
  ident_map_params p = request(pages);
  const uint64_t start = 512 * kGiB - 2 * kMiB, end = 512 * kGiB + kGiB + 4 * kMiB;
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, start, end), 0);
  expect_mapped_blocks(top, start, end);
  // Top, two third-level tables (one per 512 GiB) and three page directories (1 GiB each).
  EXPECT_EQ(pages.taken(), 6u);
  // Entries that point to third-level tables carry bit 58; those that point to page directories
  // do not.
  const uint64_t pml4e = entry(top, 1);
  EXPECT_EQ(pml4e, table_of(pml4e) | kTable | early::kPteSoftware58);
  const uint64_t pdpte = entry(table_of(pml4e), 1);
  EXPECT_EQ(pdpte, table_of(pdpte) | kTable);
}

TEST_F(IdentityMapTest, AnOffsetMapsVirtualAboveThePhysicalRange) {
  TablePages pages(4);
  uint64_t top = pages.take();
  const uint64_t offset = 0xFFFF888000000000;  // a direct-map style offset
  ident_map_params p = request(pages, offset);
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, 6 * kMiB, 10 * kMiB), 0);
  expect_mapped_blocks(top, offset + 6 * kMiB, offset + 10 * kMiB, offset);
  EXPECT_FALSE(translate(top, 6 * kMiB).present) << "the physical range itself is not mapped";
}

TEST_F(IdentityMapTest, OneGibLeavesWhereAllowedAndWholeAndExistingOnesStay) {
  TablePages pages(4);
  uint64_t top = pages.take();
  ident_map_params p = request(pages, 0, true);
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, kGiB, 3 * kGiB + 2 * kMiB), 0);
  EXPECT_EQ(translate(top, kGiB + 5).leaf_size, kGiB);
  EXPECT_EQ(translate(top, 2 * kGiB + 5).physical, 2 * kGiB + 5);
  EXPECT_EQ(translate(top, 3 * kGiB).leaf_size, 2 * kMiB);  // a partial GiB: a page directory
  EXPECT_EQ(pages.taken(), 3u);

  // A 1 GiB leaf that is already there stays, even where the request now wants 2 MiB pieces.
  ident_map_params small = request(pages, 0, false);
  std::vector<uint8_t> before = snapshot(pages);
  ASSERT_EQ(kernel_ident_mapping_init(&small, top, kGiB + 4 * kMiB, kGiB + 8 * kMiB), 0);
  EXPECT_EQ(snapshot(pages), before);
}

TEST_F(IdentityMapTest, AMappedRangeWritesNothingAndOccupiedEntriesStay) {
  TablePages pages(4);
  uint64_t top = pages.take();
  ident_map_params p = request(pages);
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, 0, 8 * kMiB), 0);
  const size_t taken = pages.taken();
  std::vector<uint8_t> before = snapshot(pages);
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, 2 * kMiB, 6 * kMiB), 0);
  EXPECT_EQ(pages.taken(), taken);
  EXPECT_EQ(snapshot(pages), before);

  // Entries with only the page-size or the global bit count as occupied and are not overwritten.
  uint64_t *pmd = reinterpret_cast<uint64_t *>(table_of(entry(table_of(entry(top, 0)), 0)));
  pmd[4] = 0x80;  // 8 MiB
  pmd[5] = 0x100;
  pmd[6] = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, 8 * kMiB, 14 * kMiB), 0);
  EXPECT_EQ(pmd[4], 0x80u);
  EXPECT_EQ(pmd[5], 0x100u);
  EXPECT_EQ(pmd[6], 12 * kMiB | kLeaf);
}

TEST_F(IdentityMapTest, RunningOutOfTablePagesFailsWithWhatWasMappedKept) {
  // [0, 1 GiB + 2 MiB) under an existing top: a third-level table and two page directories. A table
  // is linked only once everything below it is filled, so a shortfall anywhere leaves the range
  // unreachable, and the pages taken until then unlinked.
  struct Case {
    size_t pages;
    int result;
  };
  for (const Case c : {Case{0, early::kNoTablePage}, {1, early::kNoTablePage}, {2, early::kNoTablePage}, {3, 0}}) {
    SCOPED_TRACE(c.pages);
    TablePages tops(1);
    TablePages pages(c.pages);
    ident_map_params p = request(pages);
    EXPECT_EQ(kernel_ident_mapping_init(&p, tops.take(), 0, kGiB + 2 * kMiB), c.result);
    EXPECT_EQ(translate(tops.page(0), 0).present, c.result == 0);
    EXPECT_EQ(translate(tops.page(0), kGiB).present, c.result == 0);
    EXPECT_EQ(pages.taken(), c.pages);
  }
}

TEST_F(IdentityMapTest, TableFlagsDefaultToTheBootMappingsAndAreLimitedToTheSupportedOnes) {
  TablePages pages(4);
  uint64_t top = pages.take();
  cbit_mask = uint64_t{1} << 47;
  early::supported_entry_flags = ~uint64_t{0x20};  // no accessed bit
  ident_map_params p = request(pages);
  p.table_flags = 0;
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, 0, 2 * kMiB), 0);
  EXPECT_EQ(p.table_flags, (uint64_t{1} << 47) | 0x43);
  EXPECT_EQ(entry(top, 0), pages.page(1) | (uint64_t{1} << 47) | 0x43 | early::kPteSoftware58);
}

TEST_F(IdentityMapTest, FiveLevelTablesGetFourthLevelTablesOfTheirOwn) {
  early_test::use_five_level_paging();
  TablePages pages(12);
  uint64_t top = pages.take();
  ident_map_params p = request(pages);
  const uint64_t high = uint64_t{1} << 48;  // the second top-level entry
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, 0, 2 * kMiB), 0);
  ASSERT_EQ(kernel_ident_mapping_init(&p, top, high + 512 * kGiB, high + 512 * kGiB + 2 * kMiB), 0);
  EXPECT_TRUE(translate(top, 0).present);
  EXPECT_EQ(translate(top, high + 512 * kGiB + 8).physical, high + 512 * kGiB + 8);
  // Per range: a fourth-level, a third-level table and a page directory.
  EXPECT_EQ(pages.taken(), 7u);
  EXPECT_NE(entry(top, 1) & early::kPteSoftware58, 0u);
  const uint64_t p4d = table_of(entry(top, 1));
  EXPECT_NE(entry(p4d, 1) & early::kPteSoftware58, 0u);
  EXPECT_EQ(entry(p4d, 0), 0u);
}

TEST_F(IdentityMapTest, FreeingReleasesEveryTableBelowBeforeAbove) {
  for (int levels : {4, 5}) {
    SCOPED_TRACE(levels);
    early_test::reset_early_state();
    if (levels == 5) {
      early_test::use_five_level_paging();
    }
    TablePages pages(16);
    uint64_t top = pages.take();
    ident_map_params p = request(pages);
    ASSERT_EQ(kernel_ident_mapping_init(&p, top, 0, 4 * kMiB), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&p, top, 600 * kGiB, 600 * kGiB + 2 * kMiB), 0);
    // A 4 KiB table under the first page directory, as a split leaves it.
    const uint64_t pud = table_of(entry(levels == 5 ? table_of(entry(top, 0)) : top, 0));
    const uint64_t pmd = table_of(entry(pud, 0));
    const uint64_t pt = pages.take();
    reinterpret_cast<uint64_t *>(pmd)[0] = pt | kTable;

    early::free_identity_tables(&p, top);
    std::vector<uint64_t> freed = pages.freed;
    ASSERT_EQ(freed.size(), pages.taken());
    std::vector<uint64_t> sorted = freed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a table freed twice";
    EXPECT_EQ(freed.back(), top);
    auto at = [&](uint64_t page) { return std::find(freed.begin(), freed.end(), page) - freed.begin(); };
    EXPECT_LT(at(pt), at(pmd));
    EXPECT_LT(at(pmd), at(pud));
  }
}

}  // namespace
