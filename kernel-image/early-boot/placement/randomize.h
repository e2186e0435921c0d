// Load-address randomisation on the boot-loader road.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// Chooses the physical and virtual load addresses of the kernel. input is the address of
// kernel_payload; *output comes in as the default output address and leaves as the chosen one;
// needed_size is a multiple of 2 MiB; *virtual_address leaves as the chosen virtual load address.
// Sets loadflags bit 1 in shared_boot_params. Failures only warn and leave *output as it came; with
// "nokaslr", or without a command line, nothing is chosen and both addresses stay as they came.
void randomize_load_addresses(uint64_t input, uint64_t *output, uint64_t needed_size, uint64_t *virtual_address);

}  // namespace early
