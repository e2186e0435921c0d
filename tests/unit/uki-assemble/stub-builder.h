// Synthetic stubs for the uki-assemble tests: minimal PE32+ EFI applications laid out the way
// ld.lld lays them out, with knobs for the layouts and the faults the tests need. Also a reader for
// the output headers that does not share code with the tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "efi/pe.h"

namespace uki_test {

struct StubSection {
  std::string name;
  std::vector<uint8_t> data;  // raw data before padding to FileAlignment
  uint32_t virtual_size = 0;  // 0: data.size()
  uint32_t characteristics = pe::kScnCntInitializedData | pe::kScnMemRead;
};

struct StubShape {
  uint32_t e_lfanew = 0x80;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint32_t size_of_headers = 0x400;
  std::vector<StubSection> sections = default_sections();
  // Adds a ".buildid" section holding a debug directory with one CodeView entry.
  bool debug_directory = false;
  // Appends a COFF symbol table of kSymbolCount entries and a string table after the sections, and
  // zeros up to FileAlignment, as ld.lld does unless told -s.
  bool symbol_table = false;

  static std::vector<StubSection> default_sections();
};

std::vector<uint8_t> build_stub(const StubShape &shape = {});

// Offsets of the headers in a built stub (and in the tool's output, which keeps them in place).
struct HeaderOffsets {
  size_t coff;
  size_t optional;
  size_t directories;
  size_t section_table;
};
HeaderOffsets header_offsets(const std::vector<uint8_t> &image);

pe::CoffHeader read_coff(const std::vector<uint8_t> &image);
pe::OptionalHeader64 read_optional(const std::vector<uint8_t> &image);
pe::DataDirectory read_directory(const std::vector<uint8_t> &image, unsigned index);
std::vector<pe::SectionHeader> read_sections(const std::vector<uint8_t> &image);
void write_directory(std::vector<uint8_t> &image, unsigned index, pe::DataDirectory value);

std::string name_of(const pe::SectionHeader &h);  // the 8 bytes, trailing NULs dropped

inline constexpr uint32_t kSymbolCount = 3;
inline constexpr uint32_t kSymbolTableSize = kSymbolCount * 18 + 4 + 16;  // symbols, then the string table

// Offset of the "RSDS" record that the debug directory points at, inside ".buildid".
inline constexpr uint32_t kCodeViewOffsetInBuildId = sizeof(pe::DebugDirectory);

}  // namespace uki_test
