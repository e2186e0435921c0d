// The modes of one Graphics Output Protocol: reading them, the three ways of looking through them
// (the resolution wish, the automatic choice, the listing) and their description in screen_info.
#include "efi-entry/graphics/graphics.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/graphics/video-option.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/print/print.h"

#include "boot-protocol/bootparam.h"

namespace efi_stub {
namespace {

constexpr uint32_t kDirectColourDepth = 32;  // RGB and BGR: 8 bits each of red, green, blue, reserved
constexpr uint8_t kDirectColourBits = 8;

// Index of the lowest and highest set bit of a non-zero value.
uint32_t lowest_bit(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }
// The builtins behind both helpers are undefined for 0, so a caller must rule that out first, as
// gop_mask_bits does.
uint32_t highest_bit(uint32_t v) { return 31 - static_cast<uint32_t>(__builtin_clz(v)); }

// A bit-mask mode gets an empty name because gop_print_mode puts its depth in that place.
const char *format_name(uint32_t format) {
  switch (format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
      return "bgr";
    case PixelBitMask:
      return "";
    case PixelBltOnly:
      return "blt";
    default:
      return "xxx";
  }
}

}  // namespace

gop_mode_info gop_read_mode_info(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  using Info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
  return {efi_field(info, &Info::HorizontalResolution), efi_field(info, &Info::VerticalResolution),
          efi_field(info, &Info::PixelFormat), efi_field(info, &Info::PixelInformation),
          efi_field(info, &Info::PixelsPerScanLine)};
}

gop_mask_field gop_mask_bits(uint32_t mask) {
  if (mask == 0) return {0, 0};
  // For 0x00FF0000 the lowest bit is 16 and the highest 23, giving size 8 at position 16. Holes
  // inside a mask count towards its size.
  const uint32_t pos = lowest_bit(mask);
  return {static_cast<uint8_t>(highest_bit(mask) + 1 - pos), static_cast<uint8_t>(pos)};
}

uint32_t gop_pixel_depth(const gop_mode_info &info) {
  if (info.format == PixelRedGreenBlueReserved8BitPerColor || info.format == PixelBlueGreenRedReserved8BitPerColor)
    return kDirectColourDepth;
  if (info.format != PixelBitMask) return 0;
  // Joining the masks counts the reserved bits too: three 8-bit colours in bits 0 to 23 give 24,
  // and a reserved mask of 0xFF000000 raises that to 32.
  const uint32_t all = info.masks.RedMask | info.masks.GreenMask | info.masks.BlueMask | info.masks.ReservedMask;
  return gop_mask_bits(all).size;  // the span from the lowest to the highest bit of any mask; 0 for none
}

uint32_t gop_scan_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, gop_match_fn match, uintptr_t context) {
  const uint32_t max_mode = efi_field(efi_field(gop, &EFI_GRAPHICS_OUTPUT_PROTOCOL::Mode),
                                      &EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE::MaxMode);
  for (uint32_t mode = 0; mode < max_mode; mode++) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    EFI_STATUS status = efi_protocol_call(gop, &EFI_GRAPHICS_OUTPUT_PROTOCOL::QueryMode, mode, &size, &info);
    if (EFI_ERROR(status)) {
      efi_pool_release(&info);
      continue;
    }
    // QueryMode hands back a pool buffer for each mode, so the fields are copied out first and
    // match never sees memory that has been released.
    const gop_mode_info copy = gop_read_mode_info(info);
    efi_pool_release(&info);
    if (match(copy, mode, context)) return mode;
  }
  // A caller that passes the current mode as context thus keeps that mode when nothing matches.
  // For gop_mode_pick_auto the context is a pointer, so this result means nothing and the answer
  // is in the gop_best_mode.
  return static_cast<uint32_t>(context);
}

bool gop_mode_matches_res(const gop_mode_info &info, uint32_t, uintptr_t) {
  const video_wish &wish = video_option;
  // Width and height must match exactly. Format and depth restrict the choice only when the wish
  // names them.
  return gop_format_usable(info.format) && info.width == wish.width && info.height == wish.height &&
         (wish.format == kVideoAnyFormat || static_cast<uint32_t>(wish.format) == info.format) &&
         (wish.depth == 0 || wish.depth == gop_pixel_depth(info));
}

bool gop_mode_pick_auto(const gop_mode_info &info, uint32_t mode, uintptr_t context) {
  if (!gop_format_usable(info.format)) return false;
  gop_best_mode &best = *reinterpret_cast<gop_best_mode *>(context);
  const uint32_t area = info.width * info.height;
  const uint8_t depth = static_cast<uint8_t>(gop_pixel_depth(info));
  // 1920x1080 (2073600 pixels) beats 1280x1024 (1310720) whatever their depths, since depth only
  // settles equal areas. Both comparisons are strict, so of equally good modes the lowest-numbered
  // one stays, the scan going upwards.
  if (area > best.area || (area == best.area && depth > best.depth)) best = {mode, area, depth};
  return false;
}

bool gop_print_mode(const gop_mode_info &info, uint32_t mode, uintptr_t context) {
  const bool usable = gop_format_usable(info.format);
  // The depth is passed only for bit-mask modes. The format's precision of 0 prints no digits for
  // a zero value under C's printf rules, so the other modes end with their name alone.
  const uint8_t depth = info.format == PixelBitMask ? static_cast<uint8_t>(gop_pixel_depth(info)) : 0;
  efi_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == context ? '*' : ' ', usable ? ' ' : '-',
                 info.width, info.height, format_name(info.format), depth);
  return false;
}

void gop_fill_screen_info(boot_protocol::screen_info &si, const gop_mode_info &info, uint64_t frame_buffer) {
  si.orig_video_isVGA = boot_protocol::kVideoTypeEfi;
  si.lfb_width = static_cast<uint16_t>(info.width);
  si.lfb_height = static_cast<uint16_t>(info.height);
  boot_protocol::set_frame_buffer_address(si, frame_buffer);
  si.capabilities = boot_protocol::kVideoCapabilitySkipQuirks;
  if (boot_protocol::high_half(frame_buffer) != 0) si.capabilities |= boot_protocol::kVideoCapability64BitBase;
  si.pages = 1;

  // Bit-mask modes take their layout from the masks. The other branch treats whatever is not BGR
  // as RGB, so the caller has to pass a usable mode.
  if (info.format == PixelBitMask) {
    const gop_mask_field red = gop_mask_bits(info.masks.RedMask);
    const gop_mask_field green = gop_mask_bits(info.masks.GreenMask);
    const gop_mask_field blue = gop_mask_bits(info.masks.BlueMask);
    const gop_mask_field reserved = gop_mask_bits(info.masks.ReservedMask);
    si.red_size = red.size, si.red_pos = red.pos;
    si.green_size = green.size, si.green_pos = green.pos;
    si.blue_size = blue.size, si.blue_pos = blue.pos;
    si.rsvd_size = reserved.size, si.rsvd_pos = reserved.pos;
    si.lfb_depth = static_cast<uint16_t>(red.size + green.size + blue.size + reserved.size);
    // The product is formed in 64 bits so that it cannot wrap before the division turns bits into
    // bytes: depth 16 with 1024 pixels per scan line gives 2048.
    si.lfb_linelength = static_cast<uint16_t>(uint64_t{si.lfb_depth} * info.pixels_per_scan_line / 8);
  } else {
    const bool bgr = info.format == PixelBlueGreenRedReserved8BitPerColor;
    si.red_size = si.green_size = si.blue_size = si.rsvd_size = kDirectColourBits;
    // Positions count from the lowest bit of the little-endian pixel, so the colour named first in
    // the format lies at bit 0.
    si.red_pos = bgr ? 16 : 0;
    si.green_pos = 8;
    si.blue_pos = bgr ? 0 : 16;
    si.rsvd_pos = 24;
    si.lfb_depth = kDirectColourDepth;
    // The line length comes from the scan line and not from the width, because firmware may pad
    // lines: 1920 pixels of 4 bytes give 7680.
    si.lfb_linelength = static_cast<uint16_t>(info.pixels_per_scan_line * 4);
  }
  // Widening first keeps the product of two 16-bit fields out of signed int arithmetic, which it
  // could overflow. 1080 lines of 7680 bytes give 8294400.
  si.lfb_size = uint32_t{si.lfb_height} * si.lfb_linelength;
}

}  // namespace efi_stub
