// Option lookups on the command line, read in place through the boot-parameters page.
#include "early-boot/text/cmdline-lookup.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "early-boot/shared-boot-params.h"
#include "early-state.h"

namespace {

using early_test::EarlyBootTest;

uint64_t address_of(const char *text) { return reinterpret_cast<uintptr_t>(text); }

TEST(EarlyFindCmdlineFlag, WholeWordPositions) {
  struct Case {
    const char *line, *option;
    int expected;
  };
  const Case cases[] = {
      {"quiet earlyprintk=serial", "quiet", 1},
      {"quiet earlyprintk=serial", "earlyprintk", 0},  // that word goes on after the option
      {"quie quiet", "quiet", 6},                      // a word that stops short of the option
      {"quietly quiet", "quiet", 9},
      {"   quiet", "quiet", 4},
      {"ro\tquiet\n", "quiet", 4},
      {"a quiet quiet", "quiet", 3},  // the first occurrence wins
      {"\x01quiet", "quiet", 2},       // every byte up to 0x20 is a blank
      {"\xa0quiet", "quiet", 0},       // bytes above 0x7F are not
      {"", "quiet", 0},
      {"quiet", "", 0},
      {"mem_encrypt=on", "mem_encrypt=on", 1},
      {"mem_encrypt=onx mem_encrypt=on", "mem_encrypt=on", 17},
      {"nokaslr", "nokaslr", 1},
      {"nokasl", "nokaslr", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(early::find_cmdline_flag_at(address_of(c.line), c.option), c.expected) << c.line << " / " << c.option;
  EXPECT_EQ(early::find_cmdline_flag_at(0, "quiet"), -1);
}

TEST(EarlyFindCmdlineValue, LastOccurrenceAndFullLength) {
  struct Case {
    const char *line, *option;
    int size;
    int expected;
    const char *value;
  };
  const Case cases[] = {
      {"console=ttyS0,115200 quiet console=tty0", "console", 64, 4, "tty0"},
      {"earlyprintk=serial", "earlyprintk", 32, 6, "serial"},
      {"a=123456789", "a", 4, 9, "123"},  // the full length, the first size - 1 characters
      {"a=1 a=", "a", 8, 0, ""},          // an empty value
      {"a= b", "a", 8, 0, ""},
      {"xa=1 ab=2 a", "a", 8, -1, ""},
      {"console", "console", 8, -1, ""},
      {"\tmem=4G\n", "mem", 8, 2, "4G"},
      {"a=long a=x", "a", 8, 1, "x"},  // a later value overwrites from the buffer's start
  };
  for (const Case &c : cases) {
    char buffer[64];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(early::find_cmdline_value_at(address_of(c.line), c.option, buffer, c.size), c.expected) << c.line;
    EXPECT_STREQ(buffer, c.value) << c.line;
  }
}

TEST(EarlyFindCmdlineValue, NoBufferIsWritten) {
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(early::find_cmdline_value_at(0, "a", buffer, 4), -1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(early::find_cmdline_value_at(address_of("a=xyz"), "a", buffer, 0), 3);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(early::find_cmdline_value_at(address_of("a=xyz"), "a", buffer, -5), 3);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(early::find_cmdline_value_at(address_of("a=xyz"), "a", buffer, 1), 3);
  EXPECT_EQ(buffer[0], 0);
}

// 64 KiB of text without a NUL, with nothing mapped after it: the lookups stop at the window's
// end (64 KiB past the 16-byte-aligned start) and never touch the guard page.
TEST(EarlyFindCmdline, ReadsNoFurtherThanTheWindow) {
  constexpr size_t kWindow = 0x10000, kPage = 4096;
  void *map = mmap(nullptr, kWindow + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto *base = static_cast<char *>(map);
  ASSERT_EQ(mprotect(base + kWindow, kPage, PROT_NONE), 0);
  memset(base, 'x', kWindow);
  memcpy(base + 16, " quiet ", 7);
  memcpy(base + kWindow - 12, " a=12345678", 11);  // runs into the window's end
  char buffer[16];
  EXPECT_EQ(early::find_cmdline_flag_at(address_of(base + 5), "quiet"), 13);
  EXPECT_EQ(early::find_cmdline_flag_at(address_of(base + 5), "quie"), 0);
  EXPECT_EQ(early::find_cmdline_value_at(address_of(base + 5), "a", buffer, sizeof(buffer)), 9);
  EXPECT_STREQ(buffer, "12345678x");
  // A word that reaches the window's end is cut there, so it is not the option.
  memcpy(base + kWindow - 4, " zzz", 4);
  EXPECT_EQ(early::find_cmdline_flag_at(address_of(base + 5), "zzz"), 0);
  base[kWindow - 1] = 0;
  EXPECT_EQ(early::find_cmdline_flag_at(address_of(base + 5), "zz"), static_cast<int>(kWindow - 3 - 5 + 1));
  munmap(map, kWindow + kPage);
}

class EarlyCmdlineAddressTest : public EarlyBootTest {};

TEST_F(EarlyCmdlineAddressTest, JoinsBothHalvesOfThePage) {
  EXPECT_EQ(early::get_cmdline_address(), 0u);  // no page yet
  EXPECT_EQ(early::find_cmdline_flag("quiet"), -1);
  params.hdr.cmd_line_ptr = 0x1000;
  params.ext_cmd_line_ptr = 1;
  early::shared_boot_params = &params;
  EXPECT_EQ(early::get_cmdline_address(), 0x100001000u);

  set_cmdline("quiet console=ttyS0");
  char buffer[16];
  EXPECT_EQ(early::find_cmdline_flag("quiet"), 1);
  EXPECT_EQ(early::find_cmdline_value("console", buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "ttyS0");
}

}  // namespace
