// The image's UEFI load options: the UTF-16 text a loader passes, turned into the 8-bit kernel
// command line of the PE road, and the firmware quirk of passing a whole EFI_LOAD_OPTION record.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/setup-header.h"
#include "efi/protocols.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// The command line holds at most this many bytes before its NUL; longer load options are cut.
inline constexpr uint32_t kCmdlineMax = boot_protocol::kCmdlineSize;

// LoadOptions and LoadOptionsSize of a loaded-image protocol (in its 32-bit layout on 32-bit
// firmware, through efi_field).
void efi_loaded_image_options(const EFI_LOADED_IMAGE_PROTOCOL *image, const void **options, uint32_t *size);

// Warn-once flags of efi_unwrap_load_option, one per warning (zero-initialised data).
extern bool load_option_descriptor_warned;
extern bool load_option_workaround_warned;

// Firmware that passes the whole boot-manager record (Attributes, FilePathListLength, Description,
// FilePathList, OptionalData) as load options: when *options is such a record, well formed to its
// last path node, both are replaced by its OptionalData (null when it is empty) after two warnings
// shown once per boot. Anything else is left as it is.
void efi_unwrap_load_option(const void **options, uint32_t *size);

// Measures the raw load options into PCR 9, unwraps them and converts them to a new NUL-terminated
// UTF-8 command line in EfiLoaderData pool: up to the first zero unit or line feed, at most
// kCmdlineMax bytes, cut only at a blank outside double quotes (with an error message). Null when
// the pool allocation fails.
char *efi_load_options_to_cmdline(const EFI_LOADED_IMAGE_PROTOCOL *image);

}  // namespace efi_stub
