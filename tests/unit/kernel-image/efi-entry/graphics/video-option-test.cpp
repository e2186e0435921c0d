// The "video=efifb:" wish: one line per text, with the whole record it leaves behind.
#include "efi-entry/graphics/video-option.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using efi_stub::video_option;
using efi_stub::video_wish;
using efi_stub_test::StubOptionsTest;

// A comparable copy of the parser's record. The zero defaults let a case name just the leading
// fields: {kMode, 3} also demands height, format and depth 0, and {} demands an untouched record.
struct Wish {
  uint32_t kind = 0, width = 0, height = 0;
  int32_t format = 0;
  uint32_t depth = 0;
  bool operator==(const Wish &) const = default;
};

// gtest finds this by argument lookup and prints a failed comparison field by field.
std::ostream &operator<<(std::ostream &os, const Wish &w) {
  return os << "{kind " << w.kind << ", " << w.width << "x" << w.height << ", format " << w.format << ", depth "
            << w.depth << "}";
}

Wish current() { return {video_option.kind, video_option.width, video_option.height, video_option.format, video_option.depth}; }

// Clears the record first, so no case sees what the one before it left. The parser takes a
// writable pointer, hence the copy, which is compared with the text afterwards.
Wish parsed(const std::string &text) {
  video_option = {};
  std::string copy = text;
  efi_stub::efi_parse_video_option(copy.data());
  EXPECT_EQ(copy, text) << "the text is not changed";
  return current();
}

constexpr uint32_t kMode = efi_stub::kVideoModeNumber, kRes = efi_stub::kVideoResolution,
                   kAuto = efi_stub::kVideoAuto, kList = efi_stub::kVideoList;
constexpr int32_t kAny = efi_stub::kVideoAnyFormat;

class VideoOptionTest : public StubOptionsTest {};

TEST_F(VideoOptionTest, Items) {
  struct Case {
    const char *text;
    Wish expected;
  };
  // The mode number and the width share one field, which the mixed lists show:
  // "1024x768-24,mode=7" puts 7 over 1024 and keeps 768 and 24, and "mode=2,auto" changes the kind
  // but keeps the 2. A resolution sets all five fields, so "800x600" after "1024x768-bgr" puts the
  // format back to kAny. Format 0 means rgb, so "no format given" needs a value of its own.
  const Case cases[] = {
      {"", {}},
      {"mode=3", {kMode, 3}},
      {"mode=0x3", {kMode, 3}},
      {"mode=010", {kMode, 8}},  // a leading 0 is octal
      {"mode=", {kMode, 0}},
      {"mode=4294967298", {kMode, 2}},  // the low 32 bits
      {"mode=3x", {}},
      {"mode=0x", {}},
      {"mode=-1", {}},
      {"1024x768", {kRes, 1024, 768, kAny, 0}},
      {"1920x1080-rgb", {kRes, 1920, 1080, 0, 0}},
      {"1920x1080-bgr", {kRes, 1920, 1080, 1, 0}},
      {"1024x768-32", {kRes, 1024, 768, kAny, 32}},
      {"800x600-300", {kRes, 800, 600, kAny, 44}},  // the low 8 bits of 300
      {"4294967297x2", {kRes, 1, 2, kAny, 0}},
      {"x600", {kRes, 0, 600, kAny, 0}},  // no digits before the x read as 0, as for "mode="
      {"1024x768-32x", {}},
      {"1024x768-", {}},
      {"1024x768-rgbx", {}},
      {"1024x768-RGB", {}},
      {"1024x", {}},
      {"1024xx768", {}},
      {"1024*768", {}},
      {"auto", {kAuto}},
      {"list", {kList}},
      {"auto2", {}},
      {"AUTO", {}},
      {"lis", {}},
      // Lists: empty items and items that fit no form are passed over; later items override
      // what they set and leave the rest.
      {",,auto,,", {kAuto}},
      {"bogus,list", {kList}},
      {"1024x768,bogus", {kRes, 1024, 768, kAny, 0}},
      {"mode=2,auto", {kAuto, 2}},
      {"auto,mode=2", {kMode, 2}},
      {"1024x768-bgr,800x600", {kRes, 800, 600, kAny, 0}},
      {"1024x768-24,mode=7", {kMode, 7, 768, kAny, 24}},
      {"list,1280x1024", {kRes, 1280, 1024, kAny, 0}},
  };
  for (const Case &c : cases) EXPECT_EQ(parsed(c.text), c.expected) << "efifb:" << c.text;
}

TEST_F(VideoOptionTest, LaterOptionsBuildOnEarlierOnes) {
  char first[] = "1024x768-bgr";
  char second[] = "list";
  char third[] = "nonsense";
  // Called directly because parsed() would clear the record between the texts. The first leaves
  // {kRes, 1024, 768, 1, 0}, "list" replaces just the kind, and "nonsense" changes nothing.
  efi_stub::efi_parse_video_option(first);
  efi_stub::efi_parse_video_option(second);
  efi_stub::efi_parse_video_option(third);
  EXPECT_EQ(current(), (Wish{kList, 1024, 768, 1, 0}));
}

TEST(VideoOptionPrefix, WholePrefixOnly) {
  EXPECT_TRUE(efi_stub::efi_opt_has_prefix("mode=3", "mode="));
  EXPECT_TRUE(efi_stub::efi_opt_has_prefix("auto", "auto"));
  EXPECT_TRUE(efi_stub::efi_opt_has_prefix("x", ""));
  // The text ends before the prefix does, so its terminator has to count as a mismatch.
  EXPECT_FALSE(efi_stub::efi_opt_has_prefix("mod", "mode="));
  EXPECT_FALSE(efi_stub::efi_opt_has_prefix("", "auto"));
}

}  // namespace
