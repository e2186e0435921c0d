#include "efi-entry/memory/memory-map.h"

#include "efi-entry/cpu.h"
#include "efi-entry/globals.h"
#include "efi-entry/options/options.h"
#include "efi-entry/pci/pci.h"
#include "efi-entry/unaccepted/unaccepted-memory.h"

namespace efi_stub {

using boot_protocol::boot_params;
using boot_protocol::e820_entry;
using boot_protocol::setup_data;

namespace {

constexpr uint64_t kAllMemory = ~uint64_t{0};
constexpr uint64_t kPageMask = EFI_PAGE_SIZE - 1;

// The page's own rows less the spare descriptors a map may still grow by: a first map of more
// descriptors than this may end up with more than 128 rows.
constexpr uint32_t kRowsWithoutExtension = boot_protocol::kE820TableEntries - kMemoryMapSpareDescriptors;

// alt_mem_k for the kernel: 32 MiB, in KiB.
constexpr uint32_t kAltMemK = 0x8000;

// Set just before the first ExitBootServices of a leave; from then on a failure can only halt.
bool exit_attempted;

EFI_STATUS get_memory_map(memory_map_buffer *map) {
  map->map_size = map->buff_size;
  map->map_key = 0;
  map->desc_size = 0;
  map->desc_ver = 0;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::GetMemoryMap, &map->map_size,
                                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map->descriptors()), &map->map_key,
                                  &map->desc_size, &map->desc_ver);
  if (EFI_ERROR(status)) return status;
  // A descriptor smaller than the record, or a map larger than the buffer, would have the readers
  // run past the buffer.
  if (map->desc_size < sizeof(EFI_MEMORY_DESCRIPTOR) || map->map_size > map->buff_size) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

void uninstall_and_free(memory_map_buffer *map) {
  efi_bs_call(&EFI_BOOT_SERVICES::InstallConfigurationTable, &MEMMAP_TABLE_GUID, nullptr);
  efi_bs_call(&EFI_BOOT_SERVICES::FreePool, map);
}

// Boot services may be half gone: no console, no Exit, no timer of the firmware's.
[[noreturn]] void halt_after_exit_attempt() {
  stub_disable_interrupts();
  stub_halt_forever();
}

}  // namespace

uint64_t efi_descriptor_bytes(const EFI_MEMORY_DESCRIPTOR &d) {
  uint64_t bytes = d.NumberOfPages > (kAllMemory >> EFI_PAGE_SHIFT) ? kAllMemory : d.NumberOfPages << EFI_PAGE_SHIFT;
  return bytes > kAllMemory - d.PhysicalStart ? kAllMemory - d.PhysicalStart : bytes;
}

EFI_STATUS efi_fetch_memory_map(memory_map_buffer **out, bool install) {
  const EFI_MEMORY_TYPE type = install ? EfiACPIReclaimMemory : EfiLoaderData;

  uint64_t size = 0, key = 0, desc_size = 0;
  uint32_t desc_ver = 0;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::GetMemoryMap, &size, nullptr, &key, &desc_size, &desc_ver);
  if (status != EFI_BUFFER_TOO_SMALL || desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_LOAD_ERROR;

  // A size no pool can hold (the sums overflow) asks for everything, so the allocation fails.
  uint64_t capacity, bytes;
  if (__builtin_mul_overflow(desc_size, kMemoryMapSpareDescriptors, &capacity) ||
      __builtin_add_overflow(capacity, size, &capacity) ||
      __builtin_add_overflow(capacity, sizeof(memory_map_buffer), &bytes))
    capacity = bytes = kAllMemory;

  memory_map_buffer *map = nullptr;
  status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, type, bytes, reinterpret_cast<void **>(&map));
  if (EFI_ERROR(status)) return status;

  if (install) {
    status = efi_bs_call(&EFI_BOOT_SERVICES::InstallConfigurationTable, &MEMMAP_TABLE_GUID, map);
    if (EFI_ERROR(status)) {
      efi_bs_call(&EFI_BOOT_SERVICES::FreePool, map);
      return status;
    }
  }

  map->buff_size = capacity;
  status = get_memory_map(map);
  if (EFI_ERROR(status)) {
    if (install)
      uninstall_and_free(map);
    else
      efi_bs_call(&EFI_BOOT_SERVICES::FreePool, map);
    return status;
  }
  *out = map;
  return EFI_SUCCESS;
}

EFI_STATUS efi_alloc_pages_below(uint64_t size, uint64_t *out, uint64_t max) {
  uint64_t limit = efi_uintn_max();  // 32-bit firmware hands out addresses below 4 GiB only
  if (max < limit) limit = max;
  // The last byte of the last whole page at or below limit; 2^64 - 1 wraps through 0 to itself.
  uint64_t address = ((limit + 1) & ~kPageMask) - 1;
  if (address == kAllMemory && limit != kAllMemory) return EFI_OUT_OF_RESOURCES;  // no page ends below limit

  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePages, AllocateMaxAddress, EfiLoaderData,
                                  EFI_SIZE_TO_PAGES(size), &address);
  if (!EFI_ERROR(status)) *out = address;
  return status;
}

void efi_free_pages_range(uint64_t size, uint64_t address) {
  if (size == 0) return;
  efi_bs_call(&EFI_BOOT_SERVICES::FreePages, address, EFI_SIZE_TO_PAGES(size));
}

bool efi_boot_services_exit_attempted() { return exit_attempted; }

EFI_STATUS efi_leave_boot_services(EFI_HANDLE handle, exit_boot_context *context, exit_boot_callback callback) {
  exit_attempted = false;
  if (stub_opt_disable_pci_dma) efi_stop_pci_dma();

  memory_map_buffer *map = nullptr;
  EFI_STATUS status = efi_fetch_memory_map(&map, true);
  if (EFI_ERROR(status)) return status;

  status = callback(map, context);
  if (EFI_ERROR(status)) {
    uninstall_and_free(map);
    return status;
  }

  exit_attempted = true;
  status = efi_bs_call(&EFI_BOOT_SERVICES::ExitBootServices, handle, map->map_key);

  // A stale key (a firmware event changed the map): one more read into the room the buffer keeps
  // for it, with nothing allocated in between.
  if (status == EFI_INVALID_PARAMETER) {
    status = get_memory_map(map);
    if (!EFI_ERROR(status)) status = callback(map, context);
    if (!EFI_ERROR(status)) status = efi_bs_call(&EFI_BOOT_SERVICES::ExitBootServices, handle, map->map_key);
  }
  if (EFI_ERROR(status)) halt_after_exit_attempt();
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_record_map(memory_map_buffer *map, exit_boot_context *context) {
  boot_protocol::efi_info &info = *context->info;
  info.efi_loader_signature =
      efi_is_native() ? boot_protocol::kEfiLoaderSignature64 : boot_protocol::kEfiLoaderSignature32;
  boot_protocol::set_efi_system_table_address(info, reinterpret_cast<uintptr_t>(stub_system_table));
  info.efi_memdesc_size = static_cast<uint32_t>(map->desc_size);
  info.efi_memdesc_version = map->desc_ver;
  boot_protocol::set_efi_memory_map_address(info, reinterpret_cast<uintptr_t>(map->descriptors()));
  info.efi_memmap_size = static_cast<uint32_t>(map->map_size);
  return EFI_SUCCESS;
}

uint32_t efi_to_e820_type(uint32_t efi_type, uint64_t attribute) {
  switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      if ((attribute & EFI_MEMORY_SP) && efi_soft_reserve_allowed()) return boot_protocol::kE820SoftReserved;
      return boot_protocol::kE820Ram;
    case EfiUnacceptedMemoryType:  // usable once accepted; efi_mark_unaccepted keeps the record
      return boot_protocol::kE820Ram;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return boot_protocol::kE820Reserved;
    case EfiUnusableMemory:
      return boot_protocol::kE820Unusable;
    case EfiACPIReclaimMemory:
      return boot_protocol::kE820Acpi;
    case EfiACPIMemoryNVS:
      return boot_protocol::kE820Nvs;
    case EfiPersistentMemory:
      return boot_protocol::kE820Pmem;
    default:
      return 0;
  }
}

EFI_STATUS efi_convert_memory_map(boot_params &page, const void *descriptors, uint64_t map_size, uint64_t desc_size,
                                  setup_data *ext, uint64_t ext_size) {
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_INVALID_PARAMETER;
  const uint64_t count = map_size / desc_size;
  auto *ext_rows = ext ? reinterpret_cast<e820_entry *>(boot_protocol::setup_data_payload(ext)) : nullptr;

  e820_entry *prev = nullptr;
  uint64_t rows = 0;
  for (uint64_t i = 0; i < count; i++) {
    EFI_MEMORY_DESCRIPTOR d;
    __builtin_memcpy(&d, static_cast<const uint8_t *>(descriptors) + i * desc_size, sizeof(d));
    const uint32_t type = efi_to_e820_type(d.Type, d.Attribute);
    if (type == 0) continue;  // leaves prev as it is: the next descriptor may still join it

    const uint64_t bytes = efi_descriptor_bytes(d);
    if (d.Type == EfiUnacceptedMemoryType) efi_mark_unaccepted(d.PhysicalStart, d.PhysicalStart + bytes);

    uint64_t prev_end;
    if (prev && prev->type == type && !__builtin_add_overflow(prev->addr, prev->size, &prev_end) &&
        prev_end == d.PhysicalStart) {
      prev->size += bytes;
      continue;
    }

    e820_entry *row;
    if (rows < boot_protocol::kE820TableEntries) {
      row = &page.e820_table[rows];
    } else {
      const uint64_t in_ext = rows - boot_protocol::kE820TableEntries + 1;
      if (!ext || ext_size < sizeof(setup_data) || (ext_size - sizeof(setup_data)) / sizeof(e820_entry) < in_ext)
        return EFI_BUFFER_TOO_SMALL;
      row = &ext_rows[in_ext - 1];
    }
    row->addr = d.PhysicalStart;
    row->size = bytes;
    row->type = type;
    prev = row;
    rows++;
  }

  if (rows > boot_protocol::kE820TableEntries) {
    ext->type = boot_protocol::kSetupDataE820Extension;
    ext->len = static_cast<uint32_t>((rows - boot_protocol::kE820TableEntries) * sizeof(e820_entry));
    boot_protocol::setup_data_append(page, ext);  // sets next = 0
    rows = boot_protocol::kE820TableEntries;
  }
  page.e820_entries = static_cast<uint8_t>(rows);
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot(EFI_HANDLE handle, boot_params *page) {
  exit_attempted = false;

  // Sizing, while allocation is still possible.
  memory_map_buffer *tmp = nullptr;
  EFI_STATUS status = efi_fetch_memory_map(&tmp, false);
  if (EFI_ERROR(status)) return status;

  const uint32_t n = static_cast<uint32_t>(tmp->count());
  setup_data *ext = nullptr;
  uint64_t ext_size = 0;
  if (n > kRowsWithoutExtension) {
    ext_size = sizeof(setup_data) + sizeof(e820_entry) * uint64_t{n - kRowsWithoutExtension};
    status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, ext_size, reinterpret_cast<void **>(&ext));
    if (EFI_ERROR(status)) {
      efi_pool_release(&tmp);
      return status;
    }
  }

  status = efi_setup_unaccepted_table(n, tmp);
  efi_pool_release(&tmp);
  if (!EFI_ERROR(status)) {
    exit_boot_context context = {&page->efi_info};
    status = efi_leave_boot_services(handle, &context, exit_boot_record_map);
  }
  if (EFI_ERROR(status)) {
    efi_pool_release(&ext);
    return status;
  }

  // Boot services are gone: only memory the stub owns is touched from here on, and nothing but a
  // halt is left for a map that does not fit.
  page->alt_mem_k = kAltMemK;
  const boot_protocol::efi_info &info = page->efi_info;
  status = efi_convert_memory_map(
      *page, reinterpret_cast<const void *>(static_cast<uintptr_t>(boot_protocol::efi_memory_map_address(info))),
      info.efi_memmap_size, info.efi_memdesc_size, ext, ext_size);
  if (EFI_ERROR(status)) halt_after_exit_attempt();
  return EFI_SUCCESS;
}

}  // namespace efi_stub
