// The guest side of the GHCB protocol (AMD's "GHCB Standardization" document): the MSR protocol
// that works before any shared memory exists, the GHCB page, the guest's termination request, the
// SVSM call and page validation. Internal to the SEV guest support and its tests.
#pragma once

#include "early-boot/sev/sev-asm.h"
#include "early-boot/sev/sev-hw.h"
#include "early-boot/visibility.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

struct vc_context;  // sev/vc.h

inline constexpr uint32_t kMsrGhcb = MSR_GHCB;
inline constexpr uint32_t kMsrSevStatus = MSR_SEV_STATUS;
inline constexpr uint32_t kMsrSvsmCallingArea = 0xC001F000;
inline constexpr uint32_t kMsrXss = 0xDA0;

// GHCB MSR protocol: request and answer codes in bits 0-11 of the MSR value.
inline constexpr uint64_t kMsrCodeMask = 0xFFF;
inline constexpr uint64_t kMsrSevInfoAnswer = 0x001;
inline constexpr uint64_t kMsrSevInfoRequest = 0x002;
inline constexpr uint64_t kMsrCpuidRequest = GHCB_MSR_CPUID_REQUEST;
inline constexpr uint64_t kMsrCpuidAnswer = GHCB_MSR_CPUID_RESPONSE;
inline constexpr uint64_t kMsrRegisterGhcbRequest = 0x012;
inline constexpr uint64_t kMsrRegisterGhcbAnswer = 0x013;
inline constexpr uint64_t kMsrPageStateRequest = 0x014;
inline constexpr uint64_t kMsrPageStateAnswer = 0x015;
inline constexpr uint64_t kMsrRunVmplRequest = 0x016;
inline constexpr uint64_t kMsrRunVmplAnswer = 0x017;
inline constexpr uint64_t kMsrHvFeaturesRequest = 0x080;
inline constexpr uint64_t kMsrHvFeaturesAnswer = 0x081;
inline constexpr uint64_t kMsrTerminateRequest = GHCB_MSR_TERMINATE;

inline constexpr uint64_t kPageStatePrivate = 1;
inline constexpr uint64_t kPageStateShared = 2;
inline constexpr uint64_t kPageStateFrameMask = 0xFFFFFFFFFF000;  // bits 12-51

// The highest GHCB protocol version this guest speaks.
inline constexpr uint16_t kGhcbVersionMax = 2;

// CPUID facts the SEV code asks for (AMD APM vol. 3, CPUID Fn8000_001F).
inline constexpr uint32_t kCpuidLeafExtMax = 0x80000000;
inline constexpr uint32_t kCpuidLeafSev = CPUID_SEV_LEAF;
inline constexpr uint32_t kSevLeafEaxSev = 1u << 1;
inline constexpr uint32_t kSevLeafEaxSvsm = 1u << 28;
inline constexpr uint64_t kCr4Osxsave = 1u << 18;

// Hypervisor feature bits (answer of kMsrHvFeaturesRequest, shifted down by 12).
inline constexpr uint64_t kHvFeatureSnp = 1u << 0;
inline constexpr uint64_t kHvFeatureRestrictedInjection = 1u << 5;

// SVM exit codes the guest sends through the GHCB page.
inline constexpr uint64_t kExitCpuid = SVM_EXIT_CPUID;
inline constexpr uint64_t kExitRdtsc = 0x6E;
inline constexpr uint64_t kExitIoio = 0x7B;
inline constexpr uint64_t kExitRdtscp = 0x87;
inline constexpr uint64_t kExitExceptionFirst = 0x40;
inline constexpr uint64_t kExitExceptionLast = 0x5F;
inline constexpr uint64_t kExitSnpRunVmpl = 0x80000018;
inline constexpr uint64_t kExitTerminationRequest = 0x8000FFFE;

// Termination reasons: {reason set, reason code}.
struct termination_reason {
  uint32_t set, code;
};
inline constexpr termination_reason kTermGeneral{0, 0};
inline constexpr termination_reason kTermProtocolVersion{0, 1};
inline constexpr termination_reason kTermSnpUnsupported{0, 2};
inline constexpr termination_reason kTermGhcbRegistration{1, 0};
inline constexpr termination_reason kTermPageState{1, 1};
inline constexpr termination_reason kTermPageValidation{1, 2};
inline constexpr termination_reason kTermNotVmpl0{1, 3};
inline constexpr termination_reason kTermCpuidTable{1, 4};
inline constexpr termination_reason kTermHvCpuid{1, 5};
inline constexpr termination_reason kTermSecretsPage{1, 6};
inline constexpr termination_reason kTermSvsmSize{1, 7};
inline constexpr termination_reason kTermSvsmVmpl{1, 8};
inline constexpr termination_reason kTermSvsmCallingArea{1, 9};

// The GHCB page: the fields of the save area and the control area this guest uses, at the offsets
// of the GHCB specification. Bit n of valid_bitmap marks the u64 at offset 8 * n as valid.
struct ghcb {
  uint8_t reserved_0[0x1F8];
  uint64_t rax;
  uint8_t reserved_1[0x308 - 0x200];
  uint64_t rcx;
  uint64_t rdx;
  uint64_t rbx;
  uint8_t reserved_2[0x390 - 0x320];
  uint64_t sw_exit_code;
  uint64_t sw_exit_info_1;
  uint64_t sw_exit_info_2;
  uint64_t sw_scratch;
  uint8_t reserved_3[0x3E8 - 0x3B0];
  uint64_t xcr0;
  uint64_t valid_bitmap[2];
  uint8_t reserved_4[0x800 - 0x400];
  uint8_t shared_buffer[0x7F0];
  uint8_t reserved_5[0xFFA - 0xFF0];
  uint16_t protocol_version;
  uint32_t ghcb_usage;
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, rax) == 0x1F8);
static_assert(offsetof(ghcb, rcx) == 0x308);
static_assert(offsetof(ghcb, rdx) == 0x310);
static_assert(offsetof(ghcb, rbx) == 0x318);
static_assert(offsetof(ghcb, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb, sw_exit_info_1) == 0x398);
static_assert(offsetof(ghcb, sw_exit_info_2) == 0x3A0);
static_assert(offsetof(ghcb, sw_scratch) == 0x3A8);
static_assert(offsetof(ghcb, xcr0) == 0x3E8);
static_assert(offsetof(ghcb, valid_bitmap) == 0x3F0);
static_assert(offsetof(ghcb, shared_buffer) == 0x800);
static_assert(offsetof(ghcb, protocol_version) == 0xFFA);
static_assert(offsetof(ghcb, ghcb_usage) == 0xFFC);

inline constexpr uint64_t kGhcbSharedBufferSize = sizeof(ghcb::shared_buffer);

// The valid bit of the field at byte offset field_offset.
inline void ghcb_mark_valid(ghcb *g, size_t field_offset) {
  const size_t bit = field_offset / 8;
  g->valid_bitmap[bit / 64] |= uint64_t{1} << (bit % 64);
}
inline bool ghcb_is_valid(const ghcb *g, size_t field_offset) {
  const size_t bit = field_offset / 8;
  return (g->valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}
#define GHCB_SET(g, field, value)                 \
  do {                                            \
    (g)->field = (value);                         \
    ::early::ghcb_mark_valid((g), offsetof(::early::ghcb, field)); \
  } while (0)
#define GHCB_VALID(g, field) ::early::ghcb_is_valid((g), offsetof(::early::ghcb, field))

// Clears the exit code and the valid bitmap before a new request.
inline void ghcb_invalidate(ghcb *g) {
  g->sw_exit_code = 0;
  g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
}

// One CPUID question and its answer.
struct cpuid_leaf {
  uint32_t leaf, subleaf;
  uint32_t eax, ebx, ecx, edx;
};

// The results of the #VC paths and of ghcb_hv_call.
inline constexpr int kVcDone = 0;
inline constexpr int kVcHypervisorError = 2;
inline constexpr int kVcDecodeFailed = 3;
inline constexpr int kVcException = 4;

// The SEV guest's state that outlives setup_sev_guest (sev-state.cpp).
extern uint16_t ghcb_protocol_version;
extern uint8_t guest_vmpl;
// The SVSM calling area's address: physical and virtual alike, as the early boot maps it 1:1.
extern uint64_t svsm_ca_address;
// The GHCB page of the image (shared with the hypervisor while active) and the GHCB in use.
extern ghcb ghcb_page;
extern ghcb *active_ghcb;

[[noreturn]] void sev_terminate(uint32_t set, uint32_t code);
[[noreturn]] inline void sev_terminate(termination_reason reason) { sev_terminate(reason.set, reason.code); }

// One MSR-protocol exchange: WRMSR, VMGEXIT, RDMSR.
uint64_t ghcb_msr_exchange(uint64_t request);

bool negotiate_ghcb_version();
void register_ghcb_gpa(uint64_t physical);
uint64_t query_hv_features();
// 0, -22 for a sub-leaf the MSR protocol cannot carry (no request sent), -5 for a bad answer.
int ghcb_msr_cpuid(cpuid_leaf *leaf);

// An event the hypervisor asks the guest to take (sw_exit_info_2 after sw_exit_info_1 = 1) that
// this guest forwards: a valid #GP or #UD exception.
bool hv_event_is_forwardable_exception(uint64_t event);
// 0 done, 2 hypervisor error, 4 an exception to forward (stored in ctxt).
int ghcb_hv_call(ghcb *g, vc_context *ctxt, uint64_t exit_code, uint64_t info1, uint64_t info2);
// One CPUID exit through the GHCB with RAX and RCX as given: ghcb_hv_call's result, or 2 when the
// answer lacks one of RAX, RBX, RCX and RDX. The answer stays in the GHCB for the caller to take.
int ghcb_cpuid(ghcb *g, vc_context *ctxt, uint64_t rax, uint64_t rcx);
// CPUID through the hypervisor (the MSR protocol without a GHCB); terminates on failure.
void hv_cpuid(ghcb *g, vc_context *ctxt, cpuid_leaf *leaf);
// XGETBV(0) when CR4.OSXSAVE is set, else 1 (x87 only).
uint64_t enabled_xfeatures();

int svsm_call(svsm_call_block *call);
void validate_page(uint64_t virtual_address, uint64_t physical, bool validate);

bool setup_boot_ghcb();
// RDRAND present, or halts.
void require_rdrand();

// CPUID leaves whose answer depends on the sub-leaf in ECX.
bool cpuid_leaf_has_subleaves(uint32_t leaf);

}  // namespace early
