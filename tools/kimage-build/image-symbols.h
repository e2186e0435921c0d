// The places in the linked kernel image that the build fills and checks, read from the ELF file's
// symbol table. Every value is an image offset, which is also a file offset.
#pragma once

#include <cstdint>

#include "elf-file.h"
#include "io/result.h"

namespace kimage_build {

struct ImageSymbols {
  uint64_t head;                  // _head: the protected-mode start
  uint64_t startup_entry32, startup_entry64;
  uint64_t payload, payload_end;  // kernel_payload, kernel_payload_end
  uint64_t efi_image_entry, mixed_pe_entry32;
  uint64_t efi_handover_entry32, efi_handover_entry64;
  uint64_t kernel_info;
  // Read-only build values.
  uint64_t payload_size, unpacked_size, kernel_memory_size, kernel_text_bytes;
  uint64_t version_banner, version_banner_end;  // the space reserved for the build identification text
  uint64_t text_end;  // _etext: end of ".text", start of ".data"
  uint64_t data, data_end;  // _data, _edata (end of the file)
  // The boot-loader road's layout: the copied part runs from _head to _bss, the zero-filled data
  // from _bss to _ebss, the page-table area from page_table_area to image_end (= _end, the end of
  // the memory footprint).
  uint64_t bss, bss_end, page_tables, image_end, end;
  uint64_t startup_relocated, boot_stack_top;
};

uki::Result<ImageSymbols> find_image_symbols(const elf::File &image);

}  // namespace kimage_build
