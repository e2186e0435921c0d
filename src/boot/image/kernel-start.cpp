#include "boot/image/kernel-start.h"

#include "boot-protocol/compat.h"
#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/image/pe.h"
#include "boot/trust/secure-boot.h"
#include "boot/trust/security-override.h"
#include "boot/core/string.h"
#include "efi/media/initrd-media.h"

namespace stub {

const VENDOR_MEDIA_DEVICE_PATH initrd_device_path = initrd_device_path_bytes;

namespace {

constexpr size_t kMajorImageVersionOffset = offsetof(pe::OptionalHeader64, MajorImageVersion);
// A kernel's optional header must reach past SizeOfImage: pe_headers_from_buffer reports 0 for a
// shorter one, which would be no image size at all.
constexpr size_t kSizeOfImageEnd = offsetof(pe::OptionalHeader64, SizeOfImage) + sizeof(uint32_t);


enum class road { native, handover };

// Finds the x86-64 entry in the kernel's ".compat" records. Every record must lie inside the
// kernel buffer; *bad is set when the section reaches outside it.
uint32_t find_compat_entry(iovec kernel, const pe_image_headers &h, bool *bad) {
  section_vector compat[1] = {};
  pe_locate_sections(h.section_table, h.n_section_table, compat_section_names,
                     reinterpret_cast<uintptr_t>(kernel.iov_base), h.size_of_image, compat);
  if (!section_present(compat[0])) return 0;
  if (compat[0].memory_offset > kernel.iov_len || compat[0].memory_size > kernel.iov_len - compat[0].memory_offset) {
    *bad = true;
    return 0;
  }

  // Records are packed and may lie at any alignment; the entry offset counts from the loaded
  // ImageBase.
  const uint8_t *p = static_cast<const uint8_t *>(kernel.iov_base) + compat[0].memory_offset;
  size_t remaining = compat[0].memory_size;
  while (remaining >= sizeof(boot_protocol::compat_entry)) {
    boot_protocol::compat_entry e;
    memcpy(&e, p, sizeof(e));
    if (e.type == 0 || e.size == 0 || e.size > remaining) return 0;
    if (e.type == boot_protocol::kCompatTypeEntryPoint && e.size >= sizeof(e) && e.machine == pe::kMachineX8664)
      return e.entry;
    p += e.size;
    remaining -= e.size;
  }
  return 0;
}

EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t len, EFI_HANDLE *ret_image) {
  ASSERT(source);
  VENDOR_MEDIA_DEVICE_PATH payload_device_path = make_vendor_media_device_path(PAYLOAD_VENDOR_GUID);
  payload_context context = {
      .address = source,
      .length = len,
      .device_path = &payload_device_path.Vendor.Header,
  };
  // Under Secure Boot the kernel image carries no signature of its own: the stub's signature covers
  // the ".tavik" bytes, so exactly those bytes are let through for this one LoadImage.
  bool secure_boot = secure_boot_is_on();
  if (secure_boot) hook_security_protocols(validate_payload, &context);
  EFI_STATUS err = BS->LoadImage(FALSE, parent, &payload_device_path.Vendor.Header, const_cast<void *>(source), len,
                                 ret_image);
  if (secure_boot) unhook_security_protocols();
  return err;
}

void unregister_initrd(EFI_HANDLE initrd_handle) {
  void *record;
  EFI_STATUS err = BS->HandleProtocol(initrd_handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &record);
  if (err == EFI_SUCCESS)
    err = BS->UninstallMultipleProtocolInterfaces(initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_device_path,
                                                  &EFI_LOAD_FILE2_PROTOCOL_GUID, record, nullptr);
  if (err == EFI_SUCCESS) {
    free(record);
    return;
  }
  // The protocol stays installed, but its handler and device path live in this image, which the
  // firmware frees once efi_main returns: the next caller of the protocol (the next boot entry's
  // kernel) would jump into freed memory. Nothing can make that safe, so the machine stops here as
  // on an assertion failure, once the messages have been readable.
  log_error(err, "Error unregistering initrd, halting: %m");
  log_wait();
  freeze();
}

}  // namespace

EFI_STATUS tavik_exec(EFI_HANDLE parent, const CHAR16 *cmdline, iovec kernel, iovec initrd) {
  ASSERT(parent);
  ASSERT(iovec_is_set(kernel));
  ASSERT(iovec_is_valid(initrd));

  pe_image_headers h;
  if (!pe_headers_from_buffer(kernel.iov_base, kernel.iov_len, /*allow_compatibility=*/true, &h) ||
      h.optional_header_available < kSizeOfImageEnd)
    return log_error(EFI_LOAD_ERROR, "Bad kernel image: %m");

  road how = road::native;
  uint32_t compat_entry = 0;
  if (read_le16(h.optional_header + kMajorImageVersionOffset) == 0)
    how = road::handover;
  else if (read_le16(h.pe + 4) != pe::kMachineX8664) {
    bool bad = false;
    compat_entry = find_compat_entry(kernel, h, &bad);
    if (bad) return log_error(EFI_LOAD_ERROR, "Bad kernel image: %m");
    if (compat_entry == 0) how = road::handover;
  }
  if (how == road::handover)
    return tavik_exec_efi_handover(parent, cmdline, kernel, initrd, h.size_of_image);

  EFI_HANDLE kernel_image = nullptr, initrd_handle = nullptr;
  EFI_STATUS err = load_image(parent, kernel.iov_base, kernel.iov_len, &kernel_image);
  if (err != EFI_SUCCESS) {
    log_error(err, "Error loading kernel image: %m");
    goto cleanup;
  }

  EFI_LOADED_IMAGE_PROTOCOL *kernel_loaded_image;
  err = BS->HandleProtocol(kernel_image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&kernel_loaded_image));
  if (err != EFI_SUCCESS) {
    log_error(err, "Error getting kernel loaded image protocol: %m");
    goto cleanup;
  }

  if (cmdline) {
    kernel_loaded_image->LoadOptions = const_cast<CHAR16 *>(cmdline);
    kernel_loaded_image->LoadOptionsSize = static_cast<uint32_t>((strlen16(cmdline) + 1) * sizeof(CHAR16));
  }

  if (iovec_is_set(initrd)) {
    auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_device_path.Vendor.Header);
    EFI_HANDLE existing;
    err = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &existing);
    if (err != EFI_NOT_FOUND) {
      // Another loader already serves an initrd here, or the lookup failed.
      err = log_error(EFI_ALREADY_STARTED, "Error registering initrd: %m");
      goto cleanup;
    }

    auto *loader = xnew<initrd_loader>();
    *loader = {
        .LoadFile = initrd_loadfile2_handler,
        .address = reinterpret_cast<uintptr_t>(initrd.iov_base),
        .length = initrd.iov_len,
    };
    err = BS->InstallMultipleProtocolInterfaces(&initrd_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_device_path,
                                                &EFI_LOAD_FILE2_PROTOCOL_GUID, loader, nullptr);
    if (err != EFI_SUCCESS) {
      free(loader);
      initrd_handle = nullptr;
      log_error(err, "Error registering initrd: %m");
      goto cleanup;
    }
  }

  log_wait();

  err = BS->StartImage(kernel_image, nullptr, nullptr);
  if (err == EFI_UNSUPPORTED && compat_entry != 0) {
    auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(static_cast<uint8_t *>(kernel_loaded_image->ImageBase) +
                                                         compat_entry);
    err = entry(kernel_image, ST);
  }
  log_error(err, "Error starting kernel image: %m");

cleanup:
  if (initrd_handle) unregister_initrd(initrd_handle);
  if (kernel_image) BS->UnloadImage(kernel_image);
  return err;
}

EFI_STATUS EFIAPI initrd_loadfile2_handler(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                           BOOLEAN boot_policy, UINTN *buffer_size, void *buffer) {
  if (!buffer_size || !file_path) return EFI_INVALID_PARAMETER;
  if (!self) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;

  const auto *loader = reinterpret_cast<const initrd_loader *>(self);
  if (loader->length == 0 || loader->address == 0) return EFI_NOT_FOUND;

  if (!buffer || *buffer_size < loader->length) {
    *buffer_size = loader->length;
    return EFI_BUFFER_TOO_SMALL;
  }

  memcpy(buffer, reinterpret_cast<const void *>(loader->address), loader->length);
  *buffer_size = loader->length;
  return EFI_SUCCESS;
}

bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size) {
  ASSERT(context);
  const auto *payload = static_cast<const payload_context *>(context);
  if (device_path != payload->device_path) return false;
  // The Security protocol's hook is called without the file's bytes.
  if (!file_buffer) return true;
  return file_buffer == payload->address && file_size == payload->length;
}

}  // namespace stub
