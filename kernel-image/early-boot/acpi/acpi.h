// ACPI lookups of the early-boot environment: the root pointer for the kernel, and the SRAT's
// memory that cannot be hot-removed, for the randomisation.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

struct mem_region {
  uint64_t base;
  uint64_t length;
};

inline constexpr unsigned kMaxImmovableRegions = 2048;

// The physical address of the ACPI RSDP, or 0: boot_params.acpi_rsdp_addr when the loader set it,
// else the EFI configuration table (ACPI 2.0, then 1.0) when efi_info carries an EFI signature, else
// the first valid RSDP in the extended BIOS data area or between 0xE0000 and 0x100000. Halts when
// efi_info claims EFI but leads to no system table or no configuration tables.
uint64_t find_acpi_rsdp();
// Fills immovable_regions with the memory affinity structures of the SRAT (through the RSDT or the
// XSDT; "acpi=off", "acpi=rsdt" and "acpi_rsdp=" count) that are not hot-pluggable, and returns how
// many; 0 means no restriction: no SRAT, nothing immovable, a malformed table, or 2,048 entries or
// more.
int collect_immovable_regions();
extern mem_region immovable_regions[kMaxImmovableRegions];

}  // namespace early
