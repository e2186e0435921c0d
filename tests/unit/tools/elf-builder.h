// Hand-made kernel ELF files for the payload and image tool tests: a text and a data section in
// their own load segments (linked like a kernel proper at physical 16 MiB, virtual
// 0xFFFFFFFF81000000), a non-loaded debug section, a symbol table and RELA sections as a link with
// --emit-relocs leaves them. Tests change segments, symbols and relocations to make bad kernels.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_elf {

inline constexpr uint64_t kVirtualBase = 0xFFFFFFFF81000000;
inline constexpr uint64_t kPhysicalBase = 0x1000000;
inline constexpr uint64_t kDataDistance = 0x200000;  // data segment 2 MiB after the text

// Section indices of the built file.
inline constexpr uint16_t kText = 1, kData = 2, kDebug = 3;

class ElfBuilder {
 public:
  ElfBuilder();

  // A symbol in section (kText, kData, kDebug, SHN_ABS, SHN_UNDEF) with its final value; returns
  // its index. Section symbols have an empty name.
  uint32_t add_symbol(const std::string &name, uint16_t section, uint64_t value, uint8_t type = STT_OBJECT);
  void add_relocation(uint16_t section, uint64_t place, uint32_t type, uint32_t symbol, int64_t addend = 0);

  std::vector<Elf64_Phdr> segments;
  uint64_t entry = kPhysicalBase;  // physical, like a kernel proper's e_entry
  uint16_t type = ET_EXEC;

  std::vector<uint8_t> build() const;

  // Where section data lies in the file.
  static constexpr uint64_t kTextOffset = 0x1000, kDataOffset = 0x2000, kSectionSize = 0x1000;

 private:
  struct Sym {
    std::string name;
    uint16_t section;
    uint64_t value;
    uint8_t type;
  };
  struct Rel {
    uint16_t section;
    Elf64_Rela rela;
  };
  std::vector<Sym> symbols_;
  std::vector<Rel> relocations_;
};

}  // namespace test_elf
