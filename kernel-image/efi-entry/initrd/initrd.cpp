#include "efi-entry/initrd/initrd.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/initrd/measure.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/options/options.h"
#include "efi-entry/print/print.h"

#include "efi/media/initrd-media.h"

namespace efi_stub {
namespace {

constexpr CHAR16 kInitrdOption[] = u"initrd=";
constexpr uint64_t kInitrdOptionBytes = sizeof(kInitrdOption) - sizeof(CHAR16);
static_assert(kInitrdOptionBytes == 14);

// The loader's LoadFile2 on the initrd media path. The firmware wants the remaining path that
// LocateDevicePath leaves (the end node), not the whole path: with the whole path OVMF answers
// EFI_NOT_FOUND. Statuses other than the lookup's come back as EFI_LOAD_ERROR after the size probe.
// *allocated is what the pages were asked for: a read may deliver less than the probe announced.
EFI_STATUS load_from_load_file2(uint64_t hard_limit, uint64_t *base, uint64_t *size, uint64_t *allocated_bytes) {
  VENDOR_MEDIA_DEVICE_PATH path = initrd_device_path_bytes;
  EFI_DEVICE_PATH_PROTOCOL *rest = &path.Vendor.Header;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateDevicePath, &EFI_LOAD_FILE2_PROTOCOL_GUID, &rest, &handle);
  if (EFI_ERROR(status)) return status;
  EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
  status = efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                       reinterpret_cast<void **>(&load_file));
  if (EFI_ERROR(status)) return status;

  UINTN length = 0;
  status = efi_protocol_call(load_file, &EFI_LOAD_FILE2_PROTOCOL::LoadFile, rest, FALSE, &length, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  const uint64_t allocated = length;
  uint64_t pages = 0;
  status = efi_alloc_pages_below(allocated, &pages, hard_limit);
  if (EFI_ERROR(status)) return status;
  status = efi_protocol_call(load_file, &EFI_LOAD_FILE2_PROTOCOL::LoadFile, rest, FALSE, &length,
                             reinterpret_cast<void *>(static_cast<uintptr_t>(pages)));
  if (EFI_ERROR(status) || length > allocated) {
    efi_free_pages_range(allocated, pages);
    return EFI_LOAD_ERROR;
  }
  *base = pages;
  *size = length;
  *allocated_bytes = allocated;
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS report_failure(EFI_STATUS status) {
  efi_log_printf(STUB_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace

EFI_STATUS efi_fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t preferred_limit, uint64_t hard_limit,
                            initrd_table **out) {
  if (stub_opt_noinitrd) return EFI_SUCCESS;

  // allocated: the bytes the pages were allocated for, which a failure below frees.
  uint64_t base = 0, size = 0, allocated = 0;
  EFI_STATUS status = load_from_load_file2(hard_limit, &base, &size, &allocated);
  if (!EFI_ERROR(status)) {
    efi_log_printf(STUB_INFO "Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\n");
  } else {
    // Only a missing provider lets the files of the load options stand in; the hand-over roads
    // have no load options of their own.
    if (status != EFI_NOT_FOUND) return report_failure(status);
    if (image == nullptr) return EFI_SUCCESS;
    status = efi_load_option_files(image, kInitrdOption, kInitrdOptionBytes, preferred_limit, hard_limit, &base, &size);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return report_failure(status);
    efi_log_printf(STUB_INFO "Loaded initrd from command line option\n");
    allocated = size;  // the joined files fill the pages they were given
  }

  // A measurement that fails has warned; the initrd is loaded all the same.
  if (size != 0 && !EFI_ERROR(efi_measure_event_data(base, size, kMeasureInitrd)))
    efi_log_printf(STUB_INFO "Measured initrd data into PCR 9\n");

  initrd_table *table = nullptr;
  status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, UINTN{sizeof(*table)},
                       reinterpret_cast<void **>(&table));
  if (EFI_ERROR(status)) {
    efi_free_pages_range(allocated, base);
    return report_failure(status);
  }
  table->base = base;
  table->size = size;
  status = efi_bs_call(&EFI_BOOT_SERVICES::InstallConfigurationTable, &TAVIK_EFI_INITRD_MEDIA_GUID,
                       static_cast<void *>(table));
  if (EFI_ERROR(status)) {
    efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(table));
    efi_free_pages_range(allocated, base);
    return report_failure(status);
  }
  if (out != nullptr) *out = table;
  return EFI_SUCCESS;
}

}  // namespace efi_stub
