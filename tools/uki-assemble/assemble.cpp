/*
 * Builds the output image in memory from a parsed stub and its payloads. assemble_image checks the
 * section names and gets a Layout from plan_layout; lay_out_bytes then puts the bytes at the
 * planned offsets, and update_headers rewrites the headers in that buffer. Longer headers push the
 * stub's contents back in the file, so the file offsets stored in the stub go through
 * moved_file_offset.
 */
#include "assemble.h"

#include <algorithm>
#include <string>

#include "io/byte-io.h"
#include "image/layout.h"
#include "image/pe-checksum.h"

namespace uki {
namespace {

// Appends in file order, and each resize pads with zeros up to the next planned offset. The
// offsets must therefore ascend: one that lay before the current end would cut off bytes already
// written.
std::vector<uint8_t> lay_out_bytes(const StubImage &stub, std::span<const Payload> payloads, const Layout &layout) {
  std::span<const uint8_t> file = stub.file;
  uint64_t headers = stub.optional.SizeOfHeaders;
  std::vector<uint8_t> out;
  out.reserve(layout.file_size);
  out.insert(out.end(), file.begin(), file.begin() + headers);
  // Opens the gap for the longer headers: with SizeOfHeaders 0x400 and a growth of 0x200, the
  // bytes that began at 0x400 in the stub begin at 0x600 here.
  out.resize(headers + layout.header_growth, 0);
  out.insert(out.end(), file.begin() + headers, file.begin() + stub.raw_end);
  for (size_t i = 0; i < payloads.size(); i++) {
    // layout.added runs parallel to payloads, so entry i describes payload i.
    const pe::SectionHeader &h = layout.added[i];
    out.resize(h.PointerToRawData, 0);
    out.insert(out.end(), payloads[i].data.begin(), payloads[i].data.end());
    // The sum is taken in 64 bits because two 32-bit header fields can add up to more than 32 bits
    // hold.
    out.resize(uint64_t{h.PointerToRawData} + h.SizeOfRawData, 0);
  }
  if (const auto &symbols = stub.trailing_symbol_table) {
    out.resize(layout.symbol_table_offset, 0);
    auto block = file.subspan(symbols->file_offset, symbols->size);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

void update_section_table(std::span<uint8_t> out, const StubImage &stub, const Layout &layout) {
  uint64_t offset = stub.section_table_offset;
  // h is a copy, so the stub keeps its own offsets. The added headers continue directly behind the
  // stub's, in the same order as their data.
  for (pe::SectionHeader h : stub.sections) {
    h.PointerToRawData = moved_file_offset(h.PointerToRawData, stub, layout);
    h.PointerToRelocations = moved_file_offset(h.PointerToRelocations, stub, layout);
    h.PointerToLinenumbers = moved_file_offset(h.PointerToLinenumbers, stub, layout);
    store(out, offset, h);
    offset += sizeof(h);
  }
  for (const pe::SectionHeader &h : layout.added) {
    store(out, offset, h);
    offset += sizeof(h);
  }
}

// The directory has itself moved with the stub's contents, so its entries are read from out at the
// new position, and each entry's own file offset is then shifted as well.
void update_debug_directory(std::span<uint8_t> out, const StubImage &stub, const Layout &layout) {
  if (!stub.debug_directory) return;
  uint64_t offset = moved_file_offset(static_cast<uint32_t>(stub.debug_directory->file_offset), stub, layout);
  for (uint32_t i = 0; i < stub.debug_directory->entries; i++, offset += sizeof(pe::DebugDirectory)) {
    auto entry = *load<pe::DebugDirectory>(out, offset);
    entry.PointerToRawData = moved_file_offset(entry.PointerToRawData, stub, layout);
    store(out, offset, entry);
  }
}

void update_headers(std::span<uint8_t> out, const StubImage &stub, const Layout &layout) {
  pe::CoffHeader coff = stub.coff;
  coff.NumberOfSections = static_cast<uint16_t>(stub.sections.size() + layout.added.size());
  // A trailing symbol table was copied separately behind the payloads, so it takes its planned
  // offset instead of the shift that applies to the other contents.
  coff.PointerToSymbolTable = stub.trailing_symbol_table ? layout.symbol_table_offset
                                                        : moved_file_offset(coff.PointerToSymbolTable, stub, layout);
  store(out, stub.coff_header_offset, coff);

  pe::OptionalHeader64 optional = stub.optional;
  optional.SizeOfHeaders = layout.size_of_headers;
  optional.SizeOfImage = layout.size_of_image;
  optional.SizeOfInitializedData = layout.size_of_initialized_data;
  // The stub's checksum does not match the new bytes; the field stays 0 until the end of this
  // function.
  optional.CheckSum = 0;
  store(out, stub.optional_header_offset, optional);

  update_section_table(out, stub, layout);
  update_debug_directory(out, stub, layout);

  // This must stay the last write, since changing out afterwards would leave a stale checksum.
  uint64_t checksum_offset = stub.optional_header_offset + offsetof(pe::OptionalHeader64, CheckSum);
  store(out, checksum_offset, pe_checksum(out, checksum_offset));
}

}  // namespace

// The checks that can fail run before the first byte is laid out, so a caller gets either an Error
// or an image with its headers updated.
Result<std::vector<uint8_t>> assemble_image(const StubImage &stub, std::span<const Payload> payloads, ImageKind kind) {
  std::vector<std::string> names;
  for (const Payload &p : payloads) names.push_back(p.name);
  if (Status s = check_section_names(names, kind, stub.sections); !s) return s.error();

  Result<Layout> layout = plan_layout(stub, payloads);
  if (!layout) return layout.error();
  std::vector<uint8_t> out = lay_out_bytes(stub, payloads, *layout);
  update_headers(out, stub, *layout);
  return out;
}

}  // namespace uki
