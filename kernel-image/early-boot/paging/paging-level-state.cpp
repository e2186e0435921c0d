/*
 * Defines the paging state, which starts out as four-level.
 */
#include "early-boot/paging/paging-levels.h"

EARLY_KEPT_ACROSS_COPY int five_level_paging = 0;
EARLY_KEPT_ACROSS_COPY int top_level_shift = 39;
EARLY_KEPT_ACROSS_COPY int p4d_entry_count = 1;
// verify_cbit writes this before reading it back.
uint64_t cbit_token = 0;
