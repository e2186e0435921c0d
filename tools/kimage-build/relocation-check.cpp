/*
 * Searches the linked ELF file for signs that the image would need a loader's help:
 * dynamic-linking segments or sections, and relocations that are not PC-relative. Findings are
 * collected rather than stopping at the first.
 */
#include "relocation-check.h"

#include "io/hex.h"
#include "relocation-kind.h"

namespace kimage_build {

std::vector<std::string> check_image_relocations(const elf::File &image) {
  std::vector<std::string> problems;
  for (const Elf64_Phdr &p : image.segments())
    if (p.p_type == PT_DYNAMIC || p.p_type == PT_INTERP) problems.push_back("the image has a dynamic-linking segment");
  for (const elf::Section &section : image.sections())
    if (section.header.sh_type == SHT_DYNAMIC || section.header.sh_type == SHT_DYNSYM)
      problems.push_back("the image has dynamic-linking section '" + section.name + "'");

  for (const elf::RelocationSection &group : image.relocations()) {
    // File::parse has already refused relocation sections whose target index is out of range.
    const elf::Section &target = image.sections()[group.target];
    // Sections without SHF_ALLOC are not loaded, so absolute addresses there do no harm.
    if ((target.header.sh_flags & SHF_ALLOC) == 0) continue;
    for (const elf::Relocation &r : group.entries) {
      elf::RelocationKind kind = elf::relocation_kind(r.type);
      // A PC-relative distance stays right when the whole image moves.
      if (kind == elf::RelocationKind::none || kind == elf::RelocationKind::pc_relative) continue;
      problems.push_back(elf::relocation_type_name(r.type) + " against " + image.describe_symbol(r.symbol) + " at " + uki::hex(r.offset) +
                         " in section '" + target.name + "': the image must not hold absolute addresses");
    }
  }
  return problems;
}

}  // namespace kimage_build
