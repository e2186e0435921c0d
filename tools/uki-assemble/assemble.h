// Builds the output image: the stub with the payloads appended as new sections and its headers
// brought up to date.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "image/payload.h"
#include "io/result.h"
#include "image/section-rules.h"
#include "image/stub-image.h"

namespace uki {

Result<std::vector<uint8_t>> assemble_image(const StubImage &stub, std::span<const Payload> payloads, ImageKind kind);

}  // namespace uki
