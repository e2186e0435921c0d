/*
 * Defines the table pointers; while BS is null, memcpy uses byte loops.
 */
#include "boot/core/firmware.h"

namespace stub {

EFI_SYSTEM_TABLE *ST = nullptr;
EFI_BOOT_SERVICES *BS = nullptr;
EFI_RUNTIME_SERVICES *RT = nullptr;

}  // namespace stub
