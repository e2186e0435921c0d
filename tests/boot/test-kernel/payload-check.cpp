// Checks a kernel payload against the ELF file it was made from, the way the unpacker will read it:
// the length trailer, the zstd frame and its content checksum, the ELF file at the start of the
// decompressed data and the relocation table at its end. Each table entry must name a place where
// the ELF has an absolute relocation of the entry's width and where the linked word holds an address
// inside the kernel; every such relocation must have its entry.
//
//   test-kernel-payload-check --elf <kernel.elf> --payload <payload> --info <sizes> [--both-kinds]
// --both-kinds also requires 64-bit and 32-bit entries, as the test kernel has both.
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot-protocol/kernel-payload.h"
#include "elf-file.h"
#include "io/file-io.h"
#include "io/hex.h"
#include "payload-info.h"

namespace {

using boot_protocol::kKernelVirtualBase;

int failures = 0;

void expect(bool ok, const std::string &message) {
  if (!ok) {
    std::fprintf(stderr, "payload check: %s\n", message.c_str());
    ++failures;
  }
}

uint32_t word_at(const std::vector<uint8_t> &data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, data.data() + offset, 4);
  return value;
}

// The linked value of the width-byte word at a kernel virtual address, read through the segments.
bool linked_word(const elf::File &kernel, const std::vector<uint8_t> &file, uint64_t address, unsigned width,
                 uint64_t *value) {
  for (const Elf64_Phdr &p : kernel.segments()) {
    if (p.p_type != PT_LOAD || address < p.p_vaddr || address - p.p_vaddr + width > p.p_filesz) continue;
    *value = 0;
    std::memcpy(value, file.data() + p.p_offset + (address - p.p_vaddr), width);
    if (width == 4) *value = boot_protocol::relocation_entry_address(static_cast<uint32_t>(*value));
    return true;
  }
  return false;
}

// Places of absolute relocations of one width whose linked word points into the kernel.
std::set<uint64_t> absolute_places(const elf::File &kernel, const std::vector<uint8_t> &file, unsigned width,
                                   uint64_t kernel_end) {
  std::set<uint64_t> places;
  for (const elf::RelocationSection &group : kernel.relocations()) {
    if ((kernel.sections()[group.target].header.sh_flags & SHF_ALLOC) == 0) continue;
    for (const elf::Relocation &r : group.entries) {
      bool right_width = width == 8 ? r.type == R_X86_64_64 : (r.type == R_X86_64_32 || r.type == R_X86_64_32S);
      uint64_t value;
      if (right_width && linked_word(kernel, file, r.offset, width, &value) && value >= kKernelVirtualBase &&
          value <= kernel_end)
        places.insert(r.offset);
    }
  }
  return places;
}

}  // namespace

int main(int argc, char **argv) {
  std::string elf_path, payload_path, info_path;
  bool both_kinds = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--both-kinds") both_kinds = true;
    else if (i + 1 < argc && arg == "--elf") elf_path = argv[++i];
    else if (i + 1 < argc && arg == "--payload") payload_path = argv[++i];
    else if (i + 1 < argc && arg == "--info") info_path = argv[++i];
    else return 2;
  }
  auto elf_bytes = uki::read_file(elf_path);
  auto payload = uki::read_file(payload_path);
  auto info_bytes = uki::read_file(info_path);
  if (!elf_bytes || !payload || !info_bytes) return std::fprintf(stderr, "payload check: cannot read the inputs\n"), 1;
  auto kernel = elf::File::parse(*elf_bytes);
  auto info = payload::parse_payload_info(std::string(info_bytes->begin(), info_bytes->end()));
  if (!kernel || !info) return std::fprintf(stderr, "payload check: unreadable ELF or sizes\n"), 1;

  expect(payload->size() == info->payload_size, "payload file size is not payload_size");
  expect(payload->size() > 8, "payload too short");
  if (failures) return 1;
  size_t frame_room = payload->size() - boot_protocol::kPayloadTrailerSize;
  uint32_t trailer = word_at(*payload, frame_room);
  expect(trailer == info->unpacked_size, "trailer " + uki::hex(trailer) + " is not unpacked_size");
  expect(ZSTD_findFrameCompressedSize(payload->data(), frame_room) == frame_room, "the frame does not end at the trailer");
  expect(ZSTD_getFrameContentSize(payload->data(), frame_room) == trailer, "the frame's content size is not the trailer");
  // The frame header descriptor's bit 2 is the content-checksum flag.
  expect(frame_room > 4 && ((*payload)[4] & 0x04) != 0, "the frame has no content checksum");

  std::vector<uint8_t> data(trailer);
  size_t got = ZSTD_decompress(data.data(), data.size(), payload->data(), frame_room);
  if (ZSTD_isError(got) || got != data.size())
    return std::fprintf(stderr, "payload check: decompression failed: %s\n", ZSTD_getErrorName(got)), 1;
  expect(data.size() >= elf_bytes->size() && std::memcmp(data.data(), elf_bytes->data(), elf_bytes->size()) == 0,
         "the decompressed data does not start with the ELF file");

  // The table, from the last word down: 32-bit run, 0, 64-bit run, 0, which must sit at the first
  // 4-aligned offset after the ELF file.
  std::set<uint64_t> table32, table64;
  size_t at = data.size();
  for (std::set<uint64_t> *run : {&table32, &table64}) {
    for (;;) {
      if (at < 4 + elf_bytes->size()) return std::fprintf(stderr, "payload check: the table runs into the ELF file\n"), 1;
      at -= 4;
      uint32_t entry = word_at(data, at);
      if (entry == 0) break;
      expect(run->insert(boot_protocol::relocation_entry_address(entry)).second, "duplicate entry " + uki::hex(entry));
    }
  }
  expect(at == ((elf_bytes->size() + 3) & ~size_t{3}), "the relocation table does not start right after the ELF file");

  uint64_t kernel_end = kKernelVirtualBase + info->kernel_memory_size;
  expect(table64 == absolute_places(*kernel, *elf_bytes, 8, kernel_end), "64-bit entries differ from the ELF's R_X86_64_64 places");
  expect(table32 == absolute_places(*kernel, *elf_bytes, 4, kernel_end), "32-bit entries differ from the ELF's R_X86_64_32S places");
  if (both_kinds) expect(!table64.empty() && !table32.empty(), "the table lacks 64-bit or 32-bit entries");
  if (failures == 0) std::printf("payload check: %zu 64-bit and %zu 32-bit entries\n", table64.size(), table32.size());
  return failures == 0 ? 0 : 1;
}
