// The image's build identification text: the kernel version, the payload it carries and when it
// was built, a NUL-terminated text that tools/kimage-build writes into read-only data reserved by
// the link (image/build-values.S). It feeds the randomness hash, so that two builds do not start
// their hashes alike. Host builds (KIMAGE_HOST) read a text a test can set instead
// (host/host-seams.h). The assembler includes this header for the size of the reserved space.
#pragma once

// Bytes reserved for the text, its NUL and the zeros after it.
#define KIMAGE_VERSION_BANNER_SPACE 256

#ifndef __ASSEMBLER__

#include "early-boot/visibility.h"

#include <stddef.h>

#if !KIMAGE_HOST
extern "C" const char version_banner[KIMAGE_VERSION_BANNER_SPACE] __attribute__((visibility("hidden")));
#endif

namespace early EARLY_HIDDEN {

inline constexpr size_t kVersionBannerSpace = KIMAGE_VERSION_BANNER_SPACE;

struct banner_bytes {
  const char *data;
  size_t size;  // the text and its NUL; the whole reserved space when the NUL is missing
};

banner_bytes current_version_banner();

}  // namespace early

#endif  // __ASSEMBLER__
