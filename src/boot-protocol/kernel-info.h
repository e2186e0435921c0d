// kernel_info: the image's extensible description for boot loaders, in its read-only data at
// protected-mode start + kernel_info_offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

struct __attribute__((packed)) kernel_info {
  uint32_t header;          // kKernelInfoMagic
  uint32_t size;            // the fixed part
  uint32_t size_total;      // with the variable data
  uint32_t setup_type_max;  // highest setup_data type accepted, with the indirect bit
};
static_assert(sizeof(kernel_info) == 16);
static_assert(offsetof(kernel_info, setup_type_max) == 12);

inline constexpr uint32_t kKernelInfoMagic = 0x506F544C;  // "LToP"

}  // namespace boot_protocol
