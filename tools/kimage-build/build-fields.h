// The header fields of the kernel image that depend on the build: where the link put things and how
// large the payload is. Computed once from the ELF's symbols and the payload's sizes; the build
// writes them and the check compares an image against them.
#pragma once

#include <cstdint>

#include "early-boot/startup/boot-segments.h"
#include "image-symbols.h"
#include "image/image-header.h"
#include "payload-info.h"
#include "io/result.h"

namespace kimage_build {

struct BuildFields {
  uint32_t entry_point;        // AddressOfEntryPoint: efi_image_entry
  uint32_t text_size;          // ".text" size in memory and in the file; SizeOfCode
  uint32_t data_address;       // ".data" image and file offset
  uint32_t data_memory_size;   // ".data" with its zero-filled part; SizeOfInitializedData
  uint32_t data_file_size;     // ".data" bytes in the file
  uint32_t image_size;         // SizeOfImage
  uint32_t syssize;            // protected-mode part in 16-byte units
  uint32_t payload_offset, payload_length;
  uint32_t init_size;
  uint32_t handover_offset;
  uint32_t kernel_info_offset;
  uint32_t compat_entry;       // mixed_pe_entry32
};

// The page-table area at the end of the image: the identity mapping's pool and the paging-level
// switch's page.
inline constexpr uint64_t kPageTableAreaSize = PAGE_TABLE_AREA_PAGES * 0x1000;

// Memory from the load address that the boot-loader road needs: the output buffer the kernel is
// unpacked into (the kernel's buffer size from the payload's sizes), then the start-up
// code's copy of the whole image span (protected-mode start to image end) above it, from which it
// decompresses. The buffer part is at least the span, so that the copy never overlaps the image as
// a loader put it at an aligned address either.
uint64_t required_init_size(const payload::PayloadInfo &info, uint64_t image_span);

// Fails when the symbols describe an image whose fields would not fit or make no sense.
uki::Result<BuildFields> compute_build_fields(const ImageSymbols &symbols, const payload::PayloadInfo &info);

// The header template of the image with these fields written into it.
kimage::image_header header_with(const BuildFields &fields);

}  // namespace kimage_build
