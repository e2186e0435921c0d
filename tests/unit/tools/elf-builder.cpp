/*
 * Collects symbols, relocations and load segments for a small x86-64 kernel and writes them out as
 * one ELF64 file in memory. The constructor sets up a plain two-segment kernel, which callers add
 * to or spoil before build() turns it into bytes. build() is const and starts a new file each
 * time, so a test can build, add a relocation and build again. The fixed section data is laid down
 * first, then the symbol, relocation and name tables one after another; the headers go in last,
 * when the offsets and counts they hold are known.
 */
#include "elf-builder.h"

#include <cstring>

namespace test_elf {
namespace {

// Grows the file with zeros when the value would end past it, so tables can be appended; a write
// into space already there, such as the file header at offset 0, leaves the size alone.
template <typename T>
void put(std::vector<uint8_t> &file, uint64_t offset, const T &value) {
  if (file.size() < offset + sizeof(T)) file.resize(offset + sizeof(T));
  std::memcpy(file.data() + offset, &value, sizeof(T));
}

// The returned offset is what st_name and sh_name hold: where the NUL-ended name starts in its
// table.
uint32_t add_string(std::string &table, const std::string &s) {
  auto at = static_cast<uint32_t>(table.size());
  table += s;
  table.push_back('\0');
  return at;
}

}  // namespace

ElfBuilder::ElfBuilder() {
  Elf64_Phdr text{};
  text.p_type = PT_LOAD;
  text.p_flags = PF_R | PF_X;
  text.p_offset = kTextOffset;
  text.p_vaddr = kVirtualBase;
  text.p_paddr = kPhysicalBase;
  text.p_filesz = text.p_memsz = kSectionSize;
  text.p_align = 0x200000;
  Elf64_Phdr data = text;
  data.p_flags = PF_R | PF_W;
  data.p_offset = kDataOffset;
  // Both addresses move by the same distance, so data keeps the text's virtual-to-physical offset:
  // physical 0x1200000, virtual 0xFFFFFFFF81200000.
  data.p_vaddr += kDataDistance;
  data.p_paddr += kDataDistance;
  data.p_memsz = 3 * kSectionSize;  // with zero-filled data
  segments = {text, data};
  // Index 0 is the null symbol ELF reserves, so the first add_symbol returns 1 and a relocation
  // with symbol 0 names none.
  symbols_.push_back(Sym{"", SHN_UNDEF, 0, STT_NOTYPE});
}

uint32_t ElfBuilder::add_symbol(const std::string &name, uint16_t section, uint64_t value, uint8_t type) {
  symbols_.push_back(Sym{name, section, value, type});
  return static_cast<uint32_t>(symbols_.size() - 1);
}

void ElfBuilder::add_relocation(uint16_t section, uint64_t place, uint32_t type, uint32_t symbol, int64_t addend) {
  relocations_.push_back(Rel{section, Elf64_Rela{place, ELF64_R_INFO(symbol, type), addend}});
}

std::vector<uint8_t> ElfBuilder::build() const {
  std::vector<uint8_t> file(kDataOffset + kSectionSize + 0x10, 0);
  // Recognisable section bytes, so that a round trip shows the file is carried whole.
  for (uint64_t i = 0; i < kSectionSize; ++i) file[kTextOffset + i] = static_cast<uint8_t>(i * 7 + 1);

  // The leading NUL makes offset 0 the empty name in both tables.
  std::string strtab(1, '\0'), shstrtab(1, '\0');
  std::vector<Elf64_Sym> syms;
  for (const Sym &s : symbols_) {
    Elf64_Sym sym{};
    sym.st_name = s.name.empty() ? 0 : add_string(strtab, s.name);
    sym.st_info = ELF64_ST_INFO(s.section == SHN_UNDEF && !s.name.empty() ? STB_WEAK : STB_GLOBAL, s.type);
    sym.st_shndx = s.section;
    sym.st_value = s.value;
    syms.push_back(sym);
  }

  std::vector<Elf64_Shdr> sections(1);
  auto section = [&](const char *name, uint32_t type, uint64_t flags, uint64_t addr, uint64_t offset, uint64_t size) {
    Elf64_Shdr s{};
    s.sh_name = add_string(shstrtab, name);
    s.sh_type = type;
    s.sh_flags = flags;
    s.sh_addr = addr;
    s.sh_offset = offset;
    s.sh_size = size;
    s.sh_addralign = 1;
    sections.push_back(s);
    // An index stays valid when a later push_back moves the vector's elements; a reference would
    // not.
    return sections.size() - 1;
  };
  section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kVirtualBase, kTextOffset, kSectionSize);
  section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, kVirtualBase + kDataDistance, kDataOffset, kSectionSize);
  section(".debug_info", SHT_PROGBITS, 0, 0, kDataOffset + kSectionSize, 0x10);

  uint64_t at = file.size();
  size_t symtab = section(".symtab", SHT_SYMTAB, 0, 0, at, syms.size() * sizeof(Elf64_Sym));
  sections[symtab].sh_entsize = sizeof(Elf64_Sym);
  // The link is written before its target exists, so .strtab must be the very next section added.
  sections[symtab].sh_link = static_cast<uint32_t>(symtab + 1);
  for (const Elf64_Sym &sym : syms) put(file, at, sym), at += sizeof(sym);
  size_t strtab_index = section(".strtab", SHT_STRTAB, 0, 0, at, strtab.size());
  (void)strtab_index;
  file.insert(file.end(), strtab.begin(), strtab.end());
  at = file.size();

  for (uint16_t target : {kText, kData, kDebug}) {
    std::vector<Elf64_Rela> group;
    for (const Rel &r : relocations_)
      if (r.section == target) group.push_back(r.rela);
    if (group.empty()) continue;
    std::string name = std::string(".rela") + (target == kText ? ".text" : target == kData ? ".data" : ".debug_info");
    size_t index = section(name.c_str(), SHT_RELA, 0, 0, at, group.size() * sizeof(Elf64_Rela));
    sections[index].sh_entsize = sizeof(Elf64_Rela);
    sections[index].sh_link = static_cast<uint32_t>(symtab);
    sections[index].sh_info = target;
    for (const Elf64_Rela &rela : group) put(file, at, rela), at += sizeof(rela);
  }

  size_t shstrtab_index = section(".shstrtab", SHT_STRTAB, 0, 0, at, 0);
  // The size is known only now, because adding this section put its own name into the table.
  sections[shstrtab_index].sh_size = shstrtab.size();
  file.insert(file.end(), shstrtab.begin(), shstrtab.end());
  at = file.size();

  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = type;
  h.e_machine = EM_X86_64;
  h.e_version = EV_CURRENT;
  h.e_entry = entry;
  h.e_phoff = sizeof(Elf64_Ehdr);
  h.e_shoff = at;
  h.e_ehsize = sizeof(Elf64_Ehdr);
  h.e_phentsize = sizeof(Elf64_Phdr);
  h.e_phnum = static_cast<uint16_t>(segments.size());
  h.e_shentsize = sizeof(Elf64_Shdr);
  h.e_shnum = static_cast<uint16_t>(sections.size());
  h.e_shstrndx = static_cast<uint16_t>(shstrtab_index);
  put(file, 0, h);
  // The program headers lie in the zeros before kTextOffset: with two segments they end at 64 + 2
  // x 56 = 176, well below 0x1000.
  for (size_t i = 0; i < segments.size(); ++i) put(file, sizeof(Elf64_Ehdr) + i * sizeof(Elf64_Phdr), segments[i]);
  for (size_t i = 0; i < sections.size(); ++i) put(file, at + i * sizeof(Elf64_Shdr), sections[i]);
  return file;
}

}  // namespace test_elf
