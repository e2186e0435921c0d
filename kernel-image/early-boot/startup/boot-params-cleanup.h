// The clean-up of a boot-parameters page that a loader filled without clearing what it does not
// know: shared by the extraction entry and the paging-level switch, which both run it.
#pragma once

#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// One byte range of the page that the clean-up keeps.
struct preserved_range {
  uint32_t offset;
  uint32_t length;
};
inline constexpr unsigned kPreservedRangeCount = 20;
extern const preserved_range boot_params_preserve_table[kPreservedRangeCount];

// When the page's sentinel byte is not 0 (the loader copied the page's first sector and cleared
// nothing), every byte outside the preserved ranges becomes 0, the sentinel included. Nothing
// happens otherwise. Uses the one scratch page of the zero-filled data.
void sanitize_boot_params(boot_protocol::boot_params *bp);

}  // namespace early
