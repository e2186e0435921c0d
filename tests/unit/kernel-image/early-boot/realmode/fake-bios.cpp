/*
 * Runs the setup code against a scripted BIOS. Each interrupt arrives in dispatch, which logs it,
 * offers it to the handler of the test and then falls back to built-in screen, keyboard and clock
 * answers; what nobody answers fails with carry. Port reads take a similar path through in8, with
 * the saved port functions as the fallback. The setup's globals are cleared before and after each
 * test, so helpers that fill them must run after SetUp.
 */
#include "fake-bios.h"

#include <string.h>

#include "early-boot/host/host-seams.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/video.h"

namespace setup_test {

using namespace early::setup;

namespace {

// in8 is installed as a plain function without a context argument, so it finds the fixture here.
// Valid only between SetUp and TearDown.
SetupTest *current;

void clear_setup_globals() {
  setup_hdr = {};
  setup_boot_params = {};
  setup_cpu = {};
  heap_next = heap_end = 0;
  for (card_info &card : video_cards) card = {};
  video_adapter = adapter::cga;
  video_segment = 0;
  graphic_mode = do_restore = false;
  force_x = force_y = 0;
  host::clear_far_memory();
  host::machine = {};
  host::set_bios_handler(nullptr, nullptr);
}

}  // namespace

void SetupTest::SetUp() {
  EarlyBootTest::SetUp();
  clear_setup_globals();
  current = this;
  // Must be saved before the next line replaces the table; otherwise in8 would forward to itself
  // without end.
  uart_ports = early::port_io_ops;
  early::port_io_ops = {in8, uart_ports.outb, nullptr};
  host::set_bios_handler(dispatch, this);
}

uint8_t SetupTest::in8(uint16_t port) {
  if (current->port_read) {
    const int value = current->port_read(port);
    // A negative value means that the test does not handle this port.
    if (value >= 0) return static_cast<uint8_t>(value);
  }
  return current->uart_ports.inb(port);
}

void SetupTest::TearDown() {
  clear_setup_globals();
  early::port_io_ops = uart_ports;
  current = nullptr;
  EarlyBootTest::TearDown();
}

void SetupTest::set_setup_cmdline(const std::string &text, uint32_t address) {
  // The strict comparison leaves room for the terminating NUL. For an address out of reach only
  // the pointer is set, which is how a test gets an unreadable command line.
  if (address + text.size() < early::setup::kFarLimit)
    memcpy(host::far_memory() + address, text.c_str(), text.size() + 1);
  setup_boot_params.hdr.cmd_line_ptr = address;
  load_cmdline();
}

void SetupTest::press(const std::string &text) {
  for (char c : text) pending_keys.push_back(c);
}

size_t SetupTest::count_calls(uint8_t interrupt, int ah) const {
  size_t n = 0;
  for (const BiosCall &c : calls)
    if (c.interrupt == interrupt && (ah < 0 || (c.ax >> 8) == ah)) ++n;
  return n;
}

std::string SetupTest::printed() const {
  std::string s;
  for (char c : screen)
    if (c != '\r') s.push_back(c);
  return s;
}

void SetupTest::give_cpu(const char *vendor, uint32_t leaf1_eax, uint32_t edx, uint32_t ext_edx) {
  auto &p = ::early::host::processor;
  auto answer = [&](uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx_value) {
    p.leaves[p.leaf_count++] = {leaf, 0, eax, ebx, ecx, edx_value};
  };
  uint32_t v[3];
  memcpy(v, vendor, 12);
  // CPUID returns the vendor string in the order EBX, EDX, ECX, hence v[2] ahead of v[1].
  answer(0, 0xD, v[0], v[2], v[1]);
  answer(1, leaf1_eax, 0, 0, edx);
  answer(0x80000000, 0x80000008, 0, 0, 0);
  answer(0x80000001, 0, 0, 0, ext_edx);
}

void SetupTest::use_heap() {
  setup_hdr.loadflags = boot_protocol::kCanUseHeap;
  setup_hdr.heap_end_ptr = 0xFE00;
  heap_init(0xFFF0);
}

void SetupTest::dispatch(uint8_t interrupt, const bios_regs &in, bios_regs &out, void *self) {
  auto *test = static_cast<SetupTest *>(self);
  test->calls.push_back({interrupt, in.ax, in.dl});
  // Cleared before the handler runs, so that a handler can set carry and still return true with
  // its registers filled in.
  out.eflags &= ~kFlagCarry;
  if (test->bios && test->bios(interrupt, in, out)) return;
  if (!test->answer_default(interrupt, in, out)) out.eflags |= kFlagCarry;
}

bool SetupTest::answer_default(uint8_t interrupt, const bios_regs &in, bios_regs &out) {
  if (interrupt == 0x10 && in.ah == 0x0E) {
    screen.push_back(static_cast<char>(in.al));
    return true;
  }
  // Pressed keys stay back until a poll has found the buffer empty or a blocking read asks for
  // one, so code that first drains stale keys does not swallow them. After press("a") the first
  // poll reports empty, the second a key.
  const bool deliver = keys.empty() && !pending_keys.empty() && (saw_empty_buffer || in.ah == 0x00);
  if (interrupt == 0x16 && deliver) {
    keys.swap(pending_keys);
    saw_empty_buffer = false;
  }
  if (interrupt == 0x16 && in.ah == 0x01) {
    if (keys.empty()) saw_empty_buffer = true;
    if (keys.empty())
      out.eflags |= kFlagZero;
    else
      out.eflags &= ~kFlagZero;
    return true;
  }
  if (interrupt == 0x16 && in.ah == 0x00) {
    out.ax = 0;
    if (!keys.empty()) {
      out.al = static_cast<uint8_t>(keys.front());
      keys.pop_front();
    } else {
      ADD_FAILURE() << "the setup waits for a key that never comes";
      // A blocking read would otherwise have nothing to return, so the run is ended here.
      throw ::early::host::halted{};
    }
    return true;
  }
  if (interrupt == 0x1A && in.ah == 0x02) {
    // Advances on each read, so a loop waiting for the seconds to change comes to an end.
    out.dh = clock_seconds++;
    return true;
  }
  return false;
}

}  // namespace setup_test
