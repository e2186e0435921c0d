/*
 * Writes the boot-parameters page as report lines and follows its pointers to the command line,
 * the ACPI root pointer, the EFI memory map and the setup_data chain. Those addresses are
 * dereferenced as they stand, so map_low_memory must have run and they must lie in mapped memory.
 * A zero address is skipped, and the EFI and setup_data walks are capped because their lengths
 * come from the loader. Display fields and option-ROM nodes go to the device report.
 */
#include "boot-protocol/setup-data.h"
#include "debugcon.h"
#include "report.h"

namespace test_kernel {
namespace {

using boot_protocol::boot_params;

// Loaders may hand over a chain that loops; a report of this many nodes is plenty.
constexpr uint64_t kMaxSetupDataNodes = 64;
// Beyond any map a firmware of the boot tests hands over; a bad efi_info must not flood the report.
constexpr uint64_t kMaxEfiDescriptors = 4096;
constexpr uint32_t kEfiDescriptorMinSize = 40;  // EFI_MEMORY_DESCRIPTOR (UEFI 2.10 section 7.2)

void report_setup_header(const boot_protocol::setup_header &h) {
  Line("version").hex(h.version);
  Line("type_of_loader").hex(h.type_of_loader);
  Line("loadflags").hex(h.loadflags);
  Line("xloadflags").hex(h.xloadflags);
  Line("vid_mode").hex(h.vid_mode);
  Line("root_flags").hex(h.root_flags);
  Line("initrd_addr_max").hex(h.initrd_addr_max);
  Line("kernel_alignment").hex(h.kernel_alignment);
  Line("code32_start").hex(h.code32_start);
  Line("cmdline_size").hex(h.cmdline_size);
}

void report_command_line(const boot_params &bp) {
  uint64_t address = boot_protocol::cmd_line_address(bp);
  Line("cmd_line_ptr").hex(address);
  // A zero pointer leaves the cmdline key out altogether, which the host can tell from an empty
  // command line, printed as "cmdline=".
  if (address != 0) Line("cmdline").text(reinterpret_cast<const char *>(static_cast<uintptr_t>(address)), kMaxCommandLine);
}

void report_efi_info(const boot_protocol::efi_info &info) {
  // The signature is printed as its four bytes in memory order, without a terminator, so the
  // length of 4 is what bounds the read.
  const char *signature = reinterpret_cast<const char *>(&info.efi_loader_signature);
  Line("efi_loader_signature").text(signature, 4);
  Line("efi_systab").hex(boot_protocol::efi_system_table_address(info));
  Line("efi_memmap").hex(boot_protocol::efi_memory_map_address(info));
  Line("efi_memmap_size").dec(info.efi_memmap_size);
  Line("efi_memdesc_size").dec(info.efi_memdesc_size);
  Line("efi_memdesc_version").dec(info.efi_memdesc_version);
}

// The EFI memory map the loader left at efi_memmap, one line per descriptor: type, physical start,
// pages, attributes. The host checks the e820 table against it.
void report_efi_memmap(const boot_protocol::efi_info &info) {
  uint64_t address = boot_protocol::efi_memory_map_address(info);
  // The reads below reach byte 40 of a descriptor (attribute: 8 bytes at offset 32), so a smaller
  // stride would run into the next one. The check also keeps a zero size out of the division.
  if (address == 0 || info.efi_memdesc_size < kEfiDescriptorMinSize) return;
  uint64_t count = info.efi_memmap_size / info.efi_memdesc_size;
  // This is the full count, before the cap: a map claiming 5000 descriptors reports 5000 here but
  // only 4096 efi_md lines.
  Line("efi_md_count").dec(count);
  for (uint64_t i = 0; i < count && i < kMaxEfiDescriptors; ++i) {
    // Steps by the loader's descriptor size, not a fixed 40: with a size of 48, descriptor 2 is at
    // address + 96. The bytes at offset 16, the virtual start, are left out of the report.
    const uint8_t *d = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address + i * info.efi_memdesc_size));
    uint32_t type;
    uint64_t start, pages, attribute;
    __builtin_memcpy(&type, d, sizeof(type));
    __builtin_memcpy(&start, d + 8, sizeof(start));
    __builtin_memcpy(&pages, d + 24, sizeof(pages));
    __builtin_memcpy(&attribute, d + 32, sizeof(attribute));
    Line("efi_md", i).dec(type).str(",").hex(start).str(",").hex(pages).str(",").hex(attribute);
  }
}

// The rows of an e820 extension node, numbered on from the page's 128.
void report_e820_extension(const boot_protocol::setup_data *node) {
  const auto *rows = reinterpret_cast<const boot_protocol::e820_entry *>(
      reinterpret_cast<const uint8_t *>(node) + sizeof(boot_protocol::setup_data));
  // len counts the bytes after the node's header, and the division drops a partial row at the end.
  for (uint32_t i = 0; i < node->len / sizeof(boot_protocol::e820_entry); ++i)
    Line("e820", boot_protocol::kE820TableEntries + i).hex(rows[i].addr).str(",").hex(rows[i].size).str(",").dec(rows[i].type);
}

void report_e820(const boot_params &bp) {
  // The raw field is reported, while the loop below takes its bound from e820_rows.
  Line("e820_entries").dec(bp.e820_entries);
  for (size_t i = 0; i < boot_protocol::e820_rows(bp); ++i) {
    const boot_protocol::e820_entry &e = bp.e820_table[i];
    Line("e820", i).hex(e.addr).str(",").hex(e.size).str(",").dec(e.type);
  }
}

// The chain's nodes; the rows of e820 extension nodes, and option-ROM nodes to the device report.
void report_setup_data(const boot_params &bp) {
  uint64_t count = 0, roms = 0;
  // count both numbers the nodes and ends a looping chain, so a setup_data_count of 64 may mean
  // that the walk was cut off.
  for (uint64_t address = bp.hdr.setup_data; address != 0 && count < kMaxSetupDataNodes; ++count) {
    const boot_protocol::setup_data *node = boot_protocol::setup_data_at(address);
    Line("setup_data", count).hex(address).str(",").hex(node->type).str(",").dec(node->len);
    if (node->type == boot_protocol::kSetupDataE820Extension) report_e820_extension(node);
    // The ROM node's fixed fields must lie within len before the cast. A shorter node still has
    // its setup_data line but takes no ROM number, so pci_rom indexes stay consecutive.
    if (node->type == boot_protocol::kSetupDataPciRom && node->len >= boot_protocol::kPciRomNodeFixedPayload)
      report_rom_node(*reinterpret_cast<const boot_protocol::pci_rom_node *>(node), roms++);
    address = node->next;
  }
  Line("setup_data_count").dec(count);
  Line("pci_rom_count").dec(roms);
}

}  // namespace

void report_boot_params(const boot_params &bp) {
  report_setup_header(bp.hdr);
  report_command_line(bp);
  Line("secure_boot").dec(bp.secure_boot);
  Line("sentinel").dec(bp.sentinel);
  Line("alt_mem_k").hex(bp.alt_mem_k);
  Line("kbd_status").hex(bp.kbd_status);
  Line("eddbuf_entries").dec(bp.eddbuf_entries);
  Line("edd_mbr_sig_buf_entries").dec(bp.edd_mbr_sig_buf_entries);
  Line("acpi_rsdp_addr").hex(bp.acpi_rsdp_addr);
  // The signature has 8 characters and no terminator, so the length is given explicitly.
  if (bp.acpi_rsdp_addr != 0)
    Line("acpi_rsdp_signature").text(reinterpret_cast<const char *>(static_cast<uintptr_t>(bp.acpi_rsdp_addr)), 8);
  Line("orig_video_isVGA").hex(bp.screen_info.orig_video_isVGA);
  Line("cc_blob_address").hex(bp.cc_blob_address);
  Line("lfb_base").hex(boot_protocol::frame_buffer_address(bp.screen_info));
  report_screen_info(bp.screen_info);
  report_efi_info(bp.efi_info);
  report_efi_memmap(bp.efi_info);
  report_e820(bp);
  report_setup_data(bp);
}

}  // namespace test_kernel
