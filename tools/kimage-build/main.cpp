// kimage-build: finishes the kernel image after its link and checks its layout.
//
//   kimage-build --elf <image.elf> --flat <image.bin> --payload-info <sizes> --kernel-version <text>
//                --output <kimage.efi>
//       fills the build-dependent fields of the flattened link and writes the image, but only if it
//       passes the layout check (the build identification text carries SOURCE_DATE_EPOCH, when it
//       is set, as its build time);
//   kimage-build --check <kimage.efi> --elf <image.elf> --payload-info <sizes>
//       checks a finished image against the link it came from.
// Both refuse an image ELF that holds an absolute or dynamic relocation, and one where a global that
// the boot-loader road's start-up code writes before the image copies itself lies outside the
// initialised data.
#include <cstdio>
#include <map>
#include <string>

#include "build-fields.h"
#include "io/file-io.h"
#include "fill.h"
#include "kept-globals.h"
#include "layout-check.h"
#include "relocation-check.h"
#include "version-banner.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: kimage-build --elf <image.elf> --flat <image.bin> --payload-info <sizes> --kernel-version <text> "
               "--output <kimage.efi>\n"
               "       kimage-build --check <kimage.efi> --elf <image.elf> --payload-info <sizes>\n");
  return 2;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "kimage-build: %s\n", message.c_str());
  return 1;
}

int fail(const std::string &what, const std::vector<std::string> &problems) {
  for (const std::string &problem : problems) std::fprintf(stderr, "kimage-build: %s: %s\n", what.c_str(), problem.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc || name.rfind("--", 0) != 0 || options.count(name.substr(2))) return usage();
    options[name.substr(2)] = argv[i + 1];
  }
  auto option = [&options](const char *name) { return options.count(name) ? options[name] : std::string(); };
  bool checking = options.count("check") != 0;
  std::string elf_path = option("elf"), info_path = option("payload-info");
  if (elf_path.empty() || info_path.empty()) return usage();
  if (checking ? options.size() != 3
               : (options.size() != 5 || option("flat").empty() || option("output").empty() || !options.count("kernel-version")))
    return usage();

  auto elf_bytes = uki::read_file(elf_path);
  if (!elf_bytes) return fail(elf_bytes.error().message);
  auto image_elf = elf::File::parse(*elf_bytes);
  if (!image_elf) return fail(elf_path + ": " + image_elf.error().message);
  if (auto problems = kimage_build::check_image_relocations(*image_elf); !problems.empty()) return fail(elf_path, problems);
  auto symbols = kimage_build::find_image_symbols(*image_elf);
  if (!symbols) return fail(elf_path + ": " + symbols.error().message);
  auto kept = kimage_build::find_kept_globals(*image_elf);
  if (!kept) return fail(elf_path + ": " + kept.error().message);
  if (auto problems = kimage_build::check_kept_globals(*kept, *symbols); !problems.empty()) return fail(elf_path, problems);

  auto info_bytes = uki::read_file(info_path);
  if (!info_bytes) return fail(info_bytes.error().message);
  auto info = payload::parse_payload_info(std::string(info_bytes->begin(), info_bytes->end()));
  if (!info) return fail(info_path + ": " + info.error().message);
  auto fields = kimage_build::compute_build_fields(*symbols, *info);
  if (!fields) return fail(elf_path + ": " + fields.error().message);

  if (checking) {
    std::string image_path = option("check");
    auto image = uki::read_file(image_path);
    if (!image) return fail(image.error().message);
    if (auto problems = kimage_build::check_image_layout(*image, *symbols, *fields, *info); !problems.empty())
      return fail(image_path, problems);
    return 0;
  }

  auto flat = uki::read_file(option("flat"));
  if (!flat) return fail(flat.error().message);
  auto image = kimage_build::fill_image(*flat, *symbols, *fields, *info, option("kernel-version"),
                                         kimage_build::build_time_now());
  if (!image) return fail(option("flat") + ": " + image.error().message);
  if (auto problems = kimage_build::check_image_layout(*image, *symbols, *fields, *info); !problems.empty())
    return fail(option("output") + " (not written)", problems);
  if (auto s = uki::write_file_atomically(option("output"), *image); !s) return fail(s.error().message);
  return 0;
}
