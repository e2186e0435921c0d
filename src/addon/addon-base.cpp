// The base image of addons: an EFI application with no work of its own. uki-assemble --addon adds
// the addon's sections (".cmdline", ".initrd", ".dtb" and so on) after its code; the boot stub
// loads addons to read those sections and never starts them.
#include "efi/system-table.h"

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
  return EFI_UNSUPPORTED;
}
