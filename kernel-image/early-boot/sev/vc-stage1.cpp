// The stage-1 #VC handler: before the image has its GHCB it serves only CPUID, from the SEV-SNP
// CPUID table or through the MSR protocol, and ends the guest on anything else.
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-boot/sev/vc.h"

namespace early {
namespace {

// A hypervisor that hides the SEV leaf, or SEV in it, would have the guest believe it runs
// unencrypted: such an answer ends the guest.
bool cpuid_answer_plausible(const cpuid_leaf &leaf) {
  if (leaf.leaf == kCpuidLeafExtMax && leaf.eax < kCpuidLeafSev) return false;
  if (leaf.leaf == kCpuidLeafSev && !(leaf.eax & kSevLeafEaxSev)) return false;
  return true;
}

}  // namespace
}  // namespace early

using namespace early;

void handle_vc_without_ghcb(register_frame *regs, uint64_t exit_code) {
  const auto *rip = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(regs->rip));
  if (exit_code != kExitCpuid || rip[0] != kTwoByteEscape || rip[1] != kCpuidOpcode) sev_terminate(kTermGeneral);

  cpuid_leaf leaf{static_cast<uint32_t>(regs->rax), static_cast<uint32_t>(regs->rcx), 0, 0, 0, 0};
  const int result = snp_cpuid_lookup(nullptr, nullptr, &leaf);
  if (result == -95) {
    if (ghcb_msr_cpuid(&leaf) != 0) sev_terminate(kTermGeneral);
  } else if (result != 0) {
    sev_terminate(kTermGeneral);
  }
  regs->rax = leaf.eax;
  regs->rbx = leaf.ebx;
  regs->rcx = leaf.ecx;
  regs->rdx = leaf.edx;
  if (!cpuid_answer_plausible(leaf)) sev_terminate(kTermGeneral);
  regs->rip += 2;
}
