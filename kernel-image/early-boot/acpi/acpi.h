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

// The physical address of the ACPI RSDP, or 0.
uint64_t find_acpi_rsdp();
// Fills immovable_regions from the SRAT; the count, 0 when there is no restriction.
int collect_immovable_regions();
extern mem_region immovable_regions[2048];

}  // namespace early
