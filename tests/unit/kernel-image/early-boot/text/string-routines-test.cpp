// The image's string and memory routines (namespace early in host builds).
#include "early-boot/text/string-routines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "early-boot/console/console.h"
#include "early-state.h"

namespace {

using early_test::EarlyBootTest;

// Pins down the results of the image's own string and memory routines, above all where the C
// library leaves them open: memcmp gives 1 for a difference in either direction, strcmp the
// difference of the two bytes, strncmp just -1, 0 or 1. The calls are qualified with early::
// because the host library has functions of the same names. The memcpy tests also set the serial
// port and read what the fake UART transmitted, since the overlap warning is printed there.
TEST(EarlyMemcmp, ReportsOnlyEqualOrDifferent) {
  EXPECT_EQ(early::memcmp("abc", "abc", 3), 0);
  EXPECT_EQ(early::memcmp("abc", "abd", 3), 1);
  EXPECT_EQ(early::memcmp("abd", "abc", 3), 1);  // no order
  EXPECT_EQ(early::memcmp("abX", "abY", 2), 0);  // only n bytes
  EXPECT_EQ(early::memcmp("\x80", "\x7f", 1), 1);
}

TEST(EarlyMemcmp, ZeroLengthIsEqual) {
  // REPE CMPSB with a count of 0 compares nothing and leaves stale flags; the answer must be 0.
  EXPECT_EQ(early::memcmp("x", "y", 0), 0);
  // With a count of 0 the pointers must not be followed, so null is accepted.
  EXPECT_EQ(early::memcmp(nullptr, nullptr, 0), 0);
}

TEST(EarlyStrcmp, DifferenceOfFirstDifferingBytesAsUnsigned) {
  struct Case {
    const char *a, *b;
    int expected;
  };
  // At the end of the shorter string its NUL takes part: "ab" against "abc" gives 0 - 'c'. The
  // byte 0xff counts as 255, so the last row gives 158; as a signed char it would give -98.
  const Case cases[] = {
      {"", "", 0},          {"abc", "abc", 0},       {"abc", "abd", 'c' - 'd'},
      {"abd", "abc", 1},    {"ab", "abc", -'c'},     {"abc", "ab", 'c'},
      {"\xff", "a", 0xff - 'a'},
  };
  for (const Case &c : cases) EXPECT_EQ(early::strcmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(EarlyStrncmp, SignOfFirstDifferenceWithinN) {
  struct Case {
    const char *a, *b;
    size_t n;
    int expected;
  };
  // A NUL in both strings ends the comparison before n does, so the bytes after it in the last row
  // do not count.
  const Case cases[] = {
      {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},  {"abc", "abd", 2, 0}, {"abc", "xyz", 0, 0},
      {"ab", "ab", 10, 0},   {"ab", "abc", 3, -1},  {"\xff", "a", 1, 1},  {"a\0x", "a\0y", 3, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(early::strncmp(c.a, c.b, c.n), c.expected) << c.a << " vs " << c.b;
}

TEST(EarlyStrlen, CountsUpToTheNulOrTheLimit) {
  EXPECT_EQ(early::strlen(""), 0u);
  EXPECT_EQ(early::strlen("hello"), 5u);
  EXPECT_EQ(early::strnlen("hello", 3), 3u);
  EXPECT_EQ(early::strnlen("hello", 9), 5u);
  EXPECT_EQ(early::strnlen("hello", 0), 0u);
}

TEST(EarlyStrstr, FindsTheFirstOccurrence) {
  const char *hay = "console=ttyS0 console=tty0";
  EXPECT_EQ(early::strstr(hay, "console"), hay);
  // "console=ttyS0 " takes 14 characters and the second "console=" 8, hence 22.
  EXPECT_EQ(early::strstr(hay, "tty0"), hay + 22);
  EXPECT_EQ(early::strstr(hay, ""), hay);
  EXPECT_EQ(early::strstr(hay, "tty1"), nullptr);
  EXPECT_EQ(early::strstr("", "a"), nullptr);
  const char *empty = "";
  EXPECT_EQ(early::strstr(empty, ""), empty);
  EXPECT_EQ(early::strstr("ab", "abc"), nullptr);
}

TEST(EarlyStrchr, TerminatorCountsForZero) {
  const char *s = "a,b";
  EXPECT_EQ(early::strchr(s, ','), s + 1);
  EXPECT_EQ(early::strchr(s, 'a'), s);
  EXPECT_EQ(early::strchr(s, 'z'), nullptr);
  EXPECT_EQ(early::strchr(s, 0), s + 3);
  const char *latin = "caf\xe9";
  // Where char is signed this byte reads as -23, so the argument 0xe9 matches only if both sides
  // are brought to the same type first.
  EXPECT_EQ(early::strchr(latin, 0xe9), latin + 3);
}

// Every length around the word size, every small distance, both directions: memmove must give what
// a copy through a temporary gives.
TEST(EarlyMemmove, MatchesACopyThroughATemporary) {
  for (size_t n = 0; n <= 40; ++n) {
    for (int distance = -17; distance <= 17; ++distance) {
      std::vector<uint8_t> buf(128);
      // Since 7 is odd, the 128 bytes are all different, and a byte copied from the wrong place
      // shows.
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);
      std::vector<uint8_t> expected = buf;
      // The copies stay inside the 128 bytes: the lowest destination is 23, and the highest end is
      // 57 + 40 = 97.
      const size_t src = 40, dst = static_cast<size_t>(40 + distance);
      std::vector<uint8_t> tmp(expected.begin() + src, expected.begin() + src + n);
      std::copy(tmp.begin(), tmp.end(), expected.begin() + dst);
      EXPECT_EQ(early::memmove(buf.data() + dst, buf.data() + src, n), buf.data() + dst);
      ASSERT_EQ(buf, expected) << "n=" << n << " distance=" << distance;
    }
  }
}

TEST(EarlyMemset, FillsExactlyNBytes) {
  for (size_t n : {0, 1, 7, 8, 9, 23}) {
    std::vector<uint8_t> buf(32, 0xAA);
    // Starting at offset 1 makes the address unaligned and leaves a 0xAA byte in front to catch a
    // write before the start.
    EXPECT_EQ(early::memset(buf.data() + 1, 0x1FF, n), buf.data() + 1);  // only the low byte counts
    for (size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], i >= 1 && i < n + 1 ? 0xFF : 0xAA) << n << " " << i;
  }
}

class EarlyMemcpyTest : public EarlyBootTest {};

TEST_F(EarlyMemcpyTest, OverlappingCopyWarnsAndStillMovesLikeMemmove) {
  early::serial_port_base = 0x3F8;
  std::vector<uint8_t> buf(16), expected(16);
  for (size_t i = 0; i < 16; ++i) buf[i] = expected[i] = static_cast<uint8_t>(i + 1);
  early::memmove(expected.data() + 1, expected.data(), 10);
  // The destination lies one byte above the source, so a plain upward copy would repeat the first
  // byte all the way.
  early::memcpy(buf.data() + 1, buf.data(), 10);
  EXPECT_EQ(buf, expected);
  EXPECT_EQ(ports->uart(0x3F8).transmitted, "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(EarlyMemcpyTest, HarmlessCopiesAreSilent) {
  early::serial_port_base = 0x3F8;
  std::vector<uint8_t> buf = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Copying upward reads the source bytes before they are overwritten, so this overlap does no
  // harm.
  early::memcpy(buf.data(), buf.data() + 2, 10);  // destination below the source
  EXPECT_EQ(buf, (std::vector<uint8_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 12}));
  uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
  early::memcpy(b, a, 4);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), std::vector<uint8_t>(a, a + 4));
  // The destination is above the source again, but with no bytes to copy nothing overlaps.
  early::memcpy(a + 1, a, 0);
  EXPECT_EQ(ports->uart(0x3F8).transmitted, "");
}

}  // namespace
