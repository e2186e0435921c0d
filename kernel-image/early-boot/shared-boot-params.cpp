/*
 * Holds the boot-parameters pointer, null until an entry point stores it.
 */
#include "early-boot/shared-boot-params.h"

namespace early {

boot_protocol::boot_params *shared_boot_params;

}  // namespace early
