// Message lines, their colours and the pause for reading them; assertions, panics and the halt they
// end in; the seeding of the stack guard.
#include "boot/core/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "fake/firmware/fake-firmware.h"

namespace {

using fake::ConsoleWrite;

// In a UEFI attribute the low four bits are the foreground, here 1, and the next three the
// background, here 7. The value differs from the 0x0C that errors use, so a restored attribute
// cannot be mistaken for one left over from the message.
constexpr int32_t kBlueOnWhite = 0x71;

// The prefix log_error gives a message from this file.
std::u16string here(int line, const char *function) {
  // __FILE__ is spelled here as it is at the log_error calls in the same file, so the expected
  // prefix holds whatever path the build passes to the compiler.
  return fake::to_utf16(std::string(__FILE__) + ":" + std::to_string(line) + "@" + function + ": ");
}

TEST(Log, ErrorLineFormatColourAndCount) {
  fake::Firmware fw;
  fw.console.mode.Attribute = kBlueOnWhite;
  // The call must stay on the very next line, because the expected prefix carries its line number.
  const int line = __LINE__ + 1;
  EFI_STATUS ret = log_error(EFI_NOT_FOUND, "Cannot find %ls (%u tries): %m", u"thing", 3u);
  EXPECT_EQ(ret, EFI_NOT_FOUND);

  // The whole message in one write, in light red, then the line end; the old attribute comes back.
  ASSERT_EQ(fw.console.writes.size(), 2u);
  // The function is TestBody because TEST turns its block into a method of that name.
  EXPECT_EQ(fw.console.writes[0].text, here(line, "TestBody") + u"Cannot find thing (3 tries): Not found");
  EXPECT_EQ(fw.console.writes[0].attribute, 0x0C);
  EXPECT_EQ(fw.console.writes[1].text, u"\r\n");
  // Exactly two changes in this order: red before the text, then the value the console had on
  // entry.
  EXPECT_EQ(fw.console.attributes_set, (std::vector<UINTN>{0x0C, kBlueOnWhite}));
  EXPECT_EQ(fw.console.mode.Attribute, kBlueOnWhite);
  EXPECT_EQ(stub::log_count, 1u);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(Log, WarningIsYellowAndCountsTheSame) {
  fake::Firmware fw;
  log_warning(EFI_SUCCESS, "Failed to acquire RNG data, proceeding without: %m");
  ASSERT_EQ(fw.console.writes.size(), 2u);
  EXPECT_EQ(fw.console.writes[0].attribute, 0x0E);
  EXPECT_NE(fw.console.writes[0].text.find(u"@TestBody: Failed to acquire RNG data, proceeding without: Success"),
            std::u16string::npos);
  EXPECT_EQ(fw.console.mode.Attribute, fake::Console::kDefaultAttribute);
  EXPECT_EQ(stub::log_count, 1u);
}

TEST(Log, StartsOnAFreshLine) {
  for (int column : {0, 1, 79}) {
    fake::Firmware fw;
    fw.console.mode.CursorColumn = column;
    // log_internal is called directly, so no location comes before the text and whole writes can
    // be compared. The line feed inside the format becomes a carriage return and line feed.
    stub::log_internal(EFI_SUCCESS, 0x0C, "m\nn");
    std::vector<std::u16string> texts;
    for (const ConsoleWrite &w : fw.console.writes) texts.push_back(w.text);
    // At column 0 the message comes first; at 1 or 79 a separate line end is written before it.
    if (column == 0)
      EXPECT_EQ(texts, (std::vector<std::u16string>{u"m\r\nn", u"\r\n"}));
    else
      EXPECT_EQ(texts, (std::vector<std::u16string>{u"\r\n", u"m\r\nn", u"\r\n"})) << column;
    EXPECT_EQ(fw.console.mode.CursorColumn, 0);
  }
}

TEST(Log, WaitPausesForWhatWasPrintedSinceTheLastWait) {
  const struct {
    int messages;
    // Each message adds 2.5 seconds up to four messages: 3 give 7,500,000, while 9 give 10,000,000
    // and not 22,500,000.
    UINTN pause_us;
  } cases[] = {{0, 0}, {1, 2'500'000}, {2, 5'000'000}, {3, 7'500'000}, {4, 10'000'000}, {9, 10'000'000}};
  for (const auto &c : cases) {
    fake::Firmware fw;
    for (int i = 0; i < c.messages; i++) log_error(EFI_ABORTED, "message %d", i);
    stub::log_wait();
    EXPECT_EQ(fw.total_stall_us(), c.pause_us) << c.messages;
    // The pause is one Stall for the sum, not one per message, and with nothing printed Stall is
    // not called at all.
    EXPECT_EQ(fw.stalls.size(), c.pause_us ? 1u : 0u);
    EXPECT_EQ(stub::log_count, 0u);
    stub::log_wait();
    EXPECT_EQ(fw.total_stall_us(), c.pause_us) << "a second wait without new messages";
  }
}

// One line in light red: the location inside efi_assert, then the failed check and its location.
const std::regex kAssertionLine(
    R"(src/boot/core/log\.cpp:[0-9]+@efi_assert: vantrel-boot: Assertion 'p != nullptr' failed at dir/file\.cpp:42@caller, halting\.)");

TEST(Assert, PrintsOneLineAndHalts) {
  fake::Firmware fw;
  EXPECT_THROW(stub::efi_assert("p != nullptr", "dir/file.cpp", 42, "caller"), fake::Halted);
  ASSERT_EQ(fw.console.writes.size(), 2u);
  // regex_match must cover the whole text, so anything before or after the line fails too. Only
  // the line number inside log.cpp is left open.
  EXPECT_TRUE(std::regex_match(fake::to_utf8(fw.console.writes[0].text), kAssertionLine)) << fw.console_utf8();
  EXPECT_EQ(fw.console.writes[0].attribute, 0x0C);
  EXPECT_EQ(fw.console.writes[1].text, u"\r\n");
  EXPECT_TRUE(stub::assertion_active);
  EXPECT_EQ(stub::log_count, 1u);
  EXPECT_EQ(fw.stalls, std::vector<UINTN>{fake::kFreezeMicroseconds});  // no reading pause, just the halt
}

TEST(Assert, MacrosPassTheirExpressionAndLocation) {
  fake::Firmware fw;
  int two = 2;
  const int line = __LINE__ + 1;
  EXPECT_THROW(ASSERT(two == 3), fake::Halted);
  EXPECT_NE(fw.console_utf8().find("Assertion 'two == 3' failed at " + std::string(__FILE__) + ":" +
                                   std::to_string(line) + "@TestBody, halting."),
            std::string::npos)
      << fw.console_utf8();

  // The first halt left assertion_active set, which would reduce the next assertion to the nested
  // text. The full line expected below therefore relies on the flag being clear again once this
  // new Firmware exists.
  fake::Firmware again;
  EXPECT_THROW(assert_not_reached(), fake::Halted);
  EXPECT_NE(again.console_utf8().find("Assertion 'Code should not be reached' failed at "), std::string::npos);

  fake::Firmware holds;
  ASSERT(two == 2);
  EXPECT_TRUE(holds.console.writes.empty());
}

TEST(Assert, NestedAssertionPrintsOnlyTheNestedText) {
  const std::u16string nested = u"vantrel-boot: Nested assertion failure, halting.";
  {
    fake::Firmware fw;
    // Stands in for an assertion already being reported, so the expression and location passed
    // next must not appear.
    stub::assertion_active = true;
    EXPECT_THROW(stub::efi_assert("x", "f", 1, "g"), fake::Halted);
    EXPECT_EQ(fw.console_text(), nested);
    EXPECT_EQ(fw.console.writes[0].attribute, 0x0C);
  }
  {
    // The assertion line is too long for the stack buffer, and the heap refuses: the formatter's own
    // assertion fires while the first one is being printed.
    fake::Firmware fw;
    fw.pool.fail_next(1);
    // 200 units exceed the 127 that fit on the stack, so the refused allocation is certain to be
    // reached. It fails before any output, hence no part of the first line is on the console.
    std::string long_expr(200, 'e');
    EXPECT_THROW(stub::efi_assert(long_expr.c_str(), "f", 1, "g"), fake::Halted);
    EXPECT_EQ(fw.console_text(), nested);
  }
}

TEST(Panic, Texts) {
  const struct {
    void (*halt)();
    std::u16string text;
  } cases[] = {
      {stub::stack_check_failed, u"vantrel-boot: Stack check failed, halting."},
      {stub::abort, u"vantrel-boot: Unknown error, halting."},
      {[] { stub::panic(u"custom"); }, u"custom"},
  };
  for (const auto &c : cases) {
    for (int column : {0, 5}) {
      fake::Firmware fw;
      fw.console.mode.CursorColumn = column;
      EXPECT_THROW(c.halt(), fake::Halted);
      // No line end of its own, and nothing counted: the machine stops here.
      EXPECT_EQ(fw.console_text(), (column ? u"\r\n" : u"") + c.text);
      // Unlike a logged message, a panic leaves the console red.
      EXPECT_EQ(fw.console.mode.Attribute, 0x0C);
      EXPECT_EQ(fw.console.writes.back().attribute, 0x0C);
      // The text must get out without the heap, which may be what failed.
      EXPECT_TRUE(fw.pool.requests.empty());
      EXPECT_EQ(stub::log_count, 0u);
    }
  }
}

TEST(StackGuard, WithoutRngMixesInTheLoadAddress) {
  fake::Firmware fw;
  uint64_t before = __stack_chk_guard;
  stub::stack_guard_init();
  EXPECT_EQ(__stack_chk_guard, before ^ stub::image_load_address());
  // With a zero address the XOR would change nothing, and the check above would pass without any
  // mixing.
  EXPECT_NE(stub::image_load_address(), 0u);
}

TEST(StackGuard, RngOverwritesTheGuard) {
  fake::Firmware fw;
  // Nine bytes are on offer but the guard holds eight, so 0x09 must stay unused. Read as
  // little-endian, the first byte becomes the lowest.
  fake::Rng &rng = fw.install_rng({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  stub::stack_guard_init();
  EXPECT_EQ(__stack_chk_guard, 0x0807060504030201u);
  EXPECT_EQ(rng.requests, std::vector<UINTN>{8});
  EXPECT_EQ(rng.default_algorithm, std::vector<bool>{true});
}

TEST(StackGuard, FailingRngLeavesWhatItWrote) {
  const struct {
    std::vector<uint8_t> written;
    uint64_t low_mask;  // the bytes of the guard the generator replaced
  } cases[] = {{{}, 0}, {{0xAA, 0xBB, 0xCC, 0xDD}, 0xFFFFFFFF}};
  for (const auto &c : cases) {
    fake::Firmware fw;
    fw.install_rng(c.written, EFI_DEVICE_ERROR);
    uint64_t before = __stack_chk_guard;
    stub::stack_guard_init();
    uint64_t written = 0;
    // The first case has no bytes to copy, and memcpy must not be given the null pointer an empty
    // vector may return.
    if (!c.written.empty()) std::memcpy(&written, c.written.data(), c.written.size());
    // Neither re-seeded nor mixed with the load address.
    EXPECT_EQ(__stack_chk_guard, (before & ~c.low_mask) | written);
  }
}

}  // namespace
