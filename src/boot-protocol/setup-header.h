// The setup header: at file offset 0x1F1 of the kernel image and, copied by hand-over loaders, at the
// same offset of the boot-parameters page. Boot protocol 2.15 field names.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

struct __attribute__((packed)) setup_header {
  uint8_t setup_sects;  // 512-byte setup sectors after the boot sector
  uint16_t root_flags;
  uint32_t syssize;  // protected-mode part in 16-byte units
  uint16_t ram_size;
  uint16_t vid_mode;
  uint16_t root_dev;
  uint16_t boot_flag;  // kBootFlag
  uint16_t jump;       // short jump to the real-mode setup entry
  uint32_t header;     // kHeaderMagic
  uint16_t version;
  uint32_t realmode_swtch;
  uint16_t start_sys_seg;
  uint16_t kernel_version;  // the version banner lies at this value + 0x200
  uint8_t type_of_loader;
  uint8_t loadflags;
  uint16_t setup_move_size;
  uint32_t code32_start;
  uint32_t ramdisk_image;
  uint32_t ramdisk_size;
  uint32_t bootsect_kludge;
  uint16_t heap_end_ptr;
  uint8_t ext_loader_ver;
  uint8_t ext_loader_type;
  uint32_t cmd_line_ptr;
  uint32_t initrd_addr_max;
  uint32_t kernel_alignment;
  uint8_t relocatable_kernel;
  uint8_t min_alignment;  // log2
  uint16_t xloadflags;
  uint32_t cmdline_size;  // without the NUL
  uint32_t hardware_subarch;
  uint64_t hardware_subarch_data;
  uint32_t payload_offset;  // from the protected-mode start
  uint32_t payload_length;
  uint64_t setup_data;  // physical address of the first setup_data node, 0 = none
  uint64_t pref_address;
  uint32_t init_size;
  uint32_t handover_offset;  // 32-bit EFI hand-over entry; the 64-bit one is 0x200 further
  uint32_t kernel_info_offset;
};
static_assert(sizeof(setup_header) == 0x7B);
static_assert(offsetof(setup_header, jump) == 0x200 - 0x1F1);
static_assert(offsetof(setup_header, version) == 0x206 - 0x1F1);
static_assert(offsetof(setup_header, code32_start) == 0x214 - 0x1F1);
static_assert(offsetof(setup_header, cmd_line_ptr) == 0x228 - 0x1F1);
static_assert(offsetof(setup_header, xloadflags) == 0x236 - 0x1F1);
static_assert(offsetof(setup_header, payload_offset) == 0x248 - 0x1F1);
static_assert(offsetof(setup_header, setup_data) == 0x250 - 0x1F1);
static_assert(offsetof(setup_header, init_size) == 0x260 - 0x1F1);
static_assert(offsetof(setup_header, kernel_info_offset) == 0x268 - 0x1F1);

// Where the header lies in the image file and in the page.
inline constexpr size_t kSetupHeaderOffset = 0x1F1;
inline constexpr size_t kSetupHeaderEnd = kSetupHeaderOffset + sizeof(setup_header);

// How far a loader copies the header out of an image: the short jump at 0x200 jumps over the
// header, so it ends at 0x202 plus the jump's displacement byte at 0x201.
inline constexpr size_t kJumpDisplacementOffset = 0x201;
inline constexpr size_t kJumpEnd = 0x202;
constexpr size_t setup_header_end(const uint8_t *image) { return kJumpEnd + image[kJumpDisplacementOffset]; }

inline constexpr uint16_t kBootFlag = 0xAA55;
inline constexpr uint32_t kHeaderMagic = 0x53726448;  // "HdrS"
inline constexpr uint16_t kProtocolVersion = 0x020F;  // 2.15

// The longest command line this kernel takes (the image's cmdline_size), in bytes before its NUL.
inline constexpr uint32_t kCmdlineSize = 2047;

// type_of_loader values.
inline constexpr uint8_t kLoaderTypeEfiStub = 0x21;
inline constexpr uint8_t kLoaderTypeUndefined = 0xFF;

// loadflags bits.
inline constexpr uint8_t kLoadedHigh = 0x01;   // protected-mode code at 0x100000
inline constexpr uint8_t kKaslrFlag = 0x02;    // load address was randomised
inline constexpr uint8_t kQuietFlag = 0x20;
inline constexpr uint8_t kKeepSegments = 0x40;
inline constexpr uint8_t kCanUseHeap = 0x80;   // heap_end_ptr is valid

// xloadflags bits.
inline constexpr uint16_t kXlfKernel64 = 0x0001;             // 64-bit entry at protected-mode start + 0x200
inline constexpr uint16_t kXlfCanBeLoadedAbove4G = 0x0002;
inline constexpr uint16_t kXlfEfiHandover32 = 0x0004;
inline constexpr uint16_t kXlfEfiHandover64 = 0x0008;
inline constexpr uint16_t kXlfEfiKexec = 0x0010;
inline constexpr uint16_t kXlf5LevelPaging = 0x0020;
inline constexpr uint16_t kXlf5LevelPagingEnabled = 0x0040;
inline constexpr uint16_t kXlfMemEncryption = 0x0080;        // set at run time

// Distance of the 64-bit entries from their 32-bit counterparts: the boot-protocol start-up entry
// from the protected-mode start, and the 64-bit EFI hand-over entry from handover_offset.
inline constexpr uint32_t kEntry64Distance = 0x200;

}  // namespace boot_protocol
