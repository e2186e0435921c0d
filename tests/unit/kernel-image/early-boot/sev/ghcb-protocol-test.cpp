// The GHCB MSR protocol and the GHCB page against the fake hypervisor: requests and answers,
// version negotiation, registration, termination requests, and the page's fields and valid bits.
#include "early-boot/cpu/cpu.h"
#include "early-boot/cpu/register-frame.h"
#include "early-boot/identity-map/identity-map.h"
#include "early-boot/sev/vc.h"
#include "page-tables.h"
#include "sev-fixture.h"

namespace {

using namespace sev_test;
using early::ghcb;

class GhcbProtocolTest : public SevTest {};

// highest, lowest and code make up the hypervisor's answer; accepted and version are what the
// guest must conclude, with version 0 after a refusal.
struct VersionCase {
  const char *name;
  uint16_t highest, lowest;
  uint64_t code;
  bool accepted;
  uint16_t version;
};

// The guest speaks versions 1 and 2 and takes the highest one both sides share. An offer of 1 to 3
// gives 2, an offer of 1 alone gives 1, while a lowest of 3 or a highest of 0 leaves nothing in
// common.
TEST_F(GhcbProtocolTest, VersionNegotiation) {
  const VersionCase cases[] = {
      {"highest 3, lowest 1", 3, 1, 0x001, true, 2},
      {"highest 2, lowest 2", 2, 2, 0x001, true, 2},
      {"highest 1, lowest 1", 1, 1, 0x001, true, 1},
      {"lowest 3", 3, 3, 0x001, false, 0},
      {"highest 0", 0, 0, 0x001, false, 0},
      {"wrong answer code", 2, 1, 0x003, false, 0},
  };
  for (const VersionCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that a refusal is seen to leave 0 and not the version of the case
    // before.
    early::ghcb_protocol_version = 0;
    hv->msr_requests.clear();
    hv->msr_answer = [&](uint64_t request) -> std::optional<uint64_t> {
      if (request != 0x002) return std::nullopt;
      // Highest sits in bits 48-63, lowest in bits 32-47 and the answer code in the low bits: 3, 1
      // and 0x001 make 0x0003000100000001, the value the next test uses.
      return uint64_t{c.highest} << 48 | uint64_t{c.lowest} << 32 | c.code;
    };
    EXPECT_EQ(early::negotiate_ghcb_version(), c.accepted);
    EXPECT_EQ(early::ghcb_protocol_version, c.version);
    EXPECT_EQ(hv->msr_requests, std::vector<uint64_t>{0x002});
  }
}

TEST_F(GhcbProtocolTest, PublishedWorkedExampleGivesVersionTwo) {
  hv->msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x0003000100000001; };
  EXPECT_TRUE(early::negotiate_ghcb_version());
  EXPECT_EQ(early::ghcb_protocol_version, 2);
}

// The reason set goes to bits 12-15 and the reason code to bits 16-23, above the request code
// 0x100. Set 1 with code 5 gives 0x1000 + 0x50000 + 0x100 = 0x51100. The last case is too wide for
// both fields and is cut to 0xF and 0xFF.
TEST_F(GhcbProtocolTest, TerminationRequestsCarryTheirReason) {
  const std::pair<Reason, uint64_t> cases[] = {
      {{0, 0}, 0x100}, {{0, 2}, 0x20100}, {{1, 5}, 0x51100}, {{1, 9}, 0x91100}, {{0x1F, 0x1FF}, 0xFFF100}};
  for (const auto &c : cases) {
    const Reason reason = c.first;
    hv->msr_requests.clear();
    EXPECT_EQ(termination_of([&] { early::sev_terminate(reason.first, reason.second); }),
              (Reason{reason.first & 0xF, reason.second & 0xFF}));
    EXPECT_EQ(hv->msr_requests, std::vector<uint64_t>{c.second});
  }
}

TEST_F(GhcbProtocolTest, RegistrationNeedsTheSameFrameBack) {
  early::register_ghcb_gpa(0x12345000);
  // The page address keeps its place and the request code 0x012 fills the twelve low bits that
  // page alignment leaves free.
  EXPECT_EQ(hv->msr_requests, std::vector<uint64_t>{0x12345012});
  EXPECT_EQ(hv->registered_gpa, 0x12345000u);

  hv->refuse_registration = true;
  EXPECT_EQ(termination_of([] { early::register_ghcb_gpa(0x12345000); }), (Reason{1, 0}));
  hv->refuse_registration = false;
  // The frame is echoed correctly here but under the wrong answer code, so the code has to be
  // checked as well as the address.
  hv->msr_answer = [](uint64_t request) -> std::optional<uint64_t> { return (request & ~0xFFFull) | 0x011; };
  EXPECT_EQ(termination_of([] { early::register_ghcb_gpa(0x12345000); }), (Reason{1, 0}));
}

TEST_F(GhcbProtocolTest, HypervisorFeaturesNeedVersionTwo) {
  hv->features = 0x21;
  // Version 1 has no feature request, so the query must return 0 without touching the MSR.
  early::ghcb_protocol_version = 1;
  EXPECT_EQ(early::query_hv_features(), 0u);
  EXPECT_TRUE(hv->msr_requests.empty());
  early::ghcb_protocol_version = 2;
  EXPECT_EQ(early::query_hv_features(), 0x21u);
  EXPECT_EQ(hv->msr_requests, std::vector<uint64_t>{0x080});
  // The feature bits begin at bit 12, so this value would read as 0x21 if the answer code were not
  // checked first.
  hv->msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x21000; };  // code 0
  EXPECT_EQ(early::query_hv_features(), 0u);
}

TEST_F(GhcbProtocolTest, MsrCpuidAsksFourRegistersOfSubleafZero) {
  answer(7, 0, 0x11, 0x22, 0x33, 0x44);
  early::cpuid_leaf leaf{7, 0, 0, 0, 0, 0};
  EXPECT_EQ(early::ghcb_msr_cpuid(&leaf), 0);
  // The leaf goes to bits 32-63, the register index to bits 30-31 and the request code 0x004 to
  // the low bits. Index 1 for leaf 7 gives 0x0000000740000004; the order is EAX, EBX, ECX, EDX.
  EXPECT_EQ(hv->msr_requests,
            (std::vector<uint64_t>{0x0000000700000004, 0x0000000740000004, 0x0000000780000004, 0x00000007C0000004}));
  EXPECT_EQ(leaf.eax, 0x11u);
  EXPECT_EQ(leaf.ebx, 0x22u);
  EXPECT_EQ(leaf.ecx, 0x33u);
  EXPECT_EQ(leaf.edx, 0x44u);
}

TEST_F(GhcbProtocolTest, MsrCpuidRefusesSubleavesAndBadAnswers) {
  // These leaves answer differently per sub-leaf, and the request has no field to carry one.
  // Sub-leaf 1 must therefore be refused with -22 before anything is sent, or the caller would get
  // the data of sub-leaf 0.
  for (uint32_t leaf_number : {0x4u, 0x7u, 0xBu, 0xDu, 0x8000001Du}) {
    early::cpuid_leaf leaf{leaf_number, 1, 0, 0, 0, 0};
    EXPECT_EQ(early::ghcb_msr_cpuid(&leaf), -22) << leaf_number;
  }
  EXPECT_TRUE(hv->msr_requests.empty());

  // A leaf without sub-leaves ignores the sub-leaf.
  early::cpuid_leaf plain{0x80000000, 5, 0, 0, 0, 0};
  EXPECT_EQ(early::ghcb_msr_cpuid(&plain), 0);

  // The second answer comes with the wrong code; bits 12-29 set are no reason to refuse.
  int asked = 0;
  hv->msr_answer = [&](uint64_t request) -> std::optional<uint64_t> {
    return ++asked == 2 ? (request & ~0xFFFull) | 0x004 : 0x3FFFF005 | (request & 0xC0000000);
  };
  early::cpuid_leaf leaf{1, 0, 0, 0, 0, 0};
  EXPECT_EQ(early::ghcb_msr_cpuid(&leaf), -5);
  // The first bad answer ends the sequence: registers three and four are not asked for.
  EXPECT_EQ(asked, 2);
}

TEST_F(GhcbProtocolTest, HypervisorCallFillsTheControlFields) {
  activate_ghcb();
  early::ghcb_protocol_version = 2;
  ghcb *g = early::active_ghcb;
  g->ghcb_usage = 5;  // left over; the call sets it to 0
  // Clears the valid bits, so that those recorded below can only have been set by the call itself.
  early::ghcb_invalidate(g);
  EXPECT_EQ(early::ghcb_hv_call(g, nullptr, 0x6E, 0, 0), early::kVcDone);
  ASSERT_EQ(hv->ghcb_calls.size(), 1u);
  const auto &call = hv->ghcb_calls[0];
  EXPECT_EQ(call.gpa, reinterpret_cast<uintptr_t>(g));
  EXPECT_EQ(call.exit_code, 0x6Eu);
  EXPECT_EQ(call.usage, 0u);
  EXPECT_EQ(call.version, 2);
  // Exit code, exit information 1 and 2: bits 114, 115, 116.
  EXPECT_EQ(call.valid[0], 0u);
  EXPECT_EQ(call.valid[1], uint64_t{7} << (114 - 64));
  EXPECT_EQ(g->rax, hv->tsc & 0xFFFFFFFF);
  EXPECT_TRUE(GHCB_VALID(g, rax));
  EXPECT_TRUE(GHCB_VALID(g, rdx));
}

// info1 and info2 are what the hypervisor leaves in the page; vector and error_code are what the
// context must hold afterwards, 0 where nothing is forwarded.
struct OutcomeCase {
  const char *name;
  uint64_t info1, info2;
  int result;
  uint64_t vector, error_code;
};

// The low half of info1 selects the outcome, and 1 means that info2 describes an event. In
// 0x80000B0D bit 31 marks it valid, bit 11 announces an error code, bits 8-10 hold type 3
// (exception) and the low byte is vector 13; the error code is the upper half. In 0x80000306 bit
// 11 is clear, so the upper half must be ignored.
TEST_F(GhcbProtocolTest, HypervisorCallOutcomes) {
  const OutcomeCase cases[] = {
      {"done, high half ignored", 0xFFFFFFFF00000000, 0, early::kVcDone, 0, 0},
      {"#GP with error code", 1, 0x12345678'80000B0D, early::kVcException, 13, 0x12345678},
      {"#UD without error code", 1, 0x12345678'80000306, early::kVcException, 6, 0},
      {"event not valid", 1, 0x30D, early::kVcHypervisorError, 0, 0},
      {"#PF is not forwarded", 1, 0x80000B0E, early::kVcHypervisorError, 0, 0},
      {"an interrupt, not an exception", 1, 0x8000000D, early::kVcHypervisorError, 0, 0},
      {"error", 2, 3, early::kVcHypervisorError, 0, 0},
  };
  activate_ghcb();
  for (const OutcomeCase &c : cases) {
    SCOPED_TRACE(c.name);
    hv->ghcb_outcomes = {{c.info1, c.info2}};
    early::vc_context ctxt{};
    early::ghcb_invalidate(early::active_ghcb);
    EXPECT_EQ(early::ghcb_hv_call(early::active_ghcb, &ctxt, 0x72, 0, 0), c.result);
    EXPECT_EQ(ctxt.exception_vector, c.vector);
    EXPECT_EQ(ctxt.exception_error_code, c.error_code);
  }
}

TEST_F(GhcbProtocolTest, HypervisorCpuidThroughThePage) {
  activate_ghcb();
  answer(0xB, 0, 1, 2, 3, 4);
  answer(0xB, 1, 5, 6, 7, 8);
  // The fake sets upper halves of the 64-bit registers, which must not leak into the 32-bit
  // results.
  hv->cpuid_high_bits = 0xFFFF'0000'0000'0000;
  // CR4 bit 18 is OSXSAVE. XCR0 may only be read with it set, which is why the second half of the
  // test clears it.
  early::host::processor.cr4 = 1u << 18;
  early::host::processor.xcr0 = 7;

  early::cpuid_leaf leaf{0xB, 1, 0, 0, 0, 0};
  early::hv_cpuid(early::active_ghcb, nullptr, &leaf);
  EXPECT_EQ(leaf.eax, 5u);  // the low halves only
  EXPECT_EQ(leaf.edx, 8u);
  const auto &call = hv->ghcb_calls.back();
  EXPECT_EQ(call.rax, 0xBu);
  EXPECT_EQ(call.rcx, 1u);
  EXPECT_EQ(call.xcr0, 7u);
  // RAX 63, RCX 97, XCR0 125, and the exit fields.
  EXPECT_EQ(call.valid[0], uint64_t{1} << 63);
  EXPECT_EQ(call.valid[1], (uint64_t{1} << 33) | (uint64_t{7} << 50) | (uint64_t{1} << 61));

  // Without OSXSAVE the x87 state alone is announced.
  early::host::processor.cr4 = 0;
  early::hv_cpuid(early::active_ghcb, nullptr, &leaf);
  EXPECT_EQ(hv->ghcb_calls.back().xcr0, 1u);
}

TEST_F(GhcbProtocolTest, HypervisorCpuidFailuresEndTheGuest) {
  activate_ghcb();
  early::cpuid_leaf leaf{1, 0, 0, 0, 0, 0};
  // The second word of the bitmap starts at bit 64, so bit 99 is its bit 35. An answer that lacks
  // one register's valid bit must not be used, even though the call itself succeeded.
  hv->withheld_valid[1] = uint64_t{1} << (99 - 64);  // RBX
  EXPECT_EQ(termination_of([&] { early::hv_cpuid(early::active_ghcb, nullptr, &leaf); }), (Reason{1, 5}));
  hv->withheld_valid = {};
  hv->ghcb_outcomes = {{2, 0}};
  EXPECT_EQ(termination_of([&] { early::hv_cpuid(early::active_ghcb, nullptr, &leaf); }), (Reason{1, 5}));

  // Without a GHCB: the MSR protocol, whose refusal ends the guest the same way.
  hv->msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0; };
  EXPECT_EQ(termination_of([&] { early::hv_cpuid(nullptr, nullptr, &leaf); }), (Reason{1, 5}));
  hv->msr_answer = nullptr;
  hv->termination.reset();
  // ghcb_msr_cpuid refuses leaf 7 with a sub-leaf before sending a request, and hv_cpuid has to
  // treat that like a bad answer.
  early::cpuid_leaf subleaf{7, 1, 0, 0, 0, 0};
  EXPECT_EQ(termination_of([&] { early::hv_cpuid(nullptr, nullptr, &subleaf); }), (Reason{1, 5}));
}

TEST_F(GhcbProtocolTest, GhcbPageAddressIsItsPage) {
  const uint64_t page = reinterpret_cast<uintptr_t>(&early::ghcb_page);
  EXPECT_EQ(page % 4096, 0u);
  EXPECT_TRUE(early::is_ghcb_page_address(page));
  EXPECT_TRUE(early::is_ghcb_page_address(page + 0xFFF));
  EXPECT_FALSE(early::is_ghcb_page_address(page + 0x1000));
  EXPECT_FALSE(early::is_ghcb_page_address(page - 1));
}

// The GHCB page's life on a boot mapping of host table pages: shared (and registered) for the
// first stage-2 #VC, private again and unmapped at the teardown.
TEST_F(GhcbProtocolTest, BootGhcbIsSharedThenGivenBack) {
  using early_test::translate;
  const uint64_t page = reinterpret_cast<uintptr_t>(&early::ghcb_page);
  early_test::TablePages pages(8);
  // The encryption bit must agree with the 51 in leaf 0x8000001F, and it goes into the map's flags
  // before the range is added, so that the page starts out mapped as private.
  cbit_mask = uint64_t{1} << 51;
  sev_status_word = 0x7;
  early::ghcb_protocol_version = 2;
  // The boot pool, as init_identity_maps leaves it, in zeroed host pages.
  early::boot_table_pool = {pages.page(0), 8 * 4096, 0};
  early::boot_ident_map.alloc_table = early::take_table_page;
  early::boot_ident_map.context = &early::boot_table_pool;
  early::boot_ident_map.leaf_flags = early::kBootLeafFlags | cbit_mask;
  early::boot_ident_map.table_flags = early::kBootTableFlags | cbit_mask;
  // Takes the encryption bit out of the address part of table entries; otherwise a walk would
  // follow it as part of a physical address.
  early::physical_address_mask &= ~cbit_mask;
  early::top_level_table = early::take_table_page(&early::boot_table_pool);
  early::add_identity_range(page, page + 4096);
  hv->set_page(page, early_test::FakeHypervisor::page_state::private_validated);
  // Leaf 1 must report RDRAND because the teardown at the end of this test halts without it, as
  // ShutdownWithoutRdrandHalts shows.
  answer(0, 0, 1);
  answer(1, 0, 0, 0, 1u << 30, 0);  // RDRAND
  answer(0x80000000, 0, 0x8000001F);
  answer(0x8000001F, 0, 0x2, 0x80000000u | 51);  // validated pages need no touch

  // The first stage-2 #VC finds no GHCB and sets it up.
  const uint8_t rdtsc[15] = {0x0F, 0x31};
  early::register_frame frame{};
  frame.rip = reinterpret_cast<uintptr_t>(rdtsc);
  handle_vc_with_ghcb(&frame, 0x6E);
  EXPECT_EQ(frame.rax, hv->tsc & 0xFFFFFFFF);
  EXPECT_EQ(early::active_ghcb, &early::ghcb_page);
  EXPECT_EQ(translate(early::top_level_table, page).leaf & cbit_mask, 0u);
  EXPECT_EQ(hv->page(page), early_test::FakeHypervisor::page_state::shared);
  EXPECT_EQ(hv->registered_gpa, page);
  ASSERT_EQ(hv->page_state_changes.size(), 1u);
  EXPECT_EQ(hv->page_state_changes[0].operation, 2u);

  early::shutdown_boot_ghcb();
  EXPECT_EQ(early::active_ghcb, nullptr);
  EXPECT_FALSE(translate(early::top_level_table, page).present);
  EXPECT_EQ(hv->page(page), early_test::FakeHypervisor::page_state::private_validated);
  ASSERT_EQ(hv->page_state_changes.size(), 2u);
  EXPECT_EQ(hv->page_state_changes[1].operation, 1u);
}

TEST_F(GhcbProtocolTest, ShutdownWithoutGhcbDoesNothing) {
  early::shutdown_boot_ghcb();
  // With no GHCB the teardown returns before it even asks CPUID about RDRAND.
  EXPECT_EQ(early::host::processor.cpuid_count, 0u);
}

TEST_F(GhcbProtocolTest, ShutdownWithoutRdrandHalts) {
  // Without an active GHCB the teardown would return at once and never reach the RDRAND check.
  activate_ghcb();
  EXPECT_EQ(fatal_message([] { early::shutdown_boot_ghcb(); }),
            "RDRAND instruction not supported - no trusted source of randomness available\n");
}

}  // namespace
