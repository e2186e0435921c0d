// The real-mode setup on arbitrary BIOS answers: E820 rows and their continuation, E801 and 88h,
// EDD drives with any parameter block and sector size, and a VESA controller with any mode list and
// mode descriptions. Whatever the BIOS says, the setup keeps to its tables and its heap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "early-boot/host/setup-host.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/realmode/video.h"

namespace {

using namespace early::setup;

// The fuzz input, read front to back; zeros once it runs out.
struct stream {
  const uint8_t *data;
  size_t size;
  uint8_t byte() { return size ? (--size, *data++) : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  void bytes(void *out, size_t n) {
    auto *o = static_cast<uint8_t *>(out);
    for (size_t i = 0; i < n; ++i) o[i] = byte();
  }
};

constexpr uint32_t kModeList = 0x30000;  // where the controller's mode list lies (3000:0000)

void answer(uint8_t interrupt, const bios_regs &in, bios_regs &out, void *context) {
  stream &s = *static_cast<stream *>(context);
  const uint8_t flags = s.byte();
  if (flags & 1) out.eflags |= kFlagCarry;
  if (interrupt == 0x15 && in.eax == 0xE820) {
    s.bytes(host::buffer_at(in.di), 20);
    out.eax = (flags & 2) ? s.word() : 0x534D4150;
    out.ebx = (flags & 4) ? 0 : in.ebx + 1;
  } else if (interrupt == 0x15) {
    out.ax = s.word(), out.bx = s.word(), out.cx = s.word(), out.dx = s.word();
  } else if (interrupt == 0x13) {
    out.ax = s.word(), out.bx = (flags & 2) ? 0xAA55 : s.word(), out.cx = s.word(), out.dx = s.word();
    if (in.ah == 0x48) s.bytes(host::buffer_at(in.si), 74);
    // A sector read fills as much as the setup asked for: the sector size it found in the
    // parameters, within its heap.
    if (in.ah == 0x02) {
      uint8_t *sector = static_cast<uint8_t *>(host::buffer_at(in.bx));
      const size_t n = heap_end - reinterpret_cast<uintptr_t>(sector);
      for (size_t i = 0; i < n && i < 0x10000; ++i) sector[i] = s.byte();
    }
  } else if (interrupt == 0x10 && in.ax == 0x4F00) {
    uint8_t *info = static_cast<uint8_t *>(host::buffer_at(in.di));
    s.bytes(info, 512);
    if (flags & 2) memcpy(info, "VESA", 4);
    if (flags & 4) memcpy(info + 14, "\0\0\0\x30", 4);  // the mode list at 3000:0000
    out.ax = (flags & 8) ? s.word() : 0x004F;
  } else if (interrupt == 0x10 && in.ax == 0x4F01) {
    s.bytes(host::buffer_at(in.di), 256);
    out.ax = (flags & 2) ? s.word() : 0x004F;
  } else {
    out.ax = s.word(), out.bx = s.word(), out.cx = s.word(), out.dx = s.word();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  stream s{data, size};
  host::clear_far_memory();
  // The controller's mode list: up to 256 words from the input, the rest of memory as it is.
  const size_t list = s.byte() * 2u;
  s.bytes(host::far_memory() + kModeList, list);
  setup_boot_params = {};
  setup_hdr = {};
  setup_hdr.loadflags = boot_protocol::kCanUseHeap;
  setup_hdr.heap_end_ptr = s.word();
  for (card_info &card : video_cards) card = {};
  host::set_bios_handler(answer, &s);
  heap_init(0xFFF0);
  load_cmdline();

  detect_memory();
  query_edd();
  const bool scanning = s.byte() & 1;
  vga_detect_adapter();  // as set_video does before it probes
  probe_cards(scanning);
  host::set_bios_handler(nullptr, nullptr);

  if (setup_boot_params.e820_entries > boot_protocol::kE820TableEntries) __builtin_trap();
  if (setup_boot_params.eddbuf_entries > 6) __builtin_trap();
  if (setup_boot_params.edd_mbr_sig_buf_entries > 16) __builtin_trap();
  // Nothing is taken from a heap that ends below its start (a loader whose heap end lies inside the
  // setup), nor beyond the end of one that has room.
  if (heap_next > setup_end() && heap_next > heap_end) __builtin_trap();
  return 0;
}
