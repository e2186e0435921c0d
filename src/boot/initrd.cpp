#include "boot/initrd.h"

#include "boot/firmware.h"
#include "boot/log.h"
#include "boot/memory.h"

namespace stub {

void initrds_free(iovec *initrds) {
  ASSERT(initrds);
  for (size_t i = INITRD_CREDENTIAL; i < _INITRD_MAX; i++) {
    free(initrds[i].iov_base);
    initrds[i] = {};
  }
}

EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, pages *ret_pages, size_t *ret_size) {
  ASSERT(initrds || n_initrds == 0);

  size_t n = 0;
  for (size_t i = 0; i < n_initrds; i++) {
    if (initrds[i].iov_len > SIZE_MAX - 3) return EFI_OUT_OF_RESOURCES;
    size_t padded = align4(initrds[i].iov_len);
    if (!INC_SAFE(&n, padded)) return EFI_OUT_OF_RESOURCES;
  }

  // Below 4 GiB when the firmware can, for kernels that cannot reach higher.
  EFI_PHYSICAL_ADDRESS addr = UINT32_MAX;
  struct pages pages;
  if (BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES(n), &addr) == EFI_SUCCESS)
    pages = {.addr = addr, .n_pages = EFI_SIZE_TO_PAGES(n)};
  else
    pages = xmalloc_pages(AllocateAnyPages, EfiLoaderData, EFI_SIZE_TO_PAGES(n), 0);

  auto *p = static_cast<uint8_t *>(PHYSICAL_ADDRESS_TO_POINTER(pages.addr));
  for (size_t i = 0; i < n_initrds; i++) {
    memcpy(p, initrds[i].iov_base, initrds[i].iov_len);
    p += initrds[i].iov_len;
    size_t pad = align4(initrds[i].iov_len) - initrds[i].iov_len;
    memset(p, 0, pad);
    p += pad;
  }
  ASSERT(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

  *ret_pages = pages;
  *ret_size = n;
  return EFI_SUCCESS;
}

initrd_list::~initrd_list() { free(items_); }

void initrd_list::append(iovec piece) {
  if (!iovec_is_set(piece)) return;
  if (n_ == capacity_) {
    size_t capacity = capacity_;
    if (capacity == 0)
      capacity = 16;
    else
      ASSERT(MUL_ASSIGN_SAFE(&capacity, size_t{2}));
    auto *items = xnew<iovec>(capacity);
    memcpy(items, items_, n_ * sizeof(iovec));
    free(items_);
    items_ = items;
    capacity_ = capacity;
  }
  items_[n_++] = piece;
}

}  // namespace stub
