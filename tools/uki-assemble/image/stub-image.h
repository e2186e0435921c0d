// The stub as read from its file: the headers the assembly rewrites and where they lie. Parsing
// refuses a stub that is malformed or that the assembly could not extend without breaking it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "efi/pe.h"
#include "io/result.h"

namespace uki {

struct DebugDirectoryLocation {
  uint64_t file_offset;
  uint32_t entries;
};

// A COFF symbol table and the string table after it, as one block of the file.
struct SymbolTableLocation {
  uint64_t file_offset;
  uint64_t size;
};

struct StubImage {
  std::span<const uint8_t> file;  // not owned: the caller keeps the bytes alive
  uint64_t coff_header_offset;
  uint64_t optional_header_offset;
  uint64_t section_table_offset;
  pe::CoffHeader coff;
  pe::OptionalHeader64 optional;
  std::array<pe::DataDirectory, pe::kDirectoryCount> directories;  // beyond NumberOfRvaAndSizes: zero
  std::vector<pe::SectionHeader> sections;
  uint64_t section_table_end;
  // End of the headers and of every section's raw data. Only the symbol table may follow it.
  uint64_t raw_end;
  // End in memory of the section that reaches highest.
  uint64_t virtual_end;
  uint32_t lowest_virtual_address;
  std::optional<DebugDirectoryLocation> debug_directory;
  std::optional<SymbolTableLocation> trailing_symbol_table;  // after raw_end, up to the file's end
};

Result<StubImage> parse_stub(std::span<const uint8_t> file);

}  // namespace uki
