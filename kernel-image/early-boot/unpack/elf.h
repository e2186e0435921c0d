// The parts of the ELF64 format that kernel placement reads (System V ABI, "ELF-64 Object File
// Format"). Fields nothing here reads keep their published names so the records stay whole.
#pragma once

#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early::elf EARLY_HIDDEN {

inline constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr uint32_t kProgramLoad = 1;  // PT_LOAD

struct Elf64Header {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};
static_assert(sizeof(Elf64Header) == 64);
static_assert(offsetof(Elf64Header, e_entry) == 0x18);
static_assert(offsetof(Elf64Header, e_phoff) == 0x20);
static_assert(offsetof(Elf64Header, e_phnum) == 0x38);

struct Elf64ProgramHeader {
  uint32_t p_type;
  uint32_t p_flags;
  uint64_t p_offset;
  uint64_t p_vaddr;
  uint64_t p_paddr;
  uint64_t p_filesz;
  uint64_t p_memsz;
  uint64_t p_align;
};
static_assert(sizeof(Elf64ProgramHeader) == 56);
static_assert(offsetof(Elf64ProgramHeader, p_offset) == 8);
static_assert(offsetof(Elf64ProgramHeader, p_paddr) == 0x18);
static_assert(offsetof(Elf64ProgramHeader, p_filesz) == 0x20);
static_assert(offsetof(Elf64ProgramHeader, p_align) == 0x30);

}  // namespace early::elf
