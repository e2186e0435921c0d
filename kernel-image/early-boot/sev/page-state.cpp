// Page validation and the SEV-SNP page-state changes: PVALIDATE at VMPL 0, or the SVSM's core
// PVALIDATE call for a guest that runs above it; the hypervisor's page-state change through the
// MSR protocol.
#include "early-boot/console/fatal.h"
#include "early-boot/cpu/cpu-features.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

// SVSM results (SVSM specification) after which the call is simply made again.
constexpr uint64_t kSvsmIncomplete = 0x80000000;
constexpr uint64_t kSvsmBusy = 0x80000007;

// The core protocol's PVALIDATE call (protocol 0, call 1) and its one-entry request, which this
// guest builds in its calling area behind the pending byte.
constexpr uint64_t kSvsmCorePvalidate = 1;
constexpr uint64_t kSvsmRequestOffset = 8;
constexpr uint64_t kSvsmEntryOffset = 0x10;
constexpr uint64_t kSvsmEntryValidate = 1u << 2;

constexpr uint64_t kPageMask = ~uint64_t{0xFFF};
constexpr uint64_t kPageSize = 4096;

bool svsm_result_retries(uint64_t result) { return result == kSvsmIncomplete || result == kSvsmBusy; }

// One call through the GHCB page: 0 done, 1 to repeat, -22 refused.
int svsm_call_with_ghcb(ghcb *g, svsm_call_block *call) {
  ghcb_invalidate(g);
  g->protocol_version = ghcb_protocol_version;
  g->ghcb_usage = 0;
  GHCB_SET(g, sw_exit_code, kExitSnpRunVmpl);
  GHCB_SET(g, sw_exit_info_1, 0);
  GHCB_SET(g, sw_exit_info_2, 0);
  cpu_write_msr(kMsrGhcb, reinterpret_cast<uintptr_t>(g));
  if (sev_svsm_vmgexit(call) != 0) return -22;
  switch (static_cast<uint32_t>(g->sw_exit_info_1)) {
    case 0:
      if (svsm_result_retries(call->rax_out)) return 1;
      return call->rax_out == 0 ? 0 : -22;
    case 1:
      if (hv_event_is_forwardable_exception(g->sw_exit_info_2)) fatal_printf("SNP: Hypervisor requested exception\n");
      return -22;
    default:
      return -22;
  }
}

// One call through the MSR protocol (run VMPL 0), the registered GHCB address kept.
int svsm_call_with_msr(svsm_call_block *call) {
  const uint64_t saved = cpu_read_msr(kMsrGhcb);
  cpu_write_msr(kMsrGhcb, kMsrRunVmplRequest);
  const uint8_t pending = sev_svsm_vmgexit(call);
  const uint64_t answer = cpu_read_msr(kMsrGhcb);
  cpu_write_msr(kMsrGhcb, saved);
  if (pending != 0) return -22;
  if ((answer & kMsrCodeMask) != kMsrRunVmplAnswer || (answer >> 32) != 0) return -22;
  if (svsm_result_retries(call->rax_out)) return 1;
  return call->rax_out == 0 ? 0 : -22;
}

// The hypervisor's page-state change of one page through the MSR protocol.
void page_state_change(uint64_t physical, uint64_t operation) {
  const uint64_t saved = cpu_read_msr(kMsrGhcb);
  const uint64_t answer =
      ghcb_msr_exchange((physical & kPageStateFrameMask) | (operation << 52) | kMsrPageStateRequest);
  if ((answer & kMsrCodeMask) != kMsrPageStateAnswer || (answer >> 32) != 0) sev_terminate(kTermPageState);
  cpu_write_msr(kMsrGhcb, saved);
}

}  // namespace

int svsm_call(svsm_call_block *call) {
  for (;;) {
    const int result = active_ghcb != nullptr ? svsm_call_with_ghcb(active_ghcb, call) : svsm_call_with_msr(call);
    if (result != 1) return result;
  }
}

void validate_page(uint64_t virtual_address, uint64_t physical, bool validate) {
  if (guest_vmpl == 0) {
    bool unchanged = false;
    const uint32_t result = sev_pvalidate(virtual_address, false, validate, &unchanged);
    if (result != 0 || unchanged) sev_terminate(kTermPageValidation);
  } else {
    svsm_call_block call{};
    const uint64_t flags = sev_save_flags_and_disable_interrupts();
    auto *area = static_cast<uint8_t *>(physical_pointer(svsm_ca_address, kPageSize));
    const uint32_t one_entry = 1;  // count 1, next entry 0
    const uint64_t entry = (physical & kPageMask) | (validate ? kSvsmEntryValidate : 0);
    memcpy(area + kSvsmRequestOffset, &one_entry, sizeof(one_entry));
    memcpy(area + kSvsmEntryOffset, &entry, sizeof(entry));
    call.caa = area;
    call.rax = kSvsmCorePvalidate;
    call.rcx = svsm_ca_address + kSvsmRequestOffset;
    if (svsm_call(&call) != 0) sev_terminate(kTermPageValidation);
    sev_restore_interrupts(flags);
  }

  // Without the processor's guarantee that validated pages are coherent, touch the page once at
  // both ends so that stale lines of the old mapping are gone before anyone relies on it.
  if (validate && !cpu_has_feature(kFeatureSevLeafEbx31)) {
    const volatile uint8_t *page = static_cast<const uint8_t *>(physical_pointer(virtual_address & kPageMask, kPageSize));
    (void)page[0];
    (void)page[kPageSize - 1];
  }
}

void make_page_private(uint64_t physical) {
  if (!(sev_status_word & kSevStatusSnp)) return;
  page_state_change(physical, kPageStatePrivate);
  validate_page(physical, physical, true);
}

void make_page_shared(uint64_t physical) {
  if (!(sev_status_word & kSevStatusSnp)) return;
  validate_page(physical, physical, false);
  page_state_change(physical, kPageStateShared);
}

void snp_accept_range(uint64_t start, uint64_t end) {
  // A start inside a page stands for that whole page: PVALIDATE and the page-state change both
  // act on page frames, and a later step from an unaligned start would miss the last page.
  for (uint64_t pa = start & kPageMask; pa < end; pa += kPageSize) {
    page_state_change(pa, kPageStatePrivate);
    validate_page(pa, pa, true);
  }
}

}  // namespace early
