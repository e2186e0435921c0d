/*
 * Pairs each address with its page count, since FreePages needs both; pages_free empties the
 * value, so repeating it does nothing.
 */
#include "boot/core/pages.h"

#include "boot/core/firmware.h"
#include "boot/core/log.h"

namespace stub {

pages xmalloc_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n_pages, EFI_PHYSICAL_ADDRESS addr) {
  // AllocatePages replaces addr with the address granted.
  ASSERT(BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS);
  return {.addr = addr, .n_pages = n_pages};
}

void pages_free(pages *p) {
  if (p->n_pages == 0) return;
  BS->FreePages(p->addr, p->n_pages);
  *p = {};
}

}  // namespace stub
