#include "image/section-name.h"

#include <cstdlib>

namespace uki {

std::string section_name(const pe::SectionHeader &header) {
  size_t length = 0;
  while (length < kSectionNameSize && header.Name[length] != 0) length++;
  return std::string(reinterpret_cast<const char *>(header.Name), length);
}

std::array<uint8_t, kSectionNameSize> encode_section_name(std::string_view name) {
  if (name.size() > kSectionNameSize) std::abort();
  std::array<uint8_t, kSectionNameSize> encoded{};
  for (size_t i = 0; i < name.size(); i++) encoded[i] = static_cast<uint8_t>(name[i]);
  return encoded;
}

}  // namespace uki
