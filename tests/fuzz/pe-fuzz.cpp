// Arbitrary bytes as a PE image in memory: the header checks, the section-table reader, the profile
// lookups and the ".dtbauto"/".hwids" choice must stay inside the image and never trip an assertion.
// The input is laid out as a loaded image would be: SizeOfImage bytes (at least the input), so that
// ASan sees any read past the end of the image.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/image/pe.h"
#include "fake/firmware/fake-firmware.h"

namespace {

// Larger images are not worth the memory here: what matters is where the sections point.
constexpr uint32_t kLargestImage = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;  // a loaded image is never empty
  fake::Firmware fw;
  // An exact-size heap copy, so that ASan sees any read past the end.
  std::vector<uint8_t> buffer(data, data + size);

  for (bool allow_compatibility : {false, true}) {
    stub::pe_image_headers h;
    if (!stub::pe_headers_from_buffer(buffer.data(), buffer.size(), allow_compatibility, &h)) continue;
    if (h.size_of_image > kLargestImage) continue;

    std::vector<uint8_t> image(data, data + size);
    if (image.size() < h.size_of_image) image.resize(h.size_of_image);
    if (!stub::pe_headers_from_buffer(image.data(), image.size(), allow_compatibility, &h)) continue;
    const uint64_t validate_base = reinterpret_cast<uintptr_t>(image.data());
    const uint64_t image_size = h.size_of_image;

    stub::section_vector sections[stub::_SECTION_MAX] = {};
    (void)stub::pe_locate_profile_sections(h.section_table, h.n_section_table, UINT32_MAX, validate_base, image_size,
                                           sections);
    for (uint32_t profile : {0u, 1u, 7u, UINT32_MAX - 1})
      (void)stub::pe_locate_profile_sections(h.section_table, h.n_section_table, profile, validate_base, image_size,
                                             sections);

    stub::section_vector compat[1] = {};
    stub::pe_locate_sections(h.section_table, h.n_section_table, stub::compat_section_names, validate_base,
                             image_size, compat);
  }
  return 0;
}
