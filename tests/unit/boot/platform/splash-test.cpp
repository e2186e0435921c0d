// The boot picture on a fake GOP whose framebuffer is host memory: crafted bitmaps of every depth
// and header size drawn centred (or at 0 on an axis the picture overflows), the validation that
// refuses hostile headers before anything is drawn, the background choice, every firmware failure
// that ends the splash, and the console-control switch with the message wait before it.
#include "boot/platform/splash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/core/log.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/platform/fake-graphics.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fake::BltPixel;

// The fields run Blue, Green, Red, Reserved, which is the order to read every literal pixel in
// below.
constexpr BltPixel kBlack = {0, 0, 0, 0};
// 0xC0 is 192, the background value that the blending sums further down start from.
constexpr BltPixel kGrey = {0xC0, 0xC0, 0xC0, 0};

// Writes the low 16 bits in little-endian order, byte by byte, so neither the host's byte order
// nor the alignment of at matters. The buffer must already reach past at + 1, as it is not grown.
void put16(Bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A bitmap as a writer would produce it. Rows are given top row first, one value a pixel: a
// palette index for 1, 4 and 8 bits, 0xRRGGBB for 24 bits, the raw pixel value for 16 and 32.
struct Bmp {
  uint16_t depth = 24;
  // The size of the information header alone, without the 14-byte file header before it.
  uint32_t header_size = 40;
  uint32_t compression = 0;
  uint32_t colours_used = 0;
  // In the order red, green, blue, alpha.
  uint32_t masks[4] = {};  // written when the header has room for them
  std::vector<uint32_t> palette;  // 0xRRGGBB
  // Lets a case put bytes where a palette or trailing masks would be, with the pixel offset still
  // pointing past them.
  Bytes gap;  // bytes between the palette and the pixel data
  std::vector<std::vector<uint32_t>> rows;
  uint32_t width = 0;  // 0: the length of the first row
  uint32_t height = 0;  // 0: the number of rows

  Bytes build() const {
    // With width 0 there must be at least one row; rows.at throws otherwise.
    uint32_t w = width ? width : static_cast<uint32_t>(rows.at(0).size());
    uint32_t h = height ? height : static_cast<uint32_t>(rows.size());
    // Rows are padded to whole 4-byte units: 9 pixels of 1 bit give (9 + 31) / 32 = 1 unit, 4
    // bytes, and 2 pixels of 24 bits give (48 + 31) / 32 = 2 units, 8 bytes. The widening to
    // size_t keeps a large width from overflowing the product.
    size_t row_size = ((size_t{w} * depth + 31) / 32) * 4;
    size_t offset = 14 + header_size + palette.size() * 4 + gap.size();
    // Zero-filled, which the rest relies on: row padding and header fields that are not set stay
    // 0, and the 1- and 4-bit pixels are merged in with |=.
    Bytes b(offset + row_size * rows.size());
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<uint32_t>(b.size()));
    put32(b, 10, static_cast<uint32_t>(offset));
    put32(b, 14, header_size);
    put32(b, 18, w);
    put32(b, 22, h);
    put16(b, 26, 1);
    put16(b, 28, depth);
    put32(b, 30, compression);
    put32(b, 46, colours_used);
    // The masks start at 54, right after the first 40 header bytes. A header of 52 has room for
    // red, green and blue, one of 56 also for alpha, and one of 40 for none, so masks set there
    // are dropped.
    for (size_t i = 0; i < 4; i++)
      if (header_size >= 40 + 4 * (i + 1)) put32(b, 54 + 4 * i, masks[i]);
    size_t at = 14 + header_size;
    for (uint32_t c : palette) {
      put32(b, at, c & 0xFFFFFF);  // blue, green, red, reserved 0
      at += 4;
    }
    // memcpy must not be given the null pointer an empty vector may hold, even for zero bytes.
    if (!gap.empty()) std::memcpy(b.data() + at, gap.data(), gap.size());
    for (size_t r = 0; r < rows.size(); r++) {
      // For three rows, row 0 goes to position 2 and row 2 to position 0.
      uint8_t *row = b.data() + offset + (rows.size() - 1 - r) * row_size;  // bottom row first
      const std::vector<uint32_t> &px = rows[r];
      for (size_t x = 0; x < px.size(); x++) {
        uint32_t v = px[x];
        switch (depth) {
          // The leftmost pixel is the highest bit: x = 0 goes to bit 7 of byte 0, and x = 8 to bit
          // 7 of byte 1.
          case 1: row[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8)); break;
          case 4: row[x / 2] |= static_cast<uint8_t>((v & 0xF) << (x % 2 == 0 ? 4 : 0)); break;
          case 8: row[x] = static_cast<uint8_t>(v); break;
          case 16: row[2 * x] = static_cast<uint8_t>(v), row[2 * x + 1] = static_cast<uint8_t>(v >> 8); break;
          // Blue is the lowest byte of 0xRRGGBB and comes first in the file.
          case 24: row[3 * x] = static_cast<uint8_t>(v), row[3 * x + 1] = static_cast<uint8_t>(v >> 8),
                   row[3 * x + 2] = static_cast<uint8_t>(v >> 16); break;
          case 32: for (int i = 0; i < 4; i++) row[4 * x + i] = static_cast<uint8_t>(v >> (8 * i)); break;
        }
      }
    }
    return b;
  }
};

// For pixels that are shown unchanged: 0x102030 becomes {0x30, 0x20, 0x10, 0}. The 16- and 32-bit
// cases write their values out instead, because blending lowers them slightly.
constexpr BltPixel rgb(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), 0};
}

std::string show(const BltPixel &p) {
  char s[32];
  std::snprintf(s, sizeof s, "{%u,%u,%u,%u}", p.Blue, p.Green, p.Red, p.Reserved);
  return s;
}

class Splash : public ::testing::Test {
 protected:
  // Covers the fixture's firmware only. A test that makes a firmware of its own has to check that
  // one itself.
  void TearDown() override { EXPECT_EQ(fw.memory_problems(), ""); }

  // The picture at (x0, y0), row after row, as it stands on the screen.
  std::vector<std::vector<BltPixel>> screen_rect(fake::Gop &gop, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    // Indexed [y][x] with the top row first, the same shape as the want of a DepthCase.
    std::vector<std::vector<BltPixel>> out(h);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++) out[y].push_back(gop.pixel(x0 + x, y0 + y));
    return out;
  }

  void expect_all(fake::Gop &gop, BltPixel p) {
    // Counts first and checks once, so a wrong screen gives one failure and not one for each
    // pixel.
    size_t wrong = 0;
    for (const BltPixel &q : gop.framebuffer) wrong += !(q == p);
    EXPECT_EQ(wrong, 0u) << "pixels other than " << show(p);
  }

  fake::Firmware fw;
};

TEST_F(Splash, Draws24BitCentredTopRowLastInFileOverBlack) {
  fake::Gop gop(fw, 1024, 768);
  Bmp bmp;
  bmp.rows.assign(50, std::vector<uint32_t>(100));
  // Red holds the column and green the row, so every pixel differs from the others and a flip, a
  // shift or a swapped axis shows up.
  for (uint32_t y = 0; y < 50; y++)
    for (uint32_t x = 0; x < 100; x++) bmp.rows[y][x] = (x << 16) | (y << 8) | 0x80;
  Bytes file = bmp.build();
  ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);

  // The three steps of a splash: fill the screen, read the picture's rectangle back into a buffer,
  // then write the buffer out with the picture in it. The rectangle starts at (1024 - 100) / 2 =
  // 462 and (768 - 50) / 2 = 359.
  ASSERT_EQ(gop.calls.size(), 3u);
  EXPECT_EQ(gop.calls[0].operation, EfiBltVideoFill);
  EXPECT_EQ(std::vector<UINTN>({gop.calls[0].destination_x, gop.calls[0].destination_y, gop.calls[0].width,
                                gop.calls[0].height}),
            std::vector<UINTN>({0, 0, 1024, 768}));
  EXPECT_EQ(gop.calls[0].fill, kBlack);
  // Reading back after the fill gives the buffer the background, which translucent pixels are
  // blended with and skipped pixels keep.
  EXPECT_EQ(gop.calls[1].operation, EfiBltVideoToBltBuffer);
  EXPECT_EQ(gop.calls[1].source_x, 462u);
  EXPECT_EQ(gop.calls[1].source_y, 359u);
  EXPECT_EQ(gop.calls[2].operation, EfiBltBufferToVideo);
  EXPECT_EQ(gop.calls[2].destination_x, 462u);
  EXPECT_EQ(gop.calls[2].destination_y, 359u);
  EXPECT_EQ(gop.calls[2].width, 100u);
  EXPECT_EQ(gop.calls[2].height, 50u);

  // Looks at the whole screen, so a pixel written outside the rectangle counts as wrong too.
  size_t wrong = 0;
  for (uint32_t y = 0; y < 768; y++)
    for (uint32_t x = 0; x < 1024; x++) {
      bool in = x >= 462 && x < 562 && y >= 359 && y < 409;
      BltPixel want = in ? rgb(((x - 462) << 16) | ((y - 359) << 8) | 0x80) : kBlack;
      wrong += !(gop.pixel(x, y) == want);
    }
  EXPECT_EQ(wrong, 0u);
  // Drawn without printing anything.
  EXPECT_EQ(fw.console_text(), u"");
}

// want lists the top row first, as Bmp::rows does, but holds finished screen pixels, because some
// depths change the values on the way.
struct DepthCase {
  const char *name;
  Bmp bmp;
  std::vector<std::vector<BltPixel>> want;  // over a black screen
};

std::vector<DepthCase> depth_cases() {
  const uint32_t p0 = 0x102030, p1 = 0xC08040, p2 = 0x0000FF, p3 = 0x00FF00;
  std::vector<DepthCase> cases;
  {
    Bmp b;  // nine pixels cross into a second byte of the row
    b.depth = 1;
    // Two entries with colours_used left at 0, which stands for the full palette of the depth, 2
    // for 1 bit.
    b.palette = {p0, p1};
    // The first row packs into the bytes 0xB0 and 0x80, the ninth pixel being the top bit of the
    // second.
    b.rows = {{1, 0, 1, 1, 0, 0, 0, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 1, 0}};
    std::vector<std::vector<BltPixel>> want(2);
    for (size_t r = 0; r < 2; r++)
      for (uint32_t v : b.rows[r]) want[r].push_back(rgb(v ? p1 : p0));
    cases.push_back({"depth1", b, want});
  }
  {
    Bmp b;  // an odd last pixel takes the high nibble of its byte
    b.depth = 4;
    b.colours_used = 4;
    b.palette = {p0, p1, p2, p3};
    // The row 3, 1, 2 is stored as 0x31, 0x20. colours_used is set to 4 because 0 would call for
    // all 16 entries.
    b.rows = {{3, 1, 2}, {0, 2, 1}};
    cases.push_back({"depth4", b, {{rgb(p3), rgb(p1), rgb(p2)}, {rgb(p0), rgb(p2), rgb(p1)}}});
  }
  {
    Bmp b;  // a full 256-entry palette from colours used 0
    b.depth = 8;
    // A grey ramp with its green inverted, so that green differs from red and blue in every entry:
    // index 7 is 0x07F807.
    for (uint32_t i = 0; i < 256; i++) b.palette.push_back(i * 0x010101u ^ 0x00FF00);
    b.rows = {{0, 255, 7}, {128, 1, 2}};
    auto pal = [&](uint32_t i) { return rgb(i * 0x010101u ^ 0x00FF00); };
    cases.push_back({"depth8", b, {{pal(0), pal(255), pal(7)}, {pal(128), pal(1), pal(2)}}});
  }
  {
    Bmp b;  // 5-5-5 by default: 31 x 8 = 248, blended opaque (x 255 >> 8) = 247
    b.depth = 16;
    // 0x0421 has the value 1 in each of the three fields: 1 x 8 = 8, and 8 x 255 >> 8 = 7.
    b.rows = {{0x7C00, 0x03E0, 0x001F}, {0x7FFF, 0x0000, 0x0421}};
    cases.push_back({"depth16_default", b,
                     {{{0, 0, 247, 0}, {0, 247, 0, 0}, {247, 0, 0, 0}},
                      {{247, 247, 247, 0}, {0, 0, 0, 0}, {7, 7, 7, 0}}}});
  }
  {
    Bmp b;  // 5-6-5 from a 52-byte header: green has scale 255 / 63 = 4, so 63 x 4 x 255 >> 8 = 251
    b.depth = 16;
    b.compression = 3;
    b.header_size = 52;
    b.masks[0] = 0xF800, b.masks[1] = 0x07E0, b.masks[2] = 0x001F;
    // 0x0020 is a green of 1: 1 x 4 x 255 >> 8 = 3. 0x0801 is a red and a blue of 1, each giving 7
    // with their scale of 8.
    b.rows = {{0xF800, 0x07E0, 0x001F}, {0xFFFF, 0x0020, 0x0801}};
    cases.push_back({"depth16_masks565", b,
                     {{{0, 0, 247, 0}, {0, 251, 0, 0}, {247, 0, 0, 0}},
                      {{247, 251, 247, 0}, {0, 3, 0, 0}, {7, 0, 7, 0}}}});
  }
  {
    Bmp b;  // 40-byte header: default masks, opaque, so white comes out as 254
    b.depth = 32;
    // The top byte is ignored here: it is 0 in 0xFFFFFF and 0xFF in 0xFF123456, and both are drawn
    // opaque. The latter loses one in each channel, for example 0x56 = 86 and 86 x 255 >> 8 = 85 =
    // 0x55.
    b.rows = {{0xFFFFFF, 0xFF0000, 0x00FF00}, {0x0000FF, 0xFF123456, 0}};
    cases.push_back({"depth32_default", b,
                     {{{254, 254, 254, 0}, {0, 0, 254, 0}, {0, 254, 0, 0}},
                      {{254, 0, 0, 0}, {0x55, 0x33, 0x11, 0}, {0, 0, 0, 0}}}});
  }
  {
    Bmp b;  // swapped masks from a 108-byte header; alpha mask 0 means opaque
    b.depth = 32;
    b.compression = 3;
    b.header_size = 108;
    // Red is now the lowest byte, so the file value 0x0000FF comes out as red, at 254 after the
    // blend.
    b.masks[0] = 0x000000FF, b.masks[1] = 0x0000FF00, b.masks[2] = 0x00FF0000;
    b.rows = {{0x0000FF, 0xFF0000, 0x00FF00}};
    cases.push_back({"depth32_masks_bgr", b, {{{0, 0, 254, 0}, {254, 0, 0, 0}, {0, 254, 0, 0}}}});
  }
  {
    Bmp b;  // a 24-bit file may carry a palette it does not use
    b.depth = 24;
    b.colours_used = 2;
    b.palette = {p0, p1};
    b.header_size = 124;
    // 24-bit pixels are copied without a blend, so white stays 255 here where the 32-bit cases
    // give 254.
    b.rows = {{0x010203, 0xFFFFFF, 0x800000}};
    cases.push_back({"depth24_v5_header_palette", b, {{rgb(0x010203), rgb(0xFFFFFF), rgb(0x800000)}}});
  }
  return cases;
}

TEST_F(Splash, DecodesEveryDepthAndHeaderSize) {
  for (const DepthCase &c : depth_cases()) {
    SCOPED_TRACE(c.name);
    // Each case gets a firmware and screen of its own, so no picture can show through from the
    // case before.
    fake::Firmware local;
    fake::Gop gop(local, 16, 8);
    Bytes file = c.bmp.build();
    ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);
    uint32_t w = static_cast<uint32_t>(c.want[0].size()), h = static_cast<uint32_t>(c.want.size());
    // The expected corner uses whole-number division: 9 pixels on 16 start at 7 / 2 = 3, 3 pixels
    // at 6, and one or two rows on 8 at row 3.
    auto got = screen_rect(gop, (16 - w) / 2, (8 - h) / 2, w, h);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++)
        EXPECT_EQ(got[y][x], c.want[y][x]) << "at " << x << "," << y << ": " << show(got[y][x]) << " want "
                                           << show(c.want[y][x]);
    // Everything around the picture is background.
    EXPECT_EQ(gop.pixel(0, 0), kBlack);
    EXPECT_EQ(gop.pixel(15, 7), kBlack);
    EXPECT_EQ(local.memory_problems(), "");
  }
}

TEST_F(Splash, AlphaBlendsOverTheBackground) {
  // Static, so the vendor string outlives the test body, as the fixture's firmware still points to
  // it during TearDown. The name selects the grey background, since over black a wrong weight for
  // the background would not show.
  static CHAR16 apple[] = u"Apple";
  fw.system_table.FirmwareVendor = apple;
  fake::Gop gop(fw, 4, 1);
  Bmp b;
  b.depth = 32;
  b.compression = 3;
  b.header_size = 124;
  // The alpha mask takes a header of at least 56 bytes to be written at all; 124 leaves room for
  // it.
  b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF, b.masks[3] = 0xFF000000;
  // White with alpha 0 and 128, opaque red, then black with alpha 128, which leaves nothing but
  // the background's share.
  b.rows = {{0x00FFFFFF, 0x80FFFFFF, 0xFFFF0000, 0x80000000}};
  Bytes file = b.build();
  ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);
  // Alpha 0 keeps the background, within the rounding of the blend's >> 8: 192 x 255 >> 8 = 191.
  EXPECT_EQ(gop.pixel(0, 0), (BltPixel{191, 191, 191, 0}));
  // (192 x 127 + 255 x 128) >> 8 = 222
  EXPECT_EQ(gop.pixel(1, 0), (BltPixel{222, 222, 222, 0}));
  EXPECT_EQ(gop.pixel(2, 0), (BltPixel{0, 0, 254, 0}));
  // 192 x 127 >> 8 = 95
  EXPECT_EQ(gop.pixel(3, 0), (BltPixel{95, 95, 95, 0}));
}

TEST_F(Splash, BackgroundIsGreyOnlyForTheWholeVendorNameApple) {
  // Case does not matter, but the length does: a longer name that begins with Apple and a shorter
  // one both get black.
  struct Case {
    const char16_t *vendor;
    BltPixel want;
  } cases[] = {
      {u"Apple", kGrey}, {u"aPPLE", kGrey},       {u"APPLE", kGrey},        {u"Apple Inc.", kBlack},
      {u"Appl", kBlack}, {u"fake firmware", kBlack}, {u"", kBlack},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(fake::to_utf8(c.vendor));
    fake::Firmware local;
    // FirmwareVendor takes a pointer to writable characters, so the literal is copied into a
    // string that lives as long as the firmware uses it.
    std::u16string vendor = c.vendor;
    local.system_table.FirmwareVendor = vendor.data();
    fake::Gop gop(local, 8, 4);
    Bmp b;
    b.rows = {{0x123456}};
    Bytes file = b.build();
    ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);
    ASSERT_FALSE(gop.calls.empty());
    EXPECT_EQ(gop.calls[0].fill, c.want);
    EXPECT_EQ(gop.pixel(0, 0), c.want);
    // One pixel on an 8 x 4 screen lands at (7 / 2, 3 / 2) = (3, 1).
    EXPECT_EQ(gop.pixel(3, 1), rgb(0x123456));
  }
}

// An axis the picture does not fit on places it at 0; whether it can be drawn is the firmware's
// call, and this one refuses a rectangle that leaves the screen.
TEST_F(Splash, PictureLargerThanTheScreenStartsAtZeroOnThatAxis) {
  // x and y are the expected corner. For 20 x 2 on the 8 x 6 screen, x is 0 and y is (6 - 2) / 2 =
  // 2; for 2 x 10, x is (8 - 2) / 2 = 3 and y is 0. The last case fits exactly and must be drawn.
  struct Case {
    uint32_t w, h;
    UINTN x, y;
  } cases[] = {{20, 2, 0, 2}, {2, 10, 3, 0}, {20, 10, 0, 0}, {8, 6, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    fake::Firmware local;
    fake::Gop gop(local, 8, 6);
    Bmp b;
    b.rows.assign(c.h, std::vector<uint32_t>(c.w, 0xFFFFFF));
    Bytes file = b.build();
    bool fits = c.w <= 8 && c.h <= 6;
    EXPECT_EQ(stub::graphics_splash(file.data(), file.size()), fits ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    // Even a refused picture gets as far as the read back, whose source shows where the picture
    // was placed. The refusal then leaves out the third call.
    ASSERT_GE(gop.calls.size(), 2u);
    EXPECT_EQ(gop.calls[1].operation, EfiBltVideoToBltBuffer);
    EXPECT_EQ(gop.calls[1].source_x, c.x);
    EXPECT_EQ(gop.calls[1].source_y, c.y);
    EXPECT_EQ(gop.calls.size(), fits ? 3u : 2u);
    // Refused: the screen keeps its fill.
    if (!fits) expect_all(gop, kBlack);
    EXPECT_EQ(local.memory_problems(), "");
  }
}

// Each case breaks one rule of an otherwise valid 2x2 24-bit file; none may draw, fill or
// allocate anything.
TEST_F(Splash, RefusesInvalidHeadersBeforeDrawing) {
  auto base = [] {
    // The file is 70 bytes: 54 of headers and two rows of 8. The numbers in the cases below are
    // measured against that.
    Bmp b;
    b.rows = {{1, 2}, {3, 4}};
    return b;
  };
  struct Case {
    const char *name;
    Bytes file;
  };
  std::vector<Case> cases;
  // Changes bytes of the finished file, so other fields, the file size among them, do not follow
  // unless the patch sets them too.
  auto patched = [&](const char *name, auto patch) {
    Bytes f = base().build();
    patch(f);
    cases.push_back({name, f});
  };
  // Changes the description before the file is written, so sizes and offsets stay consistent and
  // the refusal has to come from the changed property.
  auto built = [&](const char *name, auto change) {
    Bmp b = base();
    change(b);
    cases.push_back({name, b.build()});
  };
  patched("magic", [](Bytes &f) { f[1] = 'N'; });
  patched("file size one more", [](Bytes &f) { put32(f, 2, static_cast<uint32_t>(f.size() + 1)); });
  patched("file size one less", [](Bytes &f) { put32(f, 2, static_cast<uint32_t>(f.size() - 1)); });
  patched("shorter than 54 bytes", [](Bytes &f) {
    // The size and offset fields are moved along with the cut, so neither disagrees with the 53
    // bytes that are left.
    f.resize(53);
    put32(f, 2, 53);
    put32(f, 10, 53);
    put32(f, 22, 0);
  });
  patched("pixel offset past the end", [](Bytes &f) { put32(f, 10, static_cast<uint32_t>(f.size() + 1)); });
  patched("pixel offset inside the header", [](Bytes &f) { put32(f, 10, 53); });
  patched("header size 39", [](Bytes &f) { put32(f, 14, 39); });
  // 14 + 0xFFFFFFF8 is 6 in 32-bit arithmetic, which would look like a header that ends well
  // before the pixels.
  patched("header size that wraps 32 bits", [](Bytes &f) { put32(f, 14, 0xFFFFFFF8); });
  patched("width 0", [](Bytes &f) { put32(f, 18, 0); });
  patched("height 0", [](Bytes &f) { put32(f, 22, 0); });
  patched("width 0 and a top-down height", [](Bytes &f) { put32(f, 18, 0), put32(f, 22, static_cast<uint32_t>(-2)); });
  // A negative height marks a bitmap stored top row first, a form that is refused rather than
  // drawn upside down.
  patched("top-down height", [](Bytes &f) { put32(f, 22, static_cast<uint32_t>(-2)); });
  // Three rows of 8 bytes need 24, and the file has 16 after the headers.
  patched("one row more than the file holds", [](Bytes &f) { put32(f, 22, 3); });
  patched("sizes whose product overflows 64 bits", [](Bytes &f) { put32(f, 18, 0xFFFFFFFF), put32(f, 22, 0xFFFFFFFF); });
  for (uint16_t depth : {0, 2, 3, 15, 48, 64})
    patched("depth not in the list", [depth](Bytes &f) { put16(f, 28, depth); });
  // The palette has its full 256 entries, so that the compression is the one thing wrong.
  built("RLE 8-bit", [](Bmp &b) { b.depth = 8, b.compression = 1, b.palette.assign(256, 0); });
  built("bit fields for 8 bits", [](Bmp &b) { b.depth = 8, b.compression = 3, b.palette.assign(256, 0); });
  built("bit fields for 24 bits", [](Bmp &b) { b.compression = 3; });
  built("RLE for 32 bits", [](Bmp &b) { b.depth = 32, b.compression = 1; });
  // The gap spells the masks 0xF800, 0x07E0 and 0x001F in little-endian order. Masks are accepted
  // inside the header only, so these count as stray bytes before the pixels.
  built("16-bit bit fields as 12 bytes after a 40-byte header", [](Bmp &b) {
    b.depth = 16, b.compression = 3;
    b.gap = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  });
  // With colours used 0, an 8-bit file needs 256 entries; 16 are too few.
  built("8-bit with colours used 0 and 16 entries", [](Bmp &b) { b.depth = 8, b.palette.assign(16, 0); });
  built("palette one entry longer than colours used", [](Bmp &b) {
    b.depth = 8, b.colours_used = 4, b.palette.assign(5, 0);
  });
  // One entry and two more bytes: the space before the pixels is 6 bytes, where the palette
  // accounts for 4.
  built("gap that is not whole entries", [](Bmp &b) { b.depth = 8, b.colours_used = 1, b.gap = {0, 0}; b.palette = {0}; });
  built("32-bit red mask 0", [](Bmp &b) { b.depth = 32, b.header_size = 56, b.masks[1] = 0xFF00, b.masks[2] = 0xFF; });
  built("32-bit blue mask of all 32 bits", [](Bmp &b) {
    b.depth = 32, b.header_size = 56, b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFFFFFFFF;
  });
  built("32-bit alpha mask of all 32 bits", [](Bmp &b) {
    b.depth = 32, b.header_size = 56, b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF;
    b.masks[3] = 0xFFFFFFFF;
  });
  // Compression is left at 0, yet the masks are still expected to count, as the header is long
  // enough to hold them.
  built("16-bit masks all 0 from a 52-byte header", [](Bmp &b) { b.depth = 16, b.header_size = 52; });

  fake::Gop gop(fw, 8, 8);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before each call, because the requests add up on the fixture's firmware across
    // cases.
    size_t pool_requests = fw.pool.requests.size();
    EXPECT_EQ(stub::graphics_splash(c.file.data(), c.file.size()), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(gop.calls.empty());
    EXPECT_EQ(fw.pool.requests.size(), pool_requests);
  }
  EXPECT_EQ(fw.console_text(), u"");
}

// The 64 MiB bound on the pixel data, at and just past it.
TEST_F(Splash, PixelDataIsBoundTo64MiB) {
  fake::Gop gop(fw, 8, 8);
  for (uint32_t height : {4096u, 4097u}) {
    SCOPED_TRACE(height);
    // The same screen serves both heights, so the calls of the first must not count for the
    // second.
    gop.calls.clear();
    // 16384 bytes a row, so 4096 rows are exactly 64 MiB and row 4097 is 16384 bytes too many.
    size_t row = 4096 * 4;
    Bytes f(54 + row * height);
    f[0] = 'B', f[1] = 'M';
    put32(f, 2, static_cast<uint32_t>(f.size()));
    put32(f, 10, 54);
    put32(f, 14, 40);
    put32(f, 18, 4096);
    put32(f, 22, height);
    // The plane count at offset 26 stays 0 in this file, and the file at the bound is accepted all
    // the same.
    put16(f, 28, 32);
    EXPECT_EQ(stub::graphics_splash(f.data(), f.size()), EFI_INVALID_PARAMETER);
    // At the bound it is valid and goes as far as the firmware's refusal of a too-large rectangle.
    EXPECT_EQ(gop.calls.size(), height == 4096 ? 2u : 0u);
  }
}

// Indexes past the palette (or without any) read nothing outside the file and leave the pixel as
// the screen had it.
TEST_F(Splash, IndexesPastThePaletteShowTheBackground) {
  fake::Gop gop(fw, 4, 1);
  Bmp b;
  b.depth = 8;
  b.colours_used = 2;
  b.palette = {0x112233, 0x445566};
  b.rows = {{0, 1, 2, 255}};
  Bytes file = b.build();
  ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);
  EXPECT_EQ(gop.pixel(0, 0), rgb(0x112233));
  EXPECT_EQ(gop.pixel(1, 0), rgb(0x445566));
  EXPECT_EQ(gop.pixel(2, 0), kBlack);
  EXPECT_EQ(gop.pixel(3, 0), kBlack);

  // No palette at all is accepted, although colours used 0 would mean 16 entries at this depth. A
  // palette of the wrong length, by contrast, is refused in the header tests.
  Bmp none;
  none.depth = 4;
  none.rows = {{1, 15, 0}};
  file = none.build();
  // Replaces the black left by the first picture, so the black checked below must come from the
  // second call's own fill.
  gop.fill({9, 9, 9, 9});
  ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);
  expect_all(gop, kBlack);
}

TEST_F(Splash, FirmwareFailuresEndItQuietly) {
  Bmp b;
  b.rows = {{0xFFFFFF}};
  Bytes file = b.build();
  // Differs from both the fill colour and the picture, so it shows whether the fill took place.
  const BltPixel old = {9, 9, 9, 9};

  {
    SCOPED_TRACE("no GOP");
    EXPECT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_NOT_FOUND);
    EXPECT_TRUE(fw.pool.requests.empty());
  }
  for (auto op : {EfiBltVideoFill, EfiBltVideoToBltBuffer}) {
    SCOPED_TRACE(op);
    fake::Firmware local;
    fake::Gop gop(local, 3, 3);
    gop.fill(old);
    // Fails one kind of operation and lets the others work, so the last call recorded must be the
    // one that failed.
    gop.fail[op] = EFI_DEVICE_ERROR;
    EXPECT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_DEVICE_ERROR);
    EXPECT_EQ(gop.calls.back().operation, op);
    // A failed fill comes before the buffer; after the fill the screen keeps it.
    EXPECT_EQ(local.pool.requests.size(), op == EfiBltVideoFill ? 0u : 1u);
    expect_all(gop, op == EfiBltVideoFill ? old : kBlack);
    EXPECT_EQ(local.memory_problems(), "");
  }
  {
    SCOPED_TRACE("no pool for the buffer");
    fake::Firmware local;
    fake::Gop gop(local, 3, 3);
    local.pool.fail_next(1);
    EXPECT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_OUT_OF_RESOURCES);
    // The fill has been done when the buffer is asked for, so the screen is black already and
    // nothing is read back.
    EXPECT_EQ(gop.calls.size(), 1u);
    expect_all(gop, kBlack);
  }
  {
    SCOPED_TRACE("console control refuses graphics");
    fake::Firmware local;
    fake::Gop gop(local, 3, 3);
    fake::ConsoleControl control(local, EfiConsoleControlScreenText);
    control.set_mode_status = EFI_UNSUPPORTED;
    EXPECT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_UNSUPPORTED);
    // The fill and the read back have happened, the write has not: the switch to graphics comes
    // between them and its failure stops the drawing. The memory check below shows that the buffer
    // is released on this path too.
    EXPECT_EQ(gop.calls.size(), 2u);
    expect_all(gop, kBlack);
    EXPECT_EQ(local.memory_problems(), "");
  }
}

TEST_F(Splash, SwitchesTheConsoleToGraphicsBeforeDrawing) {
  fake::Gop gop(fw, 3, 3);
  // Starts in text mode, so finding graphics mode afterwards means that the splash itself
  // switched.
  fake::ConsoleControl control(fw, EfiConsoleControlScreenText);
  Bmp b;
  b.rows = {{0xFFFFFF}};
  Bytes file = b.build();
  ASSERT_EQ(stub::graphics_splash(file.data(), file.size()), EFI_SUCCESS);
  EXPECT_EQ(control.mode, EfiConsoleControlScreenGraphics);
  EXPECT_EQ(gop.pixel(1, 1), rgb(0xFFFFFF));
}

TEST_F(Splash, DisplaysTheSplashSectionOfTheLoadedImage) {
  fake::Gop gop(fw, 5, 5);
  Bmp b;
  b.rows = {{0xABCDEF}};
  Bytes bmp = b.build();
  // The filler is not a bitmap, so reading at a wrong offset finds no "BM" and draws nothing.
  Bytes image(0x3000, 0xEE);
  std::memcpy(image.data() + 0x2000, bmp.data(), bmp.size());
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  loaded_image.ImageBase = image.data();
  loaded_image.ImageSize = image.size();
  // All zero: the splash section has no size, and the first call has to treat that as no picture.
  stub::section_vector sections[stub::_SECTION_MAX] = {};

  stub::display_splash(&loaded_image, sections);
  EXPECT_TRUE(gop.calls.empty());

  // The picture lies at 0x2000 in the image. The two values after it point into filler, so taking
  // the wrong field for the offset would leave the screen undrawn.
  sections[stub::SECTION_SPLASH] = {bmp.size(), 0x2000, 0x200, 0x400};
  stub::display_splash(&loaded_image, sections);
  EXPECT_EQ(gop.pixel(2, 2), rgb(0xABCDEF));

  // The memory size is the file's size: one byte more breaks the file-size rule.
  gop.calls.clear();
  // The section becomes 59 bytes while the file's own size field still says 58.
  sections[stub::SECTION_SPLASH].memory_size++;
  stub::display_splash(&loaded_image, sections);
  EXPECT_TRUE(gop.calls.empty());
}

class ConsoleMode : public ::testing::Test {
 protected:
  // As in Splash, this checks the fixture's firmware and not one made inside a test.
  void TearDown() override { EXPECT_EQ(fw.memory_problems(), ""); }
  fake::Firmware fw;
};

TEST_F(ConsoleMode, WithoutConsoleControlSucceedsAtOnceAndDoesNotWait) {
  // Messages are pending, so a wait would show both as a stall and as a changed count. log_count
  // belongs to the stub and not to the fixture, which is why the tests that read it set it
  // themselves.
  stub::log_count = 3;
  for (bool graphics : {true, false}) EXPECT_EQ(stub::console_set_graphics_mode(graphics), EFI_SUCCESS);
  EXPECT_TRUE(fw.stalls.empty());
  EXPECT_EQ(stub::log_count, 3u);
  EXPECT_EQ(fw.console.mode.CursorVisible, TRUE);
}

TEST_F(ConsoleMode, SwitchesOnlyWhenTheModeDiffersAfterWaitingForMessages) {
  // Both directions, each with and without a change of mode. Without one, neither the wait nor the
  // cursor change may happen.
  struct Case {
    EFI_CONSOLE_CONTROL_SCREEN_MODE initial;
    bool graphics;
    bool switches;
  } cases[] = {
      {EfiConsoleControlScreenText, true, true},
      {EfiConsoleControlScreenGraphics, false, true},
      {EfiConsoleControlScreenText, false, false},
      {EfiConsoleControlScreenGraphics, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + (c.graphics ? " to graphics" : " to text"));
    // A fresh firmware for each case, because stalls are recorded cumulatively and the cursor
    // stays hidden after a switch.
    fake::Firmware local;
    fake::ConsoleControl control(local, c.initial);
    // Set again for each case, since a switch uses the count up and leaves it at 0.
    stub::log_count = 2;
    EXPECT_EQ(stub::console_set_graphics_mode(c.graphics), EFI_SUCCESS);
    EXPECT_EQ(control.mode, c.graphics ? EfiConsoleControlScreenGraphics : EfiConsoleControlScreenText);
    if (c.switches) {
      ASSERT_EQ(control.set_mode_calls.size(), 1u);
      // The two messages' 5 s, before the switch.
      EXPECT_EQ(local.stalls, std::vector<UINTN>({5'000'000}));
      // Taken by the fake at the moment of SetMode: one stall was already over and the message
      // count was back at 0, so the wait came first.
      EXPECT_EQ(control.set_mode_calls[0].stalls_before, 1u);
      EXPECT_EQ(control.set_mode_calls[0].log_count, 0u);
      EXPECT_EQ(local.console.mode.CursorVisible, FALSE);
    } else {
      EXPECT_TRUE(control.set_mode_calls.empty());
      EXPECT_TRUE(local.stalls.empty());
      EXPECT_EQ(stub::log_count, 2u);
      EXPECT_EQ(local.console.mode.CursorVisible, TRUE);
    }
  }
}

TEST_F(ConsoleMode, FailuresAreReturned) {
  {
    SCOPED_TRACE("GetMode");
    fake::Firmware local;
    fake::ConsoleControl control(local, EfiConsoleControlScreenText);
    control.get_mode_status = EFI_DEVICE_ERROR;
    // One message is pending, so a wait made before GetMode was checked would show as a stall.
    stub::log_count = 1;
    EXPECT_EQ(stub::console_set_graphics_mode(true), EFI_DEVICE_ERROR);
    EXPECT_TRUE(control.set_mode_calls.empty());
    EXPECT_TRUE(local.stalls.empty());
  }
  {
    SCOPED_TRACE("SetMode");
    fake::Firmware local;
    // Starts in graphics and asks for text, because SetMode is called only for a mode that
    // differs.
    fake::ConsoleControl control(local, EfiConsoleControlScreenGraphics);
    control.set_mode_status = EFI_UNSUPPORTED;
    EXPECT_EQ(stub::console_set_graphics_mode(false), EFI_UNSUPPORTED);
    ASSERT_EQ(control.set_mode_calls.size(), 1u);
    EXPECT_EQ(control.set_mode_calls[0].mode, EfiConsoleControlScreenText);
    // The cursor is hidden whatever SetMode said.
    EXPECT_EQ(local.console.mode.CursorVisible, FALSE);
  }
}

// Stands in for LocateProtocol, so it must match its signature and EFIAPI calling convention. It
// clears the output as well, leaving the caller no interface to use by mistake.
EFI_STATUS EFIAPI locate_fails(const EFI_GUID *, void *, void **interface) {
  *interface = nullptr;
  return EFI_DEVICE_ERROR;
}

TEST_F(ConsoleMode, ALocateFailureOtherThanNotFoundIsReturned) {
  fake::ConsoleControl control(fw, EfiConsoleControlScreenText);
  // Installed after the fake control, which is present and would work. The status therefore has to
  // come from the lookup itself. A missing protocol, by contrast, counts as success, as the first
  // ConsoleMode test shows.
  fw.boot_services.LocateProtocol = locate_fails;
  EXPECT_EQ(stub::console_set_graphics_mode(true), EFI_DEVICE_ERROR);
  EXPECT_EQ(control.get_mode_calls, 0u);
}

}  // namespace
