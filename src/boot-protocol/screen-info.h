// The text-mode or frame-buffer description at the start of the boot-parameters page.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

struct __attribute__((packed)) screen_info {
  uint8_t orig_x;
  uint8_t orig_y;
  uint16_t ext_mem_k;
  uint16_t orig_video_page;
  uint8_t orig_video_mode;  // 7: monochrome text
  uint8_t orig_video_cols;
  uint8_t flags;
  uint8_t unused2;
  uint16_t orig_video_ega_bx;
  uint16_t unused3;
  uint8_t orig_video_lines;
  uint8_t orig_video_isVGA;  // kVideoTypeVga, kVideoTypeVesaLfb, kVideoTypeEfi
  uint16_t orig_video_points;
  uint16_t lfb_width;
  uint16_t lfb_height;
  uint16_t lfb_depth;
  uint32_t lfb_base;
  uint32_t lfb_size;
  uint16_t cl_magic;
  uint16_t cl_offset;
  uint16_t lfb_linelength;
  uint8_t red_size;
  uint8_t red_pos;
  uint8_t green_size;
  uint8_t green_pos;
  uint8_t blue_size;
  uint8_t blue_pos;
  uint8_t rsvd_size;
  uint8_t rsvd_pos;
  uint16_t vesapm_seg;
  uint16_t vesapm_off;
  uint16_t pages;
  uint16_t vesa_attributes;
  uint32_t capabilities;
  uint32_t ext_lfb_base;  // high half of lfb_base
  uint8_t _reserved[2];
};
static_assert(sizeof(screen_info) == 64);
static_assert(offsetof(screen_info, orig_video_lines) == 0x0E);
static_assert(offsetof(screen_info, lfb_base) == 0x18);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(screen_info, vesapm_seg) == 0x2E);
static_assert(offsetof(screen_info, capabilities) == 0x36);
static_assert(offsetof(screen_info, ext_lfb_base) == 0x3A);

// orig_video_isVGA: what kind of display the screen_info describes.
inline constexpr uint8_t kVideoTypeVga = 0x01;      // a VGA text mode
inline constexpr uint8_t kVideoTypeVesaLfb = 0x23;  // a VESA mode with a linear frame buffer
inline constexpr uint8_t kVideoTypeEfi = 0x70;      // an EFI frame buffer

// capabilities bits: the kernel need not apply its frame-buffer quirks, and the base address has
// a high half in ext_lfb_base.
inline constexpr uint32_t kVideoCapabilitySkipQuirks = 1u << 0;
inline constexpr uint32_t kVideoCapability64BitBase = 1u << 1;

}  // namespace boot_protocol
