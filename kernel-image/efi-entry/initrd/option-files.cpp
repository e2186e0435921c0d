// Files named by an option of the UTF-16 load options ("initrd=" on the PE road), read whole and
// joined in one run of pages.
#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"
#include "efi-entry/initrd/initrd.h"
#include "efi-entry/options/load-options.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/options/options.h"
#include "efi-entry/print/print.h"

#include "early-boot/text/string-routines.h"

#include "efi/media/device-path-from-text.h"
#include "efi/media/file-system.h"

namespace efi_stub {

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *devpath_from_text_protocol;

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kReadChunk = 0x100000;
constexpr size_t kNameUnits = 256;         // 255 characters and a zero unit
constexpr size_t kNodePathCopyMax = 512;   // bytes of a file-path node taken over the name
constexpr size_t kFileInfoBufferSize = 0x250;

uint64_t pages_for(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

// The text the options are searched in.
struct option_text {
  const CHAR16 *units;
  size_t length;  // in units
};

// The value after the option name that starts at units[from]: leading separators skipped, copied up
// to a zero unit, a line feed or a blank (passed over), the end, or 255 units. Returns where the
// search for the next option goes on.
size_t take_file_name(const option_text &text, size_t from, CHAR16 (&name)[kNameUnits]) {
  size_t i = from;
  while (i < text.length && (text.units[i] == u'/' || text.units[i] == u'\\')) i++;
  size_t n = 0;
  while (i < text.length && n < kNameUnits - 1) {
    CHAR16 c = text.units[i];
    if (c == 0 || c == u'\n' || c == u' ') {
      i++;
      break;
    }
    name[n++] = c;
    i++;
  }
  name[n] = 0;
  return i;
}

// The first position at or after from where the option name begins; no word boundary is asked for
// and the case must match. The name must leave at least one unit after it.
bool find_option(const option_text &text, size_t from, const CHAR16 *option, size_t option_units, size_t *at) {
  for (size_t k = from; k + option_units < text.length; k++) {
    if (early::memcmp(text.units + k, option, option_units * sizeof(CHAR16)) == 0) {
      *at = k;
      return true;
    }
  }
  return false;
}

EFI_STATUS open_volume_of(EFI_HANDLE device, EFI_FILE_PROTOCOL **volume) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                  reinterpret_cast<void **>(&fs));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = efi_protocol_call(fs, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::OpenVolume, volume);
  if (EFI_ERROR(status)) efi_log_printf(STUB_ERR "ERROR: Failed to open volume\n");
  return status;
}

// The volume a name given as device-path text lies on; the name is then the path of its file node.
// EFI_UNSUPPORTED or EFI_NOT_FOUND when the name is no such text (the caller then uses the image's
// own volume).
EFI_STATUS open_volume_by_text(CHAR16 (&name)[kNameUnits], EFI_FILE_PROTOCOL **volume) {
  if (devpath_from_text_protocol == nullptr &&
      EFI_ERROR(efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                            reinterpret_cast<void **>(&devpath_from_text_protocol)))) {
    devpath_from_text_protocol = nullptr;
    return EFI_UNSUPPORTED;
  }
  EFI_DEVICE_PATH_PROTOCOL *path =
      efi_table_call(devpath_from_text_protocol, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL::ConvertTextToDevicePath,
                     static_cast<const CHAR16 *>(name));
  if (path == nullptr) return EFI_NOT_FOUND;

  EFI_STATUS status = EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *rest = path;
  EFI_HANDLE handle = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (!EFI_ERROR(efi_bs_call(&EFI_BOOT_SERVICES::LocateDevicePath, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest,
                             &handle)) &&
      !EFI_ERROR(efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                             reinterpret_cast<void **>(&fs)))) {
    const UINT8 type = efi_field(rest, &EFI_DEVICE_PATH_PROTOCOL::Type);
    const UINT8 subtype = efi_field(rest, &EFI_DEVICE_PATH_PROTOCOL::SubType);
    if (type != MEDIA_DEVICE_PATH || subtype != MEDIA_FILEPATH_DP) {
      efi_log_printf(STUB_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", type, subtype);
      status = EFI_LOAD_ERROR;
    } else {
      // A node path of the whole buffer's size has no room for its zero unit: its last unit gives
      // way to one.
      size_t bytes = device_path_node_length(rest) >= sizeof(EFI_DEVICE_PATH_PROTOCOL)
                         ? device_path_node_length(rest) - sizeof(EFI_DEVICE_PATH_PROTOCOL)
                         : 0;
      if (bytes > kNodePathCopyMax) bytes = kNodePathCopyMax;
      early::memcpy(name, reinterpret_cast<const uint8_t *>(rest) + sizeof(EFI_DEVICE_PATH_PROTOCOL), bytes);
      size_t units = bytes / sizeof(CHAR16);
      name[units < kNameUnits ? units : kNameUnits - 1] = 0;
      status = efi_protocol_call(fs, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::OpenVolume, volume);
      if (EFI_ERROR(status)) efi_log_printf(STUB_ERR "ERROR: Failed to open volume\n");
    }
  }
  efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(path));
  return status;
}

void close_file(EFI_FILE_PROTOCOL *file) { efi_protocol_call(file, &EFI_FILE_PROTOCOL::Close); }

// The joined buffer so far: whole pages, of which total bytes hold file data.
struct joined_files {
  uint64_t address = 0;
  uint64_t allocated = 0;  // bytes the pages were asked for
  uint64_t total = 0;

  void release() {
    efi_free_pages_range(allocated, address);
    address = allocated = total = 0;
  }
};

// Whether total + size bytes can lie in whole pages below hard_limit: the sum neither wraps nor
// passes the limit, and its page count stays representable.
bool fits_below(uint64_t total, uint64_t size, uint64_t hard_limit) {
  uint64_t wanted = 0;
  if (__builtin_add_overflow(total, size, &wanted)) return false;
  return wanted <= hard_limit && wanted <= ~uint64_t{0} - (kPageSize - 1);
}

// Room for size more bytes; the data so far moves into the new pages. The caller has checked
// fits_below(files.total, size, hard_limit), so the sum neither wraps nor loses its page count.
EFI_STATUS grow(joined_files &files, uint64_t size, uint64_t preferred_limit, uint64_t hard_limit) {
  const uint64_t wanted = files.total + size;
  if (pages_for(wanted) <= pages_for(files.allocated)) return EFI_SUCCESS;
  uint64_t address = 0;
  EFI_STATUS status;
  if (preferred_limit < hard_limit) {
    status = efi_alloc_pages_below(wanted, &address, preferred_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = efi_alloc_pages_below(wanted, &address, hard_limit);
  } else {
    status = efi_alloc_pages_below(wanted, &address, hard_limit);
  }
  if (EFI_ERROR(status)) return status;
  if (files.total != 0)
    early::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(address)),
                  reinterpret_cast<const void *>(static_cast<uintptr_t>(files.address)), files.total);
  efi_free_pages_range(files.allocated, files.address);
  files.address = address;
  files.allocated = wanted;
  return EFI_SUCCESS;
}

// Reads size bytes of file to buffer, in pieces of 1 MiB unless "efi=nochunk". A Read that
// reports success with nothing delivered before the end ends the file with an error: the size
// GetInfo gave was a promise the medium did not keep.
EFI_STATUS read_whole(EFI_FILE_PROTOCOL *file, uint8_t *buffer, uint64_t size) {
  while (size > 0) {
    UINTN piece = (stub_opt_nochunk || size < kReadChunk) ? size : kReadChunk;
    UINTN asked = piece;
    EFI_STATUS status = efi_protocol_call(file, &EFI_FILE_PROTOCOL::Read, &piece, static_cast<void *>(buffer));
    if (!EFI_ERROR(status) && (piece == 0 || piece > asked)) status = EFI_LOAD_ERROR;
    if (EFI_ERROR(status)) {
      efi_log_printf(STUB_ERR "ERROR: Failed to read file\n");
      return status;
    }
    buffer += piece;
    size -= piece;
  }
  return EFI_SUCCESS;
}

// One named file appended to files; the volume is opened for it alone.
EFI_STATUS append_file(EFI_LOADED_IMAGE_PROTOCOL *image, CHAR16 (&name)[kNameUnits], joined_files &files,
                       uint64_t preferred_limit, uint64_t hard_limit) {
  EFI_FILE_PROTOCOL *volume = nullptr;
  EFI_STATUS status = open_volume_by_text(name, &volume);
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_volume_of(efi_field(image, &EFI_LOADED_IMAGE_PROTOCOL::DeviceHandle), &volume);
  if (EFI_ERROR(status)) return status;

  for (CHAR16 *c = name; *c != 0; c++)
    if (*c == u'/') *c = u'\\';
  EFI_FILE_PROTOCOL *file = nullptr;
  status = efi_protocol_call(volume, &EFI_FILE_PROTOCOL::Open, &file, static_cast<const CHAR16 *>(name),
                             EFI_FILE_MODE_READ, UINT64{0});
  if (EFI_ERROR(status)) {
    // The formatter reads "%ls" as UTF-16; the cast only quiets the printf check, which takes wchar_t.
    efi_log_printf(STUB_ERR "ERROR: Failed to open file: %ls\n", reinterpret_cast<const wchar_t *>(name));
    close_file(volume);
    return status;
  }

  alignas(8) uint8_t info_buffer[kFileInfoBufferSize];
  UINTN info_size = sizeof(info_buffer);
  status = efi_protocol_call(file, &EFI_FILE_PROTOCOL::GetInfo, &EFI_FILE_INFO_ID, &info_size,
                             static_cast<void *>(info_buffer));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Failed to get file info\n");
  } else {
    uint64_t size = efi_field(reinterpret_cast<const EFI_FILE_INFO *>(info_buffer), &EFI_FILE_INFO::FileSize);
    if (!fits_below(files.total, size, hard_limit)) {
      // A size no memory can hold (a file-system driver's nonsense, or a total near 2^64 whose page
      // count would wrap): nothing is allocated or read.
      efi_log_printf(STUB_ERR "ERROR: File too large to load: %ls\n", reinterpret_cast<const wchar_t *>(name));
      status = EFI_LOAD_ERROR;
    } else if (status = grow(files, size, preferred_limit, hard_limit); EFI_ERROR(status)) {
      efi_log_printf(STUB_ERR "ERROR: Failed to allocate memory for files\n");
    } else {
      status = read_whole(file, reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(files.address)) + files.total,
                          size);
      if (!EFI_ERROR(status)) files.total += size;
    }
  }
  close_file(file);
  close_file(volume);
  return status;
}

}  // namespace

EFI_STATUS efi_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *name, uint64_t name_bytes,
                                 uint64_t preferred_limit, uint64_t hard_limit, uint64_t *out_address,
                                 uint64_t *out_size) {
  if (out_address == nullptr || out_size == nullptr) return EFI_INVALID_PARAMETER;

  const void *options = nullptr;
  uint32_t options_size = 0;
  efi_loaded_image_options(image, &options, &options_size);
  efi_unwrap_load_option(&options, &options_size);
  option_text text{static_cast<const CHAR16 *>(options), options_size >= 2 ? options_size / sizeof(CHAR16) : 0};
  if (text.units == nullptr) text.length = 0;
  size_t name_units = name_bytes / sizeof(CHAR16);

  joined_files files;
  CHAR16 file_name[kNameUnits];
  size_t at = 0;
  for (size_t from = 0; find_option(text, from, name, name_units, &at);) {
    from = take_file_name(text, at + name_units, file_name);
    EFI_STATUS status = append_file(image, file_name, files, preferred_limit, hard_limit);
    if (EFI_ERROR(status)) {
      files.release();
      return status;
    }
  }
  *out_address = files.address;
  *out_size = files.total;
  return files.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

}  // namespace efi_stub
