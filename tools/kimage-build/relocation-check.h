// Nothing applies relocations to the kernel image on any road, so its link must not have needed a
// single absolute address or any dynamic linking. The image's ELF file is linked with --emit-relocs
// so that every relocation the linker resolved is still there to look at.
#pragma once

#include <string>
#include <vector>

#include "elf-file.h"

namespace kimage_build {

// One message per offending relocation or dynamic-linking structure; empty when the image is clean.
std::vector<std::string> check_image_relocations(const elf::File &image);

}  // namespace kimage_build
