// The EFI configuration-table lookup from efi_info, over fake physical memory laid out as 64- and
// 32-bit firmware leave it.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "boot-protocol/setup-data.h"
#include "early-boot/firmware/efi-tables.h"
#include "early-boot/host/host-seams.h"
#include "early-state.h"

namespace {

using boot_protocol::boot_params;

// The three addresses are one page apart, so the system table and both lists fall inside the
// single three-page mapping made in SetUp.
constexpr uint64_t kSystemTable = 0x7F000000;
constexpr uint64_t kTables = 0x7F001000;
constexpr uint64_t kOtherTables = 0x7F002000;

constexpr EFI_GUID kAcpi20 = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr EFI_GUID kAcpi10 = {0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID kMissing = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// A firmware's memory: the system table page and two pages of configuration tables.
class EfiTablesTest : public early_test::EarlyBootTest {
 protected:
  // The base class resets the early state first, and the mapping is then made on top of it. The
  // memory gets its full size before its pointer is handed out; resizing it later could move it
  // and leave the mapping pointing at freed storage.
  void SetUp() override {
    EarlyBootTest::SetUp();
    memory.assign(3 * 4096, 0);
    early::host::map_physical(kSystemTable, memory.data(), memory.size());
  }

  template <typename T>
  void put(uint64_t address, T value) {
    // Subtracting the base turns a fake physical address into an index. The value must fit inside
    // the three pages, and memcpy allows it to sit at any alignment.
    memcpy(&memory[address - kSystemTable], &value, sizeof(value));
  }

  // Fills in the two system table fields that the lookup needs, at their 64-bit offsets: the
  // number of entries at 0x68 and the address of the list at 0x70. Both are 8 bytes wide.
  void firmware64(uint64_t tables, uint64_t count) {
    params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
    boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
    put<uint64_t>(kSystemTable + 0x68, count);
    put<uint64_t>(kSystemTable + 0x70, tables);
  }
  // The 32-bit system table has narrower pointers and counts, so the same two fields are 4 bytes
  // wide and sit at 0x40 and 0x44.
  void firmware32(uint32_t tables, uint32_t count) {
    params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature32;
    boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
    put<uint32_t>(kSystemTable + 0x40, count);
    put<uint32_t>(kSystemTable + 0x44, tables);
  }
  // An entry is a 16-byte GUID and an 8-byte address, 24 bytes in all: entry 1 starts at offset 24
  // and its address is at 40.
  void entry64(uint64_t tables, unsigned index, const EFI_GUID &guid, uint64_t table) {
    put(tables + index * 24, guid);
    put<uint64_t>(tables + index * 24 + 16, table);
  }
  // With a 4-byte address an entry shrinks to 20 bytes and has no padding, so entry 1 starts at
  // offset 20.
  void entry32(uint64_t tables, unsigned index, const EFI_GUID &guid, uint32_t table) {
    put(tables + index * 20, guid);
    put<uint32_t>(tables + index * 20 + 16, table);
  }

  std::vector<uint8_t> memory;
};

TEST_F(EfiTablesTest, LoaderKindBySignature) {
  EXPECT_EQ(early::efi_loader_kind(&params), early::kEfiLoaderNone);
  params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
  EXPECT_EQ(early::efi_loader_kind(&params), early::kEfiLoader64);
  params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature32;
  EXPECT_EQ(early::efi_loader_kind(&params), early::kEfiLoader32);
  // Only the first character differs from the 64-bit signature, so all of it has to be compared
  // and not just the digits.
  params.efi_info.efi_loader_signature = 0x34364C46;  // "FL64"
  EXPECT_EQ(early::efi_loader_kind(&params), early::kEfiLoaderNone);
}

TEST_F(EfiTablesTest, SixtyFourBitLayout) {
  firmware64(kTables, 0x100000003);  // only the low 32 bits count
  entry64(kTables, 0, kAcpi10, 0xE0000);
  // This address is above 4 GiB, so it comes back intact only if all 64 bits are read.
  entry64(kTables, 1, kAcpi20, 0x1'2345'6000);
  entry64(kTables, 2, kAcpi20, 0x999000);  // a later duplicate is not found
  uint64_t address = 0;
  uint32_t count = 0;
  ASSERT_EQ(early::efi_config_table_location(&params, &address, &count), 0);
  EXPECT_EQ(address, kTables);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(early::efi_lookup_vendor_table(&params, address, count, kAcpi20), 0x1'2345'6000u);
  EXPECT_EQ(early::efi_lookup_vendor_table(&params, address, count, kAcpi10), 0xE0000u);
  // 0 is the answer for a GUID that is not listed, and also for an empty list, even though
  // matching entries still lie in memory.
  EXPECT_EQ(early::efi_lookup_vendor_table(&params, address, count, kMissing), 0u);
  EXPECT_EQ(early::efi_lookup_vendor_table(&params, address, 0, kAcpi10), 0u);
}

TEST_F(EfiTablesTest, ThirtyTwoBitLayout) {
  firmware32(static_cast<uint32_t>(kTables), 2);
  // An entry that does not match comes first, so the search has to advance by the 20-byte entry
  // size to find the next one.
  entry32(kTables, 0, kMissing, 0x1000);
  entry32(kTables, 1, kAcpi20, 0xFFFFF000);
  uint64_t address = 0;
  uint32_t count = 0;
  ASSERT_EQ(early::efi_config_table_location(&params, &address, &count), 0);
  EXPECT_EQ(address, kTables);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(early::efi_lookup_vendor_table(&params, address, count, kAcpi20), 0xFFFFF000u);  // zero-extended
}

TEST_F(EfiTablesTest, SetupDataNodeOfTypeFourOn64BitFirmware) {
  firmware64(kTables, 1);
  // Packed, so that the payload follows the header directly, as it does in a real setup_data node.
  struct __attribute__((packed)) {
    boot_protocol::setup_data header;
    uint8_t payload[24];
  } first{}, efi_node{};
  // The wanted node is second in the list, behind one of another type, so the search must follow
  // the link. A next value of 0 ends the list.
  first.header = {reinterpret_cast<uintptr_t>(&efi_node), boot_protocol::kSetupDataE820Extension, 0};
  efi_node.header = {0, boot_protocol::kSetupDataEfi, sizeof(efi_node.payload)};
  const uint64_t other = kOtherTables;
  // The address of the configuration table list is at offset 16 of the payload.
  memcpy(efi_node.payload + 16, &other, sizeof(other));
  params.hdr.setup_data = reinterpret_cast<uintptr_t>(&first);

  uint64_t address = 0;
  uint32_t count = 0;
  ASSERT_EQ(early::efi_config_table_location(&params, &address, &count), 0);
  // The node's address takes precedence over the one in the system table, which still names
  // kTables.
  EXPECT_EQ(address, kOtherTables);

  // A node whose table address is 0 leaves the system table's.
  memset(efi_node.payload + 16, 0, 8);
  ASSERT_EQ(early::efi_config_table_location(&params, &address, &count), 0);
  EXPECT_EQ(address, kTables);

  // On 32-bit firmware a type-4 node is ignored.
  memcpy(efi_node.payload + 16, &other, sizeof(other));
  // The node stays linked and holds a usable address again, so only the changed loader signature
  // can make the result differ.
  firmware32(static_cast<uint32_t>(kTables), 1);
  ASSERT_EQ(early::efi_config_table_location(&params, &address, &count), 0);
  EXPECT_EQ(address, kTables);
}

TEST_F(EfiTablesTest, RefusedLocations) {
  uint64_t address = 0;
  uint32_t count = 0;
  firmware64(kTables, 1);
  EXPECT_EQ(early::efi_config_table_location(&params, nullptr, &count), -22);
  EXPECT_EQ(early::efi_config_table_location(&params, &address, nullptr), -22);
  boot_protocol::set_efi_system_table_address(params.efi_info, 0);
  EXPECT_EQ(early::efi_config_table_location(&params, &address, &count), -22);
  // The address is put back so that the missing signature is the only reason left for the next
  // refusal.
  boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
  params.efi_info.efi_loader_signature = 0;
  EXPECT_EQ(early::efi_config_table_location(&params, &address, &count), -22);
  // Without a signature the entry layout is unknown, and the lookup answers 0, just as for a table
  // that is not there.
  EXPECT_EQ(early::efi_lookup_vendor_table(&params, kTables, 1, kAcpi10), 0u);
}

}  // namespace
