/*
 * Checks check_section_names() with plain lists of names, without building an image. The function
 * gets the requested names in order, the image kind and the stub's section headers, and the tests
 * compare its status and exact message. Order matters because .profile splits the list into a base
 * group and numbered profile groups, and repeats are judged within one group.
 */
#include "image/section-rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace uki_test {
namespace {

using uki::ImageKind;

// The headers start zeroed, so shorter names end up NUL-padded. Names must not exceed the 8 bytes
// of the Name field, since the copy has no bound of its own.
std::vector<pe::SectionHeader> sections_named(const std::vector<std::string> &names) {
  std::vector<pe::SectionHeader> sections(names.size());
  for (size_t i = 0; i < names.size(); i++) std::memcpy(sections[i].Name, names[i].data(), names[i].size());
  return sections;
}

// None of these names is on an allowed list, so the clash with a stub section cannot hide the
// result of another rule.
const std::vector<pe::SectionHeader> kStubSections = sections_named({".text", ".rdata", ".data", ".sbat", ".vtmagic"});

struct Refusal {
  ImageKind kind;
  std::vector<std::string> names;
  std::string message;
};

TEST(SectionRules, Refusals) {
  // The full lists are spelled out, so adding an allowed name or changing the order means updating
  // these strings as well.
  const std::string unified_list =
      " (allowed: .tavik .osrel .cmdline .initrd .ucode .splash .dtb .dtbauto .uname .pcrsig .pcrpkey .hwids "
      ".profile)";
  const std::string addon_list = " (allowed: .cmdline .dtb .dtbauto .initrd .ucode .uname .hwids)";
  // .sbat is in the stub too, yet the message says it is not allowed, so the allowed list is
  // consulted before the stub's names. In the group 2 case .cmdline occurs in groups 1 and 2
  // without complaint, while the second .uname inside group 2 is refused. .tavik stays bound to
  // the base group even when it occurs there already.
  const Refusal cases[] = {
      {ImageKind::kUnified, {".cmdline", ".toolongname"}, "section name '.toolongname' is longer than 8 bytes"},
      {ImageKind::kUnified, {""}, "section name is empty"},
      {ImageKind::kUnified, {".payload"}, "section '.payload' is not allowed in a unified kernel image" + unified_list},
      {ImageKind::kUnified, {".sbat"}, "section '.sbat' is not allowed in a unified kernel image" + unified_list},
      {ImageKind::kUnified, {".CMDLINE"}, "section '.CMDLINE' is not allowed in a unified kernel image" + unified_list},
      {ImageKind::kUnified, {".cmdline", ".initrd", ".cmdline"},
       "section '.cmdline' appears more than once in the base group"},
      {ImageKind::kUnified, {".tavik", ".tavik"}, "section '.tavik' appears more than once in the base group"},
      {ImageKind::kUnified, {".cmdline", ".profile", ".initrd", ".initrd"},
       "section '.initrd' appears more than once in profile group 1"},
      {ImageKind::kUnified, {".profile", ".cmdline", ".profile", ".uname", ".cmdline", ".uname"},
       "section '.uname' appears more than once in profile group 2"},
      {ImageKind::kUnified, {".tavik", ".profile", ".tavik"},
       "section '.tavik' is only allowed in the base group, not in profile group 1"},
      {ImageKind::kAddon, {".tavik"}, "section '.tavik' is not allowed in an addon" + addon_list},
      {ImageKind::kAddon, {".cmdline", ".osrel"}, "section '.osrel' is not allowed in an addon" + addon_list},
      {ImageKind::kAddon, {".profile"}, "section '.profile' is not allowed in an addon" + addon_list},
      {ImageKind::kAddon, {".cmdline", ".cmdline"}, "section '.cmdline' appears more than once in the base group"},
  };
  for (const Refusal &c : cases) {
    uki::Status status = uki::check_section_names(c.names, c.kind, kStubSections);
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error().message, c.message);
  }
}

// Both names are allowed and unique in the request, so the stub's own .cmdline is the only reason
// left to refuse.
TEST(SectionRules, RefusesANameTheStubAlreadyHas) {
  const std::vector<std::string> names = {".osrel", ".cmdline"};
  uki::Status status = uki::check_section_names(names, ImageKind::kUnified, sections_named({".text", ".cmdline"}));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "the stub already has a section '.cmdline'");
}

TEST(SectionRules, Acceptances) {
  // Covers the full list for each kind, .dtbauto repeated inside a group, and .cmdline once per
  // group. Three .profile entries in a row are fine, as each opens a group of its own and groups
  // may be otherwise empty. A request without names passes too.
  const std::pair<ImageKind, std::vector<std::string>> cases[] = {
      {ImageKind::kUnified,
       {".tavik", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".dtbauto", ".uname", ".pcrsig",
        ".pcrpkey", ".hwids", ".profile"}},
      {ImageKind::kAddon, {".cmdline", ".dtb", ".dtbauto", ".initrd", ".ucode", ".uname", ".hwids"}},
      {ImageKind::kUnified, {".dtbauto", ".dtbauto", ".dtbauto", ".profile", ".dtbauto", ".dtbauto"}},
      {ImageKind::kAddon, {".dtbauto", ".dtbauto"}},
      {ImageKind::kUnified, {".tavik", ".cmdline", ".profile", ".cmdline", ".profile", ".cmdline", ".osrel"}},
      {ImageKind::kUnified, {".profile", ".profile", ".profile"}},
      {ImageKind::kUnified, {}},
  };
  for (const auto &[kind, names] : cases) {
    uki::Status status = uki::check_section_names(names, kind, kStubSections);
    // EXPECT lets the remaining cases run after a failure.
    EXPECT_TRUE(status.ok()) << status.error().message;
  }
}

}  // namespace
}  // namespace uki_test
