// setup_main: the order of the real-mode setup, the stack and heap it works with, and the small BIOS
// queries (keyboard, IST) that need no file of their own.
#include "early-boot/console/port-io.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

constexpr uint32_t kStackSize = 0x400;
// The old command-line protocol: a magic word at segment offset 0x20 and the command line's offset
// in the setup segment (or in segment 0x9000) at 0x22.
constexpr uint32_t kOldCmdlineMagicOffset = 0x20;
constexpr uint32_t kOldCmdlineOffsetOffset = 0x22;
constexpr uint16_t kOldCmdlineMagic = 0xA33F;
constexpr uint32_t kOldCmdlineSegment = 0x9000;

constexpr uint32_t kLongModeTarget = 2;  // INT 15h EC00h: "long mode only"
constexpr uint32_t kIstSignature = 0x47534943;  // "ISGC"

void copy_boot_header() {
  memcpy(&setup_boot_params.hdr, &setup_hdr, sizeof(setup_hdr));
  boot_protocol::setup_header &h = setup_boot_params.hdr;
  if (h.cmd_line_ptr != 0) return;
  const uint32_t base = current_segment() * 16u;
  if (far_read16(base + kOldCmdlineMagicOffset) != kOldCmdlineMagic) return;
  const uint16_t offset = far_read16(base + kOldCmdlineOffsetOffset);
  const uint32_t segment = offset >= h.setup_move_size ? kOldCmdlineSegment : current_segment();
  h.cmd_line_ptr = segment * 16 + offset;
}

}  // namespace

boot_protocol::boot_params setup_boot_params;
uintptr_t heap_next;
uintptr_t heap_end;

void init_regs(bios_regs &regs) {
  memset(&regs, 0, sizeof(regs));
  regs.eflags = kFlagInterrupt | kFlagCarry;
  regs.ds = regs.es = regs.fs = regs.gs = current_segment();
}

uint32_t choose_stack_top(bool same_segment, uint16_t sp, uint8_t loadflags, uint16_t heap_end_ptr,
                          uintptr_t end_of_setup) {
  if (same_segment) return sp;
  uint32_t top = (loadflags & boot_protocol::kCanUseHeap) ? heap_end_ptr : static_cast<uint16_t>(end_of_setup);
  // A heap end inside the setup's own data (the header's default 0x5C00 is one) would put the
  // stack where setup_start is about to clear.
  if (top < end_of_setup) top = static_cast<uint32_t>(end_of_setup);
  top += kStackSize;
  if (top > 0xFFFF) top = 0;  // a stack past the segment's end would wrap to its start
  top &= ~3u;
  return top ? top : 0xFFFC;
}

uintptr_t setup_end() { return segment_pointer(setup_end_offset()); }

void heap_init(uint32_t stack_pointer) {
  heap_reset();
  if (!(setup_hdr.loadflags & boot_protocol::kCanUseHeap)) {
    heap_end = 0;
    setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  uint32_t end = setup_hdr.heap_end_ptr + 0x200u;
  if (stack_pointer - kStackSize < end) end = stack_pointer - kStackSize;
  heap_end = segment_pointer(end);
}

void heap_reset() { heap_next = setup_end(); }

bool heap_has(size_t n) { return heap_end > heap_next && heap_end - heap_next >= n; }

void *heap_alloc(size_t n, size_t align) {
  heap_next = (heap_next + align - 1) & ~(align - 1);
  void *p = reinterpret_cast<void *>(heap_next);
  heap_next += n;
  return p;
}

void query_keyboard() {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x02;  // shift flags
  setup_bios_call(0x16, &in, &out);
  setup_boot_params.kbd_status = out.al;

  init_regs(in);
  in.ax = 0x0305;  // typematic rate and delay: BX = 0, the fastest
  setup_bios_call(0x16, &in, nullptr);
}

void query_ist() {
  if (setup_cpu.level <= 5) return;
  bios_regs in, out;
  init_regs(in);
  in.ax = 0xE980;
  in.edx = kIstSignature;
  setup_bios_call(0x15, &in, &out);
  const uint32_t words[4] = {out.eax, out.ebx, out.ecx, out.edx};
  memcpy(setup_boot_params.ist_info, words, sizeof(words));
}

}  // namespace early::setup

using namespace early::setup;

extern "C" uint32_t setup_stack_top(uint16_t ss, uint16_t sp) {
  return choose_stack_top(ss == current_segment(), sp, setup_hdr.loadflags, setup_hdr.heap_end_ptr, setup_end_offset());
}

extern "C" void setup_main() {
  install_port_io();
  copy_boot_header();
  load_cmdline();
  setup_serial_console();
  if (!cmdline_readable() || cmdline_flag("debug") > 0) setup_puts("early console in setup code\n");

  heap_init(stack_pointer());

  if (!check_cpu()) {
    setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_die();
  }

  bios_regs in;
  init_regs(in);
  in.ax = 0xEC00;
  in.bx = kLongModeTarget;
  setup_bios_call(0x15, &in, nullptr);

  detect_memory();
  query_keyboard();
  query_ist();
  query_edd();
  set_video();
  go_to_protected_mode();
}
