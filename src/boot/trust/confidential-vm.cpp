#include "boot/trust/confidential-vm.h"

#include "boot/core/cpu.h"

namespace stub {

namespace {

// Hyper-V TLFS 6.0, sections 2.4 and 2.4.4: the vendor leaf must offer at least the leaves up to
// 0x40000005, and the partition must be isolated (privilege bit 22) without being the root
// partition that manages the processors (bit 12).
constexpr uint32_t kHypervLeafMin = 0x40000005;
constexpr uint32_t kHypervLeafMax = 0x4000FFFF;
constexpr uint32_t kHypervEbxIsolation = 1u << 22;
constexpr uint32_t kHypervEbxCpuManagement = 1u << 12;
constexpr uint32_t kHypervIsolationTypeMask = 0xF;

// Whether three registers, in the order given, hold the 12 characters of text.
bool registers_spell(const char (&text)[13], uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t regs[3] = {a, b, c};
  for (int i = 0; i < 12; i++)
    if (static_cast<uint8_t>(regs[i / 4] >> (8 * (i % 4))) != static_cast<uint8_t>(text[i])) return false;
  return true;
}

bool amd_sev_active() {
  if (cpuid(kCpuidExtendedMax).eax < kCpuidAmdEncryption) return false;
  if (!(cpuid(kCpuidAmdEncryption).eax & kCpuidAmdEncryptionEaxSev)) return hyperv_isolation_is(kHypervIsolationSnp);
  return (rdmsr(kMsrAmdSevStatus) & kSevStatusActiveMask) != 0;
}

bool intel_tdx_guest(uint32_t max_basic_leaf) {
  if (max_basic_leaf < kCpuidTdx) return false;
  cpuid_regs tdx = cpuid(kCpuidTdx, 0);
  if (registers_spell("IntelTDX    ", tdx.ebx, tdx.edx, tdx.ecx)) return true;
  return hyperv_isolation_is(kHypervIsolationTdx);
}

}  // namespace

bool hyperv_isolation_is(uint32_t type) {
  cpuid_regs base = cpuid(kCpuidHypervisorBase);
  if (base.eax < kHypervLeafMin || base.eax > kHypervLeafMax) return false;
  if (!registers_spell("Microsoft Hv", base.ebx, base.ecx, base.edx)) return false;

  uint32_t privileges = cpuid(kCpuidHypervFeatures).ebx;
  if (!(privileges & kHypervEbxIsolation) || (privileges & kHypervEbxCpuManagement)) return false;

  return (cpuid(kCpuidHypervIsolation).ebx & kHypervIsolationTypeMask) == type;
}

bool running_in_confidential_vm() {
  cpuid_regs vendor = cpuid(kCpuidBasicMax);
  if (vendor.eax == 0) return false;
  if (!(cpuid(kCpuidFeatures).ecx & kCpuidFeatureEcxHypervisor)) return false;

  if (registers_spell("AuthenticAMD", vendor.ebx, vendor.edx, vendor.ecx)) return amd_sev_active();
  if (registers_spell("GenuineIntel", vendor.ebx, vendor.edx, vendor.ecx)) return intel_tdx_guest(vendor.eax);
  return false;
}

}  // namespace stub
