// The serial and VGA consoles against the fake port bus and a host text buffer.
#include "early-boot/console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "early-boot/console/fatal.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"

namespace {

using early_test::EarlyBootTest;
using early_test::FakePorts;

// Serial output alone: the screen is left without a size, so nothing here reaches VGA.
class EarlySerialTest : public EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    // Setting the base directly skips serial_init_port, so no set-up writes precede what a test
    // sends.
    early::serial_port_base = 0x3F8;
  }
  std::string sent() { return ports->uart(0x3F8).transmitted; }
};

TEST_F(EarlySerialTest, LineFeedsGoOutAsCarriageReturnLineFeed) {
  early::console_write_string("one\ntwo\n\n");
  EXPECT_EQ(sent(), "one\r\ntwo\r\n\r\n");
}

TEST_F(EarlySerialTest, WaitsForTheTransmitterThenSendsAnyway) {
  early::console_write_string("ab");
  EXPECT_EQ(ports->uart(0x3F8).status_reads, 2u);  // ready at once: one read per character
  // The transmitter now never reports ready. The wait gives up after 65535 status reads and writes
  // the character anyway, so a stuck UART slows the boot but cannot hang it.
  ports->uart(0x3F8).transmit_ready = false;
  ports->uart(0x3F8).status_reads = 0;
  early::serial_put_char('c');
  EXPECT_EQ(ports->uart(0x3F8).status_reads, 65535u);
  EXPECT_EQ(sent(), "abc");
}

TEST_F(EarlySerialTest, NumbersInEveryBase) {
  struct Case {
    uint64_t value;
    unsigned base, minimum;
    const char *text;
  };
  // The minimum pads with zeros on the left. Digits beyond 9 are lower-case letters, up to z for
  // 35. UINT64_MAX in base 2 needs 64 digits, the longest text a number can give.
  const Case cases[] = {
      {12, 10, 1, "12"},
      {0, 10, 1, "0"},
      {4660, 16, 16, "0000000000001234"},
      {0xdeadbeef, 16, 1, "deadbeef"},
      {255, 2, 1, "11111111"},
      {35, 36, 1, "z"},
      {5, 10, 3, "005"},
      {123456, 10, 3, "123456"},  // the minimum never cuts digits
      {UINT64_MAX, 10, 1, "18446744073709551615"},
      {UINT64_MAX, 2, 1, "1111111111111111111111111111111111111111111111111111111111111111"},
      {1, 2, 64, "0000000000000000000000000000000000000000000000000000000000000001"},
  };
  for (const Case &c : cases) {
    ports->uart(0x3F8).transmitted.clear();
    early::console_write_number(c.value, c.base, c.minimum);
    EXPECT_EQ(sent(), c.text) << c.value << " base " << c.base;
  }
  ports->uart(0x3F8).transmitted.clear();
  // Hex output is padded to 16 digits, while decimal output uses only the digits it needs.
  early::console_write_hex(4660);
  early::console_write_string(" ");
  early::console_write_dec(4660);
  EXPECT_EQ(sent(), "0000000000001234 4660");
}

TEST_F(EarlySerialTest, ProgramsTheUartInOrder) {
  early::serial_port_base = 0;
  ports->uart(0x2F8).line_control = 0x1B;  // whatever the firmware left: replaced by 8N1 first
  // The order matters because the divisor shares its ports with other registers: with bit 7 of
  // line control set (0x83), offsets 0 and 1 are the divisor's low and high bytes; otherwise they
  // are data and interrupt enable. The divisor is 115200 / 38400 = 3.
  early::serial_init_port(0x2F8, 38400);
  using W = FakePorts::Write;
  const std::vector<W> expected = {
      {0x2FB, 0x03}, {0x2F9, 0x00}, {0x2FA, 0x00}, {0x2FC, 0x03},  // 8N1, no interrupts, no FIFO, DTR+RTS
      {0x2FB, 0x83}, {0x2F8, 3},    {0x2F9, 0},    {0x2FB, 0x03},  // divisor 3 behind the latch
  };
  EXPECT_EQ(ports->writes(), expected);
  // Programming a port also selects it for later output.
  EXPECT_EQ(early::serial_port_base, 0x2F8);
}

TEST_F(EarlySerialTest, DivisorForEachRate) {
  struct Case {
    uint64_t rate;
    unsigned divisor;
  };
  // The divisor is 115200 / rate, kept within 1 to 0xFFFF. A rate of 0 means the default 9600,
  // giving 12; 1000000 would divide to 0 and becomes 1; a rate of 1 would need 115200, which does
  // not fit 16 bits.
  const Case cases[] = {
      {0, 12},       {9600, 12},   {115200, 1},  {57600, 2}, {38400, 3},
      {230400, 1},   // faster than the UART clock: its fastest divisor, never 0
      {1000000, 1},  {50, 2304},   {1, 0xFFFF},
  };
  for (const Case &c : cases) {
    early::serial_init_port(0x3F8, c.rate);
    EXPECT_EQ(ports->uart(0x3F8).divisor(), c.divisor) << c.rate;
    // A latch left open would send the next characters into the divisor instead of the line.
    EXPECT_FALSE(ports->uart(0x3F8).latch_open());
  }
}

class EarlyVgaTest : public EarlyBootTest {
 protected:
  // A tiny screen, so that short strings reach the wrap and scroll paths.
  static constexpr int kCols = 10, kLines = 4;

  void SetUp() override {
    EarlyBootTest::SetUp();
    // Attribute bytes 0x07 everywhere, character bytes '.'.
    screen.assign(2 * kCols * kLines, 0x07);
    // Each cell is a character byte followed by an attribute byte. The '.' filler tells untouched
    // cells from those the console blanked with spaces.
    for (int i = 0; i < kCols * kLines; ++i) screen[2 * i] = '.';
    early::vga_mem = screen.data();
    early::vga_cols = kCols;
    early::vga_lines = kLines;
    early::vga_crtc_port = 0x3D4;
    // The cursor is kept in screen_info of the boot parameters, so the console needs them to know
    // where to write.
    early::shared_boot_params = &params;
  }
  std::string line(int y) const {
    std::string s;
    for (int x = 0; x < kCols; ++x) s.push_back(static_cast<char>(screen[2 * (y * kCols + x)]));
    return s;
  }
  bool attributes_untouched() const {
    for (int i = 0; i < kCols * kLines; ++i)
      if (screen[2 * i + 1] != 0x07) return false;
    return true;
  }
  void cursor_is(int x, int y) const {
    EXPECT_EQ(params.screen_info.orig_x, x);
    EXPECT_EQ(params.screen_info.orig_y, y);
    EXPECT_EQ(ports->cursor_position(0x3D4), static_cast<unsigned>(y * kCols + x));
  }

  std::vector<uint8_t> screen;
};

TEST_F(EarlyVgaTest, WritesAtTheCursorAndMovesIt) {
  params.screen_info.orig_x = 3;
  params.screen_info.orig_y = 1;
  early::console_write_string("ab\ncd\x01");
  EXPECT_EQ(line(0), "..........");
  EXPECT_EQ(line(1), "...ab.....");
  EXPECT_EQ(line(2), "cd\x01.......");  // control characters are stored like any other byte
  EXPECT_TRUE(attributes_untouched());
  cursor_is(3, 2);
  EXPECT_EQ(ports->uart(0x3F8).transmitted, "");  // no serial port set up
}

TEST_F(EarlyVgaTest, WrapsAtTheLastColumn) {
  early::console_write_string("0123456789AB");
  EXPECT_EQ(line(0), "0123456789");
  EXPECT_EQ(line(1), "AB........");
  cursor_is(2, 1);
}

TEST_F(EarlyVgaTest, FillingTheLastLineScrollsByOneLine) {
  params.screen_info.orig_y = 3;
  early::console_write_string("first\n");
  cursor_is(0, 3);
  early::console_write_string("0123456789");  // fills the last line exactly
  EXPECT_EQ(line(0), "..........");
  EXPECT_EQ(line(1), "first.....");
  EXPECT_EQ(line(2), "0123456789");
  EXPECT_EQ(line(3), "          ");
  EXPECT_TRUE(attributes_untouched());
  cursor_is(0, 3);
}

TEST_F(EarlyVgaTest, EmptyTextStillSetsTheCursor) {
  params.screen_info.orig_x = 7;
  params.screen_info.orig_y = 2;
  early::console_write_string("");
  cursor_is(7, 2);
  // The cursor position goes out as two bytes, each taking an index write and a data write to the
  // controller, hence four writes.
  EXPECT_EQ(ports->writes().size(), 4u);
}

TEST_F(EarlyVgaTest, MonochromeControllerPort) {
  early::vga_crtc_port = 0x3B4;
  early::console_write_string("x");
  // One character moves the cursor to cell 1, and only the controller at the configured port hears
  // of it.
  EXPECT_EQ(ports->cursor_position(0x3B4), 1u);
  EXPECT_EQ(ports->cursor_position(0x3D4), 0u);
}

TEST_F(EarlyVgaTest, ACursorOutsideTheScreenStartsAFreshBottomLine) {
  // Used as it stands, this position would address memory far past the 4 x 10 cells.
  params.screen_info.orig_x = 200;
  params.screen_info.orig_y = 200;
  early::console_write_string("z");
  EXPECT_EQ(line(3), "z         ");
  cursor_is(1, 3);
}

TEST_F(EarlyVgaTest, NoScreenSizeMeansNoOutput) {
  // Either dimension being 0 is enough to switch the screen off, so each is tried alone. Even the
  // cursor is not updated, which the access count shows.
  early::vga_lines = 0;
  early::console_write_string("hidden");
  early::vga_lines = kLines;
  early::vga_cols = 0;
  early::console_write_string("hidden");
  EXPECT_EQ(line(0), "..........");
  EXPECT_EQ(ports->accesses(), 0u);
}

TEST_F(EarlyVgaTest, FatalErrorOnBothConsolesThenHalts) {
  std::string message = fatal_message([] { early::fatal_error("Destination address too large"); });
  EXPECT_EQ(message, "Destination address too large");
  EXPECT_EQ(ports->uart(0x3F8).transmitted,
            "\r\n\r\nDestination address too large\r\n\r\n -- System halted");
  // From the top left: two line feeds, the message over three lines, two line feeds and the tail
  // over two more, so the screen has scrolled three times.
  EXPECT_EQ(line(0), "too large ");
  // The second of the two line feeds before the tail leaves this line empty.
  EXPECT_EQ(line(1), "          ");
  EXPECT_EQ(line(2), " -- System");
  EXPECT_EQ(line(3), " halted   ");
  // The tail's first ten characters fill one line; the remaining " halted" is seven long and
  // leaves the cursor at column 7.
  cursor_is(7, 3);
}

TEST_F(EarlyVgaTest, WarningsAndFatalPrintf) {
  early::serial_port_base = 0x3F8;
  // A warning gets the same blank lines around it as a fatal error, but returns to its caller.
  early::print_warning("careful");
  EXPECT_EQ(ports->uart(0x3F8).transmitted, "\r\n\r\ncareful\r\n\r\n");
  // A line feed at the end of the format does not appear in the message, and %% comes out as a
  // single percent sign.
  EXPECT_EQ(fatal_message([] { early::fatal_printf("TDX: Failed to accept memory\n"); }),
            "TDX: Failed to accept memory");
  EXPECT_EQ(fatal_message([] { early::fatal_printf("100%% done"); }), "100% done");
}

// Uses no fixture, so that the port bus exists only inside the inner block and is gone when the
// fatal error is raised.
TEST(EarlyConsoleDead, NothingSetUpTouchesNoPort) {
  early_test::reset_early_state();
  {
    FakePorts ports;
    early::console_write_string("nobody listens\n");
    early::console_write_hex(1);
    EXPECT_EQ(ports.accesses(), 0u);
  }
  // The EFI road: not even a port table. A fatal error still halts, silently.
  EXPECT_THROW(early::fatal_error("silent"), early::host::halted);
}

}  // namespace
