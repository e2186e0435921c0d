// The EFI configuration tables as the early-boot environment finds them: from the efi_info a loader
// left in the boot-parameters page, after the firmware's boot services are gone, for 64- and 32-bit
// firmware layouts. Used for the ACPI root pointer, the CC blob and the unaccepted-memory table.
#pragma once

#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"
#include "efi/efi.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

enum efi_loader : int {
  kEfiLoader64 = 0,  // "EL64"
  kEfiLoader32 = 1,  // "EL32"
  kEfiLoaderNone = 2,
};

int efi_loader_kind(const boot_protocol::boot_params *bp);
// The address of the first node of the setup_data list whose type is type, 0 when there is none.
uint64_t find_setup_data_node(const boot_protocol::boot_params *bp, uint32_t type);
// efi_systab | efi_systab_hi << 32.
uint64_t efi_system_table_address(const boot_protocol::boot_params *bp);
// Where the configuration-table entries lie and how many there are: 0, or -22 when an out pointer is
// null, there is no system table or no EFI signature. On 64-bit firmware a setup_data node of type 4
// with a non-zero table address (left by a previous kernel) wins over the system table's.
int efi_config_table_location(const boot_protocol::boot_params *bp, uint64_t *address, uint32_t *count);
// The VendorTable of the first entry whose GUID is guid, zero-extended from 32-bit entries; 0 when
// there is none, the count is 0 or the page has no EFI signature.
uint64_t efi_lookup_vendor_table(const boot_protocol::boot_params *bp, uint64_t table_address, uint32_t count,
                                 const EFI_GUID &guid);

}  // namespace early
