// Finding out what kind of SEV guest this is and setting it up: the encryption bit, the GHCB
// protocol version, and for SEV-SNP guests the firmware's CPUID and secrets pages.
#include "early-boot/console/fatal.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/physical-memory.h"
#include "early-boot/firmware/efi-tables.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-boot/shared-boot-params.h"
#include "early-boot/text/string-routines.h"

#include "boot-protocol/setup-data.h"

namespace early {
namespace {

using boot_protocol::boot_params;

constexpr uint32_t kSevLeafEbxCbitMask = 0x3F;
constexpr uint32_t kCpuidPageSize = 4096;

// The SEV status bits an SEV-SNP guest of this image may have: SEV, SEV-ES, SEV-SNP, and the
// features bits 7, 8, 9, 11, 14 and 17.
constexpr uint64_t kSnpSupportedFeatures = 0x24B87;

// RMPADJUST of the GHCB page for VMPL 1 without permissions: it succeeds only at VMPL 0.
constexpr uint64_t kRmpadjustVmpl1NoPermissions = 1;

// CPUID reports SEV: an extended range reaching leaf 0x8000001F, whose EAX has the SEV bit.
bool cpuid_reports_sev() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(kCpuidLeafExtMax, 0, &eax, &ebx, &ecx, &edx);
  if (eax < kCpuidLeafSev) return false;
  cpuid_subleaf(kCpuidLeafSev, 0, &eax, &ebx, &ecx, &edx);
  return eax & kSevLeafEaxSev;
}

// The CC blob's address: the EFI configuration table, else the first setup_data node of type 7.
uint64_t find_cc_blob(const boot_params *bp) {
  uint64_t tables = 0;
  uint32_t count = 0;
  if (efi_config_table_location(bp, &tables, &count) == 0) {
    const uint64_t blob = efi_lookup_vendor_table(bp, tables, count, CC_BLOB_GUID);
    if (blob != 0) return blob;
  }
  const uint64_t node = find_setup_data_node(bp, boot_protocol::kSetupDataCcBlob);
  if (node == 0) return 0;
  return read_physical<uint32_t>(node + sizeof(boot_protocol::setup_data));
}

bool runs_at_vmpl0() {
  return sev_rmpadjust(reinterpret_cast<uintptr_t>(&ghcb_page), false, kRmpadjustVmpl1NoPermissions) == 0;
}

// Above VMPL 0 an SVSM validates pages for the guest; the secrets page says where to call it.
void take_svsm_from_secrets_page(const cc_blob &blob) {
  if (blob.secrets_phys == 0 || blob.secrets_len != kSecretsPageSize) sev_terminate(kTermSecretsPage);
  if (read_physical<uint64_t>(blob.secrets_phys + kSecretsSvsmSize) == 0) sev_terminate(kTermSvsmSize);
  const uint8_t vmpl = read_physical<uint8_t>(blob.secrets_phys + kSecretsSvsmGuestVmpl);
  if (vmpl == 0) sev_terminate(kTermSvsmVmpl);
  guest_vmpl = vmpl;
  const uint64_t calling_area = read_physical<uint64_t>(blob.secrets_phys + kSecretsSvsmCallingArea);
  if (calling_area & 0xFFF) sev_terminate(kTermSvsmCallingArea);
  svsm_ca_address = calling_area;
  for (unsigned i = 0; i < cpuid_table_copy.count; i++)
    if (cpuid_table_copy.entries[i].leaf == kCpuidLeafSev) cpuid_table_copy.entries[i].eax |= kSevLeafEaxSvsm;
}

void take_cc_blob(boot_params *bp, uint64_t address) {
  const cc_blob blob = read_physical<cc_blob>(address);
  if (blob.magic != kCcBlobMagic) sev_terminate(kTermSnpUnsupported);
  if (blob.cpuid_phys == 0 || blob.cpuid_len < kCpuidPageSize) sev_terminate(kTermCpuidTable);
  const auto *page = static_cast<const snp_cpuid_table *>(physical_pointer(blob.cpuid_phys, sizeof(snp_cpuid_table)));
  if (page->count == 0 || page->count > kCpuidTableSlots) sev_terminate(kTermCpuidTable);
  copy_cpuid_table(page);

  if (!runs_at_vmpl0()) take_svsm_from_secrets_page(blob);

  bp->cc_blob_address = static_cast<uint32_t>(address);
  if (!cpuid_reports_sev()) fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
}

}  // namespace

uint64_t read_sev_status() {
  if (!cpuid_reports_sev()) return 0;
  return cpu_read_msr(kMsrSevStatus);
}

uint64_t snp_unsupported_features(uint64_t status) {
  if (!(status & kSevStatusSnp)) return 0;
  return status & ~kSnpSupportedFeatures;
}

void snp_check_unsupported_features() {
  if (!(sev_status_word & kSevStatusSnp)) return;
  const uint64_t unsupported = snp_unsupported_features(sev_status_word);
  if (unsupported == 0) return;

  if (ghcb_protocol_version <= 1) sev_terminate(kTermSnpUnsupported);
  if (active_ghcb == nullptr && !setup_boot_ghcb()) sev_terminate(kTermSnpUnsupported);

  // The GHCB form of the termination request carries the bits that made the guest give up.
  ghcb *g = active_ghcb;
  ghcb_invalidate(g);
  GHCB_SET(g, sw_exit_code, kExitTerminationRequest);
  GHCB_SET(g, sw_exit_info_1, uint64_t{kTermSnpUnsupported.set} | uint64_t{kTermSnpUnsupported.code} << 4);
  GHCB_SET(g, sw_exit_info_2, unsupported);
  cpu_write_msr(kMsrGhcb, reinterpret_cast<uintptr_t>(g));
  sev_vmgexit();
  cpu_halt_forever();
}

bool is_snp_guest_early() {
  if (snp_guest_known) return true;
  if (!cpuid_reports_sev() || !(cpu_read_msr(kMsrSevStatus) & kSevStatusSnp)) return false;
  snp_guest_known = true;
  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(kCpuidLeafSev, 0, &eax, &ebx, &ecx, &edx);
  if (guest_vmpl == 0 && (eax & kSevLeafEaxSvsm)) {
    svsm_ca_address = cpu_read_msr(kMsrSvsmCallingArea);
    guest_vmpl = 0xFF;
  }
  return true;
}

void prepare_sev_identity_maps(uint64_t top) {
  // cc_blob_address 0 means no blob (an SEV-SNP guest may have none): nothing at address 0 is one.
  const uint64_t blob = shared_boot_params != nullptr ? shared_boot_params->cc_blob_address : 0;
  if ((sev_status_word & kSevStatusSnp) && blob != 0) {
    add_identity_range(blob, blob + sizeof(cc_blob));
    const cc_blob header = read_physical<cc_blob>(blob);
    add_identity_range(header.cpuid_phys, header.cpuid_phys + header.cpuid_len);
  }
  verify_cbit(top);
}

}  // namespace early

using namespace early;

void setup_sev_guest(boot_protocol::boot_params *bp) {
  if (bp != nullptr) bp->cc_blob_address = 0;
  if (!cpuid_reports_sev()) return;

  const uint64_t blob = bp != nullptr ? find_cc_blob(bp) : 0;
  if (blob != 0) take_cc_blob(bp, blob);

  uint32_t eax, ebx, ecx, edx;
  cpuid_subleaf(kCpuidLeafSev, 0, &eax, &ebx, &ecx, &edx);
  const unsigned cbit_position = ebx & kSevLeafEbxCbitMask;
  sev_status_word = cpu_read_msr(kMsrSevStatus);
  if (!(sev_status_word & kSevStatusSev)) return;

  if ((sev_status_word & kSevStatusEs) && !negotiate_ghcb_version()) sev_terminate(kTermProtocolVersion);

  if (sev_status_word & kSevStatusSnp) {
    if (ghcb_protocol_version <= 1) sev_terminate(kTermSnpUnsupported);
    // A malformed answer gives no features, so it ends here too.
    const uint64_t features = query_hv_features();
    if (!(features & kHvFeatureSnp)) sev_terminate(kTermSnpUnsupported);
    if (!runs_at_vmpl0() && (guest_vmpl == 0 || !(features & kHvFeatureRestrictedInjection)))
      sev_terminate(kTermNotVmpl0);
  } else if (blob != 0) {
    fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
  }

  cbit_mask = uint64_t{1} << cbit_position;
}
