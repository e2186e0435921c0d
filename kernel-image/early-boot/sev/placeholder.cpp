// Placeholder, not yet built: the SEV guest support. Until it exists every entry behaves as on a
// machine that is no SEV guest: no status, no encryption bit, nothing to set up, no GHCB, and a #VC
// (which such a machine never raises) stops the processor.
#include "early-boot/console/fatal.h"
#include "early-boot/sev/sev.h"

void setup_sev_guest(boot_protocol::boot_params *) {}

void handle_vc_without_ghcb(early::register_frame *, uint64_t) { early::fatal_error("Unexpected #VC"); }
void handle_vc_with_ghcb(early::register_frame *, uint64_t) { early::fatal_error("Unexpected #VC"); }

namespace early {

uint64_t read_sev_status() { return 0; }
uint64_t snp_unsupported_features(uint64_t) { return 0; }
void snp_check_unsupported_features() {}
void prepare_sev_identity_maps(uint64_t) {}
bool is_snp_guest_early() { return false; }
void make_page_private(uint64_t) {}
void make_page_shared(uint64_t) {}
void snp_accept_range(uint64_t, uint64_t) {}
bool is_ghcb_page_address(uint64_t) { return false; }
void shutdown_boot_ghcb() {}

}  // namespace early
