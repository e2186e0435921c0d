/*
 * Reduces the firmware's SecureBoot variable to yes or no; a failed read or an empty value counts
 * as off.
 */
#include "boot/trust/secure-boot.h"

#include "boot/core/memory.h"
#include "boot/flow/variables.h"
#include "efi/tables/variables.h"

namespace stub {

bool secure_boot_is_on() {
  void *value = nullptr;
  size_t size = 0;
  if (efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &value, &size) != EFI_SUCCESS) return false;
  PoolPtr<void> owner(value);
  return size > 0 && static_cast<const uint8_t *>(value)[0] != 0;
}

}  // namespace stub
