/*
 * Decodes a BMP picture embedded in the image and draws it centred on a cleared screen.
 * display_splash finds the section and graphics_splash does the rest: it checks the header, fills
 * the screen, reads back the area under the picture, decodes the rows over that copy and writes it
 * out. The row decoder does no bounds checks of its own; it relies on the limits bmp_parse_header
 * enforced. Just before the final draw the console is switched to graphics mode. A failure at any
 * step gives up the picture, and display_splash ignores it.
 */
#include "boot/platform/splash.h"

#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/string.h"
#include "boot/core/util.h"
#include "efi/devices/graphics.h"

namespace stub {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kMinFileSize = 54;  // file header and the smallest information header
constexpr uint32_t kMinInfoHeaderSize = 40;
// The three colour masks take 12 bytes after the 40-byte header, file bytes 54 to 65; the alpha
// mask adds bytes 66 to 69, hence 56 below.
constexpr uint32_t kInfoHeaderWithMasks = 52;
constexpr uint32_t kInfoHeaderWithAlpha = 56;

constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;

constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kBlack = {0x00, 0x00, 0x00, 0x00};
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kGrey = {0xC0, 0xC0, 0xC0, 0x00};

// The header fields the decoder works from, all checked against the file.
struct bmp_info {
  uint32_t width;
  uint32_t height;
  uint32_t depth;
  uint64_t row_size;
  // Points into the caller's file, as palette does, so the file must outlive this struct.
  const uint8_t *pixels;
  const uint8_t *palette;  // n_palette entries of {blue, green, red, reserved}
  uint64_t n_palette;
  uint32_t masks[4];  // red, green, blue, alpha; read for 16 and 32 bits when the header has them
  bool have_masks;
};

// How one channel of a 16- or 32-bit pixel is taken out of the pixel value.
struct channel {
  // The value is (pixel & mask) >> shift, times scale to spread it towards 0..255.
  uint32_t mask;
  uint32_t shift;
  uint32_t scale;
};

unsigned count_bits(uint32_t v) {
  unsigned n = 0;
  // Each round clears the lowest set bit, so the loop runs once per set bit.
  for (; v != 0; v &= v - 1) n++;
  return n;
}

unsigned trailing_zeros(uint32_t v) {
  unsigned n = 0;
  // The bound on n ends the loop for v = 0, which gives 32.
  for (; (v & 1) == 0 && n < 32; v >>= 1) n++;
  return n;
}

// A mask with no bit set or with all 32 set leaves no divisor for the scale; such a picture is
// refused like any other bad header.
bool channel_from_mask(uint32_t mask, channel *out) {
  if (mask == 0 || mask == UINT32_MAX) return false;
  // The divisor is the channel's largest value: five bits give 31 and a scale of 255 / 31 = 8, so
  // full intensity becomes 248. Eight bits give a scale of 1.
  uint64_t divisor = (uint64_t{1} << count_bits(mask)) - 1;
  *out = {mask, trailing_zeros(mask), static_cast<uint32_t>(255 / divisor)};
  return true;
}

uint8_t channel_value(const channel &c, uint32_t value) {
  return static_cast<uint8_t>(((value & c.mask) >> c.shift) * c.scale);
}

// The weights add up to 255 but the shift divides by 256, so opaque 255 comes out as 65025 >> 8 =
// 254.
uint8_t blend(uint8_t old, uint8_t value, uint8_t alpha) {
  return static_cast<uint8_t>((old * (255u - alpha) + value * alpha) >> 8);
}

// The depths accepted here are the ones bmp_decode_row handles; a new depth needs a case in both.
bool depth_allows(uint32_t depth, uint32_t compression) {
  switch (depth) {
    case 1:
    case 4:
    case 8:
    case 24:
      return compression == kCompressionNone;
    case 16:
    case 32:
      return compression == kCompressionNone || compression == kCompressionBitFields;
    default:
      return false;
  }
}

EFI_STATUS bmp_parse_header(const uint8_t *bmp, size_t size, bmp_info *ret) {
  if (size < kMinFileSize) return EFI_INVALID_PARAMETER;
  if (bmp[0] != 'B' || bmp[1] != 'M') return EFI_INVALID_PARAMETER;
  // The recorded size must match exactly, so a section size that includes padding gets the picture
  // refused.
  if (read_le32(bmp + 2) != size) return EFI_INVALID_PARAMETER;

  uint64_t offset = read_le32(bmp + 10);
  uint64_t header_size = read_le32(bmp + 14);
  if (header_size < kMinInfoHeaderSize) return EFI_INVALID_PARAMETER;
  // 64-bit arithmetic keeps a header size near 4 GiB from wrapping past the next check. That check
  // also puts the whole information header inside the file, which the mask reads below depend on.
  uint64_t palette_start = kFileHeaderSize + header_size;
  if (offset > size || offset < palette_start) return EFI_INVALID_PARAMETER;

  // Both are read as unsigned. A top-down picture, stored with a negative height, becomes at least
  // 0x80000000 rows of 4 bytes or more and fails the pixel size check.
  uint32_t width = read_le32(bmp + 18), height = read_le32(bmp + 22);
  uint32_t depth = read_le16(bmp + 28), compression = read_le32(bmp + 30);
  uint64_t colours_used = read_le32(bmp + 46);
  // An empty picture has nothing to draw; it is refused as malformed.
  if (width == 0 || height == 0) return EFI_INVALID_PARAMETER;
  if (!depth_allows(depth, compression)) return EFI_INVALID_PARAMETER;

  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, so 16
  // bytes for 15 of data.
  uint64_t row_size = ((uint64_t{width} * depth + 31) / 32) * 4;
  uint64_t pixel_size = row_size;
  if (!MUL_ASSIGN_SAFE(&pixel_size, uint64_t{height})) return EFI_INVALID_PARAMETER;
  // Guarantees that every row the decoder reads lies inside the file. The subtraction cannot wrap,
  // since offset was checked against size.
  if (pixel_size > size - offset || pixel_size > kSplashMaxPixelData) return EFI_INVALID_PARAMETER;

  uint64_t n_palette = 0;
  // Any gap between header and pixels must be exactly the palette. With no count given, an 8-bit
  // picture needs 256 entries, 1024 bytes. Without a gap n_palette stays 0 and no index finds a
  // colour.
  if (offset > palette_start) {
    n_palette = colours_used;
    if (n_palette == 0 && depth <= 8) n_palette = uint64_t{1} << depth;
    if (offset - palette_start != n_palette * 4) return EFI_INVALID_PARAMETER;
  }

  *ret = {
      .width = width,
      .height = height,
      .depth = depth,
      .row_size = row_size,
      .pixels = bmp + offset,
      .palette = bmp + palette_start,
      .n_palette = n_palette,
      .masks = {},
      .have_masks = false,
  };
  if (depth == 16 || depth == 32) {
    // The header's size decides this, not the compression: an uncompressed picture with a long
    // enough header is decoded by its masks too.
    if (header_size >= kInfoHeaderWithMasks) {
      ret->have_masks = true;
      ret->masks[0] = read_le32(bmp + 54);
      ret->masks[1] = read_le32(bmp + 58);
      ret->masks[2] = read_le32(bmp + 62);
    }
    if (header_size >= kInfoHeaderWithAlpha) ret->masks[3] = read_le32(bmp + 66);
  }
  return EFI_SUCCESS;
}

// Red, green, blue and alpha (mask 0 when the picture has none) of a 16- or 32-bit picture.
bool bmp_channels(const bmp_info &info, channel channels[4]) {
  channels[3] = {};
  if (!info.have_masks) {
    // Without masks, 16-bit pixels are five bits per channel with the top bit unused, and 32-bit
    // pixels are eight per channel with the top byte ignored.
    if (info.depth == 16) {
      channels[0] = {0x7C00, 10, 8};
      channels[1] = {0x03E0, 5, 8};
      channels[2] = {0x001F, 0, 8};
    } else {
      channels[0] = {0xFF0000, 16, 1};
      channels[1] = {0x00FF00, 8, 1};
      channels[2] = {0x0000FF, 0, 1};
    }
    return true;
  }
  for (size_t i = 0; i < 3; i++)
    if (!channel_from_mask(info.masks[i], &channels[i])) return false;
  // A zero alpha mask is allowed, unlike a zero colour mask; the decoder then treats each pixel as
  // opaque.
  return info.masks[3] == 0 || channel_from_mask(info.masks[3], &channels[3]);
}

// An index the palette does not reach leaves the pixel as it was.
void set_from_palette(const bmp_info &info, uint32_t index, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
  if (index >= info.n_palette) return;
  const uint8_t *entry = info.palette + size_t{index} * 4;
  out->Blue = entry[0];
  out->Green = entry[1];
  out->Red = entry[2];
}

// The output row must already hold the screen's pixels, because blending and out-of-range palette
// indices build on them.
void bmp_decode_row(const bmp_info &info, const channel channels[4], const uint8_t *in,
                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
  for (uint32_t x = 0; x < info.width; x++) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *p = out + x;
    switch (info.depth) {
      case 1:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
        set_from_palette(info, (in[x / 8] >> (7 - x % 8)) & 1, p);
        break;
      case 4:
        // Even pixels take the high half of the byte, odd ones the low half: x = 3 is the low half
        // of byte 1.
        set_from_palette(info, (in[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xF, p);
        break;
      case 8:
        set_from_palette(info, in[x], p);
        break;
      case 24: {
        const uint8_t *b = in + size_t{x} * 3;
        p->Blue = b[0];
        p->Green = b[1];
        p->Red = b[2];
        break;
      }
      case 16:
      case 32: {
        uint32_t value = info.depth == 16 ? read_le16(in + size_t{x} * 2) : read_le32(in + size_t{x} * 4);
        uint8_t alpha = channels[3].mask != 0 ? channel_value(channels[3], value) : 255;
        p->Red = blend(p->Red, channel_value(channels[0], value), alpha);
        p->Green = blend(p->Green, channel_value(channels[1], value), alpha);
        p->Blue = blend(p->Blue, channel_value(channels[2], value), alpha);
        break;
      }
      default:
        return;
    }
  }
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL background_pixel() {
  const CHAR16 *vendor = ST->FirmwareVendor;
  return vendor && strcasecmp16(vendor, u"Apple") == 0 ? kGrey : kBlack;
}

}  // namespace

EFI_STATUS graphics_splash(const uint8_t *content, size_t size) {
  ASSERT(content);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = background_pixel();

  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  EFI_STATUS err = BS->LocateProtocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&gop));
  if (err != EFI_SUCCESS) return err;

  bmp_info info;
  // The header and masks are checked before anything is drawn, so a malformed picture leaves the
  // screen untouched.
  err = bmp_parse_header(content, size, &info);
  if (err != EFI_SUCCESS) return err;
  channel channels[4] = {};
  if ((info.depth == 16 || info.depth == 32) && !bmp_channels(info, channels)) return EFI_INVALID_PARAMETER;

  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *mode = gop->Mode->Info;
  UINTN screen_width = mode->HorizontalResolution, screen_height = mode->VerticalResolution;
  // The comparison keeps the unsigned subtraction from wrapping. An 800-pixel picture on a
  // 1920-pixel screen starts at 560; one as wide as the screen or wider starts at 0.
  UINTN x = screen_width > info.width ? (screen_width - info.width) / 2 : 0;
  UINTN y = screen_height > info.height ? (screen_height - info.height) / 2 : 0;

  // Must come before the read-back below, so that transparent pixels blend with the background and
  // not with old screen contents.
  err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, screen_width, screen_height, 0);
  if (err != EFI_SUCCESS) return err;

  // Up to 2 GiB for a 1-bit picture: a pool without room gives up the picture, not the boot.
  uint64_t n_pixels = uint64_t{info.width} * info.height;
  uint64_t buffer_size = n_pixels;
  if (!MUL_ASSIGN_SAFE(&buffer_size, uint64_t{sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL)})) return EFI_OUT_OF_RESOURCES;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *blt = nullptr;
  err = BS->AllocatePool(EfiLoaderData, buffer_size, reinterpret_cast<void **>(&blt));
  if (err != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  // Frees the buffer on every return from here on, including the last one.
  ScopeExit release_blt([&] { BS->FreePool(blt); });

  // The buffer starts as what lies under the picture, so that transparent pixels show it.
  err = gop->Blt(gop, blt, EfiBltVideoToBltBuffer, x, y, 0, 0, info.width, info.height, 0);
  if (err != EFI_SUCCESS) return err;

  // Rows are stored bottom row first.
  for (uint32_t r = 0; r < info.height; r++)
    bmp_decode_row(info, channels, info.pixels + r * info.row_size,
                   blt + uint64_t{info.height - 1 - r} * info.width);

  err = console_set_graphics_mode(true);
  if (err != EFI_SUCCESS) return err;

  return gop->Blt(gop, blt, EfiBltBufferToVideo, 0, 0, x, y, info.width, info.height, 0);
}

void display_splash(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections) {
  ASSERT(loaded_image);
  ASSERT(sections);
  const section_vector &splash = sections[SECTION_SPLASH];
  // A missing section is not an error: the screen and the console mode stay as they are.
  if (!section_present(splash)) return;
  const auto *content = static_cast<const uint8_t *>(loaded_image->ImageBase) + splash.memory_offset;
  (void)graphics_splash(content, splash.memory_size);
}

EFI_STATUS console_set_graphics_mode(bool graphics) {
  EFI_CONSOLE_CONTROL_PROTOCOL *control = nullptr;
  EFI_STATUS err =
      BS->LocateProtocol(&EFI_CONSOLE_CONTROL_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&control));
  // Most firmware has no such protocol and nothing to switch.
  if (err == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (err != EFI_SUCCESS) return err;

  EFI_CONSOLE_CONTROL_SCREEN_MODE current;
  BOOLEAN uga_exists, stdin_locked;
  err = control->GetMode(control, &current, &uga_exists, &stdin_locked);
  if (err != EFI_SUCCESS) return err;

  EFI_CONSOLE_CONTROL_SCREEN_MODE wanted = graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText;
  // Returning here also skips the wait and leaves the cursor alone.
  if (current == wanted) return EFI_SUCCESS;

  // Messages still waiting to be read go away with the text screen.
  log_wait();

  err = control->SetMode(control, wanted);
  // The cursor is turned off whichever mode was wanted and even when SetMode failed; the caller
  // gets SetMode's result.
  ST->ConOut->EnableCursor(ST->ConOut, FALSE);
  return err;
}

}  // namespace stub
