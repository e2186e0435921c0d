// The GHCB MSR protocol: requests written to MSR 0xC0010130, VMGEXIT, the answer read back from the
// same MSR. It needs no shared memory, so it serves the guest before its GHCB page exists.
#include "early-boot/cpu/cpu.h"
#include "early-boot/sev/ghcb.h"

namespace early {
namespace {

// Asks the hypervisor for its protocol versions, its features, GHCB registration and CPUID
// registers, each request being one ghcb_msr_exchange. The low 12 bits of an answer must hold the
// expected code before its payload is used. negotiate_ghcb_version has to run before
// query_hv_features, which depends on the version it stores. Most failures go back to the caller,
// but a refused registration terminates the guest.
constexpr unsigned kInfoHighestShift = 48;
constexpr unsigned kInfoLowestShift = 32;
constexpr uint64_t kCpuidRegisterShift = 30;
constexpr uint64_t kFrameShift = 12;

// The sub-leaf-indexed leaves (Intel SDM vol. 2A and AMD APM vol. 3, CPUID).
constexpr uint32_t kSubleafLeaves[] = {0x4,  0x7,  0xB,  0xD,  0xF,  0x10, 0x12, 0x14,
                                       0x17, 0x18, 0x1D, 0x1E, 0x1F, 0x24, 0x8000001D};

}  // namespace

bool cpuid_leaf_has_subleaves(uint32_t leaf) {
  for (uint32_t indexed : kSubleafLeaves)
    if (indexed == leaf) return true;
  return false;
}

void sev_terminate(uint32_t set, uint32_t code) {
  // The set goes in bits 12-15 and the code in bits 16-23: {1, 5} adds 0x51000 to the request
  // code.
  const uint64_t request = kMsrTerminateRequest | (uint64_t{set & 0xF} << 12) | (uint64_t{code & 0xFF} << 16);
  cpu_write_msr(kMsrGhcb, request);
  sev_vmgexit();
  // Should the hypervisor resume the guest anyway, it must not run on, as callers rely on no
  // return.
  cpu_halt_forever();
}

uint64_t ghcb_msr_exchange(uint64_t request) {
  cpu_write_msr(kMsrGhcb, request);
  sev_vmgexit();
  return cpu_read_msr(kMsrGhcb);
}

bool negotiate_ghcb_version() {
  const uint64_t answer = ghcb_msr_exchange(kMsrSevInfoRequest);
  const uint16_t highest = static_cast<uint16_t>(answer >> kInfoHighestShift);
  const uint16_t lowest = static_cast<uint16_t>(answer >> kInfoLowestShift);
  // The two version ranges must overlap. A host offering 1 to 3 gives version 2, one offering only
  // 1 gives 1, and one starting at 3 fails.
  if ((answer & kMsrCodeMask) != kMsrSevInfoAnswer || highest == 0 || lowest > kGhcbVersionMax) return false;
  ghcb_protocol_version = highest < kGhcbVersionMax ? highest : kGhcbVersionMax;
  return true;
}

void register_ghcb_gpa(uint64_t physical) {
  const uint64_t frame = physical >> kFrameShift;
  const uint64_t answer = ghcb_msr_exchange((physical & ~uint64_t{0xFFF}) | kMsrRegisterGhcbRequest);
  // The answer must name the same frame: 0x123000 was sent as frame 0x123, and any other value
  // ends the guest.
  if ((answer & kMsrCodeMask) != kMsrRegisterGhcbAnswer || (answer >> kFrameShift) != frame)
    sev_terminate(kTermGhcbRegistration);
}

uint64_t query_hv_features() {
  if (ghcb_protocol_version <= 1) return 0;
  const uint64_t answer = ghcb_msr_exchange(kMsrHvFeaturesRequest);
  if ((answer & kMsrCodeMask) != kMsrHvFeaturesAnswer) return 0;
  return answer >> kFrameShift;
}

int ghcb_msr_cpuid(cpuid_leaf *leaf) {
  // The request has room for a leaf and a register number but no sub-leaf, so only sub-leaf 0 of
  // these leaves can be asked for.
  if (cpuid_leaf_has_subleaves(leaf->leaf) && leaf->subleaf != 0) return -22;
  uint32_t *registers[] = {&leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx};
  for (uint64_t index = 0; index < 4; index++) {
    const uint64_t answer =
        ghcb_msr_exchange(kMsrCpuidRequest | (index << kCpuidRegisterShift) | (uint64_t{leaf->leaf} << 32));
    // Registers fetched in earlier rounds stay written, so on -5 the leaf may be partly filled.
    if ((answer & kMsrCodeMask) != kMsrCpuidAnswer) return -5;
    *registers[index] = static_cast<uint32_t>(answer >> 32);
  }
  return 0;
}

}  // namespace early
