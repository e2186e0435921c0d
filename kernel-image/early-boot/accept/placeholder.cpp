// Placeholder, not yet built: memory acceptance. Until it exists the image behaves as on a machine
// without unaccepted memory: no table is ever found, so nothing is accepted.
#include "early-boot/accept/accept.h"
#include "early-boot/console/fatal.h"

namespace early {

bool find_unaccepted_memory_table() { return false; }
void platform_accept_memory(uint64_t, uint64_t) { fatal_error("Cannot accept memory: unknown platform\n"); }
void accept_memory_range(uint64_t, uint64_t) {}

}  // namespace early
