/*
 * Gives firmware that offers the SEV memory-acceptance protocol its one Notify call; the outcome
 * is not returned, so the caller cannot tell success from failure.
 */
#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"
#include "efi-entry/unaccepted/unaccepted-memory.h"

#include "efi/security/sev-memory-acceptance.h"

namespace efi_stub {

void efi_call_sev_memory_acceptance() {
  SEV_MEMORY_ACCEPTANCE_PROTOCOL *protocol = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &SEV_MEMORY_ACCEPTANCE_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&protocol));
  // A missing protocol is not an error, so nothing is printed.
  if (EFI_ERROR(status) || protocol == nullptr) return;
  status = efi_protocol_call(protocol, &SEV_MEMORY_ACCEPTANCE_PROTOCOL::Notify);
  if (EFI_ERROR(status)) efi_log_printf(STUB_ERR "ERROR: Memory acceptance protocol failed\n");
}

}  // namespace efi_stub
