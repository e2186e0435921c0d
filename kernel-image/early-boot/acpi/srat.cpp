// Memory that cannot be hot-removed, from the SRAT's memory affinity structures: the randomisation
// places the kernel only there, so that it never sits in memory that may be unplugged.
#include "early-boot/acpi/acpi.h"

#include "early-boot/acpi/acpi-tables.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/text/number-parse.h"
#include "early-boot/text/string-routines.h"

namespace early {

mem_region immovable_regions[kMaxImmovableRegions];

namespace {

constexpr size_t kRsdtEntrySize = 4;
constexpr size_t kXsdtEntrySize = 8;

// The RSDP: an "acpi_rsdp=" value in hexadecimal, else what the boot-parameters page holds.
uint64_t rsdp_address() {
  char value[19];
  const int length = find_cmdline_value("acpi_rsdp", value, sizeof(value));
  uint64_t address = 0;
  // A value longer than the buffer arrived cut short and would name another address.
  if (length > 0 && length < static_cast<int>(sizeof(value)) && string_to_ulong_checked(value, 16, &address) == 0 &&
      address != 0)
    return address;
  return shared_boot_params->acpi_rsdp_addr;
}

// The first non-zero entry of the root table whose table carries the signature "SRAT", or 0.
uint64_t find_srat(uint64_t root, size_t entry_size) {
  const uint32_t length = read_physical<uint32_t>(root + offsetof(acpi_table_header, length));
  if (length < sizeof(acpi_table_header) + entry_size) return 0;
  const uint64_t entries = (length - sizeof(acpi_table_header)) / entry_size;
  for (uint64_t i = 0; i < entries; i++) {
    const uint64_t at = root + sizeof(acpi_table_header) + i * entry_size;
    const uint64_t table = entry_size == kXsdtEntrySize ? read_physical<uint64_t>(at) : read_physical<uint32_t>(at);
    if (table != 0 && memcmp(physical_pointer(table, 4), "SRAT", 4) == 0) return table;
  }
  return 0;
}

// The structures from offset 48 while their {type, length} header lies inside the table. A structure
// of length 0 would never end the walk, so it voids the whole table; a memory affinity structure
// whose fields do not fit its length or the table ends the walk with what was collected.
int collect_from_srat(uint64_t srat) {
  const uint32_t length = read_physical<uint32_t>(srat + offsetof(acpi_table_header, length));
  int count = 0;
  for (uint64_t offset = kSratStructuresOffset; offset + 2 < length;) {
    const uint8_t type = read_physical<uint8_t>(srat + offset);
    const uint8_t size = read_physical<uint8_t>(srat + offset + 1);
    if (size == 0) return 0;
    if (type == kSratMemoryAffinity) {
      if (size < sizeof(srat_memory_affinity) || offset + sizeof(srat_memory_affinity) > length) break;
      const srat_memory_affinity memory = read_physical<srat_memory_affinity>(srat + offset);
      if (!(memory.flags & kSratHotPluggable) && memory.length_bytes != 0)
        immovable_regions[count++] = {memory.base_address, memory.length_bytes};
      // Too many to keep: the list would be incomplete, so it places no restriction at all.
      if (count >= static_cast<int>(kMaxImmovableRegions)) return 0;
    }
    offset += size;
  }
  return count;
}

}  // namespace

int collect_immovable_regions() {
  char acpi[10];
  const int acpi_length = find_cmdline_value("acpi", acpi, sizeof(acpi));
  if (acpi_length == 3 && strncmp(acpi, "off", 3) == 0) return 0;

  const uint64_t rsdp = rsdp_address();
  if (rsdp == 0) return 0;
  const uint8_t revision = read_physical<uint8_t>(rsdp + offsetof(acpi_rsdp, revision));
  uint64_t root = read_physical<uint32_t>(rsdp + offsetof(acpi_rsdp, rsdt_address));
  size_t entry_size = kRsdtEntrySize;
  const bool rsdt_forced = acpi_length == 4 && strncmp(acpi, "rsdt", 4) == 0;
  if (!rsdt_forced && revision > 1) {
    if (const uint64_t xsdt = read_physical<uint64_t>(rsdp + offsetof(acpi_rsdp, xsdt_address)); xsdt != 0) {
      root = xsdt;
      entry_size = kXsdtEntrySize;
    }
  }
  if (root == 0) return 0;

  const uint64_t srat = find_srat(root, entry_size);
  return srat == 0 ? 0 : collect_from_srat(srat);
}

}  // namespace early
