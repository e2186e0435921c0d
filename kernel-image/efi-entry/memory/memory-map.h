// The UEFI memory map, the page and pool operations the stub shares, and the way out of boot
// services: the final map is described to the kernel twice, as efi_info (which points at the EFI map
// itself) and as the e820 table of the boot-parameters page.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/bootparam.h"
#include "boot-protocol/setup-data.h"
#include "efi-entry/efi-call.h"
#include "efi/efi.h"
#include "efi/tables/memory-attribute.h"

#include <stddef.h>
#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// One pool allocation: this header, then buff_size bytes of EFI_MEMORY_DESCRIPTOR records desc_size
// apart. The UINTN fields the firmware writes are 32 bits wide on 32-bit firmware; each is zeroed
// before a call writes it, so the high halves read as zero.
struct memory_map_buffer {
  uint64_t map_size;   // bytes of valid descriptors
  uint64_t desc_size;  // as the firmware reports it; at least sizeof(EFI_MEMORY_DESCRIPTOR)
  uint32_t desc_ver;
  uint64_t map_key;    // for ExitBootServices
  uint64_t buff_size;  // capacity of the descriptor area

  uint8_t *descriptors() { return reinterpret_cast<uint8_t *>(this) + sizeof(*this); }
  EFI_MEMORY_DESCRIPTOR *descriptor(uint64_t index) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(descriptors() + index * desc_size);
  }
  uint64_t count() const { return map_size / desc_size; }
};
static_assert(offsetof(memory_map_buffer, desc_size) == 8);
static_assert(offsetof(memory_map_buffer, desc_ver) == 16);
static_assert(offsetof(memory_map_buffer, map_key) == 24);
static_assert(offsetof(memory_map_buffer, buff_size) == 32);
static_assert(sizeof(memory_map_buffer) == 40);

// Room for this many descriptors more than the firmware first reported: the map grows by the
// buffer's own allocation, and the retry of ExitBootServices re-reads it without allocating.
inline constexpr uint64_t kMemoryMapSpareDescriptors = 32;

// A map fetched for leaving boot services is installed under this GUID so that the kernel finds it.
inline constexpr EFI_GUID MEMMAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

// Reads the memory map into a new pool buffer with room for kMemoryMapSpareDescriptors more. With
// install, the buffer is EfiACPIReclaimMemory and installed under MEMMAP_TABLE_GUID before it is
// filled; otherwise it is EfiLoaderData and not installed. EFI_LOAD_ERROR when the size query does
// not answer EFI_BUFFER_TOO_SMALL, or when a read reports a descriptor smaller than
// EFI_MEMORY_DESCRIPTOR (or more than the buffer holds); a failing allocation, installation or read
// returns its status. Every failure leaves nothing allocated or installed. On success the caller
// owns *out.
EFI_STATUS efi_fetch_memory_map(memory_map_buffer **out, bool install);

// Allocates ceil(size / 4096) pages of EfiLoaderData ending at or below max (and below 4 GiB on
// 32-bit firmware) and stores the first page's address in *out.
EFI_STATUS efi_alloc_pages_below(uint64_t size, uint64_t *out, uint64_t max);

// Frees the ceil(size / 4096) pages at address; nothing when size is 0. The status is not looked at.
void efi_free_pages_range(uint64_t size, uint64_t address);

// FreePool(*pool) when it is not null; *pool keeps its value.
template <typename T>
inline void efi_pool_release(T *const *pool) {
  if (*pool) efi_bs_call(&EFI_BOOT_SERVICES::FreePool, const_cast<void *>(static_cast<const void *>(*pool)));
}

// What exit_boot hands to the callback of efi_leave_boot_services.
struct exit_boot_context {
  boot_protocol::efi_info *info;
};

// Runs with boot services up between the last GetMemoryMap and ExitBootServices, possibly twice. It
// must make no firmware call at all: an allocation would change the map key, and after the first
// ExitBootServices nothing but GetMemoryMap and ExitBootServices may be called.
using exit_boot_callback = EFI_STATUS (*)(memory_map_buffer *map, exit_boot_context *context);

// Stops PCI DMA when the option asks for it (efi_stop_pci_dma), fetches and installs the final
// map, runs callback and leaves boot services, retrying once (no allocation in between) when the
// firmware calls the map key stale. Returns a failure only while ExitBootServices has not been
// called yet: the map is then uninstalled and freed. Once it has been called, a failure halts the
// processor without another firmware call (the firmware may already have shut part of its services
// down, and no console or Exit can be trusted). On success the map stays allocated and installed
// for the kernel.
EFI_STATUS efi_leave_boot_services(EFI_HANDLE handle, exit_boot_context *context, exit_boot_callback callback);

// Whether the latest exit_boot or efi_leave_boot_services has called ExitBootServices. Their
// failures are returned only while this is false.
bool efi_boot_services_exit_attempted();

// The callback of exit_boot: fills context->info from the map. Makes no firmware call.
EFI_STATUS exit_boot_record_map(memory_map_buffer *map, exit_boot_context *context);

// Bytes of a descriptor's range, cut where it would run past the end of the address space.
uint64_t efi_descriptor_bytes(const EFI_MEMORY_DESCRIPTOR &d);

// The e820 type of a descriptor, or 0 when it gets no row (EFI types 16 and above).
uint32_t efi_to_e820_type(uint32_t efi_type, uint64_t attribute);

// Writes the map's descriptors (map_size bytes, desc_size apart) as e820 rows: into page.e820_table,
// and past 128 rows into the payload of ext (ext_size bytes, may be null), which is then appended to
// the page's setup_data chain as an e820 extension node. Rows keep the map's order; a descriptor
// joins the row written just before it when the types match and the ranges touch. Type-15 ranges
// go to efi_mark_unaccepted (unaccepted/unaccepted-memory.h) first and become usable RAM. Sets
// e820_entries (at most 128). EFI_BUFFER_TOO_SMALL when the rows do not fit, EFI_INVALID_PARAMETER
// for a descriptor size below EFI_MEMORY_DESCRIPTOR's. Makes no firmware call: it runs after boot
// services are gone.
EFI_STATUS efi_convert_memory_map(boot_protocol::boot_params &page, const void *descriptors, uint64_t map_size,
                                  uint64_t desc_size, boot_protocol::setup_data *ext, uint64_t ext_size);

// The point of no return of efi_stub_entry: sizes an e820 extension node and sets up the unaccepted-memory table
// (efi_setup_unaccepted_table) while boot services are up, leaves them, then fills alt_mem_k, the
// e820 table and, when needed, the extension node. A returned failure always leaves boot services up
// (the caller prints and exits); a failure after ExitBootServices halts.
EFI_STATUS exit_boot(EFI_HANDLE handle, boot_protocol::boot_params *page);

}  // namespace efi_stub
