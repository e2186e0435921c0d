/*
 * Ends the stub through the firmware and words unpacking errors for the console.
 */
#include "efi-entry/image-exit.h"

#include "efi-entry/cpu.h"
#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"

namespace efi_stub {

void efi_image_exit(EFI_HANDLE handle, EFI_STATUS status) {
  efi_bs_call(&EFI_BOOT_SERVICES::Exit, handle, status, UINTN{0}, nullptr);
  // Keeps the noreturn promise if Exit comes back.
  stub_halt_forever();
}

void efi_decompress_error(const char *message) {
  efi_log_printf(STUB_WARN "WARNING: Decompression failed: %s\n", message);
}

}  // namespace efi_stub
