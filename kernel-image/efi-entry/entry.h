// efi_stub_entry: the one road of the EFI entry stub from an entry point to the kernel.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/bootparam.h"
#include "efi/system-table.h"

#include <stdint.h>

// Every entry ends here: efi_image_entry (PE road, page null), the 64-bit hand-over entry (with
// the loader's page) and the mixed-mode entries through mixed_entry32 (mixed/mixed-entry.S). Runs
// on the caller's stack inside boot services, and never returns: it jumps to the kernel with
// RSI = the page, or ends the image through Exit. C linkage, because the assembly of the hand-over entry jumps here.
extern "C" [[noreturn]] STUB_HIDDEN void efi_stub_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table,
                                                        boot_protocol::boot_params *page);

// The PE entry point (AddressOfEntryPoint), UEFI x64 convention. The firmware's loader gives this
// image zeroed data, so nothing is cleared here.
extern "C" STUB_HIDDEN EFIAPI EFI_STATUS efi_image_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table);

namespace efi_stub STUB_HIDDEN {

// The first word of the memory-map override table ("mem=", "memmap=", "hugepages=") that stands on
// cmdline at its start or after a blank, looking only at each word's first occurrence; null when
// none does or cmdline is null.
const char *efi_find_memmap_override(const char *cmdline);

}  // namespace efi_stub
