// The unaccepted-memory bitmap of the EFI entry stub. efi_setup_unaccepted_table runs inside
// exit_boot with boot services up, once the map size is known: it takes over the firmware's table
// or builds and installs an empty one that spans every type-15 range of the map.
// efi_mark_unaccepted records one type-15 range [start, end) of the final map during its e820
// conversion, after ExitBootServices. accept_memory_range (declared in early-boot/accept/accept.h,
// defined here) is the early-boot environment's way to accept what the table still marks.
#pragma once

#include "efi-entry/visibility.h"

#include "efi-entry/memory/memory-map.h"
#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Bytes per unit of the tables built here.
inline constexpr uint64_t kUnacceptedUnitSize = 0x200000;

// EFI_SUCCESS with the table in force in early::shared_unaccepted_table (null when the map has no
// unaccepted memory and the firmware no table); EFI_UNSUPPORTED for a firmware table of another
// version than 1 or with a unit size of 0; the status of a failing AllocatePool or
// InstallConfigurationTable, after which nothing stays allocated or installed. Every failure is
// printed.
EFI_STATUS efi_setup_unaccepted_table(uint32_t count, memory_map_buffer *map);

// The whole units of [start, end) that lie in the table's coverage go into the bitmap; everything
// else of it is accepted at once with early::platform_accept_memory (all of it when no table is in
// force). Makes no firmware call.
void efi_mark_unaccepted(uint64_t start, uint64_t end);

// The last firmware service efi_stub_entry calls before exit_boot: the firmware's SEV
// memory-acceptance protocol, when it has one, is called with itself as its only argument. A failure
// is printed and the boot goes on.
void efi_call_sev_memory_acceptance();

}  // namespace efi_stub
