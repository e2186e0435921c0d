// Whether the stub runs inside a confidential guest: AMD SEV, SEV-ES or SEV-SNP, Intel TDX, or one
// of these under Hyper-V isolation. The command-line choice trusts less of the outside world there
// (the loader's options under Secure Boot, the SMBIOS OEM string).
#pragma once

#include <stdint.h>

namespace stub {

// Hyper-V isolation types reported in CPUID 0x4000000C EBX bits 0-3.
inline constexpr uint32_t kHypervIsolationSnp = 2;
inline constexpr uint32_t kHypervIsolationTdx = 3;

// Probes CPUID (and, on AMD with SEV, the SEV status MSR) afresh on every call.
bool running_in_confidential_vm();

// Whether a Hyper-V partition with isolation of the given type hosts the stub.
bool hyperv_isolation_is(uint32_t type);

}  // namespace stub
