// The way out of real mode: A20 on, the interrupt controllers masked, a flat GDT, an empty IDT, and
// the jump to code32_start with the boot-parameters page.
#include "early-boot/console/port-io.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"

namespace early::setup {
namespace {

constexpr unsigned kA20Attempts = 255;
constexpr unsigned kShortTest = 32;
constexpr unsigned kLongTest = 2097152;
constexpr unsigned k8042Polls = 100000;
constexpr unsigned k8042AllOnesLimit = 32;

// The word at linear 0x200 (an interrupt vector real mode leaves unused) and its alias one
// megabyte up: with A20 off they are the same memory.
constexpr uint32_t kA20Low = 0x200;
constexpr uint32_t kA20High = 0x100200;

bool a20_test(unsigned tries) {
  const uint16_t saved = far_read16(kA20Low);
  uint16_t value = saved;
  bool on = false;
  while (tries--) {
    far_write16(kA20Low, ++value);
    io_delay();
    if (far_read16(kA20High) != value) {
      on = true;
      break;
    }
  }
  far_write16(kA20Low, saved);
  return on;
}

// Waits for the keyboard controller's input and output buffers to be empty, reading and dropping
// whatever it has to say meanwhile. False when no controller answers.
bool empty_8042() {
  unsigned all_ones = k8042AllOnesLimit;
  for (unsigned polls = k8042Polls; polls; --polls) {
    io_delay();
    const uint8_t status = port_in8(0x64);
    if (status == 0xFF && --all_ones == 0) return false;  // nothing on the bus
    if (status & 0x01) {
      io_delay();
      (void)port_in8(0x60);  // a byte the controller had for us
    } else if (!(status & 0x02)) {
      return true;
    }
  }
  return false;
}

void a20_bios() {
  bios_regs in;
  init_regs(in);
  in.ax = 0x2401;
  setup_bios_call(0x15, &in, nullptr);
}

void a20_keyboard_controller() {
  empty_8042();
  port_out8(0xD1, 0x64);  // write the output port
  empty_8042();
  port_out8(0xDF, 0x60);  // A20 on
  empty_8042();
  port_out8(0xFF, 0x64);  // a null command, which some controllers need
  empty_8042();
}

void a20_fast() {
  uint8_t port92 = port_in8(0x92);
  port92 |= 0x02;   // A20
  port92 &= ~0x01;  // never the reset bit
  port_out8(port92, 0x92);
}

struct __attribute__((packed)) descriptor_pointer {
  uint16_t limit;
  uint32_t base;
};

// 0x10 flat 32-bit code, 0x18 flat data, 0x20 a task-state segment at 0x1000 for LTR.
__attribute__((aligned(16))) constexpr uint64_t kGdt[] = {
    0,
    0,
    0x00CF9B000000FFFF,
    0x00CF93000000FFFF,
    0x0000890010000067,
};
static_assert(sizeof(kGdt) - 1 == 0x27);

void leave_real_mode_hook() {
  if (setup_boot_params.hdr.realmode_swtch) {
    far_call(setup_boot_params.hdr.realmode_swtch);
    return;
  }
  disable_interrupts();
  port_out8(0x80, 0x70);  // NMI off
  io_delay();
}

}  // namespace

bool enable_a20() {
  for (unsigned attempt = 0; attempt < kA20Attempts; ++attempt) {
    if (a20_test(kShortTest)) return true;
    a20_bios();
    if (a20_test(kShortTest)) return true;
    const bool controller = empty_8042();
    if (a20_test(kShortTest)) return true;
    if (controller) {
      a20_keyboard_controller();
      if (a20_test(kLongTest)) return true;
    }
    a20_fast();
    if (a20_test(kLongTest)) return true;
  }
  return false;
}

void go_to_protected_mode() {
  leave_real_mode_hook();
  if (!enable_a20()) {
    setup_puts("A20 gate not responding, unable to boot...\n");
    setup_die();
  }
  // Coprocessor reset, then every interrupt masked but the cascade.
  port_out8(0, 0xF0);
  io_delay();
  port_out8(0, 0xF1);
  io_delay();
  port_out8(0xFF, 0xA1);
  io_delay();
  port_out8(0xFB, 0x21);
  io_delay();

  const uint32_t base = current_segment() * 16u;
  static descriptor_pointer gdt_pointer, idt_pointer;
  gdt_pointer = {sizeof(kGdt) - 1, base + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kGdt))};
  idt_pointer = {0, 0};
  load_descriptor_tables(&gdt_pointer, &idt_pointer);
  setup_pm_jump(setup_boot_params.hdr.code32_start,
                base + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&setup_boot_params)));
}

}  // namespace early::setup
