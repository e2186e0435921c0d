// Starting the kernel image carried in ".tavik": LoadImage from memory under a vendor media path,
// the command line as its LoadOptions, the joined initrd served through LoadFile2, StartImage (or a
// compatibility entry named in the kernel's ".compat" section).
#pragma once

#include "boot/core/util.h"
#include "efi/media/device-path.h"
#include "efi/protocols.h"

namespace stub {

inline constexpr EFI_GUID PAYLOAD_VENDOR_GUID = {
    0x55c5d1f8, 0x04cd, 0x46b5, {0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0}};

// Read-only data of the stub; the kernel image finds the initrd by these bytes.
extern const VENDOR_MEDIA_DEVICE_PATH initrd_device_path;

// The LoadFile2 interface the stub installs: the protocol's one member first, so the handler finds
// the bytes through the protocol pointer it is called with.
struct initrd_loader {
  EFI_LOAD_FILE2 LoadFile;
  uint64_t address;
  uint64_t length;
};
static_assert(sizeof(initrd_loader) == 24);

// What the security override is told about this one LoadImage: the kernel bytes and the device
// path they are loaded under.
struct payload_context {
  const void *address;
  size_t length;
  const EFI_DEVICE_PATH_PROTOCOL *device_path;
};

// Returns only when the kernel was not started or came back, with the initrd protocol gone again:
// when it cannot be uninstalled, the machine halts instead (see unregister_initrd).
EFI_STATUS tavik_exec(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd);

EFI_STATUS EFIAPI initrd_loadfile2_handler(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                           BOOLEAN boot_policy, UINTN *buffer_size, void *buffer);

// Accepts exactly the in-memory kernel bytes of this LoadImage; the security override leaves every
// other image to the firmware.
bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size);

// The x86 EFI hand-over road for kernel images without a usable PE entry.
EFI_STATUS tavik_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd,
                                   uint32_t size_of_image);

}  // namespace stub
