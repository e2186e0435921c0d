#include "efi-entry/tables/apple.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"
#include "efi-entry/print/print.h"
#include "efi-entry/tables/smbios.h"

#include "early-boot/text/string-routines.h"

#include "boot-protocol/setup-data.h"
#include "efi/devices/apple.h"

namespace efi_stub {
namespace {

using boot_protocol::setup_data;

// The machines whose firmware powers down their second graphics device unless it is told that the
// operating system is one of its maker's, by SMBIOS product name.
struct model_row {
  char name[15];
};
constexpr model_row kSetOsModels[] = {
    {"MacBookPro11,3"}, {"MacBookPro11,5"}, {"MacBookPro13,3"}, {"MacBookPro14,3"},
    {"MacBookPro15,1"}, {"MacBookPro15,3"}, {"MacBookPro16,1"}, {"MacBookPro16,4"},
};
static_assert(sizeof(kSetOsModels) == 8 * 15);

constexpr char kOsVendor[] = "Apple Inc.";
constexpr char kOsVersion[] = "Mac OS X 10.9";

bool needs_set_os(const char *product) {
  for (const model_row &row : kSetOsModels)
    if (early::strcmp(product, row.name) == 0) return true;
  return false;
}

}  // namespace

void efi_apple_properties(boot_protocol::boot_params &page) {
  APPLE_PROPERTIES_PROTOCOL *properties = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &APPLE_PROPERTIES_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&properties));
  if (EFI_ERROR(status) || properties == nullptr) return;
  if (efi_field(properties, &APPLE_PROPERTIES_PROTOCOL::Version) != APPLE_PROPERTIES_PROTOCOL_VERSION) {
    efi_log_printf(STUB_ERR "ERROR: Unsupported properties proto version\n");
    return;
  }

  UINT32 size = 0;
  efi_protocol_call(properties, &APPLE_PROPERTIES_PROTOCOL::GetAll, nullptr, &size);
  while (size != 0) {
    uint64_t bytes = sizeof(setup_data) + uint64_t{size};
    setup_data *node = nullptr;
    status = bytes <= efi_uintn_max() ? efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, UINTN{bytes},
                                                    reinterpret_cast<void **>(&node))
                                      : EFI_OUT_OF_RESOURCES;
    if (EFI_ERROR(status)) {
      efi_log_printf(STUB_ERR "ERROR: Failed to allocate memory for 'properties'\n");
      return;
    }
    UINT32 filled = size;
    status = efi_protocol_call(properties, &APPLE_PROPERTIES_PROTOCOL::GetAll,
                               static_cast<void *>(boot_protocol::setup_data_payload(node)), &filled);
    // The blob grew since the size was asked: again with the size it has now. A firmware that asks
    // for no more than it was given would have this loop for ever; its answer is taken as a failure.
    if (status == EFI_BUFFER_TOO_SMALL && filled > size) {
      efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(node));
      size = filled;
      continue;
    }
    // A blob the firmware did not hand over is not passed on half-filled.
    if (EFI_ERROR(status) || filled > size) {
      efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(node));
      efi_log_printf(STUB_ERR "ERROR: Failed to get device properties: 0x%lx\n", status);
      return;
    }
    node->type = boot_protocol::kSetupDataAppleProperties;
    node->len = filled;
    boot_protocol::setup_data_append(page, node);
    return;
  }
}

void efi_apple_set_os() {
  const SmbiosHeader *system = efi_smbios_record(kSmbiosTypeSystemInformation);
  if (system == nullptr || efi_field(system, &SmbiosHeader::length) <= kSmbiosSystemProductNameOffset) return;
  const char *product = efi_smbios_string(
      system, reinterpret_cast<const uint8_t *>(system) + kSmbiosSystemProductNameOffset);
  if (product == nullptr || !needs_set_os(product)) return;

  APPLE_SET_OS_PROTOCOL *set_os = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &APPLE_SET_OS_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&set_os));
  if (EFI_ERROR(status) || set_os == nullptr) return;
  UINT64 version = efi_field(set_os, &APPLE_SET_OS_PROTOCOL::Version);
  // Version 2 and later know the vendor as well; it is told before the version.
  if (version > 1) {
    status = efi_table_call(set_os, &APPLE_SET_OS_PROTOCOL::SetOsVendor, kOsVendor);
    if (EFI_ERROR(status)) efi_log_printf(STUB_ERR "ERROR: Failed to set OS vendor via apple_set_os\n");
  }
  if (version != 0) {
    status = efi_table_call(set_os, &APPLE_SET_OS_PROTOCOL::SetOsVersion, kOsVersion);
    if (EFI_ERROR(status)) efi_log_printf(STUB_ERR "ERROR: Failed to set OS version via apple_set_os\n");
  }
}

void efi_apple_set_up(boot_protocol::boot_params &page) {
  efi_apple_properties(page);
  // The set-OS protocol is called without the mixed-mode thunk: only 64-bit firmware gets it.
  if (efi_is_native()) efi_apple_set_os();
}

}  // namespace efi_stub
