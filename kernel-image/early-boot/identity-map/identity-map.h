// The identity mapping of the early-boot environment's 64-bit stretch (virtual = physical), built
// from a fixed pool of page-table pages inside the image, extended on demand by the page-fault
// handler 2 MiB at a time, with single 4 KiB pages split out of 2 MiB leaves where a page's
// encryption or present bit must change.
//
// The mapping code is generic: an ident_map_params record describes one mapping request, and
// kernel_ident_mapping_init fills any top-level table for any physical range at any offset. The
// levels follow the paging-level globals (paging/paging-levels.h): with four-level paging the
// top-level table is the PML4 and each of its entries serves as a one-entry P4D table; with
// five-level paging it is the PML5 and each entry points to a P4D table of 512 entries.
//
// Tables are read and written through the physical-memory seam (cpu/physical-memory.h); table and
// page addresses are physical addresses.
#pragma once

#include "early-boot/cpu/register-frame.h"
#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// Page-table entry bits (Intel SDM vol. 3A, 4.5, tables 4-15 to 4-20). The memory-encryption bit
// comes on top of these: cbit_mask (sev/sev.h), 0 without SEV.
inline constexpr uint64_t kPtePresent = uint64_t{1} << 0;
inline constexpr uint64_t kPteWritable = uint64_t{1} << 1;
inline constexpr uint64_t kPteAccessed = uint64_t{1} << 5;
inline constexpr uint64_t kPteDirty = uint64_t{1} << 6;
inline constexpr uint64_t kPteLarge = uint64_t{1} << 7;   // a leaf at PMD (2 MiB) or PUD (1 GiB) level
inline constexpr uint64_t kPteGlobal = uint64_t{1} << 8;
inline constexpr uint64_t kPteSoftware58 = uint64_t{1} << 58;  // marks entries that point to P4D and PUD tables
// Flags of the boot mapping, before the encryption bit is added.
inline constexpr uint64_t kBootTableFlags = kPtePresent | kPteWritable | kPteAccessed | kPteDirty;  // 0x63
inline constexpr uint64_t kBootLeafFlags = kBootTableFlags | kPteLarge | kPteGlobal;             // 0x1E3
// A PMD entry counts as occupied when any of these is set; entries of other levels by kPtePresent.
inline constexpr uint64_t kPmdOccupied = kPtePresent | kPteLarge | kPteGlobal;  // 0x181

inline constexpr uint64_t kPageSize = 0x1000;
inline constexpr uint64_t kPmdSize = uint64_t{1} << 21;  // 2 MiB
inline constexpr uint64_t kPudSize = uint64_t{1} << 30;  // 1 GiB
inline constexpr unsigned kP4dShift = 39;                // 512 GiB per P4D entry
inline constexpr unsigned kTableEntries = 512;

// What kernel_ident_mapping_init and change_page_flags return when no table page can be had.
inline constexpr int kNoTablePage = -12;

// One mapping request.
struct ident_map_params {
  uint64_t (*alloc_table)(void *context);           // a zeroed 4 KiB table page, or 0
  void (*free_table)(uint64_t page, void *context);  // only free_identity_tables calls it
  void *context;                                     // passed to both
  uint64_t leaf_flags;                               // of 2 MiB and 1 GiB leaves
  uint64_t offset;                                   // virtual minus physical address
  uint8_t allow_1g_leaves;
  uint64_t table_flags;  // of entries that point to a lower table; 0: the boot mapping's
};

// Pages handed out in address order, never returned.
struct table_pool {
  uint64_t base;  // first byte
  uint64_t size;  // bytes
  uint64_t used;  // bytes handed out
};

// The boot mapping: its request (take_table_page from boot_table_pool, offset 0, no 1 GiB leaves),
// its top-level table and its pool.
extern ident_map_params boot_ident_map;
extern uint64_t top_level_table;
extern table_pool boot_table_pool;
// Address bits of a table entry (52 bits, less the encryption bit once init_identity_maps ran).
extern uint64_t physical_address_mask;
// ANDed into every request's table_flags.
extern uint64_t supported_entry_flags;
// NMIs that arrived while the boot IDT was loaded.
extern uint32_t spurious_nmi_count;

// Maps [pstart, pend) at virtual pstart + offset into the tables below top. 0, or kNoTablePage
// when alloc_table gives no page. A new table is linked only once everything below it is filled,
// so after a failure part of the range may be unmapped and pages taken until then unlinked.
int kernel_ident_mapping_init(ident_map_params *info, uint64_t top, uint64_t pstart, uint64_t pend);
// The levels of kernel_ident_mapping_init, for a virtual range within one entry of the level above.
int fill_p4d_range(ident_map_params *info, uint64_t p4d, uint64_t start, uint64_t end);
int fill_pud_range(ident_map_params *info, uint64_t pud, uint64_t start, uint64_t end);
// Writes 2 MiB leaves only into entries that are not occupied; existing entries stay as they are.
void fill_pmd_range(ident_map_params *info, uint64_t pmd, uint64_t start, uint64_t end);
// The alloc_table of the boot mapping: context is a table_pool.
uint64_t take_table_page(void *pool);

// Adds [start, end), rounded out to 2 MiB, to the boot mapping; halts when the pool runs out.
void add_identity_range(uint64_t start, uint64_t end);

// Sets, then clears, flag bits of the 4 KiB page that holds address, splitting its 2 MiB leaf
// first. A page that loses the encryption bit is flushed and made shared before its entry changes;
// one that gains it is made private after. 0, or kNoTablePage (nothing changed) when the split
// finds no page.
int change_page_flags(uint64_t address, uint64_t set, uint64_t clear);
int mark_page_unencrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);

// Releases every table of a mapping through info->free_table, lower tables before the tables that
// point to them, the top-level page last. The boot path never calls it.
void free_identity_tables(ident_map_params *info, uint64_t top);

// The page-fault handler's decision for a fault at address: a fault that is not a missing mapping
// (the error code is looked at first) or one on the GHCB page is reported and stops; any other maps
// the address's 2 MiB block. handle_page_fault passes CR2 and what the SEV code says of it.
void serve_page_fault(register_frame *regs, uint64_t error_code, uint64_t address, bool on_ghcb_page);

// Prints the fault (message, error code, the 2 MiB block of the address, the faulting RIP relative
// to _head) and stops with "Stopping.\n".
[[noreturn]] void report_page_fault_and_stop(const char *message, uint64_t error_code, uint64_t address,
                                             uint64_t rip);

}  // namespace early

// Builds the boot mapping and loads it into CR3; called once by the relocated start-up code, after
// the stage-2 IDT is loaded (page faults on the old tables are served into the new ones' pool).
extern "C" EARLY_HIDDEN void init_identity_maps(boot_protocol::boot_params *bp);
// The bodies of the page-fault (vector 14) and NMI (vector 2) entries.
extern "C" EARLY_HIDDEN void handle_page_fault(early::register_frame *regs, uint64_t error_code);
extern "C" EARLY_HIDDEN void count_spurious_nmi(early::register_frame *regs, uint64_t error_code);
