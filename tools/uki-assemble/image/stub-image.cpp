#include "image/stub-image.h"

#include <algorithm>
#include <string>

#include "io/byte-io.h"
#include "io/hex.h"
#include "image/section-name.h"

namespace uki {
namespace {

// 64-bit fields in the optional header stay naturally aligned when the PE header is.
constexpr uint32_t kPeHeaderAlignment = 8;
constexpr uint32_t kMaxFileAlignment = 0x10000;

Error broken(const std::string &why) { return Error{"stub is not a usable PE32+ image: " + why}; }

// Firmware loaders map max(VirtualSize, SizeOfRawData) bytes for a section.
uint64_t memory_size(const pe::SectionHeader &h) { return std::max(h.VirtualSize, h.SizeOfRawData); }

Status parse_pe_header(std::span<const uint8_t> file, StubImage &stub) {
  auto dos = load<pe::DosHeader>(file, 0);
  if (!dos) return broken("file is " + std::to_string(file.size()) + " bytes, too short for a DOS header");
  if (dos->e_magic != pe::kDosMagic) return broken("no 'MZ' signature");
  uint32_t lfanew = dos->e_lfanew;
  if (lfanew < sizeof(pe::DosHeader)) return broken("e_lfanew " + hex(lfanew) + " points into the DOS header");
  if (!range_fits(lfanew, pe::kOptionalHeaderOffset, file.size()))
    return broken("e_lfanew " + hex(lfanew) + " is outside the file");
  if (lfanew % kPeHeaderAlignment != 0) return broken("e_lfanew " + hex(lfanew) + " is not 8-byte aligned");
  if (load<uint32_t>(file, lfanew) != pe::kPeSignature) return broken("no 'PE\\0\\0' signature at e_lfanew");

  stub.coff_header_offset = uint64_t{lfanew} + 4;
  stub.coff = *load<pe::CoffHeader>(file, stub.coff_header_offset);
  if (stub.coff.Machine != pe::kMachineX8664) return broken("machine " + hex(stub.coff.Machine) + " is not x86-64");
  return {};
}

Status parse_optional_header(std::span<const uint8_t> file, StubImage &stub) {
  stub.optional_header_offset = stub.coff_header_offset + sizeof(pe::CoffHeader);
  auto magic = load<uint16_t>(file, stub.optional_header_offset);
  if (!magic) return broken("optional header is outside the file");
  if (*magic != pe::kOptionalMagicPe32Plus)
    return broken(*magic == pe::kOptionalMagicPe32 ? "PE32 (32-bit) image, not PE32+"
                                                   : "optional header magic " + hex(*magic) + " is not PE32+");
  uint16_t optional_size = stub.coff.SizeOfOptionalHeader;
  if (optional_size < sizeof(pe::OptionalHeader64) ||
      !range_fits(stub.optional_header_offset, optional_size, file.size()))
    return broken("optional header of " + std::to_string(optional_size) + " bytes is truncated");
  stub.optional = *load<pe::OptionalHeader64>(file, stub.optional_header_offset);

  uint32_t directories = stub.optional.NumberOfRvaAndSizes;
  if (directories > pe::kDirectoryCount ||
      sizeof(pe::OptionalHeader64) + uint64_t{directories} * sizeof(pe::DataDirectory) > optional_size)
    return broken(std::to_string(directories) + " data directories do not fit the optional header");
  stub.directories = {};
  for (uint32_t i = 0; i < directories; i++)
    stub.directories[i] = *load<pe::DataDirectory>(
        file, stub.optional_header_offset + sizeof(pe::OptionalHeader64) + i * sizeof(pe::DataDirectory));

  uint32_t file_alignment = stub.optional.FileAlignment;
  uint32_t section_alignment = stub.optional.SectionAlignment;
  if (!is_power_of_two(file_alignment) || file_alignment > kMaxFileAlignment)
    return broken("FileAlignment " + hex(file_alignment) + " is not a power of two up to 64 KiB");
  if (!is_power_of_two(section_alignment) || section_alignment < file_alignment)
    return broken("SectionAlignment " + hex(section_alignment) + " is not a power of two at least FileAlignment");
  return {};
}

Status parse_sections(std::span<const uint8_t> file, StubImage &stub) {
  uint16_t count = stub.coff.NumberOfSections;
  if (count == 0) return broken("no sections");
  stub.section_table_offset = stub.optional_header_offset + stub.coff.SizeOfOptionalHeader;
  stub.section_table_end = stub.section_table_offset + uint64_t{count} * sizeof(pe::SectionHeader);
  uint64_t headers_size = stub.optional.SizeOfHeaders;
  if (stub.section_table_end > file.size()) return broken("section table is outside the file");
  if (stub.section_table_end > headers_size || headers_size > file.size())
    return broken("SizeOfHeaders " + hex(headers_size) + " does not cover the section table within the file");

  stub.sections.clear();
  stub.raw_end = headers_size;
  stub.virtual_end = 0;
  stub.lowest_virtual_address = UINT32_MAX;
  for (uint16_t i = 0; i < count; i++) {
    pe::SectionHeader h = *load<pe::SectionHeader>(file, stub.section_table_offset + i * sizeof(pe::SectionHeader));
    std::string name = "section '" + section_name(h) + "'";
    if (h.SizeOfRawData != 0) {
      if (!range_fits(h.PointerToRawData, h.SizeOfRawData, file.size()))
        return broken(name + " has raw data outside the file");
      if (h.PointerToRawData < headers_size) return broken(name + " has raw data inside the headers");
      stub.raw_end = std::max(stub.raw_end, uint64_t{h.PointerToRawData} + h.SizeOfRawData);
    }
    uint64_t end = uint64_t{h.VirtualAddress} + memory_size(h);
    if (end > stub.optional.SizeOfImage) return broken(name + " ends past SizeOfImage");
    stub.virtual_end = std::max(stub.virtual_end, end);
    stub.lowest_virtual_address = std::min(stub.lowest_virtual_address, h.VirtualAddress);
    stub.sections.push_back(h);
  }
  if (headers_size > stub.lowest_virtual_address)
    return broken("headers overlap the first section at " + hex(stub.lowest_virtual_address));
  return {};
}

// The debug directory is found by RVA but holds file offsets, which move when the headers grow.
Status locate_debug_directory(std::span<const uint8_t> file, StubImage &stub) {
  stub.debug_directory.reset();
  pe::DataDirectory dir = stub.directories[pe::kDirectoryDebug];
  if (dir.Size == 0) return {};
  if (dir.Size % sizeof(pe::DebugDirectory) != 0)
    return broken("debug directory size " + hex(dir.Size) + " is not a whole number of entries");
  for (const pe::SectionHeader &h : stub.sections) {
    uint64_t file_backed = std::min(h.VirtualSize, h.SizeOfRawData);
    if (dir.VirtualAddress < h.VirtualAddress ||
        !range_fits(dir.VirtualAddress - h.VirtualAddress, dir.Size, file_backed))
      continue;
    DebugDirectoryLocation location{
        .file_offset = uint64_t{h.PointerToRawData} + (dir.VirtualAddress - h.VirtualAddress),
        .entries = static_cast<uint32_t>(dir.Size / sizeof(pe::DebugDirectory)),
    };
    for (uint32_t i = 0; i < location.entries; i++) {
      auto entry = *load<pe::DebugDirectory>(file, location.file_offset + i * sizeof(pe::DebugDirectory));
      if (entry.PointerToRawData != 0 && !range_fits(entry.PointerToRawData, entry.SizeOfData, file.size()))
        return broken("debug directory entry " + std::to_string(i) + " points outside the file");
    }
    stub.debug_directory = location;
    return {};
  }
  return broken("debug directory at RVA " + hex(dir.VirtualAddress) + " is not inside a section's file data");
}

constexpr uint64_t kCoffSymbolSize = 18;

// lld keeps a COFF symbol table, followed by its string table, after the last section. Neither
// holds a file offset, so the assembly moves the pair as one block behind the new sections.
Status locate_trailing_symbol_table(std::span<const uint8_t> file, StubImage &stub) {
  stub.trailing_symbol_table.reset();
  uint64_t symbols = stub.coff.PointerToSymbolTable;
  if (symbols == 0 || symbols < stub.raw_end) return {};
  std::string where = "stub's COFF symbol table at " + hex(symbols);
  uint64_t symbols_end = symbols + stub.coff.NumberOfSymbols * kCoffSymbolSize;
  if (symbols_end > file.size()) return Error{where + " runs past the end of the file"};
  uint64_t strings_end = symbols_end;
  if (symbols_end < file.size()) {
    auto strings_size = load<uint32_t>(file, symbols_end);
    if (!strings_size || *strings_size < 4 || !range_fits(symbols_end, *strings_size, file.size()))
      return Error{where + " is followed by a truncated string table"};
    strings_end = symbols_end + *strings_size;
  }
  for (uint64_t i = stub.raw_end; i < symbols; i++)
    if (file[i] != 0) return Error{"stub has data at " + hex(i) + " between its last section and its symbol table"};
  // The linker pads the file to FileAlignment after the string table; the padding moves along.
  uint64_t end = strings_end;
  if (file.size() - strings_end < stub.optional.FileAlignment &&
      std::all_of(file.begin() + strings_end, file.end(), [](uint8_t b) { return b == 0; }))
    end = file.size();
  stub.trailing_symbol_table = SymbolTableLocation{.file_offset = symbols, .size = end - symbols};
  return {};
}

// New raw data goes where the stub's sections end, so anything else kept after them would be
// overwritten or cut off.
Status check_trailing_data(std::span<const uint8_t> file, StubImage &stub) {
  pe::DataDirectory security = stub.directories[pe::kDirectorySecurity];
  if (security.VirtualAddress != 0 || security.Size != 0) return Error{"stub is signed; assemble before signing"};
  if (Status s = locate_trailing_symbol_table(file, stub); !s) return s;
  const auto &symbols = stub.trailing_symbol_table;
  uint64_t end = symbols ? symbols->file_offset + symbols->size : stub.raw_end;
  if (file.size() > end)
    return Error{"stub has " + std::to_string(file.size() - end) + " bytes of data after its last section" +
                 (symbols ? " and its symbol table" : "") + ", which is not supported"};
  return {};
}

}  // namespace

Result<StubImage> parse_stub(std::span<const uint8_t> file) {
  StubImage stub{};
  stub.file = file;
  if (Status s = parse_pe_header(file, stub); !s) return s.error();
  if (Status s = parse_optional_header(file, stub); !s) return s.error();
  if (Status s = parse_sections(file, stub); !s) return s.error();
  if (Status s = locate_debug_directory(file, stub); !s) return s.error();
  if (Status s = check_trailing_data(file, stub); !s) return s.error();
  return stub;
}

}  // namespace uki
