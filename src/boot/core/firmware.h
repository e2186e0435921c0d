// The firmware's table pointers, stored once by the entry point before anything else runs.
#pragma once

#include "efi/protocols.h"
#include "efi/system-table.h"

namespace stub {

extern EFI_SYSTEM_TABLE *ST;
extern EFI_BOOT_SERVICES *BS;
extern EFI_RUNTIME_SERVICES *RT;

}  // namespace stub
