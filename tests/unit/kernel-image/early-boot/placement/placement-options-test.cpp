// The option parse of the randomisation: "memmap" ranges and limits, "mem", the 1 GiB huge pages,
// "--", and the early-heap copy it parses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "early-boot/placement/placement-state.h"
#include "early-boot/unpack/early-heap.h"
#include "placement-fixture.h"

namespace {

using early_test::kGiB;
using early_test::kMiB;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;  // {start, size} of the memmap slots

// Higher than each limit in the cases below, so finding it unchanged after a parse shows that no
// option lowered the limit.
constexpr uint64_t kNoLimit = 1ull << 46;

class PlacementOptions : public early_test::PlacementTest {
 protected:
  // Starts each parse from fresh state, so the cases of a table do not leak into one another. The
  // limit is seeded after the reset, which keeps whatever the reset leaves there out of the
  // result; it has to be high because options can only lower it.
  void parse(const std::string &text) {
    early::reset_placement_state();
    early::memory_limit = kNoLimit;
    set_cmdline(text);
    early::parse_placement_options(reinterpret_cast<uintptr_t>(cmdline.c_str()));
  }
  // The memmap entries sit together in avoid_list from kAvoidMemmapFirst on, and memmap_count says
  // how many are filled. An entry of size 0 still counts.
  static Ranges memmap_ranges() {
    Ranges ranges;
    for (int i = 0; i < early::memmap_count; i++) {
      const early::mem_vector &r = early::avoid_list[early::kAvoidMemmapFirst + i];
      ranges.push_back({r.start, r.size});
    }
    return ranges;
  }
};

TEST_F(PlacementOptions, MemmapAndMem) {
  struct Case {
    const char *cmdline;
    Ranges ranges;
    uint64_t limit;
    bool overflow;
  };
  // A size followed by $, # or ! and a start fills a slot, @ does nothing, and a bare size lowers
  // the limit. There are four slots: pieces left over in the value that fills the last one raise
  // the overflow flag and are not parsed, so the 1G after 4M$4G sets no limit, while a fifth
  // separate memmap= is ignored without the flag. exactmap discards its whole value. A mem of 0
  // ends the parse, as a bare "--" does, so options after it have no effect.
  const Case cases[] = {
      {"memmap=64M$0x10000000", {{0x10000000, 64 * kMiB}}, kNoLimit, false},
      {"memmap=2G", {}, 2 * kGiB, false},
      {"memmap=1G@0x100000000", {}, kNoLimit, false},
      {"memmap=4K#0x1000,8K!0x2000", {{0x1000, 0x1000}, {0x2000, 0x2000}}, kNoLimit, false},
      {"memmap=64M$0", {}, 64 * kMiB, false},  // a start of 0 makes the piece a limit
      {"memmap=0$0x1000000", {{0x1000000, 0}}, kNoLimit, false},
      {"memmap=512M,64M$0x10000000", {{0x10000000, 64 * kMiB}}, 512 * kMiB, false},
      {"memmap=1M$1G,2M$2G,3M$3G,4M$4G,5M$5G",
       {{kGiB, kMiB}, {2 * kGiB, 2 * kMiB}, {3 * kGiB, 3 * kMiB}, {4 * kGiB, 4 * kMiB}}, kNoLimit, true},
      {"memmap=1M$1G,2M$2G,3M$3G,4M$4G",
       {{kGiB, kMiB}, {2 * kGiB, 2 * kMiB}, {3 * kGiB, 3 * kMiB}, {4 * kGiB, 4 * kMiB}}, kNoLimit, false},
      {"memmap=1M$1G memmap=2M$2G memmap=3M$3G memmap=4M$4G memmap=5M$5G",
       {{kGiB, kMiB}, {2 * kGiB, 2 * kMiB}, {3 * kGiB, 3 * kMiB}, {4 * kGiB, 4 * kMiB}}, kNoLimit, false},
      {"memmap=1M$1G,2M$2G,3M$3G memmap=4M$4G,1G", {{kGiB, kMiB}, {2 * kGiB, 2 * kMiB}, {3 * kGiB, 3 * kMiB},
                                                     {4 * kGiB, 4 * kMiB}}, kNoLimit, true},
      {"memmap=exactmap,64M$0x10000000 memmap=32M$0x20000000", {{0x20000000, 32 * kMiB}}, kNoLimit, false},
      {"memmap=foo,64M$0x10000000", {}, kNoLimit, false},  // no leading number ends the value
      {"memmap memmap= memmap=64M$0x10000000", {{0x10000000, 64 * kMiB}}, kNoLimit, false},
      {"\"memmap=64M$0x10000000\"", {{0x10000000, 64 * kMiB}}, kNoLimit, false},
      {"mem=4G memmap=2G", {}, 2 * kGiB, false},
      {"mem=2G mem=4G", {}, 2 * kGiB, false},  // a limit only ever comes down
      {"mem=nopentium memmap=64M$0x10000000", {{0x10000000, 64 * kMiB}}, kNoLimit, false},
      {"mem=0 memmap=64M$0x10000000 mem=1G", {}, kNoLimit, false},
      {"mem= memmap=64M$0x10000000", {}, kNoLimit, false},  // an empty value is 0 too
      {"mem memmap=64M$0x10000000", {{0x10000000, 64 * kMiB}}, kNoLimit, false},
      {"-- memmap=64M$0x10000000", {}, kNoLimit, false},
      {"mem=1G -- mem=512M memmap=64M$0x10000000", {}, kGiB, false},
      {"--=1 memmap=64M$0x10000000", {{0x10000000, 64 * kMiB}}, kNoLimit, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    parse(c.cmdline);
    EXPECT_EQ(memmap_ranges(), c.ranges);
    EXPECT_EQ(early::memory_limit, c.limit);
    EXPECT_EQ(early::memmap_overflow, c.overflow);
    // Overflow is reported through the flag alone; the parse prints nothing for it.
    EXPECT_EQ(warnings(), "");
  }
}

TEST_F(PlacementOptions, OneGigabyteHugePages) {
  struct Case {
    const char *cmdline;
    bool requested;
    uint64_t keep;
    const char *warning;
  };
  constexpr char kRepeated[] = "\n\nRepeatedly set hugeTLB page size of 1G!\n\n\n";
  // The order of options matters: a hugepages count is taken only while the latest hugepagesz was
  // 1 GiB. In the fifth case 1G turns the request on and 4 is kept, then 2M turns it off, so the 8
  // is ignored but the 4 stays. Sizes are compared as numbers, which is why 0x40000000 equals 1G.
  const Case cases[] = {
      {"hugepagesz=1G hugepages=4", true, 4, ""},
      {"hugepagesz=0x40000000 hugepages=0x10", true, 16, ""},
      {"hugepages=4 hugepagesz=1G", true, 0, ""},   // the count came before the size
      {"hugepagesz=1G hugepagesz=2M hugepages=4", false, 0, ""},
      {"hugepagesz=1G hugepages=4 hugepagesz=2M hugepages=8", false, 4, ""},
      {"hugepagesz=1G hugepagesz=1G hugepages=2", true, 2, kRepeated},
      {"default_hugepagesz=1G hugepages=4", false, 0, ""},  // other names with "hugepages" in them
      {"hugepagesz hugepagesz=1G hugepages", true, 0, ""},  // no values: nothing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    parse(c.cmdline);
    EXPECT_EQ(early::gb_pages_requested, c.requested);
    EXPECT_EQ(early::gb_pages_to_keep, c.keep);
    EXPECT_EQ(warnings(), c.warning);
  }
}

TEST_F(PlacementOptions, ParsesACopyFromTheEarlyHeapAndReleasesIt) {
  parse("memmap=1M$1G,2M$2G quiet");
  EXPECT_EQ(cmdline, "memmap=1M$1G,2M$2G quiet");  // the page's command line is not written
  EXPECT_EQ(early::early_heap_count, 0);
  // With the cursor back at the start, the copy takes no heap space from later allocations.
  EXPECT_EQ(early::early_heap_cursor, reinterpret_cast<uintptr_t>(early::early_heap_start));

  // Only the first 2,047 bytes are read: a word beyond them is not seen.
  parse(std::string(2047, 'x') + " mem=1G");
  EXPECT_EQ(early::memory_limit, kNoLimit);
  // Here the option fits: 2,030 filler bytes, a space and the six characters of mem=1G make 2,037
  // bytes, under the 2,047 that are read. Above, the filler alone used them up.
  parse(std::string(2030, 'x') + " mem=1G");
  EXPECT_EQ(early::memory_limit, kGiB);
}

TEST_F(PlacementOptions, NoRoomForTheCopyHalts) {
  // The command line below has 21 characters and a NUL, 22 bytes in all, so a heap of 16 cannot
  // hold the copy.
  early::early_heap_end = early::early_heap_start + 16;  // less than the command line needs
  set_cmdline("memmap=64M$0x10000000");
  EXPECT_EQ(fatal_message([&] { early::parse_placement_options(reinterpret_cast<uintptr_t>(cmdline.c_str())); }),
            "Failed to allocate space for tmp_cmdline");
}

}  // namespace
