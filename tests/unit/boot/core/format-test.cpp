// The formatting engine: conversions as a table of exact outputs, the status texts, the buffer that
// starts on the stack and grows on the heap, console mode, and the faults that are assertions.
#include "boot/core/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "boot/core/memory.h"
#include "fake/firmware/fake-firmware.h"

namespace {

// printf_internal in allocating mode with the given status for "%m".
std::u16string format_with(EFI_STATUS status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  CHAR16 *s = stub::printf_internal(status, format, ap, /*allocate=*/true);
  va_end(ap);
  std::u16string r(s);
  stub::free(s);
  return r;
}

// The same through the console, which must take the whole text in one OutputString.
void print_with(EFI_STATUS status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  stub::printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);
}

// Runs f, which must halt with an assertion on expr raised in src/boot/core/format.cpp or memory.cpp.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("vantrel-boot: Assertion '" + expr + "' failed at src/boot/"), std::string::npos)
      << fw.console_utf8();
}

struct Case {
  std::u16string got;
  std::u16string want;
};

void check(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; i++) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

#define F(...) format_with(EFI_SUCCESS, __VA_ARGS__)

TEST(Format, Text) {
  fake::Firmware fw;
  const CHAR16 *no_wide = nullptr;
  const char *no_text = nullptr;
  const Case cases[] = {
      {F("plain"), u"plain"},
      {F("%5s", "ab"), u"   ab"},
      {F("%-5s|", "ab"), u"ab   |"},
      {F("%.1s", "ab"), u"a"},
      {F("%.s", "abc"), u"abc"},  // a '.' without digits leaves the precision unset
      {F("%.0s|", "abc"), u"|"},
      {F("%05s", "ab"), u"   ab"},  // text is padded with spaces even with '0'
      {F("%1s", "abc"), u"abc"},
      {F("%s", no_text), u"(null)"},
      {F("%ls", no_wide), u"(null)"},
      {F("%ls", u"w\u00e9de"), u"w\u00e9de"},
      {F("%.2ls", u"wide"), u"wi"},
      {F("%s", "\xc3\xa9"), u"\u00c3\u00a9"},  // 8-bit text is widened byte by byte
      {F("%*s", 4, "a"), u"   a"},
      {F("%*s|", -4, "a"), u"a   |"},
      {F("%.*s", 2, "abc"), u"ab"},
      {F("%.*s", -1, "abc"), u"abc"},
      {F("%c%c", 'x', 0x263A), u"x\u263a"},
      {F("%c", 0x1263A), u"\u263a"},  // the low 16 bits
      {F("%3c", 'y'), u"  y"},
      {F("100%%"), u"100%"},
      {F("%3%"), u"  %"},
      {F("a\nb\n\n"), u"a\r\nb\r\n\r\n"},
      {F("%s", "a\nb"), u"a\nb"},  // only the format's own line feeds become "\r\n"
  };
  check(cases, std::size(cases));
}

TEST(Format, Numbers) {
  fake::Firmware fw;
  int minus_one = -1;
  const Case cases[] = {
      {F("%d", 0), u"0"},
      {F("%05d", -42), u"-0042"},
      {F("%5d", -42), u"  -42"},
      {F("%-05d", 42), u"00042"},  // '0' wins over '-'
      {F("%-5d|", 42), u"42   |"},
      {F("%+d %+d % d", 5, -5, 5), u"+5 -5  5"},
      {F("%.3d", 7), u"007"},
      {F("%5.3d", -7), u" -007"},
      {F("%08.3d", 7), u"00000007"},
      {F("%u", 0), u"0"},
      {F("[%.0u]", 0), u"[]"},
      {F("[%3.0u]", 0), u"[]"},  // no digits, and no padding either
      {F("[%#.0x]", 0), u"[]"},
      {F("%.0u", 3), u"3"},
      {F("%08X", 255), u"000000FF"},
      {F("%02X", 5), u"05"},
      {F("%#x", 255), u"0xff"},
      {F("%#X", 171), u"0XAB"},
      {F("%X", 171), u"AB"},
      {F("%#06x", 255), u"0x00ff"},
      {F("%#8x|%-#8x|", 255, 255), u"    0xff|0xff    |"},
      {F("%i", minus_one), u"-1"},  // 32 bits, sign-extended
      {F("%u", minus_one), u"4294967295"},  // 32 bits, zero-extended
      {F("%x", minus_one), u"ffffffff"},
      {F("%hu %hhd", 70000, 300), u"70000 300"},  // 'h' changes nothing
      {F("%lu", UINT64_MAX), u"18446744073709551615"},
      {F("%zu", SIZE_MAX), u"18446744073709551615"},
      {F("%llu", uint64_t{1} << 40), u"1099511627776"},
      {F("%lld", INT64_MIN), u"-9223372036854775808"},
      {F("%ld %jd %td", int64_t{-5}, int64_t{-6}, int64_t{-7}), u"-5 -6 -7"},
      {F("%lx", uint64_t{0x123456789abcdef0}), u"123456789abcdef0"},
      {F("%*d|%-*d|", 4, 1, 3, 2), u"   1|2  |"},
      {F("%*d", -4, 1), u"1   "},
      {F("%.*d", 3, 1), u"001"},
      {F("%-+5d|", 3), u"+3   |"},
  };
  check(cases, std::size(cases));
}

TEST(Format, Pointers) {
  fake::Firmware fw;
  const Case cases[] = {
      {F("%p", nullptr), u"(null)"},
      {F("%p", reinterpret_cast<void *>(0x1234)), u"0x1234"},
      {F("%p", reinterpret_cast<void *>(0xABCDEF0123456789)), u"0xabcdef0123456789"},
      {F("%10p", reinterpret_cast<void *>(0xff)), u"      0xff"},
  };
  check(cases, std::size(cases));
}

TEST(Format, StatusTexts) {
  fake::Firmware fw;
  const Case cases[] = {
      {format_with(EFI_SUCCESS, "%m"), u"Success"},
      {format_with(EFI_WARN_FILE_SYSTEM, "%m"), u"File system"},
      {format_with(EFI_WARN_RESET_REQUIRED, "%m"), u"Reset required"},
      {format_with(8, "%m"), u"0x8"},  // one past the warnings
      {format_with(EFI_ERROR_BIT, "%m"), u"Error"},
      {format_with(0x800000000000000E, "%m"), u"Not found"},
      {format_with(efi_error_code(29), "%m"), u"Reserved (29)"},
      {format_with(efi_error_code(35), "%m"), u"HTTP error"},
      {format_with(efi_error_code(36), "%m"), u"0x8000000000000024"},  // one past the errors
      {format_with(0x1234, "%m"), u"0x1234"},
      {format_with(EFI_NOT_FOUND, "%-12m|%12m"), u"Not found   |   Not found"},
      {format_with(EFI_NOT_FOUND, "%.3m"), u"Not"},
      {F("%m"), u"Success"},
  };
  check(cases, std::size(cases));

  // Every error below 36 has a text.
  for (UINTN k = 0; k < 36; k++) EXPECT_NE(stub::status_text(efi_error_code(k)), nullptr) << k;
  EXPECT_EQ(stub::status_text(efi_error_code(36)), nullptr);
  EXPECT_EQ(stub::status_text(8), nullptr);
}

TEST(Format, XasprintfStatusIsSuccess) {
  fake::Firmware fw;
  CHAR16 *s = stub::xasprintf("%s: %m", "x");
  EXPECT_EQ(std::u16string(s), u"x: Success");
  stub::free(s);
  EXPECT_EQ(fw.memory_problems(), "");
}

// Up to 127 units the text lives in the state's own 128-unit buffer: the console gets one write and
// the pool is never asked.
TEST(FormatBuffer, ConsoleTextUpTo127UnitsNeedsNoAllocation) {
  fake::Firmware fw;
  std::string text(127, 'a');
  print_with(EFI_SUCCESS, "%s", text.c_str());
  ASSERT_EQ(fw.console.writes.size(), 1u);
  EXPECT_EQ(fw.console.writes[0].text, std::u16string(127, u'a'));
  EXPECT_TRUE(fw.pool.requests.empty());
}

TEST(FormatBuffer, ConsoleTextOf128UnitsGrowsAndIsFreed) {
  fake::Firmware fw;
  std::string text(100, 'b');
  print_with(EFI_NOT_FOUND, "%s%s: %m", text.c_str(), "0123456789abcdefghijklmn");  // 124 + 2 + 9 units
  ASSERT_EQ(fw.console.writes.size(), 1u);
  EXPECT_EQ(fw.console.writes[0].text, fake::to_utf16(text + "0123456789abcdefghijklmn: Not found"));
  ASSERT_EQ(fw.pool.requests.size(), 1u);
  EXPECT_EQ(fw.pool.requests[0].type, EfiLoaderData);
  EXPECT_EQ(fw.pool.requests[0].size, 2 * (124 + 2 + 9) * sizeof(CHAR16));  // twice what the last push needed
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(FormatBuffer, XasprintfAllocationSizes) {
  fake::Firmware fw;
  struct {
    size_t units;
    size_t block_bytes;
  } cases[] = {
      {0, 2},                    // just the NUL
      {10, 11 * 2},              // exactly the text and its NUL
      {127, 128 * 2},            // still built on the stack
      {128, 2 * 128 * 2},        // the grown buffer, returned as it is
      {200, 2 * 200 * 2},
  };
  for (const auto &c : cases) {
    std::string text(c.units, 'c');
    CHAR16 *s = stub::xasprintf("%s", text.c_str());
    EXPECT_EQ(std::u16string(s), std::u16string(c.units, u'c'));
    ASSERT_NE(fw.pool.block(s), nullptr);
    EXPECT_EQ(fw.pool.block(s)->size, c.block_bytes) << c.units;
    EXPECT_EQ(fw.pool.live_count(), 1u);  // a buffer outgrown on the way is released
    stub::free(s);
  }
}

TEST(FormatBuffer, GrowsToTwiceWhatIsNeeded) {
  fake::Firmware fw;
  std::string a(100, 'a'), b(100, 'b'), c(300, 'c');
  CHAR16 *s = stub::xasprintf("%s%s%s", a.c_str(), b.c_str(), c.c_str());
  EXPECT_EQ(std::u16string(s), fake::to_utf16(a + b + c));
  // 200 units need a 400-unit buffer; 500 then need 1000, and the first one is freed.
  ASSERT_EQ(fw.pool.requests.size(), 2u);
  EXPECT_EQ(fw.pool.requests[0].size, 400u * 2);
  EXPECT_EQ(fw.pool.requests[1].size, 1000u * 2);
  EXPECT_EQ(fw.pool.live_count(), 1u);
  stub::free(s);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(FormatFaults, AreAssertions) {
  const struct {
    const char *format;
    std::string expr;
  } cases[] = {
      {"%q", "Code should not be reached"},
      {"abc%", "Code should not be reached"},  // the format ends inside a specification
      {"%2147483648d", "Code should not be reached"},
      {"%.99999999999999999999999d", "Code should not be reached"},
      // The largest width passes the reader; the buffer for it cannot be had.
      {"%2147483647d", "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS"},
  };
  for (const auto &c : cases) {
    fake::Firmware fw;
    expect_assertion(fw, c.expr, [&] { (void)F(c.format, 1); });
  }
  {
    fake::Firmware fw;
    expect_assertion(fw, "format", [] { (void)F(nullptr); });
  }
  {
    fake::Firmware fw;
    std::string text(200, 'x');
    fw.pool.fail_next(1);
    expect_assertion(fw, "BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS",
                     [&] { print_with(EFI_SUCCESS, "%s", text.c_str()); });
    EXPECT_TRUE(fw.console.writes.size() >= 1);
  }
}

#undef F

}  // namespace
