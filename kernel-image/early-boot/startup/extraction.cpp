#include "early-boot/startup/extraction.h"

#include "early-boot/accept/accept.h"
#include "early-boot/acpi/acpi.h"
#include "early-boot/console/console.h"
#include "early-boot/console/fatal.h"
#include "early-boot/console/port-io.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/exceptions/exceptions.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/paging/paging-asm.h"
#include "early-boot/placement/randomize.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/startup/boot-params-cleanup.h"
#include "early-boot/startup/boot-segments.h"
#include "early-boot/tdx/tdx.h"
#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/unpack/early-heap.h"
#include "early-boot/unpack/payload.h"
#include "early-boot/unpack/unpack.h"

#include "boot-protocol/kernel-payload.h"

#include <stddef.h>

namespace early {
namespace {

using boot_protocol::boot_params;

// The start-up assembly's view of the page (startup/boot-segments.h).
static_assert(offsetof(boot_params, scratch) == BP_SCRATCH);
static_assert(offsetof(boot_params, hdr.kernel_alignment) == BP_KERNEL_ALIGNMENT);
static_assert(offsetof(boot_params, hdr.init_size) == BP_INIT_SIZE);
static_assert(KERNEL_LOAD_MINIMUM == boot_protocol::kKernelPhysicalBase);
// The paging trampoline and the 32-bit gates run on the boot GDT's code segments.
static_assert(PAGING_CODE32_SELECTOR == BOOT_CODE32_SELECTOR);
static_assert(PAGING_CODE64_SELECTOR == BOOT_CODE64_SELECTOR);

// The VGA text buffers (colour and monochrome) and their size.
constexpr uint64_t kVgaColourBuffer = 0xB8000;
constexpr uint64_t kVgaMonoBuffer = 0xB0000;
constexpr uint64_t kVgaBufferSize = 0x8000;
constexpr uint8_t kVideoModeMono = 7;

void report_spurious_nmis() {
  if (spurious_nmi_count == 0) return;
  console_write_string("Spurious early NMIs ignored: ");
  console_write_dec(spurious_nmi_count);
  console_write_string("\n");
}

}  // namespace

void apply_mem_encrypt_request(boot_params &bp) {
  // 1-based positions of the first occurrences, 0 when absent, -1 without a command line.
  const int on = find_cmdline_flag("mem_encrypt=on");
  const int off = find_cmdline_flag("mem_encrypt=off");
  if (on > off) bp.hdr.xloadflags |= boot_protocol::kXlfMemEncryption;
}

void setup_early_consoles(const boot_protocol::screen_info &screen) {
  const bool mono = screen.orig_video_mode == kVideoModeMono;
  vga_mem = static_cast<uint8_t *>(physical_pointer(mono ? kVgaMonoBuffer : kVgaColourBuffer, kVgaBufferSize));
  vga_crtc_port = mono ? kVgaMonoCrtcPort : kVgaColourCrtcPort;
  vga_lines = screen.orig_video_lines;
  vga_cols = screen.orig_video_cols;

  port_io_install_defaults();
  detect_tdx_guest();
  // Under SEV-ES every access to the screen's MMIO would need the #VC handler's help.
  if (sev_status_word & kSevStatusEs) vga_cols = vga_lines = 0;
  init_early_console();
}

void check_destination(uint64_t output, uint64_t virtual_address, uint64_t needed_size, uint64_t heap) {
  constexpr uint64_t kAlignment = boot_protocol::kKernelAlignment;
  if (output % kAlignment) fatal_error("Destination physical address inappropriately aligned");
  if (virtual_address % kAlignment) fatal_error("Destination virtual address inappropriately aligned");
  if (heap >= kHeapAddressLimit) fatal_error("Destination address too large");
  constexpr uint64_t kMappingSize = boot_protocol::kKernelMappingSize;
  if (needed_size > kMappingSize || virtual_address > kMappingSize - needed_size)
    fatal_error("Destination virtual address is beyond the kernel mapping area");
}

}  // namespace early

using namespace early;

uint64_t decompressor_main(boot_protocol::boot_params *bp, uint64_t output) {
  bp->hdr.loadflags &= ~boot_protocol::kKaslrFlag;  // the randomisation sets it again when it applies
  shared_boot_params = bp;
  uint64_t virtual_address = boot_protocol::kKernelPhysicalBase;

  apply_mem_encrypt_request(*bp);
  sanitize_boot_params(bp);
  setup_early_consoles(bp->screen_info);
  bp->acpi_rsdp_addr = find_acpi_rsdp();
  early_heap_init();

  const kernel_payload_info payload = current_kernel_payload();
  const uint64_t needed_size = boot_protocol::kernel_buffer_size(payload.unpacked_size, payload.memory_size);
  randomize_load_addresses(reinterpret_cast<uint64_t>(payload.data), &output, needed_size, &virtual_address);
  check_destination(output, virtual_address, needed_size, reinterpret_cast<uint64_t>(early_heap));
  if (find_unaccepted_memory_table()) accept_memory_range(output, needed_size);

  uint8_t *buffer = static_cast<uint8_t *>(physical_pointer(output, needed_size));
  const uint64_t entry = unpack_kernel_image(buffer, virtual_address, fatal_error);

  // Printed while the handlers and the GHCB still serve the consoles: under SEV-ES the serial
  // port's I/O goes through #VC, which the teardown takes away.
  report_spurious_nmis();
  teardown_exception_handling();
  return output + entry;
}
