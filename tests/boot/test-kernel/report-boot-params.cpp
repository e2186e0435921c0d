#include "boot-protocol/setup-data.h"
#include "debugcon.h"
#include "report.h"

namespace test_kernel {
namespace {

using boot_protocol::boot_params;

// Loaders may hand over a chain that loops; a report of this many nodes is plenty.
constexpr uint64_t kMaxSetupDataNodes = 64;
constexpr size_t kMaxCommandLine = 4096;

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
  if (address != 0) Line("cmdline").text(reinterpret_cast<const char *>(static_cast<uintptr_t>(address)), kMaxCommandLine);
}

void report_efi_info(const boot_protocol::efi_info &info) {
  const char *signature = reinterpret_cast<const char *>(&info.efi_loader_signature);
  Line("efi_loader_signature").text(signature, 4);
  Line("efi_systab").hex(boot_protocol::efi_system_table_address(info));
  Line("efi_memmap").hex(boot_protocol::efi_memory_map_address(info));
  Line("efi_memmap_size").dec(info.efi_memmap_size);
  Line("efi_memdesc_size").dec(info.efi_memdesc_size);
  Line("efi_memdesc_version").dec(info.efi_memdesc_version);
}

void report_e820(const boot_params &bp) {
  Line("e820_entries").dec(bp.e820_entries);
  for (size_t i = 0; i < bp.e820_entries && i < boot_protocol::kE820TableEntries; ++i) {
    const boot_protocol::e820_entry &e = bp.e820_table[i];
    Line("e820", i).hex(e.addr).str(",").hex(e.size).str(",").dec(e.type);
  }
}

void report_setup_data(const boot_params &bp) {
  uint64_t count = 0;
  for (uint64_t address = bp.hdr.setup_data; address != 0 && count < kMaxSetupDataNodes; ++count) {
    const boot_protocol::setup_data *node = boot_protocol::setup_data_at(address);
    Line("setup_data", count).hex(address).str(",").hex(node->type).str(",").dec(node->len);
    address = node->next;
  }
  Line("setup_data_count").dec(count);
}

}  // namespace

void report_boot_params(const boot_params &bp) {
  report_setup_header(bp.hdr);
  report_command_line(bp);
  Line("secure_boot").dec(bp.secure_boot);
  Line("sentinel").dec(bp.sentinel);
  Line("alt_mem_k").hex(bp.alt_mem_k);
  Line("acpi_rsdp_addr").hex(bp.acpi_rsdp_addr);
  Line("orig_video_isVGA").hex(bp.screen_info.orig_video_isVGA);
  Line("lfb_base").hex(boot_protocol::frame_buffer_address(bp.screen_info));
  report_efi_info(bp.efi_info);
  report_e820(bp);
  report_setup_data(bp);
}

}  // namespace test_kernel
