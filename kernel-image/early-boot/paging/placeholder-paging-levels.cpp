// Placeholder, not yet built: the paging-level switch and the 64-bit encryption-bit check. Until
// they exist the image behaves as on a processor without 5-level paging that the loader left in
// four-level paging, on a machine that is no SEV guest: nothing switches, nothing is checked.
#include "early-boot/paging/paging-levels.h"

void configure_paging_levels(boot_protocol::boot_params *, uint64_t) {}

namespace early {

uint64_t verify_cbit(uint64_t new_top) { return new_top; }

}  // namespace early
