/*
 * Sorts x86-64 relocation types by what moving the kernel does to the patched field, and names
 * them for messages. relocation_kind decides how collect_relocations treats an entry, and
 * relocation_type_name supplies the text of its refusals. Both accept any uint32_t, including
 * types that are not listed.
 */
#include "relocation-kind.h"

#include <elf.h>

namespace elf {

// A type that is not listed falls to unsupported, which collect_relocations refuses, so a field
// that might need a fix-up is not skipped unnoticed.
RelocationKind relocation_kind(uint32_t type) {
  switch (type) {
    case R_X86_64_NONE:
    case R_X86_64_SIZE32:
    case R_X86_64_SIZE64:
      return RelocationKind::none;
    // With the place at 0x1000 and the target at 0x3000 the distance is 0x2000, and it stays so
    // when both move by the same delta. This does not hold for a target that stays put, so the
    // caller tests for that separately.
    case R_X86_64_PC8:
    case R_X86_64_PC16:
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_PC64:
      return RelocationKind::pc_relative;
    case R_X86_64_64:
      return RelocationKind::absolute64;
    // These two differ in how the value is widened to 64 bits, not in the stored four bytes, so
    // one kind of fix-up serves both.
    case R_X86_64_32:
    case R_X86_64_32S:
      return RelocationKind::absolute32;
    default:
      return RelocationKind::unsupported;
  }
}

std::string relocation_type_name(uint32_t type) {
  struct Name {
    uint32_t type;
    const char *name;
  };
  // The list goes beyond the types that relocation_kind accepts, so that a refused GOT or TLS
  // relocation still appears by name.
  static constexpr Name kNames[] = {
      {R_X86_64_NONE, "R_X86_64_NONE"},
      {R_X86_64_64, "R_X86_64_64"},
      {R_X86_64_PC32, "R_X86_64_PC32"},
      {R_X86_64_GOT32, "R_X86_64_GOT32"},
      {R_X86_64_PLT32, "R_X86_64_PLT32"},
      {R_X86_64_COPY, "R_X86_64_COPY"},
      {R_X86_64_GLOB_DAT, "R_X86_64_GLOB_DAT"},
      {R_X86_64_JUMP_SLOT, "R_X86_64_JUMP_SLOT"},
      {R_X86_64_RELATIVE, "R_X86_64_RELATIVE"},
      {R_X86_64_GOTPCREL, "R_X86_64_GOTPCREL"},
      {R_X86_64_32, "R_X86_64_32"},
      {R_X86_64_32S, "R_X86_64_32S"},
      {R_X86_64_16, "R_X86_64_16"},
      {R_X86_64_PC16, "R_X86_64_PC16"},
      {R_X86_64_8, "R_X86_64_8"},
      {R_X86_64_PC8, "R_X86_64_PC8"},
      {R_X86_64_DTPMOD64, "R_X86_64_DTPMOD64"},
      {R_X86_64_DTPOFF64, "R_X86_64_DTPOFF64"},
      {R_X86_64_TPOFF64, "R_X86_64_TPOFF64"},
      {R_X86_64_TLSGD, "R_X86_64_TLSGD"},
      {R_X86_64_TLSLD, "R_X86_64_TLSLD"},
      {R_X86_64_DTPOFF32, "R_X86_64_DTPOFF32"},
      {R_X86_64_GOTTPOFF, "R_X86_64_GOTTPOFF"},
      {R_X86_64_TPOFF32, "R_X86_64_TPOFF32"},
      {R_X86_64_PC64, "R_X86_64_PC64"},
      {R_X86_64_GOTOFF64, "R_X86_64_GOTOFF64"},
      {R_X86_64_GOTPC32, "R_X86_64_GOTPC32"},
      {R_X86_64_GOT64, "R_X86_64_GOT64"},
      {R_X86_64_GOTPCREL64, "R_X86_64_GOTPCREL64"},
      {R_X86_64_GOTPC64, "R_X86_64_GOTPC64"},
      {R_X86_64_GOTPLT64, "R_X86_64_GOTPLT64"},
      {R_X86_64_PLTOFF64, "R_X86_64_PLTOFF64"},
      {R_X86_64_SIZE32, "R_X86_64_SIZE32"},
      {R_X86_64_SIZE64, "R_X86_64_SIZE64"},
      {R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE"},
      {R_X86_64_GOTPCRELX, "R_X86_64_GOTPCRELX"},
      {R_X86_64_REX_GOTPCRELX, "R_X86_64_REX_GOTPCRELX"},
  };
  for (const Name &n : kNames)
    if (n.type == type) return n.name;
  // Type 200, for example, gives "relocation type 200".
  return "relocation type " + std::to_string(type);
}

}  // namespace elf
