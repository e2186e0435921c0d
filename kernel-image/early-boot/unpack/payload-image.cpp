/*
 * Gathers the build-time payload symbols into one record for the unpacker.
 */
#include "early-boot/unpack/payload.h"

namespace early {

kernel_payload_info current_kernel_payload() {
  return {kernel_payload, payload_size, unpacked_size, kernel_memory_size};
}

}  // namespace early
