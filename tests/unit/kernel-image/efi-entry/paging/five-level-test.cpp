// 5-level paging on the EFI road over the fake firmware and the host CPU seam: when the page pair
// is prepared and what it holds, when the switch happens, and the new top-level table of each
// direction.
#include "efi-entry/paging/five-level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "early-boot/host/host-seams.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/sev/sev.h"
#include "efi-entry/globals.h"
#include "efi-entry/options/options.h"
#include "efi/tables/memory-attribute.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"
#include "paging-fixture.h"

namespace {

using namespace efi_stub_test;
using early::host::processor;

// Page-aligned, so the low 12 bits are free for the entry flags. No table stands behind it: going
// from four to five levels only stores this address in a new entry.
constexpr uint64_t kFourLevelCr3 = 0x7E5F000;

using early_test::u32_at;
using early_test::u64_at;

// LA57 is reported in ECX of CPUID leaf 7; passing 0 plays a processor without 5-level paging.
void set_la57(bool offered) { early_test::set_cpuid_leaf7(7, offered ? early_test::kLa57Ecx : 0); }

// Page-table entries and CR3 keep flags in the low 12 bits, so a table that was not 4096-aligned
// would have its address damaged by them.
struct alignas(4096) Page {
  uint8_t bytes[4096];
};

class FiveLevelTest : public StubTest {
 protected:
  // Puts back the globals and physical windows that tests here change, even when an ASSERT ends a
  // test early, so that the next test does not start on 32-bit firmware or with a C-bit.
  ~FiveLevelTest() override {
    efi_stub::firmware_is_64bit = 1;
    cbit_mask = 0;
    early::host::unmap_all_physical();
  }
  uint8_t *page0() const { return efi_stub::paging_trampoline_page; }
  // The second page of the pair receives the new top-level table. Meaningful only after a
  // successful setup, since before that the base pointer is null.
  uint8_t *page1() const { return efi_stub::paging_trampoline_page + 4096; }
};

// ---------------------------------------------------------------------------------------------------
// efi_setup_5level_paging.

TEST_F(FiveLevelTest, NothingPreparedWithoutLa57OrOn32BitFirmware) {
  struct Case {
    const char *name;
    bool native, la57;
  };
  // Each case breaks just one of the two conditions, so either alone has to prevent the
  // allocation.
  for (Case c : {Case{"32-bit firmware", false, true}, Case{"no LA57", true, false}}) {
    SCOPED_TRACE(c.name);
    efi_stub::firmware_is_64bit = c.native;
    set_la57(c.la57);
    EXPECT_EQ(efi_stub::efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_TRUE(fw.pages.requests.empty());
    EXPECT_EQ(page0(), nullptr);
  }
  // The switch is skipped without a prepared pair, whatever the level.
  processor.cr4 = 0;
  efi_stub::efi_switch_paging_levels();
  EXPECT_EQ(processor.trampoline_calls, 0u);
}

TEST_F(FiveLevelTest, PagePairBelow4GiBHoldsThePatchedTrampolineAndNops) {
  set_la57(true);
  ASSERT_EQ(efi_stub::efi_setup_5level_paging(), EFI_SUCCESS);
  ASSERT_EQ(fw.pages.requests.size(), 1u);
  const fake::PageRequest &r = fw.pages.requests[0];
  EXPECT_EQ(r.type, AllocateMaxAddress);
  EXPECT_EQ(r.memory_type, EfiLoaderData);
  EXPECT_EQ(r.pages, 2u);
  // With AllocateMaxAddress the address passed in is the highest one allowed, so this keeps both
  // pages below 4 GiB. The trampoline needs that because LA57 cannot change in long mode: the
  // switch goes through 32-bit code, which cannot reach higher addresses.
  EXPECT_EQ(r.address, 0xFFFFFFFFu);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(page0()), r.result);
  ASSERT_LT(r.result, uint64_t{1} << 32);

  const uint32_t address = static_cast<uint32_t>(r.result);
  // The word at 0x60 is relocated: the template's value plus the page's address. For a page at
  // 0x1000000 it grows by 0x1000000.
  EXPECT_EQ(u32_at(page0() + 0x60), u32_at(paging_level_trampoline + 0x60) + address);
  std::vector<uint8_t> code(page0(), page0() + early::kTrampolineCodeBytes);
  // Puts the template's word back into the copy, so that the comparison below proves no other byte
  // was patched.
  std::memcpy(code.data() + 0x60, paging_level_trampoline + 0x60, 4);
  EXPECT_EQ(std::memcmp(code.data(), paging_level_trampoline, code.size()), 0);
  for (size_t i = early::kTrampolineCodeBytes; i < 4096; i++) ASSERT_EQ(page0()[i], 0x90) << "byte " << i;
  EXPECT_EQ(fw.pages.live_count(), 1u) << "never freed: the kernel gets it as RAM";
}

struct AttributeCall {
  bool set;
  uint64_t base, length, attributes;
};
// At namespace scope because the firmware calls set_attributes through a plain function pointer,
// which can carry no test state; the test clears it before use.
std::vector<AttributeCall> attribute_calls;
EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes) {
  attribute_calls.push_back({true, base, length, attributes});
  return EFI_ACCESS_DENIED;  // a failure is not looked at
}

TEST_F(FiveLevelTest, Page0IsProtectedLikeTheKernelTextAndAFailureIsIgnored) {
  // Zero-initialized, so the protocol's other functions are null and a call to one of them would
  // crash the test.
  EFI_MEMORY_ATTRIBUTE_PROTOCOL attributes{};
  attributes.SetMemoryAttributes = set_attributes;
  efi_stub::stub_memory_attributes = &attributes;
  attribute_calls.clear();
  set_la57(true);
  EXPECT_EQ(efi_stub::efi_setup_5level_paging(), EFI_SUCCESS);
  ASSERT_EQ(attribute_calls.size(), 1u);
  EXPECT_EQ(attribute_calls[0].base, reinterpret_cast<uintptr_t>(page0()));
  // Only the first page is covered. The second has to stay writable, because the switch fills it
  // later.
  EXPECT_EQ(attribute_calls[0].length, 4096u);
  EXPECT_EQ(attribute_calls[0].attributes, 0x20000u);  // EFI_MEMORY_RO
  EXPECT_NE(page0(), nullptr);
}

TEST_F(FiveLevelTest, AllocationFailureIsReturnedAndNothingIsPrepared) {
  set_la57(true);
  fw.pages.fail_next(1, EFI_NOT_FOUND);
  EXPECT_EQ(efi_stub::efi_setup_5level_paging(), EFI_NOT_FOUND);
  // A null pair is also what makes a later efi_switch_paging_levels do nothing.
  EXPECT_EQ(page0(), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// efi_switch_paging_levels.

struct SwitchCase {
  const char *name;
  bool running_five;
  bool no5lvl;
  // True exactly when running_five equals no5lvl: the kernel wants five levels unless no5lvl is
  // given, so equal values mean that the current level is the wrong one.
  bool switches;
};

const SwitchCase kSwitchCases[] = {
    {"FourLevelsWantFive", false, false, true},
    {"FourLevelsNo5lvl", false, true, false},
    {"FiveLevelsNo5lvl", true, true, true},
    {"FiveLevelsWantFive", true, false, false},
};

// GoogleTest uses this to print the parameter by name in failure output instead of as raw bytes.
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class SwitchTest : public FiveLevelTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, SwitchesOnlyWhenTheKernelWantsTheOtherLevel) {
  const SwitchCase &c = GetParam();
  set_la57(true);
  // The pair is prepared in all four cases, so a case without a switch is down to the level
  // decision and not to a missing trampoline.
  ASSERT_EQ(efi_stub::efi_setup_5level_paging(), EFI_SUCCESS);
  // A five-level hierarchy whose first P4D table lies below 4 GiB, in a fake physical window.
  auto pml5 = std::make_unique<Page>();
  auto p4d = std::make_unique<Page>();
  std::memset(pml5->bytes, 0, 4096);
  // The host heap usually lies above 4 GiB, so the table is given a low fake physical address to
  // reach the branch that uses it in place.
  early::host::map_physical(0x3F000000, p4d->bytes, 4096);
  // 0x67 is present, writable, user, accessed and dirty (1 + 2 + 4 + 0x20 + 0x40), which makes the
  // entry 0x3F000067.
  uint64_t entry = 0x3F000000 | 0x67;
  std::memcpy(pml5->bytes, &entry, sizeof(entry));
  processor.cr3 = c.running_five ? reinterpret_cast<uintptr_t>(pml5->bytes) : kFourLevelCr3;
  processor.cr4 = c.running_five ? early::kCr4La57 : 0;
  efi_stub::stub_opt_force_4level = c.no5lvl;

  efi_stub::efi_switch_paging_levels();
  EXPECT_EQ(processor.trampoline_calls, c.switches ? 1u : 0u);
  EXPECT_EQ(processor.gdt_loads, c.switches ? 1u : 0u);
  // Holds whether or not a switch took place: the final level has to be the wanted one.
  EXPECT_EQ((processor.cr4 & early::kCr4La57) != 0, !c.no5lvl);
  if (!c.switches) return;
  EXPECT_EQ(processor.trampoline_code, reinterpret_cast<uintptr_t>(page0()));
  // Four to five: page 1 with entry 0 = CR3 | 0x67; five to four: the table below 4 GiB in place.
  EXPECT_EQ(processor.trampoline_top, c.running_five ? 0x3F000000 : reinterpret_cast<uintptr_t>(page1()));
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FiveLevelTest, FourToFivePutsTheFirmwareTableUnderANewTopLevelPage) {
  set_la57(true);
  ASSERT_EQ(efi_stub::efi_setup_5level_paging(), EFI_SUCCESS);
  // Dirt in the page proves that the switch clears it itself and does not rely on the allocator
  // for zeroes.
  std::memset(page1(), 0xEE, 4096);
  processor.cr3 = kFourLevelCr3;
  efi_stub::efi_switch_paging_levels();
  ASSERT_EQ(processor.trampoline_calls, 1u);
  // 0x7E5F000 | 0x67 = 0x7E5F067; the firmware's whole four-level tree hangs under entry 0.
  EXPECT_EQ(u64_at(page1()), kFourLevelCr3 | 0x67);
  for (size_t i = 8; i < 4096; i++) ASSERT_EQ(page1()[i], 0) << "byte " << i;

  // The switch GDT, limit 23: null, 32-bit flat code at 0x08, 64-bit code at 0x10.
  uint16_t limit;
  uint64_t base;
  // The descriptor is a 2-byte limit followed directly by an 8-byte base, which is therefore
  // unaligned and has to be copied out. Limit 23 is three 8-byte entries less one.
  std::memcpy(&limit, processor.gdt_descriptor, 2);
  std::memcpy(&base, processor.gdt_descriptor + 2, 8);
  EXPECT_EQ(limit, 23);
  const auto *gdt = reinterpret_cast<const uint64_t *>(base);
  EXPECT_EQ(gdt[0], 0u);
  EXPECT_EQ(gdt[1], 0x00CF9B000000FFFFu);
  // Differs from the entry before it in one digit: C sets page granularity and 32-bit code, A sets
  // page granularity and long mode.
  EXPECT_EQ(gdt[2], 0x00AF9B000000FFFFu);
}

TEST_F(FiveLevelTest, FiveToFourCopiesATableAbove4GiBAndMasksTheEntry) {
  set_la57(true);
  ASSERT_EQ(efi_stub::efi_setup_5level_paging(), EFI_SUCCESS);
  // Bit 51 lies inside the address field of an entry, so it corrupts the table address unless it
  // is masked off.
  cbit_mask = uint64_t{1} << 51;
  auto pml5 = std::make_unique<Page>();
  auto p4d = std::make_unique<Page>();
  // A precondition of the test: a table below 4 GiB would be used where it is and never copied.
  ASSERT_GT(reinterpret_cast<uintptr_t>(p4d->bytes), uint64_t{0xFFFFFFFF}) << "host heap above 4 GiB";
  for (size_t i = 0; i < 4096; i++) p4d->bytes[i] = static_cast<uint8_t>(i * 13);
  // NX and the C-bit beside the address and the flags: only bits 12-51 less the C-bit count.
  uint64_t entry = reinterpret_cast<uintptr_t>(p4d->bytes) | uint64_t{1} << 63 | cbit_mask | 0x63;
  std::memset(pml5->bytes, 0, 4096);
  std::memcpy(pml5->bytes, &entry, sizeof(entry));
  // CR3 carries the C-bit too, so it must be stripped here as well before the top-level table can
  // be read.
  processor.cr3 = reinterpret_cast<uintptr_t>(pml5->bytes) | cbit_mask;
  processor.cr4 = early::kCr4La57;
  efi_stub::stub_opt_force_4level = true;

  efi_stub::efi_switch_paging_levels();
  ASSERT_EQ(processor.trampoline_calls, 1u);
  // The 32-bit trampoline can load only a CR3 below 4 GiB, hence the copy in page 1 and not the
  // original table.
  EXPECT_EQ(processor.trampoline_top, reinterpret_cast<uintptr_t>(page1()));
  EXPECT_EQ(std::memcmp(page1(), p4d->bytes, 4096), 0);
}

}  // namespace
