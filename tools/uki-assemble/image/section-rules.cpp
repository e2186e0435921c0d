#include "image/section-rules.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "image/section-name.h"

namespace uki {
namespace {

constexpr std::string_view kUnifiedSections[] = {
    ".tavik", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb",
    ".dtbauto", ".uname", ".pcrsig", ".pcrpkey", ".hwids", ".profile",
};
constexpr std::string_view kAddonSections[] = {
    ".cmdline", ".dtb", ".dtbauto", ".initrd", ".ucode", ".uname", ".hwids",
};
constexpr std::string_view kProfile = ".profile";
constexpr std::string_view kRepeatable = ".dtbauto";
constexpr std::string_view kBaseOnly = ".tavik";

std::span<const std::string_view> allowed_sections(ImageKind kind) {
  if (kind == ImageKind::kAddon) return kAddonSections;
  return kUnifiedSections;
}

std::string kind_name(ImageKind kind) { return kind == ImageKind::kAddon ? "an addon" : "a unified kernel image"; }

std::string group_name(unsigned group) {
  return group == 0 ? "the base group" : "profile group " + std::to_string(group);
}

Status check_one_name(const std::string &name, ImageKind kind, std::span<const pe::SectionHeader> stub_sections) {
  if (name.empty()) return Error{"section name is empty"};
  if (name.size() > kSectionNameSize) return Error{"section name '" + name + "' is longer than 8 bytes"};
  auto allowed = allowed_sections(kind);
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    std::string list;
    for (std::string_view a : allowed) list += (list.empty() ? "" : " ") + std::string(a);
    return Error{"section '" + name + "' is not allowed in " + kind_name(kind) + " (allowed: " + list + ")"};
  }
  for (const pe::SectionHeader &h : stub_sections)
    if (section_name(h) == name) return Error{"the stub already has a section '" + name + "'"};
  return {};
}

}  // namespace

Status check_section_names(std::span<const std::string> names, ImageKind kind,
                           std::span<const pe::SectionHeader> stub_sections) {
  unsigned group = 0;
  std::set<std::string> seen_in_group;
  for (const std::string &name : names) {
    if (Status s = check_one_name(name, kind, stub_sections); !s) return s;
    if (name == kProfile) {
      group++;
      seen_in_group.clear();
    }
    if (name == kBaseOnly && group != 0)
      return Error{"section '" + name + "' is only allowed in the base group, not in " + group_name(group)};
    if (name != kRepeatable && !seen_in_group.insert(name).second)
      return Error{"section '" + name + "' appears more than once in " + group_name(group)};
  }
  return {};
}

}  // namespace uki
