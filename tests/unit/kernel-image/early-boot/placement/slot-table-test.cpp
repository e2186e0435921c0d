// The slot table's own steps: areas around 1 GiB huge pages, the SRAT's intersections, the cap of
// 100 areas and the random choice among the slots.
#include <gtest/gtest.h>

#include <map>

#include "early-boot/acpi/acpi.h"
#include "early-boot/placement/placement-state.h"
#include "early-boot/shared-boot-params.h"
#include "placement-fixture.h"

namespace {

using early_test::kGiB;
using early_test::kMiB;
using early_test::SlotAreas;

constexpr uint64_t kImage = 64 * kMiB;

class SlotTable : public early_test::PlacementTest {
 protected:
  void SetUp() override {
    PlacementTest::SetUp();
    early::shared_boot_params = &params;
    fresh_table();
  }
  static void fresh_table() {
    early::reset_placement_state();
    early::memory_limit = 1ull << 46;
  }
};

TEST_F(SlotTable, HugePagesAreCutOutOfRegions) {
  struct Case {
    const char *what;
    uint64_t start, size, keep;
    SlotAreas areas;
    uint64_t keep_after;
  };
  const Case cases[] = {
      {"no pages to keep", 4 * kGiB + 2 * kMiB, kGiB, 0, {{4 * kGiB + 2 * kMiB, 481}}, 0},
      {"no whole page inside", 4 * kGiB + 2 * kMiB, 512 * kMiB, 2, {{4 * kGiB + 2 * kMiB, 225}}, 2},
      {"head and tail too small", 5 * kGiB - 32 * kMiB, kGiB + 64 * kMiB - 2 * kMiB, 1, {}, 0},
      {"more pages than wanted", 5 * kGiB, 2 * kGiB, 1, {{6 * kGiB, 481}}, 0},
      {"fewer pages than wanted", 5 * kGiB - kImage, 2 * kGiB + kImage, 3, {{5 * kGiB - kImage, 1}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_table();
    early::gb_pages_to_keep = c.keep;
    early::store_region_slots({c.start, c.size}, kImage);
    EXPECT_EQ(slot_table(), c.areas);
    EXPECT_EQ(early::gb_pages_to_keep, c.keep_after);
  }
}

TEST_F(SlotTable, ScanKeepsBetweenMinimumAndLimit) {
  early::memory_limit = 4 * kGiB + 128 * kMiB;
  early::scan_region_for_slots(4 * kGiB - 256 * kMiB, kGiB, 4 * kGiB - 100 * kMiB, kImage);
  // The minimum rounds up to 2 MiB: [4 GiB - 100 MiB, 4 GiB + 128 MiB) holds 83 slots.
  EXPECT_EQ(slot_table(), (SlotAreas{{4 * kGiB - 100 * kMiB, 83}}));

  // A region whose end does not fit the address space counts up to the top, not from 0.
  fresh_table();
  early::scan_region_for_slots(UINT64_MAX - kGiB + 1, 2 * kGiB, 16 * kMiB, kImage);
  EXPECT_EQ(slot_table(), SlotAreas{});
  early::memory_limit = UINT64_MAX;
  early::scan_region_for_slots(UINT64_MAX - 0xFFFFF, kGiB, 16 * kMiB, kImage);
  EXPECT_EQ(slot_table(), SlotAreas{});
}

TEST_F(SlotTable, ImmovableRegionsCutTheCandidate) {
  early::immovable_regions[0] = {3 * kGiB, 2 * kGiB};         // [3 GiB, 5 GiB): its top part
  early::immovable_regions[1] = {5 * kGiB + kImage, kGiB};    // inside
  early::immovable_regions[2] = {8 * kGiB, kGiB};             // touching the end: no overlap
  early::immovable_count = 3;
  EXPECT_FALSE(early::process_candidate_region({4 * kGiB, 4 * kGiB}, 16 * kMiB, kImage));
  EXPECT_EQ(slot_table(), (SlotAreas{{4 * kGiB, 481}, {5 * kGiB + kImage, 481}}));

  // Full after the first intersection: the walk is told to stop.
  fresh_table();
  early::immovable_regions[0] = {0, UINT64_MAX};
  early::immovable_count = 1;
  early::slot_area_count = early::kMaxSlotAreas - 1;
  EXPECT_TRUE(early::process_candidate_region({4 * kGiB, kGiB}, 16 * kMiB, kImage));
  EXPECT_EQ(early::slot_areas[99].addr, 4 * kGiB);
}

TEST_F(SlotTable, EveryDrawLandsOnASlotAndEverySlotIsDrawn) {
  early::store_region_slots({4 * kGiB, kImage + 2 * kMiB}, kImage);  // two slots
  early::store_region_slots({8 * kGiB, kImage + 4 * kMiB}, kImage);  // three
  std::map<uint64_t, int> drawn;
  for (uint64_t value = 0; value < 200; value++) {
    set_random(value * 0x9E3779B97F4A7C15);
    drawn[early::choose_slot_address()]++;
  }
  std::vector<uint64_t> slots;
  for (const auto &[address, count] : drawn) slots.push_back(address);
  EXPECT_EQ(slots, (std::vector<uint64_t>{4 * kGiB, 4 * kGiB + 2 * kMiB, 8 * kGiB, 8 * kGiB + 2 * kMiB,
                                          8 * kGiB + 4 * kMiB}));

  fresh_table();
  EXPECT_EQ(early::choose_slot_address(), 0u);
}

}  // namespace
