// Arguments and LoadOptions: the profile word, sanitising, and the shell form.
#include "boot/flow/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/core/memory.h"
#include "fake/storage/fake-device-path.h"
#include "fake/firmware/fake-firmware.h"

namespace {

// Holds copies of what process_arguments hands back, so they outlive its buffer. has_cmdline keeps
// a null command line apart from an empty one: options "@2" give true with an empty text, while a
// single byte of options gives false.
struct Result {
  bool has_cmdline;
  std::u16string cmdline;
  uint32_t profile;
};

// Runs process_arguments on raw option bytes. The image handle is fresh and carries no shell
// parameters protocol, so the text has to come from LoadOptions. Empty options become a null
// pointer with size 0.
Result from_load_options(const std::vector<uint8_t> &options) {
  fake::Firmware fw;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
  std::vector<uint8_t> copy = options;
  loaded_image.LoadOptions = copy.empty() ? nullptr : copy.data();
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(copy.size());
  CHAR16 *cmdline;
  // A value that no case expects: if the call left the profile unwritten, the comparison with 0 or
  // with the parsed number would fail.
  uint32_t profile = 12345;
  stub::process_arguments(fw.new_handle(), &loaded_image, &cmdline, &profile);
  Result r = {cmdline != nullptr, cmdline ? std::u16string(cmdline) : u"", profile};
  stub::free(cmdline);
  return r;
}

// UTF-16LE bytes of s with its NUL, as a boot manager passes them.
std::vector<uint8_t> options_of(const std::u16string &s) { return fake::utf16_bytes(s); }

// A valid profile word is cut off with the spaces after it, and the rest is sanitised. When the
// word is malformed or its number exceeds 32 bits, the whole text stays in the command line and
// the profile is 0, so "@2x quiet" comes back unchanged.
TEST(ProcessArguments, LoadOptions) {
  struct Case {
    std::u16string options;
    std::u16string cmdline;
    uint32_t profile;
  } cases[] = {
      {u"@2 quiet", u"quiet", 2},
      {u"@2", u"", 2},
      {u"@2  quiet ", u"quiet", 2},
      {u"@0 a", u"a", 0},
      {u"@4294967295 a", u"a", UINT32_MAX},
      {u"@2x quiet", u"@2x quiet", 0},
      {u"@ 2", u"@ 2", 0},
      {u"@", u"@", 0},
      {u"@4294967296 a", u"@4294967296 a", 0},            // above 32 bits
      {u"@123456789012345678901 a", u"@123456789012345678901 a", 0},  // 64-bit overflow
      {u"@2\tquiet", u"@2 quiet", 0},                       // only a space ends the profile word
      {u" @2 quiet", u"@2 quiet", 0},
      {u" a\tb  c\r\n", u"a b  c", 0},
      {u"\x7f" u"a\x7f" u"b\x7f", u"a b", 0},
      {u"caf\u00e9 \u4e2d", u"caf\u00e9 \u4e2d", 0},          // units above 0x7F are kept
      {u"   ", u"", 0},
  };
  for (const Case &c : cases) {
    Result r = from_load_options(options_of(c.options));
    SCOPED_TRACE(std::string(c.options.begin(), c.options.end()));
    EXPECT_TRUE(r.has_cmdline);
    EXPECT_EQ(r.cmdline, c.cmdline);
    EXPECT_EQ(r.profile, c.profile);
  }
}

// Options that yield a null command line must still set the profile to 0 rather than leave the
// caller's value in place.
TEST(ProcessArguments, NoCommandLine) {
  const std::vector<uint8_t> cases[] = {
      {},
      {'a'},                  // one byte
      {0x01, 0x00, 'a', 0},   // a first unit at or below 0x1F
      {0x00, 0x00},           // the empty string
  };
  for (const auto &options : cases) {
    Result r = from_load_options(options);
    EXPECT_FALSE(r.has_cmdline);
    EXPECT_EQ(r.profile, 0u);
  }
}

// Seven bytes make 7 / 2 = 3 whole units, so the result ends after "c" and the byte 'd' is
// dropped.
TEST(ProcessArguments, LoadOptionsWithoutNulEndAtTheirSize) {
  // Three units and a stray byte: the odd byte is not read, and no NUL is needed.
  Result r = from_load_options({'a', 0, 'b', 0, 'c', 0, 'd'});
  EXPECT_EQ(r.cmdline, u"abc");
}

// Builds an argv whose pointers lead into the strings of args. A copied ShellArgs would still
// point at the strings of the original, so it is used where it is built.
struct ShellArgs {
  std::vector<std::u16string> args;
  std::vector<CHAR16 *> argv;
  EFI_SHELL_PARAMETERS_PROTOCOL protocol = {};
  explicit ShellArgs(std::vector<std::u16string> a) : args(std::move(a)) {
    for (auto &s : args) argv.push_back(s.data());
    protocol.Argv = argv.data();
    protocol.Argc = argv.size();
  }
};

// Arguments after the program name are joined with one space. Unlike with LoadOptions, a lone "@2"
// gives no command line here instead of an empty one.
TEST(ProcessArguments, ShellArguments) {
  struct Case {
    std::vector<std::u16string> argv;
    bool has_cmdline;
    std::u16string cmdline;
    uint32_t profile;
  } cases[] = {
      {{u"stub.efi"}, false, u"", 0},
      {{u"stub.efi", u"@2", u"quiet", u"splash"}, true, u"quiet splash", 2},
      {{u"stub.efi", u"@2x", u"quiet"}, true, u"@2x quiet", 0},
      {{u"stub.efi", u"@2"}, false, u"", 2},
      {{u"stub.efi", u"@4294967296", u"a"}, true, u"@4294967296 a", 0},
      {{u"stub.efi", u"@7 "}, true, u"@7 ", 0},  // the shell form must be exactly '@' and digits
      {{u"stub.efi", u" a\tb "}, true, u" a\tb ", 0},  // not sanitised
  };
  for (const Case &c : cases) {
    fake::Firmware fw;
    ShellArgs shell(c.argv);
    EFI_HANDLE image = fw.new_handle();
    fw.protocols.install(image, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell.protocol);
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    // Present in each case to show that the shell form wins: falling back to these options would
    // give profile 5 and the text "ignored".
    std::vector<uint8_t> ignored = options_of(u"@5 ignored");
    loaded_image.LoadOptions = ignored.data();
    loaded_image.LoadOptionsSize = static_cast<uint32_t>(ignored.size());

    CHAR16 *cmdline;
    uint32_t profile;
    stub::process_arguments(image, &loaded_image, &cmdline, &profile);
    EXPECT_EQ(cmdline != nullptr, c.has_cmdline);
    if (cmdline) EXPECT_EQ(std::u16string(cmdline), c.cmdline);
    EXPECT_EQ(profile, c.profile);
    stub::free(cmdline);
  }
}

TEST(SanitizeCmdline, InPlace) {
  fake::Firmware fw;
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u""},
      {u"a", u"a"},
      {u"\x01\x02 a", u"a"},
      {u"a \x1f b", u"a   b"},
      {u"a\x7f", u"a"},
      {u"a\u00a0b", u"a\u00a0b"},
  };
  for (const Case &c : cases) {
    std::u16string s = c.in;
    // The text is rewritten in its own buffer and may get shorter, but s keeps its old size. The
    // check therefore reads up to the first NUL: "a\x7f" becomes "a" while s.size() is still 2.
    stub::sanitize_cmdline(s.data());
    EXPECT_EQ(std::u16string(s.c_str()), c.out);
  }
}

}  // namespace
