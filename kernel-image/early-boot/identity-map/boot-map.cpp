// The boot mapping: its pool inside the image's page-table area, its first ranges (the image, the
// boot-parameters page, the command line, the setup_data nodes), and additions by range.
#include "early-boot/identity-map/identity-map.h"

#include "early-boot/console/fatal.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/identity-map/table-entries.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/startup/image-footprint.h"
#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/text/string-routines.h"

#include "boot-protocol/setup-data.h"

namespace early {
namespace {

constexpr uint64_t kCmdlineMapped = boot_protocol::kCmdlineSize + 1;  // the longest command line, its NUL included

[[noreturn]] void mapping_failed() { fatal_error("Error: kernel_ident_mapping_init() failed\n"); }

void start_pool(uint64_t base, uint64_t pages) {
  boot_table_pool.base = base;
  boot_table_pool.size = pages * kPageSize;
  boot_table_pool.used = 0;
  memset(physical_pointer(base, boot_table_pool.size), 0, boot_table_pool.size);
}

}  // namespace

ident_map_params boot_ident_map;
uint64_t top_level_table;
table_pool boot_table_pool;
uint64_t physical_address_mask = 0x000FFFFFFFFFFFFF;  // 52 address bits
uint64_t supported_entry_flags = ~uint64_t{0};
uint32_t spurious_nmi_count;

uint64_t take_table_page(void *context) {
  table_pool *pool = static_cast<table_pool *>(context);
  if (pool->used >= pool->size) return 0;
  const uint64_t page = pool->base + pool->used;
  pool->used += kPageSize;
  return page;
}

void add_identity_range(uint64_t start, uint64_t end) {
  start &= ~(kPmdSize - 1);
  end = ((end - 1) | (kPmdSize - 1)) + 1;
  if (start < end && kernel_ident_mapping_init(&boot_ident_map, top_level_table, start, end) != 0) mapping_failed();
}

}  // namespace early

using namespace early;

void init_identity_maps(boot_protocol::boot_params *bp) {
  boot_ident_map.alloc_table = take_table_page;
  boot_ident_map.context = &boot_table_pool;
  boot_table_pool.used = 0;
  boot_ident_map.table_flags = cbit_mask | kBootTableFlags;
  physical_address_mask &= ~cbit_mask;
  boot_ident_map.leaf_flags = cbit_mask | kBootLeafFlags;
  top_level_table = cpu_read_cr3() & physical_address_mask & ~(kPageSize - 1);

  // The 32-bit start-up code leaves its tables (one four-level table identity-mapping 4 GiB, in
  // pages 0 to 5 of the page-table area) in CR3, or beneath a five-level table put on top of them.
  // They are extended in place; otherwise (a 64-bit loader's tables) the boot mapping starts afresh
  // with a top-level table of its own.
  const image_footprint image = current_image_footprint();
  const uint64_t four_level = five_level_paging ? entry_table(table_entry(top_level_table, 0)) : top_level_table;
  if (four_level == image.page_tables) {
    start_pool(image.page_tables + kStartupTablePages * kPageSize, kPageTablePoolPages - kStartupTablePages);
  } else {
    start_pool(image.page_tables, kPageTablePoolPages);
    top_level_table = take_table_page(&boot_table_pool);
  }

  add_identity_range(image.head, image.end);
  shared_boot_params = bp;
  const uint64_t page = reinterpret_cast<uint64_t>(bp);
  add_identity_range(page, page + sizeof(*bp));
  const uint64_t cmdline = get_cmdline_address();
  add_identity_range(cmdline, cmdline + kCmdlineMapped);
  for (uint64_t node = bp->hdr.setup_data; node != 0;) {
    const boot_protocol::setup_data *data = physical<boot_protocol::setup_data>(node);
    add_identity_range(node, node + sizeof(*data) + data->len);
    node = data->next;
  }

  prepare_sev_identity_maps(top_level_table);
  cpu_write_cr3(top_level_table);
  snp_check_unsupported_features();
}
