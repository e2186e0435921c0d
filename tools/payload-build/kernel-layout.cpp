/*
 * Checks the kernel's PT_LOAD segments against the moves the unpacker will make and measures the
 * memory they need. The first pass validates each header by itself and grows two extents, the end
 * of all memory and the end of executable memory. The second pass needs the finished text extent:
 * it compares each segment with that range, with the file bytes of later segments and with the
 * relocation table. The first failure ends the work with an Error.
 */
#include "kernel-layout.h"

#include <algorithm>
#include <string>

#include "boot-protocol/kernel-payload.h"
#include "io/byte-io.h"
#include "io/hex.h"

namespace payload {
namespace {

using boot_protocol::kKernelAlignment;
using boot_protocol::kKernelMapBase;
using boot_protocol::kKernelPhysicalBase;
using uki::Error;
using uki::hex;

constexpr uint64_t kPageSize = 0x1000;

// Ranges are half-open, so ranges that merely touch do not overlap, and an empty range overlaps
// nothing.
bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

}  // namespace

uki::Result<KernelLayout> measure_kernel(const elf::File &kernel, uint64_t file_size, uint64_t table_start,
                                         uint64_t table_size) {
  std::vector<Elf64_Phdr> loads;
  for (const Elf64_Phdr &p : kernel.segments())
    if (p.p_type == PT_LOAD) loads.push_back(p);
  if (loads.empty()) return Error{"the kernel has no load segment"};

  KernelLayout layout{0, 0};
  bool has_text = false;
  for (size_t i = 0; i < loads.size(); ++i) {
    const Elf64_Phdr &p = loads[i];
    std::string name = "load segment " + std::to_string(i) + " (physical " + hex(p.p_paddr) + ")";
    if (p.p_paddr < kKernelPhysicalBase) return Error{name + " lies below 16 MiB"};
    // The first test keeps p_paddr + kKernelMapBase from wrapping, since a wrapped sum could
    // happen to equal p_vaddr.
    if (p.p_paddr > UINT64_MAX - kKernelMapBase || p.p_vaddr != p.p_paddr + kKernelMapBase)
      return Error{name + " has virtual address " + hex(p.p_vaddr) + ", not its physical address in the kernel map"};
    if (p.p_align % kKernelAlignment != 0) return Error{name + " is aligned to " + hex(p.p_align) + ", not a multiple of 2 MiB"};
    if (p.p_filesz > p.p_memsz) return Error{name + " has more file bytes than memory"};
    if (!uki::range_fits(p.p_offset, p.p_filesz, file_size)) return Error{name + " lies outside the file"};
    // The page of headroom covers the later rounding of text_bytes up to a whole page, so neither
    // that nor the sum below can wrap.
    if (p.p_memsz > UINT64_MAX - p.p_paddr - kPageSize) return Error{name + " wraps the address space"};
    // An extent is an end, not a sum of sizes, so gaps between segments count: a segment at 18 MiB
    // with p_memsz 0x3000 gives 0x203000.
    uint64_t end = p.p_paddr + p.p_memsz - kKernelPhysicalBase;
    layout.memory_size = std::max(layout.memory_size, end);
    if (p.p_flags & PF_X) {
      layout.text_bytes = std::max(layout.text_bytes, end);
      has_text = true;
    }
  }
  if (!has_text) return Error{"the kernel has no executable load segment"};

  // Text that ends at 0x1234 claims [0, 0x2000), so writable memory starting at 0x1800 is refused
  // although it lies behind the last text byte.
  uint64_t protected_end = uki::align_up(layout.text_bytes, kPageSize);
  bool entry_in_text = false;
  for (size_t i = 0; i < loads.size(); ++i) {
    const Elf64_Phdr &p = loads[i];
    // The output buffer first holds the ELF file from offset 0, so this destination can be
    // compared directly with p_offset and table_start.
    uint64_t start = p.p_paddr - kKernelPhysicalBase;
    if ((p.p_flags & PF_W) && overlaps(start, p.p_memsz, 0, protected_end))
      return Error{"writable load segment " + std::to_string(i) + " lies inside the kernel text range [0, " +
                   hex(protected_end) + "), which is made read-only"};
    if ((p.p_flags & PF_X) && kernel.header().e_entry >= p.p_paddr && kernel.header().e_entry - p.p_paddr < p.p_memsz)
      entry_in_text = true;
    // The move of segment i runs before segments i+1.. are moved and before the table is read.
    for (size_t j = i + 1; j < loads.size(); ++j)
      if (overlaps(start, p.p_filesz, loads[j].p_offset, loads[j].p_filesz))
        return Error{"moving load segment " + std::to_string(i) + " to " + hex(start) + " would overwrite load segment " +
                     std::to_string(j) + " before it is moved"};
    if (overlaps(start, p.p_filesz, table_start, table_size))
      return Error{"moving load segment " + std::to_string(i) + " to " + hex(start) +
                   " would overwrite the relocation table at " + hex(table_start)};
  }
  if (!entry_in_text)
    return Error{"the entry point " + hex(kernel.header().e_entry) +
                 " is not a physical address inside an executable load segment"};
  return layout;
}

}  // namespace payload
