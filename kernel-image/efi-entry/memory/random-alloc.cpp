#include "efi-entry/memory/random-alloc.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/options/options.h"

namespace efi_stub {

namespace {

constexpr uint64_t kPageMask = EFI_PAGE_SIZE - 1;

// Where a descriptor's slots start and how many there are; count 0 when none fits.
struct slot_range {
  uint64_t first;
  uint64_t count;
};

bool eligible(const EFI_MEMORY_DESCRIPTOR &d) {
  if (d.Type != EfiConventionalMemory) return false;
  if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) return false;
  return !((d.Attribute & EFI_MEMORY_SP) && efi_soft_reserve_allowed());
}

slot_range slots_of(const EFI_MEMORY_DESCRIPTOR &d, uint64_t size, unsigned shift, uint64_t lowest,
                    uint64_t highest) {
  if (!eligible(d) || d.NumberOfPages == 0) return {0, 0};
  const uint64_t step_mask = (uint64_t{1} << shift) - 1;

  // The last byte of the descriptor, kept inside the address space and below highest.
  uint64_t end;
  if (d.NumberOfPages > (~uint64_t{0} >> EFI_PAGE_SHIFT) ||
      __builtin_add_overflow(d.PhysicalStart, (d.NumberOfPages << EFI_PAGE_SHIFT) - 1, &end))
    end = ~uint64_t{0};
  if (end > highest) end = highest;
  if (end < size) return {0, 0};

  uint64_t first = d.PhysicalStart > lowest ? d.PhysicalStart : lowest;
  if (__builtin_add_overflow(first, step_mask, &first)) return {0, 0};
  first &= ~step_mask;
  const uint64_t last = (end - size + 1) & ~step_mask;
  if (last < first) return {0, 0};
  return {first, ((last - first) >> shift) + 1};
}

}  // namespace

EFI_STATUS efi_alloc_random_slot(uint64_t size, uint64_t alignment, uint64_t *out, uint32_t random,
                                 uint32_t memory_type, uint64_t lowest, uint64_t highest) {
  if (size == 0 || size > ~kPageMask) return EFI_INVALID_PARAMETER;
  size = (size + kPageMask) & ~kPageMask;
  if (alignment < EFI_PAGE_SIZE) alignment = EFI_PAGE_SIZE;
  // Slots are counted and placed in steps of the alignment's highest power of two.
  const unsigned shift = 63 - static_cast<unsigned>(__builtin_clzll(alignment));
  if (lowest == 0) lowest = uint64_t{1} << shift;

  memory_map_buffer *map = nullptr;
  EFI_STATUS status = efi_fetch_memory_map(&map, false);
  if (EFI_ERROR(status)) return status;
  const uint64_t count = map->count();

  // First pass: each descriptor's slot count goes into its VirtualStart, scratch in a private copy
  // of the map that nobody else sees.
  uint64_t total = 0, reliable_total = 0;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = map->descriptor(i);
    const uint64_t slots = slots_of(*d, size, shift, lowest, highest).count;
    d->VirtualStart = slots;
    total += slots;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += slots;
  }
  const bool reliable_only = reliable_total != 0;
  if (reliable_only) total = reliable_total;

  // Every slot equally likely for a uniform random value; the product needs more than 64 bits once
  // there are 2^32 slots.
  uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(total) * random) >> 32);

  status = EFI_OUT_OF_RESOURCES;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR *d = map->descriptor(i);
    if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    if (target >= d->VirtualStart) {
      target -= d->VirtualStart;
      continue;
    }
    uint64_t address = slots_of(*d, size, shift, lowest, highest).first + (target << shift);
    status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePages, AllocateAddress, static_cast<EFI_MEMORY_TYPE>(memory_type),
                         size >> EFI_PAGE_SHIFT, &address);
    if (!EFI_ERROR(status)) *out = address;
    break;
  }
  efi_pool_release(&map);
  return status;
}

}  // namespace efi_stub
