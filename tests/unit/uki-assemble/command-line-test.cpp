/*
 * Feeds argument lists to parse_command_line() through a small wrapper and checks either the
 * resulting Options or the exact error text. The parser is tested for syntax alone: which section
 * names are allowed, and how often, is not its concern. No files are opened, so the paths are
 * arbitrary strings.
 */
#include "command-line.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace uki_test {
namespace {

// Taking a vector by value lets each test pass a braced list of literals.
uki::Result<uki::Options> parse(std::vector<std::string_view> args) { return uki::parse_command_line(args); }

// The repeated .osrel, also in an addon, is deliberate input: the parser must keep both entries in
// the order given and leave name rules to a later step.
TEST(CommandLine, TakesOptionsInAnyOrderAndKeepsSectionOrder) {
  auto options = parse({"--section", ".osrel=os-release", "--stub", "stub.efi", "--addon", "--section",
                        ".cmdline=dir/a=b", "--output", "out.efi", "--section", ".osrel=again"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->stub_path, "stub.efi");
  EXPECT_EQ(options->output_path, "out.efi");
  EXPECT_EQ(options->kind, uki::ImageKind::kAddon);
  // Stops the test before the indexing below could go out of range.
  ASSERT_EQ(options->sections.size(), 3u);
  EXPECT_EQ(options->sections[0].name, ".osrel");
  EXPECT_EQ(options->sections[0].path, "os-release");
  EXPECT_EQ(options->sections[1].name, ".cmdline");
  EXPECT_EQ(options->sections[1].path, "dir/a=b");  // only the first '=' splits
  EXPECT_EQ(options->sections[2].path, "again");
}

TEST(CommandLine, DefaultsToAUnifiedImage) {
  auto options = parse({"--stub", "s", "--output", "o"});
  ASSERT_TRUE(options.ok()) << options.error().message;
  EXPECT_EQ(options->kind, uki::ImageKind::kUnified);
  EXPECT_TRUE(options->sections.empty());
  EXPECT_FALSE(options->help);
}

// The missing --output shows that --help lifts the check for required options.
TEST(CommandLine, Help) {
  auto options = parse({"--stub", "s", "--help"});
  ASSERT_TRUE(options.ok());
  EXPECT_TRUE(options->help);
}

TEST(CommandLine, Refusals) {
  // With several things missing, --stub is reported before --output, as the empty list shows. A
  // value that is absent and one that is present but empty give different messages, and the
  // --stub=s form is not split but refused as a whole.
  const std::pair<std::vector<std::string_view>, std::string> cases[] = {
      {{}, "--stub is required"},
      {{"--stub", "s"}, "--output is required"},
      {{"--output", "o"}, "--stub is required"},
      {{"--stub"}, "--stub needs a value"},
      {{"--stub", "s", "--output"}, "--output needs a value"},
      {{"--stub", "s", "--stub", "t", "--output", "o"}, "--stub given more than once"},
      {{"--stub", "", "--output", "o"}, "--stub needs a non-empty value"},
      {{"--stub", "s", "--output", "o", "extra.efi"}, "unknown argument 'extra.efi'"},
      {{"--stub=s", "--output", "o"}, "unknown argument '--stub=s'"},
      {{"--stub", "s", "--output", "o", "--section", ".cmdline"}, "--section wants NAME=FILE, got '.cmdline'"},
      {{"--stub", "s", "--output", "o", "--section", ".cmdline="}, "--section .cmdline= has no file"},
  };
  for (const auto &[args, message] : cases) {
    auto options = parse(args);
    // The error is read only after a failed result is certain; the message names the case.
    ASSERT_FALSE(options.ok()) << message;
    EXPECT_EQ(options.error().message, message);
  }
}

}  // namespace
}  // namespace uki_test
