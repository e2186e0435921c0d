// Builds small PE32+ images in memory, laid out as a loader would map them (file offset equals
// virtual address), for tests that hand the stub a loaded image or a kernel image.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efi/pe.h"

namespace test {

struct PeSection {
  std::string name;
  std::vector<uint8_t> content;
};

inline std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

struct PeImageOptions {
  uint16_t machine = pe::kMachineX8664;
  uint16_t major_image_version = 3;
  uint32_t e_lfanew = 0x40;
};

// Sections start at 0x1000 and follow each other page-aligned, each mapped at the same offset in
// the returned buffer.
inline std::vector<uint8_t> build_pe_image(const std::vector<PeSection> &sections, const PeImageOptions &o = {}) {
  const size_t table_offset = o.e_lfanew + pe::kOptionalHeaderOffset + sizeof(pe::OptionalHeader64) + 16 * 8;
  size_t end = 0x1000;
  std::vector<uint32_t> addresses;
  for (const PeSection &s : sections) {
    addresses.push_back(static_cast<uint32_t>(end));
    end += (s.content.size() + 0xFFF) & ~size_t{0xFFF};
    if (s.content.empty()) end += 0x1000;
  }
  std::vector<uint8_t> image(end);
  image[0] = 'M';
  image[1] = 'Z';
  std::memcpy(&image[pe::kDosLfanewOffset], &o.e_lfanew, 4);
  std::memcpy(&image[o.e_lfanew], "PE\0\0", 4);

  pe::CoffHeader coff = {};
  coff.Machine = o.machine;
  coff.NumberOfSections = static_cast<uint16_t>(sections.size());
  coff.SizeOfOptionalHeader = sizeof(pe::OptionalHeader64) + 16 * 8;
  std::memcpy(&image[o.e_lfanew + 4], &coff, sizeof(coff));

  pe::OptionalHeader64 opt = {};
  opt.Magic = pe::kOptionalMagicPe32Plus;
  opt.SectionAlignment = 0x1000;
  opt.FileAlignment = 0x200;
  opt.MajorImageVersion = o.major_image_version;
  opt.SizeOfImage = static_cast<uint32_t>(end);
  opt.SizeOfHeaders = 0x1000;
  opt.Subsystem = pe::kSubsystemEfiApplication;
  opt.NumberOfRvaAndSizes = 16;
  std::memcpy(&image[o.e_lfanew + pe::kOptionalHeaderOffset], &opt, sizeof(opt));

  for (size_t i = 0; i < sections.size(); i++) {
    pe::SectionHeader h = {};
    std::memcpy(h.Name, sections[i].name.data(), std::min<size_t>(sections[i].name.size(), 8));
    h.VirtualSize = static_cast<uint32_t>(sections[i].content.size());
    h.VirtualAddress = addresses[i];
    h.SizeOfRawData = static_cast<uint32_t>((sections[i].content.size() + 0x1FF) & ~size_t{0x1FF});
    h.PointerToRawData = addresses[i];
    h.Characteristics = pe::kScnCntInitializedData | pe::kScnMemRead;
    std::memcpy(&image[table_offset + i * sizeof(h)], &h, sizeof(h));
    std::memcpy(&image[addresses[i]], sections[i].content.data(), sections[i].content.size());
  }
  return image;
}

}  // namespace test
