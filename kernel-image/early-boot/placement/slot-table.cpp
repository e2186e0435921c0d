// The slot table: usable memory cut into areas of 2 MiB slots that keep clear of everything the
// kernel must not overwrite, and the random choice among all their slots.
#include "early-boot/placement/placement-state.h"

#include "early-boot/acpi/acpi.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/placement/kaslr-random.h"
#include "early-boot/shared-boot-params.h"

#include "boot-protocol/setup-data.h"

namespace early {
namespace {

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// value rounded up to a multiple of alignment (a power of two); false when that does not fit.
bool align_up(uint64_t value, uint64_t alignment, uint64_t *out) {
  uint64_t sum;
  if (__builtin_add_overflow(value, alignment - 1, &sum)) return false;
  *out = sum & ~(alignment - 1);
  return true;
}

bool overlaps(const mem_vector &range, uint64_t start, uint64_t end) {
  return range.start < end && start < range_end(range.start, range.size);
}

// Among the ranges that overlap [start, end), the one that starts lowest; of equal starts the first
// met: the avoided ranges in slot order, then each setup_data node followed by the range it names
// when it is an indirect node.
bool lowest_overlap(uint64_t start, uint64_t end, mem_vector *found) {
  bool any = false;
  auto consider = [&](const mem_vector &range) {
    if (!overlaps(range, start, end) || (any && range.start >= found->start)) return;
    *found = range;
    any = true;
  };
  for (const mem_vector &range : avoid_list) consider(range);

  using boot_protocol::setup_data;
  using boot_protocol::setup_indirect;
  for (uint64_t node = shared_boot_params->hdr.setup_data; node != 0;) {
    const setup_data header = read_physical<setup_data>(node);
    consider({node, sizeof(setup_data) + uint64_t{header.len}});
    // A node too short for its record names nothing.
    if (header.type == boot_protocol::kSetupDataIndirect && header.len >= sizeof(setup_indirect)) {
      const setup_indirect indirect = read_physical<setup_indirect>(node + sizeof(setup_data));
      if (indirect.type != boot_protocol::kSetupDataIndirect) consider({indirect.addr, indirect.len});
    }
    node = header.next;
  }
  return any;
}

void append_slot_area(uint64_t start, uint64_t size, uint64_t image_size) {
  if (slot_area_count == kMaxSlotAreas) return;
  const uint64_t num = 1 + (size - image_size) / kSlotSize;
  slot_areas[slot_area_count++] = {start, num};
  slot_total += num;
}

}  // namespace

void store_region_slots(const mem_vector &region, uint64_t image_size) {
  if (gb_pages_to_keep == 0) {
    append_slot_area(region.start, region.size, image_size);
    return;
  }
  const uint64_t region_end = region.start + region.size;
  uint64_t gb_start;
  uint64_t gb_end = region_end & ~(kGigabytePage - 1);
  if (!align_up(region.start, kGigabytePage, &gb_start) || gb_start >= gb_end) {
    append_slot_area(region.start, region.size, image_size);
    return;
  }
  if (gb_start >= region.start + image_size) append_slot_area(region.start, gb_start - region.start, image_size);

  // [gb_start, gb_end) stays free for the huge pages.
  const uint64_t pages = (gb_end - gb_start) / kGigabytePage;
  if (pages > gb_pages_to_keep) {
    gb_end = gb_start + gb_pages_to_keep * kGigabytePage;
    gb_pages_to_keep = 0;
  } else {
    gb_pages_to_keep -= pages;
  }
  if (region_end >= gb_end + image_size) append_slot_area(gb_end, region_end - gb_end, image_size);
}

void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size) {
  uint64_t region_start = max_u64(start, minimum);
  const uint64_t region_end = min_u64(range_end(start, size), memory_limit);
  if (slot_area_count == kMaxSlotAreas) return;

  for (;;) {
    // A start that cannot be aligned lies above every end.
    if (!align_up(region_start, kSlotSize, &region_start) || region_start > region_end) return;
    const uint64_t region_size = region_end - region_start;
    if (region_size < image_size) return;

    mem_vector overlap;
    if (!lowest_overlap(region_start, region_end, &overlap)) {
      store_region_slots({region_start, region_size}, image_size);
      return;
    }
    if (overlap.start >= region_start + image_size)
      store_region_slots({region_start, overlap.start - region_start}, image_size);
    if (slot_area_count == kMaxSlotAreas) return;
    region_start = range_end(overlap.start, overlap.size);
  }
}

bool process_candidate_region(const mem_vector &region, uint64_t minimum, uint64_t image_size) {
  if (immovable_count == 0) {
    scan_region_for_slots(region.start, region.size, minimum, image_size);
    return slot_area_count == kMaxSlotAreas;
  }
  // Only the parts that the SRAT lists as memory that cannot be hot-removed.
  const uint64_t end = range_end(region.start, region.size);
  for (int i = 0; i < immovable_count; i++) {
    const mem_vector immovable = {immovable_regions[i].base, immovable_regions[i].length};
    if (!overlaps(immovable, region.start, end)) continue;
    const uint64_t start = max_u64(region.start, immovable.start);
    scan_region_for_slots(start, min_u64(end, range_end(immovable.start, immovable.size)) - start, minimum,
                          image_size);
    if (slot_area_count == kMaxSlotAreas) return true;
  }
  return false;
}

uint64_t choose_slot_address() {
  if (slot_total == 0) return 0;
  uint64_t slot = kaslr_random_u64("Physical") % slot_total;
  for (unsigned i = 0; i < slot_area_count; i++) {
    if (slot < slot_areas[i].num) return slot_areas[i].addr + slot * kSlotSize;
    slot -= slot_areas[i].num;
  }
  return 0;
}

}  // namespace early
