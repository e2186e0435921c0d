#include "early-boot/placement/randomize.h"

#include "early-boot/acpi/acpi.h"
#include "early-boot/console/fatal.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/placement/kaslr-random.h"
#include "early-boot/placement/placement-state.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/text/string-routines.h"

#include "boot-protocol/kernel-payload.h"

namespace early {

mem_vector avoid_list[kAvoidSlots];
uint64_t memory_limit;
int memmap_count;
bool memmap_overflow;
bool gb_pages_requested;
uint64_t gb_pages_to_keep;
slot_area slot_areas[kMaxSlotAreas];
unsigned slot_area_count;
uint64_t slot_total;
int immovable_count;

namespace {

using boot_protocol::kKernelPhysicalBase;   // the link-time address, 16 MiB
using boot_protocol::kKernelVirtualWindow;  // the kernel mapping area above it

constexpr char kNoSuitableRegion[] = "Physical KASLR disabled: no suitable memory region!";

// The ranges that hold what the kernel must not overwrite while it is unpacked and started.
void fill_avoid_list(const boot_protocol::boot_params &bp, uint64_t input, uint64_t output) {
  avoid_list[kAvoidImage] = {input, output + bp.hdr.init_size - input};
  avoid_list[kAvoidInitrd] = {boot_protocol::ramdisk_address(bp), boot_protocol::ramdisk_length(bp)};
  if (const uint64_t cmdline = get_cmdline_address(); cmdline != 0)
    avoid_list[kAvoidCmdline] = {cmdline,
                                 strnlen(reinterpret_cast<const char *>(cmdline), boot_protocol::kCmdlineSize) + 1};
  avoid_list[kAvoidBootParams] = {reinterpret_cast<uintptr_t>(&bp), sizeof(bp)};
}

uint64_t choose_physical_address(const boot_protocol::boot_params &bp, uint64_t minimum, uint64_t image_size) {
  if (image_size > memory_limit || minimum > memory_limit - image_size || memmap_overflow) {
    print_warning(kNoSuitableRegion);
    return 0;
  }
  walk_memory_map(bp, minimum, image_size);
  const uint64_t address = choose_slot_address();
  if (address < minimum || address > memory_limit - image_size) {
    print_warning("Invalid physical address chosen!\n");
    print_warning(kNoSuitableRegion);
    return 0;
  }
  if (address == 0) print_warning(kNoSuitableRegion);
  return address;
}

}  // namespace

void reset_placement_state() {
  for (mem_vector &range : avoid_list) range = {};
  memory_limit = 0;
  memmap_count = 0;
  memmap_overflow = false;
  gb_pages_requested = false;
  gb_pages_to_keep = 0;
  for (slot_area &area : slot_areas) area = {};
  slot_area_count = 0;
  slot_total = 0;
  immovable_count = 0;
}

void randomize_load_addresses(uint64_t input, uint64_t *output, uint64_t needed_size, uint64_t *virtual_address) {
  // The lookup gives -1 without any command line, which disables randomisation the same way.
  if (find_cmdline_flag("nokaslr") != 0) {
    print_warning("KASLR disabled: 'nokaslr' on cmdline.");
    return;
  }
  boot_protocol::boot_params &bp = *shared_boot_params;
  bp.hdr.loadflags |= boot_protocol::kKaslrFlag;

  reset_placement_state();
  memory_limit = five_level_paging ? kMemoryLimit5Level : kMemoryLimit4Level;
  fill_avoid_list(bp, input, *output);
  if (const uint64_t cmdline = get_cmdline_address(); cmdline != 0) parse_placement_options(cmdline);
  immovable_count = collect_immovable_regions();

  uint64_t minimum = *output < kMinimumCeiling ? *output : kMinimumCeiling;
  minimum = (minimum + kSlotSize - 1) & ~(kSlotSize - 1);

  const uint64_t physical = choose_physical_address(bp, minimum, needed_size);
  if (physical != 0) *output = physical;

  // The virtual address is chosen apart from the physical one, in 2 MiB steps above 16 MiB. An image
  // larger than the window gets the link-time address, which the extraction entry then refuses.
  const uint64_t virtual_slots =
      needed_size <= kKernelVirtualWindow ? ((kKernelVirtualWindow - needed_size) >> 21) + 1 : 1;
  *virtual_address = kKernelPhysicalBase + ((kaslr_random_u64("Virtual") % virtual_slots) << 21);
}

}  // namespace early
