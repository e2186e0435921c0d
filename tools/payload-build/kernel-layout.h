// The kernel proper's load segments as the unpacker will place them: each PT_LOAD's file bytes move
// from p_offset to p_paddr - 16 MiB inside the output buffer, in program-header order, before the
// relocation table (which follows the ELF file) is read.
#pragma once

#include <cstdint>

#include "elf-file.h"
#include "io/result.h"

namespace payload {

struct KernelLayout {
  uint64_t memory_size;  // kernel_memory_size: from the kernel's start to the end of its zero-filled data
  uint64_t text_bytes;   // kernel_text_bytes: from the kernel's start to the end of its executable text
};

// Refuses a kernel the unpacker would mishandle: a load segment below 16 MiB, not 2 MiB-aligned,
// whose virtual address is not its physical one in the kernel map, or whose file bytes lie outside
// the file; an entry point (a physical address) outside the executable segments; writable memory
// inside the text range that the EFI road makes read-only; and a segment whose move would overwrite
// a segment not yet moved or the relocation table, [table_start, table_start + table_size).
uki::Result<KernelLayout> measure_kernel(const elf::File &kernel, uint64_t file_size, uint64_t table_start,
                                         uint64_t table_size);

}  // namespace payload
