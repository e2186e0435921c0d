// What the 64-bit early-boot code asks about the processor: a record of CPUID feature words filled
// once, on first use.
#pragma once

#include "early-boot/visibility.h"

#include <stdint.h>

namespace early EARLY_HIDDEN {

// Flag n is bit n % 32 of word n / 32; word 0 is CPUID leaf 1 EDX, word 4 leaf 1 ECX, word 8 bit 4
// mirrors leaf 0x8000001F EBX bit 31.
inline constexpr unsigned kFeatureFpu = 0;                // the x87 unit (leaf 1 EDX bit 0)
inline constexpr unsigned kFeatureTsc = 4;                // time-stamp counter (leaf 1 EDX bit 4)
inline constexpr unsigned kFeatureRdrand = 4 * 32 + 30;   // RDRAND (leaf 1 ECX bit 30)
inline constexpr unsigned kFeatureSevLeafEbx31 = 8 * 32 + 4;  // leaf 0x8000001F EBX bit 31
inline constexpr unsigned kFeatureWords = 22;

struct cpu_feature_record {
  uint8_t loaded;
  uint32_t flags[kFeatureWords];
};
extern cpu_feature_record cpu_features;

// Fills cpu_features: the x87 probe, CPUID leaf 1 and leaf 0x8000001F.
void detect_cpu_features();
// Detects first when nothing is loaded yet, then tests flag.
bool cpu_has_feature(unsigned flag);

}  // namespace early
