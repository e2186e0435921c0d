// The stub's entry point and main flow: from the firmware's call to the start of the kernel image.
#pragma once

#include "efi/system-table.h"

namespace stub {

// The whole boot of the kernel image carried in ".tavik". Returns only when starting it failed or
// it came back.
EFI_STATUS run(EFI_HANDLE image);

}  // namespace stub

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);
