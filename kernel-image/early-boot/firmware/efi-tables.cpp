/*
 * Finds the firmware's configuration tables through the boot-parameters page and looks one up by
 * GUID. The loader signature decides field offsets, pointer width and entry size, so both steps
 * must be given the same page. efi_config_table_location yields the address and count that
 * efi_lookup_vendor_table then walks. Firmware memory is reached by physical address throughout.
 */
#include "early-boot/firmware/efi-tables.h"

#include "early-boot/cpu/physical-memory.h"
#include "early-boot/text/string-routines.h"

#include "boot-protocol/setup-data.h"
#include "efi/efi32.h"
#include "efi/system-table.h"

namespace early {
namespace {

using boot_protocol::boot_params;

// System-table fields (UEFI 2.10, 4.3) in the 64- and 32-bit layouts.
constexpr uint64_t kTableEntries64 = offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries);
constexpr uint64_t kConfigurationTable64 = offsetof(EFI_SYSTEM_TABLE, ConfigurationTable);
constexpr uint64_t kTableEntries32 = offsetof(efi32::EFI_SYSTEM_TABLE, NumberOfTableEntries);
constexpr uint64_t kConfigurationTable32 = offsetof(efi32::EFI_SYSTEM_TABLE, ConfigurationTable);
// These offsets are applied to raw firmware memory, so they are pinned here. The gap in each pair
// is the width of the count: 8 bytes in the 64-bit layout, 4 in the 32-bit one.
static_assert(kTableEntries64 == 0x68 && kConfigurationTable64 == 0x70);
static_assert(kTableEntries32 == 0x40 && kConfigurationTable32 == 0x44);

// Configuration-table entries: the GUID, then a pointer of the firmware's width.
constexpr uint64_t kEntrySize64 = sizeof(EFI_CONFIGURATION_TABLE);
// 16 bytes of GUID and a 4-byte pointer make 20, against 24 in the 64-bit layout.
constexpr uint64_t kEntrySize32 = sizeof(efi32::EFI_CONFIGURATION_TABLE);

// The configuration-table address of the first setup_data node of type 4, 0 when there is none or
// it holds 0.
uint64_t setup_data_tables(const boot_params *bp) {
  const uint64_t node = find_setup_data_node(bp, boot_protocol::kSetupDataEfi);
  if (node == 0) return 0;
  // The payload starts right behind the node's header, hence the header size in the sum.
  return read_physical<uint64_t>(node + sizeof(boot_protocol::setup_data) + boot_protocol::kSetupDataEfiTablesOffset);
}

}  // namespace

uint64_t find_setup_data_node(const boot_params *bp, uint32_t type) {
  // Nodes are chained by physical address and 0 ends the chain, so an empty list returns 0 without
  // reading memory.
  for (uint64_t node = bp->hdr.setup_data; node != 0; node = read_physical<boot_protocol::setup_data>(node).next)
    if (read_physical<boot_protocol::setup_data>(node).type == type) return node;
  return 0;
}

int efi_loader_kind(const boot_params *bp) {
  switch (bp->efi_info.efi_loader_signature) {
    case boot_protocol::kEfiLoaderSignature64:
      return kEfiLoader64;
    case boot_protocol::kEfiLoaderSignature32:
      return kEfiLoader32;
    default:
      return kEfiLoaderNone;
  }
}

uint64_t efi_system_table_address(const boot_params *bp) {
  return boot_protocol::efi_system_table_address(bp->efi_info);
}

int efi_config_table_location(const boot_params *bp, uint64_t *address, uint32_t *count) {
  // Each failure returns before the outputs are written, so on -22 they keep the caller's values.
  if (address == nullptr || count == nullptr) return -22;
  const uint64_t systab = efi_system_table_address(bp);
  if (systab == 0) return -22;
  switch (efi_loader_kind(bp)) {
    case kEfiLoader64: {
      // Only the address can come from the setup_data node; the count is read from the system
      // table in either case.
      uint64_t tables = setup_data_tables(bp);
      *address = tables != 0 ? tables : read_physical<uint64_t>(systab + kConfigurationTable64);
      *count = static_cast<uint32_t>(read_physical<uint64_t>(systab + kTableEntries64));
      return 0;
    }
    case kEfiLoader32:
      *address = read_physical<uint32_t>(systab + kConfigurationTable32);
      *count = read_physical<uint32_t>(systab + kTableEntries32);
      return 0;
    default:
      return -22;
  }
}

uint64_t efi_lookup_vendor_table(const boot_params *bp, uint64_t table_address, uint32_t count,
                                 const EFI_GUID &guid) {
  const int kind = efi_loader_kind(bp);
  if (kind == kEfiLoaderNone) return 0;
  const uint64_t entry_size = kind == kEfiLoader64 ? kEntrySize64 : kEntrySize32;
  for (uint32_t i = 0; i < count; i++) {
    // entry_size is 64 bits wide, so the product is not cut to 32 bits. Entry 2 lies 48 bytes in
    // on 64-bit firmware, 40 on 32-bit.
    const uint64_t entry = table_address + i * entry_size;
    // Only the GUID's 16 bytes are asked for here; the pointer behind them is read separately,
    // once the GUID matches.
    if (memcmp(physical_pointer(entry, sizeof(EFI_GUID)), &guid, sizeof(EFI_GUID)) != 0) continue;
    if (kind == kEfiLoader64) return read_physical<uint64_t>(entry + sizeof(EFI_GUID));
    return read_physical<uint32_t>(entry + sizeof(EFI_GUID));
  }
  return 0;
}

}  // namespace early
