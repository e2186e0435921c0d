// Flag changes of single 4 KiB pages in the boot mapping: the memory-encryption bit and the present
// bit of the GHCB page. The 2 MiB leaf that holds the page is split into a table of 4 KiB entries
// first.
#include "early-boot/identity-map/identity-map.h"

#include "early-boot/cpu/cpu.h"
#include "early-boot/identity-map/table-entries.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"

namespace early {
namespace {

constexpr uint64_t kCacheLine = 64;

// The PMD entry that maps address in the boot mapping, or null when a level above is absent.
uint64_t *find_pmd_entry(uint64_t address) {
  uint64_t *entry = &table_entry(top_level_table, (address >> top_level_shift) % kTableEntries);
  if (five_level_paging) {
    if (!(*entry & kPtePresent)) return nullptr;
    entry = &table_entry(entry_table(*entry), (address >> kP4dShift) & static_cast<uint64_t>(p4d_entry_count - 1));
  }
  if (!(*entry & kPtePresent)) return nullptr;
  entry = &table_entry(entry_table(*entry), (address >> 30) % kTableEntries);
  // The boot mapping holds no 1 GiB leaves.
  if (!(*entry & kPtePresent) || (*entry & kPteLarge)) return nullptr;
  return &table_entry(entry_table(*entry), (address >> 21) % kTableEntries);
}

// The 4 KiB table under pmd_entry, made from its 2 MiB leaf when it is one; 0 when none can be had.
uint64_t page_table_for(uint64_t *pmd_entry, uint64_t address) {
  if (!(*pmd_entry & kPteLarge)) return entry_table(*pmd_entry);
  const uint64_t table = take_table_page(&boot_table_pool);
  if (table == 0) return 0;
  // The 4 KiB entries take the boot mapping's leaf flags, not the old entry's.
  const uint64_t block = address & ~(kPmdSize - 1);
  for (uint64_t i = 0; i < kTableEntries; ++i)
    table_entry(table, i) = (block + i * kPageSize) | (boot_ident_map.leaf_flags & ~kPteLarge);
  *pmd_entry = table | boot_ident_map.table_flags;
  cpu_write_cr3(top_level_table);
  return table;
}

}  // namespace

int change_page_flags(uint64_t address, uint64_t set, uint64_t clear) {
  // A page the mapping does not cover yet gets its 2 MiB block from the page-fault handler here,
  // before any entry is looked at.
  (void)*static_cast<volatile const uint64_t *>(physical_pointer(address, sizeof(uint64_t)));

  uint64_t *pmd_entry = find_pmd_entry(address);
  if (pmd_entry == nullptr) return kNoTablePage;
  const uint64_t table = page_table_for(pmd_entry, address);
  if (table == 0) return kNoTablePage;
  uint64_t &pte = table_entry(table, (address >> 12) % kTableEntries);

  const uint64_t page = address & ~(kPageSize - 1);
  if ((set | clear) & cbit_mask) {
    // No line of the page may be written back under the old encryption state after the change.
    cpu_mfence();
    for (uint64_t line = page; line < page + kPageSize; line += kCacheLine)
      cpu_clflush(physical_pointer(line, kCacheLine));
    if (clear) make_page_shared(page);
  }
  pte = (pte | set) & ~clear;
  if (set & cbit_mask) make_page_private(page);
  cpu_write_cr3(top_level_table);
  return 0;
}

int mark_page_unencrypted(uint64_t address) { return change_page_flags(address, 0, cbit_mask); }
int mark_page_encrypted(uint64_t address) { return change_page_flags(address, cbit_mask, 0); }
int mark_page_not_present(uint64_t address) { return change_page_flags(address, 0, kPtePresent); }

}  // namespace early
