// A checked view of an ELF64 x86-64 executable: its program headers, sections, symbols and the
// relocations that a link with --emit-relocs kept. Everything is copied out of the file during
// parsing, and every table and name is bounds-checked there, so the accessors cannot fail.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/result.h"

namespace elf {

struct Section {
  std::string name;
  Elf64_Shdr header;
};

struct Symbol {
  std::string name;
  uint64_t value;
  uint16_t section;  // st_shndx
  uint8_t type;      // STT_*
};

struct Relocation {
  uint64_t offset;  // r_offset: the virtual address of the place in an executable
  uint32_t type;
  uint32_t symbol;  // index into symbols(); 0 is the null symbol
  int64_t addend;
};

// The relocations that apply to one section.
struct RelocationSection {
  size_t target;  // index into sections()
  std::vector<Relocation> entries;
};

class File {
 public:
  // Accepts only little-endian ELF64 x86-64 executables (ET_EXEC).
  static uki::Result<File> parse(std::span<const uint8_t> bytes);

  const Elf64_Ehdr &header() const { return header_; }
  const std::vector<Elf64_Phdr> &segments() const { return segments_; }
  const std::vector<Section> &sections() const { return sections_; }
  const std::vector<Symbol> &symbols() const { return symbols_; }
  const std::vector<RelocationSection> &relocations() const { return relocations_; }

  // The first symbol of that name in the symbol table.
  std::optional<uint64_t> symbol_value(const std::string &name) const;
  // Whether the symbol lies in a section that the image loads (and so moves with it).
  bool symbol_in_loaded_section(const Symbol &symbol) const;
  // For messages: "symbol 'name'", "section symbol '.data'" or "no symbol".
  std::string describe_symbol(uint32_t index) const;

 private:
  Elf64_Ehdr header_{};
  std::vector<Elf64_Phdr> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<RelocationSection> relocations_;
};

}  // namespace elf
