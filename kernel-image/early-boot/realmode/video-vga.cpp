// The VGA driver: the standard text modes of CGA/MDA/HGC, EGA and VGA adapters, the taller ones made
// with a smaller character set and, for 480 scan lines, a reprogrammed vertical timing.
#include "early-boot/console/port-io.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/realmode/video.h"

namespace early::setup {
namespace {

mode_info cga_modes[] = {{kVideo80x25, 80, 25, 0}};
mode_info ega_modes[] = {{kVideo80x25, 80, 25, 0}, {kVideo8043, 80, 43, 0}};
mode_info vga_modes[] = {
    {kVideo80x25, 80, 25, 0}, {kVideo8050, 80, 50, 0}, {kVideo8043, 80, 43, 0}, {kVideo8028, 80, 28, 0},
    {kVideo8030, 80, 30, 0},  {kVideo8034, 80, 34, 0}, {kVideo8060, 80, 60, 0},
};

uint16_t crtc_port() { return setup_boot_params.screen_info.orig_video_mode == 7 ? 0x3B4 : 0x3D4; }

void bios_video(uint16_t ax, uint16_t bx = 0) {
  bios_regs in;
  init_regs(in);
  in.ax = ax;
  in.bx = bx;
  setup_bios_call(0x10, &in, nullptr);
}

// BIOS mode 3 (7 on a monochrome adapter), at the number of scan lines asked for: 350 or 400 on
// an EGA or VGA (INT 10h AH=12h BL=30h: AL 1 = 350, 2 = 400).
void set_basic_mode(int scan_lines_code) {
  const bool mono = setup_boot_params.screen_info.orig_video_mode == 7;
  if (video_adapter == adapter::vga && scan_lines_code >= 0) bios_video(static_cast<uint16_t>(0x1200 | scan_lines_code), 0x30);
  bios_video(mono ? 0x0007 : 0x0003);
  do_restore = true;
}

// Loads a ROM character set into the text mode just set: 0x11 8x14, 0x12 8x8, 0x14 8x16.
void load_font(uint8_t function) { bios_video(static_cast<uint16_t>(0x1100 | function), 0); }

// 480 scan lines from the 400 of mode 3: the vertical timing of the 640x480 graphics modes, with
// sync polarity for 480 lines, keeping the character height of the font just loaded.
void set_480_lines(int rows) {
  port_out8((port_in8(0x3CC) & 0x3F) | 0xC0, 0x3C2);  // misc output: -hsync -vsync
  crtc_write(0x11, crtc_read(0x11) & 0x7F);              // unlock registers 0-7
  crtc_write(0x06, 0x0B);                                // vertical total 0x20B
  crtc_write(0x07, 0x3E);                                // overflow bits of the values here
  crtc_write(0x10, 0xEA);                                // retrace start 0x1EA
  crtc_write(0x11, 0x8C);                                // retrace end, registers locked again
  crtc_write(0x12, 0xDF);                                // display end 0x1DF
  crtc_write(0x15, 0xE7);                                // blank start 0x1E7
  crtc_write(0x16, 0x04);                                // blank end
  far_write8(kBdaRowsMinusOne, static_cast<uint8_t>(rows - 1));
  far_write16(kBdaPageSize, static_cast<uint16_t>(rows * 80 * 2));
  force_y = rows;
}

}  // namespace

uint8_t crtc_read(uint8_t index) {
  const uint16_t port = crtc_port();
  port_out8(index, port);
  return port_in8(port + 1);
}

void crtc_write(uint8_t index, uint8_t value) {
  const uint16_t port = crtc_port();
  port_out8(index, port);
  port_out8(value, port + 1);
}

void vga_detect_adapter() {
  bios_regs in, out;
  init_regs(in);
  in.ah = 0x12;
  in.bl = 0x10;  // EGA information: BL comes back changed on an EGA or better
  setup_bios_call(0x10, &in, &out);
  setup_boot_params.screen_info.orig_video_ega_bx = out.bx;
  if (out.bl == 0x10) {
    video_adapter = adapter::cga;
    return;
  }
  init_regs(in);
  in.ax = 0x1A00;  // display combination: only a VGA answers AL = 1Ah
  setup_bios_call(0x10, &in, &out);
  if (out.al == 0x1A) {
    video_adapter = adapter::vga;
    setup_boot_params.screen_info.orig_video_isVGA = boot_protocol::kVideoTypeVga;
  } else {
    video_adapter = adapter::ega;
  }
}

int vga_probe() {
  card_info &card = video_cards[static_cast<unsigned>(video_driver::vga)];
  switch (video_adapter) {
    case adapter::cga:
      card.name = "CGA/MDA/HGC";
      card.modes = cga_modes;
      return sizeof(cga_modes) / sizeof(cga_modes[0]);
    case adapter::ega:
      card.name = "EGA";
      card.modes = ega_modes;
      return sizeof(ega_modes) / sizeof(ega_modes[0]);
    case adapter::vga:
      break;
  }
  card.name = "VGA";
  card.modes = vga_modes;
  return sizeof(vga_modes) / sizeof(vga_modes[0]);
}

int vga_set_mode(const mode_info &mode) {
  force_x = 0;
  force_y = 0;
  switch (mode.mode) {
    case kVideo80x25:
      set_basic_mode(2);
      break;
    case kVideo8050:
      set_basic_mode(2);
      load_font(0x12);
      break;
    case kVideo8043:
      set_basic_mode(1);
      load_font(0x12);
      break;
    case kVideo8028:
      set_basic_mode(2);
      load_font(0x11);
      break;
    case kVideo8030:
      set_basic_mode(2);
      set_480_lines(30);
      break;
    case kVideo8034:
      set_basic_mode(2);
      load_font(0x11);
      set_480_lines(34);
      break;
    case kVideo8060:
      set_basic_mode(2);
      load_font(0x12);
      set_480_lines(60);
      break;
    default:
      return -1;
  }
  if (mode.x) force_x = mode.x;
  if (mode.y) force_y = mode.y;
  return 0;
}

// The vertical display end for the rows and character height the BIOS data area now holds.
void vga_recalc_vertical() {
  const int rows = force_y ? force_y : far_read8(kBdaRowsMinusOne) + 1;
  const unsigned end = static_cast<unsigned>(rows) * far_read8(kBdaCharHeight) - 1;
  const uint8_t protect = crtc_read(0x11);
  crtc_write(0x11, protect & 0x7F);
  crtc_write(0x12, static_cast<uint8_t>(end));
  uint8_t overflow = crtc_read(0x07) & ~0x42;
  if (end & 0x100) overflow |= 0x02;
  if (end & 0x200) overflow |= 0x40;
  crtc_write(0x07, overflow);
  crtc_write(0x11, protect);
}

}  // namespace early::setup
