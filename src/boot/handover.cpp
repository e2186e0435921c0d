#include "boot/firmware.h"
#include "boot/kernel-start.h"
#include "boot/log.h"

namespace stub {

EFI_STATUS tavik_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd,
                                   uint32_t size_of_image) {
  ASSERT(iovec_is_set(kernel));
  ASSERT(iovec_is_valid(initrd));
  // Placeholder, not yet built: the x86 EFI hand-over (boot-parameters page, command line and initrd
  // below the kernel's limits, the 64-bit hand-over entry). Such kernel images are refused for now.
  return log_error(EFI_UNSUPPORTED,
                   "Kernel image has no usable PE entry point and the legacy EFI hand-over is not supported: %m");
}

}  // namespace stub
