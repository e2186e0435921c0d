// Whole-page allocations, for memory the kernel must see (the joined initrd, device trees, the
// hand-over's boot-parameters page).
#pragma once

#include "efi/efi.h"

namespace stub {

struct pages {
  EFI_PHYSICAL_ADDRESS addr;
  UINTN n_pages;
};

// Never fails: a refused allocation halts through an assertion. For AllocateMaxAddress and
// AllocateAddress, addr is the limit or the address wanted.
[[nodiscard]] pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages,
                                  EFI_PHYSICAL_ADDRESS addr);

// FreePages when p holds pages, then empties it.
void pages_free(pages *p);

}  // namespace stub
