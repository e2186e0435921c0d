// TDX guests: detection, which moves the early consoles' port I/O to TDVMCALL.
#pragma once

#include "early-boot/visibility.h"

namespace early EARLY_HIDDEN {

// In a TDX guest, installs the TDX port-I/O routines in port_io_ops.
void detect_tdx_guest();

}  // namespace early
