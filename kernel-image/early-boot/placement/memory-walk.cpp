// The firmware's description of usable memory, in the order the firmware gave it: the EFI memory map
// a loader left in efi_info, else the e820 table of the boot-parameters page.
#include "early-boot/placement/placement-state.h"

#include "early-boot/cpu/physical-memory.h"
#include "early-boot/firmware/efi-tables.h"
#include "early-boot/placement/soft-reserve.h"

#include "efi/efi.h"
#include "efi/tables/memory-attribute.h"

namespace early {
namespace {

using boot_protocol::boot_params;

void walk_efi_map(const boot_params &bp, uint64_t minimum, uint64_t image_size) {
  const uint64_t map = boot_protocol::efi_memory_map_address(bp.efi_info);
  const uint32_t desc_size = bp.efi_info.efi_memdesc_size;
  // A descriptor smaller than the record read from it (0 among them) describes nothing usable.
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  const uint32_t count = bp.efi_info.efi_memmap_size / desc_size;
  auto descriptor = [&](uint32_t i) { return read_physical<EFI_MEMORY_DESCRIPTOR>(map + uint64_t{i} * desc_size); };

  // When the firmware mirrors some memory (more reliable), the kernel goes only there.
  bool reliable_only = false;
  for (uint32_t i = 0; i < count && !reliable_only; i++)
    reliable_only = (descriptor(i).Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;

  for (uint32_t i = 0; i < count; i++) {
    const EFI_MEMORY_DESCRIPTOR d = descriptor(i);
    if (d.Type != EfiConventionalMemory && d.Type != EfiUnacceptedMemoryType) continue;
    if ((d.Attribute & EFI_MEMORY_SP) && efi_soft_reserve_allowed()) continue;
    if (reliable_only && !(d.Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    uint64_t bytes;
    if (__builtin_mul_overflow(d.NumberOfPages, uint64_t{EFI_PAGE_SIZE}, &bytes)) bytes = UINT64_MAX;
    if (process_candidate_region({d.PhysicalStart, bytes}, minimum, image_size)) return;
  }
}

void walk_e820_table(const boot_params &bp, uint64_t minimum, uint64_t image_size) {
  for (unsigned i = 0; i < boot_protocol::e820_rows(bp); i++) {
    const boot_protocol::e820_entry &entry = bp.e820_table[i];
    if (entry.type != boot_protocol::kE820Ram) continue;
    if (process_candidate_region({entry.addr, entry.size}, minimum, image_size)) return;
  }
}

}  // namespace

void walk_memory_map(const boot_params &bp, uint64_t minimum, uint64_t image_size) {
  if (efi_loader_kind(&bp) != kEfiLoaderNone) {
    walk_efi_map(bp, minimum, image_size);
  } else {
    walk_e820_table(bp, minimum, image_size);
  }
}

}  // namespace early
