#include "command-line.h"

namespace uki {

const char kUsage[] =
    "usage: uki-assemble --stub STUB.efi --output OUT.efi [--addon] [--section NAME=FILE]...\n"
    "  --stub STUB.efi       the PE32+ EFI application to extend\n"
    "  --output OUT.efi      where to write the result (replaced only on success)\n"
    "  --addon               build an addon: only .cmdline .dtb .dtbauto .initrd .ucode .uname .hwids\n"
    "  --section NAME=FILE   add FILE's contents as section NAME; repeatable, added in the order given\n";

namespace {

Status set_once(std::string &field, std::string_view option, std::string_view value) {
  if (!field.empty()) return Error{std::string(option) + " given more than once"};
  if (value.empty()) return Error{std::string(option) + " needs a non-empty value"};
  field = value;
  return {};
}

Result<SectionArgument> parse_section(std::string_view value) {
  size_t equals = value.find('=');
  if (equals == std::string_view::npos) return Error{"--section wants NAME=FILE, got '" + std::string(value) + "'"};
  SectionArgument section{std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))};
  if (section.path.empty()) return Error{"--section " + section.name + "= has no file"};
  return section;
}

}  // namespace

Result<Options> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") return Options{.help = true};
    if (arg == "--addon") {
      options.kind = ImageKind::kAddon;
      continue;
    }
    if (arg != "--stub" && arg != "--output" && arg != "--section")
      return Error{"unknown argument '" + std::string(arg) + "'"};
    if (i + 1 == args.size()) return Error{std::string(arg) + " needs a value"};
    std::string_view value = args[++i];
    Status status;
    if (arg == "--stub") {
      status = set_once(options.stub_path, arg, value);
    } else if (arg == "--output") {
      status = set_once(options.output_path, arg, value);
    } else {
      Result<SectionArgument> section = parse_section(value);
      if (!section) return section.error();
      options.sections.push_back(*section);
    }
    if (!status) return status.error();
  }
  if (options.stub_path.empty()) return Error{"--stub is required"};
  if (options.output_path.empty()) return Error{"--output is required"};
  return options;
}

}  // namespace uki
