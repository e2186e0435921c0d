// The EFI entry stub's option parser: the flags it sets, word by word, from the command line.
#include "efi-entry/options/options.h"

#include "efi-entry/graphics/video-option.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kernel-image/efi-entry/fixtures/stub-options-fixture.h"

namespace {

using efi_stub_test::StubOptionsTest;

// A default Flags is the state with no stub option given, so table rows name just the fields they
// change. Designated initializers must follow the declaration order, and current_flags fills the
// struct by position, so a moved or added field needs changes there too.
struct Flags {
  bool nokaslr = false;
  bool noinitrd = false;
  bool force_4level = false;
  // Three states: 1 after mem_encrypt=on, -1 after off, and 0 as long as no word has decided.
  int mem_encrypt = 0;
  bool nochunk = false;
  bool novamap = false;
  bool nosoftreserve = false;
  bool disable_pci_dma = false;
  int log_level = 7;
  bool operator==(const Flags &) const = default;
};

// GoogleTest picks this operator up when EXPECT_EQ on two Flags fails and prints the fields by
// name; without it the failure would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Flags &f) {
  return os << "{nokaslr " << f.nokaslr << ", noinitrd " << f.noinitrd << ", force_4level " << f.force_4level
            << ", mem_encrypt " << f.mem_encrypt << ", nochunk " << f.nochunk << ", novamap " << f.novamap
            << ", nosoftreserve " << f.nosoftreserve << ", disable_pci_dma " << f.disable_pci_dma
            << ", log_level " << f.log_level << "}";
}

Flags current_flags() {
  using namespace efi_stub;
  // Positional initialization: two neighbouring bools swapped here would still compile and would
  // report one flag under the other's name.
  return {stub_opt_nokaslr,       stub_opt_noinitrd,        stub_opt_force_4level, stub_opt_mem_encrypt, stub_opt_nochunk,
          stub_opt_novamap,       stub_opt_nosoftreserve,   stub_opt_disable_pci_dma, stub_log_level};
}

class StubOptionParserTest : public StubOptionsTest {
 protected:
  // Resetting first keeps one table row from inheriting the flags of the row before. The status
  // check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  Flags parse(const std::string &cmdline) {
    reset_flags();
    EXPECT_EQ(efi_stub::efi_parse_stub_options(cmdline.c_str()), EFI_SUCCESS) << cmdline;
    return current_flags();
  }
  void reset_flags() { efi_stub_test::reset_stub_options(); }
};

TEST_F(StubOptionParserTest, FlagsByCommandLine) {
  // Repeated words do not all add up. Every efi= word decides nochunk and nosoftreserve anew, so
  // "efi=nochunk efi=debug" ends with nochunk false, while novamap, disable_pci_dma and the log
  // level survive a later efi= word. For mem_encrypt the last on or off wins and auto changes
  // nothing. A bare "--" ends the parsing, but "--=x" does not.
  const struct {
    const char *cmdline;
    Flags expected;
  } cases[] = {
      {"", {}},
      {"root=/dev/sda1 ro console=ttyS0", {}},
      {"nokaslr", {.nokaslr = true}},
      {"nokaslr=1", {.nokaslr = true}},
      {"  \t nokaslr", {.nokaslr = true}},
      {"\"nokaslr\"", {.nokaslr = true}},
      {"nokaslrx xnokaslr", {}},
      {"quiet", {.log_level = 4}},
      {"noinitrd", {.noinitrd = true}},
      {"no5lvl", {.force_4level = true}},
      {"mem_encrypt=on", {.mem_encrypt = 1}},
      {"mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt=auto,off", {.mem_encrypt = -1}},
      {"mem_encrypt=on mem_encrypt=off", {.mem_encrypt = -1}},
      {"mem_encrypt=off mem_encrypt=on", {.mem_encrypt = 1}},
      {"mem_encrypt=on mem_encrypt=auto", {.mem_encrypt = 1}},
      {"mem_encrypt mem_encrypt=", {}},
      {"mem_encrypt=onx", {}},
      {"efi=nochunk", {.nochunk = true}},
      {"efi=nochunk efi=debug", {.log_level = 10}},
      {"efi=novamap efi=debug", {.novamap = true, .log_level = 10}},
      {"efi=nosoftreserve", {.nosoftreserve = true}},
      {"efi=nosoftreserve efi=nochunk", {.nochunk = true}},
      {"efi=disable_early_pci_dma", {.disable_pci_dma = true}},
      {"efi=disable_early_pci_dma efi=nochunk", {.nochunk = true, .disable_pci_dma = true}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
      {"efi=nochunk,novamap,nosoftreserve,disable_early_pci_dma,debug",
       {.nochunk = true, .novamap = true, .nosoftreserve = true, .disable_pci_dma = true, .log_level = 10}},
      {"efi efi=", {}},
      {"efi=debugx,xdebug", {}},
      {"quiet efi=debug", {.log_level = 10}},
      {"efi=debug quiet", {.log_level = 4}},
      {"-- nokaslr", {}},
      {"noinitrd -- nokaslr quiet", {.noinitrd = true}},
      {"--=x nokaslr", {.nokaslr = true}},
      {"efi=\"nochunk,debug\" no5lvl", {.force_4level = true, .nochunk = true, .log_level = 10}},
  };
  for (const auto &c : cases) EXPECT_EQ(parse(c.cmdline), c.expected) << "command line \"" << c.cmdline << "\"";
}

TEST_F(StubOptionParserTest, SoftReserveIsAllowedUnlessRefused) {
  // Checked before any parse, so this is the answer for a command line without the option.
  EXPECT_TRUE(efi_stub::efi_soft_reserve_allowed());
  parse("efi=nosoftreserve");
  EXPECT_FALSE(efi_stub::efi_soft_reserve_allowed());
}

// Only "video" values that begin with "efifb:" reach the graphics wish, in command-line order.
TEST_F(StubOptionParserTest, VideoHandsTheEfifbTextOver) {
  using efi_stub::video_option;
  // The first value sets 1024x768 and must survive the rest: vesafb is another driver's text,
  // "video" has no value, "efifb:" has nothing after the colon, and the prefix match is
  // case-sensitive, which rules out EFIFB.
  parse("video=efifb:1024x768 video=vesafb:800x600 video video=efifb: video=EFIFB:auto");
  EXPECT_EQ(video_option.kind, efi_stub::kVideoResolution);
  EXPECT_EQ(video_option.width, 1024u);
  EXPECT_EQ(video_option.height, 768u);
  // A later efifb value replaces an earlier one, here list over auto, and quotes around the whole
  // word are dropped.
  parse("video=efifb:auto \"video=efifb:list\"");
  EXPECT_EQ(video_option.kind, efi_stub::kVideoList);
}

// The parser reads a pool copy of at most 2047 bytes and frees it; the caller's text is untouched.
TEST_F(StubOptionParserTest, ParsesACopyOfTheFirst2047Bytes) {
  // 2039 letters plus the 8 characters of " nokaslr" make 2047, so the option's last letter is the
  // last byte that fits.
  const std::string fits = std::string(2039, 'a') + " nokaslr";
  ASSERT_EQ(fits.size(), 2047u);
  EXPECT_TRUE(parse(fits).nokaslr);
  ASSERT_FALSE(fw.pool.requests.empty());
  EXPECT_EQ(fw.pool.requests.back().type, EfiLoaderData);
  // 2047 bytes of text and the terminating zero.
  EXPECT_EQ(fw.pool.requests.back().size, 2048u);

  // One letter more pushes the final "r" of nokaslr to byte 2048. The copy then ends in "nokasl",
  // which matches no option, and quiet lies wholly past the cut.
  const std::string beyond = std::string(2040, 'a') + " nokaslr quiet";
  EXPECT_EQ(parse(beyond), Flags{});
  EXPECT_EQ(fw.pool.requests.back().size, 2048u);

  // Quotes and several words give the parser reason to edit its buffer while splitting; comparing
  // cmdline with quoted afterwards shows that such edits stay in the copy.
  const std::string quoted = "efi=\"debug\" \"nokaslr\"";
  std::string cmdline = quoted;
  EXPECT_EQ(efi_stub::efi_parse_stub_options(cmdline.c_str()), EFI_SUCCESS);
  EXPECT_EQ(cmdline, quoted);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(StubOptionParserTest, NullCommandLineIsNoError) {
  EXPECT_EQ(efi_stub::efi_parse_stub_options(nullptr), EFI_SUCCESS);
  // Null has to be answered before the pool is asked for a copy.
  EXPECT_TRUE(fw.pool.requests.empty());
  EXPECT_EQ(current_flags(), Flags{});
}

TEST_F(StubOptionParserTest, PoolFailureIsReturnedAndNothingIsSet) {
  // Only the next pool request fails, and the parser must hand back that very status. With no copy
  // there is nothing to parse, so both options in the text stay without effect.
  fw.pool.fail_next(1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(efi_stub::efi_parse_stub_options("nokaslr quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(current_flags(), Flags{});
}

// The log level the parser sets decides what the stub shows afterwards.
TEST_F(StubOptionParserTest, LogLevelFiltersMessages) {
  // Level 7 drops only the debug line, quiet's 4 drops warnings and info as well, and debug's 10
  // lets everything through. Text without a level prefix appears at all three, and each "\n"
  // reaches the console as "\r\n".
  const struct {
    const char *cmdline;
    std::string shown;
  } cases[] = {
      {"", "EFI stub: ERROR: e\r\nEFI stub: WARNING: w\r\nEFI stub: i\r\nplain\r\n"},
      {"quiet", "EFI stub: ERROR: e\r\nplain\r\n"},
      {"efi=debug", "EFI stub: ERROR: e\r\nEFI stub: WARNING: w\r\nEFI stub: i\r\nEFI stub: DEBUG: d\r\nplain\r\n"},
  };
  for (const auto &c : cases) {
    parse(c.cmdline);
    // Cleared after the parse, so that the comparison covers only the five messages below.
    fw.console.clear();
    efi_stub::efi_log_printf(STUB_ERR "ERROR: e\n");
    efi_stub::efi_log_printf(STUB_WARN "WARNING: w\n");
    efi_stub::efi_log_printf(STUB_INFO "i\n");
    efi_stub::efi_log_printf(STUB_DEBUG "DEBUG: d\n");
    efi_stub::efi_log_printf("plain\n");
    EXPECT_EQ(console(), c.shown) << "command line \"" << c.cmdline << "\"";
  }
}

}  // namespace
