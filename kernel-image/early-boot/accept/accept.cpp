/*
 * Locates the firmware's unaccepted-memory table through the boot parameters, and accepts memory
 * ranges by the means of the platform it runs on. The two functions work independently: one
 * records the table pointer, the other caches its TDX probe in accept_platform.
 */
#include "early-boot/accept/accept.h"

#include "early-boot/console/fatal.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/firmware/efi-tables.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/tdx/tdx.h"

namespace early {

accept_platform_state accept_platform;

bool find_unaccepted_memory_table() {
  const boot_protocol::boot_params *bp = shared_boot_params;
  if (efi_loader_kind(bp) == kEfiLoaderNone) return false;

  uint64_t tables = 0;
  uint32_t count = 0;
  if (efi_config_table_location(bp, &tables, &count) != 0) {
    print_warning("EFI config table not found.");
    return false;
  }
  // An entry whose table address is 0 names no table.
  const uint64_t address = efi_lookup_vendor_table(bp, tables, count, UNACCEPTED_TABLE_GUID);
  if (address == 0) return false;

  const auto header = read_physical<unaccepted_memory_table>(address);
  // Checked on a copy of the header before the pointer is recorded, because fatal_error halts on a
  // refused version or unit size.
  if (const char *fault = unaccepted_table_fault(header.version, header.unit_size)) fatal_error(fault);
  shared_unaccepted_table = physical<unaccepted_memory_table>(address);
  return true;
}

void platform_accept_memory(uint64_t start, uint64_t end) {
  if (!accept_platform.detected) {
    accept_platform.tdx = tdx_signature_present();
    // Set whatever the probe answered, so that a negative result is remembered as well.
    accept_platform.detected = true;
  }
  if (accept_platform.tdx) {
    if (!tdx_accept_range(start, end)) fatal_printf("TDX: Failed to accept memory\n");
  } else if (is_snp_guest_early()) {
    snp_accept_range(start, end);
  } else {
    fatal_error("Cannot accept memory: unknown platform\n");
  }
}

}  // namespace early
