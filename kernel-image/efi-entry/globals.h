// Globals of the EFI entry stub. All are zero-initialised data except the firmware-is-64-bit flag,
// which the image holds as 1 (mixed_entry32 clears it); efi_stub_entry sets them and the rest of
// the stub reads them. shared_boot_params, the page shared with the early-boot environment, lives
// there (early-boot/shared-boot-params.h).
#pragma once

#include "efi-entry/visibility.h"

#include "efi/protocols.h"
#include "efi/system-table.h"

#include <stdint.h>

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
struct EFI_DXE_SERVICES;

namespace efi_stub STUB_HIDDEN {

// The system table given at entry; stored before anything else. Every firmware call reaches the
// boot and runtime services through it. On 32-bit firmware it points at the 32-bit table: read
// it, as every firmware structure, through efi_field (efi-call.h).
extern EFI_SYSTEM_TABLE *stub_system_table;
// The image's own loaded-image protocol: set on the PE road only, null on the hand-over roads.
extern EFI_LOADED_IMAGE_PROTOCOL *stub_loaded_image;
// The memory attribute protocol, or null.
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL *stub_memory_attributes;
// The DXE services table (signature checked), or null.
extern EFI_DXE_SERVICES *stub_dxe_services;
// The first word of the memory-map override table ("mem=", "memmap=", "hugepages=") that stands on
// the command line, or null.
extern const char *memmap_override_word;
// The firmware-is-64-bit flag: 1 on 64-bit firmware, where every firmware call is native; 0 once
// mixed_entry32 (mixed/mixed-entry.S, which names it in assembly) has switched a 32-bit
// firmware's processor to long mode. Initialised data, 1 in the image.
extern "C" STUB_HIDDEN uint8_t firmware_is_64bit;

inline bool efi_is_native() { return firmware_is_64bit != 0; }

// The largest value of the firmware's UINTN: a size beyond it cannot be asked of the firmware
// without being cut.
inline uint64_t efi_uintn_max() { return efi_is_native() ? ~uint64_t{0} : uint64_t{0xFFFFFFFF}; }

}  // namespace efi_stub
