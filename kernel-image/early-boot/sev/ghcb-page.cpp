// The GHCB page: the one page this guest shares with the hypervisor, the hypervisor calls made
// through it, and its life from the first stage-2 #VC to the teardown before the kernel.
#include "early-boot/console/fatal.h"
#include "early-boot/cpu/cpu-features.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/decoder/insn.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/sev/vc.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

// sw_exit_info_1 after the call (low 32 bits): done, or an event for the guest in sw_exit_info_2.
constexpr uint32_t kExitInfoDone = 0;
constexpr uint32_t kExitInfoEvent = 1;

// The event-injection format of sw_exit_info_2 (AMD APM vol. 2, EVENTINJ).
constexpr uint64_t kEventVectorMask = 0xFF;
constexpr unsigned kEventTypeShift = 8;
constexpr uint64_t kEventTypeMask = 7;
constexpr uint64_t kEventTypeException = 3;
constexpr uint64_t kEventErrorCodeValid = 1u << 11;
// Unsigned, so that widening to 64 bits leaves bits 32-63, the error code's place, clear.
constexpr uint64_t kEventValid = 1u << 31;
constexpr uint64_t kVectorGeneralProtection = 13;
constexpr uint64_t kVectorInvalidOpcode = 6;

// The early boot maps memory 1:1, so the pointer's value is also the physical address.
uint64_t ghcb_physical(const ghcb *g) { return reinterpret_cast<uintptr_t>(g); }

}  // namespace

// Encryption is switched for whole pages, so the page alignment keeps neighbouring data from being
// shared along with it.
alignas(4096) ghcb ghcb_page;
ghcb *active_ghcb;

bool hv_event_is_forwardable_exception(uint64_t event) {
  const uint64_t vector = event & kEventVectorMask;
  // 0x80000B0D passes: bit 31 is set, the type is 3 and the vector is 13; bit 11 adds an error
  // code. With vector 14 it would be refused.
  return (event & kEventValid) && ((event >> kEventTypeShift) & kEventTypeMask) == kEventTypeException &&
         (vector == kVectorGeneralProtection || vector == kVectorInvalidOpcode);
}

// Does not clear the valid bitmap: the caller runs ghcb_invalidate and sets its registers first,
// as ghcb_cpuid does.
int ghcb_hv_call(ghcb *g, vc_context *ctxt, uint64_t exit_code, uint64_t info1, uint64_t info2) {
  g->ghcb_usage = 0;
  g->protocol_version = ghcb_protocol_version;
  GHCB_SET(g, sw_exit_code, exit_code);
  GHCB_SET(g, sw_exit_info_1, info1);
  GHCB_SET(g, sw_exit_info_2, info2);

  cpu_write_msr(kMsrGhcb, ghcb_physical(g));
  sev_vmgexit();

  switch (static_cast<uint32_t>(g->sw_exit_info_1)) {
    case kExitInfoDone:
      return kVcDone;
    case kExitInfoEvent: {
      const uint64_t event = g->sw_exit_info_2;
      if (!hv_event_is_forwardable_exception(event)) return kVcHypervisorError;
      // Without a context the caller still gets kVcException, but the vector and error code are
      // dropped.
      if (ctxt != nullptr) {
        ctxt->exception_vector = event & kEventVectorMask;
        if (event & kEventErrorCodeValid) ctxt->exception_error_code = event >> 32;
      }
      return kVcException;
    }
    default:
      return kVcHypervisorError;
  }
}

// XGETBV raises #UD while CR4.OSXSAVE is clear, so the bit is tested first.
uint64_t enabled_xfeatures() { return (cpu_read_cr4() & kCr4Osxsave) ? cpu_xgetbv(0) : 1; }

int ghcb_cpuid(ghcb *g, vc_context *ctxt, uint64_t rax, uint64_t rcx) {
  ghcb_invalidate(g);
  GHCB_SET(g, rax, rax);
  GHCB_SET(g, rcx, rcx);
  // The save-area sizes in leaf 0xD depend on the enabled features, so the hypervisor needs XCR0
  // to answer.
  GHCB_SET(g, xcr0, enabled_xfeatures());
  const int result = ghcb_hv_call(g, ctxt, kExitCpuid, 0, 0);
  if (result != kVcDone) return result;
  // The request never marks rbx and rdx, so their valid bits show that the hypervisor filled them
  // in.
  if (!GHCB_VALID(g, rax) || !GHCB_VALID(g, rbx) || !GHCB_VALID(g, rcx) || !GHCB_VALID(g, rdx))
    return kVcHypervisorError;
  return kVcDone;
}

void hv_cpuid(ghcb *g, vc_context *ctxt, cpuid_leaf *leaf) {
  if (g == nullptr) {
    // With no GHCB, a non-zero sub-leaf of an indexed leaf also ends the guest here.
    if (ghcb_msr_cpuid(leaf) != 0) sev_terminate(kTermHvCpuid);
    return;
  }
  if (ghcb_cpuid(g, ctxt, leaf->leaf, leaf->subleaf) != kVcDone) sev_terminate(kTermHvCpuid);
  leaf->eax = static_cast<uint32_t>(g->rax);
  leaf->ebx = static_cast<uint32_t>(g->rbx);
  leaf->ecx = static_cast<uint32_t>(g->rcx);
  leaf->edx = static_cast<uint32_t>(g->rdx);
}

bool setup_boot_ghcb() {
  if (mark_page_unencrypted(reinterpret_cast<uintptr_t>(&ghcb_page)) != 0) return false;
  // Cleared only after the mapping changes, since bytes written under the encrypted mapping would
  // not read back the same through the shared one.
  memset(&ghcb_page, 0, sizeof(ghcb_page));
  active_ghcb = &ghcb_page;
  init_insn_attr_tables();
  // An SEV-SNP guest registers the page before its first VMGEXIT with it; a refusal does not
  // return.
  if (sev_status_word & kSevStatusSnp) register_ghcb_gpa(ghcb_physical(&ghcb_page));
  return true;
}

void require_rdrand() {
  if (!cpu_has_feature(kFeatureRdrand))
    fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
}

void shutdown_boot_ghcb() {
  // Nothing to undo if no GHCB was set up, or if this has already run.
  if (active_ghcb == nullptr) return;
  // The kernel takes its randomness from RDRAND; a guest whose hypervisor could hide it has none
  // it can trust.
  require_rdrand();
  // Reset before the page changes state, so that code checking active_ghcb no longer picks up a
  // page about to become private.
  active_ghcb = nullptr;
  const uint64_t page = reinterpret_cast<uintptr_t>(&ghcb_page);
  if (mark_page_encrypted(page) != 0) fatal_error("Can't map GHCB page encrypted");
  // Comes last, so that any later access to the page faults.
  if (mark_page_not_present(page) != 0) fatal_error("Can't unmap GHCB page");
}

bool is_ghcb_page_address(uint64_t address) {
  return (address & ~uint64_t{0xFFF}) == reinterpret_cast<uintptr_t>(&ghcb_page);
}

}  // namespace early
