// Whole-file reads and writes. Writes go to a temporary file beside the target and are renamed over
// it only once complete, so a failed run never leaves a truncated or half-written output behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/result.h"

namespace uki {

Result<std::vector<uint8_t>> read_file(const std::string &path);

Status write_file_atomically(const std::string &path, std::span<const uint8_t> bytes);

}  // namespace uki
