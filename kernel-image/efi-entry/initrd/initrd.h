// The initial RAM filesystem of the EFI road: served by a loader through LoadFile2 on the initrd
// media device path, else read from the files that "initrd=" options of the UTF-16 load options
// name; measured into PCR 9 and published as a configuration table.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/protocols.h"

#include <stdint.h>

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL;

namespace efi_stub STUB_HIDDEN {

// The firmware's Device Path From Text protocol once a file option has looked it up (zero-initialised
// data, written once).
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *devpath_from_text_protocol;

// The configuration table under TAVIK_EFI_INITRD_MEDIA_GUID: where the initrd bytes lie. Both the
// table (EfiLoaderData pool) and the bytes (EfiLoaderData pages) belong to the kernel.
struct initrd_table {
  uint64_t base;
  uint64_t size;
};
static_assert(sizeof(initrd_table) == 16);

// image: the loaded-image protocol on the PE road, null on the hand-over roads (which never read
// files). preferred_limit bounds the "initrd=" files when the firmware can honour it; hard_limit
// bounds everything. Success also without an initrd, *out then unchanged; out may be null.
EFI_STATUS efi_fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint64_t preferred_limit, uint64_t hard_limit,
                            initrd_table **out);

// The files named by each occurrence of name (UTF-16, name_bytes long, no terminator) in the image's
// load options, concatenated in pages. EFI_NOT_READY when none was named or all were empty,
// EFI_INVALID_PARAMETER for a null out pointer; on failure everything read is freed.
EFI_STATUS efi_load_option_files(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *name, uint64_t name_bytes,
                                 uint64_t preferred_limit, uint64_t hard_limit, uint64_t *out_address,
                                 uint64_t *out_size);

}  // namespace efi_stub
