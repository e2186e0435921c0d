// setup_sev_guest over fake CPUID answers, SEV status words and CC blobs, and the smaller queries
// of the SEV guest support: the status for the EFI entry stub, the unsupported features, the early
// SEV-SNP test and the identity-map preparation.
#include <string.h>

#include <vector>

#include "boot-protocol/setup-data.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-boot/shared-boot-params.h"
#include "page-tables.h"
#include "sev-fixture.h"

namespace {

using namespace sev_test;
using early::cc_blob;
using early::snp_cpuid_table;

// The firmware's pages, in one window of fake physical memory below 4 GiB.
constexpr uint64_t kWindow = 0x10000;
// The six pages follow one another at 0x1000 steps and fill exactly the 0x6000 bytes that SetUp
// maps from kWindow; another page needs that size raised too.
constexpr uint64_t kBlob = 0x10000;
constexpr uint64_t kCpuidPage = 0x11000;
constexpr uint64_t kSecretsPage = 0x12000;
constexpr uint64_t kCallingArea = 0x13000;
constexpr uint64_t kSystemTable = 0x14000;
constexpr uint64_t kConfigTables = 0x15000;

class GuestSetupTest : public SevTest {
 public:
  void SetUp() override {
    SevTest::SetUp();
    memory.assign(0x6000, 0);
    // The mapping is given the vector's own storage, so memory must not be resized after this.
    early::host::map_physical(kWindow, memory.data(), memory.size());
  }

  // Turns a fake physical address into a host pointer: kCpuidPage, 0x11000, is memory[0x1000]. The
  // address must lie inside the window, since nothing here checks it.
  template <typename T>
  T *at(uint64_t address) {
    return reinterpret_cast<T *>(&memory[address - kWindow]);
  }

  // A blob naming the CPUID and secrets pages, and a CPUID page that confirms SEV.
  cc_blob *lay_out_blob() {
    cc_blob *blob = at<cc_blob>(kBlob);
    *blob = {early::kCcBlobMagic, 2, 0, kSecretsPage, 4096, 0, kCpuidPage, 4096, 0};
    // Starts the table afresh, as some tests lay out the blob repeatedly in the same memory. The
    // two entries added next are therefore at index 0 and 1, which
    // AboveVmplZeroTheSecretsPageNamesTheSvsm relies on.
    table()->count = 0;
    add_entry(0x80000000, 0, 0x8000001F);
    add_entry(0x8000001F, 0, 0x2, 51);
    return blob;
  }
  snp_cpuid_table *table() { return at<snp_cpuid_table>(kCpuidPage); }
  // Appends at the current count and raises it, so entries keep the order of the calls. A test
  // that sets count by hand must do so after its last add_entry.
  void add_entry(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx = 0) {
    table()->entries[table()->count++] = {leaf, subleaf, 0, 0, eax, ebx, 0, 0, 0};
  }
  // The blob announced through a setup_data node of type 7.
  void announce_blob_by_setup_data(uint32_t address) {
    // The node is a header followed by a 32-bit blob address. params keeps a raw pointer to the
    // vector's storage, so node has to stay alive and unmoved until setup() is done.
    node.resize(sizeof(boot_protocol::setup_data) + 4);
    auto *header = reinterpret_cast<boot_protocol::setup_data *>(node.data());
    *header = {0, boot_protocol::kSetupDataCcBlob, 4};
    memcpy(node.data() + sizeof(*header), &address, sizeof(address));
    params.hdr.setup_data = reinterpret_cast<uintptr_t>(node.data());
  }
  // svsm_size 0 stands for a guest without an SVSM; vmpl is the level the page claims for the
  // guest. Only these three fields are written, and the rest of the page keeps what it held.
  void secrets(uint64_t svsm_size, uint8_t vmpl, uint64_t calling_area) {
    memcpy(&memory[kSecretsPage - kWindow + early::kSecretsSvsmSize], &svsm_size, 8);
    memcpy(&memory[kSecretsPage - kWindow + early::kSecretsSvsmCallingArea], &calling_area, 8);
    memory[kSecretsPage - kWindow + early::kSecretsSvsmGuestVmpl] = vmpl;
  }
  // An SEV-SNP guest at VMPL 0 with a blob, the hypervisor answering as it should.
  void snp_guest_with_blob() {
    announce_sev(0x7);
    lay_out_blob();
    announce_blob_by_setup_data(kBlob);
  }
  void setup() { setup_sev_guest(&params); }

  std::vector<uint8_t> memory;
  std::vector<uint8_t> node;
};

TEST_F(GuestSetupTest, NotAnSevGuestChangesNothingButTheBlobAddress) {
  // A leftover value: the field must come back as 0 when no blob is found, not keep what the
  // loader put there.
  params.cc_blob_address = 0x1234;
  set_msr(early::kMsrSevStatus, 0x7);
  // The highest extended leaf is one short of 0x8000001F, so the answer for that leaf must not be
  // believed although it has the SEV bit set.
  answer(0x80000000, 0, 0x8000001E);  // the SEV leaf lies beyond the range
  answer(0x8000001F, 0, 0x2, 51);
  setup();
  EXPECT_EQ(params.cc_blob_address, 0u);
  EXPECT_EQ(sev_status_word, 0u);
  EXPECT_EQ(cbit_mask, 0u);
  EXPECT_TRUE(hv->msr_requests.empty());

  answer(0x80000000, 0, 0x8000001F);
  // SEV is bit 1 of EAX, and 0x1 sets only bit 0. The status MSR still holds 0x7, so a zero status
  // word shows that CPUID is consulted first.
  answer(0x8000001F, 0, 0x1, 51);  // the leaf without its SEV bit
  setup();
  EXPECT_EQ(sev_status_word, 0u);
  setup_sev_guest(nullptr);  // no page at all
  EXPECT_EQ(cbit_mask, 0u);
}

// requests lists the MSR-protocol traffic expected in order: 0x002 asks for the version and 0x080
// for the hypervisor's features.
struct KindCase {
  const char *name;
  uint64_t status;
  std::vector<uint64_t> requests;
  uint64_t cbit_mask;
  uint16_t version;
};

// The status bits build on one another: bit 0 is SEV, bit 1 SEV-ES, bit 2 SEV-SNP. Only from
// SEV-ES on is there any talk with the hypervisor. The encryption bit is placed at 47 here, not at
// the usual 51, to show that it is taken from CPUID.
TEST_F(GuestSetupTest, EachKindOfGuest) {
  const KindCase cases[] = {
      {"SEV disabled", 0x0, {}, 0, 0},
      {"SEV", 0x1, {}, uint64_t{1} << 47, 0},
      {"SEV-ES", 0x3, {0x002}, uint64_t{1} << 47, 2},
      {"SEV-SNP without a blob", 0x7, {0x002, 0x080}, uint64_t{1} << 47, 2},
  };
  for (const KindCase &c : cases) {
    SCOPED_TRACE(c.name);
    early_test::reset_sev_state();
    hv->msr_requests.clear();
    announce_sev(c.status, 47);
    setup();
    EXPECT_EQ(sev_status_word, c.status);
    EXPECT_EQ(cbit_mask, c.cbit_mask);
    EXPECT_EQ(hv->msr_requests, c.requests);
    EXPECT_EQ(early::ghcb_protocol_version, c.version);
    EXPECT_EQ(params.cc_blob_address, 0u);
    EXPECT_FALSE(hv->termination);
  }
  // SEV-SNP without a blob has no table: CPUID falls back to the hypervisor.
  early::cpuid_leaf leaf{0, 0, 0, 0, 0, 0};
  // -95 tells the caller that there is no table to look in, as opposed to a leaf missing from one.
  EXPECT_EQ(early::snp_cpuid_lookup(nullptr, nullptr, &leaf), -95);
}

TEST_F(GuestSetupTest, SevEsCpuidIsServedByTheStageOneHandler) {
  announce_sev(0x3, 47);
  // From here on a CPUID raises the fake's exception and goes through the stage-1 handler, so
  // setup() depends on that handler working before any GHCB page exists.
  hv->route_cpuid(early_test::FakeHypervisor::cpuid_route::stage1);
  setup();
  EXPECT_FALSE(hv->termination);
  EXPECT_EQ(cbit_mask, uint64_t{1} << 47);
  // Each CPUID became four MSR-protocol requests (register index in bits 30-31, leaf above).
  unsigned cpuid_requests = 0;
  for (uint64_t request : hv->msr_requests)
    if ((request & 0xFFF) == 0x004) cpuid_requests++;
  EXPECT_GT(cpuid_requests, 0u);
  // One CPUID asks for four registers, so a remainder would mean a sequence broken off halfway.
  EXPECT_EQ(cpuid_requests % 4, 0u);
  EXPECT_EQ(early::ghcb_protocol_version, 2);
}

// stage prepares the fixture for one case just before setup() runs; reason is the pair of reason
// set and reason code the guest must end with.
struct RefusalCase {
  const char *name;
  std::function<void(GuestSetupTest &)> stage;
  Reason reason;
};

TEST_F(GuestSetupTest, RefusalsEndTheGuest) {
  const RefusalCase cases[] = {
      {"SEV-ES, no common version", [](GuestSetupTest &t) { t.announce_sev(0x3), t.hv->version_min = 3; }, {0, 1}},
      {"SEV-SNP on version 1", [](GuestSetupTest &t) { t.announce_sev(0x7), t.hv->version_max = 1; }, {0, 2}},
      {"SEV-SNP, no SNP feature", [](GuestSetupTest &t) { t.announce_sev(0x7), t.hv->features = 0x20; }, {0, 2}},
      {"SEV-SNP, feature answer with the wrong code",
       [](GuestSetupTest &t) {
         t.announce_sev(0x7);
         // The payload 0x21 would be good enough; only the code 0x083 in the low bits makes this
         // answer invalid. Other requests are left to the fake.
         t.hv->msr_answer = [](uint64_t r) -> std::optional<uint64_t> {
           return r == 0x080 ? std::optional<uint64_t>(0x21083) : std::nullopt;
         };
       },
       {0, 2}},
      {"above VMPL 0 without an SVSM", [](GuestSetupTest &t) { t.announce_sev(0x7), t.hv->vmpl = 1; }, {1, 3}},
      {"above VMPL 0, hypervisor without restricted injection",
       [](GuestSetupTest &t) {
         t.snp_guest_with_blob();
         t.secrets(0x1000, 1, kCallingArea);
         t.hv->vmpl = 1;
         // Feature bit 0, SEV-SNP, is there, and the blob and secrets page are in order, so the
         // refusal can only come from the missing restricted injection.
         t.hv->features = 1;
       },
       {1, 3}},
      {"blob with a wrong magic", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.at<cc_blob>(kBlob)->magic++; }, {0, 2}},
      {"CPUID page address 0", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.at<cc_blob>(kBlob)->cpuid_phys = 0; }, {1, 4}},
      {"CPUID page short", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.at<cc_blob>(kBlob)->cpuid_len = 4095; }, {1, 4}},
      {"CPUID page with no entry", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.table()->count = 0; }, {1, 4}},
      {"CPUID page with 65 entries", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.table()->count = 65; }, {1, 4}},
      {"secrets page missing",
       [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.hv->vmpl = 1, t.at<cc_blob>(kBlob)->secrets_phys = 0; },
       {1, 6}},
      {"secrets page of another length",
       [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.hv->vmpl = 1, t.at<cc_blob>(kBlob)->secrets_len = 8192; },
       {1, 6}},
      {"no SVSM in the secrets page", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.hv->vmpl = 1, t.secrets(0, 1, kCallingArea); }, {1, 7}},
      {"SVSM guest VMPL 0", [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.hv->vmpl = 1, t.secrets(0x1000, 0, kCallingArea); }, {1, 8}},
      {"calling area not page-aligned",
       [](GuestSetupTest &t) { t.snp_guest_with_blob(), t.hv->vmpl = 1, t.secrets(0x1000, 1, kCallingArea + 8); },
       {1, 9}},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    early_test::reset_sev_state();
    // The old fake is destroyed before the next one is built. Assigning alone would construct the
    // new one first and run the old destructor after it, with both alive for a moment.
    hv.reset();
    hv = std::make_unique<early_test::FakeHypervisor>();
    early::host::processor = {};
    c.stage(*this);
    EXPECT_EQ(termination_of([&] { setup(); }), c.reason);
  }
}

TEST_F(GuestSetupTest, SnpWithABlobTakesItsCpuidTable) {
  snp_guest_with_blob();
  add_entry(0, 0, 0xD);
  add_entry(0x40000000, 0, 0x40000010);
  add_entry(0, 0, 0x10);  // a later entry for the same range wins
  // CPUID is now served by the stage-1 handler, from the table once it is copied.
  hv->route_cpuid(early_test::FakeHypervisor::cpuid_route::stage1);
  setup();
  EXPECT_FALSE(hv->termination);
  EXPECT_EQ(params.cc_blob_address, kBlob);
  // Two entries from lay_out_blob and the three added above.
  EXPECT_EQ(early::cpuid_table_copy.count, 5u);
  EXPECT_EQ(early::cpuid_std_max, 0x10u);
  EXPECT_EQ(early::cpuid_hyp_max, 0x40000010u);
  EXPECT_EQ(early::cpuid_ext_max, 0x8000001Fu);
  EXPECT_EQ(early::guest_vmpl, 0u);
  EXPECT_EQ(cbit_mask, uint64_t{1} << 51);
  EXPECT_EQ(hv->rmpadjust_count, 2u);
  EXPECT_EQ(early::snp_cpuid_table_address(), &early::cpuid_table_copy);
}

TEST_F(GuestSetupTest, CpuidPageSizesThatAreAccepted) {
  // The two ends of the accepted range; RefusalsEndTheGuest covers 0 and 65. With a count of 64
  // the slots beyond the first two are zeroed memory, which must not trouble the setup.
  for (uint32_t count : {1u, 64u}) {
    SCOPED_TRACE(count);
    early_test::reset_sev_state();
    snp_guest_with_blob();
    table()->count = count;
    setup();
    EXPECT_FALSE(hv->termination);
    EXPECT_EQ(early::cpuid_table_copy.count, count);
  }
}

TEST_F(GuestSetupTest, MaximaComeOnlyFromCountedEntries) {
  snp_guest_with_blob();
  // Slot 2 lies behind the count: whatever it says is no answer.
  table()->entries[2] = {0, 0, 0, 0, 0x7FFF, 0, 0, 0, 0};
  setup();
  // No counted entry describes leaf 0, so the maximum stays 0; had slot 2 been read, it would be
  // 0x7FFF.
  EXPECT_EQ(early::cpuid_std_max, 0u);
  EXPECT_EQ(early::cpuid_ext_max, 0x8000001Fu);
}

TEST_F(GuestSetupTest, AboveVmplZeroTheSecretsPageNamesTheSvsm) {
  snp_guest_with_blob();
  add_entry(0x8000001F, 1, 0x2);  // a second copy of the leaf gets the SVSM bit too
  secrets(0x10000, 2, kCallingArea);
  // The level the fake runs the guest at matches the 2 in the secrets page.
  hv->vmpl = 2;
  setup();
  EXPECT_FALSE(hv->termination);
  EXPECT_EQ(early::guest_vmpl, 2u);
  EXPECT_EQ(early::svsm_ca_address, kCallingArea);
  // Entry 1 is the leaf from lay_out_blob and entry 2 the copy added above; both gain bit 28, the
  // SVSM bit. Entry 0 describes another leaf and must stay as the firmware wrote it.
  EXPECT_EQ(early::cpuid_table_copy.entries[1].eax, 0x2u | (1u << 28));
  EXPECT_EQ(early::cpuid_table_copy.entries[2].eax, 0x2u | (1u << 28));
  EXPECT_EQ(early::cpuid_table_copy.entries[0].eax, 0x8000001Fu);
  EXPECT_EQ(cbit_mask, uint64_t{1} << 51);
}

TEST_F(GuestSetupTest, BlobFromTheEfiConfigurationTable) {
  announce_sev(0x7);
  lay_out_blob();
  params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
  boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
  const uint64_t count = 1, tables = kConfigTables, blob = kBlob;
  // In the 64-bit EFI system table the number of configuration tables is at 0x68 and the pointer
  // to them at 0x70. Each configuration table is a 16-byte GUID followed by an 8-byte address,
  // which here is the blob's.
  memcpy(at<uint8_t>(kSystemTable + 0x68), &count, 8);
  memcpy(at<uint8_t>(kSystemTable + 0x70), &tables, 8);
  memcpy(at<uint8_t>(kConfigTables), &early::CC_BLOB_GUID, 16);
  memcpy(at<uint8_t>(kConfigTables + 16), &blob, 8);
  setup();
  EXPECT_EQ(params.cc_blob_address, kBlob);
  EXPECT_EQ(early::cpuid_table_copy.count, 2u);
}

TEST_F(GuestSetupTest, FirstCcBlobNodeDecides) {
  announce_sev(0x7);
  lay_out_blob();
  announce_blob_by_setup_data(0);  // says: no blob
  std::vector<uint8_t> second(sizeof(boot_protocol::setup_data) + 4);
  *reinterpret_cast<boot_protocol::setup_data *>(second.data()) = {0, boot_protocol::kSetupDataCcBlob, 4};
  const uint32_t address = kBlob;
  memcpy(second.data() + 16, &address, 4);
  // Links the second node behind the first. It names a perfectly good blob, so an address of 0 at
  // the end proves that the search stopped at the first node of this type.
  reinterpret_cast<boot_protocol::setup_data *>(node.data())->next = reinterpret_cast<uintptr_t>(second.data());
  setup();
  EXPECT_EQ(params.cc_blob_address, 0u);
  EXPECT_EQ(early::cpuid_table_copy.count, 0u);
}

TEST_F(GuestSetupTest, BlobOnAGuestWithoutSnpStatus) {
  // Status 0x3 has SEV and SEV-ES but lacks bit 2, SEV-SNP, which contradicts the presence of a
  // blob.
  announce_sev(0x3);
  lay_out_blob();
  announce_blob_by_setup_data(kBlob);
  EXPECT_EQ(fatal_message([&] { setup(); }), "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
}

// A CPUID that confirms SEV while the blob is looked for, and denies it afterwards (a hypervisor
// whose answers the firmware's table did not replace).
void sev_then_no_sev(uint32_t leaf, uint32_t, uint32_t out[4]) {
  // The count lasts as long as the process, so this function serves a single setup() run; another
  // test that wants the same change of mind needs its own.
  static unsigned calls;
  out[0] = out[1] = out[2] = out[3] = 0;
  if (leaf == 0x80000000) out[0] = 0x8000001F;
  // The counter moves only when leaf 0x8000001F is asked for, so queries of other leaves do not
  // use up the one confirming answer.
  if (leaf == 0x8000001F && ++calls == 1) out[0] = 0x2;
}

TEST_F(GuestSetupTest, BlobWhileCpuidDeniesSev) {
  snp_guest_with_blob();
  early::host::processor.cpuid_trap = sev_then_no_sev;
  EXPECT_EQ(fatal_message([&] { setup(); }), "SEV-SNP support indicated by CC blob, but not CPUID.");
}

// Once bit 2 (SEV-SNP) is set, the result is every status bit outside 0x24B87: 0xF leaves 0x8, and
// all ones leave the complement 0xFFFFFFFFFFFDB478. 0xB also has bit 3 set but is no SEV-SNP
// guest, so nothing is reported.
TEST_F(GuestSetupTest, UnsupportedFeatures) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0x7, 0}, {0xF, 0x8}, {0xB, 0}, {0x24B87, 0}, {0x24B87 | (1u << 16), 1u << 16}, {~0ull, 0xFFFFFFFFFFFDB478}};
  for (const auto &[status, unsupported] : cases) EXPECT_EQ(early::snp_unsupported_features(status), unsupported) << status;
}

TEST_F(GuestSetupTest, ReadSevStatusOnlyWhereCpuidReportsSev) {
  set_msr(early::kMsrSevStatus, 0x7);
  // The MSR holds 0x7, yet CPUID has not reported SEV, so 0 is returned; on a processor without
  // that MSR, reading it would fault.
  EXPECT_EQ(early::read_sev_status(), 0u);
  announce_sev(0x7, 51, 0x1);
  EXPECT_EQ(early::read_sev_status(), 0u);
  announce_sev(0x7);
  EXPECT_EQ(early::read_sev_status(), 0x7u);
}

TEST_F(GuestSetupTest, UnsupportedFeaturesAskTheHypervisorToEndTheGuest) {
  sev_status_word = 0x7;
  early::snp_check_unsupported_features();  // nothing unsupported
  EXPECT_TRUE(hv->ghcb_calls.empty());

  // Bits 3 and 20 lie outside the supported set, so the details handed over must be 0x8 + 0x100000
  // = 0x100008.
  sev_status_word = 0xF | (1u << 20);
  early::ghcb_protocol_version = 2;
  activate_ghcb();
  EXPECT_EQ(termination_of([] { early::snp_check_unsupported_features(); }), (Reason{0, 2}));
  ASSERT_EQ(hv->ghcb_calls.size(), 1u);
  const auto &call = hv->ghcb_calls[0];
  EXPECT_EQ(call.exit_code, 0x8000FFFEu);
  // In the page the reason set takes bits 0-3 and the code bits 4-11, so set 0 with code 2 is
  // 0x20. The MSR protocol packs the same reason as 0x20100.
  EXPECT_EQ(call.info1, 0x20u);
  EXPECT_EQ(call.info2, 0x8u | (1u << 20));
  EXPECT_EQ(hv->termination_details, 0x8u | (1u << 20));
  EXPECT_EQ(call.valid[1], uint64_t{7} << 50);

  // On version 1 the page cannot carry this request, so the guest must end through the MSR
  // protocol, which has no room for the feature bits.
  early::ghcb_protocol_version = 1;
  hv->termination.reset();
  EXPECT_EQ(termination_of([] { early::snp_check_unsupported_features(); }), (Reason{0, 2}));
  EXPECT_EQ(hv->msr_requests.back(), 0x20100u);
}

TEST_F(GuestSetupTest, EarlySnpTestAndTheSvsmCallingArea) {
  announce_sev(0x3);
  EXPECT_FALSE(early::is_snp_guest_early());
  announce_sev(0x7, 51, 0x2 | (1u << 28));
  set_msr(early::kMsrSvsmCallingArea, kCallingArea);
  EXPECT_TRUE(early::is_snp_guest_early());
  EXPECT_EQ(early::guest_vmpl, 0xFF);
  EXPECT_EQ(early::svsm_ca_address, kCallingArea);
  const unsigned cpuid_before = early::host::processor.cpuid_count;
  // Clearing the status would turn a fresh test negative; the answer stays true and the CPUID
  // count stands still, because the first positive result is remembered.
  set_msr(early::kMsrSevStatus, 0);
  EXPECT_TRUE(early::is_snp_guest_early());  // known once, asked no more
  EXPECT_EQ(early::host::processor.cpuid_count, cpuid_before);
}

TEST_F(GuestSetupTest, IdentityMapsTakeTheBlobAndItsCpuidPage) {
  early_test::TablePages pages(8);
  early::boot_ident_map.alloc_table = early_test::TablePages::alloc;
  early::boot_ident_map.context = &pages;
  early::boot_ident_map.leaf_flags = early::kBootLeafFlags;
  early::boot_ident_map.table_flags = early::kBootTableFlags;
  early::top_level_table = pages.take();
  early::shared_boot_params = &params;
  sev_status_word = 0x7;  // SEV-SNP; with cbit_mask 0 the encryption-bit check has nothing to do

  // No blob: nothing is read at address 0 (no window covers it) and nothing is mapped.
  params.cc_blob_address = 0;
  early::prepare_sev_identity_maps(early::top_level_table);
  // The one page taken is the top-level table itself.
  EXPECT_EQ(pages.taken(), 1u);

  params.cc_blob_address = kBlob;
  // The address lies far outside the fake window, so mapping the CPUID page must work from the
  // blob's fields alone.
  lay_out_blob()->cpuid_phys = 5 * early_test::kGiB;  // only the blob itself is read here
  early::prepare_sev_identity_maps(early::top_level_table);
  EXPECT_TRUE(early_test::translate(early::top_level_table, kBlob).present);
  EXPECT_TRUE(early_test::translate(early::top_level_table, 5 * early_test::kGiB + 0xFFF).present);
  // Shows that the mapping does not spread past the 2 MiB around the CPUID page.
  EXPECT_FALSE(early_test::translate(early::top_level_table, 5 * early_test::kGiB + 2 * early_test::kMiB).present);

  // Without SEV-SNP the blob's pages stay as they are.
  sev_status_word = 0x3;
  // A fresh address, since the mapping at 5 GiB from the step before is still in place and would
  // hide the result.
  lay_out_blob()->cpuid_phys = 7 * early_test::kGiB;
  early::prepare_sev_identity_maps(early::top_level_table);
  EXPECT_FALSE(early_test::translate(early::top_level_table, 7 * early_test::kGiB).present);
}

}  // namespace
