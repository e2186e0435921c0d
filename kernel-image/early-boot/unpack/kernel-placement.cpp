#include "boot-protocol/kernel-payload.h"
#include "early-boot/unpack/early-heap.h"
#include "early-boot/unpack/elf.h"
#include "early-boot/console/fatal.h"
#include "early-boot/text/string-routines.h"
#include "early-boot/unpack/unpacked-kernel.h"

namespace early {
namespace {

constexpr const char kNotElf[] = "Kernel is not a valid ELF file";
constexpr uint64_t kSegmentAlignmentMask = boot_protocol::kKernelAlignment - 1;

// True when [offset, offset + size) lies within the first limit bytes.
bool range_within(uint64_t offset, uint64_t size, uint64_t limit) {
  uint64_t end;
  return !__builtin_add_overflow(offset, size, &end) && end <= limit;
}

}  // namespace

uint64_t place_kernel_segments(const unpacked_kernel &kernel) {
  elf::Elf64Header header;
  if (kernel.data_size < sizeof(header)) fatal_error(kNotElf);
  memcpy(&header, kernel.output, sizeof(header));
  if (memcmp(header.e_ident, elf::kMagic, sizeof(elf::kMagic)) != 0) fatal_error(kNotElf);

  // Segments move inside the buffer and may overwrite the table, so it is copied out first.
  const size_t table_size = size_t{header.e_phnum} * sizeof(elf::Elf64ProgramHeader);
  auto *phdrs = static_cast<elf::Elf64ProgramHeader *>(early_heap_alloc(static_cast<int>(table_size)));
  if (!phdrs) fatal_error("Failed to allocate space for phdrs");
  if (!range_within(header.e_phoff, table_size, kernel.data_size)) fatal_error(kNotElf);
  memcpy(phdrs, kernel.output + header.e_phoff, table_size);

  for (size_t i = 0; i < header.e_phnum; ++i) {
    const elf::Elf64ProgramHeader &ph = phdrs[i];
    if (ph.p_type != elf::kProgramLoad) continue;
    if (ph.p_align & kSegmentAlignmentMask) fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
    const uint64_t destination = ph.p_paddr - boot_protocol::kKernelPhysicalBase;
    const bool placeable = ph.p_paddr >= boot_protocol::kKernelPhysicalBase &&
                           range_within(destination, ph.p_filesz, kernel.buffer_size) &&
                           range_within(ph.p_offset, ph.p_filesz, kernel.data_size);
    if (!placeable) fatal_error(kNotElf);
    memmove(kernel.output + destination, kernel.output + ph.p_offset, ph.p_filesz);
  }
  early_heap_release(phdrs);
  // The caller jumps there: an entry outside the placed kernel (the all-ones failure value among
  // them) is no kernel's.
  const uint64_t entry = header.e_entry - boot_protocol::kKernelPhysicalBase;
  if (header.e_entry < boot_protocol::kKernelPhysicalBase || entry >= kernel.buffer_size) fatal_error(kNotElf);
  return entry;
}

}  // namespace early
