// Four- or five-level paging on the boot-loader road, and the encryption-bit check of the identity
// tables. The three level values are read by the identity-mapping code and the randomisation.
#pragma once

#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

// Kept across the image's self-copy (EARLY_KEPT_ACROSS_COPY): configure_paging_levels sets them
// before the copy. Four-level paging: 0, 39, 1; five-level paging: 1, 48, 512.
extern "C" EARLY_HIDDEN int five_level_paging;
extern "C" EARLY_HIDDEN int top_level_shift;
extern "C" EARLY_HIDDEN int p4d_entry_count;

// Called once by the 64-bit start-up code after setup_sev_guest, with CR4 reduced to PAE, MCE and
// LA57; new_top_page is the last page of the page-table area, which receives the new top-level
// table when the level changes.
extern "C" EARLY_HIDDEN void configure_paging_levels(boot_protocol::boot_params *bp, uint64_t new_top_page);

namespace early EARLY_HIDDEN {

// Confirms, on an SEV guest, that the encryption bit in the tables at new_top is the processor's;
// returns new_top, or stops the processor.
uint64_t verify_cbit(uint64_t new_top);

}  // namespace early
