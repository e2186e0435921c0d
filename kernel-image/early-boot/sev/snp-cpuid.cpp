// CPUID answered from the SEV-SNP CPUID page: the firmware validated those answers, so they replace
// the hypervisor's, except for the few fields that describe this very processor (APIC IDs, the
// OS-enabled flags, XSAVE sizes), which are adjusted to the running state.
#include "early-boot/cpu/cpu.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

constexpr uint32_t kLeafStdBase = 0;
constexpr uint32_t kLeafHypBase = 0x40000000;
constexpr uint32_t kLeafExtBase = 0x80000000;
constexpr uint32_t kLeafFeatures = 1;
constexpr uint32_t kLeafExtFeatures = 7;
constexpr uint32_t kLeafTopology = 0xB;
constexpr uint32_t kLeafXsave = 0xD;
constexpr uint32_t kLeafExtApicId = 0x8000001E;

constexpr uint64_t kCr4Pke = 1u << 22;

constexpr uint32_t kLeaf1EbxApicId = 0xFF000000;
constexpr uint32_t kLeaf1EdxApic = 1u << 9;
constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr uint32_t kLeaf7EcxOspke = 1u << 4;
constexpr uint32_t kXsaveEaxXsavec = 1u << 1;
constexpr uint32_t kXsaveEaxXsaves = 1u << 3;
// The legacy region and the XSAVE header, which every XSAVE area holds (Intel SDM vol. 1, 13.4).
constexpr uint32_t kXsaveLegacyAndHeader = 0x240;
constexpr uint64_t kXfeaturesLegacy = 3;  // x87 and SSE live in the legacy region
constexpr unsigned kXsaveFirstComponent = 2;
constexpr unsigned kXsaveLastComponent = 63;

bool entry_matches(const snp_cpuid_entry &e, const cpuid_leaf &leaf) {
  if (e.leaf != leaf.leaf) return false;
  if (cpuid_leaf_has_subleaves(leaf.leaf) && e.subleaf != leaf.subleaf) return false;
  // The base XSAVE leaves are valid only for the x87/SSE baseline the firmware computed them for.
  if (e.leaf == kLeafXsave && (e.subleaf == 0 || e.subleaf == 1))
    return (e.xcr0_in == 1 || e.xcr0_in == 3) && e.xss_in == 0;
  return true;
}

// Only the first count entries hold answers: slots behind them are whatever the page held.
unsigned entry_count() {
  return cpuid_table_copy.count < kCpuidTableSlots ? cpuid_table_copy.count : kCpuidTableSlots;
}

const snp_cpuid_entry *find_entry(const cpuid_leaf &leaf) {
  for (unsigned i = 0; i < entry_count(); i++)
    if (entry_matches(cpuid_table_copy.entries[i], leaf)) return &cpuid_table_copy.entries[i];
  return nullptr;
}

cpuid_leaf hypervisor_answer(ghcb *g, vc_context *ctxt, uint32_t leaf_number, uint32_t subleaf) {
  cpuid_leaf answer{leaf_number, subleaf, 0, 0, 0, 0};
  hv_cpuid(g, ctxt, &answer);
  return answer;
}

// The size of the XSAVE area for the enabled state components, standard or compacted format.
int xsave_size(cpuid_leaf *leaf) {
  const bool compacted = leaf->subleaf == 1;
  uint64_t enabled = enabled_xfeatures();
  if (compacted) {
    if (leaf->eax & kXsaveEaxXsaves)
      enabled |= cpu_read_msr(kMsrXss);
    else if (!(leaf->eax & kXsaveEaxXsavec))
      return -22;
  }

  uint32_t size = kXsaveLegacyAndHeader;
  uint64_t counted = 0;
  for (unsigned i = 0; i < entry_count(); i++) {
    const snp_cpuid_entry &e = cpuid_table_copy.entries[i];
    if (e.leaf != kLeafXsave || e.subleaf < kXsaveFirstComponent || e.subleaf > kXsaveLastComponent) continue;
    const uint64_t bit = uint64_t{1} << e.subleaf;
    if (!(enabled & bit) || (counted & bit)) continue;
    counted |= bit;
    if (compacted) {
      size += e.eax;
    } else {
      const uint32_t end = e.eax + e.ebx;
      if (end > size) size = end;
    }
  }
  if (counted != (enabled & ~kXfeaturesLegacy) || size == 0) return -22;
  leaf->ebx = size;
  return 0;
}

void adjust_ext_apic_id(ghcb *g, vc_context *ctxt, cpuid_leaf *leaf) {
  const cpuid_leaf hv = hypervisor_answer(g, ctxt, kLeafExtApicId, 0);
  leaf->eax = hv.eax;
  leaf->ebx = (leaf->ebx & ~0xFFu) | (hv.ebx & 0xFF);
  leaf->ecx = (leaf->ecx & ~0xFFu) | (hv.ecx & 0xFF);
}

int adjust(ghcb *g, vc_context *ctxt, cpuid_leaf *leaf) {
  switch (leaf->leaf) {
    case kLeafFeatures: {
      const cpuid_leaf hv = hypervisor_answer(g, ctxt, kLeafFeatures, 0);
      leaf->ebx = (leaf->ebx & ~kLeaf1EbxApicId) | (hv.ebx & kLeaf1EbxApicId);
      leaf->edx = (leaf->edx & ~kLeaf1EdxApic) | (hv.edx & kLeaf1EdxApic);
      if (cpu_read_cr4() & kCr4Osxsave) leaf->ecx |= kLeaf1EcxOsxsave;
      return 0;
    }
    case kLeafExtFeatures:
      // OSPKE is a flag of sub-leaf 0; the other sub-leaves keep their bit 4.
      if (leaf->subleaf == 0) {
        leaf->ecx &= ~kLeaf7EcxOspke;
        if (cpu_read_cr4() & kCr4Pke) leaf->ecx |= kLeaf7EcxOspke;
      }
      return 0;
    case kLeafTopology:
      leaf->edx = hypervisor_answer(g, ctxt, kLeafTopology, 0).edx;
      return 0;
    case kLeafXsave:
      if (leaf->subleaf == 0 || leaf->subleaf == 1) return xsave_size(leaf);
      return 0;
    case kLeafExtApicId:
      adjust_ext_apic_id(g, ctxt, leaf);
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void copy_cpuid_table(const snp_cpuid_table *page) {
  memcpy(&cpuid_table_copy, page, sizeof(cpuid_table_copy));
  for (unsigned i = 0; i < entry_count(); i++) {
    const snp_cpuid_entry &e = cpuid_table_copy.entries[i];
    if (e.leaf == kLeafStdBase) cpuid_std_max = e.eax;
    if (e.leaf == kLeafHypBase) cpuid_hyp_max = e.eax;
    if (e.leaf == kLeafExtBase) cpuid_ext_max = e.eax;
  }
}

const snp_cpuid_table *snp_cpuid_table_address() { return &cpuid_table_copy; }

int snp_cpuid_lookup(ghcb *g, vc_context *ctxt, cpuid_leaf *leaf) {
  if (cpuid_table_copy.count == 0) return -95;

  if (const snp_cpuid_entry *e = find_entry(*leaf)) {
    leaf->eax = e->eax;
    leaf->ebx = e->ebx;
    leaf->ecx = e->ecx;
    leaf->edx = e->edx;
    return adjust(g, ctxt, leaf);
  }

  // Absent from the table: zeros, which within a range's maximum still get this processor's fields.
  leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
  if (leaf->leaf <= cpuid_std_max) return adjust(g, ctxt, leaf);
  if (leaf->leaf < kLeafHypBase) return 0;
  const bool in_hyp_range = leaf->leaf <= cpuid_hyp_max;
  const bool in_ext_range = leaf->leaf >= kLeafExtBase && leaf->leaf <= cpuid_ext_max;
  if ((in_hyp_range || in_ext_range) && leaf->leaf == kLeafExtApicId) adjust_ext_apic_id(g, ctxt, leaf);
  return 0;
}

}  // namespace early
