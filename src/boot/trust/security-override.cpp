#include "boot/trust/security-override.h"

#include "boot/files/device-path-util.h"
#include "boot/files/file.h"
#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/util.h"
#include "efi/media/file-system.h"
#include "efi/security/shim.h"

namespace stub {

SecurityOverride security_override = {};

void hook_security_protocols(security_validator_t validator, const void *validator_ctx) {
  ASSERT(validator);
  security_override = {};
  security_override.validator = validator;
  security_override.validator_ctx = validator_ctx;

  void *interface;
  if (BS->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS && interface) {
    auto *security = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(interface);
    // A hook saved as the firmware's function would call itself for every image it declines.
    ASSERT(security->FileAuthenticationState != security_hook);
    security_override.security = security;
    security_override.original_hook = security->FileAuthenticationState;
    security->FileAuthenticationState = security_hook;
  }
  if (BS->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &interface) == EFI_SUCCESS && interface) {
    auto *security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(interface);
    ASSERT(security2->FileAuthentication != security2_hook);
    security_override.security2 = security2;
    security_override.original_hook2 = security2->FileAuthentication;
    security2->FileAuthentication = security2_hook;
  }
}

void unhook_security_protocols() {
  if (security_override.original_hook)
    security_override.security->FileAuthenticationState = security_override.original_hook;
  if (security_override.original_hook2)
    security_override.security2->FileAuthentication = security_override.original_hook2;
}

// The saved instance, not self, goes on to the firmware's function: it is the one that function
// belongs to.
EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file) {
  ASSERT(security_override.validator);
  ASSERT(security_override.security);
  ASSERT(security_override.original_hook);

  if (security_override.validator(security_override.validator_ctx, file, nullptr, 0)) return EFI_SUCCESS;
  return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy) {
  ASSERT(security_override.validator);
  ASSERT(security_override.security2);
  ASSERT(security_override.original_hook2);

  if (security_override.validator(security_override.validator_ctx, device_path, file_buffer, file_size))
    return EFI_SUCCESS;
  return security_override.original_hook2(security_override.security2, device_path, file_buffer, file_size,
                                          boot_policy);
}

namespace {

// Reads the file a device path names, for a hook that was given no bytes: the volume the path
// starts on, then the file-path nodes that follow it as the file's name on that volume.
bool read_file_of_device_path(const EFI_DEVICE_PATH_PROTOCOL *device_path, char **ret_buffer, size_t *ret_size) {
  if (!device_path) return false;

  auto *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path);
  EFI_HANDLE device;
  if (BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) != EFI_SUCCESS) return false;

  EFI_FILE_PROTOCOL *root;
  if (open_volume(device, &root) != EFI_SUCCESS) return false;
  ScopeExit close_root([root] { root->Close(root); });

  CHAR16 *path_text = nullptr;
  // The stub's own conversion gives no text for a path that ends right after the volume.
  if (device_path_to_str(rest, &path_text) != EFI_SUCCESS || !path_text) return false;
  PoolPtr<CHAR16> path_owner(path_text);

  return file_read(root, path_text, ret_buffer, ret_size) == EFI_SUCCESS;
}

}  // namespace

bool shim_lock_validator(const void *ctx, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                         size_t file_size) {
  PoolPtr<char> file_read_here;
  if (!file_buffer) {
    char *buffer;
    if (!read_file_of_device_path(device_path, &buffer, &file_size)) return false;
    file_read_here.reset(buffer);
    file_buffer = buffer;
  }

  // Verify takes a 32-bit size: cutting the size would have the loader vouch for the first bytes
  // of the image only, so anything of 4 GiB or more is the firmware's to judge.
  if (file_size > UINT32_MAX) return false;

  void *interface;
  if (BS->LocateProtocol(&SHIM_LOCK_GUID, nullptr, &interface) != EFI_SUCCESS || !interface) return false;
  auto *shim = static_cast<SHIM_LOCK_PROTOCOL *>(interface);
  if (!shim->Verify) return false;

  return shim->Verify(const_cast<void *>(file_buffer), static_cast<UINT32>(file_size)) == EFI_SUCCESS;
}

}  // namespace stub
