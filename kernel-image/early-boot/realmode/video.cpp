// The video step: record the mode the BIOS left, keep the screen, probe the drivers, take the mode
// that vid_mode names (or ask for one), set it and record it, and put the screen back.
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/realmode/video.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

// Drives the setup's video step from set_video, which detects the adapter, records the current
// mode in screen_info and copies the text cells to the heap. The drivers then fill video_cards,
// set_mode searches those lists, and a failed request leads to the menu until some mode is set.
// store_mode_params runs before and after the change, and its second run may overwrite
// screen_info, so the saved struct alone carries the old size and cursor to restore_screen.
struct saved_screen {
  int x, y;         // size
  int cursor_x, cursor_y;
  uint16_t *data;   // on the heap, or null
};
saved_screen saved;

void store_cursor() {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x03;  // cursor position and shape of page 0
  setup_bios_call(0x10, &in, &out);
  boot_protocol::screen_info &si = setup_boot_params.screen_info;
  si.orig_x = out.dl;
  si.orig_y = out.dh;
  // Start line with bit 5 set, or past the end line: the cursor is hidden.
  if ((out.ch & 0x20) || (out.ch & 0x1F) > (out.cl & 0x1F)) si.flags |= 1;
}

void store_video_mode() {
  uint8_t page;
  boot_protocol::screen_info &si = setup_boot_params.screen_info;
  si.orig_video_mode = bios_current_mode(&page);
  si.orig_video_page = page;
}

void store_mode_params() {
  // A graphics mode's description was written by the driver that set it.
  if (graphic_mode) return;
  store_cursor();
  store_video_mode();
  boot_protocol::screen_info &si = setup_boot_params.screen_info;
  // Mode 7 is the monochrome text mode, with its cells at 0xB000; the colour text modes have
  // theirs at 0xB800. This needs the mode that store_video_mode has just recorded.
  video_segment = si.orig_video_mode == 7 ? 0xB000 : 0xB800;
  si.orig_video_points = far_read8(kBdaCharHeight);
  int x = far_read16(kBdaColumns);
  // The data area holds the last row's index, so 24 means 25 lines. A CGA-class BIOS does not keep
  // that byte, hence the fixed 25.
  int y = video_adapter == adapter::cga ? 25 : far_read8(kBdaRowsMinusOne) + 1;
  if (force_x) x = force_x;
  if (force_y) y = force_y;
  si.orig_video_cols = static_cast<uint8_t>(x);
  si.orig_video_lines = static_cast<uint8_t>(y);
}

void save_screen() {
  saved.x = setup_boot_params.screen_info.orig_video_cols;
  saved.y = setup_boot_params.screen_info.orig_video_lines;
  saved.cursor_x = setup_boot_params.screen_info.orig_x;
  saved.cursor_y = setup_boot_params.screen_info.orig_y;
  saved.data = nullptr;
  const size_t cells = static_cast<size_t>(saved.x) * saved.y;
  // An 80x25 screen has 2000 cells and needs 4000 bytes, plus 512 left over for later heap users.
  // With less room data stays null and restore_screen does nothing.
  if (!heap_has(cells * 2 + 0x200)) return;
  saved.data = static_cast<uint16_t *>(heap_alloc(cells * 2, 2));
  const uint32_t base = video_segment * 16u;
  for (size_t i = 0; i < cells; ++i) saved.data[i] = far_read16(base + i * 2);
}

void restore_screen() {
  if (graphic_mode || !saved.data) return;
  const int xs = setup_boot_params.screen_info.orig_video_cols;
  const int ys = setup_boot_params.screen_info.orig_video_lines;
  const uint32_t base = video_segment * 16u;
  const uint16_t *src = saved.data;
  for (int y = 0; y < ys; ++y) {
    // Going from 80x25 to 80x50 copies rows 0-24 in full; rows 25-49 get a copy width of 0 and are
    // filled with blanks.
    const int copy = y < saved.y ? (saved.x < xs ? saved.x : xs) : 0;
    for (int x = 0; x < xs; ++x) {
      const uint32_t cell = base + static_cast<uint32_t>(y * xs + x) * 2;
      // 0x0720 is a space in light grey on black.
      far_write16(cell, x < copy ? src[x] : 0x0720);
    }
    // Advances by the old width even when fewer columns were copied, or the next row would start
    // in the middle of a saved one.
    if (y < saved.y) src += saved.x;
  }
  int cx = saved.cursor_x, cy = saved.cursor_y;
  // The old cursor may lie outside a smaller screen: row 49 on 25 lines becomes row 24.
  if (cx >= xs) cx = xs - 1;
  if (cy >= ys) cy = ys - 1;
  bios_regs in;
  init_regs(in);
  in.ah = 0x02;
  in.dh = static_cast<uint8_t>(cy);
  in.dl = static_cast<uint8_t>(cx);
  setup_bios_call(0x10, &in, nullptr);
  // The second store_mode_params recorded the cursor as the mode change left it, so the restored
  // position has to replace it.
  setup_boot_params.screen_info.orig_x = static_cast<uint8_t>(cx);
  setup_boot_params.screen_info.orig_y = static_cast<uint8_t>(cy);
}

int call_set_mode(video_driver driver, const mode_info &mode) {
  switch (driver) {
    case video_driver::vga: return vga_set_mode(mode);
    case video_driver::vesa: return vesa_set_mode(mode);
    case video_driver::bios: return bios_set_mode(mode);
  }
  return -1;
}

}  // namespace

uint8_t bios_current_mode(uint8_t *page) {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x0F;
  setup_bios_call(0x10, &in, &out);
  if (page) *page = out.bh;
  // Bit 7 says the last mode set kept the screen; it is not part of the mode.
  return out.al & 0x7F;
}

card_info video_cards[kDriverCount];
adapter video_adapter;
uint16_t video_segment;
bool graphic_mode;
bool do_restore;
int force_x, force_y;

// Entries are indexed by the value of video_driver, so the names and ranges set here must keep the
// order of that enum.
void probe_cards(bool scanning) {
  video_cards[0].name = "VGA";
  video_cards[1].name = "VESA";
  video_cards[1].extra_first = kVideoFirstVesa;
  video_cards[1].extra_count = 0x200;
  video_cards[2].name = "BIOS";
  video_cards[2].probe_only_when_scanning = true;
  video_cards[2].extra_first = kVideoFirstBios;
  video_cards[2].extra_count = 0x80;
  for (unsigned i = 0; i < kDriverCount; ++i) {
    card_info &card = video_cards[i];
    // A skipped driver lists no new modes, but its extra range is already set, so set_mode can
    // still reach it by number (0x100-0x17F for the BIOS driver).
    if (card.probe_only_when_scanning && !scanning) continue;
    switch (static_cast<video_driver>(i)) {
      case video_driver::vga: card.mode_count = vga_probe(); break;
      case video_driver::vesa: card.mode_count = vesa_probe(); break;
      case video_driver::bios: card.mode_count = bios_probe(); break;
    }
  }
}

int set_mode(uint16_t requested) {
  uint16_t mode = requested;
  // The special values are compared before bit 15 is dropped, because 0xFFFF and 0xFFFE contain
  // that bit and would no longer match.
  if (mode == kVideoNormal) mode = kVideo80x25;
  if (mode == kVideoExtended) mode = kVideo8050;
  if (mode == kVideoCurrent) return 0;
  mode &= ~kVideoRecalc;

  int position = 0;
  for (unsigned i = 0; i < kDriverCount; ++i) {
    const card_info &card = video_cards[i];
    for (int m = 0; m < card.mode_count; ++m) {
      const mode_info &mi = card.modes[m];
      const bool visible = mi.x && mi.y;
      // All three readings are tried on one entry before moving to the next, so the earliest match
      // wins, and a driver failure there ends the search. As a size, 80x50 is (50 << 8) + 80 =
      // 0x3250.
      if ((visible && mode == position) || mode == mi.mode || mode == (mi.y << 8) + mi.x)
        return call_set_mode(static_cast<video_driver>(i), mi) == 0 ? 0 : -1;
      // Entries without a size take no menu position, though their mode number still selects them.
      if (visible) ++position;
    }
  }
  for (unsigned i = 0; i < kDriverCount; ++i) {
    const card_info &card = video_cards[i];
    // Reached only when no listed mode matched: 0x0250 falls in 0x200-0x3FF and goes to VESA. The
    // VGA entry has a count of 0 and matches nothing.
    if (mode >= card.extra_first && mode < card.extra_first + card.extra_count) {
      const mode_info unlisted = {mode, 0, 0, 0};
      return call_set_mode(static_cast<video_driver>(i), unlisted) == 0 ? 0 : -1;
    }
  }
  return -1;
}

void set_video() {
  uint16_t mode = setup_boot_params.hdr.vid_mode;
  // Must come before save_screen and the probes, whose heap data has to last until the end of this
  // function.
  heap_reset();
  // The adapter first: its kind decides how many lines the mode the BIOS left has.
  vga_detect_adapter();
  store_mode_params();
  save_screen();
  probe_cards(false);
  for (;;) {
    if (mode == kVideoAsk) mode = mode_menu();
    if (set_mode(mode) == 0) break;
    setup_printf("Undefined video mode number: %x\n", mode);
    // Switching to the menu keeps a bad number from being tried again forever.
    mode = kVideoAsk;
  }
  if (mode & kVideoRecalc) vga_recalc_vertical();
  setup_boot_params.hdr.vid_mode = mode;
  vesa_store_edid();
  store_mode_params();
  if (do_restore) restore_screen();
}

}  // namespace early::setup
