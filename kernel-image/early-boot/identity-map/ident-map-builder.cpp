// The generic mapping builder: fills a top-level table for one physical range at one offset, level
// by level, taking table pages from the request's allocator.
#include "early-boot/identity-map/identity-map.h"

#include "early-boot/identity-map/table-entries.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"

namespace early {
namespace {

// A fresh table for an absent entry, filled by fill, then linked with flags.
template <typename Fill>
int fill_new_table(ident_map_params *info, uint64_t &entry, uint64_t flags, Fill fill) {
  const uint64_t page = info->alloc_table(info->context);
  if (page == 0) return kNoTablePage;
  if (fill(page) != 0) return kNoTablePage;
  // The page-fault handler extends tables that the processor is using, so the entry is written
  // last and never leads to a half-filled table.
  entry = page | flags;
  return 0;
}

void free_pmd_table(ident_map_params *info, uint64_t pmd) {
  for (uint64_t i = 0; i < kTableEntries; ++i) {
    const uint64_t entry = table_entry(pmd, i);
    // An occupied entry without the large bit points to a table of 4 KiB entries, such as
    // change_page_flags makes when it splits a leaf. Leaves are skipped, because what they map is
    // memory and not a table.
    if (!(entry & kPteLarge) && (entry & kPmdOccupied)) info->free_table(entry_table(entry), info->context);
  }
  info->free_table(pmd, info->context);
}

void free_pud_table(ident_map_params *info, uint64_t pud) {
  for (uint64_t i = 0; i < kTableEntries; ++i) {
    const uint64_t entry = table_entry(pud, i);
    if ((entry & kPtePresent) && !(entry & kPteLarge)) free_pmd_table(info, entry_table(entry));
  }
  info->free_table(pud, info->context);
}

}  // namespace

// Covers whole 2 MiB blocks: 0x201000 to 0x400001 fills entries 1 and 2, for the blocks at
// 0x200000 and 0x400000. It takes no table page and so cannot fail.
void fill_pmd_range(ident_map_params *info, uint64_t pmd, uint64_t start, uint64_t end) {
  for (uint64_t a = start & ~(kPmdSize - 1); a < end;) {
    uint64_t &entry = table_entry(pmd, (a >> 21) % kTableEntries);
    // Keeping an occupied entry preserves a block already split into 4 KiB pages, whose encryption
    // or present bits may differ. The addresses here are virtual, hence the subtraction. The large
    // bit has to come with leaf_flags, as nothing adds it here.
    if (!(entry & kPmdOccupied)) entry = (a - info->offset) | info->leaf_flags;
    // The last 2 MiB of the address space has no successor.
    if (__builtin_add_overflow(a, kPmdSize, &a)) break;
  }
}

int fill_pud_range(ident_map_params *info, uint64_t pud, uint64_t start, uint64_t end) {
  while (start < end) {
    // Each step stays within one PMD table: 0x3FE00000 to 0x40200000 is cut at 0x40000000.
    const uint64_t next = step_end(start, kPudSize, end);
    uint64_t &entry = table_entry(pud, (start >> 30) % kTableEntries);
    if (entry & kPteLarge) {
      // An existing 1 GiB leaf stays as it is.
    } else if (!(entry & kPtePresent) && info->allow_1g_leaves && start % kPudSize == 0 && next % kPudSize == 0) {
      // Only a step that covers its whole 1 GiB gets here: 0x40000000 to 0x80000000 becomes one
      // leaf, while an end of 0x7FE00000 leads to a PMD table with 511 leaves.
      entry = (start - info->offset) | info->leaf_flags;
    } else if (entry & kPtePresent) {
      fill_pmd_range(info, entry_table(entry), start, next);
    } else if (fill_new_table(info, entry, info->table_flags, [&](uint64_t page) {
                 fill_pmd_range(info, page, start, next);
                 return 0;
               }) != 0) {
      return kNoTablePage;
    }
    start = next;
  }
  return 0;
}

int fill_p4d_range(ident_map_params *info, uint64_t p4d, uint64_t start, uint64_t end) {
  while (start < end) {
    const uint64_t next = step_end(start, uint64_t{1} << kP4dShift, end);
    // With four levels p4d_entry_count is 1, so the mask is 0 and the index is 0 for every
    // address. The caller has then already chosen the entry: for 0x8000000000 it passes top + 8.
    uint64_t &entry = table_entry(p4d, (start >> kP4dShift) & static_cast<uint64_t>(p4d_entry_count - 1));
    int result;
    if (entry & kPtePresent)
      result = fill_pud_range(info, entry_table(entry), start, next);
    else
      result = fill_new_table(info, entry, info->table_flags | kPteSoftware58,
                              [&](uint64_t page) { return fill_pud_range(info, page, start, next); });
    if (result != 0) return kNoTablePage;
    start = next;
  }
  return 0;
}

int kernel_ident_mapping_init(ident_map_params *info, uint64_t top, uint64_t pstart, uint64_t pend) {
  uint64_t start = pstart + info->offset;
  const uint64_t end = pend + info->offset;
  if (info->table_flags == 0) info->table_flags = cbit_mask | kBootTableFlags;
  // The result stays in the caller's record, so later requests with it start from the filtered
  // flags.
  info->table_flags &= supported_entry_flags;

  const unsigned shift = static_cast<unsigned>(top_level_shift);
  while (start < end) {
    const uint64_t next = step_end(start, uint64_t{1} << shift, end);
    const uint64_t index = (start >> shift) % kTableEntries;
    int result;
    if (five_level_paging) {
      uint64_t &entry = table_entry(top, index);
      if (entry & kPtePresent)
        result = fill_p4d_range(info, entry_table(entry), start, next);
      else
        result = fill_new_table(info, entry, info->table_flags | kPteSoftware58,
                                [&](uint64_t page) { return fill_p4d_range(info, page, start, next); });
    } else {
      // The top-level entry is itself the one entry of a folded P4D table.
      result = fill_p4d_range(info, top + index * sizeof(uint64_t), start, next);
    }
    if (result != 0) return kNoTablePage;
    start = next;
  }
  return 0;
}

// Needs a free_table callback, which init_identity_maps does not set in boot_ident_map, and the
// same paging-level globals as when the tables were built.
void free_identity_tables(ident_map_params *info, uint64_t top) {
  for (uint64_t i = 0; i < kTableEntries; ++i) {
    const uint64_t entry = table_entry(top, i);
    if (!(entry & kPtePresent)) continue;
    // With four levels no P4D page was allocated, so the top-level entry leads straight to a PUD
    // table.
    if (!five_level_paging) {
      free_pud_table(info, entry_table(entry));
      continue;
    }
    const uint64_t p4d = entry_table(entry);
    for (uint64_t j = 0; j < static_cast<uint64_t>(p4d_entry_count); ++j) {
      const uint64_t p4d_entry = table_entry(p4d, j);
      if (p4d_entry & kPtePresent) free_pud_table(info, entry_table(p4d_entry));
    }
    info->free_table(p4d, info->context);
  }
  info->free_table(top, info->context);
}

}  // namespace early
