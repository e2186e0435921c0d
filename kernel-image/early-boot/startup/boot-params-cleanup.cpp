#include "early-boot/startup/boot-params-cleanup.h"

#include "early-boot/text/string-routines.h"

#include <stddef.h>

namespace early {

using boot_protocol::boot_params;

// The fields of the page that survive, in this order: screen_info, apm_bios_info, tboot_addr,
// ist_info, hd0_info, hd1_info, sys_desc_table, olpc_ofw_header, efi_info, alt_mem_k, scratch,
// e820_entries, eddbuf_entries, edd_mbr_sig_buf_entries, edd_mbr_sig_buffer, secure_boot, the whole
// setup header, e820_table, eddbuf and cc_blob_address.
constexpr preserved_range boot_params_preserve_table[kPreservedRangeCount] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},   {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10}, {0x0A0, 0x10}, {0x0B0, 0x10},  {0x1C0, 0x20}, {0x1E0, 0x4},
    {0x1E4, 0x4},  {0x1E8, 0x1},  {0x1E9, 0x1},   {0x1EA, 0x1},  {0x290, 0x40},
    {0x1EC, 0x1},  {0x1F1, 0x7B}, {0x2D0, 0xA00}, {0xD00, 0x1EC}, {0x13C, 0x4},
};

namespace {

constexpr bool table_fits_page() {
  for (const preserved_range &r : boot_params_preserve_table)
    if (r.offset + r.length > sizeof(boot_params)) return false;
  return true;
}
static_assert(table_fits_page());
static_assert(offsetof(boot_params, screen_info) == 0x000 && offsetof(boot_params, tboot_addr) == 0x058);
static_assert(offsetof(boot_params, efi_info) == 0x1C0 && offsetof(boot_params, secure_boot) == 0x1EC);
static_assert(offsetof(boot_params, e820_table) == 0x2D0 && offsetof(boot_params, eddbuf) == 0xD00);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13C);

// The scratch page of the zero-filled data: written only here.
alignas(4096) uint8_t boot_params_scratch[sizeof(boot_params)];

}  // namespace

void sanitize_boot_params(boot_params *bp) {
  auto *page = reinterpret_cast<uint8_t *>(bp);
  if (bp->sentinel == 0) return;
  memset(boot_params_scratch, 0, sizeof(boot_params_scratch));
  for (const preserved_range &r : boot_params_preserve_table)
    memcpy(boot_params_scratch + r.offset, page + r.offset, r.length);
  memcpy(page, boot_params_scratch, sizeof(boot_params_scratch));
}

}  // namespace early
