#include "early-boot/startup/image-footprint.h"

// Symbols of the linker script (kernel-image/image/kimage.ld); only their addresses mean anything.
extern "C" {
extern const uint8_t _head[] __attribute__((visibility("hidden")));
extern const uint8_t page_table_area[] __attribute__((visibility("hidden")));
extern const uint8_t image_end[] __attribute__((visibility("hidden")));
}

namespace early {

image_footprint current_image_footprint() {
  return {reinterpret_cast<uint64_t>(_head), reinterpret_cast<uint64_t>(page_table_area),
          reinterpret_cast<uint64_t>(image_end)};
}

}  // namespace early
