// The early consoles: an 8250-compatible UART and the VGA text screen. Everything printed goes
// through console_write_string; port access goes through port_io_ops. Until the extraction entry
// sets the words below (the EFI road never does), every routine returns without touching a port.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

extern int serial_port_base;  // base port of the UART; 0: no serial output
extern int vga_cols;          // text columns; 0: no VGA output
extern int vga_lines;         // text lines; 0: no VGA output
extern uint8_t *vga_mem;      // text buffer, 0xB8000 (colour) or 0xB0000 (monochrome)
extern uint16_t vga_crtc_port;  // CRT controller index port, 0x3D4 or 0x3B4; data port + 1

inline constexpr uint16_t kVgaColourCrtcPort = 0x3D4;
inline constexpr uint16_t kVgaMonoCrtcPort = 0x3B4;

// The text to the serial port ("\r" before each "\n"), then to the screen at the cursor that the
// boot-parameters page keeps (screen_info.orig_x, orig_y).
void console_write_string(const char *text);
// The value's digits in base 2 to 36 (lower-case letters), padded with zeros to at least minimum
// digits (1 to 64), without a prefix.
void console_write_number(uint64_t value, unsigned base, unsigned minimum);
void console_write_hex(uint64_t value);  // exactly 16 hex digits
void console_write_dec(uint64_t value);

// One character to the UART: waits for an empty transmit register, at most 65,535 status reads,
// and sends the character either way.
void serial_put_char(char c);
// Programs the UART for 8N1 at rate bit/s (0: 9600) and makes it the serial console.
void serial_init_port(uint16_t port, uint64_t rate);

void vga_write(const char *text);
void vga_scroll_up();

// Sets up the serial console from "earlyprintk" or, failing that, "console".
void init_early_console();
// The same for the command line at cmdline_address (the real-mode setup reads a copy of its own).
void init_early_console_at(uint64_t cmdline_address);

}  // namespace early
