/*
 * Gathers initrd pieces and turns them into the one contiguous, page-backed buffer. Addon blobs go
 * through a shared helper that measures first and lists second, so a blob enters the list only
 * after its measurement call succeeded. The list holds address and length pairs and leaves the
 * bytes where they are; the join is what copies them. It works on a plain array of pieces, in
 * array order, and leaves its sources untouched, so releasing the generated archives is a separate
 * step.
 */
#include "boot/initrd/initrd.h"

#include "boot/image/addons.h"
#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/trust/measure.h"
#include "boot/core/memory.h"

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
    // Rounding up adds as much as 3, so a length above SIZE_MAX - 3 would wrap to a small number
    // and the buffer would come out too short.
    if (initrds[i].iov_len > SIZE_MAX - 3) return EFI_OUT_OF_RESOURCES;
    size_t padded = align4(initrds[i].iov_len);
    if (!INC_SAFE(&n, padded)) return EFI_OUT_OF_RESOURCES;
  }

  // Below 4 GiB when the firmware can, for kernels that cannot reach higher.
  EFI_PHYSICAL_ADDRESS addr = UINT32_MAX;
  struct pages pages;
  // addr goes in as the highest acceptable address and comes back as the start of the allocation.
  // Any failure here, not just a lack of low memory, leads to the unrestricted attempt.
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
  // Both passes must pad alike: lengths 5 and 8 give n = 8 + 8 = 16, and p moves 5 + 3, then 8 +
  // 0.
  ASSERT(PHYSICAL_ADDRESS_TO_POINTER(pages.addr + n) == p);

  *ret_pages = pages;
  *ret_size = n;
  return EFI_SUCCESS;
}

// Frees the array alone; the memory the pieces point to belongs to others and must outlive their
// use through the list.
initrd_list::~initrd_list() { free(items_); }

void initrd_list::append(iovec piece) {
  if (!iovec_is_set(piece)) return;
  // Capacity runs 16, 32, 64 and so on. Growing moves the array, so a pointer taken from data()
  // earlier is stale afterwards.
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

namespace {

// Event ids of the tagged PCR 12 events of addon blobs.
constexpr uint32_t kUcodeAddonEventId = 0xDAC08E1A;
constexpr uint32_t kInitrdAddonEventId = 0x49DFFE0F;

// Measures one addon blob and lists it. A failed measurement lists nothing and is returned: it ends
// the caller's walk.
EFI_STATUS measure_and_append(const named_addon &addon, uint32_t event_id, initrd_list *list,
                              int *parameters_measured) {
  bool measured = false;
  EFI_STATUS err = tpm_log_tagged_event(addon.blob, addon.blob_size, event_id, addon.file_name, &measured);
  if (err != EFI_SUCCESS) return err;
  *parameters_measured = combine_measured_flag(*parameters_measured, measured);
  // Reached even when measured is false: success alone decides the listing, while the flag records
  // the outcome.
  list->append({addon.blob, addon.blob_size});
  return EFI_SUCCESS;
}

}  // namespace

void measure_and_append_ucode_addons(const named_addon *ucode_addons, size_t n_ucode_addons, initrd_list *list,
                                     int *parameters_measured) {
  ASSERT(ucode_addons || n_ucode_addons == 0);
  ASSERT(list);
  ASSERT(parameters_measured);
  // The last microcode addon loaded comes first in the joined initrd.
  for (size_t i = n_ucode_addons; i > 0; i--) {
    // i is one past the element, so the unsigned counter can stop at 0 without wrapping: three
    // addons are visited as 2, 1, 0.
    const named_addon &addon = ucode_addons[i - 1];
    EFI_STATUS err = measure_and_append(addon, kUcodeAddonEventId, list, parameters_measured);
    if (err != EFI_SUCCESS) {
      log_error(err, "Unable to extend PCR %i with UCODE addon '%ls': %m", int{kPcrKernelParameters},
                addon.file_name);
      return;
    }
  }
}

void measure_and_append_initrd_addons(const named_addon *initrd_addons, size_t n_initrd_addons, initrd_list *list,
                                      int *parameters_measured) {
  ASSERT(initrd_addons || n_initrd_addons == 0);
  ASSERT(list);
  ASSERT(parameters_measured);
  for (size_t i = 0; i < n_initrd_addons; i++) {
    const named_addon &addon = initrd_addons[i];
    EFI_STATUS err = measure_and_append(addon, kInitrdAddonEventId, list, parameters_measured);
    if (err != EFI_SUCCESS) {
      log_error(err, "Unable to extend PCR %i with INITRD addon '%ls': %m", int{kPcrKernelParameters},
                addon.file_name);
      // Addons already appended stay in the list; the caller learns of the early end only through
      // the log.
      return;
    }
  }
}

}  // namespace stub
