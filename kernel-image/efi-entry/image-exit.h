// How the EFI entry stub ends when it cannot reach the kernel, and its unpacking error callback.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

namespace efi_stub STUB_HIDDEN {

// BootServices->Exit(handle, status, 0, null); halts should the firmware return from it.
[[noreturn]] void efi_image_exit(EFI_HANDLE handle, EFI_STATUS status);

// The decompress_error_fn given to early::unpack_kernel_image: prints the message as a warning and
// returns, so that the flow can free the kernel's pages and fail with its own message.
void efi_decompress_error(const char *message);

}  // namespace efi_stub
