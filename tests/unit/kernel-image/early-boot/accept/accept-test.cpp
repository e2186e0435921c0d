// Memory acceptance on the boot-loader road: the unaccepted-memory table found through efi_info, and
// platform_accept_memory's choice of platform.
#include "early-boot/accept/accept.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "early-boot/console/console.h"
#include "early-boot/cpu/cpu.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "fake-hypervisor.h"
#include "fake-tdx-module.h"
#include "physical-window.h"

namespace {

using early_test::FakeTdxModule;
using early_test::PhysicalWindow;

constexpr uint64_t MiB = uint64_t{1} << 20;

// ---------------------------------------------------------------------------------------------------
// platform_accept_memory

class PlatformAcceptTest : public early_test::EarlyBootTest {};

// The platform is detected at the first call and kept, so later calls go straight to the module
// without another CPUID.
TEST_F(PlatformAcceptTest, TdxIsAskedForOnceAndAcceptsThroughTheModule) {
  FakeTdxModule module;
  // The count is compared as a difference, so CPUID executed while the fixtures were set up does
  // not matter.
  const unsigned cpuid_before = early::host::processor.cpuid_count;
  early::platform_accept_memory(16 * MiB, 18 * MiB);
  EXPECT_EQ(early::host::processor.cpuid_count, cpuid_before + 1);
  early::platform_accept_memory(32 * MiB, 32 * MiB + 0x1000);
  EXPECT_EQ(early::host::processor.cpuid_count, cpuid_before + 1);
  EXPECT_EQ(module.accepted_ranges(),
            (std::vector<std::pair<uint64_t, uint64_t>>{{16 * MiB, 18 * MiB}, {32 * MiB, 32 * MiB + 0x1000}}));

  // The answer is kept even when the processor changes its mind.
  early::host::processor.leaf_count = 0;
  // With no CPUID leaves left, a fresh detection would find no TDX and halt. Three calls give
  // three accepts in total, so the aligned 2 MiB range from 16 to 18 MiB took one accept rather
  // than 512 of 4 KiB.
  early::platform_accept_memory(40 * MiB, 40 * MiB + 0x1000);
  EXPECT_EQ(module.accepts.size(), 3u);
}

TEST_F(PlatformAcceptTest, TdxFailureHalts) {
  FakeTdxModule module;
  // The start lies 0x800 bytes into a page. Acceptance works on whole pages, so this range fails
  // even though the module refuses nothing yet.
  EXPECT_EQ(fatal_message([] { early::platform_accept_memory(16 * MiB + 0x800, 17 * MiB); }),
            "TDX: Failed to accept memory");
  // From here the module refuses every address and size, so an aligned range fails too, and
  // falling back to smaller pages cannot help.
  module.refuse = [](uint64_t, unsigned) { return true; };
  EXPECT_EQ(fatal_message([] { early::platform_accept_memory(16 * MiB, 17 * MiB); }), "TDX: Failed to accept memory");
}

TEST_F(PlatformAcceptTest, WithoutTdxAnSevSnpGuestValidatesThePages) {
  FakeTdxModule tdx(false);
  early_test::FakeHypervisor hv;
  std::vector<uint8_t> memory(0x4000, 0);
  // Four pages are backed but only the first two are accepted below, so a page validated past the
  // end would show up as an extra entry in pvalidates.
  early::host::map_physical(16 * MiB, memory.data(), memory.size());
  auto &cpu = early::host::processor;
  // Leaf 0x80000000 reports the highest extended leaf. It has to reach 0x8000001F before the SEV
  // leaf added next can be relied on.
  cpu.leaves[cpu.leaf_count++] = {0x80000000, 0, 0x8000001F, 0, 0, 0};
  cpu.leaves[cpu.leaf_count++] = {0x8000001F, 0, 0x2, 51, 0, 0};  // SEV, C-bit 51
  early::cpu_write_msr(early::kMsrSevStatus, 0x7);                 // SEV, SEV-ES, SEV-SNP

  early::platform_accept_memory(16 * MiB, 16 * MiB + 0x2000);
  EXPECT_TRUE(tdx.calls.empty());
  // 0x2000 bytes are two 4 KiB pages, and each is validated once, in ascending order.
  ASSERT_EQ(hv.pvalidates.size(), 2u);
  for (unsigned i = 0; i < 2; i++) {
    EXPECT_EQ(hv.pvalidates[i].address, 16 * MiB + i * 0x1000);
    EXPECT_TRUE(hv.pvalidates[i].validate);
    // Validation alone is not enough under SEV-SNP: the hypervisor must also have the page
    // assigned as private, so the fake's final state covers both steps.
    EXPECT_EQ(hv.page(16 * MiB + i * 0x1000), early_test::FakeHypervisor::page_state::private_validated);
  }
}

TEST_F(PlatformAcceptTest, UnknownPlatformHalts) {
  FakeTdxModule module(false);  // no signature: the module is never asked
  // Going on with memory nobody accepted would fault later at an unrelated place, so an
  // unrecognised platform stops here.
  EXPECT_EQ(fatal_message([] { early::platform_accept_memory(16 * MiB, 18 * MiB); }),
            "Cannot accept memory: unknown platform\n");
  EXPECT_TRUE(module.calls.empty());
}

// ---------------------------------------------------------------------------------------------------
// find_unaccepted_memory_table

constexpr uint64_t kSystemTable = 0x7F000000;
// The system table, the configuration entries and the unaccepted table each get their own page,
// which is why the window spans 3 * 4096 bytes.
constexpr uint64_t kTables = 0x7F001000;
constexpr uint64_t kTable = 0x7F002000;
constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// Builds a complete, valid firmware before each test, so that a test only has to break the one
// thing it is about.
class FindTableTest : public early_test::EarlyBootTest {
 protected:
  FindTableTest() : memory(kSystemTable, 3 * 4096) {}

  void SetUp() override {
    EarlyBootTest::SetUp();
    // The window is constructed before SetUp runs, and the base SetUp drops earlier mappings, so
    // its bytes are mapped again here.
    early::host::map_physical(kSystemTable, memory.at(kSystemTable, 1), 3 * 4096);
    // A serial port is chosen so that warnings can be read back through serial().
    early::serial_port_base = 0x3F8;
    firmware();
  }

  // A 64-bit firmware's system table with two configuration tables, the second the unaccepted one.
  void firmware() {
    early::shared_boot_params = &params;
    params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
    boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
    // In a 64-bit EFI system table the entry count is at 0x68 and the pointer to the entries at
    // 0x70. Each entry is 24 bytes: a 16-byte GUID, then an 8-byte table address. The second entry
    // therefore starts at kTables + 24.
    memory.put<uint64_t>(kSystemTable + 0x68, 2);
    memory.put<uint64_t>(kSystemTable + 0x70, kTables);
    memory.put(kTables, kOtherGuid);
    memory.put<uint64_t>(kTables + 16, 0x1000);
    memory.put(kTables + 24, UNACCEPTED_TABLE_GUID);
    memory.put<uint64_t>(kTables + 24 + 16, kTable);
    table({1, 0x200000, 0x100000000, 8});
  }

  void table(const unaccepted_memory_table &header) { memory.put(kTable, header); }
  std::string serial() { return ports->uart(0x3F8).transmitted; }

  PhysicalWindow memory;
};

TEST_F(FindTableTest, RecordsAVersionOneTable) {
  ASSERT_TRUE(early::find_unaccepted_memory_table());
  // The recorded pointer is the host view of the table in place, not a copy.
  EXPECT_EQ(early::shared_unaccepted_table, reinterpret_cast<unaccepted_memory_table *>(memory.at(kTable, 24)));
  EXPECT_EQ(serial(), "");
}

TEST_F(FindTableTest, NoTableIsNoTable) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    std::string printed;
  };
  // Only a missing system table prints a warning; the other cases are ordinary on machines without
  // unaccepted memory and stay silent.
  const Case cases[] = {
      {"no EFI signature", [this] { params.efi_info.efi_loader_signature = 0; }, ""},
      {"no system table", [this] { boot_protocol::set_efi_system_table_address(params.efi_info, 0); },
       "\r\n\r\nEFI config table not found.\r\n\r\n"},
      {"no entry of the GUID", [this] { memory.put(kTables + 24, kOtherGuid); }, ""},
      {"an entry whose table address is 0", [this] { memory.put<uint64_t>(kTables + 24 + 16, 0); }, ""},
      {"no entries", [this] { memory.put<uint64_t>(kSystemTable + 0x68, 0); }, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases change shared state, so the valid firmware is rebuilt first and each case differs
    // from it in one respect.
    firmware();
    ports->uart(0x3F8).transmitted.clear();
    c.arrange();
    EXPECT_FALSE(early::find_unaccepted_memory_table());
    EXPECT_EQ(early::shared_unaccepted_table, nullptr);
    EXPECT_EQ(serial(), c.printed);
  }
}

TEST_F(FindTableTest, TablesItCannotReadHalt) {
  // Each header differs from the valid one in a single field: first the version, then the unit
  // size.
  table({2, 0x200000, 0x100000000, 8});
  const auto find = [] { early::find_unaccepted_memory_table(); };
  EXPECT_EQ(fatal_message(find), "Unknown version of unaccepted memory table\n");
  table({1, 0, 0x100000000, 8});
  EXPECT_EQ(fatal_message(find), "Unaccepted memory table with a unit size of 0\n");
  // The pointer must not be published before the header has passed its checks, so it is still null
  // after both halts.
  EXPECT_EQ(early::shared_unaccepted_table, nullptr);
}

}  // namespace
