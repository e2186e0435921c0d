/*
 * Looks up the RNG protocol anew on each call through boot services, so it must run before
 * ExitBootServices.
 */
#include "efi-entry/random.h"

#include "efi-entry/efi-call.h"

#include "efi/protocols.h"

namespace efi_stub {

EFI_STATUS efi_rng_bytes(uint64_t count, void *buffer) {
  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status =
      efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng));
  if (EFI_ERROR(status)) return status;
  // The null algorithm pointer is what selects the firmware's default.
  return efi_protocol_call(rng, &EFI_RNG_PROTOCOL::GetRNG, nullptr, count, static_cast<UINT8 *>(buffer));
}

}  // namespace efi_stub
