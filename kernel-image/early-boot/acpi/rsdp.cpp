// The ACPI root pointer: given by the loader, published by EFI firmware, or found by the legacy
// search of the extended BIOS data area and the BIOS read-only area.
#include "early-boot/acpi/acpi.h"

#include "early-boot/acpi/acpi-tables.h"
#include "early-boot/console/fatal.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/firmware/efi-tables.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

using boot_protocol::boot_params;

// The BIOS data area word that holds the extended BIOS data area's real-mode segment; segments at
// or below 0x40 point into the BIOS data area itself and name no EBDA.
constexpr uint64_t kEbdaSegmentWord = 0x40E;
constexpr uint16_t kLowestEbdaSegment = 0x40;
constexpr uint64_t kEbdaSearchLength = 1024;
constexpr uint64_t kBiosAreaStart = 0xE0000;
constexpr uint64_t kBiosAreaEnd = 0x100000;
constexpr uint64_t kSearchStep = 16;

bool sums_to_zero(uint64_t address, size_t length) {
  const auto *bytes = static_cast<const uint8_t *>(physical_pointer(address, length));
  uint8_t sum = 0;
  for (size_t i = 0; i < length; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  return sum == 0;
}

// The signature, the checksum of the first 20 bytes and, from revision 2 on, of all 36.
bool is_rsdp(uint64_t address) {
  if (memcmp(physical_pointer(address, 8), kRsdpSignature, 8) != 0) return false;
  if (!sums_to_zero(address, kRsdpV1Size)) return false;
  return read_physical<uint8_t>(address + offsetof(acpi_rsdp, revision)) <= 1 || sums_to_zero(address, sizeof(acpi_rsdp));
}

uint64_t search(uint64_t start, uint64_t length) {
  for (uint64_t address = start; address < start + length; address += kSearchStep)
    if (is_rsdp(address)) return address;
  return 0;
}

// The table firmware published under the ACPI 2.0 GUID, else under the ACPI 1.0 one, else 0. A loader
// that claims EFI without the tables to show for it leaves nothing to go on.
uint64_t efi_rsdp(const boot_params *bp) {
  if (efi_system_table_address(bp) == 0) fatal_error("EFI support advertised, but unable to locate system table.");
  uint64_t tables = 0;
  uint32_t count = 0;
  if (efi_config_table_location(bp, &tables, &count) != 0 || tables == 0) fatal_error("EFI config table not found.");
  if (const uint64_t rsdp = efi_lookup_vendor_table(bp, tables, count, ACPI_20_TABLE_GUID)) return rsdp;
  return efi_lookup_vendor_table(bp, tables, count, ACPI_TABLE_GUID);
}

}  // namespace

uint64_t find_acpi_rsdp() {
  const boot_params *bp = shared_boot_params;
  if (bp->acpi_rsdp_addr != 0) return bp->acpi_rsdp_addr;
  if (efi_loader_kind(bp) != kEfiLoaderNone)
    if (const uint64_t rsdp = efi_rsdp(bp)) return rsdp;

  const uint16_t segment = read_physical<uint16_t>(kEbdaSegmentWord);
  if (segment > kLowestEbdaSegment)
    if (const uint64_t rsdp = search(uint64_t{segment} * 16, kEbdaSearchLength)) return rsdp;
  return search(kBiosAreaStart, kBiosAreaEnd - kBiosAreaStart);
}

}  // namespace early
