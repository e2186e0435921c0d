// Turns the flattened link into the kernel image: writes the build-dependent header fields, the
// ".compat" entry, the read-only build values, the kernel version banner and the build
// identification text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "build-fields.h"
#include "image-symbols.h"
#include "payload-info.h"
#include "io/result.h"

namespace kimage_build {

// flat must be the whole file as the link laid it out (it ends at _edata). kernel_version is the
// banner that loaders find at kernel_version + 0x200; it must fit in ".compat" with its NUL. The
// build identification text (version-banner.h, stamped with build_time) goes into the space the link
// reserved at version_banner.
uki::Result<std::vector<uint8_t>> fill_image(std::span<const uint8_t> flat, const ImageSymbols &symbols,
                                             const BuildFields &fields, const payload::PayloadInfo &info,
                                             const std::string &kernel_version, int64_t build_time);

}  // namespace kimage_build
