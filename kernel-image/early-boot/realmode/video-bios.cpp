// The BIOS driver: text modes 0x14-0x7F that the video BIOS has beyond the standard ones, found by
// setting each and looking (only when the user asks to scan, only on a VGA), and set by number.
#include "early-boot/console/port-io.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/realmode/video.h"

namespace early::setup {
namespace {

void bios_set(uint8_t bios_mode) {
  bios_regs in;
  init_regs(in);
  in.al = bios_mode;  // AH = 00h
  setup_bios_call(0x10, &in, nullptr);
}

bool listed(uint16_t mode) {
  for (const card_info &card : video_cards)
    for (int i = 0; i < card.mode_count; ++i)
      if (card.modes[i].mode == mode) return true;
  return false;
}

// Text, not graphics: attribute controller mode register (index 10h) bit 0 and graphics controller
// miscellaneous register (index 6) bit 0 both clear.
bool in_text_mode() {
  const uint16_t status = setup_boot_params.screen_info.orig_video_mode == 7 ? 0x3BA : 0x3DA;
  port_in8(status);  // resets the attribute controller's index/data flip-flop
  port_out8(0x10, 0x3C0);
  const uint8_t attribute_mode = port_in8(0x3C1);
  port_in8(status);
  port_out8(0x20, 0x3C0);  // palette address source: the display on again
  port_out8(0x06, 0x3CE);
  const uint8_t graphics_misc = port_in8(0x3CF);
  return !(attribute_mode & 1) && !(graphics_misc & 1);
}

}  // namespace

int bios_probe() {
  card_info &card = video_cards[static_cast<unsigned>(video_driver::bios)];
  card.mode_count = 0;
  if (video_adapter != adapter::vga) return 0;
  const uint8_t before = bios_current_mode();
  card.modes = reinterpret_cast<mode_info *>((heap_next + 1) & ~uintptr_t{1});
  int count = 0;
  for (uint16_t bios_mode = 0x14; bios_mode <= 0x7F; ++bios_mode) {
    if (!heap_has(sizeof(mode_info) + 1)) break;
    const uint16_t number = static_cast<uint16_t>(kVideoFirstBios + bios_mode);
    if (listed(number)) continue;
    bios_set(static_cast<uint8_t>(bios_mode));
    if (bios_current_mode() != bios_mode || !in_text_mode()) continue;
    mode_info mi = {number, far_read16(kBdaColumns), static_cast<uint16_t>(far_read8(kBdaRowsMinusOne) + 1), 0};
    *static_cast<mode_info *>(heap_alloc(sizeof(mode_info), 2)) = mi;
    card.mode_count = ++count;
  }
  bios_set(before);
  return count;
}

int bios_set_mode(const mode_info &mode) {
  const uint8_t bios_mode = static_cast<uint8_t>(mode.mode - kVideoFirstBios);
  bios_set(bios_mode);
  do_restore = true;
  force_x = 0;
  force_y = 0;
  return bios_current_mode() == bios_mode ? 0 : -1;
}

}  // namespace early::setup
