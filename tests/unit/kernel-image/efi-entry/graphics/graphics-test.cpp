// efi_setup_graphics over the fake GOP: which GOP, which mode, and what screen_info says of it.
#include "efi-entry/graphics/graphics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot-protocol/bootparam.h"
#include "efi-entry/graphics/video-option.h"
#include "fake/firmware/fake-events.h"
#include "fake/platform/fake-graphics.h"
#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using boot_protocol::screen_info;
using efi_stub_test::StubOptionsTest;
using fake::GopMode;

constexpr EFI_PIXEL_BITMASK kMask888 = {0xFF0000, 0xFF00, 0xFF, 0};         // spans 24 bits
constexpr EFI_PIXEL_BITMASK kMask565 = {0xF800, 0x07E0, 0x001F, 0};         // 16 bits
// The highest set bit is 27 and the lowest is 0, so the masks span 28 bits although only 8 are
// set. That keeps the two depth measures apart: gop_pixel_depth answers 28 for it, lfb_depth 8.
constexpr EFI_PIXEL_BITMASK kMaskGap = {0x0F000000, 0, 0x0000000F, 0};      // span 28, sizes 4 + 4

// These helpers leave the later GopMode members at their defaults. With no pixels per line given,
// the expected line length follows from the width, as in 1280 * 4 = 5120 for a BGR mode.
GopMode rgb(uint32_t w, uint32_t h) { return {w, h, PixelRedGreenBlueReserved8BitPerColor}; }
GopMode bgr(uint32_t w, uint32_t h) { return {w, h, PixelBlueGreenRedReserved8BitPerColor}; }
GopMode blt(uint32_t w, uint32_t h) { return {w, h, PixelBltOnly}; }
GopMode masked(uint32_t w, uint32_t h, EFI_PIXEL_BITMASK m) { return {w, h, PixelBitMask, m}; }

// Compares the whole object rather than chosen fields, so a stray write anywhere in screen_info
// shows up.
bool is_zero(const screen_info &si) {
  const screen_info zero{};
  return std::memcmp(&si, &zero, sizeof(si)) == 0;
}

class GraphicsTest : public StubOptionsTest {
 protected:
  // The parser takes a writable string, hence the copy, which lives only for the length of the
  // call. The result lands in efi_stub::video_option, so a test that calls this more than once
  // resets that global first, or one row's option could carry into the next.
  void wish(const char *text) {
    std::string copy = text;
    efi_stub::efi_parse_video_option(copy.data());
  }
  EFI_STATUS setup() { return efi_stub::efi_setup_graphics(&si); }
  // Puts the console-out GUID on the same handle as the GOP, which is how a GOP is told to belong
  // to a console device. The interface pointer only has to be non-null, so the address of tag_
  // will do.
  void mark_console(const fake::Gop &gop) { fw.protocols.install(gop.handle(), EFI_CONSOLE_OUT_DEVICE_GUID, &tag_); }
  // Everything the firmware handed out (handle buffers, mode information) was given back.
  void TearDown() override { EXPECT_EQ(fw.memory_problems(), ""); }

  // The target of every setup() call. Loops clear it before each row, so that values left by the
  // previous row cannot satisfy an expectation.
  screen_info si{};

 private:
  int tag_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Which GOP

TEST_F(GraphicsTest, WithoutAnyGopScreenInfoStaysZero) {
  EXPECT_EQ(setup(), EFI_NOT_FOUND);  // LocateHandleBuffer's own answer
  EXPECT_TRUE(is_zero(si));
  EXPECT_EQ(console(), "");
}

// A GOP is judged by the mode it is in, not by the modes it could switch to: only_blt has a usable
// mode 1, yet it is rejected and no SetMode is tried. Being a console device does not rescue it
// either.
TEST_F(GraphicsTest, GopsWithoutAUsableCurrentModeAreNotUsed) {
  fake::Gop only_blt(fw, {blt(800, 600), bgr(1024, 768)});
  fake::Gop odd(fw, {{640, 480, PixelFormatMax}});
  mark_console(only_blt);
  EXPECT_EQ(setup(), EFI_NOT_FOUND);
  EXPECT_TRUE(is_zero(si));
  EXPECT_TRUE(only_blt.set_mode_calls.empty());
}

// GOP a is never usable, b is 1024 wide and c2 is 1280 wide, so the width in screen_info tells
// which one was chosen. With only c2 marked the answer is 1280, although b comes earlier and is
// usable; with both marked, order decides again and b wins.
TEST_F(GraphicsTest, FirstUsableConsoleGopWinsElseTheFirstUsable) {
  struct Case {
    const char *what;
    bool console_b, console_c;
    uint32_t width;  // of the GOP described
  };
  const Case cases[] = {
      {"no console device: the first usable one", false, false, 1024},
      {"a later usable console device", false, true, 1280},
      {"both are console devices", true, true, 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Gop a(fw, {blt(640, 480)});
    fake::Gop b(fw, {bgr(1024, 768)});
    fake::Gop c2(fw, {rgb(1280, 1024)});
    mark_console(a);  // unusable, so its console tag does not matter
    if (c.console_b) mark_console(b);
    if (c.console_c) mark_console(c2);
    si = {};
    ASSERT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(si.lfb_width, c.width);
  }
}

// The null interface is installed ahead of the working GOP, so the search has to go on past it to
// reach the 32x16 one instead of giving up or dereferencing it.
TEST_F(GraphicsTest, HandleWithANullGopIsPassedOver) {
  fw.protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
  fake::Gop gop(fw, 32, 16);
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(si.lfb_width, 32);
}

// ---------------------------------------------------------------------------------------------------
// screen_info

TEST_F(GraphicsTest, ScreenInfoOfEachPixelFormat) {
  struct Case {
    const char *what;
    GopMode mode;
    uint64_t base;
    // The line length is in bytes: pixels per line times depth / 8. A padded RGB line gives 1088 *
    // 4 = 4352, not 1024 * 4; the 5:6:5 mode gives 800 * 2 = 1600.
    uint16_t depth, linelength;
    // Position is the lowest bit of the colour and size the number of bits, so red mask 0xF800
    // gives 5, 11. An empty mask gives 0, 0.
    uint8_t colours[8];  // red size, pos, green size, pos, blue size, pos, reserved size, pos
    // Bit 0 is set in each row. Bit 1 joins it only when the base does not fit in 32 bits, giving
    // 3.
    uint32_t capabilities;
  };
  const Case cases[] = {
      {"RGB, lines padded", {1024, 768, PixelRedGreenBlueReserved8BitPerColor, {}, 1088}, 0x80000000, 32, 4352,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"BGR", bgr(1280, 800), 0xC0000000, 32, 5120, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"bit mask 5:6:5", masked(800, 600, kMask565), 0xE0000000, 16, 1600, {5, 11, 6, 5, 5, 0, 0, 0}, 1},
      {"bit mask with reserved bits", masked(640, 480, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}), 0x1000,
       32, 2560, {10, 20, 10, 10, 10, 0, 2, 30}, 1},
      // Sizes add up, gaps do not count: 8 bits of 28 spanned.
      {"bit mask with a gap", masked(100, 10, kMaskGap), 0x1000, 8, 100, {4, 24, 0, 0, 4, 0, 0, 0}, 1},
      {"above 4 GiB", bgr(640, 480), 0x120000000, 32, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One mode and no video option: the mode described is the current one, with no mode change
    // involved.
    fake::Gop gop(fw, {c.mode});
    gop.set_frame_buffer_base(c.base);
    si = {};
    std::memset(&si, 0x5A, sizeof(si));  // the set-up writes only the frame-buffer fields
    ASSERT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
    EXPECT_EQ(si.lfb_width, c.mode.width);
    EXPECT_EQ(si.lfb_height, c.mode.height);
    EXPECT_EQ(si.lfb_depth, c.depth);
    EXPECT_EQ(si.lfb_linelength, c.linelength);
    // The size counts whole lines including padding: for the first row 4352 * 768 = 3342336 bytes.
    EXPECT_EQ(si.lfb_size, uint32_t{c.linelength} * c.mode.height);
    // The base is split into two 32-bit halves: 0x120000000 becomes 0x20000000 here and 1 in
    // ext_lfb_base.
    EXPECT_EQ(si.lfb_base, static_cast<uint32_t>(c.base));
    EXPECT_EQ(uint32_t{si.ext_lfb_base}, static_cast<uint32_t>(c.base >> 32));
    EXPECT_EQ(uint32_t{si.capabilities}, c.capabilities);
    EXPECT_EQ(si.pages, 1);
    // Gathered in the same order as Case::colours, so that one memcmp covers all eight and a
    // failure prints them as size,pos pairs. The int casts in that message are needed because a
    // uint8_t would be streamed as a character.
    const uint8_t colours[8] = {si.red_size, si.red_pos, si.green_size, si.green_pos,
                                si.blue_size, si.blue_pos, si.rsvd_size, si.rsvd_pos};
    EXPECT_EQ(std::memcmp(colours, c.colours, 8), 0)
        << int(colours[0]) << "," << int(colours[1]) << " " << int(colours[2]) << "," << int(colours[3]) << " "
        << int(colours[4]) << "," << int(colours[5]) << " " << int(colours[6]) << "," << int(colours[7]);
    EXPECT_EQ(si.orig_x, 0x5A);  // the text-mode fields are not the set-up's
    EXPECT_EQ(si.vesapm_seg, 0x5A5A);
  }
}

// A plain TEST, since these helpers work on values alone and need no fake firmware. The masks
// cover the edges: no bit, only the top bit, and all 32 bits.
TEST(GopBits, MaskFieldsAndDepth) {
  using efi_stub::gop_mask_bits;
  EXPECT_EQ(gop_mask_bits(0).size, 0);
  EXPECT_EQ(gop_mask_bits(0).pos, 0);
  EXPECT_EQ(gop_mask_bits(0xF800).size, 5);
  EXPECT_EQ(gop_mask_bits(0xF800).pos, 11);
  EXPECT_EQ(gop_mask_bits(0x80000000).pos, 31);
  EXPECT_EQ(gop_mask_bits(0xFFFFFFFF).size, 32);

  efi_stub::gop_mode_info info{};
  info.format = PixelBitMask;
  EXPECT_EQ(efi_stub::gop_pixel_depth(info), 0u);  // no bits at all
  info.masks = kMaskGap;
  EXPECT_EQ(efi_stub::gop_pixel_depth(info), 28u);  // the span, not the bits set
  info.masks = kMask888;
  EXPECT_EQ(efi_stub::gop_pixel_depth(info), 24u);
  // The masks from the step before are still set. For the RGB format they must be ignored, so the
  // depth is 32 and not 24.
  info.format = PixelRedGreenBlueReserved8BitPerColor;
  EXPECT_EQ(efi_stub::gop_pixel_depth(info), 32u);
}

// ---------------------------------------------------------------------------------------------------
// Which mode

// Numbered as they are in the GOP: several resolutions, formats and depths, some twice.
std::vector<GopMode> mode_list() {
  return {bgr(1024, 768),                   // 0
          masked(1920, 1080, kMask888),     // 1: 24 bits
          bgr(1920, 1080),                  // 2
          rgb(800, 600),                    // 3
          blt(800, 600),                    // 4
          masked(800, 600, kMask888),       // 5: 24 bits
          bgr(1280, 1024),                  // 6
          masked(800, 600, kMask565)};      // 7: 16 bits
}

TEST_F(GraphicsTest, ModeChoice) {
  // Each row starts the GOP in mode current, applies option, and expects the GOP to end in
  // final_mode. A request that cannot be met is not an error of the set-up: it still returns
  // EFI_SUCCESS and describes the mode it stayed in.
  struct Case {
    const char *option;
    uint32_t current;
    uint32_t final_mode;
    std::string printed;
  };
  const std::string invalid = "EFI stub: ERROR: Requested mode is invalid\r\n";
  // The list has eight modes, so mode=8 is the first number out of range, and 4294967295 is the
  // largest a 32-bit number can hold. mode=4 is in range but has no frame buffer, hence its
  // different message. An unmatched resolution prints nothing. In the last row the later mode=1
  // replaces list, so no listing appears.
  const Case cases[] = {
      {"", 0, 0, ""},
      {"auto", 0, 2, ""},            // 1920x1080 at 32 bits beats the 24-bit one of the same area
      {"1920x1080", 0, 1, ""},       // the lowest-numbered match
      {"1920x1080-bgr", 0, 2, ""},
      {"1920x1080-rgb", 0, 0, ""},   // no match: the current mode stays
      {"1920x1080-24", 0, 1, ""},
      {"800x600-24", 0, 5, ""},      // RGB and BGR modes count as 32 bits
      {"800x600-32", 0, 3, ""},
      {"800x600-16", 0, 7, ""},
      {"800x600-bgr", 0, 0, ""},     // only RGB and unusable 800x600 modes besides the masks
      {"640x480", 6, 6, ""},
      {"mode=6", 0, 6, ""},
      {"mode=5", 2, 5, ""},
      {"mode=4", 0, 0, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"mode=8", 0, 0, invalid},
      {"mode=4294967295", 3, 3, invalid},
      {"list,mode=1", 6, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    // The console text and the parsed option both outlive a row, so they are cleared before the
    // next option is parsed.
    fw.console.clear();
    efi_stub::video_option = {};
    wish(c.option);
    fake::Gop gop(fw, mode_list(), c.current);
    si = {};
    ASSERT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(gop.current_mode(), c.final_mode);
    // SetMode is expected exactly once when the mode changes and not at all when it stays: "auto"
    // from mode 0 gives {2}, "mode=8" gives an empty list.
    const std::vector<uint32_t> set_calls =
        c.final_mode == c.current ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.final_mode};
    EXPECT_EQ(gop.set_mode_calls, set_calls);
    EXPECT_EQ(si.lfb_width, gop.modes[c.final_mode].width);
    EXPECT_EQ(console(), c.printed);
  }
}

// Starting from mode 0 the same option picks mode 1, the first match. Here mode 2 is already
// current and fits, so it is kept; a scan that came first would switch needlessly to mode 1.
TEST_F(GraphicsTest, CurrentModeThatMatchesIsKeptWithoutAScan) {
  wish("1920x1080");
  fake::Gop gop(fw, mode_list(), 2);  // mode 1 matches too, and comes first
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_TRUE(gop.query_calls.empty());
  EXPECT_TRUE(gop.set_mode_calls.empty());
}

// The number is compared with the current mode before any QueryMode, so asking for mode 3 while in
// it costs no firmware call.
TEST_F(GraphicsTest, WantedModeNumberThatIsCurrentIsNotQueried) {
  wish("mode=3");
  fake::Gop gop(fw, mode_list(), 3);
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_TRUE(gop.query_calls.empty());
  EXPECT_TRUE(gop.set_mode_calls.empty());
}

// Runs twice because a failing QueryMode may or may not hand out an information buffer. If it
// does, the buffer must still be freed, and the memory check at the end of each round catches a
// leak.
TEST_F(GraphicsTest, ModesThatCannotBeQueriedArePassedOver) {
  for (bool returns_info : {false, true}) {
    SCOPED_TRACE(returns_info ? "the failing QueryMode hands out information" : "it hands out nothing");
    fake::Gop gop(fw, mode_list(), 0);
    // With both 1920x1080 modes out, mode 6 has the largest area: 1280 * 1024 = 1310720 pixels
    // against 786432 for mode 0.
    gop.query_fail[1] = EFI_DEVICE_ERROR;
    gop.query_fail[2] = EFI_DEVICE_ERROR;
    gop.query_failure_returns_info = returns_info;
    efi_stub::video_option = {};
    wish("auto");
    ASSERT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(gop.current_mode(), 6u);  // the largest of the modes that answered
    // Eight queries for eight modes: a failure does not end the scan.
    EXPECT_EQ(gop.query_calls.size(), 8u);

    // The same GOP is now in mode 6. Asking for a mode by number reports the failed query, where
    // the scan above passes over it, and the GOP stays in mode 6.
    fw.console.clear();
    efi_stub::video_option = {};
    wish("mode=2");
    ASSERT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(gop.current_mode(), 6u);
    EXPECT_EQ(console(), "EFI stub: ERROR: Couldn't get mode information\r\n");
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

// The current mode is usable, the scan finds none (every query fails): the GOP stays in it rather
// than going to mode 0, which here is one without a frame buffer.
TEST_F(GraphicsTest, AutoWithoutAUsableModeKeepsTheCurrentOne) {
  wish("auto");
  fake::Gop gop(fw, {blt(800, 600), bgr(640, 480)}, 1);
  gop.query_fail[0] = gop.query_fail[1] = EFI_DEVICE_ERROR;
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_TRUE(gop.set_mode_calls.empty());
  EXPECT_EQ(si.lfb_width, 640);
}

// The request is tried once and refused. screen_info must then hold 1024x768, the mode still in
// force, because describing the wanted 1280x1024 would give a wrong layout for the frame buffer.
TEST_F(GraphicsTest, FailedSetModeDescribesTheModeStillCurrent) {
  wish("mode=6");
  fake::Gop gop(fw, mode_list(), 0);
  gop.set_mode_status = EFI_DEVICE_ERROR;
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{6});
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(si.lfb_width, 1024);
  EXPECT_EQ(si.lfb_height, 768);
}

// The description has to be taken after SetMode: address, depth and line length all belong to mode
// 7. The line length is 800 * 2 = 1600, and red starts at bit 11 of mask 0xF800.
TEST_F(GraphicsTest, NewModeIsDescribedWithItsFrameBuffer) {
  wish("800x600-16");
  fake::Gop gop(fw, mode_list(), 0);
  ASSERT_EQ(setup(), EFI_SUCCESS);
  ASSERT_EQ(gop.current_mode(), 7u);
  EXPECT_EQ(boot_protocol::frame_buffer_address(si), gop.mode_record().FrameBufferBase);
  EXPECT_EQ(si.lfb_depth, 16);
  EXPECT_EQ(si.lfb_linelength, 1600);
  EXPECT_EQ(si.red_pos, 11);
}

// ---------------------------------------------------------------------------------------------------
// "list"

constexpr const char *kListing =
    "Available graphics modes are 0-6\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 1024x768-rgb\r\n"
    "Mode   1   : Resolution 1920x1080-24\r\n"
    "Mode   2 * : Resolution 1280x1024-bgr\r\n"
    "Mode   3   : Resolution 800x600-16\r\n"
    "Mode   4   : Resolution 1x1-\r\n"
    "Mode   5  -: Resolution 800x600-blt\r\n"
    "Mode   6  -: Resolution 2x2-xxx\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

// Entry n is line n of kListing, so the two must be changed together. Mode 4 has only empty masks,
// so its depth is 0 and nothing follows the dash. Modes 5 and 6 are the ones flagged as unusable,
// for having no frame buffer and an unknown format.
std::vector<GopMode> listed_modes() {
  return {rgb(1024, 768),   masked(1920, 1080, kMask888), bgr(1280, 1024), masked(800, 600, kMask565),
          masked(1, 1, {}), blt(800, 600),                {2, 2, PixelFormatMax}};
}

// The key is queued before the set-up runs, so the wait ends with a key. It is read once, the
// timer event is closed, and no stall is made, since that is the fallback for a wait that fails.
// The list alone changes no mode.
TEST_F(GraphicsTest, ListShowsEveryModeAndWaitsForAKey) {
  fake::Events events(fw);
  events.keys.push_back({0, u'x'});
  wish("list");
  fake::Gop gop(fw, listed_modes(), 2);
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(console(), kListing);
  EXPECT_TRUE(gop.set_mode_calls.empty());
  EXPECT_EQ(si.lfb_width, 1280);
  ASSERT_EQ(events.timers.size(), 1u);
  EXPECT_EQ(events.timers[0].type, TimerRelative);
  EXPECT_EQ(events.timers[0].trigger_time, 100'000'000u);  // 10 s in 100 ns units
  EXPECT_EQ(events.read_keys.size(), 1u);
  EXPECT_EQ(events.open_events(), 0u);
  EXPECT_TRUE(fw.stalls.empty());
}

// Even at the quiet level the listing comes out complete, as it is the answer the user asked for
// and not a log message.
TEST_F(GraphicsTest, ListShowsItsLinesAtEveryLogLevel) {
  fake::Events events(fw);
  efi_stub::stub_log_level = efi_stub::kLogLevelQuiet;
  wish("list");
  fake::Gop gop(fw, listed_modes(), 2);
  ASSERT_EQ(setup(), EFI_SUCCESS);
  EXPECT_EQ(console(), kListing);
}

TEST_F(GraphicsTest, ListGoesOnAfterTheTimeOutOrAFailedWait) {
  // No key is queued in any row. A time-out is a normal end and prints nothing; a wait that fails,
  // or cannot start without console input, prints an error and falls back to a stall of the same
  // length. Stall counts in microseconds, so 10'000'000 is 10 seconds.
  struct Case {
    const char *what;
    EFI_STATUS wait_status;
    bool console_in;
    std::string printed;
    std::vector<UINTN> stalls;
  };
  const std::string cannot = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  const Case cases[] = {
      {"time-out", EFI_SUCCESS, true, "", {}},
      {"the wait fails", EFI_DEVICE_ERROR, true, cannot, {10'000'000}},
      {"no console input", EFI_SUCCESS, false, cannot, {10'000'000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Events events(fw);
    events.wait_status = c.wait_status;
    fw.system_table.ConIn = c.console_in ? &fw.console.in : nullptr;
    fw.console.clear();
    fw.stalls.clear();
    efi_stub::video_option = {};
    wish("list");
    fake::Gop gop(fw, listed_modes(), 2);
    ASSERT_EQ(setup(), EFI_SUCCESS);
    EXPECT_EQ(console(), kListing + c.printed);
    EXPECT_EQ(fw.stalls, c.stalls);
    EXPECT_TRUE(gop.set_mode_calls.empty());
    EXPECT_EQ(events.open_events(), 0u);
  }
  // The last row leaves ConIn null, so it is put back for whatever uses the fixture's system table
  // afterwards.
  fw.system_table.ConIn = &fw.console.in;
}

}  // namespace
