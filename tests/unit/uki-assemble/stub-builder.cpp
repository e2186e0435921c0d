/*
 * Lays out a small PE32+ image in a byte vector from a StubShape, and reads headers back out of
 * such a vector. build_stub writes the DOS header and signature, then walks the sections once with
 * two cursors, one for memory addresses and one for file offsets. The COFF and optional headers
 * come last, because they hold totals known only after that walk. The readers and write_directory
 * find their place through the e_lfanew stored in the image, so the DOS header has to be there
 * first.
 */
#include "stub-builder.h"

#include <cstring>

namespace uki_test {
namespace {

// Adds in 64 bits, so a value near 4 GiB does not wrap before the division. With alignment 0x200,
// 0x123 becomes 0x200 and 0 stays 0.
uint32_t align(uint64_t value, uint32_t alignment) {
  return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

// Copies the bytes out because a header may start at an offset not aligned for T. The caller must
// make sure that the whole value lies inside the image.
template <typename T>
T read_at(const std::vector<uint8_t> &image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void write_at(std::vector<uint8_t> &image, size_t offset, const T &value) {
  if (image.size() < offset + sizeof(T)) image.resize(offset + sizeof(T));
  std::memcpy(image.data() + offset, &value, sizeof(T));
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The zeros in front are room for the debug directory entry, which build_stub fills in once it
// knows the section's addresses. The 24 bytes behind them match that entry's SizeOfData.
StubSection build_id_section() {
  StubSection s{.name = ".buildid", .data = std::vector<uint8_t>(sizeof(pe::DebugDirectory) + 24, 0)};
  std::memcpy(s.data.data() + kCodeViewOffsetInBuildId, "RSDS", 4);
  return s;
}

}  // namespace

// None of these sizes is a multiple of the default file alignment, so padding is always present;
// .data with 0x210 bytes takes 0x400 in the file.
std::vector<StubSection> StubShape::default_sections() {
  return {
      {.name = ".text",
       .data = pattern(0x123, 1),
       .characteristics = pe::kScnCntCode | pe::kScnMemExecute | pe::kScnMemRead},
      {.name = ".rdata", .data = pattern(0x40, 2)},
      {.name = ".data",
       .data = pattern(0x210, 3),
       .characteristics = pe::kScnCntInitializedData | pe::kScnMemRead | pe::kScnMemWrite},
      {.name = ".sbat", .data = pattern(0x31, 4)},
  };
}

std::vector<uint8_t> build_stub(const StubShape &shape) {
  std::vector<StubSection> sections = shape.sections;
  // Goes in second, so the shape needs at least one section, and those after the first move up by
  // one index.
  if (shape.debug_directory) sections.insert(sections.begin() + 1, build_id_section());

  std::vector<uint8_t> image(shape.size_of_headers, 0);
  pe::DosHeader dos{};
  dos.e_magic = pe::kDosMagic;
  dos.e_lfanew = shape.e_lfanew;
  write_at(image, 0, dos);
  write_at(image, shape.e_lfanew, pe::kPeSignature);

  size_t optional_offset = shape.e_lfanew + pe::kOptionalHeaderOffset;
  size_t optional_size = sizeof(pe::OptionalHeader64) + pe::kDirectoryCount * sizeof(pe::DataDirectory);
  size_t table = optional_offset + optional_size;

  // In memory the first section starts at the next section boundary, 0x400 becoming 0x1000, but in
  // the file directly behind the headers. The section table must therefore end within
  // size_of_headers.
  uint32_t address = align(shape.size_of_headers, shape.section_alignment);
  uint32_t pointer = shape.size_of_headers;
  uint32_t initialized = 0;
  uint32_t debug_address = 0;
  for (size_t i = 0; i < sections.size(); i++) {
    const StubSection &s = sections[i];
    pe::SectionHeader h{};
    std::memcpy(h.Name, s.name.data(), s.name.size());
    h.VirtualSize = s.virtual_size ? s.virtual_size : static_cast<uint32_t>(s.data.size());
    h.VirtualAddress = address;
    h.SizeOfRawData = align(s.data.size(), shape.file_alignment);
    // A section without raw data, such as .bss, gets offset 0 and does not move the file cursor.
    h.PointerToRawData = h.SizeOfRawData ? pointer : 0;
    h.Characteristics = s.characteristics;
    write_at(image, table + i * sizeof(h), h);
    if (h.SizeOfRawData) {
      image.resize(pointer + h.SizeOfRawData, 0);
      std::memcpy(image.data() + pointer, s.data.data(), s.data.size());
    }
    if (s.name == ".buildid") {
      debug_address = address;
      pe::DebugDirectory entry{.Type = 2, .SizeOfData = 24, .AddressOfRawData = address + kCodeViewOffsetInBuildId,
                               .PointerToRawData = pointer + kCodeViewOffsetInBuildId};
      // Must follow the copy of the raw data, whose leading zeros would otherwise overwrite the
      // entry.
      write_at(image, pointer, entry);
    }
    if (s.characteristics & pe::kScnCntInitializedData) initialized += h.SizeOfRawData;
    // Steps over the larger size, as file padding can reach past VirtualSize: .sbat has 0x31 bytes
    // but 0x200 in the file. After the last section this is SizeOfImage, 0x5000 for the default
    // shape.
    address = align(uint64_t{address} + std::max(h.VirtualSize, h.SizeOfRawData), shape.section_alignment);
    pointer += h.SizeOfRawData;
  }

  uint32_t symbols = 0;
  if (shape.symbol_table) {
    symbols = pointer;
    std::vector<uint8_t> block = pattern(kSymbolCount * 18, 9);
    // The string table's length counts its own 4 bytes: 74 - 54 = 20, which fits the single low
    // byte written below.
    const uint32_t strings = kSymbolTableSize - kSymbolCount * 18;
    block.insert(block.end(), {uint8_t(strings), 0, 0, 0});
    block.resize(kSymbolTableSize, 'n');
    image.insert(image.end(), block.begin(), block.end());
    image.resize(align(image.size(), shape.file_alignment), 0);
  }

  pe::CoffHeader coff{.Machine = pe::kMachineX8664,
                      .NumberOfSections = static_cast<uint16_t>(sections.size()),
                      .PointerToSymbolTable = symbols,
                      .NumberOfSymbols = symbols ? kSymbolCount : 0,
                      .SizeOfOptionalHeader = static_cast<uint16_t>(optional_size),
                      .Characteristics = 0x22};
  write_at(image, shape.e_lfanew + 4, coff);
  pe::OptionalHeader64 optional{};
  optional.Magic = pe::kOptionalMagicPe32Plus;
  optional.SizeOfInitializedData = initialized;
  optional.AddressOfEntryPoint = align(shape.size_of_headers, shape.section_alignment);
  optional.ImageBase = 0x140000000;
  optional.SectionAlignment = shape.section_alignment;
  optional.FileAlignment = shape.file_alignment;
  optional.SizeOfImage = address;
  optional.SizeOfHeaders = shape.size_of_headers;
  optional.Subsystem = pe::kSubsystemEfiApplication;
  optional.NumberOfRvaAndSizes = pe::kDirectoryCount;
  write_at(image, optional_offset, optional);
  if (debug_address) write_directory(image, pe::kDirectoryDebug, {debug_address, sizeof(pe::DebugDirectory)});
  return image;
}

// With e_lfanew 0x80 the offsets are 0x84, 0x98, 0x108 and 0x188. The section table is located by
// the stored SizeOfOptionalHeader, so patching that field moves it, while the directories stay
// put.
HeaderOffsets header_offsets(const std::vector<uint8_t> &image) {
  size_t pe_offset = read_at<uint32_t>(image, pe::kDosLfanewOffset);
  size_t optional = pe_offset + pe::kOptionalHeaderOffset;
  auto coff = read_at<pe::CoffHeader>(image, pe_offset + 4);
  return {pe_offset + 4, optional, optional + sizeof(pe::OptionalHeader64), optional + coff.SizeOfOptionalHeader};
}

pe::CoffHeader read_coff(const std::vector<uint8_t> &image) {
  return read_at<pe::CoffHeader>(image, header_offsets(image).coff);
}

pe::OptionalHeader64 read_optional(const std::vector<uint8_t> &image) {
  return read_at<pe::OptionalHeader64>(image, header_offsets(image).optional);
}

pe::DataDirectory read_directory(const std::vector<uint8_t> &image, unsigned index) {
  return read_at<pe::DataDirectory>(image, header_offsets(image).directories + index * sizeof(pe::DataDirectory));
}

void write_directory(std::vector<uint8_t> &image, unsigned index, pe::DataDirectory value) {
  write_at(image, header_offsets(image).directories + index * sizeof(pe::DataDirectory), value);
}

std::vector<pe::SectionHeader> read_sections(const std::vector<uint8_t> &image) {
  HeaderOffsets offsets = header_offsets(image);
  std::vector<pe::SectionHeader> sections(read_coff(image).NumberOfSections);
  for (size_t i = 0; i < sections.size(); i++)
    sections[i] = read_at<pe::SectionHeader>(image, offsets.section_table + i * sizeof(pe::SectionHeader));
  return sections;
}

std::string name_of(const pe::SectionHeader &h) {
  // A name that fills the field has no NUL; find then returns npos and substr keeps all 8 bytes.
  std::string name(reinterpret_cast<const char *>(h.Name), sizeof(h.Name));
  return name.substr(0, name.find('\0'));
}

}  // namespace uki_test
