// Making the placed kernel's text read-only and executable before the kernel runs.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Through the memory attribute protocol when the firmware has one: read-only set, execute-protect
// cleared over the 4 KiB pages of [start, start + length). Else through the DXE services table:
// system memory in the range that carries RO or XP goes back to plain write-back. Without either,
// nothing. A failing protocol call returns its status after a warning; DXE failures only warn.
EFI_STATUS efi_protect_kernel_text(uint64_t start, uint64_t length);

}  // namespace efi_stub
