// The memory map from the BIOS: the E820 table, the E801 size and the old 88h size.
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

constexpr uint32_t kSmap = 0x534D4150;  // "SMAP"
constexpr uint16_t kE801Hole = 0x3C00;  // KiB between 1 MiB and 16 MiB when nothing is missing

void detect_e820() {
  boot_protocol::e820_entry entry;
  bios_regs in, out;
  init_regs(in);
  uint32_t count = 0;
  uint32_t next = 0;
  do {
    in.eax = 0xE820;
    in.edx = kSmap;
    in.ecx = sizeof(entry);
    in.ebx = next;
    in.di = segment_offset(&entry);
    memset(&entry, 0, sizeof(entry));
    setup_bios_call(0x15, &in, &out);
    if (carry(out)) break;
    // A BIOS that loses the signature half way has given rows that cannot be trusted either.
    if (out.eax != kSmap) {
      count = 0;
      break;
    }
    setup_boot_params.e820_table[count++] = entry;
    next = out.ebx;
  } while (next != 0 && count < boot_protocol::kE820TableEntries);
  setup_boot_params.e820_entries = static_cast<uint8_t>(count);
}

void detect_e801() {
  bios_regs in, out;
  init_regs(in);
  in.ax = 0xE801;
  setup_bios_call(0x15, &in, &out);
  if (carry(out)) return;
  // Some BIOSes answer in CX/DX, others in AX/BX.
  uint16_t below16, above16;
  if (out.cx || out.dx) {
    below16 = out.cx;
    above16 = out.dx;
  } else {
    below16 = out.ax;
    above16 = out.bx;
  }
  if (below16 > kE801Hole) return;
  // Only a full 15 MiB below 16 MiB makes the 64 KiB blocks above it contiguous with it.
  setup_boot_params.alt_mem_k = below16 == kE801Hole ? (static_cast<uint32_t>(above16) << 6) + below16 : below16;
}

void detect_88() {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x88;
  setup_bios_call(0x15, &in, &out);
  setup_boot_params.screen_info.ext_mem_k = out.ax;
}

}  // namespace

void detect_memory() {
  detect_e820();
  detect_e801();
  detect_88();
}

}  // namespace early::setup
