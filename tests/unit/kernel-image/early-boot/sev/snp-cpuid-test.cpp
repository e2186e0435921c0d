// CPUID answered from the copied SEV-SNP CPUID table: lookup by leaf and sub-leaf, the ranges
// without entries, and the adjustments to the running processor (the hypervisor's answers come
// through the MSR protocol of the fake hypervisor).
#include <array>
#include <vector>

#include "early-boot/cpu/cpu.h"
#include "early-boot/sev/snp-cpuid.h"
#include "sev-fixture.h"

namespace {

using namespace sev_test;
using early::snp_cpuid_entry;

// EXPECT_EQ needs the equality operator to compare whole register sets, and the stream operator
// below lets a failed check print them in hex.
struct Regs {
  uint32_t eax, ebx, ecx, edx;
  bool operator==(const Regs &o) const { return eax == o.eax && ebx == o.ebx && ecx == o.ecx && edx == o.edx; }
};
std::ostream &operator<<(std::ostream &os, const Regs &r) {
  return os << std::hex << "{" << r.eax << ", " << r.ebx << ", " << r.ecx << ", " << r.edx << "}";
}

class SnpCpuidTest : public SevTest {
 protected:
  // The page is a local that is gone on return, so later lookups rely on the copy. Calling this
  // again in the same test replaces the earlier table.
  void table(std::vector<snp_cpuid_entry> entries) {
    early::snp_cpuid_table page{};
    page.count = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); i++) page.entries[i] = entries[i];
    early::copy_cpuid_table(&page);
  }
  static snp_cpuid_entry entry(uint32_t leaf, uint32_t subleaf, Regs r, uint64_t xcr0_in = 0, uint64_t xss_in = 0) {
    return {leaf, subleaf, xcr0_in, xss_in, r.eax, r.ebx, r.ecx, r.edx, 0};
  }
  int lookup(uint32_t leaf, uint32_t subleaf, Regs *out) {
    // The registers start as 0xDEAD so that a lookup that leaves one untouched cannot pass for an
    // answer of zero.
    early::cpuid_leaf l{leaf, subleaf, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
    const int result = early::snp_cpuid_lookup(nullptr, nullptr, &l);
    *out = {l.eax, l.ebx, l.ecx, l.edx};
    return result;
  }
  // This form is for lookups that must succeed; tests that expect an error code use the one with
  // the out pointer.
  Regs lookup(uint32_t leaf, uint32_t subleaf = 0) {
    Regs r{};
    EXPECT_EQ(lookup(leaf, subleaf, &r), 0) << std::hex << leaf << "." << subleaf;
    return r;
  }
  // The standard, hypervisor and extended maxima.
  std::vector<snp_cpuid_entry> ranges(uint32_t std_max = 0xD) {
    // EAX of these entries bounds each range, and a leaf without an entry is judged against them.
    // A test of a standard leaf above 0xD has to raise std_max.
    return {entry(0, 0, {std_max, 0, 0, 0}), entry(0x40000000, 0, {0x40000001, 0, 0, 0}),
            entry(0x80000000, 0, {0x8000001F, 0, 0, 0})};
  }
};

TEST_F(SnpCpuidTest, NoTableNoAnswer) {
  Regs r;
  // Having no table gives its own code, -95, distinct from the -22 of a table that cannot yield an
  // XSAVE size. The hypervisor is not asked instead.
  EXPECT_EQ(lookup(0, 0, &r), -95);
  EXPECT_TRUE(hv->msr_requests.empty());
}

TEST_F(SnpCpuidTest, EntriesBySubleafWhereTheLeafHasThem) {
  auto t = ranges();
  t.push_back(entry(4, 0, {1, 2, 3, 4}));
  t.push_back(entry(4, 1, {5, 6, 7, 8}));
  t.push_back(entry(0x80000008, 0, {9, 10, 11, 12}));
  table(t);
  EXPECT_EQ(lookup(4, 1), (Regs{5, 6, 7, 8}));
  EXPECT_EQ(lookup(4, 0), (Regs{1, 2, 3, 4}));
  EXPECT_EQ(lookup(4, 2), (Regs{0, 0, 0, 0}));            // below the maximum: zeros
  EXPECT_EQ(lookup(0x80000008, 3), (Regs{9, 10, 11, 12}));  // no sub-leaves: any ECX
  EXPECT_TRUE(hv->msr_requests.empty());
}

TEST_F(SnpCpuidTest, EntriesBehindTheCountAreNoAnswers) {
  early::snp_cpuid_table page{};
  // The page is filled by hand because table() would count both entries. The second one matches
  // the leaf looked up, so nines in the result would mean the count was ignored.
  page.count = 1;
  page.entries[0] = entry(0, 0, {0x20, 0, 0, 0});
  page.entries[1] = entry(0x80000008, 0, {9, 9, 9, 9});
  early::copy_cpuid_table(&page);
  EXPECT_EQ(lookup(0x80000008), (Regs{0, 0, 0, 0}));
}

TEST_F(SnpCpuidTest, AbsentLeavesByRange) {
  table(ranges(0x10));
  // The digits above the low bytes of EBX and ECX are there to be dropped: 0x12345601 comes back
  // as 0x01 and 0xABCDEF02 as 0x02, while EAX passes whole.
  answer(0x8000001E, 0, 0x44, 0x1234'5601, 0xABCD'EF02);
  EXPECT_EQ(lookup(0x10), (Regs{0, 0, 0, 0}));
  EXPECT_EQ(lookup(0x11), (Regs{0, 0, 0, 0}));        // above the standard maximum
  EXPECT_EQ(lookup(0x40000001), (Regs{0, 0, 0, 0}));  // inside the hypervisor range
  EXPECT_EQ(lookup(0x40000002), (Regs{0, 0, 0, 0}));
  EXPECT_TRUE(hv->msr_requests.empty());
  // Leaf 0x8000001E missing but within the extended maximum: the processor's topology fields.
  EXPECT_EQ(lookup(0x8000001E), (Regs{0x44, 0x01, 0x02, 0}));
  // The MSR protocol returns one register per request, so one leaf costs four.
  EXPECT_EQ(hv->msr_requests.size(), 4u);
  EXPECT_EQ(lookup(0x80000020), (Regs{0, 0, 0, 0}));
  EXPECT_EQ(lookup(0xC0000000), (Regs{0, 0, 0, 0}));
  // The count has not moved, so leaves outside the ranges are answered with zeros without asking
  // the hypervisor.
  EXPECT_EQ(hv->msr_requests.size(), 4u);
}

TEST_F(SnpCpuidTest, LeafOneTakesTheApicFieldsAndOsxsave) {
  auto t = ranges();
  // Only the top byte of EBX is replaced by the processor's, turning 0xEE123456 into 0x07123456.
  // EDX bit 9 is removed here so that its return in the result must come from the processor.
  t.push_back(entry(1, 0, {0x00A00F11, 0xEE123456, 0x1000, 0x178BFBFF & ~(1u << 9)}));
  table(t);
  answer(1, 0, 0, 0x07000000, 0, 1u << 9);
  Regs r = lookup(1);
  EXPECT_EQ(r.eax, 0x00A00F11u);
  EXPECT_EQ(r.ebx, 0x07123456u);
  EXPECT_EQ(r.edx, 0x178BFBFFu);
  EXPECT_EQ(r.ecx, 0x1000u);  // no OSXSAVE in CR4: left as the table has it
  // CR4 bit 18 is OSXSAVE, which the lookup mirrors into ECX bit 27.
  early::host::processor.cr4 = 1u << 18;
  EXPECT_EQ(lookup(1).ecx, 0x1000u | (1u << 27));
}

TEST_F(SnpCpuidTest, LeafSevenOspkeFollowsCr4) {
  auto t = ranges();
  // The table claims OSPKE in ECX bit 4, yet the first lookup clears it because CR4 bit 22 is not
  // set; CR4 overrules the table.
  t.push_back(entry(7, 0, {0, 0, 1u << 4, 0}));
  t.push_back(entry(7, 1, {0, 0, 0, 0}));
  table(t);
  EXPECT_EQ(lookup(7).ecx, 0u);
  early::host::processor.cr4 = 1u << 22;
  EXPECT_EQ(lookup(7).ecx, 1u << 4);
  EXPECT_EQ(lookup(7, 1).ecx, 0u);  // OSPKE is a flag of sub-leaf 0 only
}

TEST_F(SnpCpuidTest, LeafElevenTakesTheX2apicId) {
  auto t = ranges();
  t.push_back(entry(0xB, 1, {1, 2, 0x201, 0}));
  table(t);
  // The processor's answer is stored at sub-leaf 0 although the lookup asks for sub-leaf 1. Only
  // EDX, the x2APIC ID, is taken from it.
  answer(0xB, 0, 0, 0, 0, 0x42);
  EXPECT_EQ(lookup(0xB, 1), (Regs{1, 2, 0x201, 0x42}));
}

TEST_F(SnpCpuidTest, ExtendedApicIdLeaf) {
  auto t = ranges();
  // EAX is replaced whole, EBX and ECX only in their low byte (0x100 with 0x07 gives 0x107, 0x300
  // with 0x09 gives 0x309), and EDX stays as the table has it.
  t.push_back(entry(0x8000001E, 0, {0x11, 0x0000'0100, 0x0000'0300, 0x5}));
  table(t);
  answer(0x8000001E, 0, 0x22, 0xFFFF'FF07, 0xFFFF'FF09);
  EXPECT_EQ(lookup(0x8000001E), (Regs{0x22, 0x107, 0x309, 0x5}));
}

struct XsaveCase {
  const char *name;
  std::vector<snp_cpuid_entry> entries;
  uint32_t subleaf;
  uint64_t xcr0, xss;
  int result;
  uint32_t ebx;
};

TEST_F(SnpCpuidTest, XsaveSizes) {
  // For sub-leaves from 2 up, eax is the component's size and ebx its offset in the standard
  // layout; for sub-leaf 1, eax holds the feature bits.
  auto e = [](uint32_t subleaf, uint32_t eax, uint32_t ebx = 0, uint64_t xcr0_in = 1, uint64_t xss_in = 0) {
    return snp_cpuid_entry{0xD, subleaf, xcr0_in, xss_in, eax, ebx, 0, 0, 0};
  };
  // Both layouts start from 0x240 bytes, the 512-byte legacy area plus the 64-byte header. The
  // compacted size adds up the enabled components: 0x240 + 256 = 0x340. The standard size is the
  // furthest end: with XCR0 0x207, component 2 ends at 576 + 256 = 832 and component 9 at 2688 + 8
  // = 2696, so 2696 wins.
  const XsaveCase cases[] = {
      {"compacted, XSAVEC: the worked example", {e(1, 1u << 1), e(2, 256, 576)}, 1, 7, 0, 0, 0x340},
      {"standard: the furthest component's end", {e(0, 0, 0x240), e(2, 256, 576), e(9, 8, 2688)}, 0, 0x207, 0, 0, 2696},
      {"compacted, XSAVES adds IA32_XSS", {e(1, 1u << 3), e(2, 256), e(8, 0x10)}, 1, 7, 1u << 8, 0, 0x240 + 256 + 0x10},
      {"a component counted once", {e(1, 1u << 1), e(2, 256), e(2, 256)}, 1, 7, 0, 0, 0x340},
      {"a component without an entry", {e(1, 1u << 1)}, 1, 7, 0, -22, 0},
      {"compacted without XSAVEC or XSAVES", {e(1, 1u << 0), e(2, 256)}, 1, 7, 0, -22, 0},
      {"x87 and SSE only", {e(1, 1u << 1)}, 1, 3, 0, 0, 0x240},
      {"entry for other enabled features passed over", {e(1, 1u << 1, 0, 7), e(1, 1u << 1, 0, 3), e(2, 256)}, 1, 7, 0, 0, 0x340},
      {"entry with supervisor state passed over", {e(0, 0, 0, 1, 1), e(2, 256, 576)}, 0, 7, 0, 0, 0x340},
  };
  for (const XsaveCase &c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ranges();
    t.insert(t.end(), c.entries.begin(), c.entries.end());
    table(t);
    // Without OSXSAVE the lookup would not read XCR0, and the case's feature mask would have no
    // effect.
    early::host::processor.cr4 = 1u << 18;
    early::host::processor.xcr0 = c.xcr0;
    // Dropping the stored MSRs keeps one case's IA32_XSS from reaching the next.
    early::host::processor.msr_count = 0;
    set_msr(early::kMsrXss, c.xss);
    Regs r{};
    EXPECT_EQ(lookup(0xD, c.subleaf, &r), c.result);
    // A failed lookup promises nothing about the registers, so the size is compared only on
    // success.
    if (c.result == 0) EXPECT_EQ(r.ebx, c.ebx);
  }
}

TEST_F(SnpCpuidTest, XsaveWithoutOsxsaveCountsX87Alone) {
  auto t = ranges();
  // The table's EBX of 0x1000 is deliberately wrong for this state: the result must be the
  // computed 0x240, while ECX keeps its 0x340.
  t.push_back(snp_cpuid_entry{0xD, 0, 1, 0, 1, 0x1000, 0x340, 0, 0});
  table(t);
  early::host::processor.xcr0 = 7;  // not read: CR4.OSXSAVE is clear
  EXPECT_EQ(lookup(0xD), (Regs{1, 0x240, 0x340, 0}));
  // Sub-leaves above 1 keep the table's values.
  t.push_back(snp_cpuid_entry{0xD, 2, 0, 0, 256, 576, 0, 0, 0});
  table(t);
  EXPECT_EQ(lookup(0xD, 2), (Regs{256, 576, 0, 0}));
}

}  // namespace
