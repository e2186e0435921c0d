// Placeholder, not yet built: load-address randomisation on the boot-loader road. Until it exists
// the kernel goes where the start-up code put its output buffer, at its link-time virtual address.
#include "early-boot/placement/randomize.h"

namespace early {

void randomize_load_addresses(uint64_t, uint64_t *, uint64_t, uint64_t *virtual_address) {
  *virtual_address = 0x1000000;
}

}  // namespace early
