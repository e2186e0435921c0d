/*
 * Reads and parses the stub, checks the section names, loads the payloads and passes them to
 * assemble_image. The first error ends the run, so the output is written only after each earlier
 * step succeeded.
 */
#include "run.h"

#include <vector>

#include "assemble.h"
#include "io/file-io.h"
#include "image/payload.h"
#include "image/stub-image.h"

namespace uki {

Status run_uki_assemble(const Options &options) {
  Result<std::vector<uint8_t>> stub_file = read_file(options.stub_path);
  if (!stub_file) return stub_file.error();
  Result<StubImage> stub = parse_stub(*stub_file);
  if (!stub) return stub.error();

  // Refuse bad names before reading what may be large payloads.
  std::vector<std::string> names;
  for (const SectionArgument &s : options.sections) names.push_back(s.name);
  if (Status s = check_section_names(names, options.kind, stub->sections); !s) return s;

  std::vector<Payload> payloads;
  for (const SectionArgument &s : options.sections) {
    Result<std::vector<uint8_t>> data = read_file(s.path);
    // Adds the section name to the message, so the user can tell which payload failed.
    if (!data) return Error{"section '" + s.name + "': " + data.error().message};
    // Moves the bytes out of the result to avoid copying a large payload; payloads keep the order
    // of options.sections.
    payloads.push_back(Payload{s.name, std::move(*data)});
  }

  Result<std::vector<uint8_t>> image = assemble_image(*stub, payloads, options.kind);
  if (!image) return image.error();
  return write_file_atomically(options.output_path, *image);
}

}  // namespace uki
