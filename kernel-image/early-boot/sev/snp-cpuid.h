// The firmware pages of an SEV-SNP guest: the confidential-computing blob ("CC blob") that names
// them, the CPUID page whose validated answers this guest copies and serves, and the secrets page
// that tells a guest above VMPL 0 where its SVSM calling area lies. Layouts of the SEV-SNP firmware
// ABI; internal to the SEV guest support and its tests.
#pragma once

#include "early-boot/sev/ghcb.h"
#include "early-boot/visibility.h"

#include "efi/efi.h"

#include <stddef.h>
#include <stdint.h>

namespace early EARLY_HIDDEN {

inline constexpr EFI_GUID CC_BLOB_GUID = {0x067b1f5f, 0xcf26, 0x44c5, {0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}};
inline constexpr uint32_t kCcBlobMagic = 0x45444D41;  // "AMDE"

struct cc_blob {
  uint32_t magic;
  uint16_t version;
  uint16_t reserved_0;
  uint64_t secrets_phys;
  uint32_t secrets_len;
  uint32_t reserved_1;
  uint64_t cpuid_phys;
  uint32_t cpuid_len;
  uint32_t reserved_2;
};
static_assert(sizeof(cc_blob) == 0x28);
static_assert(offsetof(cc_blob, secrets_phys) == 0x08);
static_assert(offsetof(cc_blob, secrets_len) == 0x10);
static_assert(offsetof(cc_blob, cpuid_phys) == 0x18);
static_assert(offsetof(cc_blob, cpuid_len) == 0x20);

inline constexpr unsigned kCpuidTableSlots = 64;

struct snp_cpuid_entry {
  uint32_t leaf, subleaf;
  uint64_t xcr0_in, xss_in;
  uint32_t eax, ebx, ecx, edx;
  uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
static_assert(offsetof(snp_cpuid_entry, eax) == 24);

struct snp_cpuid_table {
  uint32_t count;
  uint8_t reserved[12];
  snp_cpuid_entry entries[kCpuidTableSlots];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, entries) == 16);

// Secrets page fields this guest reads.
inline constexpr uint64_t kSecretsPageSize = 4096;
inline constexpr uint64_t kSecretsSvsmSize = 0x148;
inline constexpr uint64_t kSecretsSvsmCallingArea = 0x150;
inline constexpr uint64_t kSecretsSvsmGuestVmpl = 0x15C;

// The copy of the CPUID page and the highest leaf of each range in it (sev-state.cpp).
extern snp_cpuid_table cpuid_table_copy;
extern uint32_t cpuid_std_max;
extern uint32_t cpuid_hyp_max;
extern uint32_t cpuid_ext_max;
extern bool snp_guest_known;

// Copies the CPUID page and takes the three maxima from it.
void copy_cpuid_table(const snp_cpuid_table *page);

// Answers leaf from the copied table with the adjustments that make it match this processor:
// 0, -22 (the XSAVE size cannot be computed), -95 (there is no table).
int snp_cpuid_lookup(ghcb *g, vc_context *ctxt, cpuid_leaf *leaf);
const snp_cpuid_table *snp_cpuid_table_address();

}  // namespace early
