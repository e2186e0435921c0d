// configure_paging_levels: the boot-loader road's switch between four- and five-level paging,
// made from two pages of low memory that are borrowed and given back.
#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/firmware/efi-tables.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/startup/boot-params-cleanup.h"
#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/text/string-routines.h"

namespace early {

using boot_protocol::boot_params;

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPageMask = ~(kPageSize - 1);
constexpr uint64_t kTrampolineAreaBytes = 2 * kPageSize;

// Below the EBDA and the video memory on every machine that reports less: the last page before
// 0xA0000 is often the EBDA itself.
constexpr uint64_t kLowMemoryLimit = 0x9F000;
// Base memory or an EBDA below this is not believed.
constexpr uint64_t kLowMemoryFloor = 0x20000;
// BIOS data area words: base memory in KiB, and the EBDA's real-mode segment.
constexpr uint64_t kBdaBaseMemoryKib = 0x413;
constexpr uint64_t kBdaEbdaSegment = 0x40E;

// What the two pages of a switch (the new top-level table, the trampoline copy) held before.
alignas(kPageSize) uint8_t trampoline_save_area[kTrampolineAreaBytes];

uint64_t low_memory_limit(const boot_params &bp) {
  if (efi_loader_kind(&bp) != kEfiLoaderNone) return kLowMemoryLimit;
  uint64_t limit = uint64_t{read_physical<uint16_t>(kBdaBaseMemoryKib)} * 1024;
  if (limit < kLowMemoryFloor || limit > kLowMemoryLimit) limit = kLowMemoryLimit;
  uint64_t ebda = uint64_t{read_physical<uint16_t>(kBdaEbdaSegment)} << 4;
  if (ebda > kLowMemoryFloor && ebda < limit) return ebda & kPageMask;
  return limit & kPageMask;
}

void set_level_values(bool five) {
  five_level_paging = five ? 1 : 0;
  top_level_shift = five ? 48 : 39;
  p4d_entry_count = five ? 512 : 1;
}

}  // namespace

uint64_t trampoline_place(const boot_params &bp) {
  const uint64_t limit = low_memory_limit(bp);
  for (unsigned i = boot_protocol::e820_rows(bp); i-- > 0;) {
    const boot_protocol::e820_entry &row = bp.e820_table[i];
    if (row.addr >= limit || row.type != boot_protocol::kE820Ram) continue;
    uint64_t end = row.size < limit - row.addr ? row.addr + row.size : limit;
    uint64_t place = (end & kPageMask) - kTrampolineAreaBytes;  // wraps for a row ending below 8 KiB
    if (place < row.addr) continue;
    return place <= limit ? place : limit - kTrampolineAreaBytes;
  }
  return limit - kTrampolineAreaBytes;
}

}  // namespace early

using namespace early;

void configure_paging_levels(boot_params *bp, uint64_t new_top_page) {
  sanitize_boot_params(bp);
  shared_boot_params = bp;

  const bool want_five = find_cmdline_flag("no5lvl") <= 0 && cpu_has_la57();
  set_level_values(want_five);
  const bool have_five = (cpu_read_cr4() & kCr4La57) != 0;
  if (have_five == want_five) return;

  const uint64_t place = trampoline_place(*bp);
  auto *area = static_cast<uint8_t *>(physical_pointer(place, kTrampolineAreaBytes));
  memcpy(trampoline_save_area, area, kTrampolineAreaBytes);
  memset(area, 0, kTrampolineAreaBytes);

  uint8_t *top = area;
  uint8_t *code = area + kPageSize;
  copy_paging_trampoline(code, place + kPageSize, kTrampolineBytes);

  const uint64_t cr3 = cpu_read_cr3();
  if (!have_five) {
    // Four to five: the current four-level table becomes the first P4D table.
    uint64_t entry = cr3 | kTopEntryFlags;
    memcpy(top, &entry, sizeof(entry));
  } else {
    // Five to four: the first P4D table becomes the top-level table.
    uint64_t entry;
    memcpy(&entry, physical_pointer(table_address_of(cr3), sizeof(entry)), sizeof(entry));
    memcpy(top, physical_pointer(table_address_of(entry), kPageSize), kPageSize);
  }
  call_paging_trampoline(place + kPageSize, place);

  memcpy(physical_pointer(new_top_page, kPageSize), top, kPageSize);
  cpu_write_cr3(new_top_page);
  memcpy(area, trampoline_save_area, kTrampolineAreaBytes);
}
