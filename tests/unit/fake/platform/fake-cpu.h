// The host build's CPUID and RDMSR (the link seam of boot/core/cpu.h): answers from tables a test fills.
// One fake::Cpu is live at a time, the latest constructed; without one CPUID reads all zeros (a
// processor that reports no leaves), and no MSR exists.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "boot/core/cpu.h"

namespace fake {

// RDMSR of an MSR the fake has no value for: the #GP a real processor raises.
struct GeneralProtection {
  uint32_t msr;
};

// A register's four characters of text, little-endian, as CPUID returns vendor names.
constexpr uint32_t cpuid_text(const char (&s)[5]) {
  return static_cast<uint8_t>(s[0]) | static_cast<uint8_t>(s[1]) << 8 | static_cast<uint8_t>(s[2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

class Cpu {
 public:
  Cpu();
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // Leaves not set read as zeros.
  void set_leaf(uint32_t leaf, stub::cpuid_regs regs, uint32_t subleaf = 0) { leaves[{leaf, subleaf}] = regs; }

  std::map<std::pair<uint32_t, uint32_t>, stub::cpuid_regs> leaves;
  std::map<uint32_t, uint64_t> msrs;

  // Every leaf and MSR read, in order.
  std::vector<uint32_t> cpuid_reads;
  std::vector<uint32_t> msr_reads;

 private:
  Cpu *previous_;
};

}  // namespace fake
