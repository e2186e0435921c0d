// The kernel text made read-only and executable: through the memory attribute protocol, else by
// taking the firmware's RO/XP marks off through the DXE services table. And the configuration-table
// lookup both roads start from.
#include "efi-entry/memory/protect-text.h"

#include <gtest/gtest.h>

#include <vector>

#include "efi-entry/config-table.h"
#include "efi-entry/globals.h"
#include "efi/tables/dxe-services.h"
#include "efi/tables/memory-attribute.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;

// One logged call. Both fakes use it, and the calls made through the DXE table are always logged
// as a set.
struct AttributeCall {
  bool set;  // SetMemoryAttributes, else ClearMemoryAttributes
  uint64_t base, length, attributes;
};

// The memory attribute protocol with a log and a status to return for each of its two functions.
struct FakeAttributes {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{};
  std::vector<AttributeCall> calls;
  EFI_STATUS set_status = EFI_SUCCESS;
  EFI_STATUS clear_status = EFI_SUCCESS;
};
// The callbacks reach the current test's fake through this pointer, since they are plain
// functions. The fixture's constructor sets it for each test.
FakeAttributes *live_attributes;

// The call is logged before the status is returned, so a refused call shows up in the log as well.
EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes) {
  live_attributes->calls.push_back({true, base, length, attributes});
  return live_attributes->set_status;
}
EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes) {
  live_attributes->calls.push_back({false, base, length, attributes});
  return live_attributes->clear_status;
}

// The GCD memory space as a list of descriptors; GetMemorySpaceDescriptor answers the one that holds
// the address, SetMemorySpaceAttributes records its calls.
struct FakeDxe {
  EFI_DXE_SERVICES table{};
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> space;
  std::vector<uint64_t> lookups;
  std::vector<AttributeCall> calls;
  EFI_STATUS set_status = EFI_SUCCESS;
  size_t lookup_limit = 100;  // a runaway walk fails the test instead of hanging it
};
// Plays the same part for the DXE callbacks as live_attributes does for the protocol.
FakeDxe *live_dxe;

EFI_STATUS EFIAPI get_descriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *out) {
  // Logged before the limit is checked, so a runaway walk shows in the log as well.
  live_dxe->lookups.push_back(address);
  if (live_dxe->lookups.size() > live_dxe->lookup_limit) return EFI_ABORTED;
  for (const auto &d : live_dxe->space) {
    // A descriptor of length 0 matches any address from its base upwards. Without that exception
    // it would hold no address, and the walk could never be shown one.
    if (address >= d.BaseAddress && (address < d.BaseAddress + d.Length || d.Length == 0)) {
      *out = d;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI set_space_attributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  live_dxe->calls.push_back({true, base, length, attributes});
  return live_dxe->set_status;
}

// Fields not given here stay zero.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR gcd(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type, uint64_t attributes) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  d.BaseAddress = base;
  d.Length = length;
  d.GcdMemoryType = type;
  d.Attributes = attributes;
  return d;
}

// Prepares both fakes but hands neither to the stub. Each test sets the stub's pointers itself and
// so picks the road: the protocol, the DXE table, both or none.
class ProtectTest : public StubTest {
 protected:
  ProtectTest() {
    live_attributes = &attributes;
    attributes.protocol.SetMemoryAttributes = set_attributes;
    attributes.protocol.ClearMemoryAttributes = clear_attributes;
    live_dxe = &dxe;
    dxe.table.Hdr.Signature = DXE_SERVICES_SIGNATURE;
    dxe.table.GetMemorySpaceDescriptor = get_descriptor;
    dxe.table.SetMemorySpaceAttributes = set_space_attributes;
  }
  FakeAttributes attributes;
  FakeDxe dxe;
};

constexpr uint64_t kMiB = 0x100000;

TEST_F(ProtectTest, AttributeProtocolCoversWholePagesAndWinsOverDxe) {
  efi_stub::stub_memory_attributes = &attributes.protocol;
  efi_stub::stub_dxe_services = &dxe.table;
  // The start rounds down to 0x2000000, and the end, 0x2005123, rounds up to 0x2006000.
  ASSERT_EQ(efi_stub::efi_protect_kernel_text(0x2000123, 0x5000), EFI_SUCCESS);
  ASSERT_EQ(attributes.calls.size(), 2u);
  // The order is fixed: the text becomes read-only before the execute protection is taken off, so
  // it is not writable and executable in between.
  const AttributeCall set = attributes.calls[0], clear = attributes.calls[1];
  EXPECT_TRUE(set.set);
  EXPECT_EQ(set.base, 0x2000000u);
  EXPECT_EQ(set.length, 0x6000u);  // [0x2000000, 0x2006000): both partial pages included
  EXPECT_EQ(set.attributes, EFI_MEMORY_RO);
  EXPECT_FALSE(clear.set);
  EXPECT_EQ(clear.base, 0x2000000u);
  EXPECT_EQ(clear.length, 0x6000u);
  EXPECT_EQ(clear.attributes, EFI_MEMORY_XP);
  // The DXE table was on offer too, yet it was not even queried.
  EXPECT_TRUE(dxe.lookups.empty());
  EXPECT_EQ(console(), "");
}

TEST_F(ProtectTest, AttributeProtocolFailuresWarnAndReturnTheirStatus) {
  efi_stub::stub_memory_attributes = &attributes.protocol;
  attributes.set_status = EFI_UNSUPPORTED;
  EXPECT_EQ(efi_stub::efi_protect_kernel_text(0x2000000, 0x1000), EFI_UNSUPPORTED);
  // When the first step fails, the second is not tried: memory that could not be made read-only
  // does not become executable.
  EXPECT_EQ(attributes.calls.size(), 1u);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

  // The second half reuses the same fakes, so the console and the log have to be emptied first.
  fw.console.writes.clear();
  attributes.calls.clear();
  attributes.set_status = EFI_SUCCESS;
  attributes.clear_status = EFI_ACCESS_DENIED;
  EXPECT_EQ(efi_stub::efi_protect_kernel_text(0x2000000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(attributes.calls.size(), 2u);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(ProtectTest, DxeWalkResetsProtectedSystemMemoryToWriteBack) {
  efi_stub::stub_dxe_services = &dxe.table;
  // Four neighbouring ranges, of which the first and the last are system memory with a protection
  // mark. Those two alone should be reset.
  dxe.space = {
      gcd(0, 0x2100000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB | EFI_MEMORY_XP),
      gcd(0x2100000, kMiB, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB),  // unprotected: left alone
      gcd(0x2200000, kMiB, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_XP),  // not system memory
      gcd(0x2300000, 0x10000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_RO),
  };
  // The text ends at 0x2380010, inside the fourth range, so the walk has to pass through all four.
  ASSERT_EQ(efi_stub::efi_protect_kernel_text(0x2080010, 0x300000), EFI_SUCCESS);
  // The walk starts at the unrounded start and goes descriptor by descriptor.
  EXPECT_EQ(dxe.lookups, (std::vector<uint64_t>{0x2080010, 0x2100000, 0x2200000, 0x2300000}));
  ASSERT_EQ(dxe.calls.size(), 2u);
  // Each range is clipped to the page-rounded text: [0x2080000, 0x2381000).
  EXPECT_EQ(dxe.calls[0].base, 0x2080000u);
  // The first range runs from the rounded start to its own end: 0x2100000 - 0x2080000 = 0x80000.
  EXPECT_EQ(dxe.calls[0].length, 0x80000u);
  // The attributes are replaced as a whole: write-back stays and the protection mark is gone.
  EXPECT_EQ(dxe.calls[0].attributes, EFI_MEMORY_WB);
  EXPECT_EQ(dxe.calls[1].base, 0x2300000u);
  // The last range is cut at the rounded end of the text: 0x2381000 - 0x2300000 = 0x81000.
  EXPECT_EQ(dxe.calls[1].length, 0x81000u);
  EXPECT_EQ(console(), "");
}

// The next address is the descriptor's base plus its length. With length 0 it would not move on,
// and the walk would ask for the same address forever.
TEST_F(ProtectTest, DxeWalkStopsAtADescriptorOfLengthZero) {
  efi_stub::stub_dxe_services = &dxe.table;
  dxe.space = {gcd(0x2000000, 0, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_XP)};
  EXPECT_EQ(efi_stub::efi_protect_kernel_text(0x2000000, 0x400000), EFI_SUCCESS);
  EXPECT_EQ(dxe.lookups.size(), 1u);
  EXPECT_TRUE(dxe.calls.empty());
}

TEST_F(ProtectTest, DxeFailuresOnlyWarn) {
  efi_stub::stub_dxe_services = &dxe.table;
  dxe.space = {gcd(0x2000000, 0x1000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_RO | EFI_MEMORY_XP)};
  dxe.set_status = EFI_ACCESS_DENIED;
  // The DXE road is best effort: a refused range is reported on the console, and the caller still
  // gets success.
  EXPECT_EQ(efi_stub::efi_protect_kernel_text(0x2000000, 0x1000), EFI_SUCCESS);
  // The status is printed in raw form: the top bit marks an error, and 0xf is the code of
  // EFI_ACCESS_DENIED.
  EXPECT_EQ(console(), "EFI stub: WARNING: Unable to unprotect memory range [02000000,02001000]: 800000000000000f\r\n");

  // No descriptor for the address ends the walk quietly.
  fw.console.writes.clear();
  dxe.space.clear();
  EXPECT_EQ(efi_stub::efi_protect_kernel_text(0x2000000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(console(), "");
}

// Firmware that offers neither interface is no error. The stub's two pointers are left unset here.
TEST_F(ProtectTest, WithoutEitherNothingHappens) {
  EXPECT_EQ(efi_stub::efi_protect_kernel_text(0x2000000, 0x1000), EFI_SUCCESS);
  EXPECT_TRUE(attributes.calls.empty());
  EXPECT_TRUE(dxe.lookups.empty());
}

TEST_F(ProtectTest, ConfigurationTableLookupTakesTheFirstMatch) {
  // The two GUIDs differ in their last byte alone, so a comparison that stops short of all 16
  // bytes would mix them up.
  constexpr EFI_GUID kA = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  constexpr EFI_GUID kB = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}};
  int first = 0, second = 0, other = 0;
  // kA appears twice, and the earlier entry has to win.
  EFI_CONFIGURATION_TABLE entries[] = {{kB, &other}, {kA, &first}, {kA, &second}};
  fw.system_table.ConfigurationTable = entries;
  fw.system_table.NumberOfTableEntries = 3;
  EXPECT_EQ(efi_stub::efi_find_config_table(kA), &first);
  EXPECT_EQ(efi_stub::efi_find_config_table(kB), &other);
  // The array still holds kA at index 1, but the firmware's count ends before it. The count, not
  // the contents, bounds the search.
  fw.system_table.NumberOfTableEntries = 1;
  EXPECT_EQ(efi_stub::efi_find_config_table(kA), nullptr);
  fw.system_table.NumberOfTableEntries = 0;
  EXPECT_EQ(efi_stub::efi_find_config_table(kB), nullptr);
}

}  // namespace
