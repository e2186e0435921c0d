// The identity-mapping builder on arbitrary ranges (what a loader's setup_data lengths, command-line
// address or a faulting address make of them), four- or five-level, with or without 1 GiB leaves and
// an offset, over a pool that may run short. The tables are host pages, so a write outside one stops
// the run; and whatever the input, a request that succeeds must leave every 2 MiB block of its range
// translating to its physical address, and one that fails must have used the whole pool.
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include "early-boot/identity-map/identity-map.h"
#include "early-boot/paging/paging-levels.h"
#include "early-state.h"
#include "fuzz-input.h"
#include "page-tables.h"

namespace {

constexpr uint64_t k2M = 0x200000;

[[noreturn]] void broken(const char *what) {
  fprintf(stderr, "identity-map fuzz: %s\n", what);
  __builtin_trap();
}

// The first, last and a middle block of [start, end) translate to themselves less the offset.
void check_mapped(uint64_t top, uint64_t start, uint64_t end, uint64_t offset) {
  const uint64_t first = start & ~(k2M - 1), last = (end - 1) & ~(k2M - 1);
  for (uint64_t block : {first, last, first + ((last - first) / 2 & ~(k2M - 1))}) {
    const early_test::Translation t = early_test::translate(top, block + offset);
    if (!t.present) broken("a block of a mapped range is not present");
    if (t.physical != block) broken("a block of a mapped range translates elsewhere");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  early_test::reset_early_state();
  const uint8_t flags = data[0];
  const size_t pool_pages = data[1] % 48;
  data += 2;
  size -= 2;
  if (flags & 1) early_test::use_five_level_paging();

  early_test::TablePages top(1);
  early_test::TablePages pool(pool_pages);
  early::ident_map_params p{};
  p.alloc_table = early_test::TablePages::alloc;
  p.context = &pool;
  p.leaf_flags = early::kBootLeafFlags;
  p.allow_1g_leaves = (flags & 2) != 0;
  // A kernel-map style offset; physical addresses then stay below it.
  p.offset = (flags & 4) ? 0xFFFF800000000000 : 0;
  const uint64_t physical_limit = p.offset ? uint64_t{1} << 46 : 0;

  for (int i = 0; i < 8 && size > 0; ++i) {
    // Physical addresses have at most 52 bits; with the offset they stay below it, and without one
    // the virtual range must stay in the address space the levels cover.
    const uint64_t space = p.offset ? physical_limit : five_level_paging ? uint64_t{1} << 52 : uint64_t{1} << 48;
    const uint64_t start = fuzz_input::take<uint64_t>(data, size) % space;
    const uint64_t length = fuzz_input::take<uint64_t>(data, size) % (uint64_t{64} << 30);
    const uint64_t end = length < space - start ? start + length : space;
    const size_t before = pool.taken();
    const int result = early::kernel_ident_mapping_init(&p, top.page(0), start, end);
    if (result == 0 && start < end) check_mapped(top.page(0), start, end, p.offset);
    if (result != 0 && (result != early::kNoTablePage || pool.taken() != pool.count()))
      broken("a failure that is not the pool running out");
    if (pool.taken() < before) broken("pages came back");
  }
  early_test::reset_early_state();
  return 0;
}
