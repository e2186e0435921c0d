// uki-assemble --stub STUB.efi --output OUT.efi [--addon] [--section NAME=FILE]...
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/result.h"
#include "image/section-rules.h"

namespace uki {

struct SectionArgument {
  std::string name;
  std::string path;
};

struct Options {
  std::string stub_path;
  std::string output_path;
  ImageKind kind = ImageKind::kUnified;
  std::vector<SectionArgument> sections;  // in command-line order
  bool help = false;                      // nothing else is filled in then
};

extern const char kUsage[];

// args excludes the program name.
Result<Options> parse_command_line(std::span<const std::string_view> args);

}  // namespace uki
