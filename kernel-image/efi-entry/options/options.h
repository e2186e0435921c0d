// The EFI entry stub's own options, read from the kernel command line once, by efi_stub_entry right
// after its search for a memory-map override, and only read afterwards. All flags are
// zero-initialised data: on the roads where the parser never runs, every option is absent.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/efi.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

extern bool stub_opt_nokaslr;          // "nokaslr": no load-address randomisation
extern bool stub_opt_noinitrd;         // "noinitrd": no initial RAM filesystem is loaded
extern bool stub_opt_force_4level;     // "no5lvl": the kernel is entered with 4-level paging
// "mem_encrypt": 0 not given, 1 "on", -1 "off"; the last occurrence listing either decides.
extern int32_t stub_opt_mem_encrypt;
extern bool stub_opt_nochunk;          // "efi=nochunk": files are read in one piece
extern bool stub_opt_novamap;          // "efi=novamap": recorded only, nothing reads it
extern bool stub_opt_nosoftreserve;    // "efi=nosoftreserve": specific-purpose memory is ordinary
extern bool stub_opt_disable_pci_dma;  // "efi=disable_early_pci_dma" (or "no_disable_early_pci_dma")

inline constexpr size_t kStubOptionsMax = 2047;  // bytes of the command line the parser sees

// Sets the flags above (and stub_log_level) from the command line, word by word in order, up to a
// word "--". Parses a pool copy of at most kStubOptionsMax bytes, so the page's command line stays
// as it is. A null command line is no error; the only failure is the pool allocation's status.
EFI_STATUS efi_parse_stub_options(const char *cmdline);

// Whether specific-purpose memory stays reserved: true unless "efi=nosoftreserve" was given. The
// early-boot environment's randomisation asks it too; on the boot-loader road it is always true.
bool efi_soft_reserve_allowed();

}  // namespace efi_stub
