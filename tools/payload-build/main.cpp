// payload-build: turns the kernel proper (an ELF64 executable linked with --emit-relocs) into the
// compressed payload that the kernel image carries, and writes the sizes the image build needs.
//
//   payload-build --kernel <elf> --output <payload> --info <sizes file> [--level <1..22>]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/file-io.h"
#include "payload.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: payload-build --kernel <elf> --output <payload> --info <sizes file> [--level <1..22>]\n");
  return 2;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "payload-build: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string kernel_path, output_path, info_path;
  int level = payload::kDefaultCompressionLevel;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--kernel") {
      kernel_path = value;
    } else if (arg == "--output") {
      output_path = value;
    } else if (arg == "--info") {
      info_path = value;
    } else if (arg == "--level") {
      char *end = nullptr;
      long parsed = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || parsed < 1 || parsed > 22) return usage();
      level = static_cast<int>(parsed);
    } else {
      return usage();
    }
  }
  if (kernel_path.empty() || output_path.empty() || info_path.empty()) return usage();

  auto kernel = uki::read_file(kernel_path);
  if (!kernel) return fail(kernel.error().message);
  auto payload = payload::build_payload(*kernel, level);
  if (!payload) return fail(kernel_path + ": " + payload.error().message);
  if (auto s = uki::write_file_atomically(output_path, payload->bytes); !s) return fail(s.error().message);
  std::string info = payload::format_payload_info(payload->info);
  if (auto s = uki::write_file_atomically(info_path, {reinterpret_cast<const uint8_t *>(info.data()), info.size()}); !s)
    return fail(s.error().message);
  return 0;
}
