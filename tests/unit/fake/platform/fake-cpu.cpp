/*
 * Answers the boot code's CPUID and RDMSR from the live Cpu's tables. Each Cpu restores its
 * predecessor when destroyed, so instances must end in reverse order of construction.
 */
#include "fake/platform/fake-cpu.h"

namespace fake {

namespace {

Cpu *live_cpu = nullptr;

}  // namespace

Cpu::Cpu() : previous_(live_cpu) { live_cpu = this; }
Cpu::~Cpu() { live_cpu = previous_; }

}  // namespace fake

namespace stub {

cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf) {
  fake::Cpu *cpu = fake::live_cpu;
  if (!cpu) return {};
  cpu->cpuid_reads.push_back(leaf);
  auto it = cpu->leaves.find({leaf, subleaf});
  return it == cpu->leaves.end() ? cpuid_regs{} : it->second;
}

uint64_t rdmsr(uint32_t msr) {
  fake::Cpu *cpu = fake::live_cpu;
  // Recorded before the lookup, so a faulting read is kept too.
  if (cpu) cpu->msr_reads.push_back(msr);
  if (!cpu || !cpu->msrs.count(msr)) throw fake::GeneralProtection{msr};
  return cpu->msrs.at(msr);
}

}  // namespace stub
