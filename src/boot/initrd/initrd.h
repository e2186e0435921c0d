// The initrd pieces the stub hands to the kernel, and their join into one buffer.
#pragma once

#include "boot/core/pages.h"
#include "boot/core/util.h"

namespace stub {

// The ten initrd slots of one boot, in the order they are joined.
enum initrd_slot : size_t {
  INITRD_UCODE,             // the ".ucode" section, inside the image
  INITRD_BASE,              // the ".initrd" section, inside the image
  INITRD_CREDENTIAL,        // the generated archives, pool memory from here on
  INITRD_GLOBAL_CREDENTIAL,
  INITRD_SYSEXT,
  INITRD_CONFEXT,
  INITRD_PCRSIG,
  INITRD_PCRPKEY,
  INITRD_OSREL,
  INITRD_PROFILE,
  _INITRD_MAX,
};

// Frees slots 2 to 9 and empties them; slots 0 and 1 point into the image and stay. Harmless twice.
void initrds_free(iovec *initrds);

// Joins n entries into one page buffer, each padded to a multiple of 4 bytes. EFI_OUT_OF_RESOURCES
// when the total length overflows.
EFI_STATUS combine_initrds(const iovec *initrds, size_t n_initrds, pages *ret_pages, size_t *ret_size);

struct named_addon;

// A growable list of initrd pieces in pool memory, in the order they are handed over.
class initrd_list {
 public:
  initrd_list() = default;
  ~initrd_list();
  initrd_list(const initrd_list &) = delete;
  initrd_list &operator=(const initrd_list &) = delete;

  // Appends when the piece has both an address and a length.
  void append(iovec piece);
  const iovec *data() const { return items_; }
  size_t size() const { return n_; }

 private:
  iovec *items_ = nullptr;
  size_t n_ = 0, capacity_ = 0;
};

// The microcode addons from the last to the first, each measured into PCR 12 (tagged, with its file
// name as the description) and then appended to list; the flag folds each measured result. A
// measurement that fails is logged and ends the walk: that addon and those before it in the array
// are left out.
void measure_and_append_ucode_addons(const named_addon *ucode_addons, size_t n_ucode_addons, initrd_list *list,
                                     int *parameters_measured);

// The initrd addons from the first to the last, in the same way: a failed measurement leaves out
// that addon and the ones after it.
void measure_and_append_initrd_addons(const named_addon *initrd_addons, size_t n_initrd_addons, initrd_list *list,
                                      int *parameters_measured);

}  // namespace stub
