// Four- or five-level paging on the EFI road. The kernel is entered with five levels when the
// processor offers them and "no5lvl" is absent, else with four, whichever the firmware ran with.
// A change needs code and a top-level table below 4 GiB; they are prepared while boot services can
// still allocate, and used just before the jump to the kernel.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Page 0 of the trampoline page pair (the trampoline copy, then NOPs, read-only and executable);
// page 1 follows it, scratch for a new top-level table. Null until efi_setup_5level_paging
// prepared it.
extern uint8_t *paging_trampoline_page;

// Called early by efi_stub_entry, before the options are parsed. On 64-bit firmware whose processor offers LA57: 8 KiB of EfiLoaderData
// below 4 GiB (never freed; the kernel gets them as RAM), page 0 holding the trampoline copy.
// Success also when nothing was needed; else the allocation's failure.
EFI_STATUS efi_setup_5level_paging();

// The last step before the kernel's entry, after exit_boot, with interrupts off: switches to the level the kernel wants when the
// processor runs with the other one and the trampoline was prepared; otherwise does nothing. Loads
// the switch GDT first, which stays loaded for the kernel.
void efi_switch_paging_levels();

}  // namespace efi_stub
