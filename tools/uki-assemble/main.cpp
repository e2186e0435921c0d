/*
 * Turns the arguments into options, runs the assembly and maps the outcome to an exit code: 0 for
 * success or help, 1 with a message on stderr for an error.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "command-line.h"
#include "run.h"

int main(int argc, char **argv) {
  // The views point into argv, which lasts as long as main.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  uki::Result<uki::Options> options = uki::parse_command_line(args);
  if (!options) {
    std::fprintf(stderr, "uki-assemble: %s\n%s", options.error().message.c_str(), uki::kUsage);
    return 1;
  }
  if (options->help) {
    std::fputs(uki::kUsage, stdout);
    return 0;
  }
  uki::Status status = uki::run_uki_assemble(*options);
  if (!status) {
    std::fprintf(stderr, "uki-assemble: %s\n", status.error().message.c_str());
    return 1;
  }
  return 0;
}
