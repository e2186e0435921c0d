// The verdict of the x87 probe (FNINIT, then FNSTSW and FNSTCW into words preset to 0xFFFF), shared
// by the real-mode setup and the early-boot feature detection: a unit is present when the status
// word reads 0 and the control word shows the exception masks (bits 0-5) set and the infinity bit
// (12) clear (Intel SDM vol. 1, 8.1.5). Without a unit nothing is stored and the preset stays.
#pragma once

#include <stdint.h>

namespace early {

inline constexpr bool x87_present(uint16_t status, uint16_t control) {
  return status == 0 && (control & 0x103F) == 0x3F;
}

}  // namespace early
