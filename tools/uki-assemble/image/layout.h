// Where the new sections go. They follow the stub's sections in memory and in the file; when their
// headers do not fit in the slack after the section table, the headers grow by whole FileAlignment
// units and all raw data moves down by the same amount. A symbol table kept after the stub's
// sections moves behind the new ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "efi/pe.h"
#include "image/payload.h"
#include "io/result.h"
#include "image/stub-image.h"

namespace uki {

struct Layout {
  uint32_t header_growth;  // bytes inserted at the stub's SizeOfHeaders
  uint32_t size_of_headers;
  uint32_t size_of_image;
  uint32_t size_of_initialized_data;
  uint32_t symbol_table_offset;  // where a trailing symbol table moves to, after the new raw data
  uint64_t file_size;
  std::vector<pe::SectionHeader> added;  // in payload order
};

// The payloads' names have passed check_section_names.
Result<Layout> plan_layout(const StubImage &stub, std::span<const Payload> payloads);

// A file offset of the stub as it lies in the output: raw data moves with the header growth, the
// headers themselves (and a zero "none" offset) stay.
constexpr uint32_t moved_file_offset(uint32_t offset, const StubImage &stub, const Layout &layout) {
  return offset >= stub.optional.SizeOfHeaders ? offset + layout.header_growth : offset;
}

}  // namespace uki
