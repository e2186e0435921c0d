/*
 * Parses a little-endian x86-64 ELF executable from a byte span into segments, sections, symbols
 * and relocations, and answers questions about its symbols. Parsing runs in that order because
 * each step leans on the one before: names need the section table, and relocations need the
 * symbols. Sizes, offsets and indexes are tested as they are read, and the first bad one ends the
 * parse with an error.
 */
#include "elf-file.h"

#include <cstring>

#include "io/byte-io.h"
#include "io/hex.h"

namespace elf {
namespace {

using uki::Error;
using uki::hex;
using uki::range_fits;

// Reads count fixed-size records of type T at offset; entsize is what the file says one record is.
template <typename T>
uki::Result<std::vector<T>> read_table(std::span<const uint8_t> bytes, uint64_t offset, uint64_t count,
                                       uint64_t entsize, const std::string &what) {
  // An empty table may state any entry size, since no entry is read.
  if (count != 0 && entsize != sizeof(T))
    return Error{what + " entries are " + std::to_string(entsize) + " bytes, not " + std::to_string(sizeof(T))};
  // The division comes first so that count * sizeof(T) cannot overflow in the range test. It also
  // keeps the allocation below no larger than the file.
  if (count > bytes.size() / sizeof(T) || !range_fits(offset, count * sizeof(T), bytes.size()))
    return Error{what + " at " + hex(offset) + " lies outside the file"};
  std::vector<T> table(count);
  if (count != 0) std::memcpy(table.data(), bytes.data() + offset, count * sizeof(T));
  return table;
}

// A NUL-terminated name at index inside the string table section strtab.
uki::Result<std::string> read_name(std::span<const uint8_t> bytes, const Elf64_Shdr &strtab, uint64_t index) {
  // The string table is checked on every call, because parse reads section names before it has
  // checked that table's own range.
  if (strtab.sh_type != SHT_STRTAB || !range_fits(strtab.sh_offset, strtab.sh_size, bytes.size()) ||
      index >= strtab.sh_size)
    return Error{"name at string-table index " + std::to_string(index) + " lies outside its table"};
  const char *start = reinterpret_cast<const char *>(bytes.data() + strtab.sh_offset + index);
  size_t room = strtab.sh_size - index;
  size_t length = strnlen(start, room);
  // strnlen returns room when it meets no NUL, so a name running to the end of the table is
  // refused instead of being cut short.
  if (length == room) return Error{"name at string-table index " + std::to_string(index) + " is not terminated"};
  return std::string(start, length);
}

}  // namespace

uki::Result<File> File::parse(std::span<const uint8_t> bytes) {
  File file;
  auto header = uki::load<Elf64_Ehdr>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return Error{"not an ELF file"};
  if (header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB)
    return Error{"not a little-endian ELF64 file"};
  if (header->e_machine != EM_X86_64) return Error{"not an x86-64 ELF file"};
  // Position-independent executables have type ET_DYN and are refused here.
  if (header->e_type != ET_EXEC) return Error{"not an ELF executable (linked without -static or as PIE?)"};
  file.header_ = *header;

  auto segments = read_table<Elf64_Phdr>(bytes, header->e_phoff, header->e_phnum, header->e_phentsize, "program header");
  if (!segments) return segments.error();
  file.segments_ = std::move(*segments);

  auto sections = read_table<Elf64_Shdr>(bytes, header->e_shoff, header->e_shnum, header->e_shentsize, "section header");
  if (!sections) return sections.error();
  // A file without section headers fails here too, since any index is out of range for an empty
  // table.
  if (header->e_shstrndx >= sections->size()) return Error{"the section-name table index is out of range"};
  for (const Elf64_Shdr &shdr : *sections) {
    auto name = read_name(bytes, (*sections)[header->e_shstrndx], shdr.sh_name);
    if (!name) return name.error();
    // SHT_NOBITS sections such as .bss take no bytes in the file, so their size may reach past its
    // end.
    if (shdr.sh_type != SHT_NOBITS && !range_fits(shdr.sh_offset, shdr.sh_size, bytes.size()))
      return Error{"section '" + *name + "' lies outside the file"};
    file.sections_.push_back(Section{std::move(*name), shdr});
  }

  // Section index 0 is the reserved null section in ELF, so 0 can mean that no symbol table has
  // been found yet.
  size_t symtab_index = 0;
  for (size_t i = 0; i < file.sections_.size(); ++i) {
    const Elf64_Shdr &shdr = file.sections_[i].header;
    if (shdr.sh_type != SHT_SYMTAB) continue;
    if (symtab_index != 0) return Error{"more than one symbol table"};
    symtab_index = i;
    if (shdr.sh_link >= file.sections_.size()) return Error{"the symbol table names no string table"};
    auto symbols = read_table<Elf64_Sym>(bytes, shdr.sh_offset, shdr.sh_size / sizeof(Elf64_Sym), shdr.sh_entsize, "symbol");
    if (!symbols) return symbols.error();
    // Every entry is kept, the null symbol at index 0 included, so that positions in symbols_
    // match the symbol numbers used by relocations.
    for (const Elf64_Sym &sym : *symbols) {
      auto name = read_name(bytes, file.sections_[shdr.sh_link].header, sym.st_name);
      if (!name) return name.error();
      file.symbols_.push_back(Symbol{std::move(*name), sym.st_value, sym.st_shndx,
                                           static_cast<uint8_t>(ELF64_ST_TYPE(sym.st_info))});
    }
  }

  // A separate pass, because a relocation section may come before the symbol table in the file,
  // and the tests below need the complete symbol list.
  for (size_t i = 0; i < file.sections_.size(); ++i) {
    const Section &section = file.sections_[i];
    if (section.header.sh_type == SHT_REL) return Error{"section '" + section.name + "' holds REL relocations; x86-64 uses RELA"};
    if (section.header.sh_type != SHT_RELA) continue;
    // Relocation symbol numbers mean something only in the table they were made for. With no
    // symbol table at all, any RELA section is refused.
    if (section.header.sh_link != symtab_index || symtab_index == 0)
      return Error{"relocation section '" + section.name + "' does not use the symbol table"};
    // sh_info is the section that the relocations apply to. Callers index sections() with it
    // unchecked, so it has to be valid here.
    if (section.header.sh_info == 0 || section.header.sh_info >= file.sections_.size())
      return Error{"relocation section '" + section.name + "' names no section"};
    auto entries = read_table<Elf64_Rela>(bytes, section.header.sh_offset, section.header.sh_size / sizeof(Elf64_Rela),
                                          section.header.sh_entsize, "relocation");
    if (!entries) return entries.error();
    RelocationSection relocations{section.header.sh_info, {}};
    for (const Elf64_Rela &rela : *entries) {
      uint32_t symbol = ELF64_R_SYM(rela.r_info);
      // Symbol 0 means that the relocation uses no symbol, so it is accepted even when the table
      // is empty.
      if (symbol >= file.symbols_.size() && symbol != 0)
        return Error{"relocation in '" + section.name + "' names symbol " + std::to_string(symbol) + ", which does not exist"};
      relocations.entries.push_back(Relocation{rela.r_offset, static_cast<uint32_t>(ELF64_R_TYPE(rela.r_info)), symbol,
                                               rela.r_addend});
    }
    file.relocations_.push_back(std::move(relocations));
  }
  return file;
}

// Returns the first match in table order. File and section symbols are skipped because they do not
// name a place the program defined, even if the name happens to match.
std::optional<uint64_t> File::symbol_value(const std::string &name) const {
  for (const Symbol &symbol : symbols_)
    if (symbol.name == name && symbol.type != STT_FILE && symbol.type != STT_SECTION) return symbol.value;
  return std::nullopt;
}

bool File::symbol_in_loaded_section(const Symbol &symbol) const {
  // Indexes from SHN_LORESERVE up, such as SHN_ABS, are special markers and not positions in
  // sections_, so they must be ruled out before the lookup.
  if (symbol.section == SHN_UNDEF || symbol.section >= SHN_LORESERVE || symbol.section >= sections_.size()) return false;
  return (sections_[symbol.section].header.sh_flags & SHF_ALLOC) != 0;
}

std::string File::describe_symbol(uint32_t index) const {
  if (index == 0 || index >= symbols_.size()) return "no symbol";
  const Symbol &symbol = symbols_[index];
  // Section symbols usually have an empty name, so the message gives the section's name instead.
  if (symbol.type == STT_SECTION && symbol.section < sections_.size())
    return "section symbol '" + sections_[symbol.section].name + "'";
  return "symbol '" + symbol.name + "'";
}

}  // namespace elf
