// Placeholder, not yet built: the ACPI lookups. Until they exist no RSDP is found and the SRAT
// places no restriction on the kernel's placement.
#include "early-boot/acpi/acpi.h"

namespace early {

mem_region immovable_regions[2048];

uint64_t find_acpi_rsdp() { return 0; }
int collect_immovable_regions() { return 0; }

}  // namespace early
