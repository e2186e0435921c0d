// Arbitrary bytes as a PE image in a buffer: the header checks, the section-table reader and the
// profile lookups must stay inside the buffer and never trip an assertion.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/pe.h"
#include "fake/fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;  // a loaded image is never empty
  fake::Firmware fw;
  // An exact-size heap copy, so that ASan sees any read past the end.
  std::vector<uint8_t> buffer(data, data + size);
  const uint8_t *base = buffer.data();

  for (bool allow_compatibility : {false, true}) {
    stub::pe_image_headers h;
    if (!stub::pe_headers_from_buffer(base, size, allow_compatibility, &h)) continue;

    stub::section_vector sections[stub::_SECTION_MAX] = {};
    uint64_t validate_base = reinterpret_cast<uintptr_t>(base);
    (void)stub::pe_locate_profile_sections(h.section_table, h.n_section_table, UINT32_MAX, validate_base, sections);
    for (uint32_t profile : {0u, 1u, 7u, UINT32_MAX - 1})
      (void)stub::pe_locate_profile_sections(h.section_table, h.n_section_table, profile, validate_base, sections);

    stub::section_vector compat[1] = {};
    stub::pe_locate_sections(h.section_table, h.n_section_table, stub::compat_section_names, validate_base, compat);
  }
  return 0;
}
