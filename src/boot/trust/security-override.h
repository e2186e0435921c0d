// Steering the firmware's image verification for one LoadImage call under Secure Boot. While the
// override is in force, the Security and Security2 architectural protocols run the stub's hooks: a
// hook asks the caller's validator first and reports success when it accepts the image; otherwise
// the firmware's own function, saved when the hook went in, decides as it would have.
//
// Use, around exactly one LoadImage and only when Secure Boot is on:
//   hook_security_protocols(validator, ctx);
//   err = BS->LoadImage(...);
//   unhook_security_protocols();  // whatever LoadImage returned
// There is one record, so overrides never nest.
#pragma once

#include <stddef.h>

#include "efi/media/device-path.h"
#include "efi/security/security.h"

namespace stub {

// True: accept this image without asking the firmware. False: the firmware decides. The Security
// protocol's hook passes no file buffer and size 0; the Security2 hook passes the bytes LoadImage
// is about to load. ctx is the one given to hook_security_protocols, unchanged.
using security_validator_t = bool (*)(const void *ctx, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                      const void *file_buffer, size_t file_size);

struct SecurityOverride {
  EFI_SECURITY_ARCH_PROTOCOL *security;    // where the first hook went in, or NULL
  EFI_SECURITY2_ARCH_PROTOCOL *security2;  // where the second hook went in, or NULL
  EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
  EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
  security_validator_t validator;
  const void *validator_ctx;
};

// Zero at start; filled by hook_security_protocols, left as it is by unhook_security_protocols.
extern SecurityOverride security_override;

// Clears the record and puts the hooks into whichever of the two protocols the firmware has; with
// neither, nothing is hooked and LoadImage verifies as usual.
void hook_security_protocols(security_validator_t validator, const void *validator_ctx);

// Stores the saved firmware functions back.
void unhook_security_protocols();

// The hooks, called by the firmware from inside LoadImage.
EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy);

// The validator for addons when the shim first-stage loader is present: accepts what the loader's
// Verify accepts. Without a buffer it reads the file the device path names. Images of 4 GiB or more
// are left to the firmware, since Verify takes a 32-bit size. ctx is not used.
bool shim_lock_validator(const void *ctx, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                         size_t file_size);

}  // namespace stub
