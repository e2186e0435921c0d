// The graphics set-up of the EFI entry stub: a Graphics Output Protocol chosen among all that the
// firmware has, optionally switched to the mode that "video=efifb:" asks for, and its linear frame
// buffer described in screen_info so that the kernel keeps drawing on it.
#pragma once

#include "efi-entry/visibility.h"

#include "boot-protocol/screen-info.h"
#include "efi/devices/console.h"
#include "efi/devices/graphics.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// What the stub decides on, copied field by field out of a mode information record that the
// firmware owns (so that 32-bit firmware layouts are read in one place).
struct gop_mode_info {
  uint32_t width;
  uint32_t height;
  uint32_t format;  // EFI_GRAPHICS_PIXEL_FORMAT; 0 to 2 are usable, 3 (BLT only) and above are not
  EFI_PIXEL_BITMASK masks;
  uint32_t pixels_per_scan_line;
};

gop_mode_info gop_read_mode_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);

// A mode with a linear frame buffer the kernel can draw on.
inline bool gop_format_usable(uint32_t format) { return format <= PixelBitMask; }

// Field width and lowest bit of a colour mask; both 0 for an empty mask.
struct gop_mask_field {
  uint8_t size;
  uint8_t pos;
};
gop_mask_field gop_mask_bits(uint32_t mask);

// Bits per pixel: 32 for RGB and BGR; for a bit-mask mode the span from the lowest to the highest
// bit set in any of the four masks (0 when all are empty); 0 for the others.
uint32_t gop_pixel_depth(const gop_mode_info &info);

// The best mode the automatic choice has seen so far: largest area, then most bits per pixel.
struct gop_best_mode {
  uint32_t mode;
  uint32_t area;
  uint8_t depth;
};

// A match function of gop_scan_modes: true stops the scan at this mode.
using gop_match_fn = bool (*)(const gop_mode_info &info, uint32_t mode, uintptr_t context);

// QueryMode for modes 0 to MaxMode - 1 (a mode that cannot be queried is passed over): the first
// mode that match accepts, or context (as u32) when none does.
uint32_t gop_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_match_fn match, uintptr_t context);

// The resolution wish of video_option: usable, the wanted width and height, and the wanted format
// and bits per pixel where the wish names them. Context: the current mode.
bool gop_mode_matches_res(const gop_mode_info &info, uint32_t mode, uintptr_t context);
// Folds a usable mode into the gop_best_mode that context points at; never stops the scan.
bool gop_mode_pick_auto(const gop_mode_info &info, uint32_t mode, uintptr_t context);
// Prints one line of the "list" listing; context is the current mode. Never stops the scan.
bool gop_print_mode(const gop_mode_info &info, uint32_t mode, uintptr_t context);

// Describes the frame buffer of a usable mode at frame_buffer in si (its frame-buffer fields only).
void gop_fill_screen_info(boot_protocol::screen_info &si, const gop_mode_info &info, uint64_t frame_buffer);

// Chooses the GOP (the first usable one on a console-out device, else the first usable one),
// switches its mode as video_option wishes and describes the frame buffer in si. EFI_NOT_FOUND
// when no GOP has a usable current mode, or the failure of the handle search; si is then left as
// it was (efi_stub_entry zeroes it first). A mode that cannot be set is reported and the mode
// that is current afterwards is described.
EFI_STATUS efi_setup_graphics(boot_protocol::screen_info *si);

// Waits for a key on ConIn, at most microseconds: the ReadKeyStroke status after a key,
// EFI_TIMEOUT when the time ran out first, EFI_UNSUPPORTED without ConIn, or the failing event
// service's status. The timer event is closed on every way out.
EFI_STATUS efi_wait_key_timeout(uint64_t microseconds, EFI_INPUT_KEY *key);

}  // namespace efi_stub
