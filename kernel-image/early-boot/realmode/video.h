// The setup's video: three drivers (VGA text modes, VESA, the BIOS's own modes), their mode lists,
// the "vid_mode=ask" menu and the record of the final mode in screen_info.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace early::setup {

// Special values of vid_mode.
inline constexpr uint16_t kVideoNormal = 0xFFFF;    // taken as kVideo80x25
inline constexpr uint16_t kVideoExtended = 0xFFFE;  // taken as kVideo8050
inline constexpr uint16_t kVideoAsk = 0xFFFD;
inline constexpr uint16_t kVideoCurrent = 0x0F04;   // keep the mode the BIOS left
inline constexpr uint16_t kVideoRecalc = 0x8000;    // recompute the vertical timing afterwards
inline constexpr uint16_t kVideo80x25 = 0x0F00;
inline constexpr uint16_t kVideo8050 = 0x0F01;
inline constexpr uint16_t kVideo8043 = 0x0F02;
inline constexpr uint16_t kVideo8028 = 0x0F03;
inline constexpr uint16_t kVideo8030 = 0x0F05;
inline constexpr uint16_t kVideo8034 = 0x0F06;
inline constexpr uint16_t kVideo8060 = 0x0F07;
inline constexpr uint16_t kVideoFirstBios = 0x0100;
inline constexpr uint16_t kVideoFirstVesa = 0x0200;
inline constexpr uint32_t kVideoScan = 0x1CCB7;  // "scan" read as a number

// The BIOS data area (segment 0x40) as linear addresses: columns, bytes per page, rows - 1 and the
// character height in scan lines.
inline constexpr uint32_t kBdaColumns = 0x44A;
inline constexpr uint32_t kBdaPageSize = 0x44C;
inline constexpr uint32_t kBdaRowsMinusOne = 0x484;
inline constexpr uint32_t kBdaCharHeight = 0x485;

// {mode number, columns or width, rows or height, depth (0 for text)}.
struct mode_info {
  uint16_t mode;
  uint16_t x, y;
  uint16_t depth;
};

enum class video_driver : uint8_t { vga, vesa, bios };
inline constexpr unsigned kDriverCount = 3;

struct card_info {
  const char *name;
  mode_info *modes;  // on the heap, or the VGA driver's own table
  int mode_count;
  bool probe_only_when_scanning;
  uint16_t extra_first, extra_count;  // numbers it sets without listing them
};
extern card_info video_cards[kDriverCount];

// The adapter vga_detect_adapter found: 0 CGA/MDA/HGC, 1 EGA, 2 VGA.
enum class adapter : uint8_t { cga, ega, vga };
extern adapter video_adapter;
extern uint16_t video_segment;  // 0xB000 (mode 7) or 0xB800
extern bool graphic_mode;       // the final mode is a graphics mode
extern bool do_restore;         // the setup changed the mode through the BIOS
extern int force_x, force_y;    // columns and rows a mode-setting routine forced (0: none)

// The drivers (video-vga.cpp, video-vesa.cpp, video-bios.cpp). Probes return the number of modes
// listed; set_mode returns 0 or -1.
int vga_probe();  // after vga_detect_adapter
int vga_set_mode(const mode_info &mode);
void vga_recalc_vertical();
int vesa_probe();
int vesa_set_mode(const mode_info &mode);
void vesa_store_edid();
int bios_probe();
int bios_set_mode(const mode_info &mode);

// Probes every driver (those of probe_only_when_scanning only when scanning).
void probe_cards(bool scanning);
// The number (bit 15 dropped) by menu position, by number, by rows << 8 + columns, then by the
// drivers' extra ranges. 0 when set, -1 when nothing matched or the driver failed.
int set_mode(uint16_t mode);
// The mode from the "ask" dialogue (video-menu.cpp).
uint16_t mode_menu();

// The menu's parts, separable from the keyboard and the screen for tests.
int menu_mode_count();
void display_menu();
// Reads the typed number: empty input is kVideoCurrent, "scan" kVideoScan.
uint32_t parse_mode_entry(const char *text, size_t length);
uint32_t read_mode_entry();

// The mode the video BIOS is in (int 10h AH=0Fh), without bit 7; page, when given, gets the active
// display page.
uint8_t bios_current_mode(uint8_t *page = nullptr);

// The VGA driver's one-time query of the adapter (also sets orig_video_isVGA and ega_bx).
void vga_detect_adapter();

// Reads and writes of the VGA attribute and graphics controllers and of the CRT controller.
uint8_t crtc_read(uint8_t index);
void crtc_write(uint8_t index, uint8_t value);

}  // namespace early::setup
