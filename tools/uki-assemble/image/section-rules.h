// Which sections an image may gain. Sections before the first ".profile" form the base group; each
// ".profile" opens a new group, and a name may appear once per group (".dtbauto" as often as needed,
// one per candidate device tree).
#pragma once

#include <span>
#include <string>

#include "efi/pe.h"
#include "io/result.h"

namespace uki {

enum class ImageKind {
  kUnified,  // a stub that becomes a bootable unified kernel image
  kAddon,    // a small base application that carries extra sections for a unified image
};

// names in the order they will be added; stub_sections are the sections the stub already has.
Status check_section_names(std::span<const std::string> names, ImageKind kind,
                           std::span<const pe::SectionHeader> stub_sections);

}  // namespace uki
