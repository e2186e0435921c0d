/*
 * Collects processor features into one bitmap, cpu_features, on the first query and answers later
 * queries from it. A flag number encodes its place: flag / 32 is the word and flag % 32 the bit,
 * so 37 means bit 5 of word 1.
 */
#include "early-boot/cpu/cpu-features.h"

#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/x87.h"
#include "early-boot/sev/sev-asm.h"

namespace early {
namespace {

// CR0.EM (bit 2) and CR0.TS (bit 3): with either set, x87 instructions fault (Intel SDM vol. 3A, 2.5).
constexpr uint64_t kCr0Em = 1u << 2;
constexpr uint64_t kCr0Ts = 1u << 3;

// The highest standard leaf of a processor that answers leaf 1 sensibly.
constexpr uint32_t kMaxPlausibleStdLeaf = 0xFFFF;
constexpr uint32_t kSevLeaf = CPUID_SEV_LEAF;
constexpr uint32_t kSevLeafEbxBit31 = 1u << 31;

void set_flag(unsigned flag) { cpu_features.flags[flag / 32] |= 1u << (flag % 32); }

}  // namespace

cpu_feature_record cpu_features;

void detect_cpu_features() {
  cpu_features.loaded = 1;

  uint64_t cr0 = cpu_read_cr0();
  // Has to precede the x87 probe, which could fault otherwise. The two bits stay cleared
  // afterwards.
  if (cr0 & (kCr0Em | kCr0Ts)) cpu_write_cr0(cr0 & ~(kCr0Em | kCr0Ts));
  uint16_t status = 0xFFFF, control = 0xFFFF;
  cpu_x87_probe(&status, &control);
  if (x87_present(status, control)) set_flag(kFeatureFpu);

  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(0, 0, &eax, &ebx, &ecx, &edx);
  if (eax >= 1 && eax <= kMaxPlausibleStdLeaf) {
    cpuid_subleaf(1, 0, &eax, &ebx, &ecx, &edx);
    cpu_features.flags[0] = edx;
    cpu_features.flags[4] = ecx;
  }

  cpuid_subleaf(0x80000000, 0, &eax, &ebx, &ecx, &edx);
  // Leaf 0x80000000 returns the highest extended leaf in EAX; beyond that limit the answer would
  // not describe this leaf.
  if (eax >= kSevLeaf) {
    cpuid_subleaf(kSevLeaf, 0, &eax, &ebx, &ecx, &edx);
    if (ebx & kSevLeafEbxBit31) set_flag(kFeatureSevLeafEbx31);
  }
}

bool cpu_has_feature(unsigned flag) {
  if (!cpu_features.loaded) detect_cpu_features();
  if (flag / 32 >= kFeatureWords) return false;
  return (cpu_features.flags[flag / 32] >> (flag % 32)) & 1;
}

}  // namespace early
