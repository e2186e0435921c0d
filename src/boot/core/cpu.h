// The processor instructions the stub uses: CPUID and RDMSR. The firmware image inlines them; the
// host build declares them only, and the unit tests link a test implementation
// (tests/unit/fake/platform/fake-cpu.cpp) that answers from a table the test fills.
#pragma once

#include <stdint.h>

namespace stub {

struct cpuid_regs {
  uint32_t eax, ebx, ecx, edx;
};

// Intel SDM volume 2A, CPUID; AMD APM volume 3, appendix E.
inline constexpr uint32_t kCpuidBasicMax = 0x00000000;          // EAX: highest basic leaf; vendor
inline constexpr uint32_t kCpuidFeatures = 0x00000001;          // ECX bit 31: hypervisor present
inline constexpr uint32_t kCpuidTdx = 0x00000021;               // EBX, EDX, ECX: "IntelTDX    "
inline constexpr uint32_t kCpuidHypervisorBase = 0x40000000;    // EAX: highest leaf; EBX-ECX-EDX vendor
inline constexpr uint32_t kCpuidHypervFeatures = 0x40000003;    // EBX: Hyper-V partition privileges
inline constexpr uint32_t kCpuidHypervIsolation = 0x4000000C;   // EBX bits 0-3: isolation type
inline constexpr uint32_t kCpuidExtendedMax = 0x80000000;       // EAX: highest extended leaf
inline constexpr uint32_t kCpuidAmdEncryption = 0x8000001F;     // EAX bit 1: SEV supported

inline constexpr uint32_t kCpuidFeatureEcxHypervisor = 1u << 31;
inline constexpr uint32_t kCpuidAmdEncryptionEaxSev = 1u << 1;

// AMD APM volume 2, section 15.34.10: SEV_STATUS, bits 0-2 SEV, SEV-ES, SEV-SNP active. Readable
// only where CPUID reports SEV; elsewhere RDMSR of it faults.
inline constexpr uint32_t kMsrAmdSevStatus = 0xC0010131;
inline constexpr uint64_t kSevStatusActiveMask = 0x7;

#ifdef __MINGW32__
inline cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  cpuid_regs r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#else
cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t rdmsr(uint32_t msr);
#endif

}  // namespace stub
