// Build constants of the carried kernel that the EFI entry stub sizes and protects it by. The
// unpacked and in-memory sizes come with the payload (early::current_kernel_payload); the text
// length is read here.
#pragma once

#include "efi-entry/visibility.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// kernel_text_bytes: the length from the start of the placed kernel that holds its executable text.
uint64_t kernel_text_length();

}  // namespace efi_stub
