#include "efi-entry/unaccepted/unaccepted-memory.h"

#include "early-boot/accept/accept.h"
#include "efi-entry/config-table.h"
#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"
#include "efi-entry/unaccepted/bitmap.h"

namespace early {

unaccepted_memory_table *shared_unaccepted_table;

}  // namespace early

namespace efi_stub {
namespace {

using early::platform_accept_memory;
using early::shared_unaccepted_table;

constexpr uint64_t kAllMemory = ~uint64_t{0};
constexpr uint64_t kBitmapWordBytes = sizeof(uint64_t);

constexpr uint64_t align_down(uint64_t value, uint64_t unit) { return value - value % unit; }

uint64_t *bitmap_of(unaccepted_memory_table *table) { return reinterpret_cast<uint64_t *>(table->bitmap); }

// The end of the table's coverage, size * 8 units from phys_base; when that lies beyond the address
// space, the end of the last whole unit inside it.
uint64_t coverage_end(const unaccepted_memory_table &table) {
  uint64_t bytes, end;
  if (__builtin_mul_overflow(table.size, uint64_t{8} * table.unit_size, &bytes) ||
      __builtin_add_overflow(table.phys_base, bytes, &end))
    return table.phys_base + align_down(kAllMemory - table.phys_base, table.unit_size);
  return end;
}

// A firmware table is taken over unchanged when it is one this image can read. (Its layout has no
// pointer and no UINTN: 32- and 64-bit firmware lay it out alike, so the bitmap code that follows
// reads it as it stands.)
EFI_STATUS take_over(unaccepted_memory_table *table) {
  if (const char *fault = unaccepted_table_fault(efi_field(table, &unaccepted_memory_table::version),
                                                 efi_field(table, &unaccepted_memory_table::unit_size))) {
    efi_log_printf(STUB_ERR "ERROR: %s", fault);
    return EFI_UNSUPPORTED;
  }
  shared_unaccepted_table = table;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS efi_setup_unaccepted_table(uint32_t count, memory_map_buffer *map) {
  shared_unaccepted_table = nullptr;
  if (auto *firmware = static_cast<unaccepted_memory_table *>(efi_find_config_table(UNACCEPTED_TABLE_GUID)))
    return take_over(firmware);

  uint64_t lowest = kAllMemory, highest = 0;
  for (uint32_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR d;
    __builtin_memcpy(&d, map->descriptor(i), sizeof(d));
    if (d.Type != EfiUnacceptedMemoryType) continue;
    const uint64_t end = d.PhysicalStart + efi_descriptor_bytes(d);
    if (d.PhysicalStart < lowest) lowest = d.PhysicalStart;
    if (end > highest) highest = end;
  }
  if (highest <= lowest) return EFI_SUCCESS;  // no unaccepted memory, or none of any size

  // The units that span all of it. The bitmap is allocated in whole words, which is what the bit
  // operations touch; the top unit of the address space, if it is reached, is left to be accepted
  // at once.
  constexpr uint64_t kLastUnit = align_down(kAllMemory, kUnacceptedUnitSize);
  const uint64_t base = align_down(lowest, kUnacceptedUnitSize);
  const uint64_t top =
      highest > kLastUnit ? kLastUnit : align_down(highest + kUnacceptedUnitSize - 1, kUnacceptedUnitSize);
  const uint64_t units = (top - base) / kUnacceptedUnitSize;
  const uint64_t bitmap_bytes = (units + 63) / 64 * kBitmapWordBytes;

  unaccepted_memory_table *table = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiACPIReclaimMemory,
                                  sizeof(unaccepted_memory_table) + bitmap_bytes, reinterpret_cast<void **>(&table));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
    return status;
  }
  table->version = kUnacceptedTableVersion;
  table->unit_size = static_cast<uint32_t>(kUnacceptedUnitSize);
  table->phys_base = base;
  table->size = bitmap_bytes;
  __builtin_memset(table->bitmap, 0, bitmap_bytes);

  status = efi_bs_call(&EFI_BOOT_SERVICES::InstallConfigurationTable, &UNACCEPTED_TABLE_GUID, table);
  if (EFI_ERROR(status)) {
    efi_bs_call(&EFI_BOOT_SERVICES::FreePool, table);
    efi_log_printf(STUB_ERR "ERROR: Failed to install unaccepted memory config table!\n");
    return status;
  }
  shared_unaccepted_table = table;
  return EFI_SUCCESS;
}

void efi_mark_unaccepted(uint64_t start, uint64_t end) {
  if (end <= start) return;
  unaccepted_memory_table *table = shared_unaccepted_table;
  // Unaccepted memory of a map whose first reading had none (the firmware is not expected to hand
  // any back) has no bit to go into: the kernel is told it is RAM, so it is accepted now.
  if (table == nullptr) {
    platform_accept_memory(start, end);
    return;
  }
  const uint64_t unit = table->unit_size;
  const uint64_t base = table->phys_base;

  // Less than two units cannot be relied on to hold a whole one.
  if (end - start < 2 * unit) {
    platform_accept_memory(start, end);
    return;
  }
  // The edges that do not fill a unit, in absolute multiples of the unit.
  if (start % unit != 0) {
    const uint64_t up = align_down(start, unit) + unit;
    platform_accept_memory(start, up);
    start = up;
  }
  if (end % unit != 0) {
    const uint64_t down = align_down(end, unit);
    platform_accept_memory(down, end);
    end = down;
  }
  // What lies outside the coverage has no bit.
  if (start < base) {
    platform_accept_memory(start, end < base ? end : base);
    if (end <= base) return;
    start = base;
  }
  const uint64_t covered = coverage_end(*table);
  if (end > covered) {
    platform_accept_memory(start > covered ? start : covered, end);
    end = covered;
  }
  if (end <= start) return;
  bitmap_set_bits(bitmap_of(table), (start - base) / unit, (end - start) / unit);
}

}  // namespace efi_stub

void early::accept_memory_range(uint64_t start, uint64_t size) {
  unaccepted_memory_table *table = shared_unaccepted_table;
  if (table == nullptr || size == 0) return;  // an empty range touches no unit
  const uint64_t unit = table->unit_size;
  const uint64_t base = table->phys_base;
  uint64_t end;
  if (__builtin_add_overflow(start, size, &end)) end = efi_stub::kAllMemory;
  if (end <= base) return;

  // Every unit the range touches, as far as the coverage reaches.
  const uint64_t covered = efi_stub::coverage_end(*table) - base;
  const uint64_t span = end - base < covered ? end - base : covered;
  uint64_t first = (start > base ? start - base : 0) / unit;
  const uint64_t last = span / unit + (span % unit != 0);

  uint64_t *bitmap = efi_stub::bitmap_of(table);
  while (first < last) {
    const uint64_t run = efi_stub::bitmap_next_set(bitmap, last, first);
    if (run >= last) break;
    const uint64_t run_end = efi_stub::bitmap_next_clear(bitmap, last, run + 1);
    platform_accept_memory(base + run * unit, base + run_end * unit);
    efi_stub::bitmap_clear_bits(bitmap, run, run_end - run);
    first = run_end + 1;
  }
}
