/*
 * Works with one-byte firmware variables through the runtime services. The Secure Boot check
 * combines up to three of them into one state value, while the memory-overwrite request probes for
 * its variable before writing it. The two share no state and can run in either order.
 */
#include "efi-entry/tables/secure-boot.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"

#include "boot-protocol/bootparam.h"
#include "efi/security/shim.h"
#include "efi/tables/variables.h"

namespace efi_stub {
namespace {

constexpr CHAR16 kSecureBoot[] = u"SecureBoot";
constexpr CHAR16 kSetupMode[] = u"SetupMode";
// The shim's runtime copy of its MokSBState: a volatile 1 means the user switched validation off
// at the shim's own prompt. A non-volatile variable of that name was not made by the shim.
constexpr CHAR16 kMokSbStateRt[] = u"MokSBStateRT";
constexpr CHAR16 kMemoryOverwrite[] = u"MemoryOverwriteRequestControl";

// SetVariable refuses to change an existing variable under different attributes, so these have to
// match the ones it already has.
constexpr UINT32 kMemoryOverwriteAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_STATUS read_byte(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, uint8_t *value) {
  // On entry the size is the buffer's capacity, so a longer variable fails with
  // EFI_BUFFER_TOO_SMALL instead of running past value.
  UINTN size = sizeof(*value);
  return efi_read_variable(name, vendor, attributes, &size, value);
}

}  // namespace

EFI_STATUS efi_read_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, UINTN *size,
                             void *data) {
  return efi_rt_call(&EFI_RUNTIME_SERVICES::GetVariable, name, &vendor, attributes, size, data);
}

uint8_t efi_secure_boot_state() {
  uint8_t secure_boot = 0;
  EFI_STATUS status = read_byte(kSecureBoot, EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  // A missing variable counts as off; any other failure leaves the state undetermined.
  if (status == EFI_NOT_FOUND) return boot_protocol::kSecureBootDisabled;
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return boot_protocol::kSecureBootUndetermined;
  }

  // An unreadable SetupMode counts as user mode.
  uint8_t setup_mode = 0;
  read_byte(kSetupMode, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return boot_protocol::kSecureBootDisabled;

  uint8_t mok_state = 0;
  UINT32 attributes = 0;
  status = read_byte(kMokSbStateRt, SHIM_LOCK_GUID, &attributes, &mok_state);
  // All three conditions must hold, so a missing or unreadable variable leaves the state enabled.
  if (!EFI_ERROR(status) && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return boot_protocol::kSecureBootDisabled;

  efi_log_printf(STUB_INFO "UEFI Secure Boot is enabled.\n");
  return boot_protocol::kSecureBootEnabled;
}

void efi_request_memory_overwrite() {
  // With size 0 and no buffer, an existing variable answers EFI_BUFFER_TOO_SMALL, so that error
  // still leads on to the write.
  UINTN size = 0;
  if (efi_read_variable(kMemoryOverwrite, MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr) == EFI_NOT_FOUND)
    return;
  uint8_t request = 1;
  efi_rt_call(&EFI_RUNTIME_SERVICES::SetVariable, kMemoryOverwrite, &MEMORY_ONLY_RESET_CONTROL_GUID,
              kMemoryOverwriteAttributes, UINTN{sizeof(request)}, &request);
}

}  // namespace efi_stub
