// The tables and steps of load-address randomisation on the boot-loader road. Everything here is
// filled during the one call of randomize_load_addresses (which starts it afresh) and read by
// nothing afterwards; the steps are separate so that the host tests can drive each of them.
#pragma once

#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"
#include "boot-protocol/kernel-payload.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

struct mem_vector {
  uint64_t start;
  uint64_t size;
};

// num slots of 2 MiB, the first at addr.
struct slot_area {
  uint64_t addr;
  uint64_t num;
};

inline constexpr uint64_t kSlotSize = boot_protocol::kKernelAlignment;  // placement alignment: 2 MiB
inline constexpr uint64_t kGigabytePage = 0x40000000;    // a 1 GiB huge page
inline constexpr uint64_t kMemoryLimit4Level = 1ull << 46;
inline constexpr uint64_t kMemoryLimit5Level = 1ull << 52;
inline constexpr uint64_t kMinimumCeiling = 0x20000000;  // the lowest address never needs to exceed 512 MiB

// The ranges the kernel must not overlap, by slot.
inline constexpr unsigned kAvoidImage = 0;       // kernel_payload up to the end of the output buffer
inline constexpr unsigned kAvoidInitrd = 1;
inline constexpr unsigned kAvoidCmdline = 2;     // {0, 0} without a command line
inline constexpr unsigned kAvoidBootParams = 3;
inline constexpr unsigned kAvoidMemmapFirst = 4;  // up to four "memmap" ranges
inline constexpr unsigned kMaxMemmapRanges = 4;
inline constexpr unsigned kAvoidSlots = kAvoidMemmapFirst + kMaxMemmapRanges;
inline constexpr unsigned kMaxSlotAreas = 100;

extern mem_vector avoid_list[kAvoidSlots];
extern uint64_t memory_limit;  // the highest address the kernel may end at
extern int memmap_count;
extern bool memmap_overflow;   // a "memmap" value named more ranges than there are slots
extern bool gb_pages_requested;  // the last "hugepagesz" asked for 1 GiB pages
extern uint64_t gb_pages_to_keep;  // 1 GiB pages still to be left out of the slot table
extern slot_area slot_areas[kMaxSlotAreas];
extern unsigned slot_area_count;
extern uint64_t slot_total;
extern int immovable_count;  // entries of immovable_regions (acpi/acpi.h) in force; 0: no restriction

// Zeroes every table above.
void reset_placement_state();

// Reads "memmap", "mem", "hugepagesz" and "hugepages" (up to a word "--") from a copy of the command
// line at cmdline_address taken from the early heap, which is released again. Halts when the heap
// has no room for the copy.
void parse_placement_options(uint64_t cmdline_address);

// Scans the usable memory the firmware described (the EFI memory map when efi_info carries an EFI
// signature, else the e820 table) for slots at or above minimum that hold image_size bytes.
void walk_memory_map(const boot_protocol::boot_params &bp, uint64_t minimum, uint64_t image_size);

// Scans region, or its intersections with the immovable regions when the SRAT listed any; true
// once the slot table is full.
bool process_candidate_region(const mem_vector &region, uint64_t minimum, uint64_t image_size);
// Stores the slots of [start, start + size) that lie at or above minimum, below memory_limit and
// clear of the avoided ranges, the setup_data nodes and the ranges indirect nodes name.
void scan_region_for_slots(uint64_t start, uint64_t size, uint64_t minimum, uint64_t image_size);
// Appends the region's slots (it holds at least image_size bytes from a 2 MiB-aligned start), leaving
// whole 1 GiB pages out while gb_pages_to_keep asks for them.
void store_region_slots(const mem_vector &region, uint64_t image_size);

// A random slot of the table, 0 when it is empty.
uint64_t choose_slot_address();

// start + size, or the top of the address space when the sum does not fit.
inline uint64_t range_end(uint64_t start, uint64_t size) {
  uint64_t end;
  return __builtin_add_overflow(start, size, &end) ? UINT64_MAX : end;
}

}  // namespace early
