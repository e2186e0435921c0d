#include "efi-entry/tables/smbios.h"

#include "efi-entry/efi-call.h"

namespace efi_stub {

const SmbiosHeader *efi_smbios_record(uint8_t type) {
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_SMBIOS_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&smbios));
  if (EFI_ERROR(status) || smbios == nullptr) return nullptr;
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE wanted = type;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  status = efi_protocol_call(smbios, &EFI_SMBIOS_PROTOCOL::GetNext, &handle, &wanted, &record,
                             static_cast<EFI_HANDLE *>(nullptr));
  return EFI_ERROR(status) ? nullptr : record;
}

const char *efi_smbios_string(const SmbiosHeader *record, const uint8_t *number) {
  if (record == nullptr) return nullptr;
  const char *p = reinterpret_cast<const char *>(record) + efi_field(record, &SmbiosHeader::length);
  for (unsigned index = 1; index < *number; index++) {
    if (*p == 0) return nullptr;
    while (*p != 0) p++;
    p++;
  }
  // SMBIOS strings are never empty: an empty one here is the end of the set, one past its last
  // string, and names no string.
  return *p == 0 ? nullptr : p;
}

}  // namespace efi_stub
