/*
 * Storage for the state the stub's parts share: the pointers start null, and the native-firmware
 * flag starts at 1.
 */
#include "efi-entry/globals.h"

namespace efi_stub {

EFI_SYSTEM_TABLE *stub_system_table;
EFI_LOADED_IMAGE_PROTOCOL *stub_loaded_image;
EFI_MEMORY_ATTRIBUTE_PROTOCOL *stub_memory_attributes;
EFI_DXE_SERVICES *stub_dxe_services;
const char *memmap_override_word;
extern "C" {
uint8_t firmware_is_64bit = 1;
}

}  // namespace efi_stub
