/*
 * Reads the kernel's text length through the unpacker's payload header.
 */
#include "efi-entry/kernel-sizes.h"

#include "early-boot/unpack/payload.h"

namespace efi_stub {

uint64_t kernel_text_length() { return kernel_text_bytes; }

}  // namespace efi_stub
