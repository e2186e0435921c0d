// The kernel image's formatter and the EFI entry stub's console output and leveled messages.
#include "efi-entry/print/print.h"

#include <gtest/gtest.h>

#include <stdarg.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "early-boot/console/formatter.h"
#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using efi_stub::efi_log_printf;
using efi_stub_test::StubOptionsTest;

// What the formatter makes of a format with a buffer large enough for all of it.
std::string fmt(const char *format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int result = early::stub_vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  const std::string text(buffer);
  // The formatter's result counts the whole output even when it is cut, so this equality also
  // proves that 512 bytes were enough and that no NUL landed inside the text.
  EXPECT_EQ(result, static_cast<int>(text.size())) << "format \"" << format << "\"";
  return text;
}

// Both sides are finished strings: fmt runs while the table is being built, so its own check of
// the returned length reports before the comparison loop starts.
struct FormatCase {
  std::string actual;
  std::string expected;
};

TEST(StubFormatterTest, ConversionTable) {
  // One character each of one, two, three and four UTF-8 bytes; the last is a surrogate pair in
  // UTF-16.
  const char16_t kText[] = u"h\u00e9\u20ac\U0001F600";
  // Half a surrogate pair has no UTF-8 form and comes out as U+FFFD, the bytes EF BF BD.
  const char16_t kLoneLow[] = {0xDC00, 0};
  // A high surrogate without its low half is replaced alone; the unit after it is still formatted,
  // so the letter survives.
  const char16_t kHighThenA[] = {0xD83D, u'a', 0};
  // Two bytes of letters and four for the pair: precisions 4 and 5 drop the pair whole, 6 lets it
  // through.
  const char16_t kSmile[] = u"ab\U0001F600";
  // Integer qualifiers cut the argument before it is printed: 511 is 0x1FF, whose low byte 0xFF
  // reads as -1 under %hhd, and 0x18000 becomes 0x8000, -32768, under %hd. Widths and precisions
  // of text count UTF-8 bytes: %4lc of U+00E9 gets two spaces because the character takes two
  // bytes. A null string prints (null), or nothing if the precision is below those six characters.
  // An unsupported conversion such as %zu or %q ends the output there, and the text before it
  // stays.
  const FormatCase cases[] = {
      // Decimal, signed by qualifier width.
      {fmt("%d", 0), "0"},
      {fmt("%i", 123), "123"},
      {fmt("%d", INT_MIN), "-2147483648"},
      {fmt("%ld", INT64_MIN), "-9223372036854775808"},
      {fmt("%lld", -1LL), "-1"},
      {fmt("%hhd", 511), "-1"},
      {fmt("%hd", 0x18000), "-32768"},
      {fmt("%#d", 5), "5"},
      {fmt("%+d", 5), "+5"},
      {fmt("% d", 5), " 5"},
      {fmt("%+d", -5), "-5"},
      {fmt("%+.0d", 0), "+"},
      // Unsigned: zero-extended by qualifier width, '#' '+' ' ' ignored.
      {fmt("%u", 0xFFFFFFFFu), "4294967295"},
      {fmt("%lu", UINT64_MAX), "18446744073709551615"},
      {fmt("%llu", 0ULL), "0"},
      {fmt("%hu", 0x10005), "5"},
      {fmt("%.0hhu", 0), ""},
      {fmt("%.0hhu", 32), "32"},
      {fmt("%+u", 5), "5"},
      {fmt("% #u", 5), "5"},
      // Octal and hexadecimal.
      {fmt("%o", 8), "10"},
      {fmt("%#o", 8), "010"},
      {fmt("%#o", 0), "0"},
      {fmt("%#.0o", 0), "0"},
      {fmt("%#.3o", 8), "010"},
      {fmt("%lo", UINT64_MAX), "1777777777777777777777"},
      {fmt("%x", 255), "ff"},
      {fmt("%X", 0xABCDEFu), "ABCDEF"},
      {fmt("%#x", 0), "0x0"},
      {fmt("%#X", 0xAB), "0XAB"},
      {fmt("%#08x", 255), "0x0000ff"},
      {fmt("%lx", UINT64_MAX), "ffffffffffffffff"},
      {fmt("%hhx", 0x1FF), "ff"},
      {fmt("%p", reinterpret_cast<void *>(255)), "00000000000000ff"},
      {fmt("%#p", reinterpret_cast<void *>(255)), "0x00000000000000ff"},
      {fmt("%hhp", reinterpret_cast<void *>(0x123456789AULL)), "000000123456789a"},
      // Widths, precisions and the flags that cancel each other.
      {fmt("%3u", 5), "  5"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%-5d|", -3), "-3   |"},
      {fmt("%-05d|", 7), "7    |"},
      {fmt("%05.2d", 7), "   07"},
      {fmt("%.3d", 7), "007"},
      {fmt("%8.3x", 0xA), "     00a"},
      {fmt("%*d", 4, 7), "   7"},
      {fmt("%*d|", -4, 7), "7   |"},
      {fmt("%.*d", -1, 7), "7"},
      {fmt("%.*d", 3, 7), "007"},
      {fmt("%020p", reinterpret_cast<void *>(1)), "00000000000000000001"},
      // Characters.
      {fmt("%c", 'A'), "A"},
      {fmt("%3c", 'A'), "  A"},
      {fmt("%-3c|", 'A'), "A  |"},
      {fmt("%03c", 'A'), "  A"},
      {fmt("%c", 0x141), "A"},
      {fmt("%lc", 0xE9), "\xC3\xA9"},
      {fmt("%lc", 0x20AC), "\xE2\x82\xAC"},
      {fmt("%lc", 0xD800), "\xEF\xBF\xBD"},
      {fmt("%4lc|", 0xE9), "  \xC3\xA9|"},
      {fmt("%llc", 0x141), "A"},
      // 8-bit strings and the null pointer.
      {fmt("%s", "abc"), "abc"},
      {fmt("%.2s", "abc"), "ab"},
      {fmt("%5s", "ab"), "   ab"},
      {fmt("%-5s|", "ab"), "ab   |"},
      {fmt("%05s", "ab"), "   ab"},
      {fmt("%s", static_cast<char *>(nullptr)), "(null)"},
      {fmt("%.3s", static_cast<char *>(nullptr)), ""},
      {fmt("%.5s", static_cast<char *>(nullptr)), ""},
      {fmt("%.6s", static_cast<char *>(nullptr)), "(null)"},
      {fmt("%8s", static_cast<char *>(nullptr)), "  (null)"},
      {fmt("%ls", static_cast<char16_t *>(nullptr)), "(null)"},
      {fmt("%.0ls", static_cast<char16_t *>(nullptr)), ""},
      // UTF-16 strings.
      {fmt("%ls", kText), "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {fmt("%.3ls", u"a\u00e9\u20ac"), "a\xC3\xA9"},
      {fmt("%ls", kLoneLow), "\xEF\xBF\xBD"},
      {fmt("%ls", kHighThenA), "\xEF\xBF\xBD" "a"},
      {fmt("%.4ls", kSmile), "ab"},
      {fmt("%.5ls", kSmile), "ab"},
      {fmt("%.6ls", kSmile), "ab\xF0\x9F\x98\x80"},
      {fmt("%7ls|", u"a\u00e9"), "    a\xC3\xA9|"},
      {fmt("%-4ls|", u"\u20ac"), "\xE2\x82\xAC |"},
      {fmt("%lls", "8-bit"), "8-bit"},
      // Percent signs and the end of formatting.
      {fmt("100%%"), "100%"},
      {fmt("%%d"), "%d"},
      {fmt("abc%"), "abc"},
      {fmt("abc%zu", size_t{1}), "abc"},
      {fmt("a%5%b"), "a"},
      {fmt("x%Ld", 1), "x"},
      {fmt("x%llld", 1), "x"},
      {fmt("%d%q%d", 1, 2), "1"},
  };
  for (const FormatCase &c : cases) EXPECT_EQ(c.actual, c.expected);
}

// The decimal path regroups the value into base-10000 pieces with multiplications only; every
// carry boundary and a random sample must agree with the host's own conversion.
TEST(StubFormatterTest, DecimalPathAgreesWithTheHost) {
  std::vector<uint64_t> values = {0, UINT64_MAX};
  // The bound keeps p * 10 from overflowing: the last p is 10^18, and the loop ends when p reaches
  // 10^19, which still fits in 64 bits.
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p * 10 - 1);
  }
  // Powers of two with their neighbours and complements put long runs of ones and zeros through
  // the multiplications.
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t p = uint64_t{1} << bit;
    values.insert(values.end(), {p - 1, p, p + 1, ~p});
  }
  // Covers all values of the lowest piece, with and without a piece above it; the first carry
  // comes between 9999 and 10000.
  for (uint64_t v = 0; v < 20000; ++v) values.push_back(v);
  // A fixed seed makes the sample the same in each run, so a failure can be repeated.
  std::mt19937_64 random(0x5EED);
  // Without the shift nearly all samples would have 17 digits or more; shifting by 0 to 63 bits
  // spreads them over the shorter lengths too.
  for (int i = 0; i < 200000; ++i) values.push_back(random() >> (i % 64));
  for (uint64_t v : values) {
    char expected[32];
    snprintf(expected, sizeof(expected), "%" PRIu64, v);
    // ASSERT stops at the first wrong value, since one fault in the conversion could fail
    // thousands of these more than 200,000 values.
    ASSERT_EQ(fmt("%lu", v), expected);
  }
}

TEST(StubFormatterTest, StoresInsideTheBufferAndCountsEverything) {
  char buffer[8];
  memset(buffer, 'X', sizeof(buffer));
  // Size 0 stores nothing, not even the terminator, but still returns the length of the whole
  // text.
  EXPECT_EQ(early::stub_snprintf(buffer, 0, "abcdef"), 6);
  EXPECT_EQ(std::string(buffer, 8), "XXXXXXXX");

  // Three characters and a NUL fill the four bytes; the X at index 4 and after show that nothing
  // was written past the given size.
  EXPECT_EQ(early::stub_snprintf(buffer, 4, "abcdef"), 6);
  EXPECT_EQ(std::string(buffer, 8), std::string("abc\0XXXX", 8));

  memset(buffer, 'X', sizeof(buffer));
  EXPECT_EQ(early::stub_snprintf(buffer, 1, "%d", 12345), 5);
  EXPECT_EQ(std::string(buffer, 2), std::string("\0X", 2));

  // A UTF-8 character that would reach the buffer's last byte is dropped whole, never cut.
  memset(buffer, 'X', sizeof(buffer));
  // The two bytes of U+00E9 would take indices 1 and 2, but 2 is the last byte and kept for the
  // terminator. The character is dropped with a NUL at index 1, the z is counted but not stored,
  // and the result is 1 + 2 + 1 = 4.
  EXPECT_EQ(early::stub_snprintf(buffer, 3, "%lsz", u"a\u00e9"), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string("a\0\0X", 4));
  memset(buffer, 'X', sizeof(buffer));
  EXPECT_EQ(early::stub_snprintf(buffer, 4, "%ls", u"a\u00e9"), 3);
  EXPECT_EQ(std::string(buffer, 4), std::string("a\xC3\xA9\0", 4));
  memset(buffer, 'X', sizeof(buffer));
  // An exact fit: two letters, three bytes for U+20AC and the terminator at index 5.
  EXPECT_EQ(early::stub_snprintf(buffer, 6, "ab%lc", 0x20AC), 5);
  EXPECT_EQ(std::string(buffer, 6), std::string("ab\xE2\x82\xAC\0", 6));
  memset(buffer, 'X', sizeof(buffer));
  // With one byte less the character is dropped: one NUL goes where it would have begun, index 2,
  // and one into the last byte, index 4, while the X at index 3 stays as it was.
  EXPECT_EQ(early::stub_snprintf(buffer, 5, "ab%lc", 0x20AC), 5);
  EXPECT_EQ(std::string(buffer, 5), std::string("ab\0X\0", 5));

  // An unknown conversion keeps and terminates what came before it.
  memset(buffer, 'X', sizeof(buffer));
  EXPECT_EQ(early::stub_snprintf(buffer, sizeof(buffer), "ab%jd", 1), 2);
  EXPECT_STREQ(buffer, "ab");
}

// UTF-16 with a precision reads no unit beyond the bytes it may write: the load options are a
// buffer without a terminator, and ASan sees a read past the vector.
TEST(StubFormatterTest, PrecisionBoundsTheUtf16Read) {
  const std::vector<char16_t> units = {u'a', u'b', 0xD83D};  // no terminator, high surrogate last
  char buffer[16];
  // The letters use up the precision of 2, so the third unit need not be looked at.
  EXPECT_EQ(early::stub_snprintf(buffer, sizeof(buffer), "%.*ls", 2, units.data()), 2);
  EXPECT_STREQ(buffer, "ab");
  // After the two letters three of the five bytes are left. A pair needs four, so the formatter
  // must give up at the high surrogate without reading the unit behind it, which here lies past
  // the vector's end.
  EXPECT_EQ(early::stub_snprintf(buffer, sizeof(buffer), "%.*ls", 5, units.data()), 2);
  EXPECT_STREQ(buffer, "ab");
}

// Hands the same va_list to two calls with no va_copy between them. Where va_list is an array
// type, as on x86-64 Linux, a formatter that read the caller's list directly would leave it
// advanced, and the second text would differ. Both buffers must hold 32 bytes.
int format_twice(char *first, char *second, const char *format, ...) {
  va_list args;
  va_start(args, format);
  early::stub_vsnprintf(first, 32, format, args);
  const int result = early::stub_vsnprintf(second, 32, format, args);
  va_end(args);
  return result;
}

TEST(StubFormatterTest, LeavesTheCallersArgumentListAlone) {
  char first[32], second[32];
  EXPECT_EQ(format_twice(first, second, "%d %s %lx", 7, "x", 0xABCULL), 7);
  EXPECT_STREQ(first, "7 x abc");
  EXPECT_STREQ(second, "7 x abc");
}

using StubConsoleTest = StubOptionsTest;

// Builds text from raw code units, because a universal character name cannot stand for half a
// surrogate pair.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

TEST_F(StubConsoleTest, LineFeedsGetCarriageReturnsInOneChunk) {
  efi_stub::efi_console_puts("a\nb");
  ASSERT_EQ(fw.console.writes.size(), 1u);
  EXPECT_EQ(fw.console.writes[0].text, u"a\r\nb");
}

TEST_F(StubConsoleTest, EmptyTextMakesNoCall) {
  efi_stub::efi_console_puts("");
  EXPECT_TRUE(fw.console.writes.empty());
}

TEST_F(StubConsoleTest, LongTextGoesOutInChunksOf126Units) {
  efi_stub::efi_console_puts(std::string(300, 'x').c_str());
  // 300 units split into 126 + 126 + 48.
  ASSERT_EQ(fw.console.writes.size(), 3u);
  EXPECT_EQ(fw.console.writes[0].text, std::u16string(126, u'x'));
  EXPECT_EQ(fw.console.writes[1].text, std::u16string(126, u'x'));
  EXPECT_EQ(fw.console.writes[2].text, std::u16string(48, u'x'));
}

// Two-unit items that arrive at unit 125 make a chunk of 127 units; they are never split.
TEST_F(StubConsoleTest, ChunksNeverSplitAPairOfUnits) {
  for (const char *tail : {"\n", "\xF0\x9F\x98\x80"}) {
    fw.console.clear();
    efi_stub::efi_console_puts((std::string(125, 'x') + tail + "y").c_str());
    ASSERT_EQ(fw.console.writes.size(), 2u) << tail;
    EXPECT_EQ(fw.console.writes[0].text.size(), 127u);
    EXPECT_EQ(fw.console.writes[1].text, u"y");
    EXPECT_EQ(fw.console_text(), std::u16string(125, u'x') + (tail[0] == '\n' ? u"\r\n" : u"\U0001F600") + u"y");
  }
}

TEST_F(StubConsoleTest, Utf8IsDecodedAndStrayBytesShowAsLatin1) {
  // A sequence that fails to decode gives up its first byte alone as a Latin-1 unit, and decoding
  // starts again at the next byte: C3 C3 A9 becomes U+00C3 and then U+00E9. Some literals are
  // split in two because a hex escape would otherwise take in the letter A or a that follows it.
  const struct {
    const char *bytes;
    std::u16string expected;
  } cases[] = {
      {"\xC3\xA9", u"\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xC0\xAF", units({0xC0, 0xAF})},                  // overlong
      {"\xE0\x80\xAF", units({0xE0, 0x80, 0xAF})},        // overlong, three bytes
      {"\xED\xA0\x80", units({0xED, 0xA0, 0x80})},        // a surrogate
      {"\xF4\x90\x80\x80", units({0xF4, 0x90, 0x80, 0x80})},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", units({0xF8, 0x88, 0x80, 0x80, 0x80})},  // five-byte lead
      {"\xC3" "A", units({0xC3, u'A'})},                  // continuation missing
      {"\xE2\x82", units({0xE2, 0x82})},                  // cut short by the end
      {"\x80" "a", units({0x80, u'a'})},                  // a lone continuation byte
      {"\xC3\xC3\xA9", units({0xC3, 0xE9})},              // refused lead, then a good sequence
  };
  for (const auto &c : cases) {
    fw.console.clear();
    efi_stub::efi_console_puts(c.bytes);
    EXPECT_EQ(fw.console_text(), c.expected) << c.bytes;
  }
}

TEST_F(StubConsoleTest, OneStringGoesToConOut) {
  efi_stub::efi_con_out_string(u"\u00e9t\u00e9");
  ASSERT_EQ(fw.console.writes.size(), 1u);
  EXPECT_EQ(fw.console.writes[0].text, u"\u00e9t\u00e9");
}

using StubLogTest = StubOptionsTest;

TEST_F(StubLogTest, LevelsBelowTheStubLogLevelAreShown) {
  // A marker is the byte 0x01 and a level character. A message is shown if its level is lower than
  // stub_log_level, so level 0 passes at 10, but an error is dropped at 0. Text without a marker,
  // or with STUB_CONT, is shown even at 0.
  const struct {
    int32_t log_level;
    const char *format;
    bool shown;
  } cases[] = {
      {7, STUB_ERR "x", true},    {7, STUB_WARN "x", true}, {7, STUB_INFO "x", true},
      {7, STUB_DEBUG "x", false}, {4, STUB_ERR "x", true},  {4, STUB_WARN "x", false},
      {4, STUB_INFO "x", false},  {10, STUB_DEBUG "x", true}, {10, "\001" "0x", true},
      {0, STUB_ERR "x", false},   {0, "x", true},           {0, STUB_CONT "x", true},
      {4, STUB_CONT "x", true},
  };
  for (const auto &c : cases) {
    fw.console.clear();
    efi_stub::stub_log_level = c.log_level;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
    // A format that is not a literal sets off the warning switched off here. The result counts the
    // x alone, without marker or prefix, and is 0 for a suppressed message.
    const int result = efi_log_printf(c.format);
#pragma clang diagnostic pop
    EXPECT_EQ(result, c.shown ? 1 : 0) << "level " << c.log_level << " format " << c.format + 1;
    EXPECT_EQ(!fw.console.writes.empty(), c.shown) << "level " << c.log_level << " format " << c.format + 1;
  }
}

TEST_F(StubLogTest, LeveledMessagesCarryThePrefixInACallOfTheirOwn) {
  const std::string text = "ERROR: Failed to load: 0x800000000000000e\n";
  // The returned length is that of the formatted text: marker, prefix and the added carriage
  // return are left out. EFI_NOT_FOUND is 14 with the top bit set, hence 0x800000000000000e.
  EXPECT_EQ(efi_log_printf(STUB_ERR "ERROR: Failed to %s: 0x%lx\n", "load", EFI_NOT_FOUND),
            static_cast<int>(text.size()));
  ASSERT_EQ(fw.console.writes.size(), 2u);
  EXPECT_EQ(fw.console.writes[0].text, u"EFI stub: ");
  EXPECT_EQ(fw.console.writes[1].text, u"ERROR: Failed to load: 0x800000000000000e\r\n");
}

TEST_F(StubLogTest, UnleveledAndContinuationTextHasNoPrefix) {
  efi_log_printf("mode %d\n", 3);
  efi_log_printf(STUB_CONT "more\n");
  EXPECT_EQ(console16(), u"mode 3\r\nmore\r\n");
}

TEST_F(StubLogTest, OtherBytesAfterTheMarkerAreText) {
  // The character 8 is not a level, so the 0x01 stays in the text, which makes three bytes, and no
  // prefix goes before it.
  EXPECT_EQ(efi_log_printf("\001" "8x"), 3);
  EXPECT_EQ(console16(), units({0x01, u'8', u'x'}));
}

TEST_F(StubLogTest, MessagesAreCutAt255Bytes) {
  const std::string exact(255, 'm');
  EXPECT_EQ(efi_log_printf(STUB_INFO "%s", exact.c_str()), 255);
  EXPECT_EQ(console(), "EFI stub: " + exact);

  fw.console.clear();
  const std::string longer(255, 'n');
  // 255 + 2 = 257 bytes: the last two are cut, the line feed among them, so the truncation mark
  // brings its own line end. The result is -1 although the cut text is printed.
  EXPECT_EQ(efi_log_printf(STUB_INFO "%s!\n", longer.c_str()), -1);
  EXPECT_EQ(console(), "EFI stub: " + longer + "[Message truncated]\r\n");
}

}  // namespace
