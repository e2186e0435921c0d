// The SEV guest support that the rest of the kernel image calls: the guest kind and the encryption
// bit, the set-up of SEV, SEV-ES and SEV-SNP guests, the GHCB's life, page-state changes, page
// acceptance on SEV-SNP and the two #VC handlers.
#pragma once

#include "early-boot/cpu/register-frame.h"
#include "early-boot/visibility.h"

#include "boot-protocol/bootparam.h"

#include <stdint.h>

// Kept across the image's self-copy (EARLY_KEPT_ACROSS_COPY): the 32-bit start-up code writes the
// low word of sev_status_word before long mode, setup_sev_guest writes both before the copy.
// sev_status_word: MSR 0xC0010131 (bit 0 SEV, bit 1 SEV-ES, bit 2 SEV-SNP); cbit_mask: 1 << the
// C-bit position, 0 without SEV.
extern "C" EARLY_HIDDEN uint64_t sev_status_word;
extern "C" EARLY_HIDDEN uint64_t cbit_mask;

// Finds out what kind of SEV guest this is and sets it up (bp may be null). Called by the 64-bit
// start-up code with the stage-1 IDT loaded, and by efi_stub_entry after exit_boot.
extern "C" EARLY_HIDDEN void setup_sev_guest(boot_protocol::boot_params *bp);

// #VC (vector 29) handlers, called by the entry stubs with the saved frame and the exit code.
extern "C" EARLY_HIDDEN void handle_vc_without_ghcb(early::register_frame *regs, uint64_t error_code);
extern "C" EARLY_HIDDEN void handle_vc_with_ghcb(early::register_frame *regs, uint64_t error_code);

namespace early EARLY_HIDDEN {

// Bits of sev_status_word (the SEV status MSR, AMD APM vol. 2, 15.34.10).
inline constexpr uint64_t kSevStatusSev = 1u << 0;
inline constexpr uint64_t kSevStatusEs = 1u << 1;
inline constexpr uint64_t kSevStatusSnp = 1u << 2;
inline constexpr uint64_t kSevStatusSecureTsc = 1u << 11;

// MSR 0xC0010131 when CPUID reports SEV, else 0.
uint64_t read_sev_status();
// The status bits this image does not support when SEV-SNP (bit 2) is active, else 0.
uint64_t snp_unsupported_features(uint64_t status);
// End of init_identity_maps: asks the hypervisor to end an SEV-SNP guest with unsupported features.
void snp_check_unsupported_features();
// init_identity_maps, before it loads the new tables whose top-level page is top.
void prepare_sev_identity_maps(uint64_t top);
// Whether this is an SEV-SNP guest (memory acceptance on the boot-loader and EFI roads).
bool is_snp_guest_early();
// Page-state changes of change_page_flags; nothing unless SEV-SNP is active.
void make_page_private(uint64_t physical);
void make_page_shared(uint64_t physical);
// Accepts [start, end) on an SEV-SNP guest.
void snp_accept_range(uint64_t start, uint64_t end);
// The GHCB page: the page-fault handler refuses faults on it; teardown gives it back.
bool is_ghcb_page_address(uint64_t address);
void shutdown_boot_ghcb();

}  // namespace early
