// Number parsing with base detection, the checked variant and size suffixes.
#include "early-boot/text/number-parse.h"

#include <gtest/gtest.h>

namespace {

TEST(EarlyStringToU64, BaseDetectionAndStopPosition) {
  struct Case {
    const char *text;
    unsigned base;
    uint64_t value;
    size_t stop;  // characters consumed
  };
  const Case cases[] = {
      {"123", 0, 123, 3},
      {"0x1f", 0, 0x1f, 4},
      {"0X1F", 0, 0x1f, 4},
      {"0xg", 0, 0, 1},  // no hex digit after "0x": an octal 0 that stops at the x
      {"017", 0, 017, 3},
      {"019", 0, 01, 2},  // 9 is no octal digit
      {"0", 0, 0, 1},
      {"0x", 16, 0, 2},  // with base 16 the prefix goes whatever follows
      {"0x2e8,38400", 16, 0x2e8, 5},
      {"2e8", 16, 0x2e8, 3},
      {"ff", 10, 0, 0},
      {"115200n8", 0, 115200, 6},
      {"", 0, 0, 0},
      {"-1", 0, 0, 0},
      {"18446744073709551617", 10, 1, 20},  // wraps without a test
  };
  for (const Case &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(early::string_to_u64(c.text, &end, c.base), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << c.text;
  }
  EXPECT_EQ(early::string_to_u64("42", nullptr, 0), 42u);
}

TEST(EarlyStringToU64Checked, WholeTextOrAnError) {
  struct Case {
    const char *text;
    unsigned base;
    int result;
    uint64_t value;
  };
  const Case cases[] = {
      {"18446744073709551615", 10, 0, UINT64_MAX},
      {"18446744073709551616", 10, early::kErrorRange, 0},
      {"99999999999999999999999", 10, early::kErrorRange, 0},
      {"0xffffffffffffffff", 0, 0, UINT64_MAX},
      {"0x10000000000000000", 0, early::kErrorRange, 0},
      {"12\n", 10, 0, 12},
      {"12 ", 10, early::kErrorInvalid, 0},
      {"12\n\n", 10, early::kErrorInvalid, 0},
      {"+7", 0, 0, 7},
      {"", 10, early::kErrorInvalid, 0},
      {"+", 10, early::kErrorInvalid, 0},
      {"\n", 10, early::kErrorInvalid, 0},
      {"0x", 16, early::kErrorInvalid, 0},
      {"0x", 0, early::kErrorInvalid, 0},  // an octal 0, then an x
  };
  for (const Case &c : cases) {
    uint64_t value = 0xDEAD;
    EXPECT_EQ(early::string_to_u64_checked(c.text, c.base, &value), c.result) << c.text;
    EXPECT_EQ(value, c.result == 0 ? c.value : 0xDEAD) << c.text << ": stored on failure";
  }
  uint64_t value = 0;
  EXPECT_EQ(early::string_to_ulong_checked("0x10", 0, &value), 0);
  EXPECT_EQ(value, 16u);
}

TEST(EarlyStringToU64Checked, OverflowIsExactInBasesAboveSixteen) {
  // Only 0-9 and a-f are digits, whatever the base. In base 36 a value at or below
  // 0x0FFFFFFFFFFFFFFF can still overflow in its next step: "8" then twelve zeros is 8 x 36^12.
  uint64_t value = 0;
  EXPECT_EQ(early::string_to_u64_checked("8000000000000", 36, &value), early::kErrorRange);
  EXPECT_EQ(early::string_to_u64_checked("ffffffffffff", 36, &value), 0);
  EXPECT_EQ(value, 2030734859280692955ull);
  EXPECT_EQ(early::string_to_u64_checked("fg", 36, &value), early::kErrorInvalid);
}

TEST(EarlyParseSize, SuffixesMultiplyAndAreConsumed) {
  struct Case {
    const char *text;
    uint64_t value;
    size_t stop;
  };
  const Case cases[] = {
      {"4G", 4ull << 30, 2}, {"4g", 4ull << 30, 2}, {"512K", 512ull << 10, 4}, {"16M", 16ull << 20, 3},
      {"2T", 2ull << 40, 2}, {"1p", 1ull << 50, 2}, {"1E", 1ull << 60, 2},     {"0x10k", 16ull << 10, 5},
      {"100", 100, 3},       {"7x", 7, 1},          {"16E", 0, 3},  // shifted out, no test
  };
  for (const Case &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(early::parse_size_with_suffix(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.stop) << c.text;
  }
  EXPECT_EQ(early::parse_size_with_suffix("3M", nullptr), 3ull << 20);
}

}  // namespace
