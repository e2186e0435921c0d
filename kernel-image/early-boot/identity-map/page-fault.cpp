// The bodies of the page-fault and NMI entries of the stage-2 IDT: a fault on memory the boot
// mapping does not cover yet maps its 2 MiB block and returns, so that the faulting instruction
// runs again; any other fault stops the machine with a report.
#include "early-boot/identity-map/identity-map.h"

#include "early-boot/console/console.h"
#include "early-boot/console/fatal.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/sev/sev.h"
#include "early-boot/startup/image-footprint.h"

namespace early {
namespace {

// Page-fault error code bits (Intel SDM vol. 3A, 4.7): a protection violation, a user-mode access
// or a reserved bit set in an entry is never a missing mapping.
constexpr uint64_t kFaultProtection = 1 << 0;
constexpr uint64_t kFaultUser = 1 << 2;
constexpr uint64_t kFaultReserved = 1 << 3;
constexpr uint64_t kFaultNotMissing = kFaultProtection | kFaultUser | kFaultReserved;

}  // namespace

void report_page_fault_and_stop(const char *message, uint64_t error_code, uint64_t address, uint64_t rip) {
  console_write_string(message);
  console_write_string("\nError Code: ");
  console_write_hex(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex(address);
  console_write_string("\nRIP relative to _head: 0x");
  console_write_hex(rip - current_image_footprint().head);
  console_write_string("\n");
  fatal_error("Stopping.\n");
}

void serve_page_fault(register_frame *regs, uint64_t error_code, uint64_t address, bool on_ghcb_page) {
  const uint64_t block = address & ~(kPmdSize - 1);
  if (error_code & kFaultNotMissing) report_page_fault_and_stop("Unexpected page-fault:", error_code, block, regs->rip);
  if (on_ghcb_page) report_page_fault_and_stop("Page-fault on GHCB page:", error_code, block, regs->rip);
  // The last block of the address space has no end to map up to; returning without a mapping would
  // fault again for ever.
  const uint64_t end = block + kPmdSize;
  if (end < block) fatal_error("Error: kernel_ident_mapping_init() failed\n");
  add_identity_range(block, end);
}

}  // namespace early

using namespace early;

void handle_page_fault(register_frame *regs, uint64_t error_code) {
  const uint64_t address = cpu_read_cr2();
  serve_page_fault(regs, error_code, address, is_ghcb_page_address(address));
}

void count_spurious_nmi(register_frame *, uint64_t) { ++spurious_nmi_count; }
