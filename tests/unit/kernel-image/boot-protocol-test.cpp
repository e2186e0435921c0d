// The boot-protocol records byte by byte: each field written through the structures must land at
// the published page offset, little-endian, with its published width, and touch nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "boot-protocol/bootparam.h"
#include "boot-protocol/compat.h"
#include "boot-protocol/kernel-info.h"
#include "boot-protocol/setup-data.h"

namespace {

using boot_protocol::boot_params;

// Offset and width are written out as numbers and not taken from offsetof or sizeof, so a mistake
// in the structures cannot confirm itself.
struct FieldCase {
  const char *name;
  size_t offset;  // in the page
  size_t width;
  std::function<void(boot_params &, uint64_t)> store;
};

// The lambda casts the 64-bit pattern to the member's own type, which keeps its low bytes.
// remove_reference_t is needed because decltype of an array element such as eddbuf[0] is a
// reference. The member's spelling becomes the name shown on failure.
#define FIELD(member, offset, width) \
  FieldCase { #member, offset, width, [](boot_params &bp, uint64_t v) { bp.member = static_cast<std::remove_reference_t<decltype(bp.member)>>(v); } }

const std::vector<FieldCase> &page_fields() {
  // For arrays, the first and last elements are listed, or the first alone. e820 entries are 20
  // bytes apart with no padding, so entry 1 starts at 0x2D0 + 0x14 = 0x2E4 and the type of entry
  // 127 lies at 0xCCC. The last eddbuf byte is 0xD00 + 491 = 0xEEB.
  static const std::vector<FieldCase> fields = {
      FIELD(screen_info.orig_x, 0x000, 1),
      FIELD(screen_info.orig_video_mode, 0x006, 1),
      FIELD(screen_info.orig_video_lines, 0x00E, 1),
      FIELD(screen_info.orig_video_isVGA, 0x00F, 1),
      FIELD(screen_info.lfb_width, 0x012, 2),
      FIELD(screen_info.lfb_base, 0x018, 4),
      FIELD(screen_info.lfb_size, 0x01C, 4),
      FIELD(screen_info.lfb_linelength, 0x024, 2),
      FIELD(screen_info.red_size, 0x026, 1),
      FIELD(screen_info.rsvd_pos, 0x02D, 1),
      FIELD(screen_info.pages, 0x032, 2),
      FIELD(screen_info.capabilities, 0x036, 4),
      FIELD(screen_info.ext_lfb_base, 0x03A, 4),
      FIELD(tboot_addr, 0x058, 8),
      FIELD(acpi_rsdp_addr, 0x070, 8),
      FIELD(ext_ramdisk_image, 0x0C0, 4),
      FIELD(ext_ramdisk_size, 0x0C4, 4),
      FIELD(ext_cmd_line_ptr, 0x0C8, 4),
      FIELD(cc_blob_address, 0x13C, 4),
      FIELD(efi_info.efi_loader_signature, 0x1C0, 4),
      FIELD(efi_info.efi_systab, 0x1C4, 4),
      FIELD(efi_info.efi_memdesc_size, 0x1C8, 4),
      FIELD(efi_info.efi_memdesc_version, 0x1CC, 4),
      FIELD(efi_info.efi_memmap, 0x1D0, 4),
      FIELD(efi_info.efi_memmap_size, 0x1D4, 4),
      FIELD(efi_info.efi_systab_hi, 0x1D8, 4),
      FIELD(efi_info.efi_memmap_hi, 0x1DC, 4),
      FIELD(alt_mem_k, 0x1E0, 4),
      FIELD(scratch, 0x1E4, 4),
      FIELD(e820_entries, 0x1E8, 1),
      FIELD(eddbuf_entries, 0x1E9, 1),
      FIELD(kbd_status, 0x1EB, 1),
      FIELD(secure_boot, 0x1EC, 1),
      FIELD(sentinel, 0x1EF, 1),
      FIELD(hdr.setup_sects, 0x1F1, 1),
      FIELD(hdr.root_flags, 0x1F2, 2),
      FIELD(hdr.syssize, 0x1F4, 4),
      FIELD(hdr.vid_mode, 0x1FA, 2),
      FIELD(hdr.boot_flag, 0x1FE, 2),
      FIELD(hdr.jump, 0x200, 2),
      FIELD(hdr.header, 0x202, 4),
      FIELD(hdr.version, 0x206, 2),
      FIELD(hdr.start_sys_seg, 0x20C, 2),
      FIELD(hdr.kernel_version, 0x20E, 2),
      FIELD(hdr.type_of_loader, 0x210, 1),
      FIELD(hdr.loadflags, 0x211, 1),
      FIELD(hdr.setup_move_size, 0x212, 2),
      FIELD(hdr.code32_start, 0x214, 4),
      FIELD(hdr.ramdisk_image, 0x218, 4),
      FIELD(hdr.ramdisk_size, 0x21C, 4),
      FIELD(hdr.heap_end_ptr, 0x224, 2),
      FIELD(hdr.ext_loader_type, 0x227, 1),
      FIELD(hdr.cmd_line_ptr, 0x228, 4),
      FIELD(hdr.initrd_addr_max, 0x22C, 4),
      FIELD(hdr.kernel_alignment, 0x230, 4),
      FIELD(hdr.relocatable_kernel, 0x234, 1),
      FIELD(hdr.min_alignment, 0x235, 1),
      FIELD(hdr.xloadflags, 0x236, 2),
      FIELD(hdr.cmdline_size, 0x238, 4),
      FIELD(hdr.hardware_subarch, 0x23C, 4),
      FIELD(hdr.hardware_subarch_data, 0x240, 8),
      FIELD(hdr.payload_offset, 0x248, 4),
      FIELD(hdr.payload_length, 0x24C, 4),
      FIELD(hdr.setup_data, 0x250, 8),
      FIELD(hdr.pref_address, 0x258, 8),
      FIELD(hdr.init_size, 0x260, 4),
      FIELD(hdr.handover_offset, 0x264, 4),
      FIELD(hdr.kernel_info_offset, 0x268, 4),
      FIELD(edd_mbr_sig_buffer[0], 0x290, 4),
      FIELD(e820_table[0].addr, 0x2D0, 8),
      FIELD(e820_table[0].size, 0x2D8, 8),
      FIELD(e820_table[0].type, 0x2E0, 4),
      FIELD(e820_table[1].addr, 0x2E4, 8),
      FIELD(e820_table[127].type, 0x2D0 + 127 * 20 + 16, 4),
      FIELD(eddbuf[0], 0xD00, 1),
      FIELD(eddbuf[491], 0xEEB, 1),
  };
  return fields;
}

// Each field gets a fresh zeroed page, so any byte that differs from zero was written by that one
// store.
TEST(BootParamsLayout, EveryFieldLandsAtItsPublishedOffsetLittleEndian) {
  for (const FieldCase &field : page_fields()) {
    SCOPED_TRACE(field.name);
    std::vector<uint8_t> page(sizeof(boot_params), 0);
    boot_params bp;
    std::memcpy(&bp, page.data(), sizeof(bp));
    // Byte k of this value in little-endian order is 0x11 * (k + 1), so the eight bytes all differ
    // and a swapped, shifted or missing byte is noticed.
    field.store(bp, 0x8877665544332211);
    std::memcpy(page.data(), &bp, sizeof(bp));
    for (size_t i = 0; i < page.size(); ++i) {
      // For hdr.vid_mode at 0x1FA, width 2, byte 0x1FA must be 0x11, byte 0x1FB 0x22 and the rest
      // 0. A member wider than listed leaves 0x33 at 0x1FC; a narrower one leaves 0 at 0x1FB.
      uint8_t want = i >= field.offset && i < field.offset + field.width ? 0x11 * (i - field.offset + 1) : 0;
      // ASSERT ends the test at the first wrong byte, so fields later in the table are not checked
      // in that run.
      ASSERT_EQ(page[i], want) << "page byte " << std::hex << i;
    }
  }
}

TEST(BootParamsLayout, SmallRecordsMatchTheirTables) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes, expected;
  };
  // The high bit of the type must end up in the last of its four bytes, 00 00 00 80.
  boot_protocol::setup_data node{0x1122334455667788, 0x80000000, 24};
  boot_protocol::setup_indirect indirect{7, 0, 0x10, 0xAABBCCDD00112233};
  // The expected bytes pin the two constants as well as the layout: the magic must read LToP in
  // memory order, and kSetupTypeMax must be 0x8000000A.
  boot_protocol::kernel_info info{boot_protocol::kKernelInfoMagic, 16, 16, boot_protocol::kSetupTypeMax};
  boot_protocol::compat_entry compat{1, 8, 0x014C, 0x12345678};
  // Copies sizeof(record) bytes, so padding added to a structure lengthens the vector and fails
  // the comparison.
  auto bytes_of = [](const auto &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return std::vector<uint8_t>(p, p + sizeof(record));
  };
  const Case cases[] = {
      {"setup_data", bytes_of(node), {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0x80, 24, 0, 0, 0}},
      {"setup_indirect", bytes_of(indirect), {7, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0,
                                              0x33, 0x22, 0x11, 0, 0xDD, 0xCC, 0xBB, 0xAA}},
      {"kernel_info", bytes_of(info), {'L', 'T', 'o', 'P', 16, 0, 0, 0, 16, 0, 0, 0, 0x0A, 0, 0, 0x80}},
      {"compat_entry", bytes_of(compat), {1, 8, 0x4C, 0x01, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case &c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(BootParamsAddresses, HalvesJoinAndSplit) {
  boot_params bp{};
  // The extended field holds bits 32 and up: 1 << 32 plus 0x1000 gives 0x100001000.
  bp.hdr.cmd_line_ptr = 0x1000;
  bp.ext_cmd_line_ptr = 1;
  EXPECT_EQ(boot_protocol::cmd_line_address(bp), 0x100001000u);

  // Address and length have four different halves, so swapping high with low, or address with
  // length, cannot pass. The address splits into 0x1234 and 0x56789000, the length into 2 and
  // 0x1000.
  boot_protocol::set_ramdisk(bp, 0x123456789000, 0x2'0000'1000);
  EXPECT_EQ(bp.hdr.ramdisk_image, 0x56789000u);
  EXPECT_EQ(bp.ext_ramdisk_image, 0x1234u);
  EXPECT_EQ(bp.hdr.ramdisk_size, 0x1000u);
  EXPECT_EQ(bp.ext_ramdisk_size, 2u);
  EXPECT_EQ(boot_protocol::ramdisk_address(bp), 0x123456789000u);
  EXPECT_EQ(boot_protocol::ramdisk_length(bp), 0x2'0000'1000u);

  // A high half of all ones shows that no upper bit is lost in either direction.
  boot_protocol::set_efi_memory_map_address(bp.efi_info, 0xFFFFFFFF00000010);
  EXPECT_EQ(bp.efi_info.efi_memmap, 0x10u);
  EXPECT_EQ(bp.efi_info.efi_memmap_hi, 0xFFFFFFFFu);
  EXPECT_EQ(boot_protocol::efi_memory_map_address(bp.efi_info), 0xFFFFFFFF00000010u);
}

// Nodes live in one buffer here; their addresses stand in for physical addresses.
struct Chain {
  // Zeroed, so a node nobody has linked ends its list. The list holds raw addresses of these
  // nodes, so a Chain must stay in place while a boot_params refers to it.
  boot_protocol::setup_data nodes[4]{};
  uint64_t address(int i) const { return reinterpret_cast<uintptr_t>(&nodes[i]); }
};

// Collects node addresses in list order, following next until 0. The limit of 8 is above the four
// nodes a Chain has, so a list that loops yields eight entries and a failed comparison instead of
// an endless walk.
std::vector<uint64_t> walk(const boot_params &bp) {
  std::vector<uint64_t> order;
  for (uint64_t a = bp.hdr.setup_data; a != 0 && order.size() < 8; a = boot_protocol::setup_data_at(a)->next)
    order.push_back(a);
  return order;
}

TEST(SetupDataAppend, FirstNodeHeadsTheList) {
  boot_params bp{};
  Chain chain;
  chain.nodes[0].next = 0xDEAD;  // stale link: appending must clear it
  boot_protocol::setup_data_append(bp, &chain.nodes[0]);
  // Walking the list also depends on the cleared link: with 0xDEAD left in place, walk would go on
  // to read a node at that address.
  EXPECT_EQ(walk(bp), (std::vector<uint64_t>{chain.address(0)}));
  EXPECT_EQ(chain.nodes[0].next, 0u);
}

TEST(SetupDataAppend, LoaderNodesStayInFrontInTheirOrder) {
  boot_params bp{};
  Chain chain;
  // The loader's order is the reverse of the array order, so an append that went by position and
  // not by the links would be caught. The first append has to link node 0 to node 2, the second
  // node 2 to node 3, and the head stays at node 1.
  bp.hdr.setup_data = chain.address(1);  // the loader's list: 1 -> 0
  chain.nodes[1].next = chain.address(0);
  boot_protocol::setup_data_append(bp, &chain.nodes[2]);
  boot_protocol::setup_data_append(bp, &chain.nodes[3]);
  EXPECT_EQ(walk(bp), (std::vector<uint64_t>{chain.address(1), chain.address(0), chain.address(2), chain.address(3)}));
}

}  // namespace
