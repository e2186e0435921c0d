// Where the running image lies: its memory footprint from _head (the 32-bit start-up entry) to
// image_end, and the page-table area at the end of it. On the boot-loader road these are the
// addresses of the copy once the image has moved itself; the linker script fixes their order
// (copied part, zero-filled data, page-table area). Host builds (KIMAGE_HOST) answer with what a
// test set through host/host-seams.h.
#pragma once

#include "early-boot/startup/boot-segments.h"
#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr uint64_t kPageTablePoolPages = PAGE_TABLE_POOL_PAGES;
inline constexpr uint64_t kStartupTablePages = STARTUP_TABLE_PAGES;  // built by the 32-bit start-up code

struct image_footprint {
  uint64_t head;         // _head
  uint64_t page_tables;  // page_table_area: PAGE_TABLE_AREA_PAGES pages
  uint64_t end;          // image_end, the end of the page-table area
};

image_footprint current_image_footprint();

}  // namespace early
