// What the SEV guest tests share: the early-boot fixture with a fake hypervisor, a processor that
// announces SEV, and a way to watch the guest end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "early-boot/cpu/cpu.h"
#include "early-boot/decoder/insn.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-state.h"
#include "fake-hypervisor.h"

namespace sev_test {

using Reason = std::pair<unsigned, unsigned>;

class SevTest : public early_test::EarlyBootTest {
 public:
  void TearDown() override {
    hv.reset();
    EarlyBootTest::TearDown();
  }

  early_test::FakeHypervisor &hypervisor() { return *hv; }

  // CPUID announces SEV (leaf 0x8000001F EAX bit 1, C-bit position cbit); the status MSR reads
  // status.
  void announce_sev(uint64_t status, uint32_t cbit = 51, uint32_t sev_leaf_eax = 0x2) {
    answer(0x80000000, 0, 0x8000001F);
    answer(0x8000001F, 0, sev_leaf_eax, cbit);
    set_msr(early::kMsrSevStatus, status);
  }
  void answer(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
    auto &cpu = early::host::processor;
    for (unsigned i = 0; i < cpu.leaf_count; i++) {
      if (cpu.leaves[i].leaf != leaf || cpu.leaves[i].subleaf != subleaf) continue;
      cpu.leaves[i] = {leaf, subleaf, eax, ebx, ecx, edx};
      return;
    }
    cpu.leaves[cpu.leaf_count++] = {leaf, subleaf, eax, ebx, ecx, edx};
  }
  void set_msr(uint32_t index, uint64_t value) { early::cpu_write_msr(index, value); }
  uint64_t msr(uint32_t index) { return early::cpu_read_msr(index); }

  // Runs fn, which must end the guest, and gives the termination reason the hypervisor received
  // (nullopt when the guest halted without one, "did not halt" as {~0u, ~0u}).
  std::optional<Reason> termination_of(const std::function<void()> &fn) {
    try {
      fn();
    } catch (const early::host::halted &) {
      return hv->termination;
    }
    return Reason{~0u, ~0u};
  }

  // The GHCB as the stage-2 handler would find it after its first #VC on a guest that has it.
  void activate_ghcb() {
    early::init_insn_attr_tables();  // as setup_boot_ghcb does
    early::ghcb_page = {};
    early::active_ghcb = &early::ghcb_page;
    hv->registered_gpa = reinterpret_cast<uintptr_t>(&early::ghcb_page);
  }

  std::unique_ptr<early_test::FakeHypervisor> hv = std::make_unique<early_test::FakeHypervisor>();
};

}  // namespace sev_test
