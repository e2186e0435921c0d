// The layout check of a finished kernel image. It judges the file by the relations that boot
// loaders, firmware and the image's own code rely on, read from the file's own fields, and then
// compares every header byte with the template plus the fields the build computed, so that an
// image can pass only if it is exactly what this build writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "build-fields.h"
#include "image-symbols.h"
#include "payload-info.h"

namespace kimage_build {

// One message per broken rule; empty when the image is sound.
std::vector<std::string> check_image_layout(std::span<const uint8_t> image, const ImageSymbols &symbols,
                                            const BuildFields &fields, const payload::PayloadInfo &info);

}  // namespace kimage_build
