#include "early-boot/console/console.h"
#include "early-boot/console/port-io.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

constexpr uint8_t kCrtcCursorHigh = 14;
constexpr uint8_t kCrtcCursorLow = 15;

// Cells are a character byte and an attribute byte; only the character byte is ever written.
uint8_t &cell_char(int line, int column) { return vga_mem[2 * (line * vga_cols + column)]; }

void next_line(int &x, int &y) {
  x = 0;
  if (y + 1 < vga_lines)
    ++y;
  else
    vga_scroll_up();
}

}  // namespace

void vga_scroll_up() {
  const int line_bytes = 2 * vga_cols;
  memmove(vga_mem, vga_mem + line_bytes, static_cast<size_t>(vga_lines - 1) * line_bytes);
  for (int x = 0; x < vga_cols; ++x) cell_char(vga_lines - 1, x) = ' ';
}

void vga_write(const char *text) {
  if (!shared_boot_params) return;
  boot_protocol::screen_info &screen = shared_boot_params->screen_info;
  int x = screen.orig_x;
  int y = screen.orig_y;
  // A cursor the loader left outside the screen continues on a fresh bottom line.
  if (y >= vga_lines) y = vga_lines - 1;
  if (x >= vga_cols) next_line(x, y);

  for (const char *p = text; *p; ++p) {
    if (*p == '\n') {
      next_line(x, y);
      continue;
    }
    cell_char(y, x) = static_cast<uint8_t>(*p);
    if (++x == vga_cols) next_line(x, y);
  }
  screen.orig_x = static_cast<uint8_t>(x);
  screen.orig_y = static_cast<uint8_t>(y);

  const unsigned position = static_cast<unsigned>(y * vga_cols + x);
  port_out8(kCrtcCursorHigh, vga_crtc_port);
  port_out8((position >> 8) & 0xFF, vga_crtc_port + 1);
  port_out8(kCrtcCursorLow, vga_crtc_port);
  port_out8(position & 0xFF, vga_crtc_port + 1);
}

}  // namespace early
