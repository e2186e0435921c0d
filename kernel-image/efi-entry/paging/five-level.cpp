#include "efi-entry/paging/five-level.h"

#include "efi-entry/globals.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/memory/protect-text.h"
#include "efi-entry/options/options.h"

#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/paging/paging-cpu.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/text/string-routines.h"

namespace efi_stub {
namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kBelow4G = 0xFFFFFFFF;
constexpr uint8_t kNop = 0x90;

// The switch GDT: null, flat 32-bit code at 0x08, 64-bit code at 0x10 (the selectors the
// trampoline uses). Both code descriptors carry the accessed bit already, so loading them never
// writes to this read-only table.
alignas(8) constexpr uint64_t kSwitchGdt[] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};
static_assert(PAGING_CODE32_SELECTOR == 1 * 8 && PAGING_CODE64_SELECTOR == 2 * 8);

struct [[gnu::packed]] gdt_descriptor {
  uint16_t limit;
  uint64_t base;
};
static_assert(sizeof(gdt_descriptor) == 10);

uint8_t *physical_bytes(uint64_t address, uint64_t length) {
  return static_cast<uint8_t *>(early::physical_pointer(address, length));
}

}  // namespace

uint8_t *paging_trampoline_page;

EFI_STATUS efi_setup_5level_paging() {
  // On 32-bit firmware the mixed-mode tables stay what they are.
  if (!efi_is_native()) return EFI_SUCCESS;
  if (!early::cpu_has_la57()) return EFI_SUCCESS;

  uint64_t address = 0;
  EFI_STATUS status = efi_alloc_pages_below(2 * kPageSize, &address, kBelow4G);
  if (EFI_ERROR(status)) return status;
  uint8_t *page = physical_bytes(address, 2 * kPageSize);
  early::copy_paging_trampoline(page, address, early::kTrampolineCodeBytes);
  early::memset(page + early::kTrampolineCodeBytes, kNop, kPageSize - early::kTrampolineCodeBytes);
  paging_trampoline_page = page;
  // A failure warns by itself; the copy runs all the same where the firmware left it executable.
  efi_protect_kernel_text(address, kPageSize);
  return EFI_SUCCESS;
}

void efi_switch_paging_levels() {
  const bool have_five = (early::cpu_read_cr4() & early::kCr4La57) != 0;
  if (have_five != stub_opt_force_4level) return;
  if (paging_trampoline_page == nullptr) return;

  uint8_t *scratch = paging_trampoline_page + kPageSize;
  const uint64_t scratch_address = reinterpret_cast<uintptr_t>(scratch);
  const uint64_t cr3 = early::cpu_read_cr3();
  uint64_t top;
  if (!have_five) {
    // Four to five: the firmware's four-level hierarchy becomes the first 256 TiB of the new one.
    early::memset(scratch, 0, kPageSize);
    uint64_t entry = cr3 | early::kTopEntryFlags;
    early::memcpy(scratch, &entry, sizeof(entry));
    top = scratch_address;
  } else {
    // Five to four: the first P4D table is the new top, where CR3 can reach it from 32-bit mode.
    uint64_t entry;
    early::memcpy(&entry, physical_bytes(early::table_address_of(cr3), sizeof(entry)), sizeof(entry));
    top = early::table_address_of(entry);
    if (top > kBelow4G) {
      early::memcpy(scratch, physical_bytes(top, kPageSize), kPageSize);
      top = scratch_address;
    }
  }

  // The table's address is taken at run time: a descriptor the compiler could build as constant
  // data would hold an absolute address, which nothing relocates.
  uint64_t base = reinterpret_cast<uintptr_t>(kSwitchGdt);
  __asm__("" : "+r"(base));
  const gdt_descriptor gdt{sizeof(kSwitchGdt) - 1, base};
  early::cpu_load_gdt(&gdt);
  early::call_paging_trampoline(reinterpret_cast<uintptr_t>(paging_trampoline_page), top);
}

}  // namespace efi_stub
