// The setup's CPU check over the fake processor: the level, the missing features, the remedies and
// their messages.
#include <gtest/gtest.h>

#include "early-boot/host/host-seams.h"
#include "fake-bios.h"

namespace {

using early::host::processor;
using namespace early::setup;

// The vendor must have at least 12 characters, because give_cpu copies exactly that many.
struct Cpu {
  const char *vendor;
  uint32_t leaf1_eax;  // family and model
  uint32_t edx;        // leaf 1 EDX
  uint32_t ext_edx;    // leaf 0x80000001 EDX
};

class CpuCheckTest : public setup_test::SetupTest {
 protected:
  void give(const Cpu &cpu) { give_cpu(cpu.vendor, cpu.leaf1_eax, cpu.edx, cpu.ext_edx); }
  // An MSR that is not in the table also reads as 0, so only a comparison with a nonzero value
  // proves that it is there.
  uint64_t msr(uint32_t index) const {
    for (unsigned i = 0; i < processor.msr_count; ++i)
      if (processor.msrs[i].index == index) return processor.msrs[i].value;
    return 0;
  }
};

TEST_F(CpuCheckTest, CasesOfLevelAndFeatures) {
  struct Case {
    const char *name;
    Cpu cpu;
    bool ok;
    const char *message;
  } cases[] = {
      {"x86-64 with everything", {"GenuineIntel", 0x000806F0, kAllWord0, kLm}, true, ""},
      {"no long mode: family 15 shows as 686",
       {"AuthenticAMD", 0x00000F6B, kAllWord0, 0},
       false,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
      {"a 486 with CPUID", {"GenuineIntel", 0x00000480, 0x3, 0}, false,
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"},
      {"Intel without SSE2 and PGE: no remedy, the names",
       {"GenuineIntel", 0x000806F0, kAllWord0 & ~((1u << 26) | (1u << 13)), kLm},
       false,
       "This kernel requires the following features not present on the CPU:\npge sse2 \n"},
      {"missing long mode with the level there: word 1's name",
       {"GenuineIntel", 0x000806F0, kAllWord0, 0},
       false,
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // give_cpu appends its leaves to the table, so the processor must be emptied first or the
    // previous case's leaves would stay in it.
    processor = {};
    screen.clear();
    give(c.cpu);
    EXPECT_EQ(check_cpu(), c.ok);
    EXPECT_EQ(printed(), c.message);
  }
}

// Without a changeable AC flag the processor counts as a 386, and without the ID flag it has no
// CPUID instruction.
TEST_F(CpuCheckTest, A386WithoutCpuidIsNamed) {
  early::setup::host::machine.has_ac_flag = false;
  early::setup::host::machine.has_id_flag = false;
  EXPECT_FALSE(check_cpu());
  EXPECT_EQ(setup_cpu.level, 3);
  EXPECT_EQ(processor.cpuid_count, 0u);  // CPUID would fault on it
  EXPECT_EQ(printed(), "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n");
}

TEST_F(CpuCheckTest, AmdWithHiddenSseGetsItBack) {
  give({"AuthenticAMD", 0x00000F6B, kAllWord0 & ~((1u << 25) | (1u << 26)), kLm});
  processor.msrs[processor.msr_count++] = {0xC0010015, 0x8001};
  // Still hidden after the MSR write (the fake does not change CPUID): the list names both.
  EXPECT_FALSE(check_cpu());
  // Only bit 15 is cleared: 0x8001 becomes 0x0001, with the register's other bits kept.
  EXPECT_EQ(msr(0xC0010015), 0x0001u);
  EXPECT_EQ(printed(), "This kernel requires the following features not present on the CPU:\nsse sse2 \n");
}

TEST_F(CpuCheckTest, CentaurCx8AndTransmetaRemedies) {
  give({"CentaurHauls", 0x00000690, kAllWord0 & ~(1u << 8), kLm});
  // The check passes although CPUID still omits bit 8, unlike in the AMD case: after the MSR write
  // the feature is counted as present without CPUID having to show it.
  EXPECT_TRUE(check_cpu());
  EXPECT_EQ(msr(0x1107), 0x82u);

  // Also drops the Centaur part's MSRs and its write count, so the two writes expected below
  // belong to this processor alone.
  processor = {};
  give({"GenuineTMx86", 0x00000F20, kAllWord0 & ~(1u << 6), kLm});
  processor.msrs[processor.msr_count++] = {0x80860004, 0x1234};
  EXPECT_FALSE(check_cpu());  // CPUID still lacks PAE here
  EXPECT_EQ(msr(0x80860004), 0x1234u);  // restored
  // The value alone would look the same had the register never been touched. Two writes show that
  // it was changed and then put back.
  EXPECT_EQ(processor.msr_writes, 2u);
}

}  // namespace
