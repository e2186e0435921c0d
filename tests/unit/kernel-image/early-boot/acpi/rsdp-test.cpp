// find_acpi_rsdp over fake physical memory: the loader's field, the EFI configuration tables of 64-
// and 32-bit firmware, the extended BIOS data area and the BIOS read-only area, and the checksums
// by revision.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>

#include "early-boot/acpi/acpi-tables.h"
#include "early-boot/acpi/acpi.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "physical-window.h"

namespace {

using early_test::PhysicalWindow;

constexpr uint64_t kSystemTable = 0x7F000000;
constexpr uint64_t kConfigTables = 0x7F000100;

class Rsdp : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    early::shared_boot_params = &params;
    // The first page (the BIOS data area with the EBDA segment at 0x40E), an EBDA below 640 KiB, and
    // the BIOS area; the last two reach a little beyond, since a candidate near the end is read whole.
    bios_data = std::make_unique<PhysicalWindow>(0, 0x1000);
    ebda = std::make_unique<PhysicalWindow>(0x9F000, 0x2000);
    bios_area = std::make_unique<PhysicalWindow>(0xE0000, 0x20100);
    firmware = std::make_unique<PhysicalWindow>(kSystemTable, 0x1000);
  }

  // An RSDP at address in window, valid for its revision unless told otherwise.
  static void write_rsdp(PhysicalWindow &window, uint64_t address, uint8_t revision, bool first_sum_ok = true,
                         bool extended_sum_ok = true) {
    early::acpi_rsdp r{};
    memcpy(r.signature, "RSD PTR ", 8);
    r.revision = revision;
    r.rsdt_address = 0x7FFE0000;
    r.length = sizeof(r);
    auto sum = [&](size_t n) {
      uint8_t s = 0;
      for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + reinterpret_cast<uint8_t *>(&r)[i]);
      return s;
    };
    r.checksum = static_cast<uint8_t>(-sum(20) + (first_sum_ok ? 0 : 1));
    r.extended_checksum = static_cast<uint8_t>(-sum(36) + (extended_sum_ok ? 0 : 1));
    window.put(address, r);
  }

  void firmware64(uint32_t count) {
    params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature64;
    boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
    firmware->put<uint64_t>(kSystemTable + 0x68, count);
    firmware->put<uint64_t>(kSystemTable + 0x70, kConfigTables);
  }
  void firmware32(uint32_t count) {
    params.efi_info.efi_loader_signature = boot_protocol::kEfiLoaderSignature32;
    boot_protocol::set_efi_system_table_address(params.efi_info, kSystemTable);
    firmware->put<uint32_t>(kSystemTable + 0x40, count);
    firmware->put<uint32_t>(kSystemTable + 0x44, static_cast<uint32_t>(kConfigTables));
  }

  std::unique_ptr<PhysicalWindow> bios_data, bios_area, ebda, firmware;
};

TEST_F(Rsdp, TheLoadersFieldComesFirst) {
  write_rsdp(*bios_area, 0xF0000, 2);
  params.acpi_rsdp_addr = 0x12345000;
  firmware64(0);  // not even looked at: no tables would halt
  boot_protocol::set_efi_system_table_address(params.efi_info, 0);
  EXPECT_EQ(early::find_acpi_rsdp(), 0x12345000u);
}

TEST_F(Rsdp, EfiTablesForBothFirmwareLayouts) {
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Entry {
    EFI_GUID guid;
    uint64_t table;
  };
  struct Case {
    const char *what;
    bool sixty_four;
    std::vector<Entry> entries;
    uint64_t want;
  };
  const Case cases[] = {
      {"64-bit, 2.0 after 1.0", true, {{early::ACPI_TABLE_GUID, 0x1000}, {early::ACPI_20_TABLE_GUID, 0x1'0000'2000}}, 0x1'0000'2000},
      {"64-bit, 1.0 only", true, {{other, 0x3000}, {early::ACPI_TABLE_GUID, 0x4000}}, 0x4000},
      {"32-bit, 2.0", false, {{early::ACPI_20_TABLE_GUID, 0x5000}}, 0x5000},
      {"32-bit, 1.0 only", false, {{early::ACPI_TABLE_GUID, 0x6000}, {other, 0x7000}}, 0x6000},
      {"neither: the legacy search", true, {{other, 0x8000}}, 0xF0010},
      {"no entries: the legacy search", false, {}, 0xF0010},
  };
  write_rsdp(*bios_area, 0xF0010, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size = c.sixty_four ? 24 : 20;
    for (size_t i = 0; i < c.entries.size(); i++) {
      firmware->put(kConfigTables + i * size, c.entries[i].guid);
      if (c.sixty_four) {
        firmware->put<uint64_t>(kConfigTables + i * size + 16, c.entries[i].table);
      } else {
        firmware->put<uint32_t>(kConfigTables + i * size + 16, static_cast<uint32_t>(c.entries[i].table));
      }
    }
    if (c.sixty_four) {
      firmware64(static_cast<uint32_t>(c.entries.size()));
    } else {
      firmware32(static_cast<uint32_t>(c.entries.size()));
    }
    EXPECT_EQ(early::find_acpi_rsdp(), c.want);
  }
}

TEST_F(Rsdp, EfiWithoutTablesHalts) {
  firmware64(1);
  boot_protocol::set_efi_system_table_address(params.efi_info, 0);
  EXPECT_EQ(fatal_message([] { early::find_acpi_rsdp(); }),
            "EFI support advertised, but unable to locate system table.");

  firmware64(1);
  firmware->put<uint64_t>(kSystemTable + 0x70, 0);  // no configuration tables
  EXPECT_EQ(fatal_message([] { early::find_acpi_rsdp(); }), "EFI config table not found.");
}

TEST_F(Rsdp, ExtendedBiosDataAreaThenBiosArea) {
  write_rsdp(*ebda, 0x9FC00 + 0x3F0, 0);  // the last 16-byte step of the EBDA's first KiB
  write_rsdp(*bios_area, 0xE0000, 0);
  struct Case {
    uint16_t segment;
    uint64_t want;
  };
  for (Case c : {Case{0x9FC0, 0x9FFF0}, Case{0x41, 0xE0000}, Case{0x40, 0xE0000}, Case{0, 0xE0000}}) {
    SCOPED_TRACE(c.segment);
    bios_data->put<uint16_t>(0x40E, c.segment);
    EXPECT_EQ(early::find_acpi_rsdp(), c.want);
  }
  // An EBDA that starts lower: the table lies past its first KiB, where nothing is searched.
  bios_data->put<uint16_t>(0x40E, 0x9F80);
  EXPECT_EQ(early::find_acpi_rsdp(), 0xE0000u);
}

TEST_F(Rsdp, ChecksumsByRevision) {
  struct Case {
    const char *what;
    uint8_t revision;
    bool first, extended, found;
  };
  const Case cases[] = {
      {"revision 0 needs only the first 20 bytes", 0, true, false, true},
      {"revision 1 likewise", 1, true, false, true},
      {"revision 2 needs all 36", 2, true, false, false},
      {"revision 2, both sums right", 2, true, true, true},
      {"a wrong first sum", 0, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_rsdp(*bios_area, 0xE0100, c.revision, c.first, c.extended);
    write_rsdp(*bios_area, 0xFFFF0, 2);  // the last candidate of the area, as a fallback
    EXPECT_EQ(early::find_acpi_rsdp(), c.found ? 0xE0100u : 0xFFFF0u);
  }
  // A signature off its 16-byte step is no candidate.
  memset(bios_area->at(0xE0000, 0x20000), 0, 0x20000);
  write_rsdp(*bios_area, 0xE0108, 0);
  EXPECT_EQ(early::find_acpi_rsdp(), 0u);
}

}  // namespace
