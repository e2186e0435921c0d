// The processor feature record over the fake processor.
#include <gtest/gtest.h>

#include "early-boot/cpu/cpu-features.h"
#include "early-boot/host/host-seams.h"
#include "early-state.h"

namespace {

using early::host::processor;

// EarlyBootTest starts and ends each test with a cleared feature record.
class CpuFeaturesTest : public early_test::EarlyBootTest {
 protected:
  // Appends one CPUID answer to the fake processor's list. leaf_count is both the next free slot
  // and the number of answers, so a test must give its answers before the code under test first
  // asks for a feature.
  void answer(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
    processor.leaves[processor.leaf_count++] = {leaf, 0, eax, ebx, ecx, edx};
  }
};

TEST_F(CpuFeaturesTest, LeafOneWordsAndTheSevBit) {
  answer(0, 0xD, 0, 0, 0);
  // In leaf 1, ECX bit 30 is RDRAND, EDX bit 4 is TSC and EDX bit 0 is FPU.
  answer(1, 0, 0, 1u << 30, (1u << 4) | 1);
  // The highest extended leaf reported is 0x8000001F itself, just enough for the next answer to be
  // read.
  answer(0x80000000, 0x8000001F, 0, 0, 0);
  answer(0x8000001F, 0, 1u << 31, 0, 0);

  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureRdrand));  // detects on first use
  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureTsc));
  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureSevLeafEbx31));
  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureFpu));
  EXPECT_EQ(early::cpu_features.flags[0], (1u << 4) | 1);
  EXPECT_EQ(early::cpu_features.flags[4], 1u << 30);
  // EBX bit 31 of the SEV leaf does not keep its position: it is recorded as bit 4 of word 8,
  // while leaf 1's EDX and ECX go unchanged into words 0 and 4.
  EXPECT_EQ(early::cpu_features.flags[8], 1u << 4);

  const unsigned cpuid_after_first = processor.cpuid_count;
  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureTsc));
  EXPECT_EQ(processor.cpuid_count, cpuid_after_first);  // filled once
}

TEST_F(CpuFeaturesTest, NoStandardLeavesLeavesOnlyTheProbe) {
  // With a highest standard leaf of 0, leaf 1 is out of reach, so the FPU flag can come only from
  // the x87 probe.
  processor.x87 = true;
  answer(0, 0, 0, 0, 0);
  answer(1, 0, 0, ~0u, ~0u);  // never read
  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureFpu));
  EXPECT_FALSE(early::cpu_has_feature(early::kFeatureTsc));
  EXPECT_FALSE(early::cpu_has_feature(early::kFeatureRdrand));
}

TEST_F(CpuFeaturesTest, ImplausibleMaximumLeafIsNotTrusted) {
  // A maximum of 0x10000 makes detection skip leaf 1, although every feature bit is set there.
  answer(0, 0x10000, 0, 0, 0);
  answer(1, 0, 0, ~0u, ~0u);
  EXPECT_FALSE(early::cpu_has_feature(early::kFeatureTsc));
}

TEST_F(CpuFeaturesTest, LeafOneReplacesTheProbesFpuFlag) {
  processor.x87 = true;
  answer(0, 1, 0, 0, 0);
  answer(1, 0, 0, 0, 0);  // the processor says: no FPU
  EXPECT_FALSE(early::cpu_has_feature(early::kFeatureFpu));
}

TEST_F(CpuFeaturesTest, ProbeClearsEmAndTsFirst) {
  processor.cr0 = 0x8000003F;  // PG, NE, ET, TS, EM, MP, PE
  processor.x87 = true;
  early::detect_cpu_features();
  // With EM or TS set an x87 instruction would fault, so both go before the probe: 0x8000003F
  // without 0xC is 0x80000033, and the other bits must survive.
  EXPECT_EQ(processor.cr0 & 0xC, 0u);
  EXPECT_EQ(processor.cr0, 0x80000033u);
  EXPECT_EQ(processor.x87_probes, 1u);
  EXPECT_TRUE(early::cpu_has_feature(early::kFeatureFpu));
}

TEST_F(CpuFeaturesTest, BrokenX87AndNoSevLeaf) {
  answer(0x80000000, 0x8000001E, 0, 0, 0);
  answer(0x8000001F, 0, 1u << 31, 0, 0);  // beyond the reported maximum: not read
  EXPECT_FALSE(early::cpu_has_feature(early::kFeatureFpu));
  EXPECT_FALSE(early::cpu_has_feature(early::kFeatureSevLeafEbx31));
  // Numbers run 32 to a word, so 22 * 32 = 704 is the first one past word 21, and the query must
  // answer false instead of reading on.
  EXPECT_FALSE(early::cpu_has_feature(22 * 32));  // beyond the record
}

}  // namespace
