// Four- or five-level paging on the boot-loader road, and the encryption-bit check of the identity
// tables. The three level values are read by the identity-mapping code and the randomisation. The
// trampoline that changes the level is shared with the EFI entry stub, which runs the same switch
// just before it enters the kernel.
#pragma once

#include "early-boot/paging/paging-asm.h"
#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stddef.h>
#include <stdint.h>

// Kept across the image's self-copy (EARLY_KEPT_ACROSS_COPY): configure_paging_levels sets them
// before the copy. Four-level paging: 0, 39, 1; five-level paging: 1, 48, 512.
extern "C" EARLY_HIDDEN int five_level_paging;
extern "C" EARLY_HIDDEN int top_level_shift;
extern "C" EARLY_HIDDEN int p4d_entry_count;

// The random word that both encryption-bit checks write through one translation and read back
// through the other.
extern "C" EARLY_HIDDEN uint64_t cbit_token;

// Called once by the 64-bit start-up code after setup_sev_guest, with CR4 reduced to PAE, MCE and
// LA57; new_top_page is the last page of the page-table area, which receives the new top-level
// table when the level changes. Cleans the page up, stores it in shared_boot_params and sets the
// three level values; switches only when the wanted level is not the current one. The two pages it
// borrows in low memory for the switch are given back as they were.
extern "C" EARLY_HIDDEN void configure_paging_levels(boot_protocol::boot_params *bp, uint64_t new_top_page);

// The trampoline blob (trampoline.S). Copy it below 4 GiB and add the copy's address to the u32 at
// the offset that its u16 at PAGING_TRAMPOLINE_CODE_BYTES holds (copy_paging_trampoline does both);
// then call the copy, in 64-bit mode with interrupts off, with the new top-level table's address
// (below 4 GiB) as its one argument.
extern "C" EARLY_HIDDEN const uint8_t paging_level_trampoline[PAGING_TRAMPOLINE_BYTES];

namespace early EARLY_HIDDEN {

inline constexpr size_t kTrampolineBytes = PAGING_TRAMPOLINE_BYTES;
// What precedes the patch word: the part the EFI entry stub copies.
inline constexpr size_t kTrampolineCodeBytes = PAGING_TRAMPOLINE_CODE_BYTES;
static_assert(kTrampolineCodeBytes == 102);

// Intel SDM vol. 3A, 2.5: CR4.LA57 (57-bit linear addresses, five-level paging).
inline constexpr uint64_t kCr4La57 = uint64_t{1} << CR4_LA57_BIT;
// The flags of an entry that makes the current four-level table the first P4D table of a new
// five-level one: present, writable, user, accessed, dirty.
inline constexpr uint64_t kTopEntryFlags = 0x67;

// Whether the processor offers five-level paging: CPUID leaf 0 reports leaf 7, and leaf 7
// sub-leaf 0 has ECX bit 16 (LA57).
bool cpu_has_la57();

// The address of the table that a page-table entry points to: bits 12 to 51, without the
// memory-encryption bit (cbit_mask) and without NX or any other flag.
uint64_t table_address_of(uint64_t entry);

// Copies the first length bytes of the blob (kTrampolineBytes, or kTrampolineCodeBytes) to dest and
// adds run_address, the address the copy runs at (below 4 GiB), to its jump-target field.
void copy_paging_trampoline(uint8_t *dest, uint64_t run_address, size_t length);

// Calls the trampoline copy at code with the new top-level table top (both below 4 GiB). The image
// calls it; host builds (host/paging-host.cpp) record the call and do what the processor would.
#if KIMAGE_HOST
void call_paging_trampoline(uint64_t code, uint64_t top);
#else
inline void call_paging_trampoline(uint64_t code, uint64_t top) {
  reinterpret_cast<void (*)(uint64_t)>(static_cast<uintptr_t>(code))(top);
}
#endif

// Where configure_paging_levels puts its two pages: 8 KiB below a limit in low memory, at the top
// of the last RAM row of the e820 table that has room for them below it. The limit is 0x9F000 on
// EFI roads; on BIOS roads the base memory the BIOS data area reports, or the EBDA below it.
uint64_t trampoline_place(const boot_protocol::boot_params &bp);

// Confirms, on an SEV guest, that the encryption bit in the tables at new_top is the processor's;
// returns new_top, or stops the processor.
uint64_t verify_cbit(uint64_t new_top);

}  // namespace early
