// The globals that the boot-loader road's start-up code writes before the image copies itself: the
// symbols of the ".data.kept" section (EARLY_KEPT_ACROSS_COPY, the boot GDT) and every global the
// start-up assembly lists in its ".kept_writes" section. The copy carries only the copied part, and
// the copy's zero-filled data is cleared before anything reads it, so a value written there before
// the copy is lost: each of these must lie in the initialised data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf-file.h"
#include "image-symbols.h"
#include "io/result.h"

namespace kimage_build {

struct KeptGlobal {
  std::string name;
  uint64_t address;
};

// Fails when the image has no ".data.kept" section at all: then nothing says where those globals
// went.
uki::Result<std::vector<KeptGlobal>> find_kept_globals(const elf::File &image);

// One message per global outside [_data, _edata).
std::vector<std::string> check_kept_globals(const std::vector<KeptGlobal> &globals, const ImageSymbols &symbols);

}  // namespace kimage_build
