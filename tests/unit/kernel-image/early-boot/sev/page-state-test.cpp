// Page validation and page-state changes against the fake hypervisor's RMP and SVSM: PVALIDATE at
// VMPL 0, the SVSM's core PVALIDATE above it (through the GHCB page or the MSR protocol), the
// private and shared conversions and the acceptance of a range.
#include <vector>

#include "early-boot/cpu/cpu.h"
#include "sev-fixture.h"

namespace {

using namespace sev_test;
using State = early_test::FakeHypervisor::page_state;

constexpr uint64_t kMemory = 0x200000;  // fake physical memory, page-validated by the guest
constexpr uint64_t kCallingArea = 0x300000;

// The fixture backs 16 guest pages at kMemory and one page for the calling area. The mappings are
// given raw pointers into the two vectors, so a test must not resize either vector after SetUp.
class PageStateTest : public SevTest {
 protected:
  void SetUp() override {
    SevTest::SetUp();
    memory.assign(0x10000, 0);
    calling_area.assign(4096, 0);
    early::host::map_physical(kMemory, memory.data(), memory.size());
    early::host::map_physical(kCallingArea, calling_area.data(), calling_area.size());
    // The value includes bit 2, the SNP bit. The conversions do nothing without it, as
    // NothingHappensWithoutSnp shows for 0, 1 and 3.
    sev_status_word = 0x7;
  }
  // The fake's privilege level and the guest's own record of it are separate variables and have to
  // agree. This is not part of SetUp, so a test that does not call it uses PVALIDATE directly.
  void above_vmpl0() {
    hv->vmpl = 1;
    early::guest_vmpl = 1;
    early::svsm_ca_address = kCallingArea;
  }

  std::vector<uint8_t> memory, calling_area;
};

TEST_F(PageStateTest, PrivateThenValidated) {
  // The address is deliberately inside a page: 0x201234 gives frame 0x201 and an MSR request with
  // the low 12 bits masked off, while PVALIDATE receives the address as it was passed.
  early::make_page_private(kMemory + 0x1234);
  ASSERT_EQ(hv->page_state_changes.size(), 1u);
  EXPECT_EQ(hv->page_state_changes[0].frame, (kMemory >> 12) + 1);
  EXPECT_EQ(hv->page_state_changes[0].operation, 1u);
  // The operation sits from bit 52 up, the page address in the middle and the request code in the
  // low 12 bits, which is why the offset 0x234 must be gone before the code is merged in.
  EXPECT_EQ(hv->msr_requests[0], (uint64_t{1} << 52) | (kMemory + 0x1000) | 0x014);
  EXPECT_EQ(hv->page(kMemory + 0x1000), State::private_validated);
  ASSERT_EQ(hv->pvalidates.size(), 1u);
  EXPECT_EQ(hv->pvalidates[0].address, kMemory + 0x1234);
  EXPECT_FALSE(hv->pvalidates[0].huge);
  EXPECT_TRUE(hv->pvalidates[0].validate);
}

TEST_F(PageStateTest, SharedRescindsFirst) {
  // The page starts out validated so that the rescinding PVALIDATE has something to change.
  hv->set_page(kMemory, State::private_validated);
  early::make_page_shared(kMemory);
  ASSERT_EQ(hv->pvalidates.size(), 1u);
  EXPECT_FALSE(hv->pvalidates[0].validate);
  ASSERT_EQ(hv->page_state_changes.size(), 1u);
  EXPECT_EQ(hv->page_state_changes[0].operation, 2u);
  EXPECT_EQ(hv->page(kMemory), State::shared);
}

TEST_F(PageStateTest, ConversionsKeepTheRegisteredGhcbAddress) {
  // The MSR protocol sends its requests through the same MSR that holds the GHCB address, so each
  // conversion has to put the old value back when it is done.
  set_msr(early::kMsrGhcb, 0xABC000);
  early::make_page_private(kMemory);
  EXPECT_EQ(msr(early::kMsrGhcb), 0xABC000u);
  early::make_page_shared(kMemory);
  EXPECT_EQ(msr(early::kMsrGhcb), 0xABC000u);
}

TEST_F(PageStateTest, NothingHappensWithoutSnp) {
  // Bit 2 is clear in all three values. The records are not cleared between rounds, so the two
  // checks after the loop cover every round.
  for (uint64_t status : {0x0ull, 0x1ull, 0x3ull}) {
    sev_status_word = status;
    early::make_page_private(kMemory);
    early::make_page_shared(kMemory);
  }
  EXPECT_TRUE(hv->msr_requests.empty());
  EXPECT_TRUE(hv->pvalidates.empty());
}

TEST_F(PageStateTest, RefusedPageStateChangeEndsTheGuest) {
  hv->page_state_error = 3;
  EXPECT_EQ(termination_of([] { early::make_page_private(kMemory); }), (Reason{1, 1}));
  EXPECT_TRUE(hv->pvalidates.empty());  // no validation of a page that did not change
  hv->page_state_error = 0;
  // This reply carries no error bits above its code, so the guest can only end by noticing that
  // 0x013 does not answer a 0x014 request.
  hv->msr_answer = [](uint64_t) -> std::optional<uint64_t> { return 0x013; };
  // The page has to be validated for the rescinding to succeed; otherwise the guest would end with
  // the PVALIDATE reason {1, 2} before the page-state request is refused.
  hv->set_page(kMemory, State::private_validated);
  EXPECT_EQ(termination_of([] { early::make_page_shared(kMemory); }), (Reason{1, 1}));
}

TEST_F(PageStateTest, PvalidateFailuresEndTheGuest) {
  // The page is already validated: PVALIDATE succeeds but reports with CF that nothing changed.
  hv->set_page(kMemory, State::private_validated);
  EXPECT_EQ(termination_of([] { early::validate_page(kMemory, kMemory, true); }), (Reason{1, 2}));
  // The recorded reason outlives the check, so it is dropped here to keep the next halt from being
  // credited with the old one.
  hv->termination.reset();
  // The page is still validated and could be rescinded, so only this forced result accounts for
  // the failure.
  hv->pvalidate_result = 6;  // size mismatch
  EXPECT_EQ(termination_of([] { early::validate_page(kMemory, kMemory, false); }), (Reason{1, 2}));
  // A page that is not the guest's.
  hv->pvalidate_result.reset();
  hv->termination.reset();
  EXPECT_EQ(termination_of([] { early::validate_page(kMemory + 0x5000, kMemory + 0x5000, true); }), (Reason{1, 2}));
}

TEST_F(PageStateTest, AcceptRangeFromAnUnalignedStart) {
  // The start 0x200010 rounds down to 0x200000, and the exclusive end 0x202001 reaches one byte
  // into a third page, which gives frames 0x200, 0x201 and 0x202.
  early::snp_accept_range(kMemory + 0x10, kMemory + 0x2001);
  ASSERT_EQ(hv->page_state_changes.size(), 3u);
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_EQ(hv->page_state_changes[i].frame, (kMemory >> 12) + i);
    EXPECT_EQ(hv->page(kMemory + i * 4096), State::private_validated);
    EXPECT_EQ(hv->pvalidates[i].address, kMemory + i * 4096);
  }
  hv->page_state_changes.clear();
  early::snp_accept_range(kMemory + 0x4000, kMemory + 0x4000);  // empty
  EXPECT_TRUE(hv->page_state_changes.empty());
}

TEST_F(PageStateTest, SvsmValidatesAboveVmplZero) {
  above_vmpl0();
  // An active GHCB is what selects the GHCB road; without one the same call goes through the MSR.
  activate_ghcb();
  early::ghcb_protocol_version = 2;
  hv->set_page(kMemory + 0x3000, State::private_unvalidated);
  early::validate_page(kMemory + 0x3000, kMemory + 0x3000, true);
  EXPECT_TRUE(hv->pvalidates.empty());
  ASSERT_EQ(hv->svsm_calls.size(), 1u);
  const auto &call = hv->svsm_calls[0];
  EXPECT_TRUE(call.via_ghcb);
  EXPECT_EQ(call.rax, 1u);  // core protocol, PVALIDATE
  // The request begins 8 bytes into the calling area because the pending flag occupies its first
  // byte.
  EXPECT_EQ(call.rcx, kCallingArea + 8);
  EXPECT_FALSE(call.interrupts_enabled);
  // Bit 2 asks for validation, so page 0x203000 becomes the entry 0x203004.
  EXPECT_EQ(call.entries, std::vector<uint64_t>{(kMemory + 0x3000) | (1u << 2)});
  EXPECT_EQ(hv->page(kMemory + 0x3000), State::private_validated);
  EXPECT_TRUE(hv->interrupts_enabled);
  EXPECT_EQ(calling_area[0], 0);  // the call is no longer pending
  const auto &ghcb_call = hv->ghcb_calls.back();
  EXPECT_EQ(ghcb_call.exit_code, 0x80000018u);
  // This is the VMPL to run, and zero is the level at which the SVSM answers.
  EXPECT_EQ(ghcb_call.info1, 0u);
  EXPECT_EQ(ghcb_call.version, 2);

  // Rescinding clears the validate bit of the entry.
  early::validate_page(kMemory + 0x3000, kMemory + 0x3000, false);
  EXPECT_EQ(hv->svsm_calls.back().entries, std::vector<uint64_t>{kMemory + 0x3000});
}

TEST_F(PageStateTest, SvsmWithoutGhcbRunsVmplZeroThroughTheMsr) {
  above_vmpl0();
  set_msr(early::kMsrGhcb, 0xABC000);
  hv->set_page(kMemory, State::private_unvalidated);
  early::validate_page(kMemory, kMemory, true);
  ASSERT_EQ(hv->svsm_calls.size(), 1u);
  EXPECT_FALSE(hv->svsm_calls[0].via_ghcb);
  // The target VMPL goes above the request code, so running VMPL 0 leaves the bare 0x016.
  // Comparing the whole vector also shows that no other MSR request was made.
  EXPECT_EQ(hv->msr_requests, std::vector<uint64_t>{0x016});
  EXPECT_EQ(msr(early::kMsrGhcb), 0xABC000u);
  EXPECT_EQ(hv->page(kMemory), State::private_validated);
}

TEST_F(PageStateTest, SvsmBusyIsAskedAgain) {
  above_vmpl0();
  for (bool with_ghcb : {true, false}) {
    SCOPED_TRACE(with_ghcb);
    early::active_ghcb = nullptr;
    if (with_ghcb) activate_ghcb();
    hv->svsm_calls.clear();
    // The previous round left the page validated, and validating it again would not change
    // anything.
    hv->set_page(kMemory, State::private_unvalidated);
    // The fake hands these out in turn. Each of the three makes the guest repeat the call and the
    // fourth succeeds, hence four calls. By contrast, 0x80000005 ends the guest in
    // SvsmRefusalsEndTheGuest.
    hv->svsm_results = {0x80000007, 0x80000000, 0x80000007};
    early::validate_page(kMemory, kMemory, true);
    EXPECT_EQ(hv->svsm_calls.size(), 4u);
    EXPECT_EQ(hv->page(kMemory), State::private_validated);
  }
}

// The stage function prepares the fake just before the validation, and with_ghcb has to name the
// road on which the staged failure can occur.
struct SvsmRefusal {
  const char *name;
  std::function<void(early_test::FakeHypervisor &)> stage;
  bool with_ghcb;
};

TEST_F(PageStateTest, SvsmRefusalsEndTheGuest) {
  const SvsmRefusal cases[] = {
      {"an SVSM error", [](early_test::FakeHypervisor &h) { h.svsm_results = {0x80000005}; }, true},
      {"an SVSM error, MSR road", [](early_test::FakeHypervisor &h) { h.svsm_results = {0x80000005}; }, false},
      {"call left pending", [](early_test::FakeHypervisor &h) { h.svsm_leaves_pending = true; }, true},
      {"call left pending, MSR road", [](early_test::FakeHypervisor &h) { h.svsm_leaves_pending = true; }, false},
      {"run VMPL refused", [](early_test::FakeHypervisor &h) { h.run_vmpl_error = 1; }, false},
      {"hypervisor error", [](early_test::FakeHypervisor &h) { h.ghcb_outcomes = {{2, 0}}; }, true},
      {"an event that is no exception", [](early_test::FakeHypervisor &h) { h.ghcb_outcomes = {{1, 0x80000020}}; }, true},
  };
  above_vmpl0();
  for (const SvsmRefusal &c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning directly would construct the new fake while the old one still exists; resetting
    // first makes the old destructor run before the new constructor.
    hv.reset();
    hv = std::make_unique<early_test::FakeHypervisor>();
    // The new fake needs its level set again, while the guest's level and calling area address
    // from above_vmpl0 stay in place.
    hv->vmpl = 1;
    early::active_ghcb = nullptr;
    if (c.with_ghcb) activate_ghcb();
    hv->set_page(kMemory, State::private_unvalidated);
    c.stage(*hv);
    EXPECT_EQ(termination_of([] { early::validate_page(kMemory, kMemory, true); }), (Reason{1, 2}));
  }
}

TEST_F(PageStateTest, SvsmExceptionRequestHalts) {
  above_vmpl0();
  activate_ghcb();
  hv->set_page(kMemory, State::private_unvalidated);
  // Unlike 0x80000020 in the refusal cases, this event has type 3, an exception, in bits 8 to 10.
  // The guest therefore stops with a message instead of reason {1, 2}.
  hv->ghcb_outcomes = {{1, 0x80000B0D}};
  EXPECT_EQ(fatal_message([] { early::validate_page(kMemory, kMemory, true); }), "SNP: Hypervisor requested exception");
}

}  // namespace
