// collect_immovable_regions over ACPI tables in fake physical memory: the RSDP from the page or
// "acpi_rsdp=", the RSDT or the XSDT, and the SRAT's memory affinity structures.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "early-boot/acpi/acpi-tables.h"
#include "early-boot/acpi/acpi.h"
#include "early-boot/shared-boot-params.h"
#include "early-state.h"
#include "physical-window.h"

namespace {

constexpr uint64_t kBase = 0x7FF00000;
constexpr uint64_t kRsdp = kBase, kOtherRsdp = kBase + 0x40;
constexpr uint64_t kXsdt = kBase + 0x100, kRsdt = kBase + 0x200, kOtherRsdt = kBase + 0x300;
constexpr uint64_t kApic = kBase + 0x800;
constexpr uint64_t kSrat = kBase + 0x1000, kSecondSrat = kBase + 0x20000;

// One SRAT structure: {type, length} and, for memory affinity, base, length and flags.
struct Structure {
  uint8_t type, length;
  uint64_t base = 0, bytes = 0;
  uint32_t flags = 1;  // enabled
};

Structure memory(uint64_t base, uint64_t bytes, uint32_t flags = 1) { return {1, 40, base, bytes, flags}; }

class Srat : public early_test::EarlyBootTest {
 public:  // the case tables below reach the tables through the fixture
  void SetUp() override {
    EarlyBootTest::SetUp();  // drops every window mapped before
    acpi = std::make_unique<early_test::PhysicalWindow>(kBase, 0x40000);
    set_cmdline("quiet");
  }

  void rsdp(uint64_t at, uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
    early::acpi_rsdp r{};
    memcpy(r.signature, "RSD PTR ", 8);
    r.revision = revision;
    r.rsdt_address = rsdt;
    r.xsdt_address = xsdt;
    acpi->put(at, r);
  }
  void table_header(uint64_t at, const char *signature, uint32_t length) {
    acpi->write(at, signature, 4);
    acpi->put<uint32_t>(at + 4, length);
  }
  void root(uint64_t at, const char *signature, const std::vector<uint64_t> &entries) {
    const size_t size = signature[0] == 'X' ? 8 : 4;
    table_header(at, signature, static_cast<uint32_t>(36 + entries.size() * size));
    for (size_t i = 0; i < entries.size(); i++) acpi->write(at + 36 + i * size, &entries[i], size);
  }
  // An SRAT at `at` holding the structures; its length covers them, plus extra bytes.
  void srat(uint64_t at, const std::vector<Structure> &structures, uint32_t extra = 0) {
    uint64_t offset = 48;
    for (const Structure &s : structures) {
      acpi->put<uint8_t>(at + offset, s.type);
      acpi->put<uint8_t>(at + offset + 1, s.length);
      if (s.type == 1 && s.length >= 40) {
        acpi->put(at + offset + 8, s.base);
        acpi->put(at + offset + 16, s.bytes);
        acpi->put(at + offset + 28, s.flags);
      }
      offset += s.length ? s.length : 2;
    }
    table_header(at, "SRAT", static_cast<uint32_t>(offset + extra));
  }

  // The usual firmware: a revision-2 RSDP whose XSDT names an APIC table and then the SRAT.
  void standard_tables(const std::vector<Structure> &structures) {
    rsdp(kRsdp, 2, static_cast<uint32_t>(kRsdt), kXsdt);
    root(kXsdt, "XSDT", {kApic, kSrat});
    root(kRsdt, "RSDT", {0, kApic, static_cast<uint32_t>(kSrat)});
    table_header(kApic, "APIC", 44);
    srat(kSrat, structures);
    params.acpi_rsdp_addr = kRsdp;
  }

  boot_protocol::boot_params &page() { return params; }

  int collect() {
    early::shared_boot_params = &params;
    return early::collect_immovable_regions();
  }
  static std::vector<std::pair<uint64_t, uint64_t>> regions(int count) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (int i = 0; i < count; i++) out.push_back({early::immovable_regions[i].base, early::immovable_regions[i].length});
    return out;
  }

  std::unique_ptr<early_test::PhysicalWindow> acpi;
};

TEST_F(Srat, MemoryThatCannotBeHotRemoved) {
  standard_tables({{0, 16},  // a processor affinity structure
                   memory(0, 0xA0000),
                   memory(0x100000, 0x7FF00000, 1 | 2),  // hot-pluggable
                   memory(0x100000000, 0),               // empty
                   memory(0x100000000, 0x100000000, 0),  // flags 0: still not hot-pluggable
                   {2, 24}});
  const int count = collect();
  EXPECT_EQ(regions(count), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0xA0000}, {0x100000000, 0x100000000}}));

  standard_tables({memory(0, 0xA0000, 3), memory(0x100000, 0x7FF00000, 2)});
  EXPECT_EQ(collect(), 0);  // only hot-pluggable memory: no restriction
}

TEST_F(Srat, MalformedStructures) {
  struct Case {
    const char *what;
    std::vector<Structure> structures;
    uint32_t extra;
    int want;
  };
  const Case cases[] = {
      {"a zero-length structure voids what was collected", {memory(0, 0x1000), memory(0x2000, 0x1000), {0, 0}}, 8, 0},
      {"a memory structure shorter than its fields ends the walk", {memory(0, 0x1000), {1, 24}, memory(0x2000, 0x1000)}, 0, 1},
      {"a header in the table's last 2 bytes is not read", {memory(0, 0x1000)}, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    standard_tables(c.structures);
    acpi->put<uint32_t>(kSrat + 4, acpi->get<uint32_t>(kSrat + 4) + c.extra);
    EXPECT_EQ(collect(), c.want);
  }
  // The last memory structure cut by the table's length: the table ends 20 bytes into it.
  standard_tables({memory(0, 0x1000), memory(0x2000, 0x1000)});
  acpi->put<uint32_t>(kSrat + 4, 48 + 40 + 20);
  EXPECT_EQ(collect(), 1);
}

TEST_F(Srat, TwoThousandFortyEightEntriesAreTooMany) {
  for (unsigned stored : {2047u, 2048u}) {
    SCOPED_TRACE(stored);
    std::vector<Structure> structures;
    for (unsigned i = 0; i < stored; i++) structures.push_back(memory(uint64_t{i} << 32, 0x1000));
    structures.push_back(memory(0, 0x1000, 3));  // hot-pluggable: counted after, not stored
    standard_tables(structures);
    EXPECT_EQ(collect(), stored == 2047 ? 2047 : 0);
  }
}

TEST_F(Srat, RootTableAndOptions) {
  // The XSDT leads to an SRAT with one entry, the RSDT to one with two.
  standard_tables({memory(0, 0x1000)});
  root(kRsdt, "RSDT", {static_cast<uint32_t>(kSecondSrat)});
  srat(kSecondSrat, {memory(0, 0x1000), memory(0x2000, 0x1000)});
  rsdp(kOtherRsdp, 0, static_cast<uint32_t>(kOtherRsdt), 0);
  root(kOtherRsdt, "RSDT", {static_cast<uint32_t>(kSecondSrat)});

  struct Case {
    const char *cmdline;
    uint8_t revision;
    uint64_t xsdt;
    int want;
  };
  const Case cases[] = {
      {"quiet", 2, kXsdt, 1},
      {"quiet", 1, kXsdt, 2},  // an ACPI 1.0 RSDP has no XSDT to trust
      {"quiet", 2, 0, 2},
      {"acpi=rsdt", 2, kXsdt, 2},
      {"acpi=rsdtx", 2, kXsdt, 1},
      {"acpi=off", 2, kXsdt, 0},
      {"acpi=of", 2, kXsdt, 1},
      {"acpi=offline", 2, kXsdt, 1},
      {"acpi=off acpi=force", 2, kXsdt, 1},  // the last value counts
      {"acpi_rsdp=0x7ff00040", 2, kXsdt, 2},
      {"acpi_rsdp=7FF00040", 2, kXsdt, 2},
      {"acpi_rsdp=0x7ff00040x", 2, kXsdt, 1},  // trailing characters: the page's RSDP
      {"acpi_rsdp=zz", 2, kXsdt, 1},
      {"acpi_rsdp=0", 2, kXsdt, 1},
      {"acpi_rsdp=0x000000007ff00040", 2, kXsdt, 2},   // 18 characters fit the buffer
      {"acpi_rsdp=0x000000007ff000400", 2, kXsdt, 1},  // 19 do not: cut short it would be the other
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cmdline);
    set_cmdline(c.cmdline);
    rsdp(kRsdp, c.revision, static_cast<uint32_t>(kRsdt), c.xsdt);
    EXPECT_EQ(collect(), c.want);
  }
}

TEST_F(Srat, NothingToGoOn) {
  struct Case {
    const char *what;
    void (*spoil)(Srat &);
  };
  const Case cases[] = {
      {"no RSDP", [](Srat &t) { t.page().acpi_rsdp_addr = 0; }},
      {"an RSDT address of 0", [](Srat &t) { t.rsdp(kRsdp, 0, 0, kXsdt); }},
      {"a root table too short for one entry", [](Srat &t) { t.acpi->put<uint32_t>(kXsdt + 4, 36 + 7); }},
      {"no SRAT among the entries", [](Srat &t) { t.root(kXsdt, "XSDT", {0, kApic}); }},
      {"an SRAT without structures", [](Srat &t) { t.srat(kSrat, {}); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    standard_tables({memory(0, 0x1000)});
    ASSERT_EQ(collect(), 1);
    c.spoil(*this);
    EXPECT_EQ(collect(), 0);
  }
}

}  // namespace
