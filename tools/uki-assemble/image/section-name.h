// Section names as the section table holds them: 8 bytes, NUL-padded, with no NUL when all 8 are used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "efi/pe.h"

namespace uki {

inline constexpr size_t kSectionNameSize = sizeof(pe::SectionHeader::Name);

std::string section_name(const pe::SectionHeader &header);

// name must be at most kSectionNameSize bytes.
std::array<uint8_t, kSectionNameSize> encode_section_name(std::string_view name);

}  // namespace uki
