// The first 0x26C bytes of the kernel image: the MS-DOS stub, the PE32+ header with its four
// sections, the 0xFF filler and the setup header. One definition serves the image, which places
// kImageHeader at offset 0, and the host build tool, which fills the build-dependent fields and
// checks every other byte against the same template.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot-protocol/setup-header.h"
#include "efi/pe.h"

namespace kimage {

inline constexpr size_t kSectionCount = 4;
inline constexpr size_t kDataDirectoryCount = 6;

struct __attribute__((packed)) image_header {
  uint8_t dos_stub[0x38];  // "MZ", the rest zero
  uint32_t image_magic;
  uint32_t pe_offset;  // e_lfanew
  uint32_t pe_signature;
  pe::CoffHeader coff;
  pe::OptionalHeader64 optional;
  pe::DataDirectory directories[kDataDirectoryCount];
  pe::SectionHeader sections[kSectionCount];
  uint8_t filler[boot_protocol::kSetupHeaderOffset - 0x198];
  boot_protocol::setup_header setup;
};
static_assert(offsetof(image_header, image_magic) == 0x38);
static_assert(offsetof(image_header, pe_offset) == pe::kDosLfanewOffset);
static_assert(offsetof(image_header, pe_signature) == 0x40);
static_assert(offsetof(image_header, optional) == 0x58);
static_assert(offsetof(image_header, sections) == 0xF8);
static_assert(offsetof(image_header, filler) == 0x198);
static_assert(offsetof(image_header, setup) == boot_protocol::kSetupHeaderOffset);
static_assert(sizeof(image_header) == boot_protocol::kSetupHeaderEnd);

// Section indices, in file order.
inline constexpr size_t kSetupSection = 0;
inline constexpr size_t kCompatSection = 1;
inline constexpr size_t kTextSection = 2;
inline constexpr size_t kDataSection = 3;

// Fixed places of the image (file offset = image offset; the image base is 0).
inline constexpr uint32_t kImageMagic = 0x818223CD;
inline constexpr uint32_t kHeadersSize = 0x1000;
inline constexpr uint32_t kSectionAlignment = 0x1000;
inline constexpr uint32_t kFileAlignment = 0x200;
inline constexpr uint32_t kRealModeEntryOffset = boot_protocol::kSetupHeaderEnd;  // 0x26C
inline constexpr uint32_t kSetupSectionOffset = 0x1000;
inline constexpr uint32_t kCompatOffset = 0x4000;
inline constexpr uint32_t kCompatSize = 0x1000;
inline constexpr uint8_t kSetupSects = 0x27;
inline constexpr uint32_t kProtectedModeOffset = (kSetupSects + 1) * 512;  // 0x5000, the ".text" start
inline constexpr uint16_t kKernelVersionField = 0x4300;
inline constexpr uint32_t kKernelVersionOffset = kKernelVersionField + 0x200;  // inside ".compat"
static_assert(kProtectedModeOffset == kCompatOffset + kCompatSize);
static_assert(kKernelVersionOffset > kCompatOffset && kKernelVersionOffset < kProtectedModeOffset);

inline constexpr uint32_t kSetupCharacteristics = pe::kScnMemRead | pe::kScnMemDiscardable | pe::kScnCntInitializedData;
inline constexpr uint32_t kTextCharacteristics = pe::kScnMemRead | pe::kScnMemExecute | pe::kScnCntCode;
inline constexpr uint32_t kDataCharacteristics = pe::kScnMemRead | pe::kScnMemWrite | pe::kScnCntInitializedData;
static_assert(kSetupCharacteristics == 0x42000040 && kTextCharacteristics == 0x60000020 &&
              kDataCharacteristics == 0xC0000040);

// name: up to 8 bytes, NUL-padded.
constexpr pe::SectionHeader section(const char *name, uint32_t address, uint32_t size, uint32_t flags) {
  pe::SectionHeader s = {};
  for (size_t i = 0; i < 8 && name[i] != '\0'; ++i) s.Name[i] = static_cast<uint8_t>(name[i]);
  s.VirtualAddress = address;
  s.VirtualSize = size;
  s.PointerToRawData = address;
  s.SizeOfRawData = size;
  s.Characteristics = flags;
  return s;
}

// The header as the link leaves it. Fields that depend on the build are 0 here and are written by
// tools/kimage-build once the link is done: SizeOfCode, SizeOfInitializedData, AddressOfEntryPoint,
// SizeOfImage, the ".text" and ".data" sizes and the ".data" place, syssize, payload_offset,
// payload_length, init_size, handover_offset and kernel_info_offset.
constexpr image_header make_image_header() {
  image_header h = {};
  h.dos_stub[0] = 'M';
  h.dos_stub[1] = 'Z';
  h.image_magic = kImageMagic;
  h.pe_offset = offsetof(image_header, pe_signature);
  h.pe_signature = pe::kPeSignature;

  h.coff.Machine = pe::kMachineX8664;
  h.coff.NumberOfSections = kSectionCount;
  h.coff.NumberOfSymbols = 1;
  h.coff.SizeOfOptionalHeader = sizeof(pe::OptionalHeader64) + sizeof(h.directories);
  h.coff.Characteristics = 0x0206;  // executable, line numbers stripped, debug stripped

  pe::OptionalHeader64 &o = h.optional;
  o.Magic = pe::kOptionalMagicPe32Plus;
  o.MajorLinkerVersion = 2;
  o.MinorLinkerVersion = 20;
  o.BaseOfCode = kProtectedModeOffset;
  o.SectionAlignment = kSectionAlignment;
  o.FileAlignment = kFileAlignment;
  o.MajorImageVersion = 3;  // the unified-image stub starts version 3 images through LoadImage
  o.SizeOfHeaders = kHeadersSize;
  o.Subsystem = pe::kSubsystemEfiApplication;
  o.DllCharacteristics = 0x0100;  // NX compatible
  o.NumberOfRvaAndSizes = kDataDirectoryCount;

  h.sections[kSetupSection] = section(".setup", kSetupSectionOffset, kCompatOffset - kSetupSectionOffset,
                                      kSetupCharacteristics);
  h.sections[kCompatSection] = section(".compat", kCompatOffset, kCompatSize, kSetupCharacteristics);
  h.sections[kTextSection] = section(".text", kProtectedModeOffset, 0, kTextCharacteristics);
  h.sections[kDataSection] = section(".data", 0, 0, kDataCharacteristics);

  for (uint8_t &b : h.filler) b = 0xFF;

  boot_protocol::setup_header &s = h.setup;
  s.setup_sects = kSetupSects;
  s.root_flags = 1;
  s.vid_mode = 0xFFFF;
  s.boot_flag = boot_protocol::kBootFlag;
  s.jump = static_cast<uint16_t>(0xEB | ((kRealModeEntryOffset - offsetof(image_header, setup.header)) << 8));
  s.header = boot_protocol::kHeaderMagic;
  s.version = boot_protocol::kProtocolVersion;
  s.start_sys_seg = 0x1000;
  s.kernel_version = kKernelVersionField;
  s.loadflags = boot_protocol::kLoadedHigh;
  s.setup_move_size = 0x8000;
  s.code32_start = 0x100000;
  s.heap_end_ptr = 0x5C00;
  s.initrd_addr_max = 0x7FFFFFFF;
  s.kernel_alignment = 0x200000;
  s.relocatable_kernel = 1;
  s.min_alignment = 21;
  s.xloadflags = boot_protocol::kXlfKernel64 | boot_protocol::kXlfCanBeLoadedAbove4G |
                 boot_protocol::kXlfEfiHandover32 | boot_protocol::kXlfEfiHandover64 | boot_protocol::kXlfEfiKexec |
                 boot_protocol::kXlf5LevelPaging | boot_protocol::kXlf5LevelPagingEnabled;
  s.cmdline_size = boot_protocol::kCmdlineSize;
  s.pref_address = 0x1000000;
  return h;
}

inline constexpr image_header kImageHeader = make_image_header();
static_assert(kImageHeader.setup.jump == 0x6AEB);
static_assert(kImageHeader.setup.xloadflags == 0x007F);
static_assert(kImageHeader.coff.SizeOfOptionalHeader == 0xA0);

}  // namespace kimage
