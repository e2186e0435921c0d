#include "image/layout.h"

#include <algorithm>
#include <string>

#include "io/byte-io.h"
#include "io/hex.h"
#include "image/section-name.h"

namespace uki {
namespace {

constexpr uint64_t kMaxSections = UINT16_MAX;
constexpr uint64_t kMaxImageSize = UINT32_MAX;

constexpr uint32_t kPayloadCharacteristics = pe::kScnCntInitializedData | pe::kScnMemRead;

// The table's tail is written where the stub may hold bytes of its own up to SizeOfHeaders; refuse
// rather than overwrite anything.
Status check_header_slack_is_free(const StubImage &stub, uint64_t table_end) {
  uint64_t end = std::min<uint64_t>(table_end, stub.optional.SizeOfHeaders);
  for (uint64_t i = stub.section_table_end; i < end; i++)
    if (stub.file[i] != 0)
      return Error{"stub has data at " + hex(i) + " right after its section table, where the new section headers go"};
  return {};
}

Status plan_headers(const StubImage &stub, size_t added, Layout &layout) {
  uint64_t sections = stub.sections.size() + added;
  if (sections > kMaxSections) return Error{"too many sections: " + std::to_string(sections) + " in total"};
  uint64_t table_end = stub.section_table_offset + sections * sizeof(pe::SectionHeader);
  if (Status s = check_header_slack_is_free(stub, table_end); !s) return s;

  uint64_t headers = stub.optional.SizeOfHeaders;
  uint64_t growth = table_end > headers ? align_up(table_end - headers, stub.optional.FileAlignment) : 0;
  if (headers + growth > stub.lowest_virtual_address)
    return Error{"too many sections: the headers would need " + hex(headers + growth) +
                 " bytes, but the first section starts at " + hex(stub.lowest_virtual_address)};
  if (stub.raw_end + growth > kMaxImageSize) return Error{"image would be larger than 4 GiB"};
  layout.header_growth = static_cast<uint32_t>(growth);
  layout.size_of_headers = static_cast<uint32_t>(headers + growth);
  return {};
}

Status plan_sections(const StubImage &stub, std::span<const Payload> payloads, Layout &layout) {
  uint64_t file_alignment = stub.optional.FileAlignment;
  uint64_t section_alignment = stub.optional.SectionAlignment;
  uint64_t raw_end = stub.raw_end + layout.header_growth;
  uint64_t virtual_end = stub.virtual_end;
  uint64_t initialized = stub.optional.SizeOfInitializedData;
  for (const Payload &payload : payloads) {
    uint64_t size = payload.data.size();
    uint64_t address = align_up(virtual_end, section_alignment);
    uint64_t pointer = align_up(raw_end, file_alignment);
    uint64_t raw_size = align_up(size, file_alignment);
    if (size > kMaxImageSize || address + size > kMaxImageSize || pointer + raw_size > kMaxImageSize)
      return Error{"section '" + payload.name + "' of " + std::to_string(size) +
                   " bytes would make the image larger than 4 GiB"};
    initialized += raw_size;
    if (initialized > UINT32_MAX) return Error{"SizeOfInitializedData would exceed 4 GiB"};

    pe::SectionHeader h{};
    auto name = encode_section_name(payload.name);
    std::copy(name.begin(), name.end(), h.Name);
    h.VirtualSize = static_cast<uint32_t>(size);
    h.VirtualAddress = static_cast<uint32_t>(address);
    h.SizeOfRawData = static_cast<uint32_t>(raw_size);
    h.PointerToRawData = static_cast<uint32_t>(pointer);
    h.Characteristics = kPayloadCharacteristics;
    layout.added.push_back(h);
    virtual_end = address + size;
    raw_end = pointer + raw_size;
  }
  uint64_t image_size = payloads.empty() ? stub.optional.SizeOfImage : align_up(virtual_end, section_alignment);
  if (image_size > kMaxImageSize) return Error{"image would be larger than 4 GiB"};
  layout.size_of_image = static_cast<uint32_t>(image_size);
  layout.size_of_initialized_data = static_cast<uint32_t>(initialized);
  layout.symbol_table_offset = 0;
  layout.file_size = raw_end;
  if (const auto &symbols = stub.trailing_symbol_table) {
    if (raw_end + symbols->size > kMaxImageSize) return Error{"image would be larger than 4 GiB"};
    layout.symbol_table_offset = static_cast<uint32_t>(raw_end);
    layout.file_size = raw_end + symbols->size;
  }
  return {};
}

}  // namespace

Result<Layout> plan_layout(const StubImage &stub, std::span<const Payload> payloads) {
  Layout layout{};
  if (Status s = plan_headers(stub, payloads.size(), layout); !s) return s.error();
  if (Status s = plan_sections(stub, payloads, layout); !s) return s.error();
  return layout;
}

}  // namespace uki
