// What setup_sev_guest leaves behind for the rest of the early boot. It runs before the image copies
// itself and clears its zero-filled data, so all of it lives in initialised data.
#include "early-boot/sev/sev.h"
#include "early-boot/sev/snp-cpuid.h"

EARLY_KEPT_ACROSS_COPY uint64_t sev_status_word = 0;
EARLY_KEPT_ACROSS_COPY uint64_t cbit_mask = 0;

namespace early {

EARLY_KEPT_ACROSS_COPY uint16_t ghcb_protocol_version = 0;
EARLY_KEPT_ACROSS_COPY uint8_t guest_vmpl = 0;
EARLY_KEPT_ACROSS_COPY uint64_t svsm_ca_address = 0;

EARLY_KEPT_ACROSS_COPY snp_cpuid_table cpuid_table_copy = {};
EARLY_KEPT_ACROSS_COPY uint32_t cpuid_std_max = 0;
EARLY_KEPT_ACROSS_COPY uint32_t cpuid_hyp_max = 0;
EARLY_KEPT_ACROSS_COPY uint32_t cpuid_ext_max = 0;

// Only is_snp_guest_early sets it, after the copy.
bool snp_guest_known;

}  // namespace early
